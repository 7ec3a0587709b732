// Long runs of the parallel search: the deadlock regression in full (30 searches to depth 14
// with four threads on one core, and with two threads on two cores) and 300 searches stopped
// or ponder-hit at random moments with the thread count changed between them.
#include <gtest/gtest.h>

#include "tests/support/parallel_harness.h"

using namespace parallel_harness;

namespace {

class ParallelLongTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pinFromEnvironment();
        initCoreOnce();
        bindEngine();
        setThreads(1);
        ASSERT_EQ(EngineStart(64 << 20, 0), 64 << 20);
    }
    void SetUp() override {
        callbacks.setTimer = nullptr;
        takeReports();
    }
};

// A pool for one processor (two helpers) with four threads, and one for two with two.
TEST_F(ParallelLongTest, FourThreadsOnOneCoreNeverDeadlock) {
    if (inPinnedChild()) return searchesWithFewProcessors(4, 30, 14, 600000);
    std::vector<int> cpus = cpuList(allowedCpus());
    ASSERT_FALSE(cpus.empty());
    runPinned({cpus[0]}, 1800000);
}

TEST_F(ParallelLongTest, TwoThreadsOnTwoCoresNeverDeadlock) {
    if (inPinnedChild()) return searchesWithFewProcessors(2, 30, 14, 600000);
    std::vector<int> cpus = cpuList(allowedCpus());
    if (cpus.size() < 2) GTEST_SKIP() << "one CPU only";
    runPinned({cpus[0], cpus[1]}, 1800000);
}

TEST_F(ParallelLongTest, ThreeHundredSearchesStoppedAtRandomMoments) {
    StressFigures figures;
    stressSearches(300, 7u, 20000, figures);
    std::printf("%d searches, longest stop to return %.3f s, %d reports by helpers\n", figures.searches,
                figures.maxStopToReturn, figures.helperReports);
}

}  // namespace
