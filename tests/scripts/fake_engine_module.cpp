// A scripted stand-in for the engine module, built by uci_host_threads.sh: it lets the host's
// protocol handling be tested with exact, repeatable reports (scores, mate scores, MultiPV
// lines, reports from two threads at once, slow first variations).
//
// It logs every entry call that carries arguments on standard error ("fake: ..."), never on
// standard output. Environment:
//   FAKE_SCORE       score of the first line (default 25); line k reports FAKE_SCORE - 10k
//   FAKE_TWO_THREADS when set, each depth's first line is reported by two threads at once
//   FAKE_FIRST_PV_MS delay before the first variation of a search (default 0)
//   FAKE_NO_PV       when set, the search reports no variation at all
//   FAKE_LINES       lines found per depth when fewer than MultiPV asks (a shallow search)
//   FAKE_PV          the first line's moves as text ("a7a8n b2b1r"), promotions encoded as the
//                    engine encodes them (rook, bishop, knight one, two, three rows beyond)
//   FAKE_SCORE_STEP  added to every score once per depth (default 0), so a line tells its depth
//   FAKE_NO_STAGE    depths open without the report of a new stage (as the engine's below depth
//                    12 do): the first line of a depth is the first sign of it
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "interface/engine_interface.h"

extern "C" __attribute__((visibility("default"))) void EngineInit(HostCallbacks* host, EngineEntries* entries);

namespace {

HostCallbacks callbacks;
std::atomic<int32_t> stopFlag{0};
std::atomic<int32_t> waiting{0};
std::atomic<int32_t> pendingPonderHit{0};
TimeLimits limits;
std::mutex logLock;

constexpr Move NO_MOVE_CODE = 0x0c0c;

Move moveOf(const char* text) {
    int from = (text[0] - 'a') + 16 * (text[1] - '1');
    int to = (text[2] - 'a') + 16 * (text[3] - '1');
    return static_cast<Move>(from | (to << 8));
}

// Distinct first moves of the start position, each with a reply.
const char* const LINES[][3] = {
    {"e2e4", "e7e5", "g1f3"}, {"d2d4", "d7d5", "c2c4"}, {"g1f3", "g8f6", "c2c4"}, {"c2c4", "e7e5", "b1c3"},
    {"b1c3", "d7d5", "e2e4"}, {"e2e3", "e7e5", "d2d4"}, {"d2d3", "d7d5", "e2e4"}, {"g2g3", "g8f6", "f1g2"},
    {"b2b3", "e7e5", "c1b2"}, {"f2f4", "d7d5", "g1f3"}, {"a2a3", "e7e5", "e2e4"}, {"h2h3", "e7e5", "e2e4"},
};
constexpr int LINE_COUNT = sizeof LINES / sizeof LINES[0];

void logCall(const char* format, int a, int b, int c, int d, int e) {
    std::lock_guard<std::mutex> guard(logLock);
    std::fprintf(stderr, "fake: ");
    std::fprintf(stderr, format, a, b, c, d, e);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

int envNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A move text with an optional promotion letter, encoded the engine's way.
Move promotionMoveOf(const char* text) {
    Move m = moveOf(text);
    int to = m >> 8;
    int shift = text[4] == 'r' ? 0x10 : text[4] == 'b' ? 0x20 : text[4] == 'n' ? 0x30 : 0;
    if (to >= 0x70) to += shift;
    else if (to < 0x10) to -= shift;
    return static_cast<Move>((m & 0xff) | ((to & 0xff) << 8));
}

void reportLine(int line, int depth, int score, int elapsed, int64_t nodes) {
    Move pv[20];
    const char* given = std::getenv("FAKE_PV");
    if (line == 0 && given) {
        int n = 0;
        for (const char* p = given; *p && n < 19;) {
            pv[n++] = promotionMoveOf(p);
            while (*p && *p != ' ') ++p;
            while (*p == ' ') ++p;
        }
        pv[n] = NO_MOVE_CODE;
    } else {
        const char* const* texts = LINES[line % LINE_COUNT];
        for (int i = 0; i < 3; ++i) pv[i] = moveOf(texts[i]);
        pv[3] = NO_MOVE_CODE;
    }
    callbacks.reportNodes(nodes);
    callbacks.reportPv(line, depth, score, elapsed, 2000, pv, 0);
}

void setOptions(const EngineOptions* o) { logCall("setOptions threads %d contempt %d maxDepth %d", o->threadCount, o->contemptScore, o->maxDepth, 0, 0); }
void getDefaultOptions(EngineOptions* out) {
    std::memset(out, 0, sizeof *out);
    out->minRootScore = -9999;
    out->maxDepth = 60;
}
void clearHash() { logCall("clearHash", 0, 0, 0, 0, 0); }
int32_t start(int32_t hashBytes, int32_t tbLimit) {
    logCall("start %d %d", hashBytes, tbLimit, 0, 0, 0);
    return hashBytes;
}
void freeHash() {}
int32_t setPosition(const char*) { return 0; }
int32_t playMove(Move move, char) {
    logCall("playMove %d %d", move & 0xff, move >> 8, 0, 0, 0);
    return 0;
}
void setLimits(int32_t type, int32_t time, int32_t moves, int32_t increment, int32_t perPeriod) {
    limits = TimeLimits{type, time, moves, increment, perPeriod};
    logCall("setLimits %d %d %d %d %d", type, time, moves, increment, perPeriod);
}
void setMovesPlayed(int32_t) {}
void resetStop() {
    stopFlag = 0;
    pendingPonderHit = 0;
}

void think(int32_t multiPv, int32_t mode) {
    logCall("think %d %d", multiPv, mode, 0, 0, 0);
    auto begin = std::chrono::steady_clock::now();
    auto elapsed = [begin] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
    };
    waiting = mode != 0 && !pendingPonderHit ? 1 : 0;
    if (!waiting) {
        // A move time as given; a clock's share, but never long: searches end quickly here.
        int ms = 0;
        if (limits.type == 4) ms = limits.time > 0 ? limits.time : 1;
        else if (limits.type != 0) ms = limits.time > 0 ? static_cast<int>(std::min<int64_t>(limits.time * int64_t{1000} / 30, 200)) : 20;
        if (ms > 0) callbacks.setTimer(ms);
    }
    const int score = envNumber("FAKE_SCORE", 25);
    const bool twoThreads = std::getenv("FAKE_TWO_THREADS") != nullptr;
    const bool noPv = std::getenv("FAKE_NO_PV") != nullptr;
    const int firstDelay = envNumber("FAKE_FIRST_PV_MS", 0);
    const int scoreStep = envNumber("FAKE_SCORE_STEP", 0);
    const bool stages = std::getenv("FAKE_NO_STAGE") == nullptr;
    const int found = std::min<int>(multiPv, envNumber("FAKE_LINES", multiPv));
    // The delay ends early on a stop, as a search that has not reported yet would.
    for (int waited = 0; waited < firstDelay && !stopFlag; waited += 2) sleepMs(2);
    int64_t nodes = 0;
    for (int depth = 1; !stopFlag; ++depth) {
        if (depth >= 2 && stages) callbacks.reportCurrentMove(depth, NO_MOVE_CODE, 0);
        const int depthScore = score + scoreStep * depth;
        if (!noPv) {
            for (int k = 0; k < multiPv; ++k) callbacks.reportCurrentMove(depth, moveOf(LINES[k % LINE_COUNT][0]), 0);
            nodes += 1000;
            if (twoThreads) {
                // Two threads report the first line at once, as searchers of different root
                // moves do when each finds a new best move.
                std::thread other([&] { reportLine(0, depth, depthScore, elapsed(), nodes); });
                reportLine(0, depth, depthScore, elapsed(), nodes);
                other.join();
            } else {
                reportLine(0, depth, depthScore, elapsed(), nodes);
            }
            for (int k = 1; k < found; ++k) reportLine(k, depth, depthScore - 10 * k, elapsed(), nodes);
        }
        if (limits.type == 0 && depth >= limits.time && !waiting) break;
        sleepMs(2);
    }
    while (waiting && !stopFlag) sleepMs(2);
    callbacks.setTimer(0);
    waiting = 0;
}

void ponderHit() {
    if (!waiting) {
        pendingPonderHit = 1;
        return;
    }
    waiting = 0;
    callbacks.setTimer(30);
}
void stop() {
    stopFlag = 1;
    waiting = 0;
}
void timerExpired() { stopFlag = 1; }

}  // namespace

void EngineInit(HostCallbacks* host, EngineEntries* entries) {
    callbacks = *host;
    entries->setOptions = setOptions;
    entries->getDefaultOptions = getDefaultOptions;
    entries->clearHash = clearHash;
    entries->start = start;
    entries->freeHash = freeHash;
    entries->setPosition = setPosition;
    entries->playMove = playMove;
    entries->setLimits = setLimits;
    entries->setMovesPlayed = setMovesPlayed;
    entries->resetStop = resetStop;
    entries->think = think;
    entries->ponderHit = ponderHit;
    entries->stop = stop;
    entries->timerExpired = timerExpired;
}
