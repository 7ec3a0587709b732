// The endgame path of the evaluation preparation: kind values, piece-square tables and pawn
// terms for positions with little material, the line-of-sight tables of that path, the draw
// scaling, and the recogniser of drawn endings with a single pawn that move search calls.
#include <cstdlib>

#include "engine/bitboard.h"
#include "engine/options.h"
#include "engine/prepare.h"
#include "engine/think.h"

namespace {

// King-centre rows 0..9 by file; white reads row r, black row r + 2 (the rows mirror, so
// both kings see the same centre).
const int32_t KING_CENTRE[10][8] = {
    {0, 1, 2, 3, 3, 2, 1, 0}, {2, 2, 3, 4, 4, 3, 2, 2}, {2, 3, 4, 5, 5, 4, 3, 2},
    {3, 4, 5, 6, 6, 5, 4, 3}, {4, 5, 6, 7, 7, 6, 5, 4}, {4, 5, 6, 7, 7, 6, 5, 4},
    {3, 4, 5, 6, 6, 5, 4, 3}, {2, 3, 4, 5, 5, 4, 3, 2}, {2, 2, 3, 4, 4, 3, 2, 2},
    {0, 1, 2, 3, 3, 2, 1, 0},
};

const int32_t KNIGHT_STEPS[8] = {14, -14, 18, -18, 31, -31, 33, -33};
const int32_t KING_STEPS[8] = {1, -1, 15, -15, 16, -16, 17, -17};

constexpr int32_t sq(int32_t file, int32_t rank) { return rank * 16 + file; }

constexpr int32_t A1 = sq(0, 0), H1 = sq(7, 0), A2 = sq(0, 1), B2 = sq(1, 1), G2 = sq(6, 1), H2 = sq(7, 1);
constexpr int32_t A3 = sq(0, 2), B3 = sq(1, 2), G3 = sq(6, 2), H3 = sq(7, 2);
constexpr int32_t B4 = sq(1, 3), G4 = sq(6, 3), B5 = sq(1, 4), G5 = sq(6, 4);
constexpr int32_t A6 = sq(0, 5), B6 = sq(1, 5), G6 = sq(6, 5), H6 = sq(7, 5);
constexpr int32_t A7 = sq(0, 6), B7 = sq(1, 6), G7 = sq(6, 6), H7 = sq(7, 6);
constexpr int32_t A8 = sq(0, 7), H8 = sq(7, 7);

inline bool validSquare(int32_t s) { return s >= 0 && s < 128 && onBoard(s); }

// Whether an on-board square's bit is in a set.
inline bool inSet(uint64_t set, int32_t s) { return ((set >> bitIndex(s)) & 1) != 0; }

// Penalty cells are indexed (colour + 1) * 8 + file.
inline int32_t penaltyCell(int32_t colour, int32_t file) { return (colour + 1) * 8 + file; }

// File records cover files -1..8.
inline PawnFileRecord& fileRecord(PawnFileRecord* files, int32_t file) { return files[file + 1]; }

// The square of a colour's king, NO_SQUARE when it is not on the board.
int32_t kingSquare(const SearchBoard* board, int32_t colour) {
    int32_t s = board->kingOf[colour + 1]->square;
    return validSquare(s) ? s : NO_SQUARE;
}

// The first piece of a type in a colour's list, or null. Pieces are found by kind, not by
// their default record: a promoted piece sits in a pawn record.
const PieceRecord* firstOfType(const SearchBoard* board, int32_t colour, int32_t type) {
    const SideRecord* side = board->sideOf[colour + 1];
    for (const PieceRecord* p = side->head.next; p->colour != 0; p = p->next)
        if (p->type == type && validSquare(p->square)) return p;
    return nullptr;
}

// The square colour ((file + rank) mod 2) of a colour's single bishop; -1 unless the colour
// has exactly one bishop.
int32_t singleBishopColour(const SearchBoard* board, int32_t colour) {
    if (countOf(board, colour, BISHOP) != 1) return -1;
    const PieceRecord* bishop = firstOfType(board, colour, BISHOP);
    if (bishop == nullptr) return -1;
    return (fileOf(bishop->square) + rankOf(bishop->square)) & 1;
}

int32_t pieceCountOf(const SearchBoard* board, int32_t colour) {
    return countOf(board, colour, KNIGHT) + countOf(board, colour, BISHOP) + countOf(board, colour, ROOK) +
           countOf(board, colour, QUEEN);
}

// Whether every pawn of a colour stands on the given file.
bool allPawnsOnFile(const SearchBoard* board, int32_t colour, int32_t file) {
    const SideRecord* side = board->sideOf[colour + 1];
    for (int32_t f = 0; f < 8; ++f)
        if (f != file && pawnsOn(side, f) != 0) return false;
    return true;
}

// (x * factor + 32) >> 6, arithmetic shift; formed in 64 bits so no factor overflows.
inline int32_t roundScale(int32_t x, int32_t factor) {
    return static_cast<int32_t>((static_cast<int64_t>(x) * factor + 32) >> 6);
}

// Passed-square terms of the kings for a white pawn on s (rank r, file x), b the pawn's
// front value and e2 the escort weight.
void whitePawnKingTerms(SearchBoard* board, int32_t s, int32_t b, int32_t e2, bool pureEnding, int32_t side) {
    int16_t* whiteKing = tableOf(board, 1, KING);
    int16_t* blackKing = tableOf(board, -1, KING);
    int32_t r = rankOf(s), x = fileOf(s);
    for (int32_t q = 0; q < 120; ++q) {
        if (!onBoard(q)) continue;
        int32_t dx = std::abs(fileOf(q) - x);
        int32_t dr = rankOf(q) - r;
        if (pureEnding && ((side > 0 && dr < 0) || (side < 0 && dr < -1))) {
            int32_t lim = side > 0 ? 7 - r : 6 - r;
            if (dx > lim)
                addSquareValue(blackKing, q, -50);
            else if (r >= 4 && dr < -1)
                addSquareValue(blackKing, q, -egKingStray);
        } else if (r >= 4 && (dx > 7 - r || dr < -1)) {
            addSquareValue(blackKing, q, -egKingStray);
        } else if (dr > 0 && dx <= 1) {
            addSquareValue(blackKing, q, b);
            addSquareValue(whiteKing, q, e2);
        }
    }
}

// The same for a black pawn on s. The race limits are not the mirror of white's.
void blackPawnKingTerms(SearchBoard* board, int32_t s, int32_t b, int32_t e2, bool pureEnding, int32_t side) {
    int16_t* whiteKing = tableOf(board, 1, KING);
    int16_t* blackKing = tableOf(board, -1, KING);
    int32_t r = rankOf(s), x = fileOf(s);
    for (int32_t q = 0; q < 120; ++q) {
        if (!onBoard(q)) continue;
        int32_t dx = std::abs(fileOf(q) - x);
        int32_t dr = rankOf(q) - r;
        if (pureEnding && ((side < 0 && dr > 0) || (side > 0 && dr > 1))) {
            int32_t lim = side < 0 ? r : r + 1;
            if (dx > lim)
                addSquareValue(whiteKing, q, -50);
            else if (r <= 3 && dr > 1)
                addSquareValue(whiteKing, q, -egKingStray);
        } else if (r <= 3 && (dx > r || dr > 1)) {
            addSquareValue(whiteKing, q, -egKingStray);
        } else if (dr < 0 && dx <= 1) {
            addSquareValue(whiteKing, q, b);
            addSquareValue(blackKing, q, e2);
        }
    }
}

// Running line sums along one direction: each square receives the line values of the
// squares before it up to and including the nearest blocker.
void sweepLines(SearchBoard* board, int32_t step, uint64_t blockers, int16_t* whiteA, int16_t* whiteB,
                int16_t* blackA, int16_t* blackB) {
    const PreparedTables& t = board->preparedTables;
    for (int32_t start = 0; start < 120; ++start) {
        if (!onBoard(start) || validSquare(start - step)) continue;  // lines start at the edge
        int32_t whiteSum = 0, blackSum = 0;
        for (int32_t y = start; validSquare(y); y += step) {
            addSquareValue(whiteA, y, whiteSum);
            addSquareValue(whiteB, y, whiteSum);
            addSquareValue(blackA, y, blackSum);
            addSquareValue(blackB, y, blackSum);
            bool blocker = inSet(blockers, y);
            whiteSum = t.lineValue[y] + (blocker ? 0 : whiteSum);
            blackSum = t.lineValue[y + 8] + (blocker ? 0 : blackSum);
        }
    }
}

}  // namespace

void buildLineTables(SearchBoard* board) {
    PreparedTables& t = board->preparedTables;
    const int32_t unit = currentOptions.mobilityPct / 50;
    const int32_t target = egPawnTarget;
    int16_t* whiteLine = t.lineValue;        // row cells 0..7
    int16_t* blackLine = t.lineValue + 8;    // row cells 8..15
    int16_t* whiteTarget = t.knightTarget;
    int16_t* blackTarget = t.knightTarget + 8;

    for (int32_t s = 0; s < 120; ++s) {
        if (!onBoard(s)) continue;
        whiteTarget[s] = 0;
        blackTarget[s] = 0;
        bool whiteZero = s <= A3 || s == H3 || t.pawnlessFiles >= 5 || inSet(t.blackPawnAttacks, s);
        bool blackZero = s >= H6 || s == A6 || t.pawnlessFiles >= 5 || inSet(t.whitePawnAttacks, s);
        whiteLine[s] = static_cast<int16_t>(whiteZero ? 0 : unit);
        blackLine[s] = static_cast<int16_t>(blackZero ? 0 : unit);
        const PieceRecord* piece = cellAt(board, s);
        if (piece->type == PAWN && piece->colour > 0) {
            whiteLine[s] = 0;
            if (!inSet(t.whiteCovered, s)) {
                blackLine[s] = static_cast<int16_t>(blackLine[s] + target);
                blackTarget[s] = static_cast<int16_t>(target);
            }
        } else if (piece->type == PAWN && piece->colour < 0) {
            blackLine[s] = 0;
            if (!inSet(t.blackCovered, s)) {
                whiteLine[s] = static_cast<int16_t>(whiteLine[s] + target);
                whiteTarget[s] = static_cast<int16_t>(target);
            }
        }
    }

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

    const uint64_t blockers = t.safeWhitePawns | t.safeBlackPawns;
    int16_t* whiteQueen = tableOf(board, 1, QUEEN);
    int16_t* blackQueen = tableOf(board, -1, QUEEN);
    int32_t queens = countOf(board, 1, QUEEN) + countOf(board, -1, QUEEN);
    if (queens + countOf(board, 1, ROOK) + countOf(board, -1, ROOK) > 0) {
        int16_t* whiteRook = tableOf(board, 1, ROOK);
        int16_t* blackRook = tableOf(board, -1, ROOK);
        for (int32_t step : {1, -1, 16, -16})
            sweepLines(board, step, blockers, whiteRook, whiteQueen, blackRook, blackQueen);
    }
    if (queens + countOf(board, 1, BISHOP) + countOf(board, -1, BISHOP) > 0) {
        int16_t* whiteBishop = tableOf(board, 1, BISHOP);
        int16_t* blackBishop = tableOf(board, -1, BISHOP);
        for (int32_t step : {17, -17, 15, -15})
            sweepLines(board, step, blockers, whiteBishop, whiteQueen, blackBishop, blackQueen);
    }
}

int32_t prepareEndgame(SearchBoard* board, int32_t* status, int32_t reversibleCount, int32_t side) {
    PreparedTables& t = board->preparedTables;
    SideRecord* white = &board->white;
    SideRecord* black = &board->black;
    const int32_t material = board->nonPawnMaterial;
    int32_t m = 0;

    // 1-2. Files, levels, the passed-pawn table.
    t.pawnlessFiles = 0;
    for (int32_t f = 0; f < 8; ++f)
        if (pawnsOn(white, f) == 0 && pawnsOn(black, f) == 0) ++t.pawnlessFiles;
    t.drawishLevel = 0;
    t.oppositeBishops = 0;
    t.queensOnBoard = countOf(board, 1, QUEEN) + countOf(board, -1, QUEEN) > 0 ? 1 : 0;
    t.pawnRankTable = egRankTable;

    // 3. Kind values.
    for (int32_t colour : {1, -1}) {
        kindOf(board, colour, KING)->value = kindOf(board, colour, KING)->valueMg;
        PieceKind* pawn = kindOf(board, colour, PAWN);
        pawn->value = pawn->valueEg + (material == 0 ? 47 : 0);
        for (int32_t type : {KNIGHT, BISHOP, ROOK, QUEEN}) {
            PieceKind* kind = kindOf(board, colour, type);
            kind->value = kind->valueEg;
        }
    }

    // 4. Single-bishop colours.
    const int32_t whiteBishopColour = singleBishopColour(board, 1);
    const int32_t blackBishopColour = singleBishopColour(board, -1);

    // 5.
    preparePawnStructure(board, ENDGAME_PHASE);

    // 6. Material balances.
    *status &= ~FIFTY_MOVE_PULL;
    auto kindValue = [board](int32_t colour, int32_t type) { return kindOf(board, colour, type)->value; };
    auto balance = [board, &kindValue](int32_t type) {
        return kindValue(1, type) * countOf(board, 1, type) - kindValue(-1, type) * countOf(board, -1, type);
    };
    const int32_t h = countOf(board, 1, PAWN);
    const int32_t o = countOf(board, -1, PAWN);
    const int32_t u = balance(KNIGHT) + balance(BISHOP) + balance(ROOK) + balance(QUEEN);
    const int32_t v = u + balance(PAWN);
    const int32_t bishopValue = kindValue(1, BISHOP);
    const int32_t e = bishopValue - kindValue(1, KNIGHT);

    // 7. Fifty-move pull.
    if (reversibleCount > 0 && h + o > 0) {
        board->fiftyMovePull = static_cast<int32_t>(
            (int64_t{material > 0 ? 10 : 20} * reversibleCount * currentOptions.fiftyPullPct) / 100);
        *status |= FIFTY_MOVE_PULL;
    } else {
        board->fiftyMovePull = 0;
    }

    // 8. File tables: a pawn on a file the enemy's rooks can use is weaker.
    for (int32_t f = 0; f < 8; ++f) {
        for (int32_t colour : {1, -1}) {
            const SideRecord* enemy = board->sideOf[1 - colour];
            int32_t cell = penaltyCell(colour, f);
            if (pawnsOn(enemy, f) != 0 || countOf(board, -colour, ROOK) == 0) {
                t.halfOpenPenalty[cell] = 0;
                t.isolatedPenalty[cell] = static_cast<int16_t>(egIsolatedBase);
                t.doubledIsolatedPenalty[cell] = 0;
            } else {
                t.halfOpenPenalty[cell] = static_cast<int16_t>(egHalfOpenExtra);
                t.isolatedPenalty[cell] = static_cast<int16_t>(egIsolatedBase + egHalfOpenExtra);
                t.doubledIsolatedPenalty[cell] = static_cast<int16_t>(2 * egHalfOpenExtra);
            }
        }
    }

    // 9. Winning chances of a side with at most one pawn.
    if (h <= 1 && v >= -e && u <= bishopValue) {
        int32_t x = v;
        if (h == 0)
            t.drawishLevel = 2;
        else
            x = v - 82 * h;
        int32_t y = (2 * x) / 3;
        m -= y;
        if (h == 1) kindOf(board, 1, PAWN)->value += y;
    }
    if (o <= 1 && v <= e && u >= -bishopValue) {
        int32_t x = v;
        if (o == 0)
            t.drawishLevel = 2;
        else
            x = v + 82 * o;
        int32_t y = (-2 * x) / 3;
        m += y;
        if (o == 1) kindOf(board, -1, PAWN)->value += y;
    }
    if (material > 0 && ((o == 1 && v <= 0 && u >= -e) || (h == 1 && v >= 0 && u <= e))) t.drawishLevel = 2;

    // 10. Opposite-coloured bishops.
    const int32_t whitePieceCount = pieceCountOf(board, 1);
    const int32_t blackPieceCount = pieceCountOf(board, -1);
    if (whiteBishopColour >= 0 && blackBishopColour >= 0 && whiteBishopColour != blackBishopColour &&
        countOf(board, 1, KNIGHT) == 0 && u == 0) {
        t.oppositeBishops = 1;
        const int32_t pieces = whitePieceCount;
        if (!(pieces != 1 && (h > 3 || o > 3 || std::abs(h - o) > 1)) && t.drawishLevel < 2)
            t.drawishLevel = t.pawnFileSpread > (pieces == 1 ? 6 : 2) ? 1 : 2;
    }

    // 11. A bishop that does not control the rook pawn's promotion square.
    if (whitePieceCount == 1 && blackPieceCount == 0) {
        if (whiteBishopColour >= 0 && h > 0) {
            if ((allPawnsOnFile(board, 1, 0) && whiteBishopColour == 0) ||
                (allPawnsOnFile(board, 1, 7) && whiteBishopColour == 1))
                t.drawishLevel = 2;
        }
    } else if (blackPieceCount == 1 && whitePieceCount == 0 && blackBishopColour >= 0 && o > 0) {
        if ((allPawnsOnFile(board, -1, 0) && blackBishopColour == 1) ||
            (allPawnsOnFile(board, -1, 7) && blackBishopColour == 0))
            t.drawishLevel = 2;
    }

    // 12.
    if (material > 0) {
        if ((std::abs(u) <= e && t.pawnFileSpread < 4 && std::abs(h - o) <= 1) || (h < 2 && o < 2))
            t.drawishLevel = t.drawishLevel > 1 ? t.drawishLevel : 1;
    }

    // 13. Bishop pair, paid through the pieces.
    if (countOf(board, 1, BISHOP) == 2) {
        kindOf(board, 1, BISHOP)->value += 46;
        m -= 46;
    }
    if (countOf(board, -1, BISHOP) == 2) {
        kindOf(board, -1, BISHOP)->value += 46;
        m += 46;
    }

    // 14.
    board->kingRegionMap = nullptr;
    if (material > 0) {
        buildLineTables(board);
        buildXrayTables(board, ENDGAME_PHASE);
    }

    // 15. Pawn holes.
    if (t.pawnlessFiles <= 4 && material > 0 && !t.oppositeBishops) {
        for (int32_t f = 0; f < 8; ++f) {
            for (int32_t r = 1; r <= 3; ++r) {
                int32_t s = sq(f, r);
                if (inSet(t.blackPawnAttacks, s) && fileRecord(t.whiteFiles, f).front < r &&
                    !inSet(t.whitePawnReach, s))
                    m -= 1;
            }
            for (int32_t r = 4; r <= 6; ++r) {
                int32_t s = sq(f, r);
                if (inSet(t.whitePawnAttacks, s) && fileRecord(t.blackFiles, f).front > r &&
                    !inSet(t.blackPawnReach, s))
                    m += 1;
            }
        }
    }

    // 16. Square loop.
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
    const bool pureEnding = material == 0;
    const int32_t escort = pureEnding ? 2 * egKingEscort : egKingEscort;
    const int32_t advance = (currentOptions.pawnAdvancePct * ((material == 0 || t.oppositeBishops) ? 5 : 11)) / 100;
    const int32_t whiteKing = kingSquare(board, 1);
    const int32_t blackKing = kingSquare(board, -1);

    for (int32_t s = 0; s < 120; ++s) {
        if (!onBoard(s)) continue;
        const int32_t x = fileOf(s), r = rankOf(s);
        const PieceRecord* here = cellAt(board, s);
        const bool whitePawnHere = here->type == PAWN && here->colour > 0;
        const bool blackPawnHere = here->type == PAWN && here->colour < 0;

        // 1. King centralisation.
        addSquareValue(wK, s, egKingCentreWeight * KING_CENTRE[r][x]);
        addSquareValue(bK, s, egKingCentreWeight * KING_CENTRE[r + 2][x]);

        // 2. A pawn reaching the last rank is worth a queen there.
        if (r == 0) setSquareValue(bP, s, squareValue(bQ, s) + kindOf(board, -1, QUEEN)->value);
        if (r == 7) setSquareValue(wP, s, squareValue(wQ, s) + kindOf(board, 1, QUEEN)->value);

        // 3. Ranks 1..6.
        if (r >= 1 && r <= 6) {
            if (r >= 2) addSquareValue(wP, s, ((r - 1) * advance) >> 2);
            if (r <= 5) addSquareValue(bP, s, ((6 - r) * advance) >> 2);

            if (t.drawishLevel == 0) {
                if (inSet(t.blackPawnControl, s + 16)) addSquareValue(wP, s, 1);
                if (inSet(t.whitePawnControl, s - 16)) addSquareValue(bP, s, 1);
            }

            if (x >= 1 && x <= 6) {
                const int32_t cs = (x + r) & 1;
                if (whiteBishopColour >= 0) {
                    bool same = cs == whiteBishopColour;
                    addSquareValue(wP, s, same ? -4 : 4);
                    addSquareValue(bP, s, same ? 1 : -1);
                }
                if (blackBishopColour >= 0) {
                    bool same = cs == blackBishopColour;
                    addSquareValue(bP, s, same ? -4 : 4);
                    addSquareValue(wP, s, same ? 1 : -1);
                }
            }

            if (r == 1 && whiteKing != NO_SQUARE && rankOf(whiteKing) == 0) addSquareValue(bR, s, 8);
            if (r == 6 && blackKing != NO_SQUARE && rankOf(blackKing) == 7) addSquareValue(wR, s, 8);

            if (r >= fileRecord(t.whiteFiles, x).passFrom) {
                addSquareValue(wP, s, rankTable[r]);
                if (r >= 3) white->passedSquareFlags[s] |= PASSED_SQUARE;
                if (inSet(t.whiteCovered, s)) addSquareValue(wP, s, egPassedCovered);
                if (x >= 2 && x <= 5) addSquareValue(wP, s, -egPassedCentre);
                const int32_t b = (rankTable[r] * 36 + 32) >> 6;
                if (whitePawnHere) {
                    whitePawnKingTerms(board, s, b, escort, pureEnding, side);
                    addSquareValue(bN, s + 16, b);
                    addSquareValue(bB, s + 16, b);
                } else {
                    const PieceRecord* ahead = cellAt(board, s + 16);
                    if (ahead->colour < 0 && ahead->code > 2) addSquareValue(wP, s, -b);
                }
            }

            if (r <= fileRecord(t.blackFiles, x).passFrom) {
                addSquareValue(bP, s, rankTable[7 - r]);
                if (r <= 4) black->passedSquareFlags[s] |= PASSED_SQUARE;
                if (inSet(t.blackCovered, s)) addSquareValue(bP, s, egPassedCovered);
                if (x >= 2 && x <= 5) addSquareValue(bP, s, -egPassedCentre);
                const int32_t b = (rankTable[7 - r] * 36 + 32) >> 6;
                if (blackPawnHere) {
                    blackPawnKingTerms(board, s, b, escort, pureEnding, side);
                    addSquareValue(wN, s - 16, b);
                    addSquareValue(wB, s - 16, b);
                } else {
                    const PieceRecord* ahead = cellAt(board, s - 16);
                    if (ahead->colour > 0 && ahead->code < 10) addSquareValue(bP, s, -b);
                }
            }
        }

        // 4. Half-open extra.
        if (!inSet(t.whiteCovered, s) && (pawnsOn(white, x - 1) != 0 || pawnsOn(white, x + 1) != 0))
            addSquareValue(wP, s, -t.halfOpenPenalty[penaltyCell(1, x)]);
        if (!inSet(t.blackCovered, s) && (pawnsOn(black, x - 1) != 0 || pawnsOn(black, x + 1) != 0))
            addSquareValue(bP, s, -t.halfOpenPenalty[penaltyCell(-1, x)]);

        // 5. Ranks 0..5: black's advanced pawns and outposts.
        if (r <= 5) {
            if (blackPawnHere && r <= 3 && x >= 1 && x <= 6) {
                int32_t bonus = r <= 2 ? 32 : 16;
                addSquareValue(bP, s - 1, bonus);
                addSquareValue(bP, s + 1, bonus);
            }
            const PieceRecord* above = cellAt(board, s + 16);
            if (above->type == PAWN && above->colour < 0 && !inSet(t.blackPawnReach, s) && x >= 1 && x <= 6) {
                addSquareValue(wN, s, 2);
                addSquareValue(wB, s, 2);
            }
            if (!inSet(t.whitePawnReach, s) && inSet(t.blackPawnAttacks, s)) {
                if (r <= 4) addSquareValue(bN, s, 31);
                if (x == 3 || x == 4 || (x <= 2 && !inSet(t.safeBlackPawns, s + 17)) ||
                    (x >= 5 && !inSet(t.safeBlackPawns, s + 15)))
                    addSquareValue(bB, s, 5);
            }
        }

        // 6. Ranks 2..7, mirrored.
        if (r >= 2) {
            if (whitePawnHere && r >= 4 && x >= 1 && x <= 6) {
                int32_t bonus = r >= 5 ? 32 : 16;
                addSquareValue(wP, s - 1, bonus);
                addSquareValue(wP, s + 1, bonus);
            }
            const PieceRecord* below = cellAt(board, s - 16);
            if (below->type == PAWN && below->colour > 0 && !inSet(t.whitePawnReach, s) && x >= 1 && x <= 6) {
                addSquareValue(bN, s, 2);
                addSquareValue(bB, s, 2);
            }
            if (!inSet(t.blackPawnReach, s) && inSet(t.whitePawnAttacks, s)) {
                if (r >= 3) addSquareValue(wN, s, 31);
                if (x == 3 || x == 4 || (x <= 2 && !inSet(t.safeWhitePawns, s - 15)) ||
                    (x >= 5 && !inSet(t.safeWhitePawns, s - 17)))
                    addSquareValue(wB, s, 5);
            }
        }

        // 7. Rook behind a passed pawn.
        if (t.pawnlessFiles >= 4) {
            const PawnFileRecord& wf = fileRecord(t.whiteFiles, x);
            if (wf.rear < 7 && wf.rear >= wf.passFrom && r < wf.rear) addSquareValue(wR, s, 46);
            const PawnFileRecord& bf = fileRecord(t.blackFiles, x);
            if (bf.rear > 0 && bf.rear <= bf.passFrom && r > bf.rear) addSquareValue(bR, s, 46);
        }

        // 8. Knights on the edge.
        if (r == 0 || r == 7) {
            addSquareValue(wN, s, -43);
            addSquareValue(bN, s, -43);
        }
        if (x == 0 || x == 7) {
            addSquareValue(wN, s, -43);
            addSquareValue(bN, s, -43);
        }

        // 9. Doubled pawns.
        if (pawnsOn(white, x) > 1) addSquareValue(wP, s, -12);
        if (pawnsOn(black, x) > 1) addSquareValue(bP, s, -12);

        // 10. Centre knights.
        if (t.pawnlessFiles < 3) {
            bool centre = ((r == 2 || r == 5) && (x == 3 || x == 4)) || ((r == 3 || r == 4) && x >= 2 && x <= 5);
            if (centre) {
                addSquareValue(wN, s, 13);
                addSquareValue(bN, s, 13);
            }
        }
    }

    // 17. Kings drawn toward the pawns.
    if (h + o > 0 && material > 0) {
        for (int32_t colour : {1, -1}) {
            const SideRecord* list = board->sideOf[colour + 1];
            for (const PieceRecord* p = list->head.next; p->colour != 0; p = p->next) {
                if (p->type != PAWN || !validSquare(p->square)) continue;
                const int32_t ps = p->square, r = rankOf(ps), x = fileOf(ps);
                int32_t wk = 0, bk = 0;
                if (colour > 0) {
                    bk = (egKingValueWeight * (squareValue(wP, ps) + kindValue(1, PAWN)) + 32) >> 6;
                    wk = r >= fileRecord(t.whiteFiles, x).passFrom ? egKingRankWeight * r : 0;
                } else {
                    wk = (egKingValueWeight * (squareValue(bP, ps) + kindValue(-1, PAWN)) + 32) >> 6;
                    bk = r <= fileRecord(t.blackFiles, x).passFrom ? egKingRankWeight * (7 - r) : 0;
                }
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

    // 18. Pieces trapped behind safe pawns.
    {
        const uint64_t w = t.safeWhitePawns, b = t.safeBlackPawns;
        if (inSet(w, B3)) addSquareValue(bB, A2, -360);
        if (inSet(w, G3)) addSquareValue(bB, H2, -360);
        if (inSet(w, B4)) addSquareValue(bB, A3, -360);
        if (inSet(w, G4)) addSquareValue(bB, H3, -360);
        if (inSet(w, A2)) addSquareValue(bN, A1, -360);
        if (inSet(w, H2)) addSquareValue(bN, H1, -360);
        if (inSet(w, A3) && inSet(w, B2)) addSquareValue(wR, A2, -360);
        if (inSet(w, H3) && inSet(w, G2)) addSquareValue(wR, H2, -360);
        if (inSet(b, B6)) addSquareValue(wB, A7, -360);
        if (inSet(b, G6)) addSquareValue(wB, H7, -360);
        if (inSet(b, B5)) addSquareValue(wB, A6, -360);
        if (inSet(b, G5)) addSquareValue(wB, H6, -360);
        if (inSet(b, A7)) addSquareValue(wN, A8, -360);
        if (inSet(b, H7)) addSquareValue(wN, H8, -360);
        if (inSet(b, A6) && inSet(b, B7)) addSquareValue(bR, A7, -360);
        if (inSet(b, H6) && inSet(b, G7)) addSquareValue(bR, H7, -360);
    }

    // 19.
    tempoValue.store(marginJitter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    // 20. Draw scaling.
    const bool fiftyPull = (*status & FIFTY_MOVE_PULL) != 0;
    if (t.drawishLevel != 0 || (fiftyPull && h <= 3 && o <= 3)) {
        int32_t factor = 64;
        if (fiftyPull) factor = ((t.oppositeBishops ? 14 : 34) * (100 - reversibleCount) + 150) / 100;
        // Past about 104 reversible plies the factor would turn negative and invert the score;
        // the game is a claimable draw by then, so the scaling stops at zero.
        if (factor < 0) factor = 0;
        if (t.drawishLevel != 0 && factor > 14) factor = t.drawishLevel == 2 ? 14 : (factor < 32 ? factor : 32);
        for (int32_t colour : {1, -1}) {
            for (int32_t f = 0; f < 8; ++f) {
                int32_t cell = penaltyCell(colour, f);
                t.isolatedPenalty[cell] = static_cast<int16_t>(roundScale(t.isolatedPenalty[cell], factor));
                t.doubledIsolatedPenalty[cell] =
                    static_cast<int16_t>(roundScale(t.doubledIsolatedPenalty[cell], factor));
            }
        }
        for (int32_t code = 0; code < 13; ++code) {
            // The empty kind's table is shared by every board and stays zero: never written.
            if (code == EMPTY_CODE) continue;
            PieceKind* kind = &board->kinds[code];
            if (kind->type != KING) kind->value = roundScale(kind->value, factor);
            for (int32_t i = 0; i < 120; ++i)
                setSquareValue(kind->squareTable, i, roundScale(kind->squareTable[i], factor));
        }
        m = roundScale(m, factor);
    } else {
        const int32_t amount = 2 * kindOf(board, 1, KNIGHT)->valueEg - kindOf(board, 1, ROOK)->valueEg;
        if (u >= amount && t.pawnlessFiles < 4)
            m += 7;
        else if (u <= -amount && t.pawnlessFiles < 4)
            m -= 7;
    }

    // 21. Piece values.
    for (int32_t colour : {1, -1}) {
        const SideRecord* list = board->sideOf[colour + 1];
        for (PieceRecord* p = list->head.next; p->colour != 0; p = p->next) {
            if (!validSquare(p->square)) continue;
            const int32_t ps = p->square, x = fileOf(ps);
            int32_t value = squareValue(p->kind->squareTable, ps) + p->kind->value;
            if (p->type == ROOK && pawnsOn(white, x) == 0 && pawnsOn(black, x) == 0) value += t.openFileBonus;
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

namespace {

// The last step of the recogniser: the flag is set unless a piece of the side that made the
// last move attacks that side's own king square (as the rule stands, only an alignment of
// its own pieces with its king can match).
void finalTest(TreeNode* node, int32_t flag) {
    const SearchBoard* board = node->pg;
    const int32_t mover = node->opponent;
    const int32_t king = board->kingOf[mover + 1]->square;
    if (findAttacker(king, board->sideOf[mover + 1], node->occupied) == NO_SQUARE) node->status |= flag;
}

// White's single pawn on p (file x).
void whiteSinglePawn(TreeNode* node, int32_t p, int32_t wk, int32_t bk, int32_t m) {
    const SearchBoard* board = node->pg;
    const int32_t x = fileOf(p);
    for (int32_t diagonal : {15, 17}) {
        const PieceRecord* q = cellAt(board, p + diagonal);
        if (q->type == PAWN && q->colour < 0) return;
    }
    if (m > 0) {
        const PieceRecord* bishop = firstOfType(board, 1, BISHOP);
        if (bishop == nullptr) return;
        // The bishop does not control the promotion square (x, 7).
        if (((x + fileOf(bishop->square) + rankOf(bishop->square)) & 1) != 0) return;
        if (!(rankOf(bk) == 7 || rankOf(wk) < rankOf(bk))) return;
        if (!currentOptions.drawRecognition) return;
    } else if (bk == p + 16) {
        if (bk < 0x70) return finalTest(node, WHITE_CANNOT_WIN);
    } else if (bk == p + 32) {
        if (bk < 0x70 && countOf(board, -1, PAWN) == 0) return finalTest(node, WHITE_CANNOT_WIN);
    }
    // Rook-file test.
    if (x == 0) {
        if (bk - p < 14) return;
        if (fileOf(bk) <= 1) return finalTest(node, WHITE_CANNOT_WIN);
        if (m == 0 && fileOf(bk) == 2 && fileOf(wk) == 0 && wk > p) return finalTest(node, WHITE_CANNOT_WIN);
    } else if (x == 7) {
        if (bk - p < 14) return;
        if (fileOf(bk) >= 6) return finalTest(node, WHITE_CANNOT_WIN);
        if (m == 0 && fileOf(bk) == 5 && fileOf(wk) == 7 && wk > p) return finalTest(node, WHITE_CANNOT_WIN);
    }
}

// Black's single pawn on p, mirrored.
void blackSinglePawn(TreeNode* node, int32_t p, int32_t wk, int32_t bk, int32_t m) {
    const SearchBoard* board = node->pg;
    const int32_t x = fileOf(p);
    for (int32_t diagonal : {15, 17}) {
        const PieceRecord* q = cellAt(board, p - diagonal);
        if (q->type == PAWN && q->colour > 0) return;
    }
    if (m > 0) {
        const PieceRecord* bishop = firstOfType(board, -1, BISHOP);
        if (bishop == nullptr) return;
        // The bishop does not control the promotion square (x, 0).
        if (((x + fileOf(bishop->square) + rankOf(bishop->square)) & 1) == 0) return;
        if (!(rankOf(wk) == 0 || rankOf(wk) < rankOf(bk))) return;
        if (!currentOptions.drawRecognition) return;
    } else if (wk == p - 16) {
        if (wk >= 16) return finalTest(node, BLACK_CANNOT_WIN);
    } else if (wk == p - 32) {
        if (wk >= 16 && countOf(board, 1, PAWN) == 0) return finalTest(node, BLACK_CANNOT_WIN);
    }
    // Rook-file test.
    if (x == 0) {
        if (p - wk < 14) return;
        if (fileOf(wk) <= 1) return finalTest(node, BLACK_CANNOT_WIN);
        if (m == 0 && fileOf(wk) == 2 && fileOf(bk) == 0 && bk < p) return finalTest(node, BLACK_CANNOT_WIN);
    } else if (x == 7) {
        if (p - wk < 14) return;
        if (fileOf(wk) >= 6) return finalTest(node, BLACK_CANNOT_WIN);
        if (m == 0 && fileOf(wk) == 5 && fileOf(bk) == 7 && bk < p) return finalTest(node, BLACK_CANNOT_WIN);
    }
}

}  // namespace

void detectDrawnPawnEndings(TreeNode* node) {
    const SearchBoard* board = node->pg;
    const int32_t wk = kingSquare(board, 1);
    const int32_t bk = kingSquare(board, -1);
    // The rules read both kings' squares; a board without one of them has no such ending.
    if (wk == NO_SQUARE || bk == NO_SQUARE) return;
    const int32_t m = board->nonPawnMaterial;
    if (countOf(board, 1, PAWN) == 1) {
        const PieceRecord* pawn = firstOfType(board, 1, PAWN);
        if (pawn != nullptr) whiteSinglePawn(node, pawn->square, wk, bk, m);
    }
    if (countOf(board, -1, PAWN) == 1) {
        const PieceRecord* pawn = firstOfType(board, -1, PAWN);
        if (pawn != nullptr) blackSinglePawn(node, pawn->square, wk, bk, m);
    }
}
