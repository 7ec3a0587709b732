// libFuzzer target: FEN set-up. Any text is parsed; an accepted position must survive listing
// its legal moves and making and unmaking each of them (and each reply), with the board and the
// key back as they were. Built and run by tests/scripts/libfuzzer_long.sh.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/makemove.h"
#include "engine/perft.h"
#include "engine/position.h"

namespace {

// Pieces and side to move, for comparing a board before and after.
std::string boardOf(const TreeNode* node) {
    std::string s;
    for (int32_t sq = 0; sq < 128; ++sq)
        if (onBoard(sq)) s += static_cast<char>(cellAt(node->pg, sq)->code);
    s += node->side > 0 ? 'w' : 'b';
    return s;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (initEngineTables(0), true);
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    GameRecord game;
    if (parseFenInto(&game, text.c_str()) != 0) return 0;
    static TreeNode nodes[3];
    for (TreeNode& n : nodes) bindNode(&n, &mainBoard);
    if (setPositionFromFen(&nodes[0], &game) != 0) return 0;

    const std::string before = boardOf(&nodes[0]);
    const uint64_t key = nodes[0].key;
    Move legal[MOVE_LIST_SIZE];
    const int32_t n = collectLegalMoves(&nodes[0], legal, MOVE_LIST_SIZE);
    check(n >= 0 && n <= MOVE_LIST_SIZE);
    for (int32_t i = 0; i < n; ++i) {
        makeMove(&nodes[0], legal[i], &nodes[1]);
        updateKeyForMove(&nodes[1]);
        updateCastlingRights(&nodes[1]);
        Move replies[MOVE_LIST_SIZE];
        const int32_t r = collectLegalMoves(&nodes[1], replies, MOVE_LIST_SIZE);
        for (int32_t j = 0; j < r && j < 8; ++j) {
            makeMove(&nodes[1], replies[j], &nodes[2]);
            unmakeMove(&nodes[2]);
        }
        unmakeMove(&nodes[1]);
        check(boardOf(&nodes[0]) == before);
        check(nodes[0].key == key);
    }
    // The same moves again (their order may differ: captures are ordered by piece values that
    // the first moves made bring up to date).
    Move again[MOVE_LIST_SIZE];
    check(collectLegalMoves(&nodes[0], again, MOVE_LIST_SIZE) == n);
    std::sort(legal, legal + n);
    std::sort(again, again + n);
    check(std::equal(legal, legal + n, again));
    return 0;
}
