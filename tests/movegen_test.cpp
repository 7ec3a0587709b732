// Attack tables, attack tests, move generation and the staged move picker, checked against
// slow reference computations (ray walks on files and ranks) and the generation rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/bitboard.h"
#include "engine/history.h"
#include "tests/support/test_support.h"

namespace {

// ---- helpers -------------------------------------------------------------------------

int32_t sq(const char* name) { return (name[0] - 'a') + 16 * (name[1] - '1'); }

// Plain move code for a from and a to square, with no promotion.
Move mv(const char* from, const char* to) { return makeMoveCode(sq(from), sq(to)); }

// Under-promotion encodings: distance 1 rook, 2 bishop, 3 knight beyond the last rank.
Move promo(const char* from, const char* to, char piece) {
    // The piece letter picks how many ranks beyond the last one the target is pushed: 1 for a
    // rook, 2 for a bishop, any other letter 3.
    int32_t distance = piece == 'r' ? 1 : piece == 'b' ? 2 : 3;
    int32_t t = sq(to);
    // +1 when the target lies on the eighth rank (white), -1 otherwise (black).
    int32_t colour = rankOf(t) == 7 ? 1 : -1;
    // The pushed target is masked to a byte in the high half. e7 to e8 as a rook: 116 + 16 = 132,
    // 0x84; e2 to e1 as a knight: 4 - 48 = -44, which masked is 0xd4.
    return static_cast<Move>(sq(from) | (((t + 16 * distance * colour) & 0xff) << 8));
}

// Long algebraic text such as e7e8r, only for failure messages.
std::string moveName(Move m) {
    std::string s;
    int32_t from = moveFrom(m), to = moveTo(m);
    s += static_cast<char>('a' + fileOf(from));
    s += static_cast<char>('1' + rankOf(from));
    s += static_cast<char>('a' + fileOf(to));
    s += static_cast<char>('1' + rankOf(to));
    // Inverts promo: for 0x84 over e8 (116) the white branch gives (132 - 116) / 16 = 1, 'r'; for
    // 0xf4 over e1 (4) the black branch gives (4 + 256 - 244) / 16 = 1, 'r'.
    if (moveToByte(m) & 0x80) {
        int32_t h = moveToByte(m);
        int32_t real = moveTo(m);
        int32_t distance = rankOf(real) == 7 ? (h - real) / 16 : (real + 256 - h) / 16;
        s += "?rbn"[distance & 3];
    }
    return s;
}

std::string names(const std::vector<Move>& moves) {
    std::string s;
    for (Move m : moves) s += moveName(m) + " ";
    return s;
}

// Every Position shares mainBoard, so setting one position replaces what any other Position
// showed.
struct Position {
    TreeNode node;
    SearchBoard* board = &mainBoard;
    void set(const char* fen) { ASSERT_TRUE(setupFen(&node, board, fen)) << fen; }
    PieceRecord* at(const char* s) { return cellAt(board, sq(s)); }
    // The moves on the stack in push order.
    std::vector<Move> stack() const {
        // The stack runs from moves[0] up to writeCursor, oldest push first.
        return std::vector<Move>(&node.moves[0], static_cast<const Move*>(node.writeCursor));
    }
    void clearStack() { node.writeCursor = node.moves; }
    // Pulls moves until NO_MOVE; the 1000 cap ends the loop if the picker never runs out.
    std::vector<Move> drain() {
        std::vector<Move> out;
        for (;;) {
            Move m = 0;
            Move r = nextMove(&node, &m);
            // Checks that the move nextMove returns is also the one it stores through its pointer.
            EXPECT_EQ(r, m) << "nextMove stores the move it returns";
            if (r == NO_MOVE || out.size() > 1000) break;
            out.push_back(r);
        }
        return out;
    }
    // nextCapture returns moves one by one until NO_MOVE, and nothing but the tactical stage.
    std::vector<Move> captures() {
        std::vector<Move> out;
        for (Move m = nextCapture(&node); m != NO_MOVE; m = nextCapture(&node)) out.push_back(m);
        return out;
    }
    // Quiet moves of one piece, in push order.
    std::vector<Move> quietOf(const char* s) {
        // Pointing listCursor at one record makes generateMoves push that piece's moves; the stack
        // is emptied before and after so nothing else mixes in.
        clearStack();
        node.listCursor = at(s);
        generateMoves(&node);
        std::vector<Move> out = stack();
        clearStack();
        return out;
    }
    // Everything generateCaptures pushes for the side to move, in push order.
    std::vector<Move> tactical() {
        clearStack();
        generateCaptures(&node);
        std::vector<Move> out = stack();
        clearStack();
        return out;
    }
};

// Linear search; used for single membership checks only.
bool contains(const std::vector<Move>& v, Move m) { return std::find(v.begin(), v.end(), m) != v.end(); }

// Sorting by code lets two move sets be compared regardless of the order they came out in.
std::vector<Move> sorted(std::vector<Move> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- slow references --------------------------------------------------------------------

// Slider attacks by file and rank arithmetic on 0-63 indexes.
uint64_t refSlider(int32_t index, uint64_t occupied, bool rook) {
    // Works on 0-63 indexes, file index % 8 and rank index / 8; each ray includes the first
    // occupied square and stops there.
    static const int dirsRook[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    static const int dirsBishop[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};
    const int(*dirs)[2] = rook ? dirsRook : dirsBishop;
    uint64_t result = 0;
    for (int d = 0; d < 4; ++d) {
        // For a rook on a1 (index 0) with a3 (index 16) occupied, the north ray adds a2 and a3 and
        // stops.
        int f = index % 8 + dirs[d][0], r = index / 8 + dirs[d][1];
        while (f >= 0 && f < 8 && r >= 0 && r < 8) {
            uint64_t bit = uint64_t{1} << (r * 8 + f);
            result |= bit;
            if (occupied & bit) break;
            f += dirs[d][0];
            r += dirs[d][1];
        }
    }
    return result;
}

// steps must hold eight (file, rank) pairs; steps that leave the board are dropped.
uint64_t refLeaper(int32_t index, const int (*steps)[2]) {
    uint64_t result = 0;
    for (int i = 0; i < 8; ++i) {
        int f = index % 8 + steps[i][0], r = index / 8 + steps[i][1];
        if (f >= 0 && f < 8 && r >= 0 && r < 8) result |= uint64_t{1} << (r * 8 + f);
    }
    return result;
}

const int KNIGHT_D[8][2] = {{1, 2}, {2, 1}, {-1, 2}, {-2, 1}, {1, -2}, {2, -1}, {-1, -2}, {-2, -1}};
const int KING_D[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {-1, 1}, {1, -1}};

// Whether the piece on `from` attacks `to` on the board's cells (ray walk on 0x88 squares).
bool refAttacks(const SearchBoard* b, int32_t from, int32_t to) {
    // Works on 0x88 squares, the layout the engine's cells use.
    const PieceRecord* p = cellAt(b, from);
    int32_t df = fileOf(to) - fileOf(from), dr = rankOf(to) - rankOf(from);
    int32_t adf = std::abs(df), adr = std::abs(dr);
    if (adf == 0 && adr == 0) return false;
    auto clearLine = [&](bool straight, bool diagonal) {
        if (!((straight && (adf == 0 || adr == 0)) || (diagonal && adf == adr))) return false;
        // 16 per rank and 1 per file: e1 to h4 (df 3, dr 3) steps by 17 through f2 and g3.
        int32_t step = (dr > 0 ? 16 : dr < 0 ? -16 : 0) + (df > 0 ? 1 : df < 0 ? -1 : 0);
        for (int32_t s = from + step; s != to; s += step)
            if (cellAt(b, s) != &b->emptyRecord) return false;
        return true;
    };
    switch (p->type) {
        // dr must equal the piece's colour, so +1 is white attacking upward and -1 black attacking
        // downward.
        case PAWN: return adf == 1 && dr == p->colour;
        case KNIGHT: return (adf == 1 && adr == 2) || (adf == 2 && adr == 1);
        case BISHOP: return clearLine(false, true);
        case ROOK: return clearLine(true, false);
        case QUEEN: return clearLine(true, true);
        case KING: return adf <= 1 && adr <= 1;
        default: return false;
    }
}

bool refSquareAttackedBy(const SearchBoard* b, int32_t target, int32_t colour) {
    // Scans all 128 0x88 slots and skips those off the board.
    for (int32_t s = 0; s < 128; ++s)
        if (onBoard(s) && cellAt(b, s)->colour == colour && refAttacks(b, s, target)) return true;
    return false;
}

// Every pseudo-legal move of the side to move: captures (en passant only when flagged),
// pushes, all four promotions, castling through unattacked squares.
std::vector<Move> referenceMoves(const TreeNode* n) {
    // Sorted equality with this list is what the picker tests check, so order does not matter
    // here.
    const SearchBoard* b = n->pg;
    const PieceRecord* empty = &b->emptyRecord;
    std::vector<Move> out;
    int32_t side = n->side;
    // A pawn move onto the first or last rank also gets the three under-promotions, coded as in
    // promo with side as the colour.
    auto addPawn = [&](int32_t from, int32_t to) {
        out.push_back(makeMoveCode(from, to));
        if (rankOf(to) == 0 || rankOf(to) == 7)
            for (int d = 1; d <= 3; ++d)
                out.push_back(static_cast<Move>(from | (((to + 16 * d * side) & 0xff) << 8)));
    };
    for (int32_t s = 0; s < 128; ++s) {
        if (!onBoard(s)) continue;
        const PieceRecord* p = cellAt(b, s);
        if (p->colour != side) continue;
        if (p->type == PAWN) {
            int32_t ahead = s + 16 * side;
            if (onBoard(ahead) && cellAt(b, ahead) == empty) {
                addPawn(s, ahead);
                int32_t startRank = side > 0 ? 1 : 6;
                // The double step is only tried after the single step's square was found empty.
                if (rankOf(s) == startRank && cellAt(b, ahead + 16 * side) == empty)
                    out.push_back(makeMoveCode(s, ahead + 16 * side));
            }
            for (int32_t df : {-1, 1}) {
                int32_t to = ahead + df;
                if (!onBoard(to)) continue;
                if (cellAt(b, to)->colour == -side) addPawn(s, to);
                else if ((n->searchFlags & EP_SQUARE_SET) && to == n->epSquare) out.push_back(makeMoveCode(s, to));
            }
            continue;
        }
        // Every non-own square the piece attacks, so captures and quiet moves come from the same
        // walk.
        for (int32_t to = 0; to < 128; ++to) {
            if (!onBoard(to) || cellAt(b, to)->colour == side) continue;
            if (refAttacks(b, s, to)) out.push_back(makeMoveCode(s, to));
        }
        if (p->type == KING) {
            int32_t ks = side > 0 ? WHITE_KINGSIDE : BLACK_KINGSIDE;
            int32_t qs = side > 0 ? WHITE_QUEENSIDE : BLACK_QUEENSIDE;
            auto rookOf = [&](int32_t x) { return cellAt(b, x)->type == ROOK && cellAt(b, x)->colour == side; };
            // The king's square and the square it crosses must not be attacked; the landing square
            // is not checked here.
            if ((n->status & ks) && cellAt(b, s + 1) == empty && cellAt(b, s + 2) == empty && rookOf(s + 3) &&
                !refSquareAttackedBy(b, s, -side) && !refSquareAttackedBy(b, s + 1, -side))
                out.push_back(makeMoveCode(s, s + 2));
            // Queenside also needs the b-file square empty, three away from the king, while only
            // the king's square and the next one are checked for attacks.
            if ((n->status & qs) && cellAt(b, s - 1) == empty && cellAt(b, s - 2) == empty &&
                cellAt(b, s - 3) == empty && rookOf(s - 4) && !refSquareAttackedBy(b, s, -side) &&
                !refSquareAttackedBy(b, s - 1, -side))
                out.push_back(makeMoveCode(s, s - 2));
        }
    }
    return out;
}

// Tactical moves: captures, en passant, pawn pushes to the last two ranks (queen form only).
bool isTactical(const TreeNode* n, Move m) {
    const SearchBoard* b = n->pg;
    int32_t from = moveFrom(m), to = moveTo(m);
    // The high bit of the to-byte marks under-promotions, which count as quiet.
    if (moveToByte(m) & 0x80) return false;  // under-promotions are quiet
    if (cellAt(b, to)->colour == -n->side) return true;
    const PieceRecord* p = cellAt(b, from);
    if (p->type != PAWN) return false;
    // Captures were handled above, so a pawn changing file onto a square not holding an enemy can
    // only be en passant.
    if (fileOf(from) != fileOf(to)) return true;  // en passant
    // Pushes to relative ranks 6 and 7, the last two, are tactical: e6 to e7 for white has rankOf
    // 6.
    int32_t relRank = n->side > 0 ? rankOf(to) : 7 - rankOf(to);
    return relRank >= 6;
}

// Reads the two data files, skipping blank lines and lines starting with '#'.
std::vector<std::string> loadFens() {
    std::vector<std::string> fens;
    for (const char* file : {"perft-standard.txt", "wac-001-030.epd"}) {
        std::ifstream in(testDataPath(file));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            // Board, side, castling and en-passant fields.
            std::string fen;
            size_t pos = 0;
            // Keeps the first four space-separated fields and drops move counts and EPD
            // operations, so both file formats give set-up text of the same shape.
            for (int field = 0; field < 4; ++field) {
                size_t end = line.find(' ', pos);
                fen += line.substr(pos, end - pos) + (field < 3 ? " " : "");
                pos = end + 1;
            }
            fens.push_back(fen);
        }
    }
    return fens;
}

// A random position: both kings, then up to `extra` pieces, pawns never on the first or last
// rank; kings sometimes on e1/e8 with rooks in the corners, so castling rights come into play.
std::string randomFen(std::mt19937_64& rng, int extra) {
    char cells[64];
    std::fill(cells, cells + 64, '.');
    // Draws random squares until one lies in the rank range and is free.
    auto freeSquare = [&](int lowRank, int highRank) {
        for (;;) {
            int i = static_cast<int>(rng() % 64);
            if (i / 8 >= lowRank && i / 8 <= highRank && cells[i] == '.') return i;
        }
    };
    // In one of three positions the kings go to e1 and e8 and each corner rook appears with
    // probability three in four.
    bool castle = rng() % 3 == 0;
    if (castle) {
        cells[4] = 'K';
        cells[60] = 'k';
        // Castling is still written as KQkq when a rook is missing, which exercises rights without
        // the rook.
        for (int i : {0, 7}) if (rng() % 4) cells[i] = 'R';
        for (int i : {56, 63}) if (rng() % 4) cells[i] = 'r';
    } else {
        cells[freeSquare(0, 7)] = 'K';
        cells[freeSquare(0, 7)] = 'k';
    }
    // At most the pieces of one set per colour, so that set-up always accepts the text.
    const std::string letters = "QRBNPPPqrbnppp";
    // letters repeats P and p, so pawns are three times as likely to be drawn as any single other
    // piece.
    const std::string kinds = "QRBNPqrbnp";
    const int limits[] = {1, 2, 2, 2, 8, 1, 2, 2, 2, 8};
    // The corner rooks already placed count toward the two allowed per colour.
    int used[10] = {};
    for (int i = 0; i < 64; ++i)
        if (cells[i] == 'R') ++used[1];
        else if (cells[i] == 'r') ++used[6];
    // Between 0 and extra draws; draws past a kind's limit are skipped, so positions often hold
    // fewer pieces.
    int count = static_cast<int>(rng() % (extra + 1));
    for (int i = 0; i < count; ++i) {
        char c = letters[rng() % letters.size()];
        size_t k = kinds.find(c);
        if (used[k] >= limits[k]) continue;
        ++used[k];
        // Pawns only go on ranks 2 to 7, indexes 1 to 6.
        int s = (c == 'P' || c == 'p') ? freeSquare(1, 6) : freeSquare(0, 7);
        cells[s] = c;
    }
    std::string fen;
    // FEN lists rank 8 first and writes each run of empty cells as a digit.
    for (int r = 7; r >= 0; --r) {
        int gap = 0;
        for (int f = 0; f < 8; ++f) {
            char c = cells[r * 8 + f];
            if (c == '.') {
                ++gap;
                continue;
            }
            if (gap) fen += static_cast<char>('0' + gap);
            gap = 0;
            fen += c;
        }
        if (gap) fen += static_cast<char>('0' + gap);
        if (r) fen += '/';
    }
    fen += rng() % 2 ? " w" : " b";
    fen += castle ? " KQkq -" : " - -";
    return fen;
}

// ---- tables ------------------------------------------------------------------------------

TEST(Tables, MagicLookupsMatchRayWalksForRandomOccupancies) {
    // Seeded so failures repeat.
    initCoreOnce();
    std::mt19937_64 rng(12345);
    for (int32_t k = 0; k < 64; ++k) {
        for (int i = 0; i < 600; ++i) {
            // Sparse and dense boards alike.
            uint64_t occ = rng();
            // Plain random words fill about half the squares; ANDing with one or two more words
            // thins them to about a quarter or an eighth.
            if (i % 3 == 0) occ &= rng();
            if (i % 3 == 1) occ &= rng() & rng();
            ASSERT_EQ(rookAttacks(k, occ), refSlider(k, occ, true)) << k << " " << occ;
            ASSERT_EQ(bishopAttacks(k, occ), refSlider(k, occ, false)) << k << " " << occ;
            ASSERT_EQ(queenAttacks(k, occ), refSlider(k, occ, true) | refSlider(k, occ, false));
        }
        // The empty and the full board are the extreme cases of the blocker sets.
        EXPECT_EQ(rookAttacks(k, 0), refSlider(k, 0, true));
        EXPECT_EQ(rookAttacks(k, ~uint64_t{0}), refSlider(k, ~uint64_t{0}, true));
        EXPECT_EQ(bishopAttacks(k, ~uint64_t{0}), refSlider(k, ~uint64_t{0}, false));
    }
}

TEST(Tables, EveryMaskSubsetOfCornerAndCentreSquares) {
    initCoreOnce();
    // The four corners, two centre squares and b2 (index 9).
    for (int32_t k : {0, 7, 27, 36, 56, 63, 9}) {
        for (const SliderMagic* m : {&rookMagics[k], &bishopMagics[k]}) {
            bool rook = m == &rookMagics[k];
            uint64_t sub = 0;
            do {
                ASSERT_EQ(rook ? rookAttacks(k, sub) : bishopAttacks(k, sub), refSlider(k, sub, rook));
                // Standard subset walk: with mask 0b101 it goes 0, 1, 4, 5 and back to 0, which
                // ends the loop, so every one of the 2^bits subsets is checked once.
                sub = (sub - m->mask) & m->mask;
            } while (sub);
        }
    }
}

TEST(Tables, BitCountsAndOffsetsFollowTheLayout) {
    initCoreOnce();
    int32_t rookOffset = 0, bishopOffset = 0;
    for (int32_t k = 0; k < 64; ++k) {
        // Rook bits are 12 in a corner, 11 on an edge and 10 inside; for a1 (0) both edges apply,
        // giving 12.
        int f = k % 8, r = k / 8;
        bool fileEdge = f == 0 || f == 7, rankEdge = r == 0 || r == 7;
        int rookBits = fileEdge && rankEdge ? 12 : fileEdge || rankEdge ? 11 : 10;
        // For d4 (index 27), f = r = 3 gives |6 - 7| = 1, the centre ring, and so 9 bishop bits.
        int ring = std::max(std::abs(2 * f - 7), std::abs(2 * r - 7));  // 1 centre, 3, 5, 7 edge
        int bishopBits = (fileEdge && rankEdge) ? 6 : ring == 1 ? 9 : ring == 3 ? 7 : 5;
        EXPECT_EQ(rookMagics[k].bits, rookBits) << k;
        EXPECT_EQ(bishopMagics[k].bits, bishopBits) << k;
        EXPECT_EQ(__builtin_popcountll(rookMagics[k].mask), rookBits);
        EXPECT_EQ(__builtin_popcountll(bishopMagics[k].mask), bishopBits);
        // Masks: the rays without their last square.
        uint64_t edges = 0;
        if (f != 0) edges |= 0x0101010101010101ULL;
        if (f != 7) edges |= 0x8080808080808080ULL;
        if (r != 0) edges |= 0xffULL;
        if (r != 7) edges |= 0xff00000000000000ULL;
        uint64_t rookEdges = 0;
        // Collects the far ends of the rook's file and rank, which the rook mask leaves out.
        for (int i = 0; i < 64; ++i) {
            bool sameFile = i % 8 == f, sameRank = i / 8 == r;
            bool last = (sameFile && (i / 8 == 0 || i / 8 == 7)) || (sameRank && (i % 8 == 0 || i % 8 == 7));
            if (last) rookEdges |= uint64_t{1} << i;
        }
        EXPECT_EQ(rookMagics[k].mask, refSlider(k, 0, true) & ~rookEdges) << k;
        EXPECT_EQ(bishopMagics[k].mask, refSlider(k, 0, false) & ~(0xff818181818181ffULL)) << k;
        // Each square's block starts where the previous one ended: a1 at 0, b1 at 4096 for rooks.
        EXPECT_EQ(rookMagics[k].offset, rookOffset);
        EXPECT_EQ(bishopMagics[k].offset, bishopOffset);
        rookOffset += 1 << rookBits;
        bishopOffset += 1 << bishopBits;
    }
    // The sums of all blocks must fill each attack table exactly.
    EXPECT_EQ(rookOffset, ROOK_ATTS_SIZE);
    EXPECT_EQ(bishopOffset, BISHOP_ATTS_SIZE);
}

TEST(Tables, LeapersRaysAndSquareMasks) {
    initCoreOnce();
    static const int rayDirs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {-1, 1}, {1, -1}};
    for (int32_t k = 0; k < 64; ++k) {
        EXPECT_EQ(knightAttacks[k], refLeaper(k, KNIGHT_D)) << k;
        EXPECT_EQ(kingAttacks[k], refLeaper(k, KING_D)) << k;
        for (int d = 0; d < 8; ++d) {
            uint64_t ray = 0;
            // Each ray starts one step from the square and runs to the edge, so the square itself
            // is never in its rays.
            for (int f = k % 8 + rayDirs[d][0], r = k / 8 + rayDirs[d][1]; f >= 0 && f < 8 && r >= 0 && r < 8;
                 f += rayDirs[d][0], r += rayDirs[d][1])
                ray |= uint64_t{1} << (r * 8 + f);
            EXPECT_EQ(rays[d][k], ray) << "dir " << d << " square " << k;
        }
        int32_t s88 = squareOf64[k];
        // 0x88 keeps the rank in the high nibble: index 27 (d4) maps to 3 * 16 + 3 = 51.
        EXPECT_EQ(s88, (k / 8) * 16 + k % 8);
        EXPECT_EQ(indexOf88[s88], k);
        EXPECT_EQ(squareBit[s88], uint64_t{1} << k);
        EXPECT_EQ(squareClear[s88], ~(uint64_t{1} << k));
    }
    for (int32_t i = 0; i < 120; ++i) {
        if (onBoard(i)) continue;
        // Off-board slots have no bit and clear nothing, so masking with them leaves an occupancy
        // unchanged.
        EXPECT_EQ(squareBit[i], 0u) << i;
        EXPECT_EQ(squareClear[i], ~uint64_t{0}) << i;
        EXPECT_EQ(indexOf88[i], -1);
    }
}

// attackClass and lineDirection against the geometry of every pair of squares.
TEST(Tables, AttackClassAndLineDirectionByDifference) {
    // 0x88 differences run from -0x77 to +0x77, so adding 0x77 gives indexes 0 to 238.
    int expectedClass[239] = {};
    int expectedDir[239];
    std::fill(expectedDir, expectedDir + 239, -1);
    for (int32_t from = 0; from < 128; ++from) {
        for (int32_t to = 0; to < 128; ++to) {
            if (!onBoard(from) || !onBoard(to) || from == to) continue;
            int df = fileOf(to) - fileOf(from), dr = rankOf(to) - rankOf(from);
            int adf = std::abs(df), adr = std::abs(dr);
            int cls = 0, dir = -1;
            // Bits: 1 king step, 2 any line, 4 straight, 8 diagonal, 16 knight jump, 32 one
            // diagonal step up, 64 one diagonal step down.
            if (adf <= 1 && adr <= 1) cls |= 1;
            bool straight = df == 0 || dr == 0, diagonal = adf == adr;
            if (straight || diagonal) cls |= 2;
            if (straight) cls |= 4;
            if (diagonal) cls |= 8;
            if ((adf == 1 && adr == 2) || (adf == 2 && adr == 1)) cls |= 16;
            if (dr == 1 && adf == 1) cls |= 32;
            if (dr == -1 && adf == 1) cls |= 64;
            if (dr == 0) dir = df > 0 ? DIR_E : DIR_W;
            else if (df == 0) dir = dr > 0 ? DIR_N : DIR_S;
            else if (df == dr) dir = df > 0 ? DIR_NE : DIR_SW;
            else if (df == -dr) dir = dr > 0 ? DIR_NW : DIR_SE;
            expectedClass[to - from + 0x77] = cls;
            expectedDir[to - from + 0x77] = dir;
        }
    }
    for (int i = 0; i < 239; ++i) {
        EXPECT_EQ(attackClass[i], expectedClass[i]) << "difference " << i - 0x77;
        // Differences on no line may hold any value outside the eight directions.
        if (expectedDir[i] >= 0) EXPECT_EQ(lineDirection[i], expectedDir[i]) << "difference " << i - 0x77;
        else EXPECT_TRUE(lineDirection[i] < 0 || lineDirection[i] > 7) << "difference " << i - 0x77;
    }
    for (int d = 0; d < 8; ++d) EXPECT_EQ(d ^ 1, d % 2 ? d - 1 : d + 1);  // opposite directions pair up
}

// ---- attack tests ---------------------------------------------------------------------------

TEST(Attacks, PawnBeforeQueen) {
    Position p;
    // The pawn d3 and the queen a4 (through b4) both attack the black rook on c4.
    p.set("4k3/8/8/8/Q1r5/3P4/8/4K3 w - -");
    // findAttacker answers with the first attacker in list order, and here the pawn comes before
    // the queen.
    EXPECT_EQ(findAttacker(sq("c4"), &mainBoard.white, p.node.occupied), sq("d3"));
    p.set("4k3/8/8/8/Q1r5/8/8/4K3 w - -");
    EXPECT_EQ(findAttacker(sq("c4"), &mainBoard.white, p.node.occupied), sq("a4"));
}

TEST(Attacks, ListOrderDecidesBetweenSeveralAttackers) {
    Position p;
    // d4 is attacked by the knight b3, the bishop a1, the rook d1, the queen h4 and the king e3.
    p.set("7k/8/8/8/3r3Q/1N2K3/8/B2R4 w - -");
    const char* order[] = {"b3", "a1", "d1", "h4", "e3"};
    uint64_t occ = p.node.occupied;
    for (const char* s : order) {
        // Removing each answer from the doubly linked list exposes the next attacker, showing that
        // the list and not the piece type decides.
        EXPECT_EQ(findAttacker(sq("d4"), &mainBoard.white, occ), sq(s));
        // Unlink the attacker: the next one in list order answers.
        PieceRecord* rec = p.at(s);
        // Only next and prev links change; the board cells still show the piece, yet it no longer
        // answers.
        rec->prev->next = rec->next;
        rec->next->prev = rec->prev;
    }
    EXPECT_EQ(findAttacker(sq("d4"), &mainBoard.white, occ), NO_SQUARE);
}

TEST(Attacks, LinesOpenAndCloseWithTheOccupancyGiven) {
    Position p;
    p.set("4k3/8/8/8/8/8/4P3/R3K2r w - -");
    // The black rook h1 attacks g1 and f1, and e1 through them; d1 only without the king.
    EXPECT_EQ(findAttacker(sq("g1"), &mainBoard.black, p.node.occupied), sq("h1"));
    // The rook reaches e1 with f1 and g1 empty.
    EXPECT_EQ(findAttacker(sq("e1"), &mainBoard.black, p.node.occupied), sq("h1"));
    EXPECT_EQ(findAttacker(sq("d1"), &mainBoard.black, p.node.occupied), NO_SQUARE);
    // Clearing e1 in the occupancy opens the line to d1 without touching the board.
    uint64_t withoutKing = p.node.occupied & squareClear[sq("e1")];
    EXPECT_EQ(findAttacker(sq("d1"), &mainBoard.black, withoutKing), sq("h1"));
    // isAttacked asks the opponent of the side to move; 0 stands for the node's occupancy.
    EXPECT_TRUE(isAttacked(&p.node, sq("e1"), 0));
    EXPECT_FALSE(isAttacked(&p.node, sq("d1"), 0));
    EXPECT_TRUE(isAttacked(&p.node, sq("d1"), withoutKing));
    // A pawn attacks diagonally forward only.
    EXPECT_EQ(findAttacker(sq("d3"), &mainBoard.white, p.node.occupied), sq("e2"));
    EXPECT_EQ(findAttacker(sq("e3"), &mainBoard.white, p.node.occupied), NO_SQUARE);
    EXPECT_EQ(findAttacker(sq("d1"), &mainBoard.white, p.node.occupied), sq("a1"));
}

TEST(Attacks, SquaresOffTheBoardHaveNoAttacker) {
    Position p;
    p.set("8/8/8/8/8/8/8/8 w - -");  // no kings at all
    // With no kings the king record's square is NO_SQUARE, and isAttacked on it must be false
    // instead of reading outside the tables.
    EXPECT_EQ(mainBoard.kingOf[2]->square, NO_SQUARE);
    EXPECT_FALSE(isAttacked(&p.node, mainBoard.kingOf[2]->square, 0));
    p.set("q7/8/8/8/8/8/8/r6K w - -");
    // Negative, off-board and very large values all answer NO_SQUARE.
    for (int32_t s : {NO_SQUARE, -1, -0x77, 0x08, 0x78, 0x7f, 0x80, 0x100, 1000, -100000})
        EXPECT_EQ(findAttacker(s, &mainBoard.black, p.node.occupied), NO_SQUARE) << s;
    // A captured piece keeps its square + 8: never attacked.
    EXPECT_EQ(findAttacker(sq("h1") + 8, &mainBoard.black, p.node.occupied), NO_SQUARE);
    EXPECT_EQ(findAttacker(sq("h1"), &mainBoard.black, p.node.occupied), sq("a1"));
}

// findAttacker against a ray-walk reference on random positions, every square, both lists.
TEST(Attacks, FirstAttackerMatchesReferenceOnRandomPositions) {
    Position p;
    std::mt19937_64 rng(777);
    for (int game = 0; game < 300; ++game) {
        std::string fen = randomFen(rng, 24);
        p.set(fen.c_str());
        for (const SideRecord* list : {&mainBoard.white, &mainBoard.black}) {
            for (int32_t s = 0; s < 128; ++s) {
                if (!onBoard(s)) continue;
                int32_t expected = NO_SQUARE;
                // The reference walks the list from head.next to the empty record and takes the
                // first record that attacks the square, which is what findAttacker must match.
                for (const PieceRecord* r = list->head.next; r != &mainBoard.emptyRecord; r = r->next)
                    if (refAttacks(p.board, r->square, s)) {
                        expected = r->square;
                        break;
                    }
                ASSERT_EQ(findAttacker(s, list, p.node.occupied), expected) << fen << " square " << s;
            }
        }
    }
}

// ---- findThreat ---------------------------------------------------------------------------

TEST(Threats, KnightWinsTheQueenNotAnEqualPiece) {
    Position p;
    p.set("4k3/8/8/3q4/8/8/8/4K1N1 w - -");
    // A knight on f4 attacks the queen on d5; from f3 it does not reach d5.
    EXPECT_EQ(findThreat(sq("f4"), p.at("g1"), p.node.occupied, 6), sq("d5"));
    EXPECT_EQ(findThreat(sq("f3"), p.at("g1"), p.node.occupied, 6), NO_SQUARE);
    // Only a knight attacked: nothing with limit 6; with limit 7 when it is undefended.
    p.set("4k3/8/8/3n4/8/8/8/4K1N1 w - -");
    EXPECT_EQ(findThreat(sq("f4"), p.at("g1"), p.node.occupied, 6), NO_SQUARE);
    // Limit 7 also counts an equal piece, but only when nothing defends it.
    EXPECT_EQ(findThreat(sq("f4"), p.at("g1"), p.node.occupied, 7), sq("d5"));
    p.set("4k3/8/4p3/3n4/8/8/8/4K1N1 w - -");  // the e6 pawn defends d5
    EXPECT_EQ(findThreat(sq("f4"), p.at("g1"), p.node.occupied, 7), NO_SQUARE);
    // Pawns are never targets of a piece.
    p.set("4k3/8/8/3p4/8/8/8/4K1N1 w - -");
    EXPECT_EQ(findThreat(sq("f4"), p.at("g1"), p.node.occupied, 7), NO_SQUARE);
}

TEST(Threats, KingFirstThenQueenThenRooks) {
    Position p;
    // A white rook on d4 would attack the black king on d8 and the queen on a4.
    p.set("3k4/8/8/8/q7/8/8/3RK3 w - -");
    // The king on d8 is found before the queen on a4, with both limits.
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied, 6), sq("d8"));
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied, 11), sq("d8"));
    // With the d-file closed only the queen is left; limit 11 asks for the king alone.
    p.set("3k4/3p4/8/8/q7/8/8/3RK3 w - -");
    // With d7 blocking, the queen on a4 is all that is left for limit 6.
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied, 6), sq("a4"));
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied, 11), NO_SQUARE);
    // A rook against a rook: never with limit 6, with limit 7 when undefended.
    p.set("3k4/3p4/8/8/r7/8/8/3RK3 w - -");
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied, 6), NO_SQUARE);
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied, 7), sq("a4"));
    // Defended from a8; the defence is read through the occupancy given.
    p.set("r2k4/3p4/8/8/r7/8/8/3RK3 w - -");
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied, 7), NO_SQUARE);
    // Adding a6 to the occupancy blocks the defence from a8, turning the defended rook into a
    // target.
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied | squareBit[sq("a6")], 7), sq("a4"));
}

TEST(Threats, PawnTargetsAndPromotionSquare) {
    Position p;
    // White pawn on e4: knight d5 and rook f5: the rook (lower code) wins, either side.
    p.set("4k3/8/8/3n1r2/8/8/4P3/4K3 w - -");
    // Both knight and rook are attacked by the pawn; for white the lower code decides.
    EXPECT_EQ(findThreat(sq("e4"), p.at("e2"), p.node.occupied, 6), sq("f5"));
    p.set("4k3/8/8/3r1n2/8/8/4P3/4K3 w - -");
    EXPECT_EQ(findThreat(sq("e4"), p.at("e2"), p.node.occupied, 6), sq("d5"));
    // A pawn is no target; limit 11 wants the king only.
    p.set("4k3/8/8/3p1n2/8/8/4P3/4K3 w - -");
    EXPECT_EQ(findThreat(sq("e4"), p.at("e2"), p.node.occupied, 6), sq("f5"));
    EXPECT_EQ(findThreat(sq("e4"), p.at("e2"), p.node.occupied, 11), NO_SQUARE);
    p.set("8/8/8/3n1k2/8/8/4P3/4K3 w - -");
    EXPECT_EQ(findThreat(sq("e4"), p.at("e2"), p.node.occupied, 11), sq("f5"));
    // Black pawn on e5 between two white knights d4, f4: a tie goes to square - 15 (f4).
    p.set("4k3/4p3/8/8/3N1N2/8/8/4K3 b - -");
    // Equal knights: the tie goes to the square 15 below the pawn's target, f4 for e5.
    EXPECT_EQ(findThreat(sq("e5"), p.at("e7"), p.node.occupied, 6), sq("f4"));
    // For black the higher code wins: rook d4 (10) over knight f4 (8).
    p.set("4k3/4p3/8/8/3R1N2/8/8/4K3 b - -");
    EXPECT_EQ(findThreat(sq("e5"), p.at("e7"), p.node.occupied, 6), sq("d4"));
    // Seventh rank and nothing to take: the promotion square when it is empty.
    p.set("k7/4P3/8/8/8/8/8/4K3 w - -");
    // Nothing to take from e7, and e8 is empty: the promotion square itself is returned.
    EXPECT_EQ(findThreat(sq("e7"), p.at("e7"), p.node.occupied, 6), sq("e8"));
    p.set("k3n3/4P3/8/8/8/8/8/4K3 w - -");
    // A piece on e8 blocks the promotion, and there is nothing to capture.
    EXPECT_EQ(findThreat(sq("e7"), p.at("e7"), p.node.occupied, 6), NO_SQUARE);
    p.set("4k3/8/8/8/8/8/4p3/K7 b - -");
    EXPECT_EQ(findThreat(sq("e2"), p.at("e2"), p.node.occupied, 6), sq("e1"));
    // A pawn arriving on the last rank is judged as a queen: from e8 it sees the king on h8.
    p.set("7k/4P3/8/8/8/8/8/4K3 w - -");
    // Judged as a queen on e8 the pawn sees along the rank to h8.
    EXPECT_EQ(findThreat(sq("e8"), p.at("e7"), p.node.occupied, 6), sq("h8"));
    // The rook a8 is worth less than a queen: counted only with limit 7, when undefended.
    p.set("r7/4P3/8/8/8/8/8/4K2k w - -");
    EXPECT_EQ(findThreat(sq("e8"), p.at("e7"), p.node.occupied, 6), NO_SQUARE);
    EXPECT_EQ(findThreat(sq("e8"), p.at("e7"), p.node.occupied, 7), sq("a8"));
    p.set("4k3/8/8/8/8/8/1p5K/R7 b - -");
    // A black pawn reaching b1 sees the rook on a1, counted only with limit 7.
    EXPECT_EQ(findThreat(sq("b1"), p.at("b2"), p.node.occupied, 6), NO_SQUARE);
    EXPECT_EQ(findThreat(sq("b1"), p.at("b2"), p.node.occupied, 7), sq("a1"));
}

TEST(Threats, EnemyWithoutKingOrPieces) {
    Position p;
    p.set("8/8/8/3q4/8/8/8/4K1N1 w - -");  // no black king
    // No black king does not stop the search for other pieces.
    EXPECT_EQ(findThreat(sq("f4"), p.at("g1"), p.node.occupied, 6), sq("d5"));
    p.set("8/8/8/8/8/8/8/4K1N1 w - -");  // black has nothing
    EXPECT_EQ(findThreat(sq("f4"), p.at("g1"), p.node.occupied, 7), NO_SQUARE);
    EXPECT_EQ(findThreat(NO_SQUARE, p.at("g1"), p.node.occupied, 7), NO_SQUARE);
    EXPECT_EQ(findThreat(sq("f4"), &mainBoard.emptyRecord, p.node.occupied, 7), NO_SQUARE);
    // A captured king (unlinked, square + 8) is skipped: the walk starts from the list's end.
    p.set("3k4/8/8/8/q7/8/8/3RK3 w - -");
    PieceRecord* king = mainBoard.kingOf[0];
    // Only the forward link is cut and the square moved off the board, as a captured king would be
    // left.
    king->prev->next = king->next;
    king->square += 8;
    EXPECT_EQ(findThreat(sq("d4"), p.at("d1"), p.node.occupied, 6), sq("a4"));
}

// ---- generation edge cases ------------------------------------------------------------------

TEST(Generation, PawnPushesToTheLastTwoRanksAreTactical) {
    Position p;
    p.set("k7/8/4P3/8/8/8/8/4K3 w - -");
    // The push to the seventh rank is tactical and not offered again among the quiet moves.
    EXPECT_TRUE(contains(p.tactical(), mv("e6", "e7")));
    EXPECT_TRUE(p.quietOf("e6").empty());
    p.set("k7/4P3/8/8/8/8/8/4K3 w - -");
    // The plain code e7e8 stands for the queen promotion.
    EXPECT_EQ(p.tactical(), (std::vector<Move>{mv("e7", "e8")}));  // the queen promotion, plain square
    EXPECT_EQ(p.quietOf("e7"),
              (std::vector<Move>{promo("e7", "e8", 'r'), promo("e7", "e8", 'b'), promo("e7", "e8", 'n')}));
    // e8 is 0x74, so the rook form is 0x74 + 0x10 and the knight form 0x74 + 0x30.
    EXPECT_EQ(moveToByte(promo("e7", "e8", 'r')), 0x84);
    EXPECT_EQ(moveToByte(promo("e7", "e8", 'n')), 0xa4);
    // Black mirrors: e3 pushes in the capture stage, e2 promotes.
    p.set("4k3/8/8/8/8/4p3/8/K7 b - -");
    EXPECT_TRUE(contains(p.tactical(), mv("e3", "e2")));
    EXPECT_TRUE(p.quietOf("e3").empty());
    p.set("4k3/8/8/8/8/8/4p3/K7 b - -");
    EXPECT_TRUE(contains(p.tactical(), mv("e2", "e1")));
    EXPECT_EQ(p.quietOf("e2"),
              (std::vector<Move>{promo("e2", "e1", 'r'), promo("e2", "e1", 'b'), promo("e2", "e1", 'n')}));
    // For black the pushed square falls below the board and wraps within the byte: 4 - 16 is 0xf4,
    // 4 - 48 is 0xd4.
    EXPECT_EQ(moveToByte(promo("e2", "e1", 'r')), 0xf4);
    EXPECT_EQ(moveToByte(promo("e2", "e1", 'n')), 0xd4);
    // moveTo still gives e1 for the wrapped byte.
    EXPECT_EQ(moveTo(promo("e2", "e1", 'n')), sq("e1"));
}

TEST(Generation, UnderPromotionCapturesFollowThePushes) {
    Position p;
    p.set("3r1n2/4P3/8/8/8/8/8/K6k w - -");
    // The push first, then the capture on square + 15 (d8), then + 17 (f8).
    EXPECT_EQ(p.tactical(), (std::vector<Move>{mv("e7", "e8"), mv("e7", "d8"), mv("e7", "f8")}));
    EXPECT_EQ(p.quietOf("e7"),
              (std::vector<Move>{promo("e7", "e8", 'r'), promo("e7", "e8", 'b'), promo("e7", "e8", 'n'),
                                 promo("e7", "d8", 'r'), promo("e7", "d8", 'b'), promo("e7", "d8", 'n'),
                                 promo("e7", "f8", 'r'), promo("e7", "f8", 'b'), promo("e7", "f8", 'n')}));
    // Blocked straight ahead: the capturing under-promotions remain.
    p.set("3rkn2/4P3/8/8/8/8/8/K7 w - -");
    // With e8 occupied only the two capturing groups remain, in the same d8-then-f8 order.
    EXPECT_EQ(p.quietOf("e7"),
              (std::vector<Move>{promo("e7", "d8", 'r'), promo("e7", "d8", 'b'), promo("e7", "d8", 'n'),
                                 promo("e7", "f8", 'r'), promo("e7", "f8", 'b'), promo("e7", "f8", 'n')}));
    // Black: onto square - 15 first, then square - 17.
    p.set("k7/8/8/8/8/8/3p4/2R1N2K b - -");
    // From d2 (19): d1 push, then e1 (19 - 15 = 4), then c1 (19 - 17 = 2).
    EXPECT_EQ(p.tactical(), (std::vector<Move>{mv("d2", "d1"), mv("d2", "e1"), mv("d2", "c1")}));
    std::vector<Move> quiet = p.quietOf("d2");
    ASSERT_EQ(quiet.size(), 9u);
    // Index 3 starts the e1 block and index 8 ends the c1 block, three codes per target.
    EXPECT_EQ(quiet[3], promo("d2", "e1", 'r'));
    EXPECT_EQ(quiet[8], promo("d2", "c1", 'n'));
    EXPECT_EQ(moveTo(quiet[8]), sq("c1"));
}

TEST(Generation, SingleAndDoublePawnSteps) {
    Position p;
    p.set("4k3/8/8/8/8/8/4P3/4K3 w - -");
    // The single step is pushed before the double step.
    EXPECT_EQ(p.quietOf("e2"), (std::vector<Move>{mv("e2", "e3"), mv("e2", "e4")}));
    p.set("4k3/8/8/8/4n3/8/4P3/4K3 w - -");
    // A piece on e4 blocks only the double step; one on e3 blocks both.
    EXPECT_EQ(p.quietOf("e2"), (std::vector<Move>{mv("e2", "e3")}));
    p.set("4k3/8/8/8/8/4n3/4P3/4K3 w - -");
    EXPECT_TRUE(p.quietOf("e2").empty());
    p.set("4k3/4p3/8/8/8/8/8/4K3 b - -");
    EXPECT_EQ(p.quietOf("e7"), (std::vector<Move>{mv("e7", "e6"), mv("e7", "e5")}));
    p.set("4k3/8/4p3/8/8/8/8/4K3 b - -");
    EXPECT_EQ(p.quietOf("e6"), (std::vector<Move>{mv("e6", "e5")}));
}

TEST(Generation, CastlingConditions) {
    struct Case {
        const char* fen;
        const char* king;
        std::vector<Move> castles;
    } cases[] = {
        {"4k3/8/8/8/8/8/8/4K2R w K -", "e1", {mv("e1", "g1")}},
        {"4k3/8/8/8/8/8/8/4K3 w K -", "e1", {}},                    // right set, no rook on h1
        {"4k3/8/8/8/8/8/8/4K2N w K -", "e1", {}},                   // not a rook
        {"4k3/8/8/8/8/8/8/4K2R w Q -", "e1", {}},                   // not the right
        {"4r1k1/8/8/8/8/8/8/4K2R w K -", "e1", {}},                 // in check
        {"4k3/8/b7/8/8/8/8/4K2R w K -", "e1", {}},                  // f1 attacked
        {"4k3/8/1b6/8/8/8/8/4K2R w K -", "e1", {mv("e1", "g1")}},   // only g1 attacked
        {"4k3/8/8/8/8/8/8/4KN1R w K -", "e1", {}},                  // f1 occupied
        {"4k3/8/8/8/8/8/8/4K1NR w K -", "e1", {}},                  // g1 occupied
        {"4k3/8/8/8/8/8/8/R3K3 w Q -", "e1", {mv("e1", "c1")}},
        {"4k3/8/8/8/8/8/8/RN2K3 w Q -", "e1", {}},                  // b1 occupied
        {"4k3/8/8/8/8/8/8/R3K3 w K -", "e1", {}},
        {"3rk3/8/8/8/8/8/8/R3K3 w Q -", "e1", {}},                  // d1 attacked
        {"2r1k3/8/8/8/8/8/8/R3K3 w Q -", "e1", {mv("e1", "c1")}},   // c1 attacked: rejected once made
        {"1r2k3/8/8/8/8/8/8/R3K3 w Q -", "e1", {mv("e1", "c1")}},   // b1 attacked does not matter
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1", {mv("e1", "g1"), mv("e1", "c1")}},
        {"r3k2r/8/8/8/8/8/8/4K3 b kq -", "e8", {mv("e8", "g8"), mv("e8", "c8")}},
        {"r3k2r/8/8/8/8/8/8/4K2R b KQ -", "e8", {}},
        {"r3k2r/8/8/8/8/8/8/5R1K b kq -", "e8", {mv("e8", "c8")}},  // f8 attacked by the f1 rook
        {"r3k1nr/8/8/8/8/8/8/4K3 b kq -", "e8", {mv("e8", "c8")}},  // g8 occupied
    };
    for (const Case& c : cases) {
        Position p;
        p.set(c.fen);
        std::vector<Move> got;
        // Only king moves two files wide are kept, which picks out castling from the king's quiet
        // moves.
        for (Move m : p.quietOf(c.king))
            if (std::abs(moveTo(m) - moveFrom(m)) == 2) got.push_back(m);
        EXPECT_EQ(got, c.castles) << c.fen;
    }
}

TEST(Generation, EnPassantCapturesComeWithTheKing) {
    Position p;
    p.set("4k3/8/8/2PpP3/8/8/8/4K3 w - d6");
    ASSERT_TRUE(p.node.searchFlags & EP_SQUARE_SET);
    // From epSquare - 15 first: d6 is 83 and e5 is 68.
    EXPECT_EQ(p.tactical(), (std::vector<Move>{mv("e5", "d6"), mv("c5", "d6")}));
    // Pushed when the king's turn comes in the list: after the rook's capture.
    p.set("4k3/r7/8/2PpP3/8/8/8/R3K3 w - d6");
    EXPECT_EQ(p.tactical(), (std::vector<Move>{mv("a1", "a7"), mv("e5", "d6"), mv("c5", "d6")}));
    // Black: from epSquare + 15, then + 17.
    p.set("4k3/8/8/8/2pPp3/8/8/4K3 b - d3");
    EXPECT_EQ(p.tactical(), (std::vector<Move>{mv("c4", "d3"), mv("e4", "d3")}));
    // No flag, no capture.
    p.set("4k3/8/8/2PpP3/8/8/8/4K3 w - -");
    // Without the en-passant field nothing is generated, even with the pawns in place.
    EXPECT_TRUE(p.tactical().empty());
    // Out of the picker the one from epSquare - 15 comes first (equal values).
    p.set("4k3/8/8/2PpP3/8/8/8/4K3 w - d6");
    // The two equal-value captures keep generation order through the picker.
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("e5", "d6"), mv("c5", "d6")}));
}

TEST(Generation, TargetsInIncreasingSquareOrder) {
    Position p;
    p.set("4k3/8/8/1p1p4/p7/2N5/8/4K3 w - -");
    // Targets in increasing 0x88 order: b1 1, d1 3, a2 16, e2 20, e4 52.
    EXPECT_EQ(p.quietOf("c3"), (std::vector<Move>{mv("c3", "b1"), mv("c3", "d1"), mv("c3", "a2"), mv("c3", "e2"),
                                                   mv("c3", "e4")}));
    // The captures follow the same order: a4 48, b5 65, d5 67.
    EXPECT_EQ(p.tactical(), (std::vector<Move>{mv("c3", "a4"), mv("c3", "b5"), mv("c3", "d5")}));
    // Equal capture values come out of the picker in that order too.
    p.set("4k3/8/8/1p1p4/p7/2N5/8/4K3 w - -");
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("c3", "a4"), mv("c3", "b5"), mv("c3", "d5")}));
}

TEST(Generation, PositionsWithoutKings) {
    Position p;
    p.set("8/8/8/8/8/8/8/8 w - -");
    // An empty board gives no moves at all.
    EXPECT_TRUE(p.drain().empty());
    p.set("8/8/8/3p4/8/8/8/R7 w - -");
    std::vector<Move> got = p.drain();
    EXPECT_EQ(sorted(got), sorted(referenceMoves(&p.node)));
    // The rook on a1 has seven squares along the file and seven along the rank; the black pawn is
    // on neither line.
    EXPECT_EQ(got.size(), 14u);
}

// ---- the picker ----------------------------------------------------------------------------

TEST(Picker, AllPseudoLegalMovesOnceCapturesFirst) {
    auto check = [](const std::string& fen) {
        Position p;
        p.set(fen.c_str());
        std::vector<Move> expected = referenceMoves(&p.node);
        std::vector<Move> got = p.drain();
        // Both sides are sorted, so only the set of moves must match; names are printed to show
        // the difference.
        ASSERT_EQ(sorted(got), sorted(expected)) << fen << "\n got  " << names(sorted(got)) << "\n want "
                                                 << names(sorted(expected));
        // Tactical moves first, then the quiet ones.
        size_t firstQuiet = 0;
        while (firstQuiet < got.size() && isTactical(&p.node, got[firstQuiet])) ++firstQuiet;
        for (size_t i = firstQuiet; i < got.size(); ++i)
            EXPECT_FALSE(isTactical(&p.node, got[i])) << fen << " " << moveName(got[i]);
        Move again = 0;
        // A call after exhaustion must return and store NO_MOVE again, not restart.
        EXPECT_EQ(nextMove(&p.node, &again), NO_MOVE);  // stays exhausted
        EXPECT_EQ(again, NO_MOVE);
    };
    for (const std::string& fen : loadFens()) check(fen);
    for (const char* fen : {"4k3/8/8/2PpP3/8/8/8/4K3 w - d6",
                            "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6",
                            "4k3/8/8/8/2pPp3/8/8/4K3 b - d3", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -"})
        check(fen);
    std::mt19937_64 rng(4242);
    // Random positions up to 26 extra pieces, seeded for repeatable failures.
    for (int i = 0; i < 1500; ++i) check(randomFen(rng, 26));
}

TEST(Picker, CapturesOnlyStopsAfterTheCaptures) {
    Position p;
    p.set("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -");
    // With CAPTURES_ONLY the picker stops after the tactical stage and ends at stage 4, as the
    // ORDER_ALL_QUIET test also does.
    p.node.searchFlags |= CAPTURES_ONLY;
    std::vector<Move> got = p.drain();
    EXPECT_EQ(p.node.stage, 4);
    std::vector<Move> expected;
    for (Move m : referenceMoves(&p.node))
        if (isTactical(&p.node, m)) expected.push_back(m);
    EXPECT_EQ(sorted(got), sorted(expected));
    // Eight tactical moves in this position.
    EXPECT_EQ(got.size(), 8u);
}

TEST(Picker, PushedMovesFirstThenCapturesByValue) {
    Position p;
    p.set("4k3/8/8/3q1r2/4P3/8/8/N3K3 w - -");
    // Victim values are set by hand so the order does not depend on the engine's values.
    p.at("d5")->value = 900;
    p.at("f5")->value = 500;
    pushMove(&p.node, mv("a1", "b3"));
    pushMove(&p.node, mv("e1", "d1"));
    std::vector<Move> got = p.drain();
    ASSERT_GE(got.size(), 4u);
    // Moves pushed before drawing come out first, the last pushed first, ahead of any capture.
    EXPECT_EQ(got[0], mv("e1", "d1"));  // the last pushed first
    EXPECT_EQ(got[1], mv("a1", "b3"));
    // Then captures by victim value: the queen square worth 900 before the rook square worth 500.
    EXPECT_EQ(got[2], mv("e4", "d5"));
    EXPECT_EQ(got[3], mv("e4", "f5"));
    // The other way round when the values say so.
    p.set("4k3/8/8/3q1r2/4P3/8/8/N3K3 w - -");
    p.at("d5")->value = 100;
    p.at("f5")->value = 500;
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("e4", "f5"), mv("e4", "d5")}));
    // nextCapture leaves the stage at 1, unlike a full drain.
    EXPECT_EQ(p.node.stage, 1);
}

TEST(Picker, CaptureOrderByMoverThreatAndRecapture) {
    const char* fen = "4k3/8/8/8/8/1b1n4/2P5/3QK3 w - -";
    Position p;
    // Equal victims: the pawn (type 7) before the queen (11); equal values in generation order.
    p.set(fen);
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("c2", "b3"), mv("c2", "d3"), mv("d1", "d3")}));
    // A recapture on the last move's square gains 500.
    p.set(fen);
    p.node.lastMove = mv("e5", "d3");
    // The knight on d3 plus 500 for retaking on the last move's square now beats the bishop on b3.
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("c2", "d3"), mv("d1", "d3"), mv("c2", "b3")}));
    // The square of the prior threat gains 1000, before the recapture.
    p.set(fen);
    p.node.lastMove = mv("e5", "d3");
    p.node.priorThreat = mv("b3", "d1");
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("c2", "d3"), mv("d1", "d3"), mv("c2", "b3")}));
    // Both on one square: 1000 only, so a victim worth 1200 elsewhere goes first.
    p.set(fen);
    p.node.lastMove = mv("e5", "d3");
    // Threat and last move on the same square give 1000 only, not 1500.
    p.node.priorThreat = mv("b1", "d3");
    p.at("b3")->value = 1200;
    // A victim worth 1200 elsewhere then goes before the d3 captures.
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("c2", "b3"), mv("c2", "d3"), mv("d1", "d3")}));
    p.set(fen);
    p.node.lastMove = mv("e5", "d3");
    p.node.priorThreat = mv("a4", "b3");
    // Here the prior threat's square is b3, so the bishop capture leads.
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("c2", "b3"), mv("c2", "d3"), mv("d1", "d3")}));
}

TEST(Picker, PromotionCapturesGainThePawnSquareValue) {
    Position p;
    p.set("3r1n2/4P3/8/8/8/8/8/K6k w - -");
    // Writes into the piece's square table, so the shared tables are reset at the end of the test.
    int16_t* table = p.at("e7")->squareTable;
    table[sq("e7")] = 10;
    table[sq("e8")] = 50;
    table[sq("f8")] = 20;
    // Gains from e7: e8 is 50 - 10 = 40, f8 20 - 10 = 10, d8 0 - 10 = -10, giving the order e8,
    // f8, d8.
    EXPECT_EQ(p.captures(), (std::vector<Move>{mv("e7", "e8"), mv("e7", "f8"), mv("e7", "d8")}));
    std::fill(&mainBoard.preparedTables.squareTables[0][0], &mainBoard.preparedTables.squareTables[0][0] + 12 * 120,
              int16_t{0});
}

// The quiet moves of each piece in list order, each piece's moves in push order.
std::vector<std::vector<Move>> quietByPiece(Position& p) {
    std::vector<std::vector<Move>> out;
    // Each piece's moves are generated alone on an empty stack, in the side list's order.
    for (PieceRecord* r = p.node.sideRecord->head.next; r != &mainBoard.emptyRecord; r = r->next) {
        p.node.listCursor = r;
        p.clearStack();
        generateMoves(&p.node);
        out.push_back(p.stack());
    }
    p.clearStack();
    // Leaves the stack empty and the list reset, so a drain afterwards starts from the first
    // stage.
    resetMoveList(&p.node);
    return out;
}

TEST(Picker, QuietMovesPieceByPieceThreatenedPieceFirst) {
    const char* fen = "4k3/8/8/8/8/8/8/R3K1N1 w - -";
    Position p;
    p.set(fen);
    // The knight on g1 comes first in the list, then the rook, then the king.
    auto pieces = quietByPiece(p);  // knight, rook, king
    ASSERT_EQ(pieces.size(), 3u);
    // The stack pops last-pushed first, so each piece's moves come out reversed.
    auto reversed = [](std::vector<Move> v) {
        std::reverse(v.begin(), v.end());
        return v;
    };
    auto joined = [&](std::initializer_list<int> order) {
        std::vector<Move> v;
        for (int i : order) {
            auto part = reversed(pieces[i]);
            v.insert(v.end(), part.begin(), part.end());
        }
        return v;
    };
    EXPECT_EQ(p.drain(), joined({0, 1, 2}));
    // The threatened rook's moves first, not again in their turn.
    p.set(fen);
    p.node.searchFlags |= THREAT_KNOWN;
    p.node.threatened = p.at("a1");
    // The threatened rook's moves move ahead of the knight's and are not repeated in their turn.
    EXPECT_EQ(p.drain(), joined({1, 0, 2}));
    // A threatened record that is not a piece of the side to move changes nothing.
    for (PieceRecord* t : {&mainBoard.emptyRecord, p.at("e8")}) {
        p.set(fen);
        p.node.searchFlags |= THREAT_KNOWN;
        p.node.threatened = t;
        // The empty record and an enemy piece are both ignored as threats.
        EXPECT_EQ(p.drain(), joined({0, 1, 2}));
    }
}

// A quiet move paired with the value the picker is expected to sort it by.
struct Scored {
    int32_t value;
    Move move;
};

TEST(Picker, OrderAllQuietByHistoryAndSquareValues) {
    const char* fen = "4k3/8/8/8/8/8/8/R3K1N1 w - -";
    Position p;
    p.set(fen);
    int16_t* knightTable = p.at("g1")->squareTable;
    knightTable[sq("f3")] = 20;   // (20 - 0) / 2 = 10
    knightTable[sq("h3")] = -10;  // -5
    knightTable[sq("e2")] = 1;    // 1 / 2 = 0, history adds 3
    // History is read as history[code][to]; 8, 10 and 12 are the codes of the knight, rook and
    // king moves used below.
    history[8][sq("e2")].store(3);
    history[10][sq("a8")].store(7);
    history[10][sq("b1")].store(-2);
    history[12][sq("f2")].store(3);
    p.node.searchFlags |= ORDER_ALL_QUIET;
    Move first = 0;
    // The first call runs the sort, and f3 with 10 is the highest value.
    ASSERT_EQ(nextMove(&p.node, &first), mv("g1", "f3"));
    EXPECT_EQ(p.node.stage, 4);
    // The sort leaves sortedTop one past writeCursor, because the pop comes after it.
    EXPECT_EQ(p.node.sortedTop, p.node.writeCursor + 1);  // set right after the sort, before the pop
    std::vector<Move> got{first};
    for (Move m : p.drain()) got.push_back(m);
    // Values f3 10, a8 7, then e2 and f2 with 3 each in generation order (knight before king);
    // zeros in generation order; negatives reversed, so the rook's b1 (-2) comes before the
    // knight's h3 (-5).
    std::vector<Move> expected = {mv("g1", "f3"), mv("a1", "a8"), mv("g1", "e2"), mv("e1", "f2"),
                                  mv("a1", "c1"), mv("a1", "d1"), mv("a1", "a2"), mv("a1", "a3"),
                                  mv("a1", "a4"), mv("a1", "a5"), mv("a1", "a6"), mv("a1", "a7"),
                                  mv("e1", "d1"), mv("e1", "f1"), mv("e1", "d2"), mv("e1", "e2"),
                                  mv("a1", "b1"), mv("g1", "h3")};
    EXPECT_EQ(got, expected) << names(got);

    // Any values: highest first, ties in generation order; the negative values last, put back
    // as they lay on the stack (so the last generated comes first).
    std::mt19937_64 rng(99);
    for (int round = 0; round < 20; ++round) {
        p.set("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -");
        for (int i = 0; i < 12 * 120; ++i)
            (&mainBoard.preparedTables.squareTables[0][0])[i] = static_cast<int16_t>(rng() % 41) - 20;
        for (auto& row : history)
            for (auto& cell : row) cell.store(static_cast<int32_t>(rng() % 21) - 10);
        std::vector<Scored> generated;
        for (const auto& piece : quietByPiece(p))
            for (Move m : piece) {
                const PieceRecord* r = cellAt(p.board, moveFrom(m));
                // The same value the picker uses: half the square-table gain plus the history
                // entry for the piece's code and target.
                int32_t v = (r->squareTable[moveTo(m)] - r->squareTable[moveFrom(m)]) / 2 +
                            history[r->code][moveTo(m)].load();
                generated.push_back({v, m});
            }
        std::vector<Move> want;
        // Stable, so equal non-negative values keep generation order; all negatives go after them,
        // still in generation order.
        std::stable_sort(generated.begin(), generated.end(), [](const Scored& a, const Scored& b) {
            if ((a.value < 0) != (b.value < 0)) return a.value >= 0;
            return a.value >= 0 && a.value > b.value;
        });
        for (const Scored& s : generated) want.push_back(s.move);
        auto firstNegative =
            std::find_if(generated.begin(), generated.end(), [](const Scored& s) { return s.value < 0; });
        // The negatives are then reversed, matching the picker's return of them as they lay on the
        // stack.
        std::reverse(want.begin() + (firstNegative - generated.begin()), want.end());
        p.node.searchFlags |= ORDER_ALL_QUIET;
        std::vector<Move> all = p.drain();
        std::vector<Move> quiet;
        // Captures are removed, since only the quiet order is compared.
        for (Move m : all)
            if (!isTactical(&p.node, m)) quiet.push_back(m);
        EXPECT_EQ(quiet, want) << names(quiet) << "\n" << names(want);
    }
    // History and square tables are shared, so both are reset for the tests that follow.
    clearHistory();
    std::fill(&mainBoard.preparedTables.squareTables[0][0], &mainBoard.preparedTables.squareTables[0][0] + 12 * 120,
              int16_t{0});
}

TEST(Picker, OrderAllQuietSkipsTheThreatenedPiece) {
    Position p;
    p.set("4k3/8/8/8/8/8/8/R3K1N1 w - -");
    auto pieces = quietByPiece(p);
    p.node.searchFlags |= ORDER_ALL_QUIET | THREAT_KNOWN;
    p.node.threatened = p.at("g1");
    std::vector<Move> got = p.drain();
    std::vector<Move> knight(pieces[0].rbegin(), pieces[0].rend());
    ASSERT_GE(got.size(), knight.size());
    // The threatened knight's moves lead, in reverse generation order as popped from the stack.
    EXPECT_EQ(std::vector<Move>(got.begin(), got.begin() + knight.size()), knight);
    // The total equals the three pieces' quiet moves, so the knight's moves are not given a second
    // time.
    EXPECT_EQ(got.size(), pieces[0].size() + pieces[1].size() + pieces[2].size());
}

TEST(Picker, MovesDiffer) {
    Move a = mv("e2", "e4"), b = mv("e2", "e4"), c = mv("e2", "e3");
    // 0 when the two codes are the same, 1 when they differ.
    EXPECT_EQ(movesDiffer(&a, &b), 0);
    EXPECT_EQ(movesDiffer(&a, &c), 1);
    EXPECT_EQ(sameMove(&a, &c), 0);
}

}  // namespace
