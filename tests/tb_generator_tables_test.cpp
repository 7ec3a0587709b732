// The table files the test run made with tools/tbgen (TB_TABLES_DIR, or the directory that
// environment variable names, with the 4-man tables in TB_FIXTURE_TABLES), read through the
// engine's own probe: their lengths, the published longest mates, and probed answers against
// the answers for their children (moves by the generator's rules, which the in-memory test
// checks against the engine's move generator) on random positions of every table, either
// colour first, en-passant positions included; and a fresh solve of kpkp against its file.
// (tb_gaviota.sh compares every 3-man position with an independent program.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tablebases/tb.h"
#include "tools/lib/tbgen_internal.h"

namespace {

using namespace tbgen;

std::string fromEnvironment(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

const std::string tablesDir = fromEnvironment("TB_TABLES_DIR", TB_TABLES_DIR);

// Positions checked per table (fewer in the sanitizer builds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t SAMPLES = 2000;
#else
constexpr int64_t SAMPLES = 20000;
#endif

std::vector<std::string> fixtureTables() {
    std::vector<std::string> names = tableNames(3);
    std::istringstream more(fromEnvironment("TB_FIXTURE_TABLES", TB_FIXTURE_TABLES));
    std::string n;
    while (more >> n) names.push_back(n);
    return names;
}

// Registers the directory and gives the probe a cache, as the host does.
void registerTables() {
    static bool done = [] {
        EXPECT_GE(tbInit(tablesDir.c_str()), 3);
        static std::vector<uint8_t> cache(8u << 20);
        tbSetCache(cache.data(), static_cast<uint32_t>(cache.size()));
        return true;
    }();
    (void)done;
}

// The probe's answer as a value in plies; VALUE_ILLEGAL for no answer.
int32_t probe(const Pos& p) {
    uint8_t board[64];
    boardOf(p, board);
    int32_t ep = epSquareOf(p);
    int32_t score = 12345;
    if (!HostProbeTablebase(board, p.side == WHITE ? 1 : -1, ep < 0 ? 0 : ep, &score)) return VALUE_ILLEGAL;
    if (score > 0) return 2 * score - 1;
    if (score < 0) return 2 * (-score - 1);
    return VALUE_DRAW;
}

bool checkmated(const Pos& p) { return inCheck(p, p.side) && children(p).empty(); }

// What a position's answer must be, given its children's answers (a checkmated child has none:
// the files hold no code for it; kings alone are a draw).
int32_t expectedFromChildren(const Pos& p, std::string* why) {
    int32_t best = VALUE_ILLEGAL;
    int32_t moves = forEachMove(p, [&](const Pos& c, bool) {
        int32_t v = materialKey(c) == 0 ? VALUE_DRAW : probe(c);
        if (v == VALUE_ILLEGAL) {
            if (checkmated(c)) v = 0;
            else *why = "no answer for the child " + fenOf(c);
        }
        v = parentValueOf(v);
        auto rank = [](int32_t x) { return x == VALUE_DRAW ? 0 : isWin(x) ? 100000 - x : -100000 + x; };
        if (best == VALUE_ILLEGAL || rank(v) > rank(best)) best = v;
    });
    if (moves == 0) return inCheck(p, p.side) ? VALUE_ILLEGAL : VALUE_DRAW;  // mate: no answer
    return best;
}

Layout layoutOf(const std::string& name) {
    Layout l;
    EXPECT_TRUE(makeLayout(findRow(name), &l)) << name;
    return l;
}

TEST(GeneratedTables, LengthsAreTheCatalogues) {
    for (const std::string& name : fixtureTables()) {
        const TableRow* row = findRow(name);
        ASSERT_NE(row, nullptr) << name;
        for (int32_t side = 0; side < ((row->flags & TB_SYMMETRIC) ? 1 : 2); side++) {
            std::string file = tablesDir + "/" + name + (side ? ".nbb" : ".nbw");
            struct stat st;
            ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_size, row->length[side]) << file;
        }
    }
}

// The longest mate read from the files themselves: the smallest positive code of the white to
// move file, and the most negative code of the black to move file.
TEST(GeneratedTables, PublishedLongestMatesInTheFiles) {
    struct Case {
        const char* name;
        int32_t moves;
    } cases[] = {{"kqk", 10}, {"krk", 16}, {"kpk", 28}, {"kbbk", 19}, {"kbnk", 33}, {"kqkr", 35}};
    for (const Case& c : cases) {
        int32_t longest[2] = {0, 0};
        for (int32_t side = 0; side < 2; side++) {
            std::string file = tablesDir + "/" + c.name + (side ? ".nbb" : ".nbw");
            FILE* f = std::fopen(file.c_str(), "rb");
            ASSERT_NE(f, nullptr) << file;
            int ch;
            while ((ch = std::fgetc(f)) != EOF) {
                int32_t v = decode8(static_cast<int8_t>(ch));
                if (side == 0 && isWin(v)) longest[0] = std::max(longest[0], movesOf(v));
                if (side == 1 && isLoss(v)) longest[1] = std::max(longest[1], v / 2);
            }
            std::fclose(f);
        }
        EXPECT_EQ(longest[0], c.moves) << c.name << " white to move";
        EXPECT_EQ(longest[1], c.moves) << c.name << " black to move";
    }
}

// Random positions of every table made, both sides to move, each colour as the first side,
// en-passant nodes of kpkp on purpose.
TEST(GeneratedTables, AnswersFollowFromChildren) {
    registerTables();
    std::mt19937_64 rng(21);
    for (const std::string& name : fixtureTables()) {
        Layout l = layoutOf(name);
        int64_t checked = 0, epChecked = 0;
        while (checked < SAMPLES) {
            Pos p = layoutPos(l);
            for (int32_t i = 0; i < l.n; i++) p.square[i] = static_cast<int8_t>(rng() % 64);
            p.side = static_cast<int32_t>(rng() % 2);
            if (l.epSlotCount[p.side] && rng() % 2) {
                int32_t j = l.epSlots[p.side][0];
                p.square[j] = static_cast<int8_t>(doubleStepRank(p.colour[j]) * 8 + rng() % 8);
                for (int32_t i = 0; i < l.n; i++)
                    if (p.kind[i] == PAWN && p.colour[i] == p.side)
                        p.square[i] = static_cast<int8_t>(p.square[j] + (rng() % 2 ? 1 : -1));
                p.epSlot = j;
            }
            if (!isLegal(p)) continue;
            Pos q = rng() % 2 ? colourExchanged(p) : p;
            std::string why;
            int32_t expected = expectedFromChildren(q, &why);
            ASSERT_TRUE(why.empty()) << name << " " << fenOf(q) << ": " << why;
            ASSERT_EQ(probe(q), expected) << name << " " << fenOf(q);
            checked++;
            if (q.epSlot >= 0) epChecked++;
        }
        if (l.epSlotCount[0]) {
            EXPECT_GT(epChecked, SAMPLES / 4) << name;
        }
    }
}

// A checkmated side to move has no code in the files: the probe answers nothing, and the mate
// one move before is a mate in 1; stalemate is a draw.
TEST(GeneratedTables, MatesAndStalemates) {
    registerTables();
    struct Case {
        const char* fen;
        int32_t value;
    } cases[] = {
        {"k7/1Q6/1K6/8/8/8/8/8 b - - 0 1", VALUE_ILLEGAL},  // checkmated
        {"k7/8/1K6/8/8/8/7Q/8 w - - 0 1", 1},                // Qh8 mates
        {"7r/8/8/8/8/8/5k2/7K w - - 0 1", VALUE_ILLEGAL},   // mated by a black rook
        {"8/8/8/8/8/r7/5k2/7K b - - 0 1", 1},               // Ra1 mates, colours exchanged
        {"k7/2Q5/1K6/8/8/8/8/8 b - - 0 1", VALUE_DRAW},     // stalemate
        {"7k/8/6KP/8/8/8/8/8 b - - 0 1", VALUE_DRAW},       // stalemate with a pawn
    };
    for (const Case& c : cases) {
        Pos p;
        ASSERT_TRUE(posFromFen(c.fen, &p)) << c.fen;
        EXPECT_EQ(probe(p), c.value) << c.fen;
    }
}

// kpkp solved again in memory, its smaller tables read from the files: its en-passant nodes
// are their plain position plus the capture, and every node's value is what the probe reads
// from the file for that position.
TEST(GeneratedTables, KpkpFileMatchesAFreshSolve) {
    std::vector<std::string> names = fixtureTables();
    if (std::find(names.begin(), names.end(), "kpkp") == names.end()) GTEST_SKIP() << "kpkp is not made in this build";
    registerTables();
    Options o;
    o.writeFiles = false;
    o.dir = tablesDir;
    o.threads = 2;
    Generator g(o);
    std::string error;
    ASSERT_TRUE(g.make("kpkp", &error)) << error;
    ASSERT_EQ(g.made(), std::vector<std::string>{"kpkp"});
    Layout l = layoutOf("kpkp");
    int64_t epNodes = 0, differing = 0;
    for (int32_t side = 0; side < 2; side++) {
        for (uint64_t node = 0; node < l.size[side]; node++) {
            Pos p;
            posOfNode(l, side, node, &p);
            if (!isLegal(p)) continue;
            int32_t v = g.value(p);
            ASSERT_EQ(probe(p), v == 0 ? VALUE_ILLEGAL : v) << fenOf(p);
            if (p.epSlot < 0) continue;
            epNodes++;
            Pos plain = p;
            plain.epSlot = -1;
            if (v != g.value(plain)) differing++;
        }
    }
    EXPECT_GT(epNodes, 10000);
    EXPECT_GT(differing, 100);
    // d7-d5 was just played: exd6 queens first.
    Pos p;
    ASSERT_TRUE(posFromFen("8/8/8/3pP3/8/8/k7/6K1 w - d6 0 1", &p));
    ASSERT_GE(p.epSlot, 0);
    EXPECT_TRUE(isWin(probe(p)));
}

}  // namespace
