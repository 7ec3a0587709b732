// Move search: one move of a node. It makes the move, settles what needs no search (excluded,
// illegal, settled, answered by the tablebases), works out what the move threatens and what
// threat it leaves standing, extends or reduces, prepares the evaluation afresh for subtrees
// whose character changed (saving the board's prepared data in an SpRecord), searches the child
// and folds its value back into the node. Root moves are also reported to the host here.
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "engine/assert.h"
#include "engine/bitboard.h"
#include "engine/hash.h"
#include "engine/history.h"
#include "engine/makemove.h"
#include "engine/parallel.h"
#include "engine/perft.h"
#include "engine/prepare.h"
#include "engine/search.h"
#include "engine/think.h"

std::atomic<int32_t> searchingBestRootMove{0};

// ---- saved evaluation records ---------------------------------------------------------------------

SpRecord spRecords[MAX_SP];

int32_t takeSpRecord(SearchBoard* board) {
    for (int32_t i = 0; i < MAX_SP;) {
        SearchBoard* expected = nullptr;
        if (spRecords[i].owner.load(std::memory_order_relaxed) != nullptr) {
            ++i;
            continue;
        }
        if (spRecords[i].owner.compare_exchange_strong(expected, board, std::memory_order_acq_rel)) return i;
        i = 0;  // another thread took it: scan again from the start
    }
    return -1;
}

void saveSpRecord(SpRecord* record, const SearchBoard* board) {
    std::memcpy(&record->tables, &board->preparedTables, sizeof record->tables);
    for (int i = 0; i < 13; ++i) record->kindValues[i] = board->kinds[i].value;
    for (int i = 0; i < 33; ++i) record->pieceValues[i] = board->pieces[i].value;
    record->activeKings = board->activeKings;
    record->fiftyMovePull = board->fiftyMovePull;
    record->kingRegionMap = board->kingRegionMap;
    std::memcpy(record->pawnSquareBonus[0], board->white.pawnSquareBonus, sizeof record->pawnSquareBonus[0]);
    std::memcpy(record->pawnSquareBonus[1], board->black.pawnSquareBonus, sizeof record->pawnSquareBonus[1]);
    std::memcpy(record->passedSquareFlags[0], board->white.passedSquareFlags, sizeof record->passedSquareFlags[0]);
    std::memcpy(record->passedSquareFlags[1], board->black.passedSquareFlags, sizeof record->passedSquareFlags[1]);
}

void restoreSpRecord(const SpRecord* record, SearchBoard* board) {
    std::memcpy(&board->preparedTables, &record->tables, sizeof record->tables);
    for (int i = 0; i < 13; ++i) board->kinds[i].value = record->kindValues[i];
    for (int i = 0; i < 33; ++i) board->pieces[i].value = record->pieceValues[i];
    board->activeKings = record->activeKings;
    board->fiftyMovePull = record->fiftyMovePull;
    board->kingRegionMap = record->kingRegionMap;
    std::memcpy(board->white.pawnSquareBonus, record->pawnSquareBonus[0], sizeof record->pawnSquareBonus[0]);
    std::memcpy(board->black.pawnSquareBonus, record->pawnSquareBonus[1], sizeof record->pawnSquareBonus[1]);
    std::memcpy(board->white.passedSquareFlags, record->passedSquareFlags[0], sizeof record->passedSquareFlags[0]);
    std::memcpy(board->black.passedSquareFlags, record->passedSquareFlags[1], sizeof record->passedSquareFlags[1]);
}

void releaseSpRecord(SpRecord* record) { record->owner.store(nullptr, std::memory_order_release); }

void freeSpRecords() {
    for (SpRecord& record : spRecords) record.owner.store(nullptr, std::memory_order_release);
}

int32_t heldSpRecords() {
    int32_t n = 0;
    for (const SpRecord& record : spRecords)
        if (record.owner.load(std::memory_order_acquire) != nullptr) ++n;
    return n;
}

// ---- tablebase probes ---------------------------------------------------------------------------

static pthread_mutex_t tbProbeLock = PTHREAD_MUTEX_INITIALIZER;

void lockTablebaseProbes() {
    int ret = pthread_mutex_lock(&tbProbeLock);
    ENGINE_ASSERT(ret==0);
}

void unlockTablebaseProbes() {
    int ret = pthread_mutex_unlock(&tbProbeLock);
    ENGINE_ASSERT(ret==0);
}

// ---- move search ------------------------------------------------------------------------------------

namespace {

enum class ChildResult { VALUE, DROPPED, RESTART };

// Working state of one searchMove call.
struct MoveSearch {
    TreeNode* node;
    TreeNode* child;
    SearchBoard* board;
    int32_t depth;
    SharedBound* beta;
    SharedBound* alpha;
    Move* killers;
    Move* pv;
    const Move* excluded;
    Move move;
    int32_t from;
    int32_t to;
    PieceRecord* moverRecord;
    PieceRecord mover;  // the piece as it stood before the move
    const PieceRecord* victim;
    bool capture;
    bool queenTaken;
    int32_t childFlags;   // the child's search flags as makeMove left them
    Move passedThreat;    // the node's passed threat as the loop handed it over
    int32_t full;
    int32_t rem;
    int32_t spIndex;
    int32_t childValue;
    int32_t childAlpha;
    Move childPv[PV_LENGTH];
    TreeNode scratch;  // the null-move probe's copy, the passed threat's grandchild, the alternative
};

int32_t futility() { return futilityMargin.load(std::memory_order_relaxed); }

bool hasQueens(const SearchBoard* board) { return board->kinds[1].count + board->kinds[11].count > 0; }

// A passed threat that the moved (or the captured) piece now covers may no longer work: try
// it in the child and see whether the exchange that follows refutes it.
void cancelPassedThreat(TreeNode* node, TreeNode* child, const PieceRecord& mover, const PieceRecord* victim,
                        bool capture, int32_t to, TreeNode* grandchild) {
    Move passed = node->passedThreat;
    if (isNoMove(passed) || !(node->threatKind & 3)) return;
    int32_t t = moveTo(passed);
    if (!classAllowsStep(mover.classMask, to, t) && !(capture && classAllowsStep(victim->classMask, to, t))) return;
    if (!isValidMove(child, passed)) return;
    bindNode(grandchild, child->pg);
    makeMove(child, passed, grandchild);
    grandchild->matedScore = child->matedScore + 1;
    int32_t a = std::max(grandchild->score, -6 - child->score);
    if (quiesceThreat(grandchild, a + 1, a, nullptr) > a)
        node->passedThreat = static_cast<Move>((passed & 0xff) | (NO_SQUARE << 8));
    unmakeMove(grandchild);
}

// After a move that answered the threat, what the threatening piece still threatens.
void renewAnsweredThreat(TreeNode* node, const TreeNode* child, int32_t to, int32_t limit) {
    if (!(node->searchFlags & THREAT_KNOWN) || !isNoMove(node->passedThreat)) return;
    const int32_t tf = moveFrom(node->threatMove);
    if (!onBoard(tf)) return;
    const PieceRecord* threatener = cellAt(node->pg, tf);
    if (threatener->colour != node->opponent) return;
    int32_t s = findThreat(tf, threatener, child->occupied, limit);
    if (s == NO_SQUARE) return;
    if (s == moveTo(node->threatMove)) {
        if (to == s) node->passedThreat = makeMoveCode(tf, s);
    } else {
        node->passedThreat = makeMoveCode(tf, s);
    }
}

// The root's alternative: when the previous best move falls clearly, a shallower search of the
// other moves finds one to try next.
void searchAlternative(MoveSearch& s, int32_t alpha, int32_t beta) {
    TreeNode* node = s.node;
    TreeNode* child = s.child;
    if (s.spIndex >= 0) restoreSpRecord(&spRecords[s.spIndex], s.board);
    unmakeMove(child);
    TreeNode* copy = &s.scratch;
    copyNodeForSearch(copy, node, false);
    // The copy is a search of its own, not a helper's share of a split point.
    copy->searchFlags &= ~SPLIT_CHILD;
    Move altKillers[2] = {loadSharedMove(&s.killers[1]), NO_MOVE};
    Move alt[PV_LENGTH];
    clearPv(alt);
    Move list[2] = {NO_MOVE, loadSharedMove(&s.killers[0])};
    searchNode(copy, s.depth - 3, beta, alpha, altKillers, alt, &list[1]);
    if (!isNoMove(alt[0])) pushMove(node, alt[0]);
    makeMove(node, s.move, child);
    child->matedScore = node->matedScore + 1;
    if (s.spIndex >= 0) prepareEval(child, 0);
}

// A new best root move: is the best move still settled, and does the previous best need an
// alternative? Runs before the line is written (the alternative is a search of its own).
void weighRootMove(MoveSearch& s) {
    TreeNode* node = s.node;
    int32_t a = s.alpha->load(std::memory_order_relaxed);
    int32_t b = s.beta->load(std::memory_order_relaxed);
    int32_t last = lastIterationScore.load(std::memory_order_relaxed);
    if (s.move == node->hashMove) {
        if (a <= last - 18) {
            bestMoveSettled = 0;
            if (s.depth > 4 && a <= last - 50) searchAlternative(s, a, b);
        }
    } else if (a < last) {
        bestMoveSettled = 0;
    }
}

// The new best root move goes to the host at once, with the line just written.
void reportRootMove(MoveSearch& s, int32_t a, int32_t b) {
    if (callbacks.reportPv == nullptr) return;
    Move line[PV_LENGTH];
    clearPv(line);
    line[0] = s.move;
    for (int i = 0; i < PV_LENGTH - 1; ++i) {
        line[i + 1] = s.childPv[i];
        if (moveFrom(s.childPv[i]) == NO_SQUARE) break;
    }
    if (callbacks.reportNodes != nullptr) callbacks.reportNodes(thinkNodeCount());
    if (!isNoMove(line[0]))
        callbacks.reportPv(pvIndex.load(std::memory_order_relaxed), s.depth, a, stopwatchElapsed(&thinkStopwatch),
                           static_cast<int32_t>(hashFullPermille(&hashTable)), line, a >= b ? 1 : 0);
}

// Everything up to the child's value.
ChildResult searchChild(MoveSearch& s) {
    TreeNode* node = s.node;
    TreeNode* child = s.child;
    SearchBoard* board = s.board;
    const int32_t d = s.depth;
    const Move m = s.move;
    const int32_t to = s.to;
    const bool nodeCapturesOnly = (node->searchFlags & CAPTURES_ONLY) != 0;

    // Restart point. Every pass starts from the made move as it was, at the full depth.
    child->writeCursor = child->moves;
    child->listCursor = &child->sideRecord->head;
    child->stage = 0;
    child->searchFlags = s.childFlags;
    node->passedThreat = s.passedThreat;
    s.rem = d - 1;

    // Root exclusions and the move under search.
    if (s.excluded != nullptr) {
        if (isExcluded(s.excluded, m)) {
            s.childValue = 9999;
            return ChildResult::VALUE;
        }
        if (node->parent == nullptr) {
            CurrentMoveHookFn hook = currentMoveHook;
            if (d == currentDepth.load(std::memory_order_relaxed) && hook != nullptr && d >= 10) {
                if (moverKingAttacked(child)) {
                    s.childValue = 9999;
                    return ChildResult::VALUE;
                }
                if (*s.excluded == NO_MOVE) hook(d, child, s.full);
            }
            searchingBestRootMove.store(m == node->hashMove ? 1 : 0, std::memory_order_relaxed);
        }
    }

    clearPv(s.childPv);
    if (child->status & VALUE_SETTLED) {
        s.childValue = child->score;
        return ChildResult::VALUE;
    }

    // Deep enough to test legality, ask the tablebases, and search the first move in full.
    if (s.rem >= 8) {
        if (moverKingAttacked(child)) {
            s.childValue = 9999;
            return ChildResult::VALUE;
        }
        TablebaseHookFn probe = tablebaseHook;
        if (probe != nullptr && board->pieceCount <= tbPieceLimit.load(std::memory_order_relaxed)) {
            int32_t ep = 0;
            if (child->searchFlags & EP_SQUARE_SET) {
                int32_t e = child->epSquare, side = child->side;
                int32_t pawn = side > 0 ? WHITE_PAWN_CODE : BLACK_PAWN_CODE;
                if (cellAt(board, e - 15 * side)->code == pawn || cellAt(board, e - 17 * side)->code == pawn) ep = e;
            }
            int32_t score = 0;
            lockTablebaseProbes();
            int32_t answered = probe(board, child->side, ep, &score);
            unlockTablebaseProbes();
            if (answered == 1) {
                // A tablebase mate counts one ply shorter than the same mate found by the search.
                if (score == 0) s.childValue = 0;
                else if (score < 0) s.childValue = node->matedScore - 2 * score - 2;
                else s.childValue = -2 * score - node->matedScore + 1;
                return ChildResult::VALUE;
            }
        }
        if (s.alpha->load(std::memory_order_relaxed) == -9999) s.full = 1;
    }

    // The threat the move leaves standing becomes the child's prior threat.
    cancelPassedThreat(node, child, s.mover, s.victim, s.capture, to, &s.scratch);
    renewAnsweredThreat(node, child, to, s.rem > 1 ? 7 : 6);
    child->priorThreat = node->passedThreat;

    // An exchange on the moved piece's square.
    if (s.rem > 1 && !nodeCapturesOnly && m != node->hashMove && s.full == 0) {
        int32_t a = std::max(child->score, 36 - node->score);
        Move b = NO_MOVE;
        quiesceThreat(child, a + 1, a, &b);
        if (!isNoMove(b)) {
            if (s.mover.type == KING) {
                s.childValue = 9999;
                return ChildResult::VALUE;
            }
            if ((node->searchFlags & REDUCED) && m != node->priorThreat) {
                s.childValue = 9998;
                return ChildResult::VALUE;
            }
            child->searchFlags |= CAPTURES_ONLY | REDUCED;
            if ((node->searchFlags & THREAT_KNOWN) && isNoMove(child->priorThreat)) {
                if (s.moverRecord == node->threatened) child->priorThreat = b;
                else pushMove(child, b);
            } else if (!isNoMove(child->priorThreat)) {
                const PieceRecord* threatened = node->threatened;
                if ((node->searchFlags & MATE_THREAT) || (threatened != nullptr && threatened->value >= s.mover.value)) {
                    pushMove(child, b);
                } else {
                    child->searchFlags |= PRIOR_THREAT_PUSHED;
                    if (isValidMove(child, child->priorThreat)) pushMove(child, child->priorThreat);
                    pushMove(child, b);
                }
            } else {
                pushMove(child, b);
            }
            s.rem = d - 2;
        }
    }

    // Prepare the child's evaluation afresh when the position's character changed.
    if (!(child->searchFlags & CAPTURES_ONLY) && s.spIndex < 0 && s.rem >= 3) {
        bool take;
        if (s.rem == 3) {
            take = !(node->searchFlags & REDUCED) && s.queenTaken;
        } else if (node->searchFlags & REDUCED) {
            take = s.rem > 8;
        } else {
            const uint8_t* region = board->kingRegionMap;
            take = s.mover.type == PAWN || s.capture || s.rem > 8 || (child->searchFlags & SPECIAL_MOVE) ||
                   ((node->status & WHITE_KINGSIDE) && s.from == 0x07) ||
                   ((node->status & BLACK_KINGSIDE) && s.from == 0x77) ||
                   (s.mover.type == KING && region != nullptr && region[s.from] != region[to]) ||
                   (node->inCheck && s.mover.type == KING) || s.queenTaken;
        }
        if (take) {
            // With every record held the child keeps the parent's tables.
            int32_t index = takeSpRecord(board);
            if (index >= 0) {
                s.spIndex = index;
                saveSpRecord(&spRecords[index], board);
                prepareEval(child, 0);
            }
        }
    }

    // The child's own threat.
    if (s.rem >= 2 && !nodeCapturesOnly && !(child->searchFlags & CAPTURES_ONLY) &&
        (isNoMove(child->priorThreat) || s.capture || s.full)) {
        if (s.rem >= 6) updateKeyForMove(child);
        TreeNode* probe = &s.scratch;
        bindNode(probe, board);
        makeNullMove(child, probe);
        probe->status |= PROBE_STATUS;
        probe->killers[1] = NO_MOVE;
        const int32_t probeAlpha = std::max(node->estimate, probe->score + 6);
        Move probeKillers[2] = {NO_MOVE, NO_MOVE};
        Move probePv[PV_LENGTH];
        clearPv(probePv);
        int32_t r;
        if (s.rem >= 6) {
            probe->status &= probe->sideRecord->flagMask;
            r = searchDepthOne(probe, 1, 9999, probeAlpha, probeKillers, probePv);
        } else {
            r = quiesce(probe, 9999, probeAlpha, probeKillers, probePv);
        }
        setThreatFromReply(child, probePv[0], r);
    } else {
        child->threatKind = 0;
        int32_t sq = findThreat(to, &s.mover, child->occupied, 7);
        if (sq == NO_SQUARE) {
            if (s.rem > 1 && !nodeCapturesOnly && !(child->searchFlags & CAPTURES_ONLY)) child->searchFlags |= REDUCED;
        } else {
            PieceRecord* target = cellAt(board, sq);
            child->threatMove = makeMoveCode(to, sq);
            child->threatened = target;
            child->searchFlags |= THREAT_KNOWN;
            if (s.full == 0 && node->movesSearched > 0 &&
                child->score + node->estimate >= s.mover.squareTable[sq] + target->value - s.mover.squareTable[to]) {
                child->searchFlags |= REDUCED;
                child->threatKind = 4;
            } else if (s.mover.type >= target->type) {
                child->threatKind = 1;
            }
        }
    }

    // Extensions: check or mate threat, else recapture of the hash move, else singular.
    const bool childCapturesOnly = (child->searchFlags & CAPTURES_ONLY) != 0;
    if (!(node->searchFlags & EXTENDED)) {
        const int32_t cf = child->searchFlags;
        bool extend = !childCapturesOnly &&
                      ((cf & MATE_THREAT) || ((cf & THREAT_KNOWN) && child->threatened->type == KING));
        if (!extend) {
            int32_t lastTo = moveToByte(node->lastMove);
            bool reachedByCapture = node->captured != emptyOf(board);
            bool specialArrival = (node->searchFlags & SPECIAL_MOVE) && onBoard(lastTo) && cellAt(board, lastTo)->type != KING;
            extend = !childCapturesOnly && s.capture && (reachedByCapture || specialArrival) && !nodeCapturesOnly &&
                     m == node->hashMove && m != node->priorThreat && s.rem >= 4;
        }
        if (!extend) extend = (node->searchFlags & SINGULAR) && m == node->hashMove;
        if (extend) {
            s.rem += 1;
            child->searchFlags |= EXTENDED;
        }
    }
    if (!childCapturesOnly && !isNoMove(child->priorThreat) && moveToByte(m) != moveToByte(node->priorThreat) &&
        (child->searchFlags & THREAT_KNOWN) && child->threatKind == 0)
        child->searchFlags |= NO_MARGIN;
    if (node->inCheck && to != moveFrom(node->threatMove) && !(node->searchFlags & EXTENDED)) {
        if (s.full == 0 && m != node->hashMove) {
            child->searchFlags |= REDUCED;
        } else {
            child->searchFlags |= EXTENDED;
            s.rem = d;
        }
    }
    if (node->parent == nullptr && !childCapturesOnly &&
        (to == moveTo(node->lastMove) ||
         ((node->searchFlags & THREAT_KNOWN) && moveToByte(m) == moveFrom(node->threatMove)))) {
        child->searchFlags |= EXTENDED;
        s.rem = d;
    }

    // Reductions.
    {
        const bool isHashMove = m == node->hashMove;
        const bool root = node->parent == nullptr;
        const bool threatOfKind02 = (child->searchFlags & THREAT_KNOWN) && child->threatKind <= 2;
        const bool passedPawnMove = s.mover.type == PAWN && (node->sideRecord->passedSquareFlags[to] & PASSED_SQUARE);
        const bool queensAndMaterial = hasQueens(board) && board->nonPawnMaterial >= highMaterialLimit;
        bool lateMoveRule = true;
        if (!s.capture && board->nonPawnMaterial != 0 && !threatOfKind02 && (queensAndMaterial || !passedPawnMove)) {
            lateMoveRule = false;
            if (root && !isHashMove && s.full) {
                // searched in full
            } else if ((node->searchFlags & THREAT_KNOWN) && isNoMove(child->priorThreat)) {
                lateMoveRule = true;  // the move answered the threat
            } else if ((node->searchFlags & THREAT_KNOWN) && s.full) {
                // searched in full
            } else if ((node->searchFlags & SINGULAR) && isHashMove) {
                lateMoveRule = true;
            } else if (root && !isHashMove) {
                child->searchFlags |= REDUCED;
            } else {
                s.rem -= 1;
                if (!s.full) {
                    if (!isNoMove(child->priorThreat)) child->searchFlags |= CAPTURES_ONLY | REDUCED;
                    if (!isHashMove && s.rem > 0 && node->movesSearched > 1) {
                        child->searchFlags |= REDUCED;
                        s.rem -= 1;
                    }
                }
            }
        }
        if (lateMoveRule && !s.full && !isHashMove && s.rem > 0 && node->movesSearched > 2) {
            child->searchFlags |= REDUCED;
            s.rem -= 1;
        }
    }

    // Drawn endings with a single pawn.
    {
        int32_t npm = board->nonPawnMaterial;
        if ((npm == 0 || npm == board->kinds[9].valueMg) && (board->kinds[7].count == 1 || board->kinds[5].count == 1) &&
            s.rem < 30)
            detectDrawnPawnEndings(child);
    }

    // The child's window.
    const int32_t a = s.alpha->load(std::memory_order_relaxed);
    const int32_t b = s.beta->load(std::memory_order_relaxed);
    s.childAlpha = -b;
    if (b > 0) {
        if (child->shuffleCount > 0) {
            if (a >= 0) {
                s.childValue = 0;
                return ChildResult::VALUE;
            }
            s.childAlpha = 0;
            if (!s.full) child->searchFlags |= REDUCED;
            else s.rem += 1;
        } else if (child->status & node->sideRecord->cannotWinFlag) {
            if (a >= 0) {
                s.childValue = 0;
                return ChildResult::VALUE;
            }
            s.childAlpha = 0;
        }
    }
    if (child->searchFlags & REDUCED) s.childAlpha = -a - 1;

    // The search.
    if (s.rem <= 0 && !((child->searchFlags & THREAT_KNOWN) && child->threatKind <= 2)) {
        s.childValue = quiesce(child, -a, s.childAlpha, node->killers, s.childPv);
        return ChildResult::VALUE;
    }
    if (child->searchFlags & PHASE_CHANGED) {
        if (board->nonPawnMaterial == 0) s.rem += s.queenTaken ? 2 : 1;
        else s.rem -= 2;
    }
    updateKeyForMove(child);
    if (s.rem < 2) s.childValue = searchDepthOne(child, s.rem, -a, s.childAlpha, node->killers, s.childPv);
    else s.childValue = searchNode(child, s.rem, -a, s.childAlpha, node->killers, s.childPv, nullptr);

    if ((searchStopped() && d > 3) || boardAborted(board)) {
        // A helper whose bounds changed under it searches the move again with the new ones.
        int32_t alphaNow = s.alpha->load(std::memory_order_relaxed);
        if ((node->searchFlags & SPLIT_CHILD) && !searchStopped() && alphaNow < s.beta->load(std::memory_order_relaxed)) {
            if (node->margin != -9999) node->margin = futility() + alphaNow - node->score;
            node->estimate = std::max(node->estimate, alphaNow);
            s.full = 1;
            storeAbortStamp(board, loadGlobalAbortStamp());
            return ChildResult::RESTART;
        }
        return ChildResult::DROPPED;
    }
    return ChildResult::VALUE;
}

// The child's value folded into the node. True: search the move again.
bool foldChildValue(MoveSearch& s) {
    TreeNode* node = s.node;
    TreeNode* child = s.child;
    const int32_t d = s.depth;
    const int32_t vc = s.childValue;
    const int32_t v = -vc;

    // Raise alpha (by compare-and-swap at a split point).
    for (;;) {
        int32_t a = s.alpha->load(std::memory_order_relaxed);
        if (v <= a) {
            if (vc < 9999) node->movesSearched += 1;
            return false;
        }
        if (child->searchFlags & REDUCED) {
            s.full = 1;
            return true;
        }
        if (!(node->searchFlags & SPLIT_CHILD)) {
            s.alpha->store(v, std::memory_order_relaxed);
            break;
        }
        if (s.alpha->compare_exchange_strong(a, v, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            // The other searchers of the split point restart their moves with the new bound.
            int32_t stamp = raiseGlobalAbortStamp();
            storeAbortStamp(s.board, stamp);
            storeAbortStamp(s.board->parentBoard, stamp);
            break;
        }
    }

    // Killers, threat answers, the line, the root report.
    const bool root = node->parent == nullptr;
    const Move m = s.move;
    if (m != loadSharedMove(&s.killers[0]) && (m != node->priorThreat || root) && (s.to != moveTo(node->lastMove) || root))
        rememberKiller(s.killers, m);
    if ((node->searchFlags & THREAT_KNOWN) && isNoMove(child->priorThreat) && s.to != moveFrom(node->threatMove)) {
        int32_t t = moveTo(node->threatMove);
        if (onBoard(t)) {
            Move* answers = node->sideRecord->threatAnswers;
            answers[t] = answers[t + 8];
            answers[t + 8] = m;
        }
    }
    const bool rootReport =
        root && s.excluded != nullptr && *s.excluded == NO_MOVE && d == currentDepth.load(std::memory_order_relaxed);
    if (rootReport) weighRootMove(s);

    // The line, under the split point's lock when the node is shared: only the searcher whose
    // value alpha still holds writes it (and reports it at the root), so a line never mixes
    // the moves of two searchers and never belongs to a value other than alpha.
    pthread_mutex_t* pvLock = splitPvLock(node);
    lockSplitPv(pvLock);
    const int32_t a = s.alpha->load(std::memory_order_relaxed);
    const int32_t b = s.beta->load(std::memory_order_relaxed);
    if (a == v) {
        storeSharedMove(&s.pv[0], m);
        storeSharedMove(&s.pv[1], NO_MOVE);
        if (a < b || (rootReport && pvHook.load() != nullptr)) copyChildLine(s.pv, s.childPv);
        if (rootReport && pvHook.load() != nullptr) reportRootMove(s, a, b);
    }
    unlockSplitPv(pvLock);

    // Exact, a fail high against a narrowed window, or a cutoff.
    if (a < b) {
        node->resultBound = BOUND_EXACT;
        if (node->margin != -9999) node->margin = futility() + a - node->score;
        node->estimate = std::max(node->estimate, a);
        if (vc < 9999) node->movesSearched += 1;
        return false;
    }
    if (d >= 3 && node->betaLimit > b && node->betaLimit > a) {
        s.beta->store(node->betaLimit, std::memory_order_relaxed);
        s.full = 1;
        if (!root && searchingBestRootMove.load(std::memory_order_relaxed)) bestMoveSettled = 0;
        return true;
    }
    if (child->captured == emptyOf(s.board) && (node->searchFlags & ORDER_ALL_QUIET)) {
        const int32_t bonus = d * d;
        rewardHistory(s.mover.code, s.to, bonus);
        // The moves of the same batch tried before this one were worse.
        for (const Move* p = node->writeCursor + 1; p < node->sortedTop; ++p) {
            Move earlier = *p;
            int32_t earlierFrom = moveFrom(earlier);
            if (!onBoard(earlierFrom)) continue;
            int32_t code = earlierFrom == s.from ? s.mover.code : cellAt(s.board, earlierFrom)->code;
            if (code != EMPTY_CODE) penaliseHistory(code, moveTo(earlier), bonus);
        }
    }
    node->movesSearched += 1;
    node->resultBound = BOUND_LOWER;
    return false;
}

}  // namespace

void searchMove(TreeNode* node, int32_t depth, SharedBound* beta, SharedBound* alpha, Move* killers, Move* pv,
                Move move, TreeNode* child, const Move* excluded) {
    MoveSearch s;
    s.node = node;
    s.child = child;
    s.board = node->pg;
    s.depth = depth;
    s.beta = beta;
    s.alpha = alpha;
    s.killers = killers;
    s.pv = pv;
    s.excluded = excluded;
    s.move = move;
    s.from = moveFrom(move);
    s.to = moveTo(move);
    s.moverRecord = cellAt(s.board, s.from);
    s.mover = *s.moverRecord;
    s.full = 0;
    s.rem = depth - 1;
    s.spIndex = -1;
    s.childValue = 0;
    s.childAlpha = 0;
    s.passedThreat = node->passedThreat;
    bindNode(&s.scratch, s.board);

    makeMove(node, move, child);
    child->matedScore = node->matedScore + 1;
    s.victim = child->captured;
    s.capture = s.victim != emptyOf(s.board);
    s.queenTaken = s.capture && s.victim->type == QUEEN;
    s.childFlags = child->searchFlags;

    for (;;) {
        ChildResult result = searchChild(s);
        if (result == ChildResult::RESTART) continue;
        if (result == ChildResult::DROPPED) break;
        if (!foldChildValue(s)) break;
    }

    // Give the saved evaluation back, then the board.
    if (s.spIndex >= 0) {
        restoreSpRecord(&spRecords[s.spIndex], s.board);
        releaseSpRecord(&spRecords[s.spIndex]);
    }
    unmakeMove(child);
}
