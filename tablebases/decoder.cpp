// Block-compressed table files: the header with its code and block index, and the decoding of
// one block. Whatever a file holds, the reader stays inside its own buffers: fields that would
// send it elsewhere are rejected when the file is opened, and a block whose data asks for more
// than it holds fails to decode.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tablebases/tb_decoder.h"

namespace {

// Each entry is its byte index put through eight shift steps, XORing in the constant whenever the
// bit shifted out is 1. computeCrc32 can then take a whole byte per lookup instead of one bit per
// step.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

// Built by the compiler, so no thread ever sees it half filled.
constexpr std::array<uint32_t, 256> crcTable = makeCrcTable();

// Marks entries not yet written. buildDecodeTable scans for it once every symbol is placed, to
// catch holes in the table, and checks for it before writing, to catch two codes landing in one
// slot.
constexpr int16_t UNFILLED = INT16_MIN;  // a table entry not yet written while building

// Most significant byte first: bytes 01 02 03 04 give 0x01020304.
uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The field of `width` bits (1..16) at bit `bit` of `base`; reads up to three bytes.
uint32_t fieldAt(const uint8_t* base, uint64_t bit, int32_t width) {
    // bit >> 3 is the byte that holds the field's first bit. With an offset of at most 7 inside
    // that byte and a width of at most 16, the field ends within the first 23 bits, so three bytes
    // always cover it.
    const uint8_t* p = base + (bit >> 3);
    uint32_t three = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    // Example: bit 13 and width 5 give p = base + 1 and an in-byte offset of 5. The shift is 24 -
    // 5 - 5 = 14, and the mask 0x1f keeps the five bits that follow the first five bits of that
    // byte.
    return (three >> (24 - static_cast<int32_t>(bit & 7) - width)) & ((1u << width) - 1);
}

// Uses `count` bits (0..16) of the window and refills it. Past the end of the stream it
// supplies zeros and marks the overrun instead of reading on.
inline void useBits(TbBitReader* r, int32_t count) {
    // The next unread bit always sits at bit 31. Shifting left drops the used bits. bitCount is
    // the number of valid bits minus 16, so once a call returns at least 16 valid bits remain.
    r->window <<= count;
    r->bitCount -= count;
    while (r->bitCount <= 0) {
        // Example: after init bitCount is 16. Using 10 bits leaves 6, and using 10 more leaves -4
        // with 12 valid bits. The new 16-bit word is shifted left by 4, just below those 12 bits,
        // and bitCount becomes 12.
        if (r->position > r->end + 2) {
            // From here on only zeros fill the window from below. Callers notice through overrun
            // or readerOverrun instead of the reader stopping.
            r->overrun = 1;
        } else {
            uint32_t word = (uint32_t{r->position[0]} << 8) | r->position[1];
            r->window |= word << -r->bitCount;
            r->position += 2;
        }
        r->bitCount += 16;
    }
}

// More bits used than the stream holds: the bits still in the window reach past its end.
inline bool usedPastEnd(const uint8_t* position, const uint8_t* end, int32_t bitCount) {
    // (position - end) * 8 bits have been loaded from beyond the end. The last-loaded 16 +
    // bitCount bits are still unused, so any excess was consumed. Example: position at end + 4
    // with bitCount 10 gives 32 > 26, so six used bits came from past the end.
    return (position - end) * 8 > 16 + bitCount;
}

// Covers both ways a reader can go too far: the refill guard tripped, or bits already used came
// from beyond the end even though the guard did not trip.
bool readerOverrun(const TbBitReader* r) { return r->overrun || usedPastEnd(r->position, r->end, r->bitCount); }

// The one builder behind both decode-table names.
int32_t buildDecodeTable(int16_t* table, const uint8_t* lengths, int32_t symbols, int32_t width) {
    int32_t count[TB_MAX_CODE_LENGTH + 1] = {};
    int32_t used = 0;
    int32_t lastUsed = 0;
    // Counts the codes of each length and refuses lengths above TB_MAX_CODE_LENGTH. A length of 0
    // means the symbol has no code. lastUsed ends as the highest symbol with a code, which is the
    // only one when used is 1.
    for (int32_t s = 0; s < symbols; ++s) {
        int32_t length = lengths[s];
        if (length > TB_MAX_CODE_LENGTH) return TB_E_LENGTH_ABOVE_31;
        if (length == 0) continue;
        ++count[length];
        ++used;
        lastUsed = s;
    }
    // Decoding reads `width` bits at once. There is one direct entry for each of the 2^width
    // prefixes; codes no longer than width fill runs of them, and longer codes continue through
    // pairs stored behind them.
    const int32_t direct = 1 << width;
    if (used == 0) {
        // Every input decodes as symbol 0 and uses no bits.
        for (int32_t i = 0; i < direct; ++i) table[i] = 0;
        return 0;
    }
    if (used == 1) {
        if (lengths[lastUsed] != 1) return TB_E_SINGLE_NOT_1;
        // The lone symbol's entries carry a length field of 0, so decoding it uses no bits.
        for (int32_t i = 0; i < direct; ++i) table[i] = static_cast<int16_t>(lastUsed * 32);
        return 0;
    }
    int32_t carry = 0;
    // Checks that the lengths form a complete prefix code. Going from the longest length down,
    // codes pair into the next shorter length, so an odd count anywhere, or a final carry other
    // than one, is refused. Example: lengths 1, 2, 2 carry 2 → 1, then 1 + 1 = 2 → 1, and are
    // accepted; lengths 1, 2 are odd at length 2 and refused.
    for (int32_t length = TB_MAX_CODE_LENGTH; length >= 1; --length) {
        carry += count[length];
        if (carry & 1) return TB_E_CODE_ODD;
        carry >>= 1;
    }
    if (carry != 1) return TB_E_CODE_CARRY;

    // Symbols by (length, symbol): a counting sort.
    int32_t start[TB_MAX_CODE_LENGTH + 2] = {};
    // start[length] is where that length's symbols begin in sorted. The loop below advances it as
    // a write cursor.
    for (int32_t length = 1; length <= TB_MAX_CODE_LENGTH; ++length) start[length + 1] = start[length] + count[length];
    int32_t sorted[TB_MAIN_SYMBOLS];
    for (int32_t s = 0; s < symbols; ++s)
        if (lengths[s]) sorted[start[lengths[s]]++] = s;

    // The assertions keep pair entries inside direct + 2 * symbols entries, so the caller's table
    // must have that many.
    const int32_t capacity = direct + 2 * symbols;
    for (int32_t i = 0; i < direct; ++i) table[i] = UNFILLED;
    int32_t nextPair = direct;
    uint32_t code = 0;
    int32_t previousLength = lengths[sorted[0]];
    int32_t placed = 0;
    for (int32_t k = 0; k < used; ++k) {
        const int32_t symbol = sorted[k];
        const int32_t length = lengths[symbol];
        // Canonical codes: consecutive values in (length, symbol) order, shifted left whenever the
        // length grows. Example: A = 1, B = 2, C = 2 give A = 0, B = 10, C = 11.
        code <<= length - previousLength;
        previousLength = length;
        if (length <= width) {
            // A short code owns every direct entry that begins with it. With width 3, code 10 of
            // length 2 fills entries 100 and 101, each holding symbol * 32 + 2, so decoding uses
            // only its 2 bits.
            uint32_t first = code << (width - length);
            uint32_t span = 1u << (width - length);
            if (first + span > static_cast<uint32_t>(direct)) tbAssertFailed(397);
            for (uint32_t i = 0; i < span; ++i) table[first + i] = static_cast<int16_t>(symbol * 32 + length);
        } else {
            // The first `width` bits select a direct entry, each further bit one of a pair.
            int16_t* slot = &table[code >> (length - width)];
            // Each further bit, most significant first, picks half of a pair. A missing pair is
            // allocated on the way and linked as its negated index; indices start at direct, so
            // links are always negative. The leaf gets the bare symbol, because the decoder uses
            // these bits one at a time.
            for (int32_t bit = length - width - 1; bit >= 0; --bit) {
                if (*slot == UNFILLED) {
                    if (nextPair + 2 > capacity) tbAssertFailed(397);
                    table[nextPair] = table[nextPair + 1] = UNFILLED;
                    *slot = static_cast<int16_t>(-nextPair);
                    nextPair += 2;
                }
                if (*slot >= 0) tbAssertFailed(406);
                slot = &table[-*slot + ((code >> bit) & 1)];
            }
            if (*slot != UNFILLED) tbAssertFailed(406);
            *slot = static_cast<int16_t>(symbol);
        }
        ++placed;
        ++code;
    }
    // After placement no direct entry and no allocated pair entry may still hold the sentinel, so
    // decoding never meets it.
    for (int32_t i = 0; i < direct; ++i)
        if (table[i] == UNFILLED) tbAssertFailed(397);
    for (int32_t i = direct; i < nextPair; ++i)
        if (table[i] == UNFILLED) tbAssertFailed(406);
    if (placed != used) tbAssertFailed(406);
    return 0;
}

}  // namespace

// openCompressedTable compares this byte for byte with the start of every file.
const uint8_t tbSignature[TB_SIGNATURE_SIZE] = "Merrow compressed endgame table file: LZ + prefix code, v1\r\n\0\0\0";
TbDecodeState* decodeState = nullptr;

static_assert(sizeof(off_t) >= 8, "table files pass 4 GiB: 64-bit file offsets are needed");

// Reads until `bytes` have arrived or the file ends, retrying on EINTR. Returns the count, which
// is short only at end of file, or -1 on other errors. pread leaves the descriptor's offset alone,
// so calls need no shared seek position.
int64_t tbReadAt(int32_t fd, uint8_t* to, int64_t bytes, int64_t position) {
    int64_t got = 0;
    while (got < bytes) {
        // At most 2^30 bytes a call, so that a 32-bit build's count stays within ssize_t.
        const int64_t ask = bytes - got > (int64_t{1} << 30) ? int64_t{1} << 30 : bytes - got;
        ssize_t n = pread(fd, to + got, static_cast<size_t>(ask), static_cast<off_t>(position + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: returning the short count here keeps the loop from spinning.
        if (n == 0) break;
        got += n;
    }
    return got;
}

uint32_t computeCrc32(const uint8_t* data, int32_t length) {
    uint32_t crc = 0;
    // The register starts at 0 and is returned as it stands. openCompressedTable compares it with
    // the big-endian value held in the header's last four bytes.
    for (int32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crcTable[(crc ^ data[i]) & 0xff];
    return crc;
}

void tbBitReaderInit(TbBitReader* reader, const uint8_t* start, const uint8_t* end) {
    // Loads 32 bits but counts only 16 as spare, so tbDecodeSymbol can always index with the top
    // bits. Four bytes are read from start even for a shorter stream, so readable bytes must
    // follow start.
    reader->window = bigEndian32(start);
    reader->bitCount = 16;
    reader->position = start + 4;
    reader->end = end;
    reader->overrun = 0;
}

uint32_t tbReadBits(TbBitReader* reader, int32_t count) {
    uint32_t value = 0;
    while (count > 0) {
        // At most 16 bits per step, because useBits refills only 16 at a time. Example: count 20
        // takes 16 bits and then 4, giving the first 16 shifted left by 4, ORed with the next 4.
        int32_t take = count > 16 ? 16 : count;
        value = (value << take) | (reader->window >> (32 - take));
        useBits(reader, take);
        count -= take;
    }
    return value;
}

int32_t tbDecodeSymbol(const int16_t* table, int32_t width, TbBitReader* reader) {
    // A non-negative entry packs symbol << 5 | length and uses only the code's own bits. A
    // negative entry is minus a pair index: the width bits are used, then each further bit picks
    // within a pair until a bare symbol appears.
    int32_t entry = table[reader->window >> (32 - width)];
    if (entry >= 0) {
        useBits(reader, entry & 31);
        return entry >> 5;
    }
    useBits(reader, width);
    for (;;) {
        int32_t bit = static_cast<int32_t>(reader->window >> 31);
        useBits(reader, 1);
        entry = table[-entry + bit];
        if (entry >= 0) return entry;
    }
}

// The table must hold 2^width + 2 * symbols entries.
int32_t buildMainDecodeTable(int16_t* table, const uint8_t* lengths, int32_t symbols, int32_t width) {
    return buildDecodeTable(table, lengths, symbols, width);
}

int32_t buildSmallDecodeTable(int16_t* table, const uint8_t* lengths, int32_t symbols, int32_t width) {
    return buildDecodeTable(table, lengths, symbols, width);
}

int32_t readSmallCodeLengths(TbBitReader* reader, uint8_t lengths[128]) {
    std::memset(lengths, 0, 128);
    // A leading 1 means there is no code: all 128 lengths stay 0.
    if (tbReadBits(reader, 1)) return readerOverrun(reader) ? TB_E_LENGTHS_PAST_END : 0;
    int32_t width = static_cast<int32_t>(tbReadBits(reader, 5));
    if (width == 0) return TB_E_SMALL_WIDTH;
    int32_t i = 0;
    // Each entry is either a nonzero length of `width` bits, or a zero followed by 4 bits giving a
    // run of 1 to 16 zero lengths. Example: with width 3, 011 sets length 3, and 000 0101 skips
    // six entries.
    while (i < 128) {
        uint32_t value = tbReadBits(reader, width);
        if (value != 0) {
            // Anything above 31 stays above 31 in a byte, for the builder to refuse.
            lengths[i++] = static_cast<uint8_t>(value > 255 ? 255 : value);
        } else {
            int32_t run = static_cast<int32_t>(tbReadBits(reader, 4)) + 1;
            if (i + run > 128) return TB_E_SMALL_RUN;
            i += run;  // already zero
        }
        // Stops as soon as the reader has started supplying padding zeros, instead of decoding
        // them as lengths.
        if (reader->overrun) return TB_E_LENGTHS_PAST_END;
    }
    return readerOverrun(reader) ? TB_E_LENGTHS_PAST_END : 0;
}

int32_t readMainCodeLengths(TbBitReader* reader, uint8_t lengths[1024]) {
    std::memset(lengths, 0, 1024);
    if (tbReadBits(reader, 1)) return readerOverrun(reader) ? TB_E_LENGTHS_PAST_END : 0;
    uint8_t small[128];
    int32_t code = readSmallCodeLengths(reader, small);
    if (code) return code;
    int16_t codeA[TB_SMALL_TABLE_SIZE];
    int16_t codeB[TB_SMALL_TABLE_SIZE];
    code = buildSmallDecodeTable(codeA, small, TB_SMALL_SYMBOLS, TB_SMALL_WIDTH);
    if (code) return code;
    // The 128 small lengths describe two codes: A for items and B for run lengths.
    code = buildSmallDecodeTable(codeB, small + TB_SMALL_SYMBOLS, TB_SMALL_SYMBOLS, TB_SMALL_WIDTH);
    if (code) return code;
    int32_t i = 0;
    while (i < 1024) {
        int32_t item = tbDecodeSymbol(codeA, TB_SMALL_WIDTH, reader);
        // Items below 32 are single lengths. An item of 32 or more repeats length item - 32, with
        // a run count read through code B.
        if (item < 32) {
            lengths[i++] = static_cast<uint8_t>(item);
        } else {
            int32_t d = tbDecodeSymbol(codeB, TB_SMALL_WIDTH, reader);
            int64_t run;
            // d below 32 gives runs of 2 to 33. Otherwise k = d - 32 extra bits give 2^k + extra +
            // 33. Example: d = 34 with extra bits 01 gives 4 + 1 + 33 = 38.
            if (d < 32) {
                run = d + 2;
            } else {
                int32_t k = d - 32;
                run = (int64_t{1} << k) + tbReadBits(reader, k) + 33;
                if (run > INT32_MAX) return TB_E_RUN_OVERFLOW;
            }
            // A run may end exactly at 1024 but not pass it.
            if (i + run > 1024) return TB_E_MAIN_RUN;
            std::memset(lengths + i, item - 32, static_cast<size_t>(run));
            i += static_cast<int32_t>(run);
        }
        if (reader->overrun) return TB_E_LENGTHS_PAST_END;
    }
    return readerOverrun(reader) ? TB_E_LENGTHS_PAST_END : 0;
}

// Reads and checks the header, then builds one allocation holding the distances, the main decode
// table and a compact block index. On every failure *info stays null and everything allocated so
// far is freed.
int32_t openCompressedTable(TbFileInfo** info, int32_t fd) {
    if (!info) return TB_E_NULL_INFO;
    *info = nullptr;

    uint8_t head[TB_HEADER_FIXED];
    if (tbReadAt(fd, head, TB_HEADER_FIXED, 0) != TB_HEADER_FIXED) return TB_E_SHORT_HEAD;
    if (std::memcmp(head, tbSignature, TB_SIGNATURE_SIZE) != 0) return TB_E_SIGNATURE;
    // Fixed-part fields, as byte offsets: 64 header size, 70 log2 of the block size, 71 distance
    // count, 72 block count, 76 file tag. Multi-byte values are big-endian.
    const uint32_t headerSize = bigEndian32(head + 64);
    const int32_t log2BlockSize = head[70];
    if (log2BlockSize > TB_MAX_LOG2_BLOCK || headerSize < 84) return TB_E_BLOCK_OR_HEADER_SIZE;
    if (head[71] != TB_DISTANCE_COUNT) return TB_E_DISTANCE_COUNT;
    if (std::memcmp(head + 76, TB_FILE_TAG, 4) != 0) return TB_E_TAG;
    const uint32_t rawBlockCount = bigEndian32(head + 72);
    // fieldAt needs a width of at least one bit.
    if (log2BlockSize == 0) return TB_E_FIELD_WIDTH;
    // With bit 31 set the count would turn negative as an int32_t.
    if (rawBlockCount & 0x80000000u) return TB_E_BLOCK_COUNT_BIT31;
    if (rawBlockCount == 0) return TB_E_NO_BLOCKS;
    // Block 0 starts behind the header, so a header reaching 2^31 leaves no valid offset.
    if (headerSize > INT32_MAX) return TB_E_OFFSET_RANGE;
    struct stat status;
    if (fstat(fd, &status) != 0) return TB_E_FILE_SIZE;
    if (static_cast<int64_t>(headerSize) > static_cast<int64_t>(status.st_size)) return TB_E_HEADER_PAST_END;

    // The header copy keeps spare zero bytes behind it for the bit readers' look-ahead.
    uint8_t* header = static_cast<uint8_t*>(std::malloc(size_t{headerSize} + TB_INPUT_SPARE));
    if (!header) return TB_E_HEADER_MEMORY;
    std::memcpy(header, head, TB_HEADER_FIXED);
    // The header's bytes are overwritten by the read below; only the spare tail needs zeroing.
    std::memset(header + headerSize, 0, TB_INPUT_SPARE);
    const int64_t rest = int64_t{headerSize} - TB_HEADER_FIXED;
    if (tbReadAt(fd, header + TB_HEADER_FIXED, rest, TB_HEADER_FIXED) != rest) {
        std::free(header);
        return TB_E_HEADER_READ;
    }
    // The CRC covers every header byte before the last four, which hold it. headerSize ≤ INT32_MAX
    // makes the cast exact.
    const uint32_t crcAt = headerSize - 4;
    if (computeCrc32(header, static_cast<int32_t>(crcAt)) != bigEndian32(header + crcAt)) {
        std::free(header);
        return TB_E_HEADER_CRC;
    }

    const int32_t n = static_cast<int32_t>(rawBlockCount);
    const int32_t blockSize = 1 << log2BlockSize;
    // Behind the fixed part and 8 bytes per block, the fields are packed log2BlockSize bits each.
    // There are n + 1 size fields, then the distances, with n + 25 fields reserved. The code
    // lengths start at the next byte. Example: 100 blocks with log2 16 take 125 × 16 bits = 250
    // bytes.
    const uint64_t fieldsAt = TB_HEADER_FIXED + 8 * uint64_t{rawBlockCount};
    const uint64_t fieldBits = (uint64_t{rawBlockCount} + 25) * static_cast<uint64_t>(log2BlockSize);
    const uint64_t lengthsAt = fieldsAt + (fieldBits + 7) / 8;
    // The fields and code lengths must end before the CRC, so every read stays inside the header
    // copy.
    if (lengthsAt > crcAt) {
        std::free(header);
        return TB_E_HEADER_TOO_SHORT;
    }

    // Stored lengths first, turned into offsets below; 64 bits so no sum can wrap.
    int64_t* offsets = static_cast<int64_t*>(std::malloc((size_t{rawBlockCount} + 1) * sizeof(int64_t)));
    if (!offsets) {
        std::free(header);
        return TB_E_OFFSETS_MEMORY;
    }
    // One anchor per sixteen blocks plus two, and one 16-bit delta per block boundary. Both sit in
    // the same allocation as the TbFileInfo, so one free releases everything.
    const size_t anchorCount = (size_t{rawBlockCount} >> 4) + 2;
    const size_t bytes = sizeof(TbFileInfo) + anchorCount * sizeof(int32_t) + (size_t{rawBlockCount} + 1) * sizeof(uint16_t);
    TbFileInfo* result = static_cast<TbFileInfo*>(std::calloc(1, bytes));
    if (!result) {
        std::free(offsets);
        std::free(header);
        return TB_E_INFO_MEMORY;
    }
    result->anchors = reinterpret_cast<int32_t*>(result + 1);
    result->deltas = reinterpret_cast<uint16_t*>(result->anchors + anchorCount);
    result->log2BlockSize = log2BlockSize;
    result->blockSize = blockSize;
    result->blockCount = n;

    auto fail = [&](int32_t code) {
        std::free(result);
        std::free(offsets);
        std::free(header);
        return code;
    };

    const uint8_t* fields = header + fieldsAt;
    uint64_t bit = 0;
    for (int32_t i = 0; i <= n; ++i, bit += static_cast<uint64_t>(log2BlockSize)) {
        uint32_t value = fieldAt(fields, bit, log2BlockSize);
        // A field of 0 stands for a full block. With log2 16 a field reaches only 65535, so 65536
        // is written as 0.
        offsets[i] = value ? value : blockSize;
    }
    for (int32_t s = 0; s < TB_DISTANCE_COUNT; ++s, bit += static_cast<uint64_t>(log2BlockSize))
        result->distance[s] = -static_cast<int32_t>(fieldAt(fields, bit, log2BlockSize));

    TbBitReader reader;
    // Bounded by the CRC field. readMainCodeLengths reports any use of bits beyond it as an
    // overrun.
    tbBitReaderInit(&reader, header + lengthsAt, header + crcAt);
    uint8_t lengths[TB_MAIN_SYMBOLS];
    if (readMainCodeLengths(&reader, lengths) != 0) return fail(TB_E_CODE_LENGTHS);
    if (buildMainDecodeTable(result->mainTable, lengths, TB_MAIN_SYMBOLS, TB_MAIN_WIDTH) != 0)
        return fail(TB_E_MAIN_CODE);

    // The extra last field is the decoded size of the final block; the first n fields are stored
    // sizes.
    result->lastBlockSize = static_cast<int32_t>(offsets[n]);
    int64_t position = headerSize;
    // Turns sizes into absolute offsets starting behind the header. Example: a header of 200 with
    // sizes 100 and 80 gives offsets 200 and 300 and an end of 380.
    for (int32_t i = 0; i < n; ++i) {
        int64_t stored = offsets[i];
        offsets[i] = position;
        position += stored;
    }
    offsets[n] = position;
    // The anchors are 32-bit, so no offset may exceed INT32_MAX.
    if (position > INT32_MAX) return fail(TB_E_OFFSET_RANGE);

    // Anchor g is the offset of block 16g. The extra anchor behind the last group is the end
    // offset, which blocks 8-15 of a partial last group count back from.
    for (int32_t g = 0; g <= (n >> 4); ++g) result->anchors[g] = static_cast<int32_t>(offsets[16 * g]);
    result->anchors[(n >> 4) + 1] = static_cast<int32_t>(offsets[n]);
    for (int32_t i = 0; i <= n; ++i) {
        // The last eight of each sixteen count back from the next anchor.
        int64_t delta = (i & 8) ? result->anchors[(i >> 4) + 1] - offsets[i] : offsets[i] - result->anchors[i >> 4];
        if (delta > 0xffff) return fail(TB_E_DELTA_RANGE);
        result->deltas[i] = static_cast<uint16_t>(delta);
    }

    std::free(offsets);
    std::free(header);
    // magic is set only on success. decodeBlock and tbReadBlock refuse info without it.
    result->magic = TB_FILEINFO_MAGIC;
    *info = result;
    return 0;
}

void freeCompressedTable(TbFileInfo* info) {
    // Clears magic first, so magic checks no longer accept this info. A null info is allowed.
    if (info) info->magic = 0;
    std::free(info);
}

// Rebuilds a block's offset from its anchor and delta, mirroring openCompressedTable. blockCount
// itself yields the end of the last block, and -1 marks ids outside 0..blockCount.
int64_t tbBlockOffset(const TbFileInfo* info, int32_t block) {
    if (!info || block < 0 || block > info->blockCount) return -1;
    if (block & 8) return int64_t{info->anchors[(block >> 4) + 1]} - info->deltas[block];
    return int64_t{info->anchors[block >> 4]} + info->deltas[block];
}

int32_t allocDecodeState(TbDecodeState** state) {
    if (!state) return TB_E_ALLOC_NULL;
    *state = nullptr;
    // calloc zeroes the state; resetDecodeState then sets magic, so the state is ready once
    // returned.
    TbDecodeState* fresh = static_cast<TbDecodeState*>(std::calloc(1, sizeof(TbDecodeState)));
    if (!fresh) return TB_E_ALLOC_MEMORY;
    if (resetDecodeState(fresh, nullptr) != 0) {
        std::free(fresh);
        return TB_E_ALLOC_RESET;
    }
    *state = fresh;
    return 0;
}

int32_t resetDecodeState(TbDecodeState* state, uint8_t* output) {
    if (!state) return TB_E_RESET_NULL;
    // Points the state at a new output and forgets any partly decoded block, pending copy or
    // earlier failure.
    state->output = output;
    state->expectedSize = 0;
    state->input = state->inputBuffer;
    state->cursor = output;
    state->copySource = nullptr;
    state->pendingCopy = 0;
    state->window = 0;
    state->bitCount = 0;
    state->inputPosition = state->inputBuffer;
    state->inputEnd = state->inputBuffer;  // nothing stored until the caller reads the block
    state->failed = 0;
    state->magic = TB_DECODE_MAGIC;
    return 0;
}

// May be called again with a later outputEnd to continue the same block. The reader and any copy
// cut at outputEnd are saved in state and resumed. After any error every call returns 1 until the
// state is reset.
int32_t decodeBlock(const TbFileInfo* info, TbDecodeState* state, uint8_t* outputEnd) {
    if (!state || state->magic != TB_DECODE_MAGIC) return 1;
    if (state->failed) return 1;
    auto fail = [state]() {
        state->failed = 1;
        return 1;
    };
    if (!info || info->magic != TB_FILEINFO_MAGIC) return fail();

    // The block's own end bounds every copy; a caller that left expectedSize at 0 decodes the
    // whole block up to outputEnd in one call.
    uint8_t* const output = state->output;
    if (!output || !outputEnd || outputEnd < output) return fail();
    // size is the whole block, and outputEnd may stop short of it but never pass it. Example:
    // expectedSize 4096 with outputEnd at output + 1000 decodes 1000 bytes now and leaves the rest
    // for later calls.
    const int64_t size = state->expectedSize ? state->expectedSize : outputEnd - output;
    if (size <= 0 || size > info->blockSize) return fail();
    uint8_t* const blockEnd = output + size;
    uint8_t* cursor = state->cursor;
    if (cursor < output || cursor > blockEnd || outputEnd > blockEnd) return fail();
    const uint8_t* const input = state->inputBuffer;
    const uint8_t* const inputEnd = state->inputEnd;
    if (state->input != state->inputBuffer || inputEnd < input || inputEnd > input + TB_CHUNK_SIZE) return fail();
    if (cursor >= outputEnd) return 0;

    // Past the stored bytes the reader supplies zeros and marks the overrun: the block fails.
    TbBitReader reader;
    // At the block's start the stored bytes get zero padding for the look-ahead, and a fresh
    // reader starts. Later calls resume from the saved window, bit count and position.
    if (cursor == output) {
        std::memset(state->inputBuffer + (inputEnd - input), 0, TB_INPUT_SPARE);
        tbBitReaderInit(&reader, input, inputEnd);
        state->pendingCopy = 0;
    } else {
        reader = {state->window, state->bitCount, state->inputPosition, inputEnd, 0};
    }

    auto copy = [](uint8_t* to, const uint8_t* from, int64_t distance, int64_t count) {
        // Source and destination overlap unless distance ≥ count. Distance 1 repeats a single
        // byte, and the byte loop lets a match repeat its own output. Example: distance 2 and
        // count 5 after "ab" gives "ababa".
        if (distance >= count) {
            std::memcpy(to, from, static_cast<size_t>(count));
        } else if (distance == 1) {
            std::memset(to, *from, static_cast<size_t>(count));
        } else {
            for (int64_t i = 0; i < count; ++i) to[i] = from[i];  // repeats what it has just written
        }
    };

    // Finishes a match cut off at the previous call's outputEnd before decoding new symbols. The
    // distance cursor - copySource stays the match's own.
    if (state->pendingCopy > 0) {
        int64_t count = state->pendingCopy;
        if (count > outputEnd - cursor) count = outputEnd - cursor;
        copy(cursor, state->copySource, cursor - state->copySource, count);
        cursor += count;
        state->copySource += count;
        state->pendingCopy -= static_cast<int32_t>(count);
    }

    while (cursor < outputEnd) {
        const int32_t symbol = tbDecodeSymbol(info->mainTable, TB_MAIN_WIDTH, &reader);
        if (reader.overrun) return fail();
        // Symbols 0-255 are literal bytes. From 256 on, a symbol packs a distance slot in its high
        // bits and a length class in its low five.
        if (symbol < 256) {
            *cursor++ = static_cast<uint8_t>(symbol);
            continue;
        }
        const int32_t slot = (symbol - 256) >> 5;
        const int32_t lengthClass = (symbol - 256) & 31;
        int64_t length;
        // Classes 0-14 give lengths 1-15. A class c of 15 or more reads k = c - 14 extra bits for
        // 2^k + extra + 14. Example: class 16 with extra 3 gives 4 + 3 + 14 = 21.
        if (lengthClass < 15) {
            length = lengthClass + 1;
        } else {
            const int32_t k = lengthClass - 14;
            const uint32_t extra = tbReadBits(&reader, k);
            if (reader.overrun) return fail();
            length = (int64_t{1} << k) + extra + 14;
        }
        const int64_t distance = -int64_t{info->distance[slot]};
        // A match may reach back only into bytes already decoded in this block, and must end
        // inside the block.
        if (distance <= 0 || distance > cursor - output) return fail();
        if (length > blockEnd - cursor) return fail();
        const uint8_t* source = cursor - distance;
        int64_t count = length;
        if (count > outputEnd - cursor) count = outputEnd - cursor;
        copy(cursor, source, distance, count);
        cursor += count;
        // A match cut at outputEnd leaves its remainder in copySource and pendingCopy for the next
        // call.
        if (count < length) {
            state->copySource = const_cast<uint8_t*>(source) + count;
            state->pendingCopy = static_cast<int32_t>(length - count);
        }
    }

    // Saves the reader so a later call can resume. Once the block is complete, bits used beyond
    // the stored bytes mean the data was short, and the block fails.
    state->cursor = cursor;
    state->window = reader.window;
    state->bitCount = reader.bitCount;
    state->inputPosition = const_cast<uint8_t*>(reader.position);
    if (cursor == blockEnd && usedPastEnd(reader.position, inputEnd, reader.bitCount)) return fail();
    return 0;
}

int32_t tbReadBlock(int32_t fd, const TbFileInfo* info, TbDecodeState* state, int32_t block, uint8_t* out,
                    int32_t* length) {
    if (!info || !state || block < 0 || block >= info->blockCount) return 1;
    // Every block decodes to blockSize except the last, which uses lastBlockSize. out must hold
    // that many bytes.
    const int32_t expected = block == info->blockCount - 1 ? info->lastBlockSize : info->blockSize;
    const int64_t start = tbBlockOffset(info, block);
    const int64_t stored = tbBlockOffset(info, block + 1) - start;
    // stored ≤ TB_CHUNK_SIZE keeps the read inside the state's input buffer.
    if (start < 0 || stored <= 0 || stored > TB_CHUNK_SIZE) return 1;
    if (resetDecodeState(state, out) != 0) return 1;
    if (tbReadAt(fd, state->input, stored, start) != stored) return 1;
    state->inputEnd = state->input + stored;
    state->expectedSize = expected;
    // A stored size equal to the decoded size means raw bytes. Any other size is decoded in one
    // call, with outputEnd at the block's end.
    if (stored == expected) {
        // Stored as it is.
        std::memcpy(out, state->input, static_cast<size_t>(stored));
        state->cursor = out + stored;
    } else {
        if (state->magic != TB_DECODE_MAGIC) return 1;
        if (info->magic != TB_FILEINFO_MAGIC) tbAssertFailed(942);
        if (decodeBlock(info, state, out + expected) != 0) return 1;
        // Decoding must fill the block exactly; stopping early is a failure.
        if (state->cursor != out + expected) return 1;
    }
    *length = expected;
    return 0;
}
