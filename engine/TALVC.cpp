// Engine control: the think driver with its time allocation, two-stage timer and pondering,
// the game clocks, and the engine side of the module interface (host callbacks, report hooks,
// the entries of EngineEntries).
//
// The host calls in from three threads: the worker runs EngineThink (the search master), the
// input thread stops, ponder-hits and plays moves, the timer thread reports expiries. The
// think-control transitions (think state, pending ponderhit, whether the timer may be armed)
// are made under thinkControlLock, and the timer is only ever armed under it, so a timer can
// never be armed after the think has closed its window and cancelled the host's timers. The
// cancel itself (setTimer(0)) is made outside the lock: the host waits there for a running
// expiry, and that expiry may be waiting for the lock.
#include "engine/think.h"

#include <time.h>

#include <algorithm>
#include <mutex>

#include "engine/assert.h"
#include "engine/hash.h"
#include "engine/history.h"
#include "engine/makemove.h"
#include "engine/options.h"
#include "engine/perft.h"
#include "engine/prepare.h"
#include "engine/search.h"

// ---- globals --------------------------------------------------------------------------------

Stopwatch whiteClock;
Stopwatch blackClock;
Stopwatch thinkStopwatch;

TimeLimits timeLimits = {LIMIT_DEPTH, 0, 0, 0, 0};
int32_t firstLimitMs = 0;
int32_t secondLimitMs = 0;
int32_t targetTimeMs = 1;
std::atomic<int32_t> extraTimeMs{0};

std::atomic<int32_t> thinkState{THINK_IDLE};
std::atomic<int32_t> stopSearch{0};
std::atomic<int32_t> timeUp{0};
std::atomic<int32_t> bestMoveSettled{0};

std::atomic<int32_t> currentDepth{0};
std::atomic<int32_t> pvIndex{0};
std::atomic<int32_t> lastIterationScore{-9999};
std::atomic<int32_t> easyMoveFactor{10};
std::atomic<int32_t> marginJitter{0};
std::atomic<Move> provisionalRootMove{NO_MOVE};

HostCallbacks callbacks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
std::atomic<TimerHookFn> timerHook{nullptr};
std::atomic<CurrentMoveHookFn> currentMoveHook{nullptr};
std::atomic<PvHookFn> pvHook{nullptr};
std::atomic<TablebaseHookFn> tablebaseHook{nullptr};
std::atomic<int32_t> tbPieceLimit{0};

static std::mutex thinkControlLock;
// Guarded by thinkControlLock: the timer may be armed (a think runs its iterations), and a
// ponderhit that came before its think started.
static bool timerWindowOpen = false;
static bool pendingPonderHit = false;

// ---- clock and stopwatches ------------------------------------------------------------------

int32_t clockMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

// Differences of two readings in unsigned 32-bit arithmetic: the wrap-around does no harm.
static int32_t msSince(int32_t start, int32_t now) {
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(start));
}

void resetStopwatch(Stopwatch* s) {
    s->running = 0;
    s->totalMs = 0;
}

void stopwatchStart(Stopwatch* s) {
    s->startMs = clockMs();
    s->running = 1;
}

void stopwatchStop(Stopwatch* s) {
    if (!s->running) return;
    int32_t now = clockMs();
    s->totalMs = static_cast<int32_t>(static_cast<uint32_t>(s->totalMs) +
                                      static_cast<uint32_t>(msSince(s->startMs, now)));
    s->startMs = now;
    s->running = 0;
}

int32_t stopwatchElapsed(const Stopwatch* s) {
    if (!s->running) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(msSince(s->startMs, clockMs())) +
                                static_cast<uint32_t>(s->totalMs));
}

void initWhiteClockStatic() { resetStopwatch(&whiteClock); }
void initBlackClockStatic() { resetStopwatch(&blackClock); }

static const bool clocksReset = (initWhiteClockStatic(), initBlackClockStatic(),
                                 resetStopwatch(&thinkStopwatch), true);

// ---- time allocation ------------------------------------------------------------------------

// The formulas multiply seconds by 1000 and clock values by move counts; a wide type keeps any
// int32 input exact, and the results are clamped back to int32.
#if defined(__SIZEOF_INT128__)
using WideTime = __int128;
#else
// 32-bit targets have no 128-bit integer: two's complement in two 64-bit words, with the few
// operations the formulas use (division truncates toward zero, like the built-in type's).
class WideTime {
public:
    WideTime(int64_t v = 0) : lo(static_cast<uint64_t>(v)), hi(v < 0 ? ~uint64_t{0} : 0) {}
    explicit operator int32_t() const { return static_cast<int32_t>(lo); }

    friend WideTime operator+(WideTime a, WideTime b) {
        WideTime r(a.lo + b.lo, a.hi + b.hi);
        r.hi += r.lo < a.lo ? 1 : 0;
        return r;
    }
    friend WideTime operator-(WideTime a, WideTime b) { return a + b.negated(); }
    friend WideTime operator*(WideTime a, WideTime b) {
        WideTime r = multiply64(a.lo, b.lo);
        r.hi += a.hi * b.lo + a.lo * b.hi;
        return r;
    }
    friend WideTime operator/(WideTime a, WideTime b) {
        WideTime q, r;
        divide(a.magnitude(), b.magnitude(), &q, &r);
        return a.negative() != b.negative() ? q.negated() : q;
    }
    friend WideTime operator%(WideTime a, WideTime b) {
        WideTime q, r;
        divide(a.magnitude(), b.magnitude(), &q, &r);
        return a.negative() ? r.negated() : r;
    }
    friend bool operator==(WideTime a, WideTime b) { return a.lo == b.lo && a.hi == b.hi; }
    friend bool operator<(WideTime a, WideTime b) {
        int64_t ah = static_cast<int64_t>(a.hi), bh = static_cast<int64_t>(b.hi);
        return ah != bh ? ah < bh : a.lo < b.lo;
    }
    friend bool operator>(WideTime a, WideTime b) { return b < a; }
    friend bool operator<=(WideTime a, WideTime b) { return !(b < a); }
    friend bool operator>=(WideTime a, WideTime b) { return !(a < b); }

private:
    WideTime(uint64_t low, uint64_t high) : lo(low), hi(high) {}
    bool negative() const { return static_cast<int64_t>(hi) < 0; }
    WideTime negated() const { return WideTime(~lo, ~hi) + WideTime(1); }
    WideTime magnitude() const { return negative() ? negated() : *this; }
    // The full product of two 64-bit words, from their 32-bit halves.
    static WideTime multiply64(uint64_t a, uint64_t b) {
        uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
        uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
        return WideTime((middle << 32) | (p00 & 0xffffffffu), p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32));
    }
    // Unsigned long division, one bit at a time (a think calls it a few times).
    static void divide(WideTime n, WideTime d, WideTime* q, WideTime* r) {
        *q = WideTime(0);
        *r = WideTime(0);
        for (int i = 127; i >= 0; --i) {
            r->hi = (r->hi << 1) | (r->lo >> 63);
            r->lo = (r->lo << 1) | ((i >= 64 ? n.hi >> (i - 64) : n.lo >> i) & 1);
            bool fits = r->hi != d.hi ? r->hi > d.hi : r->lo >= d.lo;
            if (fits) {
                *r = *r - d;
                if (i >= 64) q->hi |= uint64_t{1} << (i - 64);
                else q->lo |= uint64_t{1} << i;
            }
        }
    }
    uint64_t lo;
    uint64_t hi;
};
#endif

static int32_t clampTime(WideTime v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

void allocateTime(int32_t usedMs) {
    const TimeLimits limits = timeLimits;
    const WideTime time = limits.time;
    const WideTime played = movesPlayed;
    WideTime first = 0, second = 0, target = 1;
    switch (limits.type) {
        case LIMIT_PER_MOVE: {
            WideTime t = 1000 * time;
            first = 8 * t;
            second = first;
            target = t;
            break;
        }
        case LIMIT_SUDDEN_DEATH:
        case LIMIT_INCREMENT: {
            WideTime inc = limits.type == LIMIT_INCREMENT ? 1000 * WideTime(limits.moves) : 0;
            WideTime used = usedMs - played * inc;
            WideTime d = 1000 * time - used;
            WideTime m = d - 2000;
            WideTime o;
            if (played > 30) o = m / 32;
            else o = std::min(m / 20, (1000 * time / 2 - used) / (32 - played));
            second = (2 * d - 4000) / 5;
            first = std::min(second, inc > 0 ? m / 6 + 4 * inc : m / 6);
            target = o + inc;
            break;
        }
        case LIMIT_MOVE_TIME:
            first = second = time;
            target = 1000 * (3 * time / 4000);
            break;
        case LIMIT_PERIODS:
        case LIMIT_CLOCK: {
            WideTime f, e;
            if (limits.type == LIMIT_CLOCK) {
                f = 1000 * time;
                e = limits.moves;
            } else {
                const WideTime moves = limits.moves, increment = limits.increment;
                const WideTime perPeriod = limits.movesPerPeriod;
                WideTime total;
                if (moves == 0) {
                    total = time;
                    e = 0;
                } else if (played <= moves) {
                    total = time;
                    e = moves - played + 1;
                } else if (perPeriod == 0) {
                    total = time + increment;
                    e = 0;
                } else {
                    WideTime k = played - moves;
                    total = time + increment * ((k + perPeriod - 1) / perPeriod);
                    e = perPeriod - (k - 1) % perPeriod;
                }
                f = 1000 * total - usedMs;
            }
            if (e > 0) {
                target = f / (e + 1);
                first = (e + 2) * f / (5 * e);
            } else {
                target = f / 32;
                first = f / 6;
            }
            second = 2 * f / 5;
            break;
        }
        default:  // LIMIT_DEPTH and unknown types: no timer
            first = second = 0;
            target = 1;
            break;
    }
    secondLimitMs = clampTime(std::max(second, first));
    targetTimeMs = clampTime(std::max<WideTime>(1, std::min(target, first)));
    firstLimitMs = clampTime(first);
}

// ---- the jitter generator -------------------------------------------------------------------

// A small per-thread generator of our own; the C library's is left to whoever else uses it.
static thread_local uint32_t jitterState = 0x2545f491u;

void seedJitterRandom(uint32_t seed) { jitterState = seed; }

int32_t jitterRandom() {
    // xorshift32: full period over the non-zero states.
    uint32_t x = jitterState != 0 ? jitterState : 0x2545f491u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    jitterState = x;
    return static_cast<int32_t>((x >> 8) & 0x7fff);
}

// ---- timer control --------------------------------------------------------------------------

// Whether a host timer can end the think: armTimer does nothing without setTimer.
static bool timerAvailable() {
    return firstLimitMs > 0 && timerHook.load() != nullptr && callbacks.setTimer != nullptr;
}

// Opens the think's timer window once its limits are known, and arms the first stage unless
// the think waits (ponder, infinite: EnginePonderHit arms it then).
static void openTimerWindow() {
    std::lock_guard<std::mutex> lock(thinkControlLock);
    timerWindowOpen = true;
    TimerHookFn hook = timerHook;
    if (thinkState != THINK_WAITING && firstLimitMs > 0 && hook) hook(firstLimitMs, secondLimitMs);
}

// No timer is armed after this; then whatever is still armed is cancelled.
static void closeTimerWindow() {
    {
        std::lock_guard<std::mutex> lock(thinkControlLock);
        timerWindowOpen = false;
    }
    TimerHookFn hook = timerHook;
    if (hook) hook(0, 0);
}

// ---- the think ------------------------------------------------------------------------------

// The root move's piece is a pawn and the move goes to the first or last rank (under-promotion
// encodings included).
static bool isPawnMoveToEdge(const SearchBoard* board, Move move) {
    if (move == NO_MOVE) return false;
    if (cellAt(board, moveFrom(move))->type != PAWN) return false;
    int32_t to = static_cast<int8_t>(moveToByte(move));
    return to < 16 || to > 111;
}

// A think stopped before its first line was searched has reported nothing: it hands the host
// the best root move it knows (the deepest internal search's, else the root's table move), so
// that a stop ends even a long first iteration with a sound move. Nothing when neither is a
// legal move here; the host then plays a legal move of its own choosing.
static void sendStandInMove(TreeNode* root, Move tableMove) {
    if (!callbacks.reportPv) return;
    Move legal[MOVE_LIST_SIZE];
    const int32_t n = collectLegalMoves(root, legal, MOVE_LIST_SIZE);
    for (Move candidate : {provisionalRootMove.load(std::memory_order_relaxed), tableMove}) {
        if (isNoMove(candidate) || std::find(legal, legal + n, candidate) == legal + n) continue;
        const Move line[2] = {candidate, NO_MOVE};
        callbacks.reportPv(0, 0, 0, stopwatchElapsed(&thinkStopwatch),
                           static_cast<int32_t>(hashFullPermille(&hashTable)), line, PV_FLAG_STAND_IN);
        return;
    }
}

void iterateDepths(TreeNode* root, int32_t multiPv) {
    SearchBoard* board = root->pg;
    multiPv = std::clamp(multiPv, 1, MAX_MULTI_PV);
    // A think that starts stopped ends at once and reports nothing, not even a stand-in.
    const bool stoppedAtStart = stopSearch != 0;
    provisionalRootMove.store(NO_MOVE, std::memory_order_relaxed);

    // Start.
    std::atomic_ref<int64_t>(board->nodeCount).store(0, std::memory_order_relaxed);
    const TablebaseHookFn savedTablebaseHook = tablebaseHook;
    allocateTime(root->side > 0 ? whiteClock.totalMs : blackClock.totalMs);
    stopwatchStart(&thinkStopwatch);
    openTimerWindow();
    const int32_t type = timeLimits.type;
    // No first limit (no time left, or a type without a timer): a normal search ends after its
    // first iteration, however quickly it went. So does a move time that no timer will end,
    // which would otherwise never stop.
    const bool untimed = firstLimitMs <= 0 || (type == LIMIT_MOVE_TIME && !timerAvailable());

    marginJitter = 0;
    if (currentOptions.openingRandomness != 0 && movesPlayed <= 32) {
        int32_t r = jitterRandom();
        marginJitter = movesPlayed <= 16 ? r * 5 / 32768 - 2 : r * 3 / 32768 - 1;
    }

    std::atomic_ref<int32_t>(globalAbortStamp).store(1, std::memory_order_release);
    storeAbortStamp(board, 1);
    board->parentBoard = board;
    board->splitPoint = &noSplitPosition;

    root->priorThreat = static_cast<Move>((root->priorThreat & 0xff) | (NO_SQUARE << 8));
    root->killers[0] = NO_MOVE;
    root->parent = nullptr;
    root->matedScore = -9998;
    root->status = (root->status & ~FIFTY_MOVE_PULL) | WHITE_FULL_CAPTURE | BLACK_FULL_CAPTURE;
    std::fill(std::begin(board->white.threatAnswers), std::end(board->white.threatAnswers), NO_MOVE);
    std::fill(std::begin(board->black.threatAnswers), std::end(board->black.threatAnswers), NO_MOVE);
    resetMoveList(root);

    clearHistory();
    prepareEval(root, 1);

    const HashEntry* rootEntry = probeHash(&hashTable, &root->key);
    const int32_t rootHashDepth = rootEntry ? loadHashDepth(rootEntry) / 2 : 0;
    const Move tableMove = rootEntry ? loadHashMove(rootEntry) : NO_MOVE;
    newHashGeneration(&hashTable, 1);

    const int32_t maxDepth = currentOptions.maxDepth;
    currentDepth = std::max(1, type == LIMIT_DEPTH ? std::min(maxDepth, timeLimits.time) : START_DEPTH);
    root->threatKind = 0;
    searchNullMoveThreat(root, -9999, 0);

    root->margin = -9999;
    lastIterationScore = -9999;
    int32_t easyMoveScore = -9999;
    easyMoveFactor = 10;
    timeUp = 0;
    bestMoveSettled = 0;
    int32_t unchangedCount = 0;

    Move pv[PV_LENGTH];
    pv[0] = NO_MOVE;
    Move excluded[MAX_PV_EXCLUDED];
    excluded[0] = NO_MOVE;
    // The first line's killer pair lives across the iterations: the best move of the previous
    // iteration and the one it displaced.
    Move rootKillers[2] = {NO_MOVE, NO_MOVE};
    const int32_t minRootScore = currentOptions.minRootScore;

    int32_t v = -9999;
    bool finalReport = false;
    bool firstLineSearched = false;
    for (;;) {
        const int32_t depth = currentDepth;
        Move previousBest = pv[0];
        pvIndex = 0;

        if (depth >= THREAT_PRESEARCH_DEPTH && currentOptions.threatPresearch) {
            if (CurrentMoveHookFn hook = currentMoveHook) hook(depth, nullptr, 0);
            searchNullMoveThreat(root, -9999, depth - 11);
        }
        if (stopSearch) break;

        // The first line.
        pv[0] = NO_MOVE;
        v = searchNode(root, depth, 9999, minRootScore, rootKillers, pv, &excluded[0]);
        if (stopSearch) break;
        firstLineSearched = true;
        if (v <= minRootScore) pv[0] = NO_MOVE;
        if (multiPv > 1) {
            if (PvHookFn hook = pvHook) hook(depth, v, pv, 0);
        }
        // A pawn reaching the edge so early: the tables would be asked about positions that
        // the search has not settled yet.
        if (depth < 6 && isPawnMoveToEdge(board, pv[0])) tablebaseHook = nullptr;

        pvIndex += 1;
        const int32_t firstLineMoves = root->movesSearched;
        int32_t excludedCount = 1;
        excluded[excludedCount++] = pv[0];

        // Further lines, each without the moves of the lines before it.
        int32_t previousScore = v;
        while (pvIndex < multiPv && pv[0] != NO_MOVE && !stopSearch && root->movesSearched > 1) {
            resetMoveList(root);
            Move lineKillers[2] = {NO_MOVE, NO_MOVE};
            Move linePv[PV_LENGTH];
            linePv[0] = NO_MOVE;
            int32_t w = searchNode(root, depth, previousScore + 10, minRootScore, lineKillers, linePv,
                                   &excluded[excludedCount - 1]);
            if (!stopSearch) {
                if (PvHookFn hook = pvHook) hook(depth, w, linePv, 0);
            }
            pvIndex += 1;
            // A line without a move has nothing left to exclude: the next would repeat it.
            if (linePv[0] == NO_MOVE) break;
            excluded[excludedCount++] = linePv[0];
            previousScore = w;
        }

        if (type == LIMIT_DEPTH || (pv[0] == NO_MOVE && minRootScore == -9999) ||
            depth >= maxDepth || (firstLineMoves == 1 && v > -9999 && depth >= 7)) {
            finalReport = true;
            break;
        }

        float pct = static_cast<float>(static_cast<double>(stopwatchElapsed(&thinkStopwatch)) * 100.0 /
                                       static_cast<double>(targetTimeMs));

        // Easy move: how far the other moves stay below the best one.
        if (pct < EASY_MOVE_PCT && v > -9999 && type != LIMIT_MOVE_TIME && multiPv == 1) {
            PvHookFn savedPvHook = pvHook;
            pvHook = nullptr;
            resetMoveList(root);
            Move easyKillers[2] = {NO_MOVE, NO_MOVE};
            Move scratchPv[PV_LENGTH];
            scratchPv[0] = NO_MOVE;
            Move easyExcluded[2] = {NO_MOVE, pv[0]};
            int32_t o = searchNode(root, depth, v - 70, v - 151, easyKillers, scratchPv, &easyExcluded[1]);
            pvHook = savedPvHook;
            previousBest = pv[0];
            int32_t gap = v - o;
            if (gap >= 150) {
                easyMoveFactor = 30;
                easyMoveScore = o + 150;
            } else if (gap >= 71) {
                easyMoveFactor = 20;
                easyMoveScore = o + 71;
            } else {
                easyMoveFactor = 10;
            }
        }
        if (stopSearch) break;
        bestMoveSettled = 1;

        // Time use, weighed by how settled the best move is.
        if (pct >= EASY_MOVE_PCT) {
            if (pv[0] == previousBest) {
                unchangedCount += 1;
                if (unchangedCount >= 3) pct = pct * 5 / 3;
            } else {
                pct = pct * 4 / 5;
                unchangedCount = 0;
            }
        } else if (pv[0] == previousBest && easyMoveFactor != 10 && v >= easyMoveScore) {
            pct = pct * static_cast<float>(easyMoveFactor.load()) / 10;
        }
        const bool timedByMove = type == LIMIT_PER_MOVE || type == LIMIT_MOVE_TIME;
        if (v + 20 < lastIterationScore && !timedByMove) pct = pct * 2 / 3;
        if (v < -50 && !timedByMove) pct = pct * 0.75f;
        lastIterationScore = v;

        if (pct >= STOP_ITERATING_PCT || untimed) {
            timeUp = 1;
            if (thinkState != THINK_WAITING && (type != LIMIT_MOVE_TIME || untimed)) {
                finalReport = true;
                break;
            }
        }

        int32_t next = depth + 1;
        if (pct < DEPTH_STEP2_PCT && depth + 1 != rootHashDepth && depth + 1 != rootHashDepth + 1) {
            next = depth + 2;
            if (pct < DEPTH_STEP3_PCT && depth + 2 != rootHashDepth && depth + 2 != rootHashDepth + 1)
                next = depth + 3;
        }
        currentDepth = std::min(next, maxDepth);
        resetMoveList(root);
    }

    if (finalReport && !stopSearch && multiPv == 1) {
        if (PvHookFn hook = pvHook) {
            pvIndex = 0;
            hook(currentDepth, v, pv, 0);
        }
    }

    if (stopSearch && !stoppedAtStart && !firstLineSearched) sendStandInMove(root, tableMove);

    unmarkGameHistory(&hashTable);
    tablebaseHook = savedTablebaseHook;
    closeTimerWindow();
}

// ---- game moves -----------------------------------------------------------------------------

static Stopwatch* clockOf(int32_t side) { return side > 0 ? &whiteClock : &blackClock; }

// The cannot-win marks of the game position as they stood before its current run of plies
// without capture or pawn move reached the fifty-move count: those of the set-up and of the
// game's captures. Every run to that count passes through shorter ones, which keep this.
static int32_t marksBeforeFiftyMoves = 0;

void playGameMove(Move move) {
    constexpr int32_t MARKS = WHITE_CANNOT_WIN | BLACK_CANNOT_WIN;
    stopwatchStop(clockOf(gameNode.side));
    // Past the fiftieth move every piece move marks the side to move as unable to win, and in a
    // search those marks rightly stay. In the game a pawn move or capture starts the count again:
    // it is made from the marks the game had before, so the game stands as it would without the
    // long run (the move's capture or promotion marks what it marks then, exactly as there).
    const bool pastFiftyMoves = gameNode.reversibleCount >= FIFTY_MOVE_COUNT;
    const int32_t fiftyMoveMarks = gameNode.status & MARKS;
    if (pastFiftyMoves) gameNode.status = (gameNode.status & ~MARKS) | marksBeforeFiftyMoves;
    TreeNode scratch;
    bindNode(&scratch, &mainBoard);
    makeMove(&gameNode, move, &scratch);
    updateKeyForMove(&scratch);
    updateCastlingRights(&scratch);
    if (pastFiftyMoves && scratch.reversibleCount != 0) scratch.status |= fiftyMoveMarks;  // the run goes on
    if (scratch.reversibleCount < FIFTY_MOVE_COUNT) marksBeforeFiftyMoves = scratch.status & MARKS;
    gameRecord.moveCount += 1;
    copyNodeState(&gameNode, &scratch);
    // The game position is a root: nothing lies above it (the copy would point at itself).
    gameNode.parent = nullptr;
    recordGameKey(&gameNode.key, gameNode.reversibleCount);
    stopwatchStart(clockOf(gameNode.side));
    if (gameNode.side > 0) movesPlayed += 1;
}

Move applyPromotionLetter(const SearchBoard* board, Move move, char promotion) {
    int32_t to = moveToByte(move);
    if (cellAt(board, moveFrom(move))->type != PAWN || !onBoard(to)) return move;
    int32_t shift;
    switch (promotion) {
        case 'R': shift = 0x10; break;
        case 'B': shift = 0x20; break;
        case 'N': shift = 0x30; break;
        default: return move;  // 'Q', lower case and anything else: a queen
    }
    if (to >= 0x70) to += shift;
    else if (to < 0x10) to -= shift;
    else return move;
    return static_cast<Move>(moveFrom(move) | ((to & 0xff) << 8));
}

// ---- hooks ----------------------------------------------------------------------------------

void armTimer(int32_t firstMs, int32_t secondMs) {
    if (!callbacks.setTimer) return;
    extraTimeMs = static_cast<int32_t>(static_cast<int64_t>(secondMs) - firstMs);
    callbacks.setTimer(firstMs);
}

int32_t currentMoveInfo(const TreeNode* child, int32_t flag) {
    int32_t info = std::max(0, child->pg->threadId / 2 - 2) & 0x7f;
    if (flag) info |= 0x80;
    if (child->searchFlags & SPECIAL_MOVE) {
        int32_t to = moveTo(child->lastMove);
        info |= (cellAt(child->pg, to)->letter & 0xff) << 8;
    }
    return info;
}

void sendCurrentMove(int32_t depth, const TreeNode* child, int32_t flag) {
    HostReportCurrentMoveFn report = callbacks.reportCurrentMove;
    if (!report) return;
    if (!child) report(depth, NO_MOVE, 0);
    else report(depth, child->lastMove, currentMoveInfo(child, flag));
}

int64_t thinkNodeCount() {
    return std::atomic_ref<int64_t>(mainBoard.nodeCount).load(std::memory_order_relaxed);
}

void sendPv(int32_t depth, int32_t score, const Move* pv, int32_t flags) {
    if (!callbacks.reportPv) return;
    if (callbacks.reportNodes) callbacks.reportNodes(thinkNodeCount());
    if (moveFrom(pv[0]) == NO_SQUARE) return;
    callbacks.reportPv(pvIndex, depth, score, stopwatchElapsed(&thinkStopwatch),
                       static_cast<int32_t>(hashFullPermille(&hashTable)), pv, flags);
}

int32_t queryTablebase(const SearchBoard* board, int32_t side, int32_t epSquare, int32_t* score) {
    // A host without tablebases has no answer, whatever the piece limit says.
    if (!callbacks.probeTablebase) return 0;
    TbBoard tb;
    for (int32_t rank = 0; rank < 8; ++rank)
        for (int32_t file = 0; file < 8; ++file)
            tb.squares[rank * 8 + file] = static_cast<uint8_t>(cellAt(board, rank * 16 + file)->code);
    int32_t ep = (epSquare & 0x70) / 2 + (epSquare & 7);
    return callbacks.probeTablebase(tb.squares, side, ep, score);
}

void freeGlobalHash() { freeHashTable(&hashTable); }

// ---- entries --------------------------------------------------------------------------------

void EngineSetOptions(const EngineOptions* opts) {
    int32_t oldThreads = currentOptions.threadCount;
    currentOptions = *opts;
    if (currentOptions.threadCount != oldThreads) setThreadCount(currentOptions.threadCount);
}

void EngineGetDefaultOptions(EngineOptions* out) { *out = defaultOptions; }

void EngineClearHash() { clearHashTable(&hashTable); }

int32_t EngineStart(int32_t hashBytes, int32_t tbPieceLimitArg) {
    tbPieceLimit = tbPieceLimitArg;
    if (hashBytes == 0) return 0;
    // The helpers' stacks are taken before the table: where address space is short (a 32-bit
    // process) the table then falls back to what is left instead of leaving no room for them.
    startHelperThreads(currentOptions.threadCount);
    return initEngineTables(static_cast<uint32_t>(hashBytes));
}

void EngineFreeHash() { freeGlobalHash(); }

int32_t EngineSetPosition(const char* fen) {
    // A new game: both clocks stop and start again from zero.
    stopwatchStop(&whiteClock);
    stopwatchStop(&blackClock);
    resetStopwatch(&whiteClock);
    resetStopwatch(&blackClock);
    if (parseFen(fen) != 0) return -1;
    return setPositionFromFen(&gameNode, &gameRecord);
}

int32_t EnginePlayMove(Move move, char promotion) {
    playGameMove(applyPromotionLetter(&mainBoard, move, promotion));
    return 0;
}

void EngineSetLimits(int32_t type, int32_t time, int32_t moves, int32_t increment, int32_t movesPerPeriod) {
    timeLimits = TimeLimits{type, time, moves, increment, movesPerPeriod};
}

void EngineSetMovesPlayed(int32_t n) { movesPlayed = n; }

void EngineResetStop() {
    stopSearch = 0;
    timeUp = 0;
    bestMoveSettled = 0;
    std::lock_guard<std::mutex> lock(thinkControlLock);
    pendingPonderHit = false;
}

static void sleepMs(int32_t ms) {
    timespec pause = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

void EngineThink(int32_t multiPv, int32_t mode) {
    rootSide = gameNode.side;
    {
        std::lock_guard<std::mutex> lock(thinkControlLock);
        // A ponderhit that came before the think started turns it into a normal search.
        thinkState = mode != 0 && !pendingPonderHit ? THINK_WAITING : THINK_RUNNING;
        pendingPonderHit = false;
    }
    iterateDepths(&gameNode, multiPv);
    while (thinkState == THINK_WAITING && !stopSearch) sleepMs(PONDER_POLL_MS);
    std::lock_guard<std::mutex> lock(thinkControlLock);
    thinkState = THINK_IDLE;
}

void EnginePonderHit() {
    std::lock_guard<std::mutex> lock(thinkControlLock);
    if (thinkState == THINK_IDLE) {
        pendingPonderHit = true;
        return;
    }
    if (thinkState != THINK_WAITING) return;
    if (bestMoveSettled && timeUp) stopSearch = 1;
    thinkState = THINK_RUNNING;
    // Only a think still iterating gets a timer; the limits now count from the ponderhit.
    TimerHookFn hook = timerHook;
    if (timerWindowOpen && firstLimitMs > 0 && hook) hook(firstLimitMs, secondLimitMs);
}

void EngineStop() {
    stopSearch = 1;
    std::lock_guard<std::mutex> lock(thinkControlLock);
    if (thinkState == THINK_WAITING) thinkState = THINK_RUNNING;
}

void EngineTimerExpired() {
    std::lock_guard<std::mutex> lock(thinkControlLock);
    int32_t extra = extraTimeMs.exchange(0);
    if (!bestMoveSettled && extra != 0 && timerWindowOpen) {
        // The best move is in doubt: a second stage for the extra time, which always ends it.
        if (callbacks.setTimer) callbacks.setTimer(-extra);
    } else {
        stopSearch = 1;
    }
}
