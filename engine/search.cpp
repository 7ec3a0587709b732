// Node search: the alpha-beta search of a position with two or more plies left, organised
// around the opponent's threat, with the transposition-table claim of the node, null move,
// internal search, singular test, window narrowing, the capture probe and the move loop that
// hands moves to searchMove or to helper threads.
#include "engine/search.h"

#include <algorithm>
#include <cstring>

#include "engine/assert.h"
#include "engine/bitboard.h"
#include "engine/hash.h"
#include "engine/history.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "engine/prepare.h"
#include "engine/think.h"

// ---- helpers shared by the searches -------------------------------------------------------------

bool searchStopped() { return stopSearch.load(std::memory_order_relaxed) != 0; }

// Takes the 0x88 square difference, rejects anything outside -0x77..0x77, and looks the difference
// up in attackClass shifted by 0x77 so the index never goes negative. The step is allowed when any
// bit of that entry is also in the piece's class mask. For example, from 0x00 to 0x77 gives d =
// 0x77 and index 0xee.
bool classAllowsStep(int32_t classMask, int32_t from, int32_t to) {
    int32_t d = to - from;
    if (d < -0x77 || d > 0x77) return false;
    return (attackClass[d + 0x77] & classMask) != 0;
}

namespace {

// The squares strictly between two squares on one line are empty.
bool lineIsOpen(int32_t from, int32_t to, uint64_t occupied) {
    // The caller must pass two squares on one line, as the assert checks. The ray from `from` in
    // direction dir is intersected with the ray from `to` in direction dir ^ 1, and any occupied
    // square in the overlap closes the line.
    int32_t dir = lineDirection[to - from + 0x77];
    ENGINE_ASSERT(dir >= 0 && dir < 8);
    return (rays[dir][indexOf88[from]] & rays[dir ^ 1][indexOf88[to]] & occupied) == 0;
}

// Only pieces whose class mask has one of the bits 0x0e get the line test. Any other piece that
// passes the step table attacks q whatever lies between.
bool pieceAttacks(const PieceRecord* p, int32_t q, uint64_t occupied) {
    if (!classAllowsStep(p->classMask, p->square, q)) return false;
    return (p->classMask & 0x0e) == 0 || lineIsOpen(p->square, q, occupied);
}

// A pawn's straight or diagonal step forward, as the generator makes them.
bool validPawnStep(const TreeNode* node, int32_t from, int32_t to) {
    const SearchBoard* board = node->pg;
    const PieceRecord* empty = &board->emptyRecord;
    int32_t forward = 16 * node->side;
    int32_t diff = to - from;
    if (diff == forward + 1 || diff == forward - 1) return cellAt(board, to) != empty;
    if (diff == forward) return cellAt(board, to) == empty;
    if (diff == 2 * forward)
        return cellAt(board, to) == empty && cellAt(board, from + forward) == empty && (from < 0x20 || from >= 0x60);
    return false;
}

}  // namespace

// Checks a move against the current board before it is tried. Both squares must be on the board,
// the mover must belong to the side to move, and the target must not hold one of its own pieces.
// Each piece type then gets its own geometry test, and sliders use node->occupied to see that the
// line is open.
bool isValidMove(const TreeNode* node, Move m) {
    int32_t from = moveFrom(m), to = moveToByte(m);
    if (!onBoard(from) || !onBoard(to)) return false;
    const SearchBoard* board = node->pg;
    const PieceRecord* piece = cellAt(board, from);
    if (piece->colour != node->side || cellAt(board, to)->colour == node->side) return false;
    switch (piece->type) {
        case KING:
        case KNIGHT: return classAllowsStep(piece->classMask, from, to);
        case PAWN: return validPawnStep(node, from, to);
        case BISHOP:
        case ROOK:
        case QUEEN: return classAllowsStep(piece->classMask, from, to) && lineIsOpen(from, to, node->occupied);
        default: return false;
    }
}

// A looser test than isValidMove, used for the table move. An ordinary move only needs a piece of
// the side to move and a target not holding its own piece, with no check of geometry. A target
// byte with bit 0x80 set is decoded with moveTo and must be a pawn step onto rank 0 or 7.
bool ownsMove(const TreeNode* node, Move m) {
    int32_t from = moveFrom(m), toByte = moveToByte(m);
    if (!onBoard(from)) return false;
    const SearchBoard* board = node->pg;
    const PieceRecord* piece = cellAt(board, from);
    if (piece->colour != node->side) return false;
    if (toByte & 0x80) {
        // A promotion encoding makes sense only as a pawn's step onto its last rank.
        int32_t to = moveTo(m);
        return piece->type == PAWN && (rankOf(to) == 0 || rankOf(to) == 7) && validPawnStep(node, from, to);
    }
    return onBoard(toByte) && cellAt(board, toByte)->colour != node->side;
}

// Walks the side's piece list from the record after `after`, or from the list head when after is
// null, and stops at the first record whose colour is 0. Passing back the record found in *found
// lets the caller resume the walk and find the next attacker of q.
int32_t nextAttacker(const TreeNode* node, int32_t q, const PieceRecord* after, const PieceRecord** found) {
    if (!onBoard(q)) return NO_SQUARE;
    const PieceRecord* p = after != nullptr ? after->next : node->sideRecord->head.next;
    for (; p->colour != 0; p = p->next) {
        if (pieceAttacks(p, q, node->occupied)) {
            *found = p;
            return p->square;
        }
    }
    return NO_SQUARE;
}

// Finds at most two pieces of the side to move that attack q, in list order. It pushes a capture
// by the second one before the capture by the first. If q is off the board, such as NO_SQUARE, or
// holds no enemy piece, nothing is pushed.
void pushCapturesOf(TreeNode* node, int32_t q) {
    // Only an enemy piece on q makes these captures.
    if (!onBoard(q) || cellAt(node->pg, q)->colour != node->opponent) return;
    const PieceRecord* first = nullptr;
    int32_t s1 = nextAttacker(node, q, nullptr, &first);
    if (s1 == NO_SQUARE) return;
    const PieceRecord* second = nullptr;
    int32_t s2 = nextAttacker(node, q, first, &second);
    if (s2 != NO_SQUARE) pushMove(node, makeMoveCode(s2, q));
    pushMove(node, makeMoveCode(s1, q));
}

// A move answers the threat in four cases: it lands on the threat's start square, it moves the
// threatened piece away, or it is a pawn capturing en passant on the square one row ahead of the
// threat's start. The fourth case is a move to a square on the threat's line, taking the same step
// from tf and lying no further than tt. stepOf is indexed by difference + 0x77, like attackClass.
bool answersThreat(const TreeNode* node, Move m, const PieceRecord* mover) {
    Move threat = node->threatMove;
    int32_t tf = moveFrom(threat), tt = moveTo(threat);
    int32_t from = moveFrom(m), to = moveTo(m);
    if (to == tf || from == tt) return true;
    if (mover->type == PAWN && (node->searchFlags & EP_SQUARE_SET) && to == node->epSquare &&
        node->epSquare == tf + 16 * node->side)
        return true;
    if (!onBoard(tf) || !onBoard(tt) || !onBoard(to)) return false;
    int32_t step = stepOf[tt - tf + 0x77];
    if (step == 0 || stepOf[to - tf + 0x77] != step) return false;
    return to == tt || stepOf[tt - to + 0x77] == step;
}

// kingOf is indexed by side + 1. The attacker search runs over the opponent's list
// (sideRecord->other) on the node's current occupancy.
bool ownKingAttacked(const TreeNode* node) {
    const SearchBoard* board = node->pg;
    const PieceRecord* king = board->kingOf[node->side + 1];
    return findAttacker(king->square, node->sideRecord->other, node->occupied) != NO_SQUARE;
}

// Shifts slot 0 down into slot 1 before storing m, so the newest killer is always in slot 0.
// Storing the move already in slot 0 leaves both slots equal.
void rememberKiller(Move* killers, Move m) {
    storeSharedMove(&killers[1], loadSharedMove(&killers[0]));
    storeSharedMove(&killers[0], m);
}

// Copies the child's line into pv[1] onward and leaves pv[0] to the caller. It stops right after
// copying a move whose from square is NO_SQUARE, so the end marker is copied too. At most
// PV_LENGTH - 1 moves are copied.
void copyChildLine(Move* pv, const Move* childPv) {
    for (int i = 0; i < PV_LENGTH - 1; ++i) {
        Move m = childPv[i];
        storeSharedMove(&pv[i + 1], m);
        if (moveFrom(m) == NO_SQUARE) break;
    }
}

void clearPv(Move* pv) { std::fill(pv, pv + PV_LENGTH, NO_MOVE); }

namespace {

// History indexes: a code of the 13 kinds and an on-board square.
bool historyIndex(int32_t code, int32_t square) {
    // Keeps history indexes inside the table: codes 0..12 and squares 0..119 that are on the
    // board.
    return code >= 0 && code <= 12 && square >= 0 && square < 120 && onBoard(square);
}

}  // namespace

// fetch_add returns the old value, so adding amount gives the new one. Once it passes
// HISTORY_LIMIT, only the thread that wins the compare-exchange of the guard from 0 to 1 halves
// every on-board entry. A thread that loses the exchange returns without halving.
void rewardHistory(int32_t code, int32_t square, int32_t amount) {
    if (!historyIndex(code, square)) return;
    int32_t value = history[code][square].fetch_add(amount, std::memory_order_relaxed) + amount;
    if (value > HISTORY_LIMIT) {
        // The guard keeps two halvings apart.
        int32_t expected = 0;
        if (historyGuard.compare_exchange_strong(expected, 1, std::memory_order_relaxed)) {
            for (auto& row : history)
                for (int32_t sq = 0; sq < 120; ++sq)
                    if (onBoard(sq)) row[sq].store(row[sq].load(std::memory_order_relaxed) / 2, std::memory_order_relaxed);
            historyGuard.store(0, std::memory_order_relaxed);
        }
    }
}

// The negative side uses halveHistory once a value drops below -HISTORY_LIMIT, instead of the
// guarded loop above.
void penaliseHistory(int32_t code, int32_t square, int32_t amount) {
    if (!historyIndex(code, square)) return;
    int32_t value = history[code][square].fetch_sub(amount, std::memory_order_relaxed) - amount;
    if (value < -HISTORY_LIMIT) halveHistory();
}

// The list is read downwards from the pointer and ends at a NO_MOVE found at a lower address. For
// example, the singular test passes &singularList[1] of {NO_MOVE, hashMove}, which excludes only
// the table move.
bool isExcluded(const Move* excluded, Move m) {
    for (const Move* p = excluded; *p != NO_MOVE; --p)
        if (*p == m) return true;
    return false;
}

// Records b as the node's threat when b is a real move with a plain target and not a king step of
// two squares. target is the piece on b's destination. threatKind is 1 when the attacking type is
// at least the target's type, and a value of 9900 or more also marks a mate threat. Any other b
// clears THREAT_KNOWN.
void setThreatFromReply(TreeNode* node, Move b, int32_t value) {
    const SearchBoard* board = node->pg;
    if (!isNoMove(b) && plainTarget(b)) {
        const PieceRecord* attacker = cellAt(board, moveFrom(b));
        int32_t distance = moveToByte(b) - moveFrom(b);
        bool castling = attacker->type == KING && (distance == 2 || distance == -2);
        if (!castling) {
            PieceRecord* target = cellAt(node->pg, moveToByte(b));
            node->threatMove = b;
            node->threatened = target;
            node->searchFlags |= THREAT_KNOWN;
            node->threatKind = attacker->type >= target->type ? 1 : 0;
            if (value >= 9900) node->searchFlags |= MATE_THREAT;
            return;
        }
    }
    node->searchFlags &= ~THREAT_KNOWN;
}

// With withMoves, the pushed moves up to the source's writeCursor are copied, so a verification
// search tries the same candidates. Without it, the copy keeps whatever writeCursor copyNodeState
// left. Either way sortedTop is set to the write cursor, so every move in the list counts as
// pushed.
void copyNodeForSearch(TreeNode* to, const TreeNode* from, bool withMoves) {
    copyNodeState(to, from);
    if (withMoves) {
        ptrdiff_t n = from->writeCursor - from->moves;
        std::memcpy(to->moves, from->moves, static_cast<size_t>(n) * sizeof(Move));
        to->writeCursor = to->moves + n;
    }
    // The copy's picker starts afresh whatever stage the original had reached.
    to->stage = 0;
    to->listCursor = &to->sideRecord->head;
    to->sortedTop = to->writeCursor;
}

// ---- node search ------------------------------------------------------------------------------------

namespace {


// The static cutoff is used only at depth 4 or less. Depths 1 and 2 need 14 over beta, depth 3
// needs 33, and depth 4 needs 100.
int32_t staticCutoffMargin(int32_t depth) { return depth <= 2 ? 14 : depth == 3 ? 33 : 100; }

// Reads movesSearched through std::atomic_ref with relaxed order, matching atomic access to the
// same field by other threads during a split.
int32_t loadMovesSearched(const TreeNode* node) {
    return std::atomic_ref<int32_t>(const_cast<TreeNode*>(node)->movesSearched).load(std::memory_order_relaxed);
}

// Turns the node's result bound into the table's state bits. Anything that is neither exact nor
// lower is stored as an upper bound.
uint8_t boundState(int32_t resultBound) {
    return resultBound == BOUND_EXACT ? HASH_EXACT : resultBound == BOUND_LOWER ? HASH_LOWER_BOUND : HASH_UPPER_BOUND;
}

// The node's copy of its table entry.
struct EntryCopy {
    bool present = false;
    uint8_t owner = 0;
    uint8_t state = 0;
    uint8_t depth = 0;
    int32_t score = 0;
    Move move = NO_MOVE;
};

}  // namespace

// The argument order is beta before alpha, and recursive calls negate and swap. For example, (1 -
// beta, -beta) gives the child the null window just below -beta + 1. The node may claim its table
// entry and must release it, store into it or give it back on every return after the claim.
int32_t searchNode(TreeNode* node, int32_t depth, int32_t beta, int32_t alpha, Move* killers, Move* pv,
                   const Move* excluded) {
    const int32_t d = depth;
    SearchBoard* board = node->pg;
    // When matedScore has reached -9998 + MAX_SEARCH_PLY, the static score is returned without any
    // search.
    if (node->matedScore >= -9998 + MAX_SEARCH_PLY) return node->score;
    const int32_t margin0 = futilityMargin.load(std::memory_order_relaxed);
    const bool capturesOnly = (node->searchFlags & CAPTURES_ONLY) != 0;
    const bool threatKnown = (node->searchFlags & THREAT_KNOWN) != 0;

    // Futility threshold, mate distance, static cutoff.
    node->margin = (d <= 2 && !(node->searchFlags & NO_MARGIN)) ? alpha + margin0 - node->score : -9999;
    // margin is set above only at depth 2 or less. For example, alpha 100, margin0 50 and score
    // 120 give 30, and quiet moves that gain 30 or less are pruned in the loop. Otherwise margin
    // is -9999, which turns the loop's futility test off.
    if (beta <= node->matedScore) return beta;
    // For example, at d = 3 a score of beta + 40 is at least beta + 33, so beta is returned at
    // once. This is never done with a known threat or in a captures-only node.
    if (d <= 4 && !threatKnown && !capturesOnly && node->score >= beta + staticCutoffMargin(d)) return beta;

    // Early candidates: killers, threat answers, captures of the threatening piece or of the
    // piece just moved.
    if (!capturesOnly) {
        // Killers are pushed only when slot 0 holds a move, slot 1 first. Each goes through
        // pushIfValid, because a killer comes from another position.
        Move k0 = loadSharedMove(&killers[0]);
        if (!isNoMove(k0)) {
            pushIfValid(node, loadSharedMove(&killers[1]));
            pushIfValid(node, k0);
        }
        int32_t q = NO_SQUARE;
        if (threatKnown) {
            int32_t t = moveTo(node->threatMove);
            if (onBoard(t)) {
                const Move* answers = node->sideRecord->threatAnswers;
                // Each target square keeps two answer moves, at t and t + 8, and they are pushed
                // only when the second slot holds a move.
                if (!isNoMove(answers[t + 8])) {
                    pushIfValid(node, answers[t]);
                    pushIfValid(node, answers[t + 8]);
                }
            }
            // q becomes the threatening piece's square, so its capture is pushed. Without a
            // threat, q is the last move's destination, if it has a plain target.
            q = moveFrom(node->threatMove);
        } else if (plainTarget(node->lastMove)) {
            q = moveToByte(node->lastMove);
        }
        pushCapturesOf(node, q);
    }

    // The prior threat is tried first of all.
    node->estimate = alpha;
    // The prior threat is pushed only once; PRIOR_THREAT_PUSHED marks a node that already has it.
    if (!isNoMove(node->priorThreat) && !(node->searchFlags & PRIOR_THREAT_PUSHED)) pushIfValid(node, node->priorThreat);
    node->hashMove = NO_MOVE;

    // The transposition table: claim, repetition, bounds and the table move.
    const int32_t storedDepth = 2 * d + (threatKnown ? 1 : 0);
    // Depths in the table are in half-ply units, with the low bit set when a threat is known. For
    // example, d = 5 with a threat stores 11.
    HashClaim claim{nullptr, false, 0, 0, 0, NO_MOVE, 0, 0};
    EntryCopy copy;
    // A search with an exclusion list does not touch the table. Depth below 0 only reads the
    // entry, and any other depth claims it under this thread's id.
    if (excluded == nullptr) {
        if (d < 0) {
            if (HashEntry* e = probeHash(&hashTable, &node->key)) {
                claim.entry = e;
                claim.word = loadHashWord(e);
                claim.move = loadHashMove(e);
                claim.depth = loadHashDepth(e);
            }
        } else {
            claimHashEntry(&hashTable, node->key, board->threadId, storedDepth, &claim);
        }
    }
    if (claim.entry != nullptr) {
        copy.present = true;
        copy.owner = hashWordOwner(claim.word);
        copy.state = hashWordState(claim.word);
        copy.score = hashWordScore(claim.word);
        copy.move = claim.move;
        copy.depth = claim.depth;
        node->resultBound = copy.owner | (copy.state << 8);
        const bool repetition = (copy.state & HASH_ON_PATH) &&
                                (copy.owner == 1 || copy.owner == board->threadId ||
                                 copy.owner == board->parentBoard->threadId);
        bool useData = true;
        if (copy.depth > 0) {
            const TreeNode* parent = node->parent;
            // A table move that would take back the parent's move is not trusted with a good score:
            // the shuffle may only look good because the repetition is not seen.
            if (parent != nullptr && !isNoMove(copy.move) && moveFrom(copy.move) == moveTo(parent->lastMove) &&
                moveTo(copy.move) == moveFrom(parent->lastMove) && node->reversibleCount >= 2 && copy.score > 0 &&
                !repetition) {
                useData = false;
            }
            if (useData) {
                // In a reduced node, an upper bound below beta returns alpha at once, whatever the
                // depth of the entry.
                if ((node->searchFlags & REDUCED) && copy.score < beta && (copy.state & HASH_UPPER_BOUND)) {
                    releaseHashClaim(&claim);
                    return alpha;
                }
                // The table move is adopted if the entry is no more than 4 half-plies shallower,
                // or if it is a lower bound more than 33 above beta. For example, stored depth 11
                // against entry depth 7 gives 11 <= 11.
                if (storedDepth <= copy.depth + 4 || (copy.score > beta + 33 && (copy.state & HASH_LOWER_BOUND))) {
                    if (moveToByte(copy.move) != NO_SQUARE) {
                        // When the table move does not fit the position, the claim is dropped and
                        // reset, so the node continues as if the table had nothing.
                        if (!ownsMove(node, copy.move)) {
                            // A move that does not fit the position: search without the entry.
                            releaseHashClaim(&claim);
                            claim = HashClaim{nullptr, false, 0, 0, 0, NO_MOVE, 0, 0};
                            copy.present = false;
                            useData = false;
                        } else {
                            node->hashMove = copy.move;
                            node->expectedBound = (copy.state & HASH_UPPER_BOUND) ? copy.score : 9999;
                        }
                    }
                }
            }
        }
        // The stored bound is used only at full depth or for a repetition, and never at the root,
        // which must produce a move.
        if (useData && (copy.depth >= storedDepth || repetition) && node->parent != nullptr) {
            if (moveToByte(copy.move) != NO_SQUARE) {
                pv[0] = copy.move;
                pv[1] = NO_MOVE;
            }
            if (repetition) {
                releaseHashClaim(&claim);
                return 0;
            }
            // HASH_EXACT serves as the mask of both bound bits, so the three branches split the
            // entry by its kind.
            const int32_t bound = copy.state & HASH_EXACT;
            if (bound == HASH_LOWER_BOUND) {
                Move h = node->hashMove;
                bool qualifies = !capturesOnly ||
                                 (!isNoMove(h) && (moveTo(h) == moveTo(node->lastMove) || h == node->priorThreat ||
                                                   cellAt(board, moveFrom(h))->type < cellAt(board, moveTo(h))->type));
                if (copy.score > alpha && qualifies) {
                    alpha = copy.score;
                    node->estimate = copy.score;
                    if (beta <= alpha) {
                        releaseHashClaim(&claim);
                        return alpha;
                    }
                }
            } else if (bound == HASH_EXACT) {
                releaseHashClaim(&claim);
                return copy.score;
            } else if (bound == HASH_UPPER_BOUND) {
                // An upper bound can only lower beta. If beta falls to alpha or below, the node
                // fails low at once.
                beta = std::min(beta, copy.score);
                if (beta <= alpha) {
                    releaseHashClaim(&claim);
                    return alpha;
                }
            }
        }
    }

    node->resultBound = BOUND_UPPER;
    const int32_t finalStoredDepth = storedDepth - (capturesOnly ? 1 : 0);
    // The node counts as in check when the known threat attacks a king. The loop then searches
    // only answers to it.
    node->inCheck = (threatKnown && node->threatened->type == KING) ? 1 : 0;
    TreeNode child;
    bindNode(&child, board);
    child.killers[1] = NO_MOVE;
    TreeNode scratch;  // null child and the copies of the reduced searches, one after another
    bindNode(&scratch, board);

    SharedBound alphaBound{alpha};
    SharedBound betaBound{beta};
    bool cutoffBeforeLoop = false;

    // At depth 2 or less, the null move, singular test, internal search and capture probe are
    // skipped, and expectedBound of 9999 turns window narrowing off.
    if (d <= 2) {
        node->expectedBound = 9999;
    } else {
        // Null move.
        if (d >= 4 && board->nonPawnMaterial != 0 && node->parent != nullptr && !threatKnown && beta < 9900) {
            // A null move is tried at d >= 4 with non-pawn material, away from the root, with no
            // known threat and beta below 9900. Depth 4 or 5 uses a depth-one search, and deeper
            // nodes search at d - 4, so d = 7 searches at 3.
            makeNullMove(node, &scratch);
            scratch.killers[0] = scratch.killers[1] = NO_MOVE;
            Move nullKillers[2] = {node->killers[0], node->killers[1]};
            Move nullPv[PV_LENGTH];
            clearPv(nullPv);
            int32_t v = d < 6 ? -searchDepthOne(&scratch, 1, 1 - beta, -beta, nullKillers, nullPv)
                              : -searchNode(&scratch, d - 4, 1 - beta, -beta, nullKillers, nullPv, nullptr);
            if (v >= beta) {
                bool cut = true;
                // From depth 12 a null cutoff is checked by searching the node itself at d - 10
                // with its pushed moves, and only a result at or above beta stands.
                if (d >= 12) {
                    // Verification: the node itself, shallower, with its pushed moves.
                    copyNodeForSearch(&scratch, node, true);
                    Move verifyKillers[2] = {loadSharedMove(&killers[0]), loadSharedMove(&killers[1])};
                    Move verifyPv[PV_LENGTH];
                    clearPv(verifyPv);
                    v = searchNode(&scratch, d - 10, beta, alpha, verifyKillers, verifyPv, excluded);
                    cut = v >= beta;
                }
                if (cut) {
                    pv[0] = NO_MOVE;
                    node->resultBound = BOUND_LOWER;
                    alpha = v;
                    node->movesSearched = 1;
                    cutoffBeforeLoop = true;
                }
            }
        }

        if (!cutoffBeforeLoop) {
            // Singular test of the table move.
            if (d >= 6 && !capturesOnly && copy.present && !isNoMove(node->hashMove) &&
                (copy.state & HASH_LOWER_BOUND) && copy.depth >= d - 4 && copy.score > -9900) {
                // The singular test: the node is searched at (d + 1) / 2 without the table move,
                // on the window just below copy.score - 10. For example, score 50 gives beta 40
                // and alpha 39, and a result of 39 or less marks the table move SINGULAR.
                copyNodeForSearch(&scratch, node, false);
                Move singularKillers[2] = {loadSharedMove(&killers[0]), loadSharedMove(&killers[1])};
                Move singularPv[PV_LENGTH];
                clearPv(singularPv);
                Move singularList[2] = {NO_MOVE, node->hashMove};
                int32_t r = searchNode(&scratch, (d + 1) / 2, copy.score - 10, copy.score - 11, singularKillers,
                                       singularPv, &singularList[1]);
                if (r <= copy.score - 11) node->searchFlags |= SINGULAR;
            }

            // A first move when the table gave none.
            node->betaLimit = beta;
            // With no table move, depth 4 or less adds nothing. A root node at the iteration's
            // depth takes the killers as its first moves, and any other node runs an internal
            // search at d - 3 and takes the first move of its line.
            if (isNoMove(node->hashMove)) {
                Move k0 = loadSharedMove(&killers[0]);
                if (d <= 4) {
                    node->expectedBound = 9999;
                } else if (d == currentDepth.load(std::memory_order_relaxed) && node->parent == nullptr && !isNoMove(k0)) {
                    // The root driver's pair: the previous iteration's best move and the one it displaced.
                    Move k1 = loadSharedMove(&killers[1]);
                    if (!isNoMove(k1)) pushMove(node, k1);
                    node->expectedBound = lastIterationScore.load(std::memory_order_relaxed);
                    node->hashMove = k0;
                } else {
                    copyNodeForSearch(&scratch, node, false);
                    Move internalKillers[2] = {k0, loadSharedMove(&killers[1])};
                    Move internalPv[PV_LENGTH];
                    clearPv(internalPv);
                    node->expectedBound = searchNode(&scratch, d - 3, beta, alpha, internalKillers, internalPv, excluded);
                    // A stop or abort during the internal search ends the node at once, releasing
                    // the claim first.
                    if (searchStopped() || boardAborted(board)) {
                        releaseHashClaim(&claim);
                        return alpha;
                    }
                    if (!isNoMove(internalPv[0])) {
                        node->hashMove = internalPv[0];
                        // The first line of a think works down to its depth through these searches
                        // of the root position: the latest to finish is the deepest.
                        if (node->parent == nullptr && excluded != nullptr && isNoMove(*excluded))
                            provisionalRootMove.store(internalPv[0], std::memory_order_relaxed);
                    }
                }
            }

            // Near the root, a window just above the expected score.
            const TreeNode* parent = node->parent;
            // nearRoot holds for the root and the next two plies down.
            bool nearRoot = parent == nullptr || parent->parent == nullptr || parent->parent->parent == nullptr;
            // The window is narrowed to 44 above the expected score but kept between alpha + 1 and
            // betaLimit. For example, alpha 10, expected 30 and betaLimit 200 give beta 74, while
            // an expected -50 gives max(11, -6) = 11.
            if ((nearRoot || beta == 9999) && alpha < 9900 && node->expectedBound > -9999) {
                node->expectedBound += 44;
                beta = std::min(node->betaLimit, std::max(alpha + 1, node->expectedBound));
            } else {
                node->expectedBound = 9999;
            }

            // Capture probe: what the captures alone are worth here.
            if (!capturesOnly) {
                // The probe searches a copy with a 25-point bonus on the open window (9999,
                // estimate). Up to depth 6 it uses quiesce, and deeper nodes use a depth-one
                // search with the status masked by the side's flags.
                copyNodeForSearch(&scratch, node, false);
                scratch.score += 25;
                scratch.status |= PROBE_STATUS;
                Move probeKillers[2] = {node->hashMove, NO_MOVE};
                Move probePv[PV_LENGTH];
                clearPv(probePv);
                int32_t r;
                if (d <= 6) {
                    r = quiesce(&scratch, 9999, node->estimate, probeKillers, probePv);
                } else {
                    scratch.status &= node->sideRecord->flagMask;
                    r = searchDepthOne(&scratch, 1, 9999, node->estimate, probeKillers, probePv);
                }
                node->estimate = r;
                // The probe's best move is pushed except at the root. An estimate above 9900 drops
                // the table move, so the probe's move comes first.
                if (!isNoMove(probePv[0]) && node->parent != nullptr) {
                    pushMove(node, probePv[0]);
                    if (node->estimate > 9900) node->hashMove = NO_MOVE;
                }
            }
            setHashOnPath(&claim);
            node->searchFlags |= ORDER_ALL_QUIET;
        }
    }

    if (!cutoffBeforeLoop) {
        // The table move is pushed after every other pushed move. sortedTop then marks the whole
        // pushed list as the part the picker takes first.
        if (!isNoMove(node->hashMove)) pushMove(node, node->hashMove);
        node->sortedTop = node->writeCursor;
        node->movesSearched = 0;
        alphaBound.store(alpha, std::memory_order_relaxed);
        betaBound.store(beta, std::memory_order_relaxed);

        // The move loop.
        TakenMoves taken;
        // fromPushed is read before nextMove, which may move the picker past the pushed list. Each
        // pushed move is noted in taken, so the same move is skipped when it comes again, even
        // within the pushed list.
        for (;;) {
            const bool fromPushed = node->stage == 0 && hasMoves(node);
            Move m;
            if (nextMove(node, &m) == NO_MOVE) break;
            const int32_t from = moveFrom(m), to = moveTo(m);
            const PieceRecord* mover = cellAt(board, from);
            const PieceRecord* target = cellAt(board, to);
            const bool duplicate = wasTaken(taken, m);
            if (fromPushed) rememberTaken(taken, m);

            // A captures-only node searches recaptures, the prior threat and winning captures.
            if (capturesOnly && !(to == moveTo(node->lastMove) || m == node->priorThreat || mover->type < target->type))
                continue;
            // In check only evasions count: the others are skipped before anything is counted.
            const bool answers = threatKnown && answersThreat(node, m, mover);
            // A move that captures the king is kept even in check. Every other move that is not an
            // answer is skipped, uncounted.
            if (node->inCheck && !answers && target->type != KING) continue;
            // Futility.
            if (node->margin > -20) {
                // gain is the square-table change plus the captured piece's value. A move with a
                // gain at or below the margin is pruned, unless it is en passant or findThreat
                // sees a threat from the target square. A pruned move still counts as searched, so
                // the node is not taken for one without moves.
                int32_t gain = mover->squareTable[to] + target->value - mover->squareTable[from];
                bool enPassant = (node->searchFlags & EP_SQUARE_SET) && to == node->epSquare && mover->type == PAWN;
                if (gain <= node->margin && !enPassant && findThreat(to, mover, node->occupied, 6) == NO_SQUARE) {
                    node->movesSearched += 1;
                    continue;
                }
            }
            // Duplicates of the pushed moves.
            if (duplicate) continue;
            // The threat this move leaves standing.
            node->passedThreat = NO_MOVE;
            // A move that leaves a known threat unanswered passes the threat on to searchMove
            // through passedThreat.
            if (threatKnown && !answers && !node->inCheck) node->passedThreat = node->threatMove;

            // Hand the move to a helper, or search it here. A node that has begun to hand out
            // moves hands out all the rest: a search of its own would share the node's fields
            // and its child with the helpers still at work.
            bool handedOver = false;
            // Once this node is the board's split point, split must take every move, as the assert
            // checks.
            if (board->splitPoint == node) {
                handedOver = split(node, d, &betaBound, &alphaBound, killers, pv, m, &child) != 0;
                ENGINE_ASSERT(handedOver);
            } else if (d >= 8 && loadMovesSearched(node) > 0 && !capturesOnly &&
                       (excluded == nullptr || *excluded == NO_MOVE) &&
                       (board->splitPoint == &noSplitPosition || board->splitPoint == nullptr) && !searchStopped() &&
                       !boardAborted(board)) {
                if (split(node, d, &betaBound, &alphaBound, killers, pv, m, &child) != 0) {
                    ENGINE_ASSERT(board->splitPoint == node);
                    handedOver = true;
                }
            }
            if (!handedOver) searchMove(node, d, &betaBound, &alphaBound, killers, pv, m, &child, excluded);

            // Stop, abort, cutoff, narrowed window.
            if (searchStopped() && d >= 4) {
                // A stop ends the loop only from depth 4 up, and a split owner refreshes its abort
                // stamp first.
                if (board->splitPoint == node) storeAbortStamp(board, loadGlobalAbortStamp());
                break;
            }
            // An abort is final for a node that is not a split point. A split owner refreshes its
            // stamp from the global one and stops only if it is still aborted.
            if (boardAborted(board)) {
                if (board->splitPoint != node) break;
                storeAbortStamp(board, loadGlobalAbortStamp());
                if (boardAborted(board)) break;
            }
            // Helpers may have moved the bounds, so they are reread after each move. Narrowing
            // pulls beta down to the expected score, or to a + 1 when a is already above it. For
            // example, a 20, expected 74 and b 200 give 74.
            int32_t a = alphaBound.load(std::memory_order_relaxed);
            int32_t b = betaBound.load(std::memory_order_relaxed);
            if (b <= a) break;
            if (b > node->expectedBound && a < 9000)
                betaBound.store(node->expectedBound > a ? node->expectedBound : a + 1, std::memory_order_relaxed);
        }
    } else {
        // After a null cutoff, alpha holds the null-move value and the loop is skipped.
        alphaBound.store(alpha, std::memory_order_relaxed);
        betaBound.store(beta, std::memory_order_relaxed);
    }

    // The end. Helpers point into this frame until the join.
    if (board->splitPoint == node) {
        // Joining first keeps helpers from reading or writing this frame's bounds and child once
        // the function returns.
        joinSplit(node);
        storeAbortStamp(board, loadGlobalAbortStamp());
    }
    alpha = alphaBound.load(std::memory_order_relaxed);
    beta = betaBound.load(std::memory_order_relaxed);
    // When no move counted, or alpha never rose from -9999, the result is the mated score if the
    // king is attacked and 0 otherwise. Captures-only nodes are excluded.
    if (!capturesOnly && (alpha == -9999 || node->movesSearched == 0)) alpha = ownKingAttacked(node) ? node->matedScore : 0;

    // A result is stored if it is exact, if it changes the score while keeping the bound kind, or
    // if it is at least as deep as the entry. A captures-only node stores only a cutoff, and a
    // stopped search stores only at depth 3 or less.
    if (claim.entry != nullptr && claim.held) {
        const uint8_t kind = boundState(node->resultBound);
        const bool worth = node->resultBound == BOUND_EXACT ||
                           (alpha != copy.score && kind == (copy.state & HASH_EXACT)) || copy.depth <= finalStoredDepth;
        const bool store = worth && (!capturesOnly || alpha >= beta) && (!searchStopped() || d <= 3) && !boardAborted(board);
        if (store) {
            Move best = loadSharedMove(&pv[0]);
            storeHashResult(&claim, alpha, finalStoredDepth, isNoMove(best) ? NO_MOVE : best, kind);
        } else {
            // A result that is not stored gives the claimed entry back unchanged.
            giveBackHashEntry(&claim);
        }
    }
    return alpha;
}
