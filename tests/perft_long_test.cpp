// The deep perft counts: start position to depth 6, the others to depth 5.
#include <gtest/gtest.h>

#include <vector>

#include "engine/perft.h"
#include "tests/support/perft_data.h"
#include "tests/support/test_support.h"

namespace {

TEST(PerftLong, StandardPositionsDeep) {
    for (const PerftCase& c : loadPerftCases())
        for (auto [depth, expected] : c.counts) {
            std::vector<TreeNode> nodes(depth + 1);
            ASSERT_TRUE(setupFen(&nodes[0], &mainBoard, c.fen.c_str())) << c.fen;
            for (TreeNode& n : nodes) bindNode(&n, &mainBoard);
            EXPECT_EQ(perft(nodes.data(), depth), expected) << c.fen << " depth " << depth;
        }
}

}  // namespace
