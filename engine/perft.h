// Legal moves, legality decided after the move is made: listing them and counting move paths.
#pragma once

#include <cstdint>

#include "engine/position.h"

// True when the side that just moved into child left its own king attacked.
bool moverKingAttacked(const TreeNode* child);
// Writes up to capacity legal moves of node's position (picker order) and returns how many it
// wrote; the board is changed during the walk and restored by each unmake.
int32_t collectLegalMoves(const TreeNode* node, Move* moves, int32_t capacity);
// Counts the legal move paths of the given depth from node; nodes must hold depth + 1 TreeNodes
// bound to node's board, the first being node itself. Castling rights follow the game rule.
uint64_t perft(TreeNode* nodes, int depth);
// Text of a move: from, to and a lower-case promotion letter.
void moveText(Move m, const TreeNode* node, char out[6]);
