// The generator's solver on several threads: the same tables as on one thread, node for node
// (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>

#include "tools/lib/tbgen_solver.h"

namespace {

using namespace tbgen;

TEST(TableGeneratorThreads, SameNodesOnOneAndOnFourThreads) {
    Options one;
    one.writeFiles = false;
    one.reuseFiles = false;
    one.threads = 1;
    Options four = one;
    four.threads = 4;
    Generator a(one), b(four);
    std::string error;
    for (const char* name : {"kqk", "krk", "kpk"}) {
        ASSERT_TRUE(a.make(name, &error)) << error;
        ASSERT_TRUE(b.make(name, &error)) << error;
    }
    for (const char* name : {"kbk", "knk", "kqk", "krk", "kpk"}) {
        auto* x = dynamic_cast<const SolvedTable*>(a.table(name));
        auto* y = dynamic_cast<const SolvedTable*>(b.table(name));
        ASSERT_NE(x, nullptr) << name;
        ASSERT_NE(y, nullptr) << name;
        for (int32_t side = 0; side < 2; side++) EXPECT_EQ(x->nodes[side], y->nodes[side]) << name << " side " << side;
    }
}

}  // namespace
