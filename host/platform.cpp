/*
 * Reads and sets the process's processor affinity, loads the engine module from the executable's
 * own directory and looks up its exports, and runs one detached timer thread for TIMER_SLOTS
 * one-shot slots. All timer state sits in one heap-allocated TimerService under one mutex.
 * armTimerSlot starts the thread on first use. The thread repeatedly picks the earliest armed
 * slot, disarms it and runs its routine with the lock released. disarmSlots waits on finished for
 * a running routine, and cancelsWaiting stops any new expiry from starting while it waits.
 */
#include "host/platform.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

// ---- affinity -------------------------------------------------------------------------------

bool readProcessAffinity(cpu_set_t* mask) {
    // Cleared first, so the mask is defined even when the call fails; pid 0 is the calling thread.
    CPU_ZERO(mask);
    return sched_getaffinity(0, sizeof *mask, mask) == 0;
}

// Parses the kernel's list of online processors ("0-3,8,10-11").
static bool parseCpuList(const char* text, cpu_set_t* mask) {
    CPU_ZERO(mask);
    const char* p = text;
    bool any = false;
    while (*p != '\0' && *p != '\n') {
        char* end = nullptr;
        long first = std::strtol(p, &end, 10);
        // end == p means no digits were read.
        if (end == p || first < 0) return false;
        long last = first;
        p = end;
        if (*p == '-') {
            ++p;
            last = std::strtol(p, &end, 10);
            // A range must run upward: "3-1" is refused.
            if (end == p || last < first) return false;
            p = end;
        }
        // Numbers at or above CPU_SETSIZE are dropped; "0-3,8" sets processors 0, 1, 2, 3 and 8.
        for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) {
            CPU_SET(static_cast<int>(cpu), mask);
            any = true;
        }
        if (*p == ',') ++p;
        else if (*p != '\0' && *p != '\n') return false;
    }
    // False for an empty list or one with only dropped numbers, which sends the caller to its
    // fallback.
    return any;
}

bool readSystemAffinity(cpu_set_t* mask) {
    FILE* f = std::fopen("/sys/devices/system/cpu/online", "r");
    if (f) {
        char text[4096];
        bool ok = std::fgets(text, sizeof text, f) != nullptr && parseCpuList(text, mask);
        std::fclose(f);
        if (ok) return true;
    }
    // The fallback assumes processors numbered 0 to n-1 without gaps.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return false;
    CPU_ZERO(mask);
    for (long cpu = 0; cpu < n && cpu < CPU_SETSIZE; ++cpu) CPU_SET(static_cast<int>(cpu), mask);
    return true;
}

int setProcessAffinity(const cpu_set_t* mask) {
    // errno is read right after the failing call, before anything can overwrite it.
    return sched_setaffinity(0, sizeof *mask, mask) == 0 ? 0 : errno;
}

int32_t countProcessors(const cpu_set_t* mask, int32_t bits) {
    int32_t n = 0;
    // With bits 4 and a mask of {0, 2, 5}, this gives 2.
    for (int32_t cpu = 0; cpu < bits && cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, mask)) ++n;
    return n;
}

// ---- the engine module ----------------------------------------------------------------------

// The directory of the running executable, without a trailing slash; empty when unknown.
static std::string executableDirectory() {
    char path[PATH_MAX];
    // readlink writes no terminator; one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return std::string();
    *slash = '\0';
    return std::string(path);
}

void* loadEngineModule(const char* fileName) {
    std::string directory = executableDirectory();
    if (directory.empty()) return nullptr;
    std::string path = directory + "/" + fileName;
    // RTLD_NOW binds every symbol at load, so an unresolved one fails here rather than on first
    // call.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* findModuleEntry(void* module, const char* name) { return dlsym(module, name); }

// ---- timers ---------------------------------------------------------------------------------

namespace {

using TimerClock = std::chrono::steady_clock;

struct TimerSlot {
    bool armed;
    TimerClock::time_point due;
    TimerRoutine routine;
};

struct TimerService {
    std::mutex lock;
    std::condition_variable wake;      // the timer thread: a slot changed
    std::condition_variable finished;  // cancellers: an expiry has returned
    TimerSlot slots[TIMER_SLOTS];
    bool threadStarted;
    std::thread::id threadId;
    bool expiryRunning;
    int32_t cancelsWaiting;  // no expiry starts while a cancel waits
};

}  // namespace

// Constructed on first use and never destroyed: the timer thread outlives main's return.
static TimerService& timerService() {
    // Value-initialized: every slot disarmed, both flags false, no cancel waiting.
    static TimerService* service = new TimerService{};
    return *service;
}

static void timerThreadLoop() {
    TimerService& t = timerService();
    std::unique_lock<std::mutex> lock(t.lock);
    for (;;) {
        int32_t next = -1;
        // While a cancel waits, no slot is chosen and the thread sleeps until woken.
        if (t.cancelsWaiting == 0) {
            for (int32_t i = 0; i < TIMER_SLOTS; ++i)
                if (t.slots[i].armed && (next < 0 || t.slots[i].due < t.slots[next].due)) next = i;
        }
        if (next < 0) {
            t.wake.wait(lock);
            continue;
        }
        if (TimerClock::now() < t.slots[next].due) {
            // A notify can end the wait early; the loop then rescans, since slots may have
            // changed.
            t.wake.wait_until(lock, t.slots[next].due);
            continue;
        }
        // Due: one shot. The routine runs without the lock, so it may arm a slot itself.
        TimerRoutine routine = t.slots[next].routine;
        t.slots[next].armed = false;
        t.expiryRunning = true;
        lock.unlock();
        routine();
        lock.lock();
        t.expiryRunning = false;
        // Every waiting canceller is woken, since more than one may be waiting.
        t.finished.notify_all();
    }
}

bool armTimerSlot(int32_t slot, int64_t ms, TimerRoutine routine) {
    if (slot < 0 || slot >= TIMER_SLOTS || !routine) return false;
    TimerService& t = timerService();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!t.threadStarted) {
        try {
            std::thread thread(timerThreadLoop);
            // The id lets disarmSlots see a call from inside a routine, where waiting on finished
            // would never end.
            t.threadId = thread.get_id();
            thread.detach();
        } catch (const std::system_error&) {
            return false;
        }
        t.threadStarted = true;
    }
    // A negative delay becomes 0, so the slot is due at once.
    if (ms < 0) ms = 0;
    t.slots[slot].armed = true;
    t.slots[slot].due = TimerClock::now() + std::chrono::milliseconds(ms);
    t.slots[slot].routine = routine;
    // The thread recomputes which slot is due first.
    t.wake.notify_one();
    return true;
}

// Disarms the slots from `first` to `last` and waits out an expiry that runs meanwhile.
static void disarmSlots(int32_t first, int32_t last) {
    TimerService& t = timerService();
    std::unique_lock<std::mutex> lock(t.lock);
    for (int32_t i = first; i <= last; ++i) t.slots[i].armed = false;
    // On the timer thread itself, expiryRunning cannot clear while this call runs, so it does not
    // wait.
    if (t.threadStarted && std::this_thread::get_id() != t.threadId) {
        t.cancelsWaiting += 1;
        // The wait releases the lock: the running expiry may arm the second stage meanwhile.
        t.finished.wait(lock, [&t] { return !t.expiryRunning; });
        t.cancelsWaiting -= 1;
        // Clears anything the finished routine armed in these slots.
        for (int32_t i = first; i <= last; ++i) t.slots[i].armed = false;
        // cancelsWaiting may be zero again, so the thread must rescan.
        t.wake.notify_one();
    }
}

void cancelTimerSlots() { disarmSlots(0, 1); }

void disarmTimerSlot(int32_t slot) {
    // A slot number out of range is ignored.
    if (slot < 0 || slot >= TIMER_SLOTS) return;
    disarmSlots(slot, slot);
}
