// The host's "position" command: move-text matching against the legal moves of its own game
// position, the engine and host positions kept in step (also across rejected FENs), and the
// adjudication of the position reached after the last move.
//
// The rest of the host is replaced by stand-ins below; the engine module by a small fake that
// keeps its own position on a separate board with the same core code, so that both positions
// can be compared after every command.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/bitboard.h"
#include "engine/hash.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "host/host.h"
#include "tests/support/fake_engine_position.h"
#include "tests/support/perft_data.h"
#include "tests/support/test_support.h"

// ---- stand-ins for the rest of the host --------------------------------------------------------

static std::vector<std::string> output;
static int32_t stopRequests = 0;
static std::vector<std::string> workerPosts;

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
void requestStop() { ++stopRequests; }
void ensureEngineStarted(const char*) {}
void postWorkerCommand(const char* format, ...) {
    char text[COMMAND_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    workerPosts.emplace_back(text);
}
EngineEntries engineEntries = {};

// ---- the fake engine module ------------------------------------------------------------------------

namespace {

std::vector<std::string> engineFens;
std::vector<std::pair<Move, char>> enginePlayed;

int32_t fakeSetPosition(const char* fen) {
    engineFens.emplace_back(fen ? fen : "(null)");
    return fakeEngine::setPosition(fen);
}

int32_t fakePlayMove(Move move, char promotion) {
    enginePlayed.emplace_back(move, promotion);
    return fakeEngine::playMove(move, promotion);
}

// ---- helpers ---------------------------------------------------------------------------------------

int32_t square(const char* s) { return (s[0] - 'a') + 16 * (s[1] - '1'); }

// A Move from its UCI text (lower-case under-promotion letter).
Move moveFromText(const char* text) {
    int32_t from = square(text), to = square(text + 2);
    int32_t rows = 0;
    switch (text[4]) {
        case 'r': rows = 1; break;
        case 'b': rows = 2; break;
        case 'n': rows = 3; break;
        default: break;
    }
    if (rows) to += (to >= 0x70 ? 16 : -16) * rows;
    return static_cast<Move>(from | ((to & 0xff) << 8));
}

// UCI text of a Move, as moveFromText reads it.
std::string textOf(Move move) {
    int32_t from = moveFrom(move), to = moveTo(move);
    std::string s = {static_cast<char>('a' + fileOf(from)), static_cast<char>('1' + rankOf(from)),
                     static_cast<char>('a' + fileOf(to)), static_cast<char>('1' + rankOf(to))};
    int32_t b = static_cast<int8_t>(moveToByte(move));
    if (b < 0) {
        int32_t rows = b < -64 ? ((b & 0xf0) >> 4) - 7 : 16 - ((b & 0xf0) >> 4);
        s += "rbn"[rows - 1];
    }
    return s;
}

// What both positions must agree on: the pieces, the side to move, castling, en passant, key.
std::string describe(const TreeNode* node) {
    std::string s;
    for (int32_t rank = 7; rank >= 0; --rank)
        for (int32_t file = 0; file < 8; ++file) {
            const PieceRecord* p = cellAt(node->pg, rank * 16 + file);
            s += p->type == EMPTY_TYPE ? '.' : static_cast<char>(p->letter);
        }
    s += node->side > 0 ? " w " : " b ";
    s += std::to_string(node->status & ALL_CASTLING) + " ";
    s += std::to_string((node->searchFlags & EP_SQUARE_SET) ? node->epSquare : -1) + " ";
    s += std::to_string(node->key);
    return s;
}

std::string hostDescription() { return describe(&hostPosition); }

// Runs a "position" line through the handler as the command loop would.
void runPosition(const std::string& line) {
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    std::vector<char*> tokens;
    char* save = nullptr;
    for (char* t = strtok_r(copy.data(), " ", &save); t; t = strtok_r(nullptr, " ", &save)) tokens.push_back(t);
    ASSERT_GE(tokens.size(), 2u) << line;
    EXPECT_TRUE(cmdPosition(line.c_str(), tokens.data(), static_cast<int32_t>(tokens.size())));
}

int32_t reasonNow() {
    TreeNode copy;
    bindNode(&copy, hostPosition.pg);
    copyNodeState(&copy, &hostPosition);
    return adjudicateGame(&copy);
}

int32_t marksInHostTable() {
    int32_t marks = 0;
    for (uint64_t i = 0; i < hashTable.entryCount; ++i)
        if (hashTable.entries[i].depth == HASH_MARK_DEPTH || hashWordOwner(hashTable.entries[i].word) != 0) ++marks;
    return marks;
}

class HostPosition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The host's own engine-core instance with its 1 MB table, as the engine start leaves it.
        initEngineTables(static_cast<uint32_t>(HOST_HASH_BYTES));
        fakeEngine::init();
        engineEntries.setPosition = fakeSetPosition;
        engineEntries.playMove = fakePlayMove;
    }
    void SetUp() override {
        runPosition("position startpos");
        clearRecords();
    }
    static void clearRecords() {
        output.clear();
        workerPosts.clear();
        engineFens.clear();
        enginePlayed.clear();
        stopRequests = 0;
    }
    // Both positions agree; returns the host's description.
    static std::string inStep() {
        std::string host = hostDescription();
        EXPECT_EQ(describe(&fakeEngine::node), host);
        return host;
    }
};

// ---- move text -------------------------------------------------------------------------------------

struct TextCase {
    const char* fen;
    const char* text;
    const char* expected;  // UCI text of the move, or "" for none
};

const char START[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
const char WHITE_PROMOTES[] = "7k/4P3/8/8/8/8/8/4K3 w - - 0 1";
const char BLACK_PROMOTES[] = "4k3/8/8/8/8/8/p7/4K3 b - - 0 1";
const char CAPTURE_PROMOTES[] = "1n5k/P7/8/8/8/8/8/4K3 w - - 0 1";
const char CASTLING_WHITE[] = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";
const char CASTLING_BLACK[] = "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1";
const char AFTER_E4_D5[] = "rnbqkbnr/ppp1pppp/8/3p4/4P3/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 2";
const char TWO_KNIGHTS[] = "4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1";

const TextCase TEXT_CASES[] = {
    // The accepted forms of one move.
    {START, "e2e4", "e2e4"},
    {START, "e2-e4", "e2e4"},
    {START, "e2xe4", "e2e4"},
    {START, "e2e4+", "e2e4"},
    {START, "e2e4#", "e2e4"},
    {START, "e2e4!", "e2e4"},
    {START, "e2e4q", "e2e4"},
    {START, "e2e4Q", "e2e4"},
    {START, "e4", "e2e4"},
    {START, "Ng1f3", "g1f3"},
    {START, "Nf3", "g1f3"},
    {START, "Nxf3", "g1f3"},
    {START, "Ng1-f3", "g1f3"},
    {START, "Ngf3", "g1f3"},
    {START, "N1f3", "g1f3"},
    // A bare square is the first legal move there in the picker's order: pawns come first.
    {START, "f3", "f2f3"},
    // Not moves of this position, or not move texts.
    {START, "e2e4++", ""},
    {START, "e2e4n", ""},
    {START, "e2e5", ""},
    {START, "e7e5", ""},
    {START, "E2E4", ""},
    {START, "nf3", ""},
    {START, "Pe4", ""},
    {START, "Bf3", ""},
    {START, "Nh1f3", ""},
    {START, "", ""},
    {START, "0000", ""},
    {START, "xe4", ""},
    {START, "Kxe2e4", ""},
    {START, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaae2e4", ""},
    {AFTER_E4_D5, "exd5", "e4d5"},
    {AFTER_E4_D5, "e4d5", "e4d5"},
    {AFTER_E4_D5, "dxe5", ""},
    // Ambiguous knight moves: the file or rank of the from-square picks one.
    {TWO_KNIGHTS, "Nbd2", "b1d2"},
    {TWO_KNIGHTS, "Nfd2", "f3d2"},
    {TWO_KNIGHTS, "N1d2", "b1d2"},
    {TWO_KNIGHTS, "N3d2", "f3d2"},
    // Promotions: the letter in either case; without one the picker's first, the queen.
    {WHITE_PROMOTES, "e7e8", "e7e8"},
    {WHITE_PROMOTES, "e8", "e7e8"},
    {WHITE_PROMOTES, "e7e8q", "e7e8"},
    {WHITE_PROMOTES, "e7e8Q", "e7e8"},
    {WHITE_PROMOTES, "e7e8n", "e7e8n"},
    {WHITE_PROMOTES, "e7e8N", "e7e8n"},
    {WHITE_PROMOTES, "e7e8r", "e7e8r"},
    {WHITE_PROMOTES, "e7e8B", "e7e8b"},
    {WHITE_PROMOTES, "e7e8N+", "e7e8n"},
    {WHITE_PROMOTES, "e7e8k", ""},
    {WHITE_PROMOTES, "e8=Q", ""},
    {BLACK_PROMOTES, "a2a1", "a2a1"},
    {BLACK_PROMOTES, "a2a1R", "a2a1r"},
    {BLACK_PROMOTES, "a2a1n", "a2a1n"},
    {BLACK_PROMOTES, "a1b", "a2a1b"},
    {CAPTURE_PROMOTES, "axb8N", "a7b8n"},
    {CAPTURE_PROMOTES, "a7b8", "a7b8"},
    {CAPTURE_PROMOTES, "a8", "a7a8"},
    // Castling by name or by the king's squares.
    {CASTLING_WHITE, "O-O", "e1g1"},
    {CASTLING_WHITE, "0-0", "e1g1"},
    {CASTLING_WHITE, "O-O+", "e1g1"},
    {CASTLING_WHITE, "O-O-O", "e1c1"},
    {CASTLING_WHITE, "0-0-0#", "e1c1"},
    {CASTLING_WHITE, "e1g1", "e1g1"},
    {CASTLING_WHITE, "Kg1", "e1g1"},
    {CASTLING_WHITE, "o-o", ""},
    {CASTLING_BLACK, "O-O", "e8g8"},
    {CASTLING_BLACK, "O-O-O", "e8c8"},
    // Only legal moves match: pins, king steps into check, castling through or into check, and
    // the en-passant capture that uncovers the own king.
    {"4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1", "Nc3", ""},
    {"4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1", "e2c3", ""},
    {"4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1", "Kd1", "e1d1"},
    {"4k3/8/8/8/8/8/3r4/4K3 w - - 0 1", "e1e2", ""},
    {"4k3/8/8/8/8/8/3r4/4K3 w - - 0 1", "Kxd2", "e1d2"},
    {"4k3/8/8/8/8/8/3r4/4K3 w - - 0 1", "e1f1", "e1f1"},
    {"4kr2/8/8/8/8/8/8/4K2R w K - 0 1", "O-O", ""},
    {"4k1r1/8/8/8/8/8/8/4K2R w K - 0 1", "O-O", ""},
    {"4k1r1/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", ""},
    {"8/8/8/K2pP2r/8/8/8/4k3 w - d6 0 1", "exd6", ""},
    {"8/8/8/K2pP3/8/8/8/4k3 w - d6 0 1", "exd6", "e5d6"},
};

TEST_F(HostPosition, MoveTextMatchesTheFirstLegalMoveItDenotes) {
    for (const TextCase& c : TEXT_CASES) {
        ASSERT_TRUE(applyFenPosition(c.fen)) << c.fen;
        std::string before = hostDescription();
        Move move = parseMoveText(c.text);
        if (c.expected[0] == '\0') EXPECT_EQ(move, NO_MOVE) << c.fen << " text " << c.text << " gave " << textOf(move);
        else EXPECT_EQ(move, moveFromText(c.expected)) << c.fen << " text " << c.text << " gave " << textOf(move);
        EXPECT_EQ(hostDescription(), before) << "the match must leave the position as it was";
    }
}

// Every pseudo-legal move of the standard positions: its text finds exactly that move when it
// is legal and nothing when it is not, and the legal count equals the perft figure.
TEST_F(HostPosition, EveryMoveTextRoundTripsAndOnlyLegalMovesMatch) {
    for (const PerftCase& c : loadPerftCases()) {
        ASSERT_TRUE(applyFenPosition(c.fen.c_str())) << c.fen;
        TreeNode nodes[2];
        bindNode(&nodes[0], hostPosition.pg);
        bindNode(&nodes[1], hostPosition.pg);
        copyNodeState(&nodes[0], &hostPosition);
        resetMoveList(&nodes[0]);
        std::vector<Move> legal, illegal;
        Move m;
        while (nextMove(&nodes[0], &m) != NO_MOVE) {
            makeMove(&nodes[0], m, &nodes[1]);
            (moverKingAttacked(&nodes[1]) ? illegal : legal).push_back(m);
            unmakeMove(&nodes[1]);
        }
        ASSERT_EQ(c.counts[0].first, 1);
        EXPECT_EQ(static_cast<uint64_t>(legal.size()), c.counts[0].second) << c.fen;
        EXPECT_EQ(static_cast<uint64_t>(countLegalMoves()), c.counts[0].second) << c.fen;
        for (Move move : legal) {
            std::string text = textOf(move);
            EXPECT_EQ(parseMoveText(text.c_str()), move) << c.fen << " " << text;
            if (text.size() == 5) text[4] = static_cast<char>(std::toupper(text[4]));
            EXPECT_EQ(parseMoveText(text.c_str()), move) << c.fen << " " << text;
        }
        for (Move move : illegal) EXPECT_EQ(parseMoveText(textOf(move).c_str()), NO_MOVE) << c.fen << " " << textOf(move);
    }
}

// Playing every legal move through the command and counting the replies gives perft 2: the
// moves reach both positions and the host's count follows them.
TEST_F(HostPosition, MovesPlayedThroughTheCommandGivePerftTwo) {
    for (const PerftCase& c : loadPerftCases()) {
        if (c.counts.size() < 2 || c.counts[1].second > 3000) continue;
        ASSERT_TRUE(applyFenPosition(c.fen.c_str()));
        std::vector<std::string> texts;
        TreeNode node;
        bindNode(&node, hostPosition.pg);
        copyNodeState(&node, &hostPosition);
        resetMoveList(&node);
        Move m;
        TreeNode child;
        bindNode(&child, hostPosition.pg);
        while (nextMove(&node, &m) != NO_MOVE) {
            makeMove(&node, m, &child);
            if (!moverKingAttacked(&child)) texts.push_back(textOf(m));
            unmakeMove(&child);
        }
        uint64_t total = 0;
        for (const std::string& t : texts) {
            runPosition("position fen " + c.fen + " moves " + t);
            total += static_cast<uint64_t>(countLegalMoves());
            inStep();
        }
        EXPECT_EQ(total, c.counts[1].second) << c.fen;
        EXPECT_TRUE(output.empty()) << output.front();
        output.clear();
    }
}

// ---- the command -----------------------------------------------------------------------------------

TEST_F(HostPosition, StartposAndAnyOtherWordSetTheStartPosition) {
    runPosition("position fen 4k3/8/8/8/8/8/8/4K3 w - - 0 1");
    std::string start;
    for (const char* line : {"position startpos", "position anything", "position startpos moves"}) {
        clearRecords();
        runPosition(line);
        EXPECT_TRUE(output.empty()) << line;
        EXPECT_EQ(engineFens.back(), START_FEN) << line;
        EXPECT_TRUE(enginePlayed.empty()) << line;
        EXPECT_EQ(gameState, GAME_IN_PROGRESS);
        if (start.empty()) start = inStep();
        EXPECT_EQ(inStep(), start) << line;
    }
    EXPECT_EQ(countLegalMoves(), 20);
}

TEST_F(HostPosition, CommandStopsTheSearchAndWaitsForTheWorkerFirst) {
    runPosition("position startpos moves e2e4");
    EXPECT_EQ(stopRequests, 1);
    ASSERT_EQ(workerPosts.size(), 1u);
    EXPECT_EQ(workerPosts[0], "waitforidle");
}

TEST_F(HostPosition, MovesReachBothPositionsWithoutLetter) {
    runPosition("position startpos moves e2e4 e7e5 g1f3");
    ASSERT_EQ(enginePlayed.size(), 3u);
    EXPECT_EQ(enginePlayed[0], std::make_pair(moveFromText("e2e4"), ' '));
    EXPECT_EQ(enginePlayed[2], std::make_pair(moveFromText("g1f3"), ' '));
    EXPECT_TRUE(output.empty());
    std::string both = inStep();
    EXPECT_EQ(hostPosition.side, -1);
    // The same game reached through another spelling of its moves.
    runPosition("position startpos moves e4 e5 Nf3");
    EXPECT_EQ(inStep(), both);
    // An under-promotion reaches the engine in the Move itself, with a space as letter.
    runPosition(std::string("position fen ") + WHITE_PROMOTES + " moves e7e8N");
    ASSERT_EQ(enginePlayed.size(), 7u);
    EXPECT_EQ(enginePlayed.back(), std::make_pair(moveFromText("e7e8n"), ' '));
    EXPECT_EQ(cellAt(hostPosition.pg, square("e8"))->letter, 'N');
    inStep();
}

TEST_F(HostPosition, IllegalMoveStopsTheListAndKeepsTheMovesBefore) {
    runPosition("position startpos moves e2e4 e2e4 e7e5");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], "Illegal move: e2e4");
    EXPECT_EQ(enginePlayed.size(), 1u);
    std::string both = inStep();
    runPosition("position startpos moves e2e4");
    EXPECT_EQ(inStep(), both);

    // A move that leaves the own king in check is no move either.
    clearRecords();
    runPosition("position fen 4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1 moves Nc3 Kd1");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], "Illegal move: Nc3");
    EXPECT_TRUE(enginePlayed.empty());
}

TEST_F(HostPosition, LongMoveTokenIsRefused) {
    std::string token(3000, 'e');
    runPosition("position startpos moves e2e4 " + token);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].substr(0, 14), "Illegal move: ");
    EXPECT_EQ(enginePlayed.size(), 1u);
}

// A rejected FEN (empty, not parsed, a bad board, too long) leaves both positions at the last
// good one with its moves, and the moves after it are not played.
TEST_F(HostPosition, RejectedFenKeepsTheLastGoodPositionInBoth) {
    runPosition("position startpos moves e2e4 e7e5 g1f3");
    std::string good = inStep();
    int32_t legal = countLegalMoves();
    const char* bad[] = {
        "position fen",
        "position fen moves e2e4",
        "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - moves e2e4",
        "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - moves e2e4",
        "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKB w KQkq - moves e2e4",
        "position fen rnbqkbnr/ppppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - moves e2e4",
    };
    for (const char* line : bad) {
        clearRecords();
        runPosition(line);
        ASSERT_EQ(output.size(), 1u) << line;
        EXPECT_EQ(output[0], "info string Illegal position") << line;
        EXPECT_EQ(inStep(), good) << line;
        EXPECT_EQ(countLegalMoves(), legal) << line;
        EXPECT_EQ(gameState, GAME_IN_PROGRESS);
    }
    // Too long for the FEN buffer: refused before either position sees it.
    clearRecords();
    runPosition("position fen " + std::string(300, '8') + " w - - moves e2e4");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], "info string Illegal position");
    EXPECT_TRUE(engineFens.empty());
    EXPECT_EQ(inStep(), good);
    // The next good command goes on from there as usual.
    clearRecords();
    runPosition("position startpos moves e2e4 e7e5 g1f3 b8c6");
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(hostPosition.side, 1);
    inStep();
}

// After a rejected FEN the game goes on from the kept position: its moves and marks are those
// of the last good command.
TEST_F(HostPosition, RejectedFenKeepsTheGameHistory) {
    runPosition("position startpos moves g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1");
    runPosition("position fen nonsense");
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
    // The knight's way back is the third occurrence of the start position: the kept game knows
    // the two before it.
    EXPECT_TRUE(applyMoveText("f6g8", true));
    EXPECT_EQ(gameState, GAME_DRAWN);
    EXPECT_EQ(reasonNow(), REASON_REPETITION);
}

// ---- adjudication ----------------------------------------------------------------------------------

TEST_F(HostPosition, CheckmateNamesTheWinner) {
    runPosition("position startpos moves f2f3 e7e5 g2g4 d8h4");
    EXPECT_EQ(gameState, GAME_BLACK_WON);
    EXPECT_EQ(reasonNow(), REASON_CHECKMATE);
    EXPECT_EQ(countLegalMoves(), 0);
    runPosition("position startpos moves e2e4 e7e5 d1h5 b8c6 f1c4 g8f6 h5f7");
    EXPECT_EQ(gameState, GAME_WHITE_WON);
    // One move before the mate the game is open.
    runPosition("position startpos moves e2e4 e7e5 d1h5 b8c6 f1c4 g8f6");
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
    EXPECT_EQ(reasonNow(), REASON_NONE);
}

TEST_F(HostPosition, StalemateIsADraw) {
    runPosition("position fen 7k/8/5Q2/8/8/8/8/K7 w - - 0 1 moves f6g6");
    EXPECT_EQ(gameState, GAME_DRAWN);
    EXPECT_EQ(reasonNow(), REASON_STALEMATE);
    // The queen one square off gives check instead: the king has a way out.
    runPosition("position fen 7k/8/5Q2/8/8/8/8/K7 w - - 0 1 moves f6f8");
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
}

TEST_F(HostPosition, ThirdOccurrenceIsADrawAndNoMarkIsLeft) {
    const std::string line = "position startpos moves g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1 f6g8";
    runPosition(line.substr(0, line.size() - 5));  // the start position has occurred twice
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
    EXPECT_EQ(reasonNow(), REASON_NONE);
    EXPECT_EQ(marksInHostTable(), 0);
    runPosition(line);
    EXPECT_EQ(gameState, GAME_DRAWN);
    EXPECT_EQ(reasonNow(), REASON_REPETITION);
    EXPECT_EQ(marksInHostTable(), 0);
    // A position seen three times earlier in the game is no draw once the game has moved on.
    runPosition("position startpos moves g1f3 g8f6 f3g1 f6g8 b1c3 b8c6 c3b1 c6b8 g1f3");
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
}

TEST_F(HostPosition, BareKingsAndLoneMinorsAreADraw) {
    runPosition("position fen 4k3/8/8/8/8/8/3r4/3NK3 w - - 0 1 moves e1d2");
    EXPECT_EQ(gameState, GAME_DRAWN);
    EXPECT_EQ(reasonNow(), REASON_MATERIAL);
    runPosition("position fen 4k3/8/8/8/8/8/3r4/3NK3 w - - 0 1 moves e1f1");
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
}

// A long stretch without capture or pawn move marks both sides as unable to win; once a pawn
// move, a capture or a promotion ends it, the host's own game position is judged by its material
// alone, as the same game without the stretch would be (set up from a FEN or played from the
// start position).
TEST_F(HostPosition, LongShufflingStretchIsForgottenOnceAPawnMovesOrAPieceIsTaken) {
    const struct {
        const char* start;    // "startpos" or "fen ..."
        const char* shuffle;  // four plies that come back to the same position
        const char* last;     // the move that ends the stretch
        int32_t gameState;
        int32_t reason;
    } cases[] = {
        {"startpos", "g1f3 g8f6 f3g1 f6g8", "e2e4", GAME_IN_PROGRESS, REASON_NONE},
        {"startpos", "b1c3 b8c6 c3b1 c6b8", "d2d4", GAME_IN_PROGRESS, REASON_NONE},
        // A queen promotion: black's lone king keeps its mark, white's goes.
        {"fen 4k3/P7/8/8/8/8/8/4K1N1 w - - 90 60", "g1f3 e8f8 f3g1 f8e8", "a7a8q", GAME_IN_PROGRESS, REASON_NONE},
        // A capture that promotes to a knight: the capture marks what the material holds at the
        // capture, while the pawn is still on the board (black's lone king only).
        {"fen 1r2k3/P7/8/8/8/8/8/4K1N1 w - - 0 1", "g1f3 e8f8 f3g1 f8e8", "a7b8n", GAME_IN_PROGRESS, REASON_NONE},
        {"fen 1r2k3/P7/8/8/8/8/8/4K1N1 w - - 0 1", "g1f3 e8f8 f3g1 f8e8", "a7b8q", GAME_IN_PROGRESS, REASON_NONE},
        // Two knights against a pawn are marked at the set-up (which does not look at the other
        // side's pawns), and stay marked when the pawn moves.
        {"fen 4k3/7p/8/8/8/8/8/1NN1K3 w - - 0 1", "b1a3 e8d8 a3b1 d8e8", "b1c3 h7h6", GAME_IN_PROGRESS, REASON_NONE},
        // A capture of the last black piece but the king: white keeps a rook.
        {"fen r3k3/8/8/8/8/8/8/R3K3 w - - 0 1", "e1f1 e8f8 f1e1 f8e8", "a1a8", GAME_IN_PROGRESS, REASON_NONE},
    };
    for (const auto& c : cases) {
        for (int cycles : {26, 40, 120}) {
            SCOPED_TRACE(std::string(c.start) + " " + c.last + " after " + std::to_string(4 * cycles) + " plies");
            std::string line = std::string("position ") + c.start + " moves";
            for (int i = 0; i < cycles; ++i) line += std::string(" ") + c.shuffle;
            runPosition(line);
            EXPECT_EQ(hostPosition.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
            runPosition(line + " " + c.last);
            EXPECT_TRUE(output.empty());
            EXPECT_EQ(hostPosition.reversibleCount, 0);
            EXPECT_EQ(gameState, c.gameState);
            EXPECT_EQ(reasonNow(), c.reason);
            // The same game without the stretch stands the same.
            const int32_t marks = hostPosition.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
            runPosition(std::string("position ") + c.start + " moves " + c.last);
            EXPECT_EQ(hostPosition.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), marks);
            EXPECT_EQ(gameState, c.gameState);
            inStep();
            output.clear();
        }
    }
}

TEST_F(HostPosition, MoveListFullAtTheLastPly) {
    runPosition("position startpos moves e2e4");
    gameRecord.moveCount = MAX_GAME_PLIES - 1;
    EXPECT_EQ(reasonNow(), REASON_NONE);
    gameRecord.moveCount = MAX_GAME_PLIES;
    EXPECT_EQ(reasonNow(), REASON_MOVE_LIST_FULL);
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
}

// A game walked without captures, checks or repeated positions; a pawn is pushed whenever the
// half-move clock reaches pushAt (with 0 only when no piece can move). Returns the move texts.
std::vector<std::string> walkGame(const char* fen, int plies, int32_t pushAt) {
    EXPECT_TRUE(applyFenPosition(fen));
    std::set<uint64_t> seen = {hostPosition.key};
    std::vector<std::string> texts;
    for (int ply = 0; ply < plies; ++ply) {
        bool wantPush = pushAt > 0 && hostPosition.reversibleCount >= pushAt;
        std::string chosen;
        for (int pass = 0; pass < 2 && chosen.empty(); ++pass) {
            // The preferred kind of move first, the other when none fits.
            bool pawnPass = wantPush == (pass == 0);
            TreeNode nodes[3];
            for (TreeNode& n : nodes) bindNode(&n, hostPosition.pg);
            copyNodeState(&nodes[0], &hostPosition);
            resetMoveList(&nodes[0]);
            Move m;
            while (chosen.empty() && nextMove(&nodes[0], &m) != NO_MOVE) {
                const PieceRecord* mover = cellAt(hostPosition.pg, moveFrom(m));
                if ((mover->type == PAWN) != pawnPass || cellAt(hostPosition.pg, moveTo(m))->type != EMPTY_TYPE ||
                    (mover->type == PAWN && fileOf(moveFrom(m)) != fileOf(moveTo(m))))
                    continue;
                if (mover->type == KING && (moveTo(m) - moveFrom(m) == 2 || moveFrom(m) - moveTo(m) == 2)) continue;
                makeMove(&nodes[0], m, &nodes[1]);
                updateKeyForMove(&nodes[1]);
                const PieceRecord* king = hostPosition.pg->kingOf[nodes[1].side + 1];
                bool ok = !moverKingAttacked(&nodes[1]) && !seen.count(nodes[1].key) &&
                          !isAttacked(&nodes[1], king->square, 0) && perft(&nodes[1], 1) > 0;
                uint64_t key = nodes[1].key;
                unmakeMove(&nodes[1]);
                if (!ok) continue;
                chosen = textOf(m);
                if (mover->type == PAWN && (rankOf(moveTo(m)) == 7 || rankOf(moveTo(m)) == 0)) chosen += 'q';
                seen.insert(key);
            }
        }
        EXPECT_FALSE(chosen.empty()) << "walk stuck at ply " << ply << ": " << hostDescription();
        if (chosen.empty()) break;
        EXPECT_TRUE(applyMoveText(chosen.c_str(), false)) << chosen;
        texts.push_back(chosen);
    }
    return texts;
}

std::string joined(const std::vector<std::string>& texts, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += " " + texts[i];
    return s;
}

TEST_F(HostPosition, HundredthHalfMoveWithoutCaptureOrPawnMoveIsADraw) {
    const char* fen = "4k2r/8/8/8/8/8/8/R3K3 w - - 0 1";
    std::vector<std::string> texts = walkGame(fen, FIFTY_MOVE_PLIES, 0);
    ASSERT_EQ(texts.size(), static_cast<size_t>(FIFTY_MOVE_PLIES));
    runPosition(std::string("position fen ") + fen + " moves" + joined(texts, texts.size() - 1));
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
    EXPECT_EQ(reasonNow(), REASON_NONE);
    runPosition(std::string("position fen ") + fen + " moves" + joined(texts, texts.size()));
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(hostPosition.reversibleCount, FIFTY_MOVE_PLIES);
    EXPECT_EQ(gameState, GAME_DRAWN);
    EXPECT_EQ(reasonNow(), REASON_FIFTY_MOVES);
    inStep();
}

TEST_F(HostPosition, GameOfMaxPliesFillsTheMoveList) {
    const char* fen = "r3k3/5ppp/8/8/8/8/PPP5/4K2R w - - 0 1";
    std::vector<std::string> texts = walkGame(fen, MAX_GAME_PLIES, 80);
    ASSERT_EQ(texts.size(), static_cast<size_t>(MAX_GAME_PLIES));
    runPosition(std::string("position fen ") + fen + " moves" + joined(texts, texts.size() - 1));
    EXPECT_EQ(gameRecord.moveCount, MAX_GAME_PLIES - 1);
    EXPECT_EQ(reasonNow(), REASON_NONE);
    runPosition(std::string("position fen ") + fen + " moves" + joined(texts, texts.size()));
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(gameRecord.moveCount, MAX_GAME_PLIES);
    EXPECT_EQ(gameState, GAME_IN_PROGRESS);
    EXPECT_EQ(reasonNow(), REASON_MOVE_LIST_FULL);
    inStep();
}

}  // namespace
