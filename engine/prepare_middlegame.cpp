// The middlegame path of the evaluation preparation: kind values and piece-square tables for
// positions with much material, with the king-safety terms (castling, the king's region,
// pawn shelter and storm, attack values around each king, tropism, rooks shut in by the king)
// and the line-of-sight tables of this path.
#include <algorithm>
#include <cstdlib>

#include "engine/bitboard.h"
#include "engine/options.h"
#include "engine/prepare.h"
#include "engine/think.h"

namespace {

constexpr int32_t sq(int32_t file, int32_t rank) { return rank * 16 + file; }

constexpr int32_t A1 = sq(0, 0), B1 = sq(1, 0), C1 = sq(2, 0), D1 = sq(3, 0), E1 = sq(4, 0), F1 = sq(5, 0);
constexpr int32_t G1 = sq(6, 0), H1 = sq(7, 0);
constexpr int32_t A2 = sq(0, 1), B2 = sq(1, 1), C2 = sq(2, 1), F2 = sq(5, 1), G2 = sq(6, 1), H2 = sq(7, 1);
constexpr int32_t A3 = sq(0, 2), B3 = sq(1, 2), G3 = sq(6, 2), H3 = sq(7, 2);
constexpr int32_t A4 = sq(0, 3), B4 = sq(1, 3), C4 = sq(2, 3), D4 = sq(3, 3), E4 = sq(4, 3), F4 = sq(5, 3);
constexpr int32_t G4 = sq(6, 3), H4 = sq(7, 3);
constexpr int32_t A5 = sq(0, 4), B5 = sq(1, 4), C5 = sq(2, 4), D5 = sq(3, 4), E5 = sq(4, 4), F5 = sq(5, 4);
constexpr int32_t G5 = sq(6, 4), H5 = sq(7, 4);
constexpr int32_t A6 = sq(0, 5), B6 = sq(1, 5), G6 = sq(6, 5), H6 = sq(7, 5);
constexpr int32_t A7 = sq(0, 6), B7 = sq(1, 6), C7 = sq(2, 6), F7 = sq(5, 6), G7 = sq(6, 6), H7 = sq(7, 6);
constexpr int32_t A8 = sq(0, 7), B8 = sq(1, 7), C8 = sq(2, 7), D8 = sq(3, 7), E8 = sq(4, 7), F8 = sq(5, 7);
constexpr int32_t G8 = sq(6, 7), H8 = sq(7, 7);

// The middlegame king table: 0x88 rows -4..11 of 16 cells. Cells 0..7 hold the rows by file;
// cells 8..15 of rows 0..6 (and cell 15 of row 11) are what a square difference with a
// negative file part reads through KMc.
struct KingTable {
    int32_t cells[16 * 16];
};

constexpr KingTable makeKingTable() {
    KingTable k{};
    const int32_t byFile[14][8] = {
        {0, 0, 0, 1, 1, 0, 0, 0}, {0, 0, 1, 2, 2, 1, 0, 0}, {0, 1, 2, 3, 3, 2, 1, 0},
        {2, 2, 3, 4, 4, 3, 2, 2}, {2, 3, 4, 5, 5, 4, 3, 2}, {3, 4, 5, 6, 6, 5, 4, 3},
        {4, 5, 6, 7, 7, 6, 5, 4}, {4, 5, 6, 7, 7, 6, 5, 4}, {3, 4, 5, 6, 6, 5, 4, 3},
        {2, 3, 4, 5, 5, 4, 3, 2}, {2, 2, 3, 4, 4, 3, 2, 2}, {0, 1, 2, 3, 3, 2, 1, 0},
        {0, 0, 1, 2, 2, 1, 0, 0}, {0, 0, 0, 1, 1, 0, 0, 0},
    };
    const int32_t upper[7][8] = {
        {0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 1, 2}, {2, 1, 0, 0, 0, 1, 2, 3},
        {3, 2, 1, 0, 0, 1, 2, 3}, {3, 2, 1, 0, 0, 0, 1, 2}, {2, 1, 0, 0, 0, 0, 0, 1},
        {1, 0, 0, 0, 0, 0, 0, 0},
    };
    for (int32_t row = -3; row <= 10; ++row)
        for (int32_t c = 0; c < 8; ++c) k.cells[16 * (row + 4) + c] = byFile[row + 3][c];
    for (int32_t row = 0; row <= 6; ++row)
        for (int32_t c = 0; c < 8; ++c) k.cells[16 * (row + 4) + 8 + c] = upper[row][c];
    k.cells[16 * (11 + 4) + 15] = 1;
    return k;
}

constexpr KingTable KING_TABLE = makeKingTable();

// KM[row][file], row -4..11.
constexpr int32_t km(int32_t row, int32_t file) { return KING_TABLE.cells[16 * (row + 4) + file]; }
// KMc(d): the cell at row 4, cell 4, moved by the 0x88 difference d.
constexpr int32_t kmc(int32_t d) { return KING_TABLE.cells[64 + 68 + d]; }

static_assert(km(0, 6) == 2 && km(0, 4) == 4 && km(7, 4) == 4 && kmc(0) == 7);
static_assert(km(-3, 3) == 1 && km(10, 4) == 1 && km(0, 15) == 1 && km(11, 15) == 1 && km(11, 14) == 0);

inline int32_t kingDistance(int32_t a, int32_t b) {
    return std::max(std::abs(fileOf(a) - fileOf(b)), std::abs(rankOf(a) - rankOf(b)));
}

inline int32_t roundScale(int32_t x, int32_t factor) { return (x * factor + 32) >> 6; }

inline bool holds(const SearchBoard* board, int32_t s, int32_t colour, int32_t type) {
    const PieceRecord* p = cellAt(board, s);
    return p->colour == colour && p->type == type;
}

// A knight, bishop, rook, queen or king of the colour on s.
inline bool holdsPiece(const SearchBoard* board, int32_t s, int32_t colour) {
    const PieceRecord* p = cellAt(board, s);
    return p->colour == colour && p->type >= KNIGHT;
}

// A1..C2 shelter on b1, F1..H2 on g1; black mirrored.
int32_t whiteShelterOf(int32_t s) {
    if (s == A1 || s == C1 || s == A2 || s == B2 || s == C2) return B1;
    if (s == F1 || s == H1 || s == F2 || s == G2 || s == H2) return G1;
    return s;
}
int32_t blackShelterOf(int32_t s) {
    if (s == A8 || s == C8 || s == A7 || s == B7 || s == C7) return B8;
    if (s == F8 || s == H8 || s == F7 || s == G7 || s == H7) return G8;
    return s;
}

struct RegionMap {
    uint8_t squares[120];
};

RegionMap makeRegionMap(bool queens) {
    RegionMap map{};
    for (int32_t s = 0; s < 120; ++s) {
        int32_t to = s;
        if (queens && validSquare(s)) {
            int32_t x = fileOf(s), r = rankOf(s);
            if (r <= 1 && x <= 2) to = B1;
            else if (r <= 1 && x >= 5) to = G1;
            else if (r >= 6 && x <= 2) to = B8;
            else if (r >= 6 && x >= 5) to = G8;
        }
        map.squares[s] = static_cast<uint8_t>(to);
    }
    return map;
}

const RegionMap REGION_QUEENS = makeRegionMap(true);
const RegionMap REGION_PLAIN = makeRegionMap(false);

// The square where the rooks on one side of the king are shut in: the scan keeps the last
// rook whose file has an own pawn and gives up at a rook whose file has none.
int32_t shutInRook(const SearchBoard* board, int32_t colour, const int32_t* squares, int32_t n) {
    const SideRecord* side = board->sideOf[colour + 1];
    int32_t found = NO_SQUARE;
    for (int32_t i = 0; i < n; ++i) {
        int32_t s = squares[i];
        if (!holds(board, s, colour, ROOK)) continue;
        if (pawnsOn(side, fileOf(s)) == 0) return NO_SQUARE;
        found = s;
    }
    return found;
}

// The attack values (z, with its knight part b) of a square in a king's zone.
struct ZoneValues {
    int32_t b, z;
};

// What the enemy's attack values gain on s for the zone of a colour's king (king on `king`,
// shelter `y`), scaled by the king-safety percentage and halved without heavy pieces; nothing
// outside the zone. The squares are white's; black's are the same with the ranks mirrored.
ZoneValues kingZoneAttack(const SearchBoard* board, int32_t colour, int32_t s, int32_t y, int32_t king, bool heavy,
                          int32_t safety) {
    const PreparedTables& t = board->preparedTables;
    if (y == NO_SQUARE || inSet(colour > 0 ? t.whitePawnAttacks : t.blackPawnAttacks, s) ||
        holds(board, s, -colour, PAWN))
        return {0, 0};
    const int32_t m = colour > 0 ? 0 : 0x70;
    const int32_t up = 16 * colour;
    const int32_t x = fileOf(s);
    const int32_t rank = colour > 0 ? rankOf(s) : 7 - rankOf(s);  // from the colour's side
    int32_t d = kingDistance(s, y);
    bool inZone = d < 2 || (d == 2 && holds(board, s, colour, PAWN)) ||
                  (s == (E1 ^ m) && king == (E1 ^ m) && y != (E1 ^ m));
    if (!inZone) return {0, 0};
    ZoneValues zone{41, 15};
    bool kingSquareOrPath =
        s == king || (king == (E1 ^ m) && ((y == (G1 ^ m) && (s == (F1 ^ m) || s == (G1 ^ m))) ||
                                           (y == (B1 ^ m) && (s == (B1 ^ m) || s == (C1 ^ m) || s == (D1 ^ m)))));
    if (kingSquareOrPath) {
        zone = {29, 37};
    } else if (rank == 0 && holds(board, s + up, colour, PAWN)) {
        zone = {6, 6};
    } else {
        // A square that no piece of the colour defends keeps (41, 15).
        int32_t from = findAttacker(s, colour > 0 ? &board->white : &board->black, t.occupancy);
        if (from != NO_SQUARE) {
            int32_t type = cellAt(board, from)->type;
            if (type != QUEEN && type != KING) zone = {6, 6};
        }
    }
    int32_t z = zone.z;
    if (rank != 7) {
        // The enemy pieces near the square, in front of it from the colour's side.
        auto enemy = [&](int32_t q) { return cellAt(board, q)->colour * colour < 0; };
        bool near = (rank <= 5 && enemy(s + 2 * up)) || enemy(s + up) || (x >= 2 && enemy(s + up - 2)) ||
                    (x <= 5 && enemy(s + up + 2)) || (x >= 1 && enemy(s + up - 1)) || (x <= 6 && enemy(s + up + 1));
        if (near) z += 11;
    }
    bool guarded = holdsPiece(board, s + up, colour) ||
                   (rank <= 5 && (holdsPiece(board, s + 2 * up, colour) ||
                                  (x >= 1 && holdsPiece(board, s + 2 * up - 1, colour)) ||
                                  (x <= 6 && holdsPiece(board, s + 2 * up + 1, colour))));
    if (guarded) z = roundScale(z, 56);
    return {(safety * (heavy ? zone.b : zone.b >> 1)) / 100, (safety * (heavy ? z : z >> 1)) / 100};
}

}  // namespace

const uint8_t* const regionMapQueens = REGION_QUEENS.squares;
const uint8_t* const regionMapPlain = REGION_PLAIN.squares;

void buildKingSafetyTables(SearchBoard* board) {
    PreparedTables& t = board->preparedTables;
    const bool queen = t.queensOnBoard != 0;
    const bool heavy = t.heavyPieces != 0;
    const bool active = board->activeKings != 0;
    const int32_t mobility = currentOptions.mobilityPct;
    const int32_t safety = currentOptions.kingSafetyPct;

    const bool compact = t.pawnFileSpread < 6 && queen;
    const int32_t unitA = t.manyPieces ? 3 : compact ? 5 : 6;
    const int32_t o = unitA * mobility / 100;
    const int32_t tUnit = (7 - unitA) * mobility / 100;
    const bool allHome = active && t.pawnlessFiles > 3;

    int16_t* whiteLine = t.lineValue;      // row cells 0..7
    int16_t* blackLine = t.lineValue + 8;  // row cells 8..15
    int16_t* whiteTarget = t.knightTarget;
    int16_t* blackTarget = t.knightTarget + 8;

    const int32_t whiteKing = kingSquare(board, 1);
    const int32_t blackKing = kingSquare(board, -1);
    const int32_t wy = t.whiteKingShelter;
    const int32_t by = t.blackKingShelter;

    for (int32_t s = 0; s < 120; ++s) {
        if (!onBoard(s)) continue;
        const int32_t r = rankOf(s);
        const PieceRecord* here = cellAt(board, s);
        int32_t v, w, vb, wb;

        // 1. Base values; the home squares of a colour count little for the enemy's lines.
        if (compact) {
            v = vb = o;
            w = wb = tUnit;
        } else {
            bool whiteHome = allHome || r <= 1 || s == A3 || s == B3 || s == G3 || s == H3 || s == A4 || s == H4;
            bool blackHome = allHome || r >= 6 || s == G6 || s == H6 || s == A6 || s == B6 || s == A5 || s == H5;
            v = whiteHome ? mgLineLow : o;
            w = whiteHome ? 2 : tUnit;
            vb = blackHome ? mgLineLow : o;
            wb = blackHome ? 2 : tUnit;
            if (inSet(t.blackPawnAttacks, s)) {
                v -= mgLineHigh;
                w = 0;
            }
            if (inSet(t.whitePawnAttacks, s)) {
                vb -= mgLineHigh;
                wb = 0;
            }
        }

        // 2. Pawns as targets, queens.
        if (here->colour > 0 && here->type == PAWN) {
            v = w = 0;
            if (!inSet(t.whiteCovered, s)) vb += mgPawnTarget;
        } else if (here->colour < 0 && here->type == PAWN) {
            vb = wb = 0;
            if (!inSet(t.blackCovered, s)) v += mgPawnTarget;
        } else if (here->colour > 0 && here->type == QUEEN) {
            vb += 5;
        } else if (here->colour < 0 && here->type == QUEEN) {
            v += 5;
        }

        // 3.
        v = std::max(v, 0);
        vb = std::max(vb, 0);
        if (inSet(t.centreMask, s)) {
            if (!inSet(t.safeBlackPawns, s)) v += mgLineMid;
            if (!inSet(t.safeWhitePawns, s)) vb += mgLineMid;
        }

        // 4. White king zone: black's attack values.
        const ZoneValues whiteZone = kingZoneAttack(board, 1, s, wy, whiteKing, heavy, safety);
        vb += whiteZone.z;
        wb += whiteZone.b;

        // 5. Black king zone, mirrored: white's attack values. The enemy pieces near the
        // square are white's, as in the white zone they are black's.
        const ZoneValues blackZone = kingZoneAttack(board, -1, s, by, blackKing, heavy, safety);
        v += blackZone.z;
        w += blackZone.b;

        // 6.
        whiteLine[s] = static_cast<int16_t>(v);
        blackLine[s] = static_cast<int16_t>(vb);
        whiteTarget[s] = static_cast<int16_t>(v + w);
        blackTarget[s] = static_cast<int16_t>(vb + wb);
    }

    // 7. Knights, then the rank and file sweeps and the diagonal sweeps; a line passing a
    // blocker of its colour is damped.
    addMobilitySums(board, true);
}

int32_t prepareMiddlegame(SearchBoard* board, int32_t* status, int32_t reversibleCount) {
    PreparedTables& t = board->preparedTables;
    SideRecord* white = &board->white;
    SideRecord* black = &board->black;
    const int32_t material = board->nonPawnMaterial;
    int32_t m = 0;

    // 1.
    t.pawnlessFiles = countPawnlessFiles(board);
    board->activeKings = 0;
    t.drawishLevel = 0;
    t.oppositeBishops = 0;
    const int32_t whiteQueens = countOf(board, 1, QUEEN);
    const int32_t blackQueens = countOf(board, -1, QUEEN);
    const bool queen = whiteQueens + blackQueens > 0;
    t.queensOnBoard = queen ? 1 : 0;
    // A queen on the board and much material: the full middlegame.
    const bool queenHigh = queen && material >= highMaterialLimit;

    // 2.
    const int32_t whitePieceCount = pieceCountOf(board, 1);
    const int32_t blackPieceCount = pieceCountOf(board, -1);
    const int32_t h = countOf(board, 1, PAWN);
    const int32_t o = countOf(board, -1, PAWN);
    t.heavyPieces = queen && countOf(board, 1, ROOK) + countOf(board, -1, ROOK) > 1 && whitePieceCount > 1 &&
                            blackPieceCount > 1
                        ? 1
                        : 0;
    t.manyPieces = whitePieceCount + blackPieceCount + h + o > 21 ? 1 : 0;
    const bool heavy = t.heavyPieces != 0;
    const bool many = t.manyPieces != 0;

    // 3. Kind values.
    for (int32_t colour : {1, -1}) {
        kindOf(board, colour, KING)->value = kindOf(board, colour, KING)->valueMg;
        if (heavy) {
            for (int32_t type : {PAWN, KNIGHT, BISHOP, ROOK, QUEEN})
                kindOf(board, colour, type)->value = kindOf(board, colour, type)->valueMg;
        } else {
            for (int32_t type : {PAWN, ROOK, QUEEN}) kindOf(board, colour, type)->value = kindOf(board, colour, type)->valueEg;
            PieceKind* knight = kindOf(board, colour, KNIGHT);
            knight->value = knight->valueEg + (countOf(board, colour, QUEEN) > 0 ? 5 : 0);
            PieceKind* bishop = kindOf(board, colour, BISHOP);
            bishop->value = bishop->valueEg + (countOf(board, colour, ROOK) > 0 ? 5 : 0);
        }
    }
    t.pawnRankTable = heavy || queen ? mgRankTableQueens : mgRankTable;

    // 4.
    const int32_t whiteBishopColour = singleBishopColour(board, 1);
    const int32_t blackBishopColour = singleBishopColour(board, -1);

    // 5.
    preparePawnStructure(board, MIDDLEGAME_PHASE);
    t.whiteLineBlockers = t.occupancy & ~(t.blackPieces & (~t.blackPawnAttacks | t.whitePawnAttacks)) &
                          ~(t.whitePieces & t.blackPawnAttacks);
    t.blackLineBlockers = t.occupancy & ~(t.whitePieces & (~t.whitePawnAttacks | t.blackPawnAttacks)) &
                          ~(t.blackPieces & t.whitePawnAttacks);

    // 6. Balances: the pieces at their kind values of this preparation (a colour's own knight
    // and bishop values); the margins e and K2 from the base endgame values.
    const int32_t u = pieceBalance(board);
    const int32_t v = u + valueBalance(board, PAWN);
    const int32_t knightEg = kindOf(board, 1, KNIGHT)->valueEg;
    const int32_t bishopEg = kindOf(board, 1, BISHOP)->valueEg;
    const int32_t e = bishopEg - knightEg;
    const int32_t k2 = 2 * knightEg - kindOf(board, 1, ROOK)->valueEg;

    // 7. King factor and rows.
    int32_t factor;
    if (heavy) {
        factor = -mgKingCornerWeight;
    } else {
        factor = mgKingCentreWeight;
        bool whiteQueenAlone = whiteQueens == 0 || whitePieceCount == 1;
        bool blackQueenAlone = blackQueens == 0 || blackPieceCount == 1;
        if (material < highMaterialLimit && whiteQueenAlone && blackQueenAlone) {
            board->activeKings = 1;
            factor = queen ? mgActiveKingWeight / 2 : mgActiveKingWeight;
        }
    }
    const bool active = board->activeKings != 0;
    const int32_t whiteRowShift = active ? -1 : 0;
    const int32_t blackRowShift = active ? 1 : 0;

    // 8. Fifty-move pull.
    *status &= ~FIFTY_MOVE_PULL;
    if (reversibleCount < 1 || (heavy && queenHigh) || h + o == 0) {
        board->fiftyMovePull = 0;
    } else {
        board->fiftyMovePull = (currentOptions.fiftyPullPct * reversibleCount * 8) / 100;
        *status |= FIFTY_MOVE_PULL;
    }

    // 9. File tables: a pawn on a file the enemy's rooks can use is weaker.
    fillPawnFileTables(board, mgHalfOpen, mgIsolated, mgDoubledIsolated,
                       active ? 2 * mgRookFileExtra : mgRookFileExtra);

    // 10. Winning chances.
    if (!queenHigh) {
        const MaterialBalance balance{.whitePawns = h,
                                      .blackPawns = o,
                                      .pieces = u,
                                      .total = v,
                                      .whitePieceCount = whitePieceCount,
                                      .blackPieceCount = blackPieceCount,
                                      .whiteBishopColour = whiteBishopColour,
                                      .blackBishopColour = blackBishopColour};
        m = chargeLonePawnSides(board, m, balance, e, bishopEg);
        if ((o == 1 && v <= 0 && u >= -e) || (h == 1 && v >= 0 && u <= e)) t.drawishLevel = 2;

        markOppositeBishops(board, balance, 4, 5);

        markWrongRookPawnBishop(board, balance);

        if (whitePieceCount == 1 && blackPieceCount == 1) {
            if ((whiteQueens == 1 && countOf(board, -1, ROOK) == 1 && h == 0 && o > 0) ||
                (blackQueens == 1 && countOf(board, 1, ROOK) == 1 && o == 0 && h > 0))
                t.drawishLevel = 2;
        }

        if ((std::abs(u) <= e && t.pawnFileSpread < 5 && std::abs(h - o) <= 1) ||
            (h <= 1 + (u <= k2 ? 1 : 0) && o <= 1 + (u >= -k2 ? 1 : 0)))
            t.drawishLevel = std::max(t.drawishLevel, 1);
    }

    // 11. Bishop pair, paid through the pieces.
    m = payBishopPair(board, m, queenHigh && heavy ? 22 : 44);

    // 12. King shelters.
    const int32_t whiteKing = kingSquare(board, 1);
    const int32_t blackKing = kingSquare(board, -1);
    if (material > heavyMaterialLimit) {
        t.whiteKingShelter = whiteShelterOf((*status & WHITE_KINGSIDE) ? G1 : whiteKing);
        t.blackKingShelter = blackShelterOf((*status & BLACK_KINGSIDE) ? G8 : blackKing);
    } else {
        t.whiteKingShelter = NO_SQUARE;
        t.blackKingShelter = NO_SQUARE;
    }
    const int32_t wy = t.whiteKingShelter;
    const int32_t by = t.blackKingShelter;

    // 13.
    board->kingRegionMap = active ? nullptr : queen ? regionMapQueens : regionMapPlain;

    // 14.
    buildKingSafetyTables(board);
    buildXrayTables(board, MIDDLEGAME_PHASE);

    // 15. Pawn holes.
    if (t.pawnlessFiles <= 2 && !t.oppositeBishops) m = chargePawnHoles(t, m, 3);

    // 16. Rooks shut in by the king.
    int32_t whiteKingRook = NO_SQUARE, whiteQueenRook = NO_SQUARE;
    int32_t blackKingRook = NO_SQUARE, blackQueenRook = NO_SQUARE;
    const bool whiteRooks = countOf(board, 1, ROOK) > 0;
    const bool blackRooks = countOf(board, -1, ROOK) > 0;
    if (whiteRooks) {
        const int32_t kingSide[3] = {H1, G1, F1};
        const int32_t queenSide[4] = {A1, B1, C1, D1};
        whiteKingRook = shutInRook(board, 1, kingSide, 3);
        whiteQueenRook = shutInRook(board, 1, queenSide, 4);
    }
    if (blackRooks) {
        const int32_t kingSide[3] = {H8, G8, F8};
        const int32_t queenSide[4] = {A8, B8, C8, D8};
        blackKingRook = shutInRook(board, -1, kingSide, 3);
        blackQueenRook = shutInRook(board, -1, queenSide, 4);
    }

    // 17.
    if (currentOptions.drawScaling == 0) t.drawishLevel = 0;

    // 18. Square loop.
    int16_t* wK = tableOf(board, 1, KING);
    int16_t* wQ = tableOf(board, 1, QUEEN);
    int16_t* wR = tableOf(board, 1, ROOK);
    int16_t* wB = tableOf(board, 1, BISHOP);
    int16_t* wN = tableOf(board, 1, KNIGHT);
    int16_t* wP = tableOf(board, 1, PAWN);
    int16_t* bK = tableOf(board, -1, KING);
    int16_t* bQ = tableOf(board, -1, QUEEN);
    int16_t* bR = tableOf(board, -1, ROOK);
    int16_t* bB = tableOf(board, -1, BISHOP);
    int16_t* bN = tableOf(board, -1, KNIGHT);
    int16_t* bP = tableOf(board, -1, PAWN);
    const int32_t* rankTable = t.pawnRankTable;
    const bool whiteCastles = (*status & (WHITE_KINGSIDE | WHITE_QUEENSIDE)) != 0;
    const bool blackCastles = (*status & (BLACK_KINGSIDE | BLACK_QUEENSIDE)) != 0;
    const bool anyCastling = (*status & ALL_CASTLING) != 0;
    const int32_t advance =
        (currentOptions.pawnAdvancePct * (active ? (t.oppositeBishops ? 8 : 16) : 8)) / 100;
    // With a queen and much material a passed pawn's own king does not escort it, and enemy
    // pawns on or beside its file cost it part of its rank value.
    const PassedSquareWeights passed{.covered = mgPassedCovered,
                                     .centre = mgPassedCentre,
                                     .blockedShare = queenHigh ? 13 : 0,
                                     .frontShare = 27,
                                     .escort = queenHigh ? 0 : mgKingEscort,
                                     .stray = queenHigh ? mgKingStray / 2 : mgKingStray,
                                     .raceSide = 0};
    // With a queen and much material a pawn on the centre files is worth connecting early.
    const PawnSupportWeights support{
        .centreConnected = queenHigh, .blockade = 19, .knight = 13, .bishop = many ? 13 : 27};
    const int32_t knightEdge = anyCastling ? 9 : 19;
    const int32_t whiteCentreAttack = whiteCastles ? 30 : 17;
    const int32_t blackCentreAttack = blackCastles ? 30 : 17;
    // A pawn standing on q, beside a square near the enemy king: how much the storm is worth.
    auto stormValue = [&](int32_t q, int32_t colour, int32_t d) {
        if (!holds(board, q, colour, PAWN)) return 12;
        if (d == 2) return 0;
        return !queen || material < highMaterialLimit || many ? 26 : 53;
    };

    for (int32_t s = 0; s < 120; ++s) {
        if (!onBoard(s)) continue;
        const int32_t x = fileOf(s), r = rankOf(s);

        // 1. Kings.
        addSquareValue(wK, s, factor * km(r + whiteRowShift, x));
        addSquareValue(bK, s, factor * km(r + blackRowShift, x));

        // 2. A pawn that stays beside a square its own pawns attack.
        if (inSet(t.whitePawnAttacks, s) && r <= 3) addSquareValue(wP, s - 16, -3);
        if (inSet(t.blackPawnAttacks, s) && r >= 4) addSquareValue(bP, s + 16, -3);

        // 3. The back ranks: pieces between the king and a shut-in rook, promotion values.
        if (r == 0) {
            if (whiteRooks && ((E1 <= s && whiteKingRook != NO_SQUARE && s < whiteKingRook) ||
                               (whiteQueenRook != NO_SQUARE && whiteQueenRook < s && s <= E1))) {
                addSquareValue(wN, s, -14);
                addSquareValue(wB, s, -14);
                if (!whiteCastles) addSquareValue(wK, s, -100);
            }
            setSquareValue(bP, s, squareValue(bQ, s) + kindOf(board, -1, QUEEN)->value);
        }
        if (r == 7) {
            if (blackRooks && ((E8 <= s && blackKingRook != NO_SQUARE && s < blackKingRook) ||
                               (blackQueenRook != NO_SQUARE && blackQueenRook < s && s <= E8))) {
                addSquareValue(bN, s, -14);
                addSquareValue(bB, s, -14);
                if (!blackCastles) addSquareValue(bK, s, -100);
            }
            setSquareValue(wP, s, squareValue(wQ, s) + kindOf(board, 1, QUEEN)->value);
        }

        if (r >= 1 && r <= 6) {
            // 4. Advance, contact, shield, bishop colours, seventh rank.
            addPawnAdvanceTerms(board, s, advance, 3);
            if (queenHigh) {
                if (inSet(t.whitePawnAttacks, s) && !inSet(t.blackPawnAttacks, s) && !whiteCastles) {
                    if (((s == A3 || s == B3 || s == A4) && wy == B1) || ((s == G3 || s == H3 || s == H4) && wy == G1))
                        addSquareValue(wP, s, 5);
                }
                if (inSet(t.blackPawnAttacks, s) && !inSet(t.whitePawnAttacks, s) && !blackCastles) {
                    if (((s == A6 || s == B6 || s == A5) && by == B8) || ((s == G6 || s == H6 || s == H5) && by == G8))
                        addSquareValue(bP, s, 5);
                }
            }
            addBishopColourTerms(board, s, whiteBishopColour, blackBishopColour, 3);
            addSecondRankRookTerms(board, s, 24);

            // 5. Passed squares.
            if (r >= fileRecord(t.whiteFiles, x).passFrom) addPassedSquareTerms(board, 1, s, rankTable[r], passed);
            if (r <= fileRecord(t.blackFiles, x).passFrom) addPassedSquareTerms(board, -1, s, rankTable[7 - r], passed);
        }

        // 6. Half-open extra.
        addHalfOpenTerms(board, s);

        // 7. Connected pawns, pieces in front of enemy pawns, outposts.
        if (r <= 5) addPawnSupportTerms(board, -1, s, support);
        if (r >= 2) addPawnSupportTerms(board, 1, s, support);

        // 8. Rook behind a passed pawn.
        if (material < minorRookMaterial) addRookBehindPassedPawns(board, s, 2);

        // 9. Knights on the edge.
        addKnightEdgeTerms(board, s, knightEdge);

        // 10. Doubled pawns.
        if (!heavy) {
            if (pawnsOn(white, x) > 1) addSquareValue(wP, s, -6);
            if (pawnsOn(black, x) > 1) addSquareValue(bP, s, -6);
        }

        // 11. Centre knights.
        if (t.pawnlessFiles <= 2) addCentreKnightTerms(board, s, 18);

        // 12. Pawns that attack the centre.
        if (inSet(t.centreMask, s)) {
            addSquareValue(wP, s - 15, 4);
            addSquareValue(wP, s - 17, 4);
            addSquareValue(bP, s + 15, 4);
            addSquareValue(bP, s + 17, 4);
            if (many) {
                if (inSet(t.centreMask, s - 16) && inSet(t.safeWhitePawns, s - 16)) {
                    addSquareValue(wP, s - 15, whiteCentreAttack);
                    addSquareValue(wP, s - 17, whiteCentreAttack);
                }
                if (inSet(t.centreMask, s + 16) && inSet(t.safeBlackPawns, s + 16)) {
                    addSquareValue(bP, s + 15, blackCentreAttack);
                    addSquareValue(bP, s + 17, blackCentreAttack);
                }
            }
        }

        // 13. Near the white king: pawn storm and shelter, tropism of black's pieces. The
        // storm entries past the last rank fall off the table (the write helper drops them).
        if (wy != NO_SQUARE && queen && kmc(wy - s) >= 2) {
            bool ended = false;
            const int32_t d = kingDistance(s, wy);
            if (!active && d <= 2) {
                if (r >= rankOf(wy)) {
                    bool skip = false;
                    if (x > 0) {
                        addSquareValue(bP, s + 15, stormValue(s - 1, 1, d));
                        skip = holds(board, s + 15, -1, PAWN);
                    }
                    if (!skip && x < 7) {
                        if (fileOf(wy) - x != 1 || x == 6) {
                            addSquareValue(bP, s + 17, stormValue(s + 1, 1, d));
                        } else if (r == 0) {
                            for (int16_t* table : {bQ, bR, bN, bB}) addSquareValue(table, s, mgKingTropism);
                            ended = true;
                        }
                    }
                }
                if (!ended && r > 0) {
                    if (d == 2 && !inSet(t.blackPawnAttacks, s)) addSquareValue(wP, s, mgPawnStorm);
                    if (s > 16 && !inSet(t.blackPawnAttacks, s - 17)) addSquareValue(wP, s - 17, mgPawnStorm);
                    if (!inSet(t.blackPawnAttacks, s - 15)) addSquareValue(wP, s - 15, mgPawnStorm);
                }
            }
            if (!ended && std::abs(fileOf(wy) - x) <= 2)
                for (int16_t* table : {bQ, bR, bN, bB}) addSquareValue(table, s, mgKingTropism);
        }
        // Near the black king, mirrored (the same centring of KMc, as s - shelter).
        if (by != NO_SQUARE && queen && kmc(s - by) >= 2) {
            bool ended = false;
            const int32_t d = kingDistance(s, by);
            if (!active && d <= 2) {
                if (r <= rankOf(by)) {
                    bool skip = false;
                    if (x > 0) {
                        addSquareValue(wP, s - 17, stormValue(s - 1, -1, d));
                        skip = holds(board, s - 17, 1, PAWN);
                    }
                    if (!skip && x < 7) {
                        if (fileOf(by) - x != 1 || x == 6) {
                            addSquareValue(wP, s - 15, stormValue(s + 1, -1, d));
                        } else if (r == 7) {
                            for (int16_t* table : {wQ, wR, wN, wB}) addSquareValue(table, s, mgKingTropism);
                            ended = true;
                        }
                    }
                }
                if (!ended && r < 7) {
                    if (d == 2 && !inSet(t.whitePawnAttacks, s)) addSquareValue(bP, s, mgPawnStorm);
                    if (s < 103 && !inSet(t.whitePawnAttacks, s + 17)) addSquareValue(bP, s + 17, mgPawnStorm);
                    if (!inSet(t.whitePawnAttacks, s + 15)) addSquareValue(bP, s + 15, mgPawnStorm);
                }
            }
            if (!ended && std::abs(fileOf(by) - x) <= 2)
                for (int16_t* table : {wQ, wR, wN, wB}) addSquareValue(table, s, mgKingTropism);
        }
    }

    // 19. Central pawn formations against a castled king.
    if (queenHigh && t.pawnlessFiles == 0) {
        if (wy == G1 && holds(board, F4, -1, PAWN) && holds(board, E5, -1, PAWN)) m -= 20;
        if (by == G8 && holds(board, F5, 1, PAWN) && holds(board, E4, 1, PAWN)) m += 20;
        if (wy == B1 && holds(board, C4, -1, PAWN) && holds(board, D5, -1, PAWN)) m -= 20;
        if (by == B8 && holds(board, C5, 1, PAWN) && holds(board, D4, 1, PAWN)) m += 20;
    }

    // 20. Kings drawn toward the pawns.
    if (!queenHigh && h + o > 0) drawKingsTowardPawns(board, mgKingValueWeight, mgKingRankWeight);

    // 21. Pieces trapped behind safe pawns.
    penaliseTrappedPieces(board, 110);

    // 22. Castling: shelter and storm by file, and what the king loses by not castling yet.
    {
        const int32_t penalty = heavy ? mgCastlingPenaltyHigh : mgCastlingPenaltyLow;
        if (wy != NO_SQUARE && by != NO_SQUARE && heavy) {
            const int32_t fw = fileOf(wy), fb = fileOf(by);
            for (int32_t d = -1; d <= 1; ++d) {
                for (int32_t k = 1; k <= 6; ++k) {
                    if (t.pawnlessFiles == 0 || many) {
                        if (fileRecord(t.whiteFiles, fb + d).front <= k) addSquareValue(wP, 16 * k + fb + d, -mgShelterPenalty);
                        if (fileRecord(t.blackFiles, fw + d).front > 6 - k)
                            addSquareValue(bP, 16 * (7 - k) + fw + d, -mgShelterPenalty);
                    }
                    if (fileRecord(t.whiteFiles, fw + d).front <= k) addSquareValue(wP, 16 * k + fw + d, mgShelterBonus);
                    if (fileRecord(t.blackFiles, fb + d).front > 6 - k)
                        addSquareValue(bP, 16 * (7 - k) + fb + d, mgShelterBonus);
                }
            }
        }
        if (wy != NO_SQUARE && !active && whiteCastles)
            addSquareValue(wK, E1, factor * (km(rankOf(wy), fileOf(wy)) - km(0, 4)) - penalty);
        if (by != NO_SQUARE && !active && blackCastles)
            addSquareValue(bK, E8, factor * (km(rankOf(by), fileOf(by)) - km(7, 4)) - penalty);
    }

    // 23.
    tempoValue.store(marginJitter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    // 24. Draw scaling.
    const bool fiftyPull = (*status & FIFTY_MOVE_PULL) != 0;
    if (t.drawishLevel != 0 || (fiftyPull && h + o <= 10)) {
        m = scaleTowardDraw(board, m, fiftyPull && whitePieceCount + blackPieceCount <= 3, reversibleCount, 19, 38,
                            39);
    } else if (t.pawnlessFiles <= 2 && (t.pawnlessFiles > 0 || !many)) {
        if (u <= -k2) m -= 12;
        if (u >= k2) m += 12;
    }

    // 25. Piece values.
    return addPieceValues(board, m);
}
