// The history table of quiet moves, shared by all searching threads without a lock.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t HISTORY_LIMIT = 30000;

extern std::atomic<int32_t> history[13][120];
extern std::atomic<int32_t> historyGuard;

void clearHistory();
void halveHistory();
inline int32_t historyValue(int32_t code, int32_t square) {
    return history[code][square].load(std::memory_order_relaxed);
}
