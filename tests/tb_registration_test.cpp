// Registration of table files: the five name forms and their order, directory lists, drives
// (through fake drive functions), the piece count, split sides with missing extents, files
// that are not regular files, long directories, and the "***" exits for broken files.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tb_file_fixture.h"

using namespace tbtest;

namespace {

constexpr int32_t KPK = 1;
constexpr int32_t KNK = 2;
constexpr int32_t KBK = 3;
constexpr int32_t KRK = 4;
constexpr int32_t KPKP = 6;
constexpr int32_t KNKN = 8;
constexpr int32_t KPPKP = 36;
constexpr int32_t KNNKNN = 146;
constexpr int32_t KRBKNP = 228;
constexpr int32_t KQQKQP = 265;

// Plain files of the catalogue's length (8-bit, so registration measures them).
void writeTable(const std::string& path, uint64_t length) { makeSparseFile(path, length); }

// Not a compressed file at all: its signature is wrong, so opening it fails with a read error.
void writeJunk(const std::string& path) { writeBytes(path, std::vector<uint8_t>(200, 'x')); }

class TbRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        startDir = here;
    }
    void TearDown() override {
        tbSetDriveFunctions(nullptr, nullptr);
        tbInit(nullptr);
        ASSERT_EQ(chdir(startDir.c_str()), 0);
    }
    std::string startDir;
    ScratchDir dir;
};

// ---- name forms ---------------------------------------------------------------------------------

TEST_F(TbRegistration, ThePlainNameWinsAndIsRecorded) {
    writeTable(dir / "kpk.nbw", 81664);
    writeJunk(dir / "kpk.nbw.emd");  // never opened: the plain form comes first
    writeTable(dir / "kpk.nbb", 84012);
    EXPECT_EQ(tbInit(dir.path().c_str()), 3);
    EXPECT_STREQ(registeredName(KPK, 0), (dir / "kpk.nbw").c_str());
    EXPECT_STREQ(registeredName(KPK, 1), (dir / "kpk.nbb").c_str());
    EXPECT_EQ(tbTables[KPK].fileInfo[0][0], nullptr);
    ASSERT_NE(tbTables[KPK].buckets[0], nullptr);
    for (int32_t b = 0; b < TB_BUCKETS; ++b) EXPECT_EQ(tbTables[KPK].buckets[0][b], nullptr);
    // Registration closes what it opened.
    EXPECT_EQ(tbTables[KPK].file[0][0], TB_NO_FILE);
    EXPECT_EQ(registeredName(KNK, 0), nullptr);
    EXPECT_EQ(tbTables[KNK].buckets[0], nullptr);
}

// Which compressed name is opened shows in the "***" line: each file here is junk.
TEST_F(TbRegistration, CompressedNamesAreTriedInTheirOrder) {
    struct Case {
        std::vector<std::string> files;
        std::string opened;  // empty: nothing is opened, registration ends normally
    } cases[] = {
        {{"kpk.nbw.emd"}, "kpk.nbw.emd"},
        {{"kpk_nbw.emd"}, "kpk_nbw.emd"},
        {{"kpk_nbw_emd"}, "kpk_nbw_emd"},
        {{"kpknbw.emd"}, "kpknbw.emd"},
        {{"kpk.nbb.emd"}, "kpk.nbb.emd"},
        {{"kpk_nbb_emd"}, "kpk_nbb_emd"},
        {{"kpknbb.emd"}, "kpknbb.emd"},
        {{"kpknbw.emd", "kpk_nbw_emd"}, "kpk_nbw_emd"},
        {{"kpknbw.emd", "kpk_nbw_emd", "kpk_nbw.emd"}, "kpk_nbw.emd"},
        {{"kpknbw.emd", "kpk_nbw_emd", "kpk_nbw.emd", "kpk.nbw.emd"}, "kpk.nbw.emd"},
        // Five pieces still take the short form; six do not.
        {{"kqqqknbw.emd"}, "kqqqknbw.emd"},
        {{"knnknnnbw.emd"}, ""},
        {{"knnknn_nbw.emd"}, "knnknn_nbw.emd"},
        // A split table has an extent digit and only the first two forms.
        {{"kqqkqp.0.nbw.emd"}, "kqqkqp.0.nbw.emd"},
        {{"kqqkqp_nbw.emd", "kqqkqp_nbw_emd", "kqqkqp.nbw.emd"}, ""},
        {{"kqqkqp.0.nbb.emd"}, "kqqkqp.0.nbb.emd"},
        // A symmetric table's black-to-move file is never looked for.
        {{"knkn.nbb.emd", "knkn_nbb.emd"}, ""},
    };
    for (const Case& c : cases) {
        ScratchDir here;
        std::string trace;
        for (const std::string& f : c.files) {
            writeJunk(here / f);
            trace += f + " ";
        }
        SCOPED_TRACE(trace);
        if (c.opened.empty()) {
            EXPECT_EQ(tbInit(here.path().c_str()), 0);
        } else {
            EXPECT_TB_EXIT(tbInit(here.path().c_str()), 1,
                           "^\\*\\*\\* Unable to read " + escapeRegex(here / c.opened) + " - read error\n$");
        }
    }
}

// ---- directory lists ----------------------------------------------------------------------------

TEST_F(TbRegistration, DirectoriesAreSearchedInOrderAndASideIsTakenFromTheFirst) {
    ScratchDir second;
    writeTable(dir / "kpk.nbw", 81664);
    writeTable(second / "kpk.nbb", 84012);
    writeTable(second / "knk.nbw", 26282);
    // Broken, but never looked at: kpk with white to move was found in the first directory.
    writeTable(second / "kpk.nbw", 81663);
    for (const char* separator : {";", ","}) {
        SCOPED_TRACE(separator);
        EXPECT_EQ(tbInit((dir.path() + separator + second.path()).c_str()), 3);
        EXPECT_STREQ(registeredName(KPK, 0), (dir / "kpk.nbw").c_str());
        EXPECT_STREQ(registeredName(KPK, 1), (second / "kpk.nbb").c_str());
        EXPECT_STREQ(registeredName(KNK, 0), (second / "knk.nbw").c_str());
    }
    // A directory with a slash at its end gets none added.
    EXPECT_EQ(tbInit((dir.path() + "/").c_str()), 3);
    EXPECT_STREQ(registeredName(KPK, 0), (dir / "kpk.nbw").c_str());
    // The largest table is kept across directories: the second's smaller one does not lower it.
    ScratchDir four;
    writeTable(four / "kpkp.nbw", 3863492);
    EXPECT_EQ(tbInit((four.path() + ";" + dir.path()).c_str()), 4);
}

TEST_F(TbRegistration, EmptyEntriesStandForTheCurrentDirectory) {
    ScratchDir other;
    writeTable(dir / "knk.nbw", 26282);
    writeTable(other / "kpk.nbw", 81664);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    struct Case {
        std::string list;
        bool current;  // knk.nbw from the current directory, under its bare name
        bool other;
    } cases[] = {
        {"", true, false},
        {other.path() + ";", true, true},
        {";" + other.path(), true, true},
        {other.path(), false, true},
        {other.path() + ",,", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.list + "\"");
        EXPECT_EQ(tbInit(c.list.c_str()), c.current || c.other ? 3 : 0);
        if (c.current) EXPECT_STREQ(registeredName(KNK, 0), "knk.nbw");
        else EXPECT_EQ(registeredName(KNK, 0), nullptr);
        EXPECT_EQ(registeredName(KPK, 0) != nullptr, c.other);
    }
    // No list: every earlier registration is dropped and nothing is looked for.
    EXPECT_EQ(tbInit(nullptr), 0);
    EXPECT_EQ(registeredName(KPK, 0), nullptr);
    EXPECT_EQ(registeredName(KNK, 0), nullptr);
    EXPECT_EQ(tbTables[KNK].buckets[0], nullptr);
    EXPECT_EQ(tbSideAvailable(KNK, 0), 0);
}

TEST_F(TbRegistration, ThePieceCountIsThatOfTheLargestTable) {
    struct Case {
        std::string file;
        uint64_t length;
        int32_t pieces;
        int32_t id;
    } cases[] = {
        {"kpk.nbb", 84012, 3, KPK},
        {"kpkp.nbb", 3863492, 4, KPKP},
        {"kppkp.nbw", 84219361, 5, KPPKP},
        {"knnknn.nbw", 1301488080, 6, KNNKNN},
    };
    EXPECT_EQ(tbInit(dir.path().c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir here;
        writeTable(here / c.file, c.length);
        EXPECT_EQ(tbInit(here.path().c_str()), c.pieces);
        EXPECT_EQ(tbSideAvailable(c.id, c.file.back() == 'b' ? 1 : 0), 1);
        EXPECT_EQ(tbSideAvailable(c.id, c.file.back() == 'b' ? 0 : 1), c.id == KNNKNN ? 1 : 0);
    }
}

TEST_F(TbRegistration, ASymmetricTableHasOnlyItsWhiteToMoveFile) {
    writeTable(dir / "knkn.nbw", 1603202);
    writeTable(dir / "knkn.nbb", 17);  // wrong length, never looked at
    EXPECT_EQ(tbInit(dir.path().c_str()), 4);
    EXPECT_NE(registeredName(KNKN, 0), nullptr);
    EXPECT_EQ(registeredName(KNKN, 1), nullptr);
    EXPECT_EQ(tbRegisterSide(dir.path().c_str(), KNKN, 1), 1);
    EXPECT_EQ(tbTables[KNKN].buckets[1], nullptr);
}

// ---- split sides --------------------------------------------------------------------------------

TEST_F(TbRegistration, ASplitSideStopsAtItsFirstMissingExtent) {
    ScratchDir more;
    makeSparseFile(dir / "kqqkqp.0.nbw", 1ull << 31);
    makeSparseFile(dir / "kqqkqp.1.nbw", 1ull << 31);
    makeSparseFile(dir / "kqqkqp.3.nbw", 7739363232ull - 3 * (1ull << 31));  // behind the gap
    makeSparseFile(dir / "kqqkqp.1.nbb", 1ull << 31);                        // no extent 0
    EXPECT_EQ(tbInit(dir.path().c_str()), 6);
    EXPECT_NE(registeredName(KQQKQP, 0, 0), nullptr);
    EXPECT_NE(registeredName(KQQKQP, 0, 1), nullptr);
    EXPECT_EQ(registeredName(KQQKQP, 0, 2), nullptr);
    EXPECT_EQ(registeredName(KQQKQP, 0, 3), nullptr);
    EXPECT_EQ(tbSideAvailable(KQQKQP, 1), 0);
    // Probes: the extents found answer, the missing one and the one behind the gap do not
    // (extent 3's file is there, marked, but was never registered).
    writeAt(dir / "kqqkqp.1.nbw", 0, {0x21});
    writeAt(dir / "kqqkqp.3.nbw", 0, {0x23});
    {
        CacheMemory memory(2);
        EXPECT_EQ(tbProbe(KQQKQP, 0, 5), 0);
        EXPECT_EQ(tbProbe(KQQKQP, 0, 1ull << 31), 0x21 + TB_SCORE_BIAS);
        EXPECT_EQ(tbProbe(KQQKQP, 0, 2ull << 31), TB_UNKNOWN);
        EXPECT_EQ(tbProbe(KQQKQP, 0, 3ull << 31), TB_UNKNOWN);
        EXPECT_EQ(tbTables[KQQKQP].file[0][3], TB_NO_FILE);
        EXPECT_NE(registeredName(KQQKQP, 0, 1), nullptr);
    }
    // Called again: the extents already there count, the missing one still ends the call.
    EXPECT_EQ(tbRegisterSide(dir.path().c_str(), KQQKQP, 0), 1);
    EXPECT_EQ(tbRegisterSide(dir.path().c_str(), KQQKQP, 1), 0);

    // A later directory fills the gap, and the side goes on there.
    makeSparseFile(more / "kqqkqp.2.nbw", 1ull << 31);
    makeSparseFile(more / "kqqkqp.3.nbw", 7739363232ull - 3 * (1ull << 31));
    EXPECT_EQ(tbInit((dir.path() + ";" + more.path()).c_str()), 6);
    EXPECT_STREQ(registeredName(KQQKQP, 0, 1), (dir / "kqqkqp.1.nbw").c_str());
    EXPECT_STREQ(registeredName(KQQKQP, 0, 2), (more / "kqqkqp.2.nbw").c_str());
    EXPECT_STREQ(registeredName(KQQKQP, 0, 3), (more / "kqqkqp.3.nbw").c_str());
}

TEST_F(TbRegistration, ExtentsTenToSixteenTakeLetters) {
    const char digits[] = "0123456789abcdefg";
    for (int e = 0; e < 17; ++e)
        makeSparseFile(dir / (std::string("krbknp.") + digits[e] + ".nbw"), e < 16 ? (1ull << 31) : 2 * 473119616ull);
    EXPECT_EQ(tbInit(dir.path().c_str()), 6);
    for (int e = 0; e < 17; ++e)
        EXPECT_STREQ(registeredName(KRBKNP, 0, e), (dir / (std::string("krbknp.") + digits[e] + ".nbw")).c_str());
    EXPECT_EQ(registeredName(KRBKNP, 0, 17), nullptr);
}

// ---- what is not a table file -------------------------------------------------------------------

TEST_F(TbRegistration, FifosDirectoriesAndDevicesAreNotTables) {
    ASSERT_EQ(mkfifo((dir / "kpk.nbw").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "kpk.nbb").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "knk.nbw").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "knk.nbb").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "kbk.nbw").c_str(), 0755), 0);
    writeTable(dir / "kbk_nbw_emd", 0);  // not a plain name: tried as compressed, and broken
    writeTable(dir / "krk.nbb", 28644);
    // The FIFO must not block registration (no writer ever comes), the device must not be
    // read, and the name after the directory is tried.
    EXPECT_TB_EXIT(tbInit(dir.path().c_str()), 1,
                   "^\\*\\*\\* Unable to read " + escapeRegex(dir / "kbk_nbw_emd") + " - read error\n$");
    ASSERT_EQ(unlink((dir / "kbk_nbw_emd").c_str()), 0);
    EXPECT_EQ(tbInit(dir.path().c_str()), 3);
    for (int32_t id : {KPK, KNK, KBK})
        for (int32_t side = 0; side < 2; ++side) EXPECT_EQ(registeredName(id, side), nullptr) << id << side;
    EXPECT_NE(registeredName(KRK, 1), nullptr);
}

TEST_F(TbRegistration, LongDirectoriesAreHarmless) {
    writeTable(dir / "kpk.nbw", 81664);
    // 5000 characters that name nothing, then a real directory.
    std::string list = "/" + std::string(4999, 'd') + ";" + dir.path();
    EXPECT_EQ(tbInit(list.c_str()), 3);
    EXPECT_STREQ(registeredName(KPK, 0), (dir / "kpk.nbw").c_str());

    // A real directory of some 3000 characters, far past any fixed buffer of 1024.
    std::string deep = dir.path();
    for (int level = 0; level < 15; ++level) {
        deep += "/" + std::string(200, static_cast<char>('a' + level));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    writeTable(deep + "/knk.nbb", 28644);
    EXPECT_EQ(tbInit(deep.c_str()), 3);
    EXPECT_STREQ(registeredName(KNK, 1), (deep + "/knk.nbb").c_str());
    EXPECT_GT(std::strlen(registeredName(KNK, 1)), 3000u);
}

// ---- drives -------------------------------------------------------------------------------------

struct FakeDrives {
    static uint32_t mask;
    static TbDriveProbe answer[26];
    static int32_t probes[26];
    static void reset(uint32_t driveMask) {
        mask = driveMask;
        for (int d = 0; d < 26; ++d) {
            answer[d] = TbDriveProbe::usable;
            probes[d] = 0;
        }
        tbSetDriveFunctions([] { return mask; },
                            [](char letter) {
                                int d = (letter | 0x20) - 'a';
                                ++probes[d];
                                return answer[d];
                            });
    }
};
uint32_t FakeDrives::mask;
TbDriveProbe FakeDrives::answer[26];
int32_t FakeDrives::probes[26];

constexpr uint32_t driveBit(char letter) { return uint32_t{1} << (letter - 'a'); }

TEST_F(TbRegistration, DrivesThatAreAbsentOrNotReadyAreLeftAlone) {
    // "C:/tb" is a directory named "C:" on Linux: the fake drives decide what happens to it.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir("C:", 0755), 0);
    ASSERT_EQ(mkdir("C:/tb", 0755), 0);
    ASSERT_EQ(symlink("C:", "c:"), 0);
    writeTable(dir / "C:/tb/kpk.nbw", 81664);
    writeTable(dir / "C:/tb/krk.nbb", 28644);

    struct Case {
        const char* list;
        uint32_t mask;
        TbDriveProbe cDrive;
        int32_t pieces;
        int32_t cProbes;
    } cases[] = {
        {"C:/tb", driveBit('c'), TbDriveProbe::usable, 3, 1},
        {"c:/tb", driveBit('c'), TbDriveProbe::usable, 3, 1},
        {"C:/tb", 0, TbDriveProbe::usable, 3, 1},           // no mask: every drive is probed
        {"C:/tb", driveBit('c'), TbDriveProbe::failed, 3, 1},  // another failure: still searched
        {"C:/tb", driveBit('d'), TbDriveProbe::usable, 0, 0},  // absent: not even probed
        {"C:/tb", driveBit('c'), TbDriveProbe::notReady, 0, 1},
        {"C:/tb;c:/tb;C:/other", driveBit('c'), TbDriveProbe::notReady, 0, 1},
        {"C:/tb;c:/tb", 0, TbDriveProbe::usable, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        FakeDrives::reset(c.mask);
        FakeDrives::answer['c' - 'a'] = c.cDrive;
        EXPECT_EQ(tbInit(c.list), c.pieces);
        EXPECT_EQ(FakeDrives::probes['c' - 'a'], c.cProbes);
        // Once per registration: the next one asks again.
        EXPECT_EQ(tbInit(c.list), c.pieces);
        EXPECT_EQ(FakeDrives::probes['c' - 'a'], 2 * c.cProbes);
    }

    // Directories without a drive letter are never checked.
    FakeDrives::reset(0);
    EXPECT_EQ(tbInit((dir.path() + "/C:/tb;C:/tb/../tb").c_str()), 3);
    int32_t total = 0;
    for (int d = 0; d < 26; ++d) total += FakeDrives::probes[d];
    EXPECT_EQ(total, 1);

    // The platform's own functions: no drives, so "C:/tb" is just a directory.
    tbSetDriveFunctions(nullptr, nullptr);
    EXPECT_EQ(tbDriveMask(), 0u);
    EXPECT_EQ(tbInit("C:/tb"), 3);
    EXPECT_STREQ(registeredName(KPK, 0), "C:/tb/kpk.nbw");
}

// ---- broken files -------------------------------------------------------------------------------

TEST_F(TbRegistration, APlainFileOfTheWrongLengthEndsTheProcess) {
    struct Case {
        const char* file;
        uint64_t size;
        const char* numbers;
    } cases[] = {
        {"kpk.nbw", 81663, "81664 81664 81663"},
        {"kpk.nbb", 84013, "84012 84012 84013"},
        {"kpk.nbw", 0, "81664 81664 0"},
        {"knnknn.nbw", 1301488081, "1301488080 1301488080 1301488081"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir here;
        makeSparseFile(here / c.file, c.size);
        EXPECT_TB_EXIT(tbInit(here.path().c_str()), 1,
                       "^\\*\\*\\* " + escapeRegex(here / c.file) + " corrupted " + c.numbers + "\n$");
    }
}

TEST_F(TbRegistration, LengthsOfSplitSidesAreFullExtentsOrTheRest) {
    // kqqkqp (8-bit): extents of 2^31 entries, the rest 1296912288; krbknp (16-bit): 2^30 and
    // 473119616.
    tbCheckLength(KQQKQP, 0, 1ull << 31, "x");
    tbCheckLength(KQQKQP, 0, 1296912288, "x");
    tbCheckLength(KRBKNP, 0, 1ull << 30, "y");
    tbCheckLength(KRBKNP, 0, 473119616, "y");
    tbCheckLength(KPK, 1, 84012, "z");
    EXPECT_TB_EXIT(tbCheckLength(KQQKQP, 0, 5, "x"), 1, "^\\*\\*\\* x corrupted 2147483648 1296912288 5\n$");
    EXPECT_TB_EXIT(tbCheckLength(KRBKNP, 0, 1ull << 31, "y"), 1,
                   "^\\*\\*\\* y corrupted 1073741824 473119616 2147483648\n$");
    EXPECT_TB_EXIT(tbCheckLength(KPK, 1, 84011, "z"), 1, "^\\*\\*\\* z corrupted 84012 84012 84011\n$");
}

// ---- compressed files ---------------------------------------------------------------------------

TEST_F(TbRegistration, CompressedFilesRegisterUnderEveryForm) {
    const std::vector<uint8_t> white = tableLikeBytes(81664, 4);
    const std::vector<uint8_t> black = tableLikeBytes(84012, 5);
    const std::vector<uint8_t> packedWhite = packedBytes(white);
    const std::vector<uint8_t> packedBlack = packedBytes(black);
    struct Case {
        const char* name;
        int32_t side;
    } cases[] = {
        {"kpk.nbw.emd", 0}, {"kpk_nbw.emd", 0}, {"kpk_nbw_emd", 0}, {"kpknbw.emd", 0},
        {"kpk.nbb.emd", 1}, {"kpk_nbb.emd", 1}, {"kpk_nbb_emd", 1}, {"kpknbb.emd", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir here;
        writeBytes(here / c.name, c.side == 0 ? packedWhite : packedBlack);
        int32_t before = compressedFiles;
        ASSERT_EQ(tbInit(here.path().c_str()), 3);
        EXPECT_EQ(compressedFiles, before + 1);
        EXPECT_NE(decodeState, nullptr);
        EXPECT_STREQ(registeredName(KPK, c.side), (here / c.name).c_str());
        EXPECT_EQ(registeredName(KPK, 1 - c.side), nullptr);
        const TbFileInfo* info = tbTables[KPK].fileInfo[c.side][0];
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->blockSize, 8192);
        CacheMemory memory(2);
        const std::vector<uint8_t>& bytes = c.side == 0 ? white : black;
        for (uint64_t i : {uint64_t{0}, uint64_t{40000}, uint64_t{bytes.size() - 1}})
            EXPECT_EQ(tbFetchByte(KPK, c.side, static_cast<uint32_t>(i >> 13), i & 8191), static_cast<int8_t>(bytes[i]));
    }
}

TEST_F(TbRegistration, APlainAndACompressedSideOfDifferentTables) {
    writeTable(dir / "kpk.nbw", 81664);
    writeBytes(dir / "krk.nbb.emd", packedBytes(tableLikeBytes(28644, 6)));
    EXPECT_EQ(tbInit(dir.path().c_str()), 3);
    EXPECT_NE(registeredName(KPK, 0), nullptr);
    EXPECT_EQ(registeredName(KPK, 1), nullptr);
    EXPECT_EQ(registeredName(KRK, 0), nullptr);
    EXPECT_NE(registeredName(KRK, 1), nullptr);
    EXPECT_EQ(tbTables[KPK].fileInfo[0][0], nullptr);
    EXPECT_NE(tbTables[KRK].fileInfo[1][0], nullptr);
    EXPECT_NE(tbTables[KRK].buckets[1], nullptr);
    EXPECT_EQ(tbTables[KRK].buckets[0], nullptr);
}

TEST_F(TbRegistration, AFifoBeforeACompressedFileIsPassedOver) {
    ASSERT_EQ(mkfifo((dir / "kpk.nbw").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "kpk.nbw.emd").c_str()), 0);
    writeBytes(dir / "kpk_nbw.emd", packedBytes(tableLikeBytes(81664, 7)));
    EXPECT_EQ(tbInit(dir.path().c_str()), 3);
    EXPECT_STREQ(registeredName(KPK, 0), (dir / "kpk_nbw.emd").c_str());
}

TEST_F(TbRegistration, ABrokenCompressedFileEndsTheProcess) {
    const std::vector<uint8_t> white = tableLikeBytes(81664, 8);
    const std::vector<uint8_t> packed = packedBytes(white);
    std::vector<uint8_t> badCrc = packed;
    badCrc[packedHeaderSize(badCrc) - 1] ^= 0x01;
    std::vector<uint8_t> cutShort(packed.begin(), packed.begin() + 70);
    tbpack::Options halfBlocks;
    halfBlocks.log2BlockSize = 12;
    struct Case {
        std::vector<uint8_t> file;
        std::string message;  // after the name
    } cases[] = {
        {badCrc, "Unable to read NAME - file broken"},
        {cutShort, "Unable to read NAME - read error"},
        {packedBytes(white, halfBlocks), "NAME: Unsupported block size 4096"},
        {packedBytes(std::vector<uint8_t>(white.begin(), white.end() - 1)), "NAME corrupted 81664 81664 81663"},
        {packedBytes(std::vector<uint8_t>(81664 + 8192, 3)), "NAME corrupted 81664 81664 89856"},
    };
    int32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchDir here;
        std::string name = here / (++n % 2 ? "kpk.nbw.emd" : "kpk_nbw_emd");
        writeBytes(name, c.file);
        std::string message = c.message;
        message.replace(message.find("NAME"), 4, name);
        EXPECT_TB_EXIT(tbInit(here.path().c_str()), 1, "^\\*\\*\\* " + escapeRegex(message) + "\n$");
    }
}

// ---- re-registration ----------------------------------------------------------------------------

TEST_F(TbRegistration, EveryRegistrationStartsOver) {
    ScratchDir other;
    writeTable(dir / "kpk.nbw", 81664);
    writeTable(other / "knk.nbb", 28644);
    EXPECT_EQ(tbInit(dir.path().c_str()), 3);
    EXPECT_NE(tbTables[KPK].buckets[0], nullptr);
    EXPECT_EQ(tbInit(other.path().c_str()), 3);
    EXPECT_EQ(registeredName(KPK, 0), nullptr);
    EXPECT_EQ(tbTables[KPK].buckets[0], nullptr);
    EXPECT_EQ(tbSideAvailable(KPK, 0), 0);
    EXPECT_EQ(tbSideAvailable(KNK, 1), 1);
}

// ---- the tbprobe tool ---------------------------------------------------------------------------

// What the probe must answer for an 8-bit entry.
std::string answerOf(int8_t entry) {
    if (entry == 127) return "no answer";
    if (entry == 0) return "draw";
    if (entry == -128) return "mate 127";
    if (entry == -127) return "mated 127";
    if (entry > 0) return "mate " + std::to_string(127 - entry);
    return "mated " + std::to_string(127 + entry);
}

// "<answer>  table <name> side <s>[ (colours exchanged)] index <i>[ (past the end)] file <path>"
struct ToolLine {
    std::string answer, table, file;
    int32_t side = -1;
    int64_t index = -1;
    bool exchanged = false, pastEnd = false;
};

bool parseToolLine(const std::string& line, ToolLine* out) {
    size_t at = line.find("  table ");
    if (at == std::string::npos) return false;
    out->answer = line.substr(0, at);
    std::istringstream rest(line.substr(at + 8));
    std::string word;
    if (!(rest >> out->table >> word) || word != "side" || !(rest >> out->side >> word)) return false;
    if (word == "(colours") {
        out->exchanged = true;
        if (!(rest >> word) || word != "exchanged)" || !(rest >> word)) return false;
    }
    if (word != "index" || !(rest >> out->index >> word)) return false;
    if (word == "(past") {
        out->pastEnd = true;
        if (!(rest >> word >> word) || word != "end)" || !(rest >> word)) return false;
    }
    if (word != "file") return false;
    std::getline(rest >> std::ws, out->file);
    return !out->file.empty();
}

std::string runTool(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST_F(TbRegistration, TheProbeToolAnswersFromTheFileItNames) {
    const std::string tool = std::string(BUILD_DIR) + "/tbprobe";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "tbprobe is not built";
    // Patterned entries: the answer follows from the byte at the index the tool names.
    std::map<std::string, std::vector<uint8_t>> files;
    files[dir / "krk.nbw"] = patternBytes(27030, 1);
    files[dir / "krk.nbb"] = patternBytes(28644, 2);
    files[dir / "kpkp.nbw"] = patternBytes(3863492, 3);
    files[dir / "kpkp.nbb"] = patternBytes(3863492, 4);
    for (const auto& [name, bytes] : files) writeBytes(name, bytes);
    files[dir / "kpk.nbb.emd"] = tableLikeBytes(84012, 5);
    writeBytes(dir / "kpk.nbb.emd", packedBytes(files[dir / "kpk.nbb.emd"]));

    const std::vector<std::string> fens = {
        "8/8/8/4k3/8/8/8/KR6 w - - 0 1",       "8/8/8/4k3/8/8/8/KR6 b - - 0 1",
        "kr6/8/8/8/8/8/8/4K3 w - - 0 1",       "kr6/8/8/8/8/8/8/4K3 b - - 0 1",
        "8/8/3k4/8/8/8/4P3/4K3 b - - 0 1",     "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
        "4k3/8/8/3pP3/8/8/8/4K3 w - - 0 1",    "4k3/8/8/3p4/8/8/4P3/4K3 w - d6 0 1",
        "4k3/8/8/3p4/8/8/4P3/4K3 w - - 0 1",   "4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1",
        "4k3/8/8/8/3pP3/8/8/4K3 b - - 0 1",    "8/8/3k4/8/8/8/4P3/4K3 w - - 0 1",
        "8/8/8/8/8/8/1Q6/K1k5 w - - 0 1",      "not a position",
    };
    std::string input;
    for (const std::string& fen : fens) input += fen + "\n";
    writeBytes(dir / "fens.txt", std::vector<uint8_t>(input.begin(), input.end()));
    std::string out = runTool(tool + " '" + dir.path() + "' < '" + (dir / "fens.txt") + "' 2>/dev/null");

    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), fens.size()) << out;
    std::vector<int64_t> indexes(fens.size(), -1);
    for (size_t i = 0; i < fens.size(); ++i) {
        SCOPED_TRACE(fens[i] + " -> " + lines[i]);
        if (i + 2 == fens.size()) {  // kqk has never been registered in this process
            EXPECT_EQ(lines[i], "no answer  no table registered for this material");
            continue;
        }
        if (i + 1 == fens.size()) {
            EXPECT_EQ(lines[i], "bad fen: not a position");
            continue;
        }
        ToolLine m;
        ASSERT_TRUE(parseToolLine(lines[i], &m));
        indexes[i] = m.index;
        std::string file = m.file;
        if (file == "none") {  // kpk with white to move has no file here
            EXPECT_EQ(m.answer, "no answer");
            EXPECT_EQ(fens[i], "8/8/3k4/8/8/8/4P3/4K3 w - - 0 1");
            continue;
        }
        ASSERT_TRUE(files.count(file)) << file;
        const std::vector<uint8_t>& bytes = files[file];
        ASSERT_LT(static_cast<uint64_t>(indexes[i]), bytes.size());
        EXPECT_FALSE(m.pastEnd);
        EXPECT_EQ(m.answer, answerOf(static_cast<int8_t>(bytes[static_cast<size_t>(indexes[i])])));
        // Black's rook: krk with the colours exchanged, white to move is the table's side 1.
        if (m.table == "krk") {
            EXPECT_EQ(m.exchanged, i == 2 || i == 3);
            if (i == 2 || i == 3) {
                EXPECT_EQ(m.side, i == 2 ? 1 : 0);
            }
        }
    }
    // The en-passant square counts only where a pawn of the side to move can take there; the
    // index then lies in the table's en-passant region, behind the 3838208 others.
    EXPECT_NE(indexes[5], indexes[6]);
    EXPECT_GE(indexes[5], 3838208);
    EXPECT_EQ(indexes[7], indexes[8]);
    EXPECT_NE(indexes[9], indexes[10]);
    EXPECT_GE(indexes[9], 3838208);

    // One position on the command line: the same line.
    EXPECT_EQ(runTool(tool + " '" + dir.path() + "' '" + fens[0] + "' 2>/dev/null"), lines[0] + "\n");
}

// ---- the open-file limit ------------------------------------------------------------------------

TEST(TbPlatform, TheSoftOpenFileLimitIsRaisedToTheHardOne) {
    EXPECT_EXIT(
        {
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 64) std::_Exit(0);  // nothing to raise
            limit.rlim_cur = 64;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
            uint64_t now = tbRaiseOpenFileLimit();
            getrlimit(RLIMIT_NOFILE, &limit);
            bool raised = limit.rlim_cur == limit.rlim_max &&
                          now == (limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur);
            std::_Exit(raised ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
