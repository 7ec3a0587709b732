// Helpers of the table-file tests: a scratch directory, plain files with a known byte pattern,
// sparse files of full size (ftruncate: no disk is used for the holes), the block cache's
// memory, and death tests that match the "***" lines the registration prints on standard output.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tablebases/tb.h"
#include "tablebases/tb_platform.h"
#include "tools/lib/tbpack.h"

namespace tbtest {

// A directory of its own, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tbfiles-XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (!mkdtemp(text.data())) std::abort();
        path_ = text.data();
    }
    ~ScratchDir() {
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The byte at file offset i of a patterned file: differs between neighbouring bytes, chunks
// and extents.
inline uint8_t patternByte(uint64_t i, uint32_t salt = 0) {
    uint64_t x = i * 0x9e3779b97f4a7c15ull + salt * 0x632be59bd9b4e019ull;
    return static_cast<uint8_t>((x >> 56) ^ (x >> 29) ^ (i >> 13));
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

inline std::vector<uint8_t> patternBytes(uint64_t size, uint32_t salt = 0) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = patternByte(i, salt);
    return bytes;
}

// Bytes like a table's: long stretches of a few values, so that the blocks are coded.
inline std::vector<uint8_t> tableLikeBytes(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (uint64_t i = 0; i < size; ++i) {
        uint32_t r = random();
        bytes[i] = (i / 512) % 3 == 0 ? static_cast<uint8_t>(r % 4) : (i % 64 < 24 ? 0 : static_cast<uint8_t>(120 + (i / 4096) % 3));
    }
    return bytes;
}

inline std::vector<uint8_t> randomBytes(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() >> 11);
    return bytes;
}

inline void writePatternFile(const std::string& path, uint64_t size, uint32_t salt = 0) {
    writeBytes(path, patternBytes(size, salt));
}

// The block-compressed form of the bytes, as the packer makes it.
inline std::vector<uint8_t> packedBytes(const std::vector<uint8_t>& data, const tbpack::Options& options = {},
                                        tbpack::Stats* stats = nullptr) {
    std::vector<uint8_t> packed;
    std::string error;
    EXPECT_TRUE(tbpack::pack(data.data(), data.size(), options, &packed, &error, stats)) << error;
    return packed;
}

inline void writePacked(const std::string& path, const std::vector<uint8_t>& data,
                        const tbpack::Options& options = {}) {
    writeBytes(path, packedBytes(data, options));
}

// The header's length, from its big-endian field at byte 64.
inline uint32_t packedHeaderSize(const std::vector<uint8_t>& packed) {
    return uint32_t{packed[64]} << 24 | uint32_t{packed[65]} << 16 | uint32_t{packed[66]} << 8 | packed[67];
}

// A file of that size that holds zeros and uses no disk.
inline void makeSparseFile(const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
    close(fd);
}

inline void writeAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// The block cache's memory, handed over at once; the cache is emptied before the memory goes.
class CacheMemory {
public:
    CacheMemory() = default;
    explicit CacheMemory(uint32_t blocks) { install(blocks); }
    ~CacheMemory() { tbSetCache(nullptr, 0); }
    void install(uint32_t blocks) {
        uint32_t bytes = blocks * static_cast<uint32_t>(sizeof(TbCacheBlock) + TB_BLOCK_DATA_SIZE);
        std::vector<uint8_t> fresh(bytes);
        tbSetCache(fresh.data(), bytes);
        // The old memory goes only now: nothing may still point into it (ASan watches).
        memory_.swap(fresh);
    }

private:
    std::vector<uint8_t> memory_;
};

inline std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// The registration's "***" lines go to standard output: in the child they are sent to standard
// error, where the death test reads them.
#define EXPECT_TB_EXIT(statement, code, regex)                                      \
    EXPECT_EXIT(                                                                    \
        {                                                                           \
            dup2(2, 1);                                                             \
            statement;                                                              \
            std::_Exit(0);                                                          \
        },                                                                          \
        ::testing::ExitedWithCode(code), regex)

// Side 0 for a symmetric table, as the probe asks.
inline const char* registeredName(int32_t id, int32_t side, int32_t extent = 0) {
    return tbTables[id].fileName[side][extent];
}

}  // namespace tbtest
