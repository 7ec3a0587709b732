// The parallel search: the thread pool and its thread counts, split and join driven directly,
// board copies, whole searches on several threads (invariants, mates, the tactical set, legal
// variations), the deadlock regression on one and two cores, and a stress run of stops and
// ponderhits at random moments with the thread count changed between searches. The long forms
// of the last two are in parallel_long_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "engine/prepare.h"
#include "engine/history.h"
#include "tests/support/parallel_harness.h"

using namespace parallel_harness;

namespace {

// The processors this process may run on.
int32_t systemProcessors() { return std::clamp(static_cast<int32_t>(cpuList(allowedCpus()).size()), 1, 50); }

// The deadlock regression's default form is short; the sanitizers slow the search down a lot.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int32_t DEADLOCK_SEARCHES = 2;
constexpr int32_t DEADLOCK_DEPTH = 10;
#else
constexpr int32_t DEADLOCK_SEARCHES = 4;
constexpr int32_t DEADLOCK_DEPTH = 11;
#endif

// Recorded by the suite's set-up, before and at the first start.
int32_t activeBeforePool = -1;
int32_t startedBeforePool = -1;
int32_t requestedAtFirstStart = 0;
int32_t activeAtFirstStart = 0;

class ParallelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Derived suites share the one engine of the process.
        static bool started = false;
        if (started) return;
        started = true;
        pinFromEnvironment();
        initCoreOnce();
        bindEngine();
        // Before the pool exists a count outside 1..50 is only recorded: nothing may wait.
        setThreadCount(0);
        setThreadCount(77);
        setThreadCount(-2);
        activeBeforePool = activeThreads.load();
        startedBeforePool = helpersStarted.load();
        // More threads than processors at the first start: the processor count is used.
        requestedAtFirstStart = systemProcessors() + 4;
        setThreads(requestedAtFirstStart);
        ASSERT_EQ(EngineStart(32 << 20, 0), 32 << 20);
        activeAtFirstStart = activeThreads.load();
    }

    void SetUp() override {
        callbacks.setTimer = nullptr;
        setThreads(1);
        takeReports();
    }

    // One fixed-depth think; the reports it made.
    static std::vector<PvReport> thinkFixed(const std::string& fen, int32_t depth, int32_t multiPv = 1) {
        EXPECT_EQ(EngineSetPosition(fen.c_str()), 0) << fen;
        EngineSetLimits(LIMIT_DEPTH, depth, 0, 0, 0);
        EngineResetStop();
        takeReports();
        double seconds = thinkWatched(multiPv, 0, 300000, 20000, [](std::future<void>&) {});
        EXPECT_GE(seconds, 0) << fen << " depth " << depth;
        return takeReports();
    }
};

// ---- pool and thread counts ----------------------------------------------------------------------

TEST_F(ParallelTest, PoolIsBuiltAtTheFirstStartWithTwoHelpersPerProcessor) {
    EXPECT_EQ(startedBeforePool, 0);
    EXPECT_GE(activeBeforePool, 1) << "a count given before the pool must not leave zero units";
    EXPECT_EQ(processorCount, systemProcessors());
    EXPECT_EQ(helperCount(), 2 * processorCount);
    EXPECT_EQ(activeAtFirstStart, processorCount) << "requested " << requestedAtFirstStart;
    for (int32_t i = 1; i < MAX_THREAD_SLOTS; ++i) {
        if (i <= helperCount()) {
            EXPECT_EQ(threadSlots[i].slotBoard.threadId, i + 1);
            ASSERT_NE(threadSlots[i].helperNode, nullptr);
            EXPECT_EQ(threadSlots[i].helperNode->pg, &threadSlots[i].slotBoard);
        } else {
            EXPECT_EQ(threadSlots[i].helperNode, nullptr);
        }
    }
    // A later start keeps the pool and only applies the count.
    setThreads(3);
    ASSERT_EQ(EngineStart(0, 0), 0);
    currentOptions.threadCount = 2;
    EngineFreeHash();
    ASSERT_EQ(EngineStart(32 << 20, 0), 32 << 20);
    EXPECT_EQ(activeThreads.load(), 2);
    EXPECT_EQ(helperCount(), 2 * processorCount);
    EXPECT_EQ(idleInvariantFault(5000), nullptr);
}

TEST_F(ParallelTest, ThreadCountsFollowTheRules) {
    const struct {
        int32_t requested;
        int32_t active;
    } cases[] = {
        {4, 4},
        {12, 12},  // above the processor count is accepted; only the pool's helpers exist
        {1, 1},
        {50, 50},
        {0, processorCount},
        {51, processorCount},
        {-1, processorCount},
        {2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        setThreadCount(c.requested);
        EXPECT_EQ(activeThreads.load(), c.active);
        EXPECT_EQ(threadSlotLimit.load(), 2 * c.active + 1);
        SemaphoreCounts running = semaphoreCounts(&runningSearchers);
        SemaphoreCounts permits = semaphoreCounts(&splitPermits);
        EXPECT_EQ(running.maxCount, c.active);
        EXPECT_EQ(running.count, c.active - 1);  // the master holds one
        EXPECT_EQ(permits.maxCount, c.active);
        EXPECT_EQ(permits.count, c.active);
        const char* fault = idleInvariantFault(0);
        EXPECT_EQ(fault, nullptr) << fault;
    }
}

TEST_F(ParallelTest, SemaphoreCountsWaitsAndPosts) {
    CountingSemaphore s{};
    ASSERT_EQ(semInit(&s, 2), 0);
    ASSERT_EQ(semWait(&s), 0);
    ASSERT_TRUE(semTryWait(&s));
    EXPECT_FALSE(semTryWait(&s));
    // A waiter blocks until a unit is posted.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        EXPECT_EQ(semWait(&s), 0);
        got = true;
    });
    while (semaphoreCounts(&s).waiters == 0) std::this_thread::yield();
    EXPECT_FALSE(got.load());
    ASSERT_EQ(semPost(&s), 0);
    waiter.join();
    EXPECT_TRUE(got.load());
    ASSERT_EQ(semPost(&s), 0);
    ASSERT_EQ(semPost(&s), 0);
    SemaphoreCounts c = semaphoreCounts(&s);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.waiters, 0u);
    // Made anew: the counts are reset, the mutex and condition stay.
    ASSERT_EQ(semInit(&s, 5), 0);
    c = semaphoreCounts(&s);
    EXPECT_EQ(c.count, 5);
    EXPECT_EQ(c.maxCount, 5);
}

TEST_F(ParallelTest, PostingAFullSemaphoreIsAnAssertionFailure) {
    EXPECT_DEATH(
        {
            CountingSemaphore s{};
            semInit(&s, 1);
            semPost(&s);
        },
        "s->count_ < s->max_count_");
}

// ---- split and join, driven by this thread as the search master ---------------------------------

class SplitTest : public ParallelTest {
protected:
    void SetUp() override {
        ParallelTest::SetUp();
        EngineClearHash();
    }

    // The root as the think driver prepares it, on mainBoard.
    void prepareRoot(const char* fen) {
        ASSERT_TRUE(setupFen(&root, &mainBoard, fen));
        std::atomic_ref<int32_t>(globalAbortStamp).store(1);
        storeAbortStamp(&mainBoard, 1);
        mainBoard.parentBoard = &mainBoard;
        mainBoard.splitPoint = &noSplitPosition;
        root.parent = nullptr;
        root.matedScore = -9998;
        root.status |= WHITE_FULL_CAPTURE | BLACK_FULL_CAPTURE;
        root.killers[0] = root.killers[1] = NO_MOVE;
        std::fill(std::begin(mainBoard.white.threatAnswers), std::end(mainBoard.white.threatAnswers), NO_MOVE);
        std::fill(std::begin(mainBoard.black.threatAnswers), std::end(mainBoard.black.threatAnswers), NO_MOVE);
        resetMoveList(&root);
        clearHistory();
        prepareEval(&root, 1);
        currentDepth = 0;  // no root reports
        stopSearch = 0;
        // The node as its move loop stands after its first move.
        root.movesSearched = 1;
        root.estimate = -9999;
        root.resultBound = BOUND_UPPER;
        root.passedThreat = NO_MOVE;
        root.hashMove = NO_MOVE;
        root.betaLimit = 9999;
        root.expectedBound = 9999;
        root.margin = -9999;
        root.inCheck = 0;
        root.sortedTop = root.writeCursor;
        bindNode(&child, &mainBoard);
        child.killers[1] = NO_MOVE;
        killers[0] = killers[1] = NO_MOVE;
        clearPv(pv);
        std::atomic_ref<int64_t>(mainBoard.nodeCount).store(0);
    }

    // A legal move of the root by its text (the node count is left as it was).
    Move findMove(const char* text) {
        TreeNode scratch[2];
        copyNodeState(&scratch[0], &root);
        const int64_t nodes = std::atomic_ref<int64_t>(mainBoard.nodeCount).load();
        Move found = NO_MOVE;
        for (Move m : legalMoves(&scratch[0], &scratch[1]))
            if (moveName(m) == text) found = m;
        std::atomic_ref<int64_t>(mainBoard.nodeCount).store(nodes);
        if (found == NO_MOVE) ADD_FAILURE() << "no move " << text;
        return found;
    }

    TreeNode root;
    TreeNode child;
    Move killers[2];
    Move pv[PV_LENGTH];
};

const char* const OPEN_GAME = "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -";

TEST_F(SplitTest, NoSplitWithOneThreadOrAFullMasterTable) {
    prepareRoot(OPEN_GAME);
    Move m = findMove("f1c4");
    SharedBound alpha{-9999}, beta{9999};
    setThreads(1);
    EXPECT_EQ(split(&root, 8, &beta, &alpha, killers, pv, m, &child), 0);
    EXPECT_EQ(mainBoard.splitPoint, &noSplitPosition);

    // Two other threads registered: a third searches its moves itself.
    setThreads(4);
    splitMasters.threadIds[0] = 90;
    splitMasters.threadIds[1] = 91;
    EXPECT_EQ(split(&root, 8, &beta, &alpha, killers, pv, m, &child), 0);
    EXPECT_EQ(mainBoard.splitPoint, &noSplitPosition);
    EXPECT_EQ(semaphoreCounts(&splitPermits).count, 4);
    EXPECT_EQ(semaphoreCounts(&runningSearchers).count, 3);
    splitMasters.threadIds[0] = 0;
    splitMasters.threadIds[1] = 0;
    EXPECT_EQ(idleInvariantFault(2000), nullptr);
}

TEST_F(SplitTest, AHelperWithAClosedWindowSearchesNothing) {
    setThreads(4);
    prepareRoot(OPEN_GAME);
    SharedBound alpha{30}, beta{30};
    ASSERT_EQ(split(&root, 8, &beta, &alpha, killers, pv, findMove("f1c4"), &child), 1);
    EXPECT_EQ(mainBoard.splitPoint, &root);
    EXPECT_EQ(splitMasters.threadIds[0].load() + splitMasters.threadIds[1].load(), 1);
    joinSplit(&root);
    EXPECT_EQ(mainBoard.splitPoint, nullptr);
    EXPECT_EQ(std::atomic_ref<int64_t>(mainBoard.nodeCount).load(), 0);
    EXPECT_EQ(root.movesSearched, 1);
    EXPECT_EQ(pv[0], NO_MOVE);
    EXPECT_EQ(alpha.load(), 30);
    const char* fault = idleInvariantFault(2000);
    EXPECT_EQ(fault, nullptr) << fault;
}

// A helper's search of a move is the master's own search of it: same value, line, node count
// and bookkeeping, all written back into the master's node.
TEST_F(SplitTest, AHelperSearchesAMoveAsTheMasterWould) {
    setThreads(4);
    const struct {
        const char* fen;
        const char* move;
        int32_t depth;
    } cases[] = {
        {OPEN_GAME, "f1b5", 6},
        {OPEN_GAME, "f3e5", 6},  // loses the knight
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", "e5f7", 5},
        {"6k1/5ppp/8/8/8/8/8/R5K1 w - -", "a1a8", 4},  // mate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fen << " " << c.move);
        Move excluded[1] = {NO_MOVE};

        EngineClearHash();
        prepareRoot(c.fen);
        Move m = findMove(c.move);
        SharedBound alpha{-9999}, beta{9999};
        searchMove(&root, c.depth, &beta, &alpha, killers, pv, m, &child, &excluded[0]);
        const int32_t ownValue = alpha.load();
        const int64_t ownNodes = std::atomic_ref<int64_t>(mainBoard.nodeCount).load();
        const std::vector<Move> ownLine(pv, pv + PV_LENGTH);
        const int32_t ownBound = root.resultBound, ownCount = root.movesSearched;
        const Move ownKillers[2] = {child.killers[0], child.killers[1]};

        EngineClearHash();
        prepareRoot(c.fen);
        SharedBound sharedAlpha{-9999}, sharedBeta{9999};
        ASSERT_EQ(split(&root, c.depth, &sharedBeta, &sharedAlpha, killers, pv, m, &child), 1);
        joinSplit(&root);
        EXPECT_GT(ownValue, -9999);
        EXPECT_EQ(sharedAlpha.load(), ownValue);
        EXPECT_EQ(std::atomic_ref<int64_t>(mainBoard.nodeCount).load(), ownNodes);
        EXPECT_EQ(std::vector<Move>(pv, pv + PV_LENGTH), ownLine);
        EXPECT_EQ(root.resultBound, ownBound);
        EXPECT_EQ(root.movesSearched, ownCount);
        EXPECT_GE(root.estimate, ownValue);
        EXPECT_EQ(child.killers[0], ownKillers[0]);
        EXPECT_EQ(child.killers[1], ownKillers[1]);
        std::vector<Move> line;
        for (Move x : pv) {
            if (moveFrom(x) == NO_SQUARE) break;
            line.push_back(x);
        }
        EXPECT_TRUE(replaysLegally(c.fen, line));
        EXPECT_EQ(heldSpRecords(), 0);
    }
    const char* fault = idleInvariantFault(2000);
    EXPECT_EQ(fault, nullptr) << fault;
}

// Several moves out at once against one window: each is counted, the line is one searcher's,
// and the bound is exact.
TEST_F(SplitTest, SeveralHelpersShareOneWindow) {
    setThreads(4);
    prepareRoot(OPEN_GAME);
    SharedBound alpha{-9999}, beta{9999};
    const char* moves[] = {"f1b5", "f1c4", "d2d4", "b1c3", "f3e5", "h2h3"};
    for (const char* text : moves) ASSERT_EQ(split(&root, 6, &beta, &alpha, killers, pv, findMove(text), &child), 1);
    joinSplit(&root);
    EXPECT_EQ(root.movesSearched, 1 + 6);
    EXPECT_GT(alpha.load(), -200);
    EXPECT_EQ(root.resultBound, BOUND_EXACT);
    std::vector<Move> line;
    for (Move x : pv) {
        if (moveFrom(x) == NO_SQUARE) break;
        line.push_back(x);
    }
    ASSERT_FALSE(line.empty());
    EXPECT_NE(std::find_if(std::begin(moves), std::end(moves), [&](const char* t) { return moveName(line[0]) == t; }),
              std::end(moves));
    EXPECT_TRUE(replaysLegally(OPEN_GAME, line));
    EXPECT_GT(std::atomic_ref<int64_t>(mainBoard.nodeCount).load(), 0);
    const char* fault = idleInvariantFault(2000);
    EXPECT_EQ(fault, nullptr) << fault;
}

// ---- board copies ------------------------------------------------------------------------------------

SearchBoard copyBoard;
TreeNode pathNodes[8];
TreeNode copyNodes[5];
TreeNode masterNodes[5];

// Moves a position down a line (captures, castling, promotion), copies the node at the end with
// its board, and compares the copy with the original: nothing of the copy points into the
// original board, the piece lists and cells match, and perft agrees.
TEST_F(ParallelTest, CopiedNodeAndBoardStandOnTheirOwn) {
    const struct {
        const char* fen;
        std::vector<const char*> line;
    } cases[] = {
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", {"e5f7", "e8g8", "f7h8", "h3g2", "e1c1"}},
        {"n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - -", {"g2h1", "b7a8"}},  // promotions with captures
        {"rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3", {"d4e3", "d2e3"}},  // en passant
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        ASSERT_TRUE(setupFen(&pathNodes[0], &mainBoard, c.fen));
        for (TreeNode& n : pathNodes) bindNode(&n, &mainBoard);
        pathNodes[0].parent = nullptr;
        prepareEval(&pathNodes[0], 1);
        const uint64_t rootCount = perft(pathNodes, 2);
        size_t ply = 0;
        for (const char* text : c.line) {
            Move found = NO_MOVE;
            for (Move m : legalMoves(&pathNodes[ply], &pathNodes[ply + 1]))
                if (moveName(m) == text) found = m;
            ASSERT_NE(found, NO_MOVE) << text;
            playOn(&pathNodes[ply], found, &pathNodes[ply + 1]);
            ++ply;
        }
        TreeNode* end = &pathNodes[ply];

        initSearchBoard(&copyBoard);
        copyBoard.threadId = 7;
        for (TreeNode& n : copyNodes) bindNode(&n, &copyBoard);
        copyNodeAndBoard(&copyNodes[0], end);
        EXPECT_EQ(copyBoard.threadId, 7);
        EXPECT_EQ(copyNodes[0].pg, &copyBoard);
        EXPECT_EQ(copyNodes[0].writeCursor, copyNodes[0].moves);

        // No word of the copied board or node leads into the original board.
        const auto lo = reinterpret_cast<uintptr_t>(&mainBoard), hi = lo + sizeof(SearchBoard);
        auto scan = [&](const void* p, size_t bytes) {
            const auto* words = static_cast<const uintptr_t*>(p);
            for (size_t i = 0; i < bytes / sizeof(uintptr_t); ++i) EXPECT_FALSE(words[i] >= lo && words[i] < hi) << i;
        };
        scan(&copyBoard, sizeof copyBoard);
        scan(&copyNodes[0], sizeof copyNodes[0]);

        // The piece lists and the cells hold the same records.
        for (int32_t colour : {1, -1}) {
            const PieceRecord* a = sideRecordOf(&mainBoard, colour)->head.next;
            const PieceRecord* b = sideRecordOf(&copyBoard, colour)->head.next;
            for (; a->colour != 0 && b->colour != 0; a = a->next, b = b->next) {
                EXPECT_EQ(a - mainBoard.pieces, b - copyBoard.pieces);
                EXPECT_EQ(a->square, b->square);
                EXPECT_EQ(a->code, b->code);
                EXPECT_EQ(b->ownerBoard, &copyBoard);
                EXPECT_EQ(b->kind, &copyBoard.kinds[b->code]);
            }
            EXPECT_EQ(a->colour, b->colour);
        }
        for (int32_t i = 0; i < 384; ++i) {
            const auto offset = reinterpret_cast<const char*>(mainBoard.board[i]) - reinterpret_cast<const char*>(&mainBoard);
            EXPECT_EQ(reinterpret_cast<const char*>(copyBoard.board[i]) - reinterpret_cast<const char*>(&copyBoard), offset);
        }

        copyNodeState(&masterNodes[0], end);
        for (int i = 1; i < 5; ++i) bindNode(&masterNodes[i], &mainBoard);
        const uint64_t expected = perft(masterNodes, 3);
        EXPECT_EQ(perft(copyNodes, 3), expected);
        EXPECT_EQ(copyNodes[0].key, end->key);
        EXPECT_EQ(computeKey(&copyNodes[0]), computeKey(end));
        while (ply > 0) unmakeMove(&pathNodes[ply--]);
        EXPECT_EQ(perft(pathNodes, 2), rootCount) << "the original changed";
    }
}

// ---- whole searches on several threads -------------------------------------------------------------

TEST_F(ParallelTest, SearchesOnSeveralThreadsLeaveThePoolIdle) {
    for (int32_t threads : {2, 3, 8}) {
        setThreads(threads);
        for (int p = 0; p < 4; ++p) {
            const char* fen = MIDDLEGAMES[p];
            SCOPED_TRACE(::testing::Message() << threads << " threads " << fen);
            EngineClearHash();
            std::vector<PvReport> rs = thinkFixed(fen, 8);
            const PvReport* best = lastFirstLine(rs);
            ASSERT_NE(best, nullptr);
            EXPECT_EQ(best->depth, 8);
            expectReportsLegal(fen, rs);
            EXPECT_GT(lastNodesReported.load(), 0);
            const char* fault = idleInvariantFault(5000);
            ASSERT_EQ(fault, nullptr) << fault;
            EXPECT_EQ(heldSpRecords(), 0);
        }
    }
}

// The helpers in the idle ring, once every helper is back in its wait.
std::vector<int32_t> ringHelpers() {
    EXPECT_EQ(idleInvariantFault(5000), nullptr);
    std::vector<int32_t> out;
    pthread_mutex_lock(&idleRing.mutex);
    for (int32_t k = idleRing.takeIndex; k != idleRing.putIndex; k = (k + 1) % IDLE_RING_SIZE)
        out.push_back(idleRing.helperIndices[k]);
    pthread_mutex_unlock(&idleRing.mutex);
    std::sort(out.begin(), out.end());
    return out;
}

// A split that meets a helper above a lowered slot limit leaves it out of the ring for good: it
// keeps waiting on its slot, also after the count is raised again.
TEST_F(ParallelTest, HelpersAboveALoweredLimitLeaveTheRingForGood) {
    if (processorCount < 3) GTEST_SKIP() << "needs more helpers than a count of two uses";
    auto search = [](int32_t threads) {
        setThreads(threads);
        EngineClearHash();
        std::vector<PvReport> rs = thinkFixed(MIDDLEGAMES[1], 11);
        ASSERT_NE(lastFirstLine(rs), nullptr);
        expectReportsLegal(MIDDLEGAMES[1], rs);
    };
    const int32_t before = static_cast<int32_t>(ringHelpers().size());
    search(2);
    std::vector<int32_t> ring = ringHelpers();
    ASSERT_FALSE(ring.empty());
    EXPECT_LE(ring.back(), 4) << "only helpers below the limit 5 go on";
    // Every helper taken out is still idle in its own wait (the invariant check saw to that).
    search(processorCount);
    ring = ringHelpers();
    EXPECT_LE(ring.back(), 4);
    EXPECT_LE(static_cast<int32_t>(ring.size()), 4);
    EXPECT_LE(static_cast<int32_t>(ring.size()), before);
}

TEST_F(ParallelTest, MultiPvLinesWithFourThreadsAreDistinctAndLegal) {
    setThreads(4);
    const std::string fen = MIDDLEGAMES[1];
    std::vector<PvReport> rs = thinkFixed(fen, 9, 3);
    expectReportsLegal(fen, rs);
    std::vector<Move> firsts(3, NO_MOVE);
    for (const PvReport& r : rs)
        if (r.depth == 9) {
            ASSERT_LT(r.pvIndex, 3);
            firsts[r.pvIndex] = r.pv[0];
        }
    EXPECT_NE(firsts[0], NO_MOVE);
    EXPECT_NE(firsts[0], firsts[1]);
    EXPECT_NE(firsts[1], firsts[2]);
    EXPECT_NE(firsts[0], firsts[2]);
    EXPECT_EQ(idleInvariantFault(5000), nullptr);
}

// ---- mates and the tactical set with four threads ----------------------------------------------------

SearchBoard mateBoard;
TreeNode mateNodes[16];

bool forcesMate(int ply, int n);
// The side to move is mated now, or every reply allows a mate within n more moves.
bool cannotEscape(int ply, int n) {
    TreeNode* node = &mateNodes[ply];
    TreeNode* next = &mateNodes[ply + 1];
    std::vector<Move> replies = legalMoves(node, next);
    if (replies.empty()) {
        makeNullMove(node, next);
        return moverKingAttacked(next);
    }
    if (n == 0) return false;
    for (Move r : replies) {
        playOn(node, r, next);
        bool mated = forcesMate(ply + 1, n);
        unmakeMove(next);
        if (!mated) return false;
    }
    return true;
}
bool forcesMate(int ply, int n) {
    if (n == 0) return false;
    TreeNode* node = &mateNodes[ply];
    TreeNode* next = &mateNodes[ply + 1];
    for (Move m : legalMoves(node, next)) {
        playOn(node, m, next);
        bool mates = cannotEscape(ply + 1, n - 1);
        unmakeMove(next);
        if (mates) return true;
    }
    return false;
}

TEST_F(ParallelTest, MatesScoreExactlyWithFourThreads) {
    setThreads(4);
    const struct {
        const char* fen;
        int32_t moves;
        int32_t depth;
    } cases[] = {
        {"6k1/5ppp/8/8/8/8/8/R5K1 w - -", 1, 9},
        {"k7/8/2K5/8/8/8/8/7R w - -", 2, 9},
        {"K7/8/2k5/8/8/8/8/7r b - -", 2, 9},
        {"r5k1/5Npp/8/8/2Q5/8/6PP/6K1 w - -", 3, 9},  // smothered mate
        {"6k1/6pp/8/2q5/8/8/5nPP/R5K1 b - -", 3, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        EngineClearHash();
        std::vector<PvReport> rs = thinkFixed(c.fen, c.depth);
        const PvReport* last = lastFirstLine(rs);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->score, 9999 - 2 * c.moves);
        expectReportsLegal(c.fen, rs);
        // The oracle: no faster mate exists, and the move played keeps a mate in n.
        ASSERT_TRUE(setupFen(&mateNodes[0], &mateBoard, c.fen));
        for (TreeNode& n : mateNodes) bindNode(&n, &mateBoard);
        EXPECT_FALSE(forcesMate(0, c.moves - 1));
        playOn(&mateNodes[0], last->pv[0], &mateNodes[1]);
        EXPECT_TRUE(cannotEscape(1, c.moves - 1));
        unmakeMove(&mateNodes[1]);
        EXPECT_EQ(idleInvariantFault(5000), nullptr);
    }
}

// The best move of an EPD record ("bm", SAN) names the move.
bool matchesSan(const TreeNode* node, Move m, std::string san) {
    while (!san.empty() && std::strchr("+#!?", san.back())) san.pop_back();
    const int32_t from = moveFrom(m), to = moveTo(m);
    const PieceRecord* piece = cellAt(node->pg, from);
    if (san == "O-O" || san == "O-O-O") return piece->type == KING && to - from == (san == "O-O" ? 2 : -2);
    int32_t type = PAWN;
    const char* letters = "NBRQK";
    if (!san.empty() && std::strchr(letters, san[0])) {
        type = KNIGHT + static_cast<int32_t>(std::strchr(letters, san[0]) - letters);
        san = san.substr(1);
    }
    std::string rest;
    for (char ch : san)
        if (ch != 'x' && ch != '-' && ch != '=') rest += ch;
    if (!rest.empty() && std::strchr("QRBN", rest.back())) rest.pop_back();
    if (rest.size() < 2 || piece->type != type) return false;
    if ((rest[rest.size() - 2] - 'a') + 16 * (rest[rest.size() - 1] - '1') != to) return false;
    for (size_t i = 0; i + 2 < rest.size(); ++i) {
        char ch = rest[i];
        if (ch >= 'a' && ch <= 'h' && fileOf(from) != ch - 'a') return false;
        if (ch >= '1' && ch <= '8' && rankOf(from) != ch - '1') return false;
    }
    return true;
}

// The positions solved on one thread at this depth are solved on four as well (with a small
// allowance: a parallel search explores a different tree and may miss one at the margin).
TEST_F(ParallelTest, TacticalSetStillSolvedWithFourThreads) {
    constexpr int32_t DEPTH = 8;
    std::ifstream in(testDataPath("wac-001-030.epd"));
    ASSERT_TRUE(in.good());
    std::string text;
    std::vector<std::pair<std::string, std::string>> records;
    while (std::getline(in, text)) {
        size_t bm = text.find(" bm ");
        if (bm == std::string::npos) continue;
        records.emplace_back(text.substr(0, bm), text.substr(bm + 4, text.find(';', bm) - bm - 4));
    }
    ASSERT_EQ(records.size(), 30u);
    auto solvedWith = [&](int32_t threads, std::string* missed) {
        setThreads(threads);
        int solved = 0;
        for (const auto& [fen, answers] : records) {
            EngineClearHash();
            std::vector<PvReport> rs = thinkFixed(fen, DEPTH);
            expectReportsLegal(fen, rs);
            const PvReport* last = lastFirstLine(rs);
            if (last == nullptr) {
                ADD_FAILURE() << fen << ": no move";
                continue;
            }
            TreeNode node;
            EXPECT_TRUE(setupFen(&node, &replayBoard, fen.c_str()));
            std::istringstream words(answers);
            std::string san;
            bool ok = false;
            while (words >> san) ok = ok || matchesSan(&node, last->pv[0], san);
            if (ok) ++solved;
            else missed->append(" ").append(fen, 0, fen.find(' '));
        }
        return solved;
    };
    std::string missedOne, missedFour;
    const int one = solvedWith(1, &missedOne);
    const int four = solvedWith(4, &missedFour);
    std::printf("tactical set at depth %d: %d of 30 on one thread, %d on four\n", DEPTH, one, four);
    EXPECT_GE(four, one - 1) << "one thread missed:" << missedOne << "\nfour threads missed:" << missedFour;
    EXPECT_EQ(idleInvariantFault(5000), nullptr);
}

// ---- deadlock regression and stress (short forms) ----------------------------------------------------

// Split masters that left the master table before their helpers were done let nested helpers
// register and wait for one another on an empty idle ring. With a pool for one processor (two
// helpers) and four threads this came within reach at moderate depths.
TEST_F(ParallelTest, FourThreadsOnOneCoreNeverDeadlock) {
    if (inPinnedChild()) return searchesWithFewProcessors(4, DEADLOCK_SEARCHES, DEADLOCK_DEPTH, 90000);
    std::vector<int> cpus = cpuList(allowedCpus());
    ASSERT_FALSE(cpus.empty());
    runPinned({cpus[0]}, 600000);
}

TEST_F(ParallelTest, TwoThreadsOnTwoCoresNeverDeadlock) {
    if (inPinnedChild()) return searchesWithFewProcessors(2, DEADLOCK_SEARCHES, DEADLOCK_DEPTH, 90000);
    std::vector<int> cpus = cpuList(allowedCpus());
    if (cpus.size() < 2) GTEST_SKIP() << "one CPU only";
    runPinned({cpus[0], cpus[1]}, 600000);
}

TEST_F(ParallelTest, StopAndPonderHitAtRandomMomentsWithChangingThreadCounts) {
    StressFigures figures;
    stressSearches(40, 20261213u, 20000, figures);
    std::printf("%d searches, longest stop to return %.3f s, %d reports by helpers\n", figures.searches,
                figures.maxStopToReturn, figures.helperReports);
}

}  // namespace
