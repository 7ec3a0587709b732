// The shared part of the evaluation preparation: the entry prepareEval, the weights derived
// from the option percentages, the pawn-structure data and the x-ray terms of both paths.
#include "engine/prepare.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/bitboard.h"
#include "engine/options.h"
#include "engine/search.h"
#include "engine/think.h"

// Read with relaxed order in prepareEval, where half of it is added to the side-to-move score and
// it also sets futilityMargin; the atomic lets threads change or read it without a lock.
std::atomic<int32_t> tempoValue{0};
std::atomic<int32_t> futilityMargin{0};

// The globals below start at their values for the default options, so a preparation that
// runs before the first rescale already sees consistent weights.
int32_t endgameMaterialLimit = 966;
// The four limits are recomputed by rescaleWeights from white's middlegame values, and these
// starting numbers equal that result at the base values. For example, queen 716 plus bishop 250
// gives 966, and 2 x 716 + 4 x 250 + 1 gives 2433.
int32_t highMaterialLimit = 2433;
int32_t heavyMaterialLimit = 1319;
int32_t minorRookMaterial = 1206;

// Each weight equals its base number scaled by the option percentage at 100. For instance,
// mgLineHigh is M / 20, which is 5 at M = 100, and mgPassedCovered is R / 100, which is 1.
int32_t mgLineHigh = 5;
int32_t mgLineLow = 2;
int32_t mgLineMid = 3;
int32_t mgPawnStorm = 9;
int32_t mgKingTropism = 8;
int32_t mgShelterPenalty = 8;
int32_t mgShelterBonus = 6;
int32_t mgCastlingPenaltyLow = 4;
int32_t mgCastlingPenaltyHigh = 50;
int32_t mgKingCornerWeight = 6;
int32_t mgIsolated = 6;
int32_t mgHalfOpen = 2;
int32_t mgDoubledIsolated = 4;
int32_t mgRookFileExtra = 7;
int32_t mgPawnTarget = 7;
int32_t mgKingCentreWeight = 5;
int32_t mgActiveKingWeight = 8;
int32_t mgKingRankWeight = 9;
int32_t mgKingValueWeight = 9;
int32_t mgKingStray = 14;
int32_t mgKingEscort = 23;
int32_t mgPassedCentre = 16;
int32_t mgPassedCovered = 1;

// The endgame weights are written only by scaleEndgameWeights, with the same base numbers as here,
// so at 100 percent a rescale leaves them unchanged.
int32_t egKingCentreWeight = 12;
int32_t egIsolatedBase = 4;
int32_t egHalfOpenExtra = 7;
int32_t egKingEscort = 3;
int32_t egKingStray = 8;
int32_t egPassedCentre = 18;
int32_t egPassedCovered = 5;
int32_t egKingValueWeight = 12;
int32_t egKingRankWeight = 7;
int32_t egPawnTarget = 23;

// These are indexed by rank 0 to 7 from the pawn's own side, with the end ranks zero. The queens
// variant makes ranks 1 to 3 one flat value, R / 25, which is 4 at 100 percent.
int32_t mgRankTable[8] = {0, 3, 3, 16, 47, 98, 153, 0};
int32_t mgRankTableQueens[8] = {0, 4, 4, 4, 31, 103, 156, 0};
int32_t egRankTable[8] = {0, 8, 8, 33, 82, 87, 135, 0};

namespace {

// Products of the weights are 32-bit with wrap-around, as the arithmetic is defined; done
// unsigned so that extreme percentages are not undefined behaviour.
inline int32_t mul32(int32_t a, int32_t b) {
    // The product is formed on unsigned operands, so it wraps modulo 2^32 before being turned back
    // into a signed value.
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// a x p / divisor with truncation.
inline int32_t scaled(int32_t a, int32_t p, int32_t divisor) { return mul32(a, p) / divisor; }
// The rounding form (x * y + 32) >> 6 (arithmetic shift).
inline int32_t roundScale(int32_t x, int32_t y) {
    // The product is rounded to the nearest 64th. For example, 98 x 52 = 5096, plus 32 is 5128,
    // and shifting right by 6 gives 80. A negative product shifts arithmetically after the
    // conversion back to signed.
    return static_cast<int32_t>(static_cast<uint32_t>(mul32(x, y)) + 32u) >> 6;
}

// The board squares are 16 x rank + file. squareOfBit maps bit 8 x rank + file back to that form;
// for example, bit 12 becomes (1 << 4) | 4, which is 0x14.
inline uint64_t bitOfSquare(int32_t sq) { return uint64_t{1} << bitIndex(sq); }
inline int32_t squareOfBit(int32_t i) { return ((i >> 3) << 4) | (i & 7); }
// Files are stored at f + 1, so the neighbour files -1 and 8 of the edge files have records too.
// preparePawnStructure resets all ten of them, which lets recordPawnFiles write to f - 1 and f + 1
// without bounds tests.
inline PawnFileRecord& whiteFile(PreparedTables& t, int32_t f) { return t.whiteFiles[f + 1]; }
inline PawnFileRecord& blackFile(PreparedTables& t, int32_t f) { return t.blackFiles[f + 1]; }

// True if either side has at least one queen.
inline bool someQueen(const SearchBoard* b) { return countOf(b, 1, QUEEN) + countOf(b, -1, QUEEN) > 0; }

// Pieces walked in list order, white first.
template <typename F>
void forEachPiece(SearchBoard* b, F&& f) {
    // Each side's list runs from head.next until it reaches the board's empty record, which ends
    // both lists.
    for (SideRecord* side : {&b->white, &b->black})
        for (PieceRecord* p = side->head.next; p != emptyOf(b); p = p->next) f(p);
}

// The unit step from `from` toward `to` on a shared rank, file or diagonal.
inline int32_t unitStep(int32_t from, int32_t to) {
    // Each component is the sign of the rank or file difference. For example, from 0x00 to 0x33
    // the ranks and files each differ by 3, giving 16 + 1 = 17. The result is a real line step
    // only when the two squares share a rank, file or diagonal.
    int32_t dr = rankOf(to) - rankOf(from);
    int32_t df = fileOf(to) - fileOf(from);
    return 16 * ((dr > 0) - (dr < 0)) + ((df > 0) - (df < 0));
}

// Adding 0x77 moves the difference range of -0x77..0x77 onto table indices 0..0xEE. The piece
// qualifies when any bit of its classMask is set for that difference.
inline bool canMoveAlong(const PieceRecord* piece, int32_t difference) {
    return (attackClass[difference + 0x77] & piece->classMask) != 0;
}

}  // namespace

// ---- option-derived values ---------------------------------------------------------

void scaleEndgameWeights() {
    // The values are read from the current options. At 100 percent every assignment reproduces the
    // starting value of its global, for example 12 x 100 / 100 = 12 and 100 / 25 = 4.
    const EngineOptions& o = currentOptions;
    int32_t T = o.kingActivityPct, W = o.pawnWeaknessPct, R = o.passedPawnPct;
    egKingCentreWeight = scaled(12, T, 100);
    egIsolatedBase = W / 25;
    egHalfOpenExtra = scaled(7, W, 100);
    egKingEscort = scaled(3, T, 100);
    egKingStray = scaled(8, T, 100);
    egPassedCentre = scaled(18, R, 100);
    egPassedCovered = R / 20;
    egKingValueWeight = scaled(12, T, 100);
    egKingRankWeight = scaled(7, T, 100);
    egPawnTarget = scaled(23, W, 100);
    // The base row is a fresh constant on each call, so repeated rescales scale from the base
    // values instead of from the previous result.
    const int32_t eg[8] = {0, 8, 8, 33, 82, 87, 135, 0};
    for (int32_t r = 0; r < 8; ++r) egRankTable[r] = scaled(eg[r], R, 100);
}

// Rewrites both colours' piece values and then every weight global, all from the current options.
// The material limits are derived from the new piece values, so they must be computed after the
// kind loop.
void rescaleWeights(SearchBoard* board) {
    const EngineOptions& o = currentOptions;
    int32_t P = o.pawnValuePct, Q = o.pieceValuePct, K = o.kingSafetyPct, M = o.mobilityPct;
    int32_t W = o.pawnWeaknessPct, T = o.kingActivityPct, R = o.passedPawnPct;

    struct BaseValue {
        int32_t type, mg, eg;
    };
    // Pawns scale by the pawn percentage and the other four types by the piece percentage. Kings
    // are outside the table and keep a fixed value.
    const BaseValue base[] = {{PAWN, 54, 82},   {KNIGHT, 232, 306}, {BISHOP, 250, 317},
                              {ROOK, 353, 511}, {QUEEN, 716, 989}};
    for (int32_t colour : {1, -1}) {
        for (const BaseValue& v : base) {
            int32_t pct = v.type == PAWN ? P : Q;
            PieceKind* kind = kindOf(board, colour, v.type);
            kind->valueMg = scaled(v.mg, pct, 100);
            kind->valueEg = scaled(v.eg, pct, 100);
        }
        // The king value does not depend on any option, so a king stays far above the sum of all
        // other material at any percentage.
        kindOf(board, colour, KING)->valueMg = 14000;
        kindOf(board, colour, KING)->valueEg = 14000;
    }

    // Only white's values are read. Both colours were just given the same numbers, so black would
    // give the same limits.
    int32_t queen = kindOf(board, 1, QUEEN)->valueMg;
    int32_t rook = kindOf(board, 1, ROOK)->valueMg;
    int32_t bishop = kindOf(board, 1, BISHOP)->valueMg;
    endgameMaterialLimit = bishop + queen;
    highMaterialLimit = 2 * queen + 4 * bishop + 1;
    heavyMaterialLimit = queen + rook + bishop;
    minorRookMaterial = 2 * (bishop + rook);

    mgLineHigh = M / 20;
    mgLineLow = M / 50;
    mgLineMid = scaled(3, M, 100);
    mgPawnStorm = scaled(9, K, 100);
    mgKingTropism = scaled(8, K, 100);
    mgShelterPenalty = scaled(8, K, 100);
    mgShelterBonus = scaled(6, K, 100);
    mgCastlingPenaltyLow = K / 25;
    mgCastlingPenaltyHigh = K / 2;
    mgKingCornerWeight = scaled(6, K, 100);
    mgIsolated = scaled(6, W, 100);
    mgHalfOpen = W / 50;
    mgDoubledIsolated = W / 25;
    mgRookFileExtra = scaled(7, W, 100);
    mgPawnTarget = scaled(7, W, 100);
    mgKingCentreWeight = T / 20;
    mgActiveKingWeight = scaled(8, T, 100);
    mgKingRankWeight = scaled(9, T, 100);
    mgKingValueWeight = scaled(9, T, 100);
    mgKingStray = scaled(14, T, 100);
    mgKingEscort = scaled(23, T, 100);
    mgPassedCentre = scaled(16, R, 100);
    mgPassedCovered = R / 100;

    // As with the endgame table, the base row is local so that each rescale starts from the base
    // numbers.
    const int32_t plain[8] = {0, 3, 3, 16, 47, 98, 153, 0};
    for (int32_t r = 0; r < 8; ++r) mgRankTable[r] = scaled(plain[r], R, 100);
    // The queens variant is not a scaled copy of one row: ranks 1 to 3 share R / 25, and ranks 4
    // to 6 scale 31, 103 and 156.
    mgRankTableQueens[0] = 0;
    mgRankTableQueens[1] = mgRankTableQueens[2] = mgRankTableQueens[3] = R / 25;
    mgRankTableQueens[4] = scaled(31, R, 100);
    mgRankTableQueens[5] = scaled(103, R, 100);
    mgRankTableQueens[6] = scaled(156, R, 100);
    mgRankTableQueens[7] = 0;

    // Every rescale derives the endgame weights too, so a subtree re-prepared on the endgame
    // path never depends on which path earlier thinks took.
    scaleEndgameWeights();
}

// ---- the entry -------------------------------------------------------------------------

void prepareEval(TreeNode* node, int32_t rescale) {
    // Takes the raw score from the middlegame or endgame path and then adjusts it. The adjustments
    // are a material-dependent bias, half the tempo, the fifty-move pull when its status bit is
    // set, and the contempt relative to rootSide. The result is stored in node->score.
    SearchBoard* board = node->pg;
    PreparedTables& t = board->preparedTables;
    // On a rescale, every spRecords owner is cleared with release order, so a thread that later
    // sees the null owner also sees the new weights.
    if (rescale != 0) {
        rescaleWeights(board);
        // Saved data refers to the old values: every record is free again.
        for (SpRecord& record : spRecords) record.owner.store(nullptr, std::memory_order_release);
    }

    // The path calls build on zeroed prepared tables, so every field not set here starts at 0.
    // Only the occupancy is copied in before they run.
    std::memset(&t, 0, sizeof t);
    t.occupancy = node->occupied;

    // The path is chosen from the material before the hanging-piece adjustment below, so that
    // adjustment never switches the path.
    bool middlegame = board->nonPawnMaterial > endgameMaterialLimit;

    // Castling rights whose rook has left its corner are dropped (the kings are not examined).
    int32_t& status = node->status;
    // Each colour's corners are tested only when that colour still holds at least one castling
    // right.
    if (status & (WHITE_KINGSIDE | WHITE_QUEENSIDE)) {
        if (cellAt(board, 0x00)->code != 10) status &= ~WHITE_QUEENSIDE;
        if (cellAt(board, 0x07)->code != 10) status &= ~WHITE_KINGSIDE;
    }
    if (status & (BLACK_KINGSIDE | BLACK_QUEENSIDE)) {
        if (cellAt(board, 0x70)->code != 2) status &= ~BLACK_QUEENSIDE;
        if (cellAt(board, 0x77)->code != 2) status &= ~BLACK_KINGSIDE;
    }

    // A piece that has just captured and hangs is left out of the material for the path call.
    PieceKind* lostKind = nullptr;
    int32_t lostMaterial = 0;
    // The test is made only after a capture or a special move. The piece on the destination square
    // is tested, and a destination off the board uses the empty record instead of reading the
    // board there.
    if (node->captured != emptyOf(board) || (node->searchFlags & SPECIAL_MOVE)) {
        int32_t to = moveTo(node->lastMove);
        PieceRecord* piece = onBoard(to) ? cellAt(board, to) : emptyOf(board);
        if (piece->colour != 0 && piece->type != KING) {
            // The piece counts as lost in two cases. The first is when the side attacking the
            // destination square does so with a lower class type. The second is when it attacks
            // the square and findAttacker finds no attacker of it for the other side. With no
            // attacker at all, the piece stays in the material.
            int32_t from = findAttacker(to, node->sideRecord, t.occupancy);
            bool lost = false;
            if (from != NO_SQUARE) {
                if (cellAt(board, from)->classType < piece->classType) lost = true;
                else if (findAttacker(to, node->sideRecord->other, t.occupancy) == NO_SQUARE) lost = true;
            }
            // Only the kind's count is lowered. Non-pawn material drops by the kind's middlegame
            // value, while a pawn leaves lostMaterial at 0 and so changes only the count.
            if (lost) {
                lostKind = piece->kind;
                lostKind->count -= 1;
                if (piece->type != PAWN) lostMaterial = lostKind->valueMg;
                board->nonPawnMaterial -= lostMaterial;
            }
        }
    }

    // The middlegame path gets the status and the reversible count. The endgame path also gets the
    // side to move.
    int32_t s = middlegame ? prepareMiddlegame(board, &status, node->reversibleCount)
                           : prepareEndgame(board, &status, node->reversibleCount, node->side);

    // The count and material are restored right after the path call, so the board matches the
    // position again for everything that follows.
    if (lostKind != nullptr) {
        lostKind->count += 1;
        board->nonPawnMaterial += lostMaterial;
    }

    // The bias is 2 on the endgame path. On the middlegame path it is 6 with a queen on the board
    // and at least highMaterialLimit of non-pawn material, and 3 otherwise. It moves the score
    // away from the root side.
    int32_t bias = 2;
    if (middlegame) bias = someQueen(board) && board->nonPawnMaterial >= highMaterialLimit ? 6 : 3;
    if (rootSide > 0) s -= bias;
    else s += bias;

    int32_t tempo = tempoValue.load(std::memory_order_relaxed);
    // The margin is the tempo minus the jitter minus 10. For example, a tempo of 20 and a jitter
    // of 3 give 7.
    futilityMargin.store(tempo - marginJitter.load(std::memory_order_relaxed) - 10, std::memory_order_relaxed);

    // The path score is turned to the side to move's view before half the tempo is added. For
    // example, s = 40 with black to move and a tempo of 20 gives -40 + 10 = -30.
    int32_t f = (node->side < 0 ? -s : s) + tempo / 2;
    // With a stored pull v = 30, the limit is 45. A score f = 30 is below 45 and above -45, so the
    // pull becomes 20 and f drops to 10. A score of 50 or more leaves the pull at v and subtracts
    // it, and a score of -45 or less sets the pull to -v.
    if (status & FIFTY_MOVE_PULL) {
        int32_t v = board->fiftyMovePull;
        int64_t limit = (3 * int64_t{v}) / 2;  // wide: extreme pull percentages stay defined
        if (f < limit) board->fiftyMovePull = f > -limit ? (2 * f) / 3 : -v;
        f -= board->fiftyMovePull;
        // Kept from the root side's point of view.
        if (node->side != rootSide) board->fiftyMovePull = -board->fiftyMovePull;
    }
    // The contempt raises the score for the root side's own nodes and lowers it for the opponent's
    // nodes.
    int32_t contempt = currentOptions.contemptScore;
    node->score = node->side == rootSide ? f + contempt : f - contempt;
}

// ---- pawn structure ---------------------------------------------------------------------

namespace {

// Adds d to the push cells (the named cells) or, for d <= 0, -d to the capture half.
inline void addPushCells(int16_t* cells, int32_t sq, int32_t d) {
    // Each rank of the cell array has a second half at sq + 8, as in the 16-wide board layout. A
    // negative d goes there with its sign flipped; for example, d = -5 adds 5 to cells[sq + 8].
    if (d > 0) cells[sq] = static_cast<int16_t>(cells[sq] + d);
    else cells[sq + 8] = static_cast<int16_t>(cells[sq + 8] - d);
}
// The reverse: d into the capture half, -d into the named cells for d <= 0.
inline void addCaptureCells(int16_t* cells, int32_t sq, int32_t d) {
    if (d > 0) cells[sq + 8] = static_cast<int16_t>(cells[sq + 8] + d);
    else cells[sq] = static_cast<int16_t>(cells[sq] - d);
}

// Of two ranks, the one further forward (or further back) for a colour.
inline int32_t forwardMost(int32_t colour, int32_t a, int32_t b) {
    // Forward means a higher rank for white and a lower rank for black. backMost is the opposite
    // choice.
    return colour > 0 ? std::max(a, b) : std::min(a, b);
}
inline int32_t backMost(int32_t colour, int32_t a, int32_t b) {
    return colour > 0 ? std::min(a, b) : std::max(a, b);
}

// A pawn of the colour on file f, rank r: its own file's record, and the enemy's records of
// that file and of the neighbour files, whose pawns it stops and guards against.
void recordPawnFiles(PreparedTables& t, int32_t colour, int32_t f, int32_t r) {
    // The own file's record widens to take in the pawn's rank. The enemy's record of the same file
    // takes the pawn's rank itself, and the enemy's neighbour files take the rank one step ahead,
    // r + colour, which is the square the pawn attacks.
    PawnFileRecord& own = colour > 0 ? whiteFile(t, f) : blackFile(t, f);
    own.rear = backMost(colour, own.rear, r);
    own.front = forwardMost(colour, own.front, r);
    own.passFrom = forwardMost(colour, own.passFrom, r);
    PawnFileRecord& other = colour > 0 ? blackFile(t, f) : whiteFile(t, f);
    other.passFrom = backMost(colour, other.passFrom, r);
    other.guard = forwardMost(colour, other.guard, r);
    for (int32_t g : {f - 1, f + 1}) {
        PawnFileRecord& side = colour > 0 ? blackFile(t, g) : whiteFile(t, g);
        side.passFrom = backMost(colour, side.passFrom, r + colour);
        side.guard = forwardMost(colour, side.guard, r + colour);
    }
}

// The sentry cells of the front pawn of a colour on file f, in the enemy's bonus cells: the
// push cells beside the file or the capture cells on it, on each rank the pawn has yet to pass.
void addSentryCells(SearchBoard* board, int32_t colour, int32_t f, int32_t factor) {
    PreparedTables& t = board->preparedTables;
    // A front rank of 0 for white or 7 for black is the value the reset in preparePawnStructure
    // leaves, and no pawn of that colour can stand there.
    const int32_t v = (colour > 0 ? whiteFile(t, f) : blackFile(t, f)).front;
    if (v == (colour > 0 ? 0 : 7)) return;  // no pawn on the file
    // Whether the enemy pawns of a file can stop the pawn.
    auto stops = [&](int32_t g) {
        // The lambda tests whether an enemy pawn on file g stands beyond the front pawn. For white
        // that is a black rear rank above v, and for black a white rear rank below v.
        return colour > 0 ? blackFile(t, g).rear > v : whiteFile(t, g).rear < v;
    };
    const bool left = stops(f - 1), centre = stops(f), right = stops(f + 1);
    // The rank table is indexed from the pawn's own side, so a black pawn on rank 2 reads entry 5.
    // The entry is then rounded through factor / 64.
    const int32_t d = roundScale(t.pawnRankTable[colour > 0 ? v : 7 - v], factor);
    int16_t* cells = colour > 0 ? board->black.pawnSquareBonus : board->white.pawnSquareBonus;
    // The loop runs from the square in front of the pawn up to rank 6, or down to rank 1 for
    // black.
    for (int32_t r = v + colour; r >= 1 && r <= 6; r += colour) {
        // Cells are written only when exactly one of the three files holds a stopping pawn. For
        // example, a white front pawn on file 3, rank 4, stopped only by a black pawn on file 4,
        // writes d to the push cells on file 4 at ranks 5 and 6. The file limits keep f + 1 and f
        // - 1 on the board.
        if (right && !left && !centre && f <= 6) addPushCells(cells, 16 * r + f + 1, d);
        else if (left && !right && !centre && f >= 1) addPushCells(cells, 16 * r + f - 1, d);
        else if (centre && !left && !right) addCaptureCells(cells, 16 * r + f, d);
    }
}

}  // namespace

// Rebuilds the pawn data for both colours from the piece lists. It covers the file records, the
// piece sets, pawn attacks and control, the sentry cells, pawn reach and the covered squares.
// Steps 7 and 8 depend on the control sets from step 4 and on each other in that order.
void preparePawnStructure(SearchBoard* board, int32_t phase) {
    PreparedTables& t = board->preparedTables;

    // 1. Clear the colour records and the file records.
    for (SideRecord* side : {&board->white, &board->black}) {
        std::memset(side->pawnSquareBonus, 0, sizeof side->pawnSquareBonus);
        std::memset(side->passedSquareFlags, 0, sizeof side->passedSquareFlags);
    }
    // The initial record values match what recordPawnFiles expects. White's front starts at 0 and
    // black's at 7, so the first pawn on a file always replaces them.
    for (int32_t f = -1; f <= 8; ++f) {
        whiteFile(t, f) = PawnFileRecord{7, 0, 0, 7};
        blackFile(t, f) = PawnFileRecord{0, 7, 7, 0};
    }
    t.whiteFrontRank = 0;
    t.blackFrontRank = 7;

    // 2. The centre counts only with a queen and much material.
    t.centreMask = 0;
    // The mask holds the four squares 0x33, 0x34, 0x43 and 0x44. It is set under the same queen
    // and material test that gives the middlegame bias of 6.
    if (someQueen(board) && board->nonPawnMaterial >= highMaterialLimit)
        t.centreMask = bitOfSquare(0x33) | bitOfSquare(0x34) | bitOfSquare(0x43) | bitOfSquare(0x44);

    // 3. The file records and the piece sets.
    uint64_t wp = 0, bp = 0;
    // With no pawns, highFile stays -1 and the spread below becomes -9.
    int32_t lowFile = 8, highFile = -1;
    forEachPiece(board, [&](PieceRecord* p) {
        int32_t sq = p->square;
        int32_t f = fileOf(sq), r = rankOf(sq);
        uint64_t bit = bitOfSquare(sq);
        if (p->type == PAWN) {
            lowFile = std::min(lowFile, f);
            highFile = std::max(highFile, f);
            if (p->colour > 0) {
                wp |= bit;
                recordPawnFiles(t, 1, f, r);
                t.whiteFrontRank = std::max(t.whiteFrontRank, r);
            } else {
                bp |= bit;
                recordPawnFiles(t, -1, f, r);
                t.blackFrontRank = std::min(t.blackFrontRank, r);
            }
        } else if (p->type != KING) {
            (p->colour > 0 ? t.whitePieces : t.blackPieces) |= bit;
        }
        // allPieces includes pawns and kings. Kings are left out of the piece sets but are part of
        // linePieces, so buildXrayTables visits them too.
        t.allPieces |= bit;
        if (p->type == KING || p->type == QUEEN || p->type == ROOK || p->type == BISHOP) t.linePieces |= bit;
    });

    // 4. Pawn attacks, control and safety.
    t.whitePawnAttacks = ((wp & 0x00fefefefefefefeULL) << 7) | ((wp & 0x007f7f7f7f7f7f7fULL) << 9);
    t.blackPawnAttacks = ((bp >> 7) & 0x00fefefefefefefeULL) | ((bp >> 9) & 0x007f7f7f7f7f7f7fULL);
    t.whitePawnControl = wp | t.whitePawnAttacks;
    t.blackPawnControl = bp | t.blackPawnAttacks;
    t.safeWhitePawns = wp & ~t.blackPawnAttacks;
    t.safeBlackPawns = bp & ~t.whitePawnAttacks;
    // The covered sets start as the squares the enemy pawns attack, and step 8 adds to them.
    t.whiteCovered = t.blackPawnAttacks;
    t.blackCovered = t.whitePawnAttacks;
    t.pawnFileSpread = highFile >= 0 ? highFile - lowFile : -9;

    // 5. Sentries: an enemy pawn that alone keeps a pawn from being passed carries the pawn's
    // passed value and loses it when it moves past (or, on the same file, when captured).
    int32_t factor = phase == ENDGAME_PHASE ? 53 : 52;
    for (int32_t f = 0; f < 8; ++f) {
        addSentryCells(board, 1, f, factor);
        addSentryCells(board, -1, f, factor);
    }

    // 6. Rooks on pawnless files count when few files are open.
    t.openFileBonus = t.pawnlessFiles <= 3 ? (phase == ENDGAME_PHASE ? 9 : 3) : 0;

    // 7. Squares the pawns attack now or after one or two pushes, up to the enemy's control.
    t.whitePawnReach = 0;
    t.blackPawnReach = 0;
    for (int32_t f = 0; f < 8; ++f) {
        // The counter gives three ranks of reach from each pawn. For example, a white pawn on rank
        // 2 with no black control ahead marks the diagonal squares on ranks 3, 4 and 5. A square
        // under black control ends the run. The control test comes first, so a pawn standing on a
        // controlled square still starts a run.
        int32_t c = 0;
        for (int32_t r = 1; r <= 6; ++r) {
            int32_t sq = 16 * r + f;
            if (t.blackPawnControl & bitOfSquare(sq)) c = 0;
            if (wp & bitOfSquare(sq)) c = 3;
            if (c >= 1) {
                if (onBoard(sq + 15)) t.whitePawnReach |= bitOfSquare(sq + 15);
                if (onBoard(sq + 17)) t.whitePawnReach |= bitOfSquare(sq + 17);
            }
            // The decrement runs on every rank, so once a run of three has passed, c stays below 1
            // until another pawn resets it.
            c -= 1;
        }
        c = 0;
        for (int32_t r = 6; r >= 1; --r) {
            int32_t sq = 16 * r + f;
            if (t.whitePawnControl & bitOfSquare(sq)) c = 0;
            if (bp & bitOfSquare(sq)) c = 3;
            if (c >= 1) {
                if (onBoard(sq - 15)) t.blackPawnReach |= bitOfSquare(sq - 15);
                if (onBoard(sq - 17)) t.blackPawnReach |= bitOfSquare(sq - 17);
            }
            c -= 1;
        }
    }

    // 8. Squares below a reach square down to the enemy's control: a pawn there can be guarded.
    for (int32_t f = 0; f < 8; ++f) {
        // Setting c to 7 marks every square from a reach square back toward the own side until an
        // enemy-controlled square ends the run. A square that is both controlled and in reach is
        // still marked, because the reach test comes second.
        int32_t c = 0;
        for (int32_t r = 7; r >= 1; --r) {
            uint64_t bit = bitOfSquare(16 * r + f);
            if (t.blackPawnControl & bit) c = 0;
            if (t.whitePawnReach & bit) c = 7;
            if (c >= 1) t.whiteCovered |= bit;
            c -= 1;
        }
        c = 0;
        for (int32_t r = 0; r <= 6; ++r) {
            uint64_t bit = bitOfSquare(16 * r + f);
            if (t.whitePawnControl & bit) c = 0;
            if (t.blackPawnReach & bit) c = 7;
            if (c >= 1) t.blackCovered |= bit;
            c -= 1;
        }
    }
}

// ---- x-ray terms ----------------------------------------------------------------------------

namespace {

// The kinds (colour, type) a line through a piece could hit; up to three per list.
struct KindList {
    // Only the first count entries of types are meaningful, and the rest are padding.
    int32_t count;
    int32_t types[3];
};

// Pins and skewers: the enemy kinds that a slider of this code hits behind a piece.
KindList pinTargets(int32_t type) {
    // The targets are the kinds worth more than the slider's own type: the king for a queen, the
    // queen and king for a rook, and the rook, queen and king for a bishop.
    switch (type) {
        case QUEEN: return {1, {KING, 0, 0}};
        case ROOK: return {2, {QUEEN, KING, 0}};
        case BISHOP: return {3, {ROOK, QUEEN, KING}};
        default: return {0, {0, 0, 0}};
    }
}

// Enemy sliders that could use a line running from this piece through another one.
KindList lineUsers(int32_t type, bool straight) {
    // A king's line can be used by the enemy queen and by the rook or bishop that matches the
    // line. A queen's line is used by the matching slider, and a rook's line only on a diagonal,
    // by the bishop.
    switch (type) {
        case KING: return {2, {QUEEN, straight ? ROOK : BISHOP, 0}};
        case QUEEN: return {1, {straight ? ROOK : BISHOP, 0, 0}};
        case ROOK: return straight ? KindList{0, {0, 0, 0}} : KindList{1, {BISHOP, 0, 0}};
        default: return {0, {0, 0, 0}};
    }
}

}  // namespace

// Visits every king, queen, rook and bishop in linePieces and changes the enemy kinds' square
// tables. The first pass lowers the squares behind a piece the slider hits, where a pinned or
// skewered target would stand. The second raises squares behind a piece on a line from this piece,
// which enemy sliders could use. Both depend on occupancy, allPieces and the pawn attack sets
// being built first.
void buildXrayTables(SearchBoard* board, int32_t phase) {
    PreparedTables& t = board->preparedTables;
    bool endgame = phase == ENDGAME_PHASE;
    // manyPieces is read here but set elsewhere, since prepareEval zeroes the tables.
    bool many = t.manyPieces != 0;
    for (uint64_t set = t.linePieces; set != 0; set &= set - 1) {
        int32_t index = __builtin_ctzll(set);
        int32_t from = squareOfBit(index);
        PieceRecord* piece = cellAt(board, from);
        int32_t c = piece->colour;
        int32_t type = piece->type;
        int32_t enemy = -c;
        // The first set is the enemy colour's pawn attacks and the second is this piece's own
        // colour's pawn attacks, whatever their names suggest.
        uint64_t ownPawnAttacksOfEnemy = enemy > 0 ? t.whitePawnAttacks : t.blackPawnAttacks;
        uint64_t ownPawnAttacksOfOwn = c > 0 ? t.whitePawnAttacks : t.blackPawnAttacks;

        // 1. Pins and skewers of the pieces behind an attacked piece.
        if (type != KING) {
            uint64_t attacks = 0;
            // Masking with allPieces keeps only the first piece hit along each ray.
            if (type == QUEEN || type == ROOK) attacks |= rookAttacks(index, t.occupancy);
            if (type == QUEEN || type == BISHOP) attacks |= bishopAttacks(index, t.occupancy);
            attacks &= t.allPieces;
            KindList hit = pinTargets(type);
            for (; attacks != 0; attacks &= attacks - 1) {
                int32_t target = squareOfBit(__builtin_ctzll(attacks));
                PieceRecord* victim = cellAt(board, target);
                // A hit piece that can itself move along the line back to the slider is skipped.
                if (canMoveAlong(victim, from - target)) continue;
                uint64_t targetBit = bitOfSquare(target);
                int32_t h;
                // In the endgame, a pawn gives 8, an own piece 4, and an enemy piece attacked by
                // enemy pawns 2, with any other piece skipped. In the middlegame pawns are
                // skipped, and an own piece gives 6, or 3 with manyPieces unset. An enemy piece
                // gives 1 or 2 when its own pawns attack its square, and 10 otherwise.
                if (endgame) {
                    if (victim->type == PAWN) h = 8;
                    else if (victim->colour == c) h = 4;
                    else if (ownPawnAttacksOfEnemy & targetBit) h = 2;
                    else continue;
                } else {
                    if (victim->type == PAWN) continue;
                    if (victim->colour == c) h = many ? 6 : 3;
                    else h = (ownPawnAttacksOfEnemy & targetBit) ? (many ? 1 : 2) : 10;
                }
                int32_t step = unitStep(from, target);
                // Each square beyond the hit piece is lowered before its occupant is tested, so
                // the blocking square is lowered too. The walk stops at an own piece or at an
                // enemy piece whose type code is not above the slider's.
                for (int32_t s = target + step; onBoard(s); s += step) {
                    for (int32_t k = 0; k < hit.count; ++k) addSquareValue(tableOf(board, enemy, hit.types[k]), s, -h);
                    PieceRecord* there = cellAt(board, s);
                    if (there == emptyOf(board)) continue;
                    if (there->colour == c) break;
                    if (there->type <= type) break;
                }
            }
        }

        // 2. Lines from this piece through another one that enemy sliders could use.
        if (type != BISHOP) {
            uint64_t attacks = 0;
            // A rook gets only diagonal rays here, and a king or queen gets both kinds. Bishops
            // were excluded just above.
            if (type != ROOK) attacks |= rookAttacks(index, t.occupancy);
            attacks |= bishopAttacks(index, t.occupancy);
            attacks &= t.allPieces;
            for (; attacks != 0; attacks &= attacks - 1) {
                int32_t target = squareOfBit(__builtin_ctzll(attacks));
                PieceRecord* other = cellAt(board, target);
                uint64_t targetBit = bitOfSquare(target);
                int32_t h;
                if (endgame) {
                    if (other->type == PAWN) h = 8;
                    else if (other->colour != c) h = 4;
                    else if (ownPawnAttacksOfOwn & targetBit) h = 2;
                    else continue;
                } else {
                    if (other->type == PAWN) continue;
                    if (other->colour != c) h = many ? 6 : 3;
                    else h = (ownPawnAttacksOfOwn & targetBit) ? (many ? 1 : 2) : 10;
                }
                // unitStep is valid here because the target came from a ray of this piece.
                int32_t step = unitStep(from, target);
                bool straight = rankOf(from) == rankOf(target) || fileOf(from) == fileOf(target);
                KindList users = lineUsers(type, straight);
                for (int32_t s = target + step; onBoard(s); s += step) {
                    PieceRecord* there = cellAt(board, s);
                    bool occupiedByUser = false;
                    // Squares the hit piece could reach from its own square along this direction
                    // get nothing, but the walk still continues through them.
                    if (!canMoveAlong(other, s - target)) {
                        for (int32_t k = 0; k < users.count; ++k) {
                            PieceKind* kind = kindOf(board, enemy, users.types[k]);
                            // A square already held by a user kind is not raised for that kind,
                            // though the other user kinds are still raised there. The walk then
                            // stops, as it does at any occupied square.
                            if (there->code == kind->code) {
                                occupiedByUser = true;
                                continue;
                            }
                            addSquareValue(kind->squareTable, s, h);
                        }
                    }
                    if (occupiedByUser || there != emptyOf(board)) break;
                }
            }
        }
    }
}

// ---- terms shared by the two paths -----------------------------------------------------------

namespace {

// These are knight and king steps on the 16-wide board, where one rank is 16. A knight's long jump
// is therefore 31 or 33, and its short jump 14 or 18.
const int32_t KNIGHT_STEPS[8] = {14, -14, 18, -18, 31, -31, 33, -33};
const int32_t KING_STEPS[8] = {1, -1, 15, -15, 16, -16, 17, -17};

constexpr int32_t sq(int32_t file, int32_t rank) { return rank * 16 + file; }

constexpr int32_t A1 = sq(0, 0), H1 = sq(7, 0), A2 = sq(0, 1), B2 = sq(1, 1), G2 = sq(6, 1), H2 = sq(7, 1);
constexpr int32_t A3 = sq(0, 2), B3 = sq(1, 2), G3 = sq(6, 2), H3 = sq(7, 2), B4 = sq(1, 3), G4 = sq(6, 3);

// (x * factor + 32) >> 6, arithmetic shift; formed in 64 bits so no factor overflows.
inline int32_t roundScaleWide(int32_t x, int32_t factor) {
    // The 64-bit product keeps even large table values times large factors exact before the shift.
    // For example, 100 with factor 33 gives (3300 + 32) >> 6, which is 52.
    return static_cast<int32_t>((static_cast<int64_t>(x) * factor + 32) >> 6);
}

// Running line sums along one direction for both colours (see addMobilitySums).
void sweepLines(SearchBoard* board, int32_t step, bool damped, int16_t* whiteA, int16_t* whiteB, int16_t* blackA,
                int16_t* blackB) {
    // Each square gets the running sum of lineValue over the squares behind it in the direction,
    // counted from the board edge. The sum is added before the square's own value, so a square
    // never counts itself. A safe pawn of either colour resets both sums after its own square is
    // written. The damping multiplies by 49/64, so 64 becomes 49.
    const PreparedTables& t = board->preparedTables;
    const uint64_t stops = t.safeWhitePawns | t.safeBlackPawns;
    for (int32_t start = 0; start < 120; ++start) {
        // A line starts at a board square whose predecessor, one step back, is not a valid square,
        // so each line is walked once from its edge.
        if (!onBoard(start) || validSquare(start - step)) continue;  // lines start at the edge
        int32_t whiteSum = 0, blackSum = 0;
        for (int32_t y = start; validSquare(y); y += step) {
            addSquareValue(whiteA, y, whiteSum);
            addSquareValue(whiteB, y, whiteSum);
            addSquareValue(blackA, y, blackSum);
            addSquareValue(blackB, y, blackSum);
            if (inSet(stops, y)) {
                whiteSum = 0;
                blackSum = 0;
            } else if (damped) {
                if (inSet(t.whiteLineBlockers, y)) whiteSum = (whiteSum * 49 + 32) >> 6;
                if (inSet(t.blackLineBlockers, y)) blackSum = (blackSum * 49 + 32) >> 6;
            }
            // The black values sit in the second half of each rank, at y + 8.
            whiteSum += t.lineValue[y];
            blackSum += t.lineValue[y + 8];
        }
    }
}

}  // namespace

// The enemy king is drawn to the squares in front of the pawn and kept from straying outside
// its square or well behind it, the own king escorts it. In a pure pawn ending (raceSide the
// side to move, else 0) an enemy king behind the pawn and outside its square loses the race.
void addPawnKingTerms(SearchBoard* board, int32_t colour, int32_t s, int32_t b, int32_t escort, int32_t stray,
                      int32_t raceSide) {
    // The terms are written into the king square tables of both colours for one pawn on s. b is
    // the bonus for the enemy king in front of the pawn, escort is for the own king there, and
    // stray is the penalty for an enemy king off the pawn's path.
    int16_t* ownKing = tableOf(board, colour, KING);
    int16_t* enemyKing = tableOf(board, -colour, KING);
    const int32_t r = rankOf(s), x = fileOf(s);
    const int32_t toGo = colour > 0 ? 7 - r : r;  // ranks to the promotion rank
    // The race limits are not the mirror of each other: with the enemy to move, white's is a
    // file narrower and black's a file wider than the pawn's square.
    const int32_t limit = raceSide == colour ? toGo : colour > 0 ? toGo - 1 : toGo + 1;
    for (int32_t q = 0; q < 120; ++q) {
        if (!onBoard(q)) continue;
        const int32_t dx = std::abs(fileOf(q) - x);
        const int32_t ahead = colour * (rankOf(q) - r);  // ranks in front of the pawn
        // The race applies only to squares behind the pawn. With the pawn's side to move that is
        // any square behind it, and with the other side to move it is two or more ranks behind.
        if ((raceSide == colour && ahead < 0) || (raceSide == -colour && ahead < -1)) {
            // Outside the limit the penalty is a fixed 50 at any weight. Inside it, a pawn three
            // or fewer ranks from promotion still charges squares two or more ranks behind it.
            if (dx > limit)
                addSquareValue(enemyKing, q, -50);
            else if (toGo <= 3 && ahead < -1)
                addSquareValue(enemyKing, q, -stray);
        } else if (toGo <= 3 && (dx > toGo || ahead < -1)) {
            addSquareValue(enemyKing, q, -stray);
        } else if (ahead > 0 && dx <= 1) {
            // Only the files next to the pawn, its own file and one each side, get the bonus and
            // the escort, and only on ranks in front of it.
            addSquareValue(enemyKing, q, b);
            addSquareValue(ownKing, q, escort);
        }
    }
}

int32_t kingSquare(const SearchBoard* board, int32_t colour) {
    // Colour 1 or -1 indexes entry 2 or 0. A king on an invalid square yields NO_SQUARE.
    int32_t s = board->kingOf[colour + 1]->square;
    return validSquare(s) ? s : NO_SQUARE;
}

const PieceRecord* firstOfType(const SearchBoard* board, int32_t colour, int32_t type) {
    const SideRecord* side = board->sideOf[colour + 1];
    // The walk ends at the first record with colour 0, and pieces whose square is not valid are
    // skipped.
    for (const PieceRecord* p = side->head.next; p->colour != 0; p = p->next)
        if (p->type == type && validSquare(p->square)) return p;
    return nullptr;
}

int32_t singleBishopColour(const SearchBoard* board, int32_t colour) {
    // Returns -1 unless the side has exactly one bishop on a valid square. Otherwise it returns
    // the square's parity, so a bishop on 0x00 gives 0 and one on 0x01 gives 1.
    if (countOf(board, colour, BISHOP) != 1) return -1;
    const PieceRecord* bishop = firstOfType(board, colour, BISHOP);
    if (bishop == nullptr) return -1;
    return (fileOf(bishop->square) + rankOf(bishop->square)) & 1;
}

int32_t pieceCountOf(const SearchBoard* board, int32_t colour) {
    return countOf(board, colour, KNIGHT) + countOf(board, colour, BISHOP) + countOf(board, colour, ROOK) +
           countOf(board, colour, QUEEN);
}

// With no pawns at all this still returns true, so callers test the pawn count separately.
bool allPawnsOnFile(const SearchBoard* board, int32_t colour, int32_t file) {
    const SideRecord* side = board->sideOf[colour + 1];
    for (int32_t f = 0; f < 8; ++f)
        if (f != file && pawnsOn(side, f) != 0) return false;
    return true;
}

int32_t valueBalance(const SearchBoard* board, int32_t type) {
    // White reads kinds[type] and black reads kinds[KING - type], and the result is white's total
    // minus black's.
    return board->kinds[type].value * countOf(board, 1, type) -
           board->kinds[KING - type].value * countOf(board, -1, type);
}

int32_t pieceBalance(const SearchBoard* board) {
    return valueBalance(board, KNIGHT) + valueBalance(board, BISHOP) + valueBalance(board, ROOK) +
           valueBalance(board, QUEEN);
}

int32_t countPawnlessFiles(const SearchBoard* board) {
    int32_t count = 0;
    for (int32_t f = 0; f < 8; ++f)
        if (pawnsOn(&board->white, f) == 0 && pawnsOn(&board->black, f) == 0) ++count;
    return count;
}

// The penalties are filled for each file and colour. Each gets the extra amount when the enemy has
// no pawn on that file but has a rook, and the doubled-isolated penalty gets it twice. For
// example, halfOpen 2 with extra 7 gives 9.
void fillPawnFileTables(SearchBoard* board, int32_t halfOpen, int32_t isolated, int32_t doubledIsolated,
                        int32_t extra) {
    PreparedTables& t = board->preparedTables;
    for (int32_t f = 0; f < 8; ++f) {
        for (int32_t colour : {1, -1}) {
            // sideOf is indexed at colour + 1 for the own side, so 1 - colour gives the enemy's
            // side.
            const SideRecord* enemy = board->sideOf[1 - colour];
            int32_t cell = penaltyCell(colour, f);
            int32_t plus = pawnsOn(enemy, f) == 0 && countOf(board, -colour, ROOK) > 0 ? extra : 0;
            t.halfOpenPenalty[cell] = static_cast<int16_t>(halfOpen + plus);
            t.isolatedPenalty[cell] = static_cast<int16_t>(isolated + plus);
            t.doubledIsolatedPenalty[cell] = static_cast<int16_t>(doubledIsolated + 2 * plus);
        }
    }
}

// Each side is handled on its own. White is tested with at most one pawn, total at least -e, and
// pieces no more than bishop, and black with the mirror tests. With no pawns, drawishLevel becomes
// 2 and the whole total is taken. With one pawn, 82 is taken off first. Two thirds of the result
// then move from m into that side's pawn value.
int32_t chargeLonePawnSides(SearchBoard* board, int32_t m, const MaterialBalance& b, int32_t e, int32_t bishop) {
    PreparedTables& t = board->preparedTables;
    const int32_t h = b.whitePawns, o = b.blackPawns, u = b.pieces, v = b.total;
    if (h <= 1 && v >= -e && u <= bishop) {
        int32_t x = v;
        if (h == 0)
            t.drawishLevel = 2;
        else
            x = v - 82 * h;
        // For example, with one white pawn and v = 300: x = 218 and y = 145, so m falls by 145 and
        // the white pawn value rises by 145.
        int32_t y = (2 * x) / 3;
        m -= y;
        if (h == 1) kindOf(board, 1, PAWN)->value += y;
    }
    if (o <= 1 && v <= e && u >= -bishop) {
        int32_t x = v;
        if (o == 0)
            t.drawishLevel = 2;
        else
            x = v + 82 * o;
        int32_t y = (-2 * x) / 3;
        m += y;
        if (o == 1) kindOf(board, -1, PAWN)->value += y;
    }
    return m;
}

// The test needs bishops of different parity, no white knights, and b.pieces equal to 0. The level
// is then left alone if white has more than one piece and either side's pawns exceed pawnLimit or
// the two pawn counts differ by more than one. Otherwise it becomes 1 when the pawns are spread
// wider than the limit, and 2 when they are narrower.
void markOppositeBishops(SearchBoard* board, const MaterialBalance& b, int32_t pawnLimit, int32_t spreadLimit) {
    PreparedTables& t = board->preparedTables;
    const int32_t h = b.whitePawns, o = b.blackPawns;
    if (b.whiteBishopColour >= 0 && b.blackBishopColour >= 0 && b.whiteBishopColour != b.blackBishopColour &&
        countOf(board, 1, KNIGHT) == 0 && b.pieces == 0) {
        t.oppositeBishops = 1;
        const int32_t pieces = b.whitePieceCount;  // at least the bishop
        // The update is skipped when the level is already 2, so it never lowers a level set
        // earlier.
        if (!(pieces > 1 && (h > pawnLimit || o > pawnLimit || std::abs(h - o) > 1)) && t.drawishLevel < 2)
            t.drawishLevel = t.pawnFileSpread > (pieces == 1 ? spreadLimit : 2) ? 1 : 2;
    }
}

void markWrongRookPawnBishop(SearchBoard* board, const MaterialBalance& b) {
    PreparedTables& t = board->preparedTables;
    // Only a lone white bishop, or a lone black bishop, is tested. Black's parities are reversed
    // from white's, and each side needs at least one pawn, with every pawn on file 0 or file 7.
    if (b.whitePieceCount == 1 && b.blackPieceCount == 0) {
        if (b.whiteBishopColour >= 0 && b.whitePawns > 0 &&
            ((allPawnsOnFile(board, 1, 0) && b.whiteBishopColour == 0) ||
             (allPawnsOnFile(board, 1, 7) && b.whiteBishopColour == 1)))
            t.drawishLevel = 2;
    } else if (b.blackPieceCount == 1 && b.whitePieceCount == 0 && b.blackBishopColour >= 0 && b.blackPawns > 0) {
        if ((allPawnsOnFile(board, -1, 0) && b.blackBishopColour == 1) ||
            (allPawnsOnFile(board, -1, 7) && b.blackBishopColour == 0))
            t.drawishLevel = 2;
    }
}

int32_t payBishopPair(SearchBoard* board, int32_t m, int32_t pair) {
    // Each side with exactly two bishops raises its bishop kind value by pair, and m moves by pair
    // the other way for that side.
    if (countOf(board, 1, BISHOP) == 2) {
        kindOf(board, 1, BISHOP)->value += pair;
        m -= pair;
    }
    if (countOf(board, -1, BISHOP) == 2) {
        kindOf(board, -1, BISHOP)->value += pair;
        m += pair;
    }
    return m;
}

// A square on ranks 1 to 3 is a hole for white when black pawns attack it, no white pawn on that
// file stands at or beyond its rank, and no white pawn can reach it by attack. Black's test covers
// ranks 4 to 6. Each hole moves m by weight against the side that owns it.
int32_t chargePawnHoles(const PreparedTables& t, int32_t m, int32_t weight) {
    for (int32_t f = 0; f < 8; ++f) {
        for (int32_t r = 1; r <= 3; ++r) {
            int32_t s = sq(f, r);
            if (inSet(t.blackPawnAttacks, s) && fileRecord(t.whiteFiles, f).front < r && !inSet(t.whitePawnReach, s))
                m -= weight;
        }
        for (int32_t r = 4; r <= 6; ++r) {
            int32_t s = sq(f, r);
            if (inSet(t.whitePawnAttacks, s) && fileRecord(t.blackFiles, f).front > r && !inSet(t.blackPawnReach, s))
                m += weight;
        }
    }
    return m;
}

// The pawns of both colours are scanned. A white pawn gives the black king (valueWeight x (square
// value + pawn value) + 32) >> 6. It gives the white king rankWeight x rank only when its rank is
// at least its file's passFrom. Black pawns mirror this. The weights go onto the king tables for
// the squares next to the pawn.
void drawKingsTowardPawns(SearchBoard* board, int32_t valueWeight, int32_t rankWeight) {
    PreparedTables& t = board->preparedTables;
    const int16_t* wP = tableOf(board, 1, PAWN);
    const int16_t* bP = tableOf(board, -1, PAWN);
    int16_t* wK = tableOf(board, 1, KING);
    int16_t* bK = tableOf(board, -1, KING);
    for (int32_t colour : {1, -1}) {
        const SideRecord* list = board->sideOf[colour + 1];
        for (const PieceRecord* p = list->head.next; p->colour != 0; p = p->next) {
            if (p->type != PAWN || !validSquare(p->square)) continue;
            const int32_t ps = p->square, r = rankOf(ps), x = fileOf(ps);
            int32_t wk = 0, bk = 0;
            if (colour > 0) {
                bk = (valueWeight * (squareValue(wP, ps) + kindOf(board, 1, PAWN)->value) + 32) >> 6;
                wk = r >= fileRecord(t.whiteFiles, x).passFrom ? rankWeight * r : 0;
            } else {
                wk = (valueWeight * (squareValue(bP, ps) + kindOf(board, -1, PAWN)->value) + 32) >> 6;
                bk = r <= fileRecord(t.blackFiles, x).passFrom ? rankWeight * (7 - r) : 0;
            }
            // If neither king has a positive weight for the pawn, the eight neighbour squares are
            // not touched.
            if (wk <= 0 && bk <= 0) continue;
            for (int32_t step : KING_STEPS) {
                int32_t q = ps + step;
                if (!validSquare(q)) continue;
                addSquareValue(wK, q, wk);
                addSquareValue(bK, q, bk);
            }
        }
    }
}

void penaliseTrappedPieces(SearchBoard* board, int32_t penalty) {
    const PreparedTables& t = board->preparedTables;
    for (int32_t colour : {1, -1}) {
        // The squares as seen from white; black's are the same with the ranks mirrored.
        const int32_t m = colour > 0 ? 0 : 0x70;
        const uint64_t w = colour > 0 ? t.safeWhitePawns : t.safeBlackPawns;
        int16_t* enemyBishop = tableOf(board, -colour, BISHOP);
        int16_t* enemyKnight = tableOf(board, -colour, KNIGHT);
        int16_t* ownRook = tableOf(board, colour, ROOK);
        // Each test needs a safe own pawn. A pawn on b3 or g3 charges the enemy bishop on a2 or
        // h2, and one on b4 or g4 charges it on a3 or h3. A pawn on a2 or h2 charges the enemy
        // knight in the corner, and pawns on a3 and b2 charge the own rook on a2.
        if (inSet(w, B3 ^ m)) addSquareValue(enemyBishop, A2 ^ m, -penalty);
        if (inSet(w, G3 ^ m)) addSquareValue(enemyBishop, H2 ^ m, -penalty);
        if (inSet(w, B4 ^ m)) addSquareValue(enemyBishop, A3 ^ m, -penalty);
        if (inSet(w, G4 ^ m)) addSquareValue(enemyBishop, H3 ^ m, -penalty);
        if (inSet(w, A2 ^ m)) addSquareValue(enemyKnight, A1 ^ m, -penalty);
        if (inSet(w, H2 ^ m)) addSquareValue(enemyKnight, H1 ^ m, -penalty);
        if (inSet(w, A3 ^ m) && inSet(w, B2 ^ m)) addSquareValue(ownRook, A2 ^ m, -penalty);
        if (inSet(w, H3 ^ m) && inSet(w, G2 ^ m)) addSquareValue(ownRook, H2 ^ m, -penalty);
    }
}

// Applies one factor out of 64 to the isolated and doubled-isolated penalties, every non-king kind
// value, every square table, and m. With fiftyPull the factor falls with the reversible count; for
// example, a rate of 64 at 50 plies gives (3200 + 150) / 100 = 33.
int32_t scaleTowardDraw(SearchBoard* board, int32_t m, bool fiftyPull, int32_t reversibleCount, int32_t oppositeRate,
                        int32_t plainRate, int32_t drawishCap) {
    PreparedTables& t = board->preparedTables;
    int32_t factor = 64;
    if (fiftyPull) factor = ((t.oppositeBishops ? oppositeRate : plainRate) * (100 - reversibleCount) + 150) / 100;
    // Past about 104 reversible plies the factor would turn negative and invert the score;
    // the game is a claimable draw by then, so the scaling stops at zero.
    if (factor < 0) factor = 0;
    // A drawish level caps a factor above 14. Level 2 sets it to 14, and level 1 limits it to
    // drawishCap, so a factor already at 14 or below is kept.
    if (t.drawishLevel != 0 && factor > 14) factor = t.drawishLevel == 2 ? 14 : std::min(factor, drawishCap);
    for (int32_t colour : {1, -1}) {
        for (int32_t f = 0; f < 8; ++f) {
            int32_t cell = penaltyCell(colour, f);
            t.isolatedPenalty[cell] = static_cast<int16_t>(roundScaleWide(t.isolatedPenalty[cell], factor));
            t.doubledIsolatedPenalty[cell] =
                static_cast<int16_t>(roundScaleWide(t.doubledIsolatedPenalty[cell], factor));
        }
    }
    // Thirteen kind codes are scaled, with the empty code skipped.
    for (int32_t code = 0; code < 13; ++code) {
        // The empty kind's table is shared by every board and stays zero: never written.
        if (code == EMPTY_CODE) continue;
        PieceKind* kind = &board->kinds[code];
        // King values are not scaled, so a king's fixed value survives any draw factor, while its
        // square table is still scaled.
        if (kind->type != KING) kind->value = roundScaleWide(kind->value, factor);
        for (int32_t i = 0; i < 120; ++i)
            setSquareValue(kind->squareTable, i, roundScaleWide(kind->squareTable[i], factor));
    }
    return roundScaleWide(m, factor);
}

// Sums each piece's square value plus its kind value into p->value and adds it to m, with white
// positive and black negative. It must run after the penalties and tables are final, since it only
// reads them.
int32_t addPieceValues(SearchBoard* board, int32_t m) {
    const PreparedTables& t = board->preparedTables;
    const SideRecord* white = &board->white;
    const SideRecord* black = &board->black;
    for (int32_t colour : {1, -1}) {
        const SideRecord* list = board->sideOf[colour + 1];
        for (PieceRecord* p = list->head.next; p->colour != 0; p = p->next) {
            if (!validSquare(p->square)) continue;
            const int32_t ps = p->square, x = fileOf(ps);
            int32_t value = squareValue(p->kind->squareTable, ps) + p->kind->value;
            // The open-file bonus is added only when neither colour has a pawn on the rook's file.
            if (p->type == ROOK && pawnsOn(white, x) == 0 && pawnsOn(black, x) == 0) value += t.openFileBonus;
            // A pawn with no own pawns on either neighbour file is isolated. Alone on its file it
            // pays the full isolated penalty. With company on the file each pawn pays half the
            // doubled-isolated penalty, so two such pawns together pay it once, apart from
            // odd-value rounding.
            if (p->type == PAWN && pawnsOn(list, x - 1) == 0 && pawnsOn(list, x + 1) == 0) {
                int32_t cell = penaltyCell(colour, x);
                if (pawnsOn(list, x) == 1)
                    value -= t.isolatedPenalty[cell];
                else
                    value -= t.doubledIsolatedPenalty[cell] / 2;
            }
            p->value = value;
            m += colour > 0 ? value : -value;
        }
    }
    return m;
}

// Each square's knight value is the sum of knightTarget over its knight-move squares, with black's
// values read at an offset of 8. Rook and queen tables get the straight line sums, and bishop and
// queen tables get the diagonal ones, so queens collect both. A pass is skipped when no piece of
// its kinds is on the board.
void addMobilitySums(SearchBoard* board, bool dampedLines) {
    const PreparedTables& t = board->preparedTables;
    const int16_t* whiteTarget = t.knightTarget;
    const int16_t* blackTarget = t.knightTarget + 8;
    if (countOf(board, 1, KNIGHT) + countOf(board, -1, KNIGHT) > 0) {
        int16_t* whiteKnight = tableOf(board, 1, KNIGHT);
        int16_t* blackKnight = tableOf(board, -1, KNIGHT);
        for (int32_t s = 0; s < 120; ++s) {
            if (!onBoard(s)) continue;
            int32_t whiteSum = 0, blackSum = 0;
            for (int32_t step : KNIGHT_STEPS) {
                int32_t q = s + step;
                if (!validSquare(q)) continue;
                whiteSum += whiteTarget[q];
                blackSum += blackTarget[q];
            }
            addSquareValue(whiteKnight, s, whiteSum);
            addSquareValue(blackKnight, s, blackSum);
        }
    }
    int16_t* whiteQueen = tableOf(board, 1, QUEEN);
    int16_t* blackQueen = tableOf(board, -1, QUEEN);
    const int32_t queens = countOf(board, 1, QUEEN) + countOf(board, -1, QUEEN);
    if (queens + countOf(board, 1, ROOK) + countOf(board, -1, ROOK) > 0) {
        int16_t* whiteRook = tableOf(board, 1, ROOK);
        int16_t* blackRook = tableOf(board, -1, ROOK);
        // Four straight directions are swept, and every line in each is walked from its own edge.
        for (int32_t step : {1, -1, 16, -16})
            sweepLines(board, step, dampedLines, whiteRook, whiteQueen, blackRook, blackQueen);
    }
    if (queens + countOf(board, 1, BISHOP) + countOf(board, -1, BISHOP) > 0) {
        int16_t* whiteBishop = tableOf(board, 1, BISHOP);
        int16_t* blackBishop = tableOf(board, -1, BISHOP);
        for (int32_t step : {17, -17, 15, -15})
            sweepLines(board, step, dampedLines, whiteBishop, whiteQueen, blackBishop, blackQueen);
    }
}
