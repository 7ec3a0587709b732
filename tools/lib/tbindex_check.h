// Checking the index functions against the catalogue: legal positions of a table side are
// enumerated from chess rules alone (no index arithmetic), each is numbered through the table's
// index function, and the numbers are compared with the catalogue's lengths. Shared by
// tools/tbcheck and the index tests.
//
// Legal here: kings apart, no pawn on the first or last rank, the side not to move not in
// check, and an en-passant square only when a pawn of the side to move can capture there and
// both the en-passant square and the square from which the opponent's pawn made its double
// step are empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tablebases/tb.h"
#include "tablebases/tb_index.h"

// The index functions by table id and side (id 0 has none).
extern const TbIndexFn tbIndexFunctions[TB_TABLE_COUNT + 1][2];

// A position on the board: pieces by colour (0 white, 1 black) and kind (0 pawn .. 4 queen).
struct TbBoardPosition {
    int32_t king[2];
    int32_t count[2][5];
    int32_t square[2][5][3];
    int32_t sideToMove;  // 0 white, 1 black
    int32_t epSquare;    // TB_NO_EP, or the square the double-stepping pawn passed over
};

// The pieces of a table's first (half 0) or second (half 1) side, by kind.
void tbTableMaterial(int32_t id, int32_t half, int32_t count[5]);
bool tbTableHasPawns(int32_t id);
bool tbTableBothPawns(int32_t id);

// The lists for the index function, with `first` the side whose letters come first in the table
// name: white when firstColour is 0 (flip 0), black when it is 1 (flip 1).
void tbPieceLists(const TbBoardPosition& pos, int32_t firstColour, TbPieceList* first,
                  TbPieceList* second);
// The table side and index of a position of table id, its first side of colour firstColour.
int32_t tbTableSide(const TbBoardPosition& pos, int32_t firstColour);
int64_t tbIndexOfPosition(int32_t id, const TbBoardPosition& pos, int32_t firstColour);

// Legality as above (the en-passant square included).
bool tbPositionLegal(const TbBoardPosition& pos);

// The eight symmetries of the board: bit 0 mirrors files, bit 1 ranks, bit 2 transposes
// (applied last). Symmetry 1 alone is the left-right mirror.
int32_t tbTransformSquare(int32_t s, int32_t symmetry);
TbBoardPosition tbTransformPosition(const TbBoardPosition& pos, int32_t symmetry);
// Colours exchanged and the board mirrored top to bottom: the same game from the other side.
TbBoardPosition tbColourExchanged(const TbBoardPosition& pos);
// A 64-bit code of the position (like pieces in any order give the same code), and back: the
// counts are taken from shape.
uint64_t tbPositionCode(const TbBoardPosition& pos);
TbBoardPosition tbDecodePosition(uint64_t code, const TbBoardPosition& shape);
// The smallest code among the images under the symmetries the table's scheme folds: the eight
// board symmetries without pawns, the left-right mirror with pawns.
uint64_t tbOrbitCode(const TbBoardPosition& pos, bool pawns);

std::string tbDescribePosition(const TbBoardPosition& pos);

// A small deterministic generator for sampled positions.
struct TbRandom {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint64_t>(n)); }
};

// A random legal position of table side (id, side) with white first; with enPassant (tables
// with pawns on both sides) one whose side to move may capture en passant, the square set.
TbBoardPosition tbRandomLegalPosition(int32_t id, int32_t side, bool enPassant, TbRandom& random);

// King placements (white king, black king) to enumerate.
struct TbKingPlacement {
    int32_t white;
    int32_t black;
};
// Every placement with the kings apart.
std::vector<TbKingPlacement> tbAllKingPlacements();
// One placement per orbit of the scheme for table side (id, side) with white first: the side
// to move's king in the triangle a1-d1-d4 (no pawns) or on files a-d (pawns).
std::vector<TbKingPlacement> tbCanonicalKingPlacements(int32_t id, int32_t side);
// The placements of one king-pair number as the index function of (id, side) sees it, with
// white first; pawns: both the pair and its vertical mirror (the side-1 groups with pawns are
// numbered on the mirrored kings). kingPair counts down from the table's last pair.
std::vector<TbKingPlacement> tbKingPairPlacements(int32_t id, int32_t side, int32_t kingPair);
int32_t tbKingPairCount(int32_t id);

// Calls visit(pos) for every legal position of table side (id, side) with white first and the
// kings on one of the placements, en-passant variants included.
template <typename Visit>
void tbEnumerateLegal(int32_t id, int32_t side, const std::vector<TbKingPlacement>& kings,
                      Visit&& visit);

// What one table side's enumeration found.
struct TbSideReport {
    int32_t id;
    int32_t side;
    int64_t length;      // the catalogue's
    int64_t mainSize;    // the numbering's
    int64_t epSize;
    int64_t positions;   // legal positions numbered
    int64_t epPositions;
    int64_t maxIndex;    // -1 when none
    int64_t beyondLength;   // legal positions numbered at or above the length
    int64_t wrongRegion;    // en-passant positions below mainSize, others at or above it
    int32_t kingPairsSeen;  // king-pair numbers enumerated (top scope)
};

enum class TbScope {
    Canonical,  // every king placement up to the scheme's symmetry
    TopPairs,   // king pairs from the last down, until the highest region holds a legal position
};

TbSideReport tbCheckSide(int32_t id, int32_t side, TbScope scope);

// Indexes shared between the legal positions of table side (id, side) over the king placements
// given: positions that share an index must be images of each other under the symmetries the
// scheme folds (tbOrbitCode).
struct TbSharingReport {
    int64_t positions = 0;  // legal positions numbered
    int64_t beyond = 0;     // of them numbered at or above the length (not looked at further)
    int64_t maxIndex = -1;
    int64_t foreign = 0;    // positions sharing an index with one of another orbit
    int64_t used = 0;       // distinct indexes
    int64_t epIndexes = 0, epMin = INT64_MAX, epMax = -1;  // distinct indexes from mainSize on
    int64_t mainMax = -1;   // the largest index of a position without en passant
};
TbSharingReport tbSharedIndexCheck(int32_t id, int32_t side, const std::vector<TbKingPlacement>& kings);
// Empty when the side agrees with the catalogue (every legal index below the length, the
// largest + 1 equal to it, the numbering's range not smaller, regions kept apart).
std::string tbReportMismatch(const TbSideReport& r);

#include "tools/lib/tbindex_check_enum.h"
