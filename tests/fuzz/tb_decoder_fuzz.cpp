// libFuzzer target: the input is a compressed table file. It is opened, and every block of it
// read and decoded; the sanitizers watch every buffer. Built by tests/scripts/tb_fuzz_long.sh.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tablebases/tb.h"
#include "tools/lib/tbpack.h"

// The library's own reports end the process; here an assertion is a finding.
void tbAssertFailed(uint32_t line) {
    std::fprintf(stderr, "assertion at line %u failed\n", line);
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("tbfuzz", 0);
    static TbDecodeState* state = nullptr;
    if (fd < 0) std::abort();
    if (!state && allocDecodeState(&state) != 0) std::abort();
    // Bytes 68 and 69 are not read by the reader; bit 0 of byte 68 asks for a repaired header
    // CRC, so that mutations reach the checks behind it.
    std::vector<uint8_t> file(data, data + size);
    if (size >= 84 && (file[68] & 1)) {
        const uint32_t headerSize = (uint32_t{file[64]} << 24) | (uint32_t{file[65]} << 16) | (uint32_t{file[66]} << 8) | file[67];
        if (headerSize >= 84 && headerSize <= size) {
            const uint32_t crc = computeCrc32(file.data(), static_cast<int32_t>(headerSize - 4));
            for (int i = 0; i < 4; ++i) file[headerSize - 4 + static_cast<uint32_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        }
    }
    if (ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, file.data() + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    TbFileInfo* info = nullptr;
    if (openCompressedTable(&info, fd) != 0) {
        if (info) std::abort();
        return 0;
    }
    for (int32_t b = 0; b < info->blockCount; ++b) {
        const int32_t expected = b == info->blockCount - 1 ? info->lastBlockSize : info->blockSize;
        std::vector<uint8_t> out(static_cast<size_t>(expected));  // exactly: writes past it are caught
        int32_t length = -1;
        if (tbpack::readBlock(fd, info, state, b, out.data(), &length) == 0 && length != expected) std::abort();
        if (state->inputPosition > state->inputEnd + 4) std::abort();
    }
    freeCompressedTable(info);
    return 0;
}
