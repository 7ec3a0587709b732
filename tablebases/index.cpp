// The index range of each table side, for the tools and tests that check the numbering.
#include "tablebases/index_pawnless.h"
#include "tablebases/index_pawns.h"
#include "tablebases/tb_index.h"

namespace {

// Every plan's king-pair groups are numbered by an offset table that tbBuildSquareTables makes:
// single types 0-5, pairs [0][0] or both types 1-5, triples [0][0][0] or all types 1-5.
constexpr bool offsetTableExists(const tbindex_detail::GroupPlan& g) {
    if (g.n < 1 || g.n > 3) return false;
    bool allPawn = true, nonePawn = true;
    for (int32_t i = 0; i < g.n; i++) {
        allPawn = allPawn && g.types[i] == TB_ENUM_PAWN;
        nonePawn = nonePawn && g.types[i] != TB_ENUM_PAWN;
        // Types must not increase along the group, so e.g. types {3, 1} pass and {1, 3} fail.
        if (i > 0 && g.types[i] > g.types[i - 1]) return false;
    }
    // A group of two or three mixing pawn and non-pawn types has no offset table.
    return g.n == 1 || allPawn || nonePawn;
}

// Checks every table id and both sides to move, so the check runs at compile time.
constexpr bool plansUseBuiltTables() {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
        for (int32_t side = 0; side < 2; side++) {
            if (tbindex_detail::hasPawns(id)) {
                const tbindex_detail::PawnPlan p = tbindex_detail::makePawnPlan(id, side);
                if (!offsetTableExists(p.group)) return false;
                // The lead plan is checked only where both sides have pawns and the lead has
                // pieces, the case the en-passant numbering uses.
                if (p.bothPawns && p.lead.n > 0 && !offsetTableExists(p.lead)) return false;
            } else {
                const tbindex_detail::PawnlessPlan p = tbindex_detail::makePawnlessPlan(id, side);
                for (int32_t i = 0; i < p.m; i++)
                    if (p.offsetType[i] < TB_ENUM_KNIGHT || (i > 0 && p.offsetType[i] > p.offsetType[i - 1]))
                        return false;
                // Groups beyond three exceed the three-entry arrays the pawnless index uses.
                if (p.m > 3 || p.f > 3) return false;
            }
        }
    return true;
}
// The build fails if any plan would read an offset table that is not built.
static_assert(plansUseBuiltTables());

template <int32_t Id, int32_t Side>
TbIndexRange rangeOf() {
    if constexpr (tbindex_detail::hasPawns(Id)) return tbindex_detail::pawnRange<Id, Side>();
    else return tbindex_detail::pawnlessRange<Id, Side>();
}

using RangeFn = TbIndexRange (*)();
// Row 0 is empty because table ids start at 1.
constexpr RangeFn rangeFns[TB_TABLE_COUNT + 1][2] = {
    {nullptr, nullptr},
#define TB_TABLE(id, name, flags, length0, length1) {&rangeOf<id, 0>, &rangeOf<id, 1>},
#include "tablebases/tb_catalogue_data.h"
};

}  // namespace

TbIndexRange tbIndexRange(int32_t id, int32_t side) {
    // An unknown id or side gets the empty range {0, 0}.
    if (id < 1 || id > TB_TABLE_COUNT || (side != 0 && side != 1)) return {0, 0};
    return rangeFns[id][side]();
}
