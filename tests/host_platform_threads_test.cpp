// The host's platform layer: the processor count of an affinity mask and the timer thread
// behind the engine's two-stage timer (one-shot slots, re-arming, cancelling while an expiry
// runs, arming from inside an expiry). The layer is compiled into this test whole.
#include "host/platform.cpp"

#include <gtest/gtest.h>

#include "host/host.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// ---- affinity -------------------------------------------------------------------------------

TEST(HostAffinityTest, CountsOnlyTheLowFiftyProcessors) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : {0, 7, 49, 50, 63, 100}) CPU_SET(cpu, &mask);
    EXPECT_EQ(countProcessors(&mask, 50), 3);
    EXPECT_EQ(countProcessors(&mask, 64), 5);
    EXPECT_EQ(countProcessors(&mask, 1), 1);
}

// The Threads count of each build: the low 50 bits of the mask (x86-64), all 32 of a 32-bit
// process's mask (i386).
TEST(HostAffinityTest, EachBuildCountsItsOwnPartOfTheMask) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : {0, 7, 31, 32, 49, 50, 63}) CPU_SET(cpu, &mask);
    EXPECT_EQ(countProcessors(&mask, AFFINITY_COUNT_BITS), I386_BUILD ? 3 : 5);
}

TEST(HostAffinityTest, ParsesTheKernelsProcessorList) {
    struct Case {
        const char* text;
        bool ok;
        int count;
        int last;
    };
    const Case cases[] = {
        {"0-3\n", true, 4, 3},    {"0-3,8,10-11\n", true, 7, 11}, {"5", true, 1, 5},
        {"0,2,4-5", true, 4, 5},  {"", false, 0, 0},               {"3-1", false, 0, 0},
        {"a-b", false, 0, 0},     {"0-3;4", false, 0, 0},
    };
    for (const Case& c : cases) {
        cpu_set_t mask;
        ASSERT_EQ(parseCpuList(c.text, &mask), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(CPU_COUNT(&mask), c.count) << c.text;
        EXPECT_TRUE(CPU_ISSET(c.last, &mask)) << c.text;
    }
}

TEST(HostAffinityTest, TheSystemMaskHoldsTheProcessMask) {
    cpu_set_t process, system, both;
    ASSERT_TRUE(readProcessAffinity(&process));
    ASSERT_TRUE(readSystemAffinity(&system));
    CPU_AND(&both, &process, &system);
    EXPECT_TRUE(CPU_EQUAL(&both, &process));
    EXPECT_GE(countProcessors(&process, 50), 1);
}

// ---- timers ---------------------------------------------------------------------------------

// The routines are plain functions: their state is global, reset by the fixture.
std::atomic<int> fired{0};
std::atomic<int> firedSecond{0};
std::atomic<bool> routineRunning{false};
std::atomic<bool> routineDone{false};
std::mutex sharedLock;  // stands for the engine's think-control lock

void countFire() { fired.fetch_add(1); }
void countSecond() { firedSecond.fetch_add(1); }

// A slow expiry that arms the second slot at its end, as the engine grants extra time.
void slowExpiryArmingSecond() {
    routineRunning = true;
    std::this_thread::sleep_for(100ms);
    armTimerSlot(1, 30, countSecond);
    routineDone = true;
    routineRunning = false;
}

// An expiry that needs the shared lock and arms the second slot under it.
void expiryUnderLock() {
    std::lock_guard<std::mutex> guard(sharedLock);
    armTimerSlot(1, 10, countSecond);
    fired.fetch_add(1);
}

void expiryCancelling() {
    cancelTimerSlots();
    fired.fetch_add(1);
}

bool waitUntil(const std::atomic<int>& value, int expected, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (value.load() < expected) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class HostTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cancelTimerSlots();
        fired = 0;
        firedSecond = 0;
        routineRunning = false;
        routineDone = false;
    }
    void TearDown() override {
        cancelTimerSlots();
        disarmTimerSlot(STOP_GRACE_SLOT);
    }
};

TEST_F(HostTimerTest, ASlotFiresOnceAfterItsTime) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(armTimerSlot(0, 30, countFire));
    ASSERT_TRUE(waitUntil(fired, 1, 5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.load(), 1);  // one shot
}

TEST_F(HostTimerTest, ArmingReplacesWhatTheSlotHeld) {
    ASSERT_TRUE(armTimerSlot(0, 20, countFire));
    ASSERT_TRUE(armTimerSlot(0, 100000, countFire));
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(fired.load(), 0);
    ASSERT_TRUE(armTimerSlot(0, 5, countFire));  // a later, nearer time replaces it again
    ASSERT_TRUE(waitUntil(fired, 1, 5000ms));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(HostTimerTest, TheTwoSlotsAreIndependent) {
    ASSERT_TRUE(armTimerSlot(0, 40, countFire));
    ASSERT_TRUE(armTimerSlot(1, 10, countSecond));
    ASSERT_TRUE(waitUntil(firedSecond, 1, 5000ms));
    ASSERT_TRUE(waitUntil(fired, 1, 5000ms));
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(firedSecond.load(), 1);
}

TEST_F(HostTimerTest, CancelDisarmsBothSlots) {
    ASSERT_TRUE(armTimerSlot(0, 20, countFire));
    ASSERT_TRUE(armTimerSlot(1, 20, countSecond));
    cancelTimerSlots();
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(firedSecond.load(), 0);
}

TEST_F(HostTimerTest, CancelWaitsForARunningExpiryAndDisarmsWhatItArmed) {
    ASSERT_TRUE(armTimerSlot(0, 1, slowExpiryArmingSecond));
    while (!routineRunning && !routineDone) std::this_thread::sleep_for(1ms);
    cancelTimerSlots();
    // The expiry had finished when the cancel returned, and its second stage was disarmed.
    EXPECT_TRUE(routineDone.load());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(firedSecond.load(), 0);
}

TEST_F(HostTimerTest, ArmingUnderALockTheExpiryNeedsDoesNotBlock) {
    // As a ponderhit arms the first stage under the lock that a running expiry waits for.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(armTimerSlot(0, 1, expiryUnderLock));
        std::this_thread::sleep_for(1ms);
        {
            std::lock_guard<std::mutex> guard(sharedLock);
            ASSERT_TRUE(armTimerSlot(0, 1, expiryUnderLock));
        }
        // The cancel holds no lock the expiry needs.
        cancelTimerSlots();
    }
    SUCCEED();
}

TEST_F(HostTimerTest, ACancelInsideAnExpiryDoesNotWaitForItself) {
    ASSERT_TRUE(armTimerSlot(1, 50, countSecond));
    ASSERT_TRUE(armTimerSlot(0, 1, expiryCancelling));
    ASSERT_TRUE(waitUntil(fired, 1, 5000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(firedSecond.load(), 0);
}

// The slot that ends a held-back stop is the host's own: the engine's cancel at the end of a
// think leaves it armed, and disarming it waits for its routine (a "go" must not be stopped by
// the stop meant for the search before).
TEST_F(HostTimerTest, TheStopSlotIsLeftToItsOwnDisarm) {
    ASSERT_TRUE(armTimerSlot(STOP_GRACE_SLOT, 20, countFire));
    cancelTimerSlots();
    ASSERT_TRUE(waitUntil(fired, 1, 5000ms));

    ASSERT_TRUE(armTimerSlot(STOP_GRACE_SLOT, 20, countFire));
    ASSERT_TRUE(armTimerSlot(0, 20, countSecond));
    disarmTimerSlot(STOP_GRACE_SLOT);
    ASSERT_TRUE(waitUntil(firedSecond, 1, 5000ms));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(fired.load(), 1);

    ASSERT_TRUE(armTimerSlot(STOP_GRACE_SLOT, 1, slowExpiryArmingSecond));
    while (!routineRunning && !routineDone) std::this_thread::sleep_for(1ms);
    disarmTimerSlot(STOP_GRACE_SLOT);
    EXPECT_TRUE(routineDone.load());
}

TEST_F(HostTimerTest, ManyArmsAndCancelsFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                armTimerSlot(t % 2, i % 3, countFire);
                if (i % 7 == 0) cancelTimerSlots();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    cancelTimerSlots();
    int settled = fired.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired.load(), settled);  // nothing fires after the last cancel
}

}  // namespace
