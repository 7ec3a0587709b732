// The square enumerations and the offset tables that number each king pair's block of
// placements, built once per process.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tablebases/tb_index.h"

// squareEnum[t][k][s] is the rank of square s among the squares type t allows with a king on k,
// counted upward from square 0, or TB_NOT_ALLOWED when refused; squareCount[t][k] is how many
// squares are allowed. tbBuildSquareTables fills both.
uint8_t (*squareEnum[TB_ENUM_TYPES])[64];
uint8_t squareCount[TB_ENUM_TYPES][64];

// For each type combination: where each king pair's block of placements starts, indexed by the
// king-pair number. The Total arrays hold the sum over all legal pairs. Pair and triple tables are
// filled only for non-increasing type indexes; the others stay null.
uint32_t* singleOffsetsPawn[TB_ENUM_TYPES];
uint32_t* singleOffsetsPawnless[TB_ENUM_TYPES];
uint32_t* pairOffsetsPawn[TB_ENUM_TYPES][TB_ENUM_TYPES];
uint32_t* pairOffsetsPawnless[TB_ENUM_TYPES][TB_ENUM_TYPES];
uint32_t* tripleOffsetsPawn[TB_ENUM_TYPES][TB_ENUM_TYPES][TB_ENUM_TYPES];
uint32_t* tripleOffsetsPawnless[TB_ENUM_TYPES][TB_ENUM_TYPES][TB_ENUM_TYPES];
uint32_t singleTotalPawn[TB_ENUM_TYPES];
uint32_t pairTotalPawn[TB_ENUM_TYPES][TB_ENUM_TYPES];
uint32_t tripleTotalPawn[TB_ENUM_TYPES][TB_ENUM_TYPES][TB_ENUM_TYPES];
uint32_t singleTotalPawnless[TB_ENUM_TYPES];
uint32_t pairTotalPawnless[TB_ENUM_TYPES][TB_ENUM_TYPES];
uint32_t tripleTotalPawnless[TB_ENUM_TYPES][TB_ENUM_TYPES][TB_ENUM_TYPES];

// This flag is set last, with release order, so a caller that reads true also sees every table
// filled.
std::atomic<bool> squareTablesBuilt{false};
// allocateTable sends every request through this pointer and ends the process through
// tbOutOfMemory on a null result, so a finished build holds no null table it allocated.
void* (*tbTableAllocator)(size_t bytes) = std::malloc;

namespace {

// Whether type t leaves square s free for a piece with the king on k (k itself excluded).
bool typeAllows(int32_t t, int32_t k, int32_t s) {
    // The king's own square is never free. df and dr are the file and rank distances, from which
    // the cases below refuse squares next to the king or a knight's jump from it.
    if (s == k) return false;
    const int32_t df = (s & 7) - (k & 7), dr = (s >> 3) - (k >> 3);
    const int32_t adf = df < 0 ? -df : df, adr = dr < 0 ? -dr : dr;
    switch (t) {
        case TB_ENUM_PAWN:
            // Only squares 8 to 55: the first and last rows are never offered to a pawn type.
            return s >= 8 && s <= 55;
        case TB_ENUM_PAWN_NO_CHECK:
            // A pawn moving up attacks s + 7 (not from the a-file) and s + 9 (not from the h-file).
            if (s < 8 || s > 55) return false;
            // Example: s = 12 and k = 19; 12 is not on the a-file and 12 + 7 = 19, so the square
            // is refused.
            if ((s & 7) != 0 && s + 7 == k) return false;
            if ((s & 7) != 7 && s + 9 == k) return false;
            return true;
        case TB_ENUM_KNIGHT:
            return !((adf == 1 && adr == 2) || (adf == 2 && adr == 1));
        case TB_ENUM_BISHOP:
            return !(adf == 1 && adr == 1);
        case TB_ENUM_ROOK:
            return !(adf + adr == 1);
        case TB_ENUM_QUEEN:
            return !(adf <= 1 && adr <= 1);
        default:
            return false;
    }
}

void* allocateTable(size_t bytes) {
    void* p = tbTableAllocator(bytes);
    if (p == nullptr) tbOutOfMemory(bytes);
    return p;
}

uint32_t* allocateOffsets(int32_t kingPairs) {
    return static_cast<uint32_t*>(allocateTable(static_cast<size_t>(kingPairs) * sizeof(uint32_t)));
}

// The squares type i leaves to a piece with the second king on k2 that the first king on k1
// does not take.
uint32_t freeSquares(const uint8_t* count, const uint8_t (*enumTable)[64], int32_t k1, int32_t k2) {
    // Example: the rook type with k2 = 0 leaves 64 - 1 - 2 = 61 squares. k1 = 63 is among them, so
    // 60 remain.
    return count[k2] - (enumTable[k2][k1] != TB_NOT_ALLOWED ? 1u : 0u);
}

// This counts unordered pairs of like pieces: 60 free squares give 1770. For n = 0 the unsigned
// wrap is multiplied by zero, so the result is still 0.
uint32_t pairOf(uint32_t n) { return n * (n - 1) / 2; }
uint32_t tripleOf(uint32_t n) { return n < 3 ? 0 : n * (n - 1) * (n - 2) / 6; }

// Walks the king pairs in numbering order, storing the running sum of the placements.
template <typename Placements>
void fillOffsets(uint32_t* offsets, const int16_t (*kingPair)[64], uint32_t* total,
                 Placements placements) {
    // Blocks follow the scan order of k1, then k2, not the order of the pair numbers, and each
    // legal pair starts at the placements counted before it. Example: if the first two legal pairs
    // allow 60 and 58 placements, they start at 0 and 60, and the next starts at 118.
    uint32_t sum = 0;
    for (int32_t k1 = 0; k1 < 64; k1++)
        for (int32_t k2 = 0; k2 < 64; k2++) {
            const int16_t x = kingPair[k1][k2];
            if (x == ILLEGAL_KING_PAIR) continue;
            offsets[x] = sum;
            sum += placements(k1, k2);
        }
    *total = sum;
}

}  // namespace

void tbFillSingleOffsets(uint32_t* offsets, const int16_t (*kingPair)[64], const uint8_t* countI,
                         const uint8_t (*enumI)[64], uint32_t* total) {
    fillOffsets(offsets, kingPair, total,
                [&](int32_t k1, int32_t k2) { return freeSquares(countI, enumI, k1, k2); });
}

void tbFillPairOffsets(uint32_t* offsets, const int16_t (*kingPair)[64], const uint8_t* countI,
                       const uint8_t (*enumI)[64], const uint8_t* countJ, const uint8_t (*enumJ)[64],
                       uint32_t* total) {
    fillOffsets(offsets, kingPair, total, [&](int32_t k1, int32_t k2) {
        const uint32_t ni = freeSquares(countI, enumI, k1, k2);
        // The count pointers stand for the types. The same pointer means like pieces, counted as
        // unordered pairs; different types multiply their free squares.
        if (countI == countJ) return pairOf(ni);
        return ni * freeSquares(countJ, enumJ, k1, k2);
    });
}

void tbFillTripleOffsets(uint32_t* offsets, const int16_t (*kingPair)[64], const uint8_t* countI,
                         const uint8_t (*enumI)[64], const uint8_t* countJ,
                         const uint8_t (*enumJ)[64], const uint8_t* countK,
                         const uint8_t (*enumK)[64], uint32_t* total) {
    fillOffsets(offsets, kingPair, total, [&](int32_t k1, int32_t k2) {
        const uint32_t ni = freeSquares(countI, enumI, k1, k2);
        const uint32_t nj = freeSquares(countJ, enumJ, k1, k2);
        const uint32_t nk = freeSquares(countK, enumK, k1, k2);
        // The builder passes types with non-increasing indexes, so like types sit next to each
        // other and these three tests cover every grouping.
        if (countI == countJ && countJ == countK) return tripleOf(ni);
        if (countI == countJ) return nk * pairOf(ni);
        if (countJ == countK) return ni * pairOf(nj);
        return ni * nj * nk;
    });
}

void tbBuildSquareTables() {
    // tbInit runs on one thread, but tools and tests may build from several: the lock keeps a
    // second caller from reading tables that are still being filled.
    static std::mutex buildLock;
    // This is a double check. The acquire load lets later calls skip the lock, and the second
    // check under the lock stops a caller that waited from building again.
    if (squareTablesBuilt.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(buildLock);
    if (squareTablesBuilt.load(std::memory_order_relaxed)) return;

    for (int32_t t = 0; t < TB_ENUM_TYPES; t++) {
        // Each table is 64 king squares by 64 squares of one byte each. The memset marks every
        // square refused before the allowed ones are numbered upward from 0 in square order.
        auto* table = static_cast<uint8_t(*)[64]>(allocateTable(64 * 64));
        std::memset(table, TB_NOT_ALLOWED, 64 * 64);
        for (int32_t k = 0; k < 64; k++) {
            uint8_t counter = 0;
            for (int32_t s = 0; s < 64; s++)
                if (typeAllows(t, k, s)) table[k][s] = counter++;
            squareCount[t][k] = counter;
        }
        squareEnum[t] = table;
    }

    // Pawn offset tables use this king-pair numbering and hold KING_PAIRS_PAWN entries; pawnless
    // tables use their own numbering and KING_PAIRS_PAWNLESS entries.
    const int16_t (*pawn)[64] = kingPairPawn;
    const int16_t (*pawnless)[64] = kingPairPawnless;
    auto c = [](int32_t t) { return static_cast<const uint8_t*>(squareCount[t]); };
    auto e = [](int32_t t) { return static_cast<const uint8_t(*)[64]>(squareEnum[t]); };
    // Pairs and triples are built only for j <= i and k <= j, so each set of types has one table.
    // Type 0 joins only with itself, and the pawnless tables use only types 2 and above.
    for (int32_t i = 0; i < TB_ENUM_TYPES; i++) {
        singleOffsetsPawn[i] = allocateOffsets(KING_PAIRS_PAWN);
        tbFillSingleOffsets(singleOffsetsPawn[i], pawn, c(i), e(i), &singleTotalPawn[i]);
        if (i >= 2) {
            singleOffsetsPawnless[i] = allocateOffsets(KING_PAIRS_PAWNLESS);
            tbFillSingleOffsets(singleOffsetsPawnless[i], pawnless, c(i), e(i), &singleTotalPawnless[i]);
        }
        for (int32_t j = i == 0 ? 0 : 1; j <= i; j++) {
            pairOffsetsPawn[i][j] = allocateOffsets(KING_PAIRS_PAWN);
            tbFillPairOffsets(pairOffsetsPawn[i][j], pawn, c(i), e(i), c(j), e(j), &pairTotalPawn[i][j]);
            if (i >= 2 && j >= 2) {
                pairOffsetsPawnless[i][j] = allocateOffsets(KING_PAIRS_PAWNLESS);
                tbFillPairOffsets(pairOffsetsPawnless[i][j], pawnless, c(i), e(i), c(j), e(j),
                                  &pairTotalPawnless[i][j]);
            }
            for (int32_t k = i == 0 ? 0 : 1; k <= j; k++) {
                tripleOffsetsPawn[i][j][k] = allocateOffsets(KING_PAIRS_PAWN);
                tbFillTripleOffsets(tripleOffsetsPawn[i][j][k], pawn, c(i), e(i), c(j), e(j), c(k),
                                    e(k), &tripleTotalPawn[i][j][k]);
                if (k >= 2) {
                    tripleOffsetsPawnless[i][j][k] = allocateOffsets(KING_PAIRS_PAWNLESS);
                    tbFillTripleOffsets(tripleOffsetsPawnless[i][j][k], pawnless, c(i), e(i), c(j),
                                        e(j), c(k), e(k), &tripleTotalPawnless[i][j][k]);
                }
            }
        }
    }
    squareTablesBuilt.store(true, std::memory_order_release);
}
