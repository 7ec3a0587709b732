// Stand-in until the index functions land.
#include "tablebases/tb.h"

void tbBuildSquareTables() {}

template <int32_t Id, int32_t Side>
int64_t tbIndexMember(const TbPieceList* first, const TbPieceList* second, int32_t epSquare,
                      int32_t flip) {
    (void)first;
    (void)second;
    (void)epSquare;
    (void)flip;
    return 0;
}

#define TB_TABLE(id, name, flags, length0, length1)                                             \
    template int64_t tbIndexMember<id, 0>(const TbPieceList*, const TbPieceList*, int32_t, int32_t); \
    template int64_t tbIndexMember<id, 1>(const TbPieceList*, const TbPieceList*, int32_t, int32_t);
#include "tablebases/tb_catalogue_data.h"
