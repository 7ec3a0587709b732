// Perft speed: nodes per second for the start position and Kiwipete.
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine/perft.h"
#include "engine/position.h"

int main() {
    initEngineTables(0);
    struct {
        const char* name;
        const char* fen;
        int depth;
    } runs[] = {
        {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", 6},
        {"kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", 5},
    };
    // Each run gets depth + 1 nodes, one per ply, all bound to mainBoard; the root position goes
    // into nodes[0] and perft takes the whole array.
    for (auto& run : runs) {
        std::vector<TreeNode> nodes(run.depth + 1);
        for (TreeNode& n : nodes) bindNode(&n, &mainBoard);
        GameRecord game;
        parseFenInto(&game, run.fen);
        setPositionFromFen(&nodes[0], &game);
        auto start = std::chrono::steady_clock::now();
        uint64_t count = perft(nodes.data(), run.depth);
        // Only the perft call is timed, and rate is count / s / 1e6; for example, 120,000,000
        // nodes in 2.0 s prints 60.0 Mnodes/s.
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("perft %-9s depth %d: %llu nodes in %.3f s, %.1f Mnodes/s\n", run.name, run.depth,
                    static_cast<unsigned long long>(count), s, count / s / 1e6);
    }
    return 0;
}
