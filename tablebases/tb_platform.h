// The platform layer of the tablebase files: drive letters (a Windows notion that registration
// still honours through two small functions) and the open-file limit; plus the registration and
// cache state that the tools and tests look at.
#pragma once

#include <cstdint>

// ---- drives ---------------------------------------------------------------------------------

enum class TbDriveProbe {
    usable,    // the drive's root can be listed
    notReady,  // a drive without its medium: nothing more is tried on it during one tbInit
    failed,    // any other failure: the directory is still tried
};

// Bit d set: drive 'a' + d exists; 0 when the system cannot tell.
typedef uint32_t (*TbDriveMaskFn)();
// Probes the root of the drive of that letter (as written in the directory, either case).
typedef TbDriveProbe (*TbDriveRootFn)(char letter);

// Linux has no drives: the mask is 0 (nothing known) and a root probe answers usable without
// touching the disk, so "C:/tb" is an ordinary relative directory whose name has a colon.
uint32_t tbPlatformDriveMask();
TbDriveProbe tbPlatformProbeDriveRoot(char letter);

// The two functions registration calls; tests put fakes here. Null restores the platform's own.
void tbSetDriveFunctions(TbDriveMaskFn mask, TbDriveRootFn probe);
uint32_t tbDriveMask();
TbDriveProbe tbProbeDriveRoot(char letter);

// ---- files ----------------------------------------------------------------------------------

// Raises the soft limit of open files to the hard one where the system allows it: the full set
// of tables is about 2800 files, and each stays open once read. Returns the soft limit now in
// force (0 when it cannot be read).
uint64_t tbRaiseOpenFileLimit();

// Opens a file for reading only when it is a regular file: a directory, FIFO, device or
// dangling link counts as missing. The descriptor, or -1 with errno set (ENOENT for a file
// that is not regular).
int32_t tbOpenRegularFile(const char* name);

// ---- state shown to tools and tests ---------------------------------------------------------

// Compressed files registered since the program started (never reset).
extern int32_t compressedFiles;

// Forgets every cached chunk and the memory they live in, closing every table file: until the
// next tbSetCache there is no cache. tbInit runs it before it frees the bucket arrays.
void tbDropCache();

// Bytes of a cached chunk that hold file data (the rest answers TB_UNKNOWN); -1 when the chunk
// is not in the cache. Looks without touching the least-recently-used order.
int32_t tbCachedChunkBytes(int32_t id, int32_t side, uint32_t chunk);
// Blocks now on the least-recently-used list and on the free list.
uint32_t tbCacheBlocksInUse();
uint32_t tbCacheBlocksFree();
