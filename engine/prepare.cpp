// The shared part of the evaluation preparation: the entry prepareEval, the weights derived
// from the option percentages, the pawn-structure data and the x-ray terms of both paths.
#include "engine/prepare.h"

#include <algorithm>
#include <cstring>

#include "engine/bitboard.h"
#include "engine/options.h"
#include "engine/search.h"
#include "engine/think.h"

std::atomic<int32_t> tempoValue{0};
std::atomic<int32_t> futilityMargin{0};

// The globals below start at their values for the default options, so a preparation that
// runs before the first rescale already sees consistent weights.
int32_t endgameMaterialLimit = 966;
int32_t highMaterialLimit = 2433;
int32_t heavyMaterialLimit = 1319;
int32_t minorRookMaterial = 1206;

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

int32_t mgRankTable[8] = {0, 3, 3, 16, 47, 98, 153, 0};
int32_t mgRankTableQueens[8] = {0, 4, 4, 4, 31, 103, 156, 0};
int32_t egRankTable[8] = {0, 8, 8, 33, 82, 87, 135, 0};

namespace {

// Products of the weights are 32-bit with wrap-around, as the arithmetic is defined; done
// unsigned so that extreme percentages are not undefined behaviour.
inline int32_t mul32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// a x p / divisor with truncation.
inline int32_t scaled(int32_t a, int32_t p, int32_t divisor) { return mul32(a, p) / divisor; }
// The rounding form (x * y + 32) >> 6 (arithmetic shift).
inline int32_t roundScale(int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(mul32(x, y)) + 32u) >> 6;
}

inline uint64_t bitOfSquare(int32_t sq) { return uint64_t{1} << bitIndex(sq); }
inline int32_t squareOfBit(int32_t i) { return ((i >> 3) << 4) | (i & 7); }
inline PawnFileRecord& whiteFile(PreparedTables& t, int32_t f) { return t.whiteFiles[f + 1]; }
inline PawnFileRecord& blackFile(PreparedTables& t, int32_t f) { return t.blackFiles[f + 1]; }

inline bool someQueen(const SearchBoard* b) { return countOf(b, 1, QUEEN) + countOf(b, -1, QUEEN) > 0; }

// Pieces walked in list order, white first.
template <typename F>
void forEachPiece(SearchBoard* b, F&& f) {
    for (SideRecord* side : {&b->white, &b->black})
        for (PieceRecord* p = side->head.next; p != emptyOf(b); p = p->next) f(p);
}

// The unit step from `from` toward `to` on a shared rank, file or diagonal.
inline int32_t unitStep(int32_t from, int32_t to) {
    int32_t dr = rankOf(to) - rankOf(from);
    int32_t df = fileOf(to) - fileOf(from);
    return 16 * ((dr > 0) - (dr < 0)) + ((df > 0) - (df < 0));
}

inline bool canMoveAlong(const PieceRecord* piece, int32_t difference) {
    return (attackClass[difference + 0x77] & piece->classMask) != 0;
}

}  // namespace

// ---- option-derived values ---------------------------------------------------------

void scaleEndgameWeights() {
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
    const int32_t eg[8] = {0, 8, 8, 33, 82, 87, 135, 0};
    for (int32_t r = 0; r < 8; ++r) egRankTable[r] = scaled(eg[r], R, 100);
}

void rescaleWeights(SearchBoard* board) {
    const EngineOptions& o = currentOptions;
    int32_t P = o.pawnValuePct, Q = o.pieceValuePct, K = o.kingSafetyPct, M = o.mobilityPct;
    int32_t W = o.pawnWeaknessPct, T = o.kingActivityPct, R = o.passedPawnPct;

    struct BaseValue {
        int32_t type, mg, eg;
    };
    const BaseValue base[] = {{PAWN, 54, 82},   {KNIGHT, 232, 306}, {BISHOP, 250, 317},
                              {ROOK, 353, 511}, {QUEEN, 716, 989}};
    for (int32_t colour : {1, -1}) {
        for (const BaseValue& v : base) {
            int32_t pct = v.type == PAWN ? P : Q;
            PieceKind* kind = kindOf(board, colour, v.type);
            kind->valueMg = scaled(v.mg, pct, 100);
            kind->valueEg = scaled(v.eg, pct, 100);
        }
        kindOf(board, colour, KING)->valueMg = 14000;
        kindOf(board, colour, KING)->valueEg = 14000;
    }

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

    const int32_t plain[8] = {0, 3, 3, 16, 47, 98, 153, 0};
    for (int32_t r = 0; r < 8; ++r) mgRankTable[r] = scaled(plain[r], R, 100);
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
    SearchBoard* board = node->pg;
    PreparedTables& t = board->preparedTables;
    if (rescale != 0) {
        rescaleWeights(board);
        // Saved data refers to the old values: every record is free again.
        for (SpRecord& record : spRecords) record.owner.store(nullptr, std::memory_order_release);
    }

    std::memset(&t, 0, sizeof t);
    t.occupancy = node->occupied;

    bool middlegame = board->nonPawnMaterial > endgameMaterialLimit;

    // Castling rights whose rook has left its corner are dropped (the kings are not examined).
    int32_t& status = node->status;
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
    if (node->captured != emptyOf(board) || (node->searchFlags & SPECIAL_MOVE)) {
        int32_t to = moveTo(node->lastMove);
        PieceRecord* piece = onBoard(to) ? cellAt(board, to) : emptyOf(board);
        if (piece->colour != 0 && piece->type != KING) {
            int32_t from = findAttacker(to, node->sideRecord, t.occupancy);
            bool lost = false;
            if (from != NO_SQUARE) {
                if (cellAt(board, from)->classType < piece->classType) lost = true;
                else if (findAttacker(to, node->sideRecord->other, t.occupancy) == NO_SQUARE) lost = true;
            }
            if (lost) {
                lostKind = piece->kind;
                lostKind->count -= 1;
                if (piece->type != PAWN) lostMaterial = lostKind->valueMg;
                board->nonPawnMaterial -= lostMaterial;
            }
        }
    }

    int32_t s = middlegame ? prepareMiddlegame(board, &status, node->reversibleCount)
                           : prepareEndgame(board, &status, node->reversibleCount, node->side);

    if (lostKind != nullptr) {
        lostKind->count += 1;
        board->nonPawnMaterial += lostMaterial;
    }

    int32_t bias = 2;
    if (middlegame) bias = someQueen(board) && board->nonPawnMaterial >= highMaterialLimit ? 6 : 3;
    if (rootSide > 0) s -= bias;
    else s += bias;

    int32_t tempo = tempoValue.load(std::memory_order_relaxed);
    futilityMargin.store(tempo - marginJitter.load(std::memory_order_relaxed) - 10, std::memory_order_relaxed);

    int32_t f = (node->side < 0 ? -s : s) + tempo / 2;
    if (status & FIFTY_MOVE_PULL) {
        int32_t v = board->fiftyMovePull;
        int64_t limit = (3 * int64_t{v}) / 2;  // wide: extreme pull percentages stay defined
        if (f < limit) board->fiftyMovePull = f > -limit ? (2 * f) / 3 : -v;
        f -= board->fiftyMovePull;
        // Kept from the root side's point of view.
        if (node->side != rootSide) board->fiftyMovePull = -board->fiftyMovePull;
    }
    int32_t contempt = currentOptions.contemptScore;
    node->score = node->side == rootSide ? f + contempt : f - contempt;
}

// ---- pawn structure ---------------------------------------------------------------------

namespace {

// Adds d to the push cells (the named cells) or, for d <= 0, -d to the capture half.
inline void addPushCells(int16_t* cells, int32_t sq, int32_t d) {
    if (d > 0) cells[sq] = static_cast<int16_t>(cells[sq] + d);
    else cells[sq + 8] = static_cast<int16_t>(cells[sq + 8] - d);
}
// The reverse: d into the capture half, -d into the named cells for d <= 0.
inline void addCaptureCells(int16_t* cells, int32_t sq, int32_t d) {
    if (d > 0) cells[sq + 8] = static_cast<int16_t>(cells[sq + 8] + d);
    else cells[sq] = static_cast<int16_t>(cells[sq] - d);
}

}  // namespace

void preparePawnStructure(SearchBoard* board, int32_t phase) {
    PreparedTables& t = board->preparedTables;

    // 1. Clear the colour records and the file records.
    for (SideRecord* side : {&board->white, &board->black}) {
        std::memset(side->pawnSquareBonus, 0, sizeof side->pawnSquareBonus);
        std::memset(side->passedSquareFlags, 0, sizeof side->passedSquareFlags);
    }
    for (int32_t f = -1; f <= 8; ++f) {
        whiteFile(t, f) = PawnFileRecord{7, 0, 0, 7};
        blackFile(t, f) = PawnFileRecord{0, 7, 7, 0};
    }
    t.whiteFrontRank = 0;
    t.blackFrontRank = 7;

    // 2. The centre counts only with a queen and much material.
    t.centreMask = 0;
    if (someQueen(board) && board->nonPawnMaterial >= highMaterialLimit)
        t.centreMask = bitOfSquare(0x33) | bitOfSquare(0x34) | bitOfSquare(0x43) | bitOfSquare(0x44);

    // 3. The file records and the piece sets.
    uint64_t wp = 0, bp = 0;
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
                PawnFileRecord& own = whiteFile(t, f);
                own.rear = std::min(own.rear, r);
                own.front = std::max(own.front, r);
                own.passFrom = std::max(own.passFrom, r);
                PawnFileRecord& other = blackFile(t, f);
                other.passFrom = std::min(other.passFrom, r);
                other.guard = std::max(other.guard, r);
                for (int32_t g : {f - 1, f + 1}) {
                    PawnFileRecord& side = blackFile(t, g);
                    side.passFrom = std::min(side.passFrom, r + 1);
                    side.guard = std::max(side.guard, r + 1);
                }
                t.whiteFrontRank = std::max(t.whiteFrontRank, r);
            } else {
                bp |= bit;
                PawnFileRecord& own = blackFile(t, f);
                own.rear = std::max(own.rear, r);
                own.front = std::min(own.front, r);
                own.passFrom = std::min(own.passFrom, r);
                PawnFileRecord& other = whiteFile(t, f);
                other.passFrom = std::max(other.passFrom, r);
                other.guard = std::min(other.guard, r);
                for (int32_t g : {f - 1, f + 1}) {
                    PawnFileRecord& side = whiteFile(t, g);
                    side.passFrom = std::max(side.passFrom, r - 1);
                    side.guard = std::min(side.guard, r - 1);
                }
                t.blackFrontRank = std::min(t.blackFrontRank, r);
            }
        } else if (p->type != KING) {
            (p->colour > 0 ? t.whitePieces : t.blackPieces) |= bit;
        }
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
    t.whiteCovered = t.blackPawnAttacks;
    t.blackCovered = t.whitePawnAttacks;
    t.pawnFileSpread = highFile >= 0 ? highFile - lowFile : -9;

    // 5. Sentries: an enemy pawn that alone keeps a pawn from being passed carries the pawn's
    // passed value and loses it when it moves past (or, on the same file, when captured).
    int32_t factor = phase == ENDGAME_PHASE ? 53 : 52;
    for (int32_t f = 0; f < 8; ++f) {
        int32_t v = whiteFile(t, f).front;
        if (v != 0) {
            bool left = blackFile(t, f - 1).rear > v;
            bool centre = blackFile(t, f).rear > v;
            bool right = blackFile(t, f + 1).rear > v;
            int32_t d = roundScale(t.pawnRankTable[v], factor);
            int16_t* cells = board->black.pawnSquareBonus;
            for (int32_t r = v + 1; r <= 6; ++r) {
                if (right && !left && !centre && f <= 6) addPushCells(cells, 16 * r + f + 1, d);
                else if (left && !right && !centre && f >= 1) addPushCells(cells, 16 * r + f - 1, d);
                else if (centre && !left && !right) addCaptureCells(cells, 16 * r + f, d);
            }
        }
        v = blackFile(t, f).front;
        if (v != 7) {
            bool left = whiteFile(t, f - 1).rear < v;
            bool centre = whiteFile(t, f).rear < v;
            bool right = whiteFile(t, f + 1).rear < v;
            int32_t d = roundScale(t.pawnRankTable[7 - v], factor);
            int16_t* cells = board->white.pawnSquareBonus;
            for (int32_t r = v - 1; r >= 1; --r) {
                if (right && !left && !centre && f <= 6) addPushCells(cells, 16 * r + f + 1, d);
                else if (left && !right && !centre && f >= 1) addPushCells(cells, 16 * r + f - 1, d);
                else if (centre && !left && !right) addCaptureCells(cells, 16 * r + f, d);
            }
        }
    }

    // 6. Rooks on pawnless files count when few files are open.
    t.openFileBonus = t.pawnlessFiles <= 3 ? (phase == ENDGAME_PHASE ? 9 : 3) : 0;

    // 7. Squares the pawns attack now or after one or two pushes, up to the enemy's control.
    t.whitePawnReach = 0;
    t.blackPawnReach = 0;
    for (int32_t f = 0; f < 8; ++f) {
        int32_t c = 0;
        for (int32_t r = 1; r <= 6; ++r) {
            int32_t sq = 16 * r + f;
            if (t.blackPawnControl & bitOfSquare(sq)) c = 0;
            if (wp & bitOfSquare(sq)) c = 3;
            if (c >= 1) {
                if (onBoard(sq + 15)) t.whitePawnReach |= bitOfSquare(sq + 15);
                if (onBoard(sq + 17)) t.whitePawnReach |= bitOfSquare(sq + 17);
            }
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
    int32_t count;
    int32_t types[3];
};

// Pins and skewers: the enemy kinds that a slider of this code hits behind a piece.
KindList pinTargets(int32_t type) {
    switch (type) {
        case QUEEN: return {1, {KING, 0, 0}};
        case ROOK: return {2, {QUEEN, KING, 0}};
        case BISHOP: return {3, {ROOK, QUEEN, KING}};
        default: return {0, {0, 0, 0}};
    }
}

// Enemy sliders that could use a line running from this piece through another one.
KindList lineUsers(int32_t type, bool straight) {
    switch (type) {
        case KING: return {2, {QUEEN, straight ? ROOK : BISHOP, 0}};
        case QUEEN: return {1, {straight ? ROOK : BISHOP, 0, 0}};
        case ROOK: return straight ? KindList{0, {0, 0, 0}} : KindList{1, {BISHOP, 0, 0}};
        default: return {0, {0, 0, 0}};
    }
}

}  // namespace

void buildXrayTables(SearchBoard* board, int32_t phase) {
    PreparedTables& t = board->preparedTables;
    bool endgame = phase == ENDGAME_PHASE;
    bool many = t.manyPieces != 0;
    for (uint64_t set = t.linePieces; set != 0; set &= set - 1) {
        int32_t index = __builtin_ctzll(set);
        int32_t from = squareOfBit(index);
        PieceRecord* piece = cellAt(board, from);
        int32_t c = piece->colour;
        int32_t type = piece->type;
        int32_t enemy = -c;
        uint64_t ownPawnAttacksOfEnemy = enemy > 0 ? t.whitePawnAttacks : t.blackPawnAttacks;
        uint64_t ownPawnAttacksOfOwn = c > 0 ? t.whitePawnAttacks : t.blackPawnAttacks;

        // 1. Pins and skewers of the pieces behind an attacked piece.
        if (type != KING) {
            uint64_t attacks = 0;
            if (type == QUEEN || type == ROOK) attacks |= rookAttacks(index, t.occupancy);
            if (type == QUEEN || type == BISHOP) attacks |= bishopAttacks(index, t.occupancy);
            attacks &= t.allPieces;
            KindList hit = pinTargets(type);
            for (; attacks != 0; attacks &= attacks - 1) {
                int32_t target = squareOfBit(__builtin_ctzll(attacks));
                PieceRecord* victim = cellAt(board, target);
                if (canMoveAlong(victim, from - target)) continue;
                uint64_t targetBit = bitOfSquare(target);
                int32_t h;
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
                int32_t step = unitStep(from, target);
                bool straight = rankOf(from) == rankOf(target) || fileOf(from) == fileOf(target);
                KindList users = lineUsers(type, straight);
                for (int32_t s = target + step; onBoard(s); s += step) {
                    PieceRecord* there = cellAt(board, s);
                    bool occupiedByUser = false;
                    if (!canMoveAlong(other, s - target)) {
                        for (int32_t k = 0; k < users.count; ++k) {
                            PieceKind* kind = kindOf(board, enemy, users.types[k]);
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
