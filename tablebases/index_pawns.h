// The index of a position in a table with pawns. The frame puts the side to move's king on
// files a-d and the first side's pawns moving up; the king pair and a group of pieces (the side
// to move's, or the opponent's pawns when the side to move has only its king) give the group
// value through an offset table, and the opponent's other pieces follow as free digits. With
// pawns on both sides and an en-passant square the position lies in the en-passant region
// behind the main one.
#pragma once

#include "tablebases/index_common.h"
#include "tablebases/index_plan.h"

namespace tbindex_detail {

template <int32_t Id, int32_t Side>
inline constexpr PawnPlan pawnPlan = makePawnPlan(Id, Side);

template <int32_t Id, int32_t Side, bool Lead>
constexpr const GroupPlan& groupPlanOf() {
    if constexpr (Lead) return pawnPlan<Id, Side>.lead;
    else return pawnPlan<Id, Side>.group;
}

template <int32_t Id, int32_t Side, bool Lead>
inline const uint32_t* groupOffsets() {
    constexpr const GroupPlan& G = groupPlanOf<Id, Side, Lead>();
    if constexpr (G.n == 1) return singleOffsetsPawn[G.types[0]];
    else if constexpr (G.n == 2) return pairOffsetsPawn[G.types[0]][G.types[1]];
    else return tripleOffsetsPawn[G.types[0]][G.types[1]][G.types[2]];
}

template <int32_t Id, int32_t Side, bool Lead>
inline int64_t groupTotal() {
    constexpr const GroupPlan& G = groupPlanOf<Id, Side, Lead>();
    if constexpr (G.n == 1) return singleTotalPawn[G.types[0]];
    else if constexpr (G.n == 2) return pairTotalPawn[G.types[0]][G.types[1]];
    else return tripleTotalPawn[G.types[0]][G.types[1]][G.types[2]];
}

// The group value of the pieces on sq (in digit order) with kings mk and ok; -1 when the kings
// touch or a piece stands on a square its type excludes.
template <int32_t Id, int32_t Side, bool Lead>
inline int64_t groupValue(uint32_t mk, uint32_t ok, const uint32_t* sq) {
    constexpr const GroupPlan& G = groupPlanOf<Id, Side, Lead>();
    const int32_t kp = kingPairPawn[mk][ok];
    if (kp == ILLEGAL_KING_PAIR) return -1;
    int64_t value = 0;
    bool excluded = false;
    #pragma GCC unroll 8
    for (int32_t d = 0; d < G.digits; d++) {
        const GroupDigit& D = G.d[d];
        const uint8_t (*en)[64] = squareEnum[D.type];
        const int64_t ownKing = en[ok][mk] != TB_NOT_ALLOWED;
        const int64_t room = squareCount[D.type][ok] - ownKing;
        int64_t e[3] = {0, 0, 0};
        #pragma GCC unroll 8
        for (int32_t i = 0; i < D.count; i++) {
            const uint32_t s = sq[G.start[d] + i];
            const uint8_t v = en[ok][s];
            excluded |= v == TB_NOT_ALLOWED;
            e[i] = v - (ownKing & (mk < s));
        }
        value = value * choose(room, D.count) + combinationNumber(e, D.count);
    }
    if (excluded) return -1;
    return static_cast<int64_t>(groupOffsets<Id, Side, Lead>()[kp]) + value;
}

// A free digit of the main region: an opponent kind, its pieces' places, the places they skip.
struct FreeDigit {
    int32_t count;
    bool pawn;  // numbered on a2..h7
    int32_t at;
    Places skip;
    int64_t radix;
};

// A digit of the opponent's non-pawn kinds in the en-passant region: the pieces skip every
// place before their own, the en-passant square and the origin.
struct EpDigit {
    int32_t count;
    int32_t at;
    int64_t radix;
};

// Where the pieces stand in the square array of a position: kings, the side to move's pawns,
// the opponent's pawns, the side to move's other pieces (queen down), the opponent's; and the
// places each step of the rule reads.
struct PawnLayout {
    int32_t size;
    bool fromMover[8];
    int32_t slot[8];
    int32_t moverPawns, opponentPawns, moverPieces, opponentPieces;
    int32_t moverKind[5], opponentKind[5];  // first place of each kind
    Places group;  // the king-pair group in digit order
    Places lead;   // the side to move's non-pawn pieces in digit order
    int32_t freeCount;
    FreeDigit free[5];
    int64_t freeProduct;
    int32_t epCount;
    EpDigit ep[4];
    // En-passant region (both sides with pawns): the radices of the opponent's pawns besides the
    // captured one and of the side to move's besides the capturer, and the product of every
    // radix behind the lead (the digits above, those two, the 14 slots).
    int64_t epOpponentPawnRadix;
    int64_t epMoverPawnRadix;
    int64_t epProduct;
};

constexpr Places groupPlaces(const GroupPlan& g, const PawnLayout& l) {
    Places r{};
    for (int32_t d = 0; d < g.digits; d++) {
        const int32_t base = g.d[d].opponent ? l.opponentKind[g.d[d].kind] : l.moverKind[g.d[d].kind];
        for (int32_t i = 0; i < g.d[d].count; i++) r.at[r.n++] = base + i;
    }
    return r;
}

constexpr PawnLayout makePawnLayout(const PawnPlan& p) {
    PawnLayout l{};
    const int32_t mp = p.mover.count[KIND_PAWN], op = p.opponent.count[KIND_PAWN];
    l.moverPawns = 2;
    l.opponentPawns = l.moverPawns + mp;
    l.moverPieces = l.opponentPawns + op;
    l.opponentPieces = l.moverPieces + p.mover.total - mp;
    l.size = l.opponentPieces + p.opponent.total - op;
    l.moverKind[KIND_PAWN] = l.moverPawns;
    l.opponentKind[KIND_PAWN] = l.opponentPawns;
    int32_t m = l.moverPieces, o = l.opponentPieces;
    for (int32_t kind = KIND_QUEEN; kind >= KIND_KNIGHT; kind--) {
        l.moverKind[kind] = m;
        m += p.mover.count[kind];
        l.opponentKind[kind] = o;
        o += p.opponent.count[kind];
    }
    l.fromMover[0] = true;
    l.slot[0] = KING_SLOT;
    l.fromMover[1] = false;
    l.slot[1] = KING_SLOT;
    for (int32_t kind = KIND_PAWN; kind <= KIND_QUEEN; kind++) {
        for (int32_t i = 0; i < p.mover.count[kind]; i++) {
            l.fromMover[l.moverKind[kind] + i] = true;
            l.slot[l.moverKind[kind] + i] = 3 * kind + i;
        }
        for (int32_t i = 0; i < p.opponent.count[kind]; i++) {
            l.fromMover[l.opponentKind[kind] + i] = false;
            l.slot[l.opponentKind[kind] + i] = 3 * kind + i;
        }
    }
    l.group = groupPlaces(p.group, l);
    l.lead = groupPlaces(p.lead, l);

    // Free digits: pawns skip the side to move's pawns; other kinds the kings, every pawn, the
    // side to move's pieces and the kinds taken before.
    Places taken{};
    for (int32_t i = 0; i < l.opponentPieces; i++) taken.at[taken.n++] = i;
    l.freeCount = p.freeCount;
    l.freeProduct = 1;
    for (int32_t d = 0; d < p.freeCount; d++) {
        const int32_t kind = p.freeKind[d];
        FreeDigit& f = l.free[d];
        f.count = p.opponent.count[kind];
        f.pawn = kind == KIND_PAWN;
        f.at = l.opponentKind[kind];
        f.radix = freeRadix(p, d);
        l.freeProduct *= f.radix;
        if (f.pawn) {
            for (int32_t i = 0; i < mp; i++) f.skip.at[f.skip.n++] = l.moverPawns + i;
        } else {
            f.skip = taken;
            for (int32_t i = 0; i < f.count; i++) taken.at[taken.n++] = f.at + i;
        }
    }
    for (int32_t kind = KIND_QUEEN; kind >= KIND_KNIGHT; kind--) {
        if (p.opponent.count[kind] == 0) continue;
        EpDigit& e = l.ep[l.epCount++];
        e.count = p.opponent.count[kind];
        e.at = l.opponentKind[kind];
        e.radix = binomial(64 - e.at - 2, e.count);
    }
    if (p.bothPawns) {
        l.epOpponentPawnRadix = binomial(44 - (mp - 1), op - 1);
        l.epMoverPawnRadix = binomial(44, mp - 1);
        l.epProduct = l.epOpponentPawnRadix * l.epMoverPawnRadix * 14;
        for (int32_t d = 0; d < l.epCount; d++) l.epProduct *= l.ep[d].radix;
    }
    return l;
}

template <int32_t Id, int32_t Side>
inline constexpr PawnLayout pawnLayout = makePawnLayout(pawnPlan<Id, Side>);

template <int32_t Id, int32_t Side>
inline int64_t pawnMainSize() {
    return groupTotal<Id, Side, false>() * pawnLayout<Id, Side>.freeProduct;
}

template <int32_t Id, int32_t Side>
inline int64_t pawnMainIndex(const uint32_t* sq) {
    constexpr const PawnPlan& P = pawnPlan<Id, Side>;
    constexpr const PawnLayout& L = pawnLayout<Id, Side>;

    // Side 1 numbers a group with pawns on the board mirrored top to bottom, so that the side
    // to move's pawns move up.
    constexpr uint32_t mirror = P.mirrorGroup ? 56 : 0;
    uint32_t group[3] = {0, 0, 0};
    #pragma GCC unroll 8
    for (int32_t i = 0; i < L.group.n; i++) group[i] = sq[L.group.at[i]] ^ mirror;
    const int64_t gv = groupValue<Id, Side, false>(sq[0] ^ mirror, sq[1] ^ mirror, group);
    if (gv < 0) return TB_NO_INDEX;

    // The free digits on the framed squares.
    int64_t f = 0;
    #pragma GCC unroll 8
    for (int32_t d = 0; d < L.freeCount; d++) {
        const FreeDigit& D = L.free[d];
        int64_t v[3] = {0, 0, 0};
        #pragma GCC unroll 8
        for (int32_t i = 0; i < D.count; i++) {
            const uint32_t s = sq[D.at + i];
            int64_t below = 0;
            #pragma GCC unroll 8
            for (int32_t j = 0; j < D.skip.n; j++) below += sq[D.skip.at[j]] < s;
            v[i] = int64_t{s} - (D.pawn ? 8 : 0) - below;
        }
        f = f * D.radix + combinationNumber(v, D.count);
    }
    return gv * L.freeProduct + f;
}

template <int32_t Id, int32_t Side>
inline int64_t pawnEpIndex(const uint32_t* sq, uint32_t ep, uint64_t occupied) {
    constexpr const PawnPlan& P = pawnPlan<Id, Side>;
    constexpr const PawnLayout& L = pawnLayout<Id, Side>;
    constexpr int32_t MP = P.mover.count[KIND_PAWN], OP = P.opponent.count[KIND_PAWN];
    const uint32_t mk = sq[0], ok = sq[1];

    // The side to move's pawns move up in side 0 and down in side 1.
    if ((ep >> 3) != (Side == 0 ? 5u : 2u)) return TB_NO_INDEX;
    uint32_t pawn[3] = {0, 0, 0};
    #pragma GCC unroll 8
    for (int32_t i = 0; i < MP; i++) pawn[i] = sq[L.moverPawns + i];
    sortSquares<MP>(pawn);
    // The capturer: the lowest pawn that takes on ep; the slot tells its file and direction.
    int32_t capturer = -1, slot = 0;
    #pragma GCC unroll 8
    for (int32_t i = MP - 1; i >= 0; i--) {
        const uint32_t p = pawn[i], file = p & 7;
        const uint32_t towardA = Side == 0 ? p + 7 : p - 9, towardH = Side == 0 ? p + 9 : p - 7;
        if (towardA == ep && file != 0) {
            capturer = i;
            slot = static_cast<int32_t>(file - 1);
        } else if (towardH == ep && file != 7) {
            capturer = i;
            slot = static_cast<int32_t>(file + 7);
        }
    }
    if (capturer < 0) return TB_NO_INDEX;
    const uint32_t captured = Side == 0 ? ep - 8 : ep + 8;
    const uint32_t origin = Side == 0 ? ep + 8 : ep - 8;
    if ((occupied & (squareBit(ep) | squareBit(origin))) != 0) return TB_NO_INDEX;
    int32_t capturedPawn = -1;
    #pragma GCC unroll 8
    for (int32_t i = 0; i < OP; i++)
        if (sq[L.opponentPawns + i] == captured) capturedPawn = i;
    if (capturedPawn < 0) return TB_NO_INDEX;
    // No pawn of the side to move may attack the other king: the rule numbers none that does.
    constexpr uint32_t mirror = Side == 0 ? 0 : 56;
    bool checking = false;
    #pragma GCC unroll 8
    for (int32_t i = 0; i < MP; i++)
        checking |= squareEnum[TB_ENUM_PAWN_NO_CHECK][ok ^ mirror][pawn[i] ^ mirror] == TB_NOT_ALLOWED;
    if (checking) return TB_NO_INDEX;

    // The lead: the side to move's non-pawn pieces as a group, else the king pair.
    int64_t index;
    if constexpr (P.lead.n > 0) {
        uint32_t lead[3] = {0, 0, 0};
        #pragma GCC unroll 8
        for (int32_t i = 0; i < L.lead.n; i++) lead[i] = sq[L.lead.at[i]];
        index = groupValue<Id, Side, true>(mk, ok, lead);
        if (index < 0) return TB_NO_INDEX;
    } else {
        index = kingPairPawn[mk][ok];
        if (index == ILLEGAL_KING_PAIR) return TB_NO_INDEX;
    }

    // The opponent's non-pawn kinds, queen down.
    #pragma GCC unroll 8
    for (int32_t d = 0; d < L.epCount; d++) {
        const EpDigit& D = L.ep[d];
        int64_t v[3] = {0, 0, 0};
        #pragma GCC unroll 8
        for (int32_t i = 0; i < D.count; i++) {
            const uint32_t s = sq[D.at + i];
            int64_t below = (ep < s) + (origin < s);
            #pragma GCC unroll 8
            for (int32_t j = 0; j < D.at; j++) below += sq[j] < s;
            v[i] = s - below;
        }
        index = index * D.radix + combinationNumber(v, D.count);
    }

    // Pawns besides the captured one and the capturer, numbered on a2..h7 less the four known
    // squares (and, for the opponent's, less the side to move's other pawns).
    const uint32_t known[4] = {pawn[capturer], captured, ep, origin};
    uint32_t others[3] = {0, 0, 0};
    #pragma GCC unroll 8
    for (int32_t i = 0; i < MP; i++)
        if (i != capturer) others[i - (i > capturer)] = pawn[i];
    if constexpr (OP > 1) {
        int64_t v[3] = {0, 0, 0};
        #pragma GCC unroll 8
        for (int32_t i = 0; i < OP; i++) {
            if (i == capturedPawn) continue;
            const uint32_t s = sq[L.opponentPawns + i];
            v[i - (i > capturedPawn)] = int64_t{s} - 8 - countBelow<4>(known, s) - countBelow<MP - 1>(others, s);
        }
        index = index * L.epOpponentPawnRadix + combinationNumber(v, OP - 1);
    }
    if constexpr (MP > 1) {
        int64_t v[3] = {0, 0, 0};
        #pragma GCC unroll 8
        for (int32_t i = 0; i < MP - 1; i++) v[i] = int64_t{others[i]} - 8 - countBelow<4>(known, others[i]);
        index = index * L.epMoverPawnRadix + combinationNumber(v, MP - 1);
    }
    index = index * 14 + slot;
    return pawnMainSize<Id, Side>() + index;
}

template <int32_t Id, int32_t Side>
int64_t pawnIndex(const TbPieceList* first, const TbPieceList* second, int32_t epSquare, int32_t flip) {
    constexpr const PawnPlan& P = pawnPlan<Id, Side>;
    if constexpr (P.symmetricSide1) {
        // Answered from the side-0 file: the side-0 member with the roles exchanged.
        if (flip != 0 && flip != 1) return TB_NO_INDEX;
        return pawnIndex<Id, 0>(second, first, epSquare, flip == 0 ? 1 : 0);
    } else {
        constexpr const PawnLayout& L = pawnLayout<Id, Side>;
        if (static_cast<uint32_t>(flip) > 1) return TB_NO_INDEX;
        const int32_t* mover = (Side == 0 ? first : second)->squares;
        const int32_t* opponent = (Side == 0 ? second : first)->squares;

        uint32_t sq[L.size];
        #pragma GCC unroll 8
        for (int32_t i = 0; i < L.size; i++)
            sq[i] = static_cast<uint32_t>((L.fromMover[i] ? mover : opponent)[L.slot[i]]);
        uint32_t any = 0;
        #pragma GCC unroll 8
        for (int32_t i = 0; i < L.size; i++) any |= sq[i];
        if (any > 63) return TB_NO_INDEX;
        bool enPassant = false;
        if constexpr (P.bothPawns) {
            if (epSquare != TB_NO_EP) {
                if (static_cast<uint32_t>(epSquare) > 63) return TB_NO_INDEX;
                enPassant = true;
            }
        }

        // The frame: the side to move's king on files a-d, the first side's pawns moving up.
        const uint32_t t = fileReflect[sq[0]] ^ colourFlip[flip];
        uint64_t occupied = 0, shared = 0, pawns = 0;
        #pragma GCC unroll 8
        for (int32_t i = 0; i < L.size; i++) {
            sq[i] ^= t;
            const uint64_t b = squareBit(sq[i]);
            shared |= occupied & b;
            occupied |= b;
            if (i >= L.moverPawns && i < L.moverPieces) pawns |= b;
        }
        // Two pieces on a square, or a pawn on the first or last rank: no position.
        if (shared != 0 || (pawns & 0xFF000000000000FFull) != 0) return TB_NO_INDEX;

        if constexpr (P.bothPawns) {
            if (enPassant) return pawnEpIndex<Id, Side>(sq, static_cast<uint32_t>(epSquare) ^ t, occupied);
        }
        return pawnMainIndex<Id, Side>(sq);
    }
}

template <int32_t Id, int32_t Side>
TbIndexRange pawnRange() {
    constexpr const PawnPlan& P = pawnPlan<Id, Side>;
    if constexpr (P.symmetricSide1) {
        return pawnRange<Id, 0>();
    } else {
        constexpr int64_t epProduct = pawnLayout<Id, Side>.epProduct;
        int64_t epSize = 0;
        if constexpr (P.bothPawns) {
            if constexpr (P.lead.n > 0) epSize = groupTotal<Id, Side, true>() * epProduct;
            else epSize = KING_PAIRS_PAWN * epProduct;
        }
        return {pawnMainSize<Id, Side>(), epSize};
    }
}

}  // namespace tbindex_detail
