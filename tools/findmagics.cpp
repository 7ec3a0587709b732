// Developer tool: searches magic multipliers for the rook and bishop attack tables with the
// engine's fixed bit counts and prints them as C++ tables (paste into engine/bitboard.cpp).
//   findmagics [--32] [seed]
// The default is the x86-64 index, one 64-bit multiplier per square: (occupancy * magic) >>
// (64 - bits). With --32 it searches the i386 index, two 32-bit multipliers per square: the low
// and the high half of the occupancy are multiplied separately, the two 32-bit products XORed
// and shifted right by 32 - bits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint64_t rngState = 0x9e3779b97f4a7c15ull;

uint64_t nextRandom() {
    // splitmix64: good enough spread for trial multipliers.
    uint64_t z = (rngState += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint64_t sparseRandom() { return nextRandom() & nextRandom() & nextRandom(); }

// The two indexes, as the engine computes them.
inline uint32_t index64(uint64_t occupancy, uint64_t magic, int bits) {
    return static_cast<uint32_t>((occupancy * magic) >> (64 - bits));
}
inline uint32_t index32(uint64_t occupancy, uint32_t magicLow, uint32_t magicHigh, int bits) {
    uint32_t product = (static_cast<uint32_t>(occupancy) * magicLow) ^
                       (static_cast<uint32_t>(occupancy >> 32) * magicHigh);
    return product >> (32 - bits);
}

// Attack set of a slider on sq along the given (file, rank) steps, each ray stopping at the
// first occupied square; with edgeTrim the last square of each ray is left out (the mask).
uint64_t walk(int sq, uint64_t occupied, const int (*steps)[2], bool edgeTrim) {
    uint64_t result = 0;
    int f0 = sq & 7, r0 = sq >> 3;
    for (int d = 0; d < 4; d++) {
        int f = f0 + steps[d][0], r = r0 + steps[d][1];
        while (f >= 0 && f < 8 && r >= 0 && r < 8) {
            int nf = f + steps[d][0], nr = r + steps[d][1];
            bool last = !(nf >= 0 && nf < 8 && nr >= 0 && nr < 8);
            if (edgeTrim && last) break;
            uint64_t bit = 1ull << (r * 8 + f);
            result |= bit;
            if (occupied & bit) break;
            f = nf;
            r = nr;
        }
    }
    return result;
}

const int ROOK_STEPS[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
const int BISHOP_STEPS[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};

// A candidate maps every occupancy of the mask to an index, two occupancies sharing one only
// when their attack sets agree. The 32-bit candidate is packed as high << 32 | low.
uint64_t findMagic(int sq, const int (*steps)[2], bool split32) {
    uint64_t mask = walk(sq, 0, steps, true);
    int bits = __builtin_popcountll(mask);
    std::vector<uint64_t> occ, att;
    uint64_t sub = 0;
    do {
        occ.push_back(sub);
        att.push_back(walk(sq, sub, steps, false));
        sub = (sub - mask) & mask;
    } while (sub != 0);
    std::vector<uint64_t> used(size_t(1) << bits);
    std::vector<uint32_t> stamp(size_t(1) << bits, 0);
    for (uint32_t trial = 1;; trial++) {
        uint64_t magic = sparseRandom();
        uint32_t low = static_cast<uint32_t>(magic);
        uint32_t high = split32 ? static_cast<uint32_t>(sparseRandom()) : 0;
        if (split32) {
            // The mask itself must spread over the top bits, or most occupancies collide.
            uint32_t spread = (static_cast<uint32_t>(mask) * low) ^ (static_cast<uint32_t>(mask >> 32) * high);
            if (__builtin_popcount(spread & 0xff000000u) < 6) continue;
        } else if (__builtin_popcountll((mask * magic) & 0xff00000000000000ull) < 6) {
            continue;
        }
        bool ok = true;
        for (size_t i = 0; i < occ.size() && ok; i++) {
            uint32_t idx = split32 ? index32(occ[i], low, high, bits) : index64(occ[i], magic, bits);
            if (stamp[idx] != trial) {
                stamp[idx] = trial;
                used[idx] = att[i];
            } else if (used[idx] != att[i]) {
                ok = false;
            }
        }
        if (ok) return split32 ? (uint64_t{high} << 32) | low : magic;
    }
}

void printTable(const char* name, const int (*steps)[2], bool split32) {
    if (split32) std::printf("const uint32_t %s[64][2] = {\n", name);
    else std::printf("const uint64_t %s[64] = {\n", name);
    int perLine = split32 ? 3 : 4;
    for (int sq = 0; sq < 64; sq++) {
        if (sq % perLine == 0) std::printf("   ");
        uint64_t magic = findMagic(sq, steps, split32);
        if (split32) {
            std::printf(" {0x%08xu, 0x%08xu},", static_cast<unsigned>(magic), static_cast<unsigned>(magic >> 32));
        } else {
            std::printf(" 0x%016llxull,", static_cast<unsigned long long>(magic));
        }
        if (sq % perLine == perLine - 1 || sq == 63) std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("};\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool split32 = false;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--32") == 0) {
        split32 = true;
        arg++;
    }
    if (arg < argc) rngState = std::strtoull(argv[arg], nullptr, 0);
    printTable(split32 ? "ROOK_MAGICS_32" : "ROOK_MAGICS", ROOK_STEPS, split32);
    printTable(split32 ? "BISHOP_MAGICS_32" : "BISHOP_MAGICS", BISHOP_STEPS, split32);
    return 0;
}
