// The parallel search: a pool of helper threads that take single moves of a split node, the
// counting semaphores that bound how many threads search at once, the idle-helper ring, the
// table of split masters and the copying of a board into a helper's board.
//
// The thread that calls the think is the search master (threadId 1, mainBoard). When node
// search splits a node it hands the node's further moves one by one to idle helpers; the
// splitting thread then only hands out moves and, at the end of the node, waits in joinSplit
// until its helpers are done. A helper searches its move with searchMove against the master's
// own alpha and beta (shared atomics) and writes its results back into the master's nodes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "engine/position.h"
#include "engine/search.h"

// ---- constants --------------------------------------------------------------------------------

constexpr int32_t MAX_THREADS = 50;         // largest accepted thread count
constexpr int32_t MAX_THREAD_SLOTS = 101;   // slot 0 is the master's, helpers use 1 and up
constexpr int32_t IDLE_RING_SIZE = 101;
constexpr int32_t MAX_SPLIT_MASTERS = 2;

// What a helper's slot is doing (ThreadSlot::status).
enum SlotStatus : int32_t {
    idle = 0,            // waiting for work
    workAssigned = 1,    // a master has filled the slot
    workInProgress = 2,  // the helper is searching
};

// ---- records ----------------------------------------------------------------------------------

struct CountingSemaphore {
    int32_t count_;      // units available
    int32_t max_count_;  // units in all
    uint32_t waiters;    // threads waiting for a unit
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t created;     // mutex and condition exist; a later semInit resets the counts only
};

// Through this a split master waits for its helpers.
struct SplitSync {
    int32_t children;  // helpers still working for this master
    int32_t waiters;   // threads waiting on cond (the master)
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // Serialises the writes of the split node's principal variation (and the root report that
    // goes with it), so that a line never mixes the moves of two searchers.
    pthread_mutex_t pvMutex;
};

struct ThreadSlot {
    int32_t status;   // SlotStatus
    int32_t waiters;  // 1 while the slot's helper waits on cond
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    SplitSync* masterSync;  // ownSync of the master that assigned the current work
    SplitSync ownSync;      // used when this slot's thread is a split master
    SearchBoard slotBoard;  // the helper's board (slot 0's thread uses mainBoard)
    pthread_t threadHandle;
    TreeNode* masterNode;   // the master's node being split
    TreeNode* helperNode;   // the helper's own node, bound to slotBoard
    TreeNode* masterChild;  // the master's child node, whose killers are shared
    int32_t splitDepth;
    SharedBound* betaRef;
    SharedBound* alphaRef;
    Move* killersRef;  // the master node's killers argument
    Move* pvRef;       // the master node's principal-variation buffer
    Move splitMove;
};

// FIFO of the slot indices of idle helpers; empty when takeIndex equals putIndex.
struct IdleRing {
    int32_t helperIndices[IDLE_RING_SIZE];
    int32_t takeIndex;
    int32_t putIndex;
    int32_t waiters;  // masters waiting for an idle helper
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

struct SplitMasterTable {
    int32_t masterCount;
    // threadId of each registered split master, 0 for a free entry; read without the lock for
    // a quick look, written under it.
    std::atomic<int32_t> threadIds[MAX_SPLIT_MASTERS];
    pthread_mutex_t mutex;
};

// ---- globals ----------------------------------------------------------------------------------

extern ThreadSlot threadSlots[MAX_THREAD_SLOTS];
extern IdleRing idleRing;
extern SplitMasterTable splitMasters;
extern CountingSemaphore runningSearchers;  // a thread holds a unit while it searches
extern CountingSemaphore splitPermits;      // a split master holds one from registration to join
extern int32_t processorCount;              // read once, when the pool is built
extern std::atomic<int32_t> activeThreads;  // threads allowed to search at once
extern std::atomic<int32_t> threadSlotLimit;  // helpers in slots at or above it are not used
extern std::atomic<int32_t> helpersStarted;   // 1 once the pool exists

// ---- interfaces -------------------------------------------------------------------------------

// The first call builds the pool; later calls change the thread count.
// The processors this process may run on, 1 .. MAX_THREADS.
int32_t systemProcessorCount();
void startHelperThreads(int32_t requested);
// Only while no think runs.
void setThreadCount(int32_t n);
[[noreturn]] void helperThread(int32_t iThread);
// Makes the helper's board a copy of the master's; every pointer into the master's board
// leads to the same place in the helper's. The helper keeps its own threadId.
void copyBoardToHelper(SearchBoard* helper, const SearchBoard* master);
// The board of `from` into the board of `to`, and from's state block into `to`, re-pointed
// at to's board and to's own empty move buffer.
void copyNodeAndBoard(TreeNode* to, const TreeNode* from);

int32_t semInit(CountingSemaphore* s, int32_t units);
int32_t semWait(CountingSemaphore* s);
int32_t semPost(CountingSemaphore* s);
// Takes a unit when one is free; a failing lock counts as no unit.
bool semTryWait(CountingSemaphore* s);

// The lock of the split point whose principal variation the node writes: the master's for a
// helper's node, the thread's own for the node it is splitting, null for an unshared node.
pthread_mutex_t* splitPvLock(const TreeNode* node);
void lockSplitPv(pthread_mutex_t* lock);
void unlockSplitPv(pthread_mutex_t* lock);

void initSplitMasterTable(SplitMasterTable* table);
void initIdleRing(IdleRing* ring);
void initThreadSlots(ThreadSlot* slots, int32_t count);

// ---- invariant checks (tests) -----------------------------------------------------------------

struct SemaphoreCounts {
    int32_t count;
    int32_t maxCount;
    uint32_t waiters;
};
SemaphoreCounts semaphoreCounts(CountingSemaphore* s);
// Number of helper threads in the pool.
int32_t helperCount();
// With no think running: null when every idle invariant holds (semaphore counts, an empty
// split-master table, every slot idle with no helper owed to its master, no master waiting
// for a helper), else a description of the first that does not. With waitForHelpers the
// check also requires every helper to be back in its wait (it polls for up to that many ms).
const char* idleInvariantFault(int32_t waitForHelpersMs);
