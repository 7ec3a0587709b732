// Inside the table generator: board geometry, move and un-move generation over men lists, the
// generator's own node numbering, and a small parallel loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tablebases/tb.h"
#include "tools/lib/tbgen.h"

namespace tbgen {

inline int32_t fileOf(int32_t s) { return s & 7; }
inline int32_t rankOf(int32_t s) { return s >> 3; }
inline uint64_t bitOf(int32_t s) { return uint64_t(1) << s; }

struct Geometry {
    uint64_t kingAttacks[64];
    uint64_t knightAttacks[64];
    uint64_t pawnAttacks[2][64];  // squares a pawn of that colour attacks
    uint64_t between[64][64];     // squares strictly between two aligned squares
    uint8_t line[64][64];         // 1 same rank or file, 2 same diagonal, 0 neither
    // Ray squares per square and direction (N, S, E, W, NE, NW, SE, SW), -1 terminated.
    int8_t ray[64][8][8];
};
extern const Geometry& tbgenGeometry;
inline const Geometry& geometry() { return tbgenGeometry; }

// Where a pawn of each colour stands after a double step, starts, and promotes.
inline int32_t pawnStep(int32_t colour) { return colour == WHITE ? 8 : -8; }
inline int32_t doubleStepRank(int32_t colour) { return colour == WHITE ? 3 : 4; }
inline int32_t startRank(int32_t colour) { return colour == WHITE ? 1 : 6; }
inline int32_t promotionRank(int32_t colour) { return colour == WHITE ? 7 : 0; }

inline uint64_t occupancy(const Pos& p) {
    uint64_t occ = 0;
    for (int32_t i = 0; i < p.n; i++)
        if (p.square[i] >= 0) occ |= bitOf(p.square[i]);
    return occ;
}

inline int32_t kingSquare(const Pos& p, int32_t colour) {
    for (int32_t i = 0; i < p.n; i++)
        if (p.kind[i] == KING && p.colour[i] == colour) return p.square[i];
    return -1;
}

inline int32_t slotAt(const Pos& p, int32_t s) {
    for (int32_t i = 0; i < p.n; i++)
        if (p.square[i] == s) return i;
    return -1;
}

// True when a man of `by` attacks `target` on the board occ.
inline bool attacked(const Pos& p, int32_t target, int32_t by, uint64_t occ) {
    const Geometry& g = geometry();
    for (int32_t i = 0; i < p.n; i++) {
        int32_t s = p.square[i];
        if (s < 0 || p.colour[i] != by) continue;
        switch (p.kind[i]) {
        case KING:
            if (g.kingAttacks[s] & bitOf(target)) return true;
            break;
        case KNIGHT:
            if (g.knightAttacks[s] & bitOf(target)) return true;
            break;
        case PAWN:
            if (g.pawnAttacks[by][s] & bitOf(target)) return true;
            break;
        case BISHOP:
            if (g.line[s][target] == 2 && !(g.between[s][target] & occ)) return true;
            break;
        case ROOK:
            if (g.line[s][target] == 1 && !(g.between[s][target] & occ)) return true;
            break;
        case QUEEN:
            if (g.line[s][target] && !(g.between[s][target] & occ)) return true;
            break;
        default:
            break;
        }
    }
    return false;
}

inline bool kingAttacked(const Pos& p, int32_t colour) {
    int32_t k = kingSquare(p, colour);
    return k >= 0 && attacked(p, k, colour ^ 1, occupancy(p));
}

// The en-passant node's pawn slot j is valid: it stands where a double step ends, the squares it
// passed over and came from are empty, and a pawn of the side to move stands beside it.
inline bool epNodeValid(const Pos& p, int32_t j, uint64_t occ) {
    int32_t c = p.colour[j];
    int32_t s = p.square[j];
    if (p.kind[j] != PAWN || c == p.side || s < 0 || rankOf(s) != doubleStepRank(c)) return false;
    if (occ & (bitOf(s - pawnStep(c)) | bitOf(s - 2 * pawnStep(c)))) return false;
    for (int32_t i = 0; i < p.n; i++) {
        if (p.kind[i] != PAWN || p.colour[i] != p.side || p.square[i] < 0) continue;
        int32_t q = p.square[i];
        if (rankOf(q) == rankOf(s) && (q == s - 1 || q == s + 1)) return true;
    }
    return false;
}

// The moves of p as squares: f(i, to, cap, promo, ep) for each pseudo-legal move of man i to
// `to`, capturing slot cap (-1 none; en passant included), promoting to kind promo (-1 none);
// ep is i for a double step that lands beside a pawn of the other side (the child is then an
// en-passant node), else -1. f returns false to stop; the result is false when f stopped.
template <class F>
bool forEachMoveSquare(const Pos& p, F&& f) {
    const Geometry& g = geometry();
    const int32_t c = p.side;
    uint64_t occ = occupancy(p);
    uint64_t own = 0;
    for (int32_t i = 0; i < p.n; i++)
        if (p.square[i] >= 0 && p.colour[i] == c) own |= bitOf(p.square[i]);
    for (int32_t i = 0; i < p.n; i++) {
        int32_t s = p.square[i];
        if (s < 0 || p.colour[i] != c) continue;
        int32_t kind = p.kind[i];
        if (kind == PAWN) {
            int32_t step = pawnStep(c);
            int32_t t = s + step;
            bool promotes = rankOf(t) == promotionRank(c);
            if (!(occ & bitOf(t))) {
                if (promotes) {
                    for (int32_t k = QUEEN; k >= KNIGHT; k--)
                        if (!f(i, t, -1, k, -1)) return false;
                } else {
                    if (!f(i, t, -1, -1, -1)) return false;
                    int32_t t2 = t + step;
                    if (rankOf(s) == startRank(c) && !(occ & bitOf(t2))) {
                        int32_t ep = -1;
                        for (int32_t j = 0; j < p.n; j++) {
                            int32_t q = p.square[j];
                            if (q >= 0 && p.kind[j] == PAWN && p.colour[j] != c &&
                                rankOf(q) == rankOf(t2) && (q == t2 - 1 || q == t2 + 1))
                                ep = i;
                        }
                        if (!f(i, t2, -1, -1, ep)) return false;
                    }
                }
            }
            uint64_t caps = g.pawnAttacks[c][s] & occ & ~own;
            while (caps) {
                int32_t to = __builtin_ctzll(caps);
                caps &= caps - 1;
                int32_t cap = slotAt(p, to);
                if (p.kind[cap] == KING) continue;
                if (promotes) {
                    for (int32_t k = QUEEN; k >= KNIGHT; k--)
                        if (!f(i, to, cap, k, -1)) return false;
                } else if (!f(i, to, cap, -1, -1)) {
                    return false;
                }
            }
            if (p.epSlot >= 0) {
                int32_t q = p.square[p.epSlot];
                if (rankOf(q) == rankOf(s) && (q == s - 1 || q == s + 1) && !f(i, q + step, p.epSlot, -1, -1))
                    return false;
            }
            continue;
        }
        auto target = [&](int32_t to) {
            if (own & bitOf(to)) return true;
            int32_t cap = -1;
            if (occ & bitOf(to)) {
                cap = slotAt(p, to);
                if (p.kind[cap] == KING) return true;
            }
            return f(i, to, cap, -1, -1);
        };
        if (kind == KING || kind == KNIGHT) {
            uint64_t m = (kind == KING ? g.kingAttacks[s] : g.knightAttacks[s]) & ~own;
            while (m) {
                int32_t to = __builtin_ctzll(m);
                m &= m - 1;
                if (!target(to)) return false;
            }
            continue;
        }
        int32_t d0 = kind == BISHOP ? 4 : 0;
        int32_t d1 = kind == ROOK ? 4 : 8;
        for (int32_t d = d0; d < d1; d++) {
            for (const int8_t* r = g.ray[s][d]; *r >= 0; r++) {
                if (!target(*r)) return false;
                if (occ & bitOf(*r)) break;
            }
        }
    }
    return true;
}

// The child of p after the move (i, to, cap, promo, ep) of forEachMoveSquare.
inline void makeChild(const Pos& p, int32_t i, int32_t to, int32_t cap, int32_t promo, int32_t ep, Pos* child) {
    *child = p;
    child->square[i] = static_cast<int8_t>(to);
    if (cap >= 0) child->square[cap] = -1;
    if (promo >= 0) child->kind[i] = static_cast<int8_t>(promo);
    child->side = p.side ^ 1;
    child->epSlot = ep;
}

// The legal moves of p: f(child, conversion) for each; conversion is true for captures and
// promotions (the child's material differs). Returns their number.
template <class F>
int32_t forEachMove(const Pos& p, F&& f) {
    int32_t count = 0;
    Pos child;
    forEachMoveSquare(p, [&](int32_t i, int32_t to, int32_t cap, int32_t promo, int32_t ep) {
        makeChild(p, i, to, cap, promo, ep, &child);
        if (kingAttacked(child, p.side)) return true;
        count++;
        f(static_cast<const Pos&>(child), cap >= 0 || promo >= 0);
        return true;
    });
    return count;
}

// The positions with the same men and the other side to move in which it is the en-passant
// node of one of the pawns that side's opponent may just have moved two squares: f(node).
template <class F>
void forEachEpVariant(const Pos& p, F&& f) {
    uint64_t occ = occupancy(p);
    Pos q = p;
    for (int32_t j = 0; j < p.n; j++) {
        if (p.kind[j] != PAWN || p.colour[j] == p.side) continue;
        if (!epNodeValid(p, j, occ)) continue;
        q.epSlot = j;
        f(static_cast<const Pos&>(q));
    }
}

// Un-moves into x as squares: f(i, from) for each quiet move (no capture, no promotion) of man
// i from `from` that leads to x, its legality not checked. The last move into an en-passant node
// was its pawn's double step.
template <class F>
void forEachUnmoveSquare(const Pos& x, F&& f) {
    const Geometry& g = geometry();
    const int32_t m = x.side ^ 1;  // the side that moved
    uint64_t occ = occupancy(x);
    auto unDouble = [&](int32_t i) {
        int32_t s = x.square[i];
        int32_t step = pawnStep(m);
        if (rankOf(s) != doubleStepRank(m)) return;
        if (occ & (bitOf(s - step) | bitOf(s - 2 * step))) return;
        f(i, s - 2 * step);
    };
    if (x.epSlot >= 0) {
        unDouble(x.epSlot);
        return;
    }
    for (int32_t i = 0; i < x.n; i++) {
        int32_t s = x.square[i];
        if (s < 0 || x.colour[i] != m) continue;
        int32_t kind = x.kind[i];
        if (kind == PAWN) {
            int32_t from = s - pawnStep(m);
            if (rankOf(from) == 0 || rankOf(from) == 7 || (occ & bitOf(from))) continue;
            f(i, from);
            // A double step that lands beside a pawn of the other side leads to the
            // en-passant node, not to this one.
            bool beside = false;
            for (int32_t j = 0; j < x.n; j++) {
                int32_t q = x.square[j];
                if (q >= 0 && x.kind[j] == PAWN && x.colour[j] != m && rankOf(q) == rankOf(s) &&
                    (q == s - 1 || q == s + 1))
                    beside = true;
            }
            if (!beside) unDouble(i);
            continue;
        }
        if (kind == KING || kind == KNIGHT) {
            uint64_t mv = (kind == KING ? g.kingAttacks[s] : g.knightAttacks[s]) & ~occ;
            while (mv) {
                int32_t from = __builtin_ctzll(mv);
                mv &= mv - 1;
                f(i, from);
            }
            continue;
        }
        int32_t d0 = kind == BISHOP ? 4 : 0;
        int32_t d1 = kind == ROOK ? 4 : 8;
        for (int32_t d = d0; d < d1; d++) {
            for (const int8_t* r = g.ray[s][d]; *r >= 0; r++) {
                if (occ & bitOf(*r)) break;
                f(i, static_cast<int32_t>(*r));
            }
        }
    }
}

// Un-moves into x: f(pred) for each position pred from which a legal quiet move leads to x;
// pred is the plain node (epSlot -1): its en-passant variants reach x by the same move.
// Predecessors in which the side not to move would be in check are left out.
template <class F>
void forEachUnmove(const Pos& x, F&& f) {
    Pos pred;
    forEachUnmoveSquare(x, [&](int32_t i, int32_t from) {
        pred = x;
        pred.square[i] = static_cast<int8_t>(from);
        pred.side = x.side ^ 1;
        pred.epSlot = -1;
        if (kingAttacked(pred, x.side)) return;  // the side not to move would be in check
        f(static_cast<const Pos&>(pred));
    });
}

// ---- the generator's node numbering ----------------------------------------------------------
//
// Men are in slots: the white king, white's other men in the table name's order, the black
// king, black's men. A node of a side to move is the white king's square brought into a
// canonical region by a symmetry (the triangle a1-d1-d4 without pawns, files a-d with pawns),
// then every other man's square: region * 64^(n-1) + sum square_i * 64^(n-1-i), as bit
// fields. Like men and, without pawns, positions whose white king stands on the a1-h8 diagonal
// have several nodes; each is solved on its own. En-passant nodes follow the main nodes, one
// block per pawn slot of the side that made the double step, that pawn's square given by its
// file alone. Moving one man other than the white king changes one digit only.

struct Layout {
    const TableRow* row;
    int32_t n;
    int8_t kind[MAX_MEN];
    int8_t colour[MAX_MEN];
    bool pawns;
    int32_t regionSize;  // 10 or 32
    uint64_t mainSize;   // nodes of one side without en-passant nodes
    uint64_t epBlock;    // mainSize / 8
    int32_t epSlotCount[2];
    int32_t epSlots[2][MAX_MEN];  // per side to move: the slots of the other side's pawns
    uint64_t size[2];
    // Digit positions in bits: 6 per square, 3 for the en-passant pawn's file; the region
    // digit is the top one.
    int32_t shift[MAX_MEN];
    int32_t epShift[2][MAX_MEN][MAX_MEN];  // [side][k][digit]
    // Men counts per colour and kind (king excluded), as in the table name.
    int32_t counts[2][5];
};

bool makeLayout(const TableRow* row, Layout* layout);

// A position with the layout's men in slot order and no en-passant node; squares and side to
// move are left to the caller.
inline Pos layoutPos(const Layout& l) {
    Pos p{};
    p.n = l.n;
    for (int32_t i = 0; i < l.n; i++) {
        p.kind[i] = l.kind[i];
        p.colour[i] = l.colour[i];
    }
    p.epSlot = -1;
    return p;
}

struct Symmetry {
    int8_t map[8][64];        // the eight symmetries of the board (bit 0 files, 1 ranks, 2 diagonal)
    int8_t thenDiagonal[8];   // the symmetry that is t followed by the diagonal reflection
    int8_t pawnless[64];      // the symmetry bringing the square into the triangle
    int8_t triangleIndex[64]; // 0..9 on the triangle, -1 elsewhere
    int8_t triangleSquare[10];
};
extern const Symmetry& tbgenSymmetry;
inline const Symmetry& symmetry() { return tbgenSymmetry; }

// The node of the position p (men in this layout's slot order) seen through symmetry t.
inline uint64_t nodeUnder(const Layout& l, const Pos& p, const int8_t* map) {
    const Symmetry& y = symmetry();
    int32_t wk = map[p.square[0]];
    uint64_t region = l.pawns ? uint64_t(rankOf(wk) * 4 + fileOf(wk)) : uint64_t(y.triangleIndex[wk]);
    if (p.epSlot < 0) {
        uint64_t node = region << l.shift[0];
        for (int32_t i = 1; i < l.n; i++) node |= uint64_t(map[p.square[i]]) << l.shift[i];
        return node;
    }
    int32_t k = 0;
    while (l.epSlots[p.side][k] != p.epSlot) k++;
    const int32_t* shift = l.epShift[p.side][k];
    uint64_t node = region << shift[0];
    for (int32_t i = 1; i < l.n; i++) {
        int32_t s = map[p.square[i]];
        node |= uint64_t(i == p.epSlot ? fileOf(s) : s) << shift[i];
    }
    return l.mainSize + l.epBlock * k + node;
}

// The node of a legal position whose men are in this layout's slot order. `both` receives the
// second node of a position that has two (white king on the diagonal, no pawns) or ~0.
inline uint64_t nodeOf(const Layout& l, const Pos& p, uint64_t* both) {
    const Symmetry& y = symmetry();
    int32_t t = l.pawns ? (fileOf(p.square[0]) >= 4 ? 1 : 0) : y.pawnless[p.square[0]];
    uint64_t node = nodeUnder(l, p, y.map[t]);
    if (both) {
        *both = ~uint64_t(0);
        int32_t wk = y.map[t][p.square[0]];
        if (!l.pawns && fileOf(wk) == rankOf(wk)) {
            uint64_t other = nodeUnder(l, p, y.map[y.thenDiagonal[t]]);
            if (other != node) *both = other;
        }
    }
    return node;
}
// The main node with man i (not the white king) moved to square s, in the same frame.
inline uint64_t withSquare(const Layout& l, uint64_t node, int32_t i, int32_t s) {
    return (node & ~(uint64_t(63) << l.shift[i])) | (uint64_t(s) << l.shift[i]);
}

// The position of a node of a side (two men on one square is left to isLegal).
void posOfNode(const Layout& l, int32_t side, uint64_t node, Pos* p);
// Puts the men of a position with this layout's material (white as the table's first side)
// into the slot order. False when the material does not match.
bool toLayoutOrder(const Layout& l, const Pos& in, Pos* out);
// Exchanges the colours (and mirrors the ranks), so that black's men become the first side.
Pos colourExchanged(const Pos& p);
// Material key: counts per colour and kind, king excluded.
uint32_t materialKey(const Pos& p);
uint32_t materialKeyOf(const int32_t counts[2][5]);
// The counts with the colours exchanged.
void exchangedCounts(const int32_t counts[2][5], int32_t out[2][5]);
std::string nameOfCounts(const int32_t counts[2][5]);

// ---- parallel loop ---------------------------------------------------------------------------

// Runs f(begin, end) over [0, total) in chunks on `threads` threads (the caller's included).
template <class F>
void parallelChunks(int32_t threads, uint64_t total, uint64_t chunk, F&& f) {
    std::atomic<uint64_t> next{0};
    auto work = [&]() {
        for (;;) {
            uint64_t b = next.fetch_add(chunk, std::memory_order_relaxed);
            if (b >= total) break;
            f(b, std::min(total, b + chunk));
        }
    };
    int32_t extra = threads > 1 ? static_cast<int32_t>(std::min<uint64_t>(threads - 1, total / chunk)) : 0;
    std::vector<std::thread> pool;
    pool.reserve(extra);
    for (int32_t t = 0; t < extra; t++) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

int32_t threadCount(int32_t requested);

}  // namespace tbgen
