// Parallel search speed: time to a fixed depth and nodes per second with 1, 2, 4 and 8 threads
// over the positions of search_bench, each figure also as a ratio to one thread.
// Usage: parallel_bench [depth] [hash MB] [rounds] [thread counts, e.g. 1,2,4,8]
// Every search starts from a cleared table. With rounds > 1 each position is searched that many
// times per thread count and the median time is taken (parallel searches vary run to run).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/parallel.h"
#include "engine/think.h"
#include "tools/lib/search_driver.h"

namespace {

DepthSearch searchOnce(const char* fen, int32_t depth) {
    DepthSearch search;
    if (!searchToDepth(fen, depth, &search)) {
        std::fprintf(stderr, "bad position %s\n", fen);
        std::exit(1);
    }
    return search;
}

}  // namespace

int main(int argc, char** argv) {
    int32_t depth = argc > 1 ? std::atoi(argv[1]) : 12;
    int32_t hashMb = argc > 2 ? std::atoi(argv[2]) : 64;
    int32_t rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    std::vector<int32_t> threadCounts = {1, 2, 4, 8};
    if (argc > 4) {
        threadCounts.clear();
        for (const char* p = argv[4]; *p != 0;) {
            char* end = nullptr;
            long n = std::strtol(p, &end, 10);
            if (end == p) break;
            threadCounts.push_back(static_cast<int32_t>(std::clamp<long>(n, 1, MAX_THREADS)));
            p = *end == ',' ? end + 1 : end;
        }
        if (threadCounts.empty()) threadCounts.push_back(1);
    }

    if (startEngineForSearches(hashMb << 20) == 0) {
        std::fprintf(stderr, "no transposition table\n");
        return 1;
    }
    std::printf("depth %d, %d MB, %d round(s) per position, %d processors, %d helper threads\n", depth, hashMb, rounds,
                processorCount, helperCount());

    const int counts = static_cast<int>(threadCounts.size());
    std::vector<std::vector<DepthSearch>> results(counts, std::vector<DepthSearch>(SEARCH_BENCH_POSITION_COUNT));
    for (int c = 0; c < counts; ++c) {
        setSearchThreads(threadCounts[c]);
        std::printf("\n%d thread(s)\n", threadCounts[c]);
        for (int p = 0; p < SEARCH_BENCH_POSITION_COUNT; ++p) {
            std::vector<DepthSearch> runs;
            for (int r = 0; r < rounds; ++r) runs.push_back(searchOnce(SEARCH_BENCH_POSITIONS[p], depth));
            std::sort(runs.begin(), runs.end(), [](const DepthSearch& a, const DepthSearch& b) { return a.seconds < b.seconds; });
            DepthSearch median = runs[runs.size() / 2];
            results[c][p] = median;
            const DepthSearch& one = results[0][p];
            std::printf("%10lld nodes %8.3f s %9.0f nps  score %6d  time x%5.2f  nps x%5.2f  %s\n",
                        static_cast<long long>(median.nodes), median.seconds,
                        median.seconds > 0 ? median.nodes / median.seconds : 0.0, median.score,
                        median.seconds > 0 ? one.seconds / median.seconds : 0.0,
                        one.nodes > 0 && median.seconds > 0 && one.seconds > 0
                            ? (median.nodes / median.seconds) / (one.nodes / one.seconds)
                            : 0.0,
                        SEARCH_BENCH_POSITIONS[p]);
        }
    }

    // Ratios are to the first thread count given (one thread by default).
    std::printf("\nthreads  total time  time-to-depth speed-up  geometric mean  nodes per second  nps speed-up\n");
    double baseSeconds = 0, baseNps = 0;
    for (int c = 0; c < counts; ++c) {
        double seconds = 0, logSum = 0;
        int64_t nodes = 0;
        for (int p = 0; p < SEARCH_BENCH_POSITION_COUNT; ++p) {
            seconds += results[c][p].seconds;
            nodes += results[c][p].nodes;
            if (results[c][p].seconds > 0 && results[0][p].seconds > 0)
                logSum += std::log(results[0][p].seconds / results[c][p].seconds);
        }
        double nps = seconds > 0 ? nodes / seconds : 0;
        if (c == 0) {
            baseSeconds = seconds;
            baseNps = nps;
        }
        std::printf("%7d  %9.3f s  %22.2f  %14.2f  %16.0f  %12.2f\n", threadCounts[c], seconds,
                    seconds > 0 ? baseSeconds / seconds : 0.0, std::exp(logSum / SEARCH_BENCH_POSITION_COUNT), nps,
                    baseNps > 0 ? nps / baseNps : 0.0);
    }
    freeGlobalHash();
    return 0;
}
