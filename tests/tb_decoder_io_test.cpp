// The reader's file and memory failures: reads that fail, are cut short or interrupted, a file
// size that cannot be had, and allocations that fail. This executable puts its own pread and
// fstat in front of the C library's (they pass through unless a test arms them), and runs the
// out-of-memory cases in child processes with a limited address space.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "tests/tb_decoder_fixture.h"
#include "tools/lib/tbpack.h"

using namespace dectest;

namespace {

enum class ReadFault { None, FailFrom, InterruptOnce, OneByte };
std::atomic<ReadFault> readFault{ReadFault::None};
std::atomic<int64_t> failFrom{0};
std::atomic<bool> statFails{false};

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    using Fn = ssize_t (*)(int, void*, size_t, off_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread"));
    switch (readFault.load()) {
        case ReadFault::FailFrom:
            if (offset + static_cast<off_t>(count) > failFrom.load()) {
                errno = EIO;
                return -1;
            }
            break;
        case ReadFault::InterruptOnce:
            readFault = ReadFault::None;
            errno = EINTR;
            return -1;
        case ReadFault::OneByte:
            if (count > 1) count = 1;
            break;
        case ReadFault::None:
            break;
    }
    return real(fd, buffer, count, offset);
}

extern "C" int fstat(int fd, struct stat* status) noexcept {
    using Fn = int (*)(int, struct stat*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstat"));
    if (statFails.load()) {
        errno = EIO;
        return -1;
    }
    return real(fd, status);
}

namespace {

struct Disarm {
    ~Disarm() {
        readFault = ReadFault::None;
        statFails = false;
    }
};

std::vector<uint8_t> sampleFile() {
    std::vector<uint8_t> data(5 * 8192 + 17);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i % 64) / 8 + (i / 4096) % 3);
    std::vector<uint8_t> file;
    std::string error;
    tbpack::Options options;
    options.distances = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 24, 32, 48, 56, 63, 64, 65, 72, 96, 128, 200};
    EXPECT_TRUE(tbpack::pack(data.data(), data.size(), options, &file, &error)) << error;
    return file;
}

}  // namespace

TEST(TbReadFailures, ReadErrorsAndTheirCodes) {
    Disarm disarm;
    MemFile file(sampleFile());
    TbFileInfo* info = nullptr;
    readFault = ReadFault::FailFrom;
    failFrom = 0;
    EXPECT_EQ(openCompressedTable(&info, file.fd()), 0x2c402) << "the first 80 bytes";
    failFrom = 80;
    EXPECT_EQ(openCompressedTable(&info, file.fd()), 0x2e002) << "the rest of the header";
    EXPECT_EQ(info, nullptr);
    readFault = ReadFault::None;
    statFails = true;
    EXPECT_EQ(openCompressedTable(&info, file.fd()), 0x38b02) << "no file size";
    EXPECT_EQ(info, nullptr);
}

TEST(TbReadFailures, InterruptedAndPiecemealReadsStillRead) {
    Disarm disarm;
    std::vector<uint8_t> bytes = sampleFile();
    MemFile file(bytes);
    TbFileInfo* info = nullptr;
    readFault = ReadFault::InterruptOnce;
    ASSERT_EQ(openCompressedTable(&info, file.fd()), 0);
    freeCompressedTable(info);
    readFault = ReadFault::OneByte;
    ASSERT_EQ(openCompressedTable(&info, file.fd()), 0);
    freeCompressedTable(info);
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(tbpack::unpack(file.fd(), &out, &error)) << error;
    EXPECT_EQ(out.size(), 5u * 8192 + 17);
}

// A block whose stored bytes cannot be read is a failed block, not a short one.
TEST(TbReadFailures, ABlockThatCannotBeReadFails) {
    Disarm disarm;
    std::vector<uint8_t> bytes = sampleFile();
    MemFile file(bytes);
    TbFileInfo* info = nullptr;
    ASSERT_EQ(openCompressedTable(&info, file.fd()), 0);
    TbDecodeState* state = nullptr;
    ASSERT_EQ(allocDecodeState(&state), 0);
    std::vector<uint8_t> out(8192);
    int32_t length = 0;
    readFault = ReadFault::FailFrom;
    failFrom = tbBlockOffset(info, 2) + 1;
    EXPECT_EQ(tbpack::readBlock(file.fd(), info, state, 1, out.data(), &length), 0);
    EXPECT_NE(tbpack::readBlock(file.fd(), info, state, 2, out.data(), &length), 0);
    std::free(state);
    freeCompressedTable(info);
}

// ---- out of memory, in children with a limited address space --------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TB_LIMITS_ADDRESS_SPACE 0
#else
#define TB_LIMITS_ADDRESS_SPACE 1
#endif

namespace {

uint64_t addressSpaceNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

void limitAddressSpace(uint64_t extra) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = addressSpaceNow() + extra;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

uint32_t crcOver(uint32_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return crc;
}

// A header of 2^23 blocks (about 81 MB, zeros but for its first 80 bytes and a right CRC),
// sparse in memory: reading it takes 81 MB, its block offsets 67 MB, the file information 19 MB.
int bigHeaderFile(uint32_t* headerSize) {
    const uint32_t n = 1u << 23;
    const uint64_t size = 80 + 8 * uint64_t{n} + (uint64_t{n + 25} * 13 + 7) / 8 + 1 + 4;
    *headerSize = static_cast<uint32_t>(size);
    std::vector<uint8_t> head(80, 0);
    std::memcpy(head.data(), tbSignature, 64);
    putBig32(&head[64], *headerSize);
    head[70] = 13;
    head[71] = 24;
    putBig32(&head[72], n);
    head[76] = 0x00, head[77] = 0x40, head[78] = 0x01, head[79] = 0xf5;
    // The CRC register over zeros: 8 bits at a time, with a table made here.
    static uint32_t zeroStep[256];
    for (uint32_t i = 0; i < 256; ++i) zeroStep[i] = crcOver(i, reinterpret_cast<const uint8_t*>("\0"), 1);
    uint32_t crc = crcOver(0, head.data(), 80);
    for (uint64_t i = 80; i < size - 4; ++i) crc = (crc >> 8) ^ zeroStep[crc & 0xff];
    int fd = memfd_create("tbbig", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
    uint8_t tail[4];
    putBig32(tail, crc);
    if (pwrite(fd, head.data(), 80, 0) != 80 || pwrite(fd, tail, 4, static_cast<off_t>(size - 4)) != 4) return -1;
    return fd;
}

}  // namespace

TEST(TbMemoryFailures, OpeningWithoutMemory) {
    if (!TB_LIMITS_ADDRESS_SPACE) GTEST_SKIP() << "sanitizers reserve address space of their own";
    uint32_t headerSize = 0;
    int fd = bigHeaderFile(&headerSize);
    ASSERT_GE(fd, 0);
    struct Case {
        uint64_t extra;
        const char* code;
    };
    const Case cases[] = {
        {40ull << 20, "code 2db05"},   // the header copy
        {120ull << 20, "code 2f405"},  // the block offsets
        {157ull << 20, "code 2fc05"},  // the file information
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                limitAddressSpace(c.extra);
                TbFileInfo* info = nullptr;
                int32_t code = openCompressedTable(&info, fd);
                std::fprintf(stderr, "code %x info %s\n", static_cast<unsigned>(code), info ? "set" : "null");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), std::string(c.code) + " info null");
    }
    close(fd);
}

TEST(TbMemoryFailures, NoDecoderStateWithoutMemory) {
    if (!TB_LIMITS_ADDRESS_SPACE) GTEST_SKIP() << "sanitizers reserve address space of their own";
    EXPECT_EXIT(
        {
            limitAddressSpace(0);
            // Take every block of the state's size there still is.
            static void* volatile taken;
            for (int i = 0; i < 1000000; ++i) {
                taken = std::malloc(sizeof(TbDecodeState));
                if (!taken) break;
            }
            TbDecodeState* state = reinterpret_cast<TbDecodeState*>(&state);
            int32_t code = allocDecodeState(&state);
            std::fprintf(stderr, "code %x state %s\n", static_cast<unsigned>(code), state ? "set" : "null");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "code 37305 state null");
}
