// The full checks of the numbering (long label): every table side through tools/tbcheck, and
// every 3- and 4-man side over every king placement on the board with shared indexes compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tablebases/tb_index.h"
#include "tools/lib/tbindex_check.h"

namespace {

class TbIndexLongTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tbBuildSquareTables(); }
};

// All 880 sides: 3- and 4-man in full, 5- and 6-man over their top king pairs.
TEST_F(TbIndexLongTest, EverySideThroughTbcheck) {
    const std::string command = std::string(BUILD_DIR) + "/tbcheck 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string last, mismatches;
    char line[1024];
    while (std::fgets(line, sizeof line, out)) {
        last = line;
        if (std::strncmp(line, "MISMATCH", 8) == 0) mismatches += line;
    }
    const int status = pclose(out);
    EXPECT_EQ(mismatches, "");
    EXPECT_NE(last.find("880 sides checked"), std::string::npos) << last;
    EXPECT_NE(last.find(" 0 mismatches"), std::string::npos) << last;
    EXPECT_EQ(status, 0) << last;
}

// Every 3- and 4-man side on every king placement: legal positions share an index only with
// their images under the symmetries the scheme folds, and stay below the length.
TEST_F(TbIndexLongTest, ThreeAndFourManSidesShareIndexesOnlyWithinAnOrbit) {
    std::vector<std::pair<int32_t, int32_t>> sides;
    for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
        if (std::strlen(tbCatalogueRows[id].name) <= 4)
            for (int32_t side = 0; side < 2; side++) sides.push_back({id, side});
    std::vector<TbSharingReport> outcomes(sides.size());
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t w; (w = next.fetch_add(1)) < sides.size();)
            outcomes[w] = tbSharedIndexCheck(sides[w].first, sides[w].second, tbAllKingPlacements());
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); t++) pool.emplace_back(run);
    for (auto& t : pool) t.join();
    for (size_t w = 0; w < sides.size(); w++) {
        const auto [id, side] = sides[w];
        const TbSharingReport& o = outcomes[w];
        const std::string what = std::string(tbCatalogueRows[id].name) + " side " + std::to_string(side);
        EXPECT_GT(o.positions, 0) << what;
        EXPECT_EQ(o.beyond, 0) << what;
        EXPECT_EQ(o.foreign, 0) << what;
        EXPECT_EQ(o.maxIndex + 1, tbCatalogueRows[id].length[side]) << what;
    }
}

}  // namespace
