// Move generation speed without make/unmake: every move of a few positions through the staged
// picker (captures sorted, quiet moves piece by piece or sorted at once), and the attack test.
#include <chrono>
#include <cstdio>

#include "engine/bitboard.h"
#include "engine/position.h"

namespace {

const char* const FENS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
    "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - -",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
};

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    initEngineTables(0);
    // The node has static storage, so it starts zero-initialised before bindNode attaches it to
    // mainBoard, and every position below reuses it.
    static TreeNode node;
    bindNode(&node, &mainBoard);
    const int rounds = 200000;
    // Two passes over all positions, first with ORDER_ALL_QUIET clear and then set; moves and
    // total restart for each pass, so each printed line stands alone.
    for (int32_t flags : {0, ORDER_ALL_QUIET}) {
        uint64_t moves = 0;
        double total = 0;
        for (const char* fen : FENS) {
            GameRecord game;
            parseFenInto(&game, fen);
            setPositionFromFen(&node, &game);
            auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < rounds; ++r) {
                // The picker is reset on every round so that each round walks the full move list
                // of the position again.
                resetMoveList(&node);
                // Only the ORDER_ALL_QUIET bit is replaced; the other bits of searchFlags are kept
                // as they are.
                node.searchFlags = (node.searchFlags & ~ORDER_ALL_QUIET) | flags;
                Move m;
                while (nextMove(&node, &m) != NO_MOVE) ++moves;
            }
            // Only the picking loop is timed; parsing the FEN and setting up the position are
            // outside it.
            total += seconds(start);
        }
        // Per-move cost is total * 1e9 / moves; for example, 2.0 s over 1,000,000,000 moves prints
        // 2.0 ns per move.
        std::printf("picker%-16s %llu moves in %.3f s, %.1f ns per move\n", flags ? " (sorted quiet)" : "",
                    static_cast<unsigned long long>(moves), total, total * 1e9 / static_cast<double>(moves));
    }
    uint64_t found = 0, calls = 0;
    double total = 0;
    for (const char* fen : FENS) {
        GameRecord game;
        parseFenInto(&game, fen);
        setPositionFromFen(&node, &game);
        auto start = std::chrono::steady_clock::now();
        // rounds / 20 gives 10,000 sweeps per position; with 64 squares each, that is 2,560,000
        // calls over the four positions.
        for (int r = 0; r < rounds / 20; ++r)
            for (int32_t sq = 0; sq < 128; ++sq) {
                // Indices with bit 3 or bit 7 set fail the 0x88 test, which leaves exactly 64 of
                // the 128 values, one per board square.
                if (sq & 0x88) continue;
                // On odd rounds bit 0 of the occupancy is flipped, so consecutive sweeps pass two
                // different occupancies; found counts the calls that return something other than
                // NO_SQUARE.
                found += findAttacker(sq, node.sideRecord->other, node.occupied ^ static_cast<uint64_t>(r & 1)) !=
                         NO_SQUARE;
                ++calls;
            }
        total += seconds(start);
    }
    std::printf("findAttacker %llu calls in %.3f s, %.1f ns per call (%llu attacked)\n",
                static_cast<unsigned long long>(calls), total, total * 1e9 / static_cast<double>(calls),
                static_cast<unsigned long long>(found));
    return 0;
}
