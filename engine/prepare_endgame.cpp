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

constexpr int32_t sq(int32_t file, int32_t rank) { return rank * 16 + file; }

constexpr int32_t A3 = sq(0, 2), H3 = sq(7, 2), A6 = sq(0, 5), H6 = sq(7, 5);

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

    // The line sums stop at safe pawns only: nothing damps them on this path.
    addMobilitySums(board, false);
}

int32_t prepareEndgame(SearchBoard* board, int32_t* status, int32_t reversibleCount, int32_t side) {
    PreparedTables& t = board->preparedTables;
    SideRecord* white = &board->white;
    SideRecord* black = &board->black;
    const int32_t material = board->nonPawnMaterial;
    int32_t m = 0;

    // 1-2. Files, levels, the passed-pawn table.
    t.pawnlessFiles = countPawnlessFiles(board);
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
    const int32_t h = countOf(board, 1, PAWN);
    const int32_t o = countOf(board, -1, PAWN);
    const int32_t u = pieceBalance(board);
    const int32_t v = u + valueBalance(board, PAWN);
    const int32_t bishopValue = kindOf(board, 1, BISHOP)->value;
    const int32_t e = bishopValue - kindOf(board, 1, KNIGHT)->value;

    // 7. Fifty-move pull.
    if (reversibleCount > 0 && h + o > 0) {
        board->fiftyMovePull = static_cast<int32_t>(
            (int64_t{material > 0 ? 10 : 20} * reversibleCount * currentOptions.fiftyPullPct) / 100);
        *status |= FIFTY_MOVE_PULL;
    } else {
        board->fiftyMovePull = 0;
    }

    // 8. File tables: a pawn on a file the enemy's rooks can use is weaker.
    fillPawnFileTables(board, 0, egIsolatedBase, 0, egHalfOpenExtra);

    // 9. Winning chances of a side with at most one pawn.
    const MaterialBalance balance{.whitePawns = h,
                                  .blackPawns = o,
                                  .pieces = u,
                                  .total = v,
                                  .whitePieceCount = pieceCountOf(board, 1),
                                  .blackPieceCount = pieceCountOf(board, -1),
                                  .whiteBishopColour = whiteBishopColour,
                                  .blackBishopColour = blackBishopColour};
    m = chargeLonePawnSides(board, m, balance, e, bishopValue);
    if (material > 0 && ((o == 1 && v <= 0 && u >= -e) || (h == 1 && v >= 0 && u <= e))) t.drawishLevel = 2;

    // 10. Opposite-coloured bishops.
    markOppositeBishops(board, balance, 3, 6);

    // 11. A bishop that does not control the rook pawn's promotion square.
    markWrongRookPawnBishop(board, balance);

    // 12.
    if (material > 0) {
        if ((std::abs(u) <= e && t.pawnFileSpread < 4 && std::abs(h - o) <= 1) || (h < 2 && o < 2))
            t.drawishLevel = t.drawishLevel > 1 ? t.drawishLevel : 1;
    }

    // 13. Bishop pair, paid through the pieces.
    m = payBishopPair(board, m, 46);

    // 14.
    board->kingRegionMap = nullptr;
    if (material > 0) {
        buildLineTables(board);
        buildXrayTables(board, ENDGAME_PHASE);
    }

    // 15. Pawn holes.
    if (t.pawnlessFiles <= 4 && material > 0 && !t.oppositeBishops) m = chargePawnHoles(t, m, 1);

    // 16. Square loop.
    int16_t* wK = tableOf(board, 1, KING);
    int16_t* wQ = tableOf(board, 1, QUEEN);
    int16_t* wP = tableOf(board, 1, PAWN);
    int16_t* bK = tableOf(board, -1, KING);
    int16_t* bQ = tableOf(board, -1, QUEEN);
    int16_t* bP = tableOf(board, -1, PAWN);
    const int32_t* rankTable = t.pawnRankTable;
    const bool pureEnding = material == 0;
    const int32_t escort = pureEnding ? 2 * egKingEscort : egKingEscort;
    // In a pure pawn ending the side to move decides the races of the passed pawns.
    const PassedSquareWeights passed{.covered = egPassedCovered,
                                     .centre = egPassedCentre,
                                     .blockedShare = 0,
                                     .frontShare = 36,
                                     .escort = escort,
                                     .stray = egKingStray,
                                     .raceSide = pureEnding ? side : 0};
    const PawnSupportWeights support{.centreConnected = false, .blockade = 2, .knight = 31, .bishop = 5};
    const int32_t advance = (currentOptions.pawnAdvancePct * ((material == 0 || t.oppositeBishops) ? 5 : 11)) / 100;

    for (int32_t s = 0; s < 120; ++s) {
        if (!onBoard(s)) continue;
        const int32_t x = fileOf(s), r = rankOf(s);

        // 1. King centralisation.
        addSquareValue(wK, s, egKingCentreWeight * KING_CENTRE[r][x]);
        addSquareValue(bK, s, egKingCentreWeight * KING_CENTRE[r + 2][x]);

        // 2. A pawn reaching the last rank is worth a queen there.
        if (r == 0) setSquareValue(bP, s, squareValue(bQ, s) + kindOf(board, -1, QUEEN)->value);
        if (r == 7) setSquareValue(wP, s, squareValue(wQ, s) + kindOf(board, 1, QUEEN)->value);

        // 3. Ranks 1..6.
        if (r >= 1 && r <= 6) {
            addPawnAdvanceTerms(board, s, advance, 1);
            addBishopColourTerms(board, s, whiteBishopColour, blackBishopColour, 4);
            addSecondRankRookTerms(board, s, 8);

            if (r >= fileRecord(t.whiteFiles, x).passFrom) addPassedSquareTerms(board, 1, s, rankTable[r], passed);
            if (r <= fileRecord(t.blackFiles, x).passFrom) addPassedSquareTerms(board, -1, s, rankTable[7 - r], passed);
        }

        // 4. Half-open extra.
        addHalfOpenTerms(board, s);

        // 5. Ranks 0..5: black's advanced pawns and outposts.
        if (r <= 5) addPawnSupportTerms(board, -1, s, support);

        // 6. Ranks 2..7, mirrored.
        if (r >= 2) addPawnSupportTerms(board, 1, s, support);

        // 7. Rook behind a passed pawn.
        if (t.pawnlessFiles >= 4) addRookBehindPassedPawns(board, s, 46);

        // 8. Knights on the edge.
        addKnightEdgeTerms(board, s, 43);

        // 9. Doubled pawns.
        if (pawnsOn(white, x) > 1) addSquareValue(wP, s, -12);
        if (pawnsOn(black, x) > 1) addSquareValue(bP, s, -12);

        // 10. Centre knights.
        if (t.pawnlessFiles < 3) addCentreKnightTerms(board, s, 13);
    }

    // 17. Kings drawn toward the pawns.
    if (h + o > 0 && material > 0) drawKingsTowardPawns(board, egKingValueWeight, egKingRankWeight);

    // 18. Pieces trapped behind safe pawns.
    penaliseTrappedPieces(board, 360);

    // 19.
    tempoValue.store(marginJitter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    // 20. Draw scaling.
    const bool fiftyPull = (*status & FIFTY_MOVE_PULL) != 0;
    if (t.drawishLevel != 0 || (fiftyPull && h <= 3 && o <= 3)) {
        m = scaleTowardDraw(board, m, fiftyPull, reversibleCount, 14, 34, 32);
    } else {
        const int32_t amount = 2 * kindOf(board, 1, KNIGHT)->valueEg - kindOf(board, 1, ROOK)->valueEg;
        if (u >= amount && t.pawnlessFiles < 4)
            m += 7;
        else if (u <= -amount && t.pawnlessFiles < 4)
            m -= 7;
    }

    // 21. Piece values.
    return addPieceValues(board, m);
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
