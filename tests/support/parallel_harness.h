// Test harness of the parallel search, shared by the threaded and the long tests: a recording
// host whose callbacks may be entered from any searching thread, a legal-move oracle, thinks run
// under a watchdog, CPU pinning of the whole process, and the deadlock and stress drivers.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/bitboard.h"
#include "engine/hash.h"
#include "engine/makemove.h"
#include "engine/options.h"
#include "engine/parallel.h"
#include "engine/perft.h"
#include "engine/search.h"
#include "engine/think.h"
#include "tests/support/test_support.h"

namespace parallel_harness {

// ---- recording host -----------------------------------------------------------------------------

struct PvReport {
    std::thread::id thread;
    int32_t pvIndex = 0;
    int32_t depth = 0;
    int32_t score = 0;
    int32_t flags = 0;
    std::vector<Move> pv;
};

inline std::mutex reportLock;
inline std::vector<PvReport> reports;
inline std::atomic<int32_t> pvReportCount{0};
inline std::atomic<int64_t> lastNodesReported{0};
// The thread of the think running now (the search master), set under reportLock.
inline std::thread::id thinkerThread;

inline void recordPv(int32_t pvIndex, int32_t depth, int32_t score, int32_t, int32_t, const Move* pv, int32_t flags) {
    PvReport r;
    r.thread = std::this_thread::get_id();
    r.pvIndex = pvIndex;
    r.depth = depth;
    r.score = score;
    r.flags = flags;
    for (int i = 0; i < PV_LENGTH && moveFrom(pv[i]) != NO_SQUARE; ++i) r.pv.push_back(pv[i]);
    std::lock_guard<std::mutex> lock(reportLock);
    reports.push_back(std::move(r));
    pvReportCount.fetch_add(1);
}

inline void recordNodes(int64_t nodes) { lastNodesReported.store(nodes); }

inline std::vector<PvReport> takeReports() {
    std::lock_guard<std::mutex> lock(reportLock);
    std::vector<PvReport> out;
    out.swap(reports);
    pvReportCount.store(0);
    return out;
}

// The last first-line variation reported (the best move the host would play).
inline const PvReport* lastFirstLine(const std::vector<PvReport>& rs) {
    const PvReport* last = nullptr;
    for (const PvReport& r : rs)
        if (r.pvIndex == 0) last = &r;
    return last;
}

// ---- the engine as the host drives it, in this process ----------------------------------------

inline EngineOptions defaults;

// What EngineInit does, for the engine core linked into the test.
inline void bindEngine() {
    callbacks = HostCallbacks{};
    callbacks.reportPv = recordPv;
    callbacks.reportNodes = recordNodes;
    timerHook = armTimer;
    currentMoveHook = sendCurrentMove;
    pvHook = sendPv;
    tablebaseHook = queryTablebase;
    EngineGetDefaultOptions(&defaults);
    currentOptions = defaults;
}

inline void setThreads(int32_t n) {
    EngineOptions opts = currentOptions;
    opts.threadCount = n;
    EngineSetOptions(&opts);
}

// ---- legal moves ----------------------------------------------------------------------------------

inline std::vector<Move> legalMoves(TreeNode* node, TreeNode* child) {
    resetMoveList(node);
    std::vector<Move> all, legal;
    Move m;
    while (nextMove(node, &m) != NO_MOVE) all.push_back(m);
    for (Move x : all) {
        makeMove(node, x, child);
        bool ok = !moverKingAttacked(child);
        unmakeMove(child);
        if (ok) legal.push_back(x);
    }
    return legal;
}

inline void playOn(TreeNode* node, Move m, TreeNode* child) {
    makeMove(node, m, child);
    updateKeyForMove(child);
    updateCastlingRights(child);
}

inline std::string moveName(Move m) {
    char text[8];
    int32_t from = moveFrom(m), to = moveTo(m);
    std::snprintf(text, sizeof text, "%c%c%c%c", 'a' + fileOf(from), '1' + rankOf(from), 'a' + fileOf(to),
                  '1' + rankOf(to));
    return text;
}

inline SearchBoard replayBoard;
inline TreeNode replayNodes[PV_LENGTH + 2];

// Every move of the line is legal in turn from the position of the FEN text.
inline ::testing::AssertionResult replaysLegally(const std::string& fen, const std::vector<Move>& line) {
    if (!setupFen(&replayNodes[0], &replayBoard, fen.c_str())) return ::testing::AssertionFailure() << "bad " << fen;
    for (TreeNode& n : replayNodes) bindNode(&n, &replayBoard);
    size_t made = 0;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (; made < line.size(); ++made) {
        std::vector<Move> legal = legalMoves(&replayNodes[made], &replayNodes[made + 1]);
        if (std::find(legal.begin(), legal.end(), line[made]) == legal.end()) {
            result = ::testing::AssertionFailure()
                     << fen << ": move " << made << " (" << moveName(line[made]) << ") of the line is not legal";
            break;
        }
        playOn(&replayNodes[made], line[made], &replayNodes[made + 1]);
    }
    while (made > 0) unmakeMove(&replayNodes[made--]);
    return result;
}

inline void expectReportsLegal(const std::string& fen, const std::vector<PvReport>& rs) {
    for (const PvReport& r : rs) {
        ASSERT_FALSE(r.pv.empty());
        ASSERT_TRUE(replaysLegally(fen, r.pv)) << "depth " << r.depth << " line " << r.pvIndex;
    }
}

// ---- pinning the whole process --------------------------------------------------------------------

inline cpu_set_t allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
}

inline std::vector<int> cpuList(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Every thread of the process (the helpers included) gets the CPU set; threads created later
// inherit their creator's.
inline bool pinProcess(const cpu_set_t& set) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (sched_setaffinity(tid, sizeof set, &set) != 0) ok = false;
    }
    closedir(dir);
    return ok;
}

// ---- a think under a watchdog ---------------------------------------------------------------------

// What the pool looks like, for the message of a think that does not return.
inline std::string poolState() {
    std::string out;
    char line[160];
    SemaphoreCounts running = semaphoreCounts(&runningSearchers);
    SemaphoreCounts permits = semaphoreCounts(&splitPermits);
    std::snprintf(line, sizeof line, "active %d, running %d/%d (%u waiting), permits %d/%d (%u waiting), masters %d %d\n",
                  activeThreads.load(), running.count, running.maxCount, running.waiters, permits.count, permits.maxCount,
                  permits.waiters, splitMasters.threadIds[0].load(), splitMasters.threadIds[1].load());
    out += line;
    std::snprintf(line, sizeof line, "ring take %d put %d waiters %d\n", idleRing.takeIndex, idleRing.putIndex,
                  idleRing.waiters);
    out += line;
    for (int32_t i = 0; i <= helperCount(); ++i) {
        const ThreadSlot& s = threadSlots[i];
        std::snprintf(line, sizeof line, "slot %d: status %d waiters %d children %d\n", i, s.status, s.waiters,
                      s.ownSync.children);
        out += line;
    }
    return out;
}

// Runs the think on a worker thread, as the host does. `drive` runs on the calling thread while
// the think runs (it may stop or ponder-hit it). A think that has not returned by the deadline
// is stopped; one that then still does not return within graceMs is a hang, and the process
// ends with the pool's state (nothing can be recovered from a hung pool). Returns the think's
// time from start to return, or -1 when it had to be stopped by the watchdog.
template <typename Drive>
double thinkWatched(int32_t multiPv, int32_t mode, int32_t deadlineMs, int32_t graceMs, Drive drive) {
    auto start = std::chrono::steady_clock::now();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&done, multiPv, mode] {
        {
            std::lock_guard<std::mutex> lock(reportLock);
            thinkerThread = std::this_thread::get_id();
        }
        EngineThink(multiPv, mode);
        done.set_value();
    });
    drive(finished);
    bool ok = finished.wait_until(start + std::chrono::milliseconds(deadlineMs)) == std::future_status::ready;
    if (!ok) {
        EngineStop();
        if (finished.wait_for(std::chrono::milliseconds(graceMs)) != std::future_status::ready) {
            std::fprintf(stderr, "the think did not return after a stop: hung\n%s", poolState().c_str());
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
    worker.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? seconds : -1;
}

// ---- positions --------------------------------------------------------------------------------------

inline const char* const MIDDLEGAMES[] = {
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -",
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ -",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
    "r1b2rk1/2q1b1pp/p2ppn2/1p6/3QP3/1BN1B3/PPP3PP/R4RK1 w - -",
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
    "2r2rk1/1bqnbppp/p2ppn2/1p6/3NPP2/P1NBB3/1PP1Q1PP/R4R1K w - -",
    "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - -",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
};

// ---- a pool built for one or two processors ------------------------------------------------------

// The processors the pool is sized for are those the process may run on when it is built, so a
// pool for one or two processors needs a process of its own: the test runs itself again in a
// child process pinned to those CPUs before anything else happens there.
inline constexpr const char* PIN_VARIABLE = "PARALLEL_TEST_CPUS";

inline std::vector<int> pinnedCpus() {
    std::vector<int> cpus;
    const char* text = std::getenv(PIN_VARIABLE);
    while (text != nullptr && *text != 0) {
        char* end = nullptr;
        long c = std::strtol(text, &end, 10);
        if (end == text) break;
        cpus.push_back(static_cast<int>(c));
        text = *end == ',' ? end + 1 : end;
    }
    return cpus;
}

inline bool inPinnedChild() { return !pinnedCpus().empty(); }

// In a pinned child: the whole process goes onto its CPUs. Call before the pool is built.
inline void pinFromEnvironment() {
    std::vector<int> cpus = pinnedCpus();
    if (cpus.empty()) return;
    // A child outlives no parent (a test run killed on time-out).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (!pinProcess(set)) {
        std::fprintf(stderr, "cannot pin to the CPUs of %s\n", PIN_VARIABLE);
        std::_Exit(4);
    }
}

// Runs the current test in a child process pinned to the CPUs; the child must end with success
// within timeoutMs, else it is killed and the test fails as hung.
inline void runPinned(const std::vector<int>& cpus, int32_t timeoutMs) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string setting = std::string(PIN_VARIABLE) + "=";
    for (size_t i = 0; i < cpus.size(); ++i) {
        if (i > 0) setting.push_back(',');
        setting.append(std::to_string(cpus[i]));
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, PIN_VARIABLE, std::strlen(PIN_VARIABLE)) != 0) environment.emplace_back(*e);
    environment.push_back(setting);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::vector<char*> argv = {program.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        ASSERT_EQ(done, 0) << "waitpid failed";
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the searches on CPUs " << setting << " did not end within " << timeoutMs << " ms: hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the searches on CPUs " << setting << " failed (output above)";
}

// ---- deadlock regression --------------------------------------------------------------------------

// In a pinned child: `searches` fixed-depth searches with `threads` threads, each under a
// watchdog: none may hang, and each reports a legal line and leaves the pool idle.
inline void searchesWithFewProcessors(int32_t threads, int32_t searches, int32_t depth, int32_t deadlineMs) {
    ASSERT_EQ(processorCount, static_cast<int32_t>(pinnedCpus().size()));
    ASSERT_EQ(helperCount(), 2 * processorCount);
    setThreads(threads);
    ASSERT_EQ(activeThreads.load(), threads);
    for (int32_t i = 0; i < searches; ++i) {
        const char* fen = MIDDLEGAMES[i % (sizeof MIDDLEGAMES / sizeof MIDDLEGAMES[0])];
        SCOPED_TRACE(fen);
        EngineClearHash();
        ASSERT_EQ(EngineSetPosition(fen), 0);
        EngineSetLimits(LIMIT_DEPTH, depth, 0, 0, 0);
        EngineResetStop();
        takeReports();
        double seconds = thinkWatched(1, 0, deadlineMs, 20000, [](std::future<void>&) {});
        EXPECT_GE(seconds, 0) << "search " << i << " to depth " << depth << " did not finish within " << deadlineMs
                              << " ms";
        std::vector<PvReport> rs = takeReports();
        const PvReport* best = lastFirstLine(rs);
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->depth, depth);
        expectReportsLegal(fen, rs);
        const char* fault = idleInvariantFault(5000);
        ASSERT_EQ(fault, nullptr) << fault;
    }
}

// ---- stress: stop and ponderhit at random moments, thread counts changed between searches ----

struct StressFigures {
    double maxStopToReturn = 0;
    int32_t searches = 0;
    int32_t helperReports = 0;
};

inline void stressSearches(int32_t searches, uint32_t seed, int32_t promptMs, StressFigures& figures) {
    std::mt19937 random(seed);
    const int32_t counts[] = {1, 2, 3, 4, 6, 8, 0, 51, 2, 4};
    auto pick = [&random](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
    // No timer: searches end by stop, by ponderhit after the time is used, or by depth.
    callbacks.setTimer = nullptr;
    for (int32_t i = 0; i < searches; ++i) {
        const int32_t threads = counts[pick(10)];
        setThreads(threads);
        const char* fen = MIDDLEGAMES[pick(8)];
        SCOPED_TRACE(::testing::Message() << "search " << i << " seed " << seed << " threads " << threads << " " << fen);
        ASSERT_EQ(EngineSetPosition(fen), 0);
        // 0: a clock search (ends by stop), 1: ponder, 2: infinite, 3: fixed depth (ends itself).
        const int32_t kind = pick(4);
        if (kind == 3) EngineSetLimits(LIMIT_DEPTH, 5 + pick(4), 0, 0, 0);
        else EngineSetLimits(LIMIT_CLOCK, 600, 0, 0, 0);
        if (pick(4) == 0) EngineClearHash();
        EngineResetStop();
        takeReports();
        // Half the stops come early, the others once splitting has begun deeper in the tree.
        const int32_t firstDelay = pick(2) == 0 ? pick(20) : 20 + pick(180), secondDelay = pick(25);
        const bool ponderHit = kind == 1 && pick(2) == 0;
        // The host's timer ends a search as a stop does.
        const bool byTimer = pick(3) == 0;
        std::chrono::steady_clock::time_point stoppedAt{};
        bool stopped = false;
        double seconds = thinkWatched(1, kind == 1 ? 1 : kind == 2 ? 2 : 0, 60000, 20000, [&](std::future<void>& done) {
            // As the host holds a stop back until the first variation, so does this driver.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (pvReportCount.load() == 0 && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < until) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(firstDelay));
            if (ponderHit) {
                EnginePonderHit();
                std::this_thread::sleep_for(std::chrono::milliseconds(secondDelay));
            }
            stoppedAt = std::chrono::steady_clock::now();
            stopped = true;
            if (byTimer) EngineTimerExpired();
            else EngineStop();
            if (done.wait_for(std::chrono::milliseconds(promptMs)) != std::future_status::ready) {
                ADD_FAILURE() << "no return within " << promptMs << " ms of the stop";
            }
        });
        ASSERT_GE(seconds, 0);
        if (stopped) {
            double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
            figures.maxStopToReturn = std::max(figures.maxStopToReturn, latency);
        }
        std::vector<PvReport> rs = takeReports();
        const PvReport* best = lastFirstLine(rs);
        ASSERT_NE(best, nullptr) << "no move reported";
        expectReportsLegal(fen, rs);
        {
            std::lock_guard<std::mutex> lock(reportLock);
            for (const PvReport& r : rs) figures.helperReports += r.thread != thinkerThread;
        }
        const char* fault = idleInvariantFault(5000);
        ASSERT_EQ(fault, nullptr) << fault;
        ASSERT_EQ(heldSpRecords(), 0);
        figures.searches += 1;
    }
}

}  // namespace parallel_harness
