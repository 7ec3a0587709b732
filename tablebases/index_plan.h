// The plan of one table side's index function, derived at compile time from the table's name:
// which pieces each side has, how they group into digits and in which order, and which offset
// table numbers the king pairs. The generic routines (index_pawnless.h, index_pawns.h) follow
// it with no dispatch at run time.
#pragma once

#include <cstdint>

#include "tablebases/tb_index.h"

namespace tbindex_detail {

// Piece kinds in list order: slots 3 * kind .. 3 * kind + 2.
constexpr int32_t KIND_PAWN = 0;
constexpr int32_t KIND_KNIGHT = 1;
constexpr int32_t KIND_QUEEN = 4;
constexpr int32_t KING_SLOT = 15;

struct Material {
    int8_t count[5];  // pawn, knight, bishop, rook, queen
    int8_t total;
};

constexpr int32_t kindOfLetter(char c) {
    switch (c) {
        case 'p': return 0;
        case 'n': return 1;
        case 'b': return 2;
        case 'r': return 3;
        case 'q': return 4;
        default: return -1;
    }
}

// The pieces of one side of a table name ("k" letters "k" letters): which = 0 the first side.
constexpr Material materialOf(const char* name, int32_t which) {
    Material m{};
    int32_t i = 1;
    if (which == 1) {
        while (name[i] != 'k') i++;
        i++;
    }
    for (; name[i] != '\0' && name[i] != 'k'; i++) {
        m.count[kindOfLetter(name[i])]++;
        m.total++;
    }
    return m;
}

constexpr bool hasPawns(int32_t id) {
    return materialOf(tbCatalogueRows[id].name, 0).count[KIND_PAWN] > 0 ||
           materialOf(tbCatalogueRows[id].name, 1).count[KIND_PAWN] > 0;
}

constexpr int64_t binomial(int64_t n, int32_t r) {
    if (n < r) return 0;
    int64_t v = 1;
    for (int32_t i = 0; i < r; i++) v = v * (n - i) / (i + 1);
    return v;
}

// ---- tables without pawns -------------------------------------------------------------------

struct PawnlessGroup {
    int8_t type;   // enumeration type, knight 2 .. queen 5
    int8_t count;  // like pieces
    int8_t slot;   // first list slot
};

struct PawnlessPlan {
    int8_t m;  // the side to move's pieces besides the king
    int8_t f;  // the other side's
    int8_t moverGroups;
    PawnlessGroup mover[3];  // digit order: larger groups first, then queen, rook, bishop, knight
    int8_t offsetType[3];    // the types of all m pieces from queen down
    int8_t otherGroups;
    PawnlessGroup other[3];  // queen, rook, bishop, knight: the order of significance in F
    int8_t countOrder[3];    // indexes into other: smaller groups first, then type order
};

constexpr PawnlessPlan makePawnlessPlan(int32_t id, int32_t side) {
    PawnlessPlan p{};
    const Material mv = materialOf(tbCatalogueRows[id].name, side);
    const Material ot = materialOf(tbCatalogueRows[id].name, 1 - side);
    p.m = mv.total;
    p.f = ot.total;
    for (int32_t kind = KIND_QUEEN; kind >= KIND_KNIGHT; kind--) {
        if (mv.count[kind] > 0)
            p.mover[p.moverGroups++] = {static_cast<int8_t>(kind + 1), mv.count[kind],
                                        static_cast<int8_t>(3 * kind)};
        if (ot.count[kind] > 0)
            p.other[p.otherGroups++] = {static_cast<int8_t>(kind + 1), ot.count[kind],
                                        static_cast<int8_t>(3 * kind)};
    }
    // Larger groups first, stable so that equal sizes keep the type order.
    for (int32_t i = 1; i < p.moverGroups; i++)
        for (int32_t j = i; j > 0 && p.mover[j].count > p.mover[j - 1].count; j--) {
            PawnlessGroup t = p.mover[j];
            p.mover[j] = p.mover[j - 1];
            p.mover[j - 1] = t;
        }
    int32_t n = 0;
    for (int32_t kind = KIND_QUEEN; kind >= KIND_KNIGHT; kind--)
        for (int32_t i = 0; i < mv.count[kind]; i++) p.offsetType[n++] = static_cast<int8_t>(kind + 1);
    for (int32_t i = 0; i < p.otherGroups; i++) p.countOrder[i] = static_cast<int8_t>(i);
    for (int32_t i = 1; i < p.otherGroups; i++)
        for (int32_t j = i; j > 0 && p.other[p.countOrder[j]].count < p.other[p.countOrder[j - 1]].count;
             j--) {
            int8_t t = p.countOrder[j];
            p.countOrder[j] = p.countOrder[j - 1];
            p.countOrder[j - 1] = t;
        }
    return p;
}

// ---- tables with pawns ----------------------------------------------------------------------

struct GroupDigit {
    int8_t type;   // enumeration type
    int8_t count;  // like pieces in this digit
    int8_t kind;   // list kind
    bool opponent; // read from the opponent's list (its pawns as the group)
};

// A king-pair group: its digits, most significant first, and its offset table's types.
struct GroupPlan {
    int8_t digits;
    GroupDigit d[3];
    int8_t start[3];  // each digit's first piece in the group's squares
    int8_t n;         // pieces
    int8_t types[3];  // from the highest type down
};

// Like pieces first, then single pieces from the highest type down.
constexpr GroupPlan makeGroupPlan(const Material& mover, bool opponentPawns, bool nonPawnsOnly) {
    GroupPlan g{};
    auto typeOf = [&](int32_t kind) -> int8_t {
        if (kind == KIND_PAWN) return opponentPawns ? TB_ENUM_PAWN : TB_ENUM_PAWN_NO_CHECK;
        return static_cast<int8_t>(kind + 1);
    };
    const int32_t lowest = nonPawnsOnly ? KIND_KNIGHT : KIND_PAWN;
    for (int32_t kind = KIND_QUEEN; kind >= lowest; kind--)
        if (mover.count[kind] >= 2)
            g.d[g.digits++] = {typeOf(kind), mover.count[kind], static_cast<int8_t>(kind), opponentPawns};
    for (int32_t kind = KIND_QUEEN; kind >= lowest; kind--)
        if (mover.count[kind] == 1) g.d[g.digits++] = {typeOf(kind), 1, static_cast<int8_t>(kind), opponentPawns};
    for (int32_t kind = KIND_QUEEN; kind >= lowest; kind--)
        for (int32_t i = 0; i < mover.count[kind]; i++) g.types[g.n++] = typeOf(kind);
    for (int32_t d = 1; d < g.digits; d++) g.start[d] = static_cast<int8_t>(g.start[d - 1] + g.d[d - 1].count);
    return g;
}

struct PawnPlan {
    bool symmetricSide1;  // the side-1 member of a symmetric table: its side-0 member, swapped
    bool bothPawns;       // an en-passant region exists
    Material mover;
    Material opponent;
    bool groupIsOpponentPawns;  // the side to move has only its king
    bool mirrorGroup;           // side 1 with a pawn in the group
    GroupPlan group;
    int8_t freeCount;
    int8_t freeKind[5];  // the opponent's free kinds, most significant digit first
    GroupPlan lead;      // en-passant region: the side to move's non-pawn pieces
};

constexpr PawnPlan makePawnPlan(int32_t id, int32_t side) {
    PawnPlan p{};
    const TbCatalogueRow& row = tbCatalogueRows[id];
    p.mover = materialOf(row.name, side);
    p.opponent = materialOf(row.name, 1 - side);
    p.symmetricSide1 = side == 1 && (row.flags & TB_SYMMETRIC) != 0;
    p.bothPawns = p.mover.count[KIND_PAWN] > 0 && p.opponent.count[KIND_PAWN] > 0;
    p.groupIsOpponentPawns = p.mover.total == 0;
    if (p.groupIsOpponentPawns) {
        Material pawns{};
        pawns.count[KIND_PAWN] = p.opponent.count[KIND_PAWN];
        pawns.total = pawns.count[KIND_PAWN];
        p.group = makeGroupPlan(pawns, true, false);
    } else {
        p.group = makeGroupPlan(p.mover, false, false);
    }
    p.mirrorGroup = side == 1 && (p.groupIsOpponentPawns || p.mover.count[KIND_PAWN] > 0);
    const bool pawnsFree = !p.groupIsOpponentPawns && p.opponent.count[KIND_PAWN] > 0;
    if (p.mover.total == 2) {
        if (pawnsFree) p.freeKind[p.freeCount++] = KIND_PAWN;
        for (int32_t kind = KIND_KNIGHT; kind <= KIND_QUEEN; kind++)
            if (p.opponent.count[kind] > 0) p.freeKind[p.freeCount++] = static_cast<int8_t>(kind);
    } else {
        for (int32_t kind = KIND_QUEEN; kind >= KIND_KNIGHT; kind--)
            if (p.opponent.count[kind] > 0) p.freeKind[p.freeCount++] = static_cast<int8_t>(kind);
        if (pawnsFree) p.freeKind[p.freeCount++] = KIND_PAWN;
    }
    p.lead = makeGroupPlan(p.mover, false, true);
    return p;
}

// The radices of the free digits of the main region, in digit order; constant per table side.
constexpr int64_t freeRadix(const PawnPlan& p, int32_t digit) {
    const int32_t kind = p.freeKind[digit];
    const int32_t n = p.opponent.count[kind];
    if (kind == KIND_PAWN) return binomial(48 - p.mover.count[KIND_PAWN], n);
    int32_t excluded = 2 + p.mover.count[KIND_PAWN] + p.opponent.count[KIND_PAWN] +
                       (p.mover.total - p.mover.count[KIND_PAWN]);
    for (int32_t i = 0; i < digit; i++)
        if (p.freeKind[i] != KIND_PAWN) excluded += p.opponent.count[p.freeKind[i]];
    return binomial(64 - excluded, n);
}

}  // namespace tbindex_detail
