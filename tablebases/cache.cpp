// The block cache: the host's memory block carved into cache blocks of one 8192-byte chunk
// each, kept on a least-recently-used list and in 32 buckets per table side; table files are
// opened at their first read and stay open until every file is closed.
//
// Each block remembers how many of its bytes came from the file: a short read (the last chunk
// of a file, or a file cut after registration) leaves the rest of the block as it was, and a
// probe there must answer nothing rather than a byte of some older chunk. The count lives in
// the last four bytes of the block's data area, behind everything the decoder may write.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tablebases/tb.h"
#include "tablebases/tb_platform.h"

uint32_t cacheBlockCount = 0;

static uint8_t* cacheMemory = nullptr;
static TbCacheBlock* lruNewest = nullptr;
static TbCacheBlock* lruOldest = nullptr;
static TbCacheBlock* freeBlocks = nullptr;

// The decoder writes nothing past the end of a block (the room behind it is the format's own
// allowance for copies that run over); the count takes the last of that room.
constexpr int32_t VALID_BYTES_AT = TB_BLOCK_DATA_SIZE - 4;
static_assert(VALID_BYTES_AT >= TB_CHUNK_SIZE + 16);

static void setValidBytes(TbCacheBlock* block, uint32_t bytes) {
    std::memcpy(block->data + VALID_BYTES_AT, &bytes, sizeof bytes);
}

static uint32_t validBytes(const TbCacheBlock* block) {
    uint32_t bytes;
    std::memcpy(&bytes, block->data + VALID_BYTES_AT, sizeof bytes);
    return bytes;
}

static int32_t byteAt(const TbCacheBlock* block, uint32_t offset) {
    if (offset >= validBytes(block)) return TB_UNKNOWN;
    return static_cast<int8_t>(block->data[offset]);
}

// ---- lists ----------------------------------------------------------------------------------

static TbCacheBlock** bucketHead(int32_t id, int32_t side, uint32_t chunk) {
    return &tbTables[id].buckets[side][chunk & (TB_BUCKETS - 1)];
}

static void lruUnlink(TbCacheBlock* block) {
    if (block->newer) block->newer->older = block->older;
    else lruNewest = block->older;
    if (block->older) block->older->newer = block->newer;
    else lruOldest = block->newer;
    block->older = nullptr;
    block->newer = nullptr;
}

static void lruPushNewest(TbCacheBlock* block) {
    block->older = lruNewest;
    block->newer = nullptr;
    if (lruNewest) lruNewest->newer = block;
    else lruOldest = block;
    lruNewest = block;
}

static void bucketUnlink(TbCacheBlock* block) {
    if (block->bucketPrev) block->bucketPrev->bucketNext = block->bucketNext;
    else *bucketHead(block->tableId, block->side, block->chunk) = block->bucketNext;
    if (block->bucketNext) block->bucketNext->bucketPrev = block->bucketPrev;
    block->bucketNext = nullptr;
    block->bucketPrev = nullptr;
}

static void bucketPushHead(TbCacheBlock** head, TbCacheBlock* block) {
    block->bucketPrev = nullptr;
    block->bucketNext = *head;
    if (*head) (*head)->bucketPrev = block;
    *head = block;
}

static void clearAllBuckets() {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id)
        for (int32_t side = 0; side < 2; ++side)
            if (tbTables[id].buckets[side])
                for (int32_t b = 0; b < TB_BUCKETS; ++b) tbTables[id].buckets[side][b] = nullptr;
}

// No block of the old memory stays reachable: the host frees that memory once it has handed
// over a new one, and tbInit frees the bucket arrays the old blocks were chained into.
static void forgetBlocks() {
    cacheBlockCount = 0;
    cacheMemory = nullptr;
    lruNewest = nullptr;
    lruOldest = nullptr;
    freeBlocks = nullptr;
    clearAllBuckets();
}

// ---- set-up ---------------------------------------------------------------------------------

void tbCloseAllFiles() {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id)
        for (int32_t side = 0; side < 2; ++side)
            for (int32_t e = 0; e < TB_MAX_EXTENTS; ++e) {
                int32_t& fd = tbTables[id].file[side][e];
                if (fd != TB_NO_FILE) {
                    close(fd);
                    fd = TB_NO_FILE;
                }
            }
}

void tbSetCache(uint8_t* memory, uint32_t bytes) {
    tbDropCache();
    if (!memory) return;
    // Headers hold pointers: start them on a boundary they may sit on.
    uintptr_t misalign = reinterpret_cast<uintptr_t>(memory) % alignof(TbCacheBlock);
    if (misalign != 0) {
        uint32_t skip = static_cast<uint32_t>(alignof(TbCacheBlock) - misalign);
        if (bytes <= skip) return;
        memory += skip;
        bytes -= skip;
    }
    uint32_t count = bytes / static_cast<uint32_t>(sizeof(TbCacheBlock) + TB_BLOCK_DATA_SIZE);
    if (count == 0) return;
    cacheMemory = memory;
    cacheBlockCount = count;
    tbResetCache();
}

void tbResetCache() {
    if (cacheBlockCount == 0) return;
    tbCloseAllFiles();
    TbCacheBlock* headers = reinterpret_cast<TbCacheBlock*>(cacheMemory);
    uint8_t* areas = cacheMemory + static_cast<size_t>(cacheBlockCount) * sizeof(TbCacheBlock);
    for (uint32_t i = 0; i < cacheBlockCount; ++i) {
        TbCacheBlock* block = &headers[i];
        block->tableId = 0;
        block->side = 0;
        block->chunk = 0;
        block->older = i + 1 < cacheBlockCount ? &headers[i + 1] : nullptr;
        block->newer = nullptr;
        block->bucketNext = nullptr;
        block->bucketPrev = nullptr;
        block->data = areas + static_cast<size_t>(i) * TB_BLOCK_DATA_SIZE;
    }
    clearAllBuckets();
    lruNewest = nullptr;
    lruOldest = nullptr;
    freeBlocks = &headers[0];
}

void tbDropCache() {
    tbCloseAllFiles();
    forgetBlocks();
}

// ---- reading --------------------------------------------------------------------------------

// Opens the extent's file at its first use. A failure may be the process running out of
// descriptors: every table file is closed and the open tried once more.
static int32_t openExtent(TbTable* table, int32_t side, uint32_t extent) {
    int32_t fd = table->file[side][extent];
    if (fd != TB_NO_FILE) return fd;
    const char* name = table->fileName[side][extent];
    if (!name) return TB_NO_FILE;
    fd = tbOpenRegularFile(name);
    if (fd < 0) {
        tbCloseAllFiles();
        fd = tbOpenRegularFile(name);
        if (fd < 0) return TB_NO_FILE;
    }
    table->file[side][extent] = fd;
    return fd;
}

static bool readPlainChunk(int32_t fd, uint32_t localChunk, TbCacheBlock* block) {
    int64_t got = tbReadAt(fd, block->data, TB_CHUNK_SIZE, static_cast<int64_t>(localChunk) * TB_CHUNK_SIZE);
    if (got < 0) return false;
    setValidBytes(block, static_cast<uint32_t>(got));
    return true;
}

static bool readCompressedBlock(int32_t fd, const TbFileInfo* info, uint32_t blockNumber, TbCacheBlock* block) {
    if (!decodeState) return false;
    if (info->magic != TB_FILEINFO_MAGIC) tbAssertFailed(902);
    // The data area holds one chunk: registration admits no other block size.
    if (info->blockSize > TB_CHUNK_SIZE || blockNumber >= static_cast<uint32_t>(info->blockCount)) return false;
    // A block that cannot be read, asks for more input than it stored, copies from outside
    // itself, or does not come out at its length is a failed read.
    int32_t length = 0;
    if (tbReadBlock(fd, info, decodeState, static_cast<int32_t>(blockNumber), block->data, &length) != 0)
        return false;
    setValidBytes(block, static_cast<uint32_t>(length));
    return true;
}

int32_t tbFetchByte(int32_t id, int32_t side, uint32_t chunk, uint32_t offset) {
    if (cacheBlockCount == 0 || id < 1 || id > TB_TABLE_COUNT || side < 0 || side > 1) return TB_UNKNOWN;
    TbTable* table = &tbTables[id];
    if (!table->buckets[side]) return TB_UNKNOWN;
    TbCacheBlock** head = bucketHead(id, side, chunk);

    for (TbCacheBlock* block = *head; block; block = block->bucketNext) {
        if (block->chunk != chunk) continue;
        if (block != lruNewest) {
            lruUnlink(block);
            lruPushNewest(block);
        }
        if (block != *head) {
            bucketUnlink(block);
            bucketPushHead(head, block);
        }
        return byteAt(block, offset);
    }

    TbCacheBlock* block = freeBlocks;
    if (block) {
        freeBlocks = block->older;
        block->older = nullptr;
    } else {
        block = lruOldest;
        if (!block) tbAssertFailed(5810);
        lruUnlink(block);
        bucketUnlink(block);
    }
    block->tableId = id;
    block->side = side;
    block->chunk = chunk;

    uint32_t extent = 0;
    uint32_t localChunk = chunk;
    if (table->flags & TB_SPLIT) {
        extent = chunk >> TB_EXTENT_SHIFT;
        localChunk = chunk - (extent << TB_EXTENT_SHIFT);
    }
    bool ok = false;
    if (extent < static_cast<uint32_t>(TB_MAX_EXTENTS)) {
        int32_t fd = openExtent(table, side, extent);
        if (fd != TB_NO_FILE) {
            const TbFileInfo* info = table->fileInfo[side][extent];
            ok = info ? readCompressedBlock(fd, info, localChunk, block) : readPlainChunk(fd, localChunk, block);
        }
        if (!ok) {
            // The extent is not tried again until the next registration; a file already open
            // keeps serving its other chunks.
            std::free(table->fileName[side][extent]);
            table->fileName[side][extent] = nullptr;
        }
    }
    if (!ok) {
        block->older = freeBlocks;
        freeBlocks = block;
        return TB_UNKNOWN;
    }
    lruPushNewest(block);
    bucketPushHead(head, block);
    return byteAt(block, offset);
}

// ---- inspection -----------------------------------------------------------------------------

int32_t tbCachedChunkBytes(int32_t id, int32_t side, uint32_t chunk) {
    if (cacheBlockCount == 0 || id < 1 || id > TB_TABLE_COUNT || side < 0 || side > 1) return -1;
    if (!tbTables[id].buckets[side]) return -1;
    for (const TbCacheBlock* block = *bucketHead(id, side, chunk); block; block = block->bucketNext)
        if (block->chunk == chunk) return static_cast<int32_t>(validBytes(block));
    return -1;
}

uint32_t tbCacheBlocksInUse() {
    uint32_t n = 0;
    for (const TbCacheBlock* block = lruNewest; block; block = block->older) ++n;
    return n;
}

uint32_t tbCacheBlocksFree() {
    uint32_t n = 0;
    for (const TbCacheBlock* block = freeBlocks; block; block = block->older) ++n;
    return n;
}
