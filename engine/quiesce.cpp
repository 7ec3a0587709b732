// The searches below and beside node search: the last ply (searchDepthOne), captures only
// (quiesce), the static exchange on the square of the last move (quiesceThreat), and the
// opponent's threat found by letting the side to move pass (searchNullMoveThreat).
#include <algorithm>

#include "engine/assert.h"
#include "engine/bitboard.h"
#include "engine/hash.h"
#include "engine/makemove.h"
#include "engine/prepare.h"
#include "engine/search.h"
#include "engine/think.h"

namespace {


// The margin is read once per call with relaxed ordering, so each search works with one value of
// the shared setting.
int32_t futility() { return futilityMargin.load(std::memory_order_relaxed); }

// matedScore rises by one per ply (each child gets its parent's plus one), so this caps depth:
// once it reaches -9998 + MAX_SEARCH_PLY the callers return the static score.
bool beyondPlyCap(const TreeNode* node) { return node->matedScore >= -9998 + MAX_SEARCH_PLY; }

// The piece on `square` attacks the enemy king from there (a pawn's promotion square is no check).
bool attacksKingFrom(int32_t square, const PieceRecord* piece, uint64_t occupied) {
    // A check is reported only when the square findThreat yields for the piece, under the given
    // occupancy, holds a king.
    int32_t s = findThreat(square, piece, occupied, 11);
    return s != NO_SQUARE && cellAt(piece->ownerBoard, s)->type == KING;
}

// Rewinds the child's move picker (write cursor, list cursor at the side's head, stage 0) so the
// child can be searched again after a first search has used up its moves.
void resetChildPicker(TreeNode* child, int32_t flags) {
    child->writeCursor = child->moves;
    child->listCursor = &child->sideRecord->head;
    child->stage = 0;
    child->searchFlags = flags;
}

// As move search does it: a passed threat that the moved or the captured piece now covers is
// tried in the child, and dropped when the exchange that follows refutes it.
void cancelPassedThreat(TreeNode* node, TreeNode* child, const PieceRecord& mover, int32_t to, TreeNode* grandchild) {
    // Works only on a pending threat whose kind has one of the low two bits set. The moved piece
    // must be able to step from `to` onto the threat's target, or else the captured piece must
    // have been able to.
    Move passed = node->passedThreat;
    if (isNoMove(passed) || !(node->threatKind & 3)) return;
    int32_t t = moveTo(passed);
    const PieceRecord* victim = child->captured;
    bool capture = victim != emptyOf(child->pg);
    if (!classAllowsStep(mover.classMask, to, t) && !(capture && classAllowsStep(victim->classMask, to, t))) return;
    if (!isValidMove(child, passed)) return;
    // The threat is played in the grandchild on the child's board.
    bindNode(grandchild, child->pg);
    makeMove(child, passed, grandchild);
    grandchild->matedScore = child->matedScore + 1;
    // The test is a null window at a: the larger of the grandchild's static score and -6 minus the
    // child's score.
    int32_t a = std::max(grandchild->score, -6 - child->score);
    // If the exchange beats a, the low byte is kept and NO_SQUARE goes into the next byte, so the
    // passed threat no longer names a target square.
    if (quiesceThreat(grandchild, a + 1, a, nullptr) > a)
        node->passedThreat = static_cast<Move>((passed & 0xff) | (NO_SQUARE << 8));
    unmakeMove(grandchild);
}

// After a move that answered the threat: what the threatening piece still threatens.
void renewAnsweredThreat(TreeNode* node, const TreeNode* child, int32_t to) {
    // Only runs when a threat is known and no passed threat has been set yet for this move.
    if (!(node->searchFlags & THREAT_KNOWN) || !isNoMove(node->passedThreat)) return;
    const int32_t tf = moveFrom(node->threatMove);
    // A threatener that was captured, or is no longer the opponent's piece on its square, ends the
    // search here.
    if (!onBoard(tf)) return;
    const PieceRecord* threatener = cellAt(node->pg, tf);
    if (threatener->colour != node->opponent) return;
    // Looks again from the threatener's square with the child's occupancy, so a line the move
    // opened or closed counts.
    int32_t s = findThreat(tf, threatener, child->occupied, 6);
    if (s == NO_SQUARE) return;
    // An unchanged target is kept only when the move itself went to that square. A new target
    // always becomes the passed threat.
    if (s == moveTo(node->threatMove)) {
        if (to == s) node->passedThreat = makeMoveCode(tf, s);
    } else {
        node->passedThreat = makeMoveCode(tf, s);
    }
}

// End of a search without a store: no move searched means mate or stalemate.
int32_t mateOrStalemate(const TreeNode* node, int32_t alpha) {
    // A captures-only search skips quiet moves, so it cannot prove mate or stalemate and keeps
    // alpha.
    if (node->searchFlags & CAPTURES_ONLY) return alpha;
    // alpha still at -9999, or nothing counted as searched: the matedScore when the own king is
    // attacked, else 0. Pruned moves count as searched (see the futility step), so they block this
    // verdict.
    if (alpha == -9999 || node->movesSearched == 0) return ownKingAttacked(node) ? node->matedScore : 0;
    return alpha;
}

}  // namespace

// ---- the last ply ---------------------------------------------------------------------------------

int32_t searchDepthOne(TreeNode* node, int32_t depth, int32_t beta, int32_t alpha, Move* killers, Move* pv) {
    // Searches one ply: early candidates, then a hash probe, then the move loop, where each child
    // goes to quiesce, to this function again, or to a reduced look that may be redone extended.
    const int32_t d = depth;
    if (beyondPlyCap(node)) return node->score;
    SearchBoard* board = node->pg;
    // The futility threshold, set just below, is alpha + fm - score, the gain a move must beat.
    // Example: alpha 100, fm 50, score 120 give 30, so a move gaining 30 or less is skipped.
    const int32_t fm = futility();
    const bool capturesOnly = (node->searchFlags & CAPTURES_ONLY) != 0;
    const bool threatKnown = (node->searchFlags & THREAT_KNOWN) != 0;

    // Futility threshold and static cutoff.
    node->margin = alpha + fm - node->score;
    // A static cutoff is taken only with no known threat and outside captures-only search, and
    // only when the score clears beta by at least 8.
    if (!threatKnown && node->score >= beta + 8 && !capturesOnly) return beta;

    // Early candidates.
    if (!capturesOnly) {
        // Killers are shared, so they are loaded atomically. The second killer is offered only
        // when no prior threat is pending.
        Move k0 = loadSharedMove(&killers[0]);
        if (!isNoMove(k0)) {
            Move k1 = loadSharedMove(&killers[1]);
            if (!isNoMove(k1) && isNoMove(node->priorThreat)) pushIfValid(node, k1);
            pushIfValid(node, k0);
        }
        if (threatKnown) {
            int32_t t = moveTo(node->threatMove);
            // The side record keeps an answer for each threat target, read at offset t + 8.
            if (onBoard(t)) pushIfValid(node, node->sideRecord->threatAnswers[t + 8]);
        }
        // Captures of the piece that just moved are offered when plainTarget accepts the last
        // move.
        if (plainTarget(node->lastMove)) pushCapturesOf(node, moveToByte(node->lastMove));
    }
    // PRIOR_THREAT_PUSHED stops the prior threat from being pushed twice.
    if (!isNoMove(node->priorThreat) && !(node->searchFlags & PRIOR_THREAT_PUSHED)) pushIfValid(node, node->priorThreat);
    // Cleared so that a move from an earlier probe is never taken as this node's hash move.
    node->hashMove = NO_MOVE;

    // The table, read without a claim.
    if (HashEntry* e = probeHash(&hashTable, &node->key)) {
        const uint32_t word = loadHashWord(e);
        const uint8_t owner = hashWordOwner(word), state = hashWordState(word), entryDepth = loadHashDepth(e);
        const int32_t score = hashWordScore(word);
        const Move move = loadHashMove(e);
        // Entries of depth 2 or less are ignored.
        if (entryDepth > 2) {
            // A position marked on the path counts as a repetition only for owner 1, this thread
            // or the parent board's thread.
            const bool repetition = (state & HASH_ON_PATH) && (owner == 1 || owner == board->threadId ||
                                                               owner == board->parentBoard->threadId);
            const TreeNode* parent = node->parent;
            // A positive score for a move that undoes the parent's last move, after two or more
            // reversible moves, is not used unless it is a repetition.
            bool useData = !(parent != nullptr && !isNoMove(move) && moveFrom(move) == moveTo(parent->lastMove) &&
                             moveTo(move) == moveFrom(parent->lastMove) && node->reversibleCount >= 2 && score > 0 &&
                             !repetition);
            if (useData) {
                // In a reduced search, an upper bound below beta is an immediate fail-low.
                if ((node->searchFlags & REDUCED) && score < beta && (state & HASH_UPPER_BOUND)) return alpha;
                if (moveToByte(move) != NO_SQUARE) {
                    // A hash move this node does not own invalidates the whole entry.
                    if (ownsMove(node, move)) node->hashMove = move;
                    else useData = false;
                }
            }
            if (useData) {
                if (moveToByte(move) != NO_SQUARE) {
                    // The hash move becomes the principal line even when a bound returns at once.
                    pv[0] = move;
                    pv[1] = NO_MOVE;
                }
                if (repetition) return 0;
                // Masking with HASH_EXACT leaves the bound bits, which are compared with the three
                // bound kinds.
                const int32_t bound = state & HASH_EXACT;
                if (bound == HASH_LOWER_BOUND) {
                    Move h = node->hashMove;
                    // In captures-only search a lower bound counts only when its move is one the
                    // loop would search: a recapture, the prior threat, or a lower piece type
                    // taking a higher one.
                    bool qualifies = !capturesOnly ||
                                     (!isNoMove(h) && (moveTo(h) == moveTo(node->lastMove) || h == node->priorThreat ||
                                                       cellAt(board, moveFrom(h))->type < cellAt(board, moveTo(h))->type));
                    if (score > alpha && qualifies) {
                        alpha = score;
                        if (beta <= alpha) return alpha;
                    }
                } else if (bound == HASH_EXACT) {
                    return score;
                } else if (bound == HASH_UPPER_BOUND) {
                    beta = std::min(beta, score);
                    if (beta <= alpha) return alpha;
                }
            }
            // A usable hash move is pushed so that the loop searches it.
            if (!isNoMove(node->hashMove)) pushMove(node, node->hashMove);
        }
    }

    node->movesSearched = 0;
    // In check means the known threat is aimed at the king.
    const bool inCheck = threatKnown && node->threatened->type == KING;
    node->inCheck = inCheck ? 1 : 0;
    // lowMaterial changes which evasions get a reduced first look.
    const bool lowMaterial = board->kinds[1].count + board->kinds[11].count == 0 ||
                             board->nonPawnMaterial < highMaterialLimit;

    // The move loop.
    TreeNode child;
    // One child and one grandchild serve every move; each makeMove fills them again.
    bindNode(&child, board);
    child.killers[1] = NO_MOVE;
    TreeNode grandchild;
    Move childPv[PV_LENGTH];
    TakenMoves taken;
    for (;;) {
        // Taken before nextMove, which may advance the stage.
        const bool fromPushed = node->stage == 0 && hasMoves(node);
        Move m;
        if (nextMove(node, &m) == NO_MOVE) break;
        const int32_t from = moveFrom(m), to = moveTo(m);
        PieceRecord* mover = cellAt(board, from);
        const PieceRecord* target = cellAt(board, to);
        // Only pushed moves are recorded, so a generated copy of one is dropped later as a
        // duplicate.
        const bool duplicate = wasTaken(taken, m);
        if (fromPushed) rememberTaken(taken, m);

        // Captures-only search keeps recaptures on the last move's square, the prior threat, and
        // lower types taking higher ones.
        if (capturesOnly && !(to == moveTo(node->lastMove) || m == node->priorThreat || mover->type < target->type))
            continue;
        const bool answers = threatKnown && answersThreat(node, m, mover);
        // In check, only moves that answer the threat or take the king go on.
        if (inCheck && !answers && target->type != KING) continue;
        // Futility; with a low threshold and a ply left every move is searched.
        if (!(node->margin < -19 && d > 0)) {
            // Gain is the mover's square-table change plus the target's value. Example: table 10
            // to 25 and target 300 give 315, which beats a threshold of 30.
            int32_t gain = mover->squareTable[to] + target->value - mover->squareTable[from];
            bool enPassant = (node->searchFlags & EP_SQUARE_SET) && to == node->epSquare && mover->type == PAWN;
            // En passant, and with a ply left a move that checks from `to`, are searched whatever
            // their gain.
            if (!(gain > node->margin || enPassant || (d > 0 && attacksKingFrom(to, mover, node->occupied)))) {
                // Counted as searched so that pruning alone never yields a mate or stalemate
                // verdict.
                node->movesSearched += 1;
                continue;
            }
        }
        if (duplicate) continue;
        // The threat stays pending for the child only when the move neither answers it nor is an
        // evasion.
        node->passedThreat = (threatKnown && !answers && !inCheck) ? node->threatMove : NO_MOVE;

        // Make the move and work out the child's threats.
        const PieceRecord moverBefore = *mover;
        // moverBefore is the mover as it stood before makeMove, handed to cancelPassedThreat.
        makeMove(node, m, &child);
        child.matedScore = node->matedScore + 1;
        int32_t value = 0;
        bool haveValue = false;
        bool givesCheck = false;
        // A child whose value is settled by the move is not searched.
        if (child.status & VALUE_SETTLED) {
            value = child.score;
            haveValue = true;
        } else {
            cancelPassedThreat(node, &child, moverBefore, to, &grandchild);
            // With a ply left, the threat is renewed and a check by the moved piece becomes the
            // child's known threat, with kind 0.
            if (d >= 1) {
                renewAnsweredThreat(node, &child, to);
                const PieceRecord* moved = cellAt(board, to);
                int32_t s = findThreat(to, moved, child.occupied, 11);
                if (s != NO_SQUARE && cellAt(board, s)->type == KING) {
                    child.threatMove = makeMoveCode(to, s);
                    child.threatened = cellAt(board, s);
                    child.threatKind = 0;
                    child.searchFlags |= THREAT_KNOWN;
                    givesCheck = true;
                }
            }
            // The child inherits the passed threat as it stands after cancelling and renewing.
            child.priorThreat = node->passedThreat;
        }

        if (!haveValue) {
            // A check that leaves a threat standing gets a captures-only look first.
            bool checkFirstReduced = givesCheck && !isNoMove(node->passedThreat) &&
                                     moveToByte(m) != moveToByte(node->priorThreat) && to != moveTo(node->passedThreat) &&
                                     !(node->searchFlags & EXTENDED);
            // A check that leaves a threat pending, does not land on the prior threat's target or
            // the pending threat's target, and is not already extended, is looked at captures-only
            // and reduced first.
            if (checkFirstReduced) child.searchFlags |= CAPTURES_ONLY | REDUCED;
            // In check, an evasion is first searched with a null window, then extended.
            bool evasionFirstReduced = false;
            if (inCheck) {
                // No reduced first look for capturing the checker or an extended node. With low
                // material, none unless d is 1; otherwise none when PROBE_EVASION is set.
                bool excepted = to == moveFrom(node->threatMove) || (node->searchFlags & EXTENDED) ||
                                (lowMaterial ? d != 1 : (node->status & PROBE_EVASION) != 0);
                evasionFirstReduced = !excepted;
                if (evasionFirstReduced) child.searchFlags |= REDUCED;
            }
            const int32_t flagsFirst = child.searchFlags;

            // The child's window.
            int32_t childAlpha = -beta;
            // When the child is shuffling or this side cannot win, the node can get no more than
            // 0. With alpha at 0 or above the move is settled at 0; otherwise the child's alpha
            // becomes 0.
            if (beta > 0 && (child.shuffleCount > 0 || (child.status & node->sideRecord->cannotWinFlag))) {
                if (alpha >= 0) {
                    value = 0;
                    haveValue = true;
                } else {
                    childAlpha = 0;
                }
            }
            if (!haveValue) {
                const int32_t fullChildAlpha = childAlpha;
                const int32_t childDepth = d - 1;
                // A reduced look uses a null window. Example: alpha 50 gives the child beta -50
                // and alpha -51.
                if (child.searchFlags & REDUCED) childAlpha = -alpha - 1;
                clearPv(childPv);
                // With no ply left and not in check, the child gets captures only, unless it has a
                // known threat of kind 2 or less.
                if (!inCheck && childDepth < 1 &&
                    !((child.searchFlags & THREAT_KNOWN) && child.threatKind <= 2)) {
                    // The last ply's children get captures only.
                    value = quiesce(&child, -alpha, childAlpha, node->killers, childPv);
                } else {
                    int32_t searchDepth = childDepth;
                    if (!inCheck && childDepth < 1) {
                        // Otherwise such a child is searched here at depth 0, marked
                        // PROBE_LAST_PLY.
                        child.status |= PROBE_LAST_PLY;
                        searchDepth = 0;
                    }
                    // The key is updated before searchDepthOne, which probes the hash table.
                    updateKeyForMove(&child);
                    value = searchDepthOne(&child, searchDepth, -alpha, childAlpha, node->killers, childPv);
                }
                // A reduced first look that raised alpha is searched again, once, extended.
                if ((checkFirstReduced || evasionFirstReduced) && -value > alpha) {
                    // A reduced first look whose value beats alpha is searched once more. The
                    // reduced flags go and EXTENDED is set, which blocks another reduced first
                    // look.
                    resetChildPicker(&child, (flagsFirst & ~(CAPTURES_ONLY | REDUCED)) | EXTENDED);
                    int32_t againDepth = d;
                    int32_t againAlpha = fullChildAlpha;
                    if (evasionFirstReduced) {
                        // An evasion is searched again at depth 1, with alpha no lower than the
                        // child's static score. At d < 1 PROBE_EVASION marks the child.
                        againDepth = 1;
                        againAlpha = std::max(fullChildAlpha, child.score);
                        if (d < 1) child.status |= PROBE_EVASION;
                    }
                    clearPv(childPv);
                    updateKeyForMove(&child);
                    value = searchDepthOne(&child, againDepth, -alpha, againAlpha, node->killers, childPv);
                }
            }
        }
        unmakeMove(&child);

        const int32_t v = -value;
        if (v <= alpha) {
            // A child value of 9999 is not counted, so it cannot stop a mate verdict.
            if (value < 9999) node->movesSearched += 1;
            continue;
        }
        const bool root = node->parent == nullptr;
        // Killers are not refreshed with the first killer, the prior threat or a recapture on the
        // last move's square, except at the root.
        if (m != loadSharedMove(&killers[0]) && (m != node->priorThreat || root) && (to != moveTo(node->lastMove) || root))
            rememberKiller(killers, m);
        pv[0] = m;
        pv[1] = NO_MOVE;
        // On a cutoff only the move itself is left in the principal line.
        if (v >= beta) return v;
        copyChildLine(pv, childPv);
        // The threshold follows the new alpha unless it holds -9999.
        if (node->margin != -9999) node->margin = v + fm - node->score;
        alpha = v;
        node->movesSearched += 1;
    }

    return mateOrStalemate(node, alpha);
}

// ---- captures only -------------------------------------------------------------------------------

int32_t quiesce(TreeNode* node, int32_t beta, int32_t alpha, Move* killers, Move* pv) {
    // Stand pat first, then pushed moves (killers that capture, captures of the last-moved piece,
    // the prior threat), then generated captures. Exchanges may end early through quiesceThreat.
    if (beyondPlyCap(node)) return node->score;
    SearchBoard* board = node->pg;
    const PieceRecord* empty = emptyOf(board);
    const int32_t fm = futility();

    // Stand pat.
    if (node->score > alpha) {
        // The static score is a floor; at or above beta it is returned at once.
        alpha = node->score;
        if (node->score >= beta) return node->score;
    }
    // The same threshold as the last ply: the gain a capture must beat to raise alpha.
    node->margin = alpha - node->score + fm;

    // Killers that capture, recaptures, the prior threat.
    Move k0 = loadSharedMove(&killers[0]);
    // A killer is pushed only when its target square is occupied, that is, when it captures.
    if (!isNoMove(k0)) {
        Move k1 = loadSharedMove(&killers[1]);
        if (!isNoMove(k1) && onBoard(moveToByte(k1)) && cellAt(board, moveToByte(k1)) != empty &&
            isNoMove(node->priorThreat))
            pushIfValid(node, k1);
        if (onBoard(moveToByte(k0)) && cellAt(board, moveToByte(k0)) != empty) pushIfValid(node, k0);
    }
    pushCapturesOf(node, moveTo(node->lastMove));
    // Pushed moves are popped from the end, so the prior threat, pushed last, is tried first.
    if (!isNoMove(node->priorThreat)) pushIfValid(node, node->priorThreat);

    // The pushed moves, then the captures sorted once.
    const bool threatKnown = (node->searchFlags & THREAT_KNOWN) != 0;
    TreeNode child;
    bindNode(&child, board);
    child.killers[1] = NO_MOVE;
    Move childPv[PV_LENGTH];
    TakenMoves taken;
    for (;;) {
        Move m;
        bool fromPushed = false;
        // Pushed moves come first; nextCapture follows until it gives a move from NO_SQUARE.
        if (node->stage == 0 && hasMoves(node)) {
            m = *--node->writeCursor;
            fromPushed = true;
        } else {
            m = nextCapture(node);
            if (moveFrom(m) == NO_SQUARE) break;
        }
        const int32_t from = moveFrom(m), to = moveTo(m);
        const PieceRecord* mover = cellAt(board, from);
        const PieceRecord* target = cellAt(board, to);

        // Futility and duplicates.
        int32_t gain = mover->squareTable[to] - mover->squareTable[from] + target->value;
        // En passant skips the gain test, since its target square holds no piece value.
        bool enPassant = (node->searchFlags & EP_SQUARE_SET) && to == node->epSquare && mover->type == PAWN;
        if (gain <= node->margin && !enPassant) continue;
        // Only pushed moves are recorded, so a generated capture equal to a pushed one is skipped.
        if (wasTaken(taken, m)) continue;
        if (fromPushed) rememberTaken(taken, m);

        makeMove(node, m, &child);
        child.matedScore = node->matedScore + 1;
        int32_t value;
        if (child.status & VALUE_SETTLED) {
            value = child.score;
        } else {
            int32_t childAlpha = -beta;
            bool settled = false;
            value = 0;
            // As at the last ply: a side that cannot win settles at 0 when alpha is already 0 or
            // above.
            if (beta > 0 && (child.status & node->sideRecord->cannotWinFlag)) {
                if (alpha >= 0) settled = true;
                else childAlpha = 0;
            }
            if (!settled) {
                // The child's status is masked with the side's flags before the full-capture bits
                // are tested.
                child.status &= node->sideRecord->flagMask;
                if (!(child.status & (WHITE_FULL_CAPTURE | BLACK_FULL_CAPTURE)) ||
                    (m == node->priorThreat && !(node->status & PROBE_LAST_PLY))) {
                    // Both sides have had their fully searched capture: the exchange decides.
                    value = quiesceThreat(&child, -alpha, childAlpha, nullptr);
                } else {
                    bool leavesKing = false;
                    // A threat of kind 0 carries into the child when the capture neither takes the
                    // threatener nor lands on its target, and the captured piece stands at to + 8.
                    if (threatKnown && node->threatKind == 0 && to != moveFrom(node->threatMove) &&
                        from != moveTo(node->threatMove) && child.captured != empty && child.captured->square == to + 8) {
                        child.priorThreat = node->threatMove;
                        if (node->threatened->type == KING) {
                            // If that carried threat is aimed at the king, the child scores 9999
                            // with no search.
                            value = 9999;  // the capture leaves the king in check
                            leavesKing = true;
                        }
                    }
                    if (!leavesKing) {
                        // A checking capture with no prior threat is settled by the exchange
                        // alone.
                        if (isNoMove(child.priorThreat) && attacksKingFrom(to, cellAt(board, to), child.occupied)) {
                            value = quiesceThreat(&child, -alpha, childAlpha, nullptr);
                        } else {
                            clearPv(childPv);
                            value = quiesce(&child, -alpha, childAlpha, node->killers, childPv);
                        }
                    }
                }
            }
        }
        unmakeMove(&child);

        const int32_t v = -value;
        if (v > alpha) {
            // Killer rule as at the last ply, with no root exception.
            if (m != loadSharedMove(&killers[0]) && m != node->priorThreat && to != moveTo(node->lastMove))
                rememberKiller(killers, m);
            alpha = v;
            pv[0] = m;
            pv[1] = NO_MOVE;
            if (v >= beta) return v;
            node->margin = v + fm - node->score;
        }
    }
    // No mate verdict: alpha is the best capture or the stand-pat score.
    return alpha;
}

// ---- static exchange on the square of the last move ---------------------------------------------

namespace {

// One capturer: its square, its value, its square-table gain on moving to q, and its square bit.
struct ExchangeEntry {
    int32_t square;
    int32_t value;
    int32_t gain;
    uint64_t bit;
    uint64_t blocker;  // a piece in front on the same line that must capture first; 0 when none
};

// The pieces of one side that take part in an exchange on q, in list order.
int collectExchangers(const SideRecord* side, const SearchBoard* board, int32_t q, ExchangeEntry* out) {
    // Walks the side's list until a record of colour 0, taking at most 16 pieces whose class can
    // step to q.
    const PieceRecord* empty = &board->emptyRecord;
    int n = 0;
    for (const PieceRecord* p = side->head.next; p->colour != 0 && n < 16; p = p->next) {
        int32_t s = p->square;
        if (!onBoard(s) || !classAllowsStep(p->classMask, s, q)) continue;
        uint64_t blocker = 0;
        // Sliders scan toward q. The first piece met is a blocker if it can itself reach q, so the
        // slider may capture behind it; anything else blocks it entirely.
        if (p->classMask & 0x0e) {
            int32_t step = stepOf[q - s + 0x77];
            bool blocked = false;
            for (int32_t sq = s + step; sq != q; sq += step) {
                const PieceRecord* r = cellAt(board, sq);
                if (r == empty) continue;
                if (r->colour != 0 && classAllowsStep(r->classMask, sq, q)) blocker = squareBit[sq];
                else blocked = true;
                break;
            }
            if (blocked) continue;
        }
        out[n++] = ExchangeEntry{s, p->value, p->squareTable[q] - p->squareTable[s], squareBit[s], blocker};
    }
    return n;
}

}  // namespace

// Static exchange on the last move's square: each side captures with its least valuable free
// piece, with g[k] tracking the running score, tightening alpha and beta and filling best with the
// first capture.
int32_t quiesceThreat(TreeNode* node, int32_t beta, int32_t alpha, Move* best) {
    const SearchBoard* board = node->pg;
    const int32_t score = node->score;
    if (score > alpha) {
        alpha = score;
        if (score >= beta) return score;
    }
    const int32_t q = moveTo(node->lastMove);
    if (!onBoard(q)) return alpha;
    const PieceRecord* victim = cellAt(board, q);
    // Nothing to gain if taking the victim free, plus a tempo, cannot beat alpha. Example: score
    // 0, victim 100, alpha 150, tempo 20: 100 is not above 170.
    if (!(score + victim->value > alpha + tempoValue.load(std::memory_order_relaxed))) return alpha;

    // Side 0 is the node's side, which captures first.
    ExchangeEntry entries[2][16];
    int counts[2];
    counts[0] = collectExchangers(node->sideRecord, board, q, entries[0]);
    counts[1] = collectExchangers(node->sideRecord->other, board, q, entries[1]);

    // Up to 32 captures, and g[k + 1] can reach index 33.
    int32_t g[34];
    g[0] = score + victim->value;
    // Each used capturer's bit is cleared. A capturer with a blocker waits until that blocker's
    // bit is gone.
    uint64_t available = ~uint64_t{0};
    int32_t first = NO_SQUARE;
    int k = 0;
    for (;; ++k) {
        const int side = k & 1;
        int pick = -1;
        for (int i = 0; i < counts[side]; ++i) {
            const ExchangeEntry& e = entries[side][i];
            if (!(available & e.bit)) continue;
            if (e.blocker != 0 && (available & e.blocker)) continue;
            // Least valuable attacker first.
            if (pick < 0 || e.value < entries[side][pick].value) pick = i;
        }
        if (pick < 0) break;
        const ExchangeEntry& e = entries[side][pick];
        if (k == 0) first = e.square;
        // After a capture by the node's side the opponent may stop, so g[k] caps the value. After
        // an opponent capture the node's side may stop, so g[k] is a floor. Example: score 0,
        // victim 300, pawn 100 with no gain: g[0] 300, g[1] 200.
        g[k + 1] = g[k];
        if (side == 0) {
            g[k] += e.gain;
            if (g[k] < beta) {
                beta = g[k];
                if (beta <= alpha) return alpha;
            }
            g[k + 1] -= e.value;
        } else {
            g[k] -= e.gain;
            if (g[k] > alpha) {
                alpha = g[k];
                if (best != nullptr) *best = makeMoveCode(first, q);
                if (alpha >= beta) return beta;
            }
            g[k + 1] += e.value;
        }
        available &= ~e.bit;
    }
    // The last capture's result, clipped to beta, is the final value.
    if (k > 0) {
        const int32_t final = g[k - 1];
        if (final > alpha) {
            if (best != nullptr) *best = makeMoveCode(first, q);
            alpha = std::min(final, beta);
        }
    }
    return alpha;
}

// ---- the opponent's threat --------------------------------------------------------------------

void searchNullMoveThreat(TreeNode* node, int32_t alpha, int32_t depth) {
    // Passes the move to find what the opponent threatens; a settled node needs no probe.
    if (node->status & VALUE_SETTLED) return;
    // The key is updated only below the root with depth left.
    if (depth > 0 && node->parent != nullptr) updateKeyForMove(node);
    TreeNode child;
    bindNode(&child, node->pg);
    makeNullMove(node, &child);
    child.killers[1] = NO_MOVE;
    child.status |= PROBE_STATUS;
    // A reply must beat the child's static score by more than 6 to count.
    const int32_t probeAlpha = std::max(alpha, child.score + 6);
    Move killers[2] = {NO_MOVE, NO_MOVE};
    Move pv[PV_LENGTH];
    clearPv(pv);
    int32_t value;
    // Depth picks the search: full node search, one ply with the status masked, or captures only.
    if (depth > 1) {
        value = searchNode(&child, depth, 9999, probeAlpha, killers, pv, nullptr);
    } else if (depth == 1) {
        child.status &= child.sideRecord->flagMask;
        value = searchDepthOne(&child, 1, 9999, probeAlpha, killers, pv);
    } else {
        value = quiesce(&child, 9999, probeAlpha, killers, pv);
    }
    // The best reply and its value set the node's threat.
    setThreatFromReply(node, pv[0], value);
}
