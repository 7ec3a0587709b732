// Seeded mutations of packed files: flipped bits (with and without a repaired CRC), overwritten
// header fields, cut and lengthened files, scrambled blocks. Whatever the file, opening returns
// 0 or one of the reader's codes, and every block either decodes to its full length or fails;
// under the sanitizers nothing is read or written outside a buffer.
#include <random>
#include <set>

#include "tests/tb_decoder_fixture.h"
#include "tools/lib/tbpack.h"

using namespace dectest;

namespace {

// The only nonzero codes opening may return: check fails on any other, so a new refusal code in
// the reader must be added here as well.
const std::set<int32_t> OPEN_CODES = {
    TB_E_SHORT_HEAD,      TB_E_SIGNATURE,         TB_E_BLOCK_OR_HEADER_SIZE, TB_E_DISTANCE_COUNT,
    TB_E_TAG,             TB_E_HEADER_READ,       TB_E_HEADER_CRC,           TB_E_CODE_LENGTHS,
    TB_E_MAIN_CODE,       TB_E_HEADER_PAST_END,   TB_E_NO_BLOCKS,            TB_E_BLOCK_COUNT_BIT31,
    TB_E_FIELD_WIDTH,     TB_E_HEADER_TOO_SHORT,  TB_E_OFFSET_RANGE,         TB_E_DELTA_RANGE,
};

// A packer failure is recorded as a nonfatal failure, and whatever `out` holds is still returned.
std::vector<uint8_t> packWith(const std::vector<uint8_t>& data, tbpack::Options options) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(tbpack::pack(data.data(), data.size(), options, &out, &error)) << error;
    return out;
}

// Files of every kind the packer makes, kept small so that thousands of mutants stay quick.
const std::vector<std::vector<uint8_t>>& baseFiles() {
    // Built once per process from a fixed seed, so every run mutates the same seven bases: two
    // block sizes, long codes, an empty main code, a single-symbol code, literals only and noise.
    static const std::vector<std::vector<uint8_t>> files = [] {
        std::mt19937 rng(2024);
        // Values 0 to 6 in a short repeating pattern, with about one byte in 17 replaced by a
        // random value below 50, so that both copies and literals are packed.
        auto tableLike = [&](size_t size) {
            std::vector<uint8_t> v(size);
            for (size_t i = 0; i < size; ++i) {
                v[i] = static_cast<uint8_t>(((i % 64) / 8 + (i % 8) + (i / 64) % 3) % 7);
                if (rng() % 17 == 0) v[i] = static_cast<uint8_t>(rng() % 50);
            }
            return v;
        };
        std::vector<std::vector<uint8_t>> out;
        tbpack::Options o;
        o.distances = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 24, 32, 48, 56, 63, 64, 65, 72, 96, 128, 200};
        out.push_back(packWith(tableLike(2 * 8192 + 300), o));
        o.log2BlockSize = 9;
        out.push_back(packWith(tableLike(40 * 512 + 77), o));
        tbpack::Options longCodes = o;
        longCodes.mainCode = tbpack::MainCode::LongCodes;
        longCodes.log2BlockSize = 10;
        out.push_back(packWith(tableLike(6 * 1024 + 1), longCodes));
        // `o` already has 512-byte blocks here, so these are ten blocks with only block 4 (bytes
        // 2048 to 2559) random.
        std::vector<uint8_t> zeros(10 * 512, 0);
        for (size_t i = 2048; i < 2560; ++i) zeros[i] = static_cast<uint8_t>(rng());
        tbpack::Options empty = o;
        empty.mainCode = tbpack::MainCode::Empty;
        out.push_back(packWith(zeros, empty));
        tbpack::Options single = o;
        single.mainCode = tbpack::MainCode::SingleSymbol;
        out.push_back(packWith(zeros, single));
        tbpack::Options literals = o;
        literals.copies = false;
        out.push_back(packWith(tableLike(3000), literals));
        std::vector<uint8_t> noise(5 * 512 + 3);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
        out.push_back(packWith(noise, o));
        return out;
    }();
    return files;
}

// Writes the low `width` bits of `value` most significant first, as Bits::put does; it stops at
// the first bit past the end of the file. Example: bit 645 is bit 5 of byte 80, mask 0x04.
void setBits(std::vector<uint8_t>* file, uint64_t bit, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) {
        uint64_t at = bit + static_cast<uint64_t>(i);
        if (at / 8 >= file->size()) return;
        uint8_t mask = static_cast<uint8_t>(0x80 >> (at % 8));
        if ((value >> (width - 1 - i)) & 1) (*file)[at / 8] |= mask;
        else (*file)[at / 8] &= static_cast<uint8_t>(~mask);
    }
}

// Outcomes summed over all mutants for the thresholds at the end of the test.
struct Tally {
    int opened = 0;
    int refused = 0;
    int blocksRead = 0;
    int blocksFailed = 0;
};

// Header size, block count and log2 are read once, before any change, so every round aims at the
// layout of the unmutated file even after earlier rounds moved it; pick(0) returns 0 rather than
// dividing by zero.
void mutate(std::vector<uint8_t>* file, std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
    const uint32_t headerSize = file->size() >= 84 ? big32(file->data() + 64) : 0;
    const uint32_t n = file->size() >= 80 ? big32(file->data() + 72) : 0;
    const int log2 = file->size() >= 80 ? (*file)[70] : 13;
    // Size fields start after 80 bytes and 8 bytes per block past the first, as in
    // FileLayout::assemble; for n = 2 that is byte 96, bit 768.
    const uint64_t fieldsBit = (80 + 8 * uint64_t{n}) * 8;
    const int kinds = 10;
    int rounds = 1 + static_cast<int>(pick(3));
    // Three mutants in four get a recomputed CRC, so header changes reach the checks behind the
    // CRC.
    bool repairCrc = pick(4) != 0;
    for (int r = 0; r < rounds && !file->empty(); ++r) {
        switch (pick(kinds)) {
            // The flip may land anywhere, the CRC included, so this mutant keeps whatever CRC it
            // ends with.
            case 0:  // any bit
                (*file)[pick(file->size())] ^= static_cast<uint8_t>(1u << pick(8));
                repairCrc = false;
                break;
            case 1:  // a header bit
                // The last four bytes of the header, the CRC, are left alone.
                if (headerSize > 4 && headerSize <= file->size()) (*file)[pick(headerSize - 4)] ^= static_cast<uint8_t>(1u << pick(8));
                break;
            case 2: {  // a header field
                const uint32_t specials[] = {0, 1, 83, 84, headerSize - 1, headerSize + 1, static_cast<uint32_t>(file->size()),
                                             0x7fffffff, 0x80000000u, 0xffffffffu, n - 1, n + 1, n | 0x80000000u};
                uint32_t value = pick(2) ? specials[pick(std::size(specials))] : static_cast<uint32_t>(rng());
                // One of five targets: header size, block count, log2 block size (0 to 19),
                // distance count (24 half the time) or one bit of the four tag bytes.
                switch (pick(5)) {
                    case 0: putBig32(file->data() + 64, value); break;
                    case 1: putBig32(file->data() + 72, value); break;
                    case 2: (*file)[70] = static_cast<uint8_t>(pick(20)); break;
                    case 3: (*file)[71] = static_cast<uint8_t>(pick(2) ? 24 : pick(256)); break;
                    default: (*file)[76 + pick(4)] ^= static_cast<uint8_t>(1u << pick(8)); break;
                }
                break;
            }
            case 3: {  // a size field
                // Fields are as wide as the original log2 says, a zero taken as one.
                uint32_t width = static_cast<uint32_t>(log2 ? log2 : 1);
                uint32_t values[] = {0, 1, 2, (1u << width) - 1, static_cast<uint32_t>(rng()) & ((1u << width) - 1)};
                // pick(n + 1) picks one of the n + 1 size fields.
                setBits(file, fieldsBit + pick(n + 1) * width, static_cast<int>(width), values[pick(5)]);
                break;
            }
            case 4: {  // a distance field
                uint32_t width = static_cast<uint32_t>(log2 ? log2 : 1);
                uint32_t values[] = {0, 1, (1u << width) - 1, static_cast<uint32_t>(rng()) & ((1u << width) - 1)};
                // The 24 distance fields follow the size fields, at field indexes n + 1 to n + 24.
                setBits(file, fieldsBit + (n + 1 + pick(24)) * width, static_cast<int>(width), values[pick(4)]);
                break;
            }
            case 5: {  // code-length bytes
                // The code-length stream begins at the first whole byte after all n + 25 fields;
                // only bytes before the CRC are overwritten.
                uint64_t start = (fieldsBit + (uint64_t{n} + 25) * static_cast<uint64_t>(log2) + 7) / 8;
                if (headerSize >= 4 && start < headerSize - 4 && headerSize <= file->size())
                    (*file)[start + pick(headerSize - 4 - start)] = static_cast<uint8_t>(rng());
                break;
            }
            case 6:  // cut
                // Half the time to a random shorter length, otherwise 1 to 40 bytes off the end; a
                // one-byte file becomes empty, which ends the rounds.
                file->resize(pick(2) ? pick(file->size()) : file->size() - 1 - pick(std::min<size_t>(file->size(), 40)));
                break;
            case 7:  // lengthened
                for (uint64_t k = 1 + pick(300); k > 0; --k) file->push_back(static_cast<uint8_t>(rng()));
                break;
            case 8: {  // scrambled block bytes
                // Stored blocks start right after the header.
                if (headerSize >= file->size()) break;
                uint64_t at = headerSize + pick(file->size() - headerSize);
                for (uint64_t k = 1 + pick(16); k > 0 && at < file->size(); --k, ++at) (*file)[at] = static_cast<uint8_t>(rng());
                break;
            }
            default:  // a block bit
                if (headerSize < file->size()) (*file)[headerSize + pick(file->size() - headerSize)] ^= static_cast<uint8_t>(1u << pick(8));
                break;
        }
    }
    // fixCrc leaves files whose header size is out of range as they are.
    if (repairCrc) fixCrc(file);
}

// One mutant: opening either refuses with a known code, or gives a table whose every block decodes
// to its full length or fails, within its buffers.
void check(const std::vector<uint8_t>& bytes, MemFile* memory, TbDecodeState* state, Tally* tally) {
    memory->write(bytes);
    // A non-null pointer is passed in so that a refusal is seen to clear it.
    TbFileInfo* info = reinterpret_cast<TbFileInfo*>(state);  // must be cleared
    int32_t code = openCompressedTable(&info, memory->fd());
    if (code != 0) {
        ASSERT_TRUE(OPEN_CODES.count(code)) << std::hex << code;
        ASSERT_EQ(info, nullptr);
        ++tally->refused;
        return;
    }
    ++tally->opened;
    ASSERT_NE(info, nullptr);
    // An opened table has at least one block, block sizes that agree with log2, and a last block
    // of 1 to blockSize bytes.
    ASSERT_GE(info->blockCount, 1);
    ASSERT_EQ(info->blockSize, 1 << info->log2BlockSize);
    ASSERT_GE(info->lastBlockSize, 1);
    ASSERT_LE(info->lastBlockSize, info->blockSize);
    // Strictly increasing offsets give every block at least one stored byte, and the end offset
    // must fit in 32 bits.
    for (int32_t b = 0; b < info->blockCount; ++b) ASSERT_LT(tbBlockOffset(info, b), tbBlockOffset(info, b + 1));
    ASSERT_LE(tbBlockOffset(info, info->blockCount), INT32_MAX);
    for (int32_t b = 0; b < info->blockCount; ++b) {
        // Exactly the block's length: any write past it is seen by the sanitizer.
        const int32_t expected = b == info->blockCount - 1 ? info->lastBlockSize : info->blockSize;
        std::vector<uint8_t> out(static_cast<size_t>(expected));
        int32_t length = -1;
        // A block refused before its decode leaves the state untouched: start it on this buffer, not the last one.
        state->cursor = out.data();
        int rc = tbpack::readBlock(memory->fd(), info, state, b, out.data(), &length);
        if (rc == 0) {
            ++tally->blocksRead;
            ASSERT_EQ(length, expected);
        } else {
            ++tally->blocksFailed;
        }
        // The same bounds as decodeStream: input read at most 4 bytes past its end, output never
        // past the block.
        ASSERT_LE(state->inputPosition, state->inputEnd + 4);
        ASSERT_LE(state->cursor, out.data() + out.size());
    }
    freeCompressedTable(info);
}

}  // namespace

// Each base is first unpacked whole, so a later failure comes from its mutation, not from the
// packer.
TEST(TbMutation, MutantsOpenOrFailAndEveryBlockReadsOrFails) {
    const auto& bases = baseFiles();
    for (const auto& base : bases) {
        MemFile memory(base);
        std::vector<uint8_t> out;
        std::string error;
        ASSERT_TRUE(tbpack::unpack(memory.fd(), &out, &error)) << error;
    }
    TbDecodeState* state = nullptr;
    ASSERT_EQ(allocDecodeState(&state), 0);
    // One descriptor and one decode state serve every mutant; write truncates before it refills
    // the file.
    MemFile memory({});
    Tally tally;
    // A fixed seed makes the mutants the same on every run, so the mutant number reported on
    // failure finds it again.
    std::mt19937_64 rng(0x5eed);
    const int files = 10000;
    for (int i = 0; i < files; ++i) {
        std::vector<uint8_t> file = bases[static_cast<size_t>(i) % bases.size()];
        mutate(&file, rng);
        check(file, &memory, state, &tally);
        // Set after an ASSERT in check failed; the loop stops at the first bad mutant.
        if (HasFatalFailure()) {
            ADD_FAILURE() << "mutant " << i;
            break;
        }
    }
    std::free(state);
    std::printf("%d files: %d opened, %d refused; %d blocks read, %d failed\n", files, tally.opened, tally.refused,
                tally.blocksRead, tally.blocksFailed);
    // The mix reaches the decoder, both ways.
    EXPECT_GT(tally.opened, files / 5);
    EXPECT_GT(tally.blocksFailed, files / 10);
    EXPECT_GT(tally.blocksRead, files);
}
