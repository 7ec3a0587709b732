// The index functions of table side 1 of every table.
#include "tablebases/index_members.h"

#define TB_TABLE(id, name, flags, length0, length1) \
    template int64_t tbIndexMember<id, 1>(const TbPieceList*, const TbPieceList*, int32_t, int32_t);
#include "tablebases/tb_catalogue_data.h"
