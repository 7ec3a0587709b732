// Stand-in until the block cache lands: there is never a cache.
#include "tablebases/tb.h"

uint32_t cacheBlockCount = 0;

void tbSetCache(uint8_t* memory, uint32_t bytes) {
    (void)memory;
    (void)bytes;
}
void tbResetCache() {}
void tbCloseAllFiles() {}
int32_t tbFetchByte(int32_t id, int32_t side, uint32_t chunk, uint32_t offset) {
    (void)id;
    (void)side;
    (void)chunk;
    (void)offset;
    return TB_UNKNOWN;
}
