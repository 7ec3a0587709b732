// Parallel search speed: time to a fixed depth and nodes per second with 1, 2, 4 and 8 threads
// over the positions of search_bench, each figure also as a ratio to one thread.
// Usage: parallel_bench [depth] [hash MB] [rounds] [thread counts, e.g. 1,2,4,8]
// Every search starts from a cleared table. With rounds > 1 each position is searched that many
// times per thread count and the median time is taken (parallel searches vary run to run).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/hash.h"
#include "engine/options.h"
#include "engine/parallel.h"
#include "engine/position.h"
#include "engine/think.h"

namespace {

// The positions of search_bench.
const char* const POSITIONS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -",
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ -",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
    "2rr3k/pp3pp1/1nnqbN1p/3pN3/2pP4/2P3Q1/PPB4P/R4RK1 w - -",
    "r1b2rk1/2q1b1pp/p2ppn2/1p6/3QP3/1BN1B3/PPP3PP/R4RK1 w - -",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
    "8/8/4kpp1/3p1b2/p6P/2B5/6P1/6K1 b - -",
};
constexpr int POSITION_COUNT = sizeof POSITIONS / sizeof POSITIONS[0];

int64_t lastNodes = 0;
int32_t lastScore = 0;

void benchReportPv(int32_t, int32_t, int32_t score, int32_t, int32_t, const Move*, int32_t) { lastScore = score; }
void benchReportNodes(int64_t nodes) { lastNodes = nodes; }

struct Run {
    double seconds;
    int64_t nodes;
    int32_t score;
};

Run searchOnce(const char* fen, int32_t depth) {
    EngineClearHash();
    if (EngineSetPosition(fen) != 0) {
        std::fprintf(stderr, "bad position %s\n", fen);
        std::exit(1);
    }
    EngineSetLimits(0, depth, 0, 0, 0);
    EngineResetStop();
    lastNodes = 0;
    auto start = std::chrono::steady_clock::now();
    EngineThink(1, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Run{seconds, lastNodes, lastScore};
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

    callbacks = HostCallbacks{};
    callbacks.reportPv = benchReportPv;
    callbacks.reportNodes = benchReportNodes;
    timerHook = armTimer;
    currentMoveHook = sendCurrentMove;
    pvHook = sendPv;
    tablebaseHook = queryTablebase;
    EngineOptions opts;
    EngineGetDefaultOptions(&opts);
    opts.threadCount = 1;
    EngineSetOptions(&opts);
    if (EngineStart(hashMb << 20, 0) == 0) {
        std::fprintf(stderr, "no transposition table\n");
        return 1;
    }
    std::printf("depth %d, %d MB, %d round(s) per position, %d processors, %d helper threads\n", depth, hashMb, rounds,
                processorCount, helperCount());

    const int counts = static_cast<int>(threadCounts.size());
    std::vector<std::vector<Run>> results(counts, std::vector<Run>(POSITION_COUNT));
    for (int c = 0; c < counts; ++c) {
        opts.threadCount = threadCounts[c];
        EngineSetOptions(&opts);
        std::printf("\n%d thread(s)\n", threadCounts[c]);
        for (int p = 0; p < POSITION_COUNT; ++p) {
            std::vector<Run> runs;
            for (int r = 0; r < rounds; ++r) runs.push_back(searchOnce(POSITIONS[p], depth));
            std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
            Run median = runs[runs.size() / 2];
            results[c][p] = median;
            const Run& one = results[0][p];
            std::printf("%10lld nodes %8.3f s %9.0f nps  score %6d  time x%5.2f  nps x%5.2f  %s\n",
                        static_cast<long long>(median.nodes), median.seconds,
                        median.seconds > 0 ? median.nodes / median.seconds : 0.0, median.score,
                        median.seconds > 0 ? one.seconds / median.seconds : 0.0,
                        one.nodes > 0 && median.seconds > 0 && one.seconds > 0
                            ? (median.nodes / median.seconds) / (one.nodes / one.seconds)
                            : 0.0,
                        POSITIONS[p]);
        }
    }

    // Ratios are to the first thread count given (one thread by default).
    std::printf("\nthreads  total time  time-to-depth speed-up  geometric mean  nodes per second  nps speed-up\n");
    double baseSeconds = 0, baseNps = 0;
    for (int c = 0; c < counts; ++c) {
        double seconds = 0, logSum = 0;
        int64_t nodes = 0;
        for (int p = 0; p < POSITION_COUNT; ++p) {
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
                    seconds > 0 ? baseSeconds / seconds : 0.0, std::exp(logSum / POSITION_COUNT), nps,
                    baseNps > 0 ? nps / baseNps : 0.0);
    }
    freeGlobalHash();
    return 0;
}
