// Search speed on one thread: nodes per second and time to a fixed depth over a fixed set of
// positions. Usage: search_bench [depth] [hash MB]
#include <cstdio>
#include <cstdlib>

#include "engine/think.h"
#include "tools/lib/search_driver.h"

int main(int argc, char** argv) {
    int32_t depth = argc > 1 ? std::atoi(argv[1]) : 12;
    int32_t hashMb = argc > 2 ? std::atoi(argv[2]) : 64;

    if (startEngineForSearches(hashMb << 20) == 0) {
        std::fprintf(stderr, "no transposition table\n");
        return 1;
    }

    std::printf("depth %d, one thread, %d MB\n", depth, hashMb);
    int64_t totalNodes = 0;
    double totalSeconds = 0;
    for (const char* fen : SEARCH_BENCH_POSITIONS) {
        DepthSearch run;
        if (!searchToDepth(fen, depth, &run)) {
            std::fprintf(stderr, "bad position %s\n", fen);
            return 1;
        }
        totalNodes += run.nodes;
        totalSeconds += run.seconds;
        std::printf("%10lld nodes %8.3f s %9.0f nps  score %6d  %s\n", static_cast<long long>(run.nodes), run.seconds,
                    run.seconds > 0 ? run.nodes / run.seconds : 0.0, run.score, fen);
    }
    std::printf("total %lld nodes in %.3f s: %.0f nodes per second\n", static_cast<long long>(totalNodes), totalSeconds,
                totalSeconds > 0 ? totalNodes / totalSeconds : 0.0);
    freeGlobalHash();
    return 0;
}
