// Transposition table: replacement, claims and their release, game-history marks, allocation,
// the table's memory, and the table the engine reuses across searches.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hash.h"
#include "engine/options.h"
#include "engine/think.h"
#include "tests/support/test_support.h"

namespace {

// Move the tests expect wherever an entry has no move: a claim of a new key writes it, unmarking a
// mark writes it, and a store of it leaves the entry's old move in place.
constexpr Move NONE = 0x0c0c;  // NO_MOVE
// The fixture asks for exactly TINY_ENTRIES * sizeof(HashEntry) bytes, so the table has 32
// entries. With four-entry buckets, the last bucket starts at 28 and ends at entry 31, the last of
// the array.
constexpr uint64_t TINY_ENTRIES = 32;
constexpr uint64_t TINY_BUCKETS = TINY_ENTRIES - 3;  // bucket of k starts at k % 29

// A key whose bucket starts at entry b (m picks one of many such keys; never 0).
uint64_t keyIn(uint64_t b, uint64_t m) { return b + TINY_BUCKETS * m; }

// Writes every field directly, without going through a claim, so a test can lay out any bucket it
// needs, including held entries, marks and empty ones. Owner, state and score share the packed
// word.
void setEntry(HashEntry* e, uint64_t key, uint8_t owner, uint8_t state, int16_t score, Move move,
              uint8_t depth, uint8_t generation) {
    e->key = key;
    e->word = packHashWord(owner, state, score);
    e->move = move;
    e->depth = depth;
    e->generation = generation;
}

// These three accessors unpack the fields that packHashWord packs into one word, so expectations
// can test owner, state and score separately.
uint8_t ownerOf(const HashEntry* e) { return hashWordOwner(e->word); }
uint8_t stateOf(const HashEntry* e) { return hashWordState(e->word); }
int16_t scoreOf(const HashEntry* e) { return hashWordScore(e->word); }

// Resets the count first and then records each key at its own index. The history is then exactly
// `keys`, oldest first, whatever an earlier test left behind.
void setHistory(const std::vector<uint64_t>& keys) {
    gameKeyCount = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        recordGameKey(&keys[i], static_cast<int32_t>(i));
    }
}

// Each test gets a fresh 32-entry table and an empty game history. TearDown frees the table and
// restores the options, because some tests change clearHashEachSearch.
class HashFixture : public ::testing::Test {
protected:
    HashTable table = {nullptr, 0, 0, 0};
    // Copied when the fixture is constructed, before any test body changes currentOptions, so
    // TearDown can put back what the test started with.
    EngineOptions savedOptions = currentOptions;

    void SetUp() override {
        // A failed ASSERT in SetUp stops the test before its body runs, so no test works on a
        // table of a different size.
        ASSERT_EQ(allocHashTable(&table, TINY_ENTRIES * sizeof(HashEntry)),
                  static_cast<int64_t>(TINY_ENTRIES * sizeof(HashEntry)));
        gameKeyCount = 0;
    }
    void TearDown() override {
        freeHashTable(&table);
        gameKeyCount = 0;
        currentOptions = savedOptions;
    }
    // No bounds check; callers keep i below TINY_ENTRIES.
    HashEntry* at(uint64_t i) { return table.entries + i; }
    // Copies all entries so a later memcmp can prove that an operation wrote nothing, or wrote
    // only where expected.
    std::vector<HashEntry> snapshot() {
        return std::vector<HashEntry>(table.entries, table.entries + table.entryCount);
    }
    // Every entry gets a distinct nonzero key, owner 0, depth 1 + i (1..32) and generation i % 16.
    // None counts as empty, each generation 0..15 appears twice, and entry i of a bucket starting
    // at 2 is generation 2 at entry 2.
    void fillWithOldEntries() {
        for (uint64_t i = 0; i < TINY_ENTRIES; i++) {
            setEntry(at(i), 1000 + i * 7919, 0, 0x80, static_cast<int16_t>(i), 0x0102,
                     static_cast<uint8_t>(1 + i), static_cast<uint8_t>(i % 16));
        }
    }
};

// ---- replacement merit ----------------------------------------------------------------------

struct SlotCase {
    const char* name;
    int8_t generation;
    struct {
        uint8_t owner, depth, generation;
    } e[4];
    // Passed to findHashSlot. As the cases expect, an entry of the current generation qualifies
    // only when its depth is below -threshold, while an entry of an older generation qualifies at
    // any depth.
    int32_t threshold;
    int expected;  // index in the bucket, -1 none
};

// Each case fills bucket 4 with four other keys, so the scan never meets the searched key and
// chooses by merit alone. Generations are compared modulo 16 as ages: seen from 1, generation 14
// is age 3 and generation 15 is age 2. Older beats deeper, shallower breaks ties of age, and the
// first wins a full tie.
TEST_F(HashFixture, ReplacementMeritAmongOtherKeys) {
    const SlotCase cases[] = {
        {"current generation, deeper or equal: kept", 5,
         {{0, 10, 5}, {0, 10, 5}, {0, 12, 5}, {0, 30, 5}}, -10, -1},
        {"current generation, shallower: the shallowest", 5,
         {{0, 10, 5}, {0, 8, 5}, {0, 12, 5}, {0, 6, 5}}, -10, 3},
        {"any older entry goes, however deep", 5,
         {{0, 2, 5}, {0, 254, 4}, {0, 3, 5}, {0, 4, 5}}, -1, 1},
        {"oldest first, then shallowest", 9,
         {{0, 10, 7}, {0, 100, 6}, {0, 50, 6}, {0, 1, 8}}, -20, 2},
        {"equal merit: the first", 5, {{0, 7, 5}, {0, 5, 5}, {0, 5, 5}, {0, 9, 5}}, -10, 1},
        {"equal merit, older: the first", 2,
         {{0, 20, 1}, {0, 20, 1}, {0, 20, 1}, {0, 20, 1}}, -20, 0},
        {"held entries never qualify", 5, {{2, 1, 1}, {0, 5, 4}, {1, 255, 2}, {7, 1, 0}}, -5, 1},
        {"everything held: none", 5, {{2, 1, 1}, {3, 1, 1}, {1, 255, 2}, {7, 1, 0}}, -255, -1},
        {"wrap: generation 15 is one older than 0", 0,
         {{0, 5, 0}, {0, 200, 15}, {0, 1, 0}, {0, 9, 0}}, -6, 1},
        {"wrap: generation 14 is older than 15 seen from 1", 1,
         {{0, 10, 15}, {0, 10, 14}, {0, 10, 0}, {0, 10, 1}}, -10, 1},
        {"a current mark never qualifies at threshold -255", 5,
         {{0, 255, 5}, {0, 255, 5}, {0, 255, 5}, {0, 255, 5}}, -255, -1},
    };
    const uint64_t b = 4;
    // keyIn(4, 9) = 4 + 29 * 9 = 265, and 265 % 29 = 4. The bucket's own entries use keyIn(4,
    // 1..4) = 33, 62, 91, 120: the same bucket, but different keys.
    const uint64_t key = keyIn(b, 9);
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The bucket is rewritten on every pass, so only the generation and the four entries of
        // the current case matter.
        table.generation = c.generation;
        for (int i = 0; i < 4; i++) {
            // State and score are the same in every case, so only owner, depth and generation
            // decide the expected index.
            setEntry(at(b + i), keyIn(b, 1 + i), c.e[i].owner, 0x40, 3, 0x0203, c.e[i].depth,
                     c.e[i].generation);
        }
        HashEntry* got = findHashSlot(&table, key, c.threshold);
        EXPECT_EQ(got, c.expected < 0 ? nullptr : at(b + c.expected));
    }
}

// The scan returns the first entry that has the key or counts as empty, even when a better
// replacement candidate lies ahead of it. Bucket 10 holds entries 10..13.
TEST_F(HashFixture, EmptyOrSameKeyEntryComesBeforeAnyCandidate) {
    const uint64_t b = 10;
    const uint64_t key = keyIn(b, 5);
    table.generation = 3;
    // Entry 0 would be the best candidate (old, shallow); the scan still stops at the key.
    setEntry(at(b), keyIn(b, 1), 0, 0x80, 0, NONE, 1, 0);
    setEntry(at(b + 1), keyIn(b, 2), 0, 0x80, 0, NONE, 40, 3);
    setEntry(at(b + 2), key, 5, 0xC0, 0, NONE, 40, 3);  // held by thread 5: still the entry
    // Key 0 with owner 0 and depth 0: an empty entry.
    setEntry(at(b + 3), 0, 0, 0, 0, NONE, 0, 0);
    // Entry b+2 holds the key and is returned although thread 5 holds it; the claim path decides
    // what a held entry means.
    EXPECT_EQ(findHashSlot(&table, key, -2), at(b + 2));
    // Without the key, the empty entry wins over the old one ahead of it.
    EXPECT_EQ(findHashSlot(&table, keyIn(b, 6), -2), at(b + 3));
    // An entry with depth 0 and owner 0 counts as empty whatever key it still has.
    setEntry(at(b + 1), keyIn(b, 2), 0, 0x80, 50, 0x0405, 0, 3);
    EXPECT_EQ(findHashSlot(&table, keyIn(b, 6), -2), at(b + 1));
    // Held with depth 0 is not empty.
    setEntry(at(b + 1), keyIn(b, 2), 9, 0, 0, NONE, 0, 3);
    // An owner of 9 makes the depth-0 entry count as not empty, so the scan goes on to the truly
    // empty entry at b+3.
    EXPECT_EQ(findHashSlot(&table, keyIn(b, 6), -2), at(b + 3));
}

// probeHash scans the key's bucket from its first entry and returns the first match, or nullptr.
// The snapshot shows that probing never writes.
TEST_F(HashFixture, ProbeFindsFirstEntryOfTheKeyAndWritesNothing) {
    fillWithOldEntries();
    const uint64_t b = 20;
    const uint64_t key = keyIn(b, 3);
    setEntry(at(b + 1), key, 0, 0x80, 11, 0x0102, 6, 2);
    // A second entry of the same key further on; the probe must still return b+1.
    setEntry(at(b + 3), key, 0, 0x40, 22, 0x0304, 8, 2);
    std::vector<HashEntry> before = snapshot();
    EXPECT_EQ(probeHash(&table, &key), at(b + 1));
    const uint64_t absent = keyIn(b, 4);
    EXPECT_EQ(probeHash(&table, &absent), nullptr);
    // The last bucket ends at the last entry of the array.
    const uint64_t last = keyIn(TINY_BUCKETS - 1, 2);
    setEntry(at(TINY_ENTRIES - 1), last, 0, 0x80, 0, NONE, 3, 0);
    EXPECT_EQ(probeHash(&table, &last), at(TINY_ENTRIES - 1));
    // Entry 31 was written after the snapshot, so the copy is brought up to date before checking
    // that the probes themselves wrote nothing.
    before[TINY_ENTRIES - 1] = *at(TINY_ENTRIES - 1);
    EXPECT_EQ(std::memcmp(before.data(), table.entries, before.size() * sizeof(HashEntry)), 0);
}

// ---- claims -------------------------------------------------------------------------------

TEST_F(HashFixture, ClaimTakesOverAnOlderEntryOfAnotherKey) {
    // keyIn(7, 8) = 239 starts at 7. All four entries are current at depth 20, which a depth-8
    // node may not replace; entry b+2 is then made generation 5 so that it alone qualifies.
    const uint64_t b = 7;
    const uint64_t key = keyIn(b, 8);
    table.generation = 6;
    table.newEntryCount = 0;
    for (int i = 0; i < 4; i++) {
        setEntry(at(b + i), keyIn(b, 1 + i), 0, 0x80, 10, 0x0102, 20, 6);
    }
    setEntry(at(b + 2), keyIn(b, 3), 0, 0xC0, -77, 0x0506, 30, 5);
    HashClaim c;
    // Thread 3 claims at depth 8. The owner byte of the word becomes 3, as the expected word below
    // shows.
    claimHashEntry(&table, key, 3, 8, &c);
    ASSERT_EQ(c.entry, at(b + 2));
    EXPECT_TRUE(c.held);
    // wordBefore keeps the word as it was before the owner was written, and the releases put it
    // back from there.
    EXPECT_EQ(c.wordBefore, packHashWord(0, 0xC0, -77));
    // New key, nothing searched yet; score and state stay until the store.
    EXPECT_EQ(at(b + 2)->key, key);
    EXPECT_EQ(at(b + 2)->depth, 0);
    EXPECT_EQ(at(b + 2)->move, NONE);
    EXPECT_EQ(at(b + 2)->generation, 6);
    EXPECT_EQ(at(b + 2)->word, packHashWord(3, 0xC0, -77));
    // Taking over another key's older entry counts as a new entry for this generation and raises
    // hashfull.
    EXPECT_EQ(table.newEntryCount, 1);
    // The node's copy is what the entry holds after the claim.
    EXPECT_EQ(c.key, key);
    EXPECT_EQ(c.word, at(b + 2)->word);
    EXPECT_EQ(c.move, NONE);
    EXPECT_EQ(c.depth, 0);
    EXPECT_EQ(c.generation, 6);
}

TEST_F(HashFixture, ClaimOfOwnKeyByHolderOthersAndItself) {
    const uint64_t b = 12;
    // keyIn(12, 2) = 70, and the entry already holds this key, so thread 2 gets it at depth 20
    // although 16 is shallower.
    const uint64_t key = keyIn(b, 2);
    table.generation = 4;
    table.newEntryCount = 0;
    setEntry(at(b), key, 0, 0x80, 55, 0x0708, 16, 4);

    HashClaim first;
    claimHashEntry(&table, key, 2, 20, &first);
    ASSERT_EQ(first.entry, at(b));
    EXPECT_TRUE(first.held);
    EXPECT_EQ(ownerOf(at(b)), 2);
    EXPECT_EQ(first.depth, 16);
    EXPECT_EQ(first.move, 0x0708);
    EXPECT_EQ(hashWordScore(first.word), 55);
    EXPECT_EQ(table.newEntryCount, 0) << "same key, same generation, searched: not new";

    // Another thread reads it without holding it and changes nothing.
    HashEntry held = *at(b);
    HashClaim other;
    // Thread 3 meets the entry while thread 2 owns it. It gets the pointer and a copy for reading
    // but does not hold it.
    claimHashEntry(&table, key, 3, 20, &other);
    EXPECT_EQ(other.entry, at(b));
    EXPECT_FALSE(other.held);
    EXPECT_EQ(other.depth, 16);
    EXPECT_EQ(std::memcmp(&held, at(b), sizeof(HashEntry)), 0);
    // Release, store, give-back and on-path are all called on the unheld claim, and each must
    // leave the entry unchanged.
    releaseHashClaim(&other);
    storeHashResult(&other, 1, 40, 0x0101, 0xC0);
    giveBackHashEntry(&other);
    setHashOnPath(&other);
    EXPECT_EQ(std::memcmp(&held, at(b), sizeof(HashEntry)), 0) << "a reader never writes";

    // The holder meets the same position again: it holds it already, and its release gives it
    // back to itself.
    setHashOnPath(&first);
    HashClaim again;
    // The same thread claims again and holds it again. Its wordBefore carries owner 2, so
    // releasing this inner claim returns the entry to thread 2, not to owner 0.
    claimHashEntry(&table, key, 2, 20, &again);
    EXPECT_EQ(again.entry, at(b));
    EXPECT_TRUE(again.held);
    EXPECT_EQ(hashWordOwner(again.wordBefore), 2);
    EXPECT_EQ(hashWordState(again.word), 0x80 | 0x20) << "the on-path bit shows the repetition";
    releaseHashClaim(&again);
    EXPECT_EQ(ownerOf(at(b)), 2);
    // The outer release restores the word captured before the first claim: owner 0, the bound 0x80
    // without the on-path bit, and score 55.
    releaseHashClaim(&first);
    EXPECT_EQ(at(b)->word, packHashWord(0, 0x80, 55));
    EXPECT_EQ(table.newEntryCount, 0);
}

TEST_F(HashFixture, ClaimFindsNothingWhenTheBucketCannotBeUsed) {
    // Bucket 0 holds keyIn(0, 1..4). The search key keyIn(0, 9) = 261 is not among them.
    const uint64_t b = 0;
    const uint64_t key = keyIn(b, 9);
    table.generation = 2;
    for (int i = 0; i < 4; i++) {
        // Owners 4..7 hold every entry, so whatever their age no entry can be taken.
        setEntry(at(b + i), keyIn(b, 1 + i), static_cast<uint8_t>(4 + i), 0x20, 0, NONE, 3, 1);
    }
    std::vector<HashEntry> before = snapshot();
    HashClaim c;
    claimHashEntry(&table, key, 2, 10, &c);
    EXPECT_EQ(c.entry, nullptr);
    EXPECT_FALSE(c.held);
    // Now unheld, current generation 2, depths 10..13: a node of depth 10 may replace none of
    // them, and a node of depth 11 may replace only the depth-10 entry.
    for (int i = 0; i < 4; i++) {
        setEntry(at(b + i), keyIn(b, 1 + i), 0, 0x80, 0, NONE, static_cast<uint8_t>(10 + i), 2);
    }
    claimHashEntry(&table, key, 2, 10, &c);
    EXPECT_EQ(c.entry, nullptr) << "current generation, depth >= the node's: kept";
    claimHashEntry(&table, key, 2, 11, &c);
    EXPECT_EQ(c.entry, at(b)) << "depth 10 < 11 goes";
    // Releases the entry claimed just before, so the next claim starts from an unheld bucket.
    releaseHashClaim(&c);
    // Depths beyond the byte clamp to 254 instead of wrapping (300 would act as 44).
    setEntry(at(b), keyIn(b, 1), 0, 0x80, 0, NONE, 253, 2);
    for (int i = 1; i < 4; i++) {
        setEntry(at(b + i), keyIn(b, 1 + i), 0, 0x80, 0, NONE, 254, 2);
    }
    // With 300 clamped to 254, entry b at depth 253 qualifies (253 < 254), while the three at 254
    // do not.
    claimHashEntry(&table, key, 2, 300, &c);
    EXPECT_EQ(c.entry, at(b));
}

// keyIn(15, 4) = 131 already has its own current entry at b: bound 0x40, score -12, depth 9. Every
// claim by thread 6 therefore holds it, and each release form can be checked against that entry.
TEST_F(HashFixture, ReleaseForms) {
    const uint64_t b = 15;
    const uint64_t key = keyIn(b, 4);
    table.generation = 1;
    setEntry(at(b), key, 0, 0x40, -12, 0x1122, 9, 1);
    HashClaim c;

    // Early return: the whole word as it was.
    claimHashEntry(&table, key, 6, 12, &c);
    // After an early return the whole word goes back exactly as it was: owner, bound and score.
    releaseHashClaim(&c);
    EXPECT_EQ(at(b)->word, packHashWord(0, 0x40, -12));

    // On path, then no store: owner back, state without bit 5, score kept.
    claimHashEntry(&table, key, 6, 12, &c);
    setHashOnPath(&c);
    // Setting the path makes the owner 6 and the state 0x40 | 0x20 = 0x60 visible in the entry
    // itself.
    EXPECT_EQ(at(b)->word, packHashWord(6, 0x60, -12));
    giveBackHashEntry(&c);
    EXPECT_EQ(at(b)->word, packHashWord(0, 0x40, -12));
    EXPECT_EQ(at(b)->depth, 9);

    // A nested node of the same thread gives it back to that thread, its copy's bit 5 cleared.
    claimHashEntry(&table, key, 6, 12, &c);
    setHashOnPath(&c);
    HashClaim nested;
    // A nested claim by the same thread holds the entry again, because thread 6 is its owner. Its
    // wordBefore therefore carries owner 6.
    claimHashEntry(&table, key, 6, 12, &nested);
    ASSERT_TRUE(nested.held);
    giveBackHashEntry(&nested);
    EXPECT_EQ(at(b)->word, packHashWord(6, 0x40, -12));
    releaseHashClaim(&c);
    EXPECT_EQ(at(b)->word, packHashWord(0, 0x40, -12));

    // Store: score, depth, move, bound, previous owner.
    claimHashEntry(&table, key, 6, 12, &c);
    setHashOnPath(&c);
    // The store writes the score, the depth, the move and the new bound 0x80, and gives the entry
    // back to the owner it had before the claim (0). The on-path bit goes with the old state.
    storeHashResult(&c, 321, 12, 0x3344, 0x80);
    EXPECT_EQ(at(b)->word, packHashWord(0, 0x80, 321));
    EXPECT_EQ(at(b)->depth, 12);
    EXPECT_EQ(at(b)->move, 0x3344);

    // An empty variation leaves the old move; depths never reach the mark value.
    const struct {
        int32_t depth;
        uint8_t stored;
    } depths[] = {{0, 0}, {-1, 0}, {253, 253}, {254, 254}, {255, 254}, {400, 254}};
    for (const auto& d : depths) {
        claimHashEntry(&table, key, 6, 12, &c);
        // The move is NONE each time, so the move stored earlier (0x3344) must survive every one
        // of these stores.
        storeHashResult(&c, -9998, d.depth, NONE, 0xC0);
        EXPECT_EQ(at(b)->depth, d.stored) << d.depth;
        EXPECT_EQ(at(b)->move, 0x3344);
        EXPECT_EQ(at(b)->word, packHashWord(0, 0xC0, -9998));
    }
}

TEST_F(HashFixture, OuterReleaseKeepsWhatANestedSearchStored) {
    // The internal search of a node runs on a copy with the same key and thread, and stores into
    // the entry the node holds. The node's own release must not pair that score and depth with
    // the bound it read at its claim.
    const uint64_t b = 7;
    // keyIn(7, 2) = 65 has its own current entry at b, so both the outer (depth 14) and the inner
    // (depth 10) claim of thread 6 hold it.
    const uint64_t key = keyIn(b, 2);
    table.generation = 3;
    setEntry(at(b), key, 0, 0x40, -12, 0x1122, 9, 3);
    struct Case {
        const char* name;
        bool onPath;
        bool early;  // the outer node leaves through an early return
    } cases[] = {{"give back", true, false}, {"early return", false, true}, {"on path then early", true, true}};
    for (const Case& k : cases) {
        setEntry(at(b), key, 0, 0x40, -12, 0x1122, 9, 3);
        HashClaim outer, inner;
        claimHashEntry(&table, key, 6, 14, &outer);
        ASSERT_TRUE(outer.held) << k.name;
        claimHashEntry(&table, key, 6, 10, &inner);
        ASSERT_TRUE(inner.held) << k.name;
        // The inner store writes bound 0x80, score 55, depth 10 and move 0x2233 into the entry the
        // outer node still holds.
        storeHashResult(&inner, 55, 10, 0x2233, 0x80);  // the nested search's lower bound
        if (k.onPath) {
            setHashOnPath(&outer);
            // The on-path bit is added to the bound the inner search stored (0x80 | 0x20 = 0xA0),
            // not to the 0x40 the outer claim read.
            EXPECT_EQ(stateOf(at(b)), 0x80 | 0x20) << k.name;
        }
        if (k.early) releaseHashClaim(&outer);
        else giveBackHashEntry(&outer);
        // Whatever the form of the outer release, the entry ends with owner 0 and exactly what the
        // inner search stored.
        EXPECT_EQ(at(b)->word, packHashWord(0, 0x80, 55)) << k.name;
        EXPECT_EQ(at(b)->depth, 10) << k.name;
        EXPECT_EQ(at(b)->move, 0x2233) << k.name;
    }
}

// ---- marks ----------------------------------------------------------------------------------

TEST_F(HashFixture, MarksCountOccurrences) {
    // Keys 32, 39, 49 and 54 start buckets 3, 10, 20 and 25.
    const uint64_t a = keyIn(3, 1), b = keyIn(10, 1), c = keyIn(20, 1), d = keyIn(25, 1);
    table.generation = 8;
    table.newEntryCount = 5;
    // Key a already has an entry searched in generation 8: its mark reuses that entry and keeps
    // its move.
    setEntry(at(3), a, 0, 0xC0, 77, 0x1234, 10, 8);   // searched this generation
    // All four entries of b's bucket are generation 7 at depths 30..33. By the replacement rule,
    // b's mark takes the shallowest, entry 10.
    for (int i = 0; i < 4; i++) {  // b's bucket: older entries of other keys
        setEntry(at(10 + i), keyIn(10, 2 + i), 0, 0x80, 40, 0x4321,
                 static_cast<uint8_t>(30 + i), 7);
    }
    // The history has a three times, b twice, c once and d four times.
    setHistory({a, b, a, c, a, b, d, d, d, d});
    // Step 0 keeps the generation (still 8 below) and marks each history key in the table.
    newHashGeneration(&table, 0);

    const struct {
        uint64_t key;
        uint8_t state;
    } expected[] = {{a, 0x38}, {b, 0x30}, {c, 0x20}, {d, 0x38}};
    for (const auto& x : expected) {
        HashEntry* e = probeHash(&table, &x.key);
        ASSERT_NE(e, nullptr);
        // Every mark has owner 1, score 0, depth 255 and the current generation, whatever the
        // entry held before.
        EXPECT_EQ(ownerOf(e), 1);
        EXPECT_EQ(stateOf(e), x.state) << "bound bits dropped, occurrence bits counted";
        EXPECT_EQ(scoreOf(e), 0);
        EXPECT_EQ(e->depth, 255);
        EXPECT_EQ(e->generation, 8);
    }
    EXPECT_EQ(probeHash(&table, &a)->move, 0x1234) << "same key keeps its move";
    EXPECT_EQ(probeHash(&table, &b), at(10));
    EXPECT_EQ(at(10)->move, NONE) << "taken over from another key";
    // b, c and d are new to this generation; a was searched in it already.
    EXPECT_EQ(table.newEntryCount, 5 + 3);
    EXPECT_EQ(table.generation, 8);
}

TEST_F(HashFixture, MarkOfEntryHeldByAnotherThreadKeepsItsGeneration) {
    // keyIn(5, 1) = 34. Thread 4 holds its entry, which is generation 3.
    const uint64_t a = keyIn(5, 1);
    table.generation = 8;
    table.newEntryCount = 0;
    setEntry(at(5), a, 4, 0x80, 12, 0x1111, 6, 3);
    setHistory({a});
    newHashGeneration(&table, 0);
    // The mark still takes the word (owner 1, 0x20, score 0) and depth 255, but the entry keeps
    // its generation 3 and is not counted as new.
    EXPECT_EQ(at(5)->word, packHashWord(1, 0x20, 0));
    EXPECT_EQ(at(5)->depth, 255);
    EXPECT_EQ(at(5)->generation, 3);
    EXPECT_EQ(table.newEntryCount, 0);
}

TEST_F(HashFixture, KeyWithBucketFullOfOtherMarksIsSkipped) {
    const uint64_t b = 9;
    // x1..x4 = 38, 67, 96, 125 and y = 154 all start at bucket 9; w = 51 starts at 22.
    const uint64_t x1 = keyIn(b, 1), x2 = keyIn(b, 2), x3 = keyIn(b, 3), x4 = keyIn(b, 4);
    const uint64_t y = keyIn(b, 5);
    const uint64_t w = keyIn(22, 1);
    table.generation = 0;
    // Marked from the newest back: x4..x1 fill the bucket, y finds no room, w is still marked.
    setHistory({w, y, x1, x2, x3, x4});
    // Marking runs from the newest key back, so x4..x1 fill entries 9..12 first. y then finds only
    // marks and is skipped, and w, older still, is marked in its own bucket.
    newHashGeneration(&table, 0);
    for (uint64_t k : {x1, x2, x3, x4, w}) {
        HashEntry* e = probeHash(&table, &k);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(stateOf(e), 0x20);
        EXPECT_EQ(e->depth, 255);
    }
    EXPECT_EQ(probeHash(&table, &y), nullptr);
    // Unmarking must clear every mark: no entry may be left at depth 255.
    unmarkGameHistory(&table);
    for (uint64_t i = 0; i < TINY_ENTRIES; i++) {
        EXPECT_NE(at(i)->depth, 255) << i;
    }
}

TEST_F(HashFixture, StepZeroChangesOnlyTheMarks) {
    fillWithOldEntries();
    // keyIn(14, 2) = 72 gets its own entry at 14, generation 3, so its mark reuses that entry.
    const uint64_t known = keyIn(14, 2);  // a history key with an entry of its own
    setEntry(at(14), known, 0, 0xC0, 5, 0x0203, 9, 3);
    table.generation = 11;
    table.newEntryCount = 17;
    std::vector<HashEntry> before = snapshot();
    // With an empty history, step 0 must change nothing at all: not the entries, the generation or
    // the count.
    gameKeyCount = 0;
    newHashGeneration(&table, 0);
    EXPECT_EQ(table.generation, 11);
    EXPECT_EQ(table.newEntryCount, 17);
    EXPECT_EQ(std::memcmp(before.data(), table.entries, before.size() * sizeof(HashEntry)), 0);

    // Two history keys: one already in the table (its own entry), one new.
    const uint64_t fresh = keyIn(2, 3);
    setHistory({known, fresh});
    newHashGeneration(&table, 0);
    EXPECT_EQ(table.generation, 11);
    HashEntry* k = probeHash(&table, &known);
    HashEntry* f = probeHash(&table, &fresh);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(f, nullptr);
    int changed = 0;
    // Apart from the two marks, every entry must be byte-for-byte the snapshot.
    for (uint64_t i = 0; i < TINY_ENTRIES; i++) {
        if (at(i) == k || at(i) == f) {
            continue;
        }
        EXPECT_EQ(std::memcmp(&before[i], at(i), sizeof(HashEntry)), 0) << i;
        changed += std::memcmp(&before[i], at(i), sizeof(HashEntry)) != 0;
    }
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(k, at(14));
    EXPECT_EQ(f, at(2)) << "the oldest entry of the fresh key's bucket";
    // Both marks took entries of other generations: two new entries.
    EXPECT_EQ(table.newEntryCount, 17 + 2);
}

// Generation 15 plus one step wraps to 0.
TEST_F(HashFixture, GenerationStepAndWrap) {
    fillWithOldEntries();
    table.generation = 15;
    table.newEntryCount = 9;
    // With clearing off, a generation step leaves every entry as it was and only resets the count
    // of new entries.
    currentOptions.clearHashEachSearch = 0;
    std::vector<HashEntry> before = snapshot();
    newHashGeneration(&table, 1);
    EXPECT_EQ(table.generation, 0);
    EXPECT_EQ(table.newEntryCount, 0);
    EXPECT_EQ(std::memcmp(before.data(), table.entries, before.size() * sizeof(HashEntry)), 0);
    // Hashfull comes from the count of new entries alone, so right after a step it is 0 although
    // all 32 entries hold keys.
    EXPECT_EQ(hashFullPermille(&table), 0);

    // Seen from generation 0, an entry of generation 15 is one generation old: deep as it is,
    // a claim takes it, while the shallower entries of generation 0 stay.
    const uint64_t b = 16;
    setEntry(at(b), keyIn(b, 1), 0, 0x80, 0, NONE, 3, 0);
    setEntry(at(b + 1), keyIn(b, 2), 0, 0x80, 0, NONE, 250, 15);
    setEntry(at(b + 2), keyIn(b, 3), 0, 0x80, 0, NONE, 2, 0);
    setEntry(at(b + 3), keyIn(b, 4), 0, 0x80, 0, NONE, 4, 0);
    HashClaim c;
    // A depth-1 claim cannot replace entries of generation 0 at depths 3, 2 and 4. The
    // generation-15 entry at depth 250 is older, so it is taken and restamped as generation 0.
    claimHashEntry(&table, keyIn(b, 9), 2, 1, &c);
    EXPECT_EQ(c.entry, at(b + 1));
    EXPECT_EQ(at(b + 1)->generation, 0);
    EXPECT_EQ(table.newEntryCount, 1);
}

// With clearing on, step 1 moves the generation from 3 to 4 and zeroes the table before marking.
// The mark of k is therefore the only entry left.
TEST_F(HashFixture, ClearEachSearchStartsEmptyAndHashfullFromZero) {
    fillWithOldEntries();
    table.generation = 3;
    table.newEntryCount = 30;
    currentOptions.clearHashEachSearch = 1;
    const uint64_t k = keyIn(6, 2);
    setHistory({k});
    newHashGeneration(&table, 1);
    EXPECT_EQ(table.generation, 4);
    for (uint64_t i = 0; i < TINY_ENTRIES; i++) {
        if (at(i)->key == k) {
            EXPECT_EQ(at(i)->depth, 255);
            continue;
        }
        EXPECT_EQ(at(i)->key, 0u) << i;
        EXPECT_EQ(at(i)->word, 0u) << i;
        EXPECT_EQ(at(i)->depth, 0) << i;
    }
    EXPECT_EQ(table.newEntryCount, 1) << "only the mark";
    // One new entry out of 32: 1 * 1000 / 32 = 31 in integer division.
    EXPECT_EQ(hashFullPermille(&table), 1000 / 32);
}

TEST_F(HashFixture, UnmarkRemovesEveryMarkAndNothingElse) {
    const uint64_t b = 18;
    // k = 47 and m = 76 start at bucket 18; n = 119 starts at 3.
    const uint64_t k = keyIn(b, 1), m = keyIn(b, 2), n = keyIn(3, 4);
    table.generation = 5;
    setHistory({k, m, n});
    newHashGeneration(&table, 0);
    HashEntry* nMark = probeHash(&table, &n);
    ASSERT_NE(nMark, nullptr);
    EXPECT_EQ(nMark->depth, 255);
    // What a search can leave: an ordinary entry of k ahead of k's mark (an early-returned
    // claim empties an entry that a later claim of k then takes), and an ordinary entry of the
    // history key m. The mark goes, both ordinary entries stay.
    setEntry(at(b), k, 0, 0x80, 44, 0x0a0b, 12, 5);
    setEntry(at(b + 1), k, 1, 0x20, 0, NONE, 255, 5);
    setEntry(at(b + 2), m, 0, 0xC0, 9, 0x0c0d, 20, 4);
    HashEntry ordinary = *at(b);
    HashEntry other = *at(b + 2);
    // Only entries that are marks are cleared. The ordinary entries of the history keys k and m
    // must come through unchanged.
    unmarkGameHistory(&table);
    EXPECT_EQ(std::memcmp(&ordinary, at(b), sizeof(HashEntry)), 0);
    EXPECT_EQ(std::memcmp(&other, at(b + 2), sizeof(HashEntry)), 0);
    EXPECT_EQ(at(b + 1)->key, 0u);
    EXPECT_EQ(at(b + 1)->word, 0u);
    EXPECT_EQ(at(b + 1)->depth, 0);
    EXPECT_EQ(at(b + 1)->move, NONE);
    EXPECT_EQ(at(b + 1)->generation, 5) << "the generation byte is left";
    EXPECT_EQ(probeHash(&table, &n), nullptr);
    for (uint64_t i = 0; i < TINY_ENTRIES; i++) {
        EXPECT_NE(at(i)->depth, 255) << i;
    }
}

TEST_F(HashFixture, MarkUnmarkRoundTripLeavesSearchEntries) {
    fillWithOldEntries();
    table.generation = 2;
    std::vector<uint64_t> history;
    for (uint64_t i = 0; i < 12; i++) {
        // Buckets start at 0, 2, ..., 22, four entries wide, so neighbouring buckets overlap and
        // marks compete for shared entries.
        history.push_back(keyIn(i * 2, 40 + i % 3));  // some buckets share keys' entries
    }
    // history[3] occurs three times, so its mark must show the saturated count 0x38.
    history.push_back(history[3]);
    history.push_back(history[3]);
    setHistory(history);
    std::vector<HashEntry> before = snapshot();
    newHashGeneration(&table, 0);
    int marks = 0;
    for (uint64_t i = 0; i < TINY_ENTRIES; i++) {
        marks += at(i)->depth == 255;
    }
    EXPECT_GT(marks, 0);
    EXPECT_EQ(stateOf(probeHash(&table, &history[3])), 0x38);
    unmarkGameHistory(&table);
    // A cleared entry (key 0) is where a mark was. Every other entry must equal the snapshot, so
    // marking took only the entries that unmarking clears.
    for (uint64_t i = 0; i < TINY_ENTRIES; i++) {
        if (at(i)->key == 0) {
            continue;  // a mark's place
        }
        EXPECT_EQ(std::memcmp(&before[i], at(i), sizeof(HashEntry)), 0) << i;
    }
    // After the round trip, no history key can be found.
    for (uint64_t k : history) {
        EXPECT_EQ(probeHash(&table, &k), nullptr);
    }
}

// ---- hashfull -----------------------------------------------------------------------------

TEST_F(HashFixture, HashfullCountsEntriesNewToTheGeneration) {
    table.generation = 1;
    table.newEntryCount = 0;
    HashClaim c;
    for (uint64_t i = 0; i < 8; i++) {
        // Keys 29, 32, ..., 50 start at buckets 0, 3, ..., 21, which do not overlap. Each claim
        // therefore takes a fresh entry of an empty table, and after 8 claims hashfull is 8 * 1000
        // / 32 = 250.
        claimHashEntry(&table, keyIn(i * 3, 1), 2, 6, &c);
        ASSERT_TRUE(c.held);
        storeHashResult(&c, 10, 6, 0x0102, 0x80);
    }
    EXPECT_EQ(hashFullPermille(&table), 250);
    for (uint64_t i = 0; i < 8; i++) {
        // Claiming the same keys again finds entries already searched in this generation, so the
        // count does not rise.
        claimHashEntry(&table, keyIn(i * 3, 1), 2, 6, &c);
        ASSERT_TRUE(c.held);
        releaseHashClaim(&c);
    }
    EXPECT_EQ(hashFullPermille(&table), 250) << "searched this generation: not new again";
    newHashGeneration(&table, 1);
    EXPECT_EQ(hashFullPermille(&table), 0);
    claimHashEntry(&table, keyIn(0, 1), 2, 6, &c);
    EXPECT_EQ(table.newEntryCount, 1) << "an entry of the last generation is new again";
}

// ---- no table -------------------------------------------------------------------------------

TEST(HashNoTable, EveryEntryPointIsSafe) {
    // One table never allocated and one allocated and then freed. Every entry point must accept
    // both with no entries and return nothing.
    HashTable fresh = {nullptr, 0, 0, 0};
    HashTable freed = {nullptr, 0, 0, 0};
    ASSERT_GT(allocHashTable(&freed, 4096), 0);
    freeHashTable(&freed);
    EXPECT_EQ(freed.entries, nullptr);
    EXPECT_EQ(freed.entryCount, 0u);
    const uint64_t k = 12345;
    // Gives the step-0 marking and the unmarking keys to work on, so those paths are exercised on
    // a table that has no entries.
    setHistory({k, k + 1});
    for (HashTable* t : {&fresh, &freed}) {
        clearHashTable(t);
        EXPECT_EQ(probeHash(t, &k), nullptr);
        newHashGeneration(t, 1);
        newHashGeneration(t, 0);
        unmarkGameHistory(t);
        EXPECT_EQ(hashFullPermille(t), 0);
        EXPECT_EQ(findHashSlot(t, k, -255), nullptr);
        HashClaim c;
        claimHashEntry(t, k, 2, 10, &c);
        EXPECT_EQ(c.entry, nullptr);
        EXPECT_FALSE(c.held);
        // Release, path, store and give-back on a claim whose entry is nullptr.
        releaseHashClaim(&c);
        setHashOnPath(&c);
        storeHashResult(&c, 0, 2, NONE, 0x80);
        giveBackHashEntry(&c);
        freeHashTable(t);
        EXPECT_EQ(t->entries, nullptr);
    }
    gameKeyCount = 0;
    // The count is reset first; after initHashStatic the global table must have no entries, and a
    // probe of it must return nullptr.
    initHashStatic();
    EXPECT_EQ(hashTable.entries, nullptr);
    EXPECT_EQ(probeHash(&hashTable, &k), nullptr);
}

// ---- game key history -------------------------------------------------------------------

TEST(HashGameKeys, RecordIndexesAndBounds) {
    // recordGameKey writes the key at the given index and sets the count to index + 1: index 0
    // gives 1, and index 5 gives 6.
    uint64_t k = 0x1111;
    recordGameKey(&k, 0);
    EXPECT_EQ(gameKeyCount, 1);
    EXPECT_EQ(gameKeyHistory[0], 0x1111);
    k = 0x2222;
    recordGameKey(&k, 5);
    EXPECT_EQ(gameKeyCount, 6);
    EXPECT_EQ(gameKeyHistory[5], 0x2222);
    // Negative index: an empty history, no slot written.
    k = 0x3333;
    int64_t slots[GAME_KEY_HISTORY_SIZE];
    std::memcpy(slots, gameKeyHistory, sizeof(slots));
    // A negative index empties the history. The snapshot of every slot shows that nothing was
    // written.
    recordGameKey(&k, -1);
    EXPECT_EQ(gameKeyCount, 0);
    EXPECT_EQ(std::memcmp(slots, gameKeyHistory, sizeof(slots)), 0);
    // A game continued past the end keeps its most recent positions, newest last.
    for (int32_t i = 0; i < GAME_KEY_HISTORY_SIZE + 6; i++) {
        uint64_t key = 1000 + static_cast<uint64_t>(i);
        recordGameKey(&key, i);
        ASSERT_LE(gameKeyCount, GAME_KEY_HISTORY_SIZE);
        ASSERT_EQ(gameKeyHistory[gameKeyCount - 1], static_cast<int64_t>(key));
    }
    EXPECT_EQ(gameKeyCount, GAME_KEY_HISTORY_SIZE);
    for (int32_t i = 0; i < GAME_KEY_HISTORY_SIZE; i++) {
        EXPECT_EQ(gameKeyHistory[i], 1000 + 6 + i) << i;
    }
    // The history is a global, so the test empties it for those that follow.
    gameKeyCount = 0;
}

// ---- allocation -----------------------------------------------------------------------------

std::vector<uint64_t> requests;
// Requests above this size fail in the hook, and those at or below it go to the real allocator.
uint64_t succeedAtOrBelow = 0;

// Records every size that allocHashTable asks for, so tests can check the exact sequence of
// retries.
void* recordingAlloc(uint64_t bytes) {
    requests.push_back(bytes);
    if (bytes > succeedAtOrBelow) {
        return nullptr;
    }
    // Fresh memory arrives zero-filled from the system and is not cleared again.
    return allocHashMemory(bytes);
}

class HashAlloc : public ::testing::Test {
protected:
    HashTable table = {nullptr, 0, 0, 0};
    void SetUp() override {
        requests.clear();
        succeedAtOrBelow = 0;
        // With a limit of 0 every request fails, unless a test raises the limit.
        hashAllocHook = recordingAlloc;
    }
    void TearDown() override {
        hashAllocHook = allocHashMemory;
        freeHashTable(&table);
    }
};

// A failed request retries only while it is above MIN_HASH_BYTES (4 MB), at three quarters of the
// size. For 5 MB: 5242880 / 4 * 3 = 3932160, which is at or below the minimum, so the sequence
// stops there.
TEST_F(HashAlloc, RetriesOnlyAboveTheMinimum) {
    const struct {
        const char* name;
        int64_t bytes;
        std::vector<uint64_t> tried;
    } cases[] = {
        {"3 MB: no retry", 3 * 1048576, {3145728}},
        {"4 MB exactly: no retry", MIN_HASH_BYTES, {4194304}},
        {"5 MB: one retry at 3.75 MB", 5 * 1048576, {5242880, 3932160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        table.generation = 9;
        // When every trial fails, the result is 0 and the table is left with no entries and
        // generation 0, even though generation was 9 before.
        EXPECT_EQ(allocHashTable(&table, c.bytes), 0);
        EXPECT_EQ(requests, c.tried);
        EXPECT_EQ(table.entries, nullptr);
        EXPECT_EQ(table.generation, 0);
    }
}

TEST_F(HashAlloc, LargeRequestsStay64Bit) {
    // 4096 MB is 2^32 bytes. The first request must carry it whole, with no truncation to 32 bits.
    const int64_t bytes = 4096LL * 1048576;
    EXPECT_EQ(allocHashTable(&table, bytes), 0);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], 4294967296ULL);
    int64_t expected = bytes;
    for (size_t i = 0; i < requests.size(); i++) {
        // Each request is the previous size times 3/4, rounded down to a multiple of 16.
        EXPECT_EQ(requests[i], static_cast<uint64_t>(expected) / 16 * 16) << i;
        ASSERT_GT(requests[i], 0u);
        expected = expected / 4 * 3;
    }
    // The last trial is the first at or below the minimum, and the one before it is still above.
    EXPECT_LE(requests.back(), static_cast<uint64_t>(MIN_HASH_BYTES));
    EXPECT_GT(requests[requests.size() - 2], static_cast<uint64_t>(MIN_HASH_BYTES));
}

// In a 32-bit process the largest trial (4096 MB) and anything above it cannot be had: the
// request fails (so the table falls back by the retry rule) instead of wrapping to a small size.
TEST(HashMemory, RequestsBeyondTheAddressSpaceFailInsteadOfWrapping) {
    if (!I386_BUILD) GTEST_SKIP() << "a 64-bit process may have 4096 MB";
    // Exactly 4 GiB, just above it, 5 GiB and the largest 64-bit value: none may wrap to a small
    // size that would succeed.
    for (uint64_t bytes : {uint64_t{1} << 32, (uint64_t{1} << 32) + 64, uint64_t{5} << 30, ~uint64_t{0}}) {
        EXPECT_EQ(allocHashMemory(bytes), nullptr) << bytes;
    }
}

TEST_F(HashAlloc, SuccessAfterARetryGivesAnEmptyTable) {
    // The first request (5 MB) fails and the retry at 3932160 succeeds.
    succeedAtOrBelow = 3932160;
    table.generation = 7;
    table.newEntryCount = 99;
    EXPECT_EQ(allocHashTable(&table, 5 * 1048576), 3932160);
    EXPECT_EQ(requests, (std::vector<uint64_t>{5242880, 3932160}));
    ASSERT_NE(table.entries, nullptr);
    // 3932160 / 16 = 245760 entries, with the generation and the count of new entries both reset.
    EXPECT_EQ(table.entryCount, 245760u);
    EXPECT_EQ(table.generation, 0);
    EXPECT_EQ(table.newEntryCount, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(table.entries) % HASH_BLOCK_BYTES, 0u);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table.entries);
    bool allZero = true;
    // Each entry is 16 bytes, so these are all the table's bytes.
    for (uint64_t i = 0; i < table.entryCount * 16; i++) {
        allZero &= bytes[i] == 0;
    }
    EXPECT_TRUE(allZero);
}

TEST_F(HashAlloc, SizesRoundDownToEntriesAndNeedABucket) {
    // Every request succeeds, so only the size rules decide the result.
    succeedAtOrBelow = UINT64_MAX;
    const struct {
        int64_t bytes;
        int64_t got;
    } cases[] = {{1000, 992}, {64, 64}, {79, 64}, {63, 0}, {16, 0}, {0, 0}, {-4096, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(allocHashTable(&table, c.bytes), c.got) << c.bytes;
        EXPECT_EQ(table.entries != nullptr, c.got != 0) << c.bytes;
        EXPECT_EQ(table.entryCount, static_cast<uint64_t>(c.got / 16)) << c.bytes;
        if (table.entries != nullptr) {
            // The smallest table still has one bucket, all of it inside the array.
            const uint64_t k = 0xFFFFFFFFFFFFFFFFULL;
            HashClaim claim;
            claimHashEntry(&table, k, 2, 4, &claim);
            ASSERT_NE(claim.entry, nullptr);
            EXPECT_LT(static_cast<uint64_t>(claim.entry - table.entries), table.entryCount);
            EXPECT_EQ(probeHash(&table, &k), claim.entry);
        }
    }
    // Allocating again replaces the old table.
    ASSERT_EQ(allocHashTable(&table, 512), 512);
    HashEntry* first = table.entries;
    // Written into the old table, so the check below shows that the new table does not carry it
    // over.
    first[0].key = 77;
    ASSERT_EQ(allocHashTable(&table, 1024), 1024);
    EXPECT_EQ(table.entries[0].key, 0u);
}

// ---- the table's memory ---------------------------------------------------------------------

// Pages of [memory, memory + bytes) that are resident.
uint64_t residentPages(const void* memory, uint64_t bytes) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags((bytes + page - 1) / page);
    if (mincore(const_cast<void*>(memory), bytes, flags.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
        return 0;
    }
    uint64_t n = 0;
    for (unsigned char f : flags) {
        n += f & 1;
    }
    return n;
}

bool allZero(const void* memory, uint64_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(memory);
    for (uint64_t i = 0; i < bytes; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(HashMemory, BlocksAreAlignedWholeAndZero) {
    // Sizes below, at and above one block, and two and a half blocks: each must come back aligned
    // to HASH_BLOCK_BYTES and zero-filled.
    for (uint64_t bytes : {uint64_t{64}, uint64_t{4096}, HASH_BLOCK_BYTES - 16, HASH_BLOCK_BYTES,
                           HASH_BLOCK_BYTES + 16, 5 * HASH_BLOCK_BYTES / 2}) {
        SCOPED_TRACE(bytes);
        void* memory = allocHashMemory(bytes);
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % HASH_BLOCK_BYTES, 0u);
        EXPECT_TRUE(allZero(memory, bytes));
        // Dirty, give back, ask again: the new memory is zero whether or not it is the same.
        std::memset(memory, 0x5A, bytes);
        releaseHashMemory(memory, bytes);
        memory = allocHashMemory(bytes);
        ASSERT_NE(memory, nullptr);
        EXPECT_TRUE(allZero(memory, bytes));
        releaseHashMemory(memory, bytes);
    }
    // A request for zero bytes gets no memory.
    EXPECT_EQ(allocHashMemory(0), nullptr);
}

// A trial obtains the memory without touching a page; a pinned table has every page in.
TEST(HashMemory, TrialTouchesNoPageAndPinnedTableHasThemAll) {
    const int64_t bytes = 64 << 20;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    HashTable table = {nullptr, 0, 0, 0};
    // With HASH_TRIAL the table is obtained but no page is touched, so none is resident.
    ASSERT_EQ(allocHashTable(&table, bytes, HASH_TRIAL), bytes);
    EXPECT_EQ(residentPages(table.entries, bytes), 0u);
    freeHashTable(&table);
    ASSERT_EQ(allocHashTable(&table, bytes), bytes);
    // Without the trial flag, every page of the 64 MB is resident and zero.
    EXPECT_EQ(residentPages(table.entries, bytes), static_cast<uint64_t>(bytes) / page);
    EXPECT_TRUE(allZero(table.entries, bytes));
    freeHashTable(&table);
}

// The table's mapping carries the huge-page advice ("hg" among its flags).
TEST(HashMemory, TableAsksForHugePages) {
    // Skips where the transparent huge page setting cannot be read.
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK) != 0) {
        GTEST_SKIP() << "no transparent huge pages in this system";
    }
    HashTable table = {nullptr, 0, 0, 0};
    ASSERT_GT(allocHashTable(&table, 8 << 20, HASH_TRIAL), 0);
    const uintptr_t at = reinterpret_cast<uintptr_t>(table.entries);
    FILE* smaps = std::fopen("/proc/self/smaps", "r");
    ASSERT_NE(smaps, nullptr);
    char line[512];
    bool inside = false, found = false;
    std::string flags;
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long long low = 0, high = 0;
        // A line that parses as two hex numbers starts a new mapping. `inside` is reset there, so
        // only the VmFlags of the mapping containing the table are kept.
        if (std::sscanf(line, "%llx-%llx ", &low, &high) == 2) {  // a mapping's first line
            inside = low <= at && at < high;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            found = true;
        }
    }
    std::fclose(smaps);
    freeHashTable(&table);
    ASSERT_TRUE(found);
    // The leading space makes "hg" match the start of a flag, not letters inside some longer one.
    EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}

// Under overcommit a mapping of any size succeeds: the allocation itself refuses what the
// system cannot give, and the retry rule finds a size that it can.
TEST(HashMemory, MoreThanTheSystemCanGiveIsReduced) {
    const uint64_t available = hashMemoryAvailable();
    // UINT64_MAX means no limit could be read, as the "nothing readable" case below expects.
    // Figures above 2^44 bytes are skipped too.
    if (available == UINT64_MAX || available > (uint64_t{1} << 44)) {
        GTEST_SKIP() << "no figure for the available memory";
    }
    // One block more than is available must be refused by the allocation itself.
    EXPECT_EQ(allocHashMemory(available + HASH_BLOCK_BYTES), nullptr);
    HashTable table = {nullptr, 0, 0, 0};
    const int64_t asked = static_cast<int64_t>(2 * available);
    const int64_t got = allocHashTable(&table, asked, HASH_TRIAL);
    freeHashTable(&table);
    EXPECT_GT(got, 0);
    EXPECT_LT(got, asked);
    // The figure can change between the two readings, so the result is checked against the larger
    // one.
    EXPECT_LE(static_cast<uint64_t>(got), std::max(available, hashMemoryAvailable()));
}

// A directory standing in for /proc and /sys.
class FakeSystem {
public:
    // mkdtemp fills in the X's with a new directory. If it fails, root_ is left empty and the
    // destructor removes nothing.
    FakeSystem() {
        char pattern[] = "/tmp/hash_test_sysXXXXXX";
        const char* made = mkdtemp(pattern);
        root_ = made != nullptr ? made : "";
    }
    ~FakeSystem() {
        if (!root_.empty()) {
            std::string command = "rm -rf '" + root_ + "'";
            (void)std::system(command.c_str());
        }
    }
    void write(const std::string& path, const std::string& text) {
        std::string full = root_ + path;
        // The search starts past the slash after the root. For "/proc/meminfo", root/proc is made
        // and then the file is written; mkdir on an existing directory fails harmlessly.
        for (size_t slash = full.find('/', root_.size() + 1); slash != std::string::npos;
             slash = full.find('/', slash + 1)) {
            mkdir(full.substr(0, slash).c_str(), 0700);
        }
        FILE* f = std::fopen(full.c_str(), "w");
        // ASSERT in a void member returns from write only; the failure is still recorded for the
        // test.
        ASSERT_NE(f, nullptr) << full;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    const char* root() const { return root_.c_str(); }

private:
    std::string root_;
};

// hashMemoryAvailable(root) reads meminfo and the control-group files under root. It returns the
// least of MemAvailable and, for each group level, the limit minus (usage minus inactive file
// cache), with usage never below 0 after the cache is taken off and room never below 0.
TEST(HashMemory, AvailableMemoryFromMeminfoAndControlGroups) {
    constexpr uint64_t MB = 1 << 20;
    const std::string meminfo =
        "MemTotal:        8000000 kB\nMemFree:          100000 kB\nMemAvailable:     2048000 kB\n";
    struct File {
        const char* path;
        std::string text;
    };
    const struct {
        const char* name;
        std::vector<File> files;
        uint64_t expected;
    } cases[] = {
        {"nothing readable", {}, UINT64_MAX},
        {"system only", {{"/proc/meminfo", meminfo}}, 2048000 * uint64_t{1024}},
        {"v2: the tightest group on the way up, less its inactive file cache",
         {{"/proc/meminfo", meminfo},
          {"/proc/self/cgroup", "0::/box/engine\n"},
          {"/sys/fs/cgroup/box/engine/memory.max", "max\n"},
          {"/sys/fs/cgroup/box/engine/memory.current", std::to_string(30 * MB) + "\n"},
          {"/sys/fs/cgroup/box/memory.max", std::to_string(100 * MB) + "\n"},
          {"/sys/fs/cgroup/box/memory.current", std::to_string(50 * MB) + "\n"},
          {"/sys/fs/cgroup/box/memory.stat",
           "anon 1\nactive_file 99\ninactive_file " + std::to_string(10 * MB) + "\n"}},
         60 * MB},
        {"v2: the system is tighter than the group",
         {{"/proc/meminfo", "MemAvailable: 1024 kB\n"},
          {"/proc/self/cgroup", "0::/\n"},
          {"/sys/fs/cgroup/memory.max", std::to_string(100 * MB)},
          {"/sys/fs/cgroup/memory.current", std::to_string(1 * MB)}},
         1 * MB},
        {"v1: memory among other controllers; other hierarchies ignored",
         {{"/proc/self/cgroup", "5:cpu,cpuacct:/x\n4:blkio,memory:/x\n0::/\n"},
          {"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", std::to_string(50 * MB)},
          {"/sys/fs/cgroup/memory/x/memory.usage_in_bytes", std::to_string(20 * MB)},
          {"/sys/fs/cgroup/memory/x/memory.stat",
           "inactive_file 7\ntotal_inactive_file " + std::to_string(5 * MB) + "\n"},
          {"/sys/fs/cgroup/cpu/x/memory.limit_in_bytes", "1"}},
         35 * MB},
        {"v1: a group not visible from here; the mount's root counts",
         {{"/proc/self/cgroup", "4:memory:/elsewhere/deeper\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(64 * MB)},
          {"/sys/fs/cgroup/memory/memory.usage_in_bytes", std::to_string(4 * MB)}},
         60 * MB},
        {"usage over the limit: no room",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/sys/fs/cgroup/a/memory.max", std::to_string(10 * MB)},
          {"/sys/fs/cgroup/a/memory.current", std::to_string(12 * MB)}},
         0},
        {"cache beyond the usage: all of the limit",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/sys/fs/cgroup/a/memory.max", std::to_string(10 * MB)},
          {"/sys/fs/cgroup/a/memory.current", std::to_string(2 * MB)},
          {"/sys/fs/cgroup/a/memory.stat", "inactive_file " + std::to_string(3 * MB)}},
         10 * MB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        for (const File& f : c.files) {
            system.write(f.path, f.text);
        }
        EXPECT_EQ(hashMemoryAvailable(system.root()), c.expected);
    }
}

// ---- the engine's table across searches -----------------------------------------------------

uint64_t usedEntries() {
    // Counts entries with a nonzero key in the engine's global table, as a measure of what a
    // search left behind.
    uint64_t n = 0;
    for (uint64_t i = 0; i < hashTable.entryCount; i++) {
        n += hashTable.entries[i].key != 0 ? 1 : 0;
    }
    return n;
}

// Sets a fixed position, clears the stop flag and searches to the given depth. Failed ASSERTs
// return from this helper only, and the test records the failure.
void searchToDepth(int32_t depth) {
    ASSERT_EQ(EngineSetPosition("r1bq1rk1/pp2ppbp/2np1np1/8/3NP3/2N1BP2/PPPQ2PP/R3KB1R w KQ - 0 9"), 0);
    EngineResetStop();
    EngineSetLimits(LIMIT_DEPTH, depth, 0, 0, 0);
    EngineThink(1, 0);
    ASSERT_GT(usedEntries(), 100u) << "the search left entries behind";
}

// "ucinewgame" clears a table that searches have used (a large one on several threads), and a
// Hash change gives a table with nothing of the old one, of another size or of the same.
TEST(HashReuse, TableIsZeroAfterNewGameAndAfterAHashChange) {
    initCoreOnce();
    const EngineOptions saved = currentOptions;
    // Starts from the default options with 4 threads; the saved options are put back at the end.
    currentOptions = defaultOptions;
    currentOptions.threadCount = 4;
    // The same size twice, then a smaller one, then a larger one: each start must give a zero
    // table, whether the size changes or not.
    const int32_t sizes[] = {64 << 20, 64 << 20, 8 << 20, 64 << 20};
    for (int32_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        // Frees the previous table, which the last search left full, before the next start.
        EngineFreeHash();
        ASSERT_EQ(EngineStart(bytes, 0), bytes);
        EXPECT_TRUE(allZero(hashTable.entries, static_cast<uint64_t>(bytes)));
        searchToDepth(6);
        // After a clear following the search, the whole table must be zero again; the second
        // search leaves a used table for the next size.
        EngineClearHash();
        EXPECT_TRUE(allZero(hashTable.entries, static_cast<uint64_t>(bytes)));
        searchToDepth(6);
    }
    EngineClearHash();
    currentOptions = saved;
}

}  // namespace
