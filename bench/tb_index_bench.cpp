// Index function speed: nanoseconds per call on random legal positions, by table family and
// size (the probe calls one index function per tablebase probe), and the time to build the
// enumeration and offset tables.
//
//   tb_index_bench [CALLS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tablebases/tb_index.h"
#include "tools/lib/tbindex_check.h"

namespace {

// Arguments for one index call, prepared before timing so that the timed loop makes only the call.
struct Call {
    TbIndexFn fn;
    TbPieceList first, second;
    int32_t ep;
};

}  // namespace

int main(int argc, char** argv) {
    // The number of timed calls per group defaults to 20,000,000 and is the same for every group.
    const int64_t calls = argc > 1 ? std::atoll(argv[1]) : 20000000;
    const auto buildStart = std::chrono::steady_clock::now();
    tbBuildSquareTables();
    const double buildMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - buildStart).count();
    std::printf("tbBuildSquareTables: %.2f ms\n", buildMs);

    TbRandom random{12345};
    const char* families[] = {"without pawns", "with pawns", "with pawns, en passant"};
    for (int32_t men = 3; men <= 6; men++)
        for (int32_t family = 0; family < 3; family++) {
            std::vector<Call> set;
            for (int32_t id = 1; id <= TB_TABLE_COUNT; id++) {
                // A table's name has one letter per man, so "kqkr" falls into the 4-man group.
                if (static_cast<int32_t>(std::strlen(tbCatalogueRows[id].name)) != men) continue;
                const bool pawns = tbTableHasPawns(id);
                // Family 0 keeps only tables without pawns, families 1 and 2 only those with
                // pawns, and family 2 further needs tbTableBothPawns; only family 2 asks for en
                // passant positions.
                if ((family == 0) == pawns || (family == 2 && !tbTableBothPawns(id))) continue;
                for (int32_t side = 0; side < 2; side++)
                    for (int32_t n = 0; n < 8; n++) {
                        const TbBoardPosition pos = tbRandomLegalPosition(id, side, family == 2, random);
                        Call c;
                        c.fn = tbIndexFunctions[id][side];
                        tbPieceLists(pos, 0, &c.first, &c.second);
                        c.ep = pos.epSquare;
                        set.push_back(c);
                    }
            }
            // Combinations with no matching table are not printed.
            if (set.empty()) continue;
            int64_t sum = 0;
            const auto start = std::chrono::steady_clock::now();
            for (int64_t i = 0; i < calls; i++) {
                // The calls cycle through the set in order, so each one runs about calls /
                // set.size() times.
                const Call& c = set[static_cast<size_t>(i) % set.size()];
                // Summing the results keeps them in use; only the low 16 bits are printed as the
                // checksum.
                sum += c.fn(&c.first, &c.second, c.ep, 0);
            }
            // ns / calls is the mean cost of one index call, with the loop overhead included.
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            std::printf("%d-man %-24s %6zu positions  %6.2f ns per index  (checksum %lld)\n", men,
                        families[family], set.size(), ns / static_cast<double>(calls),
                        static_cast<long long>(sum & 0xffff));
        }
    return 0;
}
