// The engine module's position for tests of the host's "position" command that stand in for the
// module: a second position of the same core code on a board of its own, set up and moved as the
// module does, so that it can be compared with the host's after every command. Header only: the
// libFuzzer target (tests/fuzz/fuzz_position.cpp) is built outside CMake.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/hash.h"
#include "engine/makemove.h"
#include "engine/position.h"

namespace fakeEngine {

inline SearchBoard board;
inline TreeNode node;

inline void init() {
    initSearchBoard(&board);
    bindNode(&node, &board);
}

// The module's setPosition entry: 0, or -1 when the FEN is rejected.
inline int32_t setPosition(const char* fen) {
    // The set-up also writes globals of the core that belong to the host here: keep them.
    int32_t savedMovesPlayed = movesPlayed, savedRootSide = rootSide, savedKeyCount = gameKeyCount;
    int64_t savedKeys[GAME_KEY_HISTORY_SIZE];
    std::memcpy(savedKeys, gameKeyHistory, sizeof savedKeys);
    GameRecord game;
    int32_t r = parseFenInto(&game, fen);
    if (r == 0) r = setPositionFromFen(&node, &game);
    movesPlayed = savedMovesPlayed;
    rootSide = savedRootSide;
    gameKeyCount = savedKeyCount;
    std::memcpy(gameKeyHistory, savedKeys, sizeof savedKeys);
    return r == 0 ? 0 : -1;
}

// The module's playMove entry (the promotion letter plays no part here); 0.
inline int32_t playMove(Move move, char) {
    TreeNode child;
    bindNode(&child, &board);
    makeMove(&node, move, &child);
    updateKeyForMove(&child);
    updateCastlingRights(&child);
    copyNodeState(&node, &child);
    node.parent = nullptr;
    return 0;
}

}  // namespace fakeEngine
