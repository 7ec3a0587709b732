// The generator's board geometry, its node numbering, positions from and to FEN text, the
// catalogue rows and the entry encodings.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "tools/lib/tbgen_internal.h"

namespace tbgen {

// ---- geometry --------------------------------------------------------------------------------

static Geometry buildGeometry() {
    Geometry g;
    // Zeroing first leaves every attack mask empty and every line and between entry 0, so only
    // square pairs on a common rank, file or diagonal get a nonzero line value below.
    std::memset(&g, 0, sizeof g);
    static const int kingSteps[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    static const int knightSteps[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
    // Directions as (file, rank) steps: N, S, E, W, NE, NW, SE, SW.
    static const int dirs[8][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
    // Squares are numbered rank * 8 + file, so a1 is 0, h1 is 7 and a2 is 8; every target below is
    // rebuilt in that form after a bounds check on file and rank.
    for (int s = 0; s < 64; s++) {
        int f = fileOf(s), r = rankOf(s);
        for (const auto& d : kingSteps) {
            int ff = f + d[0], rr = r + d[1];
            if (ff >= 0 && ff < 8 && rr >= 0 && rr < 8) g.kingAttacks[s] |= bitOf(rr * 8 + ff);
        }
        for (const auto& d : knightSteps) {
            int ff = f + d[0], rr = r + d[1];
            if (ff >= 0 && ff < 8 && rr >= 0 && rr < 8) g.knightAttacks[s] |= bitOf(rr * 8 + ff);
        }
        for (int c = 0; c < 2; c++) {
            // The WHITE colour's pawns capture toward higher ranks and the other colour's toward
            // lower ones; a pawn square on the far edge gets no attacks, and an edge file gives
            // only one.
            int rr = r + (c == WHITE ? 1 : -1);
            if (rr < 0 || rr > 7) continue;
            if (f > 0) g.pawnAttacks[c][s] |= bitOf(rr * 8 + f - 1);
            if (f < 7) g.pawnAttacks[c][s] |= bitOf(rr * 8 + f + 1);
        }
        // Each direction is walked to the board edge, at most seven squares, and -1 ends the list,
        // so ray[s][d] needs one spare entry.
        for (int d = 0; d < 8; d++) {
            int k = 0;
            uint64_t passed = 0;
            for (int ff = f + dirs[d][0], rr = r + dirs[d][1]; ff >= 0 && ff < 8 && rr >= 0 && rr < 8;
                 ff += dirs[d][0], rr += dirs[d][1]) {
                int t = rr * 8 + ff;
                g.ray[s][d][k++] = static_cast<int8_t>(t);
                // line is 1 for the rank and file directions (d below 4) and 2 for diagonals;
                // between holds the squares strictly between s and t, e.g. from a1 northward a2
                // gets 0, a3 gets a2's bit, a4 gets a2 and a3.
                g.line[s][t] = d < 4 ? 1 : 2;
                g.between[s][t] = passed;
                passed |= bitOf(t);
            }
            g.ray[s][d][k] = -1;
        }
    }
    return g;
}

// Built once during static initialisation and afterwards only read through the tbgenGeometry
// reference.
static const Geometry geometryData = buildGeometry();
const Geometry& tbgenGeometry = geometryData;

// Eight transforms indexed by three bits, applied in order: bit 0 mirrors the file (x ^ 7), bit 1
// mirrors the rank (x ^ 56), bit 2 swaps file and rank; e.g. t = 5 takes b1 (1) to g1 (6), then to
// a7 (48).
static Symmetry buildSymmetry() {
    Symmetry y;
    for (int t = 0; t < 8; t++) {
        for (int s = 0; s < 64; s++) {
            int x = s;
            if (t & 1) x ^= 7;
            if (t & 2) x ^= 56;
            if (t & 4) x = fileOf(x) * 8 + rankOf(x);
            y.map[t][s] = static_cast<int8_t>(x);
        }
    }
    // thenDiagonal[t] is the transform u equal to t followed by the file-rank swap (map[4]), found
    // by comparing all 64 squares.
    for (int t = 0; t < 8; t++) {
        for (int u = 0; u < 8; u++) {
            bool same = true;
            for (int s = 0; s < 64; s++) same = same && y.map[u][s] == y.map[4][y.map[t][s]];
            if (same) y.thenDiagonal[t] = static_cast<int8_t>(u);
        }
    }
    // The triangle is files a to d with rank at most file: a1, b1, c1, d1, b2, c2, d2, c3, d3, d4
    // in square order, indices 0 to 9, the ten regions a pawnless layout uses.
    int k = 0;
    for (int s = 0; s < 64; s++) {
        bool in = fileOf(s) <= 3 && rankOf(s) <= fileOf(s);
        y.triangleIndex[s] = static_cast<int8_t>(in ? k : -1);
        if (in) y.triangleSquare[k++] = static_cast<int8_t>(s);
    }
    // pawnless[s] keeps the lowest t that carries s into the triangle, because the loop stops at
    // the first one found.
    for (int s = 0; s < 64; s++) {
        y.pawnless[s] = -1;
        for (int t = 0; t < 8 && y.pawnless[s] < 0; t++)
            if (y.triangleIndex[y.map[t][s]] >= 0) y.pawnless[s] = static_cast<int8_t>(t);
    }
    return y;
}

static const Symmetry symmetryData = buildSymmetry();
const Symmetry& tbgenSymmetry = symmetryData;

// A positive request is returned as is; otherwise the hardware thread count, or 1 when that is
// reported as 0.
int32_t threadCount(int32_t requested) {
    if (requested > 0) return requested;
    unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int32_t>(n) : 1;
}

// ---- catalogue rows --------------------------------------------------------------------------

static const TableRow tableRows[] = {
#define TB_TABLE(id, name, flags, length0, length1) {id, name, flags, {length0, length1}},
#include "tablebases/tb_catalogue_data.h"
#undef TB_TABLE
};

// Linear search in catalogue order; returns the first row with exactly this name, or nullptr when
// none matches.
const TableRow* findRow(const std::string& name) {
    for (const TableRow& r : tableRows)
        if (name == r.name) return &r;
    return nullptr;
}

// A table name has one letter per man, kings included, so its length is the number of men; names
// come back in catalogue order.
std::vector<std::string> tableNames(int32_t men) {
    std::vector<std::string> names;
    for (const TableRow& r : tableRows)
        if (static_cast<int32_t>(std::strlen(r.name)) == men) names.push_back(r.name);
    return names;
}

// ---- layouts and nodes -----------------------------------------------------------------------

static int kindOfLetter(char c) {
    switch (c) {
    case 'p': return PAWN;
    case 'n': return KNIGHT;
    case 'b': return BISHOP;
    case 'r': return ROOK;
    case 'q': return QUEEN;
    case 'k': return KING;
    default: return -1;
    }
}

// The name is read as runs each opened by 'k': the first run gets colour 0, the second colour 1,
// e.g. "krkp" gives kinds k r k p and colours 0 0 1 1. It fails on a name longer than MAX_MEN, not
// starting with 'k', with an unknown letter, or without exactly two kings.
bool makeLayout(const TableRow* row, Layout* l) {
    std::memset(l, 0, sizeof *l);
    l->row = row;
    const char* name = row->name;
    int32_t n = static_cast<int32_t>(std::strlen(name));
    if (n > MAX_MEN || name[0] != 'k') return false;
    int colour = -1;
    for (int32_t i = 0; i < n; i++) {
        int k = kindOfLetter(name[i]);
        if (k < 0) return false;
        if (k == KING) colour++;
        if (colour > 1) return false;
        l->kind[i] = static_cast<int8_t>(k);
        l->colour[i] = static_cast<int8_t>(colour);
        if (k == PAWN) l->pawns = true;
        if (k != KING) l->counts[colour][k]++;
    }
    if (colour != 1) return false;
    l->n = n;
    // Man 0 is the first king: with pawns it is kept on files a to d (32 squares), without them on
    // the ten-square triangle.
    l->regionSize = l->pawns ? 32 : 10;
    // Each man gets a 6-bit square field, the last man at bit 0 and man 0's region on top; for
    // four men the shifts are 18, 12, 6, 0 and mainSize is 32 << 18 = 8388608 with pawns or 10 <<
    // 18 = 2621440 without.
    for (int32_t i = n - 1, bits = 0; i >= 0; i--) {
        l->shift[i] = bits;
        bits += 6;
    }
    l->mainSize = uint64_t(l->regionSize) << l->shift[0];
    // An en-passant node stores its pawn's file in 3 bits instead of a 6-bit square, so each such
    // block is one eighth of the main range.
    l->epBlock = l->mainSize / 8;
    for (int side = 0; side < 2; side++) {
        l->epSlotCount[side] = 0;
        // For the side to move, each opposing pawn becomes an en-passant slot, but only when both
        // sides have pawns; e.g. "kpkp" gives side 0 one slot (man 3) and size mainSize + epBlock.
        bool moverPawns = l->counts[side][PAWN] > 0, otherPawns = l->counts[side ^ 1][PAWN] > 0;
        if (moverPawns && otherPawns) {
            for (int32_t i = 0; i < n; i++)
                if (l->kind[i] == PAWN && l->colour[i] != side) l->epSlots[side][l->epSlotCount[side]++] = i;
        }
        for (int32_t k = 0; k < l->epSlotCount[side]; k++) {
            int32_t j = l->epSlots[side][k];
            for (int32_t i = n - 1, bits = 0; i >= 0; i--) {
                l->epShift[side][k][i] = bits;
                // In the slot's own shift table the listed pawn's field has 3 bits and every other
                // man's 6, so the block's numbers stay below epBlock.
                bits += i == j ? 3 : 6;
            }
        }
        l->size[side] = l->mainSize + l->epBlock * l->epSlotCount[side];
    }
    return true;
}

// Inverse of the node numbering: fills each man's square from the node's fields and copies kinds
// and colours from the layout.
void posOfNode(const Layout& l, int32_t side, uint64_t node, Pos* p) {
    const Symmetry& y = symmetry();
    p->n = l.n;
    std::memcpy(p->kind, l.kind, sizeof p->kind);
    std::memcpy(p->colour, l.colour, sizeof p->colour);
    p->side = side;
    const int32_t* shift = l.shift;
    int32_t j = -1;
    if (node >= l.mainSize) {
        // Nodes past mainSize fall in en-passant block k; the node is rebased to that block's
        // start and decoded with the slot's shifts.
        int32_t k = static_cast<int32_t>((node - l.mainSize) / l.epBlock);
        node -= l.mainSize + l.epBlock * k;
        shift = l.epShift[side][k];
        j = l.epSlots[side][k];
    }
    p->epSlot = j;
    // Man 0's field is the top one, so the shifted value is its region; with pawns region 13
    // becomes rank 3, file 1, square 25 (b4).
    int32_t region = static_cast<int32_t>(node >> shift[0]);
    p->square[0] = static_cast<int8_t>(l.pawns ? (region / 4) * 8 + region % 4 : y.triangleSquare[region]);
    for (int32_t i = 1; i < l.n; i++) {
        // Higher fields remain after the shift; the & 63 below keeps only this man's six bits.
        int32_t digit = static_cast<int32_t>(node >> shift[i]);
        // The en-passant pawn's field holds only its file; its rank is the double-step rank of its
        // colour.
        if (i == j) digit = (digit & 7) + 8 * doubleStepRank(l.colour[i]);
        p->square[i] = static_cast<int8_t>(digit & 63);
    }
}

// Fills each layout slot with the first unused man on the board of the same kind and colour, so
// men of one kind keep their relative order; men with a negative square are skipped.
bool toLayoutOrder(const Layout& l, const Pos& in, Pos* out) {
    out->n = l.n;
    std::memcpy(out->kind, l.kind, sizeof out->kind);
    std::memcpy(out->colour, l.colour, sizeof out->colour);
    out->side = in.side;
    out->epSlot = -1;
    bool used[MAX_MEN] = {};
    int32_t men = 0;
    for (int32_t i = 0; i < in.n; i++)
        if (in.square[i] >= 0) men++;
    // Fails when the number of men on the board differs from the layout, or when a slot finds no
    // match below.
    if (men != l.n) return false;
    for (int32_t i = 0; i < l.n; i++) {
        int32_t found = -1;
        for (int32_t k = 0; k < in.n && found < 0; k++)
            if (!used[k] && in.square[k] >= 0 && in.kind[k] == l.kind[i] && in.colour[k] == l.colour[i]) found = k;
        if (found < 0) return false;
        used[found] = true;
        out->square[i] = in.square[found];
        if (in.epSlot == found) out->epSlot = i;
    }
    return true;
}

// Swaps each man's colour, mirrors each board square across the middle rank (^ 56) and swaps the
// side to move; men off the board stay off, and the en-passant index is unchanged.
Pos colourExchanged(const Pos& p) {
    Pos q = p;
    for (int32_t i = 0; i < p.n; i++) {
        q.colour[i] = static_cast<int8_t>(p.colour[i] ^ 1);
        if (p.square[i] >= 0) q.square[i] = static_cast<int8_t>(p.square[i] ^ 56);
    }
    q.side = p.side ^ 1;
    return q;
}

// Ten base-8 digits, colour 0 first and kind indices 0 to 4 within each, so every count must stay
// below 8; e.g. a lone colour-0 rook gives 8^6 = 262144.
uint32_t materialKeyOf(const int32_t counts[2][5]) {
    uint32_t key = 0;
    for (int c = 0; c < 2; c++)
        for (int k = 0; k < 5; k++) key = key * 8 + static_cast<uint32_t>(counts[c][k]);
    return key;
}

void exchangedCounts(const int32_t counts[2][5], int32_t out[2][5]) {
    for (int k = 0; k < 5; k++) {
        out[0][k] = counts[1][k];
        out[1][k] = counts[0][k];
    }
}

// Counts only men on the board and skips kings, matching materialKeyOf on a layout's counts.
uint32_t materialKey(const Pos& p) {
    int32_t counts[2][5] = {};
    for (int32_t i = 0; i < p.n; i++)
        if (p.square[i] >= 0 && p.kind[i] != KING) counts[p.colour[i]][p.kind[i]]++;
    return materialKeyOf(counts);
}

// Builds a catalogue-style name: 'k', then pieces from queen down to pawn, for each colour; e.g.
// one colour-0 rook and one colour-1 pawn give "krkp".
std::string nameOfCounts(const int32_t counts[2][5]) {
    static const char letters[] = "pnbrq";
    std::string s;
    for (int c = 0; c < 2; c++) {
        s += 'k';
        for (int k = QUEEN; k >= PAWN; k--) s.append(counts[c][k], letters[k]);
    }
    return s;
}

// ---- positions -------------------------------------------------------------------------------

bool inCheck(const Pos& pos, int32_t colour) { return kingAttacked(pos, colour); }

// Fails on an off-board square, two men on one square, a pawn on the first or last rank, anything
// but one king per colour, the side not to move being in check, or an en-passant mark that
// epNodeValid rejects.
bool isLegal(const Pos& p) {
    uint64_t occ = 0;
    int32_t kings[2] = {0, 0};
    for (int32_t i = 0; i < p.n; i++) {
        int32_t s = p.square[i];
        if (s < 0) continue;
        if (s > 63 || (occ & bitOf(s))) return false;
        occ |= bitOf(s);
        if (p.kind[i] == PAWN && (rankOf(s) == 0 || rankOf(s) == 7)) return false;
        if (p.kind[i] == KING) kings[p.colour[i]]++;
    }
    if (kings[0] != 1 || kings[1] != 1) return false;
    if (attacked(p, kingSquare(p, p.side ^ 1), p.side, occ)) return false;
    if (p.epSlot >= 0 && !epNodeValid(p, p.epSlot, occ)) return false;
    return true;
}

std::vector<Pos> children(const Pos& pos) {
    std::vector<Pos> out;
    forEachMove(pos, [&](const Pos& child, bool) { out.push_back(child); });
    return out;
}

static std::string squareName(int32_t s) {
    std::string t;
    t += static_cast<char>('a' + fileOf(s));
    t += static_cast<char>('1' + rankOf(s));
    return t;
}

// Names the move by the first man of the side to move whose square changed, adding the new kind's
// letter on promotion, e.g. "e7e8q"; opposing men removed by a capture fail the colour test.
// "0000" when nothing moved.
std::string moveText(const Pos& pos, const Pos& child) {
    for (int32_t i = 0; i < pos.n; i++) {
        if (pos.square[i] < 0 || pos.colour[i] != pos.side || child.square[i] == pos.square[i]) continue;
        std::string t = squareName(pos.square[i]) + squareName(child.square[i]);
        if (child.kind[i] != pos.kind[i]) t += "pnbrqk"[child.kind[i]];
        return t;
    }
    return "0000";
}

// The square the double-stepped pawn passed over, one pawn step behind it for its colour; -1
// without an en-passant mark.
int32_t epSquareOf(const Pos& p) {
    if (p.epSlot < 0) return -1;
    return p.square[p.epSlot] - pawnStep(p.colour[p.epSlot]);
}

// Needs the board and side fields; castling and en passant are optional, and move counters are
// ignored. Only the board's shape and the man count are checked here.
bool posFromFen(const std::string& fen, Pos* pos) {
    std::istringstream in(fen);
    std::string board, side, castling, ep;
    if (!(in >> board >> side)) return false;
    in >> castling >> ep;
    Pos p;
    std::memset(&p, 0, sizeof p);
    p.epSlot = -1;
    // The board is read from rank 8 (index 7), file a; each '/' must close a full rank and may not
    // come after the last one.
    int rank = 7, file = 0;
    for (char ch : board) {
        if (ch == '/') {
            if (file != 8 || rank == 0) return false;
            rank--;
            file = 0;
            continue;
        }
        if (ch >= '1' && ch <= '8') {
            file += ch - '0';
            if (file > 8) return false;
            continue;
        }
        // OR with 0x20 lowercases a letter, so both colours share kindOfLetter; upper case means
        // WHITE.
        int k = kindOfLetter(static_cast<char>(ch | 0x20));
        if (k < 0 || file > 7 || p.n >= MAX_MEN) return false;
        p.kind[p.n] = static_cast<int8_t>(k);
        p.colour[p.n] = ch >= 'a' ? BLACK : WHITE;
        p.square[p.n] = static_cast<int8_t>(rank * 8 + file);
        p.n++;
        file++;
    }
    if (rank != 0 || file != 8) return false;
    if (side == "w") p.side = WHITE;
    else if (side == "b") p.side = BLACK;
    else return false;
    // An en-passant square on rank 3 or 6 is kept only if an opposing pawn stands just beyond it
    // and epNodeValid accepts it; e.g. "e6" with white to move gives e = 44 and pawn square 36
    // (e5). Any other field is dropped without failing.
    if (ep.size() == 2 && ep[0] >= 'a' && ep[0] <= 'h' && (ep[1] == '3' || ep[1] == '6')) {
        int32_t e = (ep[1] - '1') * 8 + (ep[0] - 'a');
        int32_t pawnSquare = e + (p.side == WHITE ? -8 : 8);
        int32_t j = slotAt(p, pawnSquare);
        if (j >= 0 && p.kind[j] == PAWN && p.colour[j] != p.side && epNodeValid(p, j, occupancy(p))) p.epSlot = j;
    }
    *pos = p;
    return true;
}

// Writes ranks 8 down to 1 with digits for empty runs and upper case for WHITE, then the side, "-"
// for castling, the en-passant square from epSquareOf and fixed counters "0 1".
std::string fenOf(const Pos& p) {
    std::string s;
    for (int r = 7; r >= 0; r--) {
        int empty = 0;
        for (int f = 0; f < 8; f++) {
            int32_t i = slotAt(p, r * 8 + f);
            if (i < 0) {
                empty++;
                continue;
            }
            if (empty) s += static_cast<char>('0' + empty);
            empty = 0;
            char ch = "pnbrqk"[p.kind[i]];
            s += p.colour[i] == WHITE ? static_cast<char>(ch - 32) : ch;
        }
        if (empty) s += static_cast<char>('0' + empty);
        if (r) s += '/';
    }
    s += p.side == WHITE ? " w - " : " b - ";
    int32_t e = epSquareOf(p);
    s += e >= 0 ? squareName(e) : "-";
    s += " 0 1";
    return s;
}

void boardOf(const Pos& p, uint8_t board[64]) {
    // 6 marks an empty square; e.g. a WHITE rook becomes 7 + 3 = 10 and a black rook 5 - 3 = 2.
    std::memset(board, 6, 64);
    for (int32_t i = 0; i < p.n; i++) {
        if (p.square[i] < 0) continue;
        int32_t k = p.kind[i];
        // White pawn..queen 7..11, white king 12; black queen..pawn 1..5, black king 0.
        board[p.square[i]] = static_cast<uint8_t>(p.colour[i] == WHITE ? (k == KING ? 12 : 7 + k) : (k == KING ? 0 : 5 - k));
    }
}

// ---- values and encodings --------------------------------------------------------------------

int32_t parentValueOf(int32_t child) {
    // Negative codes pass through; a non-negative child value gains one ply at the parent, so a
    // loss at even d becomes a win at odd d + 1.
    if (child < 0) return child;
    return child + 1;
}

// A win of n moves maps to 127 - n (1 to 126) and a loss of n moves to n - 127 (-126 to -1), with
// 127 moves at -128 or -127; e.g. a win in 3 moves gives 124. Anything longer sets fits false and
// returns 127.
int8_t encode8(int32_t v, bool* fits) {
    *fits = true;
    if (v == VALUE_DRAW) return 0;
    if (v <= 0) return 127;  // checkmated, or no position
    int32_t n = movesOf(v);
    if (isWin(v)) {
        if (n <= 126) return static_cast<int8_t>(127 - n);
        if (n == 127) return -128;
    } else {
        n = v / 2;
        if (n <= 126) return static_cast<int8_t>(n - 127);
        if (n == 127) return -127;
    }
    *fits = false;
    return 127;
}

// Same scheme on 16 bits: a win of n moves is 32767 - n and a loss of n moves is n - 32767 in
// two's complement, e.g. a win in 1 gives 32766; more than 32766 moves, or a win of 0 moves, does
// not fit.
uint16_t encode16(int32_t v, bool* fits) {
    *fits = true;
    if (v == VALUE_DRAW) return 0;
    if (v < 0) return 0x7fff;
    int32_t n = isWin(v) ? movesOf(v) : v / 2;
    if (n > 32766 || (isWin(v) && n == 0)) {
        *fits = false;
        return 0x7fff;
    }
    return static_cast<uint16_t>(isWin(v) ? 32767 - n : -32767 + n);
}

// Inverse of encode8 in plies: positive c is a win of 127 - c moves, 2 * moves - 1 plies, and
// negative c a loss of 127 + c moves, twice that in plies; e.g. 124 gives 5 and -126 gives 2.
int32_t decode8(int8_t c) {
    if (c == 0) return VALUE_DRAW;
    if (c == 127) return VALUE_ILLEGAL;
    if (c == -128) return 2 * 127 - 1;
    if (c > 0) return 2 * (127 - c) - 1;
    if (c == -127) return 2 * 127;
    return 2 * (127 + c);
}

}  // namespace tbgen
