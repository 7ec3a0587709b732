// Reading packed files back through the tablebase decoder, block by block.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tablebases/tb_decoder.h"
#include "tools/lib/tbpack.h"

namespace tbpack {

namespace {

bool readFully(int32_t fd, uint8_t* to, int64_t length, int64_t offset) {
    while (length > 0) {
        ssize_t got = pread(fd, to, static_cast<size_t>(length), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        offset += got;
        length -= got;
    }
    return true;
}

}  // namespace

int32_t readBlock(int32_t fd, const TbFileInfo* info, TbDecodeState* state, int32_t block, uint8_t* out,
                  int32_t* length) {
    if (!info || !state || block < 0 || block >= info->blockCount) return 1;
    const int32_t expected = block == info->blockCount - 1 ? info->lastBlockSize : info->blockSize;
    const int64_t start = tbBlockOffset(info, block);
    const int64_t stored = tbBlockOffset(info, block + 1) - start;
    if (start < 0 || stored <= 0 || stored > TB_CHUNK_SIZE) return 1;
    if (resetDecodeState(state, out) != 0) return 1;
    if (!readFully(fd, state->input, stored, start)) return 1;
    state->inputEnd = state->input + stored;
    state->expectedSize = expected;
    if (stored == expected) {
        std::memcpy(out, state->input, static_cast<size_t>(stored));
    } else {
        state->cursor = out;
        if (decodeBlock(info, state, out + expected) != 0) return 1;
        if (state->cursor != out + expected) return 1;
    }
    *length = expected;
    return 0;
}

bool unpack(int32_t fd, const std::function<bool(const uint8_t*, size_t)>& sink, std::string* error) {
    TbFileInfo* info = nullptr;
    int32_t code = openCompressedTable(&info, fd);
    if (code != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "cannot open: error code 0x%x", static_cast<unsigned>(code));
        *error = text;
        return false;
    }
    TbDecodeState* state = nullptr;
    if (allocDecodeState(&state) != 0) {
        freeCompressedTable(info);
        *error = "out of memory";
        return false;
    }
    std::vector<uint8_t> block(static_cast<size_t>(info->blockSize));
    bool ok = true;
    for (int32_t b = 0; b < info->blockCount && ok; ++b) {
        int32_t length = 0;
        if (readBlock(fd, info, state, b, block.data(), &length) != 0) {
            *error = "block " + std::to_string(b) + " cannot be read or is broken";
            ok = false;
        } else if (!sink(block.data(), static_cast<size_t>(length))) {
            *error = "output failed";
            ok = false;
        }
    }
    std::free(state);
    freeCompressedTable(info);
    return ok;
}

bool unpack(int32_t fd, std::vector<uint8_t>* out, std::string* error) {
    out->clear();
    return unpack(
        fd,
        [out](const uint8_t* bytes, size_t length) {
            out->insert(out->end(), bytes, bytes + length);
            return true;
        },
        error);
}

}  // namespace tbpack
