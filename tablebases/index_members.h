// The index function of one table side: the generic routine of its family (with or without
// pawns) following the plan that the table's name gives at compile time. The 880 instances are
// explicitly instantiated in index_side0.cpp and index_side1.cpp, one file per side to move so
// that the two halves build in parallel.
#pragma once

#include "tablebases/index_pawnless.h"
#include "tablebases/index_pawns.h"
#include "tablebases/tb_index.h"

template <int32_t Id, int32_t Side>
int64_t tbIndexMember(const TbPieceList* first, const TbPieceList* second, int32_t epSquare,
                      int32_t flip) {
    static_assert(Id >= 1 && Id <= TB_TABLE_COUNT && (Side == 0 || Side == 1));
    if constexpr (tbindex_detail::hasPawns(Id)) {
        return tbindex_detail::pawnIndex<Id, Side>(first, second, epSquare, flip);
    } else {
        // Tables without pawns have no en-passant square and no colour frame.
        (void)epSquare;
        (void)flip;
        return tbindex_detail::pawnlessIndex<Id, Side>(first, second);
    }
}
