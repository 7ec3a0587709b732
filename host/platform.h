// The host's platform layer (Linux): process affinity, binding of the engine module, and the
// timer thread behind the engine's two-stage timer.
#pragma once

#include <sched.h>

#include <cstdint>

// ---- affinity -------------------------------------------------------------------------------

// The processors the process may run on; false when the mask cannot be read.
bool readProcessAffinity(cpu_set_t* mask);
// Every processor the system has online; false when that cannot be found out.
bool readSystemAffinity(cpu_set_t* mask);
// 0 on success, else the system error code.
int setProcessAffinity(const cpu_set_t* mask);
// Processors among the lowest `bits` of the mask.
int32_t countProcessors(const cpu_set_t* mask, int32_t bits);

// ---- the engine module ----------------------------------------------------------------------

// Loads the module of that file name from the executable's own directory (never from the search
// path); null when it cannot be loaded. The module is never unloaded.
void* loadEngineModule(const char* fileName);
// The address of an export of the module, null when it has none.
void* findModuleEntry(void* module, const char* name);

// ---- timers ---------------------------------------------------------------------------------

// Slots 0 and 1 are the engine's two-stage timer; slot 2 ends a held-back stop.
constexpr int32_t TIMER_SLOTS = 3;
constexpr int32_t STOP_GRACE_SLOT = 2;
typedef void (*TimerRoutine)();

// Arms a slot to run the routine once after ms milliseconds, replacing what the slot held.
// Never waits for a running expiry (the caller may hold a lock that the expiry needs). False
// when the timer thread cannot be started.
bool armTimerSlot(int32_t slot, int64_t ms, TimerRoutine routine);
// Disarms slots 0 and 1, the first before the second. When an expiry is running on the timer
// thread it waits for it to finish (it may arm the second slot) and disarms again; no expiry
// starts while it waits. It holds no lock that an expiry needs. Called on the timer thread
// itself it does not wait.
void cancelTimerSlots();
// Disarms one slot the same way: on return its routine neither runs nor will run.
void disarmTimerSlot(int32_t slot);
