// The block cache over real files: chunks read from plain files (small ones, and sparse ones of
// full size past 4 GiB and split into extents), the least-recently-used order and the buckets
// against a model, counts of valid bytes (no stale bytes after a short read), files that go
// away after registration, running out of descriptors, and cache memory handed over anew.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "tests/tb_file_fixture.h"

using namespace tbtest;

namespace {

constexpr int32_t KPK = 1;
constexpr int32_t KPPK = 21;
constexpr int32_t KBNKBN = 180;  // symmetric, 8-bit, one file of 5489194800 bytes
constexpr int32_t KPPKPP = 201;  // symmetric, 16-bit, one file
constexpr int32_t KRBKNP = 228;  // 16-bit, split: 17 extents per side
constexpr int32_t KQQKQP = 265;  // 8-bit, split: 4 extents per side
constexpr uint32_t BLOCK_BYTES = sizeof(TbCacheBlock) + TB_BLOCK_DATA_SIZE;

int32_t expectedByte(uint64_t fileOffset, uint32_t salt = 0) {
    return static_cast<int8_t>(patternByte(fileOffset, salt));
}

class TbCache : public ::testing::Test {
protected:
    void TearDown() override { tbInit(nullptr); }

    // kpk with both sides as patterned plain files of the catalogue's lengths.
    void writeKpk() {
        writePatternFile(dir / "kpk.nbw", 81664, 0);
        writePatternFile(dir / "kpk.nbb", 84012, 1);
    }

    ScratchDir dir;
};

// ---- no cache ---------------------------------------------------------------------------------

TEST_F(TbCache, TooLittleMemoryGivesNoCacheAndOpensNothing) {
    writeKpk();
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    std::vector<uint8_t> memory(4 * BLOCK_BYTES + 64);
    struct Case {
        uint8_t* memory;
        uint32_t bytes;
        uint32_t blocks;
    } cases[] = {
        {memory.data(), 55, 0},
        {memory.data(), static_cast<uint32_t>(sizeof(TbCacheBlock)), 0},
        {memory.data(), BLOCK_BYTES - 1, 0},
        {nullptr, 4 * BLOCK_BYTES, 0},
        {memory.data(), BLOCK_BYTES, 1},
        {memory.data(), 4 * BLOCK_BYTES + 7, 4},
        // A block that does not start on a pointer boundary loses its first bytes.
        {memory.data() + 1, 4 * BLOCK_BYTES, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        tbSetCache(c.memory, c.bytes);
        EXPECT_EQ(cacheBlockCount, c.blocks);
        if (c.blocks == 0) {
            EXPECT_EQ(tbFetchByte(KPK, 0, 0, 0), TB_UNKNOWN);
            EXPECT_EQ(tbProbe(KPK, 0, 5), TB_UNKNOWN);
            EXPECT_EQ(tbTables[KPK].file[0][0], TB_NO_FILE);
            EXPECT_NE(registeredName(KPK, 0), nullptr);  // no failure either
        } else {
            EXPECT_EQ(tbFetchByte(KPK, 0, 3, 17), expectedByte(3 * 8192 + 17));
            EXPECT_EQ(tbCacheBlocksInUse() + tbCacheBlocksFree(), c.blocks);
        }
    }
    tbInit(nullptr);
}

TEST_F(TbCache, RegistrationEmptiesTheCacheUntilTheNextMemory) {
    writeKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(8);
    EXPECT_EQ(tbFetchByte(KPK, 1, 2, 100), expectedByte(2 * 8192 + 100, 1));

    // The old blocks were chained into bucket arrays that registration frees.
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    EXPECT_EQ(cacheBlockCount, 0u);
    EXPECT_EQ(tbProbe(KPK, 1, 2 * 8192 + 100), TB_UNKNOWN);
    EXPECT_EQ(tbFetchByte(KPK, 1, 2, 100), TB_UNKNOWN);
    EXPECT_EQ(tbTables[KPK].file[1][0], TB_NO_FILE);

    memory.install(8);
    EXPECT_EQ(tbFetchByte(KPK, 1, 2, 100), expectedByte(2 * 8192 + 100, 1));
}

TEST_F(TbCache, NewMemoryForgetsTheOldBlocks) {
    writeKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(4);
    for (uint32_t chunk = 0; chunk < 4; ++chunk) EXPECT_EQ(tbFetchByte(KPK, 0, chunk, 9), expectedByte(chunk * 8192 + 9));
    // The old memory is freed inside install: under ASan any use of it would stop the test.
    memory.install(2);
    EXPECT_EQ(tbCacheBlocksInUse(), 0u);
    EXPECT_EQ(tbCacheBlocksFree(), 2u);
    for (uint32_t chunk = 0; chunk < 10; ++chunk)
        EXPECT_EQ(tbFetchByte(KPK, 0, chunk, 1), expectedByte(chunk * 8192 + 1)) << chunk;
    tbResetCache();
    EXPECT_EQ(tbCachedChunkBytes(KPK, 0, 9), -1);
    EXPECT_EQ(tbFetchByte(KPK, 0, 9, 1), expectedByte(9 * 8192 + 1));
}

// ---- reading ----------------------------------------------------------------------------------

TEST_F(TbCache, EveryByteOfASmallFileReadsBackAndTheShortLastChunkEnds) {
    writeKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(3);
    // kpk with black to move: 84012 bytes, ten full chunks and 2092 bytes.
    for (uint64_t i = 0; i < 84012; ++i)
        ASSERT_EQ(tbFetchByte(KPK, 1, static_cast<uint32_t>(i >> 13), i & 8191), expectedByte(i, 1)) << i;
    EXPECT_EQ(tbCachedChunkBytes(KPK, 1, 10), 84012 - 10 * 8192);
    EXPECT_EQ(tbFetchByte(KPK, 1, 10, 2091), expectedByte(84011, 1));
    EXPECT_EQ(tbFetchByte(KPK, 1, 10, 2092), TB_UNKNOWN);
    EXPECT_EQ(tbFetchByte(KPK, 1, 10, 8191), TB_UNKNOWN);
    // A short chunk is a good chunk: the name stays.
    EXPECT_NE(registeredName(KPK, 1), nullptr);
    // Through the probe: every entry of the last chunk on the 8-bit scale, and nothing behind.
    for (uint64_t index = 10 * 8192; index < 84012 + 8; ++index) {
        int32_t entry = index < 84012 ? expectedByte(index, 1) : TB_UNKNOWN;
        int32_t value = entry == TB_UNKNOWN || entry == 127 ? TB_UNKNOWN
                        : entry == 0                        ? 0
                        : entry == -128                     ? TB_SCORE_BIAS
                        : entry == -127                     ? -TB_SCORE_BIAS
                        : entry > 0                         ? entry + TB_SCORE_BIAS
                                                            : entry - TB_SCORE_BIAS;
        ASSERT_EQ(tbProbe(KPK, 1, index), value) << index;
    }
}

TEST_F(TbCache, OneBlockReadsTheFileAgainForEveryOtherChunk) {
    writeKpk();
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    for (uint32_t blocks : {1u, 2u}) {
        SCOPED_TRACE(blocks);
        writePatternFile(dir / "kpk.nbw", 81664, 0);
        CacheMemory memory(blocks);
        EXPECT_EQ(tbFetchByte(KPK, 0, 0, 5), expectedByte(5));
        EXPECT_EQ(tbFetchByte(KPK, 0, 1, 5), expectedByte(8192 + 5));
        // Chunk 0 changes on disk: a cache of one block has lost it and must read it again,
        // a cache of two still holds the old bytes.
        writeAt(dir / "kpk.nbw", 5, {static_cast<uint8_t>(patternByte(5) ^ 0x5a)});
        int32_t changed = static_cast<int8_t>(patternByte(5) ^ 0x5a);
        EXPECT_EQ(tbFetchByte(KPK, 0, 0, 5), blocks == 1 ? changed : expectedByte(5));
        writeAt(dir / "kpk.nbw", 8192 + 5, {static_cast<uint8_t>(patternByte(8192 + 5) ^ 0x33)});
        int32_t changed1 = static_cast<int8_t>(patternByte(8192 + 5) ^ 0x33);
        EXPECT_EQ(tbFetchByte(KPK, 0, 1, 5), blocks == 1 ? changed1 : expectedByte(8192 + 5));
    }
}

// The cache against a model: a list of (side, chunk) from newest to oldest, of at most `blocks`
// entries. After every fetch the byte is right and the cached chunks are the model's.
TEST_F(TbCache, LeastRecentlyUsedOrderAndBucketsFollowAModel) {
    // kppk: 221 and 234 chunks, so several chunks share each of the 32 buckets.
    writePatternFile(dir / "kppk.nbw", 1806671, 0);
    writePatternFile(dir / "kppk.nbb", 1912372, 1);
    ASSERT_EQ(tbInit(dir.path().c_str()), 4);
    const uint32_t chunks[2] = {221, 234};
    for (uint32_t blocks : {1u, 3u, 7u, 40u}) {
        SCOPED_TRACE(blocks);
        CacheMemory memory(blocks);
        std::list<std::pair<int32_t, uint32_t>> model;
        std::mt19937 random(blocks);
        for (int step = 0; step < 3000; ++step) {
            int32_t side = static_cast<int32_t>(random() % 2);
            // Few distinct chunks, many in the same bucket: hits, misses and bucket walks.
            uint32_t chunk = (random() % 6) * 32 + (random() % 3);
            uint32_t offset = random() % 8192;
            uint64_t at = static_cast<uint64_t>(chunk) * 8192 + offset;
            ASSERT_EQ(tbFetchByte(KPPK, side, chunk, offset), expectedByte(at, static_cast<uint32_t>(side)));
            auto it = std::find(model.begin(), model.end(), std::make_pair(side, chunk));
            if (it != model.end()) model.erase(it);
            model.emplace_front(side, chunk);
            if (model.size() > blocks) model.pop_back();
            if (step % 97 == 0 || blocks <= 3) {
                for (int32_t s = 0; s < 2; ++s)
                    for (uint32_t c = 0; c < chunks[s]; ++c) {
                        bool cached = std::find(model.begin(), model.end(), std::make_pair(s, c)) != model.end();
                        ASSERT_EQ(tbCachedChunkBytes(KPPK, s, c) >= 0, cached) << s << " " << c;
                    }
                ASSERT_EQ(tbCacheBlocksInUse(), model.size());
                ASSERT_EQ(tbCacheBlocksInUse() + tbCacheBlocksFree(), blocks);
            }
        }
    }
}

// ---- large files --------------------------------------------------------------------------------

TEST_F(TbCache, OffsetsPastFourGibibytesAreReadInOnePiece) {
    const uint64_t size = 5489194800ull;
    makeSparseFile(dir / "kbnkbn.nbw", size);
    const uint64_t offsets[] = {0, (3ull << 30) + 77, (4ull << 30) + 8191, 5368709120ull + 3, size - 1};
    for (uint64_t at : offsets) writeAt(dir / "kbnkbn.nbw", at, {patternByte(at)});
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 6);
    EXPECT_NE(registeredName(KBNKBN, 0), nullptr);
    memory.install(2);
    for (uint64_t at : offsets) {
        SCOPED_TRACE(at);
        EXPECT_EQ(tbFetchByte(KBNKBN, 0, static_cast<uint32_t>(at >> 13), at & 8191), expectedByte(at));
        EXPECT_EQ(tbProbe(KBNKBN, 1, at) == TB_UNKNOWN, patternByte(at) == 127);
    }
    // The last chunk holds what is left of the file; nothing behind it.
    uint32_t last = static_cast<uint32_t>((size - 1) >> 13);
    EXPECT_EQ(tbCachedChunkBytes(KBNKBN, 0, last), static_cast<int32_t>(size - (uint64_t{last} << 13)));
    EXPECT_EQ(tbFetchByte(KBNKBN, 0, last + 1, 0), TB_UNKNOWN);
}

// Extent e of a split side: the chunk number within it and the extent written at the start of
// some of its chunks.
std::vector<uint8_t> chunkMark(uint32_t extent, uint32_t localChunk) {
    return {0xa5, static_cast<uint8_t>(extent), static_cast<uint8_t>(localChunk), static_cast<uint8_t>(localChunk >> 8),
            static_cast<uint8_t>(localChunk >> 16)};
}

TEST_F(TbCache, ASplitChunkIsReadFromItsExtent) {
    // kqqkqp with white to move: 7739363232 entries, three full extents and the rest.
    const uint64_t full = 1ull << 31;
    const uint64_t length = 7739363232ull;
    for (uint32_t e = 0; e < 4; ++e) {
        std::string name = dir / ("kqqkqp." + std::to_string(e) + ".nbw");
        makeSparseFile(name, e < 3 ? full : length - 3 * full);
        for (uint32_t local : {0u, 5u, 262143u})
            if (e < 3 || local == 0 || local == 5) writeAt(name, uint64_t{local} * 8192, chunkMark(e, local));
    }
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 6);
    for (uint32_t e = 0; e < 4; ++e) EXPECT_NE(registeredName(KQQKQP, 0, e), nullptr) << e;
    EXPECT_EQ(registeredName(KQQKQP, 0, 4), nullptr);
    memory.install(4);

    const uint32_t chunk = (1u << 18) + 5;
    std::vector<uint8_t> mark = chunkMark(1, 5);
    for (uint32_t i = 0; i < mark.size(); ++i) EXPECT_EQ(tbFetchByte(KQQKQP, 0, chunk, i), static_cast<int8_t>(mark[i]));
    // The block remembers the chunk as asked, not the chunk within the extent.
    EXPECT_EQ(tbCachedChunkBytes(KQQKQP, 0, chunk), 8192);
    EXPECT_EQ(tbCachedChunkBytes(KQQKQP, 0, 5), -1);
    // The last chunk of an extent and the first of the next.
    mark = chunkMark(2, 262143);
    EXPECT_EQ(tbFetchByte(KQQKQP, 0, (3u << 18) - 1, 1), static_cast<int8_t>(mark[1]));
    mark = chunkMark(3, 0);
    EXPECT_EQ(tbFetchByte(KQQKQP, 0, 3u << 18, 1), static_cast<int8_t>(mark[1]));
    // Through the probe: entry 2^31 + 5 * 8192 is byte 40960 of extent 1.
    EXPECT_EQ(tbProbe(KQQKQP, 0, full + 40960), 0xa5 - 256 - TB_SCORE_BIAS);
}

TEST_F(TbCache, SeventeenExtentsOfASixteenBitSide) {
    // krbknp with white to move: 17652988800 two-byte entries, 16 full extents of 2^31 bytes
    // and one of 946239232.
    const uint64_t full = 1ull << 31;
    const uint64_t bytes = 17652988800ull * 2;
    const char digits[] = "0123456789abcdefg";
    for (uint32_t e = 0; e < 17; ++e) {
        std::string name = dir / (std::string("krbknp.") + digits[e] + ".nbw");
        makeSparseFile(name, e < 16 ? full : bytes - 16 * full);
        writeAt(name, 8192 * 3, chunkMark(e, 3));
    }
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 6);
    for (uint32_t e = 0; e < 17; ++e) EXPECT_NE(registeredName(KRBKNP, 0, e), nullptr) << e;
    EXPECT_EQ(registeredName(KRBKNP, 1, 0), nullptr);
    memory.install(2);
    for (uint32_t e = 0; e < 17; ++e) {
        uint32_t chunk = (e << 18) + 3;
        EXPECT_EQ(tbFetchByte(KRBKNP, 0, chunk, 1), static_cast<int8_t>(e)) << e;
        // Entry 0 of that chunk through the probe: low byte 0xa5, high byte the extent.
        uint64_t index = (static_cast<uint64_t>(chunk) * 8192) / 2;
        EXPECT_EQ(tbProbe(KRBKNP, 0, index), static_cast<int32_t>(e) * 256 + 0xa5) << e;
    }
    EXPECT_EQ(tbProbe(KRBKNP, 0, 17652988800ull - 1), 0);
}

// ---- no stale bytes -----------------------------------------------------------------------------

TEST_F(TbCache, AShortReadNeverShowsTheBlocksOldBytes) {
    writeKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(1);
    // The one block first holds a full chunk of kpk with white to move...
    EXPECT_EQ(tbFetchByte(KPK, 0, 2, 8000), expectedByte(2 * 8192 + 8000));
    // ...then the short last chunk of the other side: 2092 bytes.
    EXPECT_EQ(tbFetchByte(KPK, 1, 10, 2091), expectedByte(84011, 1));
    for (uint32_t offset : {2092u, 4000u, 8000u, 8191u}) EXPECT_EQ(tbFetchByte(KPK, 1, 10, offset), TB_UNKNOWN) << offset;
}

TEST_F(TbCache, AFileCutAfterRegistrationAnswersNothingPastItsEnd) {
    writeKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(1);
    EXPECT_EQ(tbFetchByte(KPK, 0, 0, 300), expectedByte(300));
    ASSERT_EQ(truncate((dir / "kpk.nbw").c_str(), 3 * 8192 + 100), 0);
    EXPECT_EQ(tbFetchByte(KPK, 0, 3, 99), expectedByte(3 * 8192 + 99));
    EXPECT_EQ(tbFetchByte(KPK, 0, 3, 100), TB_UNKNOWN);
    EXPECT_EQ(tbFetchByte(KPK, 0, 3, 300), TB_UNKNOWN);
    // A chunk wholly past the end holds nothing; it is no failure of the file.
    EXPECT_EQ(tbFetchByte(KPK, 0, 6, 300), TB_UNKNOWN);
    EXPECT_EQ(tbCachedChunkBytes(KPK, 0, 6), 0);
    EXPECT_EQ(tbProbe(KPK, 0, 6 * 8192 + 300), TB_UNKNOWN);
    EXPECT_NE(registeredName(KPK, 0), nullptr);
}

TEST_F(TbCache, AnOddLastChunkOfASixteenBitFileHasNoLastHighByte) {
    // kppkpp: 1917741812 two-byte entries in one file; the file lacks its very last byte.
    const uint64_t length = 1917741812ull;
    const std::string name = dir / "kppkpp.nbw";
    makeSparseFile(name, 2 * length - 1);
    writeAt(name, 0, std::vector<uint8_t>(8192, 0x55));
    writeAt(name, 2 * length - 4, {0x34, 0x12, 0x78});  // entry length - 2, low byte of the last
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 6);
    memory.install(1);
    EXPECT_EQ(tbProbe(KPPKPP, 0, 0), 0x5555);
    EXPECT_EQ(tbProbe(KPPKPP, 0, length - 2), 0x1234);
    // The block held 0x55 bytes a moment ago: the missing high byte must not be one of them.
    EXPECT_EQ(tbProbe(KPPKPP, 1, length - 1), TB_UNKNOWN);
    uint32_t chunk = static_cast<uint32_t>((length - 1) >> 12);
    uint32_t offset = static_cast<uint32_t>((length - 1) & 0xfff) * 2;
    EXPECT_EQ(tbFetchByte(KPPKPP, 0, chunk, offset), 0x78);
    EXPECT_EQ(tbFetchByte(KPPKPP, 0, chunk, offset + 1), TB_UNKNOWN);
}

// ---- files that go away -------------------------------------------------------------------------

TEST_F(TbCache, ATableDeletedAfterRegistrationIsNotTriedAgain) {
    writeKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(4);
    ASSERT_EQ(unlink((dir / "kpk.nbb").c_str()), 0);
    EXPECT_EQ(tbFetchByte(KPK, 1, 0, 0), TB_UNKNOWN);
    EXPECT_EQ(registeredName(KPK, 1), nullptr);
    EXPECT_EQ(tbSideAvailable(KPK, 1), 0);
    // Back on disk, it still answers nothing until the next registration.
    writePatternFile(dir / "kpk.nbb", 84012, 1);
    EXPECT_EQ(tbFetchByte(KPK, 1, 0, 0), TB_UNKNOWN);
    EXPECT_EQ(tbFetchByte(KPK, 0, 0, 0), expectedByte(0));

    // A file already open keeps serving its other chunks after it is deleted.
    ASSERT_EQ(unlink((dir / "kpk.nbw").c_str()), 0);
    EXPECT_EQ(tbFetchByte(KPK, 0, 7, 10), expectedByte(7 * 8192 + 10));
    EXPECT_NE(registeredName(KPK, 0), nullptr);

    writePatternFile(dir / "kpk.nbw", 81664, 0);
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(4);
    EXPECT_EQ(tbFetchByte(KPK, 1, 0, 0), expectedByte(0, 1));
}

TEST_F(TbCache, ATableTurnedIntoAFifoOrDirectoryIsNotRead) {
    writeKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(4);
    ASSERT_EQ(unlink((dir / "kpk.nbw").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "kpk.nbw").c_str(), 0644), 0);
    ASSERT_EQ(unlink((dir / "kpk.nbb").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "kpk.nbb").c_str(), 0755), 0);
    // Neither waits for a writer nor reads a directory.
    EXPECT_EQ(tbFetchByte(KPK, 0, 0, 0), TB_UNKNOWN);
    EXPECT_EQ(tbFetchByte(KPK, 1, 0, 0), TB_UNKNOWN);
    EXPECT_EQ(registeredName(KPK, 0), nullptr);
    EXPECT_EQ(registeredName(KPK, 1), nullptr);
}

// Out of descriptors: the cache closes every table file and opens the one it needs again.
TEST_F(TbCache, RunningOutOfDescriptorsClosesTheTablesAndRetries) {
    const char* names[] = {"kpk", "knk", "kbk", "krk", "kqk"};
    const uint64_t lengths[5][2] = {{81664, 84012}, {26282, 28644}, {27243, 28644}, {27030, 28644}, {25629, 28644}};
    for (int t = 0; t < 5; ++t)
        for (int s = 0; s < 2; ++s)
            writePatternFile(dir / (std::string(names[t]) + (s ? ".nbb" : ".nbw")), lengths[t][s],
                             static_cast<uint32_t>(t * 2 + s));
    EXPECT_EXIT(
        {
            CacheMemory memory;
            if (tbInit(dir.path().c_str()) != 3) std::_Exit(2);
            memory.install(16);
            // Room for three more descriptors.
            int probe = open("/dev/null", O_RDONLY);
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(probe + 3);
            close(probe);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
            for (int round = 0; round < 3; ++round)
                for (int32_t id = 1; id <= 5; ++id)
                    for (int32_t side = 0; side < 2; ++side) {
                        uint32_t chunk = static_cast<uint32_t>(round);
                        int32_t salt = (id - 1) * 2 + side;  // names[] runs kpk..kqk as ids 1..5
                        if (tbFetchByte(id, side, chunk, 11) != expectedByte(chunk * 8192 + 11, static_cast<uint32_t>(salt)))
                            std::_Exit(4);
                        if (!registeredName(id, side)) std::_Exit(5);
                    }
            // Never more table files open than the limit leaves room for.
            int openFiles = 0;
            for (int32_t id = 1; id <= 5; ++id)
                for (int32_t side = 0; side < 2; ++side) openFiles += tbTables[id].file[side][0] != TB_NO_FILE;
            std::_Exit(openFiles <= 3 ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TbCache, AnExtentPastTheLastAnswersNothing) {
    writeKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(2);
    // kqqkqp has no files here: no buckets, no answer.
    EXPECT_EQ(tbFetchByte(KQQKQP, 0, 5u << 18, 0), TB_UNKNOWN);
    // A side without files answers nothing and changes nothing.
    EXPECT_EQ(tbFetchByte(KPPK, 0, 0, 0), TB_UNKNOWN);
    EXPECT_EQ(tbCacheBlocksFree(), 2u);
}

// ---- compressed files ---------------------------------------------------------------------------

// Every third block random, which the packer stores as it is; the others coded.
std::vector<uint8_t> mixedBytes(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> bytes = tableLikeBytes(size, seed);
    std::mt19937 random(seed + 1);
    for (uint64_t i = 0; i < size; ++i)
        if ((i / 8192) % 3 == 1) bytes[i] = static_cast<uint8_t>(random());
    return bytes;
}

class TbCompressed : public TbCache {
protected:
    // kpk with white to move packed, mixing coded and stored blocks; with black to move packed
    // from random bytes (every block stored as it is), or a plain file.
    void writeCompressedKpk(bool packBlack = false) {
        white = mixedBytes(81664, 1);
        tbpack::Stats stats;
        writeBytes(dir / "kpk.nbw.emd", packedBytes(white, {}, &stats));
        EXPECT_GT(stats.codedBlocks, 0);
        EXPECT_GT(stats.rawBlocks, 0);
        black = randomBytes(84012, 2);
        if (packBlack) {
            writeBytes(dir / "kpk.nbb.emd", packedBytes(black, {}, &stats));
            EXPECT_EQ(stats.codedBlocks, 0);
        } else {
            writeBytes(dir / "kpk.nbb", black);
        }
    }
    std::vector<uint8_t> white, black;
};

TEST_F(TbCompressed, EveryByteReadsBackFromCodedAndStoredBlocks) {
    writeCompressedKpk(true);
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    ASSERT_NE(tbTables[KPK].fileInfo[0][0], nullptr);
    ASSERT_NE(tbTables[KPK].fileInfo[1][0], nullptr);
    EXPECT_NE(decodeState, nullptr);
    memory.install(3);
    for (int32_t side = 0; side < 2; ++side) {
        const std::vector<uint8_t>& bytes = side == 0 ? white : black;
        for (uint64_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(tbFetchByte(KPK, side, static_cast<uint32_t>(i >> 13), i & 8191), static_cast<int8_t>(bytes[i]))
                << side << " " << i;
        uint32_t last = static_cast<uint32_t>((bytes.size() - 1) >> 13);
        EXPECT_EQ(tbCachedChunkBytes(KPK, side, last), static_cast<int32_t>(bytes.size() - last * 8192ull));
        EXPECT_EQ(tbFetchByte(KPK, side, last, static_cast<uint32_t>(bytes.size() - last * 8192ull)), TB_UNKNOWN);
        // No block past the last one.
        EXPECT_EQ(tbFetchByte(KPK, side, last + 1, 0), TB_UNKNOWN);
    }
}

TEST_F(TbCompressed, LongCodeWordsReadBackToo) {
    white = tableLikeBytes(81664, 9);
    tbpack::Options options;
    options.mainCode = tbpack::MainCode::LongCodes;
    writePacked(dir / "kpk.nbw.emd", white, options);
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(2);
    for (uint64_t i = 0; i < white.size(); i += 7)
        ASSERT_EQ(tbFetchByte(KPK, 0, static_cast<uint32_t>(i >> 13), i & 8191), static_cast<int8_t>(white[i])) << i;
}

TEST_F(TbCompressed, TheShortLastBlockShowsNoOldBytes) {
    writeCompressedKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(1);
    EXPECT_EQ(tbFetchByte(KPK, 1, 1, 8191), static_cast<int8_t>(black[2 * 8192 - 1]));
    // kpk with white to move ends in a block of 7936 bytes.
    EXPECT_EQ(tbFetchByte(KPK, 0, 9, 7935), static_cast<int8_t>(white[81663]));
    for (uint32_t offset : {7936u, 8000u, 8191u}) EXPECT_EQ(tbFetchByte(KPK, 0, 9, offset), TB_UNKNOWN) << offset;
}

TEST_F(TbCompressed, ABlockCutAfterRegistrationFailsAndDropsTheName) {
    writeCompressedKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(8);
    EXPECT_EQ(tbFetchByte(KPK, 0, 0, 3), static_cast<int8_t>(white[3]));
    // The file now ends inside block 5.
    TbFileInfo* info = tbTables[KPK].fileInfo[0][0];
    int64_t cut = (tbBlockOffset(info, 5) + tbBlockOffset(info, 6)) / 2;
    ASSERT_EQ(truncate((dir / "kpk.nbw.emd").c_str(), cut), 0);
    EXPECT_EQ(tbFetchByte(KPK, 0, 5, 3), TB_UNKNOWN);
    EXPECT_EQ(registeredName(KPK, 0), nullptr);
    EXPECT_EQ(tbCachedChunkBytes(KPK, 0, 5), -1);
    // The open file still serves the blocks it holds...
    EXPECT_EQ(tbFetchByte(KPK, 0, 2, 3), static_cast<int8_t>(white[2 * 8192 + 3]));
    // ...until the files are closed: then the extent has no name to open.
    tbResetCache();
    EXPECT_EQ(tbFetchByte(KPK, 0, 2, 3), TB_UNKNOWN);
    EXPECT_EQ(tbFetchByte(KPK, 1, 2, 3), static_cast<int8_t>(black[2 * 8192 + 3]));
}

// Damage to the blocks after registration: every fetch answers a byte or nothing, and a block
// that decodes without complaint has its full length.
TEST_F(TbCompressed, DamagedBlocksAnswerAByteOrNothing) {
    white = tableLikeBytes(81664, 3);
    std::vector<uint8_t> packed = packedBytes(white);
    const uint32_t header = packedHeaderSize(packed);
    writeBytes(dir / "kpk.nbw.emd", packed);
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(2);
    std::mt19937 random(11);
    int32_t failures = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<uint8_t> damaged = packed;
        int flips = 1 + static_cast<int>(random() % 8);
        for (int f = 0; f < flips; ++f) {
            size_t at = header + random() % (packed.size() - header);
            damaged[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        }
        writeBytes(dir / "kpk.nbw.emd", damaged);
        // A fresh registration of the side: the header is unchanged and reads as before.
        tbResetCache();
        ASSERT_EQ(tbRegisterSide(dir.path().c_str(), KPK, 0), 1);
        for (uint32_t chunk = 0; chunk < 10; ++chunk) {
            int32_t first = tbFetchByte(KPK, 0, chunk, 0);
            if (first == TB_UNKNOWN) {
                ++failures;
                if (!registeredName(KPK, 0)) {
                    ASSERT_EQ(tbRegisterSide(dir.path().c_str(), KPK, 0), 1);
                }
                continue;
            }
            int32_t bytes = tbCachedChunkBytes(KPK, 0, chunk);
            ASSERT_EQ(bytes, chunk == 9 ? 7936 : 8192);
            for (uint32_t offset = 0; offset < 8192; offset += 61) {
                int32_t b = tbFetchByte(KPK, 0, chunk, offset);
                ASSERT_TRUE(offset < static_cast<uint32_t>(bytes) ? (b >= -128 && b <= 127) : b == TB_UNKNOWN);
            }
        }
    }
    // Most damage shows: the test has seen refused blocks.
    EXPECT_GT(failures, 0);
}

TEST_F(TbCompressed, NoDecoderStateNoAnswer) {
    writeCompressedKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(2);
    TbDecodeState* state = decodeState;
    decodeState = nullptr;
    EXPECT_EQ(tbFetchByte(KPK, 0, 0, 0), TB_UNKNOWN);
    EXPECT_EQ(registeredName(KPK, 0), nullptr);
    decodeState = state;
    EXPECT_EQ(tbFetchByte(KPK, 1, 0, 0), static_cast<int8_t>(black[0]));
}

TEST_F(TbCompressed, DecodeInformationWithoutItsMagicIsABrokenInvariant) {
    writeCompressedKpk();
    CacheMemory memory;
    ASSERT_EQ(tbInit(dir.path().c_str()), 3);
    memory.install(2);
    EXPECT_EXIT(
        {
            tbTables[KPK].fileInfo[0][0]->magic = 0;
            tbFetchByte(KPK, 0, 0, 0);
        },
        ::testing::ExitedWithCode(33), "^assertion at line 902 failed\n$");
}

}  // namespace
