// The enumeration template of tbindex_check.h: pieces placed group by group (like pieces in
// ascending squares), legality tested at each leaf.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

namespace tbcheck_detail {

// Attack tables of the enumeration: pawns by colour, knights, and for two squares on one line
// its kind (1 rank or file, 2 diagonal, 0 none) and the squares strictly between them.
extern uint64_t pawnAttacks[2][64];
extern uint64_t knightAttacks[64];
extern int8_t lineKind[64][64];
extern uint64_t between[64][64];

struct PieceGroup {
    int32_t colour;
    int32_t kind;
    int32_t count;
};

std::vector<PieceGroup> pieceGroups(int32_t id);

template <typename Visit>
struct Enumerator {
    TbBoardPosition pos;
    std::vector<PieceGroup> groups;
    bool bothPawns;
    Visit& visit;

    // Whether the side to move attacks the other king: the side not to move may not be in check.
    bool moverGivesCheck(uint64_t occupied) const {
        const int32_t mover = pos.sideToMove, target = pos.king[1 - mover];
        const uint64_t king = uint64_t{1} << target;
        for (int32_t i = 0; i < pos.count[mover][0]; i++)
            if (pawnAttacks[mover][pos.square[mover][0][i]] & king) return true;
        for (int32_t i = 0; i < pos.count[mover][1]; i++)
            if (knightAttacks[pos.square[mover][1][i]] & king) return true;
        for (int32_t kind = 2; kind <= 4; kind++)
            for (int32_t i = 0; i < pos.count[mover][kind]; i++) {
                const int32_t s = pos.square[mover][kind][i];
                const int32_t line = lineKind[s][target];
                if (line == 0 || (kind == 2 && line != 2) || (kind == 3 && line != 1)) continue;
                if ((between[s][target] & occupied) == 0) return true;
            }
        return false;
    }

    void leaf(uint64_t occupied) {
        pos.epSquare = TB_NO_EP;
        if (moverGivesCheck(occupied)) return;
        visit(static_cast<const TbBoardPosition&>(pos));
        if (!bothPawns) return;
        // En-passant variants: an opponent pawn that may just have made its double step, with
        // the square it passed over and the one it came from empty, and a pawn beside it.
        const int32_t mover = pos.sideToMove, other = 1 - mover;
        for (int32_t i = 0; i < pos.count[other][0]; i++) {
            const int32_t q = pos.square[other][0][i];
            const int32_t rank = q >> 3, file = q & 7;
            if (rank != (mover == 0 ? 4 : 3)) continue;
            const int32_t ep = mover == 0 ? q + 8 : q - 8, origin = mover == 0 ? q + 16 : q - 16;
            if ((occupied >> ep) & 1 || (occupied >> origin) & 1) continue;
            bool capturer = false;
            for (int32_t j = 0; j < pos.count[mover][0]; j++) {
                const int32_t p = pos.square[mover][0][j];
                if ((p == q - 1 && file != 0) || (p == q + 1 && file != 7)) capturer = true;
            }
            if (!capturer) continue;
            pos.epSquare = ep;
            visit(static_cast<const TbBoardPosition&>(pos));
            pos.epSquare = TB_NO_EP;
        }
    }

    void place(size_t g, int32_t i, int32_t from, uint64_t occupied) {
        if (g == groups.size()) {
            leaf(occupied);
            return;
        }
        const PieceGroup& pg = groups[g];
        if (i == pg.count) {
            place(g + 1, 0, 0, occupied);
            return;
        }
        const int32_t lo = pg.kind == 0 ? (from > 8 ? from : 8) : from;
        const int32_t hi = pg.kind == 0 ? 55 : 63;
        for (int32_t s = lo; s <= hi; s++) {
            if ((occupied >> s) & 1) continue;
            pos.square[pg.colour][pg.kind][i] = s;
            place(g, i + 1, s + 1, occupied | (uint64_t{1} << s));
        }
    }
};

}  // namespace tbcheck_detail

template <typename Visit>
void tbEnumerateLegal(int32_t id, int32_t side, const std::vector<TbKingPlacement>& kings,
                      Visit&& visit) {
    using V = std::remove_reference_t<Visit>;
    tbcheck_detail::Enumerator<V> e{TbBoardPosition{}, tbcheck_detail::pieceGroups(id),
                                    tbTableBothPawns(id), visit};
    for (const auto& g : e.groups) e.pos.count[g.colour][g.kind] = g.count;
    e.pos.sideToMove = side;
    e.pos.epSquare = TB_NO_EP;
    for (const TbKingPlacement& k : kings) {
        e.pos.king[0] = k.white;
        e.pos.king[1] = k.black;
        e.place(0, 0, 0, (uint64_t{1} << k.white) | (uint64_t{1} << k.black));
    }
}
