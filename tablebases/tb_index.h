// Square enumerations, king-pair numbers and offset tables behind the index functions, and the
// catalogue rows as constant data for the tools and tests that check the numbering.
//
// Squares are 0..63 (rank * 8 + file, a1 = 0). An index function turns two piece lists into
// the place of the position's entry in its table side; a position outside the functions'
// contract (adjacent kings, a piece of the side to move on a square its type excludes, an
// en-passant square that no pawn of the side to move can use, squares outside 0..63, two
// pieces on one square, a pawn on the first or last rank) gives TB_NO_INDEX, which lies above
// every table length, so the probe answers nothing for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tablebases/tb.h"

// ---- enumeration types and king pairs -------------------------------------------------------

constexpr int32_t TB_ENUM_PAWN = 0;           // a2..h7
constexpr int32_t TB_ENUM_PAWN_NO_CHECK = 1;  // a2..h7 less the squares attacking the king
constexpr int32_t TB_ENUM_KNIGHT = 2;         // less the knight jumps from the king
constexpr int32_t TB_ENUM_BISHOP = 3;         // less the king's diagonal neighbours
constexpr int32_t TB_ENUM_ROOK = 4;           // less the king's orthogonal neighbours
constexpr int32_t TB_ENUM_QUEEN = 5;          // less all the king's neighbours
constexpr int32_t TB_ENUM_TYPES = 6;

constexpr int32_t KING_PAIRS_PAWNLESS = 462;
constexpr int32_t KING_PAIRS_PAWN = 1806;
constexpr int16_t ILLEGAL_KING_PAIR = 4000;
constexpr uint8_t TB_NOT_ALLOWED = 0xFF;  // squareEnum of a square the type excludes

// What an index function gives for a position outside its contract.
constexpr int64_t TB_NO_INDEX = INT64_MAX;

// ---- constant tables ------------------------------------------------------------------------

namespace tbindex_detail {

template <typename T, size_t N>
struct Row {
    T v[N];
};
template <typename T, size_t R>
struct Rows64 {
    T v[R][64];
};
template <typename T>
using Square64x64 = Rows64<T, 64>;

constexpr int32_t fileOf(int32_t s) { return s & 7; }
constexpr int32_t rankOf(int32_t s) { return s >> 3; }
constexpr bool adjacentOrSame(int32_t a, int32_t b) {
    int32_t df = fileOf(a) - fileOf(b), dr = rankOf(a) - rankOf(b);
    return df >= -1 && df <= 1 && dr >= -1 && dr <= 1;
}

constexpr Row<uint32_t, 64> makeSymmetryMask() {
    Row<uint32_t, 64> t{};
    for (int32_t s = 0; s < 64; s++) t.v[s] = (fileOf(s) >= 4 ? 7u : 0u) | (rankOf(s) >= 4 ? 56u : 0u);
    return t;
}
constexpr Row<uint32_t, 64> makeDiagonalReflect() {
    Row<uint32_t, 64> t{};
    for (int32_t s = 0; s < 64; s++) t.v[s] = static_cast<uint32_t>(fileOf(s) * 8 + rankOf(s));
    return t;
}
constexpr Rows64<uint8_t, 3> makeDiagonalTests() {
    Rows64<uint8_t, 3> t{};
    for (int32_t s = 0; s < 64; s++) {
        t.v[0][s] = fileOf(s) <= 3 && rankOf(s) <= fileOf(s);
        t.v[1][s] = fileOf(s) != rankOf(s);
        t.v[2][s] = fileOf(s) >= rankOf(s);
    }
    return t;
}
constexpr Row<uint32_t, 64> makeFileReflect() {
    Row<uint32_t, 64> t{};
    for (int32_t s = 0; s < 64; s++) t.v[s] = fileOf(s) >= 4 ? 7u : 0u;
    return t;
}

// First king over the triangle a1-d1-d4 (ascending), second king over the board, skipping
// the first king's square and neighbours, and its a8 side of the diagonal when the first king
// stands on the diagonal.
constexpr Square64x64<int16_t> makeKingPairPawnless() {
    Square64x64<int16_t> t{};
    for (auto& row : t.v)
        for (auto& x : row) x = ILLEGAL_KING_PAIR;
    int16_t n = 0;
    for (int32_t k1 = 0; k1 < 64; k1++) {
        if (!(fileOf(k1) <= 3 && rankOf(k1) <= fileOf(k1))) continue;
        for (int32_t k2 = 0; k2 < 64; k2++) {
            if (adjacentOrSame(k1, k2)) continue;
            if (fileOf(k1) == rankOf(k1) && rankOf(k2) > fileOf(k2)) continue;
            t.v[k1][k2] = n++;
        }
    }
    return t;
}
// First king over files a-d, second king over the board less the first king's square and
// neighbours.
constexpr Square64x64<int16_t> makeKingPairPawn() {
    Square64x64<int16_t> t{};
    for (auto& row : t.v)
        for (auto& x : row) x = ILLEGAL_KING_PAIR;
    int16_t n = 0;
    for (int32_t k1 = 0; k1 < 64; k1++) {
        if (fileOf(k1) >= 4) continue;
        for (int32_t k2 = 0; k2 < 64; k2++)
            if (!adjacentOrSame(k1, k2)) t.v[k1][k2] = n++;
    }
    return t;
}

inline constexpr Row<uint32_t, 64> symmetryMaskData = makeSymmetryMask();
inline constexpr Row<uint32_t, 64> diagonalReflectData = makeDiagonalReflect();
inline constexpr Rows64<uint8_t, 3> diagonalTestsData = makeDiagonalTests();
inline constexpr Row<uint32_t, 64> fileReflectData = makeFileReflect();
inline constexpr Row<uint32_t, 2> colourFlipData = {{0, 56}};
inline constexpr Square64x64<int16_t> kingPairPawnlessData = makeKingPairPawnless();
inline constexpr Square64x64<int16_t> kingPairPawnData = makeKingPairPawn();

}  // namespace tbindex_detail

// Square XOR symmetryMask[k] moves k into the quadrant a1-d4 (7 mirrors files, 56 ranks).
inline constexpr const uint32_t (&symmetryMask)[64] = tbindex_detail::symmetryMaskData.v;
// Reflection in the a1-h8 diagonal.
inline constexpr const uint32_t (&diagonalReflect)[64] = tbindex_detail::diagonalReflectData.v;
// Row 0: the triangle a1-d1-d4; row 1: off the a1-h8 diagonal; row 2: file >= rank.
inline constexpr const uint8_t (&diagonalTests)[3][64] = tbindex_detail::diagonalTestsData.v;
inline constexpr const uint32_t (&fileReflect)[64] = tbindex_detail::fileReflectData.v;
inline constexpr const uint32_t (&colourFlip)[2] = tbindex_detail::colourFlipData.v;
// [first king][second king] of the pawnless tables (first king in the triangle a1-d1-d4).
inline constexpr const int16_t (&kingPairPawnless)[64][64] = tbindex_detail::kingPairPawnlessData.v;
// [mover's king][other king] of the tables with pawns (mover's king on files a-d).
inline constexpr const int16_t (&kingPairPawn)[64][64] = tbindex_detail::kingPairPawnData.v;

// ---- tables built by tbBuildSquareTables ----------------------------------------------------

// [type][king][square]: the running number of the square among those the type allows with
// that king, TB_NOT_ALLOWED elsewhere.
extern uint8_t (*squareEnum[TB_ENUM_TYPES])[64];
extern uint8_t squareCount[TB_ENUM_TYPES][64];

// Offsets by king-pair number, for the combinations of enumeration types the index functions
// use (types i >= j >= k); absent combinations are null.
extern uint32_t* singleOffsetsPawn[TB_ENUM_TYPES];
extern uint32_t* singleOffsetsPawnless[TB_ENUM_TYPES];
extern uint32_t* pairOffsetsPawn[TB_ENUM_TYPES][TB_ENUM_TYPES];
extern uint32_t* pairOffsetsPawnless[TB_ENUM_TYPES][TB_ENUM_TYPES];
extern uint32_t* tripleOffsetsPawn[TB_ENUM_TYPES][TB_ENUM_TYPES][TB_ENUM_TYPES];
extern uint32_t* tripleOffsetsPawnless[TB_ENUM_TYPES][TB_ENUM_TYPES][TB_ENUM_TYPES];
extern uint32_t singleTotalPawn[TB_ENUM_TYPES];
extern uint32_t pairTotalPawn[TB_ENUM_TYPES][TB_ENUM_TYPES];
extern uint32_t tripleTotalPawn[TB_ENUM_TYPES][TB_ENUM_TYPES][TB_ENUM_TYPES];
// The pawnless totals give the index ranges of the tools and tests; no index function reads
// them.
extern uint32_t singleTotalPawnless[TB_ENUM_TYPES];
extern uint32_t pairTotalPawnless[TB_ENUM_TYPES][TB_ENUM_TYPES];
extern uint32_t tripleTotalPawnless[TB_ENUM_TYPES][TB_ENUM_TYPES][TB_ENUM_TYPES];

// Set once the tables stand; later builds return at once.
extern std::atomic<bool> squareTablesBuilt;
// Where the tables get their memory (malloc); a test puts a failing one here.
extern void* (*tbTableAllocator)(size_t bytes);

void tbFillSingleOffsets(uint32_t* offsets, const int16_t (*kingPair)[64], const uint8_t* countI,
                         const uint8_t (*enumI)[64], uint32_t* total);
// Types count as the same when their count rows are the same row.
void tbFillPairOffsets(uint32_t* offsets, const int16_t (*kingPair)[64], const uint8_t* countI,
                       const uint8_t (*enumI)[64], const uint8_t* countJ, const uint8_t (*enumJ)[64],
                       uint32_t* total);
void tbFillTripleOffsets(uint32_t* offsets, const int16_t (*kingPair)[64], const uint8_t* countI,
                         const uint8_t (*enumI)[64], const uint8_t* countJ,
                         const uint8_t (*enumJ)[64], const uint8_t* countK,
                         const uint8_t (*enumK)[64], uint32_t* total);

// ---- index ranges ---------------------------------------------------------------------------

// The numbering of one table side: every index of a position within the contract lies below
// mainSize + epSize; en-passant positions (both sides have pawns) take mainSize and above.
struct TbIndexRange {
    int64_t mainSize;
    int64_t epSize;
};
// After tbBuildSquareTables; id 1..440, side 0 or 1.
TbIndexRange tbIndexRange(int32_t id, int32_t side);

// ---- the catalogue rows as constant data ----------------------------------------------------

struct TbCatalogueRow {
    int32_t id;
    const char* name;
    uint32_t flags;
    int64_t length[2];
};

inline constexpr TbCatalogueRow tbCatalogueRows[TB_TABLE_COUNT + 1] = {
    {0, "kk", TB_SYMMETRIC, {0, 0}},
#define TB_TABLE(id, name, flags, length0, length1) {id, name, flags, {length0, length1}},
#include "tablebases/tb_catalogue_data.h"
};

namespace tbindex_detail {
constexpr bool catalogueIdsInOrder() {
    for (int32_t i = 0; i <= TB_TABLE_COUNT; i++)
        if (tbCatalogueRows[i].id != i) return false;
    return true;
}
}  // namespace tbindex_detail
static_assert(tbindex_detail::catalogueIdsInOrder());
