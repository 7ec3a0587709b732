// The think driver (iterations, time allocation, timer, pondering, game clocks) and the engine's
// side of the module interface: the host's callbacks, the hooks the searches report through,
// and the entries of EngineEntries.
//
// Values that the host's threads (input, timer) and the searching threads share are atomics;
// std::atomic converts implicitly, so readers may use them as plain values (a function-pointer
// hook can be tested and called as it stands: `if (pvHook) pvHook(...)`).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/position.h"
#include "interface/engine_interface.h"

// ---- time-control types (TimeLimits.type) ---------------------------------------------------

constexpr int32_t LIMIT_DEPTH = 0;
constexpr int32_t LIMIT_PER_MOVE = 1;
constexpr int32_t LIMIT_SUDDEN_DEATH = 2;
constexpr int32_t LIMIT_INCREMENT = 3;
constexpr int32_t LIMIT_MOVE_TIME = 4;
constexpr int32_t LIMIT_PERIODS = 5;
constexpr int32_t LIMIT_CLOCK = 6;

// ---- think states ---------------------------------------------------------------------------

constexpr int32_t THINK_IDLE = 0;
constexpr int32_t THINK_RUNNING = 1;
constexpr int32_t THINK_WAITING = 2;  // ponder or infinite: never ends on its own

// ---- constants of the iterations ------------------------------------------------------------

constexpr int32_t START_DEPTH = 3;
constexpr int32_t THREAT_PRESEARCH_DEPTH = 12;
constexpr int32_t EASY_MOVE_PCT = 5;
constexpr int32_t DEPTH_STEP2_PCT = 35;
constexpr int32_t DEPTH_STEP3_PCT = 4;
constexpr int32_t STOP_ITERATING_PCT = 60;
constexpr int32_t PONDER_POLL_MS = 100;
// Plies without capture or pawn move after which a piece move marks the side to move as unable
// to win (the fifty-move rule).
constexpr int32_t FIFTY_MOVE_COUNT = 100;
// The exclusion list: a NO_MOVE start marker and one move per MultiPV line.
constexpr int32_t MAX_PV_EXCLUDED = 100;
constexpr int32_t MAX_MULTI_PV = MAX_PV_EXCLUDED - 1;

// ---- stopwatches ----------------------------------------------------------------------------

struct Stopwatch {
    uint8_t running;
    int32_t startMs;
    int32_t totalMs;
};

// Milliseconds of the monotonic clock, truncated to 32 bits; take differences as unsigned.
int32_t clockMs();
void resetStopwatch(Stopwatch* s);
void stopwatchStart(Stopwatch* s);
void stopwatchStop(Stopwatch* s);
int32_t stopwatchElapsed(const Stopwatch* s);
void initWhiteClockStatic();
void initBlackClockStatic();

// Thinking time of each side in the current game, and the time since the think began. The
// game clocks change only between searches; thinkStopwatch is started by the master before any
// helper searches and only read afterwards.
extern Stopwatch whiteClock;
extern Stopwatch blackClock;
extern Stopwatch thinkStopwatch;

// ---- time state -----------------------------------------------------------------------------

extern TimeLimits timeLimits;          // written whole by EngineSetLimits
extern int32_t firstLimitMs;           // first timer stage; 0 or less: no timer
extern int32_t secondLimitMs;          // latest end; never below firstLimitMs
extern int32_t targetTimeMs;           // what the move should normally take; at least 1
extern std::atomic<int32_t> extraTimeMs;  // second stage length, kept by armTimer

// ---- think state ----------------------------------------------------------------------------

extern std::atomic<int32_t> thinkState;
// Non-zero: every searcher unwinds at once. Sequentially consistent, a stop is never lost.
extern std::atomic<int32_t> stopSearch;
extern std::atomic<int32_t> timeUp;
extern std::atomic<int32_t> bestMoveSettled;

// ---- iteration state (read by node and move search, and by the helpers) ---------------------

extern std::atomic<int32_t> currentDepth;
extern std::atomic<int32_t> pvIndex;
extern std::atomic<int32_t> lastIterationScore;
extern std::atomic<int32_t> easyMoveFactor;
extern std::atomic<int32_t> marginJitter;  // read by the evaluation preparation
// The root's best move from the deepest finished internal search of the think's first line,
// NO_MOVE until one has finished: what a think stopped before its first variation still knows.
extern std::atomic<Move> provisionalRootMove;

// ---- think driver ---------------------------------------------------------------------------

void allocateTime(int32_t usedMs);
void iterateDepths(TreeNode* root, int32_t multiPv);
void playGameMove(Move move);
// The generator behind marginJitter: 0..32767, per thread, never the C library's.
int32_t jitterRandom();
void seedJitterRandom(uint32_t seed);

// ---- module interface: the host's callbacks and the hooks -----------------------------------

// The host's record, copied whole by EngineInit; read-only afterwards.
extern HostCallbacks callbacks;

typedef void (*TimerHookFn)(int32_t firstMs, int32_t secondMs);
typedef void (*CurrentMoveHookFn)(int32_t depth, const TreeNode* child, int32_t flag);
typedef void (*PvHookFn)(int32_t depth, int32_t score, const Move* pv, int32_t flags);
typedef int32_t (*TablebaseHookFn)(const SearchBoard* board, int32_t side, int32_t epSquare,
                                   int32_t* score);

// Null switches the use off; iterateDepths nulls pvHook and tablebaseHook for a while.
extern std::atomic<TimerHookFn> timerHook;
extern std::atomic<CurrentMoveHookFn> currentMoveHook;
extern std::atomic<PvHookFn> pvHook;
extern std::atomic<TablebaseHookFn> tablebaseHook;

void armTimer(int32_t firstMs, int32_t secondMs);
void sendCurrentMove(int32_t depth, const TreeNode* child, int32_t flag);
void sendPv(int32_t depth, int32_t score, const Move* pv, int32_t flags);
int32_t queryTablebase(const SearchBoard* board, int32_t side, int32_t epSquare, int32_t* score);
// The info word of a current-move report (thread, flag, letter of a special move's piece).
int32_t currentMoveInfo(const TreeNode* child, int32_t flag);
// The node count of the current think (mainBoard's, to which the helpers add theirs).
int64_t thinkNodeCount();

// Largest number of pieces (kings included) of a position that move search may probe.
extern std::atomic<int32_t> tbPieceLimit;

void freeGlobalHash();

// ---- the entries of EngineEntries -----------------------------------------------------------

void EngineSetOptions(const EngineOptions* opts);
void EngineGetDefaultOptions(EngineOptions* out);
void EngineClearHash();
int32_t EngineStart(int32_t hashBytes, int32_t tbPieceLimitArg);
void EngineFreeHash();
int32_t EngineSetPosition(const char* fen);
int32_t EnginePlayMove(Move move, char promotion);
void EngineSetLimits(int32_t type, int32_t time, int32_t moves, int32_t increment,
                     int32_t movesPerPeriod);
void EngineSetMovesPlayed(int32_t n);
void EngineResetStop();
void EngineThink(int32_t multiPv, int32_t mode);
void EnginePonderHit();
void EngineStop();
void EngineTimerExpired();

// The move with a promotion letter applied (EnginePlayMove), on the given board.
Move applyPromotionLetter(const SearchBoard* board, Move move, char promotion);

// ---- thread pool entry points used here (defined with the pool) -----------------------------

void startHelperThreads(int32_t requested);
void setThreadCount(int32_t n);
