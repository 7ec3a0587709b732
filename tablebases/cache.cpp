// Stand-in until the block cache lands.
#include "tablebases/tb.h"

void tbSetCache(uint8_t* memory, uint32_t bytes) {
    (void)memory;
    (void)bytes;
}
