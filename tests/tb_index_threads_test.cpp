// The tables behind the index functions built by several threads at once (the first build of
// the process happens here), and the index functions then used from all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tablebases/tb_index.h"
#include "tools/lib/tbindex_check.h"

namespace {

TEST(TbIndexThreads, BuildOnceFromManyThreadsThenIndex) {
    ASSERT_FALSE(squareTablesBuilt.load()) << "this test wants the process's first build";
    constexpr int32_t THREADS = 8;
    std::atomic<int32_t> ready{0}, wrong{0};
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < THREADS; t++)
        pool.emplace_back([&, t] {
            ready++;
            while (ready.load() < THREADS) std::this_thread::yield();
            tbBuildSquareTables();
            // kqk, white Ka1 Qa2, black Kc1, white to move: 4; kpk Ke1 Pe2 / Ke8: 10487.
            TbPieceList white{}, black{};
            white.squares[15] = 0;
            white.squares[12] = 8;
            black.squares[15] = 2;
            if (tbIndexMember<5, 0>(&white, &black, TB_NO_EP, 0) != 4) wrong++;
            white.squares[15] = 4;
            white.squares[0] = 12;
            black.squares[15] = 60;
            if (tbIndexMember<1, 0>(&white, &black, TB_NO_EP, 0) != 10487) wrong++;
            TbRandom random{static_cast<uint64_t>(t)};
            for (int32_t n = 0; n < 200; n++) {
                const TbBoardPosition pos = tbRandomLegalPosition(36, n % 2, n % 4 == 1, random);
                if (tbIndexOfPosition(36, pos, 0) >= tbCatalogueRows[36].length[n % 2]) wrong++;
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(squareTablesBuilt.load());
}

}  // namespace
