// evaldump FEN: prepares the position as a think prepares its root (the side to move is the
// root side, rescaled weights) and prints the score, the path, the kind values and the twelve
// piece-square tables as 8x8 grids, rank 8 at the top.
#include <cstdio>
#include <cstring>

#include "engine/options.h"
#include "engine/position.h"
#include "engine/prepare.h"

namespace {

const char* const TABLE_NAMES[12] = {"white king", "white queen", "white rook", "white bishop",
                                     "white knight", "white pawn", "black king", "black queen",
                                     "black rook", "black bishop", "black knight", "black pawn"};

void printGrid(const char* title, const int16_t* table) {
    std::printf("%s\n", title);
    for (int32_t rank = 7; rank >= 0; --rank) {
        std::printf("%d", rank + 1);
        for (int32_t file = 0; file < 8; ++file) std::printf(" %6d", table[16 * rank + file]);
        std::printf("\n");
    }
    std::printf(" ");
    for (int32_t file = 0; file < 8; ++file) std::printf("      %c", 'a' + file);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: evaldump FEN\n");
        return 2;
    }
    const char* fen = std::strcmp(argv[1], "startpos") == 0 ? nullptr : argv[1];
    initEngineTables(0);
    if (parseFen(fen) != 0 || setPositionFromFen(&gameNode, &gameRecord) != 0) {
        std::fprintf(stderr, "bad FEN\n");
        return 1;
    }
    // The root as the think driver leaves it before its preparation.
    TreeNode* root = &gameNode;
    rootSide = root->side;
    root->parent = nullptr;
    root->matedScore = -9998;
    root->status = (root->status & ~FIFTY_MOVE_PULL) | WHITE_FULL_CAPTURE | BLACK_FULL_CAPTURE;
    resetMoveList(root);
    prepareEval(root, 1);

    SearchBoard* board = root->pg;
    bool middlegame = board->nonPawnMaterial > endgameMaterialLimit;
    std::printf("score %d path %s\n", root->score, middlegame ? "middlegame" : "endgame");
    std::printf("kinds");
    for (int32_t code = 0; code < 13; ++code) {
        if (code == EMPTY_CODE) continue;
        std::printf(" %c=%d", static_cast<char>(board->kinds[code].letter), board->kinds[code].value);
    }
    std::printf("\n");
    for (int32_t i = 0; i < 12; ++i) printGrid(TABLE_NAMES[i], board->preparedTables.squareTables[i]);
    return 0;
}
