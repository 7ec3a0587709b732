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
    uint64_t magic;
    int32_t bits;
    int32_t offset;
};
extern SliderMagic rookMagics[64];
extern SliderMagic bishopMagics[64];

// The whole index computation of each slider lives here (one masked multiply and shift).
inline uint64_t rookAttacks(int32_t index64, uint64_t occupied) {
    const SliderMagic& m = rookMagics[index64];
    return rookAtts[m.offset + static_cast<int32_t>(((occupied & m.mask) * m.magic) >> (64 - m.bits))];
}
inline uint64_t bishopAttacks(int32_t index64, uint64_t occupied) {
    const SliderMagic& m = bishopMagics[index64];
    return bishopAtts[m.offset + static_cast<int32_t>(((occupied & m.mask) * m.magic) >> (64 - m.bits))];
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
