// Time from "stop" to "bestmove": merrow runs repeated infinite searches over a pipe, each
// stopped after a random while, and the delay until its "bestmove" line is measured. A second
// series sends "stop" right after "go", before the search has a move (the stop is then held back
// until the first variation).
//
//   stop_latency [--runs N] [--threads T] [--hash MB] [--min-ms A] [--max-ms B] [--merrow PATH]
//
// merrow defaults to the one in the build directory above this program's.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/lib/uci_child.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void printFigures(const char* title, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("%-34s no samples\n", title);
        return;
    }
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("%-34s runs %3zu  median %7.2f ms  mean %7.2f ms  p90 %7.2f ms  worst %7.2f ms\n", title, ms.size(),
                percentile(ms, 0.5), sum / static_cast<double>(ms.size()), percentile(ms, 0.9),
                *std::max_element(ms.begin(), ms.end()));
}

const char* const POSITIONS[] = {
    "position startpos",
    "position startpos moves e2e4 e7e5 g1f3 b8c6 f1b5 a7a6",
    "position fen r1bq1rk1/pp2ppbp/2np1np1/8/3NP3/2N1BP2/PPPQ2PP/R3KB1R w KQ - 0 9",
    "position fen 8/5pk1/6p1/3R4/7P/5PK1/r5P1/8 b - - 0 40",
    "position fen r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 30, threads = 0, hashMb = 64, minMs = 100, maxMs = 1500;
    std::string merrow = defaultMerrowPath();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--runs") runs = std::atoi(argv[i + 1]);
        else if (a == "--threads") threads = std::atoi(argv[i + 1]);
        else if (a == "--hash") hashMb = std::atoi(argv[i + 1]);
        else if (a == "--min-ms") minMs = std::atoi(argv[i + 1]);
        else if (a == "--max-ms") maxMs = std::atoi(argv[i + 1]);
        else if (a == "--merrow") merrow = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (maxMs < minMs) maxMs = minMs;
    signal(SIGPIPE, SIG_IGN);

    UciChild e;
    if (!e.start(merrow)) {
        std::fprintf(stderr, "cannot start %s\n", merrow.c_str());
        return 1;
    }
    e.sendLine("uci");
    if (!e.waitFor("uciok", 10000)) {
        std::fprintf(stderr, "no uciok from %s\n", merrow.c_str());
        return 1;
    }
    e.sendLine("setoption name OwnBook value false");
    e.sendLine("setoption name Hash value " + std::to_string(hashMb));
    if (threads > 0) e.sendLine("setoption name Threads value " + std::to_string(threads));
    e.sendLine("isready");
    if (!e.waitFor("readyok", 30000)) return 1;

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> wait(minMs, maxMs);
    std::vector<double> afterSearch, atOnce;
    int lost = 0;
    for (int r = 0; r < runs; ++r) {
        e.sendLine(POSITIONS[r % (sizeof POSITIONS / sizeof POSITIONS[0])]);
        e.sendLine("go infinite");
        if (!e.waitFor("info score", 30000)) {
            ++lost;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(wait(random)));
        // Lines already written are not part of the delay.
        e.discardWaiting();
        auto t0 = Clock::now();
        e.sendLine("stop");
        if (!e.waitFor("bestmove", 30000)) {
            ++lost;
            continue;
        }
        afterSearch.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

        // The stop before the search has a move: held back until the first variation.
        e.sendLine("go infinite");
        auto t1 = Clock::now();
        e.sendLine("stop");
        if (!e.waitFor("bestmove", 30000)) {
            ++lost;
            continue;
        }
        atOnce.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
    e.sendLine("quit");
    e.finish(30);

    std::printf("stop latency of %s (threads %s, hash %d MB, stop after %d..%d ms)\n", merrow.c_str(),
                threads > 0 ? std::to_string(threads).c_str() : "default", hashMb, minMs, maxMs);
    printFigures("stop -> bestmove (running search)", afterSearch);
    printFigures("go + stop at once -> bestmove", atOnce);
    if (lost > 0) std::printf("searches without an answer: %d\n", lost);
    return lost > 0 ? 1 : 0;
}
