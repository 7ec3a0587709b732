// The parallel search: thread pool, counting semaphores, split and join, the helper's loop and
// the copying of boards and nodes into a helper's.
//
// Lock order: splitMasters.mutex before the semaphores' mutexes (registration in split); a
// slot's mutex before its master's ownSync.mutex (hand-over in split). Every other lock is
// taken alone. Mutexes and conditions are never destroyed: helpers are still waiting on them
// when the process exits.
#include "engine/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "engine/assert.h"
#include "engine/think.h"

ThreadSlot threadSlots[MAX_THREAD_SLOTS];
IdleRing idleRing;
SplitMasterTable splitMasters;
CountingSemaphore runningSearchers;
CountingSemaphore splitPermits;
int32_t processorCount = 0;
std::atomic<int32_t> activeThreads{1};
std::atomic<int32_t> threadSlotLimit{3};
std::atomic<int32_t> helpersStarted{0};

namespace {

// Helpers need room for a search path of MAX_SEARCH_PLY nodes whatever the system's default.
constexpr size_t HELPER_STACK_BYTES = size_t{32} << 20;

void lockChecked(pthread_mutex_t* m) {
    int ret = pthread_mutex_lock(m);
    ENGINE_ASSERT(ret==0);
}

void unlockChecked(pthread_mutex_t* m) {
    int ret = pthread_mutex_unlock(m);
    ENGINE_ASSERT(ret==0);
}

void waitChecked(pthread_cond_t* c, pthread_mutex_t* m) {
    int ret = pthread_cond_wait(c, m);
    ENGINE_ASSERT(ret==0);
}

void signalChecked(pthread_cond_t* c) {
    int ret = pthread_cond_signal(c);
    ENGINE_ASSERT(ret==0);
}

void initMutexChecked(pthread_mutex_t* m) {
    int ret = pthread_mutex_init(m, nullptr);
    ENGINE_ASSERT(ret==0);
}

void initCondChecked(pthread_cond_t* c) {
    int ret = pthread_cond_init(c, nullptr);
    ENGINE_ASSERT(ret==0);
}

void semWaitChecked(CountingSemaphore* s) {
    int ret = semWait(s);
    ENGINE_ASSERT(ret==0);
}

void semPostChecked(CountingSemaphore* s) {
    int ret = semPost(s);
    ENGINE_ASSERT(ret==0);
}

void semInitChecked(CountingSemaphore* s, int32_t units) {
    int ret = semInit(s, units);
    ENGINE_ASSERT(ret==0);
}

// Static initialisers: the records are usable before anything else runs.
[[maybe_unused]] const bool staticRecordsReady = [] {
    initSplitMasterTable(&splitMasters);
    initIdleRing(&idleRing);
    initThreadSlots(threadSlots, MAX_THREAD_SLOTS);
    return true;
}();

// ---- copying --------------------------------------------------------------------------------------

// A pointer into the board `from` moved to the same place in `to`; any other pointer as it is.
template <typename T>
T* relocated(T* p, const SearchBoard* from, SearchBoard* to) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(from);
    if (address < start || address >= start + sizeof(SearchBoard)) return p;
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(to) + (address - start));
}

void relocateRecord(PieceRecord* r, const SearchBoard* from, SearchBoard* to) {
    r->next = relocated(r->next, from, to);
    r->prev = relocated(r->prev, from, to);
    r->kind = relocated(r->kind, from, to);
    r->squareTable = relocated(r->squareTable, from, to);
    r->ownerBoard = to;
}

void copyBytes(void* to, const void* from, size_t start, size_t end) {
    std::memcpy(static_cast<char*>(to) + start, static_cast<const char*>(from) + start, end - start);
}

// The copies below go by field ranges; they rely on this layout (each field right after the
// one before, padding aside).
constexpr bool follows(size_t before, size_t size, size_t next) {
    return next >= before + size && next < before + size + 8;
}
static_assert(follows(offsetof(TreeNode, movesSearched), sizeof(int32_t), offsetof(TreeNode, killers)));
static_assert(follows(offsetof(TreeNode, resultBound), sizeof(int32_t), offsetof(TreeNode, estimate)));
static_assert(follows(offsetof(TreeNode, estimate), sizeof(int32_t), offsetof(TreeNode, hashMove)));
static_assert(follows(offsetof(SearchBoard, nodeCount), sizeof(int64_t), offsetof(SearchBoard, fiftyMovePull)));
static_assert(follows(offsetof(SearchBoard, activeKings), sizeof(int32_t), offsetof(SearchBoard, abortStamp)));
static_assert(follows(offsetof(SearchBoard, abortStamp), sizeof(int32_t), offsetof(SearchBoard, threadId)));
static_assert(follows(offsetof(SearchBoard, threadId), sizeof(int32_t), offsetof(SearchBoard, parentBoard)));
static_assert(follows(offsetof(SearchBoard, parentBoard), sizeof(SearchBoard*), offsetof(SearchBoard, splitPoint)));
static_assert(follows(offsetof(SearchBoard, splitPoint), sizeof(TreeNode*), offsetof(SearchBoard, preparedTables)));

// The node's state block, with the fields that helpers write back while the master hands out
// further moves (movesSearched, resultBound, estimate) read atomically.
void copyStateBlock(TreeNode* to, const TreeNode* from) {
    auto* src = const_cast<TreeNode*>(from);
    copyBytes(to, from, offsetof(TreeNode, ownPieces), offsetof(TreeNode, movesSearched));
    to->movesSearched = std::atomic_ref<int32_t>(src->movesSearched).load(std::memory_order_relaxed);
    copyBytes(to, from, offsetof(TreeNode, killers), offsetof(TreeNode, resultBound));
    to->resultBound = std::atomic_ref<int32_t>(src->resultBound).load(std::memory_order_relaxed);
    to->estimate = std::atomic_ref<int32_t>(src->estimate).load(std::memory_order_relaxed);
    copyBytes(to, from, offsetof(TreeNode, hashMove), sizeof(TreeNode));
}

// `to` (bound to toBoard, a copy of from's board) gets from's state, re-pointed at toBoard.
void copyNodeOnto(TreeNode* to, const TreeNode* from, SearchBoard* toBoard) {
    const SearchBoard* fromBoard = from->pg;
    copyStateBlock(to, from);
    to->pg = toBoard;
    to->captured = relocated(to->captured, fromBoard, toBoard);
    to->listCursor = relocated(to->listCursor, fromBoard, toBoard);
    to->threatened = relocated(to->threatened, fromBoard, toBoard);
    to->writeCursor = to->moves;
    to->sortedTop = to->moves;
    to->sideRecord = sideRecordOf(toBoard, to->side);
}

// ---- the split-master table -------------------------------------------------------------------

int32_t masterEntryOf(int32_t threadId) {
    for (int32_t i = 0; i < splitMasters.masterCount; ++i)
        if (splitMasters.threadIds[i].load(std::memory_order_relaxed) == threadId) return i;
    return -1;
}

int32_t freeMasterEntry() { return masterEntryOf(0); }

// ---- helpers' shared results --------------------------------------------------------------------

void raiseEstimate(TreeNode* node, int32_t value) {
    std::atomic_ref<int32_t> estimate(node->estimate);
    int32_t current = estimate.load(std::memory_order_relaxed);
    while (value > current && !estimate.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

// A helper's cutoff makes the node's result a lower bound whatever else happened; an exact
// result only replaces an upper bound.
void mergeResultBound(TreeNode* node, int32_t helperBound) {
    std::atomic_ref<int32_t> bound(node->resultBound);
    if (helperBound == BOUND_LOWER) {
        bound.store(BOUND_LOWER, std::memory_order_relaxed);
    } else if (helperBound == BOUND_EXACT) {
        int32_t expected = BOUND_UPPER;
        bound.compare_exchange_strong(expected, BOUND_EXACT, std::memory_order_relaxed);
    }
}

void addNodesToThink(SearchBoard* board) {
    std::atomic_ref<int64_t> own(board->nodeCount);
    int64_t n = own.exchange(0, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(mainBoard.nodeCount).fetch_add(n, std::memory_order_relaxed);
}

void enterIdleRing(int32_t iThread) {
    lockChecked(&idleRing.mutex);
    if (idleRing.waiters > 0) signalChecked(&idleRing.cond);
    idleRing.helperIndices[idleRing.putIndex] = iThread;
    idleRing.putIndex = (idleRing.putIndex + 1) % IDLE_RING_SIZE;
    unlockChecked(&idleRing.mutex);
}

// The helper that has been idle longest, skipping (for good) those above the slot limit.
int32_t takeIdleHelper() {
    lockChecked(&idleRing.mutex);
    idleRing.waiters += 1;
    int32_t h;
    for (;;) {
        while (idleRing.takeIndex == idleRing.putIndex) waitChecked(&idleRing.cond, &idleRing.mutex);
        h = idleRing.helperIndices[idleRing.takeIndex];
        idleRing.takeIndex = (idleRing.takeIndex + 1) % IDLE_RING_SIZE;
        if (h < threadSlotLimit.load(std::memory_order_relaxed)) break;
    }
    idleRing.waiters -= 1;
    unlockChecked(&idleRing.mutex);
    return h;
}

void* helperThreadStart(void* arg) { helperThread(static_cast<int32_t>(reinterpret_cast<intptr_t>(arg))); }

}  // namespace

// The processors this process may run on (all online ones when the mask cannot be read): the
// host widens its affinity to the system's before the first start, and a process started on
// fewer processors gets a pool sized for those.
int32_t systemProcessorCount() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    long n = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : sysconf(_SC_NPROCESSORS_ONLN);
    // The pool holds two helpers per processor in MAX_THREAD_SLOTS - 1 slots.
    return static_cast<int32_t>(std::clamp<long>(n, 1, MAX_THREADS));
}

// ---- counting semaphore ---------------------------------------------------------------------------

int32_t semInit(CountingSemaphore* s, int32_t units) {
    if (!s->created) {
        int ret = pthread_mutex_init(&s->mutex, nullptr);
        if (ret != 0) return ret;
        ret = pthread_cond_init(&s->cond, nullptr);
        if (ret != 0) return ret;
        s->created = 1;
        s->count_ = s->max_count_ = units;
        s->waiters = 0;
        return 0;
    }
    // Made anew while nobody uses it: reset under its own lock.
    int ret = pthread_mutex_lock(&s->mutex);
    if (ret != 0) return ret;
    s->count_ = s->max_count_ = units;
    s->waiters = 0;
    return pthread_mutex_unlock(&s->mutex);
}

int32_t semWait(CountingSemaphore* s) {
    int ret = pthread_mutex_lock(&s->mutex);
    if (ret != 0) return ret;
    if (s->count_ == 0) {
        s->waiters += 1;
        while (s->count_ == 0) {
            ret = pthread_cond_wait(&s->cond, &s->mutex);
            if (ret != 0) return ret;
        }
        s->waiters -= 1;
    }
    s->count_ -= 1;
    return pthread_mutex_unlock(&s->mutex);
}

int32_t semPost(CountingSemaphore* s) {
    int ret = pthread_mutex_lock(&s->mutex);
    if (ret != 0) return ret;
    if (s->waiters > 0) {
        ret = pthread_cond_signal(&s->cond);
        if (ret != 0) return ret;
    }
    ENGINE_ASSERT(s->count_ < s->max_count_);
    s->count_ += 1;
    return pthread_mutex_unlock(&s->mutex);
}

bool semTryWait(CountingSemaphore* s) {
    if (pthread_mutex_lock(&s->mutex) != 0) return false;
    bool taken = s->count_ > 0;
    if (taken) s->count_ -= 1;
    int ret = pthread_mutex_unlock(&s->mutex);
    ENGINE_ASSERT(ret==0);
    return taken;
}

// ---- static records ---------------------------------------------------------------------------------

void initSplitMasterTable(SplitMasterTable* table) {
    initMutexChecked(&table->mutex);
    table->masterCount = MAX_SPLIT_MASTERS;
    for (auto& id : table->threadIds) id.store(0, std::memory_order_relaxed);
}

void initIdleRing(IdleRing* ring) {
    initMutexChecked(&ring->mutex);
    initCondChecked(&ring->cond);
    ring->takeIndex = 0;
    ring->putIndex = 0;
    ring->waiters = 0;
}

void initThreadSlots(ThreadSlot* slots, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        ThreadSlot* slot = &slots[i];
        initMutexChecked(&slot->mutex);
        initCondChecked(&slot->cond);
        slot->status = idle;
        slot->waiters = 0;
        initMutexChecked(&slot->ownSync.mutex);
        initCondChecked(&slot->ownSync.cond);
        initMutexChecked(&slot->ownSync.pvMutex);
        slot->ownSync.children = 0;
        slot->ownSync.waiters = 0;
    }
}

// ---- pool and thread count ------------------------------------------------------------------------

void startHelperThreads(int32_t requested) {
    if (helpersStarted.load(std::memory_order_relaxed)) {
        setThreadCount(requested);
        return;
    }
    helpersStarted.store(1, std::memory_order_relaxed);
    processorCount = systemProcessorCount();
    const int32_t active = requested >= 1 && requested <= processorCount ? requested : processorCount;
    activeThreads.store(active, std::memory_order_relaxed);
    threadSlotLimit.store(2 * active + 1, std::memory_order_relaxed);

    // tbProbeLock is a static mutex of move search and exists already.
    semInitChecked(&runningSearchers, active);
    semWaitChecked(&runningSearchers);  // the search master's unit
    semInitChecked(&splitPermits, active);

    pthread_attr_t attributes;
    int err = pthread_attr_init(&attributes);
    ENGINE_ASSERT(err == 0);
    err = pthread_attr_setstacksize(&attributes, HELPER_STACK_BYTES);
    ENGINE_ASSERT(err == 0);
    for (int32_t i = 1; i <= 2 * processorCount; ++i) {
        ThreadSlot* slot = &threadSlots[i];
        initSearchBoard(&slot->slotBoard);
        slot->slotBoard.threadId = i + 1;
        slot->helperNode = new TreeNode();
        bindNode(slot->helperNode, &slot->slotBoard);
        slot->helperNode->killers[0] = NO_MOVE;
        err = pthread_create(&slot->threadHandle, &attributes, helperThreadStart,
                             reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        ENGINE_ASSERT(err == 0);
    }
    pthread_attr_destroy(&attributes);
}

void setThreadCount(int32_t n) {
    if (!helpersStarted.load(std::memory_order_relaxed)) {
        // Before the pool exists the count is only recorded: building the pool decides it.
        if (n >= 1 && n <= MAX_THREADS) activeThreads.store(n, std::memory_order_relaxed);
        return;
    }
    const int32_t active = n >= 1 && n <= MAX_THREADS ? n : processorCount;
    activeThreads.store(active, std::memory_order_relaxed);
    threadSlotLimit.store(2 * active + 1, std::memory_order_relaxed);
    semInitChecked(&runningSearchers, active);
    semWaitChecked(&runningSearchers);
    semInitChecked(&splitPermits, active);
}

// ---- split and join -----------------------------------------------------------------------------------

int32_t split(TreeNode* node, int32_t depth, SharedBound* beta, SharedBound* alpha, Move* killers, Move* pv,
              Move move, TreeNode* child) {
    if (activeThreads.load(std::memory_order_relaxed) <= 1 || !helpersStarted.load(std::memory_order_relaxed))
        return 0;
    SearchBoard* board = node->pg;
    const int32_t t = board->threadId;
    ThreadSlot* S = &threadSlots[t - 1];

    // Registration: a split master gives back its running unit, it only hands out moves now.
    if (masterEntryOf(t) < 0) {
        if (freeMasterEntry() < 0) return 0;
        bool registered = false;
        lockChecked(&splitMasters.mutex);
        if (masterEntryOf(t) < 0) {
            int32_t entry = freeMasterEntry();
            if (entry >= 0 && semTryWait(&splitPermits)) {
                splitMasters.threadIds[entry].store(t, std::memory_order_relaxed);
                semPostChecked(&runningSearchers);
                registered = true;
            }
        }
        unlockChecked(&splitMasters.mutex);
        if (!registered) return 0;
    }
    board->splitPoint = node;

    semWaitChecked(&runningSearchers);  // the helper's unit
    const int32_t h = takeIdleHelper();
    ThreadSlot* H = &threadSlots[h];

    // The helper reads none of this before it sees workAssigned.
    SearchBoard* helperBoard = &H->slotBoard;
    copyBoardToHelper(helperBoard, board);
    helperBoard->splitPoint = &noSplitPosition;
    storeAbortStamp(helperBoard, loadGlobalAbortStamp());
    helperBoard->parentBoard = board;
    copyNodeOnto(H->helperNode, node, helperBoard);
    H->masterNode = node;
    H->masterChild = child;
    H->splitDepth = depth;
    H->betaRef = beta;
    H->alphaRef = alpha;
    H->killersRef = killers;
    H->pvRef = pv;
    H->splitMove = move;

    lockChecked(&H->mutex);
    int32_t& status = H->status;
    ENGINE_ASSERT(status == idle);
    status = workAssigned;
    H->masterSync = &S->ownSync;
    lockChecked(&S->ownSync.mutex);
    S->ownSync.children += 1;
    unlockChecked(&S->ownSync.mutex);
    if (H->waiters > 0) signalChecked(&H->cond);
    unlockChecked(&H->mutex);
    return 1;
}

void joinSplit(TreeNode* position) {
    ENGINE_ASSERT(position->pg->splitPoint != &noSplitPosition);
    SearchBoard* board = position->pg;
    const int32_t t = board->threadId;
    SplitSync* sync = &threadSlots[t - 1].ownSync;

    // Wait for the helpers first: a master that left the table before its helpers were done
    // would let them register in its place and wait for one another on an empty ring.
    lockChecked(&sync->mutex);
    sync->waiters += 1;
    while (sync->children > 0) waitChecked(&sync->cond, &sync->mutex);
    sync->waiters -= 1;
    unlockChecked(&sync->mutex);

    lockChecked(&splitMasters.mutex);
    int32_t entry = masterEntryOf(t);
    if (entry >= 0) splitMasters.threadIds[entry].store(0, std::memory_order_relaxed);
    unlockChecked(&splitMasters.mutex);
    board->splitPoint = nullptr;

    semPostChecked(&splitPermits);
    semWaitChecked(&runningSearchers);  // the master searches again
}

// ---- the helper thread ---------------------------------------------------------------------------------

void helperThread(int32_t iThread) {
    ThreadSlot* H = &threadSlots[iThread];
    for (;;) {
        enterIdleRing(iThread);

        lockChecked(&H->mutex);
        int32_t& status = H->status;
        H->waiters += 1;
        ENGINE_ASSERT(status != workInProgress);
        while (status != workAssigned) waitChecked(&H->cond, &H->mutex);
        H->waiters -= 1;
        status = workInProgress;
        unlockChecked(&H->mutex);

        TreeNode* position = H->helperNode;
        SearchBoard* pg = position->pg;
        ENGINE_ASSERT(pg->threadId == iThread + 1);

        // A private child node carrying the master child's killers; makeMove writes the rest of
        // its state before anything reads it.
        TreeNode child;
        bindNode(&child, pg);
        TreeNode* masterChild = H->masterChild;
        const Move rememberedKillers[2] = {loadSharedMove(&masterChild->killers[0]),
                                           loadSharedMove(&masterChild->killers[1])};
        child.killers[0] = rememberedKillers[0];
        child.killers[1] = rememberedKillers[1];
        const int32_t movesBefore = position->movesSearched;
        position->searchFlags |= SPLIT_CHILD;
        // Only what this helper finds is merged into the master's bound.
        position->resultBound = BOUND_UPPER;
        // At the root the helper reports to the host like the master (first line only).
        const Move rootList[1] = {NO_MOVE};
        const Move* excluded = position->parent == nullptr ? &rootList[0] : nullptr;

        for (;;) {
            storeAbortStamp(pg, loadAbortStamp(pg->parentBoard));
            if (H->betaRef->load(std::memory_order_acquire) <= H->alphaRef->load(std::memory_order_acquire)) break;
            searchMove(position, H->splitDepth, H->betaRef, H->alphaRef, H->killersRef, H->pvRef, H->splitMove, &child,
                       excluded);
            addNodesToThink(pg);
            // The bounds at the split point changed under the search: again with the new ones.
            if (!boardAborted(pg) || searchStopped()) break;
        }

        // Write back into the master's nodes.
        TreeNode* masterNode = H->masterNode;
        if (position->movesSearched > movesBefore)
            std::atomic_ref<int32_t>(masterNode->movesSearched).fetch_add(1, std::memory_order_relaxed);
        if (loadSharedMove(&masterChild->killers[0]) == rememberedKillers[0] &&
            loadSharedMove(&masterChild->killers[1]) == rememberedKillers[1]) {
            storeSharedMove(&masterChild->killers[0], child.killers[0]);
            storeSharedMove(&masterChild->killers[1], child.killers[1]);
        }
        raiseEstimate(masterNode, position->estimate);
        mergeResultBound(masterNode, position->resultBound);

        SplitSync* masterSync = H->masterSync;
        lockChecked(&H->mutex);
        ENGINE_ASSERT(status == workInProgress);
        status = idle;
        unlockChecked(&H->mutex);

        // The running unit goes back before the master hears that this helper is done, so no
        // post is outstanding once the master's think has returned.
        semPostChecked(&runningSearchers);

        lockChecked(&masterSync->mutex);
        int32_t& children = masterSync->children;
        ENGINE_ASSERT(children > 0);
        children -= 1;
        if (children == 0 && masterSync->waiters > 0) signalChecked(&masterSync->cond);
        unlockChecked(&masterSync->mutex);
    }
}

// ---- board and node copies -------------------------------------------------------------------------

void copyBoardToHelper(SearchBoard* helper, const SearchBoard* master) {
    auto* source = const_cast<SearchBoard*>(master);
    // Values: everything but the fields other threads may touch meanwhile (the node count, to
    // which helpers add, and the abort stamp, which the master's helpers raise), and but the
    // helper's own threadId.
    copyBytes(helper, master, 0, offsetof(SearchBoard, nodeCount));
    std::atomic_ref<int64_t>(helper->nodeCount).store(0, std::memory_order_relaxed);
    copyBytes(helper, master, offsetof(SearchBoard, fiftyMovePull), offsetof(SearchBoard, abortStamp));
    storeAbortStamp(helper, std::atomic_ref<int32_t>(source->abortStamp).load(std::memory_order_acquire));
    // A board that was never given one takes the master's.
    if (helper->threadId == 0) helper->threadId = master->threadId;
    helper->parentBoard = relocated(master->parentBoard, master, helper);
    helper->splitPoint = master->splitPoint;
    copyBytes(helper, master, offsetof(SearchBoard, preparedTables), sizeof(SearchBoard));

    // Pointers into the master's board lead to the same place in the helper's: cells, lists,
    // kinds and their tables, side records.
    relocateRecord(&helper->emptyRecord, master, helper);
    relocateRecord(&helper->offBoardRecord, master, helper);
    helper->offBoardRecord.square = NO_SQUARE;
    for (PieceRecord& r : helper->pieces) relocateRecord(&r, master, helper);
    for (PieceRecord*& cell : helper->board) cell = relocated(cell, master, helper);
    for (SideRecord*& side : helper->sideOf) side = relocated(side, master, helper);
    for (PieceRecord*& king : helper->kingOf) king = relocated(king, master, helper);
    for (SideRecord* side : {&helper->white, &helper->black}) {
        relocateRecord(&side->head, master, helper);
        side->other = relocated(side->other, master, helper);
    }
    for (PieceKind& kind : helper->kinds) {
        kind.next = relocated(kind.next, master, helper);
        kind.squareTable = relocated(kind.squareTable, master, helper);
    }
    helper->kingRegionMap = relocated(helper->kingRegionMap, master, helper);
    helper->preparedTables.pawnRankTable = relocated(helper->preparedTables.pawnRankTable, master, helper);
}

void copyNodeAndBoard(TreeNode* to, const TreeNode* from) {
    copyBoardToHelper(to->pg, from->pg);
    copyNodeOnto(to, from, to->pg);
}

// ---- the split point's principal-variation lock --------------------------------------------------

pthread_mutex_t* splitPvLock(const TreeNode* node) {
    const SearchBoard* board = node->pg;
    if (node->searchFlags & SPLIT_CHILD) return &threadSlots[board->parentBoard->threadId - 1].ownSync.pvMutex;
    if (board->splitPoint == node) return &threadSlots[board->threadId - 1].ownSync.pvMutex;
    return nullptr;
}

void lockSplitPv(pthread_mutex_t* lock) {
    if (lock != nullptr) lockChecked(lock);
}

void unlockSplitPv(pthread_mutex_t* lock) {
    if (lock != nullptr) unlockChecked(lock);
}

// ---- invariant checks ---------------------------------------------------------------------------------

SemaphoreCounts semaphoreCounts(CountingSemaphore* s) {
    if (!s->created) return SemaphoreCounts{0, 0, 0};
    lockChecked(&s->mutex);
    SemaphoreCounts c{s->count_, s->max_count_, s->waiters};
    unlockChecked(&s->mutex);
    return c;
}

int32_t helperCount() { return helpersStarted.load(std::memory_order_relaxed) ? 2 * processorCount : 0; }

const char* idleInvariantFault(int32_t waitForHelpersMs) {
    if (!helpersStarted.load(std::memory_order_relaxed)) return nullptr;
    const int32_t active = activeThreads.load(std::memory_order_relaxed);
    if (threadSlotLimit.load(std::memory_order_relaxed) != 2 * active + 1) return "slot limit differs from 2 x active + 1";
    SemaphoreCounts running = semaphoreCounts(&runningSearchers);
    if (running.maxCount != active) return "running-searcher units differ from the thread count";
    if (running.count != active - 1) return "running-searcher units not all back (the master holds one)";
    if (running.waiters != 0) return "a thread waits for a running unit";
    SemaphoreCounts permits = semaphoreCounts(&splitPermits);
    if (permits.maxCount != active || permits.count != active) return "split permits not all back";
    if (permits.waiters != 0) return "a thread waits for a split permit";
    lockChecked(&splitMasters.mutex);
    bool tableEmpty = true;
    for (const auto& id : splitMasters.threadIds) tableEmpty = tableEmpty && id.load(std::memory_order_relaxed) == 0;
    unlockChecked(&splitMasters.mutex);
    if (!tableEmpty) return "split-master table not empty";
    if (mainBoard.splitPoint != &noSplitPosition && mainBoard.splitPoint != nullptr) return "the master still splits";
    const int32_t helpers = helperCount();
    lockChecked(&idleRing.mutex);
    const int32_t ringWaiters = idleRing.waiters;
    // The ring holds distinct helpers of the pool (those above the slot limit may have left it).
    bool ringSound = (idleRing.putIndex - idleRing.takeIndex + IDLE_RING_SIZE) % IDLE_RING_SIZE <= helpers;
    bool seen[MAX_THREAD_SLOTS] = {};
    for (int32_t k = idleRing.takeIndex; ringSound && k != idleRing.putIndex; k = (k + 1) % IDLE_RING_SIZE) {
        const int32_t h = idleRing.helperIndices[k];
        ringSound = h >= 1 && h <= helpers && !seen[h];
        if (ringSound) seen[h] = true;
    }
    unlockChecked(&idleRing.mutex);
    if (ringWaiters != 0) return "a master waits for an idle helper";
    if (!ringSound) return "the idle ring holds a helper twice or one outside the pool";

    for (int32_t waited = 0;; ++waited) {
        bool allWaiting = true;
        for (int32_t i = 0; i < MAX_THREAD_SLOTS; ++i) {
            ThreadSlot* slot = &threadSlots[i];
            lockChecked(&slot->mutex);
            int32_t status = slot->status, waiters = slot->waiters;
            unlockChecked(&slot->mutex);
            lockChecked(&slot->ownSync.mutex);
            int32_t children = slot->ownSync.children, syncWaiters = slot->ownSync.waiters;
            unlockChecked(&slot->ownSync.mutex);
            if (status != idle) return "a slot is not idle";
            if (children != 0 || syncWaiters != 0) return "a master still owes helpers";
            if (i >= 1 && i <= helpers && waiters != 1) allWaiting = false;
        }
        if (allWaiting || waited >= waitForHelpersMs) {
            if (!allWaiting && waitForHelpersMs > 0) return "a helper is not back in its wait";
            break;
        }
        timespec pause = {0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}
