// The think driver: time allocation for every time-control type, the stopwatches, game moves,
// the report hooks, and the two-stage timer with pondering driven by a manual fake timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/hash.h"
#include "engine/makemove.h"
#include "engine/options.h"
#include "engine/perft.h"
#include "engine/prepare.h"
#include "engine/search.h"
#include "engine/think.h"
#include "tests/support/test_support.h"

namespace {

// ---- time allocation ------------------------------------------------------------------------

struct AllocationCase {
    const char* name;
    TimeLimits limits;
    int32_t movesPlayed;
    int32_t usedMs;
    int32_t target, first, second;
};

// Expected values worked out by hand from the formulas (truncating division); the second
// limit is shown after it has been raised to the first where it lay below.
const AllocationCase ALLOCATION_CASES[] = {
    // Clock, no moves to go: f = 60000 -> f/32, f/6, 2f/5.
    {"clock 60s", {LIMIT_CLOCK, 60, 0, 0, 0}, 1, 0, 1875, 10000, 24000},
    // 40 to go: 60000/41, 42 * 60000 / 200.
    {"clock 60s 40 to go", {LIMIT_CLOCK, 60, 40, 0, 0}, 1, 0, 1463, 12600, 24000},
    // The clock type ignores the time already used.
    {"clock ignores used", {LIMIT_CLOCK, 60, 0, 0, 0}, 30, 50000, 1875, 10000, 24000},
    // One move to go: target f/2, first 3f/5; the second (2f/5) is raised to the first.
    {"clock 1 to go", {LIMIT_CLOCK, 10, 1, 0, 0}, 1, 0, 5000, 6000, 6000},
    {"clock no time", {LIMIT_CLOCK, 0, 0, 0, 0}, 1, 0, 1, 0, 0},
    {"clock negative", {LIMIT_CLOCK, -5, 0, 0, 0}, 1, 0, 1, -833, -833},
    {"per move 5s", {LIMIT_PER_MOVE, 5, 0, 0, 0}, 1, 0, 5000, 40000, 40000},
    // Sudden death, 300 s, move 1: o = min(298000/20, 150000/31) = 4838; first = 298000/6.
    {"sudden death 300s", {LIMIT_SUDDEN_DEATH, 300, 0, 0, 0}, 1, 0, 4838, 49666, 119200},
    // Past move 30 the share is m/32: d = 300000 - 100000, m = 198000.
    {"sudden death late", {LIMIT_SUDDEN_DEATH, 300, 0, 0, 0}, 31, 100000, 6187, 33000, 79200},
    // Increment 2 s at move 10 with 50 s used: used = 30000, d = 270000, m = 268000,
    // o = min(13400, 120000/22 = 5454), first = min(107200, 44666 + 8000).
    {"increment", {LIMIT_INCREMENT, 300, 2, 0, 0}, 10, 50000, 7454, 52666, 107200},
    // Move time: 3000 of 5000; 1000 ms gives a target of 0 raised to 1.
    {"move time 5000", {LIMIT_MOVE_TIME, 5000, 0, 0, 0}, 1, 0, 3000, 5000, 5000},
    {"move time 1000", {LIMIT_MOVE_TIME, 1000, 0, 0, 0}, 1, 0, 1, 1000, 1000},
    {"move time 0", {LIMIT_MOVE_TIME, 0, 0, 0, 0}, 1, 0, 1, 0, 0},
    {"move time negative", {LIMIT_MOVE_TIME, -40, 0, 0, 0}, 1, 0, 1, -40, -40},
    // Periods: 40 moves in 3600 s, then 1800 s per 20. Move 10 with 1000 s used: e = 31,
    // f = 2600000, target f/32, first 33f/155.
    {"periods first", {LIMIT_PERIODS, 3600, 40, 1800, 20}, 10, 1000000, 81250, 553548, 1040000},
    // Move 45: k = 5, total = 3600 + 1800, e = 20 - 4 = 16, f = 5400000 - 4000000.
    {"periods second", {LIMIT_PERIODS, 3600, 40, 1800, 20}, 45, 4000000, 82352, 315000, 560000},
    // Move 60 is the last of the second period: k = 20, e = 20 - 19 = 1.
    {"periods last move", {LIMIT_PERIODS, 3600, 40, 1800, 20}, 60, 5000000, 200000, 240000, 240000},
    // No first-period moves: the whole time, no control ahead.
    {"periods no moves", {LIMIT_PERIODS, 600, 0, 60, 10}, 12, 100000, 15625, 83333, 200000},
    // Past the first period without further periods: time + increment, no control ahead.
    {"periods no further", {LIMIT_PERIODS, 600, 40, 300, 0}, 41, 500000, 12500, 66666, 160000},
    {"depth", {LIMIT_DEPTH, 8, 0, 0, 0}, 1, 0, 1, 0, 0},
    {"unknown type", {9, 100, 10, 5, 5}, 1, 0, 1, 0, 0},
    {"negative type", {-1, 100, 10, 5, 5}, 1, 0, 1, 0, 0},
};

TEST(TimeAllocation, TableOfEveryType) {
    for (const AllocationCase& c : ALLOCATION_CASES) {
        SCOPED_TRACE(c.name);
        timeLimits = c.limits;
        movesPlayed = c.movesPlayed;
        allocateTime(c.usedMs);
        EXPECT_EQ(targetTimeMs, c.target);
        EXPECT_EQ(firstLimitMs, c.first);
        EXPECT_EQ(secondLimitMs, c.second);
    }
}

TEST(TimeAllocation, InvariantsHoldForExtremeInputs) {
    const int32_t values[] = {INT32_MIN, -1000000, -1, 0, 1, 7, 40, 1000000, INT32_MAX};
    for (int32_t type = -1; type <= 7; ++type)
        for (int32_t time : values)
            for (int32_t moves : values)
                for (int32_t played : {INT32_MIN, -5, 0, 1, 30, 31, 32, 33, 1000, INT32_MAX})
                    for (int32_t used : {INT32_MIN, 0, 123456, INT32_MAX}) {
                        timeLimits = {type, time, moves, moves / 2, moves == INT32_MIN ? 3 : moves / 3};
                        movesPlayed = played;
                        allocateTime(used);
                        ASSERT_GE(targetTimeMs, 1);
                        ASSERT_GE(secondLimitMs, firstLimitMs);
                        if (firstLimitMs > 0) {
                            ASSERT_LE(targetTimeMs, firstLimitMs);
                        }
                    }
    // A huge clock saturates instead of wrapping into a negative (no-timer) limit.
    timeLimits = {LIMIT_CLOCK, INT32_MAX, 0, 0, 0};
    allocateTime(0);
    EXPECT_EQ(firstLimitMs, INT32_MAX);
    EXPECT_EQ(secondLimitMs, INT32_MAX);
    EXPECT_EQ(targetTimeMs, INT32_MAX);
    timeLimits = {LIMIT_PER_MOVE, 3000000, 0, 0, 0};
    allocateTime(0);
    EXPECT_EQ(firstLimitMs, INT32_MAX);
    EXPECT_EQ(targetTimeMs, INT32_MAX);
}

// ---- stopwatches ----------------------------------------------------------------------------

TEST(Stopwatch, AccumulatesRunsAndReadsZeroWhenStopped) {
    Stopwatch s;
    s.startMs = 12345;
    resetStopwatch(&s);
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.totalMs, 0);
    EXPECT_EQ(s.startMs, 12345);  // left as it was
    EXPECT_EQ(stopwatchElapsed(&s), 0);

    // A run that started 40 ms ago (in unsigned clock arithmetic) and 100 ms from earlier runs.
    stopwatchStart(&s);
    s.startMs = static_cast<int32_t>(static_cast<uint32_t>(s.startMs) - 40u);
    s.totalMs = 100;
    int32_t elapsed = stopwatchElapsed(&s);
    EXPECT_GE(elapsed, 140);
    EXPECT_LT(elapsed, 140 + 5000);
    stopwatchStop(&s);
    EXPECT_EQ(s.running, 0);
    EXPECT_GE(s.totalMs, 140);
    int32_t total = s.totalMs;
    stopwatchStop(&s);  // a stopped stopwatch is left alone
    EXPECT_EQ(s.totalMs, total);
    EXPECT_EQ(stopwatchElapsed(&s), 0);
    stopwatchStart(&s);
    EXPECT_GE(stopwatchElapsed(&s), total);
}

TEST(Stopwatch, ClockIsMonotonic) {
    int32_t a = clockMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int32_t b = clockMs();
    uint32_t diff = static_cast<uint32_t>(b) - static_cast<uint32_t>(a);
    EXPECT_GE(diff, 19u);
    EXPECT_LT(diff, 10000u);
}

// ---- the jitter generator -------------------------------------------------------------------

TEST(Jitter, OwnGeneratorCoversItsRangeAndLeavesTheSystemGeneratorAlone) {
    seedSystemRandom(77);
    int32_t expected = systemRandom();
    seedSystemRandom(77);
    seedJitterRandom(1);
    int32_t low = 32767, high = 0;
    for (int i = 0; i < 20000; ++i) {
        int32_t r = jitterRandom();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 32767);
        low = std::min(low, r);
        high = std::max(high, r);
    }
    EXPECT_LT(low, 100);
    EXPECT_GT(high, 32667);
    EXPECT_EQ(systemRandom(), expected);
}

// ---- game moves and the promotion letter ----------------------------------------------------

struct PromotionCase {
    const char* fen;
    int32_t from, to;
    char letter;
    int32_t toByte;
};

TEST(PlayMove, PromotionLetterEncodesTheToSquare) {
    const PromotionCase cases[] = {
        {"4k3/4P3/8/8/8/8/8/K7 w - -", 0x64, 0x74, 'N', 0xA4},  // e7e8=N
        {"4k3/4P3/8/8/8/8/8/K7 w - -", 0x64, 0x74, 'B', 0x94},
        {"4k3/4P3/8/8/8/8/8/K7 w - -", 0x64, 0x74, 'R', 0x84},
        {"4k3/4P3/8/8/8/8/8/K7 w - -", 0x64, 0x74, 'Q', 0x74},
        {"4k3/4P3/8/8/8/8/8/K7 w - -", 0x64, 0x74, 'n', 0x74},  // lower case: a queen
        {"4k3/4P3/8/8/8/8/8/K7 w - -", 0x64, 0x74, ' ', 0x74},
        {"7k/P7/8/8/8/8/8/K7 w - -", 0x60, 0x70, 'R', 0x80},    // a7a8=R
        {"K7/8/8/8/8/8/4p3/k7 b - -", 0x14, 0x04, 'N', 0xD4},   // e2e1=N
        {"K7/8/8/8/8/8/4p3/k7 b - -", 0x14, 0x04, 'R', 0xF4},
        {"K7/8/8/8/8/8/4P3/k7 w - -", 0x14, 0x24, 'N', 0x24},   // not a promotion
        {"7k/8/8/8/8/8/8/K7 w - -", 0x00, 0x10, 'N', 0x10},     // a king move keeps its Move
        {"k7/4K3/8/8/8/8/8/8 w - -", 0x64, 0x74, 'N', 0x74},    // ... also onto the last rank
        {"k7/R7/8/8/8/8/8/7K w - -", 0x60, 0x70, 'R', 0x70},    // a rook is no pawn
        {"K7/8/8/8/8/8/r7/7k b - -", 0x10, 0x00, 'B', 0x00},
    };
    initCoreOnce();
    for (const PromotionCase& c : cases) {
        SCOPED_TRACE(c.fen);
        ASSERT_EQ(EngineSetPosition(c.fen), 0);
        Move m = applyPromotionLetter(&mainBoard, makeMoveCode(c.from, c.to), c.letter);
        EXPECT_EQ(moveFrom(m), c.from);
        EXPECT_EQ(moveToByte(m), c.toByte);
    }
}

TEST(PlayMove, PlaysPromotionsClocksAndHistory) {
    initCoreOnce();
    ASSERT_EQ(EngineSetPosition("4k3/P7/8/8/8/8/7p/4K2R w K -"), 0);
    EXPECT_EQ(whiteClock.running, 0);
    EXPECT_EQ(blackClock.running, 0);
    EXPECT_EQ(whiteClock.totalMs, 0);
    int32_t played = movesPlayed;

    // a7a8=N: the knight stands on a8; black's clock starts; still the same full move.
    EXPECT_EQ(EnginePlayMove(makeMoveCode(0x60, 0x70), 'N'), 0);
    EXPECT_EQ(cellAt(&mainBoard, 0x70)->letter, 'N');
    EXPECT_EQ(gameNode.side, -1);
    EXPECT_EQ(blackClock.running, 1);
    EXPECT_EQ(whiteClock.running, 0);
    EXPECT_EQ(movesPlayed, played);
    EXPECT_EQ(gameRecord.moveCount, 1);
    EXPECT_EQ(gameNode.key, computeKey(&gameNode));
    EXPECT_EQ(gameNode.parent, nullptr);

    // Black answers e8d7: white's clock runs again and the full-move count grows.
    EXPECT_EQ(EnginePlayMove(makeMoveCode(0x74, 0x63), 'Q'), 0);
    EXPECT_EQ(cellAt(&mainBoard, 0x63)->letter, 'k');
    EXPECT_EQ(whiteClock.running, 1);
    EXPECT_EQ(blackClock.running, 0);
    EXPECT_EQ(movesPlayed, played + 1);
    EXPECT_EQ(gameNode.key, computeKey(&gameNode));

    // A rook move drops the castling right; the reversible count indexes the key history.
    EXPECT_EQ(EnginePlayMove(makeMoveCode(0x07, 0x06), ' '), 0);
    EXPECT_EQ(gameNode.status & WHITE_KINGSIDE, 0);
    EXPECT_EQ(gameKeyCount, gameNode.reversibleCount + 1);
    EXPECT_EQ(static_cast<uint64_t>(gameKeyHistory[gameKeyCount - 1]), gameNode.key);

    // A new position stops both clocks and zeroes them.
    ASSERT_EQ(EngineSetPosition(nullptr), 0);
    EXPECT_EQ(whiteClock.running, 0);
    EXPECT_EQ(blackClock.running, 0);
    EXPECT_EQ(blackClock.totalMs, 0);
    EXPECT_EQ(movesPlayed, 1);
}

// A move from its text ("g1f3"; no promotions here).
Move textMove(const char* t) { return makeMoveCode((t[0] - 'a') + 16 * (t[1] - '1'), (t[2] - 'a') + 16 * (t[3] - '1')); }

// Sets up the FEN and plays the moves (space-separated texts) `times` times over.
void playGame(const char* fen, const std::vector<const char*>& moves, int times = 1) {
    ASSERT_EQ(EngineSetPosition(fen), 0);
    for (int i = 0; i < times; ++i)
        for (const char* m : moves) ASSERT_EQ(EnginePlayMove(textMove(m), ' '), 0) << m;
}

struct GameFacts {
    int32_t cannotWin, reversibleCount, keyCount;
    uint64_t key, lastHistoryKey;
};

GameFacts gameFacts() {
    return {gameNode.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), gameNode.reversibleCount, gameKeyCount, gameNode.key,
            static_cast<uint64_t>(gameKeyHistory[gameKeyCount - 1])};
}

// Games of several hundred plies: past the hundredth ply without capture or pawn move every
// piece move marks the side to move as unable to win (searches rely on it), and the key history
// keeps the latest positions. Once a pawn move or capture starts the count again, the game must
// stand exactly as the same game without the shuffling: marks, count, history and key.
TEST(PlayMove, LongShufflingGamesLeaveNoTraceOnceThePawnsMove) {
    initCoreOnce();
    const char* const START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    const std::vector<const char*> knights = {"g1f3", "g8f6", "f3g1", "f6g8"};
    const std::vector<const char*> tail = {"e2e4", "d7d5", "e4d5", "d8d5", "b1c3", "d5a5", "g1f3", "g8f6"};
    // A lone black king: its mark comes from the material and stays.
    const char* const LONE = "4k3/8/8/8/8/8/4P3/4KN2 w - - 0 1";
    const std::vector<const char*> loneShuffle = {"f1g3", "e8d8", "g3f1", "d8e8"};
    const std::vector<const char*> loneTail = {"e2e4", "e8d7", "f1e3", "d7e6"};
    // Two knights against a pawn: the set-up marks them (its rule does not look at the other
    // side's pawns), a capture's rule would not; the pawn's move must keep the set-up's mark.
    const char* const KNIGHTS = "4k3/7p/8/8/8/8/8/1NN1K3 w - - 0 1";
    const std::vector<const char*> knightsShuffle = {"b1a3", "e8d8", "a3b1", "d8e8"};
    const std::vector<const char*> knightsTail = {"b1c3", "h7h6", "c3d5", "e8d7"};
    const struct {
        const char* fen;
        const std::vector<const char*>* shuffle;
        const std::vector<const char*>* tail;
        int32_t expectedMarks;
    } games[] = {{START, &knights, &tail, 0},
                 {LONE, &loneShuffle, &loneTail, BLACK_CANNOT_WIN},
                 {KNIGHTS, &knightsShuffle, &knightsTail, WHITE_CANNOT_WIN}};

    for (const auto& g : games) {
        playGame(g.fen, *g.tail);
        const GameFacts plain = gameFacts();
        EXPECT_EQ(plain.cannotWin, g.expectedMarks);
        for (int cycles : {24, 25, 26, 38, 75, 113, 150}) {
            SCOPED_TRACE(std::string(g.fen) + " plies " + std::to_string(4 * cycles));
            playGame(g.fen, *g.shuffle, cycles);
            const int32_t plies = 4 * cycles;
            EXPECT_EQ(gameNode.reversibleCount, plies);
            // The history ends at the game position and never runs past its slots.
            EXPECT_EQ(gameKeyCount, std::min(plies, GAME_KEY_HISTORY_SIZE - 1) + 1);
            EXPECT_EQ(static_cast<uint64_t>(gameKeyHistory[gameKeyCount - 1]), gameNode.key);
            // The 100th ply and every later piece move mark the side then to move.
            const int32_t fifty = plies >= 101 ? WHITE_CANNOT_WIN | BLACK_CANNOT_WIN : plies == 100 ? WHITE_CANNOT_WIN : 0;
            EXPECT_EQ(gameNode.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), fifty | g.expectedMarks);

            for (const char* m : *g.tail) ASSERT_EQ(EnginePlayMove(textMove(m), ' '), 0) << m;
            const GameFacts after = gameFacts();
            EXPECT_EQ(after.cannotWin, plain.cannotWin);
            EXPECT_EQ(after.reversibleCount, plain.reversibleCount);
            EXPECT_EQ(after.keyCount, plain.keyCount);
            EXPECT_EQ(after.key, plain.key);
            EXPECT_EQ(after.lastHistoryKey, plain.lastHistoryKey);
        }
    }
    // A capture past the hundredth ply keeps the marks the material gives: white is left with a
    // lone king after Rxa1 (its mark stays), black keeps a rook (its fifty-move mark goes).
    playGame("r3k3/8/8/8/8/8/8/R3K3 w - - 0 1", {"e1f1", "e8f8", "f1e1", "f8e8"}, 30);
    EXPECT_EQ(gameNode.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
    ASSERT_EQ(EnginePlayMove(textMove("e1d1"), ' '), 0);
    ASSERT_EQ(EnginePlayMove(textMove("a8a1"), ' '), 0);
    EXPECT_EQ(gameNode.reversibleCount, 0);
    EXPECT_EQ(gameNode.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), WHITE_CANNOT_WIN);
}

TEST(PlayMove, RejectedFenReturnsMinusOne) {
    initCoreOnce();
    EXPECT_EQ(EngineSetPosition("8/8/8 x"), -1);
    EXPECT_EQ(EngineSetPosition("9/8/8/8/8/8/8/8 w"), -1);
    EXPECT_EQ(EngineSetPosition(nullptr), 0);
}

// ---- report hooks ---------------------------------------------------------------------------

struct Report {
    char kind = 0;  // 'T' timer, 'P' pv, 'C' current move, 'N' nodes, 'B' tablebase probe
    int32_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    int64_t nodes = 0;
    std::vector<Move> pv;
    uint8_t board[64] = {};
};

std::mutex reportLock;
std::condition_variable reportSignal;
std::vector<Report> reports;
// The master stops in its first PV report until the test releases it.
bool pauseAtFirstPv = false;
bool paused = false;
bool released = false;
int32_t probeAnswer = 0;

Report makeReport(char kind, int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0, int32_t e = 0,
                  int32_t f = 0) {
    Report r;
    r.kind = kind;
    r.a = a;
    r.b = b;
    r.c = c;
    r.d = d;
    r.e = e;
    r.f = f;
    return r;
}

void record(Report r) {
    std::lock_guard<std::mutex> lock(reportLock);
    reports.push_back(std::move(r));
    reportSignal.notify_all();
}

void fakeSetTimer(int32_t ms) {
    Report r = makeReport('T');
    r.a = ms;
    record(r);
}

void recordPv(int32_t index, int32_t depth, int32_t score, int32_t timeMs, int32_t hashFull, const Move* pv,
              int32_t flags) {
    Report r = makeReport('P', index, depth, score, timeMs, hashFull, flags);
    for (int i = 0; i < 19 && moveFrom(pv[i]) != NO_SQUARE; ++i) r.pv.push_back(pv[i]);
    record(r);
    std::unique_lock<std::mutex> lock(reportLock);
    if (pauseAtFirstPv && !paused) {
        paused = true;
        reportSignal.notify_all();
        reportSignal.wait(lock, [] { return released; });
    }
}

void recordNodes(int64_t nodes) {
    Report r = makeReport('N');
    r.nodes = nodes;
    record(r);
}

void recordCurrentMove(int32_t depth, Move move, int32_t info) { record(makeReport('C', depth, move, info)); }

int32_t recordProbe(const uint8_t board[64], int32_t side, int32_t ep, int32_t* score) {
    Report r = makeReport('B', side, ep);
    std::memcpy(r.board, board, 64);
    record(r);
    *score = 0;
    return probeAnswer;
}

std::vector<Report> takeReports() {
    std::lock_guard<std::mutex> lock(reportLock);
    std::vector<Report> out;
    out.swap(reports);
    return out;
}

std::vector<int32_t> timerCalls(const std::vector<Report>& rs) {
    std::vector<int32_t> out;
    for (const Report& r : rs)
        if (r.kind == 'T') out.push_back(r.a);
    return out;
}

void bindRecordingHost() {
    callbacks = HostCallbacks{};
    callbacks.setTimer = fakeSetTimer;
    callbacks.reportPv = recordPv;
    callbacks.reportNodes = recordNodes;
    callbacks.reportCurrentMove = recordCurrentMove;
    callbacks.probeTablebase = recordProbe;
    timerHook = armTimer;
    currentMoveHook = sendCurrentMove;
    pvHook = sendPv;
    tablebaseHook = queryTablebase;
    takeReports();
    std::lock_guard<std::mutex> lock(reportLock);
    pauseAtFirstPv = paused = released = false;
}

TEST(Hooks, SendPvReportsNodesAndSkipsAnEmptyVariation) {
    initCoreOnce();
    bindRecordingHost();
    pvIndex = 2;
    Move empty[19] = {NO_MOVE};
    sendPv(5, 17, empty, 0);
    std::vector<Report> rs = takeReports();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].kind, 'N');

    Move line[19] = {makeMoveCode(0x14, 0x34), makeMoveCode(0x64, 0x44), NO_MOVE};
    sendPv(6, -30, line, 1);
    rs = takeReports();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].kind, 'N');
    EXPECT_EQ(rs[1].kind, 'P');
    EXPECT_EQ(rs[1].a, 2);   // pvIndex
    EXPECT_EQ(rs[1].b, 6);   // depth
    EXPECT_EQ(rs[1].c, -30); // score
    EXPECT_EQ(rs[1].f, 1);   // flags
    EXPECT_EQ(rs[1].pv, std::vector<Move>(line, line + 2));

    // Without reportPv neither the variation nor the node count goes out.
    callbacks.reportPv = nullptr;
    sendPv(6, -30, line, 0);
    EXPECT_TRUE(takeReports().empty());
    pvIndex = 0;
}

TEST(Hooks, CurrentMoveInfoCarriesFlagThreadAndPromotionLetter) {
    initCoreOnce();
    bindRecordingHost();
    TreeNode nodes[2];
    ASSERT_TRUE(setupFen(&nodes[0], &mainBoard, "8/4P3/8/8/8/8/k7/4K3 w - -"));
    bindNode(&nodes[1], &mainBoard);
    const struct {
        int32_t toByte;
        char letter;
    } promotions[] = {{0x84, 'R'}, {0x94, 'B'}, {0xA4, 'N'}, {0x74, 'Q'}};
    for (const auto& p : promotions) {
        Move m = static_cast<Move>(0x64 | (p.toByte << 8));
        makeMove(&nodes[0], m, &nodes[1]);
        sendCurrentMove(10, &nodes[1], 1);
        unmakeMove(&nodes[1]);
        std::vector<Report> rs = takeReports();
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].a, 10);
        EXPECT_EQ(rs[0].b, m);
        EXPECT_EQ(rs[0].c, (p.letter << 8) | 0x80);
    }
    // A quiet move: no letter, no flag; threadId 1 gives 0 in the low bits.
    makeMove(&nodes[0], makeMoveCode(0x04, 0x05), &nodes[1]);
    EXPECT_EQ(currentMoveInfo(&nodes[1], 0), 0);
    mainBoard.threadId = 9;  // a helper in slot 8: 9 / 2 - 2
    EXPECT_EQ(currentMoveInfo(&nodes[1], 0), 2);
    mainBoard.threadId = 1;
    unmakeMove(&nodes[1]);

    sendCurrentMove(12, nullptr, 0);
    std::vector<Report> rs = takeReports();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].a, 12);
    EXPECT_EQ(rs[0].b, NO_MOVE);
    EXPECT_EQ(rs[0].c, 0);

    callbacks.reportCurrentMove = nullptr;
    sendCurrentMove(12, nullptr, 0);
    EXPECT_TRUE(takeReports().empty());
}

TEST(Hooks, TablebaseBoardAndEnPassantSquare) {
    initCoreOnce();
    bindRecordingHost();
    TreeNode node;
    ASSERT_TRUE(setupFen(&node, &mainBoard, "4k3/8/8/8/8/8/8/R3K3 w - -"));
    probeAnswer = 1;
    int32_t score = 99;
    EXPECT_EQ(queryTablebase(&mainBoard, 1, 0x54, &score), 1);  // e6
    EXPECT_EQ(score, 0);
    std::vector<Report> rs = takeReports();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].a, 1);
    EXPECT_EQ(rs[0].b, 44);
    int empties = 0;
    for (int i = 0; i < 64; ++i) empties += rs[0].board[i] == 6;
    EXPECT_EQ(rs[0].board[0], 10);
    EXPECT_EQ(rs[0].board[4], 12);
    EXPECT_EQ(rs[0].board[60], 0);
    EXPECT_EQ(empties, 61);
    EXPECT_EQ(queryTablebase(&mainBoard, -1, 0, &score), 1);
    EXPECT_EQ(takeReports()[0].b, 0);  // no en-passant square stays 0

    // A host without tablebases answers nothing, whatever the piece limit.
    callbacks.probeTablebase = nullptr;
    EXPECT_EQ(queryTablebase(&mainBoard, 1, 0, &score), 0);
    probeAnswer = 0;
}

TEST(Hooks, ArmTimerKeepsTheExtraTimeAndCancels) {
    bindRecordingHost();
    armTimer(10000, 24000);
    EXPECT_EQ(extraTimeMs, 14000);
    armTimer(0, 0);
    EXPECT_EQ(extraTimeMs, 0);
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{10000, 0}));
    callbacks.setTimer = nullptr;
    armTimer(5000, 9000);
    EXPECT_EQ(extraTimeMs, 0);
    EXPECT_TRUE(takeReports().empty());
}

TEST(Entries, StartWithZeroSizeOnlySetsThePieceLimit) {
    initCoreOnce();
    HashEntry* entries = hashTable.entries;
    EXPECT_EQ(EngineStart(0, 5), 0);
    EXPECT_EQ(tbPieceLimit, 5);
    EXPECT_EQ(hashTable.entries, entries);
    EngineStart(0, 0);
}

TEST(Entries, OptionsAndDefaults) {
    EngineOptions opts;
    EngineGetDefaultOptions(&opts);
    EXPECT_EQ(std::memcmp(&opts, &defaultOptions, sizeof opts), 0);
    EXPECT_EQ(opts.maxDepth, 60);
    EXPECT_EQ(opts.minRootScore, -9999);
    EngineOptions changed = opts;
    changed.maxDepth = 9;
    changed.contemptScore = 7;
    EngineOptions saved = currentOptions;
    EngineSetOptions(&changed);
    EXPECT_EQ(std::memcmp(&currentOptions, &changed, sizeof changed), 0);
    EngineGetDefaultOptions(&opts);
    EXPECT_EQ(opts.maxDepth, 60);
    currentOptions = saved;
}

// ---- the two-stage timer and pondering, with a manual fake timer ----------------------------

// Every think runs on its own thread (the host's worker); the test thread plays the host's
// input and timer threads.
class TimerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initCoreOnce();
        currentOptions = defaultOptions;
        currentOptions.threadCount = 1;
        ASSERT_GT(EngineStart(8 << 20, 0), 0);
    }
    void SetUp() override {
        bindRecordingHost();
        currentOptions = defaultOptions;
        currentOptions.threadCount = 1;
        currentOptions.maxDepth = 5;
        EngineResetStop();
        ASSERT_EQ(EngineSetPosition("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -"), 0);
        // 600 s on the clock: first stage 100000 ms, second after 140000 more; a target of
        // 18750 ms keeps the time-use rule out of the way even in sanitizer builds.
        EngineSetLimits(LIMIT_CLOCK, 600, 0, 0, 0);
    }
    void TearDown() override {
        release();
        if (think.valid()) {
            EngineStop();
            think.wait();
        }
        EXPECT_EQ(thinkState, THINK_IDLE);
        expectCleanTable();
    }

    void start(int32_t multiPv, int32_t mode) {
        think = std::async(std::launch::async, [=] { EngineThink(multiPv, mode); });
    }
    bool finishes(int ms = 20000) {
        return think.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    void pauseAtFirstReport() {
        std::lock_guard<std::mutex> lock(reportLock);
        pauseAtFirstPv = true;
    }
    void waitUntilPaused() {
        std::unique_lock<std::mutex> lock(reportLock);
        ASSERT_TRUE(reportSignal.wait_for(lock, std::chrono::seconds(20), [] { return paused; }));
    }
    void release() {
        std::lock_guard<std::mutex> lock(reportLock);
        released = true;
        reportSignal.notify_all();
    }
    // No entry is held by a searcher or marked for the game history once the think is over.
    static void expectCleanTable() {
        for (uint64_t i = 0; i < hashTable.entryCount; ++i) {
            const HashEntry* e = &hashTable.entries[i];
            ASSERT_EQ(hashWordOwner(loadHashWord(e)), 0) << "entry " << i;
            ASSERT_NE(loadHashDepth(e), HASH_MARK_DEPTH) << "entry " << i;
        }
    }

    std::future<void> think;
};

size_t countKind(const std::vector<Report>& rs, char kind) {
    size_t n = 0;
    for (const Report& r : rs) n += r.kind == kind;
    return n;
}

TEST_F(TimerTest, NormalThinkArmsAtStartAndCancelsAtEnd) {
    start(1, 0);
    ASSERT_TRUE(finishes());
    std::vector<Report> rs = takeReports();
    EXPECT_EQ(timerCalls(rs), (std::vector<int32_t>{100000, 0}));
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().kind, 'T');  // the cancel comes after the final report
    EXPECT_EQ(rs[rs.size() - 2].kind, 'P');
    EXPECT_EQ(rs[rs.size() - 2].b, 5);  // the iterations reached maxDepth
    EXPECT_EQ(rs[rs.size() - 2].a, 0);
}

TEST_F(TimerTest, UnsettledFirstExpiryGrantsTheSecondStage) {
    pauseAtFirstReport();
    start(1, 0);
    waitUntilPaused();  // inside the first iteration: nothing settled yet
    EXPECT_EQ(bestMoveSettled, 0);
    EngineTimerExpired();
    EXPECT_EQ(stopSearch, 0);
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{100000, -140000}));
    EngineTimerExpired();  // the second stage always ends the search
    EXPECT_EQ(stopSearch, 1);
    release();
    ASSERT_TRUE(finishes());
    // The root of a depth-3 iteration finishes its moves (it may still report better ones), but
    // the driver drops the iteration: no final report, just the cancel.
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{0}));
}

TEST_F(TimerTest, SettledFirstExpiryStops) {
    pauseAtFirstReport();
    start(1, 0);
    waitUntilPaused();
    bestMoveSettled = 1;  // as after a finished iteration
    EngineTimerExpired();
    EXPECT_EQ(stopSearch, 1);
    release();
    ASSERT_TRUE(finishes());
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{100000, 0}));
}

TEST_F(TimerTest, MoveTimeIsEndedByTheTimerAlone) {
    currentOptions.maxDepth = 60;
    EngineSetLimits(LIMIT_MOVE_TIME, 1000, 0, 0, 0);  // target 1 ms: the time-use rule would stop
    start(1, 0);
    // The first iteration already overran the target, yet the search goes on.
    for (int i = 0; i < 2000 && timeUp == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(timeUp, 1);
    EXPECT_FALSE(finishes(200));
    EngineTimerExpired();  // no second stage for a move time, settled or not
    ASSERT_TRUE(finishes());
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{1000, 0}));
}

TEST_F(TimerTest, MoveTimeWithoutATimerEndsAfterTheFirstIteration) {
    currentOptions.maxDepth = 60;
    for (int32_t ms : {0, -5, 1000}) {
        SCOPED_TRACE(ms);
        callbacks.setTimer = ms == 1000 ? nullptr : fakeSetTimer;
        EngineResetStop();
        EngineSetLimits(LIMIT_MOVE_TIME, ms, 0, 0, 0);
        start(1, 0);
        ASSERT_TRUE(finishes());
        std::vector<Report> rs = takeReports();
        ASSERT_GE(countKind(rs, 'P'), 1u);
        EXPECT_EQ(rs[rs.size() - 1 - (ms == 1000 ? 0 : 1)].b, START_DEPTH);
    }
}

// No time left (a first limit of 0 or less) or a type without a timer: no timer is armed and a
// normal search ends after its first iteration, however quickly that iteration went. A small
// position keeps the first iteration well under a millisecond.
TEST_F(TimerTest, NoTimeLeftEndsAfterTheFirstIteration) {
    currentOptions.maxDepth = 60;
    const struct {
        const char* name;
        TimeLimits limits;
    } cases[] = {
        {"clock 0", {LIMIT_CLOCK, 0, 0, 0, 0}},
        {"clock negative", {LIMIT_CLOCK, -5, 3, 0, 0}},
        {"per move 0", {LIMIT_PER_MOVE, 0, 0, 0, 0}},
        {"sudden death 1 s", {LIMIT_SUDDEN_DEATH, 1, 0, 0, 0}},
        {"periods used up", {LIMIT_PERIODS, 0, 0, 0, 0}},
        {"unknown type", {9, 100, 0, 0, 0}},
        {"negative type", {-2, 100, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(EngineSetPosition("4k3/8/8/8/8/8/4P3/4K3 w - -"), 0);
        EngineResetStop();
        EngineSetLimits(c.limits.type, c.limits.time, c.limits.moves, c.limits.increment, c.limits.movesPerPeriod);
        start(1, 0);
        ASSERT_TRUE(finishes());
        think = {};
        EXPECT_LE(firstLimitMs, 0);
        EXPECT_EQ(timeUp, 1);
        std::vector<Report> rs = takeReports();
        EXPECT_EQ(timerCalls(rs), (std::vector<int32_t>{0}));
        ASSERT_GE(countKind(rs, 'P'), 1u);
        for (const Report& r : rs)
            if (r.kind == 'P') {
                EXPECT_EQ(r.b, START_DEPTH);
            }
    }
}

TEST_F(TimerTest, FixedDepthSearchesOneIterationWithoutATimer) {
    currentOptions.maxDepth = 60;
    const struct {
        int32_t time, maxDepth, depth;
    } cases[] = {{4, 60, 4}, {100, 3, 3}, {0, 60, 1}, {-3, 60, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        currentOptions.maxDepth = c.maxDepth;
        EngineResetStop();
        EngineSetLimits(LIMIT_DEPTH, c.time, 0, 0, 0);
        start(1, 0);
        ASSERT_TRUE(finishes());
        std::vector<Report> rs = takeReports();
        EXPECT_EQ(timerCalls(rs), (std::vector<int32_t>{0}));
        // The last PV report is the final one, at the one depth searched.
        const Report* last = nullptr;
        for (const Report& r : rs)
            if (r.kind == 'P') {
                EXPECT_EQ(r.b, c.depth);
                last = &r;
            }
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->a, 0);
    }
}

TEST_F(TimerTest, PonderArmsNothingAndWaitsAtMaxDepth) {
    start(1, 1);
    {
        // The iterations end at maxDepth with the cancel of the (unarmed) timer.
        std::unique_lock<std::mutex> lock(reportLock);
        ASSERT_TRUE(reportSignal.wait_for(lock, std::chrono::seconds(20), [] {
            return !reports.empty() && reports.back().kind == 'T' && reports.back().a == 0;
        }));
    }
    EXPECT_FALSE(finishes(200));  // still waiting for ponderhit or stop
    EXPECT_EQ(thinkState, THINK_WAITING);
    EnginePonderHit();  // the search is over: nothing to arm
    ASSERT_TRUE(finishes());
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{0}));
}

TEST_F(TimerTest, PonderHitDuringTheSearchArmsTheTimer) {
    pauseAtFirstReport();
    start(1, 1);
    waitUntilPaused();
    EXPECT_EQ(timerCalls(takeReports()), std::vector<int32_t>{});
    EnginePonderHit();
    EXPECT_EQ(thinkState, THINK_RUNNING);
    EXPECT_EQ(stopSearch, 0);
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{100000}));
    release();
    ASSERT_TRUE(finishes());
    std::vector<Report> rs = takeReports();
    EXPECT_EQ(timerCalls(rs), (std::vector<int32_t>{0}));
    EXPECT_GE(countKind(rs, 'P'), 1u);  // a normal search now: it ends with its final report
}

TEST_F(TimerTest, PonderHitAfterTimeUpAndSettledStopsAtOnce) {
    pauseAtFirstReport();
    start(1, 1);
    waitUntilPaused();
    timeUp = 1;
    bestMoveSettled = 1;
    EnginePonderHit();
    EXPECT_EQ(stopSearch, 1);
    EXPECT_EQ(thinkState, THINK_RUNNING);
    release();
    ASSERT_TRUE(finishes());
    // Armed at the ponderhit (the limits now count from it), cancelled as the think ends.
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{100000, 0}));
}

TEST_F(TimerTest, StopEndsAPonderSearch) {
    start(1, 1);
    EXPECT_FALSE(finishes(200));
    EngineStop();
    ASSERT_TRUE(finishes());
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{0}));
}

TEST_F(TimerTest, PonderHitBeforeTheThinkStartsIsNotLost) {
    EnginePonderHit();  // arrives while the worker has not yet entered the think
    start(1, 1);
    ASSERT_TRUE(finishes());  // a normal search: it ends on its own
    EXPECT_EQ(timerCalls(takeReports()), (std::vector<int32_t>{100000, 0}));
}

TEST_F(TimerTest, ResetStopForgetsAnEarlyPonderHit) {
    EnginePonderHit();
    EngineResetStop();
    start(1, 1);
    EXPECT_FALSE(finishes(300));
    EngineStop();
    ASSERT_TRUE(finishes());
}

TEST_F(TimerTest, ThinkAfterAStopWithoutResetReportsNothing) {
    EngineStop();
    EXPECT_EQ(thinkState, THINK_IDLE);  // a stop outside a think leaves the state alone
    start(1, 0);
    ASSERT_TRUE(finishes());
    std::vector<Report> rs = takeReports();
    EXPECT_EQ(countKind(rs, 'P'), 0u);
    EXPECT_EQ(countKind(rs, 'N'), 0u);
    EXPECT_EQ(timerCalls(rs), (std::vector<int32_t>{100000, 0}));
}

// A stop during a long first iteration (a fixed depth: its single iteration is the whole search)
// ends it at once; the think then hands the host the best root move it knows as a stand-in: the
// root's table move while nothing better is known, else the deepest internal search's move.
TEST_F(TimerTest, StopBeforeTheFirstLineHandsOverTheBestRootMoveKnown) {
    currentOptions.maxDepth = 60;
    const Move tableMove = textMove("f1c4");
    HashClaim claim;
    claimHashEntry(&hashTable, gameNode.key, 1, 10, &claim);
    ASSERT_NE(claim.entry, nullptr);
    storeHashResult(&claim, 20, 10, tableMove, HASH_LOWER_BOUND);

    Move legal[MOVE_LIST_SIZE];
    const int32_t legalCount = collectLegalMoves(&gameNode, legal, MOVE_LIST_SIZE);
    const struct {
        const char* name;
        int32_t depth;
        bool waitForInternalMove;
    } cases[] = {{"table move", 40, false}, {"internal search", 19, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineResetStop();
        EngineSetLimits(LIMIT_DEPTH, c.depth, 0, 0, 0);
        start(1, 0);
        if (c.waitForInternalMove) {
            for (int i = 0; i < 4000 && isNoMove(provisionalRootMove); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_FALSE(isNoMove(provisionalRootMove));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        EXPECT_FALSE(finishes(0));
        EngineStop();
        ASSERT_TRUE(finishes());
        think = {};
        std::vector<Report> rs = takeReports();
        ASSERT_EQ(countKind(rs, 'P'), 1u);
        for (const Report& r : rs) {
            if (r.kind != 'P') continue;
            EXPECT_EQ(r.f, PV_FLAG_STAND_IN);
            EXPECT_EQ(r.a, 0);
            ASSERT_EQ(r.pv.size(), 1u);
            EXPECT_NE(std::find(legal, legal + legalCount, r.pv[0]), legal + legalCount);
            EXPECT_EQ(r.pv[0], c.waitForInternalMove ? provisionalRootMove.load() : tableMove);
        }
    }
    // A think that ends normally sends no stand-in.
    EngineResetStop();
    EngineSetLimits(LIMIT_DEPTH, 3, 0, 0, 0);
    start(1, 0);
    ASSERT_TRUE(finishes());
    for (const Report& r : takeReports()) EXPECT_FALSE(r.kind == 'P' && (r.f & PV_FLAG_STAND_IN));
}

TEST_F(TimerTest, ExpiryWithoutSetTimerStops) {
    callbacks.setTimer = nullptr;
    pauseAtFirstReport();
    start(1, 0);
    waitUntilPaused();
    EngineTimerExpired();  // no extra time was ever kept: it stops
    EXPECT_EQ(stopSearch, 1);
    release();
    ASSERT_TRUE(finishes());
}

// With little time used the depth grows by three per iteration, but an iteration lands on the
// depth of the root's stored search h (or h + 1) rather than stepping over it.
TEST_F(TimerTest, DepthStepsAroundTheStoredRootDepth) {
    EngineSetLimits(LIMIT_CLOCK, 6000, 0, 0, 0);  // a target of 187.5 s: the time use stays tiny
    const struct {
        int32_t storedPlies;  // 0: no entry for the root
        int32_t maxDepth;
        std::vector<int32_t> depths;
    } cases[] = {
        {0, 9, {3, 6, 9}},
        {7, 11, {3, 6, 7, 8, 11}},
        {5, 10, {3, 5, 6, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storedPlies);
        EngineClearHash();
        ASSERT_EQ(EngineSetPosition("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -"), 0);
        if (c.storedPlies > 0) {
            HashEntry* e = findHashSlot(&hashTable, gameNode.key, -256);
            ASSERT_NE(e, nullptr);
            e->key = gameNode.key;
            e->move = NO_MOVE;
            e->depth = static_cast<uint8_t>(2 * c.storedPlies);
            e->generation = static_cast<uint8_t>(hashTable.generation);
            e->word = packHashWord(0, HASH_EXACT, 0);
        }
        currentOptions.maxDepth = c.maxDepth;
        EngineResetStop();
        start(1, 0);
        ASSERT_TRUE(finishes());
        think = {};
        std::vector<int32_t> depths;
        for (const Report& r : takeReports())
            if (r.kind == 'P' && (depths.empty() || depths.back() != r.b)) depths.push_back(r.b);
        EXPECT_EQ(depths, c.depths);
    }
}

// ---- MultiPV ---------------------------------------------------------------------------------

TEST_F(TimerTest, MultiPvStopsWhenTheLinesRunOutOfMoves) {
    // Two legal moves, a7 and Kg1 (h2 is covered, the g-pawn blocked): no third line.
    ASSERT_EQ(EngineSetPosition("7k/8/P7/8/8/6p1/6P1/7K w - -"), 0);
    EngineSetLimits(LIMIT_DEPTH, 4, 0, 0, 0);
    start(3, 0);
    ASSERT_TRUE(finishes());
    std::vector<int32_t> lines;
    for (const Report& r : takeReports())
        if (r.kind == 'P' && r.b == 4) lines.push_back(r.a);
    // The root move search may report new best moves of line 0 as it goes; the driver then
    // reports line 0 and line 1 once each, and nothing for a third line.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), 1);
    for (int32_t line : lines) EXPECT_LE(line, 1);
}

TEST_F(TimerTest, MultiPvZeroIsOne) {
    EngineSetLimits(LIMIT_DEPTH, 3, 0, 0, 0);
    start(0, 0);
    ASSERT_TRUE(finishes());
    std::vector<Report> rs = takeReports();
    ASSERT_GE(countKind(rs, 'P'), 1u);
    for (const Report& r : rs)
        if (r.kind == 'P') {
            EXPECT_EQ(r.a, 0);
        }
}

// After a think the main board is what the think's preparation made of it: it equals a board
// freshly set up from the same text and prepared the way the think prepares its root. Pointers
// into a board are compared by their place in it. No saved-evaluation record is held.
template <typename T>
bool samePlace(const T* p, const SearchBoard& a, const T* q, const SearchBoard& b) {
    const char* pa = reinterpret_cast<const char*>(p);
    const char* base = reinterpret_cast<const char*>(&a);
    if (pa >= base && pa < base + sizeof a)
        return pa - base == reinterpret_cast<const char*>(q) - reinterpret_cast<const char*>(&b);
    return p == q;
}

void expectSameBoard(const SearchBoard& a, const SearchBoard& b) {
    for (int i = 0; i < 384; ++i) ASSERT_TRUE(samePlace(a.board[i], a, b.board[i], b)) << "cell " << i - 128;
    for (int i = 0; i < 33; ++i) {
        SCOPED_TRACE(i);
        const PieceRecord &p = a.pieces[i], &q = b.pieces[i];
        EXPECT_TRUE(samePlace(p.next, a, q.next, b));
        EXPECT_TRUE(samePlace(p.prev, a, q.prev, b));
        EXPECT_TRUE(samePlace(p.kind, a, q.kind, b));
        EXPECT_TRUE(samePlace(p.squareTable, a, q.squareTable, b));
        EXPECT_EQ(p.square, q.square);
        EXPECT_EQ(p.value, q.value);
        EXPECT_EQ(p.colour, q.colour);
        EXPECT_EQ(p.code, q.code);
        EXPECT_EQ(p.valueMg, q.valueMg);
    }
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.kinds[i].count, b.kinds[i].count);
        EXPECT_EQ(a.kinds[i].value, b.kinds[i].value);
        EXPECT_EQ(a.kinds[i].valueMg, b.kinds[i].valueMg);
        EXPECT_EQ(a.kinds[i].valueEg, b.kinds[i].valueEg);
    }
    EXPECT_EQ(a.nonPawnMaterial, b.nonPawnMaterial);
    EXPECT_EQ(a.pieceCount, b.pieceCount);
    const SideRecord* sides[2][2] = {{&a.white, &b.white}, {&a.black, &b.black}};
    for (const auto& pair : sides) {
        const SideRecord *x = pair[0], *y = pair[1];
        EXPECT_TRUE(samePlace(x->head.next, a, y->head.next, b));
        EXPECT_EQ(std::memcmp(x->pawnsOnFile, y->pawnsOnFile, sizeof x->pawnsOnFile), 0);
        EXPECT_EQ(std::memcmp(x->pawnSquareBonus, y->pawnSquareBonus, sizeof x->pawnSquareBonus), 0);
        EXPECT_EQ(std::memcmp(x->passedSquareFlags, y->passedSquareFlags, sizeof x->passedSquareFlags), 0);
        EXPECT_EQ(x->flagMask, y->flagMask);
        EXPECT_EQ(x->cannotWinFlag, y->cannotWinFlag);
    }
    EXPECT_EQ(a.fiftyMovePull, b.fiftyMovePull);
    EXPECT_TRUE(samePlace(a.kingRegionMap, a, b.kingRegionMap, b));
    EXPECT_EQ(a.activeKings, b.activeKings);
    EXPECT_EQ(std::memcmp(&a.preparedTables, &b.preparedTables, sizeof a.preparedTables), 0);
}

TEST_F(TimerTest, BoardIsRestoredAfterAThink) {
    const char* const fens[] = {
        "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
        "2rr3k/pp3pp1/1nnqbN1p/3pN3/2pP4/2P3Q1/PPB4P/R4RK1 w - -",
    };
    currentOptions.maxDepth = 8;
    static SearchBoard fresh;
    static TreeNode freshRoot;
    for (const char* fen : fens) {
        SCOPED_TRACE(fen);
        ASSERT_EQ(EngineSetPosition(fen), 0);
        EngineResetStop();
        start(1, 0);
        ASSERT_TRUE(finishes());
        think = {};
        EXPECT_EQ(heldSpRecords(), 0);

        ASSERT_TRUE(setupFen(&freshRoot, &fresh, fen));
        freshRoot.status = (freshRoot.status & ~FIFTY_MOVE_PULL) | WHITE_FULL_CAPTURE | BLACK_FULL_CAPTURE;
        rootSide = freshRoot.side;  // as EngineThink sets it
        prepareEval(&freshRoot, 1);
        expectSameBoard(mainBoard, fresh);
        EXPECT_EQ(gameNode.score, freshRoot.score);
        EXPECT_EQ(gameNode.key, freshRoot.key);
        takeReports();
    }
}

TEST(Jitter, OpeningRandomnessBoundsByMoveNumber) {
    initCoreOnce();
    bindRecordingHost();
    EngineOptions saved = currentOptions;
    currentOptions = defaultOptions;
    currentOptions.threadCount = 1;
    currentOptions.openingRandomness = 1;
    const struct {
        int32_t moves, low, high;
    } cases[] = {{1, -2, 2}, {16, -2, 2}, {17, -1, 1}, {32, -1, 1}, {33, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moves);
        int32_t low = 99, high = -99;
        for (int i = 0; i < 60; ++i) {
            ASSERT_EQ(EngineSetPosition(nullptr), 0);
            EngineSetMovesPlayed(c.moves);
            EngineResetStop();
            EngineSetLimits(LIMIT_DEPTH, 1, 0, 0, 0);
            EngineThink(1, 0);
            low = std::min<int32_t>(low, marginJitter);
            high = std::max<int32_t>(high, marginJitter);
        }
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
    currentOptions = saved;
    takeReports();
}

}  // namespace
