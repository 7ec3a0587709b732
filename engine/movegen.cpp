// Pseudo-legal move generation onto the node's move stack and the staged move picker.
#include "engine/assert.h"
#include "engine/bitboard.h"
#include "engine/history.h"

namespace {

// A move with its ordering value, for insertSorted.
struct ScoredMove {
    int32_t value;
    Move move;
};

// An empty cell holds a pointer to the board's shared empty record, so emptiness is a pointer
// test.
inline bool isEmpty(const SearchBoard* board, int32_t sq) { return cellAt(board, sq) == &board->emptyRecord; }

// Pushes one move per set bit, lowest bit first; squareOf64 maps a bit index back to its 0x88
// square.
inline void pushTargets(TreeNode* node, int32_t from, uint64_t targets) {
    while (targets != 0) {
        int32_t i = __builtin_ctzll(targets);
        targets &= targets - 1;
        pushMove(node, makeMoveCode(from, squareOf64[i]));
    }
}

// Under-promotions carry the to-square moved 1 (rook), 2 (bishop) or 3 (knight) ranks beyond
// the last rank in the mover's direction, so bit 15 of the move is set.
inline void pushUnderPromotions(TreeNode* node, int32_t from, int32_t to, int32_t colour) {
    // The & 0xff keeps the byte when colour -1 goes below rank 0: e.g. to 0x04 with distance 1
    // gives 0xF4, and colour 1 with to 0x74 gives 0x84. Promotion to a queen is not pushed here;
    // the capture stage pushes it as a plain move.
    for (int32_t distance = 1; distance <= 3; ++distance) {
        int32_t byte = (to + 16 * distance * colour) & 0xff;
        pushMove(node, static_cast<Move>(from | (byte << 8)));
    }
}

inline void pushUnderPromotionCaptures(TreeNode* node, const SearchBoard* board, int32_t from, int32_t colour) {
    // The two squares diagonally ahead; under-promotions are pushed only where an enemy piece
    // stands.
    int32_t left = from + 15 * colour, right = from + 17 * colour;
    if (cellAt(board, left)->colour == -colour) pushUnderPromotions(node, from, left, colour);
    if (cellAt(board, right)->colour == -colour) pushUnderPromotions(node, from, right, colour);
}

// The quiet moves of one piece of the side to move.
void generatePieceMoves(TreeNode* node, const PieceRecord* piece) {
    const SearchBoard* board = node->pg;
    // Only quiet moves: knight, slider and king targets are masked with the empty squares, while
    // captures and queen promotions come from generateCaptures.
    int32_t s = piece->square;
    uint64_t empty = ~node->occupied;
    switch (piece->type) {
        case PAWN: {
            int32_t colour = piece->colour;
            int32_t ahead = s + 16 * colour;
            // Ranks seen from the pawn's side: 1 the start rank, 6 the rank before the last.
            int32_t rank = colour > 0 ? rankOf(s) : 7 - rankOf(s);
            // On rank 6 only under-promotions are quiet, both the push and the captures.
            if (rank == 6) {
                if (isEmpty(board, ahead)) pushUnderPromotions(node, s, ahead, colour);
                pushUnderPromotionCaptures(node, board, s, colour);
            } else if (rank != 5 && isEmpty(board, ahead)) {
                // The push from the sixth rank belongs to the capture stage.
                pushMove(node, makeMoveCode(s, ahead));
                int32_t twoAhead = ahead + 16 * colour;
                // The double push needs both squares ahead empty and the pawn on its start rank.
                if (rank == 1 && isEmpty(board, twoAhead)) pushMove(node, makeMoveCode(s, twoAhead));
            }
            break;
        }
        case KNIGHT: pushTargets(node, s, knightAttacks[bitIndex(s)] & empty); break;
        case BISHOP: pushTargets(node, s, bishopAttacks(bitIndex(s), node->occupied) & empty); break;
        case ROOK: pushTargets(node, s, rookAttacks(bitIndex(s), node->occupied) & empty); break;
        case QUEEN: pushTargets(node, s, queenAttacks(bitIndex(s), node->occupied) & empty); break;
        case KING: {
            int32_t side = node->side;
            const SideRecord* enemy = node->sideRecord->other;
            int32_t kingSide = side > 0 ? WHITE_KINGSIDE : BLACK_KINGSIDE;
            int32_t queenSide = side > 0 ? WHITE_QUEENSIDE : BLACK_QUEENSIDE;
            // The destination is not tested here: a castling into check is rejected once made.
            if ((node->status & kingSide) && isEmpty(board, s + 1) && isEmpty(board, s + 2) &&
                cellAt(board, s + 3)->type == ROOK && cellAt(board, s + 3)->colour == side &&
                findAttacker(s, enemy, node->occupied) == NO_SQUARE &&
                findAttacker(s + 1, enemy, node->occupied) == NO_SQUARE)
                pushMove(node, makeMoveCode(s, s + 2));
            // Queenside needs three empty squares and the rook four files from the king; as on the
            // kingside, only the king's square and the one it crosses are tested for attack.
            if ((node->status & queenSide) && isEmpty(board, s - 1) && isEmpty(board, s - 2) &&
                isEmpty(board, s - 3) && cellAt(board, s - 4)->type == ROOK && cellAt(board, s - 4)->colour == side &&
                findAttacker(s, enemy, node->occupied) == NO_SQUARE &&
                findAttacker(s - 1, enemy, node->occupied) == NO_SQUARE)
                pushMove(node, makeMoveCode(s, s - 2));
            pushTargets(node, s, kingAttacks[bitIndex(s)] & empty);
            break;
        }
        default: break;  // the empty kind (list end, list head) has no moves
    }
}

// The threatened piece whose quiet moves come before the others, or null.
inline const PieceRecord* threatenedPiece(const TreeNode* node) {
    if ((node->searchFlags & THREAT_KNOWN) == 0) return nullptr;
    const PieceRecord* p = node->threatened;
    // Only a piece of the side to move standing on the board has moves of its own here.
    if (p == nullptr || p->colour != node->side || (p->square & ~0x77) != 0) return nullptr;
    return p;
}

// Stable insertion into an ascending array: a value equal to earlier ones goes after them.
inline void insertSorted(ScoredMove* array, int32_t& count, int32_t value, Move move) {
    // Shifts larger values up by one and drops the new move in; e.g. values 2, 5 and a new 5 give
    // 2, 5, 5 with the new one last. Pushed in this order, the highest value lands on top of the
    // stack and is popped first.
    int32_t j = count++;
    while (j > 0 && array[j - 1].value > value) {
        array[j] = array[j - 1];
        --j;
    }
    array[j] = {value, move};
}

}  // namespace

// Walks the side's piece list and pushes every capture, queen-promoting push and en-passant
// capture onto the node's stack; listCursor follows the walk.
void generateCaptures(TreeNode* node) {
    SearchBoard* board = node->pg;
    PieceRecord* end = &board->emptyRecord;
    uint64_t enemy = node->enemyPieces;
    uint64_t occupied = node->occupied;
    for (PieceRecord* p = node->sideRecord->head.next; p != end; p = p->next) {
        node->listCursor = p;
        int32_t s = p->square;
        switch (p->code) {
            case WHITE_PAWN_CODE:
                // Pushes to the seventh and eighth ranks (queen promotion) count as tactical.
                if (s >= 0x50 && isEmpty(board, s + 16)) pushMove(node, makeMoveCode(s, s + 16));
                if (cellAt(board, s + 15)->colour < 0) pushMove(node, makeMoveCode(s, s + 15));
                if (cellAt(board, s + 17)->colour < 0) pushMove(node, makeMoveCode(s, s + 17));
                break;
            case BLACK_PAWN_CODE:
                // For BLACK_PAWN_CODE the same tests run downward: a pawn below 0x30 pushes onto
                // row 1 or 0.
                if (s < 0x30 && isEmpty(board, s - 16)) pushMove(node, makeMoveCode(s, s - 16));
                if (cellAt(board, s - 15)->colour > 0) pushMove(node, makeMoveCode(s, s - 15));
                if (cellAt(board, s - 17)->colour > 0) pushMove(node, makeMoveCode(s, s - 17));
                break;
            // Codes are paired across colours: 8 and 4 move as knights, 9 and 3 as bishops, 10 and
            // 2 as rooks, 11 and 1 as queens, 12 and 0 as kings.
            case 8:
            case 4: pushTargets(node, s, knightAttacks[bitIndex(s)] & enemy); break;
            case 9:
            case 3: pushTargets(node, s, bishopAttacks(bitIndex(s), occupied) & enemy); break;
            case 10:
            case 2: pushTargets(node, s, rookAttacks(bitIndex(s), occupied) & enemy); break;
            case 11:
            case 1: pushTargets(node, s, queenAttacks(bitIndex(s), occupied) & enemy); break;
            case 12:
            case 0:
                // En-passant captures are pushed while handling the king's record, with the taking
                // pawn looked for beside the ep square.
                if (node->searchFlags & EP_SQUARE_SET) {
                    int32_t ep = node->epSquare;
                    if (node->side > 0) {
                        if (cellAt(board, ep - 15)->code == WHITE_PAWN_CODE) pushMove(node, makeMoveCode(ep - 15, ep));
                        if (cellAt(board, ep - 17)->code == WHITE_PAWN_CODE) pushMove(node, makeMoveCode(ep - 17, ep));
                    } else {
                        if (cellAt(board, ep + 15)->code == BLACK_PAWN_CODE) pushMove(node, makeMoveCode(ep + 15, ep));
                        if (cellAt(board, ep + 17)->code == BLACK_PAWN_CODE) pushMove(node, makeMoveCode(ep + 17, ep));
                    }
                }
                pushTargets(node, s, kingAttacks[bitIndex(s)] & enemy);
                break;
            default: engineAssertFailed("FALSE", __FILE__, __LINE__);  // an empty record inside a list
        }
    }
    // Leaves listCursor on the list end; nextMove resets it before the quiet stage.
    node->listCursor = end;
}

// Pushes the quiet moves of the record at listCursor only.
void generateMoves(TreeNode* node) { generatePieceMoves(node, node->listCursor); }

// Generates every quiet move, then sorts the whole stack, the threatened piece's moves included.
// The value is half the square-table gain plus history: a mover going from entry 10 to 30 with
// history 5 scores 10 + 5 = 15. Negative values stay under all others; the rest go on in ascending
// order so the best is popped first.
void orderQuietMoves(TreeNode* node) {
    const SearchBoard* board = node->pg;
    const PieceRecord* end = &board->emptyRecord;
    // The threatened piece's moves were taken before the others.
    const PieceRecord* skip = (node->searchFlags & THREAT_KNOWN) ? node->threatened : nullptr;
    for (const PieceRecord* p = node->sideRecord->head.next; p != end; p = p->next)
        if (p != skip) generatePieceMoves(node, p);

    Move negative[MOVE_LIST_SIZE];
    ScoredMove sorted[MOVE_LIST_SIZE];
    int32_t negativeCount = 0, sortedCount = 0;
    while (node->writeCursor != node->moves) {
        Move m = *--node->writeCursor;
        int32_t from = moveFrom(m), to = moveTo(m);
        const PieceRecord* mover = cellAt(board, from);
        int32_t v = (mover->squareTable[to] - mover->squareTable[from]) / 2 + historyValue(mover->code, to);
        // Popping reversed the order, and pushing negative from its end restores it: stack m1, m2,
        // m3 pops into m3, m2, m1 and goes back as m1, m2, m3.
        if (v < 0) negative[negativeCount++] = m;
        else insertSorted(sorted, sortedCount, v, m);
    }
    // Moves with a negative value go back as they lay on the stack and come out last.
    for (int32_t i = negativeCount - 1; i >= 0; --i) pushMove(node, negative[i]);
    for (int32_t i = 0; i < sortedCount; ++i) pushMove(node, sorted[i].move);
}

// Stage 0 generates and orders every capture once; then each call pops the next one, or NO_MOVE
// when none are left.
Move nextCapture(TreeNode* node) {
    if (node->stage == 0) {
        generateCaptures(node);
        const SearchBoard* board = node->pg;
        int32_t threatTo = moveTo(node->priorThreat);
        int32_t lastTo = moveTo(node->lastMove);
        ScoredMove sorted[MOVE_LIST_SIZE];
        int32_t count = 0;
        while (node->writeCursor != node->moves) {
            Move m = *--node->writeCursor;
            int32_t from = moveFrom(m), to = moveTo(m);
            const PieceRecord* mover = cellAt(board, from);
            // Victim value less the mover's type; a promoting push also gains its square-table
            // difference.
            int32_t v = cellAt(board, to)->value - mover->type;
            if (mover->type == PAWN && (rankOf(to) == 0 || rankOf(to) == 7))
                v += mover->squareTable[to] - mover->squareTable[from];
            // A capture on the threatened target's square gets 1000 and one on the square just
            // moved to gets 500, the threat winning when both match.
            if (to == threatTo) v += 1000;
            else if (to == lastTo) v += 500;  // a recapture
            insertSorted(sorted, count, v, m);
        }
        for (int32_t i = 0; i < count; ++i) pushMove(node, sorted[i].move);
        node->stage = 1;
    }
    if (node->writeCursor == node->moves) return NO_MOVE;
    return *--node->writeCursor;
}

// Runs the stages: captures (0 and 1), then with CAPTURES_ONLY straight to 4; otherwise the
// threatened piece's quiet moves are pushed and drained before stage 3 walks the list one record
// at a time, or sorts all quiets at once under ORDER_ALL_QUIET and lets stage 4 drain them. Each
// move goes to *out as well as being returned.
Move nextMove(TreeNode* node, Move* out) {
    for (;;) {
        // Moves pushed by the caller or by an earlier stage come first, top of the stack first.
        if (node->writeCursor != node->moves) {
            Move m = *--node->writeCursor;
            *out = m;
            return m;
        }
        switch (node->stage) {
            case 0:
            case 1: {
                Move m = nextCapture(node);
                if (moveFrom(m) != NO_SQUARE) {
                    *out = m;
                    return m;
                }
                if (node->searchFlags & CAPTURES_ONLY) {
                    node->stage = 4;
                    break;
                }
                // The threatened piece's moves are pushed now, so the top-of-loop check returns
                // them before any other quiet move.
                const PieceRecord* threatened = threatenedPiece(node);
                if (threatened != nullptr) generatePieceMoves(node, threatened);
                // The quiet walk restarts at the list head, after generateCaptures left the cursor
                // at the end.
                node->listCursor = node->sideRecord->head.next;
                node->stage = 3;
                break;
            }
            case 3: {
                if (node->searchFlags & ORDER_ALL_QUIET) {
                    orderQuietMoves(node);
                    node->sortedTop = node->writeCursor;
                    node->stage = 4;
                    break;
                }
                PieceRecord* p = node->listCursor;
                // Reaching the empty record ends the walk and the whole move list.
                if (p == &node->pg->emptyRecord) {
                    *out = NO_MOVE;
                    return NO_MOVE;
                }
                // The threatened piece's moves were pushed before the walk, so it is skipped here
                // to avoid pushing them twice.
                if (!((node->searchFlags & THREAT_KNOWN) && p == node->threatened)) generatePieceMoves(node, p);
                node->listCursor = p->next;
                break;
            }
            default:
                *out = NO_MOVE;
                return NO_MOVE;
        }
    }
}

int32_t movesDiffer(const Move* a, const Move* b) { return *a != *b ? 1 : 0; }
