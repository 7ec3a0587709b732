// Developer tool: searches magic multipliers for the rook and bishop attack tables with the
// engine's fixed bit counts and prints them as C++ tables (paste into engine/bitboard.cpp).
//   findmagics [seed]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

uint64_t findMagic(int sq, const int (*steps)[2]) {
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
        if (__builtin_popcountll((mask * magic) & 0xff00000000000000ull) < 6) continue;
        bool ok = true;
        for (size_t i = 0; i < occ.size() && ok; i++) {
            uint64_t idx = (occ[i] * magic) >> (64 - bits);
            if (stamp[idx] != trial) {
                stamp[idx] = trial;
                used[idx] = att[i];
            } else if (used[idx] != att[i]) {
                ok = false;
            }
        }
        if (ok) return magic;
    }
}

void printTable(const char* name, const int (*steps)[2]) {
    std::printf("const uint64_t %s[64] = {\n", name);
    for (int sq = 0; sq < 64; sq++) {
        if (sq % 4 == 0) std::printf("   ");
        std::printf(" 0x%016llxull,", static_cast<unsigned long long>(findMagic(sq, steps)));
        if (sq % 4 == 3) std::printf("\n");
    }
    std::printf("};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) rngState = std::strtoull(argv[1], nullptr, 0);
    printTable("ROOK_MAGICS", ROOK_STEPS);
    printTable("BISHOP_MAGICS", BISHOP_STEPS);
    return 0;
}
