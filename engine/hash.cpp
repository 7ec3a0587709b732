// The shared transposition table. Searchers claim the entry of their node with one
// compare-and-swap of the owner/state/score word and keep it until the node is done; the game
// history since the last irreversible move is written in as marks (owner 1, depth 255) for the
// length of a think so that repetitions are found by the same probe.
#include "engine/hash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/options.h"
#include "engine/parallel.h"
#include "engine/position.h"

HashTable hashTable = {nullptr, 0, 0, 0};
int64_t gameKeyHistory[GAME_KEY_HISTORY_SIZE];
int32_t gameKeyCount = 0;
uint32_t hashSizeKb = 0;

// ---- memory -------------------------------------------------------------------------------

namespace {

uint64_t blockLength(uint64_t bytes) {
    return (bytes + HASH_BLOCK_BYTES - 1) / HASH_BLOCK_BYTES * HASH_BLOCK_BYTES;
}

uint64_t pageBytes() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

// The first number of a file ("max" and unreadable files give none).
bool readNumberFile(const std::string& path, uint64_t* value) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    unsigned long long v = 0;
    bool ok = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    *value = v;
    return ok;
}

// The number after a line's first word when that word is key ("MemAvailable:", "inactive_file").
bool readKeyedNumber(const std::string& path, const char* key, uint64_t* value) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    char word[128];
    unsigned long long v = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        found = std::sscanf(line, "%127s %llu", word, &v) == 2 && std::strcmp(word, key) == 0;
    }
    std::fclose(f);
    if (found) {
        *value = v;
    }
    return found;
}

// Room under the limits of the process's memory control groups and the groups above them:
// limit - (usage - inactive file cache), the cache being given back before memory runs out.
uint64_t cgroupRoom(const std::string& root) {
    uint64_t room = UINT64_MAX;
    FILE* f = std::fopen((root + "/proc/self/cgroup").c_str(), "r");
    if (f == nullptr) {
        return room;
    }
    char text[4096];
    while (std::fgets(text, sizeof text, f) != nullptr) {
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        bool memory = false;
        for (size_t at = 0; at <= controllers.size();) {
            size_t comma = std::min(controllers.find(',', at), controllers.size());
            memory = memory || controllers.compare(at, comma - at, "memory") == 0;
            at = comma + 1;
        }
        std::string base, limitFile, usageFile, inactiveKey;
        if (id == "0" && controllers.empty()) {
            base = root + "/sys/fs/cgroup";
            limitFile = "memory.max";
            usageFile = "memory.current";
            inactiveKey = "inactive_file";
        } else if (memory) {
            base = root + "/sys/fs/cgroup/memory";
            limitFile = "memory.limit_in_bytes";
            usageFile = "memory.usage_in_bytes";
            inactiveKey = "total_inactive_file";
        } else {
            continue;
        }
        // From the process's group up to the root of the mount; groups that cannot be seen
        // from here (another namespace) are passed over.
        for (;;) {
            while (path.size() > 1 && path.back() == '/') {
                path.pop_back();
            }
            const std::string dir = path == "/" || path.empty() ? base : base + path;
            uint64_t limit = 0, usage = 0, inactive = 0;
            if (readNumberFile(dir + "/" + limitFile, &limit) &&
                readNumberFile(dir + "/" + usageFile, &usage)) {
                readKeyedNumber(dir + "/memory.stat", inactiveKey.c_str(), &inactive);
                uint64_t used = usage > inactive ? usage - inactive : 0;
                room = std::min(room, limit > used ? limit - used : 0);
            }
            size_t slash = path.rfind('/');
            if (path == "/" || path.empty() || slash == std::string::npos) {
                break;
            }
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
    std::fclose(f);
    return room;
}

// Runs work(begin, end) over the byte range [0, bytes) cut at page boundaries into `threads`
// shares; the calling thread takes the last one, and also any share whose thread could not be
// created.
template <class Work>
void shareOut(uint64_t bytes, int32_t threads, Work work) {
    const uint64_t page = pageBytes();
    const uint64_t pages = (bytes + page - 1) / page;
    const uint64_t n = std::clamp<uint64_t>(static_cast<uint64_t>(std::max(threads, 1)), 1,
                                            std::max<uint64_t>(pages, 1));
    auto bound = [&](uint64_t i) { return std::min(bytes, pages * i / n * page); };
    std::vector<std::thread> pool;
    for (uint64_t i = 0; i + 1 < n; i++) {
        try {
            pool.emplace_back(work, bound(i), bound(i + 1));
        } catch (...) {
            work(bound(i), bound(i + 1));
        }
    }
    work(bound(n - 1), bytes);
    for (std::thread& t : pool) {
        t.join();
    }
}

}  // namespace

uint64_t hashMemoryAvailable(const char* root) {
    const std::string prefix = root != nullptr ? root : "";
    uint64_t available = UINT64_MAX;
    uint64_t kb = 0;
    if (readKeyedNumber(prefix + "/proc/meminfo", "MemAvailable:", &kb)) {
        available = kb < UINT64_MAX / 1024 ? kb * 1024 : UINT64_MAX;
    }
    return std::min(available, cgroupRoom(prefix));
}

void* allocHashMemory(uint64_t bytes) {
    // Sizes near the top of the range would wrap when rounded to whole blocks, and a 32-bit
    // process cannot map more than its address space (the mapping takes one block extra).
    const uint64_t largest = std::min<uint64_t>(uint64_t{1} << 62, SIZE_MAX - 2 * HASH_BLOCK_BYTES);
    if (bytes == 0 || bytes > largest || bytes > hashMemoryAvailable()) {
        return nullptr;
    }
    // One block more than needed, so that a 2 MB-aligned run of blocks lies inside; the ends
    // are given back.
    const uint64_t length = blockLength(bytes);
    void* raw = mmap(nullptr, length + HASH_BLOCK_BYTES, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + HASH_BLOCK_BYTES - 1) / HASH_BLOCK_BYTES * HASH_BLOCK_BYTES;
    const uint64_t head = aligned - start;
    if (head != 0) {
        munmap(raw, head);
    }
    if (HASH_BLOCK_BYTES - head != 0) {
        munmap(reinterpret_cast<void*>(aligned + length), HASH_BLOCK_BYTES - head);
    }
    void* memory = reinterpret_cast<void*>(aligned);
    // Fewer TLB misses on a table probed at random; where the system has no huge pages the
    // table simply stays on small ones.
    (void)madvise(memory, length, MADV_HUGEPAGE);
    return memory;
}

void releaseHashMemory(void* memory, uint64_t bytes) {
    if (memory != nullptr) {
        munmap(memory, blockLength(bytes));
    }
}

void* (*hashAllocHook)(uint64_t bytes) = allocHashMemory;

int32_t hashWorkThreads(uint64_t bytes) {
    const int32_t processors = systemProcessorCount();
    int32_t n = helpersStarted.load(std::memory_order_relaxed)
                    ? std::min(activeThreads.load(std::memory_order_relaxed), processors)
                    : processors;
    const uint64_t byShare = std::max<uint64_t>(bytes / HASH_BYTES_PER_THREAD, 1);
    return static_cast<int32_t>(std::clamp<uint64_t>(static_cast<uint64_t>(std::max(n, 1)), 1, byShare));
}

void clearHashEntries(HashEntry* entries, uint64_t count, int32_t threads) {
    char* base = reinterpret_cast<char*>(entries);
    shareOut(count * sizeof(HashEntry), threads, [base](uint64_t begin, uint64_t end) {
        std::memset(base + begin, 0, end - begin);
    });
}

// ---- atomic field access ----------------------------------------------------------------
// Only the holder writes an entry's fields, but other threads read them (as hints) and scan
// them, so every access goes through atomic_ref. The word's release store at the end of a node
// publishes the fields written before it to the next claimer.

uint32_t loadHashWord(const HashEntry* e) {
    return std::atomic_ref<uint32_t>(const_cast<HashEntry*>(e)->word)
        .load(std::memory_order_acquire);
}

bool casHashWord(HashEntry* e, uint32_t expected, uint32_t desired) {
    return std::atomic_ref<uint32_t>(e->word)
        .compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                 std::memory_order_relaxed);
}

void storeHashWord(HashEntry* e, uint32_t word) {
    std::atomic_ref<uint32_t>(e->word).store(word, std::memory_order_release);
}

void storeOwnerState(HashEntry* e, uint8_t owner, uint8_t state) {
    std::atomic_ref<uint32_t> word(e->word);
    uint32_t old = word.load(std::memory_order_relaxed);
    uint32_t desired;
    do {
        desired = (old & 0xFFFF0000u) | owner | (static_cast<uint32_t>(state) << 8);
    } while (!word.compare_exchange_weak(old, desired, std::memory_order_release,
                                         std::memory_order_relaxed));
}

uint64_t loadHashKey(const HashEntry* e) {
    return std::atomic_ref<uint64_t>(const_cast<HashEntry*>(e)->key)
        .load(std::memory_order_relaxed);
}

Move loadHashMove(const HashEntry* e) {
    return std::atomic_ref<Move>(const_cast<HashEntry*>(e)->move).load(std::memory_order_relaxed);
}

uint8_t loadHashDepth(const HashEntry* e) {
    return std::atomic_ref<uint8_t>(const_cast<HashEntry*>(e)->depth)
        .load(std::memory_order_relaxed);
}

uint8_t loadHashGeneration(const HashEntry* e) {
    return std::atomic_ref<uint8_t>(const_cast<HashEntry*>(e)->generation)
        .load(std::memory_order_relaxed);
}

static void storeKey(HashEntry* e, uint64_t key) {
    std::atomic_ref<uint64_t>(e->key).store(key, std::memory_order_relaxed);
}

static void storeMove(HashEntry* e, Move move) {
    std::atomic_ref<Move>(e->move).store(move, std::memory_order_relaxed);
}

static void storeDepth(HashEntry* e, uint8_t depth) {
    std::atomic_ref<uint8_t>(e->depth).store(depth, std::memory_order_relaxed);
}

static void storeGeneration(HashEntry* e, uint8_t generation) {
    std::atomic_ref<uint8_t>(e->generation).store(generation, std::memory_order_relaxed);
}

static uint8_t tableGeneration(const HashTable* table) {
    return static_cast<uint8_t>(std::atomic_ref<int8_t>(const_cast<HashTable*>(table)->generation)
                                    .load(std::memory_order_relaxed));
}

static void setTableGeneration(HashTable* table, int32_t generation) {
    std::atomic_ref<int8_t>(table->generation)
        .store(static_cast<int8_t>(generation), std::memory_order_relaxed);
}

// Approximate by design (hashfull), but still an atomic so that threads do not race on it.
static void countNewEntry(HashTable* table) {
    std::atomic_ref<int64_t>(table->newEntryCount).fetch_add(1, std::memory_order_relaxed);
}

static void setNewEntryCount(HashTable* table, int64_t n) {
    std::atomic_ref<int64_t>(table->newEntryCount).store(n, std::memory_order_relaxed);
}

// ---- buckets ------------------------------------------------------------------------------

// entryCount - 3 keeps the whole bucket inside the array: buckets overlap, nothing wraps.
static HashEntry* bucketOf(const HashTable* table, uint64_t key) {
    return table->entries + key % (table->entryCount - (HASH_BUCKET - 1));
}

static bool hasTable(const HashTable* table) {
    return table != nullptr && table->entries != nullptr && table->entryCount >= HASH_BUCKET;
}

static bool isEmptyEntry(const HashEntry* e, uint32_t word) {
    return loadHashDepth(e) == 0 && hashWordOwner(word) == 0;
}

HashEntry* findHashSlot(HashTable* table, uint64_t key, int32_t threshold) {
    if (!hasTable(table)) {
        return nullptr;
    }
    HashEntry* bucket = bucketOf(table, key);
    for (int i = 0; i < HASH_BUCKET; i++) {
        HashEntry* e = bucket + i;
        if (loadHashKey(e) == key || isEmptyEntry(e, loadHashWord(e))) {
            return e;
        }
    }
    // Oldest first (age × 256), then shallowest; strict comparisons keep the first on ties.
    uint8_t generation = tableGeneration(table);
    HashEntry* best = nullptr;
    int32_t bestMerit = threshold;
    for (int i = 0; i < HASH_BUCKET; i++) {
        HashEntry* e = bucket + i;
        if (hashWordOwner(loadHashWord(e)) != 0) {
            continue;
        }
        int32_t age = (generation - loadHashGeneration(e)) & 15;
        int32_t merit = age * 256 - loadHashDepth(e);
        if (merit > bestMerit) {
            best = e;
            bestMerit = merit;
        }
    }
    return best;
}

HashEntry* probeHash(HashTable* table, const uint64_t* key) {
    if (!hasTable(table)) {
        return nullptr;
    }
    HashEntry* bucket = bucketOf(table, *key);
    for (int i = 0; i < HASH_BUCKET; i++) {
        if (loadHashKey(bucket + i) == *key) {
            return bucket + i;
        }
    }
    return nullptr;
}

// ---- the table's life -------------------------------------------------------------------

int64_t allocHashTable(HashTable* table, int64_t bytes, HashMemoryUse use) {
    freeHashTable(table);
    table->generation = 0;
    table->newEntryCount = 0;
    for (;;) {
        // A table needs at least one whole bucket; smaller requests get no table.
        uint64_t count = bytes > 0 ? static_cast<uint64_t>(bytes) / sizeof(HashEntry) : 0;
        void* memory = count >= HASH_BUCKET ? hashAllocHook(count * sizeof(HashEntry)) : nullptr;
        if (memory != nullptr) {
            table->entries = static_cast<HashEntry*>(memory);
            table->entryCount = count;
            break;
        }
        if (bytes <= MIN_HASH_BYTES) {
            return 0;
        }
        bytes = (bytes / 4) * 3;
    }
    const uint64_t size = table->entryCount * sizeof(HashEntry);
    // Fresh memory is zero-filled already: no clear. A pinned table gets its pages now, on
    // several threads (the lock alone would fault them in one by one on this thread), and is
    // locked so that probes never page; a table that cannot be locked is used unlocked.
    if (use == HASH_PINNED) {
        volatile char* base = reinterpret_cast<volatile char*>(table->entries);
        const uint64_t page = pageBytes();
        shareOut(size, hashWorkThreads(size), [base, page](uint64_t begin, uint64_t end) {
            for (uint64_t offset = begin; offset < end; offset += page) {
                base[offset] = 0;
            }
        });
        (void)mlock(table->entries, size);
    }
    return static_cast<int64_t>(size);
}

void clearHashTable(HashTable* table) {
    if (!hasTable(table)) {
        return;
    }
    clearHashEntries(table->entries, table->entryCount,
                     hashWorkThreads(table->entryCount * sizeof(HashEntry)));
}

void freeHashTable(HashTable* table) {
    if (table == nullptr || table->entries == nullptr) {
        return;
    }
    (void)munlock(table->entries, table->entryCount * sizeof(HashEntry));
    releaseHashMemory(table->entries, table->entryCount * sizeof(HashEntry));
    table->entries = nullptr;
    table->entryCount = 0;
}

void initHashStatic() {
    hashTable.entries = nullptr;
    hashTable.entryCount = 0;
}

int64_t hashFullPermille(const HashTable* table) {
    if (!hasTable(table)) {
        return 0;
    }
    int64_t taken =
        std::atomic_ref<int64_t>(const_cast<HashTable*>(table)->newEntryCount)
            .load(std::memory_order_relaxed);
    return taken * 1000 / static_cast<int64_t>(table->entryCount);
}

// ---- game history --------------------------------------------------------------------------

void recordGameKey(const uint64_t* key, int32_t index) {
    if (index < 0) {
        gameKeyCount = 0;
        return;
    }
    if (index >= GAME_KEY_HISTORY_SIZE) {
        // Past the end: keep the most recent positions, the newest last.
        std::memmove(gameKeyHistory, gameKeyHistory + 1,
                     (GAME_KEY_HISTORY_SIZE - 1) * sizeof(gameKeyHistory[0]));
        index = GAME_KEY_HISTORY_SIZE - 1;
    }
    gameKeyHistory[index] = static_cast<int64_t>(*key);
    gameKeyCount = index + 1;
}

static void markGameKey(HashTable* table, uint64_t key) {
    for (;;) {
        // A mark of the current generation has merit -255 and never qualifies.
        HashEntry* e = findHashSlot(table, key, -255);
        if (e == nullptr) {
            return;
        }
        uint32_t word = loadHashWord(e);
        uint8_t owner = hashWordOwner(word);
        bool takeOver = true;
        if (owner == 0) {
            uint32_t claimed = (word & ~0xFFu) | 1u;
            if (!casHashWord(e, word, claimed)) {
                continue;
            }
            word = claimed;
        } else if (owner != 1) {
            if (loadHashKey(e) != key) {
                continue;
            }
            takeOver = false;
        }
        if (takeOver) {
            uint8_t generation = tableGeneration(table);
            if (loadHashDepth(e) == 0 || loadHashGeneration(e) != generation) {
                countNewEntry(table);
            }
            storeGeneration(e, generation);
            if (loadHashKey(e) != key) {
                storeKey(e, key);
                storeMove(e, NO_MOVE);
            }
        }
        uint8_t state = hashWordState(word);
        uint8_t counted;
        if ((state & HASH_ON_PATH) == 0) {
            counted = HASH_ON_PATH;
        } else if ((state & HASH_SEEN_TWICE) != 0) {
            counted = HASH_ON_PATH | HASH_SEEN_TWICE | HASH_SEEN_THRICE;
        } else {
            counted = HASH_ON_PATH | HASH_SEEN_TWICE;
        }
        storeDepth(e, HASH_MARK_DEPTH);
        storeHashWord(e, packHashWord(1, counted, 0));
        return;
    }
}

void newHashGeneration(HashTable* table, int32_t step) {
    if (!hasTable(table)) {
        return;
    }
    if (step != 0) {
        setTableGeneration(table, (tableGeneration(table) + 1) % 16);
        if (currentOptions.clearHashEachSearch != 0) {
            clearHashTable(table);
        }
        setNewEntryCount(table, 0);
    }
    for (int32_t i = gameKeyCount - 1; i >= 0; i--) {
        markGameKey(table, static_cast<uint64_t>(gameKeyHistory[i]));
    }
}

void unmarkGameHistory(HashTable* table) {
    if (!hasTable(table)) {
        return;
    }
    // Every mark of the key in its bucket goes: a search may have put an ordinary entry of the
    // same key ahead of the mark, which would otherwise outlive the think.
    for (int32_t i = gameKeyCount - 1; i >= 0; i--) {
        uint64_t key = static_cast<uint64_t>(gameKeyHistory[i]);
        HashEntry* bucket = bucketOf(table, key);
        for (int j = 0; j < HASH_BUCKET; j++) {
            HashEntry* e = bucket + j;
            if (loadHashKey(e) == key && loadHashDepth(e) == HASH_MARK_DEPTH) {
                storeKey(e, 0);
                storeDepth(e, 0);
                storeMove(e, NO_MOVE);
                storeHashWord(e, 0);
            }
        }
    }
}

// ---- claim and release by a search node -------------------------------------------------

void claimHashEntry(HashTable* table, uint64_t key, int32_t threadId, int32_t storedDepth,
                    HashClaim* claim) {
    *claim = HashClaim{nullptr, false, 0, 0, 0, NO_MOVE, 0, 0};
    if (!hasTable(table)) {
        return;
    }
    int32_t depth = std::clamp(storedDepth, 0, HASH_MAX_STORED_DEPTH);
    uint8_t self = static_cast<uint8_t>(threadId);
    HashEntry* e;
    uint32_t word;
    bool held;
    for (;;) {
        e = findHashSlot(table, key, -depth);
        if (e == nullptr) {
            return;
        }
        word = loadHashWord(e);
        uint8_t owner = hashWordOwner(word);
        if (owner == 0) {
            if (!casHashWord(e, word, (word & ~0xFFu) | self)) {
                continue;
            }
            held = true;
        } else if (owner == self) {
            held = true;  // the same position again on this thread's path
        } else if (loadHashKey(e) == key) {
            held = false;  // someone else searches it: read only
        } else {
            continue;
        }
        break;
    }
    claim->entry = e;
    claim->held = held;
    claim->wordBefore = word;
    if (held) {
        uint8_t generation = tableGeneration(table);
        if (loadHashDepth(e) == 0 || loadHashGeneration(e) != generation) {
            countNewEntry(table);
        }
        storeGeneration(e, generation);
        if (loadHashKey(e) != key) {
            storeKey(e, key);
            storeDepth(e, 0);
            storeMove(e, NO_MOVE);
        }
    }
    claim->key = loadHashKey(e);
    claim->word = loadHashWord(e);
    claim->move = loadHashMove(e);
    claim->depth = loadHashDepth(e);
    claim->generation = loadHashGeneration(e);
}

void releaseHashClaim(const HashClaim* claim) {
    if (claim->entry == nullptr || !claim->held) {
        return;
    }
    // A nested search of this thread (internal, singular or verification search on a copy of
    // the node) may have stored since the claim: then the old word would pair another score and
    // bound with the new depth, so the entry is given back with what it holds now.
    if (loadHashDepth(claim->entry) != claim->depth) {
        giveBackHashEntry(claim);
        return;
    }
    storeHashWord(claim->entry, claim->wordBefore);
}

void setHashOnPath(const HashClaim* claim) {
    if (claim->entry == nullptr || !claim->held) {
        return;
    }
    // The current state, not the one read at the claim: nested searches may have stored.
    uint32_t now = loadHashWord(claim->entry);
    storeOwnerState(claim->entry, hashWordOwner(now), hashWordState(now) | HASH_ON_PATH);
}

void storeHashResult(const HashClaim* claim, int32_t score, int32_t storedDepth, Move move,
                     uint8_t bound) {
    if (claim->entry == nullptr || !claim->held) {
        return;
    }
    HashEntry* e = claim->entry;
    storeDepth(e, static_cast<uint8_t>(std::clamp(storedDepth, 0, HASH_MAX_STORED_DEPTH)));
    if (move != NO_MOVE) {
        storeMove(e, move);
    }
    storeHashWord(e, packHashWord(hashWordOwner(claim->wordBefore),
                                  static_cast<uint8_t>(bound & HASH_EXACT),
                                  static_cast<int16_t>(score)));
}

void giveBackHashEntry(const HashClaim* claim) {
    if (claim->entry == nullptr || !claim->held) {
        return;
    }
    uint32_t now = loadHashWord(claim->entry);
    storeOwnerState(claim->entry, hashWordOwner(claim->wordBefore),
                    static_cast<uint8_t>(hashWordState(now) & ~HASH_ON_PATH));
}
