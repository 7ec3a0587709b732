// Shared helpers of the tests: engine start-up and positions from FEN text.
#pragma once

#include <string>

#include "engine/position.h"

// Draws the keys and builds the attack tables and the main board once per process.
void initCoreOnce();
// Sets up node (bound to board) from FEN text; returns false when the text is rejected.
bool setupFen(TreeNode* node, SearchBoard* board, const char* fen);
std::string testDataPath(const std::string& name);
