// Attack tables (magic bitboards, leaper tables, rays), attack tests and move generation.
#pragma once

#include <cstdint>

#include "engine/position.h"

constexpr int ROOK_ATTS_SIZE = 102400;
constexpr int BISHOP_ATTS_SIZE = 5248;

// Directions: east, west, north, south, north-east, south-west, north-west, south-east.
enum { DIR_E, DIR_W, DIR_N, DIR_S, DIR_NE, DIR_SW, DIR_NW, DIR_SE };

extern uint64_t squareBit[120];
extern uint64_t squareClear[120];
extern int32_t squareOf64[64];    // 0x88 square of each 0-63 index
extern int32_t indexOf88[128];    // 0-63 index of each 0x88 index, -1 off the board
extern uint64_t knightAttacks[64];
extern uint64_t kingAttacks[64];
extern uint64_t rays[8][64];
extern uint64_t rookAtts[ROOK_ATTS_SIZE];
extern uint64_t bishopAtts[BISHOP_ATTS_SIZE];
extern const uint8_t attackClass[239];   // indexed by target - origin + 0x77
extern const int8_t lineDirection[239];  // likewise; outside 0..7 for no line

// Per 0-63 square: relevant-occupancy mask, multiplier, mask bit count and block offset.
struct SliderMagic {
    uint64_t mask;
    uint64_t magic;  // i386: the two 32-bit multipliers, high << 32 | low
    int32_t bits;
    int32_t offset;
};
extern SliderMagic rookMagics[64];
extern SliderMagic bishopMagics[64];

// The multipliers of both index forms, a1 .. h8 (found by tools/findmagics); each build fills
// its tables with its own.
extern const uint64_t ROOK_MAGICS[64];
extern const uint64_t BISHOP_MAGICS[64];
extern const uint32_t ROOK_MAGICS_32[64][2];  // {low, high}
extern const uint32_t BISHOP_MAGICS_32[64][2];

// x86-64 index: one 64-bit multiply of the masked occupancy.
inline uint32_t magicIndex64(uint64_t masked, uint64_t magic, int32_t bits) {
    return static_cast<uint32_t>((masked * magic) >> (64 - bits));
}
// i386 index: 32-bit multiplies only. The low and high halves of the masked occupancy are
// multiplied by the two multipliers and the products XORed; same bit counts and blocks.
inline uint32_t magicIndex32(uint64_t masked, uint32_t magicLow, uint32_t magicHigh, int32_t bits) {
    uint32_t product = (static_cast<uint32_t>(masked) * magicLow) ^ (static_cast<uint32_t>(masked >> 32) * magicHigh);
    return product >> (32 - bits);
}
inline uint64_t packMagic32(const uint32_t pair[2]) { return (uint64_t{pair[1]} << 32) | pair[0]; }

// The index of this build's tables.
inline uint32_t sliderIndex(const SliderMagic& m, uint64_t occupied) {
    if constexpr (I386_BUILD) {
        return magicIndex32(occupied & m.mask, static_cast<uint32_t>(m.magic), static_cast<uint32_t>(m.magic >> 32),
                            m.bits);
    } else {
        return magicIndex64(occupied & m.mask, m.magic, m.bits);
    }
}

// The whole index computation of each slider lives here (one masked multiply and shift, two
// 32-bit multiplies in the i386 build).
inline uint64_t rookAttacks(int32_t index64, uint64_t occupied) {
    const SliderMagic& m = rookMagics[index64];
    return rookAtts[m.offset + static_cast<int32_t>(sliderIndex(m, occupied))];
}
inline uint64_t bishopAttacks(int32_t index64, uint64_t occupied) {
    const SliderMagic& m = bishopMagics[index64];
    return bishopAtts[m.offset + static_cast<int32_t>(sliderIndex(m, occupied))];
}
inline uint64_t queenAttacks(int32_t index64, uint64_t occupied) {
    return rookAttacks(index64, occupied) | bishopAttacks(index64, occupied);
}

void initSliderAttacks();
void generateCaptures(TreeNode* node);
void generateMoves(TreeNode* node);
void orderQuietMoves(TreeNode* node);
Move nextCapture(TreeNode* node);
Move nextMove(TreeNode* node, Move* out);
int32_t findAttacker(int32_t square, const SideRecord* list, uint64_t occupied);
bool isAttacked(const TreeNode* node, int32_t square, uint64_t occupied);
int32_t findThreat(int32_t square, const PieceRecord* piece, uint64_t occupied, int32_t limit);
int32_t movesDiffer(const Move* a, const Move* b);
