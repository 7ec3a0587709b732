// Prints results that must not depend on the build: node count, score and best move of fixed-
// depth searches on one thread (the search is then deterministic), perft counts, and digests of
// the time allocation over extreme inputs. tests/scripts/builds_agree.sh runs it in the x86-64
// and the i386 build and compares the two outputs line by line.
//   build_compare [depth]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/hash.h"
#include "engine/perft.h"
#include "engine/position.h"
#include "engine/think.h"
#include "tools/lib/search_driver.h"

namespace {

// Openings, middlegames with tactics, endgames with passed pawns and promotions.
const char* const SEARCH_POSITIONS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -",
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ -",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
    "2rr3k/pp3pp1/1nnqbN1p/3pN3/2pP4/2P3Q1/PPB4P/R4RK1 w - -",
    "r1b2rk1/2q1b1pp/p2ppn2/1p6/3QP3/1BN1B3/PPP3PP/R4RK1 w - -",
    "5rk1/1ppb3p/p1pb4/6q1/3P1p1r/2P1R2P/PP1BQ1P1/5RKN w - -",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
    "8/8/4kpp1/3p1b2/p6P/2B5/6P1/6K1 b - -",
    "8/P6k/8/8/8/8/6p1/K7 w - -",
    "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - -",
};

struct PerftRun {
    const char* fen;
    int depth;
};
const PerftRun PERFT_RUNS[] = {
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", 4},
    {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", 3},
    {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -", 5},
    {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -", 4},
};

// FNV-1a over 32-bit values.
void mix(uint64_t* h, int32_t v) {
    for (int i = 0; i < 4; ++i) {
        *h ^= (static_cast<uint32_t>(v) >> (8 * i)) & 0xff;
        *h *= 0x100000001b3ull;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int32_t depth = argc > 1 ? std::atoi(argv[1]) : 7;

    // ---- fixed-depth searches ----
    if (startEngineForSearches(16 << 20) != (16 << 20)) {
        std::fprintf(stderr, "no 16 MB transposition table\n");
        return 1;
    }
    for (const char* fen : SEARCH_POSITIONS) {
        DepthSearch run;
        if (!searchToDepth(fen, depth, &run)) {
            std::fprintf(stderr, "bad position %s\n", fen);
            return 1;
        }
        std::printf("search depth %d nodes %" PRId64 " score %d best %04x  %s\n", run.depth, run.nodes, run.score,
                    run.best, fen);
    }
    freeGlobalHash();

    // ---- perft ----
    for (const PerftRun& run : PERFT_RUNS) {
        std::vector<TreeNode> nodes(run.depth + 1);
        for (TreeNode& n : nodes) bindNode(&n, &mainBoard);
        GameRecord game;
        if (parseFenInto(&game, run.fen) != 0 || setPositionFromFen(&nodes[0], &game) != 0) {
            std::fprintf(stderr, "bad position %s\n", run.fen);
            return 1;
        }
        std::printf("perft %d %" PRIu64 "  %s\n", run.depth, perft(nodes.data(), run.depth), run.fen);
    }

    // ---- time allocation over extreme inputs, one digest per limit type ----
    const int32_t values[] = {INT32_MIN, -1000000, -1, 0, 1, 7, 40, 1000, 1000000, INT32_MAX};
    for (int32_t type = -1; type <= 7; ++type) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (int32_t time : values)
            for (int32_t moves : values)
                for (int32_t increment : values)
                    for (int32_t played : {INT32_MIN, 0, 1, 30, 31, 45, 1000, INT32_MAX})
                        for (int32_t used : {INT32_MIN, 0, 123456, INT32_MAX}) {
                            timeLimits = {type, time, moves, increment, moves == INT32_MIN ? 3 : moves / 3};
                            movesPlayed = played;
                            allocateTime(used);
                            mix(&h, firstLimitMs);
                            mix(&h, secondLimitMs);
                            mix(&h, targetTimeMs);
                        }
        std::printf("time type %d digest %016" PRIx64 "\n", type, h);
    }
    return 0;
}
