// The evaluation preparation: it analyses one position and leaves in its board everything the
// incremental evaluation of makeMove needs (kind values, piece-square tables, pawn data).
//
// Three files share this header:
//   prepare.cpp            prepareEval, the option-derived weights, the material limits, the pawn
//                          rank tables, preparePawnStructure, buildXrayTables, the table helpers
//                          and the terms both paths share (with their differences as arguments);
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

// ---- shared by the two paths (prepare.cpp) ------------------------------------------------
inline bool validSquare(int32_t s) { return s >= 0 && s < 128 && onBoard(s); }
// Whether a square's bit is in a set; a square off the board is in no set.
inline bool inSet(uint64_t set, int32_t s) { return validSquare(s) && ((set >> bitIndex(s)) & 1) != 0; }
// Penalty cells are indexed (colour + 1) * 8 + file.
inline int32_t penaltyCell(int32_t colour, int32_t file) { return (colour + 1) * 8 + file; }
// File records cover files -1..8.
inline PawnFileRecord& fileRecord(PawnFileRecord* files, int32_t file) { return files[file + 1]; }
inline const PawnFileRecord& fileRecord(const PawnFileRecord* files, int32_t file) { return files[file + 1]; }

// The square of a colour's king, NO_SQUARE when it is not on the board.
int32_t kingSquare(const SearchBoard* board, int32_t colour);
// The first piece of a type in a colour's list, or null. Pieces are found by kind, not by
// their default record: a promoted piece sits in a pawn record.
const PieceRecord* firstOfType(const SearchBoard* board, int32_t colour, int32_t type);
// The square colour ((file + rank) mod 2) of a colour's single bishop; -1 unless the colour
// has exactly one bishop.
int32_t singleBishopColour(const SearchBoard* board, int32_t colour);
int32_t pieceCountOf(const SearchBoard* board, int32_t colour);
// Whether every pawn of a colour stands on the given file.
bool allPawnsOnFile(const SearchBoard* board, int32_t colour, int32_t file);
// White's minus black's kind values of a type, at the values of this preparation.
int32_t valueBalance(const SearchBoard* board, int32_t type);
// The same for the knights, bishops, rooks and queens together.
int32_t pieceBalance(const SearchBoard* board);
// Files without a pawn of either colour.
int32_t countPawnlessFiles(const SearchBoard* board);

// What the draw rules read about the material: the pawn counts (h and o), the piece balance u
// and with the pawns v (white minus black), the piece counts and each colour's single-bishop
// square colour (-1 unless it has exactly one bishop).
struct MaterialBalance {
    int32_t whitePawns, blackPawns;
    int32_t pieces, total;
    int32_t whitePieceCount, blackPieceCount;
    int32_t whiteBishopColour, blackBishopColour;
};

// The functions below that take the score m return it with their terms added.
// The penalty cells of the pawn files: `extra` is added where the enemy has no pawn on the file
// and a rook that can use it.
void fillPawnFileTables(SearchBoard* board, int32_t halfOpen, int32_t isolated, int32_t doubledIsolated,
                        int32_t extra);
// A colour with at most one pawn and not much more than a bishop in hand wins less often; `e`
// is the bishop-knight margin, `bishop` the bishop value that bounds the pieces.
int32_t chargeLonePawnSides(SearchBoard* board, int32_t m, const MaterialBalance& b, int32_t e, int32_t bishop);
// Opposite-coloured single bishops and no knights: drawish unless a colour with more than its
// bishop has more than `pawnLimit` pawns or the pawn counts differ by two; a pawn spread wider
// than `spreadLimit` (bishops alone) or 2 leaves only the lower level.
void markOppositeBishops(SearchBoard* board, const MaterialBalance& b, int32_t pawnLimit, int32_t spreadLimit);
// A lone bishop that does not control its rook pawns' promotion square cannot win.
void markWrongRookPawnBishop(SearchBoard* board, const MaterialBalance& b);
// The bishop pair, paid through the pieces.
int32_t payBishopPair(SearchBoard* board, int32_t m, int32_t pair);
// Squares in front of a colour's pawns that the enemy pawns attack and no own pawn can reach.
int32_t chargePawnHoles(const PreparedTables& t, int32_t m, int32_t weight);
// Each pawn draws the kings to its neighbour squares: the enemy king by the pawn's value
// (valueWeight / 64), the own king by its rank when it is passed.
void drawKingsTowardPawns(SearchBoard* board, int32_t valueWeight, int32_t rankWeight);
// Bishops, knights and rooks shut in behind safe pawns.
void penaliseTrappedPieces(SearchBoard* board, int32_t penalty);
// Draw scaling of every prepared value and of m by a factor out of 64: with the fifty-move
// pull (rate x (100 - reversible plies) + 150) / 100, the rate `oppositeRate` with opposite
// bishops, else `plainRate`; a drawish level caps it at 14 (level 2) or at `drawishCap`.
int32_t scaleTowardDraw(SearchBoard* board, int32_t m, bool fiftyPull, int32_t reversibleCount, int32_t oppositeRate,
                        int32_t plainRate, int32_t drawishCap);
// The pieces' values (table entry, kind value, open file, isolated pawn); returns m with them.
int32_t addPieceValues(SearchBoard* board, int32_t m);
// The knight, rook, bishop and queen entries from the rows of line values and knight targets:
// a knight square receives the targets a knight there attacks, a square on a line the running
// sums of the line values before it, up to and including the nearest safe pawn. With
// `dampedLines` the sum passing an occupied square of the colour's blocker set is damped to
// 49/64 before that square's own value is added.
void addMobilitySums(SearchBoard* board, bool dampedLines);

// ---- per-square terms of the two paths ------------------------------------------------------
// Inline: both square loops run them for every square of every preparation.

// What the passed-square terms of the two paths differ in.
struct PassedSquareWeights {
    int32_t covered;       // bonus on a square the own pawns can cover
    int32_t centre;        // penalty on the centre files
    int32_t blockedShare;  // rank value x share / 64 off where enemy pawns stand on the file (or
                           // beside a rook file); 0 for none
    int32_t frontShare;    // b, the front square's worth: rank value x share / 64
    int32_t escort;        // the own king on the squares in front of the pawn
    int32_t stray;         // the enemy king outside the pawn's square or well behind it
    int32_t raceSide;      // the side to move where it decides the race (pure pawn endings), else 0
};
// The passed-square terms of the kings for a pawn of the colour on s (see addPassedSquareTerms).
void addPawnKingTerms(SearchBoard* board, int32_t colour, int32_t s, int32_t b, int32_t escort, int32_t stray,
                      int32_t raceSide);
// The terms of a square from which a pawn of the colour is passed, `rankValue` its passed value:
// the pawn's own value there, the passed-square flag, and with an own pawn on the square the
// king terms and the enemy knight and bishop on the square in front; otherwise an enemy pawn,
// knight or bishop in front costs the square b.
inline void addPassedSquareTerms(SearchBoard* board, int32_t colour, int32_t s, int32_t rankValue,
                                 const PassedSquareWeights& w) {
    const PreparedTables& t = board->preparedTables;
    const SideRecord* enemy = sideRecordOf(board, -colour);
    int16_t* pawns = tableOf(board, colour, PAWN);
    const int32_t x = fileOf(s);
    const int32_t rank = colour > 0 ? rankOf(s) : 7 - rankOf(s);  // from the colour's side
    addSquareValue(pawns, s, rankValue);
    if (rank >= 3) sideRecordOf(board, colour)->passedSquareFlags[s] |= PASSED_SQUARE;
    if (inSet(colour > 0 ? t.whiteCovered : t.blackCovered, s)) addSquareValue(pawns, s, w.covered);
    if (x >= 2 && x <= 5) addSquareValue(pawns, s, -w.centre);
    if (w.blockedShare != 0 && (pawnsOn(enemy, x) != 0 || (x == 0 && pawnsOn(enemy, 1) != 0) ||
                                (x == 7 && pawnsOn(enemy, 6) != 0)))
        addSquareValue(pawns, s, -((rankValue * w.blockedShare + 32) >> 6));
    const int32_t b = (rankValue * w.frontShare + 32) >> 6;
    const int32_t front = s + 16 * colour;
    const PieceRecord* here = cellAt(board, s);
    if (here->type == PAWN && here->colour == colour) {
        addPawnKingTerms(board, colour, s, b, w.escort, w.stray, w.raceSide);
        addSquareValue(tableOf(board, -colour, KNIGHT), front, b);
        addSquareValue(tableOf(board, -colour, BISHOP), front, b);
    } else {
        // An enemy pawn, knight or bishop (codes 3..5 black, 7..9 white) in front.
        const PieceRecord* ahead = cellAt(board, front);
        if (colour > 0 ? ahead->colour < 0 && ahead->code > 2 : ahead->colour > 0 && ahead->code < 10)
            addSquareValue(pawns, s, -b);
    }
}

// A pawn's advance (advance / 4 for each rank past its second) and, unless the position is
// drawish, its contact with the enemy pawns' control of the square in front.
inline void addPawnAdvanceTerms(SearchBoard* board, int32_t s, int32_t advance, int32_t contact) {
    const PreparedTables& t = board->preparedTables;
    const int32_t r = rankOf(s);
    int16_t* wP = tableOf(board, 1, PAWN);
    int16_t* bP = tableOf(board, -1, PAWN);
    if (r >= 2) addSquareValue(wP, s, ((r - 1) * advance) >> 2);
    if (r <= 5) addSquareValue(bP, s, ((6 - r) * advance) >> 2);
    if (t.drawishLevel == 0) {
        if (inSet(t.blackPawnControl, s + 16)) addSquareValue(wP, s, contact);
        if (inSet(t.whitePawnControl, s - 16)) addSquareValue(bP, s, contact);
    }
}

// A rook on the enemy's second rank while the enemy king stands on its back rank.
inline void addSecondRankRookTerms(SearchBoard* board, int32_t s, int32_t bonus) {
    const int32_t r = rankOf(s);
    if (r == 1) {
        const int32_t whiteKing = kingSquare(board, 1);
        if (whiteKing != NO_SQUARE && rankOf(whiteKing) == 0) addSquareValue(tableOf(board, -1, ROOK), s, bonus);
    }
    if (r == 6) {
        const int32_t blackKing = kingSquare(board, -1);
        if (blackKing != NO_SQUARE && rankOf(blackKing) == 7) addSquareValue(tableOf(board, 1, ROOK), s, bonus);
    }
}

// A colour's single bishop and the pawns on its square colour (files b..g): an own pawn there
// loses `weight`, an enemy pawn gains 1; on the other square colour the reverse.
inline void addBishopColourTerms(SearchBoard* board, int32_t s, int32_t whiteBishopColour, int32_t blackBishopColour,
                                 int32_t weight) {
    const int32_t x = fileOf(s), r = rankOf(s);
    if (x < 1 || x > 6) return;
    int16_t* wP = tableOf(board, 1, PAWN);
    int16_t* bP = tableOf(board, -1, PAWN);
    const int32_t cs = (x + r) & 1;
    if (whiteBishopColour >= 0) {
        bool same = cs == whiteBishopColour;
        addSquareValue(wP, s, same ? -weight : weight);
        addSquareValue(bP, s, same ? 1 : -1);
    }
    if (blackBishopColour >= 0) {
        bool same = cs == blackBishopColour;
        addSquareValue(bP, s, same ? -weight : weight);
        addSquareValue(wP, s, same ? 1 : -1);
    }
}

// The half-open penalty of a pawn on s that a neighbour file's pawn could guard, unless the
// square is covered.
inline void addHalfOpenTerms(SearchBoard* board, int32_t s) {
    const PreparedTables& t = board->preparedTables;
    const SideRecord* white = &board->white;
    const SideRecord* black = &board->black;
    const int32_t x = fileOf(s);
    if (!inSet(t.whiteCovered, s) && (pawnsOn(white, x - 1) != 0 || pawnsOn(white, x + 1) != 0))
        addSquareValue(tableOf(board, 1, PAWN), s, -t.halfOpenPenalty[penaltyCell(1, x)]);
    if (!inSet(t.blackCovered, s) && (pawnsOn(black, x - 1) != 0 || pawnsOn(black, x + 1) != 0))
        addSquareValue(tableOf(board, -1, PAWN), s, -t.halfOpenPenalty[penaltyCell(-1, x)]);
}

// What the pawn-support terms of the two paths differ in.
struct PawnSupportWeights {
    bool centreConnected;  // a pawn on the centre files takes the high connected bonus early
    int32_t blockade;      // an enemy knight or bishop in front of a pawn that no own pawn can guard
    int32_t knight;        // a knight on an outpost the colour's pawns guard and the enemy's cannot reach
    int32_t bishop;        // likewise a bishop, in the centre or where no safe own pawn blocks its diagonal
};
// The terms of the pawns of a colour around s (from the colour's side on rank 2 or higher): a
// pawn on s far advanced strengthens its neighbours, an enemy piece blockading an unguardable
// pawn in front of s, and the colour's outposts.
inline void addPawnSupportTerms(SearchBoard* board, int32_t colour, int32_t s, const PawnSupportWeights& w) {
    const PreparedTables& t = board->preparedTables;
    const int32_t x = fileOf(s);
    const int32_t rank = colour > 0 ? rankOf(s) : 7 - rankOf(s);  // from the colour's side
    const bool centreFile = x == 3 || x == 4;
    const PieceRecord* here = cellAt(board, s);
    if (here->type == PAWN && here->colour == colour && rank >= 4 && x >= 1 && x <= 6) {
        int32_t bonus = rank >= 5 || (w.centreConnected && centreFile) ? 32 : 16;
        addSquareValue(tableOf(board, colour, PAWN), s - 1, bonus);
        addSquareValue(tableOf(board, colour, PAWN), s + 1, bonus);
    }
    const PieceRecord* pawn = cellAt(board, s - 16 * colour);
    const uint64_t reach = colour > 0 ? t.whitePawnReach : t.blackPawnReach;
    if (pawn->type == PAWN && pawn->colour == colour && !inSet(reach, s) && x >= 1 && x <= 6) {
        addSquareValue(tableOf(board, -colour, KNIGHT), s, w.blockade);
        addSquareValue(tableOf(board, -colour, BISHOP), s, w.blockade);
    }
    const uint64_t enemyReach = colour > 0 ? t.blackPawnReach : t.whitePawnReach;
    const uint64_t attacks = colour > 0 ? t.whitePawnAttacks : t.blackPawnAttacks;
    const uint64_t safe = colour > 0 ? t.safeWhitePawns : t.safeBlackPawns;
    if (!inSet(enemyReach, s) && inSet(attacks, s)) {
        if (rank >= 3) addSquareValue(tableOf(board, colour, KNIGHT), s, w.knight);
        // The squares behind on the diagonals toward the centre.
        if (centreFile || (x <= 2 && !inSet(safe, s - 16 * colour + 1)) ||
            (x >= 5 && !inSet(safe, s - 16 * colour - 1)))
            addSquareValue(tableOf(board, colour, BISHOP), s, w.bishop);
    }
}

// A rook behind a passed pawn of its colour.
inline void addRookBehindPassedPawns(SearchBoard* board, int32_t s, int32_t bonus) {
    PreparedTables& t = board->preparedTables;
    const int32_t x = fileOf(s), r = rankOf(s);
    const PawnFileRecord& wf = fileRecord(t.whiteFiles, x);
    if (wf.rear < 7 && wf.rear >= wf.passFrom && r < wf.rear) addSquareValue(tableOf(board, 1, ROOK), s, bonus);
    const PawnFileRecord& bf = fileRecord(t.blackFiles, x);
    if (bf.rear > 0 && bf.rear <= bf.passFrom && r > bf.rear) addSquareValue(tableOf(board, -1, ROOK), s, bonus);
}

// Knights on the edge ranks and edge files (twice in the corners).
inline void addKnightEdgeTerms(SearchBoard* board, int32_t s, int32_t penalty) {
    const int32_t x = fileOf(s), r = rankOf(s);
    int16_t* wN = tableOf(board, 1, KNIGHT);
    int16_t* bN = tableOf(board, -1, KNIGHT);
    if (r == 0 || r == 7) {
        addSquareValue(wN, s, -penalty);
        addSquareValue(bN, s, -penalty);
    }
    if (x == 0 || x == 7) {
        addSquareValue(wN, s, -penalty);
        addSquareValue(bN, s, -penalty);
    }
}

// Knights on the centre squares (c..f on ranks 4 and 5, d and e on ranks 3 and 6).
inline void addCentreKnightTerms(SearchBoard* board, int32_t s, int32_t bonus) {
    const int32_t x = fileOf(s), r = rankOf(s);
    bool centre = ((r == 2 || r == 5) && (x == 3 || x == 4)) || ((r == 3 || r == 4) && x >= 2 && x <= 5);
    if (centre) {
        addSquareValue(tableOf(board, 1, KNIGHT), s, bonus);
        addSquareValue(tableOf(board, -1, KNIGHT), s, bonus);
    }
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
