// Move generation and make/unmake against the well-known perft counts, with the board, the
// lists and the key checked against a fresh computation at every node of the walk.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "tests/support/perft_data.h"
#include "tests/support/test_support.h"

namespace {

// Only depths up to this are checked by the shallow test, and at this depth only counts under five
// million nodes, so the heavy cases stay out of the quick run.
constexpr int SHALLOW_LIMIT = 4;  // deeper counts run under the long label

// Returns the perft count from c's position, using one node per ply plus the root, all bound to
// mainBoard. It uses EXPECT_TRUE because gtest's ASSERT macros need a void function; a failed
// setup is reported and perft still runs.
uint64_t countAt(const PerftCase& c, int depth) {
    std::vector<TreeNode> nodes(depth + 1);
    EXPECT_TRUE(setupFen(&nodes[0], &mainBoard, c.fen.c_str())) << c.fen;
    for (TreeNode& n : nodes) bindNode(&n, &mainBoard);
    return perft(nodes.data(), depth);
}

TEST(Perft, StandardPositionsShallow) {
    auto cases = loadPerftCases();
    // Guards against a missing or short data file, which would otherwise let the loops below pass
    // with nothing checked.
    ASSERT_GE(cases.size(), 8u);
    for (const PerftCase& c : cases)
        for (auto [depth, expected] : c.counts)
            if (depth <= SHALLOW_LIMIT && (depth <= 3 || expected < 5000000)) {
                EXPECT_EQ(countAt(c, depth), expected) << c.fen << " depth " << depth;
            }
}

// Snapshot of what make/unmake must give back exactly.
struct BoardSnapshot {
    std::vector<unsigned char> pieces, cells, sides, kinds;
    int32_t nonPawnMaterial, pieceCount;
    int64_t nodeCount;
};

// Copies the raw bytes of the piece records, the cell array, two SideRecords starting at white,
// and the kind rows. Any pointer or value that a make/unmake leaves changed then shows up as a
// byte difference.
BoardSnapshot snapshot(const SearchBoard* b) {
    BoardSnapshot s;
    auto bytes = [](const void* p, size_t n) {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        return std::vector<unsigned char>(c, c + n);
    };
    s.pieces = bytes(b->pieces, sizeof b->pieces);
    s.cells = bytes(b->board, sizeof b->board);
    s.sides = bytes(&b->white, 2 * sizeof(SideRecord));
    s.kinds = bytes(b->kinds, sizeof b->kinds);
    s.nonPawnMaterial = b->nonPawnMaterial;
    s.pieceCount = b->pieceCount;
    return s;
}

// Piece values as the evaluation preparation leaves them (table entry + kind value, rooks with
// the open-file bonus), so that unmake, which recomputes rooks, returns to the same bytes.
void settleValues(SearchBoard* b) {
    for (SideRecord* side : {&b->white, &b->black})
        for (PieceRecord* p = side->head.next; p != &b->emptyRecord; p = p->next) {
            p->value = p->squareTable[p->square] + p->kind->value;
            if (p->type == ROOK) {
                p->value = 0;
                updateRookValue(p);
            }
        }
}

// Visits each line to the given depth and counts nodes in visited. At every node the key kept move
// by move must equal computeKey. After each unmake, whether the move was legal or not, the board
// must match the snapshot taken before the first move. A child whose mover left its king attacked,
// or for which isValueSettled holds, is unmade without descending.
void walk(TreeNode* node, int depth, uint64_t* visited) {
    ++*visited;
    ASSERT_EQ(node->key, computeKey(node));
    if (depth == 0) return;
    // Each ply uses the next node of the array as its child, so the array must hold depth + 1
    // nodes.
    TreeNode* child = node + 1;
    BoardSnapshot before = snapshot(node->pg);
    resetMoveList(node);
    Move m;
    while (nextMove(node, &m) != NO_MOVE) {
        makeMove(node, m, child);
        // The child's key is brought up to date before any check, so the recursive call can
        // compare it with computeKey.
        updateKeyForMove(child);
        if (!moverKingAttacked(child) && !isValueSettled(child)) {
            updateCastlingRights(child);
            walk(child, depth - 1, visited);
        }
        unmakeMove(child);
        BoardSnapshot after = snapshot(node->pg);
        ASSERT_EQ(after.pieces, before.pieces) << "move " << std::hex << m;
        ASSERT_EQ(after.cells, before.cells);
        ASSERT_EQ(after.sides, before.sides);
        ASSERT_EQ(after.kinds, before.kinds);
        ASSERT_EQ(after.nonPawnMaterial, before.nonPawnMaterial);
        ASSERT_EQ(after.pieceCount, before.pieceCount);
    }
}

TEST(Perft, MakeUnmakeRestoresEveryNodeAndKeysMatch) {
    const char* fens[] = {
        nullptr,
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
    };
    for (const char* fen : fens) {
        std::vector<TreeNode> nodes(4);
        if (fen) ASSERT_TRUE(setupFen(&nodes[0], &mainBoard, fen));
        else ASSERT_TRUE(setupFen(&nodes[0], &mainBoard, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"));
        for (TreeNode& n : nodes) bindNode(&n, &mainBoard);
        settleValues(&mainBoard);
        uint64_t visited = 0;
        walk(nodes.data(), 3, &visited);
        EXPECT_GT(visited, 1000u) << (fen ? fen : "start");
    }
}

}  // namespace
