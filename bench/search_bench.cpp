// Search speed on one thread: nodes per second and time to a fixed depth over a fixed set of
// positions. Usage: search_bench [depth] [hash MB]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/hash.h"
#include "engine/options.h"
#include "engine/position.h"
#include "engine/think.h"

namespace {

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

int64_t lastNodes = 0;
int32_t lastDepth = 0, lastScore = 0;

void benchReportPv(int32_t, int32_t depth, int32_t score, int32_t, int32_t, const Move*, int32_t) {
    lastDepth = depth;
    lastScore = score;
}
void benchReportNodes(int64_t nodes) { lastNodes = nodes; }

}  // namespace

int main(int argc, char** argv) {
    int32_t depth = argc > 1 ? std::atoi(argv[1]) : 12;
    int32_t hashMb = argc > 2 ? std::atoi(argv[2]) : 64;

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

    std::printf("depth %d, one thread, %d MB\n", depth, hashMb);
    int64_t totalNodes = 0;
    double totalSeconds = 0;
    for (const char* fen : POSITIONS) {
        EngineClearHash();
        if (EngineSetPosition(fen) != 0) {
            std::fprintf(stderr, "bad position %s\n", fen);
            return 1;
        }
        EngineSetLimits(0, depth, 0, 0, 0);
        EngineResetStop();
        lastNodes = 0;
        auto start = std::chrono::steady_clock::now();
        EngineThink(1, 0);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        totalNodes += lastNodes;
        totalSeconds += seconds;
        std::printf("%10lld nodes %8.3f s %9.0f nps  score %6d  %s\n", static_cast<long long>(lastNodes), seconds,
                    seconds > 0 ? lastNodes / seconds : 0.0, lastScore, fen);
    }
    std::printf("total %lld nodes in %.3f s: %.0f nodes per second\n", static_cast<long long>(totalNodes), totalSeconds,
                totalSeconds > 0 ? totalNodes / totalSeconds : 0.0);
    freeGlobalHash();
    return 0;
}
