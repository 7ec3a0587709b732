// The shared evaluation preparation: option-derived weights, pawn structure, x-ray terms, the
// entry prepareEval, and the symmetry oracles (colour mirror, file mirror, make/unmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/options.h"
#include "engine/prepare.h"
#include "engine/search.h"
#include "engine/think.h"
#include "tests/support/test_support.h"

// ---- stand-ins for parts that other files provide --------------------------------------------
// Weak, so the real definitions win once they are linked in.
__attribute__((weak)) SpRecord spRecords[MAX_SP];
// Tests set this before a preparation: with jitter j, FutilityMarginAndContempt expects tempoValue
// to come out as j + 1 while futilityMargin stays at -9.
__attribute__((weak)) std::atomic<int32_t> marginJitter{0};

namespace {

// Converts an algebraic name to a 16-wide square index, file plus 16 times rank; "d5" gives 3 + 16
// * 4 = 67. Squares of this form are the indices used for the 128-cell and 120-entry tables below.
int32_t sq(const char* name) { return (name[0] - 'a') + 16 * (name[1] - '1'); }
// Turns the 16-wide square into a bit through the engine's bitIndex, so expected sets are built in
// the engine's own bitboard layout.
uint64_t bit(const char* name) { return uint64_t{1} << bitIndex(sq(name)); }
// ORs the bits of every listed square; an empty list gives 0.
uint64_t bits(std::initializer_list<const char*> names) {
    uint64_t b = 0;
    for (const char* n : names) b |= bit(n);
    return b;
}

// ---- FEN mirrors -----------------------------------------------------------------------------

std::vector<std::string> splitFields(const std::string& fen) {
    // Whitespace-separated fields in FEN order; any fields past the fourth (clock counters) are
    // kept here but never copied by the mirrors.
    std::istringstream in(fen);
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    while (f.size() < 4) f.push_back("-");
    // Padding to four fields lets the mirrors index side, castling and en passant without checks;
    // a board-only FEN gets "-" for each missing field.
    return f;
}

// Splits the board field on '/', rank 8 first as FEN writes it.
std::vector<std::string> splitRanks(const std::string& field) {
    std::vector<std::string> ranks;
    std::string cur;
    for (char c : field) {
        if (c == '/') {
            ranks.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last rank has no trailing '/', so it is pushed after the loop; an empty field yields one
    // empty rank.
    ranks.push_back(cur);
    return ranks;
}

// The cast to unsigned char keeps isupper defined for negative char values; digits and '/' pass
// through toupper unchanged.
char swapCase(char c) { return std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c); }

// Colours swapped: ranks flipped, piece letters and castling letters change case, the other side
// moves, an en-passant square moves to the mirrored rank.
std::string mirrorColours(const std::string& fen) {
    // Only the first four fields are rebuilt, so the move counters are dropped, as MirrorHelpers
    // shows with "0 1".
    auto f = splitFields(fen);
    auto ranks = splitRanks(f[0]);
    std::string board;
    // Walks the ranks backwards (the i-- > 0 form avoids underflow of the unsigned index), so the
    // old rank 1 is written first and becomes rank 8.
    for (size_t i = ranks.size(); i-- > 0;) {
        std::string r = ranks[i];
        for (char& c : r) c = swapCase(c);
        board += r;
        if (i != 0) board += '/';
    }
    // Any side letter other than w or W is treated as black and becomes "w".
    std::string side = (f[1] == "w" || f[1] == "W") ? "b" : "w";
    std::string castling = f[2];
    if (castling != "-") {
        // Case is swapped in place, keeping the order of the letters: "KQq" becomes "kqQ".
        for (char& c : castling) c = swapCase(c);
    }
    std::string ep = f[3];
    // Maps the rank digit d to 9 - d: e3 becomes e6.
    if (ep != "-") ep[1] = static_cast<char>('1' + ('8' - ep[1]));
    return board + " " + side + " " + castling + " " + ep;
}

// Files swapped a <-> h; castling rights dropped (they have no mirror).
std::string mirrorFiles(const std::string& fen) {
    // Same field handling as mirrorColours; the side to move is kept.
    auto f = splitFields(fen);
    auto ranks = splitRanks(f[0]);
    std::string board;
    for (size_t i = 0; i < ranks.size(); ++i) {
        // Reversing the characters of a rank reverses its files; a digit counts a run of empty
        // squares, so it stays valid in reverse as long as each run is one character, which FEN
        // guarantees for eight files.
        board += std::string(ranks[i].rbegin(), ranks[i].rend());
        if (i + 1 != ranks.size()) board += '/';
    }
    std::string ep = f[3];
    // Maps file letter x to 'a' + 'h' - x: e3 becomes d3.
    if (ep != "-") ep[0] = static_cast<char>('a' + ('h' - ep[0]));
    // Castling is written as "-" whatever the input had.
    return board + " " + f[1] + " - " + ep;
}

// Reversing the byte order reverses the ranks when each byte holds one rank, the same layout
// flipFiles assumes.
uint64_t flipRanks(uint64_t b) { return __builtin_bswap64(b); }
// Mirrors files within each rank bit by bit: bit i keeps its rank (i & ~7) and takes file 7 - (i &
// 7), so a1 (bit 0) goes to bit 7.
uint64_t flipFiles(uint64_t b) {
    uint64_t r = 0;
    for (int32_t i = 0; i < 64; ++i)
        if (b & (uint64_t{1} << i)) r |= uint64_t{1} << ((i & ~7) | (7 - (i & 7)));
    return r;
}

// ---- set-up ----------------------------------------------------------------------------------

SearchBoard secondBoard;

// A board plus its root node; two Positions on mainBoard and secondBoard let a test prepare a
// position and its mirror side by side.
struct Position {
    SearchBoard* board;
    TreeNode node;
    explicit Position(SearchBoard* b = &mainBoard) : board(b) {}
    // Parses the FEN into the node and the board; the tests assert on the result before any
    // preparation.
    bool set(const std::string& fen) { return setupFen(&node, board, fen.c_str()); }
    // The tables the shared steps write into live on the board, so two Positions on one board
    // would overwrite each other.
    PreparedTables& tables() { return board->preparedTables; }
};

// Counts files on which neither colour has a pawn.
int32_t pawnlessFileCount(const SearchBoard* b) {
    int32_t n = 0;
    for (int32_t f = 0; f < 8; ++f) n += pawnsOn(&b->white, f) == 0 && pawnsOn(&b->black, f) == 0;
    return n;
}

// What both paths do before the shared steps, then the shared steps alone.
void prepareShared(Position& p, int32_t phase) {
    // The steps below copy the setup that comes before the shared steps, so their output can be
    // compared with the tables prepareEval builds.
    PreparedTables& t = p.tables();
    // Zeroing first makes every cell that the steps leave untouched read 0, which
    // expectOnlyEntries and the all-zero checks depend on.
    std::memset(&t, 0, sizeof t);
    t.occupancy = p.node.occupied;
    t.pawnlessFiles = pawnlessFileCount(p.board);
    // Counts kind QUEEN for colour 1 and colour -1 on the board; any queen selects the queens
    // table outside the endgame.
    bool queen = countOf(p.board, 1, QUEEN) + countOf(p.board, -1, QUEEN) > 0;
    // Endgame phase always takes egRankTable; otherwise mgRankTableQueens when a queen is on, else
    // mgRankTable.
    t.pawnRankTable = phase == ENDGAME_PHASE ? egRankTable : (queen ? mgRankTableQueens : mgRankTable);
    // Fills the pawn file records, pawn sets and per-side pawnSquareBonus cells for the given
    // phase.
    preparePawnStructure(p.board, phase);
    // Writes the pin and line terms into squareTables; OpenFileBonus-style tests leave these
    // alone, the Xray tests read them.
    buildXrayTables(p.board, phase);
}

// As the think driver prepares its root: the side to move is the root side, weights rescaled.
void prepareRoot(Position& p) {
    // Contempt and the fifty-move pull are counted for rootSide, so it has to match the node
    // before prepareEval runs.
    rootSide = p.node.side;
    p.node.parent = nullptr;
    // Sets the node's mated score to -9998.
    p.node.matedScore = -9998;
    // Clears any earlier pull flag, so FIFTY_MOVE_PULL afterwards reflects this preparation only,
    // and sets both full-capture flags.
    p.node.status = (p.node.status & ~FIFTY_MOVE_PULL) | WHITE_FULL_CAPTURE | BLACK_FULL_CAPTURE;
    resetMoveList(&p.node);
    // The second argument 1 is the rescaling form: RescaleFreesTheSavedRecords shows it freeing
    // every saved record, while 0 leaves them.
    prepareEval(&p.node, 1);
}

// Saves the options on construction and restores them on scope exit, then rescales mainBoard so
// later tests see weights derived from the restored options.
struct OptionsGuard {
    EngineOptions saved = currentOptions;
    ~OptionsGuard() {
        currentOptions = saved;
        rescaleWeights(&mainBoard);
    }
};


// ---- weights -----------------------------------------------------------------------------------

struct Weight {
    const char* name;
    int32_t* value;
    int32_t base;  // at the default options
};

// Each entry points at the live global or board field, so reading *value after rescaleWeights
// shows the current scaled weight next to its default base.
std::vector<Weight> allWeights() {
    std::vector<Weight> w = {
        {"mgLineHigh", &mgLineHigh, 5},
        {"mgLineLow", &mgLineLow, 2},
        {"mgLineMid", &mgLineMid, 3},
        {"mgPawnStorm", &mgPawnStorm, 9},
        {"mgKingTropism", &mgKingTropism, 8},
        {"mgShelterPenalty", &mgShelterPenalty, 8},
        {"mgShelterBonus", &mgShelterBonus, 6},
        {"mgCastlingPenaltyLow", &mgCastlingPenaltyLow, 4},
        {"mgCastlingPenaltyHigh", &mgCastlingPenaltyHigh, 50},
        {"mgKingCornerWeight", &mgKingCornerWeight, 6},
        {"mgIsolated", &mgIsolated, 6},
        {"mgHalfOpen", &mgHalfOpen, 2},
        {"mgDoubledIsolated", &mgDoubledIsolated, 4},
        {"mgRookFileExtra", &mgRookFileExtra, 7},
        {"mgPawnTarget", &mgPawnTarget, 7},
        {"mgKingCentreWeight", &mgKingCentreWeight, 5},
        {"mgActiveKingWeight", &mgActiveKingWeight, 8},
        {"mgKingRankWeight", &mgKingRankWeight, 9},
        {"mgKingValueWeight", &mgKingValueWeight, 9},
        {"mgKingStray", &mgKingStray, 14},
        {"mgKingEscort", &mgKingEscort, 23},
        {"mgPassedCentre", &mgPassedCentre, 16},
        {"mgPassedCovered", &mgPassedCovered, 1},
        {"egKingCentreWeight", &egKingCentreWeight, 12},
        {"egIsolatedBase", &egIsolatedBase, 4},
        {"egHalfOpenExtra", &egHalfOpenExtra, 7},
        {"egKingEscort", &egKingEscort, 3},
        {"egKingStray", &egKingStray, 8},
        {"egPassedCentre", &egPassedCentre, 18},
        {"egPassedCovered", &egPassedCovered, 5},
        {"egKingValueWeight", &egKingValueWeight, 12},
        {"egKingRankWeight", &egKingRankWeight, 7},
        {"egPawnTarget", &egPawnTarget, 23},
    };
    // Base values of the three pawn rank tables; entries 0 and 7 are 0.
    const int32_t plain[8] = {0, 3, 3, 16, 47, 98, 153, 0};
    const int32_t queens[8] = {0, 4, 4, 4, 31, 103, 156, 0};
    const int32_t eg[8] = {0, 8, 8, 33, 82, 87, 135, 0};
    // All eight entries of one table share its name, so a percentage that lists the table scales
    // every rank of it.
    static const char* const names[3] = {"mgRankTable", "mgRankTableQueens", "egRankTable"};
    for (int32_t r = 0; r < 8; ++r) {
        w.push_back({names[0], &mgRankTable[r], plain[r]});
        w.push_back({names[1], &mgRankTableQueens[r], queens[r]});
        w.push_back({names[2], &egRankTable[r], eg[r]});
    }
    // Kind values of the main board, white and black alike.
    static const char* const kindNames[13] = {"k", "q", "r", "b", "n", "p", "", "P", "N", "B", "R", "Q", "K"};
    // Kind codes run from black king (0) to white king (12) with the empty code in the middle, so
    // code and 12 - code are the same piece in the two colours and carry equal values.
    const int32_t mg[13] = {14000, 716, 353, 250, 232, 54, 0, 54, 232, 250, 353, 716, 14000};
    const int32_t egv[13] = {14000, 989, 511, 317, 306, 82, 0, 82, 306, 317, 511, 989, 14000};
    for (int32_t code = 0; code < 13; ++code) {
        // The empty kind has no value to check.
        if (code == EMPTY_CODE) continue;
        // Two entries per kind under one name, middlegame then endgame value.
        w.push_back({kindNames[code], &mainBoard.kinds[code].valueMg, mg[code]});
        w.push_back({kindNames[code], &mainBoard.kinds[code].valueEg, egv[code]});
    }
    return w;
}

// At the default options every weight equals its base and the four material limits take their
// fixed values.
TEST(Weights, DefaultOptionsGiveTheBaseValues) {
    initCoreOnce();
    OptionsGuard guard;
    currentOptions = defaultOptions;
    rescaleWeights(&mainBoard);
    for (const Weight& w : allWeights()) EXPECT_EQ(*w.value, w.base) << w.name;
    // 966 is bishop plus queen at middlegame values, 250 + 716, the boundary
    // PathChoiceAtTheMaterialLimit tests.
    EXPECT_EQ(endgameMaterialLimit, 966);
    EXPECT_EQ(highMaterialLimit, 2433);
    EXPECT_EQ(heavyMaterialLimit, 1319);
    EXPECT_EQ(minorRookMaterial, 1206);
}

// At 50% both pawn kinds (codes 5 and 7) halve: 54 / 2 = 27 middlegame and 82 / 2 = 41 endgame.
TEST(Weights, HalfPawnValueLeavesThePieces) {
    initCoreOnce();
    OptionsGuard guard;
    currentOptions = defaultOptions;
    currentOptions.pawnValuePct = 50;
    rescaleWeights(&mainBoard);
    for (int32_t code : {5, 7}) {
        EXPECT_EQ(mainBoard.kinds[code].valueMg, 27);
        EXPECT_EQ(mainBoard.kinds[code].valueEg, 41);
    }
    // Knights and queens keep their values and the endgame limit stays 966: pawnValuePct touches
    // neither.
    EXPECT_EQ(mainBoard.kinds[8].valueMg, 232);
    EXPECT_EQ(mainBoard.kinds[1].valueEg, 989);
    EXPECT_EQ(endgameMaterialLimit, 966);
}

// Each percentage scales exactly its own terms: 0 removes them, 200 doubles them (every base
// value times 200 / 100 is exact), 100 gives the base values, and nothing else moves.
TEST(Weights, EachPercentageScalesOnlyItsTerms) {
    initCoreOnce();
    OptionsGuard guard;
    struct Case {
        // A pointer to member lets one loop set whichever option the case names.
        int32_t EngineOptions::*field;
        std::vector<std::string> terms;  // weight names (or kind letters) that the field scales
    };
    const std::vector<Case> cases = {
        {&EngineOptions::pawnValuePct, {"p", "P"}},
        {&EngineOptions::pieceValuePct, {"n", "b", "r", "q", "N", "B", "R", "Q"}},
        {&EngineOptions::kingSafetyPct,
         {"mgPawnStorm", "mgKingTropism", "mgShelterPenalty", "mgShelterBonus", "mgCastlingPenaltyLow",
          "mgCastlingPenaltyHigh", "mgKingCornerWeight"}},
        {&EngineOptions::fiftyPullPct, {}},
        {&EngineOptions::pawnAdvancePct, {}},
        {&EngineOptions::mobilityPct, {"mgLineHigh", "mgLineLow", "mgLineMid"}},
        {&EngineOptions::pawnWeaknessPct,
         {"mgIsolated", "mgHalfOpen", "mgDoubledIsolated", "mgRookFileExtra", "mgPawnTarget", "egIsolatedBase",
          "egHalfOpenExtra", "egPawnTarget"}},
        {&EngineOptions::kingActivityPct,
         {"mgKingCentreWeight", "mgActiveKingWeight", "mgKingRankWeight", "mgKingValueWeight", "mgKingStray",
          "mgKingEscort", "egKingCentreWeight", "egKingEscort", "egKingStray", "egKingValueWeight",
          "egKingRankWeight"}},
        {&EngineOptions::passedPawnPct,
         {"mgPassedCentre", "mgPassedCovered", "egPassedCentre", "egPassedCovered", "mgRankTable",
          "mgRankTableQueens", "egRankTable"}},
    };
    for (const Case& c : cases) {
        // Each option is tried at 0, 100 and 200 with all other options at their defaults.
        for (int32_t pct : {0, 100, 200}) {
            currentOptions = defaultOptions;
            currentOptions.*c.field = pct;
            rescaleWeights(&mainBoard);
            for (const Weight& w : allWeights()) {
                bool scaled = false;
                // Names match exactly, so a table name covers all eight ranks and a kind letter
                // covers both of its values.
                for (const std::string& n : c.terms) scaled |= n == w.name;
                // Integer division; for 200 every base doubles exactly and for 0 every scaled term
                // is 0.
                int32_t expected = scaled ? w.base * pct / 100 : w.base;
                EXPECT_EQ(*w.value, expected) << w.name << " at " << pct << "%";
            }
        }
    }
    // The material limits follow the piece values.
    currentOptions = defaultOptions;
    // Only pieceValuePct changes here, so the limits reflect piece values alone.
    currentOptions.pieceValuePct = 200;
    rescaleWeights(&mainBoard);
    EXPECT_EQ(endgameMaterialLimit, 2 * 966);
    // 2 x 2432 + 1 = 4865, not 2 x 2433 = 4866, so highMaterialLimit is not a plain doubling of
    // its default.
    EXPECT_EQ(highMaterialLimit, 2 * 2432 + 1);
    EXPECT_EQ(heavyMaterialLimit, 2 * 1319);
    EXPECT_EQ(minorRookMaterial, 2 * 1206);
}

// Percentages far outside any sensible range wrap in 32 bits instead of being undefined.
TEST(Weights, ExtremePercentagesStayDefined) {
    initCoreOnce();
    OptionsGuard guard;
    // INT32_MAX, INT32_MIN and -1 are set on every weight percentage at once.
    for (int32_t pct : {INT32_MAX, INT32_MIN, -1}) {
        currentOptions = defaultOptions;
        for (int32_t EngineOptions::*f :
             {&EngineOptions::pawnValuePct, &EngineOptions::pieceValuePct, &EngineOptions::kingSafetyPct,
              &EngineOptions::mobilityPct, &EngineOptions::pawnWeaknessPct, &EngineOptions::kingActivityPct,
              &EngineOptions::passedPawnPct})
            currentOptions.*f = pct;
        rescaleWeights(&mainBoard);
        // Kings are in no list, so the king value stays 14000 whatever the percentages.
        EXPECT_EQ(mainBoard.kinds[12].valueMg, 14000);
    }
}

// ---- pawn structure --------------------------------------------------------------------------

struct FileExpect {
    int32_t file;
    // Expected record of one file for each colour.
    PawnFileRecord white, black;
};

// Records are stored at file + 1, so files -1 and 8 are the border entries at indices 0 and 9 of a
// ten-entry array.
void expectFile(const PreparedTables& t, const FileExpect& e) {
    const PawnFileRecord& w = t.whiteFiles[e.file + 1];
    const PawnFileRecord& b = t.blackFiles[e.file + 1];
    EXPECT_EQ(w.rear, e.white.rear) << "white file " << e.file;
    EXPECT_EQ(w.front, e.white.front) << "white file " << e.file;
    EXPECT_EQ(w.passFrom, e.white.passFrom) << "white file " << e.file;
    EXPECT_EQ(w.guard, e.white.guard) << "white file " << e.file;
    EXPECT_EQ(b.rear, e.black.rear) << "black file " << e.file;
    EXPECT_EQ(b.front, e.black.front) << "black file " << e.file;
    EXPECT_EQ(b.passFrom, e.black.passFrom) << "black file " << e.file;
    EXPECT_EQ(b.guard, e.black.guard) << "black file " << e.file;
}

// White pawns c3, e2 against a black pawn d5: every record worked out by hand.
TEST(PawnStructure, FileRecordsSetsAndSentries) {
    initCoreOnce();
    Position p;
    // White pawns c3 (file 2, rank index 2) and e2 (file 4, rank index 1) against black d5 (file
    // 3, rank index 4).
    ASSERT_TRUE(p.set("4k3/8/8/3p4/8/2P5/4P3/4K3 w - -"));
    prepareShared(p, ENDGAME_PHASE);
    const PreparedTables& t = p.tables();
    // Empty-file records: white {7, 0, 0, 7} and black {0, 7, 7, 0}, each field of one being 7
    // minus the other's.
    const PawnFileRecord none = {7, 0, 0, 7}, blackNone = {0, 7, 7, 0};
    for (const FileExpect& e : std::vector<FileExpect>{
             {-1, none, blackNone},
             {0, none, blackNone},
             {1, none, {0, 7, 3, 3}},
             {2, {2, 2, 3, 3}, {0, 7, 2, 2}},
             {3, {7, 0, 4, 4}, {4, 4, 2, 3}},
             {4, {1, 1, 3, 3}, {0, 7, 1, 1}},
             {5, none, {0, 7, 2, 2}},
             {6, none, blackNone},
             {7, none, blackNone},
             {8, none, blackNone},
         })
        expectFile(t, e);
    // Front ranks are rank indices: c3 gives 2 for white, d5 gives 4 for black.
    EXPECT_EQ(t.whiteFrontRank, 2);
    EXPECT_EQ(t.blackFrontRank, 4);
    // Pawns stand on files c to e, so the spread is 4 - 2 = 2.
    EXPECT_EQ(t.pawnFileSpread, 2);
    // c3 attacks b4 and d4, e2 attacks d3 and f3; black d5 attacks c4 and e4.
    EXPECT_EQ(t.whitePawnAttacks, bits({"b4", "d4", "d3", "f3"}));
    EXPECT_EQ(t.blackPawnAttacks, bits({"c4", "e4"}));
    // Control is the attacked squares plus the pawns' own squares.
    EXPECT_EQ(t.whitePawnControl, bits({"b4", "d4", "d3", "f3", "c3", "e2"}));
    EXPECT_EQ(t.blackPawnControl, bits({"c4", "e4", "d5"}));
    // No white pawn stands on c4 or e4 and d5 is not on b4, d4, d3 or f3, so all three pawns count
    // as safe.
    EXPECT_EQ(t.safeWhitePawns, bits({"c3", "e2"}));
    EXPECT_EQ(t.safeBlackPawns, bits({"d5"}));
    EXPECT_EQ(t.whitePawnReach, bits({"b4", "d4", "d3", "f3", "f4"}));
    EXPECT_EQ(t.blackPawnReach, bits({"c4", "e4"}));
    EXPECT_EQ(t.whiteCovered, bits({"c4", "e4", "b4", "b3", "b2", "d4", "d3", "d2", "f4", "f3", "f2"}));
    EXPECT_EQ(t.blackCovered,
              bits({"b4", "d4", "d3", "f3", "c4", "c5", "c6", "c7", "e4", "e5", "e6", "e7"}));
    // Kings and pawns are not counted here: with only a king and pawns white has none, while
    // WithoutPawns gets its rook and knight.
    EXPECT_EQ(t.whitePieces, 0u);
    EXPECT_EQ(t.allPieces, bits({"e8", "d5", "c3", "e2", "e1"}));
    // Here only the kings; with a rook on the board it joins them, but a knight does not.
    EXPECT_EQ(t.linePieces, bits({"e8", "e1"}));
    EXPECT_EQ(t.centreMask, 0u);
    EXPECT_EQ(t.openFileBonus, 0);  // five pawnless files

    // The d-pawn alone keeps c3 (from rank 3) and e2 (from rank 2) from being passed: it carries
    // their passed values, (8 x 53 + 32) >> 6 = 7 each, on the squares it would push over.
    int16_t expected[128] = {};
    // d3 gets only the e2 pawn's 7; from d4 up both c3 and e2 contribute, 7 + 7 = 14.
    expected[sq("d3")] = 7;
    for (const char* s : {"d4", "d5", "d6", "d7"}) expected[sq(s)] = 14;
    for (int32_t i = 0; i < 128; ++i) {
        EXPECT_EQ(p.board->black.pawnSquareBonus[i], expected[i]) << "black cell " << i;
        // White cells all stay zero in this position.
        EXPECT_EQ(p.board->white.pawnSquareBonus[i], 0) << "white cell " << i;
    }
}

// Same-file blockers carry their amounts in the capture half; a negative amount (negative
// percentage) moves into the other half with its sign turned; the middlegame factor is 52.
TEST(PawnStructure, SentryCellsOfBothHalvesAndPhases) {
    initCoreOnce();
    OptionsGuard guard;
    Position p;
    // White e4 and black e6 on one file.
    ASSERT_TRUE(p.set("4k3/8/4p3/8/4P3/8/8/4K3 w - -"));
    struct Case {
        int32_t passedPct;
        int32_t phase;
        int32_t black, white;  // amount per cell, by the rank table in use
        bool captureHalf;
    };
    // egRankTable[3] = 33: (33 x 53 + 32) >> 6 = 27; egRankTable[2] = 8 -> 7.
    // mgRankTable[3] = 16: (16 x 52 + 32) >> 6 = 13; mgRankTable[2] = 3: (156 + 32) >> 6 = 2.
    // At -100%: -33 -> (-1749 + 32) >> 6 = -27, -8 -> -7.
    for (const Case& c : std::vector<Case>{{100, ENDGAME_PHASE, 27, 7, true},
                                           {100, MIDDLEGAME_PHASE, 13, 2, true},
                                           {-100, ENDGAME_PHASE, 27, 7, false}}) {
        currentOptions = defaultOptions;
        currentOptions.passedPawnPct = c.passedPct;
        // The board is rescaled, not just mainBoard, so the negative rank tables reach the board
        // being prepared.
        rescaleWeights(p.board);
        prepareShared(p, c.phase);
        int16_t black[128] = {}, white[128] = {};
        // Offset 8 selects the second half of each 16-wide row; positive amounts go there,
        // negative ones to the first half.
        int32_t half = c.captureHalf ? 8 : 0;
        // Black cells e5 to e7 carry the white e4 pawn's amount, from rank table entry 3.
        for (const char* s : {"e5", "e6", "e7"}) black[sq(s) + half] = static_cast<int16_t>(c.black);
        // White cells e5 to e2 carry the black e6 pawn's amount, from entry 2 of the table by
        // black's rank.
        for (const char* s : {"e5", "e4", "e3", "e2"}) white[sq(s) + half] = static_cast<int16_t>(c.white);
        for (int32_t i = 0; i < 128; ++i) {
            // Every cell is compared, so an amount written to the wrong half fails both the cell
            // it reached and the one it missed.
            EXPECT_EQ(p.board->black.pawnSquareBonus[i], black[i]) << "black cell " << i << " pct " << c.passedPct;
            EXPECT_EQ(p.board->white.pawnSquareBonus[i], white[i]) << "white cell " << i << " pct " << c.passedPct;
        }
    }
}

TEST(PawnStructure, WithoutPawns) {
    initCoreOnce();
    Position p;
    // Rook a1, king e1 and knight h1 against a lone king, no pawns at all.
    ASSERT_TRUE(p.set("4k3/8/8/8/8/8/8/R3K2N w - -"));
    prepareShared(p, ENDGAME_PHASE);
    const PreparedTables& t = p.tables();
    // Every file, borders included, holds the empty records.
    for (int32_t f = -1; f <= 8; ++f) expectFile(t, {f, {7, 0, 0, 7}, {0, 7, 7, 0}});
    // With no pawns the spread comes out at -9.
    EXPECT_EQ(t.pawnFileSpread, -9);
    // White's front rank 0 and black's 7 are the same rank indices the empty records use.
    EXPECT_EQ(t.whiteFrontRank, 0);
    EXPECT_EQ(t.blackFrontRank, 7);
    EXPECT_EQ(t.whitePieces, bits({"a1", "h1"}));
    EXPECT_EQ(t.blackPieces, 0u);
    EXPECT_EQ(t.linePieces, bits({"a1", "e1", "e8"}));
    // With no pawns every reach and covered set is empty.
    EXPECT_EQ(t.whitePawnReach | t.blackPawnReach | t.whiteCovered | t.blackCovered, 0u);
}

TEST(PawnStructure, OpenFileBonusAndCentreMask) {
    initCoreOnce();
    struct Case {
        const char* fen;
        int32_t phase;
        int32_t bonus;
        uint64_t centre;
    };
    // The four centre squares; centreMask is either this or 0 in these cases.
    const uint64_t centre = bits({"d4", "e4", "d5", "e5"});
    for (const Case& c : std::vector<Case>{
             // four pawnless files, then three
             {"4k3/pp6/8/8/8/8/PPPP4/4K3 w - -", ENDGAME_PHASE, 0, 0},
             {"4k3/pp1p1p2/8/8/8/8/PP1P1PP1/4K3 w - -", ENDGAME_PHASE, 9, 0},
             {"4k3/pp1p1p2/8/8/8/8/PP1P1PP1/4K3 w - -", MIDDLEGAME_PHASE, 3, 0},
             // queens and material of at least 2433
             {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", MIDDLEGAME_PHASE, 3, centre},
             {"rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNB1KBNR w KQkq -", MIDDLEGAME_PHASE, 3, 0},
         }) {
        Position p;
        ASSERT_TRUE(p.set(c.fen));
        prepareShared(p, c.phase);
        // Four pawnless files give 0; three give 9 in the endgame and 3 in the middlegame, and
        // both start positions, with no pawnless file, also give 3.
        EXPECT_EQ(p.tables().openFileBonus, c.bonus) << c.fen;
        // Only the start position with queens sets the centre mask; without queens it stays 0 at
        // the same pawn structure.
        EXPECT_EQ(p.tables().centreMask, c.centre) << c.fen;
    }
}

// ---- x-ray terms -----------------------------------------------------------------------------

struct TableEntry {
    // Names a table by its index in the order the enum below spells out.
    int32_t table;  // index in squareTables: white K Q R B N P = 0..5, black 6..11
    const char* square;
    int32_t value;
};

void expectOnlyEntries(const PreparedTables& t, const std::vector<TableEntry>& entries, const std::string& what) {
    // Zero-initialised, so any table cell not listed must be 0; the loop covers squares 0 to 119,
    // h8 being 7 + 16 x 7 = 119.
    int16_t expected[12][120] = {};
    for (const TableEntry& e : entries) expected[e.table][sq(e.square)] = static_cast<int16_t>(e.value);
    for (int32_t i = 0; i < 12; ++i)
        for (int32_t s = 0; s < 120; ++s)
            EXPECT_EQ(t.squareTables[i][s], expected[i][s]) << what << " table " << i << " square " << s;
}

// Table indices in that order, white 0..5 and black 6..11; (i + 6) % 12 gives the same kind of the
// other colour.
enum { WK, WQ, WR, WB, WN, WP, BK, BQ, BR, BB, BN, BP };

// Worked by hand. White Qd1, Kh1, Nd4 (guarded by Pc3) against Kh8:
// - pins: the queen through its own knight lowers the black king on d5..d8 (4 endgame, 3
//   middlegame); through its own king nothing lies beyond h1;
// - lines: the queen's line through the guarded knight rewards black rooks on d5..d8 (2); the
//   black king's diagonal through the knight rewards white queen and bishop on c3 (4 / 3), and
//   stops there; the white king's rank through its queen is one the queen moves along itself.
TEST(Xray, PinsAndLinesOfBothPhases) {
    initCoreOnce();
    Position p;
    // White Kh1, Qd1, Pc3, Nd4 against black Kh8.
    ASSERT_TRUE(p.set("7k/8/8/8/3N4/2P5/8/3Q3K w - -"));
    prepareShared(p, ENDGAME_PHASE);
    expectOnlyEntries(p.tables(),
                      {{BK, "d5", -4}, {BK, "d6", -4}, {BK, "d7", -4}, {BK, "d8", -4}, {BR, "d5", 2},
                       {BR, "d6", 2}, {BR, "d7", 2}, {BR, "d8", 2}, {WQ, "c3", 4}, {WB, "c3", 4}},
                      "endgame");
    // The same board again with the middlegame phase: only the phase-dependent amounts change, 4
    // becomes 3.
    prepareShared(p, MIDDLEGAME_PHASE);
    expectOnlyEntries(p.tables(),
                      {{BK, "d5", -3}, {BK, "d6", -3}, {BK, "d7", -3}, {BK, "d8", -3}, {BR, "d5", 2},
                       {BR, "d6", 2}, {BR, "d7", 2}, {BR, "d8", 2}, {WQ, "c3", 3}, {WB, "c3", 3}},
                      "middlegame");
}

// A rook behind an enemy pawn and its own king: black queen and king are lowered on the file
// beyond the pawn (8) and on the rank beyond the king (4).
TEST(Xray, RookThroughPawnAndKing) {
    initCoreOnce();
    Position p;
    // Rook a1 with its own king e1 on the rank and a black pawn a4 on the file.
    ASSERT_TRUE(p.set("4k3/8/8/8/p7/8/8/R3K3 w - -"));
    prepareShared(p, ENDGAME_PHASE);
    std::vector<TableEntry> e;
    // Both the queen and king tables get the same two runs of squares.
    for (int32_t table : {BQ, BK}) {
        // The four squares past the pawn on the a-file, -8 each.
        for (const char* s : {"a5", "a6", "a7", "a8"}) e.push_back({table, s, -8});
        // The three squares past the white king on the first rank, -4 each.
        for (const char* s : {"f1", "g1", "h1"}) e.push_back({table, s, -4});
    }
    expectOnlyEntries(p.tables(), e, "rook");
}

// The walk behind a pinned piece stops at an own piece and at an enemy piece of lower or equal
// type, and goes on past a higher enemy piece.
TEST(Xray, PinWalkStopsAndPasses) {
    initCoreOnce();
    Position p;
    // Bishop a1 pins... the pawn c3 (a pawn: 8); beyond it d4 empty, e5 black queen (higher than a
    // bishop: go on), f6 black knight (lower: stop after it).
    ASSERT_TRUE(p.set("7k/8/5n2/4q3/8/2p5/8/B6K w - -"));
    prepareShared(p, ENDGAME_PHASE);
    const PreparedTables& t = p.tables();
    for (int32_t table : {BR, BQ, BK}) {
        // d4 is empty and lies beyond the pinned pawn.
        EXPECT_EQ(t.squareTables[table][sq("d4")], -8);
        // The walk includes the queen's own square and continues past it.
        EXPECT_EQ(t.squareTables[table][sq("e5")], -8);
        // The knight's square is still written.
        EXPECT_EQ(t.squareTables[table][sq("f6")], -8);
        // After the knight the walk stops, so g7 stays 0.
        EXPECT_EQ(t.squareTables[table][sq("g7")], 0);
    }
}

// ---- symmetry of the shared steps ---------------------------------------------------------

const char* const SHARED_CORPUS[] = {
    "4k3/8/8/3p4/8/2P5/4P3/4K3 w - -",
    "7k/8/8/8/3N4/2P5/8/3Q3K w - -",
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - -",
    "r3k2r/1pp2ppp/p1n1bn2/4p3/1bB1P3/2N2N2/PPP2PPP/R1B1K2R b KQkq -",
    "8/5pk1/6p1/3P4/1p3P2/1P4P1/6K1/8 w - -",
    "8/8/3k4/2p1p3/2P1P3/3K4/8/8 b - -",
    "3r2k1/5ppp/8/1p6/1P2b3/4B3/5PPP/3R2K1 w - -",
    "6k1/1b3ppp/8/3n4/8/2B2N2/5PPP/6K1 w - -",
    "2q3k1/1r3ppp/p7/1p1Q4/8/1PR5/P4PPP/6K1 b - -",
    "4k3/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - -",
    "r6k/5K2/8/q7/8/8/3R4/3Q4 w - -",
    "1k6/8/8/8/8/3q4/2r5/R6K w - -",
};

// s ^ 0x70 flips the rank bits of a 16-wide square (a1 = 0 maps to a8 = 112) and (i + 6) % 12
// swaps a table with its other-colour counterpart, so each value must appear at the mirrored
// square in the mirrored colour.
void expectColourMirroredShared(Position& a, Position& b, const std::string& what) {
    const PreparedTables& t = a.tables();
    const PreparedTables& u = b.tables();
    for (int32_t i = 0; i < 12; ++i)
        for (int32_t s = 0; s < 120; ++s)
            if (onBoard(s)) {
                EXPECT_EQ(t.squareTables[i][s], u.squareTables[(i + 6) % 12][s ^ 0x70]) << what << " table " << i << " square " << s;
            }
    for (int32_t s = 0; s < 128; ++s) {
        // All 128 cells are compared, including the second half of each row where the sentry
        // amounts sit.
        EXPECT_EQ(a.board->white.pawnSquareBonus[s], b.board->black.pawnSquareBonus[s ^ 0x70]) << what << " cell " << s;
        EXPECT_EQ(a.board->black.pawnSquareBonus[s], b.board->white.pawnSquareBonus[s ^ 0x70]) << what << " cell " << s;
    }
    for (int32_t s = 0; s < 120; ++s)
        if (onBoard(s)) {
            EXPECT_EQ(a.board->white.passedSquareFlags[s], b.board->black.passedSquareFlags[s ^ 0x70]) << what;
            EXPECT_EQ(a.board->black.passedSquareFlags[s], b.board->white.passedSquareFlags[s ^ 0x70]) << what;
        }
    // Each bitboard must equal the rank flip of its counterpart in the other colour.
    auto pair = [&](uint64_t x, uint64_t y, const char* name) { EXPECT_EQ(x, flipRanks(y)) << what << " " << name; };
    pair(t.occupancy, u.occupancy, "occupancy");
    pair(t.safeWhitePawns, u.safeBlackPawns, "safe pawns");
    pair(t.safeBlackPawns, u.safeWhitePawns, "safe pawns");
    pair(t.whitePawnAttacks, u.blackPawnAttacks, "pawn attacks");
    pair(t.blackPawnAttacks, u.whitePawnAttacks, "pawn attacks");
    pair(t.whitePieces, u.blackPieces, "pieces");
    pair(t.whiteLineBlockers, u.blackLineBlockers, "line blockers");
    pair(t.whitePawnControl, u.blackPawnControl, "control");
    pair(t.blackPawnControl, u.whitePawnControl, "control");
    pair(t.whitePawnReach, u.blackPawnReach, "reach");
    pair(t.blackPawnReach, u.whitePawnReach, "reach");
    pair(t.whiteCovered, u.blackCovered, "covered");
    pair(t.blackCovered, u.whiteCovered, "covered");
    pair(t.allPieces, u.allPieces, "all pieces");
    pair(t.linePieces, u.linePieces, "line pieces");
    pair(t.centreMask, u.centreMask, "centre");
    EXPECT_EQ(t.openFileBonus, u.openFileBonus) << what;
    // Rank indices reverse under the colour mirror, so every field of a record is 7 minus the
    // mirrored colour's field.
    for (int32_t i = 0; i < 10; ++i) {
        const PawnFileRecord &w = t.whiteFiles[i], &m = u.blackFiles[i];
        EXPECT_EQ(w.rear, 7 - m.rear) << what << " file " << i - 1;
        EXPECT_EQ(w.front, 7 - m.front) << what << " file " << i - 1;
        EXPECT_EQ(w.passFrom, 7 - m.passFrom) << what << " file " << i - 1;
        EXPECT_EQ(w.guard, 7 - m.guard) << what << " file " << i - 1;
        const PawnFileRecord &bl = t.blackFiles[i], &mw = u.whiteFiles[i];
        EXPECT_EQ(bl.rear, 7 - mw.rear) << what << " file " << i - 1;
        EXPECT_EQ(bl.front, 7 - mw.front) << what << " file " << i - 1;
        EXPECT_EQ(bl.passFrom, 7 - mw.passFrom) << what << " file " << i - 1;
        EXPECT_EQ(bl.guard, 7 - mw.guard) << what << " file " << i - 1;
    }
    // The front ranks mirror like the record fields; the file spread does not depend on colour.
    EXPECT_EQ(t.whiteFrontRank, 7 - u.blackFrontRank) << what;
    EXPECT_EQ(t.pawnFileSpread, u.pawnFileSpread) << what;
}

// s ^ 7 reverses the file bits inside a row, so h1 maps to a1 and the second half of a row
// reverses within itself.
void expectFileMirroredShared(Position& a, Position& b, const std::string& what) {
    const PreparedTables& t = a.tables();
    const PreparedTables& u = b.tables();
    for (int32_t i = 0; i < 12; ++i)
        for (int32_t s = 0; s < 120; ++s)
            if (onBoard(s)) {
                // Colours are kept, so each table is compared with the same table at the mirrored
                // square.
                EXPECT_EQ(t.squareTables[i][s], u.squareTables[i][s ^ 7]) << what << " table " << i << " square " << s;
            }
    for (int32_t s = 0; s < 128; ++s) {
        EXPECT_EQ(a.board->white.pawnSquareBonus[s], b.board->white.pawnSquareBonus[s ^ 7]) << what << " cell " << s;
        EXPECT_EQ(a.board->black.pawnSquareBonus[s], b.board->black.pawnSquareBonus[s ^ 7]) << what << " cell " << s;
    }
    for (int32_t s = 0; s < 120; ++s)
        if (onBoard(s)) {
            EXPECT_EQ(a.board->white.passedSquareFlags[s], b.board->white.passedSquareFlags[s ^ 7]) << what;
            EXPECT_EQ(a.board->black.passedSquareFlags[s], b.board->black.passedSquareFlags[s ^ 7]) << what;
        }
    const uint64_t PreparedTables::*sets[] = {
        &PreparedTables::occupancy,        &PreparedTables::safeWhitePawns,   &PreparedTables::safeBlackPawns,
        &PreparedTables::whitePawnAttacks, &PreparedTables::blackPawnAttacks, &PreparedTables::whitePieces,
        &PreparedTables::blackPieces,      &PreparedTables::whitePawnControl, &PreparedTables::blackPawnControl,
        &PreparedTables::whitePawnReach,   &PreparedTables::blackPawnReach,   &PreparedTables::whiteCovered,
        &PreparedTables::blackCovered,     &PreparedTables::allPieces,        &PreparedTables::linePieces,
        &PreparedTables::centreMask};
    // Every listed set must equal the file flip of its counterpart.
    for (auto m : sets) EXPECT_EQ(t.*m, flipFiles(u.*m)) << what;
    for (int32_t f = -1; f <= 8; ++f) {
        // File f sits at index f + 1 and its mirror 7 - f at index 8 - f, so the two border
        // entries swap as well.
        const PawnFileRecord &w = t.whiteFiles[f + 1], &mw = u.whiteFiles[8 - f];
        const PawnFileRecord &bl = t.blackFiles[f + 1], &mb = u.blackFiles[8 - f];
        // Whole records are compared byte for byte, since the file mirror keeps every rank field.
        EXPECT_TRUE(std::memcmp(&w, &mw, sizeof w) == 0) << what << " white file " << f;
        EXPECT_TRUE(std::memcmp(&bl, &mb, sizeof bl) == 0) << what << " black file " << f;
    }
}

TEST(SharedSymmetry, ColourMirrorGivesMirroredData) {
    for (const char* fen : SHARED_CORPUS) {
        for (int32_t phase : {ENDGAME_PHASE, MIDDLEGAME_PHASE}) {
            // Each side uses its own board, so the two preparations do not overwrite each other.
            Position a(&mainBoard), b(&secondBoard);
            ASSERT_TRUE(a.set(fen)) << fen;
            std::string m = mirrorColours(fen);
            ASSERT_TRUE(b.set(m)) << m;
            prepareShared(a, phase);
            prepareShared(b, phase);
            // The label names the source FEN and phase for any failure.
            expectColourMirroredShared(a, b, std::string(fen) + (phase == ENDGAME_PHASE ? " eg" : " mg"));
        }
    }
}

TEST(SharedSymmetry, FileMirrorGivesMirroredData) {
    for (const char* fen : SHARED_CORPUS) {
        for (int32_t phase : {ENDGAME_PHASE, MIDDLEGAME_PHASE}) {
            Position a(&mainBoard), b(&secondBoard);
            ASSERT_TRUE(a.set(fen)) << fen;
            std::string m = mirrorFiles(fen);
            ASSERT_TRUE(b.set(m)) << m;
            prepareShared(a, phase);
            prepareShared(b, phase);
            expectFileMirroredShared(a, b, std::string(fen) + (phase == ENDGAME_PHASE ? " eg" : " mg"));
        }
    }
}

TEST(SharedSymmetry, MirrorHelpers) {
    // Side, castling case and en-passant rank flip; castling letters keep their order, and the
    // move counters are dropped.
    EXPECT_EQ(mirrorColours("r3k2r/8/8/8/4Pp2/8/8/R3K2R b KQq e3 0 1"), "r3k2r/8/8/4pP2/8/8/8/R3K2R w kqQ e6");
    // Each rank reversed and e3 becomes d3; the side to move stays.
    EXPECT_EQ(mirrorFiles("4k3/8/8/8/4Pp2/8/8/R3K3 b - e3"), "3k4/8/8/8/2pP4/8/8/3K3R b - d3");
}

// ---- prepareEval ---------------------------------------------------------------------------

TEST(PrepareEval, PathChoiceAtTheMaterialLimit) {
    initCoreOnce();
    Position p;
    // Bishop 250 plus queen 716 is exactly endgameMaterialLimit, which selects the endgame path.
    ASSERT_TRUE(p.set("4k3/8/8/8/8/8/8/2B1KQ2 w - -"));  // bishop + queen = 966
    ASSERT_EQ(p.board->nonPawnMaterial, 966);
    prepareRoot(p);
    // At the limit the endgame path runs: the endgame rank table and no king region map.
    EXPECT_EQ(p.tables().pawnRankTable, egRankTable);
    EXPECT_EQ(p.board->kingRegionMap, nullptr);

    ASSERT_TRUE(p.set("4k3/8/8/8/8/8/8/2B1KQ2 w - -"));
    // One unit more moves the same pieces onto the other path.
    p.board->nonPawnMaterial += 1;  // one unit above the limit
    prepareRoot(p);
    EXPECT_NE(p.tables().pawnRankTable, egRankTable);
    // Takes back the extra unit.
    p.board->nonPawnMaterial -= 1;
}

TEST(PrepareEval, FutilityMarginAndContempt) {
    initCoreOnce();
    OptionsGuard guard;
    // The jitter shifts tempo by its own amount: 0, -2 and 2 give tempo 1, -1 and 3.
    for (int32_t jitter : {0, -2, 2}) {
        marginJitter = jitter;
        Position p;
        ASSERT_TRUE(p.set("8/8/3k4/2p1p3/2P1P3/3K4/8/8 w - -"));
        prepareRoot(p);
        // The futility margin stays -9 whatever the jitter.
        EXPECT_EQ(futilityMargin.load(), -9) << jitter;
        EXPECT_EQ(tempoValue.load(), jitter + 1);
    }
    // The jitter is global; it is reset so later tests see tempo 1.
    marginJitter = 0;
    // Contempt counts for the root side, against the other.
    Position p;
    const char* fen = "8/8/3k4/2p1p3/2P1P3/3K4/8/R7 w - -";
    currentOptions = defaultOptions;
    ASSERT_TRUE(p.set(fen));
    prepareRoot(p);
    int32_t plain = p.node.score;
    // With white as both root and side to move the score rises by exactly the contempt.
    currentOptions.contemptScore = 25;
    ASSERT_TRUE(p.set(fen));
    prepareRoot(p);
    EXPECT_EQ(p.node.score, plain + 25);
    ASSERT_TRUE(p.set(fen));
    // prepareEval is called directly since prepareRoot would set rootSide back to the node's side;
    // black is root while white moves.
    rootSide = -1;
    prepareEval(&p.node, 1);
    // Cleared after the contempt preparation, so the next one gives the plain score with black as
    // root.
    currentOptions.contemptScore = 0;
    int32_t otherRoot = p.node.score;
    ASSERT_TRUE(p.set(fen));
    rootSide = -1;
    prepareEval(&p.node, 1);
    // With the root as the side not to move the contempt subtracts: the score with contempt is 25
    // below the plain one.
    EXPECT_EQ(otherRoot, p.node.score - 25);
}

// With 20 reversible plies in a pawn ending the pull is 400: scores beyond +-600 move toward
// zero by 400, scores inside are divided by three; the pull is kept from the root's view.
TEST(PrepareEval, FiftyMovePull) {
    initCoreOnce();
    OptionsGuard guard;
    currentOptions = defaultOptions;
    // Four or more pawns on a side, so the pull alone changes the score (no draw scaling).
    for (const char* fen : {"4k3/pppp4/8/8/8/8/PPPP4/4K3 w - -", "4k3/8/8/8/8/1P6/PPPPPP2/4K3 w - -",
                            "4k3/pppppp2/1p6/8/8/8/8/4K3 w - -", "4k3/pppppp2/1p6/8/8/8/8/4K3 b - -",
                            "4k3/8/8/PPPPP3/8/8/8/4K3 b - -", "4k3/1p6/8/PPPPP3/8/8/8/4K3 b - -"}) {
        Position p;
        ASSERT_TRUE(p.set(fen));
        prepareRoot(p);
        // Score with no reversible plies: no pull is flagged.
        int32_t f = p.node.score;
        EXPECT_EQ(p.node.status & FIFTY_MOVE_PULL, 0) << fen;
        ASSERT_TRUE(p.set(fen));
        // 20 reversible plies in these pawn endings switch the pull on.
        p.node.reversibleCount = 20;
        prepareRoot(p);
        ASSERT_NE(p.node.status & FIFTY_MOVE_PULL, 0) << fen;
        // Pull for score f: 400 from 600 up, -400 at -600 and below, else 2f / 3 truncated; f = 90
        // gives pull 60 and score 30.
        int32_t pull = f >= 600 ? 400 : f > -600 ? (2 * f) / 3 : -400;
        EXPECT_EQ(p.node.score, f - pull) << fen << " f " << f;
        // The board keeps the same pull, since in these positions the root side is the side to
        // move.
        EXPECT_EQ(p.board->fiftyMovePull, pull) << fen;  // the root side moves
    }
}

TEST(PrepareEval, CastlingRightsNeedTheRooks) {
    initCoreOnce();
    Position p;
    // The FEN claims all four rights but only h1 and a8 hold rooks.
    ASSERT_TRUE(p.set("r3k3/8/8/8/8/8/8/4K2R w KQkq -"));
    prepareRoot(p);
    // Only rights with their rook kept: white kingside and black queenside.
    EXPECT_EQ(p.node.status & ALL_CASTLING, WHITE_KINGSIDE | BLACK_QUEENSIDE);
}

// A capturer that hangs is left out of the material while the path runs, and only then. The
// endgame path shows it: pawns carry 82 + 47 when no other material is left.
TEST(PrepareEval, HangingCapturer) {
    initCoreOnce();
    struct Case {
        const char* fen;
        const char* from;
        // Promotions are encoded by adding to the target square; here c8 plus 0x10 names a rook
        // promotion.
        int32_t toByte;  // the move's to-byte (promotions encoded)
        int32_t pawnValue;
    };
    for (const Case& c : std::vector<Case>{
             {"4k3/6pp/2p5/3p4/8/8/6PP/3RK3 w - -", "d1", sq("d5"), 129},      // lower attacker (pawn)
             {"4k3/6pp/8/3p4/8/8/6PP/3RK3 w - -", "d1", sq("d5"), 82},         // not attacked
             {"8/6pp/8/3pk3/8/8/6PP/3RK3 w - -", "d1", sq("d5"), 129},         // king attacks, no defender
             {"8/6pp/8/3pk3/8/8/3R2PP/3RK3 w - -", "d2", sq("d5"), 82},        // king attacks, defended
             {"1k6/2P3pp/8/8/8/8/6PP/4K3 w - -", "c7", sq("c8") + 0x10, 129},  // rook promotion, folded back
             {"1k6/2P3pp/8/8/8/8/5KPP/8 w - -", "c7", sq("c8") + 0x10, 129},   // king too far to defend
             {"1k6/2P3pp/8/8/8/8/6PP/2R1K3 w - -", "c7", sq("c8") + 0x10, 82}, // rook c1 defends
         }) {
        // The child node is bound to the board so makeMove can write into it.
        std::vector<TreeNode> nodes(1);
        Position p;
        ASSERT_TRUE(p.set(c.fen)) << c.fen;
        bindNode(&nodes[0], p.board);
        prepareRoot(p);
        // A move packs the from-square in its low byte and the to-byte above it.
        makeMove(&p.node, static_cast<Move>(sq(c.from) | (c.toByte << 8)), &nodes[0]);
        int32_t counts[13];
        // Counts and material are taken after the move so that what prepareEval changes can be
        // compared with them.
        for (int32_t code = 0; code < 13; ++code) counts[code] = p.board->kinds[code].count;
        int32_t material = p.board->nonPawnMaterial;
        prepareEval(&nodes[0], 0);
        // Both pawn kinds get 129 when the capturer hangs and 82 otherwise; the two colours stay
        // equal.
        EXPECT_EQ(p.board->kinds[7].value, c.pawnValue) << c.fen;
        EXPECT_EQ(p.board->kinds[5].value, c.pawnValue) << c.fen;
        // Counts and non-pawn material are back to their values after the move, so any removal of
        // the capturer lasts only while the preparation runs.
        for (int32_t code = 0; code < 13; ++code) EXPECT_EQ(p.board->kinds[code].count, counts[code]) << c.fen;
        EXPECT_EQ(p.board->nonPawnMaterial, material) << c.fen;
        // Restores the root position for the next case.
        unmakeMove(&nodes[0]);
    }
}

// A rescaling preparation frees every saved-evaluation record; a plain one leaves them.
TEST(PrepareEval, RescaleFreesTheSavedRecords) {
    initCoreOnce();
    Position p;
    ASSERT_TRUE(p.set("4k3/8/8/3p4/8/2P5/4P3/4K3 w - -"));
    // Marks the first and last records as owned by this board.
    spRecords[0].owner = p.board;
    spRecords[MAX_SP - 1].owner = p.board;
    // The non-rescaling form keeps ownership.
    prepareEval(&p.node, 0);
    EXPECT_EQ(spRecords[0].owner.load(), p.board);
    prepareRoot(p);
    // After the rescaling form every record, not just the two marked, reads nullptr.
    for (const SpRecord& r : spRecords) ASSERT_EQ(r.owner.load(), nullptr);
}

// ---- make and unmake ---------------------------------------------------------------------------

struct PreparedSnapshot {
    // Raw bytes of each prepared area, grouped so a failure names the area that changed.
    std::vector<unsigned char> tables, white, black, kinds, pieces;
};

// Copies the object's bytes, so any difference in any byte, padding included, fails the
// comparison.
template <typename T>
std::vector<unsigned char> bytesOf(const T& v) {
    const unsigned char* c = reinterpret_cast<const unsigned char*>(&v);
    return std::vector<unsigned char>(c, c + sizeof v);
}

PreparedSnapshot snapshotPrepared(const SearchBoard* b) {
    PreparedSnapshot s;
    s.tables = bytesOf(b->preparedTables);
    s.white = bytesOf(b->white.pawnSquareBonus);
    // Passed-square flags are appended to the pawn cells of the same colour.
    auto flags = bytesOf(b->white.passedSquareFlags);
    s.white.insert(s.white.end(), flags.begin(), flags.end());
    s.black = bytesOf(b->black.pawnSquareBonus);
    flags = bytesOf(b->black.passedSquareFlags);
    s.black.insert(s.black.end(), flags.begin(), flags.end());
    // Only the current value and count of each kind are kept; the stored middlegame and endgame
    // values are not.
    for (const PieceKind& k : b->kinds) {
        auto v = bytesOf(k.value);
        s.kinds.insert(s.kinds.end(), v.begin(), v.end());
        v = bytesOf(k.count);
        s.kinds.insert(s.kinds.end(), v.begin(), v.end());
    }
    for (const PieceRecord& r : b->pieces) {
        // Four fields per piece record are captured, each widened to int32_t.
        for (int32_t x : {r.value, r.square, r.colour, r.code}) {
            auto v = bytesOf(x);
            s.pieces.insert(s.pieces.end(), v.begin(), v.end());
        }
    }
    return s;
}

void expectSameSnapshot(const PreparedSnapshot& a, const PreparedSnapshot& b, const std::string& what) {
    EXPECT_TRUE(a.tables == b.tables) << what << ": prepared tables";
    EXPECT_TRUE(a.white == b.white) << what << ": white pawn cells";
    EXPECT_TRUE(a.black == b.black) << what << ": black pawn cells";
    EXPECT_TRUE(a.kinds == b.kinds) << what << ": kind values";
    EXPECT_TRUE(a.pieces == b.pieces) << what << ": piece values";
}

// Every move (two plies deep) made and unmade on a prepared board gives back every prepared
// byte, every piece value and every kind value.
TEST(PrepareEval, MakeUnmakeGivesEveryPreparedByteBack) {
    initCoreOnce();
    for (const char* fen : {"4k3/8/8/3p4/8/2P5/4P3/4K3 w - -", "r3k2r/1pp2ppp/p1n1bn2/4p3/1bB1P3/2N2N2/PPP2PPP/R1B1K2R b KQkq -",
                            "3r2k1/5ppp/8/1p6/1P2b3/4B3/5PPP/3R2K1 w - -", "8/1P3k2/8/8/8/8/5Kp1/8 w - -",
                            "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -"}) {
        // Two bound nodes are used, one per ply; the third is bound but not reached.
        std::vector<TreeNode> nodes(3);
        Position p;
        ASSERT_TRUE(p.set(fen));
        for (TreeNode& n : nodes) bindNode(&n, p.board);
        prepareRoot(p);
        // Everything the root preparation produced, for comparison after each move.
        PreparedSnapshot root = snapshotPrepared(p.board);
        resetMoveList(&p.node);
        Move m;
        int32_t moves = 0;
        while (nextMove(&p.node, &m) != NO_MOVE) {
            makeMove(&p.node, m, &nodes[0]);
            // Replies are searched only where the child's value is not settled, so the child has
            // its own data to compare.
            if (!isValueSettled(&nodes[0])) {
                PreparedSnapshot child = snapshotPrepared(p.board);
                // The child's move list is reset before its moves are generated.
                resetMoveList(&nodes[0]);
                Move r;
                while (nextMove(&nodes[0], &r) != NO_MOVE) {
                    makeMove(&nodes[0], r, &nodes[1]);
                    unmakeMove(&nodes[1]);
                    // Each reply must give back the child's bytes before the next one is tried.
                    expectSameSnapshot(child, snapshotPrepared(p.board), std::string(fen) + " reply");
                }
            }
            unmakeMove(&nodes[0]);
            // After the root move is taken back, every byte must match the root snapshot.
            expectSameSnapshot(root, snapshotPrepared(p.board), fen);
            ++moves;
        }
        // Ensures the loop ran at all for each FEN.
        EXPECT_GT(moves, 0) << fen;
    }
}

// ---- whole preparations: mirror oracles ------------------------------------------------------

const char* const ENDGAME_CORPUS[] = {
    "4k3/8/8/3p4/8/2P5/4P3/4K3 w - -",
    "8/8/3k4/2p1p3/2P1P3/3K4/8/8 b - -",
    "8/5pk1/6p1/3P4/1p3P2/1P4P1/6K1/8 w - -",
    "8/8/8/4k3/8/8/4P3/4K3 w - -",
    "k7/8/8/8/8/8/P7/K7 b - -",
    "8/8/1k6/8/8/8/P5B1/K7 w - -",
    "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - -",
    "6k1/5ppp/8/3b4/8/4B3/5PPP/6K1 b - -",
    "6k1/1b3ppp/8/8/8/2B5/5PPP/6K1 w - -",
    "8/2k5/8/8/8/8/8/1K2Q3 b - -",
    "8/2k5/8/8/8/8/8/1K2R3 w - -",
    "8/2k5/8/8/8/8/8/1K2N3 w - -",
    "3q2k1/5ppp/8/8/8/8/1B3PPP/6K1 w - -",
    "2r3k1/p4ppp/1p6/8/2N5/P7/1P3PPP/3R2K1 b - -",
    "8/8/4k3/4p3/4P3/4K3/8/8 w - -",
    "7k/8/8/8/3N4/2P5/8/3Q3K w - -",
};

const char* const QUEENLESS_CORPUS[] = {
    "r1b2rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R3KB1R w KQ - -",
    "r3k2r/1pp2ppp/p1n1bn2/4p3/1bB1P3/2N2N2/PPP2PPP/R1B1K2R b KQkq -",
    "3r2k1/5ppp/8/1p6/1P2b3/4B3/5PPP/3R2K1 w - -",
    "2r2rk1/pp3ppp/2n5/3p4/3P4/2N5/PP3PPP/2R2RK1 w - -",
    "r4rk1/pp3ppp/2n1b3/8/8/2N1B3/PP3PPP/R4RK1 b - -",
    "4r1k1/pp3pp1/2n4p/8/8/2N2N1P/PP3PP1/4R1K1 w - -",
    "r5k1/5ppp/1n6/8/8/1N6/5PPP/R5K1 w - -",
    "2kr3r/ppp2ppp/2n5/8/8/2N5/PPP2PPP/2KR3R w - -",
};

// The draw scaling rounds the white-view score with (m x F + 32) >> 6, which is not odd-
// symmetric: a scaled position and its colour mirror may differ by one unit.
bool drawScaled(const Position& p) {
    // A nonzero drawish level or the pull flag marks a score that went through the draw scaling.
    return p.board->preparedTables.drawishLevel != 0 || (p.node.status & FIFTY_MOVE_PULL) != 0;
}

void expectColourMirroredWhole(Position& a, Position& b, const std::string& what) {
    expectColourMirroredShared(a, b, what);
    // Only scaled scores may differ by one; all others must match exactly.
    if (drawScaled(a)) EXPECT_NEAR(a.node.score, b.node.score, 1) << what;
    else EXPECT_EQ(a.node.score, b.node.score) << what;
    for (int32_t code = 0; code < 13; ++code)
        EXPECT_EQ(a.board->kinds[code].value, b.board->kinds[12 - code].value) << what << " kind " << code;
    const PreparedTables& t = a.tables();
    const PreparedTables& u = b.tables();
    for (int32_t f = 0; f < 8; ++f) {
        // The penalty arrays hold three groups of eight files; colour mirroring swaps groups 0 and
        // 16 and leaves the middle group unchecked.
        EXPECT_EQ(t.halfOpenPenalty[16 + f], u.halfOpenPenalty[f]) << what;
        EXPECT_EQ(t.isolatedPenalty[16 + f], u.isolatedPenalty[f]) << what;
        EXPECT_EQ(t.doubledIsolatedPenalty[16 + f], u.doubledIsolatedPenalty[f]) << what;
        EXPECT_EQ(t.halfOpenPenalty[f], u.halfOpenPenalty[16 + f]) << what;
        EXPECT_EQ(t.isolatedPenalty[f], u.isolatedPenalty[16 + f]) << what;
        EXPECT_EQ(t.doubledIsolatedPenalty[f], u.doubledIsolatedPenalty[16 + f]) << what;
    }
    for (int32_t s = 0; s < 128; ++s)
        if (onBoard(s)) {
            // Each 16-wide row keeps one colour's values in its first half and the other's at + 8,
            // so mirroring swaps the halves as well as the rank.
            EXPECT_EQ(t.lineValue[s], u.lineValue[(s ^ 0x70) + 8]) << what << " line value " << s;
            EXPECT_EQ(t.lineValue[s + 8], u.lineValue[s ^ 0x70]) << what << " line value " << s;
            EXPECT_EQ(t.knightTarget[s], u.knightTarget[(s ^ 0x70) + 8]) << what << " knight target " << s;
            EXPECT_EQ(t.knightTarget[s + 8], u.knightTarget[s ^ 0x70]) << what << " knight target " << s;
        }
    // Off-board shelter values are compared as they are; only board squares are mirrored.
    auto mirrorSquare = [](int32_t s) { return onBoard(s) ? s ^ 0x70 : s; };
    // Shelters are compared only off the endgame path.
    if (t.pawnRankTable != egRankTable) {  // the endgame path leaves the shelters unused
        EXPECT_EQ(t.whiteKingShelter, mirrorSquare(u.blackKingShelter)) << what;
        EXPECT_EQ(t.blackKingShelter, mirrorSquare(u.whiteKingShelter)) << what;
    }
    EXPECT_EQ(t.queensOnBoard, u.queensOnBoard) << what;
    EXPECT_EQ(t.heavyPieces, u.heavyPieces) << what;
    EXPECT_EQ(t.oppositeBishops, u.oppositeBishops) << what;
    EXPECT_EQ(t.manyPieces, u.manyPieces) << what;
    EXPECT_EQ(t.drawishLevel, u.drawishLevel) << what;
    EXPECT_EQ(t.pawnlessFiles, u.pawnlessFiles) << what;
    EXPECT_EQ(t.pawnRankTable, u.pawnRankTable) << what;
    EXPECT_EQ(a.board->activeKings, b.board->activeKings) << what;
    // The same king region map object, or nullptr on both, must be chosen.
    EXPECT_EQ(a.board->kingRegionMap, b.board->kingRegionMap) << what;
    // Piece values square by square.
    for (int32_t s = 0; s < 128; ++s)
        if (onBoard(s)) {
            // Looks up the piece record on each square and its mirrored square.
            const PieceRecord* x = cellAt(a.board, s);
            const PieceRecord* y = cellAt(b.board, s ^ 0x70);
            // Codes must be colour mirrors; an empty square has code 6, which mirrors to itself.
            EXPECT_EQ(x->code, 12 - y->code) << what << " square " << s;
            EXPECT_EQ(x->value, y->value) << what << " piece value on " << s;
        }
}

void expectFileMirroredWhole(Position& a, Position& b, const std::string& what) {
    expectFileMirroredShared(a, b, what);
    // File mirroring keeps the colours, so the scores must match exactly with no rounding
    // allowance.
    EXPECT_EQ(a.node.score, b.node.score) << what;
    for (int32_t code = 0; code < 13; ++code)
        EXPECT_EQ(a.board->kinds[code].value, b.board->kinds[code].value) << what << " kind " << code;
    const PreparedTables& t = a.tables();
    const PreparedTables& u = b.tables();
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t f = 0; f < 8; ++f) {
            // Within each of the three groups file f maps to file 7 - f.
            EXPECT_EQ(t.halfOpenPenalty[8 * c + f], u.halfOpenPenalty[8 * c + 7 - f]) << what;
            EXPECT_EQ(t.isolatedPenalty[8 * c + f], u.isolatedPenalty[8 * c + 7 - f]) << what;
            EXPECT_EQ(t.doubledIsolatedPenalty[8 * c + f], u.doubledIsolatedPenalty[8 * c + 7 - f]) << what;
        }
    for (int32_t s = 0; s < 128; ++s) {
        // All 128 cells, second halves included, must reverse by file.
        EXPECT_EQ(t.lineValue[s], u.lineValue[s ^ 7]) << what << " line value " << s;
        EXPECT_EQ(t.knightTarget[s], u.knightTarget[s ^ 7]) << what << " knight target " << s;
    }
    EXPECT_EQ(t.drawishLevel, u.drawishLevel) << what;
    EXPECT_EQ(t.oppositeBishops, u.oppositeBishops) << what;
    for (int32_t s = 0; s < 128; ++s)
        if (onBoard(s)) {
                // Values on each board square must match the file-mirrored square.
                EXPECT_EQ(cellAt(a.board, s)->value, cellAt(b.board, s ^ 7)->value) << what << " square " << s;
            }
}

TEST(WholeSymmetry, ColourMirrorOverTheCorpus) {
    initCoreOnce();
    std::vector<const char*> corpus(std::begin(ENDGAME_CORPUS), std::end(ENDGAME_CORPUS));
    corpus.insert(corpus.end(), std::begin(QUEENLESS_CORPUS), std::end(QUEENLESS_CORPUS));
    for (const char* fen : corpus) {
        // Both 0 and 30 reversible plies, so any pull must also mirror, down to the flag and the
        // board field.
        for (int32_t reversible : {0, 30}) {
            Position a(&mainBoard), b(&secondBoard);
            std::string m = mirrorColours(fen);
            ASSERT_TRUE(a.set(fen)) << fen;
            ASSERT_TRUE(b.set(m)) << m;
            // Both nodes get the same count before their preparations.
            a.node.reversibleCount = b.node.reversibleCount = reversible;
            prepareRoot(a);
            prepareRoot(b);
            expectColourMirroredWhole(a, b, std::string(fen) + " rev " + std::to_string(reversible));
            EXPECT_EQ(a.board->fiftyMovePull, b.board->fiftyMovePull) << fen;
            EXPECT_EQ(a.node.status & FIFTY_MOVE_PULL, b.node.status & FIFTY_MOVE_PULL) << fen;
        }
    }
}

TEST(WholeSymmetry, FileMirrorOnTheEndgamePath) {
    initCoreOnce();
    for (const char* fen : ENDGAME_CORPUS) {
        Position a(&mainBoard), b(&secondBoard);
        std::string m = mirrorFiles(fen);
        ASSERT_TRUE(a.set(fen)) << fen;
        ASSERT_TRUE(b.set(m)) << m;
        // Every FEN of this corpus lies at or under the limit, so only the endgame path is
        // checked.
        ASSERT_LE(a.board->nonPawnMaterial, endgameMaterialLimit) << fen;
        prepareRoot(a);
        prepareRoot(b);
        expectFileMirroredWhole(a, b, fen);
    }
}

// A null move from a prepared node scores tempo - score; a fresh preparation of the same
// position with the other side to move gives -s + tempo / 2 for the same white-view s. They
// differ only by the rounding of the tempo half: 1 for tempo 1, 0 for tempo 2. (Positions with
// pieces: the pure pawn ending's races depend on the side to move.)
TEST(Incremental, NullMoveAgainstAFreshPreparation) {
    initCoreOnce();
    std::vector<const char*> corpus = {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
                                       "r2qkb1r/pp2pppp/2n2n2/3p4/3P1B2/2N2N2/PP2PPPP/R2QKB1R b KQkq -"};
    for (const char* fen : ENDGAME_CORPUS) corpus.push_back(fen);
    for (const char* fen : QUEENLESS_CORPUS) corpus.push_back(fen);
    for (int32_t jitter : {0, 1}) {
        marginJitter = jitter;
        for (const char* fen : corpus) {
            Position p;
            ASSERT_TRUE(p.set(fen));
            // Positions with no non-pawn material are skipped, as the comment above explains.
            if (p.board->nonPawnMaterial == 0) continue;
            prepareRoot(p);
            // Jitter 0 gives tempo 1 and jitter 1 gives tempo 2.
            int32_t tempo = tempoValue.load();
            std::vector<TreeNode> nodes(1);
            bindNode(&nodes[0], p.board);
            // The null move fills the child's score incrementally from the prepared root.
            makeNullMove(&p.node, &nodes[0]);
            int32_t incremental = nodes[0].score;
            // The child gets the root's count, so both evaluations see the same pull state.
            nodes[0].reversibleCount = p.node.reversibleCount;  // the same evaluation, no pull
            prepareEval(&nodes[0], 0);
            // Tempo - 2 x (tempo / 2) is 1 for tempo 1 and 0 for tempo 2.
            EXPECT_EQ(incremental - nodes[0].score, tempo - 2 * (tempo / 2)) << fen << " tempo " << tempo;
        }
    }
    marginJitter = 0;
}

// Transpositions reached along paths without pawn captures or promotions carry equal scores:
// every prepared value the moves look up depends on the square only.
TEST(Incremental, EqualKeysGiveEqualScores) {
    initCoreOnce();
    struct Walk {
        std::vector<TreeNode>* nodes;
        std::vector<std::pair<uint64_t, int32_t>> seen;
        // Depth-first walk recording every node below the root with its key and score.
        void go(int32_t ply, int32_t depth) {
            TreeNode* node = &(*nodes)[ply];
            // The root is not recorded.
            if (ply > 0) seen.emplace_back(node->key, node->score);
            if (ply == depth) return;
            TreeNode* child = &(*nodes)[ply + 1];
            resetMoveList(node);
            Move m;
            while (nextMove(node, &m) != NO_MOVE) {
                makeMove(node, m, child);
                // A capture whose piece is a pawn is excluded, since it changes the pawn structure
                // the prepared values depend on.
                bool pawnCapture = child->captured != emptyOf(node->pg) && child->captured->type == PAWN;
                bool special = (child->searchFlags & SPECIAL_MOVE) != 0;
                // Special moves and settled values are left out too, so every recorded score comes
                // from the square lookups alone.
                if (!pawnCapture && !special && !isValueSettled(child)) {
                    // The key is updated before recursing so the child records the key of the
                    // position it now holds.
                    updateKeyForMove(child);
                    go(ply + 1, depth);
                }
                unmakeMove(child);
            }
        }
    };
    struct Case {
        const char* fen;
        int32_t depth;
    };
    for (const Case& c : std::vector<Case>{{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", 3},
                                           {"r3k2r/1pp2ppp/p1n1bn2/4p3/1bB1P3/2N2N2/PPP2PPP/R1B1K2R b KQkq -", 3},
                                           {"6k1/5ppp/8/3b4/8/4B3/5PPP/6K1 b - -", 4},
                                           {"8/5pk1/6p1/3P4/1p3P2/1P4P1/6K1/8 w - -", 4},
                                           {"2r3k1/p4ppp/1p6/8/2N5/P7/1P3PPP/3R2K1 b - -", 3}}) {
        std::vector<TreeNode> nodes(c.depth + 1);
        Position p;
        ASSERT_TRUE(p.set(c.fen));
        for (TreeNode& n : nodes) bindNode(&n, p.board);
        prepareRoot(p);
        // The prepared root node is copied into the first slot so the walk starts from it.
        std::memcpy(static_cast<void*>(&nodes[0]), &p.node, sizeof(TreeNode));
        // The write cursor is aimed at the copy's own move list.
        nodes[0].writeCursor = nodes[0].moves;
        Walk walk{&nodes, {}};
        walk.go(0, c.depth);
        // Sorting by key puts equal keys next to each other.
        std::sort(walk.seen.begin(), walk.seen.end());
        int32_t transpositions = 0;
        for (size_t i = 1; i < walk.seen.size(); ++i)
            if (walk.seen[i].first == walk.seen[i - 1].first) {
                ++transpositions;
                // Equal keys must carry equal scores.
                ASSERT_EQ(walk.seen[i].second, walk.seen[i - 1].second) << c.fen;
            }
        // At least one transposition is required, so the check cannot pass by finding none.
        EXPECT_GT(transpositions, 0) << c.fen;
    }
}

// The start position is symmetric: only the side bias (6 with queens and much material) and
// the tempo half (tempo 1 gives 0) are left, for either side to move.
TEST(WholeSymmetry, StartPositionEitherSideToMove) {
    initCoreOnce();
    for (const char* fen : {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
                            "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -"}) {
        Position p;
        ASSERT_TRUE(p.set(fen));
        prepareRoot(p);
        // The score is -6 with either side to move.
        EXPECT_EQ(p.node.score, -6) << fen;
    }
}

// A white king high up the board with queens on aims middlegame terms past the last table;
// the writes must stay inside (clean under the address sanitizer).
TEST(WholeSymmetry, KingNearTheTopEdgeStaysInsideTheTables) {
    initCoreOnce();
    // The second FEN is the colour mirror of the first, so the black king near the bottom edge
    // gets the same check.
    for (const char* fen : {"r6k/5K2/8/q7/8/8/3R4/3Q4 w - -", "3q4/3r4/8/8/Q7/8/5k2/R6K b - -"}) {
        Position p(&secondBoard);
        ASSERT_TRUE(p.set(fen));
        // The field after the tables is noted before the preparation.
        TreeNode* before = p.board->splitPoint;
        prepareRoot(p);
        // The margin is the same -9 as in the other positions.
        EXPECT_EQ(futilityMargin.load(), -9);
        // The fields on either side of the twelve tables are intact.
        EXPECT_EQ(p.tables().occupancy, p.node.occupied) << fen;
        // The field past the tables must be unchanged after the preparation.
        EXPECT_EQ(p.board->splitPoint, before) << fen;
    }
}

}  // namespace
