// Node search, move search and the last-ply, quiescence and threat searches: exact mate scores,
// stalemate and repetition, table and record hygiene after a search, prepared data given back,
// move validation, the static exchange, tablebase answers and determinism.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bitboard.h"
#include "engine/hash.h"
#include "engine/history.h"
#include "engine/makemove.h"
#include "engine/options.h"
#include "engine/perft.h"
#include "engine/prepare.h"
#include "engine/search.h"
#include "engine/think.h"
#include "tests/support/test_support.h"

namespace {

int32_t sq(const char* name) { return (name[0] - 'a') + 16 * (name[1] - '1'); }

Move mv(const char* text) { return makeMoveCode(sq(text), sq(text + 2)); }

std::string moveName(Move m) {
    if (isNoMove(m)) return "none";
    int32_t from = moveFrom(m), to = moveTo(m);
    std::string s;
    s += static_cast<char>('a' + fileOf(from));
    s += static_cast<char>('1' + rankOf(from));
    s += static_cast<char>('a' + fileOf(to));
    s += static_cast<char>('1' + rankOf(to));
    return s;
}

// ---- an independent referee: legal moves and forced mates by brute force ----------------------

std::vector<Move> legalMoves(TreeNode* node, TreeNode* child) {
    std::vector<Move> all, legal;
    resetMoveList(node);
    Move m;
    while (nextMove(node, &m) != NO_MOVE) all.push_back(m);
    for (Move move : all) {
        makeMove(node, move, child);
        if (!moverKingAttacked(child)) legal.push_back(move);
        unmakeMove(child);
    }
    return legal;
}

bool sideInCheck(const TreeNode* node) {
    const PieceRecord* king = node->pg->kingOf[node->side + 1];
    return findAttacker(king->square, node->sideRecord->other, node->occupied) != NO_SQUARE;
}

// The side to move in nodes[0] mates within n moves; nodes holds 2n + 1 bound nodes.
bool matesWithin(TreeNode* nodes, int n) {
    TreeNode* node = nodes;
    TreeNode* child = nodes + 1;
    for (Move m : legalMoves(node, child)) {
        makeMove(node, m, child);
        updateKeyForMove(child);
        std::vector<Move> replies = legalMoves(child, child + 1);
        bool mates;
        if (replies.empty()) {
            mates = sideInCheck(child);
        } else if (n == 1) {
            mates = false;
        } else {
            mates = true;
            for (Move r : replies) {
                makeMove(child, r, child + 1);
                updateKeyForMove(child + 1);
                bool ok = matesWithin(child + 1, n - 1);
                unmakeMove(child + 1);
                if (!ok) {
                    mates = false;
                    break;
                }
            }
        }
        unmakeMove(child);
        if (mates) return true;
    }
    return false;
}

// ---- the search environment ---------------------------------------------------------------------

struct PvReport {
    int32_t pvIndex, depth, score, flags;
    std::vector<Move> line;
};

std::vector<PvReport> pvReports;
int nodeReports = 0;

void recordPv(int32_t index, int32_t depth, int32_t score, int32_t, int32_t, const Move* pv, int32_t flags) {
    PvReport r{index, depth, score, flags, {}};
    for (int i = 0; i < PV_LENGTH && moveFrom(pv[i]) != NO_SQUARE; ++i) r.line.push_back(pv[i]);
    pvReports.push_back(r);
}

void recordNodes(int64_t) { ++nodeReports; }

// The state of a board: every byte except the node counter and the threat answers, which the
// search keeps there for the length of a think.
std::vector<unsigned char> boardBytes(const SearchBoard* board) {
    SearchBoard copy;
    std::memcpy(static_cast<void*>(&copy), board, sizeof(SearchBoard));
    copy.nodeCount = 0;
    std::fill(std::begin(copy.white.threatAnswers), std::end(copy.white.threatAnswers), NO_MOVE);
    std::fill(std::begin(copy.black.threatAnswers), std::end(copy.black.threatAnswers), NO_MOVE);
    std::vector<unsigned char> bytes(sizeof(SearchBoard));
    std::memcpy(bytes.data(), static_cast<const void*>(&copy), sizeof(SearchBoard));
    return bytes;
}

int heldOrMarkedEntries() {
    int n = 0;
    for (uint64_t i = 0; i < hashTable.entryCount; ++i) {
        const HashEntry& e = hashTable.entries[i];
        if (hashWordOwner(e.word) != 0 || e.depth == HASH_MARK_DEPTH || (hashWordState(e.word) & HASH_ON_PATH)) ++n;
    }
    return n;
}

class SearchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initCoreOnce();
        if (hashTable.entries == nullptr) allocHashTable(&hashTable, 8 << 20);
    }

    void SetUp() override {
        currentOptions = defaultOptions;
        clearHashTable(&hashTable);
        freeSpRecords();
        stopSearch = 0;
        pvHook = nullptr;
        currentMoveHook = nullptr;
        tablebaseHook = nullptr;
        timerHook = nullptr;
        tbPieceLimit = 0;
        callbacks = HostCallbacks{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        pvReports.clear();
        nodeReports = 0;
        bindNode(&root, &mainBoard);
    }

    void TearDown() override { unmarkGameHistory(&hashTable); }

    bool setUp(const char* fen) { return setupFen(&root, &mainBoard, fen); }

    // The root prepared as the think driver prepares it.
    void prepareRoot() {
        SearchBoard* board = root.pg;
        globalAbortStamp = 1;
        board->abortStamp = 1;
        board->parentBoard = board;
        board->splitPoint = &noSplitPosition;
        root.priorThreat = NO_MOVE;
        root.killers[0] = root.killers[1] = NO_MOVE;
        root.parent = nullptr;
        root.matedScore = -9998;
        root.status = (root.status & ~FIFTY_MOVE_PULL) | WHITE_FULL_CAPTURE | BLACK_FULL_CAPTURE;
        std::fill(std::begin(board->white.threatAnswers), std::end(board->white.threatAnswers), NO_MOVE);
        std::fill(std::begin(board->black.threatAnswers), std::end(board->black.threatAnswers), NO_MOVE);
        resetMoveList(&root);
        rootSide = root.side;
        clearHistory();
        prepareEval(&root, 1);
        newHashGeneration(&hashTable, 1);
        root.threatKind = 0;
        searchNullMoveThreat(&root, -9999, 0);
        root.margin = -9999;
        lastIterationScore = -9999;
        bestMoveSettled = 0;
        rootKillers[0] = rootKillers[1] = NO_MOVE;
    }

    // One root search at a fixed depth with the exclusion list's start marker only.
    int32_t searchRoot(int32_t depth) {
        currentDepth = depth;
        clearPv(pv);
        resetMoveList(&root);
        Move excluded[1] = {NO_MOVE};
        return searchNode(&root, depth, 9999, -9999, rootKillers, pv, &excluded[0]);
    }

    // Iterations up to the depth, as the think driver makes them (first line only).
    int32_t iterate(int32_t depth) {
        prepareRoot();
        int32_t v = -9999;
        for (int32_t d = std::min(3, depth); d <= depth; ++d) {
            v = searchRoot(d);
            lastIterationScore = v;
        }
        unmarkGameHistory(&hashTable);
        return v;
    }

    // A full think through the driver at a fixed depth, reports recorded.
    void think(const char* fen, int32_t depth) {
        ASSERT_EQ(parseFen(fen), 0);
        ASSERT_EQ(setPositionFromFen(&gameNode, &gameRecord), 0);
        callbacks.reportPv = recordPv;
        callbacks.reportNodes = recordNodes;
        pvHook = sendPv;
        EngineSetLimits(LIMIT_DEPTH, depth, 0, 0, 0);
        EngineResetStop();
        EngineThink(1, 0);
    }

    std::vector<Move> pvLine() const {
        std::vector<Move> line;
        for (int i = 0; i < PV_LENGTH && moveFrom(pv[i]) != NO_SQUARE; ++i) line.push_back(pv[i]);
        return line;
    }

    // Every move of the line is legal in turn from the root position.
    static ::testing::AssertionResult replaysLegally(TreeNode* from, const std::vector<Move>& line) {
        static TreeNode nodes[PV_LENGTH + 1];
        copyNodeState(&nodes[0], from);
        nodes[0].parent = nullptr;
        for (auto& n : nodes) n.pg = from->pg;
        size_t made = 0;
        ::testing::AssertionResult result = ::testing::AssertionSuccess();
        for (; made < line.size(); ++made) {
            std::vector<Move> legal = legalMoves(&nodes[made], &nodes[made + 1]);
            if (std::find(legal.begin(), legal.end(), line[made]) == legal.end()) {
                result = ::testing::AssertionFailure() << "move " << made << " " << moveName(line[made]) << " is not legal";
                break;
            }
            makeMove(&nodes[made], line[made], &nodes[made + 1]);
            updateKeyForMove(&nodes[made + 1]);
        }
        while (made > 0) unmakeMove(&nodes[made--]);
        return result;
    }

    TreeNode root;
    Move pv[PV_LENGTH];
    Move rootKillers[2] = {NO_MOVE, NO_MOVE};
};

// ---- mates, stalemate, repetition ----------------------------------------------------------------

struct MateCase {
    const char* fen;
    int moves;
    int32_t depth;  // the fixed depth searched
};

// The quiet king moves of a rook ending are reduced hard: the shortest mate of a king-and-rook
// ending may need more depth than 2n - 1 plies, so the mates in three are forcing ones.
const MateCase MATES[] = {
    {"6k1/5ppp/8/8/8/8/8/R5K1 w - -", 1, 3},
    {"r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5Q2/PPPP1PPP/RNB1K1NR w KQkq -", 1, 3},
    {"k7/8/2K5/8/8/8/8/7R w - -", 2, 5},
    {"7r/8/8/8/8/2k5/8/K7 b - -", 2, 5},
    {"6k1/5ppp/8/8/8/2Q5/5PPP/3rR1K1 w - -", 2, 5},
    {"8/7k/8/8/8/8/R7/1R4K1 w - -", 3, 8},
    {"1r4k1/r7/8/8/8/8/7K/8 b - -", 3, 8},
};

TEST_F(SearchTest, MatesScoreExactlyFromTheRootAndTheFirstMoveForcesIt) {
    for (const MateCase& c : MATES) {
        SCOPED_TRACE(c.fen);
        ASSERT_TRUE(setUp(c.fen));
        // The referee first: the position is a mate in exactly n.
        static TreeNode nodes[8];
        copyNodeState(&nodes[0], &root);
        for (auto& n : nodes) n.pg = &mainBoard;
        ASSERT_TRUE(matesWithin(nodes, c.moves));
        if (c.moves > 1) {
            ASSERT_FALSE(matesWithin(nodes, c.moves - 1));
        }

        int32_t v = iterate(c.depth);
        EXPECT_EQ(v, 9999 - 2 * c.moves);
        ASSERT_FALSE(isNoMove(pv[0]));
        EXPECT_TRUE(replaysLegally(&root, pvLine()));
        // After the first move every reply still loses to a mate in n - 1.
        if (c.moves > 1) {
            makeMove(&nodes[0], pv[0], &nodes[1]);
            updateKeyForMove(&nodes[1]);
            for (Move r : legalMoves(&nodes[1], &nodes[2])) {
                makeMove(&nodes[1], r, &nodes[2]);
                updateKeyForMove(&nodes[2]);
                EXPECT_TRUE(matesWithin(&nodes[2], c.moves - 1)) << moveName(r);
                unmakeMove(&nodes[2]);
            }
            unmakeMove(&nodes[1]);
        }
        EXPECT_EQ(heldSpRecords(), 0);
        EXPECT_EQ(heldOrMarkedEntries(), 0);
    }
}

TEST_F(SearchTest, MatesThroughTheThinkDriverReportTheExactScore) {
    for (const MateCase& c : MATES) {
        SCOPED_TRACE(c.fen);
        pvReports.clear();
        think(c.fen, c.depth);
        ASSERT_FALSE(pvReports.empty());
        const PvReport& last = pvReports.back();
        EXPECT_EQ(last.score, 9999 - 2 * c.moves);
        EXPECT_EQ(last.depth, c.depth);
        EXPECT_TRUE(replaysLegally(&gameNode, last.line));
        EXPECT_EQ(heldSpRecords(), 0);
        EXPECT_EQ(heldOrMarkedEntries(), 0);
    }
}

TEST_F(SearchTest, MatedAndStalematedRootsScoreWithoutAMove) {
    struct Case {
        const char* fen;
        int32_t score;
    } cases[] = {
        {"R5k1/5ppp/8/8/8/8/8/6K1 b - -", -9998},  // mated
        {"7k/5Q2/6K1/8/8/8/8/8 b - -", 0},          // stalemated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        ASSERT_TRUE(setUp(c.fen));
        for (int32_t depth : {2, 3, 5, 9}) {
            prepareRoot();
            EXPECT_EQ(searchRoot(depth), c.score) << depth;
            EXPECT_TRUE(isNoMove(pv[0]));
            unmarkGameHistory(&hashTable);
        }
        // Through the driver: one node report and no variation.
        pvReports.clear();
        nodeReports = 0;
        think(c.fen, 4);
        EXPECT_TRUE(pvReports.empty());
        EXPECT_EQ(nodeReports, 1);
    }
}

TEST_F(SearchTest, AForcedStalemateScoresZeroDespiteTheExtraPawns) {
    // White's only move g5-g6 leaves black without a move and not in check.
    ASSERT_TRUE(setUp("7k/7P/7P/6P1/8/p1p5/P1P5/KB6 w - -"));
    for (int32_t depth : {2, 3, 4, 6}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(iterate(depth), 0);
        EXPECT_EQ(pv[0], mv("g5g6"));
    }
}

TEST_F(SearchTest, AMoveBackIntoAGamePositionScoresZero) {
    // Down a queen, white has one way out: the position after Nf3 occurred in the game before.
    ASSERT_TRUE(setUp("k7/8/8/8/3q4/8/8/6NK w - -"));
    TreeNode after;
    bindNode(&after, &mainBoard);
    makeMove(&root, mv("g1f3"), &after);
    updateKeyForMove(&after);
    uint64_t repeatedKey = after.key;
    unmakeMove(&after);
    int32_t without = iterate(4);
    EXPECT_LT(without, -300);

    recordGameKey(&repeatedKey, 0);
    for (int32_t depth : {3, 4, 6}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(iterate(depth), 0);
        EXPECT_EQ(pv[0], mv("g1f3"));
        EXPECT_EQ(heldOrMarkedEntries(), 0);
    }
    recordGameKey(&root.key, 0);
}

TEST_F(SearchTest, APositionOnTheSearchPathScoresZeroAndItsEntryIsLeftAsItWas) {
    ASSERT_TRUE(setUp("r1bqkbnr/pppppppp/2n5/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq -"));
    prepareRoot();
    TreeNode child;
    bindNode(&child, &mainBoard);
    makeMove(&root, mv("g1f3"), &child);
    updateKeyForMove(&child);
    child.matedScore = root.matedScore + 1;
    child.killers[0] = child.killers[1] = NO_MOVE;

    // An ancestor of this thread holds the child's position with the on-path bit.
    HashClaim ancestor;
    claimHashEntry(&hashTable, child.key, mainBoard.threadId, 8, &ancestor);
    ASSERT_NE(ancestor.entry, nullptr);
    setHashOnPath(&ancestor);
    const uint32_t wordBefore = loadHashWord(ancestor.entry);

    Move killers[2] = {NO_MOVE, NO_MOVE};
    Move line[PV_LENGTH];
    clearPv(line);
    resetMoveList(&child);
    EXPECT_EQ(searchNode(&child, 4, 500, -500, killers, line, nullptr), 0);
    EXPECT_EQ(loadHashWord(ancestor.entry), wordBefore);
    releaseHashClaim(&ancestor);
    unmakeMove(&child);
}

// ---- hygiene: the table, the records, the board ------------------------------------------------------

std::vector<std::string> wacPositions() {
    std::vector<std::string> fens;
    std::ifstream in(testDataPath("wac-001-030.epd"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string board, side, castling, ep;
        if (!(fields >> board >> side >> castling >> ep)) continue;
        fens.push_back(board + " " + side + " " + castling + " " + ep);
    }
    return fens;
}

TEST_F(SearchTest, AfterASearchNoEntryIsHeldNoRecordIsTakenAndTheBoardIsAsBefore) {
    std::vector<std::string> fens = wacPositions();
    ASSERT_EQ(fens.size(), 30u);
    for (size_t i = 0; i < fens.size(); i += 3) {
        SCOPED_TRACE(fens[i]);
        ASSERT_TRUE(setUp(fens[i].c_str()));
        prepareRoot();
        std::vector<unsigned char> before = boardBytes(&mainBoard);
        for (int32_t depth = 3; depth <= 6; ++depth) {
            int32_t v = searchRoot(depth);
            lastIterationScore = v;
            EXPECT_EQ(heldSpRecords(), 0);
            EXPECT_TRUE(boardBytes(&mainBoard) == before);
            EXPECT_TRUE(replaysLegally(&root, pvLine())) << "depth " << depth;
        }
        unmarkGameHistory(&hashTable);
        EXPECT_EQ(heldOrMarkedEntries(), 0);
    }
}

TEST_F(SearchTest, ARecordSavesReprepareAndRestoreGiveEveryPreparedByteBack) {
    const char* fens[] = {
        "r3k2r/pppq1ppp/2npbn2/4p3/2B1P3/2NPBN2/PPPQ1PPP/R3K2R w KQkq -",
        "8/5k2/3p4/2pP4/2P5/4K3/8/8 w - -",
        "r1b1k2r/ppp2ppp/2n5/3qp3/1b6/2NP1N2/PPP2PPP/R1BQKB1R w KQkq -",
        "4k3/1P6/8/8/8/8/6p1/4K2R w K -",
    };
    for (const char* fen : fens) {
        SCOPED_TRACE(fen);
        ASSERT_TRUE(setUp(fen));
        prepareRoot();
        unmarkGameHistory(&hashTable);
        const std::vector<unsigned char> before = boardBytes(&mainBoard);
        TreeNode child;
        bindNode(&child, &mainBoard);
        for (Move m : legalMoves(&root, &child)) {
            int32_t index = takeSpRecord(&mainBoard);
            ASSERT_GE(index, 0);
            saveSpRecord(&spRecords[index], &mainBoard);
            makeMove(&root, m, &child);
            prepareEval(&child, 0);
            restoreSpRecord(&spRecords[index], &mainBoard);
            releaseSpRecord(&spRecords[index]);
            unmakeMove(&child);
            ASSERT_TRUE(boardBytes(&mainBoard) == before) << moveName(m);
        }
        EXPECT_EQ(heldSpRecords(), 0);
    }
}

TEST_F(SearchTest, RecordsAreClaimedOnceAndAFullStoreSkipsThePreparation) {
    initCoreOnce();
    SearchBoard* other = &mainBoard;
    std::vector<int32_t> taken;
    for (int i = 0; i < MAX_SP; ++i) {
        int32_t index = takeSpRecord(other);
        ASSERT_GE(index, 0);
        taken.push_back(index);
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
    EXPECT_EQ(takeSpRecord(other), -1);
    EXPECT_EQ(heldSpRecords(), MAX_SP);

    // With every record held a search still runs, on the parent's tables.
    ASSERT_TRUE(setUp("r3k2r/pppq1ppp/2npbn2/4p3/2B1P3/2NPBN2/PPPQ1PPP/R3K2R w KQkq -"));
    currentOptions = defaultOptions;
    // prepareRoot's rescale frees every record, so hold them again afterwards.
    prepareRoot();
    for (int i = 0; i < MAX_SP; ++i) ASSERT_GE(takeSpRecord(other), 0);
    std::vector<unsigned char> before = boardBytes(&mainBoard);
    int32_t v = searchRoot(6);
    EXPECT_GT(v, -9000);
    EXPECT_TRUE(boardBytes(&mainBoard) == before);
    EXPECT_EQ(heldSpRecords(), MAX_SP);
    freeSpRecords();
    EXPECT_EQ(heldSpRecords(), 0);
}

// ---- move validation ----------------------------------------------------------------------------

TEST_F(SearchTest, MovesFromOutsideTheGeneratorAreValidatedByPieceAndPath) {
    ASSERT_TRUE(setUp("r3k2r/1p3ppp/8/3pP3/8/2n5/PP3PPP/R1B1KB1R w KQkq d6"));
    struct Case {
        Move move;
        bool valid;
    } cases[] = {
        {mv("a2a3"), true},    {mv("a2a4"), true},   {mv("b2b4"), true},   {mv("a2b3"), false},  // needs a victim
        {mv("b2c3"), true},    {mv("e5d6"), false},  // en passant is no plain diagonal step
        {mv("e5e6"), true},    {mv("e5e7"), false},  {mv("c1h6"), true},   {mv("c1a3"), false},  // own pawn b2
        {mv("f1b5"), true},    {mv("f1a6"), true},   {mv("f1d3"), true},   {mv("h1g1"), true},
        {mv("h1h3"), false},   {mv("e1d1"), true},   {mv("e1g1"), false},  // castling is no king step
        {mv("e1e2"), true},    {mv("a8a7"), false},  // not the side to move
        {mv("c1c3"), false},   {mv("g2g4"), true},   {mv("a1b1"), true},   {mv("a1d1"), false},  {mv("a1e1"), false},
        {static_cast<Move>(0x0c0c), false},          // no move
        {static_cast<Move>(0x7804), false},          // off-board destination
        {static_cast<Move>(0x1008 | 0), false},      // off-board from-square
        {static_cast<Move>(0x0010 | (0x80 << 8)), false},  // a promotion encoding
    };
    for (const Case& c : cases) EXPECT_EQ(isValidMove(&root, c.move), c.valid) << moveName(c.move);

    // Table moves get the ownership tests only; a promotion encoding needs a pawn stepping onto
    // its last rank.
    EXPECT_TRUE(ownsMove(&root, mv("c1a3")));  // ownership only: the path is not tested
    EXPECT_FALSE(ownsMove(&root, mv("a8a7")));
    EXPECT_FALSE(ownsMove(&root, mv("a1c1")));
    ASSERT_TRUE(setUp("4k3/1P6/8/8/8/8/6p1/4K2R w K -"));
    const Move rookPromotion = static_cast<Move>(sq("b7") | (((sq("b8") + 0x10) & 0xff) << 8));
    const Move knightPromotion = static_cast<Move>(sq("b7") | (((sq("b8") + 0x30) & 0xff) << 8));
    EXPECT_TRUE(ownsMove(&root, rookPromotion));
    EXPECT_TRUE(ownsMove(&root, knightPromotion));
    EXPECT_FALSE(isValidMove(&root, rookPromotion));
    const Move kingWithEncoding = static_cast<Move>(sq("e1") | (((sq("e2") + 0x70) & 0xff) << 8));
    EXPECT_FALSE(ownsMove(&root, kingWithEncoding));
}

TEST_F(SearchTest, ThreatAnswersAreCapturesMovesAwayBlocksAndEnPassant) {
    // Black's bishop on b4 threatens the white rook on e1 through c3 and d2.
    ASSERT_TRUE(setUp("4k3/8/8/3pP3/1b6/8/8/4R1K1 w - d6"));
    root.threatMove = mv("b4e1");
    root.threatened = cellAt(&mainBoard, sq("e1"));
    root.searchFlags |= THREAT_KNOWN;
    auto answers = [&](const char* text) { return answersThreat(&root, mv(text), cellAt(&mainBoard, sq(text))); };
    EXPECT_TRUE(answers("e1e4"));   // the target moves away
    EXPECT_TRUE(answers("e1e3"));
    EXPECT_FALSE(answers("g1h1"));  // ignores it
    EXPECT_FALSE(answers("g1g2"));

    // A block on the line and the capture of the threatening pawn en passant.
    ASSERT_TRUE(setUp("4k3/8/8/3pP3/1b6/8/8/3NR1K1 w - d6"));
    root.threatMove = mv("b4e1");
    root.threatened = cellAt(&mainBoard, sq("e1"));
    root.searchFlags |= THREAT_KNOWN;
    EXPECT_TRUE(answers("d1c3"));   // blocks on c3
    EXPECT_FALSE(answers("d1f2"));
    root.threatMove = mv("d5d4");
    EXPECT_TRUE(answers("e5d6"));   // takes the pawn that threatens
}

// ---- the static exchange --------------------------------------------------------------------------

TEST_F(SearchTest, TheExchangeLetsASliderBehindAnotherCaptureOnlyAfterIt) {
    // Black's knight has just come to d5; white's queen on d2 stands in front of the rook on d1.
    ASSERT_TRUE(setUp("4k3/8/8/8/8/2n5/3Q4/3RK3 b - -"));
    prepareRoot();
    TreeNode child;
    bindNode(&child, &mainBoard);
    makeMove(&root, mv("c3d5"), &child);
    Move best = NO_MOVE;
    int32_t v = quiesceThreat(&child, 9999, -9999, &best);
    EXPECT_EQ(best, mv("d2d5"));  // the rook is cheaper, but it has to wait for the queen
    EXPECT_GT(v, child.score + 150);
    unmakeMove(&child);

    // Defended by a pawn: taking loses the queen for a knight, so nothing is taken.
    ASSERT_TRUE(setUp("4k3/8/4p3/8/8/2n5/3Q4/3RK3 b - -"));
    prepareRoot();
    makeMove(&root, mv("c3d5"), &child);
    best = NO_MOVE;
    v = quiesceThreat(&child, 9999, -9999, &best);
    EXPECT_TRUE(isNoMove(best));
    EXPECT_EQ(v, child.score);
    unmakeMove(&child);
}

// ---- the history table ----------------------------------------------------------------------------

TEST_F(SearchTest, BelowDepthThreeTheHistoryTableIsLeftAlone) {
    ASSERT_TRUE(setUp("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -"));
    prepareRoot();
    searchRoot(2);
    int nonZero = 0;
    for (auto& row : history)
        for (auto& cell : row) nonZero += cell.load() != 0;
    EXPECT_EQ(nonZero, 0);
    searchRoot(6);
    nonZero = 0;
    for (auto& row : history)
        for (int s = 0; s < 120; ++s) {
            if (row[s].load() != 0) ++nonZero;
            if (!onBoard(s)) {
                EXPECT_EQ(row[s].load(), 0);
            }
        }
    EXPECT_GT(nonZero, 0);
}

// ---- excluded moves, the ply cap ----------------------------------------------------------------

TEST_F(SearchTest, ExcludedRootMovesAreNeverTheAnswer) {
    ASSERT_TRUE(setUp("6k1/5ppp/8/8/8/8/8/R5K1 w - -"));
    prepareRoot();
    currentDepth = 3;
    Move excluded[2] = {NO_MOVE, mv("a1a8")};
    clearPv(pv);
    int32_t v = searchNode(&root, 3, 9999, -9999, rootKillers, pv, &excluded[1]);
    EXPECT_LT(v, 9000);
    EXPECT_NE(pv[0], mv("a1a8"));
    EXPECT_FALSE(isNoMove(pv[0]));

    // With every legal move excluded nothing is searched.
    TreeNode child;
    bindNode(&child, &mainBoard);
    std::vector<Move> all = legalMoves(&root, &child);
    std::vector<Move> list{NO_MOVE};
    list.insert(list.end(), all.begin(), all.end());
    clearPv(pv);
    resetMoveList(&root);
    v = searchNode(&root, 3, 9999, -9999, rootKillers, pv, &list.back());
    EXPECT_TRUE(isNoMove(pv[0]));
    EXPECT_EQ(v, 0);
}

TEST_F(SearchTest, BeyondThePlyCapANodeAnswersWithItsStaticScore) {
    ASSERT_TRUE(setUp("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -"));
    prepareRoot();
    root.matedScore = -9998 + MAX_SEARCH_PLY;
    Move killers[2] = {NO_MOVE, NO_MOVE};
    clearPv(pv);
    EXPECT_EQ(searchNode(&root, 5, 9999, -9999, killers, pv, nullptr), root.score);
    EXPECT_EQ(searchDepthOne(&root, 1, 9999, -9999, killers, pv), root.score);
    EXPECT_EQ(quiesce(&root, 9999, -9999, killers, pv), root.score);
}

TEST_F(SearchTest, ALastPlyNodeWhoseEveryMoveIsFutileCountsThemAndKeepsAlpha) {
    ASSERT_TRUE(setUp(nullptr));
    prepareRoot();
    unmarkGameHistory(&hashTable);  // the root's own mark would answer for it
    Move killers[2] = {NO_MOVE, NO_MOVE};
    clearPv(pv);
    resetMoveList(&root);
    EXPECT_EQ(searchDepthOne(&root, 0, 700, 600, killers, pv), 600);
    EXPECT_EQ(root.movesSearched, 20);
    EXPECT_TRUE(isNoMove(pv[0]));
}

std::vector<Move> reportedMoves;
std::vector<int32_t> reportedFlags;

void recordCurrentMove(int32_t depth, const TreeNode* child, int32_t flag) {
    if (child == nullptr) return;
    EXPECT_GE(depth, 10);
    reportedMoves.push_back(child->lastMove);
    reportedFlags.push_back(flag);
}

TEST_F(SearchTest, FromDepthTenEveryLegalRootMoveIsReportedWhileItIsSearched) {
    ASSERT_TRUE(setUp("8/8/8/2k5/8/8/3K4/4R3 w - -"));
    prepareRoot();
    currentMoveHook = recordCurrentMove;
    reportedMoves.clear();
    reportedFlags.clear();
    searchRoot(9);
    EXPECT_TRUE(reportedMoves.empty());
    searchRoot(10);
    TreeNode child;
    bindNode(&child, &mainBoard);
    std::vector<Move> legal = legalMoves(&root, &child);
    std::vector<Move> reported = reportedMoves;
    std::sort(legal.begin(), legal.end());
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    EXPECT_EQ(reported, legal);
    // The flag tells a search in full (a re-search) from a first look.
    for (int32_t flag : reportedFlags) EXPECT_TRUE(flag == 0 || flag == 1);
}

// ---- tablebase answers ----------------------------------------------------------------------------

int32_t fakeTablebaseScore = 0;
int tablebaseProbes = 0;

int32_t fakeTablebase(const SearchBoard*, int32_t, int32_t, int32_t* score) {
    ++tablebaseProbes;
    *score = fakeTablebaseScore;
    return 1;
}

TEST_F(SearchTest, TablebaseAnswersConvertToMateDistancesFromTheNode) {
    struct Case {
        int32_t host;   // the host's score for the side to move in the child
        int32_t root;   // what the root then scores
    } cases[] = {
        {0, 0},
        {3, -9993},   // the child mates in 3: the root move is mated one ply sooner than searched
        {-4, 9992},   // the child is mated in 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ASSERT_TRUE(setUp("8/8/8/4k3/8/8/8/4K2Q w - -"));
        fakeTablebaseScore = c.host;
        tablebaseProbes = 0;
        tbPieceLimit = 3;
        tablebaseHook = fakeTablebase;
        prepareRoot();
        EXPECT_EQ(searchRoot(9), c.root);
        EXPECT_GT(tablebaseProbes, 0);
        unmarkGameHistory(&hashTable);
    }
    // More pieces than the limit: no probe.
    tablebaseProbes = 0;
    tbPieceLimit = 2;
    prepareRoot();
    searchRoot(9);
    EXPECT_EQ(tablebaseProbes, 0);
}

// The en-passant square of each probe, with whether the square `doubleStepTo` holds the pawn
// that has just made its double step (the probe of that root move).
struct EpProbe {
    int32_t side, epSquare;
    bool afterDoubleStep;
};
std::vector<EpProbe> epProbes;
int32_t doubleStepTo = 0;
int32_t doubleStepCode = 0;

int32_t recordEpProbe(const SearchBoard* board, int32_t side, int32_t epSquare, int32_t* score) {
    epProbes.push_back({side, epSquare, cellAt(board, doubleStepTo)->code == doubleStepCode});
    *score = 0;
    return 1;
}

// The table numbering needs an en-passant square exactly when a pawn of the side to move can
// take the pawn that has just made its double step: from either side, never from afar.
TEST_F(SearchTest, TablebaseProbeGetsTheEnPassantSquareOnlyWithACapturer) {
    const struct {
        const char* fen;
        const char* to;    // where the double step lands
        int32_t epSquare;  // what the probe after it gets (0x88)
    } cases[] = {
        {"1k6/3p4/8/4P3/8/8/8/6K1 b - -", "d5", 0x53},  // white e5 beside it (ep - 15)
        {"1k6/3p4/8/2P5/8/8/8/6K1 b - -", "d5", 0x53},  // white c5 (ep - 17)
        {"1k6/3p4/8/P7/8/8/8/6K1 b - -", "d5", 0},      // white a5: no capturer
        {"1k6/3p4/8/8/4P3/8/8/6K1 b - -", "d5", 0},     // white e4: a rank too low
        {"1k6/8/8/8/3p4/8/4P3/6K1 w - -", "e4", 0x24},  // black d4 (ep + 15)
        {"1k6/8/8/8/5p2/8/4P3/6K1 w - -", "e4", 0x24},  // black f4 (ep + 17)
        {"1k6/8/8/8/7p/8/4P3/6K1 w - -", "e4", 0},      // black h4: no capturer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        ASSERT_TRUE(setUp(c.fen));
        doubleStepTo = sq(c.to);
        doubleStepCode = root.side > 0 ? WHITE_PAWN_CODE : BLACK_PAWN_CODE;
        epProbes.clear();
        tbPieceLimit = 4;
        tablebaseHook = recordEpProbe;
        prepareRoot();
        searchRoot(9);
        int32_t afterDoubleStep = 0;
        for (const EpProbe& p : epProbes) {
            EXPECT_EQ(p.side, -root.side);
            EXPECT_EQ(p.epSquare, p.afterDoubleStep ? c.epSquare : 0);
            afterDoubleStep += p.afterDoubleStep;
        }
        EXPECT_GT(afterDoubleStep, 0);
        EXPECT_GT(epProbes.size(), static_cast<size_t>(afterDoubleStep));
        unmarkGameHistory(&hashTable);
    }
}

// ---- determinism --------------------------------------------------------------------------------

TEST_F(SearchTest, TwoSearchesFromAClearedTableAgreeInScoreLineAndNodes) {
    std::vector<std::string> fens = wacPositions();
    for (size_t i = 1; i < fens.size(); i += 7) {
        SCOPED_TRACE(fens[i]);
        int32_t scores[2];
        int64_t nodes[2];
        std::vector<Move> lines[2];
        for (int run = 0; run < 2; ++run) {
            clearHashTable(&hashTable);
            ASSERT_TRUE(setUp(fens[i].c_str()));
            mainBoard.nodeCount = 0;
            scores[run] = iterate(6);
            nodes[run] = mainBoard.nodeCount;
            lines[run] = pvLine();
        }
        EXPECT_EQ(scores[0], scores[1]);
        EXPECT_EQ(nodes[0], nodes[1]);
        EXPECT_EQ(lines[0], lines[1]);
    }
}

}  // namespace
