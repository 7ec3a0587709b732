// What the numbering must not see, on random legal positions of every table side: the board's
// symmetries that the scheme folds, the order of like pieces in their slots, the colours (a
// position probed with the colours exchanged), and the en-passant square and colour flip where
// the table has no use for them. Legal positions also never reach the table's length.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tablebases/tb_index.h"
#include "tools/lib/tbindex_check.h"

namespace {

class TbIndexInvarianceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tbBuildSquareTables(); }
};

constexpr int32_t SAMPLES = 100;

bool onDiagonal(int32_t s) { return (s & 7) == (s >> 3); }
bool onAntiDiagonal(int32_t s) { return (s & 7) + (s >> 3) == 7; }

int64_t indexWith(int32_t id, const TbBoardPosition& pos, int32_t epSquare, int32_t flip) {
    TbPieceList first, second;
    tbPieceLists(pos, 0, &first, &second);
    return tbIndexFunctions[id][tbTableSide(pos, 0)](&first, &second, epSquare, flip);
}

// Like pieces in reverse (and for three, rotated) slot order.
TbBoardPosition reordered(const TbBoardPosition& pos, bool rotate) {
    TbBoardPosition p = pos;
    for (int32_t c = 0; c < 2; c++)
        for (int32_t k = 0; k < 5; k++) {
            const int32_t n = p.count[c][k];
            if (n < 2) continue;
            if (rotate) std::rotate(p.square[c][k], p.square[c][k] + 1, p.square[c][k] + n);
            else std::reverse(p.square[c][k], p.square[c][k] + n);
        }
    return p;
}

void checkSide(int32_t id, int32_t side, TbRandom& random) {
    const char* name = tbCatalogueRows[id].name;
    const int64_t length = tbCatalogueRows[id].length[side];
    const bool pawns = tbTableHasPawns(id), bothPawns = tbTableBothPawns(id);
    const bool symmetric = (tbCatalogueRows[id].flags & TB_SYMMETRIC) != 0;
    const TbIndexRange range = tbIndexRange(id, side);
    for (int32_t n = 0; n < SAMPLES; n++) {
        const bool ep = bothPawns && n % 2 == 1;
        const TbBoardPosition pos = tbRandomLegalPosition(id, side, ep, random);
        const std::string where = std::string(name) + " side " + std::to_string(side) + ": " + tbDescribePosition(pos);
        const int64_t index = tbIndexOfPosition(id, pos, 0);
        ASSERT_LT(index, length) << where;
        ASSERT_GE(index, 0) << where;
        EXPECT_EQ(index >= range.mainSize, ep) << where;

        // The colours exchanged: the same entry through the first side's list, flip 1.
        EXPECT_EQ(tbIndexOfPosition(id, tbColourExchanged(pos), 1), index) << where << " colours exchanged";
        // Like pieces in any slot order.
        EXPECT_EQ(tbIndexOfPosition(id, reordered(pos, false), 0), index) << where << " reordered";
        EXPECT_EQ(tbIndexOfPosition(id, reordered(pos, true), 0), index) << where << " rotated";

        if (!pawns) {
            // The eight images give one index, or two when both kings stand on one long
            // diagonal: the position and its reflection in that diagonal.
            int64_t other = index;
            if (onDiagonal(pos.king[0]) && onDiagonal(pos.king[1]))
                other = tbIndexOfPosition(id, tbTransformPosition(pos, 4), 0);
            else if (onAntiDiagonal(pos.king[0]) && onAntiDiagonal(pos.king[1]))
                other = tbIndexOfPosition(id, tbTransformPosition(pos, 7), 0);
            for (int32_t g = 1; g < 8; g++) {
                const int64_t image = tbIndexOfPosition(id, tbTransformPosition(pos, g), 0);
                EXPECT_TRUE(image == index || image == other) << where << " symmetry " << g;
            }
            // No en-passant square and no colour frame.
            for (int32_t e : {0, 20, 44, 63, TB_NO_EP, -1, 1000})
                for (int32_t flip : {0, 1, 2, -7}) EXPECT_EQ(indexWith(id, pos, e, flip), index) << where;
            if (symmetric) {
                // The black-to-move member is the white-to-move one with the lists exchanged.
                TbPieceList first, second;
                tbPieceLists(pos, 0, &first, &second);
                EXPECT_EQ(tbIndexFunctions[id][1 - side](&second, &first, TB_NO_EP, 0),
                          tbIndexFunctions[id][side](&first, &second, TB_NO_EP, 0))
                    << where;
            }
        } else {
            // The left-right image.
            EXPECT_EQ(tbIndexOfPosition(id, tbTransformPosition(pos, 1), 0), index) << where << " mirrored";
            if (!bothPawns) {
                for (int32_t e : {0, 20, 44, 63, -1, 1000}) EXPECT_EQ(indexWith(id, pos, e, 0), index) << where;
            }
            if (symmetric) {
                TbPieceList first, second;
                tbPieceLists(pos, 0, &first, &second);
                if (side == 1) {
                    EXPECT_EQ(tbIndexFunctions[id][1](&first, &second, pos.epSquare, 0),
                              tbIndexFunctions[id][0](&second, &first, pos.epSquare, 1))
                        << where;
                }
            }
        }
    }
}

TEST_F(TbIndexInvarianceTest, EveryTableSide) {
    TbRandom random{20240611};
    for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
        for (int32_t side = 0; side < 2; side++) {
            checkSide(id, side, random);
            if (HasFatalFailure()) return;
        }
}

}  // namespace
