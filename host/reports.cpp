// The engine's reports as UCI output: "info" lines of principal variations (one line, or a
// block once the last MultiPV line of an iteration has arrived), the move under search, the
// node count, and the final "bestmove" line.
//
// Reports come from the worker and from the engine's helper threads, possibly at the same time:
// the MultiPV slots and the root-move list live under reportLock; the values the other threads
// read (best and ponder move, score, node count) are atomics.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/host.h"

std::atomic<int32_t> lastScore{0};
std::atomic<int64_t> nodeCount{0};

static std::mutex reportLock;
static char pvSlotText[MAX_MULTIPV][PV_SLOT_TEXT_SIZE];
static int32_t pvSlotScore[MAX_MULTIPV];
static Move seenMoves[MAX_SEEN_MOVES];
static int32_t seenMoveCount = 0;

// The MultiPV lines of one iteration: their depth, how many have come, whether the block is out,
// and the header figures of the latest line. An iteration may find fewer lines than asked (a
// shallow search cuts the weak moves off): its block is printed once the next iteration begins
// or the think ends.
namespace {
struct BlockHeader {
    long long nodes;
    long long nps;
    int32_t hits;
    int32_t timeMs;
    int32_t hashfull;
};
}  // namespace
static int32_t blockDepth = -1;
static int32_t blockLines = 0;
static bool blockPrinted = true;
static BlockHeader blockHeader = {0, 0, 0, 0, 0};

// ---- move text ------------------------------------------------------------------------------

// The square a move lands on, under-promotion encodings decoded.
static int32_t displayedTarget(int32_t t) {
    if (t >= 0) return t;
    return (t & 0x0f) + (t < -64 ? 0x70 : 0);
}

void moveToText(char* text, Move move, char pieceLetter) {
    int32_t f = static_cast<int8_t>(move & 0xff);
    int32_t t = static_cast<int8_t>(move >> 8);
    int32_t d = displayedTarget(t);
    text[0] = static_cast<char>('a' + (f & 7));
    text[1] = static_cast<char>('1' + ((f >> 4) & 7));
    text[2] = static_cast<char>('a' + (d & 7));
    text[3] = static_cast<char>('1' + ((d >> 4) & 7));
    // UCI wants the promotion piece in lower case.
    char promotion = 0;
    if (t >= 0) {
        if ((pieceLetter == 'P' && t >= 0x70) || (pieceLetter == 'p' && t < 0x10)) promotion = 'q';
    } else if (t >= -16) {
        promotion = 'r';
    } else if (t >= -32) {
        promotion = 'b';
    } else if (t >= -96) {
        promotion = 'n';
    } else if (t >= -112) {
        promotion = 'b';
    } else {
        promotion = 'r';
    }
    text[4] = promotion;
    text[5] = '\0';
}

// ---- a private copy of the game position: piece letters only ---------------------------------

// The variation is played on a copy of the board's piece letters: move text needs only the
// letter of each moving piece, and the copy leaves the game position untouched.
struct LetterBoard {
    char cells[128];  // 0 on an empty square
};

static void copyLetters(LetterBoard* letters, const TreeNode* node) {
    const SearchBoard* board = node->pg;
    for (int32_t sq = 0; sq < 128; ++sq) {
        char c = 0;
        if (onBoard(sq)) {
            const PieceRecord* piece = cellAt(board, sq);
            if (piece->type != EMPTY_TYPE) c = static_cast<char>(piece->letter);
        }
        letters->cells[sq] = c;
    }
}

static void playOnLetters(LetterBoard* letters, Move move) {
    int32_t from = moveFrom(move);
    int32_t t = static_cast<int8_t>(move >> 8);
    int32_t to = displayedTarget(t);
    if (!onBoard(from) || !onBoard(to)) return;
    char piece = letters->cells[from];
    bool white = piece >= 'A' && piece <= 'Z';
    if ((piece == 'K' || piece == 'k') && std::abs(to - from) == 2) {
        int32_t rookFrom = to > from ? from + 3 : from - 4;
        int32_t rookTo = to > from ? from + 1 : from - 1;
        letters->cells[rookTo] = letters->cells[rookFrom];
        letters->cells[rookFrom] = 0;
    }
    if ((piece == 'P' || piece == 'p') && fileOf(from) != fileOf(to) && letters->cells[to] == 0)
        letters->cells[white ? to - 16 : to + 16] = 0;  // en passant
    if ((piece == 'P' || piece == 'p') && (rankOf(to) == 7 || rankOf(to) == 0)) {
        char promoted = 'q';
        if (t < 0) promoted = (t >= -16 || t < -112) ? 'r' : (t >= -32 || t < -96) ? 'b' : 'n';
        piece = white ? static_cast<char>(promoted - 'a' + 'A') : promoted;
    }
    letters->cells[to] = piece;
    letters->cells[from] = 0;
}

// ---- output of variations ------------------------------------------------------------------

// Mate in n moves is 9999 - 2n and prints n; mated in n is -9998 + 2n and prints -n.
static bool isMateScore(int32_t score) { return score >= MATE_REPORT_SCORE || score <= -MATE_REPORT_SCORE; }
static int32_t mateMoves(int32_t score) { return score > 0 ? (9999 - score) / 2 : (-9999 - score) / 2; }

void resetReportState() {
    std::lock_guard<std::mutex> guard(reportLock);
    for (int32_t k = 0; k < MAX_MULTIPV; ++k) {
        pvSlotText[k][0] = '\0';
        pvSlotScore[k] = 0;
    }
    seenMoveCount = 0;
    blockDepth = -1;
    blockLines = 0;
    blockPrinted = true;
}

// The header and the lines gathered for blockDepth; reportLock held.
static void printBlock() {
    const BlockHeader& h = blockHeader;
    printLine("info depth %d nodes %lld nps %lld tbhits %d time %d hashfull %d", blockDepth, h.nodes, h.nps, h.hits,
              h.timeMs, h.hashfull);
    for (int32_t k = 0; k < blockLines; ++k) {
        int32_t s = pvSlotScore[k];
        printLine("info score %s %d multipv %d pv %s", isMateScore(s) ? "mate" : "cp", isMateScore(s) ? mateMoves(s) : s,
                  k + 1, pvSlotText[k]);
    }
    blockPrinted = true;
}

// An iteration that ended with fewer lines than asked; reportLock held.
static void printPendingBlock() {
    if (!blockPrinted && blockLines > 0 && multiPvCount > 1) printBlock();
    blockPrinted = true;
}

void flushReportBlock() {
    std::lock_guard<std::mutex> guard(reportLock);
    printPendingBlock();
}

void HostReportPv(int32_t pvIndex, int32_t depth, int32_t score, int32_t timeMs, int32_t hashFullPermille,
                  const Move* pv, int32_t flags) {
    if (!pv) return;
    if (flags & PV_FLAG_STAND_IN) {
        // No searched line, only the move a stopped search knew: it is played when the search
        // reported nothing better, and printed nowhere else.
        Move none = NO_MOVE;
        if (pvIndex == 0 && moveFrom(pv[0]) != NO_SQUARE) bestMove.compare_exchange_strong(none, pv[0]);
        if (deferredStop) requestStop();
        return;
    }
    if (pvIndex >= 0 && pvIndex < MAX_MULTIPV) {
        std::lock_guard<std::mutex> guard(reportLock);
        if (score >= -8999 && score <= 8999 && score != 0) score -= hostOptions.contemptScore;
        // The move to play, its reply and the score the learning uses come from the first line.
        if (pvIndex == 0) {
            Move first = pv[0];
            ponderMove = moveFrom(first) == NO_SQUARE ? NO_MOVE : pv[1];
            lastScore = score;
            bestMove = first;
        }

        LetterBoard letters;
        copyLetters(&letters, &hostPosition);
        char text[PV_SLOT_TEXT_SIZE];
        size_t used = 0;
        text[0] = '\0';
        for (int32_t k = 0; k < PV_TEXT_MOVES && moveFrom(pv[k]) != NO_SQUARE; ++k) {
            if (!onBoard(moveFrom(pv[k]))) break;
            char move[6];
            moveToText(move, pv[k], letters.cells[moveFrom(pv[k])]);
            used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, " %s", move));
            playOnLetters(&letters, pv[k]);
        }

        long long nodes = nodeCount;
        long long nps = timeMs > 0 ? nodes * 1000 / timeMs : 0;
        int32_t hashfull = hashFullPermille > HASHFULL_MAX ? HASHFULL_MAX : hashFullPermille;
        int32_t hits = tbHits;
        int32_t lines = multiPvCount;
        if (lines > 1 && depth != blockDepth) {
            // The first line of a new iteration: the block of the one before goes out first,
            // while its slots still hold its own lines.
            printPendingBlock();
            blockDepth = depth;
            blockLines = 0;
            blockPrinted = false;
        }
        std::memcpy(pvSlotText[pvIndex], text, sizeof text);
        pvSlotScore[pvIndex] = score;

        if (lines <= 1) {
            int32_t s = pvSlotScore[pvIndex];
            printLine("info score %s %d depth %d nodes %lld nps %lld tbhits %d time %d hashfull %d pv %s",
                      isMateScore(s) ? "mate" : "cp", isMateScore(s) ? mateMoves(s) : s, depth, nodes, nps, hits,
                      timeMs, hashfull, pvSlotText[pvIndex]);
        } else {
            if (pvIndex + 1 > blockLines) blockLines = pvIndex + 1;
            blockHeader = BlockHeader{nodes, nps, hits, timeMs, hashfull};
            // The last line of the iteration: the whole block.
            if (pvIndex + 1 == lines) printBlock();
        }
    }
    // A stop held back until the search had a move: it has one now (every later report
    // repeats the stop until the next "go").
    if (deferredStop) requestStop();
}

// ---- move under search, node count ----------------------------------------------------------

void HostReportCurrentMove(int32_t depth, Move move, int32_t info) {
    std::lock_guard<std::mutex> guard(reportLock);
    if (moveToByte(move) == NO_SQUARE) {
        // A new stage of the search begins: the iteration before has ended.
        if (depth != blockDepth) printPendingBlock();
        seenMoveCount = 0;
        printLine("info depth %d nodes %lld", depth, static_cast<long long>(nodeCount));
        return;
    }
    if ((info & 0x80) == 0) {
        bool seen = false;
        for (int32_t i = 0; i < seenMoveCount; ++i) seen = seen || seenMoves[i] == move;
        if (seen || seenMoveCount == MAX_SEEN_MOVES) {
            // The same move again: a new pass over the root moves.
            seenMoves[0] = move;
            seenMoveCount = 1;
        } else {
            seenMoves[seenMoveCount++] = move;
        }
    }
    char letter = static_cast<char>(static_cast<int8_t>(info >> 8));
    // The piece a pawn has just become: the move text wants the pawn.
    if (letter == 'Q') letter = 'P';
    if (letter == 'q') letter = 'p';
    char text[6];
    moveToText(text, move, letter);
    printLine("info currmove %s currmovenumber %d", text, seenMoveCount);
}

void HostReportNodes(int64_t nodes) { nodeCount = nodes; }

// ---- the final move -------------------------------------------------------------------------

static char letterOn(const TreeNode* node, int32_t square) {
    if (!onBoard(square)) return 0;
    return static_cast<char>(cellAt(node->pg, square)->letter);
}

void printBestMove(Move best, Move ponder) {
    // The search has ended: a "go" after this line must not be taken for one during a search.
    searchActive = false;
    searchWaiting = false;
    if (moveFrom(best) == NO_SQUARE || !onBoard(moveFrom(best))) {
        printLine("bestmove 0000");
        return;
    }
    char bestText[6];
    moveToText(bestText, best, letterOn(&hostPosition, moveFrom(best)));
    if (moveFrom(ponder) == NO_SQUARE || !onBoard(moveFrom(ponder))) {
        printLine("bestmove %s", bestText);
        return;
    }
    // The ponder move's piece stands on its from-square before the best move is played too.
    char ponderText[6];
    moveToText(ponderText, ponder, letterOn(&hostPosition, moveFrom(ponder)));
    printLine("bestmove %s ponder %s", bestText, ponderText);
}
