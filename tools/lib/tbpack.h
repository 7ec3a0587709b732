// The block-compressed form of table files: packing (tbpack.cpp) and reading back through the
// tablebase decoder (tbpack_read.cpp). Shared by tools/tbpack, tools/tbunpack and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tablebases/tb.h"

namespace tbpack {

// The main code a file gets. Only Automatic is for real use; the others make files whose
// decoding takes the reader's special paths.
enum class MainCode {
    Automatic,     // a length-limited prefix code fitted to the data
    Empty,         // every length 0: coded blocks are zero bytes, read without using bits
    SingleSymbol,  // one literal of length 1, read without using bits: coded blocks repeat it
    LongCodes,     // code words up to 31 bits, so that many symbols pass the 13-bit table
};

struct Options {
    int32_t log2BlockSize = 13;  // 1..13; the tables use 13 (8192-byte blocks)
    MainCode mainCode = MainCode::Automatic;
    int32_t maxCodeLength = 13;        // Automatic: the longest code word, 1..31
    int32_t singleSymbol = -1;         // SingleSymbol: the byte; -1: the commonest one-byte block
    std::vector<int32_t> distances;    // the 24 copy distances; empty: chosen from the data
    bool copies = true;                // false: literals only
    int32_t threads = 1;
};

struct Stats {
    uint64_t inputBytes = 0;
    uint64_t outputBytes = 0;
    uint64_t headerBytes = 0;
    int32_t blocks = 0;
    int32_t codedBlocks = 0;
    int32_t rawBlocks = 0;
    int32_t longestCode = 0;  // the longest main-code word
    int32_t usedSymbols = 0;  // main-code symbols with a code word
    std::vector<int32_t> distances;
};

constexpr int32_t DISTANCES = 24;

// Packs `size` bytes into *out. False, with the reason in *error, for input that has no packed
// form the reader accepts (empty input, too large, or eight incompressible blocks where the
// block index cannot count them).
bool pack(const uint8_t* data, size_t size, const Options& options, std::vector<uint8_t>* out,
          std::string* error, Stats* stats = nullptr);

// The 24 distances that let copies cover most of the data (a sample of it for large inputs).
std::vector<int32_t> chooseDistances(const uint8_t* data, size_t size, int32_t log2BlockSize, int32_t threads = 1);

// Reads block `block` of an opened file and decodes it into `out` (room for the block size);
// its length in *length. 0, or non-zero when it cannot be read or its data is broken.
int32_t readBlock(int32_t fd, const TbFileInfo* info, TbDecodeState* state, int32_t block, uint8_t* out,
                  int32_t* length);

// Decodes a whole file block by block into `sink` (which returns false to stop). False, with
// the reason in *error, when the file cannot be opened or a block cannot be read.
bool unpack(int32_t fd, const std::function<bool(const uint8_t*, size_t)>& sink, std::string* error);
bool unpack(int32_t fd, std::vector<uint8_t>* out, std::string* error);

}  // namespace tbpack
