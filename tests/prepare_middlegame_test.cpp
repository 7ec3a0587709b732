// The middlegame path of the evaluation preparation: writes near the board edge stay inside
// the tables, colour-mirror symmetry of scores and prepared data, the start position, castling,
// king shelters and the king's region, rooks shut in by the king, active kings, draw levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/options.h"
#include "engine/position.h"
#include "engine/prepare.h"
#include "tests/support/test_support.h"

namespace {

SearchBoard boardA;
SearchBoard boardB;

int32_t square(const char* name) { return (name[0] - 'a') + 16 * (name[1] - '1'); }

struct OptionsGuard {
    EngineOptions saved = currentOptions;
    ~OptionsGuard() { currentOptions = saved; }
};

struct Prepared {
    SearchBoard* board;
    TreeNode node;
    int32_t staticScore = 0;
    explicit Prepared(SearchBoard* b) : board(b) {}

    // Prepares as a think does: the root side is the side to move.
    void prepare(const std::string& fen, int32_t reversibleCount = 0) {
        ASSERT_TRUE(setupFen(&node, board, fen.c_str())) << fen;
        node.reversibleCount = reversibleCount;
        rootSide = node.side;
        prepareEval(&node, 1);
    }
    // Runs the middlegame path alone on a freshly cleared board, as prepareEval calls it.
    void middlegame(const std::string& fen, int32_t reversibleCount = 0) {
        ASSERT_TRUE(setupFen(&node, board, fen.c_str())) << fen;
        rescaleWeights(board);
        std::memset(&board->preparedTables, 0, sizeof board->preparedTables);
        board->preparedTables.occupancy = node.occupied;
        staticScore = prepareMiddlegame(board, &node.status, reversibleCount);
    }
    const PreparedTables& tables() const { return board->preparedTables; }
    int32_t entry(int32_t colour, int32_t type, const char* name) const {
        return tableOf(board, colour, type)[square(name)];
    }
    int32_t kindValue(int32_t colour, int32_t type) const { return kindOf(board, colour, type)->value; }
};

// ---- colour mirror of a FEN ----------------------------------------------------------------

std::string colourMirror(const std::string& fen) {
    std::istringstream in(fen);
    std::vector<std::string> f;
    for (std::string s; in >> s;) f.push_back(s);
    while (f.size() < 4) f.push_back("-");
    std::vector<std::string> ranks;
    std::string rank;
    for (char c : f[0]) {
        if (c == '/') {
            ranks.push_back(rank);
            rank.clear();
        } else {
            rank += c;
        }
    }
    ranks.push_back(rank);
    std::reverse(ranks.begin(), ranks.end());
    std::string board;
    for (size_t i = 0; i < ranks.size(); ++i) {
        if (i) board += '/';
        for (char c : ranks[i]) board += std::isalpha(static_cast<unsigned char>(c)) ? (std::isupper(c) ? std::tolower(c) : std::toupper(c)) : c;
    }
    std::string side = (f[1] == "w" || f[1] == "W") ? "b" : "w";
    std::string castling = "-";
    if (f[2] != "-") {
        std::string upper, lower;
        for (char c : f[2]) (std::isupper(c) ? lower : upper) += std::isupper(c) ? std::tolower(c) : std::toupper(c);
        castling = upper + lower;
    }
    std::string ep = "-";
    if (f[3] != "-") ep = std::string(1, f[3][0]) + static_cast<char>('1' + '8' - f[3][1]);
    return board + " " + side + " " + castling + " " + ep;
}

int32_t flip(int32_t s) { return s ^ 0x70; }

// Within three files of a king shelter, with queens on, the storm and tropism terms near the
// two kings are placed by the same (not mirrored) centring of the king table: the one place
// where the white and the black tables of a mirrored pair may differ.
bool nearShelterFile(const Prepared& a, int32_t s) {
    for (int32_t shelter : {a.tables().whiteKingShelter, a.tables().blackKingShelter})
        if (shelter != NO_SQUARE && std::abs(fileOf(shelter) - fileOf(s)) <= 3) return true;
    return false;
}

// The prepared data of a position equals that of its colour-mirrored twin, mirrored. With
// nearKingSlack the piece-square tables other than the kings' are compared only away from the
// shelters (see nearShelterFile).
void expectMirrored(const Prepared& a, const Prepared& b, const std::string& fen, bool nearKingSlack = false) {
    SCOPED_TRACE(fen);
    if (!nearKingSlack) {
        EXPECT_EQ(a.node.score, b.node.score);
    }
    for (int32_t type = PAWN; type <= KING; ++type) {
        EXPECT_EQ(a.kindValue(1, type), b.kindValue(-1, type)) << "type " << type;
        EXPECT_EQ(a.kindValue(-1, type), b.kindValue(1, type)) << "type " << type;
        const int16_t* aw = tableOf(a.board, 1, type);
        const int16_t* ab = tableOf(a.board, -1, type);
        const int16_t* bw = tableOf(b.board, 1, type);
        const int16_t* bb = tableOf(b.board, -1, type);
        for (int32_t s = 0; s < 120; ++s) {
            if (!onBoard(s)) continue;
            if (nearKingSlack && type != KING && nearShelterFile(a, s)) continue;
            ASSERT_EQ(aw[s], bb[flip(s)]) << "white table of type " << type << " at " << s;
            ASSERT_EQ(ab[s], bw[flip(s)]) << "black table of type " << type << " at " << s;
        }
    }
    for (int32_t s = 0; s < 120; ++s) {
        if (!onBoard(s)) continue;
        ASSERT_EQ(a.board->white.pawnSquareBonus[s], b.board->black.pawnSquareBonus[flip(s)]) << s;
        ASSERT_EQ(a.board->white.pawnSquareBonus[s + 8], b.board->black.pawnSquareBonus[flip(s) + 8]) << s;
        ASSERT_EQ(a.board->white.passedSquareFlags[s], b.board->black.passedSquareFlags[flip(s)]) << s;
    }
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(a.tables().isolatedPenalty[16 + i], b.tables().isolatedPenalty[i]);
        EXPECT_EQ(a.tables().doubledIsolatedPenalty[16 + i], b.tables().doubledIsolatedPenalty[i]);
        EXPECT_EQ(a.tables().halfOpenPenalty[16 + i], b.tables().halfOpenPenalty[i]);
    }
    // Every piece's value matches its twin's. With the slack near the kings, a piece there may
    // differ, and the two scores differ by exactly what those pieces add up to.
    int32_t difference = 0;
    for (int32_t s = 0; s < 120; ++s) {
        if (!onBoard(s)) continue;
        const PieceRecord* p = cellAt(a.board, s);
        const PieceRecord* q = cellAt(b.board, flip(s));
        ASSERT_EQ(p->colour, -q->colour);
        if (p->colour == 0) continue;
        if (!nearKingSlack || p->type == KING || !nearShelterFile(a, s)) {
            ASSERT_EQ(p->value, q->value) << "piece on " << s;
        }
        difference += p->colour * (p->value - q->value);
    }
    if (nearKingSlack) {
        EXPECT_EQ(a.node.score - b.node.score, a.node.side * difference);
    }
    EXPECT_EQ(a.tables().drawishLevel, b.tables().drawishLevel);
    EXPECT_EQ(a.tables().heavyPieces, b.tables().heavyPieces);
    EXPECT_EQ(a.tables().manyPieces, b.tables().manyPieces);
    EXPECT_EQ(a.board->activeKings, b.board->activeKings);
    EXPECT_EQ(a.board->fiftyMovePull == 0, b.board->fiftyMovePull == 0);
    EXPECT_EQ(a.tables().whiteKingShelter == NO_SQUARE ? NO_SQUARE : flip(a.tables().whiteKingShelter),
              b.tables().blackKingShelter);
}

// ---- writes near the edge ----------------------------------------------------------------

// The data that follows the twelve tables, for a position without pawns: a storm entry
// written past the black pawn table (the last one) would land here.
void expectTailIntact(const Prepared& p, const std::string& fen) {
    SCOPED_TRACE(fen);
    const PreparedTables& t = p.tables();
    EXPECT_EQ(t.occupancy, p.node.occupied);
    EXPECT_EQ(t.safeWhitePawns, 0u);
    EXPECT_EQ(t.safeBlackPawns, 0u);
    EXPECT_EQ(t.whitePawnAttacks, 0u);
    EXPECT_EQ(t.blackPawnAttacks, 0u);
    const uint64_t kings = (uint64_t{1} << bitIndex(p.board->kingOf[2]->square)) |
                           (uint64_t{1} << bitIndex(p.board->kingOf[0]->square));
    EXPECT_EQ(t.allPieces, p.node.occupied);
    EXPECT_EQ(t.whitePieces | t.blackPieces, p.node.occupied & ~kings);
}

// No term of the path writes the off-board cells of the king, queen, rook, bishop and knight
// tables (only the pawn tables have terms aimed beside the board). A storm entry written below
// the white pawn table would land in the white knight table's off-board cells of rank 7.
void expectOffBoardCellsUntouched(const Prepared& p, const std::string& fen) {
    for (int32_t colour : {1, -1})
        for (int32_t type = KNIGHT; type <= KING; ++type)
            for (int32_t i = 0; i < 120; ++i) {
                if (!onBoard(i)) {
                    ASSERT_EQ(tableOf(p.board, colour, type)[i], 0) << fen << " type " << type << " cell " << i;
                }
            }
}

// A white king on the seventh rank with queens on: the storm entries of the squares on the
// last rank lie past the black pawn table, the last of the twelve. They must be dropped, not
// written into the data that follows. The black mirror reaches below the white pawn table.
TEST(MiddlegameEdges, KingOnTheSeventhWritesNothingPastTheTables) {
    Prepared p(&boardA), q(&boardB);
    const std::string fen = "r6k/5K2/8/q7/8/8/3R4/3Q4 w - -";
    p.prepare(fen);
    q.prepare(colourMirror(fen));
    EXPECT_GT(p.board->nonPawnMaterial, endgameMaterialLimit);
    EXPECT_EQ(p.tables().whiteKingShelter, square("f7"));
    EXPECT_EQ(q.tables().blackKingShelter, square("f2"));
    expectTailIntact(p, fen);
    expectTailIntact(q, colourMirror(fen));
    expectOffBoardCellsUntouched(p, fen);
    expectOffBoardCellsUntouched(q, colourMirror(fen));
}

TEST(MiddlegameEdges, KingsOnEveryEdgeWithQueensStayInBounds) {
    // Under the sanitizers this also walks every storm and shelter write near the edges.
    const char* fens[] = {
        "7k/6K1/8/q7/8/8/3R4/3Q4 b - -", "k7/1K6/8/7q/8/8/4R3/4Q3 w - -", "K7/8/8/q7/8/8/3R3k/3Q4 w - -",
        "7K/8/8/q7/8/8/3R4/k2Q4 w - -",  "q6k/8/8/8/4K3/8/3R4/3Q4 w - -", "rq5k/8/8/8/8/8/R5K1/Q7 b - -",
        "1q4Kk/8/8/8/8/8/R7/Q7 w - -",   "1q5k/8/8/8/8/8/R7/Q6K w - -",   "3K4/8/8/8/q7/8/R7/Q6k w - -",
    };
    for (const char* fen : fens) {
        Prepared p(&boardA), q(&boardB);
        p.prepare(fen);
        q.prepare(colourMirror(fen));
        expectTailIntact(p, fen);
        expectTailIntact(q, colourMirror(fen));
        expectOffBoardCellsUntouched(p, fen);
        expectOffBoardCellsUntouched(q, colourMirror(fen));
    }
}

// ---- start position -------------------------------------------------------------------------

TEST(MiddlegameStart, TakesThisPathAsHeavyAndManyWithCastledShelters) {
    Prepared p(&boardA);
    p.middlegame("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -");
    EXPECT_EQ(p.staticScore, 0);
    EXPECT_EQ(p.tables().heavyPieces, 1);
    EXPECT_EQ(p.tables().manyPieces, 1);
    EXPECT_EQ(p.tables().queensOnBoard, 1);
    EXPECT_EQ(p.tables().pawnRankTable, mgRankTableQueens);
    EXPECT_EQ(p.tables().whiteKingShelter, square("g1"));
    EXPECT_EQ(p.tables().blackKingShelter, square("g8"));
    EXPECT_EQ(p.board->activeKings, 0);
    EXPECT_EQ(p.board->kingRegionMap, regionMapQueens);
    EXPECT_EQ(p.tables().drawishLevel, 0);
    EXPECT_EQ(p.node.status & FIFTY_MOVE_PULL, 0);
    for (int32_t colour : {1, -1}) {
        for (int32_t type : {PAWN, KNIGHT, ROOK, QUEEN, KING})
            EXPECT_EQ(p.kindValue(colour, type), kindOf(p.board, colour, type)->valueMg) << type;
        // The steps add the bishop pair to the kind value: 22 with queens, much material and
        // heavy pieces.
        EXPECT_EQ(p.kindValue(colour, BISHOP), 250 + 22);
    }
}

TEST(MiddlegameStart, ScoresTheSameWithEitherSideToMove) {
    Prepared w(&boardA), b(&boardB);
    w.prepare("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -");
    b.prepare("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -");
    // Static score 0; the side bias of 6 (queens and much material) goes against the root
    // side, and half the tempo of 1 rounds to 0.
    EXPECT_EQ(w.node.score, -6);
    EXPECT_EQ(b.node.score, -6);
    expectMirrored(w, b, "start position", true);
}

// The one asymmetry kept as the rule stands: KMc is centred the same way for both kings, so
// f2 lies in the black king's tropism zone (KMc(f2 - g8) = 2) while f7 is outside the white
// king's (KMc(g1 - f7) = 1). White's knight table gains the tropism on f2, black's not on f7.
TEST(MiddlegameStart, TropismCentringIsTheSameForBothKings) {
    Prepared p(&boardA);
    p.middlegame("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -");
    EXPECT_EQ(p.entry(1, KNIGHT, "f2") - p.entry(-1, KNIGHT, "f7"), mgKingTropism);
    EXPECT_EQ(p.entry(1, BISHOP, "f2") - p.entry(-1, BISHOP, "f7"), mgKingTropism);
    EXPECT_EQ(p.entry(1, KNIGHT, "c3"), p.entry(-1, KNIGHT, "c6"));
}

// ---- colour mirror ---------------------------------------------------------------------------

const char* const QUEENLESS[] = {
    "r1b1k2r/pp1n1ppp/2pbpn2/3p4/2PP4/2N1PN2/PP1B1PPP/R3KB1R w KQkq -",
    "r4rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP3PPP/R1B2RK1 b - -",
    "2r2rk1/1b2bppp/p2ppn2/1p6/3NP3/1BN5/PPP2PPP/2KRR3 w - -",
    "r3k2r/1bpnbppp/p3pn2/1p6/3P4/2NBPN2/PP3PPP/R1B1K2R w KQkq -",
    "4rrk1/pp3ppp/2n1b3/2p5/2P5/2N1B3/PP3PPP/3RR1K1 w - -",
    "r1b2rk1/ppp2ppp/2n5/3p4/3P4/2N2N2/PPP2PPP/R4RK1 w - -",
    "2kr3r/ppp2ppp/2n1b3/4p3/4P3/2N1B3/PPP2PPP/2KR3R b - -",
    "r4rk1/5ppp/p1n5/1p1p4/3P4/1P3N2/P4PPP/R3R1K1 w - -",
    "6k1/5pp1/4p2p/8/2r5/5BP1/5PKP/2R1B3 w - -",
    "r2k3r/ppp2p1p/2n1b3/4p3/2B1P3/2N5/PPP2PPP/R3K2R w KQ -",
    "3r1k2/p4ppp/1p6/2pB4/8/1P3N2/P4PPP/3R2K1 b - -",
    "r4k2/1p3ppp/p7/3n4/8/4B3/PP3PPP/2R3K1 w - -",
    "4k3/pp3ppp/8/3P4/8/3B1N2/PP3PPP/R3K2R w KQ -",
    "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -",
    "2r1k3/5ppp/8/3b4/8/8/5PPP/2B1K2R w - -",
    "r3k3/pp3pp1/2p4p/8/8/2P4P/PP3PP1/R3K2R w Qq -",
};

// Queens, but too little material for king shelters.
const char* const WITH_QUEENS[] = {
    "r3k3/pppp1ppp/8/8/8/8/PPPP1PPP/3QK3 w - -",
    "q3k3/8/8/8/8/8/8/R3K3 w - -",
    "2bnk3/pp3ppp/8/8/8/8/PP3PPP/3QK3 b - -",
};

// Queens and known shelters.
const char* const WITH_QUEENS_AND_SHELTERS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
    "r1bqkb1r/pppp1ppp/2n2n2/4p3/4P3/2N2N2/PPPP1PPP/R1BQKB1R w KQkq -",
    "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq c6",
    "3qk3/pp3ppp/8/8/8/8/PP3PPP/2Q1KR2 b - -",
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP2BPPP/R2QKB1R w KQ -",
    "2kr3r/pppq1ppp/2n1bn2/3pp3/3PP3/2N1BN2/PPPQ1PPP/R3K2R w KQ -",
    "3qk3/1p3pp1/p6p/8/3P4/8/PP3PPP/3QK3 w - -",
    "r4rk1/1bq1bppp/p2ppn2/1p6/3NP3/1BN1B3/PPPQ1PPP/2KR3R b - -",
};

TEST(MiddlegameMirror, QueenlessPositionsScoreAndPrepareAsTheirTwins) {
    for (const char* fen : QUEENLESS) {
        Prepared a(&boardA), b(&boardB);
        a.prepare(fen);
        b.prepare(colourMirror(fen));
        ASSERT_GT(a.board->nonPawnMaterial, endgameMaterialLimit) << fen;
        expectMirrored(a, b, fen);
    }
}

TEST(MiddlegameMirror, PositionsWithQueensScoreAndPrepareAsTheirTwins) {
    for (const char* fen : WITH_QUEENS) {
        Prepared a(&boardA), b(&boardB);
        a.prepare(fen);
        b.prepare(colourMirror(fen));
        ASSERT_GT(a.board->nonPawnMaterial, endgameMaterialLimit) << fen;
        expectMirrored(a, b, fen);
    }
}

TEST(MiddlegameMirror, WithSheltersScoresEqualAndTablesAgreeAwayFromTheKings) {
    for (const char* fen : WITH_QUEENS_AND_SHELTERS) {
        Prepared a(&boardA), b(&boardB);
        a.prepare(fen);
        b.prepare(colourMirror(fen));
        ASSERT_NE(a.tables().whiteKingShelter, NO_SQUARE) << fen;
        expectMirrored(a, b, fen, true);
    }
}

TEST(MiddlegameMirror, HoldsAtOtherPercentagesAndWithTheFiftyMovePull) {
    OptionsGuard guard;
    currentOptions.kingSafetyPct = 170;
    currentOptions.mobilityPct = 60;
    currentOptions.pawnAdvancePct = 130;
    currentOptions.passedPawnPct = 80;
    for (const char* fen : QUEENLESS) {
        Prepared a(&boardA), b(&boardB);
        a.prepare(fen, 17);
        b.prepare(colourMirror(fen), 17);
        expectMirrored(a, b, fen);
    }
}

// ---- castling, shelters, king region -------------------------------------------------------

// A king on e1 with castling rights and shelter g1: the castling term moves its e1 entry by
// F x (KM[0][6] - KM[0][4]) - P; d1 has the same KM value and no other term of the king
// table in these positions, so the difference e1 - d1 shows the castling term alone.
TEST(MiddlegameCastling, UncastledKingEntryMatchesTheStatedAmounts) {
    struct Case {
        const char* fen;
        int32_t expected;
    };
    const Case cases[] = {
        // Heavy pieces: F = -6, P = 50: -6 x (2 - 4) - 50 = -38.
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", -38},
        // No rights: nothing (both squares carry the -100 of the shut-in rooks).
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - -", 0},
        // Queen but no heavy pieces (black has no piece): F = 5, P = 4: 5 x (2 - 4) - 4 = -14.
        {"4k3/pppppppp/8/8/8/8/PPPPPPPP/RNBQK2R w K -", -14},
    };
    for (const Case& c : cases) {
        Prepared p(&boardA);
        p.middlegame(c.fen);
        EXPECT_EQ(p.entry(1, KING, "e1") - p.entry(1, KING, "d1"), c.expected) << c.fen;
    }
    Prepared p(&boardA);
    p.middlegame("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -");
    EXPECT_EQ(p.entry(-1, KING, "e8") - p.entry(-1, KING, "d8"), -38);
}

TEST(MiddlegameCastling, ShelterSquaresFollowRightsAndKingSquares) {
    struct Case {
        const char* fen;
        const char* white;
        const char* black;
    };
    const Case cases[] = {
        {"r3k2r/pppq1ppp/2nbbn2/8/8/2NBBN2/PPPQ1PPP/R3K2R w KQkq -", "g1", "g8"},
        {"r3k2r/pppq1ppp/2nbbn2/8/8/2NBBN2/PPPQ1PPP/R3K2R w Qq -", "e1", "e8"},
        {"1k1r3r/pppq1ppp/2nbbn2/8/8/2NBBN2/PPPQ1PPP/2KR3R w - -", "b1", "b8"},
        {"r4r2/pppq1ppk/2nbbn2/8/8/2NBBN2/PPPQ1PPP/R4R1K w - -", "g1", "g8"},
        {"r4rk1/pppq1pp1/2nbbn1p/8/8/2NBBN1P/PPPQ1PPK/R4R2 w - -", "g1", "g8"},
        {"r2k3r/pppq1ppp/2nbbn2/8/8/2NBBN2/PPPQ1PPP/R2K3R w - -", "d1", "d8"},
        {"r6r/pppqkppp/2nbbn2/8/8/2NBBN2/PPPQKPPP/R6R w - -", "e2", "e7"},
        {"r6r/pppq1ppp/2nbbn2/3k4/8/2NBBN2/PPPQ1PPP/R1K4R w - -", "b1", "d5"},
    };
    for (const Case& c : cases) {
        Prepared p(&boardA);
        p.middlegame(c.fen);
        EXPECT_EQ(p.tables().whiteKingShelter, square(c.white)) << c.fen;
        EXPECT_EQ(p.tables().blackKingShelter, square(c.black)) << c.fen;
    }
    // At most queen + rook + bishop of material: no shelters.
    Prepared p(&boardA);
    p.middlegame("r3k3/pppp1ppp/8/8/8/8/PPPP1PPP/3QK3 w - -");
    EXPECT_EQ(p.tables().whiteKingShelter, NO_SQUARE);
    EXPECT_EQ(p.tables().blackKingShelter, NO_SQUARE);
}

TEST(MiddlegameCastling, RegionMapsGroupTheCornersOnlyWithQueens) {
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {{"a1", "b1"}, {"c2", "b1"}, {"d1", "d1"}, {"e2", "e2"}, {"f1", "g1"}, {"h2", "g1"},
                          {"a3", "a3"}, {"h6", "h6"}, {"c7", "b8"}, {"a8", "b8"}, {"d7", "d7"}, {"e8", "e8"},
                          {"f7", "g8"}, {"h8", "g8"}, {"f3", "f3"}};
    for (const Case& c : cases) {
        EXPECT_EQ(regionMapQueens[square(c.from)], square(c.to)) << c.from;
        EXPECT_EQ(regionMapPlain[square(c.from)], square(c.from)) << c.from;
    }
    Prepared p(&boardA);
    p.middlegame("r1b1k2r/pp1n1ppp/2pbpn2/3p4/2PP4/2N1PN2/PP1B1PPP/R3KB1R w KQkq -");
    EXPECT_EQ(p.board->kingRegionMap, regionMapPlain);  // no queen, not active (much material)
    EXPECT_EQ(p.board->activeKings, 0);
}

// The king zone of the start position (shelters g1/g8 from the castling rights, king on e1):
// with many pieces the line unit o is 3 and the knight extra t is 4; heavy pieces keep the
// zone values whole. The enemy's line value of a zone square is o + z, its knight target
// o + z + t + b.
TEST(MiddlegameCastling, KingZoneAttackValuesOfTheCastlingSide) {
    Prepared p(&boardA);
    p.middlegame("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -");
    const PreparedTables& t = p.tables();
    auto blackLine = [&](const char* name) { return t.lineValue[square(name) + 8]; };
    auto blackTarget = [&](const char* name) { return t.knightTarget[square(name) + 8]; };
    auto whiteLine = [&](const char* name) { return t.lineValue[square(name)]; };
    auto whiteTarget = [&](const char* name) { return t.knightTarget[square(name)]; };
    // f1 and g1 lie on the king's path to g1, e1 is its square: (b, z) = (29, 37).
    for (const char* name : {"e1", "f1", "g1"}) {
        EXPECT_EQ(blackLine(name), 3 + 37) << name;
        EXPECT_EQ(blackTarget(name), 3 + 37 + 4 + 29) << name;
    }
    // h1: a back-rank square with an own pawn in front: (6, 6).
    EXPECT_EQ(blackLine("h1"), 3 + 6);
    EXPECT_EQ(blackTarget("h1"), 3 + 6 + 4 + 6);
    // Black's side, mirrored.
    for (const char* name : {"e8", "f8", "g8"}) {
        EXPECT_EQ(whiteLine(name), 3 + 37) << name;
        EXPECT_EQ(whiteTarget(name), 3 + 37 + 4 + 29) << name;
    }
    EXPECT_EQ(whiteLine("h8"), 3 + 6);
    // Outside the zone: the plain unit, plus 5 on a queen's square (d1 is no path square for
    // a g1 shelter).
    EXPECT_EQ(blackLine("a1"), 3);
    EXPECT_EQ(blackTarget("a1"), 3 + 4);
    EXPECT_EQ(blackLine("d1"), 3 + 5);

    // The rook pawns pushed: h1 and h8 have neither a pawn in front nor any defender, and a
    // square no own piece defends keeps (41, 15); h2, defended by the rook, gets (6, 6).
    Prepared q(&boardB);
    q.middlegame("rnbqkbnr/ppppppp1/7p/8/8/7P/PPPPPPP1/RNBQKBNR w KQkq -");
    const PreparedTables& u = q.tables();
    EXPECT_EQ(u.lineValue[square("h1") + 8], 3 + 15);
    EXPECT_EQ(u.knightTarget[square("h1") + 8], 3 + 15 + 4 + 41);
    EXPECT_EQ(u.lineValue[square("h8")], 3 + 15);
    EXPECT_EQ(u.knightTarget[square("h8")], 3 + 15 + 4 + 41);
    EXPECT_EQ(u.lineValue[square("h2") + 8], 3 + 6);
    EXPECT_EQ(u.lineValue[square("h7")], 3 + 6);
}

// ---- rooks shut in by the king ---------------------------------------------------------------

// Rooks on g1 and h1 with pawns on both files: the scan from h1 keeps the last qualifying
// square, g1, so e1 and f1 (not g1) carry the -100 of a king without castling rights.
TEST(MiddlegameRooks, TheLowestQualifyingRookShutsTheKingIn) {
    Prepared p(&boardA);
    p.middlegame("r2qk2r/ppp2ppp/2nbbn2/3pp3/3PP3/2NB1N2/PP1Q1PPP/R4KRR w - -");
    ASSERT_EQ(p.tables().heavyPieces, 1);
    // F = -6 with KM row 0 {2,2,3,4,4,3,2,2}.
    EXPECT_EQ(p.entry(1, KING, "g1"), -6 * 2);
    EXPECT_EQ(p.entry(1, KING, "f1"), -6 * 3 - 100);
    EXPECT_EQ(p.entry(1, KING, "e1"), -6 * 4 - 100);

    // A rook on a file without a pawn gives up the scan: nothing is shut in on that side.
    Prepared q(&boardB);
    q.middlegame("r2qk2r/ppp2pp1/2nbbn2/3pp3/3PP3/2NB1N2/PP1Q1PP1/R4KRR w - -");
    EXPECT_EQ(q.entry(1, KING, "f1"), -6 * 3);
    EXPECT_EQ(q.entry(1, KING, "e1"), -6 * 4 - 100);  // the a1 rook still shuts in b1..e1
    EXPECT_EQ(q.entry(1, KING, "d1"), -6 * 4 - 100);
}

// ---- active kings, draw levels, pull ---------------------------------------------------------

TEST(MiddlegameKings, ActiveKingsUseTheShiftedRows) {
    OptionsGuard guard;
    currentOptions.drawScaling = 0;  // no pawns: keep the tables unscaled
    Prepared p(&boardA);
    p.middlegame("r3k2r/8/8/8/8/8/8/R3K2R w - -");
    EXPECT_EQ(p.board->activeKings, 1);
    EXPECT_EQ(p.board->kingRegionMap, nullptr);
    EXPECT_EQ(p.tables().drawishLevel, 0);
    // F = 8; white reads KM row r - 1, black row r + 1: row -1 and row 8 are {0,1,2,3,3,2,1,0}.
    const int32_t row[8] = {0, 1, 2, 3, 3, 2, 1, 0};
    for (int32_t x = 0; x < 8; ++x) {
        EXPECT_EQ(tableOf(p.board, 1, KING)[x], 8 * row[x]) << x;
        EXPECT_EQ(tableOf(p.board, -1, KING)[0x70 + x], 8 * row[x]) << x;
    }

    // With a queen each (and nothing else) the factor is halved.
    Prepared q(&boardB);
    q.middlegame("3qk3/pp3ppp/8/8/8/8/PP3PPP/3QK3 w - -");
    EXPECT_EQ(q.board->activeKings, 1);
    EXPECT_EQ(q.board->kingRegionMap, nullptr);
    EXPECT_EQ(q.tables().whiteKingShelter, square("e1"));
}

TEST(MiddlegameDraws, DrawScalingOffKeepsOppositeBishopsAtLevelZero) {
    OptionsGuard guard;
    const char* fen = "r3k3/5ppp/8/3b4/8/8/5PPP/R1B1K3 w - -";
    Prepared p(&boardA);
    p.middlegame(fen);
    EXPECT_EQ(p.tables().oppositeBishops, 1);
    EXPECT_EQ(p.tables().drawishLevel, 2);
    EXPECT_EQ(p.kindValue(1, ROOK), (511 * 14 + 32) >> 6);  // scaled by 14/64

    currentOptions.drawScaling = 0;
    Prepared q(&boardB);
    q.middlegame(fen);
    EXPECT_EQ(q.tables().oppositeBishops, 1);
    EXPECT_EQ(q.tables().drawishLevel, 0);
    EXPECT_EQ(q.kindValue(1, ROOK), 511);
    EXPECT_EQ(q.kindValue(1, BISHOP), 317 + 5);  // a colour with a rook: bishop valueEg + 5
}

TEST(MiddlegameDraws, BishopPairIsWorth44WithoutTheFullMiddlegame) {
    Prepared p(&boardA);
    p.middlegame("r3k2r/pp3ppp/2n1b3/8/8/2B1B3/PP3PPP/R3K2R w KQkq -");
    EXPECT_EQ(p.tables().heavyPieces, 0);
    EXPECT_EQ(p.kindValue(1, BISHOP), 317 + 5 + 44);
    EXPECT_EQ(p.kindValue(-1, BISHOP), 317 + 5);
}

TEST(MiddlegameDraws, FiftyMovePullExceptInTheFullMiddlegame) {
    Prepared p(&boardA);
    p.middlegame("r1b1k2r/pp1n1ppp/2pbpn2/3p4/2PP4/2N1PN2/PP1B1PPP/R3KB1R w KQkq -", 10);
    EXPECT_NE(p.node.status & FIFTY_MOVE_PULL, 0);
    EXPECT_EQ(p.board->fiftyMovePull, 80);
    p.middlegame("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", 10);
    EXPECT_EQ(p.node.status & FIFTY_MOVE_PULL, 0);
    EXPECT_EQ(p.board->fiftyMovePull, 0);
}

TEST(MiddlegameDraws, TheEmptyKindsTableStaysZero) {
    // Drawish (opposite bishops) and pulled: the scaling touches every table but the shared one.
    Prepared p(&boardA);
    p.prepare("r3k3/5ppp/8/3b4/8/8/5PPP/R1B1K3 w - -", 30);
    for (int32_t i = 0; i < 120; ++i) ASSERT_EQ(emptySquareTable[i], 0);
    EXPECT_EQ(p.board->kinds[EMPTY_CODE].value, 0);
}

// Queen and rook against a rook: three pieces, few pawns, no heavy pieces. With two pawns
// each the level stays 0; with one each it is 1.
const char* const PULLED_LEVEL0 = "4k3/pp3r2/8/8/8/8/PP6/3QK2R w - -";
const char* const PULLED_LEVEL1 = "4k3/p4r2/8/8/8/8/P7/3QK2R w - -";

// The scale factor of this path, seen through the white rook's kind value (valueEg, 511):
// ((100 - n) x 38 + 150) / 100 with the pull on at most three pieces, 64 without, capped at
// 39 on level 1 (not the endgame path's 32), and stopped at zero.
TEST(MiddlegameDraws, ScaleFactorFollowsThePullAndTheLevel) {
    struct Case {
        const char* fen;
        int32_t reversible;
        int32_t level;
        int32_t factor;
    };
    const Case cases[] = {
        {PULLED_LEVEL0, 30, 0, 28}, {PULLED_LEVEL0, 101, 0, 1}, {PULLED_LEVEL0, 102, 0, 0},
        {PULLED_LEVEL1, 0, 1, 39},  {PULLED_LEVEL1, 1, 1, 39},  {PULLED_LEVEL1, 30, 1, 28},
        {PULLED_LEVEL1, 150, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fen) + " reversible " + std::to_string(c.reversible));
        Prepared p(&boardA);
        p.middlegame(c.fen, c.reversible);
        ASSERT_GT(p.board->nonPawnMaterial, endgameMaterialLimit);
        ASSERT_EQ(p.tables().heavyPieces, 0);
        EXPECT_EQ(p.tables().drawishLevel, c.level);
        EXPECT_EQ(p.kindValue(1, ROOK), (511 * c.factor + 32) >> 6);
        EXPECT_EQ(p.kindValue(-1, ROOK), (511 * c.factor + 32) >> 6);
        EXPECT_EQ(p.kindValue(1, KING), 14000);
    }
}

// Past about a hundred reversible plies the factor reaches 0 (n = 102) and the formula goes
// negative from n = 107 on. It stops at zero: the score and every scaled value stay 0 instead
// of turning over to the other side.
TEST(MiddlegameDraws, FiftyMoveScalingStopsAtZero) {
    Prepared p(&boardA);
    p.middlegame(PULLED_LEVEL0, 101);  // factor 1: white still ahead
    ASSERT_NE(p.node.status & FIFTY_MOVE_PULL, 0);
    EXPECT_GT(p.staticScore, 0);
    EXPECT_EQ(p.kindValue(1, QUEEN), (989 + 32) >> 6);

    for (const char* fen : {PULLED_LEVEL0, PULLED_LEVEL1}) {
        for (int32_t reversible : {102, 106, 107, 120, 200, 1000}) {
            SCOPED_TRACE(std::string(fen) + " reversible " + std::to_string(reversible));
            p.middlegame(fen, reversible);
            ASSERT_NE(p.node.status & FIFTY_MOVE_PULL, 0);
            EXPECT_EQ(p.staticScore, 0);
            for (int32_t colour : {1, -1}) {
                for (int32_t type = PAWN; type < KING; ++type) EXPECT_EQ(p.kindValue(colour, type), 0) << type;
                EXPECT_EQ(p.kindValue(colour, KING), 14000);
                for (int32_t type = PAWN; type <= KING; ++type) {
                    for (int32_t s = 0; s < 120; ++s) {
                        if (onBoard(s)) {
                            ASSERT_EQ(tableOf(p.board, colour, type)[s], 0) << type << " " << s;
                        }
                    }
                }
            }
            for (int32_t i = 0; i < 24; ++i) {
                EXPECT_EQ(p.tables().isolatedPenalty[i], 0);
                EXPECT_EQ(p.tables().doubledIsolatedPenalty[i], 0);
            }
        }
    }

    // Through a whole preparation: the root score no longer moves with the count, and the
    // colour-mirrored twin prepares alike.
    Prepared a(&boardA), b(&boardB);
    a.prepare(PULLED_LEVEL0, 110);
    const int32_t at110 = a.node.score;
    a.prepare(PULLED_LEVEL0, 400);
    EXPECT_EQ(a.node.score, at110);
    b.prepare(colourMirror(PULLED_LEVEL0), 400);
    expectMirrored(a, b, PULLED_LEVEL0);
}

}  // namespace
