// Making and unmaking moves with the incremental key and score.
#pragma once

#include <cstdint>

#include "engine/position.h"

extern const int8_t stepOf[239];  // indexed by difference + 0x77

void makeMove(TreeNode* parent, Move move, TreeNode* child);
void updateKeyForMove(TreeNode* child);
void unmakeMove(TreeNode* child);
void makeNullMove(TreeNode* parent, TreeNode* child);
int32_t isValueSettled(const TreeNode* node);
int32_t isSpecialMove(const TreeNode* node);
int32_t updateRookValue(PieceRecord* rook);
void updateCastlingRights(TreeNode* node);
