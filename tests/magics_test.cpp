// The slider attack tables of both index forms, exhaustively: for every square and every
// occupancy subset of its mask, the x86-64 index (one 64-bit multiply) and the i386 index (two
// 32-bit multiplies, XORed) each reach an entry that holds the true attack set, so the two forms
// give the same attacks; and the tables this build filled answer the same for any occupancy.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/bitboard.h"
#include "tests/support/test_support.h"

namespace {

// The attack set of a slider on (file, rank) along four steps, each ray up to and including the
// first occupied square; with trimEdge the ray's last square is left out (the relevant mask).
uint64_t walkRays(int32_t square, uint64_t occupied, const int32_t (*steps)[2], bool trimEdge) {
    uint64_t result = 0;
    for (int32_t d = 0; d < 4; ++d) {
        int32_t f = (square & 7) + steps[d][0], r = (square >> 3) + steps[d][1];
        while (f >= 0 && f < 8 && r >= 0 && r < 8) {
            int32_t nf = f + steps[d][0], nr = r + steps[d][1];
            if (trimEdge && !(nf >= 0 && nf < 8 && nr >= 0 && nr < 8)) break;
            uint64_t bit = uint64_t{1} << (r * 8 + f);
            result |= bit;
            if (occupied & bit) break;
            f = nf;
            r = nr;
        }
    }
    return result;
}

const int32_t ROOK_STEPS[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
const int32_t BISHOP_STEPS[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};

struct SliderCase {
    const char* name;
    const int32_t (*steps)[2];
    const SliderMagic* live;
    const uint64_t* magics64;
    const uint32_t (*magics32)[2];
    uint64_t (*attacks)(int32_t, uint64_t);
    int32_t tableSize;
};

const SliderCase SLIDERS[] = {
    {"rook", ROOK_STEPS, rookMagics, ROOK_MAGICS, ROOK_MAGICS_32, rookAttacks, ROOK_ATTS_SIZE},
    {"bishop", BISHOP_STEPS, bishopMagics, BISHOP_MAGICS, BISHOP_MAGICS_32, bishopAttacks, BISHOP_ATTS_SIZE},
};

// Small seeded generator for the bits outside a mask (splitmix64).
uint64_t nextNoise(uint64_t* state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

TEST(SliderMagics, BothIndexFormsGiveTheTrueAttacksForEveryOccupancySubset) {
    initCoreOnce();
    for (const SliderCase& c : SLIDERS) {
        SCOPED_TRACE(c.name);
        int64_t subsetsChecked = 0;
        int32_t offset = 0;
        for (int32_t sq = 0; sq < 64; ++sq) {
            SCOPED_TRACE(sq);
            const SliderMagic& m = c.live[sq];
            uint64_t mask = walkRays(sq, 0, c.steps, true);
            ASSERT_EQ(m.mask, mask);
            ASSERT_EQ(m.bits, __builtin_popcountll(mask));
            ASSERT_EQ(m.offset, offset);  // blocks in square order, 2^bits each
            offset += 1 << m.bits;
            // Fresh blocks for each form: an index that two occupancies share must hold one
            // attack set, and every index must lie inside the block.
            const uint32_t blockSize = 1u << m.bits;
            std::vector<uint64_t> block64(blockSize, 0), block32(blockSize, 0);
            std::vector<bool> used64(blockSize, false), used32(blockSize, false);
            uint64_t subset = 0;
            do {
                uint64_t truth = walkRays(sq, subset, c.steps, false);
                uint32_t i64 = magicIndex64(subset, c.magics64[sq], m.bits);
                uint32_t i32 = magicIndex32(subset, c.magics32[sq][0], c.magics32[sq][1], m.bits);
                ASSERT_LT(i64, blockSize);
                ASSERT_LT(i32, blockSize);
                if (used64[i64]) {
                    ASSERT_EQ(block64[i64], truth) << "64-bit index collides";
                }
                if (used32[i32]) {
                    ASSERT_EQ(block32[i32], truth) << "32-bit index collides";
                }
                block64[i64] = truth;
                used64[i64] = true;
                block32[i32] = truth;
                used32[i32] = true;
                ++subsetsChecked;
                subset = (subset - mask) & mask;
            } while (subset != 0);
            // Now the same walk through both finished blocks and through this build's tables.
            uint64_t noise = 0x1234u + static_cast<uint64_t>(sq);
            do {
                uint64_t truth = walkRays(sq, subset, c.steps, false);
                ASSERT_EQ(block64[magicIndex64(subset, c.magics64[sq], m.bits)], truth);
                ASSERT_EQ(block32[magicIndex32(subset, c.magics32[sq][0], c.magics32[sq][1], m.bits)], truth);
                // Pieces outside the mask (edges, the square itself) change nothing.
                uint64_t outside = nextNoise(&noise) & ~mask;
                ASSERT_EQ(c.attacks(sq, subset | outside), truth);
                subset = (subset - mask) & mask;
            } while (subset != 0);
        }
        EXPECT_EQ(offset, c.tableSize);
        EXPECT_EQ(subsetsChecked, c.tableSize);  // every entry of the table is some subset's
    }
}

TEST(SliderMagics, ThisBuildFillsItsTablesWithItsOwnIndexForm) {
    initCoreOnce();
    for (const SliderCase& c : SLIDERS) {
        SCOPED_TRACE(c.name);
        for (int32_t sq = 0; sq < 64; ++sq) {
            uint64_t expected = I386_BUILD ? packMagic32(c.magics32[sq]) : c.magics64[sq];
            EXPECT_EQ(c.live[sq].magic, expected) << sq;
        }
    }
}
