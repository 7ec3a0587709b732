// The numbering of the tables: enumeration and king-pair tables, offset totals, and the index of
// known positions, against the figures the table files were laid out by.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tablebases/tb_index.h"
#include "tools/lib/tbindex_check.h"

namespace {

class TbIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tbBuildSquareTables(); }
};

// Turns a square name into its number: the file letter gives the low three bits and the rank digit
// eight times the rank, so a1 is 0, h1 is 7, a8 is 56 and e4 is 4 + 8 * 3 = 28. The name must be a
// lowercase file and a rank digit; nothing is checked.
int32_t sq(const char* name) { return (name[0] - 'a') + 8 * (name[1] - '1'); }

// Searches the catalogue ids 1..TB_TABLE_COUNT by name. An unknown name records a non-fatal
// failure and returns 0, so the calling test goes on with id 0.
int32_t tableId(const std::string& name) {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
        if (name == tbCatalogueRows[id].name) return id;
    ADD_FAILURE() << "no table " << name;
    return 0;
}

// Pieces as "Ke1 Pe2 Qa8" for each colour.
TbBoardPosition position(const char* white, const char* black, int32_t sideToMove,
                         const char* ep = nullptr) {
    // Value-initialised, so every piece count starts at zero, which the appending below relies on.
    TbBoardPosition p{};
    const char* text[2] = {white, black};
    for (int32_t c = 0; c < 2; c++) {
        // Each token is one piece letter and a two-character square, separated by spaces. Spaces
        // before a token and at the end of the string are skipped.
        for (const char* t = text[c]; *t;) {
            while (*t == ' ') t++;
            if (!*t) break;
            const char letter = t[0];
            const int32_t s = sq(t + 1);
            // A token is exactly three characters. When the last token ends the string, t lands on
            // the terminator and the loop stops.
            t += 3;
            if (letter == 'K') {
                p.king[c] = s;
                continue;
            }
            // The piece kind is the letter's place in "PNBRQ": pawn 0, knight 1, bishop 2, rook 3,
            // queen 4. Kings are taken out above.
            const int32_t kind = static_cast<int32_t>(std::strchr("PNBRQ", letter) - "PNBRQ");
            // Like pieces fill their slots in the order they are written, which is how the
            // reordered cases further down produce different slot orders.
            p.square[c][kind][p.count[c][kind]++] = s;
        }
    }
    p.sideToMove = sideToMove;
    // En passant is given as a square name. Without one, the position carries TB_NO_EP.
    p.epSquare = ep ? sq(ep) : TB_NO_EP;
    return p;
}

TEST_F(TbIndexTest, SquareCountsAndEnumerations) {
    struct Case {
        const char* king;
        int32_t counts[6];
    } cases[] = {
        {"a1", {48, 48, 61, 62, 61, 60}},
        {"e4", {47, 45, 55, 59, 59, 55}},
        {"h8", {48, 47, 61, 62, 61, 60}},
    };
    // Checks every enumeration type for each of the three king squares. Corner kings a1 and h8
    // differ only in type 1, which leaves out a different number of squares.
    for (const Case& c : cases)
        for (int32_t t = 0; t < TB_ENUM_TYPES; t++)
            EXPECT_EQ(squareCount[t][sq(c.king)], c.counts[t]) << "king " << c.king << " type " << t;

    // Queen squares with the king on c1: b1, d1, b2, c2, d2 and c1 itself are left out.
    const struct {
        const char* square;
        int32_t number;
    } c1[] = {{"a1", 0}, {"e1", 1}, {"f1", 2}, {"g1", 3}, {"h1", 4}, {"a2", 5}, {"e2", 6}};
    // The queen numbering on c1 skips the left-out squares. a1 is 0; b1, c1 and d1 are skipped, so
    // e1 is 1 through h1 at 4. a2 is 5; b2, c2 and d2 are skipped, so e2 is 6.
    for (const auto& e : c1) EXPECT_EQ(squareEnum[TB_ENUM_QUEEN][sq("c1")][sq(e.square)], e.number) << e.square;
    for (const char* out : {"b1", "c1", "d1", "b2", "c2", "d2"})
        EXPECT_EQ(squareEnum[TB_ENUM_QUEEN][sq("c1")][sq(out)], TB_NOT_ALLOWED) << out;

    // Every allowed square is numbered in order, and the count is the number of them.
    for (int32_t t = 0; t < TB_ENUM_TYPES; t++)
        for (int32_t k = 0; k < 64; k++) {
            // next counts the allowed squares seen so far in ascending order. Each allowed square
            // must carry exactly that count, so the numbering has no gaps and no repeats.
            int32_t next = 0;
            for (int32_t s = 0; s < 64; s++)
                if (squareEnum[t][k][s] != TB_NOT_ALLOWED) {
                    EXPECT_EQ(squareEnum[t][k][s], next++);
                }
            EXPECT_EQ(squareCount[t][k], next);
            // The king's own square is never a place for another piece, in any type.
            EXPECT_EQ(squareEnum[t][k][k], TB_NOT_ALLOWED);
        }
    // Pawns: a2..h7 only; the pawn that attacks the king on e4 stands on d3 or f3.
    EXPECT_EQ(squareEnum[TB_ENUM_PAWN][sq("a1")][sq("h1")], TB_NOT_ALLOWED);
    EXPECT_EQ(squareEnum[TB_ENUM_PAWN][sq("a1")][sq("a8")], TB_NOT_ALLOWED);
    EXPECT_EQ(squareEnum[TB_ENUM_PAWN_NO_CHECK][sq("e4")][sq("d3")], TB_NOT_ALLOWED);
    EXPECT_EQ(squareEnum[TB_ENUM_PAWN_NO_CHECK][sq("e4")][sq("f3")], TB_NOT_ALLOWED);
    // d5 is also diagonal to e4 but lies ahead of the king, so a pawn there does not give check
    // and stays allowed.
    EXPECT_NE(squareEnum[TB_ENUM_PAWN_NO_CHECK][sq("e4")][sq("d5")], TB_NOT_ALLOWED);
    // No wrap-around: a pawn on h2 does not attack a king on a4, nor one on a3 a king on h3.
    EXPECT_NE(squareEnum[TB_ENUM_PAWN_NO_CHECK][sq("a4")][sq("h2")], TB_NOT_ALLOWED);
    EXPECT_NE(squareEnum[TB_ENUM_PAWN_NO_CHECK][sq("h4")][sq("a2")], TB_NOT_ALLOWED);
}

TEST_F(TbIndexTest, ConstantTables) {
    // The triangle a1-d1-d4: four squares on the first rank, three on the second, two on the third
    // and d4.
    const char* triangle[] = {"a1", "b1", "c1", "d1", "b2", "c2", "d2", "c3", "d3", "d4"};
    int32_t inTriangle = 0;
    // Summing the row over the board, together with the check of each named square, shows that row
    // 0 holds 1 exactly on these ten squares and 0 elsewhere.
    for (int32_t s = 0; s < 64; s++) inTriangle += diagonalTests[0][s];
    EXPECT_EQ(inTriangle, 10);
    for (const char* s : triangle) EXPECT_EQ(diagonalTests[0][sq(s)], 1) << s;
    EXPECT_EQ(diagonalTests[1][sq("c3")], 0);
    EXPECT_EQ(diagonalTests[1][sq("c4")], 1);
    EXPECT_EQ(diagonalTests[2][sq("h1")], 1);
    EXPECT_EQ(diagonalTests[2][sq("e5")], 1);
    EXPECT_EQ(diagonalTests[2][sq("a8")], 0);
    // XORed with its square, the mask brings it into the a1-d4 quarter. d4 (27) needs 0; e4 (28) ^
    // 7 = 27; d5 (35) ^ 56 = 27; e5 (36) ^ 63 = 27.
    EXPECT_EQ(symmetryMask[sq("d4")], 0u);
    EXPECT_EQ(symmetryMask[sq("e4")], 7u);
    EXPECT_EQ(symmetryMask[sq("d5")], 56u);
    EXPECT_EQ(symmetryMask[sq("e5")], 63u);
    // The reflection swaps file and rank: b1 (file 1, rank 0) becomes a2 (file 0, rank 1), which
    // is 8. h3 (file 7, rank 2) becomes c8 (file 2, rank 7), which is 58.
    EXPECT_EQ(diagonalReflect[sq("b1")], static_cast<uint32_t>(sq("a2")));
    EXPECT_EQ(diagonalReflect[sq("h3")], static_cast<uint32_t>(sq("c8")));
    // As a mask, 7 mirrors files: e2 (12) ^ 7 = 11, which is d2. Squares on files a-d get 0 and
    // stay put.
    EXPECT_EQ(fileReflect[sq("d7")], 0u);
    EXPECT_EQ(fileReflect[sq("e2")], 7u);
    // 56 flips the rank when XORed with a square, so a1 ^ 56 = a8. The first colour keeps its
    // squares.
    EXPECT_EQ(colourFlip[0], 0u);
    EXPECT_EQ(colourFlip[1], 56u);
    for (int32_t s = 0; s < 64; s++) {
        // The diagonal reflection undoes itself on all 64 squares.
        EXPECT_EQ(diagonalReflect[diagonalReflect[s]], static_cast<uint32_t>(s));
        // The mask brings every king into a1-d4.
        EXPECT_LE((s ^ symmetryMask[s]) & 7, 3u);
        EXPECT_LE((s ^ symmetryMask[s]) >> 3, 3u);
    }
}

TEST_F(TbIndexTest, KingPairNumbers) {
    struct Case {
        // Both king-pair tables are rows of 64 int16 entries, so one pointer type indexes either
        // as table[k1][k2].
        const int16_t (*table)[64];
        const char* k1;
        const char* k2;
        int32_t number;
    } cases[] = {
        {kingPairPawnless, "a1", "c1", 0},    {kingPairPawnless, "a1", "h8", 32},
        {kingPairPawnless, "b1", "d1", 33},   {kingPairPawnless, "d4", "h8", 461},
        {kingPairPawnless, "a1", "a3", ILLEGAL_KING_PAIR},  // a1 on the diagonal: a8 side
        {kingPairPawnless, "a1", "b2", ILLEGAL_KING_PAIR},
        {kingPairPawnless, "e1", "a8", ILLEGAL_KING_PAIR},  // first king outside the triangle
        {kingPairPawn, "a1", "c1", 0},        {kingPairPawn, "a1", "h8", 59},
        {kingPairPawn, "b1", "d1", 60},       {kingPairPawn, "b1", "a1", ILLEGAL_KING_PAIR},
        {kingPairPawn, "c1", "a1", 118},      {kingPairPawn, "d1", "a1", 176},
        {kingPairPawn, "a2", "c1", 234},      {kingPairPawn, "d1", "d8", 229},
        {kingPairPawn, "d8", "h8", 1805},     {kingPairPawn, "e1", "a8", ILLEGAL_KING_PAIR},
        {kingPairPawn, "a8", "h1", 1579},
    };
    // Traced from the dense order checked below. In the pawn table a1's partners run 0..59 and
    // b1's run 60..117, so c1's first partner a1 is 118. d1 excludes c1, e1, c2, d2, e2 and
    // itself, which leaves 58 partners from 176. Six of those excluded squares lie below d8 (59),
    // so d1-d8 is 176 + 59 - 6 = 229. First kings on e1-h1 get no numbers, so a2's row starts at
    // 176 + 58 = 234.
    for (const Case& c : cases)
        EXPECT_EQ(c.table[sq(c.k1)][sq(c.k2)], c.number) << c.k1 << " " << c.k2;

    // Each table numbers its pairs 0, 1, 2, ... in the order k1 outer, k2 inner.
    for (const int16_t (*table)[64] : {kingPairPawnless, kingPairPawn}) {
        // Walks k1 outer and k2 inner. Every legal pair must carry the count of legal pairs before
        // it, and the final count must equal the table's constant.
        int32_t next = 0;
        for (int32_t k1 = 0; k1 < 64; k1++)
            for (int32_t k2 = 0; k2 < 64; k2++)
                if (table[k1][k2] != ILLEGAL_KING_PAIR) {
                    EXPECT_EQ(table[k1][k2], next++);
                }
        EXPECT_EQ(next, table == kingPairPawn ? KING_PAIRS_PAWN : KING_PAIRS_PAWNLESS);
    }
}

TEST_F(TbIndexTest, OffsetTotals) {
    struct Case {
        const char* what;
        uint32_t total;
        uint32_t expected;
    } cases[] = {
        {"pawnless single 2", singleTotalPawnless[2], 26282},
        {"pawnless single 3", singleTotalPawnless[3], 27243},
        {"pawnless single 4", singleTotalPawnless[4], 27036},
        {"pawnless single 5", singleTotalPawnless[5], 25635},
        {"pawnless pair 2 2", pairTotalPawnless[2][2], 735304},
        {"pawnless pair 5 4", pairTotalPawnless[5][4], 1500642},
        {"pawnless pair 5 5", pairTotalPawnless[5][5], 699072},
        {"pawnless triple 3 3 3", tripleTotalPawnless[3][3][3], 15010230},
        {"pawnless triple 5 4 3", tripleTotalPawnless[5][4][3], 88558020},
        {"pawnless triple 5 5 5", tripleTotalPawnless[5][5][5], 12489057},
        {"pawn single 0", singleTotalPawn[0], 84012},
        {"pawn single 1", singleTotalPawn[1], 81664},
        {"pawn single 2", singleTotalPawn[2], 102748},
        {"pawn single 3", singleTotalPawn[3], 106500},
        {"pawn single 4", singleTotalPawn[4], 105684},
        {"pawn single 5", singleTotalPawn[5], 100212},
        {"pawn pair 0 0", pairTotalPawn[0][0], 1912372},
        {"pawn pair 1 1", pairTotalPawn[1][1], 1806671},
        {"pawn pair 2 1", pairTotalPawn[2][1], 4648581},
        {"pawn pair 3 1", pairTotalPawn[3][1], 4817128},
        {"pawn pair 4 1", pairTotalPawn[4][1], 4779624},
        {"pawn triple 0 0 0", tripleTotalPawn[0][0][0], 28388716},
        {"pawn triple 1 1 1", tripleTotalPawn[1][1][1], 26061704},
        {"pawn triple 3 1 1", tripleTotalPawn[3][1][1], 106602156},
        {"pawn triple 3 2 1", tripleTotalPawn[3][2][1], 274352986},
        {"kpk offset of pair 229, pawn moving", singleOffsetsPawn[1][229], 10484},
        {"kpk offset of pair 229, opponent pawn", singleOffsetsPawn[0][229], 10811},
    };
    // Each total is compared with the figure the table files were laid out by.
    for (const Case& c : cases) EXPECT_EQ(c.total, c.expected) << c.what;

    // The offset tables that exist, and only those.
    int32_t pawnTables = 0, pawnlessTables = 0;
    // Counts the offset tables present by non-null pointers over every index combination 0..5, for
    // single, pair and triple tables alike.
    for (int32_t i = 0; i < 6; i++) {
        pawnTables += singleOffsetsPawn[i] != nullptr;
        pawnlessTables += singleOffsetsPawnless[i] != nullptr;
        for (int32_t j = 0; j < 6; j++) {
            pawnTables += pairOffsetsPawn[i][j] != nullptr;
            pawnlessTables += pairOffsetsPawnless[i][j] != nullptr;
            for (int32_t k = 0; k < 6; k++) {
                pawnTables += tripleOffsetsPawn[i][j][k] != nullptr;
                pawnlessTables += tripleOffsetsPawnless[i][j][k] != nullptr;
            }
        }
    }
    EXPECT_EQ(pawnTables, 58);
    EXPECT_EQ(pawnlessTables, 34);
    // Offsets begin at 0 for the first king pair, so each total is the sum of the per-pair sizes.
    EXPECT_EQ(singleOffsetsPawn[1][0], 0u);
    EXPECT_EQ(pairOffsetsPawn[0][0][0], 0u);
    // These combinations have no table; the pointer stays null.
    EXPECT_EQ(pairOffsetsPawn[1][0], nullptr);
    EXPECT_EQ(tripleOffsetsPawnless[5][2][1], nullptr);
}

// Once the tables are built, a second build must keep every pointer: no table is allocated or
// replaced.
TEST_F(TbIndexTest, BuildingAgainAllocatesNothing) {
    uint8_t(*before)[64] = squareEnum[3];
    uint32_t* offsets = tripleOffsetsPawn[5][4][3];
    tbBuildSquareTables();
    EXPECT_EQ(squareEnum[3], before);
    EXPECT_EQ(tripleOffsetsPawn[5][4][3], offsets);
}

// The worked examples and edge cases that the table files' numbering is known by.
TEST_F(TbIndexTest, IndexesOfKnownPositions) {
    struct Case {
        const char* table;
        const char* white;
        const char* black;
        // sideToMove feeds the position. The index function side comes from the table through
        // tbIndexOfPosition.
        int32_t sideToMove;  // 0 white, 1 black
        const char* ep;
        int32_t firstColour;  // 1: the table's first side is black (colours exchanged)
        int64_t index;
    } cases[] = {
        // Without pawns.
        {"kqk", "Ka1 Qa2", "Kc1", 0, nullptr, 0, 4},
        {"kqk", "Kh8 Qh7", "Kf8", 0, nullptr, 0, 4},
        {"kqk", "Kc3 Qa8", "Kf6", 0, nullptr, 0, 20613},
        {"kqk", "Kc3 Qh1", "Kf6", 0, nullptr, 0, 20574},
        {"knk", "Kc1 Nb3", "Ka1", 1, nullptr, 0, 15},
        {"knnk", "Kc1 Nb3 Nd3", "Ka1", 1, nullptr, 0, 151},
        {"knnk", "Ka1 Na3 Na4", "Kc1", 0, nullptr, 0, 165},
        {"kqrk", "Kc1 Qa2 Rh8", "Ka1", 1, nullptr, 0, 426},
        {"kqkr", "Ka1 Qh2", "Kc1 Rh8", 0, nullptr, 0, 548},
        {"kqnnk", "Ka1 Qh2 Na3 Na4", "Kc1", 0, nullptr, 0, 9413},
        {"kqqnk", "Kc1 Qa2 Qa3 Na4", "Ka1", 1, nullptr, 0, 6036},
        {"kqqnk", "Kc1 Qa3 Qa4 Na2", "Ka1", 1, nullptr, 0, 13832},
        {"kqrbkn", "Kd4 Qa2 Rb7 Bh1", "Kh8 Ng1", 0, nullptr, 0, 5214083411},
        {"krbnkb", "Kh8 Ra8 Bg1 Nh1", "Kd4 Ba1", 1, nullptr, 0, 5869872540},
        // With pawns.
        {"kpk", "Ke1 Pe2", "Ke8", 0, nullptr, 0, 10487},
        {"kpk", "Ke1 Pe2", "Ke8", 1, nullptr, 0, 10854},
        {"kpk", "Kd1 Pd2", "Kd8", 0, nullptr, 0, 10487},
        {"kpk", "Kd1 Pd2", "Kd8", 1, nullptr, 0, 10854},
        {"kpk", "Ke1", "Ke8 Pe7", 1, nullptr, 1, 10487},
        {"kpkp", "Kg1 Pe5", "Kb8 Pd5", 0, nullptr, 0, 250960},
        {"kpkp", "Kg1 Pe5", "Kb8 Pd5", 0, "d6", 0, 3839842},
        {"kppkp", "Ka1 Pc5 Pe2", "Kh8 Pd5", 0, nullptr, 0, 2802529},
        {"kppkp", "Ka1 Pc5 Pe2", "Kh8 Pd5", 0, "d6", 0, 83143275},
        {"kppkp", "Ka1 Pc5 Pe5", "Kh8 Pd5", 0, "d6", 0, 83143583},
        {"kppkp", "Ka1 Pe5 Pc5", "Kh8 Pd5", 0, "d6", 0, 83143583},
        {"kppkp", "Ka1 Pc4 Pg2", "Kh8 Pd4", 1, "c3", 0, 89251473},
        {"kppkp", "Ka1 Pc4 Pg2", "Kh8 Pd4", 1, nullptr, 0, 2952402},
        {"kppkpp", "Ka1 Pa2 Pb2", "Kh8 Pg7 Ph7", 1, nullptr, 0, 62716859},
        {"knpk", "Kc3 Nf3 Pe4", "Kh8", 0, nullptr, 0, 1604157},
        {"knpk", "Kc3 Nf3 Pe4", "Kh8", 1, nullptr, 0, 119578},
    };
    // Each case is parsed, numbered through tbIndexOfPosition with its firstColour, and compared
    // with the known index. The two kppkp cases that differ only in the written order of the white
    // pawns must agree.
    for (const Case& c : cases) {
        const int32_t id = tableId(c.table);
        const TbBoardPosition pos = position(c.white, c.black, c.sideToMove, c.ep);
        EXPECT_EQ(tbIndexOfPosition(id, pos, c.firstColour), c.index)
            << c.table << ": " << tbDescribePosition(pos);
    }

    // kppkpp black to move is answered from the white-to-move numbering with the lists exchanged.
    const int32_t id = tableId("kppkpp");
    TbPieceList white, black;
    tbPieceLists(position("Ka1 Pa2 Pb2", "Kh8 Pg7 Ph7", 1), 0, &white, &black);
    // The template call is wrapped in parentheses because its comma would otherwise split the
    // macro arguments. With the black list first and flip 1, the white-to-move member gives the
    // same index as the black-to-move case above.
    EXPECT_EQ((tbIndexMember<201, 0>(&black, &white, TB_NO_EP, 1)), 62716859);
    // Ties the literal template argument 201 to the catalogue id of kppkpp.
    EXPECT_EQ(id, 201);
}

// The order of the opponent's free digits: moving one free piece a square on (crossing no
// skipped square) adds the product of the radices of the digits after it.
TEST_F(TbIndexTest, FreeDigitsInOrder) {
    struct Case {
        const char* table;
        const char* white;
        const char* black;
        int32_t sideToMove;
        const char* from;
        const char* to;
        int64_t step;
    } cases[] = {
        // Side to move with two pieces: the opponent's pawns, then knight before bishop.
        {"krpkbn", "Ka1 Rc1 Pa2", "Kh8 Ne4 Be5", 0, "e5", "f5", 1},
        {"krpkbn", "Ka1 Rc1 Pa2", "Kh8 Ne4 Be5", 0, "e4", "f4", 59},
        {"kbpknp", "Ka1 Bc1 Pa3", "Kh8 Nd5 Pe6", 0, "d5", "e5", 1},
        {"kbpknp", "Ka1 Bc1 Pa3", "Kh8 Nd5 Pe6", 0, "e6", "f6", 59},
        {"knpkpp", "Kf1 Nc4 Pe3", "Kb8 Pg6 Ph6", 1, "c4", "d4", 1},
        {"knpkpp", "Kf1 Nc4 Pe3", "Kb8 Pg6 Ph6", 1, "e3", "f3", 59},
        // Otherwise the non-pawn kinds from the queen down, then the pawns.
        {"knpkp", "Kf1 Nc4 Pe3", "Kb8 Pg6", 1, "e3", "f3", 1},
        {"knpkp", "Kf1 Nc4 Pe3", "Kb8 Pg6", 1, "c4", "d4", 47},
        {"kbnkp", "Kf1 Bc4 Ne3", "Kb8 Pg6", 1, "e3", "f3", 1},
        {"kbnkp", "Kf1 Bc4 Ne3", "Kb8 Pg6", 1, "c4", "d4", 60},
        {"kbppkp", "Kf1 Bc4 Pe3 Pa5", "Kb8 Pg6", 1, "c4", "d4", 1081},
    };
    for (const Case& c : cases) {
        const int32_t id = tableId(c.table);
        TbBoardPosition pos = position(c.white, c.black, c.sideToMove);
        // Both the starting position and the moved one must be legal, or the difference would
        // compare positions outside the numbering.
        ASSERT_TRUE(tbPositionLegal(pos)) << c.table;
        const int64_t before = tbIndexOfPosition(id, pos, 0);
        // Moves whichever non-king piece stands on from; kings are held apart in king[] and are
        // never moved here.
        for (int32_t col = 0; col < 2; col++)
            for (int32_t k = 0; k < 5; k++)
                for (int32_t i = 0; i < pos.count[col][k]; i++)
                    if (pos.square[col][k][i] == sq(c.from)) pos.square[col][k][i] = sq(c.to);
        ASSERT_TRUE(tbPositionLegal(pos)) << c.table;
        // In krpkbn the bishop step e5-f5 adds 1, so the bishop is the last digit. The knight step
        // e4-f4 adds 59, the radix of the bishop digit after it.
        EXPECT_EQ(tbIndexOfPosition(id, pos, 0) - before, c.step) << c.table << " " << c.from << "-" << c.to;
    }
}

// The size of each numbering's regions: the main region, and behind it the en-passant one.
TEST_F(TbIndexTest, RegionSizes) {
    struct Case {
        const char* table;
        int32_t side;
        int64_t mainSize;
        int64_t epSize;
    } cases[] = {
        {"kpk", 0, 81664, 0},
        {"kpk", 1, 84012, 0},
        {"knkp", 0, 4931904, 0},
        {"knkp", 1, 4981504, 0},
        {"kpkp", 0, 3838208, 25284},
        {"kpkp", 1, 3838208, 25284},
        {"kppk", 0, 1806671, 0},
        {"kppk", 1, 1912372, 0},
        {"knpk", 1, 5124732, 0},
        {"kppkp", 0, 83106866, 1112496},
        {"kppkp", 1, 88278784, 1112496},
        {"kppkn", 1, 115899744, 0},
        {"knpkp", 0, 218483307, 1438472},
        {"knpkp", 1, 230292480, 1466472},
        {"knnkp", 1, 149445120, 0},
        {"kbnkp", 1, 298890240, 0},
        {"kbppk", 0, 106602156, 0},
        {"kbnpk", 0, 274352986, 0},
        {"kpppk", 1, 28388716, 0},
        {"kbbnkp", 1, 8817262080, 0},
        {"kppkpp", 0, 1869904485, 47837328},
        {"kppkpp", 1, 1869904485, 47837328},
        {"knpkpp", 0, 5025116061, 63292768},
        {"knpkpp", 1, 4903305094, 63412272},
        {"kbpknp", 0, 13357895944, 84987000},
        {"kbpknp", 1, 12890515113, 81992904},
        {"krpkbn", 0, 16919868960, 0},
        {"kbnkpp", 1, 6395615340, 0},
        {"kpppkp", 0, 1172776680, 23918664},
        {"kpppkp", 1, 1324181760, 23918664},
        {"kbppkp", 1, 5208448256, 63412272},
        {"kpppkn", 1, 1777129408, 0},
        {"kqk", 0, 25635, 0},
        {"kqk", 1, 462 * 62, 0},
        {"knk", 1, 462 * 62, 0},
        {"kqrk", 1, 462 * 3782, 0},
    };
    for (const Case& c : cases) {
        // Checks both regions: the main one and, behind it, the en-passant one. For example, kqk
        // black to move has 462 * 62 = 28644 main entries and no en-passant region.
        const TbIndexRange r = tbIndexRange(tableId(c.table), c.side);
        EXPECT_EQ(r.mainSize, c.mainSize) << c.table << " side " << c.side;
        EXPECT_EQ(r.epSize, c.epSize) << c.table << " side " << c.side;
    }
}

// No side's numbering is shorter than its table files; 340 of the 438 sides without pawns end
// exactly at the range, the others stop at the last legal position.
TEST_F(TbIndexTest, RangeNeverBelowLength) {
    int32_t pawnlessSides = 0, pawnlessEqual = 0;
    for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
        for (int32_t side = 0; side < 2; side++) {
            const TbIndexRange r = tbIndexRange(id, side);
            const int64_t length = tbCatalogueRows[id].length[side];
            // The range may be longer than the files but never shorter, so every stored entry has
            // an index.
            EXPECT_GE(r.mainSize + r.epSize, length) << tbCatalogueRows[id].name << " side " << side;
            // An en-passant region exists exactly when both sides have pawns.
            EXPECT_EQ(r.epSize > 0, tbTableBothPawns(id)) << tbCatalogueRows[id].name;
            if (!tbTableHasPawns(id)) {
                pawnlessSides++;
                pawnlessEqual += r.mainSize == length;
            }
        }
    EXPECT_EQ(pawnlessSides, 438);
    EXPECT_EQ(pawnlessEqual, 340);
}

// Runs f in a child process with standard output captured; the exit status and the output.
template <typename F>
std::pair<int, std::string> inChild(F f) {
    // Returns -1 when the pipe or the fork fails, or when the child does not exit normally.
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return {-1, ""};
    // Flushes before forking, so buffered parent output is not written a second time by the child.
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return {-1, ""};
    if (child == 0) {
        // The child's standard output goes into the pipe's write end.
        dup2(pipeFd[1], 1);
        close(pipeFd[0]);
        f();
        // _exit skips the stdio flush and exit handlers, so the output is flushed by hand first.
        // The test framework's own teardown does not run in the child.
        fflush(stdout);
        _exit(0);
    }
    // The parent closes its write end, so read sees end of file once the child's copies close at
    // its exit.
    close(pipeFd[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFd[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(pipeFd[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {-1, out};
    return {WEXITSTATUS(status), out};
}

// The six enumerations, 58 pawn offset tables of 1806 entries and 34 pawnless ones of 462:
// 506,400 bytes in 98 allocations, made once.
TEST(TbIndexBuild, TablesTakeTheirSize) {
    // Runs in a child so that resetting the built flag and replacing the allocator leave the test
    // process's tables untouched.
    const auto [status, out] = inChild([] {
        // The allocator lambda captures nothing, so it counts through statics.
        static size_t bytes, count;
        tbTableAllocator = [](size_t n) -> void* {
            bytes += n;
            count++;
            return std::malloc(n);
        };
        // Clears the built flag so the first build allocates again. The second build must then add
        // nothing.
        squareTablesBuilt.store(false);
        tbBuildSquareTables();
        tbBuildSquareTables();
        std::printf("%zu bytes in %zu allocations\n", bytes, count);
    });
    EXPECT_EQ(status, 0);
    // 6 enumerations of 64 * 64 one-byte entries give 24576 bytes. 58 * 1806 four-byte offsets
    // give 418992, and 34 * 462 give 62832. Together that is 506400 bytes in 6 + 58 + 34 = 98
    // allocations.
    EXPECT_EQ(out, "506400 bytes in 98 allocations\n");
}

// The tables cannot be built without memory: the process ends with the size it asked for.
TEST(TbIndexBuild, AllocationFailureEndsTheProcess) {
    for (int32_t failAt : {0, 6, 40}) {
        // The allocator captures nothing, so failAt reaches it through the static limit, and calls
        // restarts at zero in each child.
        const auto [status, out] = inChild([failAt] {
            static int32_t calls, limit;
            limit = failAt;
            calls = 0;
            tbTableAllocator = [](size_t bytes) -> void* {
                // The call numbered limit, counted from 0, and every later one return null. With 0
                // the very first allocation fails.
                return calls++ >= limit ? nullptr : std::malloc(bytes);
            };
            squareTablesBuilt.store(false);
            tbBuildSquareTables();
        });
        // A failed allocation ends the child with status 1 rather than returning to the caller.
        EXPECT_EQ(status, 1) << "failing allocation " << failAt;
        // The six enumerations come first (4096 bytes), then a pawn offset table (7224), then
        // pawn and pawnless ones (1848) in turn.
        if (failAt == 0) EXPECT_EQ(out, "*** Cannot allocate 4096 bytes of memory\n");
        else if (failAt == 6) EXPECT_EQ(out, "*** Cannot allocate 7224 bytes of memory\n");
        else EXPECT_EQ(out.rfind("*** Cannot allocate ", 0), 0u) << out;
    }
}

}  // namespace
