// The table generator in memory: its move rules against the engine's move generator, un-moves
// against moves, its node numbering, the entry encodings, and solved tables against the
// published longest mates and against their own children.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/perft.h"
#include "tests/support/test_support.h"
#include "tools/lib/tbgen_internal.h"
#include "tools/lib/tbgen_solver.h"

namespace {

using namespace tbgen;

// ---- helpers -------------------------------------------------------------------------------

Layout layoutOf(const char* name) {
    Layout l;
    EXPECT_TRUE(makeLayout(findRow(name), &l)) << name;
    return l;
}

// A random legal position of the layout's material; about one in four of those that can have an
// en-passant node gets one.
Pos randomPos(const Layout& l, std::mt19937_64& rng) {
    for (;;) {
        Pos p = layoutPos(l);
        for (int32_t i = 0; i < l.n; i++) p.square[i] = static_cast<int8_t>(rng() % 64);
        p.side = static_cast<int32_t>(rng() % 2);
        if (l.epSlotCount[p.side] && rng() % 4 == 0) {
            int32_t j = l.epSlots[p.side][rng() % l.epSlotCount[p.side]];
            p.square[j] = static_cast<int8_t>(doubleStepRank(p.colour[j]) * 8 + rng() % 8);
            // A pawn of the side to move beside it.
            for (int32_t i = 0; i < l.n; i++) {
                if (p.kind[i] == tbgen::PAWN && p.colour[i] == p.side) {
                    int32_t f = tbgen::fileOf(p.square[j]) + (rng() % 2 ? 1 : -1);
                    if (f >= 0 && f < 8) p.square[i] = static_cast<int8_t>(tbgen::rankOf(p.square[j]) * 8 + f);
                    break;
                }
            }
            p.epSlot = j;
        }
        if (isLegal(p)) return p;
    }
}

std::set<std::string> engineMoves(const Pos& p) {
    TreeNode node;
    EXPECT_TRUE(setupFen(&node, &mainBoard, fenOf(p).c_str())) << fenOf(p);
    Move moves[256];
    int32_t n = collectLegalMoves(&node, moves, 256);
    std::set<std::string> out;
    for (int32_t i = 0; i < n; i++) {
        char text[6];
        moveText(moves[i], &node, text);
        out.insert(text);
    }
    return out;
}

std::set<std::string> generatorMoves(const Pos& p) {
    std::set<std::string> out;
    for (const Pos& c : children(p)) out.insert(moveText(p, c));
    return out;
}

bool samePosition(const Pos& a, const Pos& b) {
    if (a.side != b.side || a.epSlot != b.epSlot) return false;
    for (int32_t i = 0; i < a.n; i++)
        if (a.square[i] != b.square[i] || a.kind[i] != b.kind[i]) return false;
    return true;
}

// ---- encodings -----------------------------------------------------------------------------

TEST(TableGenerator, EightBitEntries) {
    struct Case {
        int32_t value;
        int8_t code;
        bool fits;
    } cases[] = {
        {1, 126, true},            // mate in 1
        {2 * 126 - 1, 1, true},    // mate in 126
        {2 * 127 - 1, -128, true}, // mate in 127
        {2 * 128 - 1, 127, false}, // mate in 128: no code
        {0, 127, true},            // checkmated: no answer, the search sees the mate
        {2, -126, true},           // mated in 1
        {2 * 126, -1, true},       // mated in 126
        {2 * 127, -127, true},     // mated in 127
        {2 * 128, 127, false},     // mated in 128: no code
        {VALUE_DRAW, 0, true},
        {VALUE_ILLEGAL, 127, true},
    };
    for (const Case& c : cases) {
        bool fits;
        EXPECT_EQ(encode8(c.value, &fits), c.code) << c.value;
        EXPECT_EQ(fits, c.fits) << c.value;
        if (c.fits && c.code != 127) {
            EXPECT_EQ(decode8(c.code), c.value) << c.value;
        }
    }
    // Every code but 127 decodes and encodes back to itself.
    for (int32_t c = -128; c < 127; c++) {
        bool fits;
        EXPECT_EQ(encode8(decode8(static_cast<int8_t>(c)), &fits), c);
    }
}

TEST(TableGenerator, SixteenBitEntries) {
    struct Case {
        int32_t value;
        uint16_t code;
    } cases[] = {
        {1, 32766}, {2 * 200 - 1, 32767 - 200}, {0, 0x8001}, {2, 0x8002}, {2 * 300, 0x8001 + 300},
        {VALUE_DRAW, 0}, {VALUE_ILLEGAL, 0x7fff},
    };
    for (const Case& c : cases) {
        bool fits;
        EXPECT_EQ(encode16(c.value, &fits), c.code) << c.value;
        EXPECT_TRUE(fits);
    }
}

// ---- rules ---------------------------------------------------------------------------------

TEST(TableGenerator, MovesAgreeWithTheEngine) {
    initCoreOnce();
    std::mt19937_64 rng(11);
    for (const char* name : {"kqkr", "krkp", "kppk", "kpkp", "kbnk", "kppkp", "knpkp", "kbpkn", "kqqkq"}) {
        Layout l = layoutOf(name);
        for (int32_t k = 0; k < 1500; k++) {
            Pos p = randomPos(l, rng);
            ASSERT_EQ(generatorMoves(p), engineMoves(p)) << fenOf(p);
        }
    }
}

// Every un-move leads to a position that has the move back, and every quiet move's child has
// the parent among its un-moves (the en-passant variants included).
TEST(TableGenerator, UnmovesInvertMoves) {
    std::mt19937_64 rng(12);
    for (const char* name : {"kqkr", "kpkp", "kppkp", "krkp"}) {
        Layout l = layoutOf(name);
        for (int32_t k = 0; k < 2000; k++) {
            Pos x = randomPos(l, rng);
            forEachUnmove(x, [&](const Pos& pred) {
                std::vector<Pos> preds{pred};
                forEachEpVariant(pred, [&](const Pos& q) { preds.push_back(q); });
                for (const Pos& q : preds) {
                    ASSERT_TRUE(isLegal(q)) << fenOf(q);
                    bool found = false;
                    forEachMove(q, [&](const Pos& c, bool conversion) {
                        if (!conversion && samePosition(c, x)) found = true;
                    });
                    EXPECT_TRUE(found) << fenOf(q) << " -> " << fenOf(x);
                }
            });
            forEachMove(x, [&](const Pos& c, bool conversion) {
                if (conversion) return;
                bool found = false;
                forEachUnmove(c, [&](const Pos& pred) {
                    if (samePosition(pred, x)) found = true;
                    forEachEpVariant(pred, [&](const Pos& q) {
                        if (samePosition(q, x)) found = true;
                    });
                });
                EXPECT_TRUE(found) << fenOf(x) << " -> " << fenOf(c);
            });
        }
    }
}

// ---- node numbering ------------------------------------------------------------------------

TEST(TableGenerator, NodesRoundTrip) {
    for (const char* name : {"kqk", "kpk", "kpkp", "kbbk"}) {
        Layout l = layoutOf(name);
        const Symmetry& y = symmetry();
        for (int32_t side = 0; side < 2; side++) {
            int64_t legal = 0;
            for (uint64_t node = 0; node < l.size[side]; node++) {
                Pos p;
                posOfNode(l, side, node, &p);
                if (!isLegal(p)) continue;
                legal++;
                uint64_t both;
                ASSERT_EQ(nodeOf(l, p, &both), node) << name << " " << fenOf(p);
                if (both != ~uint64_t(0)) {
                    // The second node is the position reflected in the a1-h8 diagonal.
                    Pos q;
                    posOfNode(l, side, both, &q);
                    for (int32_t i = 0; i < l.n; i++) ASSERT_EQ(q.square[i], y.map[4][p.square[i]]);
                }
            }
            EXPECT_GT(legal, 0);
        }
    }
    // Any placement finds a node that holds one of its symmetric images.
    std::mt19937_64 rng(13);
    Layout l = layoutOf("kqkr");
    for (int32_t k = 0; k < 20000; k++) {
        Pos p = randomPos(l, rng);
        Pos q;
        posOfNode(l, p.side, nodeOf(l, p, nullptr), &q);
        bool image = false;
        for (int32_t t = 0; t < 8 && !image; t++) {
            bool same = true;
            for (int32_t i = 0; i < l.n; i++) same = same && q.square[i] == symmetry().map[t][p.square[i]];
            image = same;
        }
        EXPECT_TRUE(image) << fenOf(p);
    }
}

// ---- solving -------------------------------------------------------------------------------

// The value of each position follows from its children: a win one move beyond the quickest
// mated child, a loss one move beyond the slowest winning child, else a draw.
int32_t valueFromChildren(const Generator& g, const Pos& p, std::string* why) {
    int32_t best = VALUE_ILLEGAL;
    int32_t moves = forEachMove(p, [&](const Pos& c, bool) {
        int32_t v = g.value(c);
        if (v == VALUE_ILLEGAL) *why = "no value for " + fenOf(c);
        v = parentValueOf(v);
        auto rank = [](int32_t x) { return x == VALUE_DRAW ? 0 : isWin(x) ? 100000 - x : -100000 + x; };
        if (best == VALUE_ILLEGAL || rank(v) > rank(best)) best = v;
    });
    if (moves == 0) return inCheck(p, p.side) ? 0 : VALUE_DRAW;
    return best;
}

// Solved in memory (no files): the published longest mates, with white to move mating and
// black to move being mated at the latest in that many moves, and every sampled position's value
// following from its children's.
TEST(TableGenerator, SolvedTablesMatchPublishedMatesAndTheirChildren) {
    Options o;
    o.writeFiles = false;
    o.reuseFiles = false;
    o.threads = 2;
    Generator g(o);
    struct Case {
        const char* name;
        int32_t moves;
    } cases[] = {{"kqk", 10}, {"krk", 16}, {"kpk", 28}, {"kbbk", 19}, {"kbnk", 33}, {"kqkr", 35}};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The slower sanitizer builds solve the small ones (their files are checked for all six).
    const int32_t tables = 4, samples = 1000;
#else
    const int32_t tables = 6, samples = 5000;
#endif
    std::mt19937_64 rng(14);
    for (int32_t t = 0; t < tables; t++) {
        const Case& c = cases[t];
        std::string error;
        ASSERT_TRUE(g.make(c.name, &error)) << error;
        const TableStats* s = nullptr;
        for (const TableStats& t : g.stats())
            if (t.name == c.name) s = &t;
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->longestWin[0], c.moves) << c.name;
        EXPECT_EQ(s->longestLoss[1], c.moves) << c.name;
        Layout l = layoutOf(c.name);
        for (int32_t k = 0; k < samples; k++) {
            Pos p = randomPos(l, rng);
            // Either colour as the table's first side.
            if (k & 1) p = colourExchanged(p);
            std::string why;
            int32_t expected = valueFromChildren(g, p, &why);
            ASSERT_TRUE(why.empty()) << why;
            ASSERT_EQ(g.value(p), expected) << c.name << " " << fenOf(p);
        }
    }
    // Kings alone are a draw, a position of a table not made has no value.
    Pos p;
    ASSERT_TRUE(posFromFen("8/8/8/8/8/8/k7/6K1 w - - 0 1", &p));
    EXPECT_EQ(g.value(p), VALUE_DRAW);
    ASSERT_TRUE(posFromFen("8/8/8/8/3q4/8/k7/3QK3 w - - 0 1", &p));
    EXPECT_EQ(g.value(p), VALUE_ILLEGAL);
}

TEST(TableGenerator, SuccessorsIncludeColourExchangedTables) {
    auto has = [](const std::vector<std::string>& v, const char* n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    };
    std::vector<std::string> s = successorTables("kqkr");
    EXPECT_TRUE(has(s, "kqk"));
    EXPECT_TRUE(has(s, "krk"));  // the black rook takes the queen
    EXPECT_EQ(s.size(), 2u);
    s = successorTables("kpkp");
    for (const char* n : {"kpk", "kqkp", "krkp", "kbkp", "knkp"}) EXPECT_TRUE(has(s, n)) << n;
}

}  // namespace
