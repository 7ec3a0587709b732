// The opening book and learning: record format and byte order, the binary search and the walk
// over a key's records, selectivity, the learning weight function and the learning file, the
// book reply and the end-of-game rules. Books and learning files are written byte by byte at
// test time in a fresh directory.
//
// The book code is compiled into this test together with recording stand-ins for the few host
// routines it calls (reports, options, the worker handshake).
#include "host/book.cpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

// ---- stand-ins for the rest of the host ---------------------------------------------------------

std::atomic<Move> bestMove{0};
// Globals the book code reads or writes. A book reply is expected to set bestMove, set ponderMove
// to NO_MOVE and zero nodeCount. Each test sets lastScore before calling learnAfterSearch, as the
// score that call judges.
std::atomic<Move> ponderMove{0};
std::atomic<int32_t> lastScore{0};
std::atomic<int64_t> nodeCount{0};

namespace {

// Guards calls, pvReports and bestMoves. The thread tests can reach the recording routines from a
// worker thread and from the main thread at the same time.
std::mutex fakeLock;
std::vector<std::string> calls;  // what the book code asked of the host, in order
// Writable text of the selectivity option. SetUp copies "15" back into it, so a value left by one
// test never carries into the next.
char selectivityText[32] = "15";
// The only entry findOption hands out, built around selectivityText.
OptionEntry selectivityOption = {"Book_selectivity", 1, "15", "spin", "min 0 max 30", selectivityText};

// Keeps the scalar arguments of one HostReportPv call, plus the first two moves of its line.
struct PvReport {
    int32_t pvIndex, depth, score, timeMs, hashFull, flags;
    Move first, second;
};
std::vector<PvReport> pvReports;
std::vector<std::pair<Move, Move>> bestMoves;

// Every recorded host request goes through here under the lock, so the order in calls is the order
// the requests arrived.
void noteCall(const std::string& what) {
    std::lock_guard<std::mutex> guard(fakeLock);
    calls.push_back(what);
}

// SetUp installs this as engineEntries.clearHash, so a new game's hash clear appears as
// "clearHash" in calls.
void fakeClearHash() { noteCall("clearHash"); }

SearchBoard positionBoard;
TreeNode positionNode;

}  // namespace

// Refers to positionNode, so setPosition changes the position the book code probes and plays from.
TreeNode& hostPosition = positionNode;
// Zeroed here and again in SetUp, which then fills in only clearHash.
EngineEntries engineEntries = {};

// Reads pv[0] and pv[1], so the line passed must hold at least two moves. The book reply is
// expected to pass its move followed by NO_MOVE.
void HostReportPv(int32_t pvIndex, int32_t depth, int32_t score, int32_t timeMs, int32_t hashFullPermille,
                  const Move* pv, int32_t flags) {
    std::lock_guard<std::mutex> guard(fakeLock);
    pvReports.push_back({pvIndex, depth, score, timeMs, hashFullPermille, flags, pv[0], pv[1]});
    calls.push_back("reportPv");
}

// Records each best and ponder pair in call order, so a test can check that exactly one bestmove
// went out.
void printBestMove(Move best, Move ponder) {
    std::lock_guard<std::mutex> guard(fakeLock);
    bestMoves.push_back({best, ponder});
    calls.push_back("bestmove");
}

// Any other option name gives nullptr, so the book code sees only the selectivity setting.
OptionEntry* findOption(const char* name) {
    return std::strcmp(name, "Book_selectivity") == 0 ? &selectivityOption : nullptr;
}

// The new-game test expects these two, the waitforidle post and clearHash, in that exact order.
void requestStop() { noteCall("requestStop"); }
void ensureEngineStarted(const char*) { noteCall("ensureEngineStarted"); }

// The request is formatted into 256 bytes and recorded as "post " plus the text. vsnprintf cuts
// longer text, so a test compares against the cut form.
void postWorkerCommand(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    noteCall(std::string("post ") + text);
}

namespace {

// ---- helpers --------------------------------------------------------------------------------

const char START[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// Position after 1.e4 e5, used as a second book position and as a position that is out of the
// book.
const char AFTER_E4_E5[] = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6 0 2";
// Black to move, so a book move here starts a learning game for the other side.
const char AFTER_E4[] = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1";
// The key that setupFen must produce for START, as the first test checks. The filler keys are
// placed around its stored first byte.
constexpr uint64_t START_KEY = 0x8a728bf864136298ULL;

// Filler keys that sort before or after the start key (first stored byte 0x98).
uint64_t beforeStart(uint64_t k) { return k << 8; }
// Shifting clears the lowest byte, which storeBookKey writes first. Setting that byte to 0xff
// makes the key sort after the start key, while beforeStart leaves it 0 to sort before. Example: k
// = 1 gives 0x1ff here and 0x100 there.
uint64_t afterStart(uint64_t k) { return 0xffULL | (k << 8); }

// A move from its text ("e2e4"); the promotion letter, if any, is not encoded.
Move mv(const char* text) {
    // The square index is rank times 16 plus file. For example, e2 gives 1*16+4 = 20 and e4 gives
    // 3*16+4 = 52.
    int32_t from = (text[1] - '1') * 16 + (text[0] - 'a');
    int32_t to = (text[3] - '1') * 16 + (text[2] - 'a');
    return makeMoveCode(from, to);
}

// One book record as the tests build it. It is turned into bytes by recordBytes.
struct Rec {
    uint64_t key;
    Move move;
    uint16_t weight;
};

// Lays out a BOOK_RECORD_SIZE record: the stored key in bytes 0 to 7, then the move and the
// weight, each low byte first. This is the layout copyBookRecord reads back in the first test.
std::vector<uint8_t> recordBytes(const Rec& r) {
    std::vector<uint8_t> b(BOOK_RECORD_SIZE);
    storeBookKey(b.data(), r.key);
    b[8] = static_cast<uint8_t>(r.move);
    b[9] = static_cast<uint8_t>(r.move >> 8);
    b[10] = static_cast<uint8_t>(r.weight);
    b[11] = static_cast<uint8_t>(r.weight >> 8);
    return b;
}

// Orders keys by their stored byte sequence, which is the order the book's binary search relies
// on. It is not numeric order.
bool byteLess(uint64_t a, uint64_t b) {
    uint8_t x[8], y[8];
    storeBookKey(x, a);
    storeBookKey(y, b);
    return std::memcmp(x, y, 8) < 0;
}

// Sorted as the book wants: by the key bytes as stored.
void sortBookOrder(std::vector<Rec>* records) {
    // Stable, so records of one key keep the order the test listed them in. Some probes depend on
    // that order, such as which record comes first.
    std::stable_sort(records->begin(), records->end(), [](const Rec& a, const Rec& b) { return byteLess(a.key, b.key); });
}

// Truncates any earlier content, so each test case starts from exactly these bytes.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns an empty vector for a missing file. The tests use that to check that nothing was
// appended.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The trailer is written after the whole records. It lets a test leave a partial record at the end
// of the file.
void writeBookFile(const std::string& path, const std::vector<Rec>& records, const std::vector<uint8_t>& trailer = {}) {
    std::vector<uint8_t> bytes;
    for (const Rec& r : records) {
        std::vector<uint8_t> b = recordBytes(r);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    writeFile(path, bytes);
}

// One learning record as the tests see it. The result shares the weight's two bytes and is read
// back as signed.
struct Learned {
    uint64_t key;
    Move move;
    int16_t result;
};

// Fills LEARNING_RECORD_SIZE bytes per record, zero-initialised. Bytes 12 and 13 are set to
// nonzero values, so the reader is tested against padding it must skip.
std::vector<uint8_t> learningBytes(const std::vector<Learned>& records) {
    std::vector<uint8_t> bytes;
    for (const Learned& l : records) {
        uint8_t b[LEARNING_RECORD_SIZE] = {};
        storeBookKey(b, l.key);
        b[8] = static_cast<uint8_t>(l.move);
        b[9] = static_cast<uint8_t>(l.move >> 8);
        b[10] = static_cast<uint8_t>(static_cast<uint16_t>(l.result));
        b[11] = static_cast<uint8_t>(static_cast<uint16_t>(l.result) >> 8);
        // Padding has no defined content: readers must ignore it.
        b[12] = 0xde;
        b[13] = 0xad;
        bytes.insert(bytes.end(), b, b + LEARNING_RECORD_SIZE);
    }
    return bytes;
}

// Reads each whole record through copyBookRecord, since the first 12 bytes share the book layout.
// It turns the weight back into a signed result. A partial last record falls outside the loop
// bound. paddingZero stays true only if bytes 12 to 15 of every record are zero, and it is true
// for an empty file.
std::vector<Learned> parseLearning(const std::vector<uint8_t>& bytes, bool* paddingZero) {
    std::vector<Learned> out;
    *paddingZero = true;
    for (size_t at = 0; at + LEARNING_RECORD_SIZE <= bytes.size(); at += LEARNING_RECORD_SIZE) {
        BookRecord r;
        copyBookRecord(&r, bytes.data() + at);
        out.push_back({r.key, r.move, static_cast<int16_t>(r.weight)});
        for (int k = 12; k < 16; ++k) *paddingZero = *paddingZero && bytes[at + k] == 0;
    }
    return out;
}

// Uses its own static board and node, so looking up a key leaves the host position alone. A bad
// FEN is reported but does not stop the test.
uint64_t keyOf(const char* fen) {
    static SearchBoard board;
    static TreeNode node;
    EXPECT_TRUE(setupFen(&node, &board, fen)) << fen;
    return node.key;
}

// Copies the first n moves that collectLegalMoves wrote into the fixed-size buffer.
std::vector<Move> legalOf(const TreeNode* node) {
    Move moves[MOVE_LIST_SIZE];
    int32_t n = collectLegalMoves(node, moves, MOVE_LIST_SIZE);
    return std::vector<Move>(moves, moves + n);
}

class BookTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary directory. Any book left open is closed first, and
    // learning, selectivity, the random seed and every recording are reset, so tests do not depend
    // on run order.
    void SetUp() override {
        initCoreOnce();
        char pattern[] = "/tmp/book_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        bookPath = dir + "/book.bin";
        // bookFile outlives each test, so a file still open from an earlier test is closed before
        // its handle is dropped.
        if (bookFile.file) std::fclose(bookFile.file);
        bookFile = {nullptr, 0};
        resetLearning(&learningState);
        learningState.searchesAfterBook = 0;
        std::strcpy(selectivityText, "15");
        seedBookRandom(12345);
        std::lock_guard<std::mutex> guard(fakeLock);
        calls.clear();
        pvReports.clear();
        bestMoves.clear();
        engineEntries = {};
        engineEntries.clearHash = fakeClearHash;
    }
    // Closes the book before removing the directory. Errors from the removal are deliberately
    // ignored.
    void TearDown() override {
        if (bookFile.file) std::fclose(bookFile.file);
        bookFile = {nullptr, 0};
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    void setPosition(const char* fen) { ASSERT_TRUE(setupFen(&positionNode, &positionBoard, fen)) << fen; }
    // Writes the records in book order (stable: a key's records keep their order) and opens
    // the book.
    void openTestBook(std::vector<Rec> records, bool learning = true) {
        // The caller lists records in any order; sorting here puts them in the order the binary
        // search needs.
        sortBookOrder(&records);
        writeBookFile(bookPath, records);
        // Reopening over an existing book is how several tests swap books mid-test.
        openBook(&bookFile, bookPath.c_str(), learning);
        ASSERT_NE(bookFile.file, nullptr);
        // Opening seeds from the clock; the tests draw the same numbers on every run.
        seedBookRandom(12345);
    }
    // The learning file the book code is expected to use: the book path plus ".lrn", as
    // LearningPathKeepsTheFirst192Characters also checks.
    std::string learnFile() const { return bookPath + ".lrn"; }
    // The moves answered by n probes of the host position.
    std::map<Move, int> probeMany(int n, int32_t selectivity) {
        std::map<Move, int> seen;
        // Counts how often each move is answered, so a test can compare the counts with the
        // weights.
        for (int i = 0; i < n; ++i) seen[probeBook(&bookFile, &hostPosition, selectivity)] += 1;
        return seen;
    }

    std::string dir;
    std::string bookPath;
};

// ---- record format and key order ------------------------------------------------------------

TEST_F(BookTest, StartKeyIsStoredLeastSignificantByteFirst) {
    // Setting the position first also confirms that setupFen yields START_KEY.
    setPosition(START);
    EXPECT_EQ(hostPosition.key, START_KEY);
    uint8_t bytes[8];
    storeBookKey(bytes, START_KEY);
    // The key's bytes taken least significant first, as storeBookKey is expected to write them.
    const uint8_t expected[8] = {0x98, 0x62, 0x13, 0x64, 0xf8, 0x8b, 0x72, 0x8a};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 8));

    // The start key's stored bytes followed by a move and a weight, each low byte first. The
    // checks below read them back as e2e4 and 1000.
    const uint8_t record[12] = {0x98, 0x62, 0x13, 0x64, 0xf8, 0x8b, 0x72, 0x8a, 0x14, 0x34, 0xe8, 0x03};
    BookRecord r;
    copyBookRecord(&r, record);
    EXPECT_EQ(r.key, START_KEY);
    EXPECT_EQ(r.move, mv("e2e4"));
    EXPECT_EQ(r.weight, 1000);
}

// In each case the first stored byte decides the order. For example, 0x0100000000000000 stores
// 0x00 first and 0x1 stores 0x01 first, so the numerically larger key sorts lower.
TEST_F(BookTest, KeysCompareByStoredBytesNotByNumber) {
    struct Case {
        uint64_t a, b;
        int sign;
    };
    const Case cases[] = {
        {0x0100000000000000ULL, 0x0000000000000001ULL, -1},  // numerically greater, bytes smaller
        {0x00000000000000ffULL, 0xff00000000000000ULL, 1},
        {0x8a728bf864136298ULL, 0x8a728bf864136298ULL, 0},
        {0x0000000000000100ULL, 0x00000000000000ffULL, -1},
        {0xffffffffffffff00ULL, 0x00000000000000ffULL, -1},
    };
    for (const Case& c : cases) {
        uint8_t x[8], y[8];
        storeBookKey(x, c.a);
        storeBookKey(y, c.b);
        int32_t got = compareBookKeys(x, y);
        // Only the sign of compareBookKeys is used, so any magnitude it returns is accepted.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << std::hex << c.a << " vs " << c.b;
    }
}

// ---- the lookup -----------------------------------------------------------------------------

TEST_F(BookTest, StartPositionRecordFoundAsOnlyAndFirstRecord) {
    setPosition(START);
    // A one-record book is the smallest case in which the search must find something.
    openTestBook({{START_KEY, mv("e2e4"), 1}});
    EXPECT_EQ(bookFile.recordCount, 1);
    EXPECT_EQ(probeBook(&bookFile, &hostPosition, 15), mv("e2e4"));

    // Record 1 of a longer file, every other key greater in byte order.
    std::vector<Rec> records = {{START_KEY, mv("d2d4"), 7}};
    // Forty fillers sort after the start key, so its record becomes record 0 of 41.
    for (uint64_t k = 1; k <= 40; ++k) records.push_back({afterStart(k), mv("a2a3"), 5});
    sortBookOrder(&records);
    ASSERT_EQ(records[0].key, START_KEY);
    openTestBook(records);
    EXPECT_EQ(probeBook(&bookFile, &hostPosition, 15), mv("d2d4"));

    // The last record of the file.
    records = {{START_KEY, mv("c2c4"), 7}};
    // Forty-one fillers sort before it, so its record becomes the last of 42. The even size covers
    // a different midpoint from the odd case above.
    for (uint64_t k = 1; k <= 41; ++k) records.push_back({beforeStart(k), mv("a2a3"), 5});
    sortBookOrder(&records);
    ASSERT_EQ(records.back().key, START_KEY);
    openTestBook(records);
    EXPECT_EQ(probeBook(&bookFile, &hostPosition, 15), mv("c2c4"));
}

// The keys of real positions (the start, every position after one and two plies) in a book
// sorted by stored bytes: every one is found. The same records in numeric order lose some,
// which shows the two orders really differ here.
TEST_F(BookTest, EveryPositionOfTwoPliesFoundInByteOrder) {
    std::vector<Rec> records;
    std::vector<std::pair<uint64_t, Move>> expected;
    // One board is shared by three nodes, so each move made must be unmade before the next sibling
    // is tried.
    TreeNode nodes[3];
    ASSERT_TRUE(setupFen(&nodes[0], &positionBoard, START));
    bindNode(&nodes[1], &positionBoard);
    bindNode(&nodes[2], &positionBoard);
    auto add = [&](const TreeNode* node) {
        std::vector<Move> legal = legalOf(node);
        // Picks a move by the running record count, so different keys carry different moves and a
        // wrong hit shows up as a wrong move.
        Move m = legal[records.size() % legal.size()];
        records.push_back({node->key, m, 100});
        expected.push_back({node->key, m});
    };
    add(&nodes[0]);
    for (Move m1 : legalOf(&nodes[0])) {
        makeMove(&nodes[0], m1, &nodes[1]);
        // The key is updated after makeMove so that nodes[1].key describes the new position.
        updateKeyForMove(&nodes[1]);
        add(&nodes[1]);
        for (Move m2 : legalOf(&nodes[1])) {
            makeMove(&nodes[1], m2, &nodes[2]);
            updateKeyForMove(&nodes[2]);
            // A key that is already present is not added again, so each key has exactly one record
            // and findBookRecords must return 1.
            if (std::none_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == nodes[2].key; }))
                add(&nodes[2]);
            unmakeMove(&nodes[2]);
        }
        unmakeMove(&nodes[1]);
    }
    // Guards the tree walk itself: the start position, 20 one-ply positions and the two-ply
    // positions must all have been reached.
    ASSERT_GT(records.size(), 400u);

    std::vector<Rec> numeric = records;
    std::sort(numeric.begin(), numeric.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
    sortBookOrder(&records);
    bool ordersDiffer = false;
    for (size_t i = 0; i < records.size(); ++i) ordersDiffer = ordersDiffer || records[i].key != numeric[i].key;
    // Without at least one difference, the numeric-order check below could not fail and would show
    // nothing.
    ASSERT_TRUE(ordersDiffer);

    openTestBook(records);
    BookRecord found[MAX_BOOK_MOVES];
    for (const auto& [key, move] : expected) {
        ASSERT_EQ(findBookRecords(&bookFile, key, found, MAX_BOOK_MOVES), 1) << std::hex << key;
        EXPECT_EQ(found[0].move, move);
    }
    // The same records in numeric order break the search's ordering rule. Some lookups must then
    // miss, which shows the byte-order success above is not by chance.
    writeBookFile(bookPath, numeric);
    openBook(&bookFile, bookPath.c_str(), false);
    int missed = 0;
    for (const auto& e : expected) missed += findBookRecords(&bookFile, e.first, found, MAX_BOOK_MOVES) == 0;
    EXPECT_GT(missed, 0);
}

// All 20 moves of the start position as records of one key, with other keys before or after
// them in every amount, so the binary search lands anywhere in the run: all 20 are collected.
TEST_F(BookTest, AllRecordsOfAKeyCollectedAtBothEndsOfTheFile) {
    setPosition(START);
    std::vector<Move> legal = legalOf(&hostPosition);
    ASSERT_EQ(legal.size(), 20u);
    // When startFirst is true, the fillers sort after the run of start records; otherwise they
    // sort before it.
    for (bool startFirst : {true, false}) {
        // Filler counts small, odd, even and large move the search's first hit to different places
        // inside the 20-record run. The walk must still reach both ends of the run.
        for (int fillers : {0, 1, 2, 3, 7, 20, 21, 64, 300}) {
            std::vector<Rec> records;
            // Weights 1 to 20 make each record distinct, though only the moves are compared.
            for (size_t i = 0; i < legal.size(); ++i) records.push_back({START_KEY, legal[i], static_cast<uint16_t>(i + 1)});
            for (int k = 1; k <= fillers; ++k) {
                uint64_t key = startFirst ? afterStart(static_cast<uint64_t>(k)) : beforeStart(static_cast<uint64_t>(k));
                records.push_back({key, mv("a2a3"), 1});
            }
            sortBookOrder(&records);
            // The start run leads the file only when the fillers follow it or there are none.
            ASSERT_EQ(records.front().key == START_KEY, startFirst || fillers == 0);
            openTestBook(records);
            BookRecord found[MAX_BOOK_MOVES];
            int32_t n = findBookRecords(&bookFile, START_KEY, found, MAX_BOOK_MOVES);
            ASSERT_EQ(n, 20) << "fillers " << fillers << (startFirst ? " after" : " before");
            std::set<Move> moves;
            for (int32_t i = 0; i < n; ++i) moves.insert(found[i].move);
            EXPECT_EQ(moves, std::set<Move>(legal.begin(), legal.end()));
            // Neighbouring keys are never taken in.
            EXPECT_EQ(findBookRecords(&bookFile, afterStart(1), found, MAX_BOOK_MOVES),
                      startFirst && fillers >= 1 ? 1 : 0);
        }
    }
}

TEST_F(BookTest, RecordsOfOneKeyAreBoundedAtOneHundred) {
    setPosition(START);
    std::vector<Move> legal = legalOf(&hostPosition);
    std::vector<Rec> records;
    // 250 records of one key, cycling through the 20 legal moves, exceed the per-key limit.
    for (int i = 0; i < 250; ++i) records.push_back({START_KEY, legal[static_cast<size_t>(i) % legal.size()], 10});
    for (uint64_t k = 1; k <= 5; ++k) records.push_back({beforeStart(k), mv("a2a3"), 1});
    sortBookOrder(&records);
    openTestBook(records);
    // One slot beyond the limit, so a count above MAX_BOOK_MOVES would land in the array rather
    // than go past it.
    BookRecord found[MAX_BOOK_MOVES + 1];
    EXPECT_EQ(findBookRecords(&bookFile, START_KEY, found, MAX_BOOK_MOVES), MAX_BOOK_MOVES);
    // Even with the key's run cut at the limit, the probe answers exactly one of the legal moves.
    EXPECT_TRUE(std::count(legal.begin(), legal.end(), probeBook(&bookFile, &hostPosition, 0)) == 1);
}

TEST_F(BookTest, PartialTrailingRecordIsIgnored) {
    setPosition(START);
    std::vector<Rec> records = {{START_KEY, mv("g1f3"), 10}};
    // Nine fillers sort before the start key, so its record is the last whole one, number 10.
    for (uint64_t k = 1; k <= 9; ++k) records.push_back({beforeStart(k), mv("a2a3"), 1});
    sortBookOrder(&records);
    // 11 bytes of what would be a greater record of the start key's own bytes.
    std::vector<uint8_t> trailer = recordBytes({START_KEY, mv("b1c3"), 1000});
    // Drops the last weight byte, leaving 11 bytes that carry the start key. If they were read as
    // a record, b1c3 with weight 1000 would dominate the probes.
    trailer.pop_back();
    writeBookFile(bookPath, records, trailer);
    openBook(&bookFile, bookPath.c_str(), false);
    ASSERT_NE(bookFile.file, nullptr);
    // 10*12 + 11 bytes hold 10 whole records; the remainder does not count.
    EXPECT_EQ(bookFile.recordCount, 10);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(probeBook(&bookFile, &hostPosition, 0), mv("g1f3"));

    // A file shorter than one record holds none.
    writeFile(bookPath, std::vector<uint8_t>(trailer.begin(), trailer.end()));
    openBook(&bookFile, bookPath.c_str(), false);
    ASSERT_NE(bookFile.file, nullptr);
    EXPECT_EQ(bookFile.recordCount, 0);
    EXPECT_EQ(probeBook(&bookFile, &hostPosition, 0), NO_MOVE);
}

TEST_F(BookTest, EmptyBookOpensAndAnswersNothing) {
    setPosition(START);
    writeFile(bookPath, {});
    // An empty file still opens: the handle is set and the count is 0.
    openBook(&bookFile, bookPath.c_str(), true);
    ASSERT_NE(bookFile.file, nullptr);
    EXPECT_EQ(bookFile.recordCount, 0);
    EXPECT_EQ(probeBook(&bookFile, &hostPosition, 15), NO_MOVE);
    EXPECT_FALSE(playBookMove());
    // No book move means no bestmove went out, so the normal search can answer instead.
    EXPECT_TRUE(bestMoves.empty());
}

TEST_F(BookTest, BookThatShrinksAfterOpeningIsReadSafely) {
    setPosition(START);
    std::vector<Rec> records;
    for (uint64_t k = 1; k <= 30; ++k) records.push_back({beforeStart(k), mv("a2a3"), 1});
    // Thirty fillers sort before the start key, so its record is the last of 31, at byte 360.
    records.push_back({START_KEY, mv("e2e4"), 1});
    sortBookOrder(&records);
    openTestBook(records);
    // Cuts the file to 63 bytes after the count was taken at open. The start record now lies past
    // the end, and the probe must give no move.
    ASSERT_EQ(::truncate(bookPath.c_str(), 5 * BOOK_RECORD_SIZE + 3), 0);
    EXPECT_EQ(probeBook(&bookFile, &hostPosition, 15), NO_MOVE);
}

// ---- files that cannot be opened ------------------------------------------------------------

TEST_F(BookTest, UnopenableBooksGiveTheSystemErrorAndNoBook) {
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    // A FIFO with no writer at the book's place. Opening it must not wait for a writer.
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {"missing", dir + "/no-such-book.bin", ENOENT},
        {"directory", dir, EISDIR},
        {"fifo", fifo, EINVAL},  // without a writer it must not block the engine either
        {"device", "/dev/null", EINVAL},
    };
    // Each case first opens a valid book. This checks that the failed open leaves no book open and
    // keeps the earlier learning path.
    for (const Case& c : cases) {
        // A book that was open before is closed in any case.
        openTestBook({{START_KEY, mv("e2e4"), 1}});
        char before[LEARN_PATH_SIZE];
        learningPath(before, sizeof before);
        // errno is cleared first, so the value read afterwards comes from this open.
        errno = 0;
        openBook(&bookFile, c.path.c_str(), false);
        // errno is saved at once, before the checks below can change it.
        int error = errno;
        EXPECT_EQ(bookFile.file, nullptr) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // The learning settings of the last book that opened stay.
        char after[LEARN_PATH_SIZE];
        learningPath(after, sizeof after);
        EXPECT_STREQ(before, after) << c.name;
        setPosition(START);
        // After the failed open, no book answers the start position.
        EXPECT_EQ(probeBook(&bookFile, &hostPosition, 15), NO_MOVE) << c.name;
    }
    // Pins the system's message texts for the two errors that reach the user.
    EXPECT_STREQ(std::strerror(ENOENT), "No such file or directory");
    EXPECT_STREQ(std::strerror(EISDIR), "Is a directory");
}

// ---- selectivity and the weighted choice ----------------------------------------------------

TEST(BookSelectivity, ThresholdsAndClamping) {
    struct Case {
        const char* name;
        std::vector<uint16_t> stored;
        int32_t selectivity;
        std::vector<int16_t> after;
        int32_t sum;
    };
    // The cases expect a threshold of sum times selectivity over 100, capped at the largest
    // weight. Weights below it become 0 and the rest are summed. For example, 600+300+100 = 1000
    // at 15 gives 150, so 100 goes and the sum is 900. Stored weights above 1000 count as 1000,
    // and those that are negative as int16 count as 0.
    const Case cases[] = {
        {"600 300 100 at 15: threshold 150", {600, 300, 100}, 15, {600, 300, 0}, 900},
        {"1000 100 at 30: threshold 330", {1000, 100}, 30, {1000, 0}, 1000},
        {"selectivity 0 keeps all", {600, 300, 100}, 0, {600, 300, 100}, 1000},
        {"a weight at the threshold stays", {150, 850}, 15, {150, 850}, 1000},
        {"a weight one below goes", {149, 851}, 15, {0, 851}, 851},
        {"threshold capped by the largest", {100, 100, 100}, 30, {100, 100, 100}, 300},
        {"5000 acts as 1000", {5000, 1000}, 30, {1000, 1000}, 2000},
        {"32767 as 1000, 32768 as 0", {32767, 32768}, 0, {1000, 0}, 1000},
        {"40000 as 0", {40000, 500}, 15, {0, 500}, 500},
        {"65535 as 0", {65535, 1}, 0, {0, 1}, 1},
        {"all zero", {0, 0}, 15, {0, 0}, 0},
        {"negative selectivity drops nothing", {900, 1}, -50, {900, 1}, 901},
        {"huge selectivity keeps the largest", {900, 899, 900}, INT32_MAX, {900, 0, 900}, 1800},
    };
    for (const Case& c : cases) {
        std::vector<BookCandidate> cand;
        for (size_t i = 0; i < c.stored.size(); ++i)
            cand.push_back({static_cast<Move>(i + 1), static_cast<int16_t>(c.stored[i])});
        int32_t sum = applyBookSelectivity(cand.data(), static_cast<int32_t>(cand.size()), c.selectivity);
        EXPECT_EQ(sum, c.sum) << c.name;
        for (size_t i = 0; i < cand.size(); ++i) EXPECT_EQ(cand[i].weight, c.after[i]) << c.name << " #" << i;
    }
}

// Each zero weight must never be picked; that is checked through its expected count of 0.
TEST(BookSelectivity, EveryDrawPicksInProportionToTheWeights) {
    const std::vector<std::vector<int16_t>> cases = {{600, 300, 0}, {0, 1, 0, 999}, {1000}, {3, 0, 0, 5, 1}};
    for (const auto& weights : cases) {
        std::vector<BookCandidate> cand;
        int32_t sum = 0;
        for (size_t i = 0; i < weights.size(); ++i) {
            cand.push_back({static_cast<Move>(i), weights[i]});
            sum += weights[i];
        }
        std::vector<int32_t> picks(weights.size(), 0);
        // Each draw r from 0 to sum-1 is tried once. Each candidate must then be chosen exactly as
        // many times as its weight, which pins the walk over the running sums.
        for (int64_t r = 0; r < sum; ++r) {
            int32_t i = pickBookCandidate(cand.data(), static_cast<int32_t>(cand.size()), r);
            ASSERT_GE(i, 0);
            picks[static_cast<size_t>(i)] += 1;
        }
        for (size_t i = 0; i < weights.size(); ++i) EXPECT_EQ(picks[i], weights[i]);
    }
}

TEST_F(BookTest, ProbesFollowSelectivity) {
    setPosition(START);
    // 600, 300, 100 at 15: the 100 is never played; the other two both are, about 2 to 1.
    openTestBook({{START_KEY, mv("e2e4"), 600}, {START_KEY, mv("d2d4"), 300}, {START_KEY, mv("c2c4"), 100}});
    std::map<Move, int> seen = probeMany(3000, 15);
    EXPECT_EQ(seen.count(mv("c2c4")), 0u);
    // The expected counts are 2000 and 1000 of 3000; the bounds leave room for random spread.
    EXPECT_GT(seen[mv("e2e4")], 1700);
    EXPECT_GT(seen[mv("d2d4")], 700);
    // With selectivity 0 it comes up too.
    EXPECT_GT(probeMany(3000, 0)[mv("c2c4")], 150);

    // Stored 40000 counts as 0 and 5000 as 1000.
    openTestBook({{START_KEY, mv("e2e4"), 40000}, {START_KEY, mv("d2d4"), 5000}});
    seen = probeMany(200, 0);
    EXPECT_EQ(seen[mv("d2d4")], 200);
    // 5000 counts as 1000, so at 30 both moves have 1000 each and each comes up about half the
    // time.
    openTestBook({{START_KEY, mv("e2e4"), 5000}, {START_KEY, mv("d2d4"), 1000}});
    seen = probeMany(2000, 30);
    EXPECT_GT(seen[mv("e2e4")], 800);
    EXPECT_GT(seen[mv("d2d4")], 800);
    // All weights 0: no book move.
    openTestBook({{START_KEY, mv("e2e4"), 0}, {START_KEY, mv("d2d4"), 50000}});
    EXPECT_EQ(probeBook(&bookFile, &hostPosition, 15), NO_MOVE);
}

TEST_F(BookTest, ManyEqualCandidatesAreAllReachable) {
    // 48 moves of weight 1000: the sum (48000) passes the 15-bit range, and the later moves
    // must still come up.
    setPosition("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
    std::vector<Move> legal = legalOf(&hostPosition);
    ASSERT_EQ(legal.size(), 48u);
    std::vector<Rec> records;
    for (Move m : legal) records.push_back({hostPosition.key, m, 1000});
    openTestBook(records);
    // 9600 probes expect about 200 per move; above 100 each shows none is starved.
    std::map<Move, int> seen = probeMany(9600, 0);
    EXPECT_EQ(seen.size(), legal.size());
    for (Move m : legal) EXPECT_GT(seen[m], 100);
}

TEST_F(BookTest, IllegalBookMovesAreNeverPlayed) {
    setPosition(START);
    // e2e5 and a key collision's move (a black move) weigh far more than the one legal move.
    openTestBook({{START_KEY, mv("e2e5"), 1000}, {START_KEY, mv("e7e5"), 1000}, {START_KEY, mv("b1c3"), 1}});
    std::map<Move, int> seen = probeMany(300, 30);
    EXPECT_EQ(seen[mv("b1c3")], 300);
    // Without any legal move in the records, nothing is answered. playBookMove then reports no
    // reply.
    openTestBook({{START_KEY, mv("e2e5"), 1000}, {START_KEY, NO_MOVE, 1000}, {START_KEY, 0, 1000}});
    EXPECT_EQ(probeBook(&bookFile, &hostPosition, 15), NO_MOVE);
    EXPECT_FALSE(playBookMove());
}

TEST_F(BookTest, SameSeedSameChoices) {
    setPosition(START);
    std::vector<Move> legal = legalOf(&hostPosition);
    std::vector<Rec> records;
    for (Move m : legal) records.push_back({START_KEY, m, 500});
    openTestBook(records);
    // Reseeding replays the same draws, so the two runs of 50 must match move for move.
    seedBookRandom(99);
    std::vector<Move> first, second;
    for (int i = 0; i < 50; ++i) first.push_back(probeBook(&bookFile, &hostPosition, 0));
    seedBookRandom(99);
    for (int i = 0; i < 50; ++i) second.push_back(probeBook(&bookFile, &hostPosition, 0));
    EXPECT_EQ(first, second);
}

// ---- the learning weight function -----------------------------------------------------------

TEST(BookLearning, WeightFunction) {
    // Candidates get moves 0 and up, so 99 matches none of them.
    constexpr Move OTHER = 99;
    struct Case {
        const char* name;
        std::vector<int16_t> before;
        Move recordMove;  // index of the candidate, or OTHER
        int32_t result;
        int32_t side;
        std::vector<int16_t> after;
    };
    // Per the cases: a white win adds 150 to the played move and a black win adds 250. A black
    // loss takes away 150 and a white loss 250. A draw takes 50 for white and gives 50 for black.
    // A gain is scaled by the room left below 1000, and a loss by the weight itself; the other
    // candidates share the opposite change.
    const Case cases[] = {
        // delta 150 scaled by (1000 - 500) / 1000 to 75.
        {"win, white, 500 500", {500, 500}, 0, 1, 1, {575, 425}},
        // delta -150 scaled by 400 / 1000 to -60.
        {"loss, black, 400 600", {400, 600}, 0, -1, -1, {340, 660}},
        {"win, black: +250", {500, 500}, 1, 1, -1, {375, 625}},
        {"draw, white: -50", {500, 500}, 0, 0, 1, {475, 525}},
        {"draw, black: +50", {500, 500}, 0, 0, -1, {525, 475}},
        {"win at 1000 gains nothing", {1000, 0}, 0, 1, 1, {1000, 0}},
        {"loss at 0 loses nothing", {0, 1000}, 0, -1, 1, {0, 1000}},
        {"one candidate, its move", {500}, 0, 1, 1, {575}},
        // n - 1 = 0 with nobody sharing the change: left alone, no division by zero.
        {"one candidate, another move", {500}, OTHER, 1, 1, {500}},
        // No candidate matches: the whole unscaled delta is shared among the n - 1.
        {"no candidate matches", {500, 300, 200}, OTHER, -1, 1, {625, 425, 325}},
        {"share truncates toward zero", {500, 500, 500}, 0, 1, 1, {575, 463, 463}},
        // The same move twice: each scales the delta again.
        // Corrupt results: 64-bit arithmetic, 16-bit weights wrap.
        {"result 32767 on -32768", {-32768, 0}, 0, 32767, -1, {14595, 18173}},
        {"result -32768 on 32767", {32767, 0}, 0, -32768, 1, {-14746, -18023}},
    };
    for (const Case& c : cases) {
        std::vector<BookCandidate> cand;
        for (size_t i = 0; i < c.before.size(); ++i) cand.push_back({static_cast<Move>(i), c.before[i]});
        learnWeights(cand.data(), static_cast<int32_t>(cand.size()), c.recordMove, c.result, c.side);
        for (size_t i = 0; i < cand.size(); ++i) EXPECT_EQ(cand[i].weight, c.after[i]) << c.name << " #" << i;
    }
    // Two candidates with the same move: 500 -> 575 (delta 75), then 500 -> 537 (delta 37).
    BookCandidate same[2] = {{7, 500}, {7, 500}};
    // The same move makes both candidates count as the played one. The second gain is the first's
    // 75 scaled again by 500/1000, giving 37.
    learnWeights(same, 2, 7, 1, 1);
    EXPECT_EQ(same[0].weight, 575);
    EXPECT_EQ(same[1].weight, 537);
}

// ---- the learning file in the lookup ---------------------------------------------------------

TEST_F(BookTest, LastWinningLearningRecordIsAnsweredAtOnce) {
    setPosition(START);
    // A key from a different position. Its learning record must not affect the start position.
    uint64_t afterE4 = keyOf(AFTER_E4);
    struct Case {
        const char* name;
        std::vector<Learned> learned;
        Move expected;  // answered on every probe
    };
    // Each case expects the last record of the probed key, among those whose moves are legal, to
    // decide. A +1 there is answered on every probe, even if the book lacks the move; a -1 leaves
    // the choice to the weights.
    const Case cases[] = {
        {"last +1 for the weak move", {{START_KEY, mv("d2d4"), 1}}, mv("d2d4")},
        {"+1 then -1: weights decide", {{START_KEY, mv("d2d4"), 1}, {START_KEY, mv("d2d4"), -1}}, mv("e2e4")},
        {"-1 then +1", {{START_KEY, mv("e2e4"), -1}, {START_KEY, mv("d2d4"), 1}}, mv("d2d4")},
        {"a +1 move not in the book", {{START_KEY, mv("g1f3"), 1}}, mv("g1f3")},
        {"an illegal +1 move is ignored", {{START_KEY, mv("e2e5"), 1}}, mv("e2e4")},
        {"a later +1 of another key does not count", {{START_KEY, mv("d2d4"), -1}, {afterE4, mv("e7e5"), 1}},
         mv("e2e4")},
        {"an illegal record after a +1 is ignored", {{START_KEY, mv("d2d4"), 1}, {START_KEY, mv("e2e5"), -1}},
         mv("d2d4")},
    };
    for (const Case& c : cases) {
        // At selectivity 30 the weight-1 move is always dropped without learning.
        openTestBook({{START_KEY, mv("e2e4"), 1000}, {START_KEY, mv("d2d4"), 1}});
        // Written after openTestBook, yet still read: the learning file is consulted while
        // probing.
        writeFile(learnFile(), learningBytes(c.learned));
        std::map<Move, int> seen = probeMany(100, 30);
        EXPECT_EQ(seen[c.expected], 100) << c.name;
    }
    // With learning off the file is not read.
    openTestBook({{START_KEY, mv("e2e4"), 1000}, {START_KEY, mv("d2d4"), 1}}, false);
    writeFile(learnFile(), learningBytes({{START_KEY, mv("d2d4"), 1}}));
    EXPECT_EQ(probeMany(100, 30)[mv("e2e4")], 100);
}

TEST_F(BookTest, LearningRecordsBuildOnEachOther) {
    setPosition(START);
    // Five losses for e2e4 with white to move: 500 -> 375 -> 282 -> 212 -> 159 -> 120, while
    // d2d4 gains what it loses. At selectivity 30 (threshold min(880, 300)) e2e4 is dropped.
    openTestBook({{START_KEY, mv("e2e4"), 500}, {START_KEY, mv("d2d4"), 500}});
    // Five equal loss records are applied in order, each building on the weights left by the one
    // before.
    std::vector<Learned> losses(5, {START_KEY, mv("e2e4"), -1});
    writeFile(learnFile(), learningBytes(losses));
    EXPECT_EQ(probeMany(200, 30)[mv("d2d4")], 200);
    // One loss leaves 375 of 1000, above the threshold 300: kept.
    losses.resize(1);
    writeFile(learnFile(), learningBytes(losses));
    EXPECT_GT(probeMany(400, 30)[mv("e2e4")], 50);
    // A partial trailing record is ignored.
    std::vector<uint8_t> bytes = learningBytes({{START_KEY, mv("e2e4"), -1}, {START_KEY, mv("d2d4"), 1}});
    // One whole record and 11 bytes of the second. Only the e2e4 loss applies, so at selectivity 0
    // e2e4 still comes up.
    bytes.resize(LEARNING_RECORD_SIZE + 11);
    writeFile(learnFile(), bytes);
    EXPECT_GT(probeMany(400, 0)[mv("e2e4")], 50);
}

TEST_F(BookTest, UnreadableLearningFileChangesNothing) {
    setPosition(START);
    openTestBook({{START_KEY, mv("e2e4"), 1000}, {START_KEY, mv("d2d4"), 1}});
    // A directory and a FIFO in the learning file's place: no adjustment, no hang, no append.
    ASSERT_EQ(::mkdir(learnFile().c_str(), 0700), 0);
    EXPECT_EQ(probeMany(50, 30)[mv("e2e4")], 50);
    // A one-move won game is set up by hand, so appendLearning has something to write and must
    // fail.
    learningState.count = 1;
    learningState.keys[0] = START_KEY;
    learningState.moves[0] = mv("e2e4");
    learningState.result = 1;
    EXPECT_FALSE(appendLearning(&learningState));
    ASSERT_EQ(::rmdir(learnFile().c_str()), 0);
    // A FIFO with no writer in the learning file's place. Reads and appends must neither block nor
    // succeed.
    ASSERT_EQ(::mkfifo(learnFile().c_str(), 0600), 0);
    EXPECT_EQ(probeMany(50, 30)[mv("e2e4")], 50);
    EXPECT_FALSE(appendLearning(&learningState));
}

TEST_F(BookTest, LearningPathKeepsTheFirst192Characters) {
    std::string sub = dir + "/";
    // Lengths span the 192 limit from both sides. The expected path is the first LEARN_PATH_PREFIX
    // characters plus ".lrn"; a shorter path keeps its full text.
    for (size_t length : {sub.size() + 1, size_t{191}, size_t{192}, size_t{193}, size_t{240}}) {
        std::string path = sub + std::string(length - sub.size(), 'b');
        ASSERT_EQ(path.size(), length);
        // The book must exist for openBook to succeed and set the learning path.
        writeFile(path, {});
        openBook(&bookFile, path.c_str(), true);
        ASSERT_NE(bookFile.file, nullptr) << length;
        char got[LEARN_PATH_SIZE];
        learningPath(got, sizeof got);
        EXPECT_EQ(std::string(got), path.substr(0, LEARN_PATH_PREFIX) + ".lrn") << length;
    }
    // Learning off: no learning file.
    openBook(&bookFile, (sub + "b").c_str(), false);
    char got[LEARN_PATH_SIZE];
    learningPath(got, sizeof got);
    EXPECT_STREQ(got, "");
}

// ---- the book reply and the learning steps ---------------------------------------------------

TEST_F(BookTest, BookReplyReportsThePlainLineAndRecordsTheMove) {
    setPosition(START);
    openTestBook({{START_KEY, mv("e2e4"), 100}});
    // Set beforehand, to check that the book reply zeroes the node count.
    nodeCount = 12345;
    ASSERT_TRUE(playBookMove());
    ASSERT_EQ(pvReports.size(), 1u);
    const PvReport& r = pvReports[0];
    // The reply is reported as a line with depth, score, time and hash use all 0.
    EXPECT_EQ(r.pvIndex, 0);
    EXPECT_EQ(r.depth, 0);
    EXPECT_EQ(r.score, 0);
    EXPECT_EQ(r.timeMs, 0);
    EXPECT_EQ(r.hashFull, 0);
    EXPECT_EQ(r.first, mv("e2e4"));
    EXPECT_EQ(r.second, NO_MOVE);
    ASSERT_EQ(bestMoves.size(), 1u);
    EXPECT_EQ(bestMoves[0], std::make_pair(mv("e2e4"), NO_MOVE));
    // The report precedes bestmove, and no other host request is made.
    EXPECT_EQ(calls, (std::vector<std::string>{"reportPv", "bestmove"}));
    EXPECT_EQ(nodeCount, 0);
    EXPECT_EQ(bestMove, mv("e2e4"));
    EXPECT_EQ(ponderMove, NO_MOVE);
    // Side 1 is White, the side to move in START. The move and key are recorded as the first of
    // this learning game.
    EXPECT_EQ(learningState.side, 1);
    EXPECT_EQ(learningState.count, 1);
    EXPECT_EQ(learningState.keys[0], START_KEY);
    EXPECT_EQ(learningState.moves[0], mv("e2e4"));

    // Out of the book: nothing reported, nothing recorded.
    setPosition(AFTER_E4_E5);
    // No record exists for this position, so there is no report and nothing new recorded.
    EXPECT_FALSE(playBookMove());
    EXPECT_EQ(pvReports.size(), 1u);
    EXPECT_EQ(learningState.count, 1);
}

TEST_F(BookTest, BookMoveOfTheOtherColourStartsANewLearningGame) {
    uint64_t afterE4 = keyOf(AFTER_E4);
    openTestBook({{START_KEY, mv("e2e4"), 100}, {afterE4, mv("c7c5"), 100}});
    setPosition(START);
    ASSERT_TRUE(playBookMove());
    setPosition(AFTER_E4);
    // Black's book move starts a new learning game: side -1, with only this move recorded.
    ASSERT_TRUE(playBookMove());
    EXPECT_EQ(learningState.side, -1);
    EXPECT_EQ(learningState.count, 1);
    EXPECT_EQ(learningState.keys[0], afterE4);
    EXPECT_EQ(learningState.moves[0], mv("c7c5"));
}

TEST_F(BookTest, ClearScoresAppendResultRecordsWithZeroPadding) {
    uint64_t afterE4E5 = keyOf(AFTER_E4_E5);
    struct Case {
        int32_t score;
        bool appends;
        int16_t result;
    };
    // Scores above 250 count as a win and below -250 as a loss. Between, nothing is appended and
    // the search is counted toward a draw. The extreme scores show the same rule holds far out.
    const Case cases[] = {{300, true, 1}, {251, true, 1}, {250, false, 0}, {-250, false, 0},
                          {-251, true, -1}, {9997, true, 1}, {-9998, true, -1}, {0, false, 0}};
    for (const Case& c : cases) {
        // Each case begins without a learning file, so the bytes read belong to this case alone.
        std::remove(learnFile().c_str());
        openTestBook({{START_KEY, mv("e2e4"), 100}, {afterE4E5, mv("g1f3"), 100}});
        // Reset after opening, so the two book moves below are the only ones in this game.
        resetLearning(&learningState);
        setPosition(START);
        ASSERT_TRUE(playBookMove());
        setPosition(AFTER_E4_E5);
        ASSERT_TRUE(playBookMove());
        lastScore = c.score;
        learnAfterSearch();
        bool paddingZero = false;
        std::vector<Learned> got = parseLearning(readFile(learnFile()), &paddingZero);
        if (!c.appends) {
            EXPECT_TRUE(got.empty()) << c.score;
            EXPECT_EQ(learningState.count, 2) << c.score;
            EXPECT_EQ(learningState.searchesAfterBook, 1) << c.score;
            continue;
        }
        ASSERT_EQ(got.size(), 2u) << c.score;
        // Exactly two records of LEARNING_RECORD_SIZE bytes, with zero padding unlike
        // learningBytes writes.
        EXPECT_EQ(readFile(learnFile()).size(), 2u * LEARNING_RECORD_SIZE);
        EXPECT_TRUE(paddingZero);
        EXPECT_EQ(got[0].key, START_KEY);
        EXPECT_EQ(got[0].move, mv("e2e4"));
        EXPECT_EQ(got[0].result, c.result);
        EXPECT_EQ(got[1].key, afterE4E5);
        EXPECT_EQ(got[1].move, mv("g1f3"));
        EXPECT_EQ(got[1].result, c.result);
        EXPECT_EQ(learningState.count, 0);
        EXPECT_EQ(learningState.side, 0);
        // The state is clear: a further clear score appends nothing more.
        learnAfterSearch();
        EXPECT_EQ(readFile(learnFile()).size(), 2u * LEARNING_RECORD_SIZE);
    }
}

TEST_F(BookTest, LearnedWinIsPlayedAgain) {
    // e2e4 is rarely chosen until a game with it was won.
    openTestBook({{START_KEY, mv("e2e4"), 1}, {START_KEY, mv("d2d4"), 1000}});
    setPosition(START);
    // A one-move game for White with e2e4 is set up by hand. A score of 400 then counts as a win
    // and appends a +1 record.
    learningState.side = 1;
    learningState.count = 1;
    learningState.keys[0] = START_KEY;
    learningState.moves[0] = mv("e2e4");
    lastScore = 400;
    learnAfterSearch();
    // The +1 record is now the last for the start key, so e2e4 is answered every time despite its
    // weight of 1.
    EXPECT_EQ(probeMany(100, 15)[mv("e2e4")], 100);
}

TEST_F(BookTest, FortyUndecidedSearchesMakeADrawAtNewGame) {
    for (int searches : {0, 39, 40, 41}) {
        std::remove(learnFile().c_str());
        openTestBook({{START_KEY, mv("e2e4"), 100}});
        resetLearning(&learningState);
        setPosition(START);
        ASSERT_TRUE(playBookMove());
        lastScore = 0;
        // Score 0 is undecided, so each call only adds to the count of searches since the last
        // book move.
        for (int i = 0; i < searches; ++i) learnAfterSearch();
        {
            std::lock_guard<std::mutex> guard(fakeLock);
            calls.clear();
        }
        // A new game ends the learning game. It appends a draw only once LEARN_DRAW_SEARCHES
        // undecided searches were counted.
        EXPECT_TRUE(cmdUciNewGame("ucinewgame", nullptr, 1));
        EXPECT_EQ(calls, (std::vector<std::string>{"ensureEngineStarted", "requestStop", "post waitforidle", "clearHash"}));
        bool paddingZero = false;
        std::vector<Learned> got = parseLearning(readFile(learnFile()), &paddingZero);
        if (searches < LEARN_DRAW_SEARCHES) {
            EXPECT_TRUE(got.empty()) << searches;
        } else {
            ASSERT_EQ(got.size(), 1u) << searches;
            EXPECT_EQ(got[0].key, START_KEY);
            EXPECT_EQ(got[0].move, mv("e2e4"));
            EXPECT_EQ(got[0].result, 0);
            EXPECT_TRUE(paddingZero);
        }
        EXPECT_EQ(learningState.count, 0);
        EXPECT_EQ(learningState.side, 0);
    }
}

TEST_F(BookTest, ABookMoveRestartsTheDrawCount) {
    openTestBook({{START_KEY, mv("e2e4"), 100}});
    setPosition(START);
    ASSERT_TRUE(playBookMove());
    lastScore = 10;
    for (int i = 0; i < 30; ++i) learnAfterSearch();
    // A second book move in the same game restarts the count. Thirty and thirty never reach forty,
    // so nothing is appended.
    ASSERT_TRUE(playBookMove());
    for (int i = 0; i < 30; ++i) learnAfterSearch();
    endLearningGame(&learningState);
    EXPECT_TRUE(readFile(learnFile()).empty());
    EXPECT_EQ(learningState.count, 0);

    // A full state records nothing more: its book moves leave the draw count running.
    for (int i = 0; i < MAX_LEARNED_MOVES; ++i) ASSERT_TRUE(playBookMove());
    for (int i = 0; i < 30; ++i) learnAfterSearch();
    // Once the state is full, a book move records nothing, and the count of 30 keeps running. Ten
    // more searches bring it to 40, so endLearningGame appends a draw for every recorded move.
    ASSERT_TRUE(playBookMove());
    EXPECT_EQ(learningState.count, MAX_LEARNED_MOVES);
    EXPECT_EQ(learningState.searchesAfterBook, 30);
    for (int i = 0; i < 10; ++i) learnAfterSearch();
    endLearningGame(&learningState);
    bool paddingZero = false;
    EXPECT_EQ(parseLearning(readFile(learnFile()), &paddingZero).size(), static_cast<size_t>(MAX_LEARNED_MOVES));
    EXPECT_EQ(learningState.count, 0);
}

TEST_F(BookTest, RecordedMovesAreBoundedAndAppendedInOneBlock) {
    openTestBook({{START_KEY, mv("e2e4"), 100}});
    setPosition(START);
    // Five moves beyond the limit are dropped, so the count stays at MAX_LEARNED_MOVES.
    for (int i = 0; i < MAX_LEARNED_MOVES + 5; ++i) ASSERT_TRUE(playBookMove());
    EXPECT_EQ(learningState.count, MAX_LEARNED_MOVES);
    // A clear loss appends all recorded moves in one call, each with result -1.
    lastScore = -1000;
    learnAfterSearch();
    bool paddingZero = false;
    std::vector<Learned> got = parseLearning(readFile(learnFile()), &paddingZero);
    EXPECT_EQ(got.size(), static_cast<size_t>(MAX_LEARNED_MOVES));
    EXPECT_TRUE(paddingZero);
    for (const Learned& l : got) EXPECT_EQ(l.result, -1);
}

TEST_F(BookTest, NothingIsAppendedWithLearningOff) {
    openTestBook({{START_KEY, mv("e2e4"), 100}}, false);
    setPosition(START);
    ASSERT_TRUE(playBookMove());
    lastScore = 1000;
    learnAfterSearch();
    EXPECT_EQ(learningState.count, 0);
    struct stat info;
    // With learning off there is no learning path, so no file is even created.
    EXPECT_NE(::stat(learnFile().c_str(), &info), 0);
}

// ---- threads --------------------------------------------------------------------------------

// Two engines sharing one learning file: every append is one block that nothing interleaves.
TEST_F(BookTest, ConcurrentAppendsNeverInterleave) {
    openTestBook({{START_KEY, mv("e2e4"), 100}});
    constexpr int APPENDS = 100;
    // Each thread has its own state, all keys tagged in the top byte. Both append to the one
    // learning file set by openTestBook.
    auto writer = [](uint64_t tag) {
        LearningState state = {};
        state.count = MAX_LEARNED_MOVES;
        state.result = 1;
        for (int i = 0; i < MAX_LEARNED_MOVES; ++i) {
            state.keys[i] = (tag << 56) | static_cast<uint64_t>(i);
            state.moves[i] = static_cast<Move>(i);
        }
        for (int k = 0; k < APPENDS; ++k) EXPECT_TRUE(appendLearning(&state));
    };
    std::thread a(writer, 1);
    std::thread b(writer, 2);
    a.join();
    b.join();
    bool paddingZero = false;
    std::vector<Learned> got = parseLearning(readFile(learnFile()), &paddingZero);
    ASSERT_EQ(got.size(), static_cast<size_t>(2 * APPENDS * MAX_LEARNED_MOVES));
    EXPECT_TRUE(paddingZero);
    // Each block of MAX_LEARNED_MOVES records must carry a single tag with keys and moves 0
    // upward. A record from the other thread inside a block would break this.
    for (size_t block = 0; block < got.size(); block += MAX_LEARNED_MOVES) {
        uint64_t tag = got[block].key >> 56;
        for (size_t i = 0; i < static_cast<size_t>(MAX_LEARNED_MOVES); ++i) {
            ASSERT_EQ(got[block + i].key, (tag << 56) | i);
            ASSERT_EQ(got[block + i].move, static_cast<Move>(i));
        }
    }
}

// "quit" ends the learning game on the input thread while the worker may be in its learning
// step: the state is guarded (run under ThreadSanitizer to see it).
TEST_F(BookTest, EndOfGameDuringTheLearningStepDoesNotRace) {
    openTestBook({{START_KEY, mv("e2e4"), 100}});
    setPosition(START);
    std::atomic<bool> done{false};
    // The worker alternates book moves and learning steps. A score of 500 every third pass makes
    // learnAfterSearch append.
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i) {
            playBookMove();
            lastScore = i % 3 == 0 ? 500 : 0;
            learnAfterSearch();
        }
        done = true;
    });
    int ends = 0;
    // The main thread keeps ending the game until the worker is done, and at least ten times, so
    // the two calls overlap.
    while (!done || ends < 10) {
        endLearningGame(&learningState);
        ++ends;
    }
    worker.join();
    endLearningGame(&learningState);
    EXPECT_EQ(learningState.count, 0);
    bool paddingZero = false;
    std::vector<uint8_t> bytes = readFile(learnFile());
    // Appends and game ends racing must still leave only whole records.
    EXPECT_EQ(bytes.size() % LEARNING_RECORD_SIZE, 0u);
    for (const Learned& l : parseLearning(bytes, &paddingZero)) {
        EXPECT_EQ(l.key, START_KEY);
        EXPECT_EQ(l.move, mv("e2e4"));
    }
    EXPECT_TRUE(paddingZero);
}

}  // namespace
