// Internals of the compressed-file reader that its tests and tools reach: the header's bit
// reader, the code-length readers, the decode-table builder and the check numbers of the
// error codes it returns.
#pragma once

#include <cstdint>

#include "tablebases/tb.h"

// Error codes of the reader: (check << 8) | kind.
constexpr int32_t tbErrorCode(int32_t check, int32_t kind) { return (check << 8) | kind; }

// openCompressedTable
constexpr int32_t TB_E_NULL_INFO = tbErrorCode(0x2bd, TB_ERR_ARGUMENT);
constexpr int32_t TB_E_SHORT_HEAD = tbErrorCode(0x2c4, TB_ERR_READ);
constexpr int32_t TB_E_SIGNATURE = tbErrorCode(0x2c7, TB_ERR_READ);
constexpr int32_t TB_E_BLOCK_OR_HEADER_SIZE = tbErrorCode(0x2d0, TB_ERR_BROKEN);
constexpr int32_t TB_E_DISTANCE_COUNT = tbErrorCode(0x2d3, TB_ERR_BROKEN);
constexpr int32_t TB_E_TAG = tbErrorCode(0x2d8, TB_ERR_BROKEN);
constexpr int32_t TB_E_HEADER_MEMORY = tbErrorCode(0x2db, TB_ERR_NO_MEMORY);
constexpr int32_t TB_E_HEADER_READ = tbErrorCode(0x2e0, TB_ERR_READ);
constexpr int32_t TB_E_HEADER_CRC = tbErrorCode(0x2e6, TB_ERR_BROKEN);
constexpr int32_t TB_E_OFFSETS_MEMORY = tbErrorCode(0x2f4, TB_ERR_NO_MEMORY);
constexpr int32_t TB_E_INFO_MEMORY = tbErrorCode(0x2fc, TB_ERR_NO_MEMORY);
constexpr int32_t TB_E_CODE_LENGTHS = tbErrorCode(0x32f, TB_ERR_BROKEN);
constexpr int32_t TB_E_MAIN_CODE = tbErrorCode(0x336, TB_ERR_BROKEN);
// Checks of our own, so that no field of a file can make the reader leave its buffers.
constexpr int32_t TB_E_HEADER_PAST_END = tbErrorCode(0x381, TB_ERR_BROKEN);    // headerSize > file size
constexpr int32_t TB_E_NO_BLOCKS = tbErrorCode(0x382, TB_ERR_BROKEN);          // blockCount 0
constexpr int32_t TB_E_BLOCK_COUNT_BIT31 = tbErrorCode(0x383, TB_ERR_BROKEN);  // no size list
constexpr int32_t TB_E_FIELD_WIDTH = tbErrorCode(0x384, TB_ERR_BROKEN);        // log2BlockSize 0
constexpr int32_t TB_E_HEADER_TOO_SHORT = tbErrorCode(0x385, TB_ERR_BROKEN);   // fields past the CRC
constexpr int32_t TB_E_OFFSET_RANGE = tbErrorCode(0x386, TB_ERR_BROKEN);       // an offset >= 2^31
constexpr int32_t TB_E_DELTA_RANGE = tbErrorCode(0x387, TB_ERR_BROKEN);        // a delta > 65535
constexpr int32_t TB_E_FILE_SIZE = tbErrorCode(0x38b, TB_ERR_READ);            // fstat failed
// readSmallCodeLengths, readMainCodeLengths
constexpr int32_t TB_E_SMALL_RUN = tbErrorCode(0x1bf, TB_ERR_BROKEN);
constexpr int32_t TB_E_MAIN_RUN = tbErrorCode(0x1eb, TB_ERR_BROKEN);
constexpr int32_t TB_E_SMALL_WIDTH = tbErrorCode(0x388, TB_ERR_BROKEN);      // width W = 0
constexpr int32_t TB_E_RUN_OVERFLOW = tbErrorCode(0x389, TB_ERR_BROKEN);     // count > 2^31 - 1
constexpr int32_t TB_E_LENGTHS_PAST_END = tbErrorCode(0x38a, TB_ERR_BROKEN); // stream passes the CRC
// buildSmallDecodeTable, buildMainDecodeTable
constexpr int32_t TB_E_LENGTH_ABOVE_31 = tbErrorCode(0x150, TB_ERR_BROKEN);
constexpr int32_t TB_E_SINGLE_NOT_1 = tbErrorCode(0x15b, TB_ERR_BROKEN);
constexpr int32_t TB_E_CODE_ODD = tbErrorCode(0x16b, TB_ERR_BROKEN);
constexpr int32_t TB_E_CODE_CARRY = tbErrorCode(0x16f, TB_ERR_BROKEN);
// resetDecodeState, allocDecodeState
constexpr int32_t TB_E_RESET_NULL = tbErrorCode(0x35f, TB_ERR_ARGUMENT);
constexpr int32_t TB_E_ALLOC_NULL = tbErrorCode(0x370, TB_ERR_ARGUMENT);
constexpr int32_t TB_E_ALLOC_MEMORY = tbErrorCode(0x373, TB_ERR_NO_MEMORY);
constexpr int32_t TB_E_ALLOC_RESET = tbErrorCode(0x376, TB_ERR_ARGUMENT);

constexpr int32_t TB_SMALL_SYMBOLS = 64;
constexpr int32_t TB_SMALL_WIDTH = 8;
constexpr int32_t TB_SMALL_TABLE_SIZE = 384;
constexpr int32_t TB_MAIN_SYMBOLS = 1024;
constexpr int32_t TB_MAIN_WIDTH = 13;
constexpr int32_t TB_MAIN_TABLE_SIZE = 10240;
constexpr int32_t TB_MAX_CODE_LENGTH = 31;
constexpr int32_t TB_MAX_LOG2_BLOCK = 16;
constexpr uint8_t TB_FILE_TAG[4] = {0x00, 0x40, 0x01, 0xf5};
constexpr int32_t TB_HEADER_FIXED = 80;  // signature and the fixed fields

// A bit stream read most significant bit first: `window` holds the next 16 + bitCount bits in
// its top bits, refilled two bytes at a time. The stream's bytes end at `end`; the buffer must
// hold TB_INPUT_SPARE readable bytes behind it, as the window is loaded ahead of use.
struct TbBitReader {
    uint32_t window;
    int32_t bitCount;
    const uint8_t* position;
    const uint8_t* end;
    int32_t overrun;  // more bits were used than the stream holds (zeros were supplied)
};

void tbBitReaderInit(TbBitReader* reader, const uint8_t* start, const uint8_t* end);
// The next `count` bits (0..32) as a number.
uint32_t tbReadBits(TbBitReader* reader, int32_t count);
// One symbol through a decode table of direct width `width`.
int32_t tbDecodeSymbol(const int16_t* table, int32_t width, TbBitReader* reader);

// 0 or an error code; the reader is advanced past what was read.
int32_t readSmallCodeLengths(TbBitReader* reader, uint8_t lengths[128]);
int32_t readMainCodeLengths(TbBitReader* reader, uint8_t lengths[1024]);

// Builds the decode table of a canonical code: (1 << width) direct entries and room for
// 2 * symbols tree entries behind them. 0 or an error code.
int32_t buildMainDecodeTable(int16_t* table, const uint8_t* lengths, int32_t symbols, int32_t width);
int32_t buildSmallDecodeTable(int16_t* table, const uint8_t* lengths, int32_t symbols, int32_t width);
