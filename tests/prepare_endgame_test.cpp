// The endgame path of the evaluation preparation: drawn single-pawn endings, draw scaling,
// ordering of simple endings, and colour / left-right mirror symmetry of the prepared data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/options.h"
#include "engine/position.h"
#include "engine/prepare.h"
#include "tests/support/test_support.h"

namespace {

// Boards of their own, so the mirrored twins can be compared side by side.
SearchBoard boardA;
SearchBoard boardB;

int32_t square(const char* name) { return (name[0] - 'a') + 16 * (name[1] - '1'); }

// Restores the options a test changed.
struct OptionsGuard {
    EngineOptions saved = currentOptions;
    ~OptionsGuard() { currentOptions = saved; }
};

struct Prepared {
    SearchBoard* board;
    TreeNode node;
    explicit Prepared(SearchBoard* b) : board(b) {}

    // Sets the position up and prepares it as a think does: the root side is the side to move.
    void prepare(const std::string& fen, int32_t reversibleCount = 0) {
        ASSERT_TRUE(setupFen(&node, board, fen.c_str())) << fen;
        node.reversibleCount = reversibleCount;
        rootSide = node.side;
        prepareEval(&node, 1);
    }
    const PreparedTables& tables() const { return board->preparedTables; }
    const int16_t* table(int32_t colour, int32_t type) const { return tableOf(board, colour, type); }
    int32_t kindValue(int32_t colour, int32_t type) const { return kindOf(board, colour, type)->value; }
};

// ---- FEN mirrors ---------------------------------------------------------------------------

std::vector<std::string> splitFields(const std::string& fen) {
    std::istringstream in(fen);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    while (fields.size() < 4) fields.push_back("-");
    return fields;
}

std::vector<std::string> splitRanks(const std::string& board) {
    std::vector<std::string> ranks;
    std::string rank;
    for (char c : board) {
        if (c == '/') {
            ranks.push_back(rank);
            rank.clear();
        } else {
            rank += c;
        }
    }
    ranks.push_back(rank);
    return ranks;
}

// Colours swapped and the board turned upside down.
std::string colourMirror(const std::string& fen) {
    std::vector<std::string> f = splitFields(fen);
    std::vector<std::string> ranks = splitRanks(f[0]);
    std::reverse(ranks.begin(), ranks.end());
    std::string board;
    for (size_t i = 0; i < ranks.size(); ++i) {
        if (i) board += '/';
        for (char c : ranks[i])
            board += std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                   : static_cast<char>(std::toupper(c));
    }
    std::string side = f[1] == "w" ? "b" : "w";
    std::string castling = f[2];
    for (char& c : castling)
        if (c != '-') c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                        : static_cast<char>(std::toupper(c));
    std::string ep = f[3];
    if (ep != "-") ep[1] = static_cast<char>('1' + '8' - ep[1]);
    return board + " " + side + " " + castling + " " + ep;
}

// Files a..h turned into h..a (castling rights dropped).
std::string leftRightMirror(const std::string& fen) {
    std::vector<std::string> f = splitFields(fen);
    std::vector<std::string> ranks = splitRanks(f[0]);
    std::string board;
    for (size_t i = 0; i < ranks.size(); ++i) {
        if (i) board += '/';
        board += std::string(ranks[i].rbegin(), ranks[i].rend());
    }
    std::string ep = f[3];
    if (ep != "-") ep[0] = static_cast<char>('a' + 'h' - ep[0]);
    return board + " " + f[1] + " - " + ep;
}

// ---- drawn single-pawn endings -------------------------------------------------------------

struct PawnEndingCase {
    const char* fen;         // white is the side with the single pawn
    bool withRecognition;    // expected WHITE_CANNOT_WIN with drawRecognition on
    bool withoutRecognition; // ... and off
    const char* what;
};

const PawnEndingCase PAWN_ENDINGS[] = {
    // King and pawn against king.
    {"8/8/8/4k3/4P3/4K3/8/8 b - -", true, true, "king right in front of the pawn"},
    {"4k3/4P3/4K3/8/8/8/8/8 b - -", false, false, "king in front, pawn on the seventh: rook-file test only"},
    {"8/8/4k3/8/4P3/8/8/4K3 w - -", true, true, "king two squares in front, no enemy pawn"},
    {"8/p7/4k3/8/4P3/8/8/4K3 w - -", false, false, "king two squares in front, but the enemy has a pawn"},
    {"8/3k4/8/8/4P3/8/8/4K3 w - -", false, false, "king elsewhere, centre file"},
    {"k7/8/8/8/P7/8/8/K7 w - -", true, true, "a-pawn, king in the corner"},
    {"8/1k6/8/8/P7/8/8/K7 w - -", true, true, "a-pawn, king on file b ahead of it"},
    {"2k5/K7/8/8/P7/8/8/8 w - -", true, true, "a-pawn, king on c8, own king on file a above the pawn"},
    {"2k5/1K6/8/8/P7/8/8/8 w - -", false, false, "a-pawn, king on c8, own king not on file a"},
    {"3k4/K7/8/8/P7/8/8/8 w - -", false, false, "a-pawn, king on d8"},
    {"8/8/8/8/Pk6/8/8/K7 w - -", false, false, "a-pawn, king beside the pawn (not ahead by 14)"},
    {"k7/8/8/1p6/P7/8/8/K7 w - -", false, false, "a-pawn that an enemy pawn attacks"},
    {"7k/8/8/8/7P/8/8/7K w - -", true, true, "h-pawn, king in the corner"},
    {"5k2/7K/8/8/7P/8/8/8 w - -", true, true, "h-pawn, king on f8, own king on file h above the pawn"},
    // Bishop of the wrong colour: only with drawRecognition.
    {"k7/8/8/8/P7/8/8/K1B5 w - -", true, false, "a-pawn with the dark bishop"},
    {"k7/8/8/8/P7/8/8/KB6 w - -", false, false, "a-pawn with the light bishop"},
    {"7k/8/8/8/7P/8/8/5B1K w - -", true, false, "h-pawn with the light bishop"},
    {"2k5/K7/8/8/P7/8/8/2B5 w - -", false, false, "bishop case has no second alternative"},
    {"1K6/8/k7/8/P7/8/8/2B5 w - -", false, false, "bishop case: own king ahead of the defending king"},
    {"1K6/8/k7/8/P7/8/8/8 w - -", true, true, "the same without the bishop: king two squares in front"},
    // The last test: a piece of the side that just moved aligned with its own king.
    {"8/8/3p4/4k3/4P3/4K3/8/8 w - -", false, false, "black's own pawn guards its king square"},
    {"8/8/3p4/4k3/4P3/4K3/8/8 b - -", true, true, "the same with black to move: white has no such piece"},
};

int32_t detectFlags(const std::string& fen, int32_t recognition) {
    OptionsGuard guard;
    currentOptions.drawRecognition = recognition;
    TreeNode node;
    EXPECT_TRUE(setupFen(&node, &boardA, fen.c_str())) << fen;
    node.status &= ~(WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
    detectDrawnPawnEndings(&node);
    return node.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
}

TEST(DrawnPawnEndings, TableOfEndingsWithRecognitionOnAndOff) {
    for (const PawnEndingCase& c : PAWN_ENDINGS) {
        for (int32_t recognition : {1, 0}) {
            bool expected = recognition ? c.withRecognition : c.withoutRecognition;
            SCOPED_TRACE(std::string(c.what) + " | " + c.fen + " | drawRecognition " + std::to_string(recognition));
            EXPECT_EQ(detectFlags(c.fen, recognition), expected ? WHITE_CANNOT_WIN : 0);
            // The colour-mirrored twin sets black's flag under the same rule.
            EXPECT_EQ(detectFlags(colourMirror(c.fen), recognition), expected ? BLACK_CANNOT_WIN : 0);
        }
    }
}

TEST(DrawnPawnEndings, BothPartsRunIndependently) {
    // Each side has one pawn: white's pawn is blocked by the king in front, black's pawn too.
    EXPECT_EQ(detectFlags("8/8/1p6/1K6/4k3/4P3/8/8 w - -", 1), WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
    // Only black's pawn is recognised.
    EXPECT_EQ(detectFlags("8/8/3p4/3K4/8/8/4P3/4k3 w - -", 1), BLACK_CANNOT_WIN);
}

TEST(DrawnPawnEndings, BoardWithoutAKingIsNoEnding) {
    EXPECT_EQ(detectFlags("8/8/8/8/P7/8/8/K7 w - -", 1), 0);
    EXPECT_EQ(detectFlags("k7/8/8/8/P7/8/8/8 w - -", 1), 0);
}

// An under-promoted bishop sits in a pawn record: the test finds the pawn and the bishop by
// kind, wherever they stand in the list.
TEST(DrawnPawnEndings, UnderPromotedBishopIsFoundByKind) {
    for (int32_t recognition : {1, 0}) {
        OptionsGuard guard;
        currentOptions.drawRecognition = recognition;
        TreeNode root, child;
        // b7 takes the first white pawn record, a2 the second.
        ASSERT_TRUE(setupFen(&root, &boardA, "8/kP6/8/8/8/8/P7/K7 w - -"));
        makeMove(&root, makeMoveCode(square("b7"), square("b8") + 0x20), &child);  // b8=B, a dark square
        ASSERT_EQ(cellAt(&boardA, square("b8"))->type, BISHOP);
        ASSERT_EQ(boardA.white.head.next->type, BISHOP);  // the list now starts with the bishop
        child.status &= ~(WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
        detectDrawnPawnEndings(&child);
        EXPECT_EQ(child.status & WHITE_CANNOT_WIN, recognition ? WHITE_CANNOT_WIN : 0);
        unmakeMove(&child);
    }
}

// ---- the endgame path ----------------------------------------------------------------------

int32_t rootScore(const std::string& fen) {
    Prepared p(&boardA);
    p.prepare(fen);
    return p.node.score;
}

TEST(EndgamePath, KingAndPawnValuesFollowTheSteps) {
    Prepared p(&boardA);
    p.prepare("4k3/8/8/8/8/8/4P3/4K3 w - -");
    EXPECT_EQ(p.board->kingRegionMap, nullptr);
    // valueEg + 47 in a pure pawn ending, then the winning-chance step moves (2 x 47) / 3 = 31
    // from the score into the lone pawn (129 + 31).
    EXPECT_EQ(p.kindValue(1, PAWN), 160);
    EXPECT_EQ(p.kindValue(-1, PAWN), 129);
    EXPECT_EQ(p.kindValue(1, KING), 14000);
    EXPECT_EQ(p.tables().drawishLevel, 0);
    EXPECT_EQ(tempoValue.load(), 1);
    EXPECT_EQ(futilityMargin.load(), -9);
}

// King and pawn against king, computed by hand from the steps (default options).
TEST(EndgamePath, KingAndPawnEndingByHand) {
    Prepared p(&boardA);
    p.prepare("4k3/8/8/8/8/8/4P3/4K3 w - -");
    // Pawn table on e4: advance ((3 - 1) x 5) >> 2 = 2, passed rank value 33, central -18.
    EXPECT_EQ(p.table(1, PAWN)[square("e4")], 17);
    // On e8 the pawn is worth a queen (the queen table is empty without pieces).
    EXPECT_EQ(p.table(1, PAWN)[square("e8")], 989);
    // King centre 12 x 5 on e3, plus the escort 2 x 3 in front of the pawn; the defending king
    // gets the pawn's front value (8 x 36 + 32) >> 6 = 5 there.
    EXPECT_EQ(p.table(1, KING)[square("e3")], 66);
    EXPECT_EQ(p.table(-1, KING)[square("e3")], 12 * 7 + 5);
    // The pawn: table -10 (8 - 18) + kind 160 - isolated 4.
    EXPECT_EQ(cellAt(p.board, square("e2"))->value, 146);
    // m = -31 + 146 + (36 + 14000) - (41 + 14000) = 110; the side bias takes 2 for the root side.
    EXPECT_EQ(p.node.score, 108);
    p.prepare("4k3/8/8/8/8/8/4P3/4K3 b - -");
    EXPECT_EQ(p.node.score, -112);
}

// The rank and file sums: a square receives the line values of the squares before it, up to
// and including the nearest blocker (a safe pawn).
TEST(EndgamePath, LineSumsStopAtTheNearestBlocker) {
    Prepared p(&boardA);
    p.prepare("4k3/pppp4/8/8/8/8/4PPPP/R3K3 w - -");
    int16_t* rook = tableOf(p.board, 1, ROOK);
    int16_t* queen = tableOf(p.board, 1, QUEEN);
    for (int32_t i = 0; i < 120; ++i) rook[i] = queen[i] = 0;
    buildLineTables(p.board);
    // Down the a-file to a1: a8 gives 2 and stops at the safe pawn a7 (whose own 2 passes on),
    // a6 is attacked by b7 (0), a5 and a4 give 2 each, a3 and the first two ranks give 0.
    EXPECT_EQ(rook[square("a1")], 6);
    EXPECT_EQ(queen[square("a1")], 6);
    // a8: from the south the sum stops at the blocker a7 (its own 2); from the east the seven
    // squares b8..h8 give 2 each (the king on e8 is no blocker).
    EXPECT_EQ(rook[square("a8")], 2 + 7 * 2);
}

TEST(EndgamePath, OrderingOfSimpleEndings) {
    for (bool whiteStrong : {true, false}) {
        auto score = [whiteStrong](const char* fen) {
            return rootScore(whiteStrong ? std::string(fen) : colourMirror(fen));
        };
        int32_t queen = score("4k3/8/8/8/8/8/8/3QK3 w - -");
        int32_t rook = score("4k3/8/8/8/8/8/8/3RK3 w - -");
        int32_t knight = score("4k3/8/8/8/8/8/8/3NK3 w - -");
        SCOPED_TRACE(whiteStrong ? "white strong" : "black strong");
        EXPECT_GT(queen, rook);
        EXPECT_GT(rook, knight);
        // A lone piece with at most one pawn a side is drawish (half weight); a lone knight
        // cannot win and is scaled down to a fraction.
        EXPECT_GT(rook, 3 * knight);
        EXPECT_GT(knight, 0);
        EXPECT_LT(knight, 82);
    }
}

TEST(EndgamePath, WrongRookPawnBishopIsScaledDown) {
    Prepared wrong(&boardA), right(&boardB);
    wrong.prepare("k7/8/8/8/P7/8/8/K1B5 w - -");  // dark bishop, a8 is light
    right.prepare("k7/8/8/8/P7/8/8/KB6 w - -");   // light bishop
    EXPECT_EQ(wrong.tables().drawishLevel, 2);
    EXPECT_EQ(right.tables().drawishLevel, 1);  // at most one pawn each: drawish, not very
    EXPECT_LT(wrong.node.score * 2, right.node.score);
    EXPECT_GT(wrong.node.score, 0);
    // Level 2 scales by 14/64: the bishop's value shrinks with it.
    EXPECT_EQ(wrong.kindValue(1, BISHOP), (317 * 14 + 32) >> 6);
    EXPECT_EQ(wrong.kindValue(1, KING), 14000);
    // The same ending with the h-pawn needs the dark bishop.
    Prepared h(&boardA);
    h.prepare("7k/8/8/8/7P/8/8/5B1K w - -");
    EXPECT_EQ(h.tables().drawishLevel, 2);
}

// The winning-chance steps worked by hand at the default options (u the piece balance, v with
// the pawns, e = 317 - 306 = 11, Bv = 317); every colour mirror gives the same level.
TEST(EndgamePath, DrawishLevelsFollowTheWinningChanceSteps) {
    struct Case {
        const char* fen;
        int32_t level;
        const char* why;
    };
    const Case cases[] = {
        {"4k3/8/8/8/8/8/8/3RK3 w - -", 1, "u 511 > Bv: no step-9 term; at most one pawn each"},
        {"4k3/8/8/8/8/8/8/3NK3 w - -", 2, "u 306 <= Bv and no white pawn"},
        {"4k1b1/8/8/8/8/8/8/3RK3 w - -", 2, "rook against bishop: u 194 <= Bv, no white pawn"},
        {"4k2r/8/8/8/8/8/8/3QK3 w - -", 1, "queen against rook: u 478 > Bv"},
        {"r3k3/8/8/8/8/8/4P3/R3K3 w - -", 2, "rook and pawn against rook: h 1, v 82 >= 0, u 0 <= e"},
        {"4k3/8/8/8/8/8/4P3/3NK3 w - -", 1, "knight and pawn: step-9 term, then at most one pawn each"},
        {"r3k3/5ppp/8/8/8/8/5PPP/R3K3 w - -", 1, "equal rooks, pawns over three files"},
        {"r3k3/p4ppp/8/8/8/8/P4PPP/R3K3 w - -", 0, "equal rooks, four pawns each spread over a..h"},
    };
    for (const Case& c : cases) {
        for (bool mirrored : {false, true}) {
            std::string fen = mirrored ? colourMirror(c.fen) : std::string(c.fen);
            SCOPED_TRACE(fen + " | " + c.why);
            Prepared p(&boardA);
            p.prepare(fen);
            EXPECT_EQ(p.tables().drawishLevel, c.level);
            EXPECT_EQ(p.tables().oppositeBishops, 0);
        }
    }
    // Knight and pawn: x = v - 82 = 306, y = 204 goes into the lone pawn (82 + 204), and level 1
    // then scales every kind value by 32/64.
    Prepared p(&boardA);
    p.prepare("4k3/8/8/8/8/8/4P3/3NK3 w - -");
    EXPECT_EQ(p.kindValue(1, PAWN), ((82 + 204) * 32 + 32) >> 6);
    EXPECT_EQ(p.kindValue(-1, PAWN), (82 * 32 + 32) >> 6);
    EXPECT_EQ(p.kindValue(1, KNIGHT), (306 * 32 + 32) >> 6);
}

// Pieces shut in behind safe pawns lose 360 on the trapped square; in a pure pawn ending no
// other term reaches those entries except the rook behind the passed a-pawn (46).
TEST(EndgamePath, TrappedPiecesBehindSafePawns) {
    for (bool mirrored : {false, true}) {
        std::string fen = "4k3/8/8/8/6P1/PP6/1P6/4K3 w - -";  // a3, b3, b2, g4
        if (mirrored) fen = colourMirror(fen);
        SCOPED_TRACE(fen);
        Prepared p(&boardA);
        p.prepare(fen);
        int32_t own = mirrored ? -1 : 1;
        auto at = [mirrored](const char* name) { return mirrored ? square(name) ^ 0x70 : square(name); };
        EXPECT_EQ(p.table(-own, BISHOP)[at("a2")], -360);      // b3
        EXPECT_EQ(p.table(-own, BISHOP)[at("h3")], -360);      // g4
        EXPECT_EQ(p.table(-own, KNIGHT)[at("a1")], -2 * 43);   // the corner only: no pawn on a2
        EXPECT_EQ(p.table(own, ROOK)[at("a2")], -360 + 46);    // a3 and b2
        EXPECT_EQ(p.table(own, ROOK)[at("h2")], 0);
    }
}

// The bishop pair is paid through the bishops' kind value (317 + 46), so it leaves with one.
TEST(EndgamePath, BishopPairRaisesTheKindValue) {
    Prepared p(&boardA);
    p.prepare("4k3/pppp4/8/8/8/8/PPPP4/2BBK3 w - -");  // no draw scaling: four pawns each
    ASSERT_EQ(p.tables().drawishLevel, 0);
    EXPECT_EQ(p.kindValue(1, BISHOP), 363);
    EXPECT_EQ(p.kindValue(-1, BISHOP), 317);
    p.prepare("2bbk3/pppp4/8/8/8/8/PPPP4/4K3 w - -");
    EXPECT_EQ(p.kindValue(1, BISHOP), 317);
    EXPECT_EQ(p.kindValue(-1, BISHOP), 363);
}

TEST(EndgamePath, OppositeBishopsLevels) {
    Prepared p(&boardA);
    p.prepare("2b1k3/p4p2/8/8/8/8/P4P2/2B1K3 w - -");  // pawns over files a..f
    EXPECT_EQ(p.tables().oppositeBishops, 1);
    EXPECT_EQ(p.tables().drawishLevel, 2);
    p.prepare("2b1k3/p6p/8/8/8/8/P6P/2B1K3 w - -");  // spread 7 > 6
    EXPECT_EQ(p.tables().oppositeBishops, 1);
    EXPECT_EQ(p.tables().drawishLevel, 1);
    p.prepare("3bk3/p4p2/8/8/8/8/P4P2/2B1K3 w - -");  // same-coloured bishops
    EXPECT_EQ(p.tables().oppositeBishops, 0);
    EXPECT_EQ(p.tables().drawishLevel, 0);
}

TEST(EndgamePath, DrawScalingLeavesTheSharedEmptyTableAlone) {
    Prepared p(&boardA);
    p.prepare("k7/8/8/8/P7/8/8/K1B5 w - -");
    ASSERT_EQ(p.tables().drawishLevel, 2);
    for (int32_t i = 0; i < 120; ++i) ASSERT_EQ(emptySquareTable[i], 0) << i;
    EXPECT_EQ(boardA.kinds[EMPTY_CODE].value, 0);
}

// The fifty-move pull scales the whole evaluation toward zero as the count grows.
TEST(EndgamePath, FiftyMovePullScalesWithTheCount) {
    const char* fen = "8/5pk1/6p1/8/8/6P1/5PK1/3R4 w - -";
    Prepared p(&boardA);
    p.prepare(fen, 0);
    int32_t fresh = p.node.score;
    EXPECT_EQ(p.node.status & FIFTY_MOVE_PULL, 0);
    p.prepare(fen, 60);
    EXPECT_NE(p.node.status & FIFTY_MOVE_PULL, 0);
    EXPECT_EQ(p.board->fiftyMovePull != 0, true);
    EXPECT_LT(p.node.score, fresh);
    EXPECT_GT(p.node.score, 0);
}

// Far past the fifty-move limit the scaling factor would turn negative; it stops at zero, so
// the stronger side's score never changes sign.
TEST(EndgamePath, FiftyMoveScalingNeverInvertsTheScore) {
    const char* fen = "8/5pk1/6p1/8/8/6P1/5PK1/3R4 w - -";
    Prepared p(&boardA);
    for (int32_t reversible : {90, 104, 110, 150, 250}) {
        p.prepare(fen, reversible);
        SCOPED_TRACE(reversible);
        EXPECT_GE(p.node.score, -2);  // at most the side bias below zero
        EXPECT_GE(p.kindValue(1, ROOK), 0);
    }
    p.prepare(fen, 250);
    EXPECT_EQ(p.kindValue(1, ROOK), 0);
    EXPECT_EQ(p.kindValue(1, KING), 14000);
}

// Squares outside the pawn's square are marked for the defending king in a pure pawn ending.
TEST(EndgamePath, PawnRaceMarksTheSquareOfThePawn) {
    // White pawn on c4 (rank index 3), white to move: the black king behind the pawn's rank
    // and more than 7 - 3 = 4 files away cannot catch it.
    Prepared w(&boardA), b(&boardB);
    w.prepare("4k3/8/8/8/2P5/8/8/4K3 w - -");
    b.prepare("4k3/8/8/8/2P5/8/8/4K3 b - -");
    const int16_t* whiteToMove = w.table(-1, KING);
    const int16_t* blackToMove = b.table(-1, KING);
    // h2: dx 5, dr -2. Outside with either side to move (limits 4 and 3).
    // g3: dx 4, dr -1. White to move: dr < 0 and dx <= 4: inside. Black to move: dr >= -1, so
    // the race rule does not apply there at all.
    // The two preparations differ only by the race rule and the side bias (no table term).
    int32_t h2 = square("h2"), g3 = square("g3"), g2 = square("g2");
    EXPECT_EQ(whiteToMove[h2] - whiteToMove[g3], blackToMove[h2] - blackToMove[g3]);
    // g2: dx 4, dr -2: inside for white to move (limit 4), outside for black to move (limit 3).
    EXPECT_EQ(blackToMove[g2] - whiteToMove[g2], -50);
    EXPECT_EQ(whiteToMove[h2] - blackToMove[h2], 0);
}

// An under-promoted bishop sits in a pawn record; the path reads its colour by kind.
TEST(EndgamePath, UnderPromotedBishopPreparesLikeAnOrdinaryOne) {
    TreeNode root, child;
    ASSERT_TRUE(setupFen(&root, &boardA, "8/P3k3/8/8/8/8/8/4K3 w - -"));
    makeMove(&root, makeMoveCode(square("a7"), square("a8") + 0x20), &child);  // a8=B
    ASSERT_EQ(cellAt(&boardA, square("a8"))->type, BISHOP);
    rootSide = child.side;
    prepareEval(&child, 1);

    Prepared twin(&boardB);
    twin.prepare("B7/4k3/8/8/8/8/8/4K3 b - -");
    for (int32_t colour : {1, -1})
        for (int32_t type = PAWN; type <= KING; ++type)
            for (int32_t s = 0; s < 120; ++s) {
                if (!onBoard(s)) continue;
                ASSERT_EQ(tableOf(&boardA, colour, type)[s], twin.table(colour, type)[s])
                    << "colour " << colour << " type " << type << " square " << s;
            }
    EXPECT_EQ(child.score, twin.node.score);
    unmakeMove(&child);
}

// ---- mirror symmetry -----------------------------------------------------------------------

// Endgame positions (non-pawn material at most a queen and a bishop). Pure pawn endings only
// with pawns of the side to move: the pawn-race limits are deliberately not colour-symmetric.
const char* const CORPUS[] = {
    "4k3/8/8/8/8/8/8/3QK3 w - -",
    "4k3/8/8/8/8/8/8/2BQK3 b - -",
    "8/5pk1/6p1/8/8/6P1/5PK1/3R4 w - -",
    "8/1p3k2/p1b5/8/8/P4P2/1P3K2/4R3 b - -",
    "2b1k3/p4p2/8/8/8/8/P4P2/2B1K3 w - -",
    "2b1k3/p6p/8/8/8/8/P6P/2B1K3 b - -",
    "k7/8/8/8/P7/8/8/K1B5 w - -",
    "8/8/3k4/3p4/8/2N5/3P4/3K4 b - -",
    "r5k1/5ppp/8/8/8/8/5PPP/R5K1 w - -",
    "8/8/8/4k3/8/8/2P5/4K3 w - -",
    "8/8/8/8/3k4/8/5PP1/6K1 w - -",
    "8/6k1/8/5n2/8/8/PP6/1K6 w - -",
    "8/4k3/8/8/8/8/8/2BNK3 w - -",
    "4k3/8/8/8/8/1P6/b4K2/8 w - -",
    "8/8/4k3/8/P7/8/8/R3K3 w - -",
    "4k3/pp6/8/8/8/8/PP6/2BBK3 w - -",
    "6k1/pp3ppp/2p5/3n4/3P4/2N3P1/PP3P1P/6K1 w - -",
    "2r3k1/1p3pp1/p3p2p/8/3P4/P3P3/1P3PPP/2R3K1 b - -",
    "8/2k5/1p1p4/pP1P4/P1K5/8/8/5B2 w - -",
    "4k3/3p4/8/8/3Q4/8/8/4K3 b - -",
};

// Compares two prepared boards: b must be a's twin under `mirror` (a square map), with the
// colours swapped when `swapColours`.
void expectMirrored(const Prepared& a, const Prepared& b, int32_t (*mirror)(int32_t), bool swapColours) {
    // The draw scaling rounds the static score from white's view with (m x F + 32) >> 6, which
    // rounds halves upward: m and -m can land one apart. Everything else is exact.
    bool scaled = a.tables().drawishLevel != 0 || (a.node.status & FIFTY_MOVE_PULL) != 0;
    if (scaled && swapColours)
        EXPECT_LE(std::abs(a.node.score - b.node.score), 1);
    else
        EXPECT_EQ(a.node.score, b.node.score);
    EXPECT_EQ(a.node.status & FIFTY_MOVE_PULL, b.node.status & FIFTY_MOVE_PULL);
    EXPECT_EQ(a.board->fiftyMovePull, b.board->fiftyMovePull);
    EXPECT_EQ(a.tables().drawishLevel, b.tables().drawishLevel);
    EXPECT_EQ(a.tables().oppositeBishops, b.tables().oppositeBishops);
    EXPECT_EQ(a.tables().openFileBonus, b.tables().openFileBonus);
    int32_t mismatches = 0;
    for (int32_t colour : {1, -1}) {
        int32_t other = swapColours ? -colour : colour;
        for (int32_t type = PAWN; type <= KING; ++type) {
            EXPECT_EQ(a.kindValue(colour, type), b.kindValue(other, type)) << "colour " << colour << " type " << type;
            for (int32_t s = 0; s < 120; ++s) {
                if (!onBoard(s)) continue;
                int32_t x = a.table(colour, type)[s], y = b.table(other, type)[mirror(s)];
                if (x != y && ++mismatches <= 5)
                    ADD_FAILURE() << "table colour " << colour << " type " << type << " square " << s << ": " << x
                                  << " vs " << y;
            }
        }
        const SideRecord* sa = a.board->sideOf[colour + 1];
        const SideRecord* sb = b.board->sideOf[other + 1];
        for (int32_t s = 0; s < 128; ++s) {
            if (onBoard(s)) {
                EXPECT_EQ(sa->passedSquareFlags[s], sb->passedSquareFlags[mirror(s)]) << s;
            }
            EXPECT_EQ(sa->pawnSquareBonus[s], sb->pawnSquareBonus[mirror(s)]) << s;
        }
        for (int32_t f = 0; f < 8; ++f) {
            int32_t fa = (colour + 1) * 8 + f, fb = (other + 1) * 8 + (mirror(f) & 7);
            EXPECT_EQ(a.tables().isolatedPenalty[fa], b.tables().isolatedPenalty[fb]);
            EXPECT_EQ(a.tables().doubledIsolatedPenalty[fa], b.tables().doubledIsolatedPenalty[fb]);
            EXPECT_EQ(a.tables().halfOpenPenalty[fa], b.tables().halfOpenPenalty[fb]);
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Every piece carries the value of its twin.
    for (int32_t s = 0; s < 120; ++s) {
        if (!onBoard(s)) continue;
        const PieceRecord* pa = cellAt(a.board, s);
        const PieceRecord* pb = cellAt(b.board, mirror(s));
        if (pa->colour == 0) continue;
        ASSERT_EQ(pa->type, pb->type);
        EXPECT_EQ(pa->value, pb->value) << "piece on " << s;
    }
}

int32_t flipRanks(int32_t s) { return s ^ 0x70; }
int32_t flipFiles(int32_t s) { return s ^ 7; }

TEST(EndgameSymmetry, ColourMirrorGivesTheSameScoreAndMirroredTables) {
    for (const char* fen : CORPUS) {
        for (int32_t reversible : {0, 40}) {
            SCOPED_TRACE(std::string(fen) + " reversible " + std::to_string(reversible));
            Prepared a(&boardA), b(&boardB);
            a.prepare(fen, reversible);
            b.prepare(colourMirror(fen), reversible);
            ASSERT_LE(boardA.nonPawnMaterial, endgameMaterialLimit);
            expectMirrored(a, b, flipRanks, true);
        }
    }
}

TEST(EndgameSymmetry, LeftRightMirrorGivesTheSameScoreAndMirroredTables) {
    for (const char* fen : CORPUS) {
        for (int32_t reversible : {0, 40}) {
            SCOPED_TRACE(std::string(fen) + " reversible " + std::to_string(reversible));
            Prepared a(&boardA), b(&boardB);
            a.prepare(fen, reversible);
            b.prepare(leftRightMirror(fen), reversible);
            expectMirrored(a, b, flipFiles, false);
        }
    }
}

TEST(EndgameSymmetry, MirrorHelpersRoundTrip) {
    for (const char* fen : CORPUS) {
        EXPECT_EQ(colourMirror(colourMirror(fen)), fen);
        EXPECT_EQ(leftRightMirror(leftRightMirror(fen)), fen);
    }
}

}  // namespace
