// The search: node search (search.cpp), the last-ply, quiescence and threat searches
// (quiesce.cpp), one move of a node with its saved-evaluation records (movesearch.cpp), and the
// calls into the parallel search.
//
// Alpha and beta of a node live in atomics: at a split point the helpers raise alpha by
// compare-and-swap and may widen beta while the master reads both. The principal-variation and
// killer buffers a helper may write (those of the split node) are written with relaxed atomic
// stores through the helpers below.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/position.h"

// ---- constants --------------------------------------------------------------------------------

// Moves of a principal variation; a line that fills them all has no ending Move.
constexpr int PV_LENGTH = 19;
// Saved-evaluation records shared by all threads.
constexpr int MAX_SP = 1000;
// Beyond this many plies from the root a node answers with its static score, so that a chain of
// checks at the last ply cannot recurse without end.
constexpr int32_t MAX_SEARCH_PLY = 200;

// Status bits of the copies searched by the threat probes (read by quiesce and searchDepthOne).
constexpr int32_t PROBE_EVASION = 0x80;
constexpr int32_t PROBE_LAST_PLY = 0x100;
constexpr int32_t PROBE_STATUS = PROBE_EVASION | PROBE_LAST_PLY;

// Bound kinds of a node's result (TreeNode::resultBound) and the table state they store as.
constexpr int32_t BOUND_UPPER = 0x4000;
constexpr int32_t BOUND_LOWER = 0x8000;
constexpr int32_t BOUND_EXACT = 0xC000;

using SharedBound = std::atomic<int32_t>;

// ---- searches ---------------------------------------------------------------------------------

// Alpha-beta search of a node with two or more plies left. `excluded`, when not null, points at
// the last Move of a list read backwards until NO_MOVE: those moves are not searched and the
// table is neither probed nor stored.
int32_t searchNode(TreeNode* node, int32_t depth, int32_t beta, int32_t alpha, Move* killers, Move* pv,
                   const Move* excluded);
// The last ply (depth 1, or 0 and less when a threatened child gets one more ply of all moves).
int32_t searchDepthOne(TreeNode* node, int32_t depth, int32_t beta, int32_t alpha, Move* killers, Move* pv);
// Captures only.
int32_t quiesce(TreeNode* node, int32_t beta, int32_t alpha, Move* killers, Move* pv);
// Static exchange on the square of the node's last move; *best gets the first capture when it
// raises alpha.
int32_t quiesceThreat(TreeNode* node, int32_t beta, int32_t alpha, Move* best);
// Lets the side to move pass and records the opponent's best reply as the node's threat.
void searchNullMoveThreat(TreeNode* node, int32_t alpha, int32_t depth);
// One move of a node: make, extend or reduce, search the child, fold its value back.
void searchMove(TreeNode* node, int32_t depth, SharedBound* beta, SharedBound* alpha, Move* killers, Move* pv,
                Move move, TreeNode* child, const Move* excluded);

// ---- parallel search --------------------------------------------------------------------------

// Offers a move of the node to an idle helper: 1 when a helper took it, 0 when the caller
// searches it itself.
int32_t split(TreeNode* node, int32_t depth, SharedBound* beta, SharedBound* alpha, Move* killers, Move* pv,
              Move move, TreeNode* child);
// Waits at the end of a node its thread has split until every helper of the node is done.
void joinSplit(TreeNode* node);

// The root move under search is the best move of the previous iteration.
extern std::atomic<int32_t> searchingBestRootMove;

// Abort stamps: a board whose stamp is below its parent board's works on stale bounds. The
// global stamp and every board's stamp are reached only through these.
inline int32_t loadAbortStamp(const SearchBoard* board) {
    return std::atomic_ref<int32_t>(const_cast<SearchBoard*>(board)->abortStamp).load(std::memory_order_acquire);
}
inline void storeAbortStamp(SearchBoard* board, int32_t stamp) {
    std::atomic_ref<int32_t>(board->abortStamp).store(stamp, std::memory_order_release);
}
inline int32_t loadGlobalAbortStamp() {
    return std::atomic_ref<int32_t>(globalAbortStamp).load(std::memory_order_acquire);
}
// Increments the global stamp; returns the new value.
inline int32_t raiseGlobalAbortStamp() {
    return std::atomic_ref<int32_t>(globalAbortStamp).fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline bool boardAborted(const SearchBoard* board) {
    return loadAbortStamp(board) < loadAbortStamp(board->parentBoard);
}

// ---- saved evaluation records -----------------------------------------------------------------

// What prepareEval rewrites in a board, kept while a subtree runs on freshly prepared data.
struct SpRecord {
    std::atomic<SearchBoard*> owner;  // null when free
    PreparedTables tables;
    int32_t kindValues[13];   // board kinds in list order
    int32_t pieceValues[33];  // piece records in record order
    int32_t activeKings;
    int32_t fiftyMovePull;
    const uint8_t* kingRegionMap;
    // Both colours' pawn terms: the preparation of the child rewrites them too.
    int16_t pawnSquareBonus[2][128];     // white, black
    uint8_t passedSquareFlags[2][120];   // white, black
};

extern SpRecord spRecords[MAX_SP];

// Claims a free record for the board; -1 when every record is held.
int32_t takeSpRecord(SearchBoard* board);
void saveSpRecord(SpRecord* record, const SearchBoard* board);
void restoreSpRecord(const SpRecord* record, SearchBoard* board);
void releaseSpRecord(SpRecord* record);
// Releases every record (a rescaling preparation makes their saved data stale).
void freeSpRecords();
// Number of records held (tests and invariant checks).
int32_t heldSpRecords();

// The tablebase probes of move search are serialised by this lock.
void lockTablebaseProbes();
void unlockTablebaseProbes();

// ---- helpers shared by the searches -------------------------------------------------------------

// A Move field with no move: its to-square byte (or, in a list, its from-square byte) is 12.
inline bool isNoMove(Move m) { return moveToByte(m) == NO_SQUARE || moveFrom(m) == NO_SQUARE; }
// The to-byte is a plain on-board square (no promotion encoding, not NO_SQUARE).
inline bool plainTarget(Move m) { return onBoard(moveToByte(m)); }

// Relaxed atomic access to Move buffers that helper threads may share.
inline Move loadSharedMove(const Move* m) {
    return std::atomic_ref<Move>(*const_cast<Move*>(m)).load(std::memory_order_relaxed);
}
inline void storeSharedMove(Move* m, Move value) {
    std::atomic_ref<Move>(*m).store(value, std::memory_order_relaxed);
}

// Full pseudo-legality of a move taken from outside the generator (killers, threat answers,
// threats): own piece on the from-square, a plain on-board to-square without an own piece, and
// a step the piece can make.
bool isValidMove(const TreeNode* node, Move m);
// The ownership tests a table move gets: own piece on the from-square, no own piece on the
// destination (a promotion encoding only for a pawn).
bool ownsMove(const TreeNode* node, Move m);
// Attackers of q among the side to move's pieces, in list order: the first from the list head,
// the next after `after` (null for the first). NO_SQUARE when none; *found gets the piece.
int32_t nextAttacker(const TreeNode* node, int32_t q, const PieceRecord* after, const PieceRecord** found);
// Pushes s2 -> q and then s1 -> q for the first two attackers s1, s2 of q.
void pushCapturesOf(TreeNode* node, int32_t q);
// Whether a move answers the node's known threat (captures the threatening piece, moves the
// target, takes the threatening pawn en passant, or blocks the line).
bool answersThreat(const TreeNode* node, Move m, const PieceRecord* mover);
// An enemy piece attacks the side to move's king.
bool ownKingAttacked(const TreeNode* node);
// killers[0] becomes m, the old first killer moves to killers[1].
void rememberKiller(Move* killers, Move m);
// pv[1..] = the child's line (up to PV_LENGTH - 1 Moves, stopping after its end marker).
void copyChildLine(Move* pv, const Move* childPv);
// Fills a PV buffer with end markers.
void clearPv(Move* pv);
// Adds to a history entry (halving the table when it passes the limit).
void rewardHistory(int32_t code, int32_t square, int32_t amount);
void penaliseHistory(int32_t code, int32_t square, int32_t amount);
// A move list read backwards from `excluded` until NO_MOVE holds m.
bool isExcluded(const Move* excluded, Move m);
// The threat of a node made from a move b of the opponent (null probe's best reply).
void setThreatFromReply(TreeNode* node, Move b, int32_t value);
// A copy of a node's state block (and, with moves, its pushed moves) bound to the same board.
void copyNodeForSearch(TreeNode* to, const TreeNode* from, bool withMoves);
// The step from a to b allowed by a class mask (attack table), ignoring what stands between.
bool classAllowsStep(int32_t classMask, int32_t from, int32_t to);
// Stop flag and abort test of the searches.
bool searchStopped();

// Moves taken from the pushed part of a node's list, to skip their duplicates later.
constexpr int MAX_TAKEN = 32;

struct TakenMoves {
    Move moves[MAX_TAKEN];
    int count = 0;
};

inline bool wasTaken(const TakenMoves& taken, Move m) {
    for (int i = 0; i < taken.count; ++i)
        if (taken.moves[i] == m) return true;
    return false;
}

inline void rememberTaken(TakenMoves& taken, Move m) {
    if (taken.count < MAX_TAKEN) taken.moves[taken.count++] = m;
}

// Pushes a move only when it is a move of the node's position.
inline void pushIfValid(TreeNode* node, Move m) {
    if (!isNoMove(m) && isValidMove(node, m)) pushMove(node, m);
}
