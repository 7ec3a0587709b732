/*
 * Moves are applied in place to the one SearchBoard (cells, piece lists, kind counts, pawn file
 * counts, rook values), while makeMove fills the child TreeNode's bit sets, status, flags and
 * score from the parent's. The child's score is from its side to move's view, so every gain for
 * the mover is subtracted. updateKeyForMove must follow makeMove, since it reads the moved record
 * from the board. unmakeMove undoes only the board, using what the child kept (captured record,
 * flags, movedValueBefore), so moves are unmade in reverse order of making.
 */
#include "engine/makemove.h"

#include <atomic>

#include "engine/prepare.h"

// Unit step between two squares by their 0x88 difference (index difference + 0x77): 1, 15, 16
// or 17 with sign along a rank, file or diagonal, the jump itself for a knight, else 0.
const int8_t stepOf[239] = {
    -17, 0, 0, 0, 0, 0, 0, -16, 0, 0, 0, 0, 0, 0, -15, 0,
    0, -17, 0, 0, 0, 0, 0, -16, 0, 0, 0, 0, 0, -15, 0, 0,
    0, 0, -17, 0, 0, 0, 0, -16, 0, 0, 0, 0, -15, 0, 0, 0,
    0, 0, 0, -17, 0, 0, 0, -16, 0, 0, 0, -15, 0, 0, 0, 0,
    0, 0, 0, 0, -17, 0, 0, -16, 0, 0, -15, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, -17, -33, -16, -31, -15, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, -18, -17, -16, -15, -14, 0, 0, 0, 0, 0, 0,
    -1, -1, -1, -1, -1, -1, -1, 0, 1, 1, 1, 1, 1, 1, 1, 0,
    0, 0, 0, 0, 0, 14, 15, 16, 17, 18, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 15, 31, 16, 33, 17, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 15, 0, 0, 16, 0, 0, 17, 0, 0, 0, 0, 0,
    0, 0, 0, 15, 0, 0, 0, 16, 0, 0, 0, 17, 0, 0, 0, 0,
    0, 0, 15, 0, 0, 0, 0, 16, 0, 0, 0, 0, 17, 0, 0, 0,
    0, 15, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 17, 0, 0,
    15, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 17,
};

namespace {

// Records of the four rooks of the initial set: only they follow files opening and closing.
constexpr int WHITE_ROOK_A = 29;
constexpr int WHITE_ROOK_B = 30;
constexpr int BLACK_ROOK_A = 2;
constexpr int BLACK_ROOK_B = 3;

constexpr int32_t WHITE_ROOK_CODE = 10;
constexpr int32_t BLACK_ROOK_CODE = 2;

// Maps a 0x88 square to its bit in the 64-bit piece sets.
inline uint64_t bitOf(int32_t sq) { return uint64_t{1} << bitIndex(sq); }

// A 0x88 difference lies in -119..119, and adding 0x77 (119) puts it in 0..238, the table's range.
inline int32_t stepBetween(int32_t from, int32_t to) { return stepOf[to - from + 0x77]; }

// Recomputes the rook's value as its square-table entry plus the rook kind value, plus
// openFileBonus when neither side has a pawn on its file, stores it and returns new minus old;
// e.g. stored 500 and new 530 give 30. A second call with nothing changed returns 0.
inline int32_t rookValueDelta(SearchBoard* board, PieceRecord* rook) {
    int32_t sq = rook->square;
    int32_t f = fileOf(sq);
    int32_t value = rook->squareTable[sq] + board->kinds[WHITE_ROOK_CODE].value;
    if (pawnsOn(&board->white, f) == 0 && pawnsOn(&board->black, f) == 0)
        value += board->preparedTables.openFileBonus;
    int32_t delta = value - rook->value;
    rook->value = value;
    return delta;
}

// A rook on file f: its square's low nibble is the file; a captured record (square + 8) and an
// unused one (NO_SQUARE) never match.
inline int32_t rookDeltaIfOn(SearchBoard* board, PieceRecord* rook, int32_t f) {
    return (rook->square & 0x0f) == f ? rookValueDelta(board, rook) : 0;
}

// The initial-set rooks on a file whose open state just changed are valued again; returns the
// white rooks' change minus the black rooks'.
inline int32_t revalueRooksOnFile(SearchBoard* board, int32_t f) {
    // Each call stores the rooks' new values, so the sum is only the change since they were last
    // valued.
    PieceRecord* p = board->pieces;
    return rookDeltaIfOn(board, &p[WHITE_ROOK_A], f) + rookDeltaIfOn(board, &p[WHITE_ROOK_B], f) -
           rookDeltaIfOn(board, &p[BLACK_ROOK_A], f) - rookDeltaIfOn(board, &p[BLACK_ROOK_B], f);
}

// Penalty of an isolated file g of colour c by its pawn count (one, or two and more).
inline int32_t isolatedFileTerm(const PreparedTables& t, int32_t index, int32_t pawns) {
    return pawns == 1 ? t.isolatedPenalty[index] : t.doubledIsolatedPenalty[index];
}

// A pawn of colour c leaves file f; returns the change in c's favour.
int32_t pawnLeaves(SearchBoard* board, int32_t c, int32_t f) {
    SideRecord* own = board->sideOf[c + 1];
    const PreparedTables& t = board->preparedTables;
    // Blocks of eight file entries per colour: colour -1 reads entries 0..7, colour 1 entries
    // 16..23.
    int32_t base = (c + 1) * 8;
    int32_t change = 0;
    // With no own pawns on either neighbour file, f counts as isolated and the leaving pawn takes
    // its isolatedPenalty entry off c's account.
    if (pawnsOn(own, f - 1) == 0 && pawnsOn(own, f + 1) == 0) change = t.isolatedPenalty[base + f];
    // Only a file that empties changes its neighbours: a neighbour holding own pawns whose far
    // side is empty becomes isolated and is charged by its count. Example: f = 3 empties, file 2
    // holds two pawns and file 1 none, so change -= doubledIsolatedPenalty[base + 2].
    if (--pawnsOn(own, f) == 0) {
        int32_t left = pawnsOn(own, f - 1);
        if (left != 0 && pawnsOn(own, f - 2) == 0) change -= isolatedFileTerm(t, base + f - 1, left);
        int32_t right = pawnsOn(own, f + 1);
        if (right != 0 && pawnsOn(own, f + 2) == 0) change -= isolatedFileTerm(t, base + f + 1, right);
        // No pawns of either colour on f now means the file just opened; multiplying by c turns
        // the white-minus-black rook change into c's favour.
        if (pawnsOn(own->other, f) == 0) change += c * revalueRooksOnFile(board, f);
    }
    return change;
}

// A pawn of colour c joins file f; returns the change in c's favour.
int32_t pawnArrives(SearchBoard* board, int32_t c, int32_t f) {
    SideRecord* own = board->sideOf[c + 1];
    const PreparedTables& t = board->preparedTables;
    int32_t base = (c + 1) * 8;
    int32_t change = 0;
    if (pawnsOn(own, f - 1) == 0 && pawnsOn(own, f + 1) == 0) change = -t.isolatedPenalty[base + f];
    // The test reads the count before the increment, so only a file going from zero to one pawn
    // changes its neighbours or closes.
    if (pawnsOn(own, f)++ == 0) {
        int32_t left = pawnsOn(own, f - 1);
        if (left != 0 && pawnsOn(own, f - 2) == 0) change += isolatedFileTerm(t, base + f - 1, left);
        int32_t right = pawnsOn(own, f + 1);
        if (right != 0 && pawnsOn(own, f + 2) == 0) change += isolatedFileTerm(t, base + f + 1, right);
        // The file was open until this pawn if the other side had none there, so the rooks on it
        // lose their bonus now.
        if (pawnsOn(own->other, f) == 0) change += c * revalueRooksOnFile(board, f);
    }
    return change;
}

// Unmake's side of the file counts: no score, only the rooks of a file that opens or closes.
inline void restorePawnArrives(SearchBoard* board, int32_t c, int32_t f) {
    // The parent node still holds the score from before the move, so unmake restores only the
    // counts and the stored rook values.
    SideRecord* own = board->sideOf[c + 1];
    if (pawnsOn(own, f)++ == 0 && pawnsOn(own->other, f) == 0) revalueRooksOnFile(board, f);
}

inline void restorePawnLeaves(SearchBoard* board, int32_t c, int32_t f) {
    SideRecord* own = board->sideOf[c + 1];
    if (--pawnsOn(own, f) == 0 && pawnsOn(own->other, f) == 0) revalueRooksOnFile(board, f);
}

// Colour c has too little to mate on its own.
inline bool cannotWin(const PieceKind* k, int32_t c) {
    // Codes run from the colour's pawn away from the empty kind: knight, bishop, rook, queen.
    int32_t pawn = c > 0 ? WHITE_PAWN_CODE : BLACK_PAWN_CODE;
    int32_t otherPawn = c > 0 ? BLACK_PAWN_CODE : WHITE_PAWN_CODE;
    int32_t knights = k[pawn + c].count, bishops = k[pawn + 2 * c].count;
    // Any own pawn, rook or queen rules this out at once.
    if (k[pawn].count != 0 || k[pawn + 3 * c].count != 0 || k[pawn + 4 * c].count != 0) return false;
    // Without bishops, up to two knights count only when the other side has no pawns; otherwise
    // one minor piece at most.
    return (bishops == 0 && knights <= 2 && k[otherPawn].count == 0) || bishops + knights <= 1;
}

// The fifty-move pull is folded into the root's score once; the first irreversible move
// takes it out again.
inline void dropFiftyMovePull(const SearchBoard* board, const TreeNode* child, int32_t& status,
                              int32_t& score) {
    // Clearing the bit in the status the child inherits makes this happen once along a line; the
    // sign depends on whether the child's opponent is the root side.
    if (status & FIFTY_MOVE_PULL) {
        status &= ~FIFTY_MOVE_PULL;
        score += child->opponent == rootSide ? -board->fiftyMovePull : board->fiftyMovePull;
    }
}

// Kind code a pawn of colour c promotes to, from the to byte of its move.
inline int32_t promotedCode(int32_t toByte, int32_t c) {
    int32_t distance = 0;  // queen
    // An under-promotion's to byte lies beyond the last rank, so bit 0x80 is set and its high
    // nibble gives the distance. Example: colour 1 and byte 0x94 give 9 - 7 = 2 and code 9; colour
    // -1 and byte 0xE4 give 16 - 14 = 2 and code 3. Without the bit, distance 0 gives code 11 or
    // 1.
    if (toByte & 0x80) distance = c > 0 ? (toByte >> 4) - 7 : 16 - (toByte >> 4);
    return c > 0 ? 11 - distance : 1 + distance;
}

// The removed record keeps its own prev and next, so relinkPiece puts it back in place provided
// records are relinked in reverse order of unlinking.
inline void unlinkPiece(PieceRecord* p, PieceRecord* empty) {
    p->prev->next = p->next;
    // The list end is the board's empty record, shared by both lists: it keeps its links.
    if (p->next != empty) p->next->prev = p->prev;
}

inline void relinkPiece(PieceRecord* p, PieceRecord* empty) {
    p->prev->next = p;
    if (p->next != empty) p->next->prev = p;
}

}  // namespace

// Finds the board through the rook's ownerBoard, for callers that hold only the record.
int32_t updateRookValue(PieceRecord* rook) { return rookValueDelta(rook->ownerBoard, rook); }

// Makes the move on the board and builds child from parent. Example of the score start: tempo 10,
// parent score 40 and a mover whose value rises by 15 give 10 - 40 - 15 = -45 before captures and
// special terms.
void makeMove(TreeNode* parent, Move move, TreeNode* child) {
    SearchBoard* board = parent->pg;
    PieceRecord* empty = emptyOf(board);
    const int32_t from = moveFrom(move);
    const int32_t to = moveTo(move);
    const int32_t tempo = tempoValue.load(std::memory_order_relaxed);

    // Helper boards add their counts into the main board's while its master makes moves.
    std::atomic_ref<int64_t> nodes(board->nodeCount);
    nodes.store(nodes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    const int32_t mover = parent->side;
    int32_t status = parent->status;
    int32_t flags = 0;
    child->side = parent->opponent;
    child->opponent = mover;
    child->pg = board;
    // The child's side record is the other side's, and its list head starts the child's quiet-move
    // walk.
    child->sideRecord = parent->sideRecord->other;
    child->parent = parent;
    child->epSquare = NO_SQUARE;
    child->epCaptureSquare = NO_SQUARE;

    PieceRecord* piece = cellAt(board, from);
    const int32_t moverType = piece->type;
    cellAt(board, from) = empty;
    // The victim is read before its cell is overwritten; for en passant it is replaced below, as
    // the to cell was empty.
    PieceRecord* victim = cellAt(board, to);
    cellAt(board, to) = piece;
    piece->square = to;

    const uint64_t fromBit = bitOf(from), toBit = bitOf(to);
    // Bit sets swap roles for the new side to move: the mover's pieces become the child's
    // enemyPieces with to set and from cleared, while captured bits come off ownPieces below.
    uint64_t ownPieces = parent->enemyPieces;
    uint64_t enemyPieces = (parent->ownPieces | toBit) & ~fromBit;
    uint64_t ownPawns = parent->enemyPawns;
    uint64_t enemyPawns = parent->ownPawns;

    child->writeCursor = child->moves;
    child->listCursor = &child->sideRecord->head;
    child->stage = 0;
    child->shuffleCount = 0;

    // movedValueBefore lets unmake restore the mover's value without recomputing it, including
    // after a promotion.
    const int32_t before = piece->value;
    child->movedValueBefore = before;
    piece->value = piece->squareTable[to] + piece->kind->value;
    int32_t score = tempo - parent->score - (piece->value - before);

    child->lastMove = move;
    child->priorThreat = NO_MOVE;

    // The captured pawn stands behind to from the mover's view: child->side is -mover, so e.g.
    // mover 1 taking on 0x55 removes the pawn on 0x45.
    if ((parent->searchFlags & EP_SQUARE_SET) && to == parent->epSquare && moverType == PAWN) {
        int32_t victimSquare = to + 16 * child->side;
        victim = cellAt(board, victimSquare);
        cellAt(board, victimSquare) = empty;
        ownPieces &= ~bitOf(victimSquare);
        ownPawns &= ~bitOf(victimSquare);
        flags |= SPECIAL_MOVE;
    }
    child->captured = victim;

    if (victim != empty) {
        score -= victim->value;
        unlinkPiece(victim, empty);
        // Adding 8 sets bit 3 of the square, which no board square has, so tests on the low nibble
        // or against 0x77 treat the record as off the board; unmake subtracts 8.
        victim->square += 8;
        victim->kind->count -= 1;
        board->pieceCount -= 1;
        if (victim->type == PAWN) {
            ownPawns &= ~toBit;
            // The victim belongs to the child's side, so pawnLeaves' result, in the victim's
            // favour, is added as it is.
            score += pawnLeaves(board, victim->colour, fileOf(to));
            const SideRecord* victimSide = board->sideOf[victim->colour + 1];
            score -= victimSide->pawnSquareBonus[to] + victimSide->pawnSquareBonus[to + 8];
        } else {
            board->nonPawnMaterial -= victim->valueMg;
            // PHASE_CHANGED marks the capture that leaves no non-pawn material.
            if (board->nonPawnMaterial == 0) flags |= PHASE_CHANGED;
        }
        ownPieces &= ~toBit;
        // A capturing pawn changes file: its arrival is counted before its departure, and unmake
        // reverses them in the opposite order.
        if (moverType == PAWN) {
            score -= pawnArrives(board, mover, fileOf(to));
            score -= pawnLeaves(board, mover, fileOf(from));
        }
        // The board changes above stay in place, so the caller still unmakes this move; -9999 and
        // VALUE_SETTLED mark the lost position.
        if (victim->type == KING) {
            // The previous move left its king en prise: the side to move has lost.
            child->ownPieces = ownPieces;
            child->enemyPieces = enemyPieces;
            child->ownPawns = ownPawns;
            child->enemyPawns = enemyPawns;
            child->occupied = ownPieces | enemyPieces;
            child->reversibleCount = 0;
            child->status = status | VALUE_SETTLED;
            child->searchFlags = flags;
            child->score = -9999;
            return;
        }
        const PieceKind* kinds = board->kinds;
        // These flags are tested after captures and are set, never cleared, by makeMove.
        if (cannotWin(kinds, 1)) status |= WHITE_CANNOT_WIN;
        if (cannotWin(kinds, -1)) status |= BLACK_CANNOT_WIN;
        child->reversibleCount = 0;
        dropFiftyMovePull(board, child, status, score);
    } else {
        int32_t reversible = parent->reversibleCount + 1;
        child->reversibleCount = reversible;
        // Three or more reversible plies mean this move, the reply and the mover's previous move
        // were all reversible, which the back-and-forth test relies on.
        if (reversible >= 3) {
            // After 100 reversible plies a non-pawn move marks the side now to move, child->side,
            // as unable to win.
            if (reversible >= 100 && moverType != PAWN)
                status |= child->side > 0 ? WHITE_CANNOT_WIN : BLACK_CANNOT_WIN;
            const TreeNode* grand = parent->parent;
            // grand->lastMove is the mover's own previous move; a match with the squares swapped
            // means this move takes it back.
            if (grand != nullptr && moveToByte(grand->lastMove) == from && moveFrom(grand->lastMove) == to) {
                // The same side undoes its previous move; the reply in between counts unless it
                // passed over the square now entered again.
                int32_t a = moveFrom(parent->lastMove), b = moveTo(parent->lastMove);
                int32_t step = stepBetween(a, b);
                // If a to b runs along one line through to, all three steps agree and the reply
                // crossed that square; e.g. a = 0x00, b = 0x30, to = 0x10 give 16 each time and
                // nothing is counted. Otherwise shuffleCount grows from the parent's.
                if (step != stepBetween(to, b) || step != stepBetween(a, to)) {
                    child->shuffleCount = parent->shuffleCount + 1;
                    // Six counted back-and-forth moves end the line with a settled score of 0.
                    if (child->shuffleCount >= 6) {
                        child->ownPieces = ownPieces;
                        child->enemyPieces = enemyPieces;
                        child->ownPawns = ownPawns;
                        child->enemyPawns = enemyPawns;
                        child->occupied = ownPieces | enemyPieces;
                        child->status = status | VALUE_SETTLED;
                        child->searchFlags = flags;
                        child->score = 0;
                        return;
                    }
                }
            }
        }
    }

    switch (moverType) {
        case PAWN: {
            SideRecord* own = parent->sideRecord;
            if (rankOf(to) == 0 || rankOf(to) == 7) {
                piece->kind->count -= 1;
                // The record switches kind in place, so the same PieceRecord stays in the list as
                // the promoted piece.
                PieceKind* promoted = &board->kinds[promotedCode(moveToByte(move), mover)];
                flags |= SPECIAL_MOVE;
                if (board->nonPawnMaterial == 0) flags |= PHASE_CHANGED;
                promoted->count += 1;
                setRecordKind(piece, promoted);
                int32_t value = promoted->squareTable[to] + promoted->value;
                score -= value - piece->value;
                piece->value = value;
                board->nonPawnMaterial += promoted->valueMg;
                // On a capture pawnArrives already moved the pawn's count to to's file, so it
                // leaves from there; otherwise from its own file.
                score -= pawnLeaves(board, mover, victim != empty ? fileOf(to) : fileOf(from));
                // The promoted pawn leaves the mover's pawn set and nothing is added at to.
                enemyPawns &= ~fromBit;
            } else {
                enemyPawns = (enemyPawns | toBit) & ~fromBit;
                // A double push covers 32 in the mover's direction and the skipped square becomes
                // the en-passant square, e.g. mover 1 from 0x14 to 0x34 gives 0x24.
                if (to - from == 32 * mover) {
                    child->epSquare = to - 16 * mover;
                    flags |= EP_SQUARE_SET;
                }
            }
            // Only a non-capture applies the own pawnSquareBonus difference, subtracted as a gain
            // for the mover.
            if (victim == empty) score -= own->pawnSquareBonus[to] - own->pawnSquareBonus[from];
            // Every pawn move restarts the reversible counter and takes out the fifty-move pull.
            child->reversibleCount = 0;
            dropFiftyMovePull(board, child, status, score);
            break;
        }
        case ROOK:
            // A rook's move can change both its square entry and whether its file is open.
            score -= rookValueDelta(board, piece);
            break;
        case KING: {
            // A king move of two files is castling. Example: king 0x04 to 0x06 takes the rook 0x07
            // to 0x05; 0x04 to 0x02 takes 0x00 to 0x03.
            int32_t distance = to - from;
            if (distance == 2 || distance == -2) {
                int32_t rookFrom = distance > 0 ? to + 1 : to - 2;
                int32_t rookTo = distance > 0 ? to - 1 : to + 1;
                PieceRecord* rook = cellAt(board, rookFrom);
                cellAt(board, rookFrom) = empty;
                cellAt(board, rookTo) = rook;
                rook->square = rookTo;
                enemyPieces = (enemyPieces & ~bitOf(rookFrom)) | bitOf(rookTo);
                flags |= SPECIAL_MOVE;
                score -= rookValueDelta(board, rook);
            }
            // Any king move drops both of the mover's castling rights; rook moves and rook
            // captures are left to updateCastlingRights.
            status &= mover > 0 ? ~(WHITE_KINGSIDE | WHITE_QUEENSIDE) : ~(BLACK_KINGSIDE | BLACK_QUEENSIDE);
            break;
        }
        default:
            break;
    }

    // Bit sets, status and flags reach the child only now, after every case above has adjusted
    // them.
    child->ownPieces = ownPieces;
    child->enemyPieces = enemyPieces;
    child->ownPawns = ownPawns;
    child->enemyPawns = enemyPawns;
    child->occupied = ownPieces | enemyPieces;
    child->status = status;
    child->searchFlags = flags;
    child->score = score;
}

// Derives child->key from the parent's by XOR; it reads the moved record from the to cell, so it
// runs after makeMove and before unmakeMove.
void updateKeyForMove(TreeNode* child) {
    const TreeNode* parent = child->parent;
    SearchBoard* board = child->pg;
    const int32_t from = moveFrom(child->lastMove);
    const int32_t to = moveTo(child->lastMove);
    const PieceRecord* piece = cellAt(board, to);

    uint64_t key = parent->key ^ piece->keys[from] ^ piece->keys[to] ^ sideKey;
    // epCaptureSquare is set only when the ep square was hashed, so only then is it taken out
    // again.
    if ((parent->searchFlags & EP_SQUARE_SET) && parent->epCaptureSquare != NO_SQUARE)
        key ^= epKeys[parent->epCaptureSquare];
    if (child->searchFlags & EP_SQUARE_SET) {
        // The en-passant square counts only when a pawn of the side to move can take there.
        int32_t ep = child->epSquare;
        int32_t side = child->side;
        int32_t pawnCode = side > 0 ? WHITE_PAWN_CODE : BLACK_PAWN_CODE;
        // A pawn of the side to move that could take stands diagonally behind ep from its view;
        // e.g. side 1 and ep 0x54 look at 0x45 and 0x43.
        if (cellAt(board, ep - 15 * side)->code == pawnCode || cellAt(board, ep - 17 * side)->code == pawnCode) {
            child->epCaptureSquare = ep;
            key ^= epKeys[ep];
        } else {
            child->epCaptureSquare = NO_SQUARE;
        }
    }
    const PieceRecord* victim = child->captured;
    // For a non-capture the captured record is the empty one and nothing is removed.
    if (victim != emptyOf(board)) key ^= victim->keys[to];
    if (child->searchFlags & SPECIAL_MOVE) {
        if (piece->type == PAWN) {
            // En passant: the victim was hashed out at to above, so its key at to goes back in and
            // its key on its real square comes out; e.g. opponent 1 and to 0x55 give 0x45.
            key ^= victim->keys[to - 16 * child->opponent] ^ victim->keys[to];
        } else if (piece->type == KING) {
            const PieceRecord* rook = cellAt(board, to > from ? to - 1 : to + 1);
            // Castling: the rook's keys for its home and new squares, the same squares makeMove
            // used.
            key ^= to > from ? rook->keys[to + 1] ^ rook->keys[to - 1] : rook->keys[to - 2] ^ rook->keys[to + 1];
        } else {
            const PieceKind* pawn = &board->kinds[child->opponent > 0 ? WHITE_PAWN_CODE : BLACK_PAWN_CODE];
            // Promotion: the from term above used the promoted record's key, so it is swapped for
            // the mover's pawn key.
            key ^= piece->keys[from] ^ pawn->keys[from];
        }
    }
    child->key = key;
}

// Reverses makeMove's board changes for child; the child's score, bit sets and key are left as
// they are.
void unmakeMove(TreeNode* child) {
    SearchBoard* board = child->pg;
    PieceRecord* empty = emptyOf(board);
    const int32_t from = moveFrom(child->lastMove);
    const int32_t to = moveTo(child->lastMove);
    const int32_t mover = child->opponent;
    PieceRecord* piece = cellAt(board, to);
    PieceRecord* victim = child->captured;

    cellAt(board, from) = piece;
    // With no capture the captured record is the empty one, so this also empties to.
    cellAt(board, to) = victim;
    piece->square = from;

    if (child->searchFlags & SPECIAL_MOVE) {
        if (piece->type == KING) {
            int32_t rookHome = to > from ? to + 1 : to - 2;
            int32_t rookNow = to > from ? to - 1 : to + 1;
            PieceRecord* rook = cellAt(board, rookNow);
            cellAt(board, rookNow) = empty;
            cellAt(board, rookHome) = rook;
            rook->square = rookHome;
            // The returned delta is dropped: the parent's score already counts the rook on its
            // home square.
            rookValueDelta(board, rook);
        } else if (piece->type == PAWN) {
            cellAt(board, to) = empty;
            // The victim was first put on to; en passant moves it behind to from the mover's view
            // and empties to.
            cellAt(board, to + 16 * child->side) = victim;
        } else {
            // piece->kind still names the promoted kind until setRecordKind turns the record back
            // into a pawn.
            piece->kind->count -= 1;
            board->nonPawnMaterial -= piece->valueMg;
            PieceKind* pawn = &board->kinds[mover > 0 ? WHITE_PAWN_CODE : BLACK_PAWN_CODE];
            setRecordKind(piece, pawn);
            pawn->count += 1;
            // Same file choice as makeMove's pawnLeaves call for a promotion.
            restorePawnArrives(board, mover, victim != empty ? fileOf(to) : fileOf(from));
        }
    }

    if (victim != empty) {
        // Relinking reverses the unlink in makeMove, before the square returns from its off-board
        // value.
        relinkPiece(victim, empty);
        victim->square -= 8;
        victim->kind->count += 1;
        board->pieceCount += 1;
        // Pawns go back through the file counts, which may revalue rooks on that file; other
        // pieces restore nonPawnMaterial.
        if (victim->type == PAWN) restorePawnArrives(board, victim->colour, fileOf(to));
        else board->nonPawnMaterial += victim->valueMg;
        // Reverse of makeMove's order: back onto from's file first, then off to's file.
        if (piece->type == PAWN) {
            restorePawnArrives(board, mover, fileOf(from));
            restorePawnLeaves(board, mover, fileOf(to));
        }
    }
    // Restores the value saved in the child, which also covers a promoted record that is a pawn
    // again.
    piece->value = child->movedValueBefore;
}

// Passes the turn: the board is untouched and the child copies the parent's sets with roles
// swapped. Its score is tempo minus the parent's, e.g. tempo 10 and parent score 40 give -30, and
// its key differs only by sideKey.
void makeNullMove(TreeNode* parent, TreeNode* child) {
    SearchBoard* board = parent->pg;
    child->side = parent->opponent;
    child->opponent = parent->side;
    child->pg = board;
    child->status = parent->status;
    child->ownPieces = parent->enemyPieces;
    child->enemyPieces = parent->ownPieces;
    child->ownPawns = parent->enemyPawns;
    child->enemyPawns = parent->ownPawns;
    child->occupied = parent->occupied;
    child->sideRecord = parent->sideRecord->other;
    child->parent = parent;
    child->searchFlags = 0;
    child->stage = 0;
    child->shuffleCount = 0;
    child->writeCursor = child->moves;
    child->listCursor = &child->sideRecord->head;
    child->captured = emptyOf(board);
    child->matedScore = parent->matedScore + 1;
    child->score = tempoValue.load(std::memory_order_relaxed) - parent->score;
    child->epSquare = NO_SQUARE;
    child->epCaptureSquare = NO_SQUARE;

    // A threat found at the parent becomes the child's priorThreat, whose target square the
    // capture picker favours.
    child->priorThreat = (parent->searchFlags & THREAT_KNOWN) ? parent->threatMove : NO_MOVE;
    // When the parent itself carries a prior threat, that move is passed to the child as its known
    // threat, with the record on its to square as the target.
    if (moveToByte(parent->priorThreat) != NO_SQUARE) {
        Move threat = parent->priorThreat;
        const PieceRecord* attacker = cellAt(board, moveFrom(threat));
        PieceRecord* target = cellAt(board, moveTo(threat));
        child->threatMove = threat;
        child->threatened = target;
        child->threatKind = attacker->classType >= target->classType ? 1 : 0;
        child->searchFlags |= THREAT_KNOWN;
    }

    child->lastMove = NO_MOVE;
    child->reversibleCount = parent->reversibleCount + 1;
    child->key = parent->key ^ sideKey;
    child->movedValueBefore = 0;
}

int32_t isValueSettled(const TreeNode* node) { return node->status & VALUE_SETTLED; }

int32_t isSpecialMove(const TreeNode* node) { return node->searchFlags & SPECIAL_MOVE; }

// Drops a castling right when its corner (0x00, 0x07, 0x70 or 0x77) no longer holds that colour's
// rook code, which covers a rook moved away or captured.
void updateCastlingRights(TreeNode* node) {
    const SearchBoard* board = node->pg;
    int32_t status = node->status;
    if (status & (WHITE_KINGSIDE | WHITE_QUEENSIDE)) {
        if (cellAt(board, 0x00)->code != WHITE_ROOK_CODE) status &= ~WHITE_QUEENSIDE;
        if (cellAt(board, 0x07)->code != WHITE_ROOK_CODE) status &= ~WHITE_KINGSIDE;
    }
    if (status & (BLACK_KINGSIDE | BLACK_QUEENSIDE)) {
        if (cellAt(board, 0x70)->code != BLACK_ROOK_CODE) status &= ~BLACK_QUEENSIDE;
        if (cellAt(board, 0x77)->code != BLACK_ROOK_CODE) status &= ~BLACK_KINGSIDE;
    }
    node->status = status;
}
