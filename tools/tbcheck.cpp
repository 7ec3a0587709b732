// tbcheck: checks the index functions of the tables against the catalogue's lengths from legal
// positions enumerated by chess rules. For each table side it numbers every legal position of
// its king placements (3- and 4-man tables: all, up to the scheme's symmetry; larger ones: the
// king pairs from the last down until the highest region holds a legal position) and prints
// every side where a legal index reaches the length, the largest legal index + 1 differs from
// the length, or the numbering's range falls short of it.
//
//   tbcheck [--threads N] [--men 3,4,5,6] [--canonical] [--verbose] [NAME...]
//
// Exit code 0 when nothing mismatches, 1 otherwise, 2 on bad arguments.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tablebases/tb_index.h"
#include "tools/lib/tbindex_check.h"

namespace {

int32_t menOf(int32_t id) { return static_cast<int32_t>(std::strlen(tbCatalogueRows[id].name)); }

void usage() {
    std::fprintf(stderr, "usage: tbcheck [--threads N] [--men 3,4,5,6] [--canonical] [--verbose] [NAME...]\n");
}

}  // namespace

int main(int argc, char** argv) {
    int32_t threads = static_cast<int32_t>(std::thread::hardware_concurrency());
    if (threads < 1) threads = 1;
    bool men[7] = {false, false, false, true, true, true, true};
    bool canonical = false, verbose = false;
    std::vector<int32_t> ids;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
            if (threads < 1) threads = 1;
        } else if (a == "--men" && i + 1 < argc) {
            for (bool& m : men) m = false;
            for (const char* p = argv[++i]; *p; p++)
                if (*p >= '3' && *p <= '6') men[*p - '0'] = true;
        } else if (a == "--canonical") {
            canonical = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 2;
        } else {
            int32_t found = 0;
            for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
                if (a == tbCatalogueRows[id].name) found = id;
            if (found == 0) {
                std::fprintf(stderr, "tbcheck: no table %s\n", a.c_str());
                return 2;
            }
            ids.push_back(found);
        }
    }
    if (ids.empty())
        for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
            if (men[menOf(id)]) ids.push_back(id);

    tbBuildSquareTables();
    struct Work {
        int32_t id, side;
    };
    std::vector<Work> work;
    // Large tables first, so that the threads finish together.
    for (int32_t pass = 6; pass >= 3; pass--)
        for (int32_t id : ids)
            if (menOf(id) == pass)
                for (int32_t side = 0; side < 2; side++) work.push_back({id, side});

    std::atomic<size_t> next{0};
    std::atomic<int64_t> positions{0};
    std::atomic<int32_t> mismatches{0};
    std::mutex printLock;
    const auto start = std::chrono::steady_clock::now();
    auto run = [&] {
        for (size_t w; (w = next.fetch_add(1)) < work.size();) {
            const Work& item = work[w];
            // 3- and 4-man sides in full; larger ones over their top king pairs.
            const TbScope scope =
                canonical || menOf(item.id) <= 4 ? TbScope::Canonical : TbScope::TopPairs;
            const TbSideReport r = tbCheckSide(item.id, item.side, scope);
            positions += r.positions;
            const std::string problem = tbReportMismatch(r);
            std::lock_guard<std::mutex> lock(printLock);
            if (!problem.empty()) {
                mismatches++;
                std::printf("MISMATCH %s\n", problem.c_str());
            } else if (verbose) {
                std::printf("ok %s side %d: length %lld, %lld positions (%lld en passant), %d king pairs\n",
                            tbCatalogueRows[item.id].name, item.side, static_cast<long long>(r.length),
                            static_cast<long long>(r.positions), static_cast<long long>(r.epPositions),
                            r.kingPairsSeen);
            }
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < threads; t++) pool.emplace_back(run);
    for (auto& t : pool) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu sides checked, %lld legal positions, %d mismatches, %.1f s\n", work.size(),
                static_cast<long long>(positions.load()), mismatches.load(), seconds);
    return mismatches.load() == 0 ? 0 : 1;
}
