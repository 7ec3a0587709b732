// The engine core driven in this process as the host drives the module: the hooks EngineInit
// sets, report callbacks that keep the last figures, and fixed-depth searches from a cleared
// table. Shared by the search benchmarks and tests/support/build_compare.cpp.
#pragma once

#include <cstdint>

#include "engine/position.h"

// The positions of the search benchmarks: openings, middlegames with tactics, endgames with
// passed pawns.
constexpr int SEARCH_BENCH_POSITION_COUNT = 8;
extern const char* const SEARCH_BENCH_POSITIONS[SEARCH_BENCH_POSITION_COUNT];

// Binds the hooks and the report callbacks, sets one thread and starts the engine with a table
// of hashBytes; EngineStart's answer (the table's bytes, 0 when there is none).
int32_t startEngineForSearches(int32_t hashBytes);
// The thread count; the other options stay at their defaults.
void setSearchThreads(int32_t threads);

struct DepthSearch {
    int64_t nodes = 0;
    int32_t depth = 0;  // of the last variation reported
    int32_t score = 0;
    Move best = NO_MOVE;
    double seconds = 0;  // EngineThink alone
};

// A search of fen to depth from a cleared table; false when the position is refused.
bool searchToDepth(const char* fen, int32_t depth, DepthSearch* result);
