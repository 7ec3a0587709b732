// Stand-in until the catalogue lands.
#include "tablebases/tb.h"

TbTable tbTables[TB_TABLE_COUNT + 1];

int32_t tbFindByMaterial(const int32_t counts[10]) {
    (void)counts;
    return 0;
}
void tbBuildMaterialTree() {}
int32_t tbAddToMaterialTree(const TbTable* table) {
    (void)table;
    return 1;
}
const char* tbCountPieceLetters(int32_t counts[5], const char* text) {
    for (int i = 0; i < 5; i++) counts[i] = 0;
    return text;
}
