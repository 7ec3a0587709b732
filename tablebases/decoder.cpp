// Stand-in until the decoder lands: no compressed file can be opened.
#include "tablebases/tb.h"

const uint8_t tbSignature[TB_SIGNATURE_SIZE] = {};
TbDecodeState* decodeState = nullptr;

int32_t openCompressedTable(TbFileInfo** info, int32_t fd) {
    (void)fd;
    if (info) *info = nullptr;
    return (0x2c7 << 8) | TB_ERR_READ;
}
void freeCompressedTable(TbFileInfo* info) { (void)info; }
int64_t tbBlockOffset(const TbFileInfo* info, int32_t block) {
    (void)info;
    (void)block;
    return 0;
}
int32_t allocDecodeState(TbDecodeState** state) {
    if (state) *state = nullptr;
    return (0x373 << 8) | TB_ERR_NO_MEMORY;
}
int32_t resetDecodeState(TbDecodeState* state, uint8_t* output) {
    (void)state;
    (void)output;
    return (0x35f << 8) | TB_ERR_ARGUMENT;
}
int32_t decodeBlock(const TbFileInfo* info, TbDecodeState* state, uint8_t* outputEnd) {
    (void)info;
    (void)state;
    (void)outputEnd;
    return 1;
}
uint32_t computeCrc32(const uint8_t* data, int32_t length) {
    (void)data;
    (void)length;
    return 0;
}
