// The engine module as the host sees it: loaded with dlopen, bound through EngineInit with
// recording callbacks, and driven only through EngineEntries. The positions of the reports are
// checked against this test's own copy of the engine core (legal replays, brute-force mates).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "tests/support/test_support.h"

namespace {

// ---- recording host ------------------------------------------------------------------------

struct Event {
    // Each event keeps only the fields its kind fills; the rest stay zero, so whole events can be
    // compared field by field in the determinism test.
    char kind = 0;  // 'T' setTimer, 'P' reportPv, 'C' reportCurrentMove, 'N' reportNodes, 'B' probe
    std::thread::id thread;
    // Up to seven integers per event. For 'P' they are pvIndex, depth, score, timeMs, hashFull,
    // flags and a zero; for 'C' depth, move, info; for 'B' side and ep; for 'T' the milliseconds.
    int32_t args[7] = {};
    int64_t nodes = 0;
    std::vector<Move> pv;
    uint8_t board[64] = {};
};

// Guards both the event list and the thinker id written from the async think thread, since
// callbacks may run on the engine's worker while the test thread drains the list.
std::mutex eventLock;
std::vector<Event> events;
// What the fake tablebase answers: -1 no answer, else a draw.
int32_t probeMode = -1;

// Stamps the calling thread before taking the lock, so the id is that of the engine thread making
// the callback and not of whoever drains the list later.
void push(Event e) {
    e.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(eventLock);
    events.push_back(std::move(e));
}

void hostSetTimer(int32_t ms) {
    Event e;
    e.kind = 'T';
    e.args[0] = ms;
    push(e);
}

// The arguments are packed in parameter order, so args[1] is depth, args[2] score and args[3]
// time; the determinism test leaves args[3] out because it is wall-clock time.
void hostReportPv(int32_t pvIndex, int32_t depth, int32_t score, int32_t timeMs, int32_t hashFull, const Move* pv,
                  int32_t flags) {
    Event e;
    e.kind = 'P';
    int32_t a[7] = {pvIndex, depth, score, timeMs, hashFull, flags, 0};
    std::memcpy(e.args, a, sizeof a);
    // The host copies what it needs before it returns; the list ends at from-square 12.
    for (int i = 0; i < 19 && moveFrom(pv[i]) != NO_SQUARE; ++i) e.pv.push_back(pv[i]);
    // The variation is copied into the event here because the pointer is only valid during the
    // call.
    push(e);
}

void hostReportCurrentMove(int32_t depth, Move move, int32_t info) {
    Event e;
    e.kind = 'C';
    e.args[0] = depth;
    e.args[1] = move;
    e.args[2] = info;
    push(e);
}

void hostReportNodes(int64_t nodes) {
    Event e;
    e.kind = 'N';
    e.nodes = nodes;
    push(e);
}

// Every probe is recorded with a copy of the board, even when the fake table then answers nothing
// (return 0); with probeMode at 0 or above it writes score 0 and returns 1.
int32_t hostProbe(const uint8_t board[64], int32_t side, int32_t ep, int32_t* score) {
    Event e;
    e.kind = 'B';
    e.args[0] = side;
    e.args[1] = ep;
    std::memcpy(e.board, board, 64);
    push(e);
    if (probeMode < 0) return 0;
    *score = 0;
    return 1;
}

// Swapping under the lock empties the shared list in one step, so a report arriving during the
// drain lands either in the returned batch or in the next one, never in both.
std::vector<Event> takeEvents() {
    std::lock_guard<std::mutex> lock(eventLock);
    std::vector<Event> out;
    out.swap(events);
    return out;
}

// Returns copies, so pointers taken into the result stay valid only as long as that vector.
std::vector<Event> ofKind(const std::vector<Event>& es, char kind) {
    std::vector<Event> out;
    for (const Event& e : es)
        if (e.kind == kind) out.push_back(e);
    return out;
}

// Any non-null marker works here: it is written into the spare slot before EngineInit and only
// ever compared for equality afterwards.
void* const SPARE_SENTINEL = reinterpret_cast<void*>(0x5a5a5a5a);
// Filled once by EngineInit in SetUpTestSuite and shared by every test in the suite, including
// those that call it from extra threads.
EngineEntries engine;
void* module = nullptr;
// Captured once after binding; every test rebuilds its options from this copy instead of from
// whatever the previous test left.
EngineOptions defaults;

// ---- the test's own engine core: legal moves, replays, brute-force mates --------------------

SearchBoard replayBoard;
// One node per ply, all bound to replayBoard; ply i+1 is the child of ply i, so a variation or a
// mate search can go at most 39 plies deep.
TreeNode replayNodes[40];

// Filters the pseudo-legal list from nextMove by playing each move into child and keeping it when
// moverKingAttacked reports false there; each probe is unmade before the next, so node is
// unchanged on return.
std::vector<Move> legalMoves(TreeNode* node, TreeNode* child) {
    resetMoveList(node);
    std::vector<Move> all, legal;
    Move m;
    while (nextMove(node, &m) != NO_MOVE) all.push_back(m);
    for (Move x : all) {
        // Only makeMove here, without key or castling updates, because the child is unmade again
        // at once.
        makeMove(node, x, child);
        bool ok = !moverKingAttacked(child);
        unmakeMove(child);
        if (ok) legal.push_back(x);
    }
    return legal;
}

void playOn(TreeNode* node, Move m, TreeNode* child) {
    // Unlike the probe in legalMoves, this also updates the child's key and castling rights, since
    // the child becomes the parent of the next ply.
    makeMove(node, m, child);
    updateKeyForMove(child);
    updateCastlingRights(child);
}

bool inCheck(TreeNode* node, TreeNode* scratch) {
    // A null move hands the turn over without moving anything, so moverKingAttacked on the scratch
    // node tells whether the side to move at node is in check.
    makeNullMove(node, scratch);
    return moverKingAttacked(scratch);
}

// The side to move at ply forces mate within n moves.
bool forcesMate(int ply, int n);
// The side to move at ply is mated now, or every reply allows a mate within n more moves.
bool cannotEscape(int ply, int n) {
    TreeNode* node = &replayNodes[ply];
    TreeNode* child = &replayNodes[ply + 1];
    std::vector<Move> replies = legalMoves(node, child);
    // No legal reply: checkmate counts as mated, stalemate does not.
    if (replies.empty()) return inCheck(node, child);
    // With moves left to reply but no attacking moves remaining, the defender has escaped.
    if (n == 0) return false;
    // Every reply must still lose; one reply that avoids mate within n is enough to return false.
    for (Move r : replies) {
        playOn(node, r, child);
        bool mated = forcesMate(ply + 1, n);
        unmakeMove(child);
        if (!mated) return false;
    }
    return true;
}
// Mutual recursion with cannotEscape; n counts the attacker's moves. For mate in 1,
// forcesMate(0,1) tries each move and asks cannotEscape(1,0), which is true only when the defender
// has no legal move and is in check.
bool forcesMate(int ply, int n) {
    if (n == 0) return false;
    TreeNode* node = &replayNodes[ply];
    TreeNode* child = &replayNodes[ply + 1];
    for (Move m : legalMoves(node, child)) {
        playOn(node, m, child);
        bool mates = cannotEscape(ply + 1, n - 1);
        unmakeMove(child);
        if (mates) return true;
    }
    return false;
}

// Every reported variation is a sequence of legal moves from the root of its think.
void expectPvsReplay(const std::string& fen, const std::vector<Event>& es) {
    // Each 'P' event is replayed from a fresh set-up of the same FEN, since every report starts
    // from the root of the think.
    for (const Event& e : es) {
        if (e.kind != 'P') continue;
        // An ASSERT failing here returns only from this helper; the calling test carries on with
        // the next statements.
        ASSERT_FALSE(e.pv.empty());
        ASSERT_TRUE(setupFen(&replayNodes[0], &replayBoard, fen.c_str())) << fen;
        // Rebinding every node after set-up lets all plies work on the same replayBoard.
        for (TreeNode& n : replayNodes) bindNode(&n, &replayBoard);
        for (size_t i = 0; i < e.pv.size(); ++i) {
            std::vector<Move> legal = legalMoves(&replayNodes[i], &replayNodes[i + 1]);
            ASSERT_NE(std::find(legal.begin(), legal.end(), e.pv[i]), legal.end())
                << fen << ": move " << i << " of a depth " << e.args[1] << " variation is not legal";
            playOn(&replayNodes[i], e.pv[i], &replayNodes[i + 1]);
        }
        // Undone from the deepest ply back to the root, the reverse of the order played, so the
        // shared board ends as set up.
        for (size_t i = e.pv.size(); i > 0; --i) unmakeMove(&replayNodes[i]);
    }
}

// ---- driving the module ------------------------------------------------------------------------

class ModuleTest : public ::testing::Test {
protected:
    // initCoreOnce prepares the test's own core tables for the replays; RTLD_LOCAL keeps the
    // module's symbols out of the global namespace, so the test's copy of the core and the
    // module's do not bind to each other.
    static void SetUpTestSuite() {
        initCoreOnce();
        module = dlopen((std::string(BUILD_DIR "/") + ENGINE_MODULE_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto init = reinterpret_cast<EngineInitFn>(dlsym(module, "EngineInit"));
        ASSERT_NE(init, nullptr);
        // Zero-initialised so any callback left unset is null rather than garbage.
        HostCallbacks host{};
        host.setTimer = hostSetTimer;
        host.reportPv = hostReportPv;
        host.reportCurrentMove = hostReportCurrentMove;
        host.reportNodes = hostReportNodes;
        host.probeTablebase = hostProbe;
        // Cleared before the call so that any slot EngineInit fills is visible, and the spare
        // marker is the only non-null value placed in advance.
        engine = EngineEntries{};
        engine.spare = SPARE_SENTINEL;
        init(&host, &engine);
        // The engine keeps its own copy: the host's record is not used afterwards.
        std::memset(static_cast<void*>(&host), 0, sizeof host);
        engine.getDefaultOptions(&defaults);
        EngineOptions opts = defaults;
        // One thread, so every report in the fixed-depth tests comes from the calling thread.
        opts.threadCount = 1;
        engine.setOptions(&opts);
        // 16 << 20 is 16777216 bytes; start returns the size it set up, and the suite stops here
        // if the table was not granted.
        ASSERT_EQ(engine.start(16 << 20, 0), 16 << 20);
    }

    // Restores single-thread default options and calls start(0, 0) before each test; as the
    // tablebase test shows, a zero-size start sets the probe piece limit, so this puts it back to
    // 0.
    void SetUp() override {
        EngineOptions opts = defaults;
        opts.threadCount = 1;
        engine.setOptions(&opts);
        engine.start(0, 0);
        probeMode = -1;
        // Discards reports left over from a previous test or from SetUp itself.
        takeEvents();
    }

    // One fixed-depth search of a position on this thread; the reports it made.
    static std::vector<Event> thinkFixed(const std::string& fen, int32_t depth, int32_t multiPv = 1) {
        // setLimits with type 0 and the depth as its second argument asks for a fixed depth;
        // resetStop clears any stop left by a control test, and think runs on the calling thread
        // until the search ends.
        EXPECT_EQ(engine.setPosition(fen.c_str()), 0) << fen;
        engine.setLimits(0, depth, 0, 0, 0);
        engine.resetStop();
        takeEvents();
        engine.think(multiPv, 0);
        return takeEvents();
    }

    // The last variation reported (the final report of a one-line search).
    static const Event* finalPv(const std::vector<Event>& es) {
        // Returns a pointer into es, so the caller must keep that vector alive while using it.
        const Event* last = nullptr;
        for (const Event& e : es)
            if (e.kind == 'P') last = &e;
        return last;
    }
};

TEST_F(ModuleTest, BindingFillsTheEntriesAndLeavesSpare) {
    EXPECT_EQ(engine.spare, SPARE_SENTINEL);
    // All fourteen entries must be bound; spare is left out because it was checked separately
    // above.
    void* const slots[] = {
        reinterpret_cast<void*>(engine.setOptions),   reinterpret_cast<void*>(engine.getDefaultOptions),
        reinterpret_cast<void*>(engine.clearHash),    reinterpret_cast<void*>(engine.start),
        reinterpret_cast<void*>(engine.freeHash),     reinterpret_cast<void*>(engine.setPosition),
        reinterpret_cast<void*>(engine.playMove),     reinterpret_cast<void*>(engine.setLimits),
        reinterpret_cast<void*>(engine.setMovesPlayed), reinterpret_cast<void*>(engine.resetStop),
        reinterpret_cast<void*>(engine.think),        reinterpret_cast<void*>(engine.ponderHit),
        reinterpret_cast<void*>(engine.stop),         reinterpret_cast<void*>(engine.timerExpired)};
    for (void* slot : slots) EXPECT_NE(slot, nullptr);
    // The defaults of the settings block, and they never change.
    EXPECT_EQ(defaults.option00, 0);
    EXPECT_EQ(defaults.drawRecognition, 1);
    EXPECT_EQ(defaults.minRootScore, -9999);
    EXPECT_EQ(defaults.option07, 4);
    EXPECT_EQ(defaults.threatPresearch, 1);
    EXPECT_EQ(defaults.option13, 100);
    EXPECT_EQ(defaults.passedPawnPct, 100);
    EXPECT_EQ(defaults.maxDepth, 60);
    EngineOptions again;
    engine.getDefaultOptions(&again);
    // A second call must give byte-for-byte the same block, padding included.
    EXPECT_EQ(std::memcmp(&again, &defaults, sizeof again), 0);
}

TEST_F(ModuleTest, RejectedPositionsAndZeroSizeStart) {
    // A side letter that is neither w nor b, and a rank of nine pawns, are both rejected with -1.
    EXPECT_EQ(engine.setPosition("rnbqkbnr/pppppppp/8/8 x"), -1);
    EXPECT_EQ(engine.setPosition("rnbqkbnr/ppppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w"), -1);
    // A null position is accepted with 0 rather than rejected.
    EXPECT_EQ(engine.setPosition(nullptr), 0);
    // A zero-size start sets no hash table and reports 0 as its size.
    EXPECT_EQ(engine.start(0, 5), 0);
}

// Mate in n scores 9999 - 2n, and the move reported first really mates in n (brute force).
TEST_F(ModuleTest, MatesAtFixedDepthScoreExactly) {
    // Depth is 2n+1 plies for mate in n: 3 for a mate in one, 7 for a mate in three.
    const struct {
        const char* fen;
        int32_t moves;
        int32_t depth;
    } cases[] = {
        {"6k1/5ppp/8/8/8/8/8/R5K1 w - -", 1, 3},
        {"k7/8/2K5/8/8/8/8/7R w - -", 2, 5},
        {"7k/8/5K2/8/8/8/8/R7 w - -", 2, 5},
        {"K7/8/2k5/8/8/8/8/7r b - -", 2, 5},
        {"r5k1/5Npp/8/8/2Q5/8/6PP/6K1 w - -", 3, 7},  // smothered mate
        {"6k1/6pp/8/2q5/8/8/5nPP/R5K1 b - -", 3, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        std::vector<Event> es = thinkFixed(c.fen, c.depth);
        const Event* last = finalPv(es);
        ASSERT_NE(last, nullptr);
        // args[0] is the line index and must be the first line; args[1] the depth reached.
        EXPECT_EQ(last->args[0], 0);
        EXPECT_EQ(last->args[1], c.depth);
        // Mate in 2 gives 9999 - 4 = 9995; mate in 3 gives 9993.
        EXPECT_EQ(last->args[2], 9999 - 2 * c.moves);
        // The oracle: the position is no faster mate, and the reported move keeps a mate in n.
        ASSERT_TRUE(setupFen(&replayNodes[0], &replayBoard, c.fen));
        for (TreeNode& n : replayNodes) bindNode(&n, &replayBoard);
        // With n = moves - 1, this rules out a shorter mate; for the mate-in-one cases it asks
        // forcesMate(0, 0), which is always false.
        EXPECT_FALSE(forcesMate(0, c.moves - 1));
        // pv[0] is played on the test's own board, and the defender at ply 1 must then be unable
        // to avoid mate within the remaining moves.
        playOn(&replayNodes[0], last->pv[0], &replayNodes[1]);
        EXPECT_TRUE(cannotEscape(1, c.moves - 1));
        // Undone before expectPvsReplay sets the position up again.
        unmakeMove(&replayNodes[1]);
        expectPvsReplay(c.fen, es);
    }
}

TEST_F(ModuleTest, MatedOrStalematedRootReportsOnlyNodes) {
    const char* fens[] = {
        "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq -",  // mated
        "7k/5Q2/6K1/8/8/8/8/8 b - -",                                   // stalemated
        "k7/8/1Q6/8/8/8/8/7K b - -",                                    // stalemated
    };
    // Tried with one and with three lines, since a root without legal moves has nothing to report
    // either way.
    for (const char* fen : fens) {
        for (int32_t multiPv : {1, 3}) {
            SCOPED_TRACE(fen);
            std::vector<Event> es = thinkFixed(fen, 4, multiPv);
            // No variation at all, and exactly one node-count report.
            EXPECT_TRUE(ofKind(es, 'P').empty());
            EXPECT_EQ(ofKind(es, 'N').size(), 1u);
        }
    }
}

// Two fixed-depth runs on one thread with the table cleared between give the same reports.
TEST_F(ModuleTest, FixedDepthSearchIsDeterministic) {
    const struct {
        const char* fen;
        int32_t depth;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR W KQkq -", 7},
        {"r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ -", 7},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        // Clearing the table before each run makes both searches start from the same table
        // contents, which the comparison needs.
        engine.clearHash();
        std::vector<Event> first = thinkFixed(c.fen, c.depth);
        engine.clearHash();
        std::vector<Event> second = thinkFixed(c.fen, c.depth);
        // Same number and kinds of events in the same order; the ASSERT stops at the first kind
        // mismatch since later indexes would no longer line up.
        ASSERT_EQ(first.size(), second.size());
        ASSERT_FALSE(ofKind(first, 'P').empty());
        for (size_t i = 0; i < first.size(); ++i) {
            const Event &a = first[i], &b = second[i];
            ASSERT_EQ(a.kind, b.kind) << i;
            EXPECT_EQ(a.thread, std::this_thread::get_id());  // one thread: the caller reports
            EXPECT_EQ(a.nodes, b.nodes) << i;
            EXPECT_EQ(a.pv, b.pv) << i;
            for (int k = 0; k < 7; ++k)
                if (!(a.kind == 'P' && k == 3)) {
                    EXPECT_EQ(a.args[k], b.args[k]) << i << " arg " << k;
                }
        }
        expectPvsReplay(c.fen, first);
    }
}

TEST_F(ModuleTest, MultiPvLinesAreDistinctAndLegal) {
    // A position with many sensible first moves, so three distinct best lines exist.
    const std::string fen = "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -";
    std::vector<Event> es = thinkFixed(fen, 5, 3);
    expectPvsReplay(fen, es);
    // The last report of each line at the final depth: three different first moves.
    std::vector<Move> firsts(3, NO_MOVE);
    // Later reports of a line at depth 5 overwrite earlier ones, so firsts ends with each line's
    // last move at the final depth.
    for (const Event& e : ofKind(es, 'P'))
        if (e.args[1] == 5) {
            // A line index of 3 or more would write past the end of firsts.
            ASSERT_LT(e.args[0], 3);
            firsts[e.args[0]] = e.pv[0];
        }
    EXPECT_NE(firsts[0], NO_MOVE);
    EXPECT_NE(firsts[0], firsts[1]);
    EXPECT_NE(firsts[1], firsts[2]);
    EXPECT_NE(firsts[0], firsts[2]);
}

TEST_F(ModuleTest, TablebaseProbesFollowThePieceLimit) {
    // King and rook against a lone king: three pieces in all, a win without any table.
    const std::string fen = "8/8/8/4k3/8/8/8/R3K3 w - -";
    // Limit 0: never asked; the rook wins.
    engine.clearHash();
    std::vector<Event> es = thinkFixed(fen, 10);
    EXPECT_TRUE(ofKind(es, 'B').empty());
    ASSERT_NE(finalPv(es), nullptr);
    // Without probes the rook's advantage shows as a score above 100.
    EXPECT_GT(finalPv(es)->args[2], 100);

    // Limit 5 (set by a zero-size start) and a table that calls everything a draw.
    EXPECT_EQ(engine.start(0, 5), 0);
    // From now on every probe answers a draw with score 0.
    probeMode = 0;
    engine.clearHash();
    es = thinkFixed(fen, 10);
    std::vector<Event> probes = ofKind(es, 'B');
    ASSERT_FALSE(probes.empty());
    for (const Event& p : probes) {
        int pieces = 0, whiteKings = 0, blackKings = 0;
        // Codes run from 0 to 12; the counts take 6 as an empty cell, 12 as the white king and 0
        // as the black king.
        for (uint8_t code : p.board) {
            ASSERT_LE(code, 12);
            pieces += code != 6;
            whiteKings += code == 12;
            blackKings += code == 0;
        }
        // The position has only three pieces, so no probed board can hold more, whatever the limit
        // of 5 allows.
        EXPECT_LE(pieces, 3);
        EXPECT_EQ(whiteKings, 1);
        EXPECT_EQ(blackKings, 1);
        // side is +1 or -1, and with no en-passant square ep is 0.
        EXPECT_TRUE(p.args[0] == 1 || p.args[0] == -1);
        EXPECT_EQ(p.args[1], 0);
    }
    ASSERT_NE(finalPv(es), nullptr);
    // The draw answers override the won material, so the root score drops to 0.
    EXPECT_EQ(finalPv(es)->args[2], 0);
    expectPvsReplay(fen, es);
}

// ---- ponder, ponderhit and stop, with the test as the host's input and timer threads --------

class ModuleControlTest : public ModuleTest {
protected:
    // A think still running at the end of a test is stopped and waited for, so the next test never
    // starts while the worker is using the shared entries.
    void TearDown() override {
        if (think.valid()) {
            engine.stop();
            think.wait();
        }
    }
    // Mode 0 is a normal search, 1 ponder and 2 infinite, as the tests use them; type and time go
    // to setLimits, with type 6 taking a clock in seconds.
    void start(const char* fen, int32_t mode, int32_t type, int32_t time) {
        ASSERT_EQ(engine.setPosition(fen), 0);
        engine.setLimits(type, time, 0, 0, 0);
        engine.resetStop();
        takeEvents();
        // The think runs on its own thread so that the test thread can act as the host's input and
        // timer threads meanwhile.
        think = std::async(std::launch::async, [mode] {
            {
                std::lock_guard<std::mutex> lock(eventLock);
                // Written under eventLock because the reporting callbacks read events while this
                // thread starts up.
                thinkerId = std::this_thread::get_id();
            }
            engine.think(1, mode);
        });
    }
    bool finishes(int ms = 20000) {
        // The default of 20 seconds allows a stopped search to finish; shorter waits are used to
        // show a search is still running.
        return think.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    // Keeps only the milliseconds of the 'T' events, in the order they were made.
    static std::vector<int32_t> timers(const std::vector<Event>& es) {
        std::vector<int32_t> out;
        for (const Event& e : ofKind(es, 'T')) out.push_back(e.args[0]);
        return out;
    }

    std::future<void> think;
    // Static so the async lambda can set it without capturing the fixture.
    static std::thread::id thinkerId;
};
std::thread::id ModuleControlTest::thinkerId;

const char* const MIDDLEGAME = "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ -";

TEST_F(ModuleControlTest, StopEndsANormalSearchAndCancelsTheTimer) {
    // With 600 s on the clock the first stage is 100000 ms, a sixth of 600000; the 60 s tests get
    // 10000 and 14000, a tenth of these.
    start(MIDDLEGAME, 0, 6, 600);  // clock 600 s: first stage 100000 ms, then 140000 more
    // Still running after 300 ms: the first stage has not ended the search.
    EXPECT_FALSE(finishes(300));
    engine.stop();
    ASSERT_TRUE(finishes());
    std::vector<Event> es = takeEvents();
    // One arming for the first stage, then the cancel, a 0, when stop ends the think.
    EXPECT_EQ(timers(es), (std::vector<int32_t>{100000, 0}));
    // Only the reports are required to come from the worker thread; timer calls are not checked
    // for their thread.
    for (const Event& e : es)
        if (e.kind != 'T') {
            EXPECT_EQ(e.thread, thinkerId);  // one thread: the worker reports
        }
    expectPvsReplay(MIDDLEGAME, es);
}

TEST_F(ModuleControlTest, PonderWaitsForPonderHitThenTheTimerEndsIt) {
    start(MIDDLEGAME, 1, 6, 60);
    EXPECT_FALSE(finishes(300));
    // Pondering arms nothing; the timer starts only with ponderhit.
    EXPECT_TRUE(timers(takeEvents()).empty());  // a ponder search arms nothing
    engine.ponderHit();
    EXPECT_EQ(timers(takeEvents()), (std::vector<int32_t>{10000}));
    // The host's timer fires: the first stage either grants the second or stops.
    engine.timerExpired();
    std::vector<int32_t> armed = timers(takeEvents());
    if (!armed.empty()) {
        // When the second stage is granted it is armed as -14000 and needs one more expiry to end
        // the search.
        EXPECT_EQ(armed, (std::vector<int32_t>{-14000}));
        engine.timerExpired();
    }
    ASSERT_TRUE(finishes());
    // Whichever way the first stage went, the think ends with a single cancel.
    EXPECT_EQ(timers(takeEvents()), (std::vector<int32_t>{0}));
}

TEST_F(ModuleControlTest, StopEndsAPonderSearch) {
    start(MIDDLEGAME, 1, 6, 60);
    EXPECT_FALSE(finishes(300));
    engine.stop();
    ASSERT_TRUE(finishes());
    std::vector<Event> es = takeEvents();
    // Ponder armed nothing, so stop leaves only the final cancel.
    EXPECT_EQ(timers(es), (std::vector<int32_t>{0}));
    expectPvsReplay(MIDDLEGAME, es);
}

TEST_F(ModuleControlTest, InfiniteSearchDoesNotEndAtMaxDepth) {
    EngineOptions opts = defaults;
    opts.threadCount = 1;
    // A depth limit of 4 would end a fixed search quickly; the infinite mode must ignore it and
    // run past 400 ms.
    opts.maxDepth = 4;
    engine.setOptions(&opts);
    start(MIDDLEGAME, 2, 1, 60);
    EXPECT_FALSE(finishes(400));
    engine.stop();
    ASSERT_TRUE(finishes());
    EXPECT_EQ(timers(takeEvents()), (std::vector<int32_t>{0}));
}

// Ponderhit, timer expiries and stop from other threads at any moment: whatever the order, the
// think ends, its last timer call is the cancel, and nothing is armed after it.
TEST_F(ModuleControlTest, NoTimerOutlivesItsThink) {
    // Twelve rounds with different delays; every third round is a normal search and the rest
    // ponder, so the calls interleave differently each time.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        start(MIDDLEGAME, round % 3 == 0 ? 0 : 1, 6, 60);
        // Round 5, for example: ponderhit at 15 ms, stop 1 ms later, while expiries arrive at 5,
        // 11 and 18 ms from the other thread.
        std::thread input([round] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
            engine.ponderHit();
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
            engine.stop();
        });
        std::thread timer([round] {
            for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(round + i));
                engine.timerExpired();
            }
        });
        input.join();
        timer.join();
        ASSERT_TRUE(finishes());
        // Releases the finished future so TearDown has nothing to stop.
        think = {};
        engine.timerExpired();  // a late expiry after the think arms nothing
        std::vector<int32_t> calls = timers(takeEvents());
        ASSERT_FALSE(calls.empty());
        // The last timer call is the cancel, and no earlier call may be a 0, since a cancel in the
        // middle would mean the search went on without a timer.
        EXPECT_EQ(calls.back(), 0);
        for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_NE(calls[i], 0) << "cancelled before the end";
    }
}

// ---- tactical positions ------------------------------------------------------------------------

// The best move of an EPD record ("bm" field, SAN) matches a legal move of the root.
bool matchesSan(const TreeNode* root, Move m, std::string san) {
    while (!san.empty() && std::strchr("+#!?", san.back())) san.pop_back();
    // Checks the SAN against one given move rather than generating moves from it: piece type,
    // destination, disambiguation and promotion must all agree with m on the root board.
    int32_t from = moveFrom(m), to = moveTo(m);
    const PieceRecord* piece = cellAt(root->pg, from);
    // Castling is recognised by the king moving two files: e1 to g1 on 0x88 squares is 4 to 6, a
    // difference of 2.
    if (san == "O-O" || san == "O-O-O")
        return piece->type == KING && to - from == (san == "O-O" ? 2 : -2);
    char promotion = 0;
    size_t eq = san.find('=');
    // Promotion is read either after '=' or, without it, as a trailing piece letter on a move
    // longer than two characters, as in exd8Q.
    if (eq != std::string::npos) {
        promotion = san[eq + 1];
        san = san.substr(0, eq);
    } else if (!san.empty() && std::strchr("QRBN", san.back()) && san.size() > 2) {
        promotion = san.back();
        san.pop_back();
    }
    int32_t type = PAWN;
    const char* letters = "NBRQK";
    if (!san.empty() && std::strchr(letters, san[0])) {
        // The index in "NBRQK" is added to KNIGHT, so the piece types from KNIGHT to KING must be
        // consecutive values in that order.
        type = KNIGHT + static_cast<int32_t>(std::strchr(letters, san[0]) - letters);
        san = san.substr(1);
    }
    std::string rest;
    // Capture and dash signs carry no information here; what remains ends with the destination,
    // and anything before it is disambiguation.
    for (char ch : san)
        if (ch != 'x' && ch != '-') rest += ch;
    if (rest.size() < 2 || piece->type != type) return false;
    // Same 0x88 formula as square names elsewhere: e1 gives 4, e8 gives 116.
    int32_t dest = (rest[rest.size() - 2] - 'a') + 16 * (rest[rest.size() - 1] - '1');
    if (dest != to) return false;
    // A file or rank letter before the destination must match the from square, as the b in Nbd2
    // requires fileOf(from) to be 1.
    for (size_t i = 0; i + 2 < rest.size(); ++i) {
        char ch = rest[i];
        if (ch >= 'a' && ch <= 'h' && fileOf(from) != ch - 'a') return false;
        if (ch >= '1' && ch <= '8' && rankOf(from) != ch - '1') return false;
    }
    if (promotion) {
        int32_t h = moveToByte(m);
        char made = 'Q';
        if (h & 0x80) {
            // Plain moves stay queen. Bytes 0x80 to 0xBF are white under-promotions: 0x84 gives 8
            // - 7 = 1, a rook. Higher bytes are black: 0xd4 gives 16 - 13 = 3, a knight.
            int distance = (static_cast<int8_t>(h) < -0x40) ? ((h >> 4) & 0x0f) - 7 : 16 - ((h >> 4) & 0x0f);
            made = "QRBN"[distance > 3 ? 0 : distance];
        }
        if (made != promotion) return false;
    }
    return true;
}

TEST_F(ModuleTest, TacticalPositionsPassRate) {
    constexpr int32_t DEPTH = 8;
    // Thirty EPD records, each a position followed by its bm field and an id.
    std::ifstream in(testDataPath("wac-001-030.epd"));
    ASSERT_TRUE(in.good());
    std::string line;
    int total = 0, solved = 0;
    std::string failed;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        size_t bm = line.find(" bm ");
        ASSERT_NE(bm, std::string::npos) << line;
        // The FEN is everything before " bm ", and the answers run from there to the next ';'.
        std::string fen = line.substr(0, bm);
        std::string answers = line.substr(bm + 4, line.find(';', bm) - bm - 4);
        // Takes the seven characters after id and the opening quote.
        std::string id = line.substr(line.find("id \"") + 4, 7);
        // Cleared for each position so earlier searches do not change this one.
        engine.clearHash();
        std::vector<Event> es = thinkFixed(fen, DEPTH);
        expectPvsReplay(fen, es);
        const Event* last = finalPv(es);
        ASSERT_NE(last, nullptr) << id;
        // Set up again on the test's board because matchesSan reads piece types from it.
        ASSERT_TRUE(setupFen(&replayNodes[0], &replayBoard, fen.c_str()));
        std::istringstream words(answers);
        std::string san;
        // Any of the listed answers counts; the record may name several best moves.
        bool ok = false;
        while (words >> san) ok = ok || matchesSan(&replayNodes[0], last->pv[0], san);
        ++total;
        if (ok) ++solved;
        else failed += " " + id;
    }
    // Only the number of positions is checked; the solved count is printed and recorded, not
    // required.
    EXPECT_EQ(total, 30);
    std::printf("tactical positions at depth %d: %d of %d solved; missed:%s\n", DEPTH, solved, total,
                failed.c_str());
    RecordProperty("solved", solved);
}

}  // namespace
