// The index of a position in a table without pawns: the deciding king is moved into the
// triangle a1-d1-d4 by the board's symmetries, the king pair and the side to move's pieces
// give S through an offset table, the other side's pieces a mixed-radix F below R, and the
// index is S * R + F.
#pragma once

#include "tablebases/index_common.h"
#include "tablebases/index_plan.h"

namespace tbindex_detail {

template <const PawnlessPlan& P>
inline const uint32_t* pawnlessOffsets() {
    if constexpr (P.m == 1) return singleOffsetsPawnless[P.offsetType[0]];
    else if constexpr (P.m == 2) return pairOffsetsPawnless[P.offsetType[0]][P.offsetType[1]];
    else return tripleOffsetsPawnless[P.offsetType[0]][P.offsetType[1]][P.offsetType[2]];
}

template <const PawnlessPlan& P>
inline int64_t pawnlessTotal() {
    if constexpr (P.m == 0) return KING_PAIRS_PAWNLESS;
    else if constexpr (P.m == 1) return singleTotalPawnless[P.offsetType[0]];
    else if constexpr (P.m == 2) return pairTotalPawnless[P.offsetType[0]][P.offsetType[1]];
    else return tripleTotalPawnless[P.offsetType[0]][P.offsetType[1]][P.offsetType[2]];
}

template <int32_t Id, int32_t Side>
inline constexpr PawnlessPlan pawnlessPlan = makePawnlessPlan(Id, Side);

// Where the squares of a position come from and where each group's squares start in the
// square array: kings, the side to move's groups in digit order, the other side's groups in
// type order; and for each group of the other side, in counting order, the squares it skips.
struct PawnlessLayout {
    int32_t size;
    bool fromMover[8];
    int32_t slot[8];
    int32_t mover[3];
    int32_t other[3];
    Places skips[3];
    int64_t radix[3];    // of the other side's groups, type order
    int64_t otherRadix;  // R: their product
};

constexpr PawnlessLayout makePawnlessLayout(const PawnlessPlan& p) {
    PawnlessLayout l{};
    auto add = [&](bool fromMover, int32_t slot) {
        l.fromMover[l.size] = fromMover;
        l.slot[l.size++] = slot;
    };
    add(true, KING_SLOT);
    add(false, KING_SLOT);
    for (int32_t g = 0; g < p.moverGroups; g++) {
        l.mover[g] = l.size;
        for (int32_t i = 0; i < p.mover[g].count; i++) add(true, p.mover[g].slot + i);
    }
    for (int32_t g = 0; g < p.otherGroups; g++) {
        l.other[g] = l.size;
        for (int32_t i = 0; i < p.other[g].count; i++) add(false, p.other[g].slot + i);
    }
    // The other side's groups in counting order take their squares from a pool of 62 - m.
    int64_t pool = 62 - p.m;
    l.otherRadix = 1;
    for (int32_t c = 0; c < p.otherGroups; c++) {
        const int32_t counted = p.countOrder[c];
        l.radix[counted] = binomial(pool, p.other[counted].count);
        l.otherRadix *= l.radix[counted];
        pool -= p.other[counted].count;
        Places& r = l.skips[c];
        for (int32_t i = 0; i < 2 + p.m; i++) r.at[r.n++] = i;
        for (int32_t b = 0; b < c; b++) {
            const int32_t g = p.countOrder[b];
            for (int32_t i = 0; i < p.other[g].count; i++) r.at[r.n++] = l.other[g] + i;
        }
    }
    return l;
}

template <int32_t Id, int32_t Side>
inline constexpr PawnlessLayout pawnlessLayout = makePawnlessLayout(pawnlessPlan<Id, Side>);

template <int32_t Id, int32_t Side>
int64_t pawnlessIndex(const TbPieceList* first, const TbPieceList* second) {
    constexpr const PawnlessPlan& P = pawnlessPlan<Id, Side>;
    constexpr const PawnlessLayout& L = pawnlessLayout<Id, Side>;
    constexpr int32_t N = L.size;
    const int32_t* mover = (Side == 0 ? first : second)->squares;
    const int32_t* other = (Side == 0 ? second : first)->squares;

    uint32_t sq[N];
    #pragma GCC unroll 8
    for (int32_t i = 0; i < N; i++) sq[i] = static_cast<uint32_t>((L.fromMover[i] ? mover : other)[L.slot[i]]);

    // Squares out of range or shared: no position.
    uint32_t any = 0;
    #pragma GCC unroll 8
    for (int32_t i = 0; i < N; i++) any |= sq[i];
    if (any > 63) return TB_NO_INDEX;
    uint64_t occupied = 0, shared = 0;
    #pragma GCC unroll 8
    for (int32_t i = 0; i < N; i++) {
        const uint64_t b = squareBit(sq[i]);
        shared |= occupied & b;
        occupied |= b;
    }
    if (shared != 0) return TB_NO_INDEX;

    // Symmetry: the side to move's king into a1-d4, then into the triangle by the diagonal.
    const uint32_t x = symmetryMask[sq[0]];
    #pragma GCC unroll 8
    for (int32_t i = 0; i < N; i++) sq[i] ^= x;
    if (!(diagonalTests[0][sq[0]] && (diagonalTests[1][sq[0]] || diagonalTests[2][sq[1]])))
        #pragma GCC unroll 8
        for (int32_t i = 0; i < N; i++) sq[i] = diagonalReflect[sq[i]];
    const uint32_t K = sq[0], k = sq[1];
    const int32_t p = kingPairPawnless[K][k];
    if (p == ILLEGAL_KING_PAIR) return TB_NO_INDEX;

    // S: the king pair's block and the side to move's groups, numbered with the other king;
    // the own king is skipped where it stands on an allowed square.
    int64_t S = p;
    if constexpr (P.m > 0) {
        int64_t d = 0;
        bool excluded = false;
        #pragma GCC unroll 8
        for (int32_t g = 0; g < P.moverGroups; g++) {
            const PawnlessGroup& G = P.mover[g];
            const uint8_t (*en)[64] = squareEnum[G.type];
            const int64_t ownKing = en[k][K] != TB_NOT_ALLOWED;
            const int64_t room = squareCount[G.type][k] - ownKing;
            int64_t e[3] = {0, 0, 0};
            #pragma GCC unroll 8
            for (int32_t i = 0; i < G.count; i++) {
                const uint32_t s = sq[L.mover[g] + i];
                const uint8_t v = en[k][s];
                excluded |= v == TB_NOT_ALLOWED;
                e[i] = v - (ownKing & (K < s));
            }
            d = d * choose(room, G.count) + combinationNumber(e, G.count);
        }
        if (excluded) return TB_NO_INDEX;
        S = static_cast<int64_t>(pawnlessOffsets<P>()[p]) + d;
    }
    if constexpr (P.f == 0) {
        return S;
    } else {
        // F: the other side's groups in counting order, each skipping the kings, the side to
        // move's pieces and the groups counted before; significance by type.
        int64_t number[3] = {0, 0, 0};
        #pragma GCC unroll 8
        for (int32_t c = 0; c < P.otherGroups; c++) {
            const int32_t g = P.countOrder[c];
            const Places& skip = L.skips[c];
            int64_t v[3] = {0, 0, 0};
            #pragma GCC unroll 8
            for (int32_t i = 0; i < P.other[g].count; i++) {
                const uint32_t s = sq[L.other[g] + i];
                int64_t below = 0;
                #pragma GCC unroll 8
                for (int32_t j = 0; j < skip.n; j++) below += sq[skip.at[j]] < s;
                v[i] = s - below;
            }
            number[g] = combinationNumber(v, P.other[g].count);
        }
        int64_t f = 0;
        #pragma GCC unroll 8
        for (int32_t g = 0; g < P.otherGroups; g++) f = f * L.radix[g] + number[g];
        return S * L.otherRadix + f;
    }
}

template <int32_t Id, int32_t Side>
TbIndexRange pawnlessRange() {
    return {pawnlessTotal<pawnlessPlan<Id, Side>>() * pawnlessLayout<Id, Side>.otherRadix, 0};
}

}  // namespace tbindex_detail
