// Helpers of the compressed-file tests: a bit writer of their own (so hand-made streams do not
// share a misreading with the packer), in-memory files, and a plain assembler of headers whose
// every field a test can set.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tablebases/tb.h"
#include "tablebases/tb_decoder.h"

namespace dectest {

// Bits most significant first, as the format reads them.
class Bits {
public:
    Bits& put(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit(static_cast<int>((value >> i) & 1));
        return *this;
    }
    // A code word given as text, e.g. "110".
    Bits& word(const char* text) {
        for (const char* p = text; *p; ++p) bit(*p == '1');
        return *this;
    }
    Bits& align() {
        while (count_ % 8) bit(0);
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out = bytes_;
        if (count_ % 8) out.push_back(static_cast<uint8_t>(partial_ << (8 - count_ % 8)));
        return out;
    }
    size_t bitCount() const { return count_; }

private:
    void bit(int b) {
        partial_ = static_cast<uint8_t>((partial_ << 1) | b);
        if (++count_ % 8 == 0) {
            bytes_.push_back(partial_);
            partial_ = 0;
        }
    }
    std::vector<uint8_t> bytes_;
    uint8_t partial_ = 0;
    size_t count_ = 0;
};

inline void putBig32(uint8_t* to, uint32_t value) {
    to[0] = static_cast<uint8_t>(value >> 24);
    to[1] = static_cast<uint8_t>(value >> 16);
    to[2] = static_cast<uint8_t>(value >> 8);
    to[3] = static_cast<uint8_t>(value);
}
inline uint32_t big32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A file in memory, as a descriptor the reader can pread.
class MemFile {
public:
    explicit MemFile(const std::vector<uint8_t>& bytes) : fd_(memfd_create("tbtest", 0)) {
        if (fd_ < 0) std::abort();
        write(bytes);
    }
    ~MemFile() { close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    void write(const std::vector<uint8_t>& bytes) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The header fields of a file, set by the test; assemble() lays them out with a correct CRC.
struct FileLayout {
    int log2BlockSize = 13;
    int distanceCount = 24;
    std::array<uint8_t, 4> tag = {0x00, 0x40, 0x01, 0xf5};
    std::vector<uint32_t> sizeFields;  // n + 1 field values (0: a full block)
    std::array<uint32_t, 24> distances{};
    std::vector<uint8_t> codeLengths;  // the code-length stream, whole bytes
    std::vector<uint8_t> blocks;       // the stored blocks, back to back
    int64_t blockCount = -1;           // -1: sizeFields.size() - 1
    int64_t headerSize = -1;           // -1: as laid out

    std::vector<uint8_t> assemble() const {
        const uint32_t n = static_cast<uint32_t>(blockCount >= 0 ? blockCount : static_cast<int64_t>(sizeFields.size()) - 1);
        Bits fields;
        for (uint32_t v : sizeFields) fields.put(v, log2BlockSize);
        for (uint32_t d : distances) fields.put(d, log2BlockSize);
        std::vector<uint8_t> fieldBytes = fields.bytes();
        const size_t fieldsAt = 80 + 8 * (sizeFields.empty() ? 0 : sizeFields.size() - 1);
        const size_t laid = fieldsAt + fieldBytes.size() + codeLengths.size();
        const uint32_t size = static_cast<uint32_t>(headerSize >= 0 ? headerSize : static_cast<int64_t>(laid) + 4);
        std::vector<uint8_t> out(std::max<size_t>(laid, size), 0);
        std::memcpy(out.data(), tbSignature, 64);
        putBig32(&out[64], size);
        out[70] = static_cast<uint8_t>(log2BlockSize);
        out[71] = static_cast<uint8_t>(distanceCount);
        putBig32(&out[72], n);
        std::memcpy(&out[76], tag.data(), 4);
        std::copy(fieldBytes.begin(), fieldBytes.end(), out.begin() + static_cast<std::ptrdiff_t>(fieldsAt));
        std::copy(codeLengths.begin(), codeLengths.end(), out.begin() + static_cast<std::ptrdiff_t>(fieldsAt + fieldBytes.size()));
        if (size >= 84 && size <= out.size()) {
            out.resize(size);
            putBig32(&out[size - 4], computeCrc32(out.data(), static_cast<int32_t>(size - 4)));
        }
        for (uint8_t b : blocks) out.push_back(b);
        return out;
    }
};

// Recomputes the CRC of a file after a test changed its header.
inline void fixCrc(std::vector<uint8_t>* file) {
    uint32_t size = big32(file->data() + 64);
    if (size < 84 || size > file->size()) return;
    putBig32(file->data() + size - 4, computeCrc32(file->data(), static_cast<int32_t>(size - 4)));
}

// A complete code over the given symbols with lengths as even as possible.
inline std::map<int, int> balancedLengths(const std::vector<int>& symbols) {
    std::map<int, int> lengths;
    const int k = static_cast<int>(symbols.size());
    if (k == 1) {
        lengths[symbols[0]] = 1;
        return lengths;
    }
    int p = 0;
    while ((2 << p) <= k) ++p;  // 2^p <= k < 2^(p+1)
    const int shallow = (2 << p) - k;
    for (int i = 0; i < k; ++i) lengths[symbols[static_cast<size_t>(i)]] = i < shallow ? p : p + 1;
    return lengths;
}

// The canonical code words of a length list: by (length, symbol), each the previous plus one,
// shifted to its length.
inline std::map<int, std::pair<uint32_t, int>> canonicalWords(const std::map<int, int>& lengths) {
    std::vector<std::pair<int, int>> order;  // (length, symbol)
    for (auto [symbol, length] : lengths)
        if (length) order.emplace_back(length, symbol);
    std::sort(order.begin(), order.end());
    std::map<int, std::pair<uint32_t, int>> words;
    uint32_t code = 0;
    int previous = order.empty() ? 0 : order[0].first;
    for (auto [length, symbol] : order) {
        code <<= (length - previous);
        previous = length;
        words[symbol] = {code++, length};
    }
    return words;
}

// A code-length stream in its plainest form: no runs, code A balanced over the lengths used,
// every zero small-code entry on its own.
inline void plainCodeLengths(const std::map<int, int>& mainLengths, Bits* out) {
    std::vector<int> all(1024, 0);
    for (auto [symbol, length] : mainLengths) all[static_cast<size_t>(symbol)] = length;
    bool anyUsed = false;
    for (int l : all) anyUsed |= l != 0;
    if (!anyUsed) {
        out->put(1, 1);
        return;
    }
    out->put(0, 1);
    std::vector<int> values;
    for (int l : all)
        if (std::find(values.begin(), values.end(), l) == values.end()) values.push_back(l);
    std::sort(values.begin(), values.end());
    std::map<int, int> codeA = balancedLengths(values);
    out->put(0, 1);
    out->put(5, 5);  // W: five bits, enough for any length
    for (int i = 0; i < 128; ++i) {
        int length = i < 64 && codeA.count(i) ? codeA[i] : 0;
        out->put(static_cast<uint64_t>(length), 5);
        if (length == 0) out->put(0, 4);
    }
    auto words = canonicalWords(codeA);
    if (codeA.size() == 1) return;  // a one-symbol code A uses no bits
    for (int l : all) out->put(words[l].first, words[l].second);
}

// A TbFileInfo made by hand: a main code from a length list, the distances, one block.
struct HandInfo {
    TbFileInfo* info = nullptr;
    HandInfo(const std::map<int, int>& lengths, const std::array<int, 24>& distances, int log2BlockSize = 13) {
        info = static_cast<TbFileInfo*>(std::calloc(1, sizeof(TbFileInfo)));
        uint8_t all[1024] = {};
        for (auto [symbol, length] : lengths) all[symbol] = static_cast<uint8_t>(length);
        EXPECT_EQ(buildMainDecodeTable(info->mainTable, all, 1024, 13), 0);
        for (int s = 0; s < 24; ++s) info->distance[s] = -distances[static_cast<size_t>(s)];
        info->log2BlockSize = log2BlockSize;
        info->blockSize = 1 << log2BlockSize;
        info->blockCount = 1;
        info->lastBlockSize = info->blockSize;
        info->magic = TB_FILEINFO_MAGIC;
    }
    ~HandInfo() { std::free(info); }
    HandInfo(const HandInfo&) = delete;
    HandInfo& operator=(const HandInfo&) = delete;
};

// Decodes `stream` as one block of `expected` bytes; 0 and the bytes, or the decoder's failure.
inline int decodeStream(const TbFileInfo* info, const std::vector<uint8_t>& stream, int expected,
                        std::vector<uint8_t>* out) {
    TbDecodeState* state = nullptr;
    EXPECT_EQ(allocDecodeState(&state), 0);
    // Exactly the block's size: the sanitizer sees any write past it.
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(expected)));
    EXPECT_EQ(resetDecodeState(state, buffer), 0);
    std::memcpy(state->input, stream.data(), stream.size());
    state->inputEnd = state->input + stream.size();
    state->expectedSize = expected;
    state->cursor = buffer;
    int rc = decodeBlock(info, state, buffer + expected);
    if (rc == 0) {
        EXPECT_EQ(state->cursor, buffer + expected);
        out->assign(buffer, buffer + expected);
    }
    EXPECT_LE(state->inputPosition, state->inputEnd + 4);
    std::free(buffer);
    std::free(state);
    return rc;
}

inline int32_t openBytes(const std::vector<uint8_t>& bytes, TbFileInfo** info) {
    MemFile file(bytes);
    return openCompressedTable(info, file.fd());
}

}  // namespace dectest
