// Legal positions of the tables from chess rules, and their numbering checked against the
// catalogue.
#include "tools/lib/tbindex_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Turns the material named in catalogue rows into board positions, judges them by chess rules, and
// checks each table's index functions against the catalogue lengths. The array here holds, per
// catalogue id and table side, the function that numbers a position, with row 0 empty so ids start
// at 1. A check picks king placements (all, canonical, or one king pair), hands them to
// tbEnumerateLegal with a visitor, and the visitor numbers each position through tbIndexOfPosition
// and tallies counters into a report. Positions also pack into 64-bit codes, and the smallest code
// over a symmetry group names all symmetric images at once. The attack tables in tbcheck_detail
// are filled once during static initialisation.
const TbIndexFn tbIndexFunctions[TB_TABLE_COUNT + 1][2] = {
    {nullptr, nullptr},
#define TB_TABLE(id, name, flags, length0, length1) {&tbIndexMember<id, 0>, &tbIndexMember<id, 1>},
#include "tablebases/tb_catalogue_data.h"
};

namespace {

// Kinds run pawn 0 to queen 4, the order used by every count and square array here; any other
// letter, 'k' included, gives -1.
int32_t kindOfLetter(char c) {
    switch (c) {
        case 'p': return 0;
        case 'n': return 1;
        case 'b': return 2;
        case 'r': return 3;
        case 'q': return 4;
        default: return -1;
    }
}

// Squares are numbered rank * 8 + file, so a1 is 0 and h8 is 63; e4 is 28, file 4, rank 3.
int32_t fileOf(int32_t s) { return s & 7; }
int32_t rankOf(int32_t s) { return s >> 3; }
// Also true for a == b, so two kings on one square count as touching.
bool kingsTouch(int32_t a, int32_t b) {
    return std::abs(fileOf(a) - fileOf(b)) <= 1 && std::abs(rankOf(a) - rankOf(b)) <= 1;
}

// The piece on each square: -1 empty, else colour * 8 + kind (kind 5 the king).
void boardOf(const TbBoardPosition& pos, int32_t board[64]) {
    // Kings are written before the other pieces, so a piece listed on a king's square overwrites
    // it.
    for (int32_t s = 0; s < 64; s++) board[s] = -1;
    for (int32_t c = 0; c < 2; c++) {
        board[pos.king[c]] = c * 8 + 5;
        for (int32_t k = 0; k < 5; k++)
            for (int32_t i = 0; i < pos.count[c][k]; i++) board[pos.square[c][k][i]] = c * 8 + k;
    }
}

// Reports whether a piece of colour c attacks s by looking from s to where each kind of attacker
// would have to stand; at returns -2 off the board so it is told apart from an empty square (-1).
bool attackedOnBoard(const int32_t board[64], int32_t s, int32_t c) {
    const int32_t f = fileOf(s), r = rankOf(s);
    auto at = [&](int32_t ff, int32_t rr) -> int32_t {
        if (ff < 0 || ff > 7 || rr < 0 || rr > 7) return -2;
        return board[rr * 8 + ff];
    };
    // Pawns of colour c attack upwards (white) or downwards (black).
    const int32_t pr = c == 0 ? r - 1 : r + 1;
    // For s = e4 (28) and c white, the pawns looked for stand on d3 and f3.
    if (at(f - 1, pr) == c * 8 + 0 || at(f + 1, pr) == c * 8 + 0) return true;
    static const int32_t knight[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
    for (const auto& d : knight)
        if (at(f + d[0], r + d[1]) == c * 8 + 1) return true;
    for (int32_t df = -1; df <= 1; df++)
        for (int32_t dr = -1; dr <= 1; dr++)
            if ((df || dr) && at(f + df, r + dr) == c * 8 + 5) return true;
    // The first four rays are orthogonal, which a rook or queen uses, and the last four diagonal,
    // for a bishop or queen; each scan ends at the first piece it meets.
    static const int32_t rays[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    for (int32_t d = 0; d < 8; d++) {
        const bool diagonal = d >= 4;
        for (int32_t n = 1;; n++) {
            const int32_t p = at(f + rays[d][0] * n, r + rays[d][1] * n);
            if (p == -2) break;
            if (p == -1) continue;
            if (p == c * 8 + 4 || p == c * 8 + (diagonal ? 2 : 3)) return true;
            // Any other piece on the ray blocks it.
            break;
        }
    }
    return false;
}

}  // namespace

// Reads counts from the catalogue name, which starts with a king letter: half 0 counts the letters
// up to the second 'k', and half 1 skips past it; for a name such as "krpkn", half 0 gives rook 1
// and pawn 1, and half 1 gives knight 1.
void tbTableMaterial(int32_t id, int32_t half, int32_t count[5]) {
    for (int32_t k = 0; k < 5; k++) count[k] = 0;
    const char* name = tbCatalogueRows[id].name;
    int32_t i = 1;
    if (half == 1) {
        while (name[i] != 'k') i++;
        i++;
    }
    for (; name[i] != '\0' && name[i] != 'k'; i++) count[kindOfLetter(name[i])]++;
}

// True when either side has a pawn.
bool tbTableHasPawns(int32_t id) {
    int32_t a[5], b[5];
    tbTableMaterial(id, 0, a);
    tbTableMaterial(id, 1, b);
    return a[0] > 0 || b[0] > 0;
}

// True only when both sides have a pawn.
bool tbTableBothPawns(int32_t id) {
    int32_t a[5], b[5];
    tbTableMaterial(id, 0, a);
    tbTableMaterial(id, 1, b);
    return a[0] > 0 && b[0] > 0;
}

// Each list gives three slots per kind (kind k, piece i at slot 3 * k + i) and the king slot 15,
// so a second white rook lands in slot 10; firstColour chooses which colour fills *first.
void tbPieceLists(const TbBoardPosition& pos, int32_t firstColour, TbPieceList* first,
                  TbPieceList* second) {
    TbPieceList* lists[2] = {firstColour == 0 ? first : second, firstColour == 0 ? second : first};
    for (int32_t c = 0; c < 2; c++) {
        // Slots the side does not fill hold a square no function may read.
        for (int32_t s = 0; s < 16; s++) lists[c]->squares[s] = 99;
        lists[c]->squares[15] = pos.king[c];
        for (int32_t k = 0; k < 5; k++)
            for (int32_t i = 0; i < pos.count[c][k]; i++) lists[c]->squares[3 * k + i] = pos.square[c][k][i];
    }
}

// Side 0 of a table is the one where its first colour moves.
int32_t tbTableSide(const TbBoardPosition& pos, int32_t firstColour) {
    return pos.sideToMove == firstColour ? 0 : 1;
}

// The side to move picks which of the table's two functions numbers the position.
int64_t tbIndexOfPosition(int32_t id, const TbBoardPosition& pos, int32_t firstColour) {
    TbPieceList first, second;
    tbPieceLists(pos, firstColour, &first, &second);
    return tbIndexFunctions[id][tbTableSide(pos, firstColour)](&first, &second, pos.epSquare, firstColour);
}

// Rejects off-board squares, pawns on the first or last rank, shared squares, touching kings, and
// the waiting side in check; an en passant square must also be one the mover could really capture
// on.
bool tbPositionLegal(const TbBoardPosition& pos) {
    uint64_t occupied = 0;
    int32_t pieces = 0;
    auto add = [&](int32_t s) {
        if (s < 0 || s > 63) return false;
        occupied |= uint64_t{1} << s;
        pieces++;
        return true;
    };
    for (int32_t c = 0; c < 2; c++) {
        if (!add(pos.king[c])) return false;
        for (int32_t k = 0; k < 5; k++)
            for (int32_t i = 0; i < pos.count[c][k]; i++) {
                const int32_t s = pos.square[c][k][i];
                if (!add(s)) return false;
                if (k == 0 && (s < 8 || s > 55)) return false;
            }
    }
    // Two pieces on one square set a single bit, so the popcount falls below the piece count.
    if (__builtin_popcountll(occupied) != pieces) return false;
    if (kingsTouch(pos.king[0], pos.king[1])) return false;
    int32_t board[64];
    boardOf(pos, board);
    const int32_t mover = pos.sideToMove, other = 1 - mover;
    // The side to move could take the other king.
    if (attackedOnBoard(board, pos.king[other], mover)) return false;
    if (pos.epSquare == TB_NO_EP) return true;
    // The opponent's pawn passed over ep on its double step, now beside a pawn of the mover.
    const int32_t ep = pos.epSquare;
    // With white to move after black's d7-d5, ep is d6 (43), q is d5 (35) and origin d7 (51); ep
    // and origin must be empty and q must hold the opponent's pawn.
    if (ep < 0 || ep > 63 || rankOf(ep) != (mover == 0 ? 5 : 2)) return false;
    const int32_t q = mover == 0 ? ep - 8 : ep + 8, origin = mover == 0 ? ep + 8 : ep - 8;
    if (board[q] != other * 8 + 0 || board[ep] != -1 || board[origin] != -1) return false;
    // The file checks keep q - 1 and q + 1 from wrapping onto the neighbouring rank.
    const bool left = fileOf(q) != 0 && board[q - 1] == mover * 8 + 0;
    const bool right = fileOf(q) != 7 && board[q + 1] == mover * 8 + 0;
    return left || right;
}

// Bit 1 mirrors files, bit 2 mirrors ranks and bit 4 swaps file with rank, in that order; b1 (1)
// under symmetry 5 becomes g1, then a7 (48).
int32_t tbTransformSquare(int32_t s, int32_t symmetry) {
    int32_t f = fileOf(s), r = rankOf(s);
    if (symmetry & 1) f = 7 - f;
    if (symmetry & 2) r = 7 - r;
    if (symmetry & 4) std::swap(f, r);
    return r * 8 + f;
}

// Counts, side to move and the order within each list stay as they were.
TbBoardPosition tbTransformPosition(const TbBoardPosition& pos, int32_t symmetry) {
    TbBoardPosition t = pos;
    for (int32_t c = 0; c < 2; c++) {
        t.king[c] = tbTransformSquare(pos.king[c], symmetry);
        for (int32_t k = 0; k < 5; k++)
            for (int32_t i = 0; i < pos.count[c][k]; i++)
                t.square[c][k][i] = tbTransformSquare(pos.square[c][k][i], symmetry);
    }
    if (pos.epSquare != TB_NO_EP) t.epSquare = tbTransformSquare(pos.epSquare, symmetry);
    return t;
}

// Colours trade places and ^ 56 flips each rank r to 7 - r, so the position is the same game seen
// from the other side, with the other side to move.
TbBoardPosition tbColourExchanged(const TbBoardPosition& pos) {
    TbBoardPosition t = pos;
    for (int32_t c = 0; c < 2; c++) {
        t.king[c] = pos.king[1 - c] ^ 56;
        for (int32_t k = 0; k < 5; k++) {
            t.count[c][k] = pos.count[1 - c][k];
            for (int32_t i = 0; i < pos.count[1 - c][k]; i++) t.square[c][k][i] = pos.square[1 - c][k][i] ^ 56;
        }
    }
    t.sideToMove = 1 - pos.sideToMove;
    if (pos.epSquare != TB_NO_EP) t.epSquare = pos.epSquare ^ 56;
    return t;
}

// Packs side, ep (masked to 7 bits), both kings and every piece into one mixed-radix number;
// squares of one kind are sorted first, so the order within a list does not change the code.
uint64_t tbPositionCode(const TbBoardPosition& pos) {
    uint64_t code = static_cast<uint64_t>(pos.sideToMove);
    code = code * 128 + static_cast<uint64_t>(pos.epSquare & 127);
    code = code * 64 + static_cast<uint64_t>(pos.king[0]);
    code = code * 64 + static_cast<uint64_t>(pos.king[1]);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t k = 0; k < 5; k++) {
            int32_t sq[3];
            const int32_t n = pos.count[c][k];
            for (int32_t i = 0; i < n; i++) sq[i] = pos.square[c][k][i];
            for (int32_t i = 1; i < n; i++)
                for (int32_t j = i; j > 0 && sq[j] < sq[j - 1]; j--) std::swap(sq[j], sq[j - 1]);
            for (int32_t i = 0; i < n; i++) code = code * 64 + static_cast<uint64_t>(sq[i]);
        }
    return code;
}

// Undoes tbPositionCode, taking the digits off in reverse order; the counts come from shape, which
// must hold the counts the code was made with.
TbBoardPosition tbDecodePosition(uint64_t code, const TbBoardPosition& shape) {
    TbBoardPosition pos = shape;
    for (int32_t c = 1; c >= 0; c--)
        for (int32_t k = 4; k >= 0; k--)
            for (int32_t i = pos.count[c][k] - 1; i >= 0; i--) {
                pos.square[c][k][i] = static_cast<int32_t>(code % 64);
                code /= 64;
            }
    pos.king[1] = static_cast<int32_t>(code % 64);
    code /= 64;
    pos.king[0] = static_cast<int32_t>(code % 64);
    code /= 64;
    pos.epSquare = static_cast<int32_t>(code % 128);
    pos.sideToMove = static_cast<int32_t>(code / 128);
    return pos;
}

// Positions with pawns only have the identity and the file mirror (g = 1), since pawns move one
// way; pawnless ones use all eight symmetries. Symmetric images share the smallest code.
uint64_t tbOrbitCode(const TbBoardPosition& pos, bool pawns) {
    uint64_t best = tbPositionCode(pos);
    const int32_t symmetries = pawns ? 2 : 8;
    for (int32_t g = 1; g < symmetries; g++) best = std::min(best, tbPositionCode(tbTransformPosition(pos, g)));
    return best;
}

// Gives text such as "white Ke1 Ra1 black Ke8, white to move", pieces listed queen first.
std::string tbDescribePosition(const TbBoardPosition& pos) {
    static const char letters[] = "PNBRQ";
    auto name = [](int32_t s) {
        char b[3] = {static_cast<char>('a' + (s & 7)), static_cast<char>('1' + (s >> 3)), 0};
        return std::string(b);
    };
    std::string text;
    for (int32_t c = 0; c < 2; c++) {
        text += c == 0 ? "white K" : " black K";
        text += name(pos.king[c]);
        for (int32_t k = 4; k >= 0; k--)
            for (int32_t i = 0; i < pos.count[c][k]; i++) {
                text += ' ';
                text += letters[k];
                text += name(pos.square[c][k][i]);
            }
    }
    text += pos.sideToMove == 0 ? ", white to move" : ", black to move";
    if (pos.epSquare != TB_NO_EP) text += ", ep " + name(pos.epSquare);
    return text;
}

// Draws whole placements until one is legal, starting again from scratch after any failure; take
// retries until it hits a free square.
TbBoardPosition tbRandomLegalPosition(int32_t id, int32_t side, bool enPassant, TbRandom& random) {
    TbBoardPosition pos{};
    for (int32_t c = 0; c < 2; c++) tbTableMaterial(id, c, pos.count[c]);
    pos.sideToMove = side;
    const int32_t mover = side, other = 1 - side;
    for (;;) {
        uint64_t occupied = 0;
        auto take = [&](int32_t lo, int32_t hi) {
            for (;;) {
                const int32_t s = lo + random.below(hi - lo + 1);
                if (!((occupied >> s) & 1)) {
                    occupied |= uint64_t{1} << s;
                    return s;
                }
            }
        };
        pos.epSquare = TB_NO_EP;
        int32_t placed[2][5] = {};
        if (enPassant) {
            // The opponent's pawn after its double step, a pawn of the side to move beside it.
            const int32_t q = take(mover == 0 ? 32 : 24, mover == 0 ? 39 : 31);
            // On an edge file the neighbour is forced inward; otherwise a side is drawn at random.
            const int32_t beside = (q & 7) == 0 ? q + 1 : (q & 7) == 7 ? q - 1 : q + (random.below(2) ? 1 : -1);
            if ((occupied >> beside) & 1) continue;
            occupied |= uint64_t{1} << beside;
            pos.square[other][0][placed[other][0]++] = q;
            pos.square[mover][0][placed[mover][0]++] = beside;
            pos.epSquare = mover == 0 ? q + 8 : q - 8;
            const int32_t origin = mover == 0 ? q + 16 : q - 16;
            // Both stay empty.
            occupied |= (uint64_t{1} << pos.epSquare) | (uint64_t{1} << origin);
        }
        pos.king[0] = take(0, 63);
        pos.king[1] = take(0, 63);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t k = 0; k < 5; k++)
                for (int32_t& i = placed[c][k]; i < pos.count[c][k]; i++)
                    pos.square[c][k][i] = k == 0 ? take(8, 55) : take(0, 63);
        if (tbPositionLegal(pos)) return pos;
    }
}

// Every ordered pair of squares whose kings do not touch; equal squares are left out as touching.
std::vector<TbKingPlacement> tbAllKingPlacements() {
    std::vector<TbKingPlacement> v;
    for (int32_t w = 0; w < 64; w++)
        for (int32_t b = 0; b < 64; b++)
            if (!kingsTouch(w, b)) v.push_back({w, b});
    return v;
}

// The king of the side to move is held to files a to d when there are pawns (32 squares), else to
// the a1-d1-d4 triangle (10 squares); with side 0 that king fills the first field.
std::vector<TbKingPlacement> tbCanonicalKingPlacements(int32_t id, int32_t side) {
    const bool pawns = tbTableHasPawns(id);
    std::vector<TbKingPlacement> v;
    for (int32_t mk = 0; mk < 64; mk++) {
        const bool canonical = pawns ? fileOf(mk) <= 3 : (fileOf(mk) <= 3 && rankOf(mk) <= fileOf(mk));
        if (!canonical) continue;
        for (int32_t ok = 0; ok < 64; ok++) {
            if (kingsTouch(mk, ok)) continue;
            v.push_back(side == 0 ? TbKingPlacement{mk, ok} : TbKingPlacement{ok, mk});
        }
    }
    return v;
}

int32_t tbKingPairCount(int32_t id) { return tbTableHasPawns(id) ? KING_PAIRS_PAWN : KING_PAIRS_PAWNLESS; }

// Gathers every square pair the table numbers as kingPair; with pawns the rank-mirrored pair (^
// 56) is added as well.
std::vector<TbKingPlacement> tbKingPairPlacements(int32_t id, int32_t side, int32_t kingPair) {
    const bool pawns = tbTableHasPawns(id);
    std::vector<TbKingPlacement> v;
    for (int32_t k1 = 0; k1 < 64; k1++)
        for (int32_t k2 = 0; k2 < 64; k2++) {
            const int16_t n = pawns ? kingPairPawn[k1][k2] : kingPairPawnless[k1][k2];
            if (n != kingPair) continue;
            auto add = [&](int32_t mk, int32_t ok) {
                v.push_back(side == 0 ? TbKingPlacement{mk, ok} : TbKingPlacement{ok, mk});
            };
            add(k1, k2);
            if (pawns) add(k1 ^ 56, k2 ^ 56);
        }
    return v;
}

namespace tbcheck_detail {

// Squares a pawn of each colour on a square attacks, white upward.
uint64_t pawnAttacks[2][64];
uint64_t knightAttacks[64];
// 1 when two squares share a rank or file, 2 when they share a diagonal, 0 otherwise or when
// equal.
int8_t lineKind[64][64];
// Squares strictly between two squares on one line; between[a1][d4] holds b2 and c3.
uint64_t between[64][64];

namespace {

// Runs once during static initialisation to fill the tables above; its value only forces that run.
const bool attackTablesBuilt = [] {
    for (int32_t s = 0; s < 64; s++) {
        const int32_t f = fileOf(s), r = rankOf(s);
        auto bit = [](int32_t ff, int32_t rr) {
            return ff < 0 || ff > 7 || rr < 0 || rr > 7 ? uint64_t{0} : uint64_t{1} << (rr * 8 + ff);
        };
        pawnAttacks[0][s] = bit(f - 1, r + 1) | bit(f + 1, r + 1);
        pawnAttacks[1][s] = bit(f - 1, r - 1) | bit(f + 1, r - 1);
        knightAttacks[s] = bit(f + 1, r + 2) | bit(f + 2, r + 1) | bit(f + 2, r - 1) | bit(f + 1, r - 2) |
                           bit(f - 1, r - 2) | bit(f - 2, r - 1) | bit(f - 2, r + 1) | bit(f - 1, r + 2);
        for (int32_t t = 0; t < 64; t++) {
            const int32_t df = fileOf(t) - f, dr = rankOf(t) - r;
            lineKind[s][t] = 0;
            between[s][t] = 0;
            if (t == s) continue;
            if (df == 0 || dr == 0) lineKind[s][t] = 1;
            else if (df == dr || df == -dr) lineKind[s][t] = 2;
            else continue;
            // Unit step toward t along the line, each component -1, 0 or 1.
            const int32_t sf = (df > 0) - (df < 0), sr = (dr > 0) - (dr < 0);
            for (int32_t ff = f + sf, rr = r + sr; ff != fileOf(t) || rr != rankOf(t); ff += sf, rr += sr)
                between[s][t] |= uint64_t{1} << (rr * 8 + ff);
        }
    }
    return true;
}();

}  // namespace

// One group per kind present, first side then second, each side's kinds queen first.
std::vector<PieceGroup> pieceGroups(int32_t id) {
    std::vector<PieceGroup> groups;
    for (int32_t half = 0; half < 2; half++) {
        int32_t count[5];
        tbTableMaterial(id, half, count);
        // White is the first side; strong pieces first keeps the enumeration's early levels
        // small.
        for (int32_t k = 4; k >= 0; k--)
            if (count[k] > 0) groups.push_back({half, k, count[k]});
    }
    return groups;
}

}  // namespace tbcheck_detail

// Numbers every visited position with white as first colour and tallies positions, en passant
// ones, indexes at or above length, and indexes outside their region. Canonical scope covers all
// canonical kings at once; otherwise king pairs run from the highest number down and stop once
// topFound is set.
TbSideReport tbCheckSide(int32_t id, int32_t side, TbScope scope) {
    TbSideReport r{};
    r.id = id;
    r.side = side;
    r.length = tbCatalogueRows[id].length[side];
    const TbIndexRange range = tbIndexRange(id, side);
    r.mainSize = range.mainSize;
    r.epSize = range.epSize;
    r.maxIndex = -1;
    const bool bothPawns = tbTableBothPawns(id);
    bool topFound = false;
    auto visit = [&](const TbBoardPosition& pos) {
        const int64_t index = tbIndexOfPosition(id, pos, 0);
        const bool ep = pos.epSquare != TB_NO_EP;
        r.positions++;
        if (ep) r.epPositions++;
        if (index >= r.length) r.beyondLength++;
        // A non-en-passant index must be below mainSize, and an en passant one must lie in
        // [mainSize, mainSize + epSize).
        if (ep != (index >= r.mainSize) || index >= r.mainSize + r.epSize) r.wrongRegion++;
        if (index > r.maxIndex) r.maxIndex = index;
        // When both sides have pawns, only an en passant position stops the downward walk over
        // king pairs.
        if (ep || !bothPawns) topFound = true;
    };
    if (scope == TbScope::Canonical) {
        tbEnumerateLegal(id, side, tbCanonicalKingPlacements(id, side), visit);
        r.kingPairsSeen = tbKingPairCount(id);
    } else {
        for (int32_t kp = tbKingPairCount(id) - 1; kp >= 0 && !topFound; kp--) {
            tbEnumerateLegal(id, side, tbKingPairPlacements(id, side, kp), visit);
            r.kingPairsSeen++;
        }
    }
    return r;
}

// Empty when the report agrees with the catalogue; otherwise one line with the figures and every
// problem found.
std::string tbReportMismatch(const TbSideReport& r) {
    std::string problems;
    auto add = [&](const char* what) {
        if (!problems.empty()) problems += "; ";
        problems += what;
    };
    if (r.mainSize + r.epSize < r.length) add("range below length");
    if (r.beyondLength > 0) add("legal positions at or above length");
    // The largest legal index must be exactly length - 1, so the table has no unused tail.
    if (r.maxIndex + 1 != r.length) add("largest legal index + 1 differs from length");
    if (r.wrongRegion > 0) add("positions in the wrong region");
    if (problems.empty()) return problems;
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s side %d: length %lld, range %lld + %lld, largest legal %lld, %lld positions "
                  "(%lld en passant), %lld at or above length, %lld in the wrong region: %s",
                  tbCatalogueRows[r.id].name, r.side, static_cast<long long>(r.length),
                  static_cast<long long>(r.mainSize), static_cast<long long>(r.epSize),
                  static_cast<long long>(r.maxIndex), static_cast<long long>(r.positions),
                  static_cast<long long>(r.epPositions), static_cast<long long>(r.beyondLength),
                  static_cast<long long>(r.wrongRegion), problems.c_str());
    return line;
}

// The first position met at each index claims it; a later one at that index is foreign unless it
// is a symmetric image of the first, compared by orbit codes. Indexes at or above length only
// count as beyond.
TbSharingReport tbSharedIndexCheck(int32_t id, int32_t side, const std::vector<TbKingPlacement>& kings) {
    TbSharingReport o;
    const int64_t length = tbCatalogueRows[id].length[side];
    const bool pawns = tbTableHasPawns(id);
    const TbIndexRange range = tbIndexRange(id, side);
    // The code + 1 of the first position met at each index; 0 for none yet.
    std::vector<uint64_t> owner(range.mainSize + range.epSize, 0);
    tbEnumerateLegal(id, side, kings, [&](const TbBoardPosition& pos) {
        o.positions++;
        const int64_t index = tbIndexOfPosition(id, pos, 0);
        if (index >= length) {
            o.beyond++;
            return;
        }
        o.maxIndex = std::max(o.maxIndex, index);
        if (owner[index] == 0) {
            owner[index] = tbPositionCode(pos) + 1;
            o.used++;
            if (index >= range.mainSize) {
                o.epIndexes++;
                o.epMin = std::min(o.epMin, index);
                o.epMax = std::max(o.epMax, index);
            }
        } else if (tbOrbitCode(tbDecodePosition(owner[index] - 1, pos), pawns) != tbOrbitCode(pos, pawns)) {
            o.foreign++;
        }
        // mainMax is taken only over positions without en passant.
        if (pos.epSquare == TB_NO_EP) o.mainMax = std::max(o.mainMax, index);
    });
    return o;
}
