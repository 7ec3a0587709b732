/*
 * Keeps quiet-move history scores by kind code and 0x88 square in relaxed atomics that search
 * threads share without a lock, plus a guard word that can skip one halving.
 */
#include "engine/history.h"

std::atomic<int32_t> history[13][120];
std::atomic<int32_t> historyGuard;

void clearHistory() {
    for (auto& row : history)
        for (auto& cell : row) cell.store(0, std::memory_order_relaxed);
    historyGuard.store(0, std::memory_order_relaxed);
}

void halveHistory() {
    if (historyGuard.load(std::memory_order_relaxed) == 0) {
        for (auto& row : history)
            for (int sq = 0; sq < 120; ++sq) {
                if (sq & 0x88) continue;
                // Integer division truncates toward zero, so -5 becomes -2 and 1 or -1 becomes 0.
                row[sq].store(row[sq].load(std::memory_order_relaxed) / 2, std::memory_order_relaxed);
            }
    }
    historyGuard.store(0, std::memory_order_relaxed);
}
