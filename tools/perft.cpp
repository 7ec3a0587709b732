// perft FEN DEPTH [--divide]: counts legal move paths, legality decided after the move is made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "engine/position.h"

// Counts leaf paths of the move tree from a FEN or the start position, optionally split per root
// move, and prints the total, with timing on stderr.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: perft FEN DEPTH [--divide]\n");
        return 2;
    }
    // The literal "startpos" becomes a null FEN for parseFen.
    const char* fen = std::strcmp(argv[1], "startpos") == 0 ? nullptr : argv[1];
    int depth = std::atoi(argv[2]);
    bool divide = argc > 3 && std::strcmp(argv[3], "--divide") == 0;
    if (depth < 0 || depth > 20) {
        std::fprintf(stderr, "depth out of range\n");
        return 2;
    }
    initEngineTables(0);
    // One node per ply plus a spare; depth 5 gives seven nodes, each bound to the shared board.
    std::vector<TreeNode> nodes(depth + 2);
    for (TreeNode& n : nodes) bindNode(&n, &mainBoard);
    if (parseFen(fen) != 0 || setPositionFromFen(&nodes[0], &gameRecord) != 0) {
        std::fprintf(stderr, "bad FEN\n");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    if (divide && depth > 0) {
        TreeNode* root = &nodes[0];
        resetMoveList(root);
        Move m;
        while (nextMove(root, &m) != NO_MOVE) {
            makeMove(root, m, &nodes[1]);
            // Moves are made first and dropped if the mover's king is then attacked; only kept
            // moves get their key and castling rights updated before counting depth minus one
            // below.
            if (!moverKingAttacked(&nodes[1])) {
                updateKeyForMove(&nodes[1]);
                updateCastlingRights(&nodes[1]);
                uint64_t n = perft(&nodes[1], depth - 1);
                char text[6];
                // The move is unmade before moveText renders it from the root.
                unmakeMove(&nodes[1]);
                moveText(m, root, text);
                std::printf("%s: %llu\n", text, static_cast<unsigned long long>(n));
                total += n;
            } else {
                unmakeMove(&nodes[1]);
            }
        }
    } else {
        // Without --divide, or at depth 0, perft counts from the root.
        total = perft(nodes.data(), depth);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("nodes %llu\n", static_cast<unsigned long long>(total));
    // A zero elapsed time reports a rate of 0.
    std::fprintf(stderr, "time %.3f s, %.0f nodes/s\n", seconds, seconds > 0 ? total / seconds : 0.0);
    return 0;
}
