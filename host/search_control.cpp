// Search control: "go" on the input thread, the "think" command on the worker, stopping (with
// the stop held back until the search has a move to play) and the timer behind the engine's
// two-stage time limit.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "engine/think.h"
#include "host/host.h"
#include "host/platform.h"

std::atomic<Move> bestMove{0};
std::atomic<Move> ponderMove{0};
std::atomic<bool> deferredStop{false};
std::atomic<int32_t> multiPvCount{1};
std::atomic<bool> searchActive{false};
std::atomic<bool> searchWaiting{false};

// ---- numbers --------------------------------------------------------------------------------

// The standard library's decimal reading (leading spaces, optional sign, no digits reads 0),
// clamped to the 32-bit range.
static int32_t readNumber(const char* text) {
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

static int32_t optionNumber(const char* name) {
    const OptionEntry* option = findOption(name);
    return option && option->value ? readNumber(option->value) : 0;
}

static bool optionOn(const char* name) {
    const OptionEntry* option = findOption(name);
    return option && option->value && equalNoCase(option->value, "true");
}

// ---- "go" -----------------------------------------------------------------------------------

namespace {

struct ThinkRequest {
    int32_t mode;
    int32_t limitType;
    int32_t whiteTime;
    int32_t blackTime;
    int32_t movesToGo;
    int32_t whiteIncrement;
    int32_t blackIncrement;
    int32_t movesPerPeriod;
};

}  // namespace

// Milliseconds to whole seconds, truncated; the host takes no negative time or increment.
static int32_t wholeSeconds(int32_t ms) {
    int32_t s = ms / 1000;
    return s < 0 ? 0 : s;
}

bool cmdGo(const char* line, char** tokens, int32_t count) {
    ensureEngineStarted(line);
    // The input thread must stay free for the "stop" or "ponderhit" that ends such a search.
    if (searchWaiting) {
        printError("search running", line);
        return true;
    }
    int32_t contempt = optionNumber("Contempt");
    ThinkRequest r = {SEARCH_NORMAL, LIMIT_CLOCK, 0, 0, 0, 0, 0, 0};

    for (int32_t i = 1; i < count; ++i) {
        const char* word = tokens[i];
        if (std::strcmp(word, "infinite") == 0) {
            r.mode = SEARCH_INFINITE;
            r.limitType = LIMIT_PER_MOVE;
            r.whiteTime = r.blackTime = INFINITE_SECONDS;
            contempt = 0;
            continue;
        }
        if (std::strcmp(word, "ponder") == 0) {
            r.mode = SEARCH_PONDER;
            continue;
        }
        if (std::strcmp(word, "searchmoves") == 0) {
            printError("unsupported option searchmoves", line);
            continue;
        }
        if (std::strcmp(word, "mate") == 0 || std::strcmp(word, "nodes") == 0) {
            printError(word[0] == 'm' ? "unsupported option mate" : "unsupported option nodes", line);
            if (i + 1 < count) ++i;
            continue;
        }
        static const char* const VALUE_WORDS[] = {"binc", "btime", "depth", "movestogo",
                                                  "movetime", "winc", "wtime"};
        bool takesValue = false;
        for (const char* v : VALUE_WORDS) takesValue = takesValue || std::strcmp(word, v) == 0;
        if (!takesValue) continue;  // not a keyword: skipped
        if (i + 1 >= count) {
            printError("missing argument", line);
            continue;
        }
        int32_t value = readNumber(tokens[++i]);
        if (std::strcmp(word, "binc") == 0) {
            r.blackIncrement = wholeSeconds(value);
        } else if (std::strcmp(word, "btime") == 0) {
            r.blackTime = wholeSeconds(value);
        } else if (std::strcmp(word, "depth") == 0) {
            r.limitType = LIMIT_DEPTH;
            r.whiteTime = r.blackTime = value < 1 ? 1 : value;
        } else if (std::strcmp(word, "movestogo") == 0) {
            r.movesToGo = value < 0 ? 0 : value;
        } else if (std::strcmp(word, "movetime") == 0) {
            r.limitType = LIMIT_MOVE_TIME;
            r.whiteTime = r.blackTime = value < 0 ? 0 : value;
        } else if (std::strcmp(word, "winc") == 0) {
            r.whiteIncrement = wholeSeconds(value);
        } else {  // wtime
            r.whiteTime = wholeSeconds(value);
        }
    }

    // A search still running (a timed one, or a ponder search after its ponderhit) ends now:
    // the new "go" replaces it, as a new position or option would. Waiting for it to end on its
    // own could take hours (a fixed depth) with the "stop" and "quit" behind this line unread;
    // a stop takes a fraction of a second.
    requestStop();
    // The search before must have ended before its stop is cleared, or clearing it would let
    // that search run on.
    postWorkerCommand("waitforidle");
    hostOptions.contemptScore = contempt;
    resetSearchState();
    searchActive = true;
    if (r.mode != SEARCH_NORMAL) searchWaiting = true;
    postWorkerCommand("think %d %d %d %d %d %d %d %d", r.mode, r.limitType, r.whiteTime, r.blackTime,
                      r.movesToGo, r.whiteIncrement, r.blackIncrement, r.movesPerPeriod);
    return true;
}

// ---- the think (worker) ---------------------------------------------------------------------

bool cmdThink(const char*, char** tokens, int32_t) {
    int32_t side = hostPosition.side;
    // The engine side of the host's own core instance, as the module's think sets its own.
    rootSide = side;
    ThinkRequest r;
    r.mode = readNumber(tokens[1]);
    r.limitType = readNumber(tokens[2]);
    r.whiteTime = readNumber(tokens[3]);
    r.blackTime = readNumber(tokens[4]);
    r.movesToGo = readNumber(tokens[5]);
    r.whiteIncrement = readNumber(tokens[6]);
    r.blackIncrement = readNumber(tokens[7]);
    r.movesPerPeriod = readNumber(tokens[8]);
    bool white = side > 0;
    runThink(r.mode, r.limitType, white ? r.whiteTime : r.blackTime, r.movesToGo,
             white ? r.whiteIncrement : r.blackIncrement, r.movesPerPeriod);
    return true;
}

void runThink(int32_t mode, int32_t limitType, int32_t time, int32_t movesToGo, int32_t increment,
              int32_t movesPerPeriod) {
    engineEntries.setLimits(limitType, time, movesToGo, increment, movesPerPeriod);
    tbHits = 0;
    resetReportState();
    if (optionOn("OwnBook") && mode != SEARCH_INFINITE && playBookMove()) return;

    int32_t n = optionNumber("MultiPV");
    if (n > MAX_MULTIPV) n = MAX_MULTIPV;
    if (n < 1) n = 1;
    int32_t legal = countLegalMoves();
    if (legal < n) n = legal;
    multiPvCount = n;
    // Without a legal move a normal search has nothing to find and answers at once; a ponder or
    // infinite search must still not answer before its "stop" or "ponderhit", which the engine's
    // think waits for.
    if (n > 0 || mode != SEARCH_NORMAL) engineEntries.think(n > 0 ? n : 1, mode);
    flushReportBlock();

    Move best = bestMove;
    Move ponder = ponderMove;
    if (moveFrom(best) == NO_SQUARE) {
        // No variation at all: any legal move beats none.
        best = firstLegalMove();
        ponder = NO_MOVE;
    }
    printBestMove(best, ponder);
    learnAfterSearch();
}

Move firstLegalMove() {
    Move m = NO_MOVE;
    collectLegalMoves(&hostPosition, &m, 1);
    return m;
}

// ---- stopping -------------------------------------------------------------------------------

void resetSearchState() {
    // A stop held back for the search before must not reach this one.
    disarmTimerSlot(STOP_GRACE_SLOT);
    bestMove = NO_MOVE;
    ponderMove = NO_MOVE;
    deferredStop = false;
    engineEntries.resetStop();
}

// The first variation did not come in time: the search ends now, and the engine hands over the
// best root move it knows.
static void stopGraceExpired() {
    if (deferredStop) engineEntries.stop();
}

void requestStop() {
    // Whatever runs now ends: at once, or after its first variation.
    searchWaiting = false;
    if (bestMove != NO_MOVE) {
        engineEntries.stop();
        return;
    }
    deferredStop = true;
    // A variation may have been reported between the test and the flag; the reporter sets the
    // move before it looks at the flag, so one of the two sides sees the other (seq_cst).
    if (bestMove != NO_MOVE) {
        engineEntries.stop();
        return;
    }
    // Only the input thread gets here (a reporter has set the move first), and with no search
    // active there is nothing to end.
    if (searchActive && !armTimerSlot(STOP_GRACE_SLOT, STOP_GRACE_MS, stopGraceExpired)) engineEntries.stop();
}

// ---- the timer ------------------------------------------------------------------------------

void timerCallback() { engineEntries.timerExpired(); }

void HostSetTimer(int32_t ms) {
    if (ms == 0) {
        cancelTimerSlots();
        return;
    }
    int32_t slot = ms > 0 ? 0 : 1;
    int64_t due = ms > 0 ? static_cast<int64_t>(ms) : -static_cast<int64_t>(ms);
    if (!armTimerSlot(slot, due, timerCallback)) printError("CreateTimerQueueTime", "");
}
