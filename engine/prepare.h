// The evaluation preparation: it analyses one position and leaves in its board everything the
// incremental evaluation of makeMove needs (kind values, piece-square tables, pawn data).
//
// Three files share this header:
//   prepare.cpp            prepareEval, the option-derived weights, the material limits, the pawn
//                          rank tables, preparePawnStructure, buildXrayTables, the table helpers;
//   prepare_endgame.cpp    prepareEndgame, buildLineTables, detectDrawnPawnEndings;
//   prepare_middlegame.cpp prepareMiddlegame, buildKingSafetyTables.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/position.h"

// ---- globals every preparation writes (prepare.cpp) --------------------------------------
// Every thread's preparation writes these; relaxed atomics keep the writes race-free.
extern std::atomic<int32_t> tempoValue;
extern std::atomic<int32_t> futilityMargin;

// marginJitter comes from the think driver (engine/think.h), the saved-evaluation records that
// a rescale frees from move search (engine/search.h).

// ---- material limits, derived at every rescale (prepare.cpp) ------------------------------
extern int32_t endgameMaterialLimit;  // bishop + queen (966)
extern int32_t highMaterialLimit;     // 2 queens + 4 bishops + 1 (2433)
extern int32_t heavyMaterialLimit;    // queen + rook + bishop (1319)
extern int32_t minorRookMaterial;     // 2 x (bishop + rook) (1206)

// ---- middlegame weights, derived at every rescale (prepare.cpp); defaults in brackets -------
extern int32_t mgLineHigh;             // (5)
extern int32_t mgLineLow;              // (2)
extern int32_t mgLineMid;              // (3)
extern int32_t mgPawnStorm;            // (9)
extern int32_t mgKingTropism;          // (8)
extern int32_t mgShelterPenalty;       // (8)
extern int32_t mgShelterBonus;         // (6)
extern int32_t mgCastlingPenaltyLow;   // (4)
extern int32_t mgCastlingPenaltyHigh;  // (50)
extern int32_t mgKingCornerWeight;     // (6)
extern int32_t mgIsolated;             // (6)
extern int32_t mgHalfOpen;             // (2)
extern int32_t mgDoubledIsolated;      // (4)
extern int32_t mgRookFileExtra;        // (7)
extern int32_t mgPawnTarget;           // (7)
extern int32_t mgKingCentreWeight;     // (5)
extern int32_t mgActiveKingWeight;     // (8)
extern int32_t mgKingRankWeight;       // (9)
extern int32_t mgKingValueWeight;      // (9)
extern int32_t mgKingStray;            // (14)
extern int32_t mgKingEscort;           // (23)
extern int32_t mgPassedCentre;         // (16)
extern int32_t mgPassedCovered;        // (1)

// ---- endgame weights (prepare.cpp; scaleEndgameWeights, run at every rescale) -----------
extern int32_t egKingCentreWeight;  // (12)
extern int32_t egIsolatedBase;      // (4)
extern int32_t egHalfOpenExtra;     // (7)
extern int32_t egKingEscort;        // (3)
extern int32_t egKingStray;         // (8)
extern int32_t egPassedCentre;      // (18)
extern int32_t egPassedCovered;     // (5)
extern int32_t egKingValueWeight;   // (12)
extern int32_t egKingRankWeight;    // (7)
extern int32_t egPawnTarget;        // (23)

// ---- passed-pawn tables by rank 0..7 (prepare.cpp) -----------------------------------------
extern int32_t mgRankTable[8];        // no queen on the board {0,3,3,16,47,98,153,0}
extern int32_t mgRankTableQueens[8];  // some queen on the board {0,4,4,4,31,103,156,0}
extern int32_t egRankTable[8];        // endgame path {0,8,8,33,82,87,135,0}

// ---- shared preparation (prepare.cpp) --------------------------------------------------------
constexpr int32_t ENDGAME_PHASE = 0;
constexpr int32_t MIDDLEGAME_PHASE = 1;

// Prepares the node's board for its position and sets its score; rescale != 0 first derives
// the kind values and weights from currentOptions and frees every saved record.
void prepareEval(TreeNode* node, int32_t rescale);
// Derives the kind values, the material limits and every weight from currentOptions.
void rescaleWeights(SearchBoard* board);
void scaleEndgameWeights();
void preparePawnStructure(SearchBoard* board, int32_t phase);
void buildXrayTables(SearchBoard* board, int32_t phase);

// Every write into a piece-square table goes through these: an index outside 0..119 (a term
// aimed past the edge of the board) is ignored.
inline void addSquareValue(int16_t* table, int32_t index, int32_t amount) {
    if (index >= 0 && index < 120) table[index] = static_cast<int16_t>(table[index] + amount);
}
inline void setSquareValue(int16_t* table, int32_t index, int32_t amount) {
    if (index >= 0 && index < 120) table[index] = static_cast<int16_t>(amount);
}
// Reads 0 outside 0..119.
inline int32_t squareValue(const int16_t* table, int32_t index) {
    return index >= 0 && index < 120 ? table[index] : 0;
}

// The board's kind of a colour (1 white, -1 black) and type (PAWN..KING); white codes equal
// the type, black codes are 12 - type.
inline PieceKind* kindOf(SearchBoard* board, int32_t colour, int32_t type) {
    return &board->kinds[colour > 0 ? type : KING - type];
}
inline int16_t* tableOf(SearchBoard* board, int32_t colour, int32_t type) {
    return kindOf(board, colour, type)->squareTable;
}
inline int32_t countOf(const SearchBoard* board, int32_t colour, int32_t type) {
    return board->kinds[colour > 0 ? type : KING - type].count;
}

// ---- the two paths ------------------------------------------------------------------------
// prepare_endgame.cpp: static score from white's view.
int32_t prepareEndgame(SearchBoard* board, int32_t* status, int32_t reversibleCount, int32_t side);
void buildLineTables(SearchBoard* board);
// Sets WHITE_CANNOT_WIN / BLACK_CANNOT_WIN on drawn endings with a single pawn.
void detectDrawnPawnEndings(TreeNode* node);

// prepare_middlegame.cpp: static score from white's view.
int32_t prepareMiddlegame(SearchBoard* board, int32_t* status, int32_t reversibleCount);
void buildKingSafetyTables(SearchBoard* board);
// The king-region maps of the middlegame path (prepare_middlegame.cpp defines them): with a
// queen on the board the squares near each corner map to b1/g1/b8/g8, otherwise to themselves.
extern const uint8_t* const regionMapQueens;
extern const uint8_t* const regionMapPlain;
