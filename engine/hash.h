// The shared transposition table: search results, per-node claims and game-history marks.
#pragma once

#include <cstdint>

#include "interface/engine_interface.h"

// owner, state and score share one 32-bit word so that a claim is a single compare-and-swap of
// it: owner in the low byte, state in the next, score in the upper 16 bits. Threads reach the
// word and the other fields only through atomic operations (the helpers below); single-threaded
// code may read them plainly.
//   owner: 0 free, else the threadId of the holder; 1 on game-history marks
//   state: 0x80 lower bound, 0x40 upper bound, 0x20 on path / seen once, 0x10 twice, 0x08 thrice
// 8-byte aligned in both builds: the key is read and written atomically.
struct alignas(8) HashEntry {
    uint64_t key;        // 0 in an empty entry
    uint32_t word;       // owner | state << 8 | score << 16
    Move move;
    uint8_t depth;       // half-plies; 255 marks a game-history position
    uint8_t generation;  // 0..15
};
static_assert(sizeof(HashEntry) == 16, "hash entries are 16 bytes");

struct HashTable {
    HashEntry* entries;
    int8_t generation;
    uint64_t entryCount;
    alignas(8) int64_t newEntryCount;  // counted atomically; aligned for that in the i386 build too
};

constexpr int HASH_BUCKET = 4;
constexpr int64_t MIN_HASH_BYTES = 4194304;
constexpr int GAME_KEY_HISTORY_SIZE = 104;
constexpr uint8_t HASH_MARK_DEPTH = 255;
// Highest depth a search result may store: 255 is reserved for marks.
constexpr int32_t HASH_MAX_STORED_DEPTH = 254;

constexpr uint8_t HASH_LOWER_BOUND = 0x80;
constexpr uint8_t HASH_UPPER_BOUND = 0x40;
constexpr uint8_t HASH_EXACT = 0xC0;
constexpr uint8_t HASH_ON_PATH = 0x20;  // on a mark: seen once
constexpr uint8_t HASH_SEEN_TWICE = 0x10;
constexpr uint8_t HASH_SEEN_THRICE = 0x08;

extern HashTable hashTable;
extern int64_t gameKeyHistory[GAME_KEY_HISTORY_SIZE];
extern int32_t gameKeyCount;
extern uint32_t hashSizeKb;

// The table memory comes from this function: whole 2 MB blocks on a 2 MB boundary, transparent
// huge pages requested, zero-filled as the system hands it over; null means no memory. Tests
// replace it to simulate allocation failures, taking their memory from allocHashMemory, which
// releaseHashMemory gives back.
extern void* (*hashAllocHook)(uint64_t bytes);
void* allocHashMemory(uint64_t bytes);
void releaseHashMemory(void* memory, uint64_t bytes);
constexpr uint64_t HASH_BLOCK_BYTES = uint64_t{2} << 20;

// Bytes this process can still be given without swapping: the least of the system's available
// memory and the room under the memory limits of its control groups (v1 or v2, its own group
// and those above it); UINT64_MAX when none of them can be read. allocHashMemory refuses more:
// under overcommit a mapping of almost any size succeeds, and the table would only fail when
// its pages are touched. root is put before every /proc and /sys path (tests give their own).
uint64_t hashMemoryAvailable(const char* root = "");

// HASH_PINNED: the table's pages are faulted in (on several threads) and locked in memory.
// HASH_TRIAL: the memory is only obtained, no page is touched; enough to learn whether a size
// can be had, and cheap to free again.
enum HashMemoryUse { HASH_PINNED, HASH_TRIAL };

// Threads that share the clearing and faulting in of a table of this many bytes: the engine's
// thread count once its threads exist, else the processors; at most one per 16 MB.
int32_t hashWorkThreads(uint64_t bytes);
constexpr uint64_t HASH_BYTES_PER_THREAD = uint64_t{16} << 20;
// Zeroes count entries, split among the given number of threads.
void clearHashEntries(HashEntry* entries, uint64_t count, int32_t threads);

// The owner/state/score word of an entry: owner in the low byte, state next, score above.
inline uint32_t packHashWord(uint8_t owner, uint8_t state, int16_t score) {
    return owner | (static_cast<uint32_t>(state) << 8) |
           (static_cast<uint32_t>(static_cast<uint16_t>(score)) << 16);
}
inline uint8_t hashWordOwner(uint32_t word) { return static_cast<uint8_t>(word); }
inline uint8_t hashWordState(uint32_t word) { return static_cast<uint8_t>(word >> 8); }
inline int16_t hashWordScore(uint32_t word) {
    return static_cast<int16_t>(static_cast<uint16_t>(word >> 16));
}

int64_t allocHashTable(HashTable* table, int64_t bytes, HashMemoryUse use = HASH_PINNED);
void clearHashTable(HashTable* table);
void freeHashTable(HashTable* table);
HashEntry* probeHash(HashTable* table, const uint64_t* key);
void newHashGeneration(HashTable* table, int32_t step);
void unmarkGameHistory(HashTable* table);
void recordGameKey(const uint64_t* key, int32_t index);
int64_t hashFullPermille(const HashTable* table);
void initHashStatic();

// Atomic access to the fields of an entry that threads share.
uint32_t loadHashWord(const HashEntry* e);
bool casHashWord(HashEntry* e, uint32_t expected, uint32_t desired);
void storeHashWord(HashEntry* e, uint32_t word);
// Replaces owner and state together, leaving the score.
void storeOwnerState(HashEntry* e, uint8_t owner, uint8_t state);
uint64_t loadHashKey(const HashEntry* e);
Move loadHashMove(const HashEntry* e);
uint8_t loadHashDepth(const HashEntry* e);
uint8_t loadHashGeneration(const HashEntry* e);

// What a search node holds of the table between its claim and its release.
struct HashClaim {
    HashEntry* entry;     // null: the node searches without an entry
    bool held;            // the node holds the entry (owner is its threadId)
    uint32_t wordBefore;  // owner/state/score word before the claim
    uint64_t key;         // the node's copy of the entry
    uint32_t word;
    Move move;
    uint8_t depth;
    uint8_t generation;
};

// Claims (or reads) the entry of a node's key for a searcher with the given threadId and
// stored depth (already in half-plies); fills the claim record.
void claimHashEntry(HashTable* table, uint64_t key, int32_t threadId, int32_t storedDepth,
                    HashClaim* claim);
// Replacement candidate scan of a bucket: the first entry that is empty or has the key, else
// the unheld entry of highest merit above threshold; null when none.
HashEntry* findHashSlot(HashTable* table, uint64_t key, int32_t threshold);

// The ways a node gives its claim back; each does nothing when the node does not hold the entry.
// Early return: the word goes back to what it was before the claim.
void releaseHashClaim(const HashClaim* claim);
// Before the move loop: the entry shows the position as on this searcher's path.
void setHashOnPath(const HashClaim* claim);
// The result: score, depth (clamped to 0..254), move unless NO_MOVE, then owner (as before the
// claim) and state = bound (0x40, 0x80 or 0xC0) in one store.
void storeHashResult(const HashClaim* claim, int32_t score, int32_t storedDepth, Move move,
                     uint8_t bound);
// End of the node without a store: owner as before the claim, the copied state without the
// on-path bit.
void giveBackHashEntry(const HashClaim* claim);
