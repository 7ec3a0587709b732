// The catalogue, the material tree and the probe path, over a fake block cache: tbFetchByte and
// cacheBlockCount are defined here, registration is faked by filling the catalogue's run-time
// fields. Index functions are replaced by recorders where the test is about the probe itself;
// the colour-exchange test at the end uses the real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "tablebases/tb.h"
#include "tablebases/tb_material.h"

// ---- fake block cache ---------------------------------------------------------------------------

uint32_t cacheBlockCount = 1;

namespace {

struct Fetch {
    int32_t id, side;
    uint32_t chunk, offset;
    bool operator==(const Fetch&) const = default;
};

std::vector<Fetch> fetches;
// The byte every fetch answers (the low byte of the value for 16-bit tables, see below).
int32_t (*fetchAnswer)(const Fetch&) = [](const Fetch&) { return 0; };

}  // namespace

int32_t tbFetchByte(int32_t id, int32_t side, uint32_t chunk, uint32_t offset) {
    Fetch fetch{id, side, chunk, offset};
    fetches.push_back(fetch);
    return fetchAnswer(fetch);
}

namespace {

// ---- helpers ----------------------------------------------------------------------------------

char fakeFileName[] = "fake.nbw";
TbCacheBlock* fakeBuckets[2][TB_BUCKETS];

void clearRegistrations() {
    for (TbTable& table : tbTables) {
        for (auto& side : table.fileName)
            for (char*& name : side) name = nullptr;
        table.buckets[0] = table.buckets[1] = nullptr;
    }
}

void registerFake(int32_t id, int32_t side, int32_t extent = 0) {
    tbTables[id].fileName[side][extent] = fakeFileName;
    tbTables[id].buckets[side] = fakeBuckets[side];
}

void registerAllFake() {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id) {
        registerFake(id, 0);
        if (!(tbTables[id].flags & TB_SYMMETRIC)) registerFake(id, 1);
    }
}

int32_t idOf(const char* name) {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id)
        if (std::strcmp(tbTables[id].name, name) == 0) return id;
    ADD_FAILURE() << "no table " << name;
    return 0;
}

void buildTreeWithAllTables() {
    tbBuildMaterialTree();
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id) ASSERT_EQ(tbAddToMaterialTree(&tbTables[id]), 1) << id;
}

// Board codes of TbBoard.
constexpr uint8_t EMPTY = 6;

uint8_t pieceCode(char letter) {
    switch (letter) {
        case 'K': return 12;
        case 'Q': return 11;
        case 'R': return 10;
        case 'B': return 9;
        case 'N': return 8;
        case 'P': return 7;
        case 'k': return 0;
        case 'q': return 1;
        case 'r': return 2;
        case 'b': return 3;
        case 'n': return 4;
        case 'p': return 5;
    }
    ADD_FAILURE() << "bad piece letter " << letter;
    return EMPTY;
}

int32_t sq(const char* name) { return (name[1] - '1') * 8 + (name[0] - 'a'); }

struct Board {
    uint8_t squares[64];
};

// "Ke1 Pe2 ke8": upper case white, lower case black.
Board board(const char* text) {
    Board b;
    std::memset(b.squares, EMPTY, sizeof b.squares);
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        char square[2] = {p[1], p[2]};
        b.squares[sq(square)] = pieceCode(p[0]);
        p += 3;
    }
    return b;
}

// Colours exchanged and the board mirrored top to bottom: the same position for the other side.
Board exchanged(const Board& b) {
    Board out;
    for (int32_t s = 0; s < 64; ++s) out.squares[s ^ 56] = static_cast<uint8_t>(12 - b.squares[s]);
    return out;
}

// ---- recording index functions ----------------------------------------------------------------

struct IndexCall {
    int32_t table = 0, side = 0;
    TbPieceList first{}, second{};
    int32_t epSquare = 0, flip = 0;
};
std::vector<IndexCall> indexCalls;
int64_t indexResult[2] = {0, 0};

template <int32_t Side>
int64_t recordingIndex(const TbPieceList* first, const TbPieceList* second, int32_t epSquare, int32_t flip) {
    IndexCall call;
    call.side = Side;
    call.first = *first;
    call.second = *second;
    call.epSquare = epSquare;
    call.flip = flip;
    indexCalls.push_back(call);
    return indexResult[Side];
}

// Puts recorders into one table's index fields for the life of the object.
struct RecordingIndex {
    int32_t id;
    TbIndexFn saved[2];
    RecordingIndex(int32_t tableId, int64_t whiteToMove, int64_t blackToMove) : id(tableId) {
        saved[0] = tbTables[id].index[0];
        saved[1] = tbTables[id].index[1];
        tbTables[id].index[0] = &recordingIndex<0>;
        tbTables[id].index[1] = &recordingIndex<1>;
        indexResult[0] = whiteToMove;
        indexResult[1] = blackToMove;
        indexCalls.clear();
    }
    ~RecordingIndex() {
        tbTables[id].index[0] = saved[0];
        tbTables[id].index[1] = saved[1];
    }
};

class TbProbePath : public ::testing::Test {
protected:
    void SetUp() override {
        tbBuildSquareTables();
        buildTreeWithAllTables();
        clearRegistrations();
        cacheBlockCount = 1;
        fetches.clear();
        fetchAnswer = [](const Fetch&) { return 0; };
        indexCalls.clear();
        tbHits = 0;
    }
    void TearDown() override { clearRegistrations(); }
};

// ---- catalogue --------------------------------------------------------------------------------

TEST(TbCatalogue, TellingRowsAndInitialState) {
    struct Row {
        int32_t id;
        const char* name;
        uint32_t flags;
        int64_t length0, length1;
    };
    const Row rows[] = {
        {1, "kpk", 0, 81664, 84012},
        {2, "knk", 0, 26282, 28644},
        {5, "kqk", 0, 25629, 28644},
        {6, "kpkp", 0, 3863492, 3863492},
        {8, "knkn", TB_SYMMETRIC, 1603202, 1603202},
        {21, "kppk", 0, 1806671, 1912372},
        {36, "kppkp", 0, 84219361, 89391280},
        {111, "kpppk", 0, 26061704, 28388716},
        {146, "knnknn", TB_SYMMETRIC, 1301488080, 1301488080},
        {201, "kppkpp", TB_SYMMETRIC | TB_16BIT, 1917741812, 1917741812},
        {228, "krbknp", TB_16BIT | TB_SPLIT, 17652988800, 16455976740},
        {265, "kqqkqp", TB_SPLIT, 7739363232, 8024443626},
        {266, "knnnkn", 0, 795687393, 945889180},
        {440, "kqqpkq", TB_SPLIT, 7297961576, 8514011520},
    };
    for (const Row& row : rows) {
        const TbTable& table = tbTables[row.id];
        EXPECT_EQ(table.id, row.id);
        EXPECT_STREQ(table.name, row.name) << row.id;
        EXPECT_EQ(table.flags, row.flags) << row.name;
        EXPECT_EQ(table.length[0], row.length0) << row.name;
        EXPECT_EQ(table.length[1], row.length1) << row.name;
    }
    // The largest table needs 17 extent files per side.
    EXPECT_EQ((tbTables[228].length[0] >> 30) + 1, 17);

    const TbTable& dummy = tbTables[0];
    EXPECT_EQ(dummy.id, 0);
    EXPECT_EQ(dummy.flags, TB_SYMMETRIC);
    EXPECT_STREQ(dummy.name, "kk");
    EXPECT_EQ(dummy.index[0], nullptr);
    EXPECT_EQ(dummy.index[1], nullptr);
    EXPECT_EQ(dummy.length[0], 0);
    EXPECT_EQ(dummy.length[1], 0);

    for (int32_t id = 0; id <= TB_TABLE_COUNT; ++id) {
        const TbTable& table = tbTables[id];
        EXPECT_EQ(table.id, id);
        for (int32_t side = 0; side < 2; ++side) {
            EXPECT_EQ(table.buckets[side], nullptr);
            for (int32_t e = 0; e < TB_MAX_EXTENTS; ++e) {
                EXPECT_EQ(table.fileName[side][e], nullptr);
                EXPECT_EQ(table.file[side][e], TB_NO_FILE);
                EXPECT_EQ(table.fileInfo[side][e], nullptr);
            }
        }
    }
    // Each row holds its own table's members.
    EXPECT_EQ(tbTables[1].index[0], (&tbIndexMember<1, 0>));
    EXPECT_EQ(tbTables[1].index[1], (&tbIndexMember<1, 1>));
    EXPECT_EQ(tbTables[228].index[0], (&tbIndexMember<228, 0>));
    EXPECT_EQ(tbTables[228].index[1], (&tbIndexMember<228, 1>));
    EXPECT_EQ(tbTables[440].index[0], (&tbIndexMember<440, 0>));
    EXPECT_EQ(tbTables[440].index[1], (&tbIndexMember<440, 1>));
}

// ---- material tree ----------------------------------------------------------------------------

// Material of a name with the first side white, counted independently of the code under test.
std::vector<int32_t> nameMaterial(const std::string& name) {
    std::vector<int32_t> counts(10, 0);
    size_t second = name.find('k', 1);
    for (size_t i = 1; i < name.size(); ++i) {
        if (i == second) continue;
        int32_t kind = static_cast<int32_t>(std::string("pnbrq").find(name[i]));
        counts[(i > second ? 5 : 0) + kind]++;
    }
    return counts;
}

std::vector<int32_t> exchangedMaterial(const std::vector<int32_t>& counts) {
    std::vector<int32_t> out(10);
    for (int32_t i = 0; i < 10; ++i) out[i] = counts[(i + 5) % 10];
    return out;
}

// Exits 0 when neither the lookup nor a probe finds anything (and nothing crashes).
void probeWithoutTree() {
    int32_t counts[10] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    Board b = board("Ka1 Qa2 kc3");
    int32_t score = 77;
    bool quiet = tbFindByMaterial(counts) == 0 && HostProbeTablebase(b.squares, 1, 0, &score) == 0 && score == 77;
    std::exit(quiet ? 0 : 1);
}

TEST(TbMaterialTree, NothingIsFoundBeforeTheTreeExists) {
    // A fresh process: the tree is built by registration, which has not run there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probeWithoutTree(), ::testing::ExitedWithCode(0), "");
}

TEST(TbMaterialTree, EveryDistributionFindsItsTable) {
    buildTreeWithAllTables();
    buildTreeWithAllTables();  // registering again changes nothing
    std::map<std::vector<int32_t>, int32_t> expected;
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id) {
        std::vector<int32_t> direct = nameMaterial(tbTables[id].name);
        std::vector<int32_t> other = exchangedMaterial(direct);
        if (tbTables[id].flags & TB_SYMMETRIC) {
            ASSERT_EQ(direct, other) << tbTables[id].name;
            expected[direct] = id;
        } else if (direct == other) {
            // kpkp: the colour-exchanged entry is the one that stays.
            ASSERT_STREQ(tbTables[id].name, "kpkp");
            expected[direct] = -id;
        } else {
            ASSERT_EQ(expected.count(direct), 0u) << tbTables[id].name;
            ASSERT_EQ(expected.count(other), 0u) << tbTables[id].name;
            expected[direct] = id;
            expected[other] = -id;
        }
    }
    EXPECT_EQ(expected.size(), 2u * 440 - 19 - 1);

    // Every distribution of up to five pieces besides the kings, counts up to 5.
    int32_t found = 0;
    std::vector<int32_t> counts(10, 0);
    std::function<void(int32_t, int32_t)> walk = [&](int32_t level, int32_t left) {
        if (level == 10) {
            auto it = expected.find(counts);
            int32_t want = it == expected.end() ? 0 : it->second;
            ASSERT_EQ(tbFindByMaterial(counts.data()), want);
            found += want != 0;
            return;
        }
        for (int32_t c = 0; c <= left; ++c) {
            counts[level] = c;
            walk(level + 1, left - c);
        }
        counts[level] = 0;
    };
    walk(0, 5);
    EXPECT_EQ(found, 860);

    // Counts the tree cannot hold find nothing, whatever their place.
    for (int32_t level = 0; level < 10; ++level) {
        std::vector<int32_t> odd(10, 0);
        odd[level] = 9;
        EXPECT_EQ(tbFindByMaterial(odd.data()), 0);
        odd[level] = -1;
        EXPECT_EQ(tbFindByMaterial(odd.data()), 0);
    }
    // Spot checks of the rules: kpkp always exchanged, kp against kpp is kppkp exchanged.
    int32_t kpkp[10] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(tbFindByMaterial(kpkp), -6);
    int32_t kpkpp[10] = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    EXPECT_EQ(tbFindByMaterial(kpkpp), -36);
    int32_t knnkn[10] = {0, 2, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(tbFindByMaterial(knnkn), 47);
    int32_t kk[10] = {};
    EXPECT_EQ(tbFindByMaterial(kk), 0);
    int32_t kqqqqk[10] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0};
    EXPECT_EQ(tbFindByMaterial(kqqqqk), 0);
}

TEST(TbMaterialTree, AddingRejectsMaterialBeyondTheTree) {
    tbBuildMaterialTree();
    TbTable table{};
    table.id = 17;
    std::strcpy(table.name, "kqqqkqq");
    EXPECT_EQ(tbAddToMaterialTree(&table), 0);
    std::strcpy(table.name, "kppppkp");
    EXPECT_EQ(tbAddToMaterialTree(&table), 0);
    int32_t counts[10] = {4, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(tbFindByMaterial(counts), 0);
}

TEST(TbMaterialTree, CountPieceLetters) {
    struct Case {
        const char* text;
        int32_t counts[5];
        size_t stop;
    };
    const Case cases[] = {
        {"qrbnpkp", {1, 1, 1, 1, 1}, 5},
        {"ppp", {3, 0, 0, 0, 0}, 3},
        {"kq", {0, 0, 0, 0, 0}, 0},
        {"", {0, 0, 0, 0, 0}, 0},
        {"qqkrr", {0, 0, 0, 0, 2}, 2},
    };
    for (const Case& c : cases) {
        int32_t counts[5] = {9, 9, 9, 9, 9};
        const char* stop = tbCountPieceLetters(counts, c.text);
        EXPECT_EQ(static_cast<size_t>(stop - c.text), c.stop) << c.text;
        for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(counts[i], c.counts[i]) << c.text << " " << i;
    }
}

// ---- assertions -------------------------------------------------------------------------------

void addNamed(const char* name) {
    TbTable table{};
    table.id = 1;
    std::strcpy(table.name, name);
    tbAddToMaterialTree(&table);
}

TEST(TbAssertions, BrokenInvariantsEndTheProcessWith33) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        uint32_t line;
    };
    const Case names[] = {
        {"kxk", 5077},    // a letter that is no piece, first side
        {"kqkx", 5077},   // and second side
        {"kqkK", 5077},   // upper case is no piece letter either
        {"qkr", 5091},    // no leading king
        {"kq", 5093},     // no second king
        {"kqkrk", 5095},  // a third king
    };
    for (const Case& c : names) {
        std::string message = "^assertion at line " + std::to_string(c.line) + " failed\n$";
        EXPECT_EXIT(addNamed(c.name), ::testing::ExitedWithCode(33), message) << c.name;
    }
    for (int32_t id : {0, -1, 441, 1000}) {
        EXPECT_EXIT(tbProbe(id, 0, 0), ::testing::ExitedWithCode(33), "^assertion at line 6146 failed\n$") << id;
    }
    EXPECT_EXIT(tbAssertFailed(5810), ::testing::ExitedWithCode(33), "^assertion at line 5810 failed\n$");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* volatile heapSink;  // keeps the allocations below from being optimised away

void buildTreeWithoutMemory() {
    // The message goes to standard output: send it where the death test looks.
    dup2(2, 1);
    // Cap the address space just above what is in use and use up the heap.
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::exit(2);
    std::fclose(statm);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
    for (;;) {
        void* block = std::malloc(16);
        if (!block) break;
        heapSink = block;
    }
    tbBuildMaterialTree();
    std::exit(0);
}

TEST(TbMaterialTree, OutOfMemoryEndsTheProcessWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(buildTreeWithoutMemory(), ::testing::ExitedWithCode(1),
                "(^|\n)\\*\\*\\* Cannot allocate [0-9]+ bytes of memory\n$");
}
#endif

// ---- probe path -------------------------------------------------------------------------------

struct ProbeResult {
    int32_t answered;
    int32_t score;
};

ProbeResult probe(const Board& b, int32_t side, int32_t epSquare = 0) {
    ProbeResult r{0, 12345};
    r.answered = HostProbeTablebase(b.squares, side, epSquare, &r.score);
    return r;
}

// The value every probe's fetches should read: 8-bit tables get it as their byte, 16-bit ones
// as low byte at the even offset and high byte at the odd one.
int32_t storedValue = 0;
int32_t answerStoredValue(const Fetch& fetch) {
    if (!(tbTables[fetch.id].flags & TB_16BIT)) return storedValue;  // TB_UNKNOWN: a failed read
    int32_t byte = (fetch.offset & 1) ? (storedValue >> 8) : (storedValue & 0xff);
    return static_cast<int8_t>(byte);
}

TEST_F(TbProbePath, EightBitValueScale) {
    int32_t kqk = idOf("kqk");
    registerFake(kqk, 0);
    RecordingIndex recorder(kqk, 20000, 0);
    fetchAnswer = answerStoredValue;
    struct Row {
        int32_t entry;
        int32_t answered, score;
    };
    const Row rows[] = {
        {127, 0, 0},    {-128, 1, 127}, {-127, 1, -128}, {126, 1, 1},   {-126, 1, -2},
        {0, 1, 0},      {1, 1, 126},    {-1, 1, -127},   {64, 1, 63},   {-64, 1, -64},
        {TB_UNKNOWN, 0, 0},
    };
    int32_t answers = 0;
    for (const Row& row : rows) {
        storedValue = row.entry;
        fetches.clear();
        ProbeResult r = probe(board("Ka1 Qa2 kc1"), 1);
        EXPECT_EQ(r.answered, row.answered) << row.entry;
        EXPECT_EQ(r.score, row.answered ? row.score : 12345) << row.entry;
        // Index 20000: chunk 2, byte 3616 of white-to-move's file.
        ASSERT_EQ(fetches.size(), 1u);
        EXPECT_EQ(fetches[0], (Fetch{kqk, 0, 2, 3616}));
        answers += row.answered;
        EXPECT_EQ(tbHits.load(), answers) << "tbHits counts answers only";
    }
}

TEST_F(TbProbePath, SixteenBitValueScale) {
    int32_t id = idOf("krnknn");
    ASSERT_TRUE(tbTables[id].flags & TB_16BIT);
    registerFake(id, 0);
    RecordingIndex recorder(id, 12345, 0);
    fetchAnswer = answerStoredValue;
    struct Row {
        int32_t value;
        int32_t answered, score;
    };
    const Row rows[] = {
        {32766, 1, 1},         // mates in 1; the low byte 0xfe reads as -2 and must not carry
        {32767, 0, 0},         // no answer
        {0, 1, 0},             // draw
        {-32766, 1, -2},       // is mated in 1
        {-32767, 1, -1},       // is mated in 0
        {32767 - 500, 1, 500}, // the farthest mates the engine's band holds
        {-32767 + 500, 1, -501},
        {32767 - 501, 0, 0},   // beyond: only a damaged file says so
        {-32767 + 501, 0, 0},
        {1, 0, 0},
        {-1, 0, 0},
        {-32768, 0, 0},        // below the scale: mated in -1 moves
        {32767 - 127, 1, 127}, {-32767 + 127, 1, -128},
    };
    int32_t answers = 0;
    for (const Row& row : rows) {
        storedValue = row.value;
        fetches.clear();
        ProbeResult r = probe(board("Ka1 Rb1 Nc1 kh8 nh7 ng8"), 1);
        EXPECT_EQ(r.answered, row.answered) << row.value;
        EXPECT_EQ(r.score, row.answered ? row.score : 12345) << row.value;
        ASSERT_EQ(fetches.size(), 2u);
        // Index 12345: chunk 3, entry 57, bytes 114 (low) and 115 (high).
        EXPECT_EQ(fetches[0], (Fetch{id, 0, 3, 114}));
        EXPECT_EQ(fetches[1], (Fetch{id, 0, 3, 115}));
        answers += row.answered;
        EXPECT_EQ(tbHits.load(), answers);
    }
    // A failed read of either byte is no answer.
    for (uint32_t failing : {114u, 115u}) {
        static uint32_t failAt;
        failAt = failing;
        fetchAnswer = [](const Fetch& f) { return f.offset == failAt ? TB_UNKNOWN : 0; };
        EXPECT_EQ(tbProbe(id, 0, 12345), TB_UNKNOWN);
    }
}

TEST_F(TbProbePath, ReadsWithinTheSideOnly) {
    int32_t kqk = idOf("kqk");
    int32_t sixteen = idOf("krnknn");
    registerFake(kqk, 0);
    registerFake(kqk, 1);
    registerFake(sixteen, 1);
    // The last entry of a side is read, the one after it and anything beyond is not.
    EXPECT_EQ(tbProbe(kqk, 0, 25628), 0);
    EXPECT_EQ(fetches.back(), (Fetch{kqk, 0, 3, 25628 - 3 * 8192}));
    fetches.clear();
    for (uint64_t index : {uint64_t{25629}, uint64_t{28643}, uint64_t{1} << 40, ~uint64_t{0}})
        EXPECT_EQ(tbProbe(kqk, 0, index), TB_UNKNOWN) << index;
    EXPECT_EQ(tbProbe(kqk, 1, 28643), 0);
    EXPECT_EQ(tbProbe(kqk, 1, 28644), TB_UNKNOWN);
    int64_t last = tbTables[sixteen].length[1] - 1;
    EXPECT_EQ(tbProbe(sixteen, 1, last), 0);
    EXPECT_EQ(tbProbe(sixteen, 1, last + 1), TB_UNKNOWN);
    // A chunk number that would not fit 32 bits never reaches the cache.
    EXPECT_EQ(tbProbe(sixteen, 1, uint64_t{1} << 44), TB_UNKNOWN);
    EXPECT_EQ(fetches.size(), 1u + 2u);

    // An index function that answers past the end (an argument outside its contract) or below
    // zero: no answer, nothing read.
    fetches.clear();
    for (int64_t index : {int64_t{25629}, int64_t{-1}, INT64_MIN}) {
        RecordingIndex recorder(kqk, index, 0);
        ProbeResult r = probe(board("Ka1 Qa2 kc1"), 1);
        EXPECT_EQ(r.answered, 0) << index;
        EXPECT_EQ(r.score, 12345);
    }
    EXPECT_TRUE(fetches.empty());
    EXPECT_EQ(tbHits.load(), 0);
}

TEST_F(TbProbePath, NoCacheNoFileNoBucketsNoAnswer) {
    int32_t kqk = idOf("kqk");
    RecordingIndex recorder(kqk, 100, 200);
    // No registered file: not even the index is computed.
    EXPECT_EQ(probe(board("Ka1 Qa2 kc1"), 1).answered, 0);
    EXPECT_TRUE(indexCalls.empty());
    // A registered file in a later extent counts.
    tbTables[kqk].fileName[0][5] = fakeFileName;
    EXPECT_EQ(tbSideAvailable(kqk, 0), 1);
    EXPECT_EQ(tbSideAvailable(kqk, 1), 0);
    // No bucket array for the side, then no cache at all.
    EXPECT_EQ(probe(board("Ka1 Qa2 kc1"), 1).answered, 0);
    EXPECT_EQ(indexCalls.size(), 1u);
    registerFake(kqk, 0);
    cacheBlockCount = 0;
    EXPECT_EQ(probe(board("Ka1 Qa2 kc1"), 1).answered, 0);
    EXPECT_TRUE(fetches.empty());
    cacheBlockCount = 1;
    EXPECT_EQ(probe(board("Ka1 Qa2 kc1"), 1).answered, 1);
    EXPECT_EQ(fetches.size(), 1u);
    EXPECT_EQ(tbHits.load(), 1);
}

TEST_F(TbProbePath, PieceListsSidesAndFlip) {
    struct Case {
        const char* table;
        const char* position;
        int32_t side;        // as the engine passes it: > 0 white to move
        int32_t tableSide;   // expected
        int32_t flip;
        std::vector<std::pair<int32_t, const char*>> first, second;  // slot, square
    };
    const Case cases[] = {
        // Bishops in ascending square order in slots 6 and 7, the knight in 3.
        {"kbbnkp", "Kd1 Bc4 Bf1 Ng1 kh8 pa7", 1, 0, 0,
         {{15, "d1"}, {6, "f1"}, {7, "c4"}, {3, "g1"}}, {{15, "h8"}, {0, "a7"}}},
        {"kbbnkp", "Kd1 Bc4 Bf1 Ng1 kh8 pa7", -1, 1, 0,
         {{15, "d1"}, {6, "f1"}, {7, "c4"}, {3, "g1"}}, {{15, "h8"}, {0, "a7"}}},
        // The same material with the colours exchanged: black's list first, flip 1, and the
        // table side is the one of black's pieces' side.
        {"kbbnkp", "kd8 bc5 bf8 ng8 Kh1 Pa2", -1, 0, 1,
         {{15, "d8"}, {6, "c5"}, {7, "f8"}, {3, "g8"}}, {{15, "h1"}, {0, "a2"}}},
        {"kbbnkp", "kd8 bc5 bf8 ng8 Kh1 Pa2", 1, 1, 1,
         {{15, "d8"}, {6, "c5"}, {7, "f8"}, {3, "g8"}}, {{15, "h1"}, {0, "a2"}}},
        // Three queens fill slots 12-14; every side value above 0 is white.
        {"kqqqkp", "Kb3 Qd5 Qh1 Qa1 kh8 pa7", 7, 0, 0,
         {{15, "b3"}, {12, "a1"}, {13, "h1"}, {14, "d5"}}, {{15, "h8"}, {0, "a7"}}},
        // Pawns in slots 0-2, rooks 9-11; side 0 is black.
        {"kpppkr", "Ka1 Pg2 Pb2 Pe6 kh8 rc8", 0, 1, 0,
         {{15, "a1"}, {0, "b2"}, {1, "g2"}, {2, "e6"}}, {{15, "h8"}, {9, "c8"}}},
        // White kp against black kpp: kppkp found exchanged, black's list first.
        {"kppkp", "Ke1 Pe4 ke8 pd5 pf7", 1, 1, 1,
         {{15, "e8"}, {0, "d5"}, {1, "f7"}}, {{15, "e1"}, {0, "e4"}}},
        // kpkp is always read the exchanged way.
        {"kpkp", "Kg1 Pe5 kb8 pd5", 1, 1, 1, {{15, "b8"}, {0, "d5"}}, {{15, "g1"}, {0, "e5"}}},
        {"kpkp", "Kg1 Pe5 kb8 pd5", -1, 0, 1, {{15, "b8"}, {0, "d5"}}, {{15, "g1"}, {0, "e5"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.position + " side " + std::to_string(c.side));
        int32_t id = idOf(c.table);
        registerFake(id, 0);
        registerFake(id, 1);
        RecordingIndex recorder(id, 5, 7);
        fetches.clear();
        ProbeResult r = probe(board(c.position), c.side);
        EXPECT_EQ(r.answered, 1);
        ASSERT_EQ(indexCalls.size(), 1u);
        const IndexCall& call = indexCalls[0];
        EXPECT_EQ(call.side, c.tableSide);
        EXPECT_EQ(call.flip, c.flip);
        EXPECT_EQ(call.epSquare, TB_NO_EP);
        for (auto [slot, square] : c.first) EXPECT_EQ(call.first.squares[slot], sq(square)) << "first slot " << slot;
        for (auto [slot, square] : c.second) EXPECT_EQ(call.second.squares[slot], sq(square)) << "second slot " << slot;
        ASSERT_EQ(fetches.size(), 1u);
        EXPECT_EQ(fetches[0], (Fetch{id, c.tableSide, 0, c.tableSide == 0 ? 5u : 7u}));
    }
}

TEST_F(TbProbePath, EnPassantSquareIsPassedOn) {
    int32_t id = idOf("kpkp");
    registerFake(id, 0);
    registerFake(id, 1);
    RecordingIndex recorder(id, 0, 0);
    for (auto [given, passed] : {std::pair{0, TB_NO_EP}, {sq("d6"), sq("d6")}, {sq("e3"), sq("e3")}}) {
        indexCalls.clear();
        probe(board("Kg1 Pe5 kb8 pd5"), 1, given);
        ASSERT_EQ(indexCalls.size(), 1u);
        EXPECT_EQ(indexCalls[0].epSquare, passed) << given;
    }
}

TEST_F(TbProbePath, SymmetricTablesReadTheWhiteToMoveFile) {
    int32_t id = idOf("knkn");
    registerFake(id, 0);  // a symmetric table has side 0's files only
    RecordingIndex recorder(id, 8192 * 3 + 11, 8192 * 4 + 22);
    EXPECT_EQ(tbSideAvailable(id, 1), 1);
    EXPECT_EQ(probe(board("Ka1 Nb1 kh8 ng8"), 1).answered, 1);
    EXPECT_EQ(probe(board("Ka1 Nb1 kh8 ng8"), -1).answered, 1);
    ASSERT_EQ(indexCalls.size(), 2u);
    EXPECT_EQ(indexCalls[0].side, 0);
    EXPECT_EQ(indexCalls[1].side, 1);
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0], (Fetch{id, 0, 3, 11}));
    EXPECT_EQ(fetches[1], (Fetch{id, 0, 4, 22}));
    // Asked directly for side 1, the entry comes from side 0 too; 16-bit alike.
    fetches.clear();
    EXPECT_EQ(tbProbe(id, 1, 100), 0);
    int32_t sixteen = idOf("kppkpp");
    registerFake(sixteen, 0);
    EXPECT_EQ(tbProbe(sixteen, 1, 4096 + 3), 0);
    ASSERT_EQ(fetches.size(), 3u);
    EXPECT_EQ(fetches[0], (Fetch{id, 0, 0, 100}));
    EXPECT_EQ(fetches[1], (Fetch{sixteen, 0, 1, 6}));
    EXPECT_EQ(fetches[2], (Fetch{sixteen, 0, 1, 7}));
}

TEST_F(TbProbePath, KppkpFixedEntries) {
    int32_t id = idOf("kppkp");
    ASSERT_EQ(id, 36);
    registerFake(id, 0);
    registerFake(id, 1);
    const uint64_t fixed[] = {56802428, 56811076, 56849992, 56858640, 59592489, 67775659, 71071628};
    for (uint64_t index : fixed) {
        fetches.clear();
        EXPECT_EQ(tbProbe(id, 1, index), -32639) << index;
        EXPECT_TRUE(fetches.empty());
        // Side 0 and the neighbours are read as usual.
        EXPECT_EQ(tbProbe(id, 0, index), 0);
        EXPECT_EQ(tbProbe(id, 1, index + 1), 0);
        EXPECT_EQ(tbProbe(id, 1, index - 1), 0);
        EXPECT_EQ(fetches.size(), 3u);
    }
    // Through the probe: black to move with white's kpp, and white to move with the colours
    // exchanged, both read side 1 and answer mated in 128 moves.
    RecordingIndex recorder(id, 0, 56802428);
    for (auto [position, side] : {std::pair{"Ka1 Pc5 Pe2 kh8 pd5", -1}, {"Ke1 Pe4 ke8 pd5 pf7", 1}}) {
        ProbeResult r = probe(board(position), side);
        EXPECT_EQ(r.answered, 1) << position;
        EXPECT_EQ(r.score, -129) << position;
    }
    // Not without a cache, and not before the side is registered.
    cacheBlockCount = 0;
    EXPECT_EQ(tbProbe(id, 1, fixed[0]), TB_UNKNOWN);
    cacheBlockCount = 1;
    tbTables[id].buckets[1] = nullptr;
    EXPECT_EQ(tbProbe(id, 1, fixed[0]), TB_UNKNOWN);
}

TEST_F(TbProbePath, PositionsWithoutATableOrWithoutKings) {
    registerAllFake();
    std::vector<std::pair<TbIndexFn, TbIndexFn>> saved;
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id) {
        saved.emplace_back(tbTables[id].index[0], tbTables[id].index[1]);
        tbTables[id].index[0] = &recordingIndex<0>;
        tbTables[id].index[1] = &recordingIndex<1>;
    }
    const char* positions[] = {
        "Qa1 Qa2 kh8",                    // no white king
        "Ka1 Qa2 Qa3",                    // no black king
        "Ka1 Kb1 Qa2 kh8",                // two white kings
        "Ka1 Qa2 kh8 kh6",                // two black kings
        "Ka1 Kc1 Qa2 kh8 kh6",            // two each
        "Qa1",                            // no kings at all
        "Ka1 kh8",                        // kings alone: no table
        "Ka1 Qa2 Qa3 Qa4 Qa5 kh8",        // four pieces of one side: no table has them
        "Ka1 Qa2 Qa3 Ra4 kh8 qh1 rh2",    // five pieces besides the kings
        "Ka1 Pa2 Pb2 Pc2 Pd2 Pe2 kh8",    // five pawns
    };
    for (const char* position : positions) {
        for (int32_t side : {1, -1}) {
            ProbeResult r = probe(board(position), side);
            EXPECT_EQ(r.answered, 0) << position;
            EXPECT_EQ(r.score, 12345) << position;
        }
    }
    // Bytes that name no piece count nothing and land in no list.
    Board odd = board("Ka1 Qa2 kc1");
    odd.squares[40] = 13;
    odd.squares[41] = 200;
    odd.squares[42] = 255;
    indexCalls.clear();
    EXPECT_EQ(probe(odd, 1).answered, 1);
    EXPECT_TRUE(fetches.size() == 1u && indexCalls.size() == 1u);
    EXPECT_EQ(tbHits.load(), 1);
    indexCalls.clear();
    fetches.clear();
    EXPECT_EQ(probe(board("Ka1 Qa2 Qa3 Qa4 Qa5 kh8"), 1).answered, 0);
    EXPECT_TRUE(indexCalls.empty());
    EXPECT_TRUE(fetches.empty());
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id) {
        tbTables[id].index[0] = saved[id - 1].first;
        tbTables[id].index[1] = saved[id - 1].second;
    }
}

// ---- colour exchange through the real index functions -------------------------------------------

int32_t fileOf(int32_t s) { return s & 7; }
int32_t rankOf(int32_t s) { return s >> 3; }

// Whether the piece on `from` attacks `to` (pawns by their capture direction).
bool attacks(const Board& b, int32_t from, int32_t to) {
    int32_t code = b.squares[from];
    int32_t df = fileOf(to) - fileOf(from), dr = rankOf(to) - rankOf(from);
    int32_t adf = std::abs(df), adr = std::abs(dr);
    auto clearLine = [&] {
        int32_t step = (dr > 0 ? 8 : dr < 0 ? -8 : 0) + (df > 0 ? 1 : df < 0 ? -1 : 0);
        for (int32_t s = from + step; s != to; s += step)
            if (b.squares[s] != EMPTY) return false;
        return true;
    };
    bool straight = (df == 0) != (dr == 0);
    bool diagonal = adf == adr && adf != 0;
    switch (code) {
        case 12: case 0: return std::max(adf, adr) == 1;
        case 11: case 1: return (straight || diagonal) && clearLine();
        case 10: case 2: return straight && clearLine();
        case 9: case 3: return diagonal && clearLine();
        case 8: case 4: return (adf == 1 && adr == 2) || (adf == 2 && adr == 1);
        case 7: return adf == 1 && dr == 1;
        case 5: return adf == 1 && dr == -1;
    }
    return false;
}

bool attackedBy(const Board& b, int32_t target, bool white) {
    for (int32_t s = 0; s < 64; ++s) {
        int32_t code = b.squares[s];
        if (code == EMPTY || (code > 6) != white) continue;
        if (attacks(b, s, target)) return true;
    }
    return false;
}

struct Position {
    Board board;
    int32_t side;  // +1 white to move, -1 black
    int32_t epSquare;
};

// A random legal position of a table's material with the first side white: kings apart, no
// pawn on the first or last rank, the side not to move not in check; with `enPassant`, a pawn
// of the side to move beside an opponent's pawn that has just made its double step over an
// empty square from an empty square.
Position randomPosition(const char* name, int32_t side, bool enPassant, std::mt19937_64& rng) {
    std::vector<int32_t> material = nameMaterial(name);
    const uint8_t whiteCodes[5] = {7, 8, 9, 10, 11}, blackCodes[5] = {5, 4, 3, 2, 1};
    auto pick = [&](int32_t low, int32_t high) {
        return std::uniform_int_distribution<int32_t>(low, high)(rng);
    };
    for (;;) {
        Position p;
        std::memset(p.board.squares, EMPTY, sizeof p.board.squares);
        p.side = side;
        p.epSquare = 0;
        bool reserved[64] = {};
        std::vector<int32_t> left = material;
        if (enPassant) {
            bool white = side > 0;
            // The mover's pawn on its fifth rank, the opponent's pawn beside it.
            int32_t file = pick(0, 7);
            int32_t capturerFile = file + (pick(0, 1) ? 1 : -1);
            if (capturerFile < 0 || capturerFile > 7) continue;
            int32_t rank = white ? 4 : 3;
            int32_t dir = white ? 8 : -8;
            int32_t captured = rank * 8 + file;
            p.board.squares[captured] = white ? 5 : 7;
            p.board.squares[rank * 8 + capturerFile] = white ? 7 : 5;
            --left[white ? 5 : 0];
            --left[white ? 0 : 5];
            p.epSquare = captured + dir;
            reserved[captured + dir] = reserved[captured + 2 * dir] = true;
        }
        auto place = [&](uint8_t code, bool pawn) {
            for (;;) {
                int32_t s = pawn ? pick(8, 55) : pick(0, 63);
                if (p.board.squares[s] != EMPTY || reserved[s]) continue;
                p.board.squares[s] = code;
                return s;
            }
        };
        int32_t whiteKing = place(12, false);
        int32_t blackKing = place(0, false);
        if (std::max(std::abs(fileOf(whiteKing) - fileOf(blackKing)), std::abs(rankOf(whiteKing) - rankOf(blackKing))) <= 1)
            continue;
        for (int32_t kind = 0; kind < 5; ++kind) {
            for (int32_t n = 0; n < left[kind]; ++n) place(whiteCodes[kind], kind == 0);
            for (int32_t n = 0; n < left[5 + kind]; ++n) place(blackCodes[kind], kind == 0);
        }
        int32_t waitingKing = side > 0 ? blackKing : whiteKing;
        if (attackedBy(p.board, waitingKing, side > 0)) continue;
        return p;
    }
}

struct Entry {
    int32_t answered = 0, score = 0;
    std::vector<Fetch> reads;
    bool operator==(const Entry&) const = default;
};

Entry probeEntry(const Board& b, int32_t side, int32_t epSquare) {
    Entry e;
    fetches.clear();
    e.answered = HostProbeTablebase(b.squares, side, epSquare, &e.score);
    e.reads = fetches;
    return e;
}

std::string describe(const Position& p) {
    std::string text;
    for (int32_t s = 0; s < 64; ++s) {
        if (p.board.squares[s] == EMPTY) continue;
        text += "KQRBNP?pnbrqk"[12 - p.board.squares[s]];
        text += static_cast<char>('a' + fileOf(s));
        text += static_cast<char>('1' + rankOf(s));
        text += ' ';
    }
    text += p.side > 0 ? "white" : "black";
    text += " to move, ep " + std::to_string(p.epSquare);
    return text;
}

// The piece lists of a board, built here independently of the probe.
void pieceLists(const Board& b, TbPieceList& white, TbPieceList& black) {
    int32_t placed[2][5] = {};
    for (int32_t s = 0; s < 64; ++s) {
        int32_t code = b.squares[s];
        if (code == 12) white.squares[15] = s;
        if (code == 0) black.squares[15] = s;
        if (code >= 7 && code <= 11) white.squares[3 * (code - 7) + placed[0][code - 7]++] = s;
        if (code >= 1 && code <= 5) black.squares[3 * (5 - code) + placed[1][5 - code]++] = s;
    }
}

// The index functions are stand-ins while they answer 0 for everything.
bool indexFunctionsPresent() {
    tbBuildSquareTables();
    TbPieceList white{}, black{};
    white.squares[15] = sq("a1");
    white.squares[12] = sq("a2");
    black.squares[15] = sq("c1");
    int64_t kqk = tbTables[5].index[0](&white, &black, TB_NO_EP, 0);
    black.squares[15] = sq("h8");
    int64_t other = tbTables[5].index[0](&white, &black, TB_NO_EP, 0);
    if (kqk == 0 && other == 0) return false;
    EXPECT_EQ(kqk, 4) << "kqk, white Ka1 Qa2, black Kc1, white to move";
    return true;
}

TEST_F(TbProbePath, ColourExchangedPositionReadsTheSameEntry) {
    if (!indexFunctionsPresent()) GTEST_SKIP() << "the index functions are still the stand-in";
    registerAllFake();
    std::mt19937_64 rng(20240611);
    int64_t compared = 0;
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id) {
        const char* name = tbTables[id].name;
        std::vector<int32_t> material = nameMaterial(name);
        bool bothPawns = material[0] > 0 && material[5] > 0;
        int32_t men = static_cast<int32_t>(std::strlen(name));
        int32_t samples = men <= 5 ? 500 : 50;
        for (int32_t tableSide = 0; tableSide < 2; ++tableSide) {
            for (int32_t n = 0; n < samples; ++n) {
                Position p = randomPosition(name, tableSide == 0 ? 1 : -1, bothPawns && n % 2 == 1, rng);
                Board other = exchanged(p.board);
                int32_t otherEp = p.epSquare ? p.epSquare ^ 56 : 0;
                Entry direct = probeEntry(p.board, p.side, p.epSquare);
                Entry mirrored = probeEntry(other, -p.side, otherEp);
                ASSERT_EQ(direct.answered, 1) << name << ": " << describe(p);
                ASSERT_EQ(mirrored.answered, 1) << name << ": " << describe(p);
                // Every read is of this table, at the table side to move (side 0 when symmetric;
                // kpkp is read the exchanged way, so at the other side).
                int32_t readSide = (tbTables[id].flags & TB_SYMMETRIC) ? 0 : id == 6 ? 1 - tableSide : tableSide;
                ASSERT_FALSE(direct.reads.empty() && direct.score != -129) << name << ": " << describe(p);
                for (const Fetch& f : direct.reads)
                    ASSERT_TRUE(f.id == id && f.side == readSide) << name << ": " << describe(p);
                if (id != 6) {
                    ASSERT_TRUE(direct == mirrored) << name << ": " << describe(p);
                } else {
                    // Both colours of kpkp are read with flip 1, so the exchanged position reads
                    // the other file. The entry of this position is the one the exchanged
                    // position names with white's list first and flip 0.
                    TbPieceList white{}, black{};
                    pieceLists(other, white, black);
                    int64_t index = tbTables[id].index[readSide](&white, &black, otherEp ? otherEp : TB_NO_EP, 0);
                    ASSERT_EQ(direct.reads.size(), 1u);
                    ASSERT_EQ(direct.reads[0], (Fetch{id, readSide, static_cast<uint32_t>(index >> 13),
                                                      static_cast<uint32_t>(index & 0x1fff)}))
                        << describe(p);
                }
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
