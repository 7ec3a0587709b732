// The index range of each table side, for the tools and tests that check the numbering.
#include "tablebases/index_pawnless.h"
#include "tablebases/index_pawns.h"
#include "tablebases/tb_index.h"

namespace {

template <int32_t Id, int32_t Side>
TbIndexRange rangeOf() {
    if constexpr (tbindex_detail::hasPawns(Id)) return tbindex_detail::pawnRange<Id, Side>();
    else return tbindex_detail::pawnlessRange<Id, Side>();
}

using RangeFn = TbIndexRange (*)();
constexpr RangeFn rangeFns[TB_TABLE_COUNT + 1][2] = {
    {nullptr, nullptr},
#define TB_TABLE(id, name, flags, length0, length1) {&rangeOf<id, 0>, &rangeOf<id, 1>},
#include "tablebases/tb_catalogue_data.h"
};

}  // namespace

TbIndexRange tbIndexRange(int32_t id, int32_t side) {
    if (id < 1 || id > TB_TABLE_COUNT || (side != 0 && side != 1)) return {0, 0};
    return rangeFns[id][side]();
}
