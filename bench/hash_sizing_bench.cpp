// Time from "setoption name Hash value N" to "readyok", and from "ucinewgame" to "readyok" with
// each size, through the real merrow and, in the same run and interleaved with it, Debian's
// stockfish: once with its own defaults and once with as many threads as merrow uses (it
// clears its table with its threads). Before each "ucinewgame" every engine searches a little,
// so that the table it clears has been used.
//
//   hash_sizing_bench [--rounds R] [--sizes 64,256,1024,2048] [--merrow PATH]
//                     [--stockfish PATH|none] [--threads T]
//
// merrow defaults to the one in the build directory above this program's, stockfish to
// /usr/games/stockfish (tools/install-test-deps.sh installs it). Lines an engine prints between
// the command and "readyok" (such as "Hash size was reduced") are shown.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/lib/uci_child.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Engine {
    std::string name;
    std::string path;
    std::vector<std::string> setup;  // option lines sent before the first "isready"
    std::unique_ptr<UciChild> child = std::make_unique<UciChild>();
    // Milliseconds per size: setoption -> readyok, ucinewgame -> readyok.
    std::vector<std::vector<double>> sizing, clearing;
};

void sendLine(Engine* e, const std::string& text) { e->child->sendLine(text); }

// Waits for a line starting with prefix; with show, "info string" lines on the way are shown.
bool waitFor(Engine* e, const char* prefix, int timeoutMs, bool show = true) {
    std::string line;
    while (e->child->readLine(&line, timeoutMs)) {
        if (line.compare(0, std::strlen(prefix), prefix) == 0) return true;
        if (show && line.compare(0, 11, "info string") == 0)
            std::printf("  [%s] %s\n", e->name.c_str(), line.c_str());
    }
    return false;
}

// Milliseconds from sending the lines to "readyok"; negative when none came.
double timeToReady(Engine* e, const std::vector<std::string>& lines) {
    e->child->discardWaiting();
    auto t0 = Clock::now();
    for (const std::string& line : lines) sendLine(e, line);
    sendLine(e, "isready");
    if (!waitFor(e, "readyok", 120000)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool searchALittle(Engine* e) {
    sendLine(e, "position startpos moves e2e4 e7e5 g1f3 b8c6");
    sendLine(e, "go depth 9");
    return waitFor(e, "bestmove", 120000, false);
}

void stopEngine(Engine* e) {
    sendLine(e, "quit");
    e->child->finish(5);
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<int> parseSizes(const char* text) {
    std::vector<int> sizes;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        if (v > 0) sizes.push_back(static_cast<int>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return sizes;
}

std::string cell(double ms) {
    char text[32];
    if (ms < 0) std::snprintf(text, sizeof text, "%10s", "-");
    else std::snprintf(text, sizeof text, "%8.0f ms", ms);
    return text;
}

void printTable(const char* title, const std::vector<Engine>& engines, const std::vector<int>& sizes,
                std::vector<std::vector<double>> Engine::*figures, bool medians) {
    std::printf("%-16s", title);
    for (const Engine& e : engines) std::printf(" %14s", e.name.c_str());
    std::printf("\n");
    for (size_t s = 0; s < sizes.size(); ++s) {
        std::printf("%10d MB   ", sizes[s]);
        for (const Engine& e : engines) {
            const std::vector<double>& v = (e.*figures)[s];
            std::printf(" %14s", cell(medians ? median(v) : (v.empty() ? -1 : v.back())).c_str());
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3, threads = 0;
    std::vector<int> sizes = {64, 256, 1024, 2048};
    std::string merrow = defaultMerrowPath(), stockfish = "/usr/games/stockfish";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--sizes") sizes = parseSizes(argv[i + 1]);
        else if (a == "--merrow") merrow = argv[i + 1];
        else if (a == "--stockfish") stockfish = argv[i + 1];
        else if (a == "--threads") threads = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "missing value after %s\n", argv[argc - 1]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // merrow's Threads default is the processor count; stockfish's is 1.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

    std::vector<Engine> engines;
    auto add = [&engines](const std::string& name, const std::string& path, std::vector<std::string> setup) {
        Engine e;
        e.name = name;
        e.path = path;
        e.setup = std::move(setup);
        engines.push_back(std::move(e));
    };
    const std::string threadsLine = "setoption name Threads value " + std::to_string(threads);
    add("merrow", merrow, {"setoption name OwnBook value false", threadsLine});
    if (stockfish != "none" && access(stockfish.c_str(), X_OK) == 0) {
        add("stockfish", stockfish, {});
        add("stockfish T" + std::to_string(threads), stockfish, {threadsLine});
    } else if (stockfish != "none") {
        std::printf("no %s: merrow alone (tools/install-test-deps.sh installs stockfish)\n", stockfish.c_str());
    }
    for (Engine& e : engines) {
        if (!e.child->start(e.path)) {
            std::fprintf(stderr, "cannot start %s\n", e.path.c_str());
            return 1;
        }
        sendLine(&e, "uci");
        if (!waitFor(&e, "uciok", 10000)) {
            std::fprintf(stderr, "no uciok from %s\n", e.path.c_str());
            return 1;
        }
        // The first "isready" starts merrow's engine (default table, helper threads): not timed.
        if (timeToReady(&e, e.setup) < 0) {
            std::fprintf(stderr, "no readyok from %s\n", e.path.c_str());
            return 1;
        }
        e.sizing.assign(sizes.size(), {});
        e.clearing.assign(sizes.size(), {});
    }
    std::printf("%u processors, merrow with %d threads, %d rounds\n", std::thread::hardware_concurrency(), threads,
                rounds);

    for (int r = 0; r < rounds; ++r) {
        for (size_t s = 0; s < sizes.size(); ++s) {
            // Engines take turns at each step, so that the machine's moods fall on all of them.
            for (Engine& e : engines) {
                double ms = timeToReady(&e, {"setoption name Hash value " + std::to_string(sizes[s])});
                if (ms < 0) std::printf("  [%s] no readyok after Hash %d\n", e.name.c_str(), sizes[s]);
                else e.sizing[s].push_back(ms);
            }
            for (Engine& e : engines) {
                if (!searchALittle(&e)) {
                    std::printf("  [%s] no bestmove\n", e.name.c_str());
                    continue;
                }
                double ms = timeToReady(&e, {"ucinewgame"});
                if (ms >= 0) e.clearing[s].push_back(ms);
            }
        }
        std::printf("\nround %d\n", r + 1);
        printTable("Hash -> readyok", engines, sizes, &Engine::sizing, false);
        printTable("ucinewgame", engines, sizes, &Engine::clearing, false);
        std::fflush(stdout);
    }
    if (rounds > 1) {
        std::printf("\nmedian of %d rounds\n", rounds);
        printTable("Hash -> readyok", engines, sizes, &Engine::sizing, true);
        printTable("ucinewgame", engines, sizes, &Engine::clearing, true);
    }
    for (Engine& e : engines) stopEngine(&e);
    return 0;
}
