/*
 * Runs fixed-depth searches through the engine interface and reports depth, score, best move, node
 * count and time. The engine's report callbacks write into one file-scope record while a search
 * runs. That record is reset before each think and copied out afterwards. startEngineForSearches
 * must run before searchToDepth so the callbacks are in place.
 */
#include "tools/lib/search_driver.h"

#include <chrono>

#include "engine/options.h"
#include "engine/think.h"

const char* const SEARCH_BENCH_POSITIONS[SEARCH_BENCH_POSITION_COUNT] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -",
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ -",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
    "2rr3k/pp3pp1/1nnqbN1p/3pN3/2pP4/2P3Q1/PPB4P/R4RK1 w - -",
    "r1b2rk1/2q1b1pp/p2ppn2/1p6/3QP3/1BN1B3/PPP3PP/R4RK1 w - -",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
    "8/8/4kpp1/3p1b2/p6P/2B5/6P1/6K1 b - -",
};

namespace {

// The figures of the search running now; the callbacks run on the searching thread.
DepthSearch running;

// Each report overwrites the last, so after the think the record holds the final report, with the
// first move of its line as the best move.
void keepPv(int32_t, int32_t depth, int32_t score, int32_t, int32_t, const Move* pv, int32_t) {
    running.depth = depth;
    running.score = score;
    running.best = pv[0];
}
void keepNodes(int64_t nodes) { running.nodes = nodes; }

}  // namespace

int32_t startEngineForSearches(int32_t hashBytes) {
    callbacks = HostCallbacks{};
    callbacks.reportPv = keepPv;
    callbacks.reportNodes = keepNodes;
    timerHook = armTimer;
    currentMoveHook = sendCurrentMove;
    pvHook = sendPv;
    tablebaseHook = queryTablebase;
    setSearchThreads(1);
    return EngineStart(hashBytes, 0);
}

void setSearchThreads(int32_t threads) {
    EngineOptions opts;
    EngineGetDefaultOptions(&opts);
    opts.threadCount = threads;
    EngineSetOptions(&opts);
}

// The hash is cleared first so each result does not depend on earlier searches; a rejected FEN
// returns false and leaves result untouched.
bool searchToDepth(const char* fen, int32_t depth, DepthSearch* result) {
    EngineClearHash();
    if (EngineSetPosition(fen) != 0) return false;
    EngineSetLimits(0, depth, 0, 0, 0);
    EngineResetStop();
    running = DepthSearch{};
    const auto start = std::chrono::steady_clock::now();
    EngineThink(1, 0);
    // The timed span covers only EngineThink.
    running.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *result = running;
    return true;
}
