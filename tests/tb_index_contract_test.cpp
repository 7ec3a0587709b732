// Positions outside the index functions' contract never name an entry: touching kings, a piece
// of the side to move where its type would give a contact check, squares outside the board,
// two pieces on one square, pawns on the first or last rank, an en-passant square that no pawn
// can use, a colour flip other than 0 or 1. Each gives a number at or above the side's length,
// and none reads outside a table (the sanitizer build runs the same cases).
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tablebases/tb_index.h"
#include "tools/lib/tbindex_check.h"

namespace {

class TbIndexContractTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tbBuildSquareTables(); }
};

constexpr int32_t SAMPLES = 6;

bool touching(int32_t a, int32_t b) {
    const int32_t df = (a & 7) - (b & 7), dr = (a >> 3) - (b >> 3);
    return df >= -1 && df <= 1 && dr >= -1 && dr <= 1;
}

uint64_t occupancy(const TbBoardPosition& p) {
    uint64_t o = 0;
    for (int32_t c = 0; c < 2; c++) {
        o |= uint64_t{1} << p.king[c];
        for (int32_t k = 0; k < 5; k++)
            for (int32_t i = 0; i < p.count[c][k]; i++) o |= uint64_t{1} << p.square[c][k][i];
    }
    return o;
}

// Whether a piece of kind k and colour c on s gives a check to a king on t that nothing can
// block: the squares its type excludes.
bool contactCheck(int32_t kind, int32_t colour, int32_t s, int32_t t) {
    const int32_t df = (t & 7) - (s & 7), dr = (t >> 3) - (s >> 3);
    const int32_t adf = df < 0 ? -df : df, adr = dr < 0 ? -dr : dr;
    switch (kind) {
        case 0: return adf == 1 && dr == (colour == 0 ? 1 : -1);
        case 1: return (adf == 1 && adr == 2) || (adf == 2 && adr == 1);
        case 2: return adf == 1 && adr == 1;
        case 3: return adf + adr == 1;
        default: return adf <= 1 && adr <= 1 && adf + adr > 0;
    }
}

struct Checker {
    int32_t id, side;
    int64_t length;
    int64_t cases = 0;

    void expectOutside(const TbBoardPosition& p, const std::string& what) {
        cases++;
        EXPECT_GE(tbIndexOfPosition(id, p, 0), length)
            << tbCatalogueRows[id].name << " side " << side << ", " << what << ": " << tbDescribePosition(p);
    }
    void expectOutside(const TbPieceList& first, const TbPieceList& second, int32_t ep, int32_t flip,
                       const std::string& what) {
        cases++;
        EXPECT_GE(tbIndexFunctions[id][side](&first, &second, ep, flip), length)
            << tbCatalogueRows[id].name << " side " << side << ", " << what;
    }
};

void checkSide(int32_t id, int32_t side, TbRandom& random, int64_t& total) {
    Checker check{id, side, tbCatalogueRows[id].length[side]};
    const bool pawns = tbTableHasPawns(id), bothPawns = tbTableBothPawns(id);
    const int32_t mover = side, other = 1 - side;
    for (int32_t n = 0; n < SAMPLES; n++) {
        const TbBoardPosition pos = tbRandomLegalPosition(id, side, bothPawns && n % 2 == 1, random);
        const uint64_t occupied = occupancy(pos);

        // Touching kings: either king beside the other.
        for (int32_t c = 0; c < 2; c++)
            for (int32_t s = 0; s < 64; s++) {
                if (!touching(s, pos.king[1 - c]) || ((occupied >> s) & 1)) continue;
                TbBoardPosition p = pos;
                p.king[c] = s;
                check.expectOutside(p, "kings touching");
                break;
            }

        // A piece of the side to move on a square from which it checks the other king at close
        // range (for a pawn: the square from which it attacks it).
        for (int32_t k = 0; k < 5; k++)
            for (int32_t i = 0; i < pos.count[mover][k]; i++)
                for (int32_t s = 0; s < 64; s++) {
                    if (((occupied >> s) & 1) || (k == 0 && (s < 8 || s > 55))) continue;
                    if (!contactCheck(k, mover, s, pos.king[other])) continue;
                    TbBoardPosition p = pos;
                    p.square[mover][k][i] = s;
                    check.expectOutside(p, "checking piece");
                }

        // Two pieces on one square: any piece or king onto any other's square.
        {
            int32_t* places[8];
            int32_t count = 0;
            TbBoardPosition p = pos;
            for (int32_t c = 0; c < 2; c++) {
                places[count++] = &p.king[c];
                for (int32_t k = 0; k < 5; k++)
                    for (int32_t i = 0; i < p.count[c][k]; i++) places[count++] = &p.square[c][k][i];
            }
            for (int32_t a = 0; a < count; a++)
                for (int32_t b = 0; b < count; b++) {
                    if (a == b) continue;
                    const int32_t keep = *places[a];
                    *places[a] = *places[b];
                    check.expectOutside(p, "two pieces on one square");
                    *places[a] = keep;
                }
        }

        // Pawns on the first or last rank.
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < pos.count[c][0]; i++)
                for (int32_t s : {0, 3, 7, 56, 60, 63}) {
                    if ((occupied >> s) & 1) continue;
                    TbBoardPosition p = pos;
                    p.square[c][0][i] = s;
                    check.expectOutside(p, "pawn on an edge rank");
                }

        // Squares outside the board in any slot that is read, and the same of the king slots.
        TbPieceList lists[2];
        tbPieceLists(pos, 0, &lists[0], &lists[1]);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t slot = 0; slot < 16; slot++) {
                if (slot != 15 && slot % 3 >= pos.count[c][slot / 3]) continue;
                for (int32_t bad : {-1, 64, 127, 4096, INT_MIN, INT_MAX}) {
                    TbPieceList l[2] = {lists[0], lists[1]};
                    l[c].squares[slot] = bad;
                    check.expectOutside(l[0], l[1], pos.epSquare, 0, "square " + std::to_string(bad));
                }
            }

        if (pawns) {
            // A colour flip other than 0 or 1.
            for (int32_t flip : {2, -1, 56, INT_MIN})
                check.expectOutside(lists[0], lists[1], pos.epSquare, flip, "flip " + std::to_string(flip));
        }
        if (bothPawns) {
            // Every en-passant square the board does not allow, and values off the board.
            for (int32_t ep = 0; ep < 64; ep++) {
                TbBoardPosition p = pos;
                p.epSquare = ep;
                if (!tbPositionLegal(p)) check.expectOutside(p, "en-passant square");
            }
            for (int32_t ep : {-1, 64, 126, 128, 1000, INT_MIN})
                check.expectOutside(lists[0], lists[1], ep, 0, "en-passant square " + std::to_string(ep));
        }
    }
    EXPECT_GT(check.cases, 0);
    total += check.cases;
}

TEST_F(TbIndexContractTest, EveryTableSide) {
    TbRandom random{77};
    int64_t total = 0;
    for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
        for (int32_t side = 0; side < 2; side++) checkSide(id, side, random, total);
    RecordProperty("cases", std::to_string(total));
}

// A few of the cases by hand, where the numbers would otherwise land inside the table.
TEST_F(TbIndexContractTest, KnownCases) {
    auto list = [](int32_t king, std::initializer_list<std::pair<int32_t, int32_t>> pieces) {
        TbPieceList l{};
        for (int32_t& s : l.squares) s = 99;
        l.squares[15] = king;
        for (auto [slot, s] : pieces) l.squares[slot] = s;
        return l;
    };
    const struct {
        int32_t id, side;
        TbPieceList first, second;
        int32_t ep, flip;
        const char* what;
    } cases[] = {
        // kqk: queen beside the black king (b1 next to c1); kings a1/b2.
        {5, 0, list(0, {{12, 1}}), list(2, {}), TB_NO_EP, 0, "queen in contact"},
        {5, 0, list(0, {{12, 16}}), list(9, {}), TB_NO_EP, 0, "kings touching"},
        // knk: knight a jump from the black king, white to move.
        {2, 0, list(2, {{3, 17}}), list(0, {}), TB_NO_EP, 0, "knight checking"},
        // kpk: the white pawn on the black king's square, and on the eighth rank.
        {1, 0, list(4, {{0, 36}}), list(36, {}), TB_NO_EP, 0, "pawn on the king"},
        {1, 1, list(4, {{0, 60}}), list(36, {}), TB_NO_EP, 0, "pawn on the eighth rank"},
        // kpkp: white Pe5, black Pd5, ep d6 but the d7 origin occupied by the black king.
        {6, 0, list(6, {{0, 36}}), list(51, {{0, 35}}), 43, 0, "origin occupied"},
        // kpkp: ep d6 with no white pawn beside d5.
        {6, 0, list(6, {{0, 38}}), list(57, {{0, 35}}), 43, 0, "no capturer"},
        // kpkp: white Pe3 beside black Pd3 with ep d4: a capture shape on the wrong ranks.
        {6, 0, list(6, {{0, 20}}), list(57, {{0, 19}}), 27, 0, "wrong rank"},
    };
    for (const auto& c : cases) {
        const int64_t index = tbIndexFunctions[c.id][c.side](&c.first, &c.second, c.ep, c.flip);
        EXPECT_GE(index, tbCatalogueRows[c.id].length[c.side]) << c.what;
        EXPECT_EQ(index, TB_NO_INDEX) << c.what;
    }
}

}  // namespace
