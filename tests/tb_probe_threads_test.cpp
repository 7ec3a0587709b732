// Probes from several engine threads, serialised by a probe lock as the engine does it, while
// the host reads the answered-probe count without that lock (as "info" lines do). Runs under
// ThreadSanitizer too. The block cache is a fake that answers a draw for every byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tablebases/tb.h"

uint32_t cacheBlockCount = 1;

int32_t tbFetchByte(int32_t, int32_t, uint32_t, uint32_t) { return 0; }

namespace {

char fakeFileName[] = "kqk.nbw";
TbCacheBlock* fakeBuckets[TB_BUCKETS];

TEST(TbProbeThreads, AnsweredProbesAreCountedFromEveryThread) {
    tbBuildSquareTables();
    tbBuildMaterialTree();
    ASSERT_EQ(tbAddToMaterialTree(&tbTables[5]), 1);  // kqk
    tbTables[5].fileName[0][0] = fakeFileName;
    tbTables[5].buckets[0] = fakeBuckets;
    tbHits = 0;

    uint8_t board[64];
    std::memset(board, 6, sizeof board);
    board[0] = 12;   // white king a1
    board[8] = 11;   // white queen a2
    board[18] = 0;   // black king c3

    constexpr int32_t THREADS = 4, PROBES = 20000;
    std::mutex probeLock;
    std::atomic<bool> done{false};
    std::atomic<int32_t> answered{0};
    std::thread reader([&] {
        int32_t last = 0;
        while (!done.load()) {
            int32_t now = tbHits;
            EXPECT_GE(now, last);
            last = now;
        }
    });
    std::vector<std::thread> probers;
    for (int32_t t = 0; t < THREADS; ++t) {
        probers.emplace_back([&] {
            for (int32_t i = 0; i < PROBES; ++i) {
                std::lock_guard<std::mutex> lock(probeLock);
                int32_t score = -1;
                if (HostProbeTablebase(board, 1, 0, &score) && score == 0) ++answered;
            }
        });
    }
    for (std::thread& t : probers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(answered.load(), THREADS * PROBES);
    EXPECT_EQ(tbHits.load(), THREADS * PROBES);
}

}  // namespace
