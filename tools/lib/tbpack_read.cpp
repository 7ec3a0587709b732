// Reading packed files back through the tablebase decoder, block by block.
#include <cstdio>
#include <cstdlib>

#include "tablebases/tb_decoder.h"
#include "tools/lib/tbpack.h"

namespace tbpack {

int32_t readBlock(int32_t fd, const TbFileInfo* info, TbDecodeState* state, int32_t block, uint8_t* out,
                  int32_t* length) {
    // Passes the call straight to the tablebase decoder's block reader, so the return code and
    // *length are exactly the decoder's.
    return tbReadBlock(fd, info, state, block, out, length);
}

bool unpack(int32_t fd, const std::function<bool(const uint8_t*, size_t)>& sink, std::string* error) {
    TbFileInfo* info = nullptr;
    // Any non-zero code ends the unpack before a decode state is allocated, and the code goes into
    // *error in hex.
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
    // One buffer of the file's block size is reused for every block. Each block's real length
    // comes back in length, and only that many bytes go to the sink.
    std::vector<uint8_t> block(static_cast<size_t>(info->blockSize));
    bool ok = true;
    // The loop stops at the first block that fails to read or the first time the sink returns
    // false, and *error says which of the two happened.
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
    // These run on the success path and on both failure paths inside the loop.
    std::free(state);
    freeCompressedTable(info);
    return ok;
}

bool unpack(int32_t fd, std::vector<uint8_t>* out, std::string* error) {
    // Clearing first means that after a failure out holds exactly the blocks decoded before it.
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
