// The numbering against chess itself: legal positions enumerated from the rules, numbered by
// the index functions and compared with the catalogue's lengths, and positions that share an
// index compared with each other. The full enumeration of every side runs under the long label
// (tb_index_long_test, tools/tbcheck).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tablebases/tb_index.h"
#include "tools/lib/tbindex_check.h"

namespace {

class TbIndexExhaustiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tbBuildSquareTables(); }
};

int32_t tableId(const std::string& name) {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
        if (name == tbCatalogueRows[id].name) return id;
    ADD_FAILURE() << "no table " << name;
    return 0;
}

// The sanitizer builds run a share of each enumeration: the numbering is the same there, what
// they add is the memory checking of every code path, which a share covers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

int32_t menOf(int32_t id) { return static_cast<int32_t>(std::strlen(tbCatalogueRows[id].name)); }

// The enumerator's own legality test agrees with tbPositionLegal square by square.
TEST_F(TbIndexExhaustiveTest, EnumerationFindsExactlyTheLegalPositions) {
    for (const char* name : {"kqk", "kpk", "krk"})
        for (int32_t side = 0; side < 2; side++) {
            const int32_t id = tableId(name);
            int64_t enumerated = 0;
            tbEnumerateLegal(id, side, tbAllKingPlacements(), [&](const TbBoardPosition&) { enumerated++; });
            int32_t count[5];
            tbTableMaterial(id, 0, count);
            const int32_t kind = count[0] ? 0 : count[3] ? 3 : 4;
            int64_t legal = 0;
            TbBoardPosition p{};
            p.count[0][kind] = 1;
            p.sideToMove = side;
            p.epSquare = TB_NO_EP;
            for (int32_t w = 0; w < 64; w++)
                for (int32_t b = 0; b < 64; b++)
                    for (int32_t s = 0; s < 64; s++) {
                        p.king[0] = w;
                        p.king[1] = b;
                        p.square[0][kind][0] = s;
                        legal += tbPositionLegal(p);
                    }
            EXPECT_EQ(enumerated, legal) << name << " side " << side;
        }
}

// Every legal position of a 3-man table, on every king placement: indexes below the length,
// the largest one the length's last, positions sharing an index only as images of each other
// under the scheme's symmetries; kpk uses every index.
TEST_F(TbIndexExhaustiveTest, ThreeManTables) {
    for (int32_t id = 1; id <= 5; id++)
        for (int32_t side = 0; side < 2; side++) {
            if (SANITIZED && id != 1 && id != 5) continue;
            const char* name = tbCatalogueRows[id].name;
            const int64_t length = tbCatalogueRows[id].length[side];
            const TbSharingReport o = tbSharedIndexCheck(id, side, tbAllKingPlacements());
            EXPECT_EQ(o.beyond, 0) << name << " side " << side;
            EXPECT_EQ(o.maxIndex + 1, length) << name << " side " << side;
            EXPECT_EQ(o.foreign, 0) << name << " side " << side;
            if (id == 1) {
                EXPECT_EQ(o.used, length) << "kpk side " << side << " leaves indexes unused";
            }
        }
}

// kqkr, kbnk, kppk and kpkp over every king placement up to the scheme's symmetry (the full
// board under the long label).
TEST_F(TbIndexExhaustiveTest, FourManTablesShareIndexesOnlyWithinAnOrbit) {
    for (const char* name : {"kqkr", "kbnk", "kppk", "kpkp"})
        for (int32_t side = 0; side < 2; side++) {
            const int32_t id = tableId(name);
            if (SANITIZED && (id != 6 || side != 0)) continue;
            const TbSharingReport o = tbSharedIndexCheck(id, side, tbCanonicalKingPlacements(id, side));
            EXPECT_EQ(o.beyond, 0) << name << " side " << side;
            EXPECT_EQ(o.maxIndex + 1, tbCatalogueRows[id].length[side]) << name << " side " << side;
            EXPECT_EQ(o.foreign, 0) << name << " side " << side;
            if (id == 6) {
                // The en-passant region: 21893 indexes from 3838208 to the last one.
                EXPECT_EQ(o.epIndexes, 21893) << "kpkp side " << side;
                EXPECT_EQ(o.epMin, 3838208) << "kpkp side " << side;
                EXPECT_EQ(o.epMax, 3863491) << "kpkp side " << side;
                EXPECT_LE(o.mainMax, 3838207) << "kpkp side " << side;
            }
        }
}

// Runs the checks of the given sides on several threads and reports each mismatch.
void checkSides(const std::vector<std::pair<int32_t, int32_t>>& sides, TbScope scope) {
    std::atomic<size_t> next{0};
    std::vector<TbSideReport> reports(sides.size());
    auto run = [&] {
        for (size_t i; (i = next.fetch_add(1)) < sides.size();)
            reports[i] = tbCheckSide(sides[i].first, sides[i].second, scope);
    };
    std::vector<std::thread> pool;
    const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < threads; t++) pool.emplace_back(run);
    for (auto& t : pool) t.join();
    for (const TbSideReport& r : reports) {
        EXPECT_EQ(tbReportMismatch(r), "");
        EXPECT_GT(r.positions, 0) << tbCatalogueRows[r.id].name << " side " << r.side;
    }
}

// Every 4- and 5-man side over its top king pairs: the last legal index is the length's last.
TEST_F(TbIndexExhaustiveTest, FourAndFiveManSidesEndAtTheirLength) {
    std::vector<std::pair<int32_t, int32_t>> sides;
    for (int32_t id = 1; id <= TB_TABLE_COUNT; id++)
        if (menOf(id) == 4 || menOf(id) == 5)
            for (int32_t side = 0; side < 2; side++)
                if (!SANITIZED || (id + side) % 8 == 0) sides.push_back({id, side});
    EXPECT_EQ(sides.size(), SANITIZED ? 36u : 280u);
    checkSides(sides, TbScope::TopPairs);
}

// A sample of 6-man sides of every shape, symmetric ones and both en-passant layouts included,
// and the sides whose files end well before their range (kqrrkp, kbnkbn black to move); the
// sanitizer builds take the first two.
TEST_F(TbIndexExhaustiveTest, SixManSampleEndsAtItsLength) {
    const struct {
        const char* name;
        int32_t side;
    } sample[] = {{"kppkpp", 1}, {"kpppkp", 1}, {"kbnkbn", 1}, {"kqrbkn", 0}, {"knnnkq", 1},
                  {"knpkpp", 0}, {"kbpknp", 1}, {"kqrrkp", 0}, {"kqqpkq", 0}, {"krbknp", 0}};
    std::vector<std::pair<int32_t, int32_t>> sides;
    for (const auto& s : sample) sides.push_back({tableId(s.name), s.side});
    if (SANITIZED) sides.resize(2);
    checkSides(sides, TbScope::TopPairs);
}

}  // namespace
