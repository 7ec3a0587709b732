// Transposition table under several searchers: a claimed entry has one holder at a time; a
// table cleared by several threads is zero from its first entry to its last and not beyond.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/hash.h"

namespace {

constexpr Move NONE = 0x0c0c;  // NO_MOVE

struct Shared {
    HashTable* table;
    std::vector<std::atomic<int32_t>>* holders;  // shadow owner per entry, kept by the test
    std::atomic<int64_t> faults{0};
    std::atomic<int64_t> heldClaims{0};
    std::atomic<int64_t> readOnlyClaims{0};
    std::atomic<int64_t> noEntry{0};
};

// One claim, maybe a nested claim of the same key, then one of the release forms.
void searcher(Shared* shared, int32_t threadId, uint64_t seed, int rounds,
              const std::vector<uint64_t>* keys) {
    std::mt19937_64 rng(seed);
    HashTable* table = shared->table;
    auto& holders = *shared->holders;
    for (int r = 0; r < rounds; r++) {
        uint64_t key = (*keys)[rng() % keys->size()];
        int32_t depth = static_cast<int32_t>(rng() % 24);
        HashClaim claim;
        claimHashEntry(table, key, threadId, depth, &claim);
        if (claim.entry == nullptr) {
            shared->noEntry.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!claim.held) {
            shared->readOnlyClaims.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        size_t index = static_cast<size_t>(claim.entry - table->entries);
        bool fresh = hashWordOwner(claim.wordBefore) != static_cast<uint8_t>(threadId);
        if (fresh) {
            int32_t previous = holders[index].exchange(threadId, std::memory_order_acq_rel);
            if (previous != 0) {
                ADD_FAILURE() << "entry " << index << " held by " << previous << " and "
                              << threadId;
                shared->faults.fetch_add(1);
            }
        }
        shared->heldClaims.fetch_add(1, std::memory_order_relaxed);
        // While held, the entry is ours: owner and key stay as the claim left them.
        if (hashWordOwner(loadHashWord(claim.entry)) != threadId ||
            loadHashKey(claim.entry) != key || claim.key != key) {
            ADD_FAILURE() << "entry " << index << " changed under its holder " << threadId;
            shared->faults.fetch_add(1);
        }
        if (rng() % 4 == 0) {
            // The same position met again on this thread's path.
            setHashOnPath(&claim);
            HashClaim again;
            claimHashEntry(table, key, threadId, depth, &again);
            if (again.entry == claim.entry &&
                (!again.held || (hashWordState(again.word) & HASH_ON_PATH) == 0)) {
                ADD_FAILURE() << "own entry not seen as held on the path";
                shared->faults.fetch_add(1);
            }
            if (again.held && again.entry != claim.entry) {
                // A fresh duplicate in the bucket (an emptied entry ahead of ours).
                size_t j = static_cast<size_t>(again.entry - table->entries);
                if (holders[j].exchange(threadId) != 0) {
                    ADD_FAILURE() << "duplicate entry " << j << " already held";
                    shared->faults.fetch_add(1);
                }
                holders[j].store(0);
            }
            releaseHashClaim(&again);
        }
        std::this_thread::yield();
        if (loadHashKey(claim.entry) != key ||
            hashWordOwner(loadHashWord(claim.entry)) != threadId) {
            ADD_FAILURE() << "entry " << index << " lost by " << threadId;
            shared->faults.fetch_add(1);
        }
        if (fresh) {
            holders[index].store(0, std::memory_order_release);
        }
        switch (rng() % 3) {
            case 0:
                releaseHashClaim(&claim);
                break;
            case 1:
                setHashOnPath(&claim);
                storeHashResult(&claim, static_cast<int32_t>(rng() % 200) - 100, depth,
                                static_cast<Move>(0x0100 | (rng() % 0x70)), HASH_LOWER_BOUND);
                break;
            default:
                setHashOnPath(&claim);
                giveBackHashEntry(&claim);
                break;
        }
    }
}

TEST(HashThreads, ClaimedEntriesHaveOneHolder) {
    HashTable table = {nullptr, 0, 0, 0};
    ASSERT_EQ(allocHashTable(&table, 24 * sizeof(HashEntry)), 24 * 16);
    std::vector<std::atomic<int32_t>> holders(table.entryCount);
    for (auto& h : holders) {
        h.store(0);
    }
    // Keys in a few overlapping buckets of a 24-entry table (bucket start = key % 21).
    std::vector<uint64_t> keys;
    for (uint64_t m = 1; m <= 6; m++) {
        for (uint64_t b : {0u, 1u, 2u, 10u}) {
            keys.push_back(b + 21 * m);
        }
    }
    Shared shared;
    shared.table = &table;
    shared.holders = &holders;
    const int threads = 6;
    const int rounds = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back(searcher, &shared, 2 + t, 1234567u + 77u * t, rounds, &keys);
    }
    for (auto& th : pool) {
        th.join();
    }
    EXPECT_EQ(shared.faults.load(), 0);
    EXPECT_GT(shared.heldClaims.load(), 0);
    // Every claim was given back: no entry keeps an owner, no shadow holder remains.
    for (uint64_t i = 0; i < table.entryCount; i++) {
        EXPECT_EQ(hashWordOwner(table.entries[i].word), 0) << i;
        EXPECT_EQ(holders[i].load(), 0) << i;
        EXPECT_NE(table.entries[i].depth, 255) << i;
    }
    EXPECT_GE(hashFullPermille(&table), 0);
    freeHashTable(&table);
}

// Several threads race for the single bucket of a 4-entry table with distinct keys: each
// either holds an entry alone or gets none; nobody spins forever.
TEST(HashThreads, FullBucketGivesNoEntryInsteadOfSharing) {
    HashTable table = {nullptr, 0, 0, 0};
    ASSERT_EQ(allocHashTable(&table, 4 * sizeof(HashEntry)), 64);
    const int threads = 8;
    std::atomic<int32_t> holders[4];
    for (auto& h : holders) {
        h.store(0);
    }
    std::atomic<int64_t> faults{0};
    std::atomic<int64_t> none{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            const int32_t id = 2 + t;
            for (int r = 0; r < 5000; r++) {
                HashClaim c;
                uint64_t key = 1000 + static_cast<uint64_t>(t) * 100000 + static_cast<uint64_t>(r);
                claimHashEntry(&table, key, id, 0, &c);
                if (c.entry == nullptr) {
                    none.fetch_add(1);
                    continue;
                }
                if (!c.held) {
                    continue;  // keys are unique to their thread: cannot happen
                }
                size_t i = static_cast<size_t>(c.entry - table.entries);
                if (holders[i].exchange(id) != 0) {
                    faults.fetch_add(1);
                }
                holders[i].store(0);
                // Depth 0 results leave the entries replaceable for everyone.
                storeHashResult(&c, 0, 0, NONE, HASH_UPPER_BOUND);
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    EXPECT_EQ(faults.load(), 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(hashWordOwner(table.entries[i].word), 0);
    }
    freeHashTable(&table);
}

// Every entry of the range is zeroed whatever the split, and nothing outside it is touched:
// sizes that do not divide among the threads, fewer pages than threads, a single entry.
TEST(HashThreads, ClearOnSeveralThreadsCoversTheRangeExactly) {
    const uint64_t pageEntries = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / sizeof(HashEntry);
    const struct {
        uint64_t count;
        int32_t threads;
    } cases[] = {
        {1, 1},   {1, 8},
        {5, 3},   {pageEntries, 2},
        {pageEntries * 3 + 1, 2},   {pageEntries * 7 - 1, 4},
        {pageEntries * 64 + 5, 7},  {pageEntries * 64 + 5, 50},
        {(HASH_BYTES_PER_THREAD * 3) / sizeof(HashEntry) + 3, 3},
    };
    constexpr uint64_t GUARD = 300;  // entries on either side
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " entries, " + std::to_string(c.threads) + " threads");
        std::vector<HashEntry> memory(c.count + 2 * GUARD);
        std::memset(static_cast<void*>(memory.data()), 0xA5, memory.size() * sizeof(HashEntry));
        clearHashEntries(memory.data() + GUARD, c.count, c.threads);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(memory.data());
        uint64_t wrong = 0, firstWrong = UINT64_MAX;
        for (uint64_t i = 0; i < memory.size() * sizeof(HashEntry); i++) {
            uint64_t entry = i / sizeof(HashEntry);
            bool inside = entry >= GUARD && entry < GUARD + c.count;
            if (bytes[i] != (inside ? 0 : 0xA5)) {
                wrong++;
                firstWrong = std::min(firstWrong, entry);
            }
        }
        EXPECT_EQ(wrong, 0u) << "first wrong entry " << firstWrong;
    }
}

// Small tables are cleared on the calling thread; large ones on several when there are
// processors for them.
TEST(HashThreads, WorkThreadsFollowTheTableSize) {
    EXPECT_EQ(hashWorkThreads(0), 1);
    EXPECT_EQ(hashWorkThreads(HASH_BYTES_PER_THREAD), 1);
    EXPECT_EQ(hashWorkThreads(2 * HASH_BYTES_PER_THREAD - 16), 1);
    const int32_t most = hashWorkThreads(uint64_t{1} << 40);
    EXPECT_GE(most, 1);
    EXPECT_LE(hashWorkThreads(2 * HASH_BYTES_PER_THREAD), std::min(most, 2));
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) >= 2) {
        EXPECT_GE(most, 2);
    }
}

}  // namespace
