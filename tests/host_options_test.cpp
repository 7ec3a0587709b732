// The host's UCI options: the announcement, "setoption" (malformed lines, names in any case,
// spin values kept within their ranges, joined values), the settings handed to the engine, the
// playing-strength bands, the hash sizing, tablebase and book changes.
//
// The rest of the host is replaced by stand-ins below and the engine module by a fake that
// records every entry called; the host's own engine core is the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hash.h"
#include "engine/options.h"
#include "host/host.h"
#include "tests/support/test_support.h"

// ---- stand-ins for the rest of the host --------------------------------------------------------

static std::vector<std::string> output;
static std::vector<std::string> events;  // engine entries, worker posts and host steps in order
static int32_t stopRequests = 0;

void printLine(const char* format, ...) {
    char text[OUTPUT_LINE_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    output.emplace_back(text);
}
void printError(const char* what, const char* detail) { printLine("info string Error (%s): %s", what, detail); }
void assertFailed(const char* file, int line) {
    std::fprintf(stderr, "host assertion %s:%d\n", file, line);
    std::abort();
}
void requestStop() {
    ++stopRequests;
    events.emplace_back("stop");
}
void postWorkerCommand(const char* format, ...) {
    char text[COMMAND_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // What a running search could still see when the worker goes idle.
    const OptionEntry* multiPv = findOption("MultiPV");
    events.emplace_back(std::string("post ") + text + " MultiPV=" + multiPv->value);
}
bool engineStarted = false;
// The settings part of the engine start, as startEngineWorker runs it.
void ensureEngineStarted(const char*) {
    if (engineStarted) return;
    events.emplace_back("engine start");
    applyAllOptions();
    engineStarted = true;
}
EngineEntries engineEntries = {};
char threadsDefault[16] = "6";
char threadsRange[32] = "min 1 max 6";
std::atomic<int32_t> tbHits{0};

static int32_t tbPiecesFound = 0;
static std::vector<std::string> tbPaths;
static std::vector<uint32_t> tbCacheSizes;
int32_t tbInit(const char* pathList) {
    tbPaths.emplace_back(pathList);
    events.emplace_back(std::string("tbInit ") + pathList);
    return tbPiecesFound;
}
void tbSetCache(uint8_t* memory, uint32_t bytes) {
    EXPECT_NE(memory, nullptr);
    tbCacheSizes.push_back(bytes);
    events.emplace_back("tbSetCache " + std::to_string(bytes));
}

BookFile bookFile = {nullptr, 0};
LearningState learningState = {};
static std::vector<std::string> booksOpened;
static int32_t learningResets = 0;
void openBook(BookFile* book, const char* path, bool learning) {
    booksOpened.emplace_back(std::string(path) + (learning ? " learning" : ""));
    if (book->file) std::fclose(book->file);
    book->file = std::fopen(path, "rb");
}
void resetLearning(LearningState* state) {
    ++learningResets;
    state->side = 0;
    state->count = 0;
}

// ---- the fake engine module ------------------------------------------------------------------------

namespace {

EngineOptions lastSettings;
int32_t settingsCount = 0;
std::vector<std::pair<int64_t, int32_t>> starts;  // hash bytes (as unsigned 32 bits), piece limit
int32_t freeHashCount = 0;

// Defaults of the module: one field differs from the host's own copy, so that the fetch shows.
const EngineOptions MODULE_DEFAULTS = [] {
    EngineOptions o = defaultOptions;
    o.option07 = 77;
    return o;
}();

void fakeSetOptions(const EngineOptions* opts) {
    lastSettings = *opts;
    ++settingsCount;
}
void fakeGetDefaultOptions(EngineOptions* out) { *out = MODULE_DEFAULTS; }
void fakeClearHash() {}
int32_t fakeStart(int32_t hashBytes, int32_t tbPieceLimit) {
    int64_t bytes = static_cast<uint32_t>(hashBytes);
    starts.emplace_back(bytes, tbPieceLimit);
    events.emplace_back("start " + std::to_string(bytes) + " " + std::to_string(tbPieceLimit));
    return hashBytes;
}
void fakeFreeHash() {
    ++freeHashCount;
    events.emplace_back("freeHash");
}
int32_t fakeSetPosition(const char* fen) {
    events.emplace_back(std::string("setPosition ") + fen);
    GameRecord game;
    return parseFenInto(&game, fen) == 0 ? 0 : -1;
}
int32_t fakePlayMove(Move move, char promotion) {
    events.emplace_back("playMove " + std::to_string(move) + " '" + promotion + "'");
    return 0;
}

// The memory the trial may have: requests above the limit fail, and every request is kept.
int64_t memoryLimit = 0;
std::vector<uint64_t> hashRequests;
void* limitedAlloc(uint64_t bytes) {
    hashRequests.push_back(bytes);
    if (memoryLimit > 0 && bytes > static_cast<uint64_t>(memoryLimit)) return nullptr;
    return allocHashMemory(bytes);
}

constexpr int64_t MB = 1 << 20;

// Runs a line through the handler as the command loop would (runs of spaces separate tokens).
bool runLine(const std::string& line) {
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    std::vector<char*> tokens;
    char* save = nullptr;
    for (char* t = strtok_r(copy.data(), " ", &save); t; t = strtok_r(nullptr, " ", &save)) tokens.push_back(t);
    if (tokens.empty()) return true;
    if (std::strcmp(tokens[0], "position") == 0)
        return cmdPosition(line.c_str(), tokens.data(), static_cast<int32_t>(tokens.size()));
    return cmdSetOption(line.c_str(), tokens.data(), static_cast<int32_t>(tokens.size()));
}

std::string valueOf(const char* name) { return findOption(name)->value; }

std::string describeHost() {
    std::string s;
    for (int32_t sq = 0; sq < 128; ++sq)
        if (onBoard(sq)) {
            const PieceRecord* p = cellAt(hostPosition.pg, sq);
            s += p->type == EMPTY_TYPE ? '.' : static_cast<char>(p->letter);
        }
    return s + (hostPosition.side > 0 ? " w " : " b ") + std::to_string(hostPosition.key);
}

class HostOptions : public ::testing::Test {
protected:
    void SetUp() override {
        initCoreOnce();
        engineEntries.setOptions = fakeSetOptions;
        engineEntries.getDefaultOptions = fakeGetDefaultOptions;
        engineEntries.clearHash = fakeClearHash;
        engineEntries.start = fakeStart;
        engineEntries.freeHash = fakeFreeHash;
        engineEntries.setPosition = fakeSetPosition;
        engineEntries.playMove = fakePlayMove;
        engineStarted = false;
        tbPieceCount = 0;
        tbPiecesFound = 0;
        memoryLimit = 0;
        hashAllocHook = limitedAlloc;
        if (bookFile.file) std::fclose(bookFile.file);
        bookFile.file = nullptr;
        initOptionValues();
        // The last good position is the start position with no moves.
        applyFenPosition(START_FEN);
        clearRecords();
    }
    void TearDown() override { hashAllocHook = allocHashMemory; }
    static void clearRecords() {
        output.clear();
        events.clear();
        stopRequests = 0;
        settingsCount = 0;
        starts.clear();
        freeHashCount = 0;
        hashRequests.clear();
        tbPaths.clear();
        tbCacheSizes.clear();
        booksOpened.clear();
        learningResets = 0;
    }
    // The engine start with small tables (no book file is found), records cleared.
    static void startEngine() {
        setOptionValue("Hash", "4");
        setOptionValue("NalimovCache", "1");
        ensureEngineStarted("isready");
        clearRecords();
    }
};

// ---- announcement ----------------------------------------------------------------------------------

TEST_F(HostOptions, UciAnnouncesEveryOptionWithItsCurrentValue) {
    printOptions();
    const std::vector<std::string> expected = {
        "option name Hash type spin default 16 min 4 max 4095",
        "option name Ponder type check default false",
        "option name OwnBook type check default true",
        "option name Book_file type string default cx13.bin",
        "option name Book_selectivity type spin default 15 min 0 max 30",
        "option name Book_learning type check default true",
        "option name MultiPV type spin default 1 min 1 max 50",
        "option name Contempt type spin default 0 min -500 max 500",
        "option name Use_tablebases type check default true",
        "option name NalimovPath type string default C:\\TBs",
        "option name NalimovCache type spin default 32 min 1 max 256",
        "option name UCI_LimitStrength type check default false",
        "option name UCI_ELO type spin default 3000 min 1200 max 3000",
        "option name Clear_hash type check default false",
        "option name Threads type spin default 6 min 1 max 6",
    };
    EXPECT_EQ(output, expected);

    runLine("setoption name MultiPV value 4");
    output.clear();
    printOptions();
    EXPECT_EQ(output[6], "option name MultiPV type spin default 4 min 1 max 50");
}

// ---- the handler -----------------------------------------------------------------------------------

TEST_F(HostOptions, MalformedSetOptionPrintsAnErrorAndGoesOn) {
    const char* lines[] = {
        "setoption name Hash",
        "setoption Hash value 64",
        "setoption name Hash val 64",
        "setoption name Hash 64 value",
        "setoption NAME Hash value 64",
        "setoption name Hash VALUE 64",
        "setoption name UCI LimitStrength value true",
    };
    for (const char* line : lines) {
        output.clear();
        EXPECT_TRUE(runLine(line)) << line;
        ASSERT_EQ(output.size(), 1u) << line;
        EXPECT_EQ(output[0], std::string("info string Error (Malformed setoption): ") + line);
        EXPECT_EQ(valueOf("Hash"), "16");
    }
    EXPECT_FALSE(engineStarted);
    EXPECT_TRUE(starts.empty());
    // The next well-formed line is handled as usual.
    EXPECT_TRUE(runLine("setoption name Hash value 8"));
    EXPECT_EQ(valueOf("Hash"), "8");
}

TEST_F(HostOptions, NamesIgnoreCaseAndUnknownNamesAreIgnoredSilently) {
    startEngine();
    for (const char* name : {"hash", "HASH", "hAsH"}) {
        EXPECT_TRUE(runLine(std::string("setoption name ") + name + " value 8"));
        EXPECT_EQ(valueOf("Hash"), "8");
    }
    EXPECT_EQ(starts.size(), 1u);  // only the first of the three changed the size
    EXPECT_EQ(starts.back().first, 8 * MB);
    EXPECT_TRUE(output.empty());

    clearRecords();
    EXPECT_TRUE(runLine("setoption name Hashes value 3"));
    EXPECT_TRUE(output.empty());
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(valueOf("Hash"), "8");
    EXPECT_EQ(findOption("hashes"), nullptr);
    EXPECT_EQ(findOption("uci_elo"), findOption("UCI_ELO"));
}

// Threads outside its range and MultiPV 0 included: every spin option keeps a value it
// announces, whatever the text.
TEST_F(HostOptions, SpinValuesAreClampedToTheirAnnouncedRange) {
    startEngine();
    memoryLimit = 6 * MB;  // the largest hash is not allocated here
    const struct {
        const char* name;
        const char* value;
        const char* stored;
    } cases[] = {
        {"Hash", "2", "4"},
        {"Hash", "-5", "4"},
        {"Hash", "abc", "4"},
        {"Hash", "99999", "4095"},
        {"Hash", "99999999999999999999", "4095"},
        {"Hash", "12abc", "12"},
        {"MultiPV", "0", "1"},
        {"MultiPV", "-3", "1"},
        {"MultiPV", "51", "50"},
        {"MultiPV", "+7", "7"},
        {"Contempt", "-1000", "-500"},
        {"Contempt", "1000", "500"},
        {"Contempt", "-20", "-20"},
        {"Threads", "0", "1"},
        {"Threads", "-1", "1"},
        {"Threads", "7", "6"},
        {"Threads", "4000000000", "6"},
        {"NalimovCache", "5000", "256"},
        {"NalimovCache", "0", "1"},
        {"UCI_ELO", "100", "1200"},
        {"UCI_ELO", "5000", "3000"},
        {"Book_selectivity", "31", "30"},
        {"Book_selectivity", "-1", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(runLine(std::string("setoption name ") + c.name + " value " + c.value));
        EXPECT_EQ(valueOf(c.name), c.stored) << c.name << " " << c.value;
    }
    runLine("setoption name Threads value 0");
    EXPECT_EQ(lastSettings.threadCount, 1);
    runLine("setoption name Threads value 99");
    EXPECT_EQ(lastSettings.threadCount, 6);
}

TEST_F(HostOptions, ValueIsTheRestOfTheLineJoinedAndCut) {
    startEngine();
    runLine("setoption name NalimovPath value C:\\TB one;D:\\TB");
    EXPECT_EQ(valueOf("NalimovPath"), "C:\\TB one;D:\\TB");
    runLine("setoption name Book_file value   spaced    out  ");
    EXPECT_EQ(valueOf("Book_file"), "spaced out");
    runLine("setoption name NalimovPath value");
    EXPECT_EQ(valueOf("NalimovPath"), "");

    runLine("setoption name NalimovPath value " + std::string(600, 'x'));
    EXPECT_EQ(valueOf("NalimovPath"), std::string(OPTION_VALUE_MAX, 'x'));
    std::string many;
    for (int i = 0; i < 300; ++i) many += " ab";
    runLine("setoption name NalimovPath value" + many);
    std::string stored = valueOf("NalimovPath");
    EXPECT_EQ(stored.size(), static_cast<size_t>(OPTION_VALUE_MAX));
    EXPECT_EQ(stored.substr(0, 8), "ab ab ab");
}

// A search running when the option arrives is stopped and awaited before any value changes.
TEST_F(HostOptions, ValuesChangeOnlyOnceTheWorkerIsIdle) {
    startEngine();
    runLine("setoption name MultiPV value 9");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "stop");
    EXPECT_EQ(events[1], "post waitforidle MultiPV=1");
    EXPECT_EQ(valueOf("MultiPV"), "9");
    tbHits = 5;
    runLine("setoption name Contempt value 3");
    EXPECT_EQ(tbHits, 0);
}

// Before the first start "setoption" only stores values: nothing is stopped, posted or handed to
// the engine, and the start reads them all, whatever their order (a GUI sends its options
// before its first "isready"). The book alone follows its options at once.
TEST_F(HostOptions, OptionsBeforeTheStartAreOnlyStoredAndTheStartReadsThem) {
    const std::string path = std::string(BUILD_DIR) + "/host_options_test_early.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    runLine("setoption name Hash value 32");
    runLine("setoption name Threads value 2");
    runLine("setoption name Book_file value " + path);
    EXPECT_FALSE(engineStarted);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(settingsCount, 0);
    EXPECT_EQ(stopRequests, 0);
    EXPECT_EQ(booksOpened, std::vector<std::string>{path + " learning"});
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(valueOf("OwnBook"), "true");

    // The missing default "cx13.bin" is never tried: the user's book is the one opened again.
    ensureEngineStarted("isready");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, 32 * MB);
    EXPECT_EQ(hashSizeKb, 32u * 1024);
    EXPECT_EQ(lastSettings.threadCount, 2);
    EXPECT_EQ(booksOpened, (std::vector<std::string>{path + " learning", path + " learning"}));
    EXPECT_EQ(valueOf("OwnBook"), "true");
    EXPECT_NE(bookFile.file, nullptr);
    EXPECT_TRUE(output.empty());
    std::remove(path.c_str());
}

// OwnBook switched on (before or after the start) opens Book_file as it then reads; both orders
// of the two options end with the book.
TEST_F(HostOptions, BookOptionsInEitherOrderOpenTheBook) {
    const std::string path = std::string(BUILD_DIR) + "/host_options_test_order.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const struct {
        bool startFirst;
        bool fileFirst;
    } orders[] = {{false, true}, {false, false}, {true, true}};
    for (const auto& order : orders) {
        SCOPED_TRACE(std::to_string(order.startFirst) + std::to_string(order.fileFirst));
        SetUp();
        // Started first: the default book is missing, so OwnBook reads false already.
        if (order.startFirst) ensureEngineStarted("isready");
        const std::string file = "setoption name Book_file value " + path;
        const std::string own = "setoption name OwnBook value true";
        runLine(order.fileFirst ? file : own);
        runLine(order.fileFirst ? own : file);
        if (!engineStarted) ensureEngineStarted("isready");
        EXPECT_EQ(valueOf("OwnBook"), "true");
        ASSERT_FALSE(booksOpened.empty());
        EXPECT_EQ(booksOpened.back(), path + " learning");
        EXPECT_NE(bookFile.file, nullptr);
    }
    std::remove(path.c_str());
}

// ---- settings --------------------------------------------------------------------------------------

TEST_F(HostOptions, SettingsReachTheEngineAndTheHostCore) {
    startEngine();
    runLine("setoption name Threads value 3");
    runLine("setoption name Contempt value -20");
    runLine("setoption name Clear_hash value TRUE");
    EXPECT_EQ(lastSettings.threadCount, 3);
    EXPECT_EQ(lastSettings.contemptScore, -20);
    EXPECT_EQ(lastSettings.clearHashEachSearch, 1);
    EXPECT_EQ(lastSettings.maxDepth, 60);
    // The rest is the module's own defaults, fetched at the start.
    EXPECT_EQ(lastSettings.option07, 77);
    EXPECT_EQ(lastSettings.minRootScore, -9999);
    EXPECT_EQ(std::memcmp(&hostOptions, &lastSettings, sizeof lastSettings), 0);
    EXPECT_EQ(std::memcmp(&coreOptions, &hostOptions, sizeof hostOptions), 0);
    EXPECT_EQ(&coreOptions, &currentOptions);
    runLine("setoption name Clear_hash value no");
    EXPECT_EQ(lastSettings.clearHashEachSearch, 0);
}

TEST_F(HostOptions, StrengthBandsSetTheDepth) {
    startEngine();
    const struct {
        int32_t elo;
        int32_t depth;
    } bands[] = {{1200, 3},  {1539, 3},  {1540, 4},  {1659, 4}, {1660, 5},  {1700, 5},  {1839, 5},
                 {1840, 6},  {2059, 6},  {2060, 7},  {2179, 7}, {2180, 8},  {2299, 8},  {2300, 9},
                 {2419, 9},  {2420, 10}, {2539, 10}, {2540, 11}, {2659, 11}, {2660, 60}, {3000, 60}};
    runLine("setoption name UCI_LimitStrength value true");
    for (const auto& b : bands) {
        runLine("setoption name UCI_ELO value " + std::to_string(b.elo));
        EXPECT_EQ(lastSettings.maxDepth, b.depth) << b.elo;
        EXPECT_EQ(coreOptions.maxDepth, b.depth) << b.elo;
    }
    runLine("setoption name UCI_ELO value 1700");
    runLine("setoption name UCI_LimitStrength value false");
    EXPECT_EQ(lastSettings.maxDepth, 60);
    applyEloLevel(-5);
    EXPECT_EQ(hostOptions.maxDepth, 3);
}

// ---- hash sizing -----------------------------------------------------------------------------------

TEST_F(HostOptions, EngineStartSizesBothTables) {
    ensureEngineStarted("isready");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::make_pair(16 * MB, 0));
    // The trial asks for both tables together; the host keeps 1 MB of its own.
    ASSERT_GE(hashRequests.size(), 2u);
    EXPECT_EQ(hashRequests[0], static_cast<uint64_t>(17 * MB));
    EXPECT_EQ(static_cast<int64_t>(hashTable.entryCount * sizeof(HashEntry)), HOST_HASH_BYTES);
    EXPECT_EQ(hashSizeKb, 16u * 1024);
    EXPECT_EQ(std::memcmp(&hostOptions, &lastSettings, sizeof lastSettings), 0);
    // Both positions start at the start position.
    EXPECT_EQ(events.back(), std::string("setPosition ") + START_FEN);
    EXPECT_EQ(countLegalMoves(), 20);
}

TEST_F(HostOptions, SameHashKeepsTheTablesAndANewOneReplacesThem) {
    startEngine();
    runLine("setoption name Hash value 4");
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(freeHashCount, 0);
    runLine("setoption name Hash value 8");
    EXPECT_EQ(freeHashCount, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::make_pair(8 * MB, 0));
    EXPECT_EQ(hashSizeKb, 8u * 1024);
    EXPECT_TRUE(output.empty());
}

TEST_F(HostOptions, ShortMemoryReducesTheHashWithAnErrorLine) {
    startEngine();
    memoryLimit = 10 * MB;
    runLine("setoption name Hash value 64");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], "info string Error (Hash size was reduced): ");
    ASSERT_EQ(starts.size(), 1u);
    int64_t share = starts[0].first;
    EXPECT_GT(share, 0);
    EXPECT_LE(share + HOST_HASH_BYTES, 10 * MB);
    EXPECT_EQ(hashSizeKb, static_cast<uint32_t>(share / 1024));
    EXPECT_EQ(static_cast<int64_t>(hashTable.entryCount * sizeof(HashEntry)), HOST_HASH_BYTES);
    // The size in use differs from the option's: the same value tries again.
    runLine("setoption name Hash value 64");
    EXPECT_EQ(starts.size(), 2u);
}

TEST_F(HostOptions, LargestHashTrialAsksFor4096MegabytesInSixtyFourBits) {
    startEngine();
    memoryLimit = 8 * MB;
    runLine("setoption name Hash value 4095");
    ASSERT_FALSE(hashRequests.empty());
    EXPECT_EQ(hashRequests[0], uint64_t{4096} * MB);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GT(starts[0].first, 0);
    EXPECT_EQ(output.size(), 1u);  // reduced
}

// The process's peak resident size in KB (VmHWM), or -1.
int64_t peakResidentKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// The trial learns whether the memory is there without touching its pages: the peak resident
// size hardly grows while 513 MB are tried (the fake engine allocates nothing itself).
TEST_F(HostOptions, HashTrialTouchesNoPage) {
    startEngine();
    FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (!refs || std::fputs("5", refs) < 0 || std::fclose(refs) != 0) GTEST_SKIP() << "peak size cannot be reset";
    const int64_t before = peakResidentKb();
    ASSERT_GT(before, 0);
    runLine("setoption name Hash value 512");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GT(starts[0].first, 0);
    EXPECT_LT(peakResidentKb() - before, 64 * 1024);
}

TEST_F(HostOptions, HashChangeReplaysTheLastPositionInBoth) {
    startEngine();
    runLine("position startpos moves e2e4 e7e5 g1f3");
    std::string before = describeHost();
    int32_t legal = countLegalMoves();
    events.clear();
    runLine("setoption name Hash value 8");
    // After the engine's tables are made anew: the last FEN and its moves, in both.
    std::vector<std::string> tail(events.end() - 5, events.end());
    EXPECT_EQ(tail[0], "start " + std::to_string(8 * MB) + " 0");
    EXPECT_EQ(tail[1], std::string("setPosition ") + START_FEN);
    EXPECT_EQ(tail[2].substr(0, 9), "playMove ");
    EXPECT_EQ(tail[4].substr(tail[4].size() - 3), "' '");
    EXPECT_EQ(describeHost(), before);
    EXPECT_EQ(countLegalMoves(), legal);
}

// ---- tablebases and book ---------------------------------------------------------------------------

TEST_F(HostOptions, TablebaseChangesRegisterAgainAndPassTheNewPieceLimit) {
    startEngine();
    runLine("position startpos moves d2d4");
    std::string before = describeHost();
    events.clear();
    tbPiecesFound = 5;
    runLine("setoption name NalimovPath value /tb/one;/tb/two");
    ASSERT_EQ(tbPaths.size(), 1u);
    EXPECT_EQ(tbPaths[0], "/tb/one;/tb/two");
    ASSERT_EQ(tbCacheSizes.size(), 1u);
    EXPECT_EQ(tbCacheSizes[0], 1u << 20);
    // Only the piece limit changes in the engine; its hash stays (recorded as 0 KB).
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::make_pair(int64_t{0}, 5));
    EXPECT_EQ(freeHashCount, 0);
    EXPECT_EQ(tbPieceCount, 5);
    EXPECT_EQ(hashSizeKb, 0u);
    EXPECT_EQ(describeHost(), before);  // the host's tables were made anew: position replayed

    // The same piece count again changes nothing in the engine; a new cache size is given.
    clearRecords();
    runLine("setoption name NalimovCache value 2");
    EXPECT_EQ(tbCacheSizes, std::vector<uint32_t>{2u << 20});
    EXPECT_TRUE(starts.empty());

    // Off: no registration, and the engine may no longer probe.
    clearRecords();
    runLine("setoption name Use_tablebases value false");
    EXPECT_TRUE(tbPaths.empty());
    EXPECT_EQ(starts, (std::vector<std::pair<int64_t, int32_t>>{{0, 0}}));

    // With 0 KB recorded, the Hash value in use sizes the table again.
    clearRecords();
    runLine("setoption name Hash value 4");
    EXPECT_EQ(starts, (std::vector<std::pair<int64_t, int32_t>>{{4 * MB, 0}}));
}

TEST_F(HostOptions, BookThatCannotBeOpenedTurnsOwnBookOff) {
    // The engine start itself finds no book under the default name.
    ensureEngineStarted("isready");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], std::strerror(ENOENT));
    EXPECT_EQ(valueOf("OwnBook"), "false");

    // With OwnBook off a new file name or learning setting opens nothing.
    clearRecords();
    runLine("setoption name Book_file value /no/such/dir/book.bin");
    runLine("setoption name Book_learning value false");
    EXPECT_TRUE(booksOpened.empty());
    EXPECT_TRUE(output.empty());

    // OwnBook switched on opens Book_file: the error text, OwnBook off again.
    runLine("setoption name OwnBook value true");
    EXPECT_EQ(booksOpened, std::vector<std::string>{"/no/such/dir/book.bin"});
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], std::strerror(ENOENT));
    EXPECT_EQ(valueOf("OwnBook"), "false");
    EXPECT_EQ(learningResets, 1);

    // A file that exists stays open and OwnBook stays on; OwnBook set on again while on opens
    // nothing more.
    clearRecords();
    std::string path = std::string(BUILD_DIR) + "/host_options_test_book.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    runLine("setoption name Book_file value " + path);
    EXPECT_TRUE(booksOpened.empty());
    runLine("setoption name OwnBook value true");
    runLine("setoption name OwnBook value TRUE");
    EXPECT_EQ(booksOpened, std::vector<std::string>{path});
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(valueOf("OwnBook"), "TRUE");
    EXPECT_NE(bookFile.file, nullptr);
    EXPECT_EQ(learningResets, 1);
    std::remove(path.c_str());
}

}  // namespace
