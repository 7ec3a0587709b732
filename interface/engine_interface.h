// Types that cross the boundary between the host program and the engine module.
// Both deliverables include this header; the records are plain C layouts.
#pragma once

#include <cstddef>
#include <cstdint>

// The i386 deliverables (built with -m32) differ from the x86-64 ones only where this is read;
// every such choice is made at compile time.
constexpr bool I386_BUILD = sizeof(void*) == 4;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "an i386 or an x86-64 build");

// The engine module's file name, looked up beside the host's executable.
constexpr const char* ENGINE_MODULE_FILE = I386_BUILD ? "skellan.w32.so" : "skellan.x64.so";

extern "C" {

// 16-bit move: low byte from-square, high byte to-square (0x88 squares).
typedef uint16_t Move;

// 26 signed 32-bit settings, 104 bytes.
struct EngineOptions {
    int32_t option00;
    int32_t openingRandomness;
    int32_t drawRecognition;
    int32_t threadCount;
    int32_t contemptScore;
    int32_t minRootScore;
    int32_t clearHashEachSearch;
    int32_t option07;
    int32_t option08;
    int32_t threatPresearch;
    int32_t option10;
    int32_t option11;
    int32_t drawScaling;
    int32_t option13;
    int32_t option14;
    int32_t option15;
    int32_t pawnValuePct;
    int32_t pieceValuePct;
    int32_t kingSafetyPct;
    int32_t fiftyPullPct;
    int32_t pawnAdvancePct;
    int32_t mobilityPct;
    int32_t pawnWeaknessPct;
    int32_t kingActivityPct;
    int32_t passedPawnPct;
    int32_t maxDepth;
};

// The five integers of a time control handed to setLimits.
struct TimeLimits {
    int32_t type;
    int32_t time;
    int32_t moves;
    int32_t increment;
    int32_t movesPerPeriod;
};

// 64 piece codes, a1..h8: 0 black king .. 5 black pawn, 6 empty, 7 white pawn .. 12 white king.
struct TbBoard {
    uint8_t squares[64];
};

// The flags of a reported variation: its score reached the upper bound of the root window (a
// lower bound only); or it is no searched line but the best root move a think knew when a stop
// ended it before its first variation (one move, no score, no depth).
constexpr int32_t PV_FLAG_LOWER_BOUND = 1;
constexpr int32_t PV_FLAG_STAND_IN = 2;

typedef void (*HostSetTimerFn)(int32_t ms);
typedef void (*HostReportPvFn)(int32_t pvIndex, int32_t depth, int32_t score, int32_t timeMs,
                               int32_t hashFullPermille, const Move* pv, int32_t flags);
typedef void (*HostReportCurrentMoveFn)(int32_t depth, Move move, int32_t info);
typedef void (*HostReportNodesFn)(int64_t nodes);
typedef int32_t (*HostProbeTablebaseFn)(const uint8_t board[64], int32_t side, int32_t epSquare,
                                        int32_t* score);

struct HostCallbacks {
    void* reserved0;
    void* reserved1;
    HostSetTimerFn setTimer;
    HostReportPvFn reportPv;
    HostReportCurrentMoveFn reportCurrentMove;
    HostReportNodesFn reportNodes;
    HostProbeTablebaseFn probeTablebase;
    void* reserved7;
};

struct EngineEntries {
    void (*setOptions)(const EngineOptions* opts);
    void (*getDefaultOptions)(EngineOptions* out);
    void (*clearHash)();
    int32_t (*start)(int32_t hashBytes, int32_t tbPieceLimit);
    void (*freeHash)();
    int32_t (*setPosition)(const char* fen);
    int32_t (*playMove)(Move move, char promotion);
    void (*setLimits)(int32_t type, int32_t time, int32_t moves, int32_t increment,
                      int32_t movesPerPeriod);
    void* spare;
    void (*setMovesPlayed)(int32_t n);
    void (*resetStop)();
    void (*think)(int32_t multiPv, int32_t mode);
    void (*ponderHit)();
    void (*stop)();
    void (*timerExpired)();
};

typedef void (*EngineInitFn)(HostCallbacks* callbacks, EngineEntries* entries);

}  // extern "C"

static_assert(sizeof(EngineOptions) == 104, "EngineOptions is 26 int32");
static_assert(sizeof(TimeLimits) == 20, "TimeLimits is five int32");
static_assert(sizeof(TbBoard) == 64, "TbBoard is 64 bytes");
// The records keep their layout in both builds, with 4-byte pointer fields on i386.
static_assert(sizeof(HostCallbacks) == 8 * sizeof(void*), "HostCallbacks has eight slots");
static_assert(sizeof(HostCallbacks) == (I386_BUILD ? 32 : 64), "HostCallbacks size");
static_assert(sizeof(EngineEntries) == (I386_BUILD ? 60 : 120), "EngineEntries size");
static_assert(offsetof(HostCallbacks, setTimer) == 2 * sizeof(void*), "setTimer slot");
static_assert(offsetof(HostCallbacks, probeTablebase) == 6 * sizeof(void*), "probeTablebase slot");
static_assert(sizeof(EngineEntries) == 15 * sizeof(void*), "EngineEntries has fifteen slots");
static_assert(offsetof(EngineEntries, start) == 3 * sizeof(void*), "start slot");
static_assert(offsetof(EngineEntries, spare) == 8 * sizeof(void*), "spare slot");
static_assert(offsetof(EngineEntries, timerExpired) == 14 * sizeof(void*), "timerExpired slot");
