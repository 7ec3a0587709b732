// The compressed-file reader: CRC, canonical codes, code lengths, the header checks with every
// error code, the block index, block decoding with its bounds, a file assembled bit by bit, and
// round trips through the packer.
#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <set>

#include "tests/tb_decoder_fixture.h"
#include "tools/lib/tbpack.h"

using namespace dectest;

namespace {

// Checks the compressed-table reader piece by piece against independent oracles. The table-driven
// CRC is compared with a bit-by-bit loop, the decode tables with words from canonicalWords, the
// code-length reader and the block decoder with streams built with Bits, and whole files with the
// bytes they were built from. Streams reach the bit reader with TB_INPUT_SPARE zero bytes behind
// the end it is given, so look-ahead stays inside the vector. Whole files enter through MemFile
// into openBytes, openCompressedTable or tbpack::unpack, and come from hand assembly, from a
// FileLayout with one edit, or from tbpack::pack. A decode state is allocated, reset onto its
// output, given stored bytes, an input end and a cursor before decodeBlock runs; it is released
// with std::free, and open tables with freeCompressedTable.
std::vector<uint8_t> withSpare(std::vector<uint8_t> bytes) {
    bytes.resize(bytes.size() + TB_INPUT_SPARE, 0);
    return bytes;
}

// A bit-by-bit CRC of the same register convention, as an oracle for the table-driven one.
uint32_t slowCrc(const uint8_t* data, size_t length) {
    // The register starts at 0 and is returned without a final inversion, the convention that
    // CheckValuesAndOracle pins.
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // Reflected form: the byte enters at the low end, and each of eight right shifts folds in
        // 0xedb88320 when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return crc;
}

// A failed unpack is recorded as a test failure that carries the reason, but whatever `out` holds
// is still returned, so the caller's comparison fails as well.
std::vector<uint8_t> decodeFile(const std::vector<uint8_t>& file, std::string* error = nullptr) {
    MemFile memory(file);
    std::vector<uint8_t> out;
    std::string why;
    EXPECT_TRUE(tbpack::unpack(memory.fd(), &out, &why)) << why;
    // The reason is copied out only when the caller asked for it, and it is empty on success.
    if (error) *error = why;
    return out;
}

}  // namespace

// ---- CRC and signature ----------------------------------------------------------------------

TEST(TbCrc, CheckValuesAndOracle) {
    // The check value for "abc" under this convention: no initial or final inversion.
    EXPECT_EQ(computeCrc32(reinterpret_cast<const uint8_t*>("abc"), 3), 0xca6598d0u);
    // With no bytes the initial register comes back unchanged, so a null pointer with length 0
    // gives 0.
    EXPECT_EQ(computeCrc32(nullptr, 0), 0u);
    // Not the usual CRC-32 (which gives 0x352441c2 for "abc"): no inversion at either end.
    EXPECT_NE(computeCrc32(reinterpret_cast<const uint8_t*>("abc"), 3), 0x352441c2u);
    // A fixed seed keeps the data, and so any failure, reproducible.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(5000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    // Lengths from a single byte up to the whole buffer, odd ones included, must match the
    // bit-by-bit oracle.
    for (size_t length : {1u, 2u, 255u, 4999u, 5000u}) EXPECT_EQ(computeCrc32(data.data(), static_cast<int32_t>(length)), slowCrc(data.data(), length));
}

TEST(TbCrc, SignatureIsFiftyEightCharactersCrLfAndFourZeros) {
    // Bytes 0 to 57 must be printable ASCII, 0x20 to 0x7e.
    for (int i = 0; i < 58; ++i) EXPECT_TRUE(tbSignature[i] >= 0x20 && tbSignature[i] < 0x7f) << i;
    EXPECT_EQ(tbSignature[58], '\r');
    EXPECT_EQ(tbSignature[59], '\n');
    // Bytes 60 to 63 are zero, so the signature fills 64 bytes, the span the hand-built file
    // copies from tbSignature.
    for (int i = 60; i < 64; ++i) EXPECT_EQ(tbSignature[i], 0);
}

// ---- canonical codes ------------------------------------------------------------------------

TEST(TbCode, LengthsOneTwoThreeThreeGiveZeroTenOneTenOneEleven) {
    // Symbols 0 to 3 get lengths 1, 2, 3, 3, so their canonical words are 0, 10, 110 and 111.
    const uint8_t lengths[64] = {1, 2, 3, 3};
    int16_t table[TB_SMALL_TABLE_SIZE];
    // An 8-bit table has 256 entries, indexed by the next 8 stream bits.
    ASSERT_EQ(buildSmallDecodeTable(table, lengths, 64, 8), 0);
    for (int i = 0; i < 256; ++i) {
        // An entry is symbol * 32 + word length. The word 0 fills indices 0..127, 10 fills
        // 128..191, 110 fills 192..223 and 111 fills 224..255.
        int expected = i < 128 ? 0 * 32 + 1 : i < 192 ? 1 * 32 + 2 : i < 224 ? 2 * 32 + 3 : 3 * 32 + 3;
        ASSERT_EQ(table[i], expected) << i;
    }
}

TEST(TbCode, EmptyAndOneSymbolCodesUseNoBits) {
    // Every length zero is the empty code.
    uint8_t lengths[1024] = {};
    static int16_t table[TB_MAIN_TABLE_SIZE];
    ASSERT_EQ(buildMainDecodeTable(table, lengths, 1024, 13), 0);
    // Entries of 0 mean symbol 0 with length 0, so decoding it consumes no bits.
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(table[i], 0);
    // A single symbol of length 1 is taken as the one-symbol code.
    lengths[700] = 1;
    ASSERT_EQ(buildMainDecodeTable(table, lengths, 1024, 13), 0);
    // Every entry is symbol 700 with length 0: the symbol repeats without reading a bit.
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(table[i], 700 * 32);
}

TEST(TbCode, InvalidLengthListsAndTheirCodes) {
    struct Case {
        const char* what;
        std::map<int, int> lengths;
        int32_t code;
    };
    // Kraft sums: three one-bit words give 3/2, while four one-bit words and the six-word case
    // (two of 1 bit, four of 2) both give exactly 2. The cases pin 0x16f06 for a sum of 2 and
    // 0x16b06 for the other sums that are not 1, whether too low or too high.
    const Case cases[] = {
        {"a length of 32", {{0, 32}, {1, 1}}, 0x15006},
        {"one symbol of length 2", {{5, 2}}, 0x15b06},
        {"three words of one bit", {{0, 1}, {1, 1}, {2, 1}}, 0x16b06},
        {"incomplete: two words of two bits", {{0, 2}, {1, 2}}, 0x16b06},
        {"incomplete: one and two bits", {{0, 1}, {1, 2}}, 0x16b06},
        {"four words of one bit", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 0x16f06},
        {"two long words left over", {{0, 1}, {1, 1}, {2, 31}, {3, 31}}, 0x16b06},
        {"twice too many words", {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}, 0x16f06},
    };
    for (const Case& c : cases) {
        uint8_t lengths[64] = {};
        // Symbols missing from the map keep length 0 in the zeroed 64-entry list.
        for (auto [s, l] : c.lengths) lengths[s] = static_cast<uint8_t>(l);
        int16_t table[TB_SMALL_TABLE_SIZE];
        EXPECT_EQ(buildSmallDecodeTable(table, lengths, 64, 8), c.code) << c.what;
    }
}

// Random complete codes with words up to 31 bits: symbols written with the canonical words
// computed here come back through the table, its tree part included.
TEST(TbCode, RandomCompleteCodesDecodeThroughTheTable) {
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        // Rounds alternate between a small code (64 symbols, 8-bit table) and a main code (1024
        // symbols, 13-bit table).
        const bool small = round % 2 == 0;
        const int symbols = small ? 64 : 1024;
        const int width = small ? 8 : 13;
        // Between 2 and 64 used symbols for a small code, between 2 and 301 for a main one.
        const int used = 2 + static_cast<int>(rng() % static_cast<unsigned>(small ? 63 : 300));
        // Starting from two 1-bit leaves and splitting a leaf of length l into two of length l + 1
        // keeps the Kraft sum at 1, so every code built here is complete.
        std::vector<int> leaves = {1, 1};
        while (static_cast<int>(leaves.size()) < used) {
            size_t pick = rng() % leaves.size();
            // Leaves already at 31 bits are not split, which caps words at 31 bits.
            if (leaves[pick] >= 31) continue;
            int l = ++leaves[pick];
            leaves.push_back(l);
        }
        std::vector<int> pool(static_cast<size_t>(symbols));
        std::iota(pool.begin(), pool.end(), 0);
        // Shuffling scatters the coded symbols over the alphabet instead of leaving them at its
        // start.
        std::shuffle(pool.begin(), pool.end(), rng);
        std::map<int, int> lengths;
        // The first `used` shuffled symbols take the leaf lengths in order.
        for (int i = 0; i < used; ++i) lengths[pool[static_cast<size_t>(i)]] = leaves[static_cast<size_t>(i)];
        std::vector<uint8_t> raw(static_cast<size_t>(symbols), 0);
        for (auto [s, l] : lengths) raw[static_cast<size_t>(s)] = static_cast<uint8_t>(l);
        std::vector<int16_t> table(static_cast<size_t>(small ? TB_SMALL_TABLE_SIZE : TB_MAIN_TABLE_SIZE));
        // Both sizes go through buildMainDecodeTable; the vector's size follows the width.
        ASSERT_EQ(buildMainDecodeTable(table.data(), raw.data(), symbols, width), 0);
        // canonicalWords gives each symbol its word and bit count and serves as the encoder
        // oracle.
        auto words = canonicalWords(lengths);
        std::vector<int> message;
        Bits bits;
        for (int i = 0; i < 1500; ++i) {
            int s = pool[rng() % static_cast<unsigned>(used)];
            message.push_back(s);
            bits.put(words[s].first, words[s].second);
        }
        std::vector<uint8_t> stream = withSpare(bits.bytes());
        TbBitReader reader;
        // The end passed excludes the spare zeros, so the message's stored bits end exactly there.
        tbBitReaderInit(&reader, stream.data(), stream.data() + stream.size() - TB_INPUT_SPARE);
        for (size_t i = 0; i < message.size(); ++i) ASSERT_EQ(tbDecodeSymbol(table.data(), width, &reader), message[i]) << round << " " << i;
        // The message ends within the stored bytes, so the reader must not flag an overrun.
        EXPECT_FALSE(reader.overrun);
    }
}

// ---- code lengths ---------------------------------------------------------------------------

namespace {

// Small-code lengths with W = 1 in which entries `ones` are 1 and all else 0, zeros as runs.
void smallLengthsOfOne(const std::vector<int>& ones, Bits* b) {
    // A 0 bit says small-code lengths follow, then 5 bits give the width W = 1.
    b->put(0, 1).put(1, 5);
    // 128 entries: code A lengths are entries 0..63 and code B lengths are entries 64..127.
    for (int i = 0; i < 128;) {
        if (std::find(ones.begin(), ones.end(), i) != ones.end()) {
            // With W = 1 a length of 1 is the single bit 1.
            b->put(1, 1);
            ++i;
            continue;
        }
        int run = 1;
        while (run < 16 && i + run < 128 && std::find(ones.begin(), ones.end(), i + run) == ones.end()) ++run;
        // A zero entry of W bits is followed by R in 4 bits and stands for R + 1 zeros; a run of
        // 16 writes R = 15.
        b->put(0, 1).put(static_cast<uint64_t>(run - 1), 4);
        i += run;
    }
}

// The last cutBytes bytes are left out of the reader's range but stay in memory ahead of the spare
// zeros, so the reader sees real data past its end rather than zeros.
int32_t readMain(const Bits& b, uint8_t* lengths, size_t cutBytes = 0, TbBitReader* out = nullptr) {
    std::vector<uint8_t> stream = b.bytes();
    const size_t size = stream.size() - cutBytes;
    stream = withSpare(stream);
    TbBitReader reader;
    tbBitReaderInit(&reader, stream.data(), stream.data() + size);
    int32_t code = readMainCodeLengths(&reader, lengths);
    // The reader is copied out so that callers can check its overrun flag and position.
    if (out) *out = reader;
    return code;
}

}  // namespace

TEST(TbCodeLengths, AOneBitMeansEveryLengthZeroAndNothingMore) {
    Bits b;
    // The leading 1 says every main length is 0; the 5-bit 0x16 after it is a marker that shows
    // where the reader stopped.
    b.put(1, 1).put(0x16, 5);
    std::vector<uint8_t> stream = withSpare(b.bytes());
    TbBitReader reader;
    // One stored byte holds both fields.
    tbBitReaderInit(&reader, stream.data(), stream.data() + 1);
    uint8_t lengths[1024];
    // Prefilling with 9 proves the reader wrote every one of the 1024 entries.
    std::memset(lengths, 9, sizeof lengths);
    ASSERT_EQ(readMainCodeLengths(&reader, lengths), 0);
    for (uint8_t l : lengths) ASSERT_EQ(l, 0);
    // The marker comes back intact only if the reader consumed exactly one bit.
    EXPECT_EQ(tbReadBits(&reader, 5), 0x16u);
}

// All 1024 lengths 10 as one run: codes A and B have one symbol each (read without bits) and
// the count 2^9 + 479 + 33 ends exactly at entry 1024.
TEST(TbCodeLengths, OneRunEndingExactlyAtTheLastEntry) {
    Bits b;
    b.put(0, 1);
    // Code A holds only symbol 42 (32 + 10: a run of length 10) and code B only symbol 41 (count
    // 2^9 + v + 33), each a one-symbol code read without bits.
    smallLengthsOfOne({32 + 10, 64 + 32 + 9}, &b);
    // v = 479 makes the count 512 + 479 + 33 = 1024, exactly the number of entries.
    b.put(479, 9);
    uint8_t lengths[1024];
    TbBitReader reader;
    ASSERT_EQ(readMain(b, lengths, 0, &reader), 0);
    for (uint8_t l : lengths) ASSERT_EQ(l, 10);
    EXPECT_FALSE(reader.overrun);
    static int16_t table[TB_MAIN_TABLE_SIZE];
    ASSERT_EQ(buildMainDecodeTable(table, lengths, 1024, 13), 0);
    // With every word 10 bits long, the symbol is the top 10 of the 13 index bits, i >> 3. Index
    // 97 gives symbol 12 and entry 12 * 32 + 10.
    for (int i = 0; i < 8192; i += 97) ASSERT_EQ(table[i], (i >> 3) * 32 + 10);
}

TEST(TbCodeLengths, BrokenStreamsAndTheirCodes) {
    struct Case {
        const char* what;
        Bits stream;
        size_t cut;
        int32_t code;
    };
    std::vector<Case> cases;
    {
        Bits b;  // W = 1: 127 ones, then a zero with R = 1 (two zeros from entry 127)
        // The first 0 says main lengths follow, the second 0 says small lengths follow, and 1 in 5
        // bits sets W = 1.
        b.put(0, 1).put(0, 1).put(1, 5);
        for (int i = 0; i < 127; ++i) b.put(1, 1);
        // R = 1 asks for two zeros, at entries 127 and 128, one past the 128-entry list.
        b.put(0, 1).put(1, 4);
        cases.push_back({"a zero run passes small entry 128", b, 0, 0x1bf06});
    }
    {
        Bits b;
        // A 5-bit width of 0 cannot carry any length.
        b.put(0, 1).put(0, 1).put(0, 5);
        cases.push_back({"small-code width 0", b, 0, 0x38806});
    }
    {
        Bits b;
        b.put(0, 1);
        smallLengthsOfOne({32 + 10, 64 + 32 + 9}, &b);
        // 512 + 480 + 33 = 1025, one entry past the 1024 main lengths.
        b.put(480, 9);
        cases.push_back({"a run of 1025 passes main entry 1024", b, 0, 0x1eb06});
    }
    {
        Bits b;
        b.put(0, 1);
        // B symbol 63 is the count form with 31 extra bits, so even v = 0 gives 2^31 + 33.
        smallLengthsOfOne({32 + 10, 64 + 63}, &b);
        b.put(0, 31);
        cases.push_back({"a run count of 2^31 + 33 overflows", b, 0, 0x38906});
    }
    {
        Bits b;
        b.put(0, 1);
        smallLengthsOfOne({32 + 10, 64 + 32 + 9}, &b);
        b.put(479, 9);
        // Dropping the last stored byte leaves the 9-bit count unfinished, and the reader must
        // report it instead of using the spare zeros.
        cases.push_back({"the stream ends before its last field", b, 1, 0x38a06});
    }
    {
        Bits b;
        b.put(0, 1);
        // Symbols 1, 2 and 3 of code A, each with one bit, oversubscribe the code and are rejected
        // with the table builder's code 0x16b06.
        smallLengthsOfOne({1, 2, 3}, &b);
        cases.push_back({"code A of three one-bit words", b, 0, 0x16b06});
    }
    {
        Bits b;
        b.put(0, 1);
        // Code A is the lone symbol 1 and is valid; code B gets symbols 2, 3 and 4 of one bit
        // each.
        smallLengthsOfOne({1, 64 + 2, 64 + 3, 64 + 4}, &b);
        cases.push_back({"code B of three one-bit words", b, 0, 0x16b06});
    }
    {
        Bits b;
        // W = 6 is wide enough to write 40.
        b.put(0, 1).put(0, 1).put(6, 5);
        // Entry 3 writes 40 in 6 bits and nothing after it; every other entry is a zero entry with
        // R = 0, one zero each.
        for (int i = 0; i < 128; ++i) b.put(i == 3 ? 40 : 0, 6).put(i == 3 ? 0 : 0, i == 3 ? 0 : 4);
        cases.push_back({"a small length of 40", b, 0, 0x15006});
    }
    for (const Case& c : cases) {
        uint8_t lengths[1024];
        // Only the return code is checked, so the lengths array needs no initial value.
        EXPECT_EQ(readMain(c.stream, lengths, c.cut), c.code) << c.what;
    }
}

// ---- decoding blocks ------------------------------------------------------------------------

namespace {

// Eight symbols of three bits each, canonical by symbol number.
const std::map<int, int> EIGHT = {{'x', 3}, {'y', 3}, {256, 3}, {256 + 14, 3}, {256 + 15, 3}, {256 + 16, 3}, {256 + 31, 3}, {288, 3}};
// The eight lengths are equal, so canonical words follow symbol order: 'x' (120) < 'y' (121) < 256
// < ... < 288, giving 000 through 111. A copy symbol is 256 + slot * 32 + class.
constexpr const char* X = "000";
constexpr const char* Y = "001";
constexpr const char* C0 = "010";    // slot 0 (distance 1), class 0
constexpr const char* C14 = "011";   // slot 0, class 14
constexpr const char* C15 = "100";   // slot 0, class 15 (one extra bit)
constexpr const char* C16 = "101";   // slot 0, class 16 (two extra bits)
constexpr const char* C31 = "110";   // slot 0, class 31 (seventeen extra bits)
constexpr const char* S1C0 = "111";  // slot 1 (distance 0), class 0
// Slot 0 copies from distance 1 and slot 1 from distance 0; every other slot uses distance 5.
const std::array<int, 24> DIST = {1, 0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

}  // namespace

TEST(TbDecode, CopyClassesAndTheirLengths) {
    // HandInfo supplies the file info built from these lengths and distances, which decodeStream
    // decodes with.
    HandInfo hand(EIGHT, DIST);
    struct Case {
        const char* what;
        Bits bits;
        std::string expected;
    };
    // Class c below 15 copies c + 1 bytes; from class 15 on it reads c - 14 extra bits and copies
    // 2^(c - 14) + extra + 14. Class 16 with extra 3 copies 4 + 3 + 14 = 21, so 22 'x' in all.
    const Case cases[] = {
        {"class 0 copies one byte", Bits().word(X).word(C0), "xx"},
        {"class 14 copies fifteen", Bits().word(X).word(Y).word(C14), "xy" + std::string(15, 'y')},
        {"class 15 with extra 0 copies sixteen", Bits().word(X).word(C15).put(0, 1).word(Y), std::string(17, 'x') + "y"},
        {"class 15 with extra 1 copies seventeen", Bits().word(X).word(C15).put(1, 1).word(Y), std::string(18, 'x') + "y"},
        {"a distance-1 run of 20", Bits().word(Y).word(C16).put(2, 2).word(X), std::string(21, 'y') + "x"},
        {"class 16 with extra 3 copies 21", Bits().word(X).word(C16).put(3, 2).word(Y).word(Y), std::string(22, 'x') + "yy"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        // The expected size handed to the decoder is the exact length of the expected text.
        ASSERT_EQ(decodeStream(hand.info, c.bits.bytes(), static_cast<int>(c.expected.size()), &out), 0) << c.what;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.what;
    }
}

TEST(TbDecode, BlocksThatAskForMoreThanTheyHoldFail) {
    HandInfo hand(EIGHT, DIST);
    struct Case {
        const char* what;
        Bits bits;
        int expected;
        size_t storedCut;  // stored bytes dropped from the end
        bool fails;
    };
    // Sizes are traced: 'x' plus class 14 makes 16 bytes, so 10 fails and 16 passes. Three 3-bit
    // words need 9 bits, and cutting one stored byte leaves 8. Two words plus class 16 and its
    // field take 11 bits, and the cut leaves the field unstored.
    const Case cases[] = {
        {"class 31 reads 17 bits and copies past any block", Bits().word(X).word(C31).put(0, 17), 200, 0, true},
        {"a copy from distance 0", Bits().word(X).word(S1C0), 2, 0, true},
        {"a copy before any byte is written", Bits().word(C0).word(X), 2, 0, true},
        {"a copy past the block's size", Bits().word(X).word(C14), 10, 0, true},
        {"a copy that ends at the block's size", Bits().word(X).word(C14), 16, 0, false},
        {"the stream runs out of stored bits", Bits().word(X).word(X).word(X), 3, 1, true},
        {"all three symbols stored", Bits().word(X).word(X).word(X), 3, 0, false},
        {"an extra field past the stored bits", Bits().word(X).word(X).word(C16).put(3, 2), 23, 1, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> stream = c.bits.bytes();
        // Stored bytes are removed from the end only; the bits ahead of the cut are unchanged.
        stream.resize(stream.size() - c.storedCut);
        std::vector<uint8_t> out;
        int rc = decodeStream(hand.info, stream, c.expected, &out);
        if (c.fails) {
            EXPECT_NE(rc, 0) << c.what;
        } else {
            EXPECT_EQ(rc, 0) << c.what;
        }
    }
    // A distance longer than what was written: distance 5 after four bytes.
    std::map<int, int> lengths = {{'x', 1}, {256 + 2 * 32, 1}};
    HandInfo far(lengths, DIST);
    std::vector<uint8_t> out;
    // After four bytes a distance of 5 reaches before the block's start and must fail; after five
    // it lands on the first byte.
    EXPECT_NE(decodeStream(far.info, Bits().word("0").word("0").word("0").word("0").word("1").bytes(), 5, &out), 0);
    EXPECT_EQ(decodeStream(far.info, Bits().word("0").word("0").word("0").word("0").word("0").word("1").bytes(), 6, &out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "xxxxxx");
}

// Every stored bit used, none missing: the bound on the input is exact.
TEST(TbDecode, AStreamThatUsesEveryStoredBitIsAccepted) {
    HandInfo hand(EIGHT, DIST);
    Bits b;
    std::string expected;
    for (int i = 0; i < 32; ++i) {
        // Two 'x' after each 'y' keeps the check order-sensitive.
        b.word(i % 3 ? X : Y);
        expected += i % 3 ? 'x' : 'y';
    }
    // 32 words of 3 bits fill exactly 12 bytes, with no padding bits.
    ASSERT_EQ(b.bitCount(), 96u);
    std::vector<uint8_t> out;
    ASSERT_EQ(decodeStream(hand.info, b.bytes(), 32, &out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    std::vector<uint8_t> shorter = b.bytes();
    // Dropping the last byte leaves the final symbol's bits unstored.
    shorter.pop_back();
    EXPECT_NE(decodeStream(hand.info, shorter, 32, &out), 0);
}

// The bound is exact to the bit, whatever the parity of the stored length: symbols that end
// 1 to 9 bits past the stored bytes (reading the zeros behind them) fail.
TEST(TbDecode, OneBitPastTheStoredBytesFails) {
    // Canonical words: 'a' is 0, 'b' is 10 and 'c' is 11.
    HandInfo hand({{'a', 1}, {'b', 2}, {'c', 2}}, DIST);
    for (int storedBytes = 1; storedBytes <= 12; ++storedBytes) {
        for (int over = 0; over <= 9; ++over) {
            Bits b;
            // Four 'b' words fill one byte, 10101010, so the stored length is exactly storedBytes.
            for (int i = 0; i < 4 * storedBytes; ++i) b.word("10");  // 'b': two bits
            std::vector<uint8_t> stream = b.bytes();
            ASSERT_EQ(stream.size(), static_cast<size_t>(storedBytes));
            // Past the stored bytes the reader would see zero bits, which decode as 'a'; asking
            // for `over` more symbols therefore ends 1 to 9 bits past the stored end.
            const int expected = 4 * storedBytes + over;  // then `over` 'a's of one zero bit
            std::vector<uint8_t> out;
            const int rc = decodeStream(hand.info, stream, expected, &out);
            // Success is required when over is 0 and failure for any positive over.
            EXPECT_EQ(rc != 0, over > 0) << storedBytes << " bytes, " << over << " bits over";
            if (rc == 0) {
                // Only the successful case, over 0, is compared, and it is made entirely of 'b'.
                EXPECT_EQ(std::string(out.begin(), out.end()), std::string(static_cast<size_t>(expected), 'b'));
            }
        }
    }
}

TEST(TbDecode, EmptyCodeGivesZerosAndOneSymbolCodeRepeatsIt) {
    HandInfo empty({}, DIST);
    std::vector<uint8_t> out;
    // The empty code reads no bits, so the 0xff byte is ignored and 300 zero bytes come out.
    ASSERT_EQ(decodeStream(empty.info, {0xff}, 300, &out), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(300, 0));
    HandInfo one({{'q', 1}}, DIST);
    // The lone symbol 'q' is emitted 8192 times without consuming the single stored byte.
    ASSERT_EQ(decodeStream(one.info, {0x00}, 8192, &out), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(8192, 'q'));
}

// Words of 20 bits go through the tree behind the 13-bit table.
TEST(TbDecode, CodeWordsLongerThanThirteenBits) {
    std::map<int, int> vine;
    // Lengths 1 to 20 for 'a' to 't', plus 'u' also at 20, form a complete code; from 'n' on the
    // words exceed the 13-bit table.
    for (int i = 0; i < 20; ++i) vine['a' + i] = i + 1;
    vine['a' + 20] = 20;
    HandInfo hand(vine, DIST);
    auto words = canonicalWords(vine);
    Bits b;
    // 't' and 'u' (20 bits) and 's' (19 bits) go through the tree; 'a' and 'b' are read from the
    // table.
    std::string text = "auatuubsa";
    for (char ch : text) b.put(words[ch].first, words[ch].second);
    std::vector<uint8_t> out;
    ASSERT_EQ(decodeStream(hand.info, b.bytes(), static_cast<int>(text.size()), &out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

// Decoding in steps, with copies cut at each step's end and finished by the next call, gives
// the same block; nothing is written past a step's end.
TEST(TbDecode, DecodingInStepsMatchesOneCall) {
    HandInfo hand(EIGHT, DIST);
    Bits b;
    // The expected text comes out as "xy", class 14 copying 15 'y', class 16 with extra 2 copying
    // 20 'y', 'x', class 15 with extra 1 copying 17 'x', 'y', and class 0 copying one 'y': 57
    // bytes.
    b.word(X).word(Y).word(C14).word(C16).put(2, 2).word(X).word(C15).put(1, 1).word(Y).word(C0);
    const std::string expected = "xy" + std::string(15, 'y') + std::string(20, 'y') + std::string(18, 'x') + "yy";
    std::vector<uint8_t> stream = b.bytes();
    std::mt19937 rng(3);
    for (int round = 0; round < 40; ++round) {
        TbDecodeState* state = nullptr;
        // The order is needed: allocate, reset onto the output base, then set the stored bytes,
        // the input end, the expected size and the cursor.
        ASSERT_EQ(allocDecodeState(&state), 0);
        std::vector<uint8_t> out(expected.size(), '#');
        ASSERT_EQ(resetDecodeState(state, out.data()), 0);
        std::memcpy(state->input, stream.data(), stream.size());
        state->inputEnd = state->input + stream.size();
        state->expectedSize = static_cast<int32_t>(expected.size());
        state->cursor = out.data();
        size_t done = 0;
        while (done < expected.size()) {
            // Rounds 0 to 19 use steps of 1 to 3 bytes and later rounds steps of 1 to 25, so
            // copies are split at many points across calls.
            size_t step = 1 + rng() % (round < 20 ? 3 : 25);
            done = std::min(expected.size(), done + step);
            ASSERT_EQ(decodeBlock(hand.info, state, out.data() + done), 0);
            // The cursor must stop exactly at the step's end, neither short of it nor past it.
            ASSERT_EQ(state->cursor, out.data() + done);
            // The '#' fill shows that no byte past the step's end was written.
            for (size_t i = done; i < out.size(); ++i) ASSERT_EQ(out[i], '#');
        }
        // No copy may still be pending once the whole block is decoded.
        EXPECT_EQ(state->pendingCopy, 0);
        EXPECT_EQ(std::string(out.begin(), out.end()), expected);
        std::free(state);
    }
}

// The block cache leaves expectedSize at 0: the block then ends at outputEnd.
TEST(TbDecode, WithoutAnExpectedSizeTheBlockEndsAtOutputEnd) {
    HandInfo hand(EIGHT, DIST);
    // 'x' and class 14 decode to 16 bytes.
    std::vector<uint8_t> stream = Bits().word(X).word(C14).bytes();
    TbDecodeState* state = nullptr;
    ASSERT_EQ(allocDecodeState(&state), 0);
    std::vector<uint8_t> out(16);
    // An output end of 16 holds the block; 10 cuts the 15-byte copy short and must fail, since no
    // expected size was set to allow later calls.
    for (int size : {16, 10}) {
        ASSERT_EQ(resetDecodeState(state, out.data()), 0);
        std::memcpy(state->input, stream.data(), stream.size());
        state->inputEnd = state->input + stream.size();
        state->cursor = out.data();
        int rc = decodeBlock(hand.info, state, out.data() + size);
        if (size == 16) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_NE(rc, 0);
        }
        // A failed block stays failed until the next reset.
        if (rc) {
            // Calling again on the failed state with the same end must fail again.
            EXPECT_NE(decodeBlock(hand.info, state, out.data() + size), 0);
        }
    }
    std::free(state);
}

TEST(TbDecode, StateArgumentsAndTheirCodes) {
    // Null arguments get their own codes instead of being dereferenced.
    EXPECT_EQ(allocDecodeState(nullptr), 0x37007);
    EXPECT_EQ(resetDecodeState(nullptr, nullptr), 0x35f07);
    TbDecodeState* state = nullptr;
    ASSERT_EQ(allocDecodeState(&state), 0);
    EXPECT_EQ(state->magic, TB_DECODE_MAGIC);
    // A new state reads from its own inputBuffer and has no output until it is reset.
    EXPECT_EQ(state->input, state->inputBuffer);
    EXPECT_EQ(state->output, nullptr);
    // A state whose stored bytes were never set, or point outside its buffer, decodes nothing.
    HandInfo hand(EIGHT, DIST);
    uint8_t out[8];
    ASSERT_EQ(resetDecodeState(state, out), 0);
    state->expectedSize = 2;
    // After a reset with no inputEnd set, decoding must fail rather than read anything.
    EXPECT_NE(decodeBlock(hand.info, state, out + 2), 0);
    ASSERT_EQ(resetDecodeState(state, out), 0);
    // One byte past the TB_CHUNK_SIZE buffer is outside it, so the decode must be refused.
    state->inputEnd = state->inputBuffer + TB_CHUNK_SIZE + 1;
    state->expectedSize = 2;
    EXPECT_NE(decodeBlock(hand.info, state, out + 2), 0);
    ASSERT_EQ(resetDecodeState(state, out), 0);
    state->inputEnd = state->inputBuffer + 2;
    state->expectedSize = 2;
    // An output end of out + 3 lies beyond the expected size of 2.
    EXPECT_NE(decodeBlock(hand.info, state, out + 3), 0) << "outputEnd past the block";
    std::free(state);
}

// ---- one file assembled bit by bit ----------------------------------------------------------

// Three blocks of 8192: block 0 coded ("ab" and a copy of 8190 from distance 2), block 1 stored
// as it is (size field 0), block 2 the last, coded, 23 bytes ("ba", twenty more 'a', "b").
// Main code: 'a' 1 bit, 'b' 2, copy slot 0 class 16 and slot 1 class 26 3 each: 0/10/110/111.
TEST(TbHandFile, DecodesToItsKnownBytes) {
    Bits lengths;
    // The first bit 0 means the lengths are coded rather than all zero.
    lengths.put(0, 1);           // main lengths follow
    lengths.put(0, 1).put(2, 5); // small lengths follow, W = 2; a 0 entry is followed by R (R + 1 zeros)
    lengths.put(0, 2).put(0, 4);    // 0
    lengths.put(3, 2);              // 1: A symbol 1 (one length 1), 3 bits
    lengths.put(3, 2);              // 2: A symbol 2, 3 bits
    lengths.put(2, 2);              // 3: A symbol 3, 2 bits
    lengths.put(0, 2).put(15, 4);   // 4..19
    lengths.put(0, 2).put(11, 4);   // 20..31
    lengths.put(1, 2);              // 32: A symbol 32 (a run of 0), 1 bit
    lengths.put(0, 2).put(15, 4);   // 33..48
    lengths.put(0, 2).put(15, 4);   // 49..64
    lengths.put(0, 2).put(6, 4);    // 65..71
    lengths.put(2, 2);              // 72: B symbol 8 (count 10), 2 bits
    lengths.put(0, 2).put(15, 4);   // 73..88
    lengths.put(0, 2).put(3, 4);    // 89..92
    lengths.put(2, 2);              // 93: B symbol 29 (count 31), 2 bits
    lengths.put(0, 2).put(7, 4);    // 94..101
    lengths.put(2, 2);              // 102: B symbol 38 (2^6 + v + 33), 2 bits
    lengths.put(3, 2);              // 103: B symbol 39 (2^7 + v + 33), 3 bits
    lengths.put(0, 2).put(0, 4);    // 104
    lengths.put(3, 2);              // 105: B symbol 41 (2^9 + v + 33), 3 bits
    lengths.put(0, 2).put(15, 4);   // 106..121
    lengths.put(0, 2).put(5, 4);    // 122..127
    // Code A: 32 "0", 3 "10", 1 "110", 2 "111". Code B: 8 "00", 29 "01", 38 "10", 39 "110", 41 "111".
    lengths.word("0").word("10").put(0, 6);     // 0..96: 97 zeros
    lengths.word("110");                        // 97 'a': 1
    lengths.word("111");                        // 98 'b': 2
    lengths.word("0").word("110").put(12, 7);   // 99..271: 173 zeros
    lengths.word("10");                         // 272: 3
    lengths.word("0").word("00");               // 273..282: 10 zeros
    lengths.word("0").word("01");               // 283..313: 31 zeros
    lengths.word("10");                         // 314: 3
    lengths.word("0").word("111").put(164, 9);  // 315..1023: 709 zeros

    // Block 0: a, b, copy slot 1 class 26 with v = 8190 - 4110 = 4080 (12 bits).
    std::vector<uint8_t> block0 = Bits().word("0").word("10").word("111").put(4080, 12).bytes();
    // Bits fill each byte from its top bit: 0, 10, 111 and the first three ones of 4080 make 0x5f;
    // 18 bits need 3 bytes.
    ASSERT_EQ(block0, (std::vector<uint8_t>{0x5f, 0xfc, 0x00}));
    // Block 2: b, a, copy slot 0 class 16 with v = 2 (20 bytes), b.
    std::vector<uint8_t> block2 = Bits().word("10").word("0").word("110").put(2, 2).word("10").bytes();
    // 10, 0, 110, then 10 as the field and 10 for 'b' give 10011010 10, which is 0x9a 0x80.
    ASSERT_EQ(block2, (std::vector<uint8_t>{0x9a, 0x80}));
    std::vector<uint8_t> block1(8192);
    // Varying bytes stored as they are; the size field of 0 marks the block as full and stored.
    for (size_t i = 0; i < block1.size(); ++i) block1[i] = static_cast<uint8_t>(i * 37 + 11);

    // The header, field by field.
    Bits fields;
    // With 2^13 blocks each field is 13 bits: stored sizes 3, 0 (8192 stored) and 2, then the last
    // block's decoded size 23.
    for (uint32_t v : {3u, 0u, 2u, 23u}) fields.put(v, 13);  // stored 3, full, 2; last block 23 bytes
    // Distances 1 for slot 0, 2 for slot 1, and 100 + s for the others, all in 13 bits.
    for (int s = 0; s < 24; ++s) fields.put(s == 0 ? 1 : s == 1 ? 2 : 100 + s, 13);
    std::vector<uint8_t> file(tbSignature, tbSignature + 64);
    std::vector<uint8_t> fieldBytes = fields.align().bytes();
    std::vector<uint8_t> lengthBytes = lengths.align().bytes();
    // The fixed 80 bytes, 24 zero bytes, the size fields, the code lengths and a 4-byte CRC.
    const uint32_t headerSize = static_cast<uint32_t>(80 + 8 * 3 + fieldBytes.size() + lengthBytes.size() + 4);
    file.resize(80, 0);
    // Byte 64 holds the header size, big-endian.
    putBig32(&file[64], headerSize);
    // Byte 70 is log2 of the block size and byte 71 the number of distances.
    file[70] = 13;
    file[71] = 24;
    // Byte 72 holds the block count and bytes 76 to 79 the tag, which the rejection tests also
    // alter.
    putBig32(&file[72], 3);
    file[76] = 0x00, file[77] = 0x40, file[78] = 0x01, file[79] = 0xf5;
    file.resize(80 + 24, 0);
    file.insert(file.end(), fieldBytes.begin(), fieldBytes.end());
    file.insert(file.end(), lengthBytes.begin(), lengthBytes.end());
    file.resize(headerSize);
    // The CRC covers every header byte before it and is stored big-endian, in the convention
    // slowCrc checks.
    putBig32(&file[headerSize - 4], slowCrc(file.data(), headerSize - 4));
    file.insert(file.end(), block0.begin(), block0.end());
    file.insert(file.end(), block1.begin(), block1.end());
    file.insert(file.end(), block2.begin(), block2.end());

    TbFileInfo* info = nullptr;
    ASSERT_EQ(openBytes(file, &info), 0);
    EXPECT_EQ(info->blockCount, 3);
    EXPECT_EQ(info->blockSize, 8192);
    EXPECT_EQ(info->log2BlockSize, 13);
    EXPECT_EQ(info->lastBlockSize, 23);
    // Distances come back negated: 1 becomes -1 and 100 + 23 becomes -123.
    EXPECT_EQ(info->distance[0], -1);
    EXPECT_EQ(info->distance[1], -2);
    EXPECT_EQ(info->distance[23], -123);
    EXPECT_EQ(info->magic, TB_FILEINFO_MAGIC);
    // The main code's words: 'a' 0, 'b' 10, 272 110, 314 111, 13 bits at a time.
    EXPECT_EQ(info->mainTable[0], 'a' * 32 + 1);
    EXPECT_EQ(info->mainTable[4095], 'a' * 32 + 1);
    EXPECT_EQ(info->mainTable[4096], 'b' * 32 + 2);
    EXPECT_EQ(info->mainTable[6143], 'b' * 32 + 2);
    EXPECT_EQ(info->mainTable[6144], 272 * 32 + 3);
    EXPECT_EQ(info->mainTable[7167], 272 * 32 + 3);
    EXPECT_EQ(info->mainTable[7168], 314 * 32 + 3);
    EXPECT_EQ(info->mainTable[8191], 314 * 32 + 3);
    const int64_t h = headerSize;
    // Block 0 starts right after the header; the stored sizes 3, 8192 and 2 follow one another.
    EXPECT_EQ(tbBlockOffset(info, 0), h);
    EXPECT_EQ(tbBlockOffset(info, 1), h + 3);
    EXPECT_EQ(tbBlockOffset(info, 2), h + 3 + 8192);
    EXPECT_EQ(tbBlockOffset(info, 3), h + 3 + 8192 + 2);
    // The offset of block n, one past the last, is the file's end.
    EXPECT_EQ(tbBlockOffset(info, 3), static_cast<int64_t>(file.size()));
    // Indexes outside 0..blockCount give -1.
    EXPECT_EQ(tbBlockOffset(info, 4), -1);
    EXPECT_EQ(tbBlockOffset(info, -1), -1);
    freeCompressedTable(info);

    std::string expected;
    for (int i = 0; i < 4096; ++i) expected += "ab";
    expected.append(block1.begin(), block1.end());
    // Block 2: 'b', 'a', 20 copies of 'a' from distance 1, then 'b', which makes 23 bytes.
    expected += "ba" + std::string(20, 'a') + "b";
    std::vector<uint8_t> out = decodeFile(file);
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
}

// Random files assembled here from a list of literals and copies, with what the packer never
// writes: small-code widths up to 31, zero runs of every length, runs of 2, run counts of both
// forms, words up to 31 bits in all three codes, unused main-code symbols, every copy class that
// fits, block sizes 2^1 to 2^16. Each must read back as the bytes its list makes.
namespace {

// Builds a random complete code over the given symbols, with no word longer than `longest` bits.
std::map<int, int> randomCode(const std::vector<int>& symbols, int longest, std::mt19937& rng) {
    std::map<int, int> lengths;
    if (symbols.size() == 1) {
        // A lone symbol takes length 1, the form that reads as a one-symbol code.
        lengths[symbols[0]] = 1;
        return lengths;
    }
    std::vector<int> leaves = {1, 1};
    while (leaves.size() < symbols.size()) {
        size_t pick = rng() % leaves.size();
        if (leaves[pick] >= longest) continue;
        int l = ++leaves[pick];
        leaves.push_back(l);
    }
    // The leaves are shuffled, so length does not follow symbol order.
    std::shuffle(leaves.begin(), leaves.end(), rng);
    for (size_t i = 0; i < symbols.size(); ++i) lengths[symbols[i]] = leaves[i];
    return lengths;
}

// A symbol's word; a code of one symbol has none.
void putWord(Bits* bits, const std::map<int, std::pair<uint32_t, int>>& words, int symbol) {
    // Codes with fewer than two symbols write nothing; the decoder reads them without bits.
    if (words.size() > 1) bits->put(words.at(symbol).first, words.at(symbol).second);
}

// Counts of the cases the random mix reached, checked at the end of the test.
struct Seen {
    int files = 0, wideSmallCodes = 0, countsOfTwo = 0, shortCounts = 0, longCounts = 0, bigBlocks = 0, tinyBlocks = 0;
};

// One file; false when its blocks do not fit what the readers take (then nothing is made).
bool assembleRandomFile(std::mt19937& rng, std::vector<uint8_t>* file, std::vector<uint8_t>* plain, Seen* seen) {
    // log2 block sizes from 2^1 to 2^16; 13 appears twice to weight the usual size.
    const int sizes[] = {1, 2, 4, 8, 12, 13, 13, 14, 16};
    const int log2 = sizes[rng() % std::size(sizes)];
    const int blockSize = 1 << log2;
    const int n = 1 + static_cast<int>(rng() % (log2 > 13 ? 8 : 24));  // at most 8: no eight blocks to count back
    std::array<uint32_t, 24> distance{};
    // Random distances below the block size; some may be 0, and those slots are not used for
    // copies.
    for (uint32_t& d : distance) d = static_cast<uint32_t>(rng() % static_cast<unsigned>(blockSize));
    // One slot always has distance 1 so copies are possible after the first byte; a 1-byte block
    // has no valid distance.
    distance[rng() % 24] = blockSize > 1 ? 1 : 0;

    struct Token {
        int symbol;
        int extraBits;
        uint32_t extra;
    };
    std::vector<std::vector<Token>> blocks(static_cast<size_t>(n));
    std::vector<int> decoded(static_cast<size_t>(n));
    std::set<int> used;
    plain->clear();
    for (int b = 0; b < n; ++b) {
        // Blocks before the last are full; the last decodes to between 1 and blockSize bytes.
        const int length = b < n - 1 ? blockSize : 1 + static_cast<int>(rng() % static_cast<unsigned>(blockSize));
        decoded[static_cast<size_t>(b)] = length;
        std::vector<uint8_t> out;
        // Four literals: two random, 0 and 0xff, so copies often meet repeated data.
        const uint8_t alphabet[4] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0, 0xff};
        while (static_cast<int>(out.size()) < length) {
            const int room = length - static_cast<int>(out.size());
            std::vector<int> slots;
            for (int s = 0; s < 24; ++s)
                if (distance[static_cast<size_t>(s)] > 0 && distance[static_cast<size_t>(s)] <= out.size()) slots.push_back(s);
            // A literal is taken when no copy can be made, otherwise with chance 1/10 for blocks
            // over 2^13 and 4/10 for smaller ones.
            if (slots.empty() || rng() % 10 < (log2 > 13 ? 1u : 4u)) {
                const uint8_t literal = alphabet[rng() % 4];
                out.push_back(literal);
                blocks[static_cast<size_t>(b)].push_back({literal, 0, 0});
                used.insert(literal);
                continue;
            }
            const int slot = slots[rng() % slots.size()];
            std::vector<int> classes;
            for (int c = 0; c < 32; ++c)
                if ((c < 15 ? c + 1 : (1 << (c - 14)) + 14) <= room) classes.push_back(c);
            const int c = classes[rng() % classes.size()];
            int copy = c + 1, extraBits = 0;
            uint32_t extra = 0;
            if (c >= 15) {
                extraBits = c - 14;
                // The extra value is capped by its field and by the room. With room 20 and class
                // 16: min(3, 20 - 4 - 14) = 2.
                const int most = std::min((1 << extraBits) - 1, room - (1 << extraBits) - 14);
                extra = static_cast<uint32_t>(rng() % static_cast<unsigned>(most + 1));
                copy = (1 << extraBits) + static_cast<int>(extra) + 14;
            }
            // Copying byte by byte lets a copy longer than its distance read bytes it has just
            // written.
            const size_t from = out.size() - distance[static_cast<size_t>(slot)];
            for (int i = 0; i < copy; ++i) out.push_back(out[from + static_cast<size_t>(i)]);
            const int symbol = 256 + slot * 32 + c;
            blocks[static_cast<size_t>(b)].push_back({symbol, extraBits, extra});
            used.insert(symbol);
        }
        plain->insert(plain->end(), out.begin(), out.end());
    }
    // Up to 19 extra symbols get lengths without appearing in any block, so the main code has
    // unused words.
    for (int k = static_cast<int>(rng() % 20); k > 0; --k) used.insert(static_cast<int>(rng() % 1024));
    const int longestMain[] = {13, 20, 31};
    // Caps of 13, 20 and 31 bits put some words in the table alone and others in the tree.
    const std::map<int, int> mainLengths = randomCode({used.begin(), used.end()}, longestMain[rng() % 3], rng);
    const auto mainWords = canonicalWords(mainLengths);

    FileLayout layout;
    layout.log2BlockSize = log2;
    layout.distances = distance;
    for (int b = 0; b < n; ++b) {
        Bits bits;
        for (const Token& t : blocks[static_cast<size_t>(b)]) {
            putWord(&bits, mainWords, t.symbol);
            bits.put(t.extra, t.extraBits);
        }
        std::vector<uint8_t> stored = bits.bytes();
        // A block that produced no bits, a one-symbol code without extra fields, still gets one
        // byte.
        if (stored.empty()) stored.push_back(0);
        // A coded block must not be as long as it decodes, or it reads as stored.
        if (static_cast<int>(stored.size()) == decoded[static_cast<size_t>(b)]) stored.push_back(0);
        // The file is dropped when the stored size is over the block size or the input chunk.
        if (static_cast<int>(stored.size()) > std::min(blockSize, TB_CHUNK_SIZE)) return false;
        // Size fields have log2 bits, so each stored size is masked to the block size's low bits.
        layout.sizeFields.push_back(static_cast<uint32_t>(stored.size()) & static_cast<uint32_t>(blockSize - 1));
        layout.blocks.insert(layout.blocks.end(), stored.begin(), stored.end());
    }
    // The final field is the last block's decoded length masked, so a full last block writes 0.
    layout.sizeFields.push_back(static_cast<uint32_t>(decoded.back()) & static_cast<uint32_t>(blockSize - 1));

    // The code-length items: single lengths and runs of random length (counts up to 33 as
    // d + 2, longer ones as 2^k + v + 33).
    std::vector<int> all(1024, 0);
    // The full list of 1024 main lengths, with 0 for unused symbols.
    for (auto [symbol, length] : mainLengths) all[static_cast<size_t>(symbol)] = length;
    struct Item {
        int a, b, extraBits;
        uint32_t extra;
    };
    std::vector<Item> items;
    for (int i = 0; i < 1024;) {
        int run = 1;
        while (i + run < 1024 && all[static_cast<size_t>(i + run)] == all[static_cast<size_t>(i)]) ++run;
        // A random prefix of the run of equal lengths is taken, so runs are often split.
        const int take = 1 + static_cast<int>(rng() % static_cast<unsigned>(run));
        // A single length is written as the A symbol equal to the length with no B part; a run of
        // 1 is always written that way.
        if (take < 2 || rng() % 5 == 0) {
            items.push_back({all[static_cast<size_t>(i)], -1, 0, 0});
            ++i;
            continue;
        }
        // A run writes A symbol 32 + length and a count: counts 2 to 33 use B symbol count - 2
        // with no extra bits.
        Item item{32 + all[static_cast<size_t>(i)], take - 2, 0, 0};
        if (take > 33) {
            // Longer counts use B symbol 32 + k with k extra bits, k = floor(log2(take - 33)). For
            // 100: 67 gives k = 6, B symbol 38, extra 3.
            const int k = 31 - __builtin_clz(static_cast<uint32_t>(take - 33));
            item = {32 + all[static_cast<size_t>(i)], 32 + k, k, static_cast<uint32_t>(take - 33 - (1 << k))};
        }
        seen->countsOfTwo += take == 2;
        seen->shortCounts += item.b < 32;
        seen->longCounts += item.b >= 32;
        items.push_back(item);
        i += take;
    }
    std::set<int> aUsed, bUsed;
    for (const Item& item : items) {
        aUsed.insert(item.a);
        if (item.b >= 0) bUsed.insert(item.b);
    }
    const std::map<int, int> codeA = randomCode({aUsed.begin(), aUsed.end()}, 31, rng);
    // With no runs, code B is empty.
    const std::map<int, int> codeB = bUsed.empty() ? std::map<int, int>{} : randomCode({bUsed.begin(), bUsed.end()}, 31, rng);
    std::vector<int> small(128, 0);
    for (auto [s, l] : codeA) small[static_cast<size_t>(s)] = l;
    // B lengths sit at entries 64 to 127 of the small list.
    for (auto [s, l] : codeB) small[static_cast<size_t>(64 + s)] = l;
    int width = 0;
    while ((1 << width) <= *std::max_element(small.begin(), small.end())) ++width;
    width += static_cast<int>(rng() % static_cast<unsigned>(32 - width));
    seen->wideSmallCodes += width > 5;

    Bits lengths;
    // 0 for coded main lengths, 0 for coded small lengths, then the width in 5 bits.
    lengths.put(0, 1).put(0, 1).put(static_cast<uint64_t>(width), 5);
    for (int i = 0; i < 128;) {
        if (small[static_cast<size_t>(i)]) {
            lengths.put(static_cast<uint64_t>(small[static_cast<size_t>(i)]), width);
            ++i;
            continue;
        }
        int zeros = 1;
        // Zero runs are capped at a random 1 to 16 entries, so both short runs and runs of 16
        // appear.
        const int most = 1 + static_cast<int>(rng() % 16);
        while (zeros < most && i + zeros < 128 && small[static_cast<size_t>(i + zeros)] == 0) ++zeros;
        // A zero entry of the chosen width, then R = zeros - 1 in 4 bits.
        lengths.put(0, width).put(static_cast<uint64_t>(zeros - 1), 4);
        i += zeros;
    }
    const auto wordsA = canonicalWords(codeA);
    const auto wordsB = canonicalWords(codeB);
    // Each item writes its A word, and a run also writes its B word and extra field.
    for (const Item& item : items) {
        putWord(&lengths, wordsA, item.a);
        if (item.b < 0) continue;
        putWord(&lengths, wordsB, item.b);
        lengths.put(item.extra, item.extraBits);
    }
    layout.codeLengths = lengths.bytes();
    *file = layout.assemble();
    fixCrc(file);
    ++seen->files;
    seen->bigBlocks += log2 > 13;
    seen->tinyBlocks += log2 <= 2;
    return true;
}

}  // namespace

TEST(TbHandFile, RandomFilesAssembledFromTheFormat) {
    std::mt19937 rng(1234);
    Seen seen;
    for (int round = 0; round < 150; ++round) {
        std::vector<uint8_t> file, plain;
        // Rounds whose blocks did not fit are skipped and do not count as files.
        if (!assembleRandomFile(rng, &file, &plain, &seen)) continue;
        EXPECT_EQ(decodeFile(file), plain) << "round " << round;
    }
    // The mix reaches what it is made for.
    EXPECT_GT(seen.files, 80);
    EXPECT_GT(seen.wideSmallCodes, 0);
    EXPECT_GT(seen.countsOfTwo, 0);
    EXPECT_GT(seen.shortCounts, 0);
    EXPECT_GT(seen.longCounts, 0);
    EXPECT_GT(seen.bigBlocks, 0);
    EXPECT_GT(seen.tinyBlocks, 0);
}

// ---- opening: every error code --------------------------------------------------------------

namespace {

// One raw block of ten bytes and the empty code.
FileLayout smallLayout() {
    // One block with stored size 10 and decoded size 10: equal sizes mark it as stored.
    FileLayout layout;
    layout.sizeFields = {10, 10};
    // Distances 1 to 24, one for each slot.
    for (int s = 0; s < 24; ++s) layout.distances[static_cast<size_t>(s)] = static_cast<uint32_t>(s + 1);
    // 0x80 starts with a 1 bit: every main length is 0, the empty code.
    layout.codeLengths = {0x80};
    layout.blocks = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    return layout;
}

}  // namespace

TEST(TbOpen, ASmallFileOpensAndReads) {
    std::vector<uint8_t> file = smallLayout().assemble();
    EXPECT_EQ(decodeFile(file), smallLayout().blocks);
}

TEST(TbOpen, EveryRejectionAndItsCode) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> make;
        int32_t code;
    };
    auto edited = [](std::function<void(FileLayout&)> edit) {
        return [edit]() {
            FileLayout layout = smallLayout();
            edit(layout);
            return layout.assemble();
        };
    };
    // The CRC is recomputed only when asked, so that a header edit meets its own check instead of
    // the CRC check.
    auto patched = [](std::function<void(std::vector<uint8_t>&)> patch, bool crc) {
        return [patch, crc]() {
            std::vector<uint8_t> file = smallLayout().assemble();
            patch(file);
            if (crc) fixCrc(&file);
            return file;
        };
    };
    std::vector<Case> cases = {
        {"79 bytes", patched([](auto& f) { f.resize(79); }, false), 0x2c402},
        {"an empty file", patched([](auto& f) { f.clear(); }, false), 0x2c402},
        {"signature's first byte", patched([](auto& f) { f[0] ^= 0x20; }, true), 0x2c702},
        {"signature's last zero byte", patched([](auto& f) { f[63] = 1; }, true), 0x2c702},
        {"block size 2^17", patched([](auto& f) { f[70] = 17; }, true), 0x2d006},
        {"header size 83", patched([](auto& f) { putBig32(&f[64], 83); }, false), 0x2d006},
        {"23 distances", patched([](auto& f) { f[71] = 23; }, true), 0x2d306},
        {"25 distances", patched([](auto& f) { f[71] = 25; }, true), 0x2d306},
        {"tag", patched([](auto& f) { f[79] = 0xf4; }, true), 0x2d806},
        {"one bit of the CRC", patched([](auto& f) { f[big32(&f[64]) - 1] ^= 1; }, false), 0x2e606},
        {"one bit of a size field", patched([](auto& f) { f[88] ^= 0x10; }, false), 0x2e606},
        {"the file ends inside its header", patched([](auto& f) { f.resize(big32(&f[64]) - 1); }, false), 0x38106},
        {"a header size beyond the file", patched([](auto& f) { putBig32(&f[64], static_cast<uint32_t>(f.size() + 1)); }, false), 0x38106},
        {"no blocks", edited([](FileLayout& s) { s.blockCount = 0; }), 0x38206},
        {"block count with bit 31", edited([](FileLayout& s) { s.blockCount = 0x80000001; }), 0x38306},
        {"block size 2^0: fields of no bits", patched([](auto& f) { f[70] = 0; }, true), 0x38406},
        {"size fields past the CRC", edited([](FileLayout& s) { s.blockCount = 3; s.codeLengths.clear(); }), 0x38506},
        {"code lengths: small width 0", edited([](FileLayout& s) { s.codeLengths = Bits().put(0, 2).put(0, 5).align().bytes(); }), 0x32f06},
        {"code lengths run into the CRC", edited([](FileLayout& s) { s.codeLengths.clear(); }), 0x32f06},
        {"main code of three one-bit words", edited([](FileLayout& s) {
             Bits b;
             plainCodeLengths({{0, 1}, {1, 1}, {2, 1}}, &b);
             s.codeLengths = b.align().bytes();
         }), 0x33606},
        {"main code incomplete", edited([](FileLayout& s) {
             Bits b;
             plainCodeLengths({{0, 2}, {1, 2}, {2, 2}}, &b);
             s.codeLengths = b.align().bytes();
         }), 0x33606},
    };
    for (const Case& c : cases) {
        // A pointer that is not null lets the check below show that a failed open clears it.
        TbFileInfo* info = reinterpret_cast<TbFileInfo*>(&cases);  // must be cleared
        EXPECT_EQ(openBytes(c.make(), &info), c.code) << c.what;
        EXPECT_EQ(info, nullptr) << c.what;
    }
    MemFile file(smallLayout().assemble());
    // A null result pointer is refused before the file is read.
    EXPECT_EQ(openCompressedTable(nullptr, file.fd()), 0x2bd07);
    TbFileInfo* info = nullptr;
    // Descriptor -1 reads nothing and gets the same code as a file too short.
    EXPECT_EQ(openCompressedTable(&info, -1), 0x2c402) << "a closed descriptor reads nothing";
}

// The last block's size field is the decoded length; 0 means a full block.
TEST(TbOpen, SizeFieldZeroMeansAFullBlock) {
    FileLayout layout = smallLayout();
    // Blocks of 16 bytes; the distances s % 15 + 1 stay below the block size.
    layout.log2BlockSize = 4;
    for (int s = 0; s < 24; ++s) layout.distances[static_cast<size_t>(s)] = static_cast<uint32_t>(s % 15 + 1);
    layout.sizeFields = {0, 0, 3};  // two blocks of 16 stored whole, the last decoded length 16
    layout.blocks.assign(32, 'z');
    TbFileInfo* info = nullptr;
    ASSERT_EQ(openBytes(layout.assemble(), &info), 0);
    EXPECT_EQ(info->blockSize, 16);
    // The last field, 3, is reported as the last block's size.
    EXPECT_EQ(info->lastBlockSize, 3);
    freeCompressedTable(info);
    // A final field of 0 makes the last block full, 16 bytes.
    layout.sizeFields = {0, 0, 0};
    ASSERT_EQ(openBytes(layout.assemble(), &info), 0);
    EXPECT_EQ(info->lastBlockSize, 16);
    EXPECT_EQ(decodeFile(layout.assemble()), std::vector<uint8_t>(32, 'z'));
    freeCompressedTable(info);
}

// Offsets are 31-bit: 32768 full blocks of 2^16 end at 2^31 plus the header.
TEST(TbOpen, OffsetsAtTwoToTheThirtyOneAreRejected) {
    FileLayout layout = smallLayout();
    layout.log2BlockSize = 16;
    // 32768 full stored blocks of 65536 bytes sum to 2^31 bytes; with the header on top the end
    // offset passes 31 bits.
    layout.sizeFields.assign(32769, 0);
    TbFileInfo* info = nullptr;
    EXPECT_EQ(openBytes(layout.assemble(), &info), 0x38606);
    // Blocks of 8191 bytes keep every delta in 16 bits; the first one's size puts the end of
    // the data at 2^31 - 1 (accepted) or 2^31 (refused).
    layout = smallLayout();
    int64_t spare = 1;
    // The header grows with the number of fields, so it is recomputed each step; the loop stops at
    // the first count whose data reaches 2^31 - 1 or more.
    for (size_t blocks = 261860; spare > 0; ++blocks) {
        layout.sizeFields.assign(blocks + 1, 8191);
        const int64_t header = big32(&layout.assemble()[64]);
        spare = (int64_t{1} << 31) - 1 - (header + int64_t{8191} * static_cast<int64_t>(blocks));
    }
    // spare is at most 0 and must stay above -8191, so the first block keeps a positive size.
    ASSERT_GT(spare, -8191);
    // The first block absorbs spare so that header plus data end at exactly 2^31 - 1.
    layout.sizeFields[0] = static_cast<uint32_t>(8191 + spare);
    ASSERT_EQ(openBytes(layout.assemble(), &info), 0);
    EXPECT_EQ(tbBlockOffset(info, info->blockCount), (int64_t{1} << 31) - 1);
    freeCompressedTable(info);
    // One byte more puts the end at 2^31, which is refused with the same code as the first case.
    layout.sizeFields[0] += 1;
    EXPECT_EQ(openBytes(layout.assemble(), &info), 0x38606);
}

// Blocks 16g+8 .. 16g+15 are counted back from the next anchor in 16 bits: eight full blocks
// stored as they are (65536 bytes) wrap the delta to 0.
TEST(TbOpen, ADeltaThatWrapsIsRejected) {
    FileLayout layout = smallLayout();
    // 16 blocks and the final field; zeros mark full 8192-byte stored blocks.
    layout.sizeFields.assign(17, 0);
    // Blocks 0 to 7 hold 100 bytes each, leaving blocks 8 to 15 full: 8 * 8192 = 65536.
    for (int i = 0; i < 8; ++i) layout.sizeFields[static_cast<size_t>(i)] = 100;
    TbFileInfo* info = nullptr;
    EXPECT_EQ(openBytes(layout.assemble(), &info), 0x38706);
    // Seven full blocks and one of 8191 give 65535, the largest value 16 bits hold.
    layout.sizeFields[15] = 8191;  // 65535 fits
    ASSERT_EQ(openBytes(layout.assemble(), &info), 0);
    // Block 8 is counted back from the anchor at block 16 across blocks 8 to 15.
    EXPECT_EQ(info->deltas[8], 65535);
    freeCompressedTable(info);
}

// With n = 28: block 17 (bit 3 clear) is anchor 1 plus its delta, block 25 (bit 3 set) is
// anchor 2, the end of the data, minus its delta.
TEST(TbOpen, BlockIndexAnchorsAndDeltasAtTwentyEightBlocks) {
    FileLayout layout = smallLayout();
    layout.sizeFields.clear();
    // Block i stores 100 + i bytes; the final field 50 is the last block's decoded size.
    for (int i = 0; i < 28; ++i) layout.sizeFields.push_back(static_cast<uint32_t>(100 + i));
    layout.sizeFields.push_back(50);
    // The block data is left empty; opening reads only the header, and offsets are checked, not
    // decoded.
    layout.blocks.clear();
    std::vector<uint8_t> file = layout.assemble();
    TbFileInfo* info = nullptr;
    ASSERT_EQ(openBytes(file, &info), 0);
    const int64_t h = big32(&file[64]);
    EXPECT_EQ(info->anchors[0], h);
    EXPECT_EQ(info->anchors[1], h + 1720);  // 100 + ... + 115
    EXPECT_EQ(info->anchors[2], h + 3178);  // 100 + ... + 127
    EXPECT_EQ(info->deltas[17], 116);
    // Block 25 is counted back over blocks 25, 26 and 27: 125 + 126 + 127 = 378.
    EXPECT_EQ(info->deltas[25], 125 + 126 + 127);
    EXPECT_EQ(info->deltas[28], 0) << "the end: bit 3 set, counted back from itself";
    EXPECT_EQ(tbBlockOffset(info, 17), h + 1720 + 116);
    EXPECT_EQ(tbBlockOffset(info, 25), h + 3178 - 378);
    int64_t offset = h;
    // Every offset from block 0 to the end must equal the running sum of stored sizes.
    for (int i = 0; i <= 28; ++i) {
        EXPECT_EQ(tbBlockOffset(info, i), offset) << i;
        if (i < 28) offset += 100 + i;
    }
    EXPECT_EQ(info->lastBlockSize, 50);
    freeCompressedTable(info);
}

// ---- round trips through the packer ---------------------------------------------------------

namespace {

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Table-like bytes: small values, runs, and structure with periods of 8 and 64.
std::vector<uint8_t> tableLike(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) {
        size_t square = i % 64, rank = square / 8, file = square % 8;
        int value = static_cast<int>((rank * 3 + file + (i / 64) % 5) % 9);
        // About one byte in 23 is replaced by noise up to 39.
        if (rng() % 23 == 0) value = static_cast<int>(rng() % 40);
        // Every seventh 512-byte span is all zeros.
        if ((i / 512) % 7 == 3) value = 0;
        v[i] = static_cast<uint8_t>(value);
    }
    return v;
}

std::vector<uint8_t> packed(const std::vector<uint8_t>& input, const tbpack::Options& options,
                            tbpack::Stats* stats = nullptr) {
    std::vector<uint8_t> out;
    std::string error;
    // A failed pack is recorded with its error, and whatever was written to out is returned.
    EXPECT_TRUE(tbpack::pack(input.data(), input.size(), options, &out, &error, stats)) << error;
    return out;
}

// 24 distances, one per slot, shared by tests that fix them instead of letting the packer choose.
const std::vector<int32_t> FIXED = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 56, 62, 63, 64, 65, 72, 96, 128, 192, 256, 512, 1024, 4096};

}  // namespace

TEST(TbRoundTrip, SizesAndKindsOfData) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> mixed = tableLike(17 * 8192 + 5, 9);
    std::vector<uint8_t> noise = randomBytes(5 * 8192, 4);
    // Noise replaces blocks 3 to 7 of the table-like data.
    std::copy(noise.begin(), noise.end(), mixed.begin() + 3 * 8192);
    const Case cases[] = {
        {"one byte", {42}},
        {"zeros, one block", std::vector<uint8_t>(8192, 0)},
        {"zeros, 28 blocks", std::vector<uint8_t>(28 * 8192, 0)},
        {"a repeated phrase", [] {
             std::vector<uint8_t> v;
             const std::string phrase = "kqkr: mate in 35 ";
             while (v.size() < 3 * 8192 + 77) v.insert(v.end(), phrase.begin(), phrase.end());
             return v;
         }()},
        {"random bytes: stored blocks", randomBytes(15 * 8192 + 100, 1)},
        {"partial last block", tableLike(8192 * 2 + 1, 2)},
        {"one block less one byte", tableLike(8191, 3)},
        {"16 blocks", tableLike(16 * 8192, 4)},
        {"17 blocks", tableLike(17 * 8192, 5)},
        {"28 blocks", tableLike(28 * 8192, 6)},
        {"table-like with noise inside", mixed},
    };
    for (const Case& c : cases) {
        tbpack::Options options;
        options.distances = FIXED;
        tbpack::Stats stats;
        std::vector<uint8_t> file = packed(c.data, options, &stats);
        EXPECT_EQ(decodeFile(file), c.data) << c.what;
        // The block count is the size divided by 8192, rounded up.
        EXPECT_EQ(stats.blocks, static_cast<int32_t>((c.data.size() + 8191) / 8192)) << c.what;
        // Random bytes do not shrink, so none of their blocks may be coded.
        if (std::string(c.what).rfind("random", 0) == 0) {
            EXPECT_EQ(stats.codedBlocks, 0) << c.what;
        }
        if (std::string(c.what).rfind("zeros", 0) == 0) {
            // Zero files must stay under 300 bytes plus 16 per 8192 of input.
            EXPECT_LT(file.size(), 300 + 16 * c.data.size() / 8192) << c.what;
        }
    }
}

TEST(TbRoundTrip, ChosenDistancesThreadsAndLimits) {
    const std::vector<uint8_t> data = tableLike(4 * 8192 + 300, 12);
    tbpack::Options options;
    std::vector<uint8_t> one = packed(data, options);
    EXPECT_EQ(decodeFile(one), data);
    options.threads = 3;
    // Three threads must produce a file identical byte for byte to the one-thread file.
    EXPECT_EQ(packed(data, options), one) << "the same file whatever the thread count";
    for (int limit : {1, 9, 13, 31}) {
        tbpack::Options limited;
        limited.maxCodeLength = limit;
        limited.distances = FIXED;
        tbpack::Stats stats;
        std::vector<uint8_t> file = packed(data, limited, &stats);
        EXPECT_EQ(decodeFile(file), data) << limit;
        int need = 0;  // the limit is raised to fit the symbols used
        while ((1 << need) < stats.usedSymbols) ++need;
        EXPECT_LE(stats.longestCode, std::max(limit, need)) << limit;
    }
    tbpack::Options literals;
    // With copies off, blocks hold literals only.
    literals.copies = false;
    literals.distances = FIXED;
    EXPECT_EQ(decodeFile(packed(data, literals)), data);
    // Block sizes of 2^1 to 2^12 over 5000 bytes; the opened table must report the chosen size.
    for (int log2 : {1, 4, 9, 12}) {
        tbpack::Options small;
        small.log2BlockSize = log2;
        std::vector<uint8_t> part(data.begin(), data.begin() + 5000);
        std::vector<uint8_t> file = packed(part, small);
        MemFile memory(file);
        TbFileInfo* info = nullptr;
        ASSERT_EQ(openCompressedTable(&info, memory.fd()), 0);
        EXPECT_EQ(info->blockSize, 1 << log2);
        freeCompressedTable(info);
        EXPECT_EQ(decodeFile(file), part) << log2;
    }
}

// The special codes, forced: each file must take the path it is made for.
TEST(TbRoundTrip, ForcedSpecialCodes) {
    // 13 blocks: blocks 2 and 4 are all 'q', 6 and 7 are table-like, and the other nine are zeros.
    std::vector<uint8_t> data(12 * 8192 + 10, 0);
    std::fill(data.begin() + 2 * 8192, data.begin() + 3 * 8192, 'q');
    std::fill(data.begin() + 4 * 8192, data.begin() + 5 * 8192, 'q');
    std::vector<uint8_t> other = tableLike(2 * 8192, 8);
    std::copy(other.begin(), other.end(), data.begin() + 6 * 8192);

    tbpack::Options empty;
    empty.mainCode = tbpack::MainCode::Empty;
    empty.distances = FIXED;
    tbpack::Stats stats;
    std::vector<uint8_t> file = packed(data, empty, &stats);
    EXPECT_EQ(stats.usedSymbols, 0);
    // The empty code decodes to zeros only, so just the nine zero blocks can be coded.
    EXPECT_EQ(stats.codedBlocks, 13 - 4) << "the zero blocks";
    EXPECT_EQ(decodeFile(file), data);
    TbFileInfo* info = nullptr;
    ASSERT_EQ(openBytes(file, &info), 0);
    // A table of zeros: symbol 0 with length 0 at every index.
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(info->mainTable[i], 0);
    freeCompressedTable(info);

    tbpack::Options single;
    single.mainCode = tbpack::MainCode::SingleSymbol;
    single.distances = FIXED;
    file = packed(data, single, &stats);
    EXPECT_EQ(stats.usedSymbols, 1);
    EXPECT_EQ(stats.codedBlocks, 13 - 4) << "the zero blocks: the commonest one-byte block";
    EXPECT_EQ(decodeFile(file), data);
    // Forcing 'q' leaves blocks 2 and 4 as the ones it can code.
    single.singleSymbol = 'q';
    file = packed(data, single, &stats);
    EXPECT_EQ(stats.codedBlocks, 2);
    EXPECT_EQ(decodeFile(file), data);
    ASSERT_EQ(openBytes(file, &info), 0);
    // Every entry is 'q' with length 0.
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(info->mainTable[i], 'q' * 32);
    freeCompressedTable(info);

    tbpack::Options longCodes;
    longCodes.mainCode = tbpack::MainCode::LongCodes;
    longCodes.distances = FIXED;
    std::vector<uint8_t> text = tableLike(6 * 8192, 21);
    file = packed(text, longCodes, &stats);
    EXPECT_GT(stats.longestCode, 13);
    EXPECT_GT(stats.codedBlocks, 0);
    EXPECT_EQ(decodeFile(file), text);
    ASSERT_EQ(openBytes(file, &info), 0);
    int treeEntries = 0;
    // Negative entries are the ones that lead into the tree for words longer than 13 bits.
    for (int i = 0; i < 8192; ++i) treeEntries += info->mainTable[i] < 0;
    EXPECT_GT(treeEntries, 0);
    freeCompressedTable(info);
}

// Eight incompressible blocks 16g+8 .. 16g+15 cannot be counted by the block index: the packer
// says so instead of writing a file the reader would refuse.
TEST(TbRoundTrip, ThePackerRefusesWhatTheIndexCannotHold) {
    std::vector<uint8_t> data(40 * 8192, 0);
    std::vector<uint8_t> noise = randomBytes(8 * 8192, 17);
    // Noise fills blocks 24 to 31, which is 16g + 8 to 16g + 15 with g = 1, so their delta would
    // reach 65536.
    std::copy(noise.begin(), noise.end(), data.begin() + 24 * 8192);
    tbpack::Options options;
    options.distances = FIXED;
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(tbpack::pack(data.data(), data.size(), options, &out, &error));
    EXPECT_NE(error.find("blocks 24 to 31"), std::string::npos) << error;
    // Shifted by one block, the noise spans two groups and packs.
    std::rotate(data.begin(), data.begin() + 8192, data.end());
    ASSERT_TRUE(tbpack::pack(data.data(), data.size(), options, &out, &error)) << error;
    EXPECT_EQ(decodeFile(out), data);
    // Zero bytes make no blocks, and the pack is refused.
    EXPECT_FALSE(tbpack::pack(data.data(), 0, options, &out, &error)) << "no blocks";

    // Blocks that shrink by less than a 32nd are stored as they are, but where the index needs
    // the bytes they save, they are coded.
    std::vector<uint8_t> nearly = randomBytes(16 * 8192, 23);
    // 200 'r' bytes in each random block give a small saving, below a 32nd of 8192.
    for (size_t b = 0; b < 16; ++b) std::fill(nearly.begin() + static_cast<std::ptrdiff_t>(b * 8192 + 1000),
                                              nearly.begin() + static_cast<std::ptrdiff_t>(b * 8192 + 1200), 'r');
    tbpack::Stats stats;
    ASSERT_TRUE(tbpack::pack(nearly.data(), nearly.size(), options, &out, &error, &stats)) << error;
    // Only the group counted by a 16-bit delta, blocks 8 to 15, gets coded to keep the sum under
    // 65536.
    EXPECT_EQ(stats.codedBlocks, 8) << "blocks 8 to 15";
    EXPECT_EQ(decodeFile(out), nearly);
    MemFile memory(out);
    TbFileInfo* info = nullptr;
    ASSERT_EQ(openCompressedTable(&info, memory.fd()), 0);
    // Stored sizes below 8192 show up exactly for blocks 8 to 15.
    for (int b = 0; b < 16; ++b) EXPECT_EQ(tbBlockOffset(info, b + 1) - tbBlockOffset(info, b) < 8192, b >= 8) << b;
    freeCompressedTable(info);
}

// Files made by the packer read the same through every block in any order.
TEST(TbRoundTrip, BlocksReadInAnyOrder) {
    const std::vector<uint8_t> data = tableLike(20 * 8192 + 999, 31);
    tbpack::Options options;
    options.distances = FIXED;
    std::vector<uint8_t> file = packed(data, options);
    MemFile memory(file);
    TbFileInfo* info = nullptr;
    ASSERT_EQ(openCompressedTable(&info, memory.fd()), 0);
    TbDecodeState* state = nullptr;
    ASSERT_EQ(allocDecodeState(&state), 0);
    std::vector<int> order(static_cast<size_t>(info->blockCount));
    std::iota(order.begin(), order.end(), 0);
    // A fixed shuffle of the block numbers; one state serves every read, in that order.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::vector<uint8_t> block(8192);
    for (int b : order) {
        int32_t length = 0;
        ASSERT_EQ(tbpack::readBlock(memory.fd(), info, state, b, block.data(), &length), 0);
        // Every block holds 8192 bytes except the last, which holds the 999 left over.
        ASSERT_EQ(length, b == info->blockCount - 1 ? 999 : 8192);
        ASSERT_TRUE(std::equal(block.begin(), block.begin() + length, data.begin() + b * 8192)) << b;
    }
    std::free(state);
    freeCompressedTable(info);
}
