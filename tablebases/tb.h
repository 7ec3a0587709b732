// Endgame tablebase access: the catalogue of the 440 tables, the material lookup and the probe,
// the index functions, the compressed-file decoder, the block cache and the registration of
// table files along a directory list.
//
// Squares are 0..63 (rank * 8 + file, a1 = 0). Side 0 is white to move, side 1 black to move.
// Probes arrive one at a time (the engine serialises them); registration and the cache set-up
// run on the host's input thread while no search runs, so nothing here takes a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- catalogue ------------------------------------------------------------------------------

constexpr int32_t TB_TABLE_COUNT = 440;
constexpr int32_t TB_MAX_EXTENTS = 18;  // files per table side; the largest needs 17
constexpr int32_t TB_BUCKETS = 32;      // cache buckets per table side

constexpr uint32_t TB_SYMMETRIC = 1;  // both sides answered from the white-to-move file
constexpr uint32_t TB_16BIT = 2;      // two-byte entries, low byte first
constexpr uint32_t TB_SPLIT = 4;      // each side in extent files of 2^31 bytes

// Entries of a full extent file of a split table.
constexpr int64_t tbExtentEntries(uint32_t flags) {
    return (flags & TB_16BIT) ? int64_t{1} << 30 : int64_t{1} << 31;
}
// Extent files registration looks for on a table side of `length` entries.
constexpr int64_t tbExtentCount(uint32_t flags, int64_t length) {
    return (flags & TB_SPLIT) ? length / tbExtentEntries(flags) + 1 : 1;
}

// The value scale of tbProbe: 32767 - n mates in n, -32767 + n is mated in n, 0 draw.
constexpr int32_t TB_UNKNOWN = 0x7fff;
constexpr int32_t TB_SCORE_BIAS = 32640;  // 32767 - 127: moves 8-bit entries onto the scale
constexpr int32_t TB_NO_EP = 127;
constexpr int32_t TB_NO_FILE = -1;  // a closed descriptor in TbTable::file

// One side's pieces: slots 0-2 pawns, 3-5 knights, 6-8 bishops, 9-11 rooks, 12-14 queens, each
// kind's pieces in its first slots, slot 15 the king. Unused slots are never read.
struct TbPieceList {
    int32_t squares[16];
};

// first: the side whose letters come first in the table name; flip: 1 when first is black on
// the board (tables with pawns then read every square mirrored top to bottom).
typedef int64_t (*TbIndexFn)(const TbPieceList* first, const TbPieceList* second, int32_t epSquare,
                             int32_t flip);

struct TbFileInfo;
struct TbCacheBlock;

struct TbTable {
    int32_t id;
    uint32_t flags;
    TbIndexFn index[2];  // [0] white to move, [1] black to move
    char name[8];
    int64_t length[2];   // entries of each table side's file(s)
    // Run-time state, written by registration and the cache, dropped by tbInit:
    char* fileName[2][TB_MAX_EXTENTS];         // heap copy of the registered path, or null
    int32_t file[2][TB_MAX_EXTENTS];           // open descriptor, TB_NO_FILE until first read
    TbFileInfo* fileInfo[2][TB_MAX_EXTENTS];   // decode information of a compressed extent
    TbCacheBlock** buckets[2];                 // TB_BUCKETS heads, null while no file
};

// Indexed by table id; entry 0 is a dummy that is never probed.
extern TbTable tbTables[TB_TABLE_COUNT + 1];

// Answered probes; the engine's threads add, the host reads and resets.
extern std::atomic<int32_t> tbHits;

// The probe callback: side > 0 white to move; epSquare 0..63, 0 for none. 1 and the score
// (n: mates in n, -(n + 1): mated in n, 0: draw) when answered, else 0 with score untouched.
int32_t HostProbeTablebase(const uint8_t board[64], int32_t side, int32_t epSquare, int32_t* score);
// Signed table id of the material (white P N B R Q, black P N B R Q), 0 when none: -id when
// the table holds it with the colours exchanged.
int32_t tbFindByMaterial(const int32_t counts[10]);
int32_t tbSideAvailable(int32_t id, int32_t side);
// The entry on the value scale, or TB_UNKNOWN.
int32_t tbProbe(int32_t id, int32_t side, uint64_t index);
void tbBuildMaterialTree();
int32_t tbAddToMaterialTree(const TbTable* table);
const char* tbCountPieceLetters(int32_t counts[5], const char* text);
// "assertion at line N failed" on standard error, exit code 33.
[[noreturn]] void tbAssertFailed(uint32_t line);
// "*** Cannot allocate N bytes of memory" on standard output, exit code 1.
[[noreturn]] void tbOutOfMemory(size_t bytes);

// ---- square enumeration and index functions -------------------------------------------------

// Builds the enumeration and offset tables once per process; before any index function runs.
void tbBuildSquareTables();

// The index function of table `Id` for side to move `Side` (0: the side of `first`), one
// instance per table side, all instantiated where they are defined; the catalogue holds their
// addresses. Id 0 (the dummy) has none. A position outside the functions' contract (touching
// kings, a piece of the side to move giving a contact check, squares off the board or shared,
// a pawn on the first or last rank, an en-passant square no pawn can use) gives a number at or
// above every table length.
template <int32_t Id, int32_t Side>
int64_t tbIndexMember(const TbPieceList* first, const TbPieceList* second, int32_t epSquare,
                      int32_t flip);

// ---- compressed table files -----------------------------------------------------------------

constexpr int32_t TB_CHUNK_SIZE = 8192;
constexpr int32_t TB_BLOCK_SPARE = 36;  // room the decoder may write past a block's end
constexpr int32_t TB_BLOCK_DATA_SIZE = TB_CHUNK_SIZE + TB_BLOCK_SPARE;
constexpr int32_t TB_INPUT_SPARE = 8;   // zero bytes behind the stored block for the bit reader
constexpr int32_t TB_DISTANCE_COUNT = 24;
constexpr uint32_t TB_FILEINFO_MAGIC = 0x5abc947f;
constexpr uint32_t TB_DECODE_MAGIC = 0x79a3f29d;

// Error codes: (check << 8) | kind.
constexpr int32_t TB_ERR_READ = 2;
constexpr int32_t TB_ERR_NO_MEMORY = 5;
constexpr int32_t TB_ERR_BROKEN = 6;
constexpr int32_t TB_ERR_ARGUMENT = 7;

constexpr int32_t TB_SIGNATURE_SIZE = 64;
extern const uint8_t tbSignature[TB_SIGNATURE_SIZE];

struct TbFileInfo {
    int16_t mainTable[10240];  // 8192 direct entries, then tree nodes
    int32_t distance[TB_DISTANCE_COUNT];  // negated copy distances
    int32_t* anchors;   // (blockCount >> 4) + 2 offsets
    uint16_t* deltas;   // blockCount + 1
    int32_t log2BlockSize;
    int32_t blockSize;
    int32_t lastBlockSize;
    int32_t blockCount;
    uint32_t magic;
};

struct TbDecodeState {
    uint8_t* output;
    int32_t expectedSize;  // 0: the block ends at the outputEnd of the decodeBlock call
    uint8_t* input;
    uint8_t* cursor;
    uint8_t* copySource;
    int32_t pendingCopy;
    uint32_t window;
    int32_t bitCount;
    uint8_t* inputPosition;
    uint32_t magic;
    uint8_t inputBuffer[TB_CHUNK_SIZE + TB_INPUT_SPARE];
    uint8_t* inputEnd;  // end of the stored bytes of the current block
    int32_t failed;     // the current block asked for more than it holds
};

// Reads the header of an open file from its start; 0 and *info, or an error code and null.
int32_t openCompressedTable(TbFileInfo** info, int32_t fd);
void freeCompressedTable(TbFileInfo* info);
// File offset where block i starts (i = blockCount: the end of the data); -1 out of range.
int64_t tbBlockOffset(const TbFileInfo* info, int32_t block);
int32_t allocDecodeState(TbDecodeState** state);
int32_t resetDecodeState(TbDecodeState* state, uint8_t* output);
// Decodes the current block until cursor reaches outputEnd; 0, or non-zero when the block's
// data is broken (input overrun, a bad copy, a copy left pending at the block's end).
// Before the first call: resetDecodeState, the stored bytes (at most TB_CHUNK_SIZE) read to
// `input` with `inputEnd` behind them, `cursor` = `output`. Nothing is written past outputEnd.
int32_t decodeBlock(const TbFileInfo* info, TbDecodeState* state, uint8_t* outputEnd);
uint32_t computeCrc32(const uint8_t* data, int32_t length);
// Reads block `block` of an open compressed file into `out` (room for the block size) and
// decodes it there; its length in *length. 0, or non-zero when the block cannot be read or its
// data is broken.
int32_t tbReadBlock(int32_t fd, const TbFileInfo* info, TbDecodeState* state, int32_t block, uint8_t* out,
                    int32_t* length);
// Reads up to `bytes` at `position`: the count read (short only at the end of the file), or -1
// on a read error.
int64_t tbReadAt(int32_t fd, uint8_t* to, int64_t bytes, int64_t position);

extern TbDecodeState* decodeState;

// ---- block cache ----------------------------------------------------------------------------

constexpr int32_t TB_EXTENT_SHIFT = 18;  // chunks per extent file: 2^18 (2^31 bytes)

struct TbCacheBlock {
    int32_t tableId;
    int32_t side;
    uint32_t chunk;  // as tbProbe asked for it, before the extent split
    TbCacheBlock* older;
    TbCacheBlock* newer;
    TbCacheBlock* bucketNext;
    TbCacheBlock* bucketPrev;
    uint8_t* data;  // TB_BLOCK_DATA_SIZE bytes
};

// A block costs its header and its data area: 8284 bytes in the 64-bit build, 8260 in the
// 32-bit one.
static_assert(sizeof(TbCacheBlock) + TB_BLOCK_DATA_SIZE == (sizeof(void*) == 8 ? 8284 : 8260));

extern uint32_t cacheBlockCount;

void tbSetCache(uint8_t* memory, uint32_t bytes);
void tbResetCache();
void tbCloseAllFiles();
// The byte (signed) at offset 0..8191 of the chunk, or TB_UNKNOWN.
int32_t tbFetchByte(int32_t id, int32_t side, uint32_t chunk, uint32_t offset);

// ---- registration ---------------------------------------------------------------------------

// Registers the tables along a list of directories separated by "," or ";" (an empty entry is
// the current directory); the largest piece count covered, kings included (0 when none).
int32_t tbInit(const char* pathList);
int32_t tbRegisterSide(const char* dir, int32_t id, int32_t side);
void tbCheckLength(int32_t id, int32_t side, uint64_t entries, const char* name);
