// Registration: looks for the files of every table side along a list of directories, checks
// each file found against the catalogue's length, and records its name (and, for a compressed
// file, its decode information). Files are opened again only when the cache reads them.
//
// Missing files are silent. A file that is found but broken ends the process with a "***" line
// on standard output and exit code 1: playing on with a damaged table would give wrong scores.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tablebases/tb.h"
#include "tablebases/tb_platform.h"

int32_t compressedFiles = 0;

// Drive state, valid during one tbInit.
static uint32_t driveMask = 0;
static bool driveChecked[26];
static bool driveNotReady[26];

static const char EXTENT_DIGITS[] = "0123456789abcdefgh";
static_assert(sizeof EXTENT_DIGITS - 1 == TB_MAX_EXTENTS);

[[noreturn]] static void registrationFailed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
    // No static destructors: other threads of the host may still be parked on their locks.
    std::_Exit(1);
}

void tbCheckLength(int32_t id, int32_t side, uint64_t entries, const char* name) {
    const TbTable* table = &tbTables[id];
    uint64_t length = static_cast<uint64_t>(table->length[side]);
    if (length == 0) return;
    uint64_t full = length;
    uint64_t rest = length;
    if (table->flags & TB_SPLIT) {
        full = static_cast<uint64_t>(tbExtentEntries(table->flags));
        rest = length % full;
        if (entries == full || entries == rest) return;
    } else if (entries == length) {
        return;
    }
    registrationFailed("*** %s corrupted %llu %llu %llu\n", name, static_cast<unsigned long long>(full),
                       static_cast<unsigned long long>(rest), static_cast<unsigned long long>(entries));
}

static bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The drive check of a directory "X:...": false when the directory is to be left alone (its
// drive is absent or not ready). Each drive's root is probed at most once per tbInit.
static bool driveUsable(const char* dir) {
    if (!isDriveLetter(dir[0]) || dir[1] != ':') return true;
    int32_t d = (dir[0] | 0x20) - 'a';
    if (driveNotReady[d]) return false;
    if (driveChecked[d]) return true;
    if (driveMask != 0 && !(driveMask & (uint32_t{1} << d))) return false;
    switch (tbProbeDriveRoot(dir[0])) {
        case TbDriveProbe::notReady:
            driveNotReady[d] = true;
            return false;
        case TbDriveProbe::usable:
        case TbDriveProbe::failed:
            break;
    }
    driveChecked[d] = true;
    return true;
}

// Tries the names of one extent in their fixed order; the descriptor of the first regular file
// that opens (its name in *found), or -1.
static int32_t openFirstName(const std::string& dir, const TbTable* table, int32_t side, int32_t extent,
                             std::string* found, bool* compressed) {
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';
    base += table->name;
    const char* ending = side == 0 ? "nbw" : "nbb";
    bool split = (table->flags & TB_SPLIT) != 0;
    std::string plain = base;
    if (split) {
        plain += '.';
        plain += EXTENT_DIGITS[extent];
    }
    plain += '.';
    plain += ending;

    std::string names[5];
    int32_t count = 0;
    names[count++] = plain;
    names[count++] = plain + ".emd";
    if (!split) {
        names[count++] = base + "_" + ending + ".emd";
        names[count++] = base + "_" + ending + "_emd";
    }
    if (table->id >= 1 && table->id <= 145) names[count++] = base + ending + ".emd";

    for (int32_t i = 0; i < count; ++i) {
        int32_t fd = tbOpenRegularFile(names[i].c_str());
        if (fd >= 0) {
            *found = names[i];
            *compressed = i > 0;
            return fd;
        }
    }
    return -1;
}

static void checkPlainFile(int32_t fd, int32_t id, int32_t side, const char* name) {
    const TbTable* table = &tbTables[id];
    // Only 8-bit files below 2^31 entries are measured, as the files of the largest tables
    // are split by a rule of their own.
    if ((table->flags & TB_16BIT) || table->length[side] >= (int64_t{1} << 31)) return;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) registrationFailed("*** Seek in %s failed\n", name);
    tbCheckLength(id, side, static_cast<uint64_t>(size), name);
}

static TbFileInfo* openCompressedFile(int32_t fd, int32_t id, int32_t side, const char* name) {
    ++compressedFiles;
    TbFileInfo* info = nullptr;
    int32_t code = openCompressedTable(&info, fd);
    if (code != 0 || !info) {
        switch (code & 0xff) {
            case TB_ERR_READ:
                registrationFailed("*** Unable to read %s - read error\n", name);
            case TB_ERR_NO_MEMORY:
                registrationFailed("*** Unable to read %s - out of memory\n", name);
            case TB_ERR_BROKEN:
                registrationFailed("*** Unable to read %s - file broken\n", name);
            default:
                registrationFailed("*** Unable to read %s - error %d\n", name, code);
        }
    }
    if (info->blockSize != TB_CHUNK_SIZE)
        registrationFailed("*** %s: Unsupported block size %d\n", name, info->blockSize);
    uint64_t blockEntries = static_cast<uint64_t>(info->blockSize);
    uint64_t lastEntries = static_cast<uint64_t>(info->lastBlockSize);
    if (tbTables[id].flags & TB_16BIT) {
        blockEntries /= 2;
        lastEntries /= 2;
    }
    uint64_t blocks = static_cast<uint64_t>(static_cast<uint32_t>(info->blockCount));
    tbCheckLength(id, side, (blocks - 1) * blockEntries + lastEntries, name);
    return info;
}

int32_t tbRegisterSide(const char* dir, int32_t id, int32_t side) {
    if (!dir || id < 1 || id > TB_TABLE_COUNT || side < 0 || side > 1) return 0;
    TbTable* table = &tbTables[id];
    if (table->flags & TB_SYMMETRIC) side = 0;
    int64_t extents = tbExtentCount(table->flags, table->length[side]);
    if (extents > TB_MAX_EXTENTS) extents = TB_MAX_EXTENTS;

    std::string directory = dir;
    int32_t result = 0;
    for (int32_t e = 0; e < extents; ++e) {
        if (table->fileName[side][e]) {
            result = 1;
            continue;
        }
        if (!driveUsable(dir)) return result;
        std::string name;
        bool compressed = false;
        int32_t fd = openFirstName(directory, table, side, e, &name, &compressed);
        // A missing extent ends the side: the extents behind it are not looked for.
        if (fd < 0) return result;

        TbFileInfo* info = nullptr;
        if (compressed) info = openCompressedFile(fd, id, side, name.c_str());
        else checkPlainFile(fd, id, side, name.c_str());
        close(fd);

        if (tbAddToMaterialTree(table) == 0) registrationFailed("*** Unable to register %s\n", name.c_str());

        char* copy = static_cast<char*>(std::malloc(name.size() + 1));
        if (!copy) registrationFailed("*** Cannot allocate %d bytes of memory\n", static_cast<int>(name.size() + 1));
        std::memcpy(copy, name.c_str(), name.size() + 1);
        std::free(table->fileName[side][e]);
        table->fileName[side][e] = copy;

        if (!table->buckets[side]) {
            size_t bytes = TB_BUCKETS * sizeof(TbCacheBlock*);
            table->buckets[side] = static_cast<TbCacheBlock**>(std::calloc(TB_BUCKETS, sizeof(TbCacheBlock*)));
            if (!table->buckets[side])
                registrationFailed("*** Cannot allocate %d bytes of memory\n", static_cast<int>(bytes));
        }

        // An extent dropped by the cache may still hold its old decode information and file.
        if (table->fileInfo[side][e]) freeCompressedTable(table->fileInfo[side][e]);
        table->fileInfo[side][e] = info;
        if (table->file[side][e] != TB_NO_FILE) {
            close(table->file[side][e]);
            table->file[side][e] = TB_NO_FILE;
        }
        result = 1;
    }
    return result;
}

// Drops the registration of every table side: names, decode information, bucket arrays.
static void dropRegistrations() {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id) {
        TbTable* table = &tbTables[id];
        for (int32_t side = 0; side < 2; ++side) {
            std::free(table->buckets[side]);
            table->buckets[side] = nullptr;
            for (int32_t e = 0; e < TB_MAX_EXTENTS; ++e) {
                std::free(table->fileName[side][e]);
                table->fileName[side][e] = nullptr;
                if (table->fileInfo[side][e]) freeCompressedTable(table->fileInfo[side][e]);
                table->fileInfo[side][e] = nullptr;
            }
        }
    }
}

static int32_t pieceCountOf(int32_t largestId) {
    if (largestId >= 146) return 6;
    if (largestId >= 36) return 5;
    if (largestId >= 6) return 4;
    if (largestId >= 1) return 3;
    return 0;
}

int32_t tbInit(const char* pathList) {
    driveMask = tbDriveMask();
    std::memset(driveChecked, 0, sizeof driveChecked);
    std::memset(driveNotReady, 0, sizeof driveNotReady);

    // The old cache's blocks are chained into the bucket arrays freed below: no probe may
    // reach them, so there is no cache until the next tbSetCache.
    tbDropCache();
    // Both are built once; later calls return at once.
    tbBuildSquareTables();
    tbBuildMaterialTree();
    dropRegistrations();
    std::free(decodeState);
    decodeState = nullptr;
    if (!pathList) return 0;

    int32_t largestId = 0;
    const char* p = pathList;
    for (;;) {
        const char* end = p;
        while (*end != '\0' && *end != ',' && *end != ';') ++end;
        std::string dir(p, static_cast<size_t>(end - p));
        for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id) {
            if (tbRegisterSide(dir.c_str(), id, 0) && id > largestId) largestId = id;
            if (!(tbTables[id].flags & TB_SYMMETRIC) && tbRegisterSide(dir.c_str(), id, 1) && id > largestId)
                largestId = id;
        }
        if (*end == '\0') break;
        p = end + 1;
    }

    if (compressedFiles != 0 && !decodeState) {
        int32_t code = allocDecodeState(&decodeState);
        if (code != 0) registrationFailed("*** Cannot allocate decode block: error code %d\n", code);
    }
    return pieceCountOf(largestId);
}
