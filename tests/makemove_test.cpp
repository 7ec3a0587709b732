// Make and unmake: exact restore of the board, the incremental key, the incremental score and
// the special cases (settled children, en passant, castling, promotions, file bookkeeping).
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "engine/prepare.h"
#include "tests/support/test_support.h"

namespace {

// ---- squares, moves and positions ---------------------------------------------------------

int32_t sq(const char* name) { return (name[0] - 'a') + 16 * (name[1] - '1'); }

// "e2e4", "e1g1", "b7a8n": a promotion letter moves the to-square 1..3 ranks further on.
Move mv(const char* text) {
    // Squares are 0x88 numbers, file in the low nibble and rank in the high nibble, so "e2" is 4 +
    // 16 * 1 = 0x14 and "e4" is 0x34.
    int32_t from = sq(text), to = sq(text + 2);
    // With no fifth letter (or with "q"), the to-byte is the plain target square.
    int32_t toByte = to;
    // For four-letter text, text[4] is the terminating NUL, so only five-letter text takes this
    // branch.
    if (text[4] != '\0') {
        // Rook, bishop and knight push the byte 1, 2 and 3 ranks past the edge; a queen (distance
        // 0) keeps the plain square.
        int32_t distance = text[4] == 'r' ? 1 : text[4] == 'b' ? 2 : text[4] == 'n' ? 3 : 0;
        // White promotes on rank 7 and moves up: "b7a8n" gives 0x70 + 0x30 = 0xa0. Black promotes
        // on rank 0 and wraps down inside one byte: "a2a1n" gives (0 - 0x30) & 0xff = 0xd0.
        toByte = rankOf(to) == 7 ? to + 0x10 * distance : (to - 0x10 * distance) & 0xff;
    }
    // The promotion test reads the to-byte back as the code shifted right by 8, so 0xa0 comes back
    // for "b7a8n".
    return makeMoveCode(from, toByte);
}

// Small seeded generator for table contents (splitmix64).
struct Rng {
    // The same seed always yields the same sequence, so a failing table fill can be reproduced
    // from the seed alone.
    uint64_t state;
    // One splitmix64 step: advance the state by the fixed increment, then mix the result with two
    // xor-shift-multiply rounds.
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Inclusive on both ends: range(40, 900) reduces modulo 861 and adds 40. It requires hi >= lo.
    int32_t range(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(next() % static_cast<uint64_t>(hi - lo + 1)); }
};

// A search path of nodes bound to one board, the first set from FEN text.
struct Path {
    // The nodes are contiguous because play takes parent + 1 as the child, so a path of length n
    // holds at most n - 1 plies.
    std::vector<TreeNode> nodes;
    // Every node of the path shares this one board; making a move on any node changes it for all
    // of them.
    SearchBoard* board;
    // The default is the global main board and 8 nodes. Tests that need a second, independent
    // position pass mirrorBoard.
    explicit Path(const char* fen, SearchBoard* b = &mainBoard, size_t length = 8) : nodes(length), board(b) {
        // A FEN that fails to parse is reported as a test failure, but construction carries on, so
        // later checks fail on their own too.
        EXPECT_TRUE(setupFen(&nodes[0], b, fen)) << fen;
        // Binding comes after setup and covers the root as well, so every node refers to the board
        // that now holds the position.
        for (TreeNode& n : nodes) bindNode(&n, b);
    }
    TreeNode* root() { return &nodes[0]; }
};

// Makes a move and updates the child's key, so every child it returns can be compared against
// computeKey.
TreeNode* play(TreeNode* parent, Move m) {
    // The child is the next slot of the same contiguous node array, which is how unmakeMove(node -
    // 1) and node->parent find their way back.
    TreeNode* child = parent + 1;
    makeMove(parent, m, child);
    updateKeyForMove(child);
    return child;
}
// Convenience form taking move text as parsed by mv, including the promotion letter.
TreeNode* play(TreeNode* parent, const char* text) { return play(parent, mv(text)); }

// ---- evaluation data ------------------------------------------------------------------------

void clearEval(SearchBoard* b) {
    // Clears every prepared table, both sides' pawn-square bonuses and the fifty-move pull. Kind
    // values are left alone; zeroKindValues clears those.
    std::memset(&b->preparedTables, 0, sizeof b->preparedTables);
    std::memset(b->white.pawnSquareBonus, 0, sizeof b->white.pawnSquareBonus);
    std::memset(b->black.pawnSquareBonus, 0, sizeof b->black.pawnSquareBonus);
    b->fiftyMovePull = 0;
}

void zeroKindValues(SearchBoard* b) {
    // The empty kind is included, so after this every kind value reads 0.
    for (PieceKind& k : b->kinds) k.value = 0;
}

// Seeded values in every table that makeMove reads; the pawn-structure, pawn-square and
// fifty-move terms only when asked (the material oracle below holds without them).
void fillEval(SearchBoard* b, uint64_t seed, bool pawnTerms) {
    // Seeded so that each case is reproducible and different seeds give different but fixed
    // tables.
    Rng r{seed};
    // Clearing first leaves the pawn-structure, pawn-square and fifty-move terms at zero whenever
    // pawnTerms is false.
    clearEval(b);
    // Every square table entry, on-board or not, gets a value in -60..60.
    for (auto& table : b->preparedTables.squareTables)
        for (int16_t& v : table) v = static_cast<int16_t>(r.range(-60, 60));
    // Each real kind gets a value in 40..900; the empty kind stays 0, so capturing "nothing" adds
    // no material.
    for (PieceKind& k : b->kinds) k.value = k.code == EMPTY_CODE ? 0 : r.range(40, 900);
    b->kinds[2].value = b->kinds[10].value;  // both rook kinds carry one value
    // The open-file bonus is at least 5, so a rook that wrongly gains or misses it changes its
    // value.
    b->preparedTables.openFileBonus = r.range(5, 40);
    if (pawnTerms) {
        // The 24 entries use the layout that isoFn and dblFn read: (colour + 1) * 8 + file, with
        // black at 0..7 and white at 16..23.
        for (int i = 0; i < 24; ++i) {
            b->preparedTables.isolatedPenalty[i] = static_cast<int16_t>(r.range(1, 40));
            // Doubled-isolated penalties are drawn independently of the isolated ones, so the two
            // terms cannot cancel by construction.
            b->preparedTables.doubledIsolatedPenalty[i] = static_cast<int16_t>(r.range(1, 60));
        }
        // All 128 entries per side are filled, off-board ones included.
        for (SideRecord* s : {&b->white, &b->black})
            for (int16_t& v : s->pawnSquareBonus) v = static_cast<int16_t>(r.range(-30, 30));
        // The pull can be negative, so both signs of the fifty-move term are exercised.
        b->fiftyMovePull = r.range(-50, 50);
    }
    // Tempo is always even (0..40), so the tempo / 2 that the material oracle adds is exact.
    tempoValue.store(2 * r.range(0, 20), std::memory_order_relaxed);
}

// These four records are the ones the rook-file rule treats as the starting rooks. The rook-file
// test asserts that the e1 rook of a plain position is record 29. A rook in any other record
// reached it through a promotion.
bool isInitialRook(const SearchBoard* b, const PieceRecord* p) {
    return p == &b->pieces[29] || p == &b->pieces[30] || p == &b->pieces[2] || p == &b->pieces[3];
}

// A file counts as open only if neither side has a pawn on it. The per-file counts come from each
// side record.
bool fileOpen(const SearchBoard* b, int32_t f) { return pawnsOn(&b->white, f) == 0 && pawnsOn(&b->black, f) == 0; }

// Piece values as the evaluation preparation leaves them: table entry + kind value, rooks with
// the open-file bonus.
void settleValues(SearchBoard* b) {
    // Gives each piece the value the incremental code expects to start from. Later invariants and
    // score oracles assume these values.
    for (SideRecord* side : {&b->white, &b->black})
        for (PieceRecord* p = side->head.next; p != &b->emptyRecord; p = p->next) {
            // squareTable is the record's cached pointer to its kind's table, indexed by the 0x88
            // square.
            p->value = p->squareTable[p->square] + p->kind->value;
            // The bonus is given on open files to every rook, initial or promoted, matching what
            // checkNode accepts for both.
            if (p->type == ROOK && fileOpen(b, fileOf(p->square))) p->value += b->preparedTables.openFileBonus;
        }
}

// Sum of the side to move's piece values minus the other side's.
int32_t materialBalance(const TreeNode* n) {
    // The result is from the view of the side to move: its pieces add and the other side's
    // subtract.
    const SearchBoard* b = n->pg;
    int32_t sum = 0;
    // Each side list starts after its head sentinel and ends at the shared empty record.
    for (const SideRecord* side : {&b->white, &b->black})
        for (const PieceRecord* p = side->head.next; p != &b->emptyRecord; p = p->next)
            sum += p->colour == n->side ? p->value : -p->value;
    return sum;
}

// ---- whole-board comparison and invariants --------------------------------------------------

std::string locate(size_t offset) {
    // Turns a byte offset inside SearchBoard into a field name, so an unmake mismatch names what
    // went wrong.
    std::ostringstream out;
    auto in = [offset](size_t start, size_t size) { return offset >= start && offset < start + size; };
    // An offset inside the piece array is reported as a record index plus the byte within that
    // record.
    if (in(offsetof(SearchBoard, pieces), sizeof(SearchBoard::pieces))) {
        size_t rel = offset - offsetof(SearchBoard, pieces);
        size_t field = rel % sizeof(PieceRecord);
        out << "record " << rel / sizeof(PieceRecord) << " byte " << field;
        // Tags which field of the record the byte falls in, using the record's own field offsets.
        if (field >= offsetof(PieceRecord, value) && field < offsetof(PieceRecord, value) + 4) out << " (value)";
        if (field >= offsetof(PieceRecord, square) && field < offsetof(PieceRecord, square) + 4) out << " (square)";
        // Every byte before square counts as the list links.
        if (field < offsetof(PieceRecord, square)) out << " (links)";
        // The span from kind up to ownerBoard holds the record's cached copies of its kind.
        if (field >= offsetof(PieceRecord, kind) && field < offsetof(PieceRecord, ownerBoard)) out << " (kind fields)";
    } else if (in(offsetof(SearchBoard, board), sizeof(SearchBoard::board))) {
        // The cell array starts BOARD_GUARD entries before square 0, so the index is shifted back
        // and printed in hex as a 0x88 square.
        out << "cell " << std::hex << (offset - offsetof(SearchBoard, board)) / sizeof(PieceRecord*) - BOARD_GUARD;
    } else if (in(offsetof(SearchBoard, white), sizeof(SideRecord))) {
        out << "white side record byte " << offset - offsetof(SearchBoard, white);
    } else if (in(offsetof(SearchBoard, black), sizeof(SideRecord))) {
        out << "black side record byte " << offset - offsetof(SearchBoard, black);
    } else if (in(offsetof(SearchBoard, kinds), sizeof(SearchBoard::kinds))) {
        size_t rel = offset - offsetof(SearchBoard, kinds);
        out << "kind " << rel / sizeof(PieceKind) << " byte " << rel % sizeof(PieceKind);
    } else if (in(offsetof(SearchBoard, nonPawnMaterial), 4)) {
        out << "nonPawnMaterial";
    } else if (in(offsetof(SearchBoard, pieceCount), 4)) {
        out << "pieceCount";
    } else {
        // Any other byte is given only as its offset into the board.
        out << "board byte " << offset;
    }
    return out.str();
}

// Every byte of the board except the node counter; empty when equal.
std::string boardDiff(const SearchBoard& a, const SearchBoard& b) {
    // Compares raw bytes, padding included, so both boards must come from memcpy snapshots of the
    // same object.
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(&a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(&b);
    // The 8-byte node counter is the only field left out of the comparison.
    const size_t skipFrom = offsetof(SearchBoard, nodeCount), skipTo = skipFrom + sizeof(int64_t);
    // Fast path: two memcmp calls around the skipped counter. The byte-by-byte scan below runs
    // only when something differs.
    if (std::memcmp(pa, pb, skipFrom) == 0 && std::memcmp(pa + skipTo, pb + skipTo, sizeof(SearchBoard) - skipTo) == 0)
        return "";
    for (size_t i = 0; i < sizeof(SearchBoard); ++i) {
        if (i >= skipFrom && i < skipTo) continue;
        // Only the first differing byte is reported, named through locate.
        if (pa[i] != pb[i]) return locate(i);
    }
    return "";
}

// bitIndex maps a 0x88 square to its 0..63 bit, so node bitboards can be rebuilt from record
// squares.
uint64_t bitOf(int32_t square) { return uint64_t{1} << bitIndex(square); }

// Lists, cells, counts, files and (unless the node is settled) bitboards and piece values
// against a fresh count of the board; empty when all hold.
std::string checkNode(const TreeNode* n, bool settled) {
    // Recounts everything from the piece lists and compares it with the board's incremental
    // bookkeeping. The first problem found is returned as text.
    const SearchBoard* b = n->pg;
    const PieceRecord* empty = &b->emptyRecord;
    int32_t counts[13] = {};
    int32_t files[2][8] = {};
    int32_t total = 0;
    // The loop adds valueMg for every non-pawn, both kings included. Two of kind 12's valueMg are
    // taken off first to match nonPawnMaterial, which leaves the kings out. Kind 12 is the kind of
    // the king on e1 in the king-capture cases.
    int32_t nonPawn = -2 * b->kinds[12].valueMg;
    uint64_t pieces[2] = {}, pawns[2] = {};
    std::ostringstream out;
    // colour is 1 for white and -1 for black; c is the matching 0/1 array index.
    for (int32_t colour : {1, -1}) {
        const SideRecord* side = colour > 0 ? &b->white : &b->black;
        int c = colour > 0 ? 0 : 1;
        const PieceRecord* prev = &side->head;
        for (const PieceRecord* p = side->head.next; p != empty; prev = p, p = p->next) {
            // More than 32 records means the list is cyclic or corrupt. Stopping here keeps the
            // walk from running forever.
            if (++total > 32) return "list does not end";
            // Each record's prev must be the record just visited, the head for the first one, so
            // both directions of the list agree.
            if (p->prev != prev) return "broken prev link";
            if (p->colour != colour) return "piece in the wrong list";
            // A listed piece must stand on a real square whose cell points back to that same
            // record.
            if (!onBoard(p->square) || cellAt(b, p->square) != p) {
                out << "record " << p - b->pieces << " not on its cell";
                return out.str();
            }
            // A promotion changes a record's kind, so every cached copy (type, keys, table,
            // middle-game value) must be refreshed with it.
            if (p->kind != &b->kinds[p->code] || p->type != p->kind->type || p->keys != p->kind->keys ||
                p->squareTable != p->kind->squareTable || p->valueMg != p->kind->valueMg)
                return "record's copy of its kind is stale";
            counts[p->code] += 1;
            pieces[c] |= bitOf(p->square);
            // Pawns feed the per-file counts and pawn bitboards. Every other piece, kings
            // included, feeds the non-pawn sum.
            if (p->type == PAWN) {
                files[c][fileOf(p->square)] += 1;
                pawns[c] |= bitOf(p->square);
            } else {
                nonPawn += p->valueMg;
            }
            // A settled child's values and bitboards are not held to these rules. The walk never
            // descends below such a child either.
            if (!settled) {
                int32_t base = p->squareTable[p->square] + p->kind->value;
                int32_t bonus = b->preparedTables.openFileBonus;
                bool open = fileOpen(b, fileOf(p->square));
                // Non-rooks must carry exactly square-table entry plus kind value.
                if (p->type != ROOK && p->value != base) out << "value of record " << p - b->pieces;
                // A starting rook must carry the bonus exactly when its file is open. Opening or
                // closing a file therefore has to revalue it.
                if (p->type == ROOK && isInitialRook(b, p) && p->value != base + (open ? bonus : 0))
                    out << "rook value of record " << p - b->pieces;
                // A promoted rook keeps whatever value it had when a file opened or closed, so
                // either value is accepted for it.
                if (p->type == ROOK && !isInitialRook(b, p) && p->value != base && p->value != base + bonus)
                    out << "promoted rook value of record " << p - b->pieces;
                // Stops at the first piece with a wrong value, keeping the message to one record.
                if (!out.str().empty()) return out.str();
            }
        }
    }
    // Counts occupied on-board cells of the 128 0x88 squares. Must equal the listed pieces, so no
    // cell holds an unlisted record.
    int32_t occupiedCells = 0;
    for (int32_t s = 0; s < 128; ++s)
        if (onBoard(s) && cellAt(b, s) != empty) ++occupiedCells;
    if (occupiedCells != total) return "cells hold pieces outside the lists";
    // The NO_SQUARE cell must hold the empty record, like every vacant cell.
    if (cellAt(b, NO_SQUARE) != empty) return "cell 12 is not the empty record";
    // The per-kind counts must match the recount; the empty kind carries no meaningful count and
    // is skipped.
    for (int code = 0; code < 13; ++code)
        if (code != EMPTY_CODE && b->kinds[code].count != counts[code]) {
            out << "count of kind " << code << " is " << b->kinds[code].count << ", board has " << counts[code];
            return out.str();
        }
    if (b->pieceCount != total) return "pieceCount";
    if (b->nonPawnMaterial != nonPawn) return "nonPawnMaterial";
    for (int c = 0; c < 2; ++c) {
        const SideRecord* side = c == 0 ? &b->white : &b->black;
        // The guard files on either side of the board must always read zero; only files 0..7 may
        // hold pawns.
        for (int32_t f = -PAWN_FILE_GUARD; f < 8 + PAWN_FILE_GUARD; ++f)
            if (pawnsOn(side, f) != (f >= 0 && f < 8 ? files[c][f] : 0)) {
                out << (c == 0 ? "white" : "black") << " pawnsOnFile of file " << f;
                return out.str();
            }
    }
    // Node bitboards are kept from the mover's view: own means the side to move in this node.
    if (!settled) {
        int own = n->side > 0 ? 0 : 1;
        if (n->ownPieces != pieces[own] || n->enemyPieces != pieces[1 - own]) return "piece bitboards";
        if (n->ownPawns != pawns[own] || n->enemyPawns != pawns[1 - own]) return "pawn bitboards";
        if (n->occupied != (pieces[0] | pieces[1])) return "occupied";
    }
    return "";
}

// Counts of what the walks covered, so the test can require that en passant, castling, promotions
// and king captures all occurred.
struct WalkStats {
    uint64_t nodes = 0, captures = 0, enPassant = 0, castles = 0, promotions = 0, kingCaptures = 0;
};

// Every pseudo-legal move to the given depth: key, invariants and (with the material oracle)
// the score at every child, the whole board after every unmake.
bool walk(TreeNode* node, int depth, std::vector<SearchBoard>& saved, bool materialOracle, WalkStats* stats) {
    // One snapshot per depth. Deeper calls use smaller indices, so this snapshot survives the
    // recursion below it.
    SearchBoard& before = saved[static_cast<size_t>(depth)];
    // The whole board is captured before any move, so every unmake can be checked byte for byte.
    std::memcpy(static_cast<void*>(&before), node->pg, sizeof(SearchBoard));
    TreeNode* child = node + 1;
    // The score invariant is material of the side to move plus half the tempo. Since a child's
    // score is tempo minus the parent's score minus the move's change, t - (M + t/2) = -M + t/2
    // keeps the same form after the turn passes.
    const int32_t halfTempo = tempoValue.load(std::memory_order_relaxed) / 2;
    // The generator yields pseudo-legal moves until NO_MOVE, so king captures occur and are
    // checked too.
    resetMoveList(node);
    Move m;
    while (nextMove(node, &m) != NO_MOVE) {
        // The mover is read before makeMove because a promotion changes the record's type. A pawn
        // reaching the last rank is recognised here, while it is still a pawn.
        const PieceRecord* mover = cellAt(node->pg, moveFrom(m));
        bool promotion = mover->type == PAWN && (rankOf(moveTo(m)) == 0 || rankOf(moveTo(m)) == 7);
        makeMove(node, m, child);
        updateKeyForMove(child);
        ++stats->nodes;
        // Settled children are not searched further and are checked with the relaxed rules.
        bool settled = isValueSettled(child) != 0;
        // Every capture is counted, including captures of a king.
        if (child->captured != &node->pg->emptyRecord) ++stats->captures;
        if (child->captured->type == KING) ++stats->kingCaptures;
        // A special pawn move that is not a promotion is counted as en passant.
        if (isSpecialMove(child) && !promotion && mover->type == PAWN) ++stats->enPassant;
        // A special king move is counted as castling.
        if (isSpecialMove(child) && mover->type == KING) ++stats->castles;
        // A pawn that reaches the last rank by taking a king settles the child without promoting,
        // so it is not counted as a promotion.
        if (promotion && !settled) ++stats->promotions;
        // The incremental key must equal a fresh computation after every move.
        if (child->key != computeKey(child)) {
            ADD_FAILURE() << "key after move " << std::hex << m;
            return false;
        }
        std::string problem = checkNode(child, settled);
        if (!problem.empty()) {
            ADD_FAILURE() << problem << " after move " << std::hex << m;
            return false;
        }
        // The material oracle holds only without the pawn and fifty-move terms, and only for
        // unsettled children.
        if (materialOracle && !settled && child->score != materialBalance(child) + halfTempo) {
            ADD_FAILURE() << "score " << child->score << ", material " << materialBalance(child) + halfTempo
                          << " after move " << std::hex << m;
            return false;
        }
        // Recurses while depth remains. The first failure stops the whole walk and adds a trail of
        // moves.
        if (depth > 1 && !settled && !walk(child, depth - 1, saved, materialOracle, stats)) {
            ADD_FAILURE() << "below move " << std::hex << m;
            return false;
        }
        // The unmake must restore the board exactly as snapshotted before this node's first move.
        unmakeMove(child);
        std::string diff = boardDiff(before, *node->pg);
        if (!diff.empty()) {
            ADD_FAILURE() << "unmake of " << std::hex << m << " left " << diff;
            return false;
        }
    }
    return true;
}

// ---- mirrored positions -----------------------------------------------------------------------

// The position with colours exchanged and the board turned top to bottom.
std::string mirrorFen(const std::string& fen) {
    // Only the first four FEN fields are read, so the mirrored FEN carries no move counters.
    std::istringstream in(fen);
    std::string board, side, castling, ep;
    in >> board >> side >> castling >> ep;
    std::vector<std::string> ranks;
    std::string rank;
    for (char c : board) {
        if (c == '/') {
            ranks.push_back(rank);
            rank.clear();
        } else {
            // Swaps the case of every piece letter, which exchanges the colours. Digits and other
            // characters pass through unchanged.
            rank += static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
        }
    }
    ranks.push_back(rank);
    std::string out;
    // Ranks are written back in reverse order, which turns the board top to bottom.
    for (size_t i = ranks.size(); i-- > 0;) {
        out += ranks[i];
        if (i != 0) out += '/';
    }
    // The side to move flips along with the colours.
    out += side == "w" ? " b " : " w ";
    std::string rights;
    for (char c : castling)
        rights += c == '-' ? '-' : static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    out += rights.empty() ? "-" : rights;
    // The en-passant rank r becomes 9 - r: "d6" becomes "d3".
    if (ep.size() == 2) ep[1] = static_cast<char>('1' + ('8' - ep[1]));
    out += ' ';
    out += ep.empty() ? std::string("-") : ep;
    return out;
}

Move mirrorMove(Move m) {
    // XOR with 0x70 maps rank r to 7 - r and keeps the file, in both the from- and to-square.
    int32_t from = moveFrom(m) ^ 0x70, to = moveTo(m) ^ 0x70;
    // h is the raw to-byte; promotions other than queen have the 0x80 bit set, as mv builds them.
    int32_t h = moveToByte(m), distance = 0;
    // Recovers the promotion distance from the to-byte. White "b7a8n" has 0xa0: as a signed byte
    // it is -96 < -64, so the distance is 10 - 7 = 3. Black "a2a1n" has 0xd0: -48, so the distance
    // is 16 - 13 = 3.
    if (h & 0x80) distance = static_cast<int8_t>(h) < -0x40 ? (h >> 4) - 7 : 16 - (h >> 4);
    // The distance is re-encoded for the mirrored square, just as mv does: a white distance-3
    // promotion on a8 becomes black's 0xd0 on a1.
    int32_t toByte = rankOf(to) == 7 ? to + 0x10 * distance : (to - 0x10 * distance) & 0xff;
    // Without a distance (non-promotions and queen promotions) the plain mirrored square is used.
    return makeMoveCode(from, distance ? toByte : to);
}

int32_t mirrorStatus(int32_t s) {
    // The bits of 0x7e are cleared and rebuilt only from the swapped colour flags below; all other
    // bits pass through unchanged.
    int32_t swapped = s & ~(0x7e);
    if (s & WHITE_KINGSIDE) swapped |= BLACK_KINGSIDE;
    if (s & BLACK_KINGSIDE) swapped |= WHITE_KINGSIDE;
    if (s & WHITE_QUEENSIDE) swapped |= BLACK_QUEENSIDE;
    if (s & BLACK_QUEENSIDE) swapped |= WHITE_QUEENSIDE;
    if (s & WHITE_CANNOT_WIN) swapped |= BLACK_CANNOT_WIN;
    if (s & BLACK_CANNOT_WIN) swapped |= WHITE_CANNOT_WIN;
    return swapped;
}

// b's evaluation data = a's with colours exchanged and squares turned top to bottom.
void mirrorEval(const SearchBoard* a, SearchBoard* b) {
    // The target's tables are cleared first, so only the mirrored entries are set. Its kind values
    // are set below.
    clearEval(b);
    for (int i = 0; i < 12; ++i)
        for (int32_t s = 0; s < 120; ++s)
            if (onBoard(s)) b->preparedTables.squareTables[i][s] = a->preparedTables.squareTables[(i + 6) % 12][s ^ 0x70];
    // Kind code c takes the value of code 12 - c, the pairing the colour swap needs (both rook
    // kinds, 2 and 10, map onto each other).
    for (int code = 0; code < 13; ++code) b->kinds[code].value = a->kinds[12 - code].value;
    b->preparedTables.openFileBonus = a->preparedTables.openFileBonus;
    for (int f = 0; f < 8; ++f) {
        // The black block (0..7) and white block (16..23) of the penalty tables swap; the middle
        // block is left at zero.
        b->preparedTables.isolatedPenalty[16 + f] = a->preparedTables.isolatedPenalty[f];
        b->preparedTables.isolatedPenalty[f] = a->preparedTables.isolatedPenalty[16 + f];
        b->preparedTables.doubledIsolatedPenalty[16 + f] = a->preparedTables.doubledIsolatedPenalty[f];
        b->preparedTables.doubledIsolatedPenalty[f] = a->preparedTables.doubledIsolatedPenalty[16 + f];
    }
    for (int32_t s = 0; s < 128; ++s) {
        // Each side takes the other side's pawn-square bonuses, rank-turned. s ^ 0x70 stays within
        // 0..127 for every s.
        b->white.pawnSquareBonus[s] = a->black.pawnSquareBonus[s ^ 0x70];
        b->black.pawnSquareBonus[s] = a->white.pawnSquareBonus[s ^ 0x70];
    }
    // The pull is copied unchanged; the mirrored game runs with the opposite root side instead.
    b->fiftyMovePull = a->fiftyMovePull;
}

// A second board, so a mirrored game or a directly set-up position can exist while mainBoard holds
// another one.
SearchBoard mirrorBoard;

class MakeMoveTest : public ::testing::Test {
protected:
    // Each test starts from zeroed evaluation tables and zero tempo. tempoValue is a global, and
    // its value would otherwise carry over between tests.
    void SetUp() override {
        initCoreOnce();
        clearEval(&mainBoard);
        tempoValue.store(0, std::memory_order_relaxed);
    }
    // Cleared again afterwards, so tests outside this fixture that use mainBoard see no leftover
    // tables or tempo.
    void TearDown() override {
        clearEval(&mainBoard);
        tempoValue.store(0, std::memory_order_relaxed);
    }
};

// ---- the step table ------------------------------------------------------------------------

TEST(StepTable, FollowsBoardGeometry) {
    // Every pair of on-board 0x88 squares is checked against geometry computed from ranks and
    // files.
    for (int32_t a = 0; a < 128; ++a)
        for (int32_t b = 0; b < 128; ++b) {
            if (!onBoard(a) || !onBoard(b)) continue;
            int32_t dr = rankOf(b) - rankOf(a), df = fileOf(b) - fileOf(a);
            // sr and sf are the signs (-1, 0 or 1) of the rank and file differences.
            int32_t sr = (dr > 0) - (dr < 0), sf = (df > 0) - (df < 0);
            int32_t expected = 0;
            if (a == b) expected = 0;
            else if (dr == 0 || df == 0 || std::abs(dr) == std::abs(df)) expected = 16 * sr + sf;
            else if (std::abs(dr) * std::abs(df) == 2) expected = b - a;
            // The difference b - a lies in -0x77..0x77, so adding 0x77 gives an index 0..0xee.
            ASSERT_EQ(stepOf[b - a + 0x77], expected) << std::hex << a << " -> " << b;
        }
}

// ---- restore and key for every kind of move --------------------------------------------------

struct SequenceCase {
    const char* fen;
    std::vector<const char*> moves;
};

TEST_F(MakeMoveTest, EveryKindOfMoveRestoresTheBoardAndKeepsTheKey) {
    // Between them the sequences cover quiet moves, captures, both castlings per side, each
    // underpromotion, queen promotions, en passant by either side and rook moves on opening files.
    const SequenceCase cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", {"g1f3", "b8c6", "e2e4", "d7d5", "e4d5", "c8g4"}},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", {"e2e4", "d7d5", "e4d5", "c7c5", "d5c6", "b7c6"}},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", {"e1g1", "e8c8", "f1f8", "d8f8"}},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", {"e1c1", "e8g8", "d1d8", "f8d8"}},
        {"r3k3/1P6/8/8/8/8/6p1/4K2R w K -", {"b7a8n", "g2h1r", "a8c7"}},
        {"1n2k3/P7/8/8/8/8/7p/4K1N1 w - -", {"a7b8q", "h2g1b", "b8c8"}},
        {"4k3/P7/8/8/8/8/p7/4K3 w - -", {"a7a8r", "a2a1n"}},
        {"4k3/P7/8/8/8/8/p7/4K3 w - -", {"a7a8b", "a2a1q"}},
        {"4k3/8/8/8/2pP4/8/8/4K3 b - d3", {"c4d3"}},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6", {"e5d6"}},
        {"4r1k1/8/8/3p4/4P3/8/8/4RK2 w - -", {"e4d5", "e8e1"}},
        {"4k3/8/8/3r4/4P3/8/8/3RK3 w - -", {"e4d5", "e8d7", "d1d4"}},
        {"4k3/8/8/4p3/8/8/8/4RK2 w - -", {"e1e5", "e8d8", "e5e8"}},
        {"4k3/pp6/8/8/8/8/PP6/RR2R1K1 w - -", {"a2a4", "b7b5", "a4b5", "a7a6", "b5a6"}},
    };
    // Each sequence runs under three seeds, so values, tempo and pawn terms differ between runs.
    for (uint64_t seed : {1u, 2u, 3u}) {
        for (const SequenceCase& c : cases) {
            SCOPED_TRACE(c.fen);
            Path path(c.fen);
            fillEval(path.board, seed, true);
            settleValues(path.board);
            std::vector<SearchBoard> saved(c.moves.size());
            TreeNode* node = path.root();
            for (size_t i = 0; i < c.moves.size(); ++i) {
                SCOPED_TRACE(c.moves[i]);
                // The board is snapshotted before each ply; unmaking that ply must give back
                // exactly this snapshot.
                std::memcpy(static_cast<void*>(&saved[i]), path.board, sizeof(SearchBoard));
                node = play(node, c.moves[i]);
                ASSERT_EQ(node->key, computeKey(node));
                // Children settled by a move are checked with the relaxed rules, as the walks do.
                std::string problem = checkNode(node, isValueSettled(node) != 0);
                ASSERT_EQ(problem, "");
            }
            // Unmakes in reverse order; node->parent steps back along the path after each one.
            for (size_t i = c.moves.size(); i-- > 0;) {
                unmakeMove(node);
                node = node->parent;
                ASSERT_EQ(boardDiff(saved[i], *path.board), "") << "unmake of " << c.moves[i];
            }
        }
    }
}

// ---- settled children ----------------------------------------------------------------------

TEST_F(MakeMoveTest, CapturingAKingSettlesTheChildAndUnmakes) {
    // The second case is a pawn reaching the last rank by taking the king: the promotion is
    // never made, so unmake finds the pawn a pawn.
    struct Case {
        const char* fen;
        const char* move;
        int32_t moverType;
    };
    const Case cases[] = {
        {"4k3/8/8/8/8/8/4q3/4K3 b - -", "e2e1", QUEEN},
        {"7k/8/8/8/8/8/3p4/4K3 b - -", "d2e1", PAWN},
        {"4k3/8/8/8/8/8/8/r3K3 b - -", "a1e1", ROOK},
    };
    // Each case is a capture of the white king on e1. The second is a pawn taking it on the last
    // rank.
    for (auto [fen, move, moverType] : cases) {
        SCOPED_TRACE(fen);
        Path path(fen);
        fillEval(path.board, 7, true);
        settleValues(path.board);
        // Snapshot so the unmake of a king capture can be compared byte for byte.
        SearchBoard before;
        std::memcpy(static_cast<void*>(&before), path.board, sizeof before);
        TreeNode* child = play(path.root(), move);
        EXPECT_EQ(child->score, -9999);
        EXPECT_TRUE(isValueSettled(child));
        // The pawn case is not treated as a special move, since no promotion takes place.
        EXPECT_FALSE(isSpecialMove(child));
        EXPECT_EQ(child->captured, &path.board->pieces[32]);
        // The king's kind count drops to zero, yet the settled-child check still has to pass.
        EXPECT_EQ(path.board->kinds[12].count, 0);
        EXPECT_EQ(child->key, computeKey(child));
        EXPECT_EQ(checkNode(child, true), "");
        // The mover keeps its own type on e1, so for the pawn case no promotion was made.
        EXPECT_EQ(cellAt(path.board, sq("e1"))->type, moverType);  // no promotion was made
        unmakeMove(child);
        EXPECT_EQ(boardDiff(before, *path.board), "");
    }
}

TEST_F(MakeMoveTest, KnightShuffleSettlesAtTheSixthReversal) {
    // Nine nodes for eight plies.
    Path path("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", &mainBoard, 9);
    fillEval(path.board, 11, true);
    settleValues(path.board);
    SearchBoard before;
    std::memcpy(static_cast<void*>(&before), path.board, sizeof before);
    // Both knights go out and back twice, returning to the start position.
    const char* moves[] = {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1", "f6g8"};
    // Counting starts at the third ply, when a knight undoes its side's move, and grows by one
    // each ply after. It reaches 6 at the eighth ply.
    const int32_t expected[] = {0, 0, 1, 2, 3, 4, 5, 6};
    TreeNode* node = path.root();
    for (int i = 0; i < 8; ++i) {
        node = play(node, moves[i]);
        EXPECT_EQ(node->shuffleCount, expected[i]) << "ply " << i + 1;
        EXPECT_EQ(node->reversibleCount, i + 1);
        // Only the eighth ply, where the count reaches 6, settles the child.
        EXPECT_EQ(isValueSettled(node) != 0, i == 7) << "ply " << i + 1;
    }
    // The settled child scores 0.
    EXPECT_EQ(node->score, 0);
    EXPECT_EQ(node->key, computeKey(node));
    // After eight plies the same side is to move in the same position, so the key equals the
    // root's.
    EXPECT_EQ(node->key, path.root()->key);  // back at the start position
    for (int i = 0; i < 8; ++i) {
        unmakeMove(node);
        node = node->parent;
    }
    EXPECT_EQ(boardDiff(before, *path.board), "");
}

TEST_F(MakeMoveTest, ShuffleCountsOnlyWhenTheReplyDidNotPassTheSquare) {
    struct Case {
        const char* reply;
        int32_t count;
    };
    // The knight leaves d4 and comes back; black's rook move in between either crosses d4 or not.
    const Case cases[] = {{"d8d1", 0}, {"d8d7", 1}, {"d8a8", 1}, {"e8e7", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Path path("3rk3/8/8/8/3N4/8/8/4K3 w - -");
        // A reversible count of 10 at the root puts the path past the three-ply threshold, so the
        // rule is looked at.
        path.root()->reversibleCount = 10;
        TreeNode* node = play(path.root(), "d4f5");
        node = play(node, c.reply);
        node = play(node, "f5d4");
        EXPECT_EQ(node->shuffleCount, c.count);
        // The children are contiguous, so node - 1 and node - 2 are the earlier plies, unmade in
        // reverse order.
        unmakeMove(node);
        unmakeMove(node - 1);
        unmakeMove(node - 2);
    }
    // Below three reversible plies the rule is not looked at: the knight's first move took a pawn.
    Path path("3rk3/8/8/5p2/3N4/8/8/4K3 w - -");
    // The knight's first move captures, resetting the reversible count, so only the two plies
    // after it are counted.
    TreeNode* node = play(play(play(path.root(), "d4f5"), "d8d7"), "f5d4");
    EXPECT_EQ(node->reversibleCount, 2);
    EXPECT_EQ(node->shuffleCount, 0);
    unmakeMove(node);
    unmakeMove(node - 1);
    unmakeMove(node - 2);
}

TEST_F(MakeMoveTest, HundredReversiblePliesMarkTheSideToMoveCannotWin) {
    // The kings walk triangles so that no move undoes its side's previous one.
    const char* white[] = {"e1d1", "d1d2", "d2e1"};
    const char* black[] = {"e8d8", "d8d7", "d7e8"};
    Path path("4k2r/8/8/8/8/8/8/R3K3 w - -", &mainBoard, 102);
    TreeNode* node = path.root();
    for (int ply = 1; ply <= 100; ++ply) {
        // Odd plies are white's: ply 1 plays white[0], ply 3 white[1], ply 5 white[2]. Even plies
        // are black's: ply 2 plays black[0], ply 4 black[1].
        node = play(node, ply % 2 ? white[(ply / 2) % 3] : black[(ply / 2 - 1) % 3]);
        // The triangles keep every child unsettled for all 100 plies.
        ASSERT_FALSE(isValueSettled(node)) << ply;
        int32_t flags = node->status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
        if (ply < 100) {
            EXPECT_EQ(flags, 0) << ply;
        }
    }
    // After 100 plies it is white's turn again, and only white, the side to move, is marked.
    EXPECT_EQ(node->reversibleCount, 100);
    EXPECT_EQ(node->side, 1);
    EXPECT_EQ(node->status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), WHITE_CANNOT_WIN);
    // A pawn move does not mark it.
    Path pawns("4k3/4p3/8/8/8/8/4P3/4K3 w - -");
    // Past 100 reversible plies a pawn move resets the count and marks nobody, while a king move
    // marks black, the side then to move.
    pawns.root()->reversibleCount = 150;
    TreeNode* child = play(pawns.root(), "e2e3");
    EXPECT_EQ(child->status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), 0);
    EXPECT_EQ(child->reversibleCount, 0);
    unmakeMove(child);
    child = play(pawns.root(), "e1d1");
    EXPECT_EQ(child->status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), BLACK_CANNOT_WIN);
    unmakeMove(child);
}

// ---- en passant ----------------------------------------------------------------------------

TEST_F(MakeMoveTest, DoubleStepSetsTheEnPassantSquareAndKeyOnlyWhenATakerStands) {
    // Each case pushes e2e4; the other FEN is the same position set up directly.
    struct Case {
        const char* fen;
        const char* same;  // the child's position set up directly
        bool capturable;
    };
    const Case cases[] = {
        {"4k3/8/8/8/3p4/8/4P3/4K3 w - -", "4k3/8/8/8/3pP3/8/8/4K3 b - e3", true},
        {"4k3/8/8/8/5p2/8/4P3/4K3 w - -", "4k3/8/8/8/4Pp2/8/8/4K3 b - e3", true},
        {"4k3/8/8/8/p7/8/4P3/4K3 w - -", "4k3/8/8/8/p3P3/8/8/4K3 b - -", false},
        {"4k3/8/8/8/3P4/8/4P3/4K3 w - -", "4k3/8/8/8/3PP3/8/8/4K3 b - -", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Path path(c.fen);
        TreeNode* child = play(path.root(), "e2e4");
        // The en-passant square is recorded after every double step. The capture square is set
        // only when a black pawn stands beside the pawn on e4.
        EXPECT_TRUE(child->searchFlags & EP_SQUARE_SET);
        EXPECT_EQ(child->epSquare, sq("e3"));
        EXPECT_EQ(child->epCaptureSquare, c.capturable ? sq("e3") : NO_SQUARE);
        EXPECT_EQ(child->key, computeKey(child));
        // The direct position is set up on mirrorBoard, leaving mainBoard's game in place. Its key
        // agrees only if the child's key includes en passant exactly when a capture is possible.
        Path direct(c.same, &mirrorBoard);
        EXPECT_EQ(child->key, direct.root()->key);
        unmakeMove(child);
    }
}

TEST_F(MakeMoveTest, EnPassantCaptureTakesThePawnBesideAndDropsTheKey) {
    Path path("4k3/8/8/8/3p4/8/4P3/4K3 w - -");
    fillEval(path.board, 5, true);
    settleValues(path.board);
    SearchBoard before;
    std::memcpy(static_cast<void*>(&before), path.board, sizeof before);
    TreeNode* pushed = play(path.root(), "e2e4");
    TreeNode* taken = play(pushed, "d4e3");
    EXPECT_TRUE(isSpecialMove(taken));
    EXPECT_EQ(taken->captured->code, WHITE_PAWN_CODE);
    // The captured pawn is removed from e4, beside the to-square, not from e3 where the taker
    // lands.
    EXPECT_EQ(cellAt(path.board, sq("e4")), &path.board->emptyRecord);
    EXPECT_EQ(path.board->kinds[WHITE_PAWN_CODE].count, 0);
    EXPECT_EQ(pawnsOn(&path.board->white, 4), 0);
    // The taking pawn changes files, from d to e, so both black file counts move with it.
    EXPECT_EQ(pawnsOn(&path.board->black, 3), 0);
    EXPECT_EQ(pawnsOn(&path.board->black, 4), 1);
    // The capture clears the en-passant state that the double step had set.
    EXPECT_FALSE(taken->searchFlags & EP_SQUARE_SET);
    EXPECT_EQ(taken->key, computeKey(taken));
    Path direct("4k3/8/8/8/8/4p3/8/4K3 w - -", &mirrorBoard);
    EXPECT_EQ(taken->key, direct.root()->key);
    EXPECT_EQ(checkNode(taken, false), "");
    unmakeMove(taken);
    unmakeMove(pushed);
    EXPECT_EQ(boardDiff(before, *path.board), "");
}

// ---- castling ------------------------------------------------------------------------------

TEST_F(MakeMoveTest, CastlingMovesTheRookAndDropsTheMoversRights) {
    struct Case {
        const char* move;
        const char* rookFrom;
        const char* rookTo;
        int32_t rightsLeft;
    };
    const Case cases[] = {
        {"e1g1", "h1", "f1", BLACK_KINGSIDE | BLACK_QUEENSIDE},
        {"e1c1", "a1", "d1", BLACK_KINGSIDE | BLACK_QUEENSIDE},
        {"e8g8", "h8", "f8", WHITE_KINGSIDE | WHITE_QUEENSIDE},
        {"e8c8", "a8", "d8", WHITE_KINGSIDE | WHITE_QUEENSIDE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.move);
        // White moves use a position with white to move, black moves its mirror. Each side lacks
        // its own a- and h-pawns, but the opponent's still stand on those files.
        Path path(c.move[1] == '1' ? "r3k2r/pppppppp/8/8/8/8/1PPPPPP1/R3K2R w KQkq -"
                                   : "r3k2r/1pppppp1/8/8/8/8/PPPPPPPP/R3K2R b KQkq -");
        fillEval(path.board, 3, true);
        settleValues(path.board);
        SearchBoard before;
        std::memcpy(static_cast<void*>(&before), path.board, sizeof before);
        PieceRecord* rook = cellAt(path.board, sq(c.rookFrom));
        // The rook's value before castling is kept, since castling may revalue it on its new
        // square.
        const int32_t rookBefore = rook->value;
        const TreeNode* root = path.root();
        TreeNode* child = play(path.root(), c.move);
        EXPECT_TRUE(isSpecialMove(child));
        EXPECT_EQ(cellAt(path.board, sq(c.rookTo)), rook);
        EXPECT_EQ(cellAt(path.board, sq(c.rookFrom)), &path.board->emptyRecord);
        EXPECT_EQ(rook->square, sq(c.rookTo));
        EXPECT_EQ(child->status & ALL_CASTLING, c.rightsLeft);
        EXPECT_EQ(child->key, computeKey(child));
        EXPECT_EQ(checkNode(child, false), "");
        // The rook's new value (file a/h of the side: open or not) enters the score.
        const PieceRecord* king = cellAt(path.board, sq(c.move + 2));
        // The child's score is tempo minus the parent's score, minus the king's change and the
        // rook's change, each from its value before the move.
        int32_t expected = tempoValue.load() - root->score - (king->value - child->movedValueBefore) -
                           (rook->value - rookBefore);
        EXPECT_EQ(child->score, expected);
        unmakeMove(child);
        // Unmake must also restore the rook's value, not just its square.
        EXPECT_EQ(rook->value, rookBefore);
        EXPECT_EQ(boardDiff(before, *path.board), "");
    }
}

// ---- promotions ----------------------------------------------------------------------------

TEST_F(MakeMoveTest, CapturePromotionCountsTheFilesAndMaterialOnce) {
    Path path("r3k3/1P6/8/8/8/8/8/4K3 w - -");
    SearchBoard* b = path.board;
    fillEval(b, 9, true);
    settleValues(b);
    SearchBoard before;
    std::memcpy(static_cast<void*>(&before), b, sizeof before);
    PieceRecord* pawn = cellAt(b, sq("b7"));
    // The starting non-pawn material and piece count, to check that the capture and the promotion
    // are each counted once.
    const int32_t material = b->nonPawnMaterial, pieces = b->pieceCount;
    TreeNode* child = play(path.root(), "b7a8n");
    // The knight promotion's to-byte is 0xa0, as in mv's worked example.
    EXPECT_EQ(mv("b7a8n") >> 8, 0xa0);
    EXPECT_TRUE(isSpecialMove(child));
    // The pawn's own record takes the knight kind (8), so its cached copies must follow.
    EXPECT_EQ(pawn->kind, &b->kinds[8]);
    EXPECT_EQ(pawn->type, KNIGHT);
    // After the capture promotion white has no pawn on the b- or a-file.
    EXPECT_EQ(pawnsOn(&b->white, 1), 0);
    EXPECT_EQ(pawnsOn(&b->white, 0), 0);
    // One piece fewer: the rook is taken, while the pawn record stays in use as the knight.
    EXPECT_EQ(b->pieceCount, pieces - 1);
    // The knight's middle-game value comes in and the captured rook's (kind 2) goes out.
    EXPECT_EQ(b->nonPawnMaterial, material + b->kinds[8].valueMg - b->kinds[2].valueMg);
    EXPECT_EQ(b->kinds[WHITE_PAWN_CODE].count, 0);
    EXPECT_EQ(b->kinds[8].count, 1);
    EXPECT_EQ(b->kinds[2].count, 0);
    // The value is recomputed from the new kind's table at a8 plus the knight value.
    EXPECT_EQ(pawn->value, pawn->squareTable[sq("a8")] + b->kinds[8].value);
    EXPECT_EQ(child->key, computeKey(child));
    EXPECT_EQ(checkNode(child, false), "");
    unmakeMove(child);
    EXPECT_EQ(boardDiff(before, *b), "");
    // Unmake gives the record back its pawn kind.
    EXPECT_EQ(pawn->kind, &b->kinds[WHITE_PAWN_CODE]);
}

TEST_F(MakeMoveTest, PromotionIntoAPawnOnlyBoardChangesThePhase) {
    struct Case {
        const char* fen;
        const char* move;
        bool phaseChanged;
    };
    // The phase flag marks moves that bring a board with pieces besides kings and pawns into or
    // out of existence.
    const Case cases[] = {
        {"4k3/P7/8/8/8/8/8/4K3 w - -", "a7a8q", true},
        {"4k3/P7/8/8/8/8/8/4K2N w - -", "a7a8q", false},
        {"1n2k3/P7/8/8/8/8/8/4K3 w - -", "a7b8r", true},  // takes the last piece first
        {"4k3/8/8/8/8/8/8/3bK3 w - -", "e1d1", true},     // the last piece taken by the king
        {"4k3/8/8/8/8/8/8/2nbK3 w - -", "e1d1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Path path(c.fen);
        TreeNode* child = play(path.root(), c.move);
        // Each case checks only the flag; the move is undone right after.
        EXPECT_EQ((child->searchFlags & PHASE_CHANGED) != 0, c.phaseChanged);
        unmakeMove(child);
    }
}

// ---- file bookkeeping and pawn terms --------------------------------------------------------

int32_t isoFn(const PreparedTables& t, int32_t colour, int32_t file) { return t.isolatedPenalty[(colour + 1) * 8 + file]; }
int32_t dblFn(const PreparedTables& t, int32_t colour, int32_t file) {
    return t.doubledIsolatedPenalty[(colour + 1) * 8 + file];
}

TEST_F(MakeMoveTest, PawnCaptureOpeningAFileRevaluesTheInitialRooks) {
    SearchBoard* b = &mainBoard;
    struct Case {
        const char* fen;
        bool blackRook;
    };
    // The second position adds a black rook on the e-file, which gains the same bonus when the
    // file opens.
    for (const Case& c : {Case{"4k3/8/8/3p4/4P3/8/8/4RK2 w - -", false}, Case{"4r1k1/8/8/3p4/4P3/8/8/4RK2 w - -", true}}) {
        SCOPED_TRACE(c.fen);
        Path path(c.fen);
        // Cleared after setup so that, with bonus 25, the values below are exact.
        clearEval(b);
        b->preparedTables.openFileBonus = 25;
        // The values are settled before the snapshot, so the snapshot holds the starting values.
        settleValues(b);
        SearchBoard before;
        std::memcpy(static_cast<void*>(&before), b, sizeof before);
        PieceRecord* white = cellAt(b, sq("e1"));
        PieceRecord* black = cellAt(b, sq("e8"));
        ASSERT_EQ(white, &b->pieces[29]);
        const int32_t rookValue = b->kinds[10].value;
        // With the white pawn on e4 the file is closed, so the rook holds only its kind value.
        EXPECT_EQ(white->value, rookValue);
        TreeNode* child = play(path.root(), "e4d5");
        // After exd5 the e-file has no pawns, so the starting rook gains the bonus.
        EXPECT_EQ(white->value, rookValue + 25);
        if (c.blackRook) {
            EXPECT_EQ(black->value, rookValue + 25);
        }
        // Score of black to move: the pawn lost, and the white rook's gain unless black gains alike.
        EXPECT_EQ(child->score, -b->kinds[BLACK_PAWN_CODE].value - (c.blackRook ? 0 : 25));
        unmakeMove(child);
        EXPECT_EQ(white->value, rookValue);
        EXPECT_EQ(boardDiff(before, *b), "");
    }
    // A rook that took a pawn record (a promoted one) is left as it was when the file opens.
    Path path("4k3/8/8/3p4/4P3/8/8/RR2R1K1 w - -");
    clearEval(b);
    b->preparedTables.openFileBonus = 25;
    settleValues(b);
    // With three white rooks, the e1 rook is not one of the starting records, which the next line
    // asserts.
    PieceRecord* extra = cellAt(b, sq("e1"));
    ASSERT_FALSE(isInitialRook(b, extra));
    TreeNode* child = play(path.root(), "e4d5");
    // Its value does not change when the e-file opens.
    EXPECT_EQ(extra->value, b->kinds[10].value);
    // Only the pawn's loss shows in the score, since no rook was revalued.
    EXPECT_EQ(child->score, -b->kinds[BLACK_PAWN_CODE].value);
    unmakeMove(child);
}

TEST_F(MakeMoveTest, PawnStructureTermsFollowTheFiles) {
    struct Case {
        const char* fen;
        const char* move;
        // Expected child score from the penalty tables: iso(colour, file), dbl(colour, file).
        int32_t (*expected)(const PreparedTables& t);
    };
    // Scores are from the view of the side to move after the move, so a gain for the mover appears
    // negated.
    const Case cases[] = {
        // c- and e-pawns isolated before; d and e joined after the capture: white gains both terms.
        {"4k3/8/8/8/8/3n4/2P1P3/4K3 w - -", "c2d3", [](const PreparedTables& t) { return -(isoFn(t, 1, 2) + isoFn(t, 1, 4)); }},
        // a doubled isolated c-file no longer isolated.
        {"4k3/8/8/8/8/2Pn4/2P1P3/4K3 w - -", "c2d3", [](const PreparedTables& t) { return -(dblFn(t, 1, 2) + isoFn(t, 1, 4)); }},
        // an isolated black pawn taken; the white pawn stays isolated on another file.
        {"4k3/8/8/8/8/3p4/2P5/4K3 w - -", "c2d3",
         [](const PreparedTables& t) { return isoFn(t, -1, 3) - (isoFn(t, 1, 2) - isoFn(t, 1, 3)); }},
        // a promotion takes an isolated pawn off its file.
        {"4k3/1P6/8/8/8/8/8/4K3 w - -", "b7b8q", [](const PreparedTables& t) { return -isoFn(t, 1, 1); }},
        // black, mirrored: the black pawn's gain is white's loss.
        {"4k3/2p1p3/3N4/8/8/8/8/4K3 b - -", "c7d6", [](const PreparedTables& t) { return -(isoFn(t, -1, 2) + isoFn(t, -1, 4)); }},
        // leaving a file next to a lone pawn makes that pawn isolated.
        // the pawn leaves its neighbours behind: b and d are isolated after.
        {"4k3/8/8/8/8/3n4/1PP5/4K3 w - -", "c2d3", [](const PreparedTables& t) { return isoFn(t, 1, 1) + isoFn(t, 1, 3); }},
        // a- and c-pawns isolated before, b and c side by side after.
        {"4k3/8/8/8/8/1n6/P1P5/4K3 w - -", "a2b3", [](const PreparedTables& t) { return -(isoFn(t, 1, 0) + isoFn(t, 1, 2)); }},
    };
    // One generator for all cases, so each case draws different penalties.
    Rng r{42};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Path path(c.fen);
        SearchBoard* b = path.board;
        clearEval(b);
        // With kind values zero and square tables cleared, only the pawn-structure terms move the
        // score.
        zeroKindValues(b);
        for (int i = 0; i < 24; ++i) {
            b->preparedTables.isolatedPenalty[i] = static_cast<int16_t>(r.range(1, 40));
            // Doubled-isolated penalties (41..90) are kept apart from isolated ones (1..40), so
            // one cannot stand in for the other.
            b->preparedTables.doubledIsolatedPenalty[i] = static_cast<int16_t>(r.range(41, 90));
        }
        settleValues(b);
        SearchBoard before;
        std::memcpy(static_cast<void*>(&before), b, sizeof before);
        TreeNode* child = play(path.root(), c.move);
        // The expected value is computed from the same tables the board uses.
        EXPECT_EQ(child->score, c.expected(b->preparedTables));
        unmakeMove(child);
        EXPECT_EQ(boardDiff(before, *b), "");
    }
}

TEST_F(MakeMoveTest, PawnSquareBonusTermsOfQuietMovesAndCaptures) {
    struct Case {
        const char* fen;
        const char* move;
        int32_t (*expected)(const SearchBoard* b);
    };
    // Hex squares are 0x88 numbers: 0x34 is e4, 0x14 is e2.
    const Case cases[] = {
        // A quiet pawn move: the mover's first-half terms of to and from.
        {"4k3/8/8/8/8/8/4P3/4K3 w - -", "e2e4",
         [](const SearchBoard* b) { return -(b->white.pawnSquareBonus[0x34] - b->white.pawnSquareBonus[0x14]); }},
        {"4k3/4p3/8/8/8/8/8/4K3 b - -", "e7e6",
         [](const SearchBoard* b) { return -(b->black.pawnSquareBonus[0x54] - b->black.pawnSquareBonus[0x64]); }},
        // A captured pawn: both of its side's terms on the to-square, none of the mover's.
        {"4k3/8/8/3p4/4P3/8/8/4K3 w - -", "e4d5",
         [](const SearchBoard* b) { return -(b->black.pawnSquareBonus[0x43] + b->black.pawnSquareBonus[0x4b]); }},
        // En passant: taken at the to-square as well, not where the pawn stood.
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6", "e5d6",
         [](const SearchBoard* b) { return -(b->black.pawnSquareBonus[0x53] + b->black.pawnSquareBonus[0x5b]); }},
        // A piece move leaves them alone.
        {"4k3/8/8/8/8/8/4P3/4K1N1 w - -", "g1f3", [](const SearchBoard*) { return 0; }},
    };
    // A fixed seed, so the bonus tables are the same on every run.
    Rng r{77};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Path path(c.fen);
        SearchBoard* b = path.board;
        clearEval(b);
        // With kind values zero, only pawn-square bonuses can change the score.
        zeroKindValues(b);
        for (SideRecord* s : {&b->white, &b->black})
            for (int16_t& v : s->pawnSquareBonus) v = static_cast<int16_t>(r.range(-30, 30));
        settleValues(b);
        // The moves are checked for score only, then undone.
        TreeNode* child = play(path.root(), c.move);
        EXPECT_EQ(child->score, c.expected(b));
        unmakeMove(child);
    }
}

TEST_F(MakeMoveTest, FiftyMovePullLeavesAtTheFirstIrreversibleMove) {
    struct Case {
        const char* move;
        bool irreversible;
    };
    // A pawn push and a queen capture on d7 are the irreversible moves; the knight moves are
    // reversible.
    const Case cases[] = {{"g1f3", false}, {"e2e3", true}, {"b1c3", false}, {"g1h3", false}, {"d1d7", true}};
    // Both root sides are tried, since the pull's sign depends on which side is the root.
    for (int32_t root : {1, -1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.move);
            Path path("4k3/3p4/8/8/8/8/4P3/1N1QK1N1 w - -");
            SearchBoard* b = path.board;
            clearEval(b);
            zeroKindValues(b);
            b->fiftyMovePull = 37;
            // rootSide is a global read by makeMove; each case sets it before playing.
            rootSide = root;
            // The pull flag is set at the root, so the first irreversible move below it takes the
            // pull.
            path.root()->status |= FIFTY_MOVE_PULL;
            TreeNode* child = play(path.root(), c.move);
            EXPECT_EQ((child->status & FIFTY_MOVE_PULL) == 0, c.irreversible);
            // The mover is white: with white as the root side the pull comes off, else it goes on.
            EXPECT_EQ(child->score, c.irreversible ? (root == 1 ? -37 : 37) : 0);
            // Once gone it is not taken again.
            if (c.irreversible) {
                // Black's reply only negates the score: the flag is already gone, so the pull is
                // not applied a second time.
                TreeNode* next = play(child, "e8f8");
                EXPECT_EQ(next->score, -child->score);
                unmakeMove(next);
            }
            unmakeMove(child);
        }
    }
}

TEST_F(MakeMoveTest, CapturesMarkSidesThatCannotWin) {
    struct Case {
        const char* fen;
        const char* move;
        int32_t flags;  // set by the capture, besides those set at setup
    };
    const Case cases[] = {
        // bishop taken: a lone knight cannot win.
        {"4k3/8/8/8/8/8/8/r1B1KN2 b - -", "a1c1", WHITE_CANNOT_WIN},
        // rook taken: two knights cannot win once the other side has no pawn...
        {"4k2r/8/8/8/8/8/8/1N2KN1R b - -", "h8h1", WHITE_CANNOT_WIN},
        // ...but can while it has one.
        {"4k2r/8/8/8/8/8/3p4/1N2KN1R b - -", "h8h1", 0},
        // pawn taken: bishop and knight together can win.
        {"3rk3/8/8/8/8/8/3P4/2B1KN2 b - -", "d8d2", 0},
        // rook taken: the bare king, and black's bishop and knight is one piece too many.
        {"4k3/8/8/8/8/8/1b1n4/2R1K3 b - -", "b2c1", WHITE_CANNOT_WIN},
        // rook taken by a pawn: a lone knight cannot win even against pawns.
        {"4k3/8/8/8/8/3r4/2P5/4K2n w - -", "c2d3", BLACK_CANNOT_WIN},
        // a quiet move looks at nothing.
        {"4k2r/8/8/8/8/8/8/1N2KN1R w - -", "h1h2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Path path(c.fen);
        // Flags present after setup are kept, so only those added by the capture are compared.
        int32_t atSetup = path.root()->status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
        TreeNode* child = play(path.root(), c.move);
        EXPECT_EQ(child->status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), atSetup | c.flags);
        // Each expected flag is new, not one setup had already set.
        EXPECT_EQ(atSetup & c.flags, 0);
        unmakeMove(child);
    }
}

// ---- null move and castling rights -----------------------------------------------------------

TEST_F(MakeMoveTest, NullMovePassesTheTurnAndCarriesTheThreatDown) {
    Path path("4k3/8/8/3p4/4P3/8/8/4K1N1 w - -");
    SearchBoard* b = path.board;
    fillEval(b, 13, true);
    TreeNode* root = path.root();
    // The null child's score is tempo minus the parent's, so 123 becomes tempo - 123.
    root->score = 123;
    // matedScore rises by one per null ply.
    root->matedScore = -9998;
    // The null move counts as a reversible ply: 4 becomes 5.
    root->reversibleCount = 4;
    TreeNode* child = &path.nodes[1];
    makeNullMove(root, child);
    EXPECT_EQ(child->side, -1);
    EXPECT_EQ(child->opponent, 1);
    EXPECT_EQ(child->sideRecord, &b->black);
    EXPECT_EQ(child->ownPieces, root->enemyPieces);
    EXPECT_EQ(child->enemyPieces, root->ownPieces);
    EXPECT_EQ(child->ownPawns, root->enemyPawns);
    EXPECT_EQ(child->enemyPawns, root->ownPawns);
    EXPECT_EQ(child->occupied, root->occupied);
    EXPECT_EQ(child->score, tempoValue.load() - 123);
    EXPECT_EQ(child->matedScore, -9997);
    EXPECT_EQ(child->reversibleCount, 5);
    // Only the side key changes; no piece or en-passant part enters the null move's key.
    EXPECT_EQ(child->key, root->key ^ sideKey);
    EXPECT_EQ(child->key, computeKey(child));
    EXPECT_EQ(child->lastMove, NO_MOVE);
    EXPECT_EQ(child->captured, &b->emptyRecord);
    EXPECT_EQ(child->searchFlags, 0);
    EXPECT_EQ(moveToByte(child->priorThreat), NO_SQUARE);
    // The child's move writing restarts at the start of its own move array.
    EXPECT_EQ(child->writeCursor, child->moves);

    // The parent's own threat becomes the child's prior threat; the parent's prior threat
    // becomes the child's known threat, with the kind by class.
    root->searchFlags |= THREAT_KNOWN;
    root->threatMove = mv("d5e4");
    root->priorThreat = mv("g1f3");
    makeNullMove(root, child);
    EXPECT_EQ(child->priorThreat, mv("d5e4"));
    EXPECT_TRUE(child->searchFlags & THREAT_KNOWN);
    EXPECT_EQ(child->threatMove, mv("g1f3"));
    // The prior threat g1f3 lands on an empty square, so the threatened record is the empty one.
    EXPECT_EQ(child->threatened, &b->emptyRecord);
    EXPECT_EQ(child->threatKind, 1);
    // Now the prior threat d5e4 lands on the white pawn, which becomes the threatened record.
    root->priorThreat = mv("d5e4");
    makeNullMove(root, child);
    EXPECT_EQ(child->threatened, cellAt(b, sq("e4")));
    EXPECT_EQ(child->threatKind, 1);  // pawn takes pawn: same class
    // Without a known threat on the parent the child has no prior threat, yet it still marks a
    // known threat built from the parent's prior threat.
    root->searchFlags &= ~THREAT_KNOWN;
    makeNullMove(root, child);
    EXPECT_EQ(moveToByte(child->priorThreat), NO_SQUARE);
    EXPECT_TRUE(child->searchFlags & THREAT_KNOWN);

    // A move made from the null child keys correctly (no en-passant part is involved here).
    root->priorThreat = NO_MOVE;
    makeNullMove(root, child);
    SearchBoard before;
    std::memcpy(static_cast<void*>(&before), b, sizeof before);
    TreeNode* grand = play(child, "e8d7");
    EXPECT_EQ(grand->key, computeKey(grand));
    // The null move does not feed the shuffle count of the next real move.
    EXPECT_EQ(grand->shuffleCount, 0);
    unmakeMove(grand);
    EXPECT_EQ(boardDiff(before, *b), "");
}

TEST_F(MakeMoveTest, NullMoveThreatKindComparesClasses) {
    struct Case {
        const char* threat;
        int32_t kind;
    };
    // Knight and bishop rank alike; a pawn attacking a rook is below it.
    const Case cases[] = {{"c5b3", 1}, {"d5c5", 1}, {"e4d5", 0}, {"f5e4", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threat);
        // In the same position each case is tried as the parent's prior threat, read by the null
        // move.
        Path path("4k3/8/8/2Nr1p2/p3B3/1b6/8/4K3 w - -");
        TreeNode* root = path.root();
        root->priorThreat = mv(c.threat);
        makeNullMove(root, &path.nodes[1]);
        EXPECT_EQ(path.nodes[1].threatKind, c.kind);
    }
}

TEST(CastlingRights, DroppedWhereTheCornerLacksItsRook) {
    initCoreOnce();
    struct Case {
        const char* fen;
        int32_t rights;
    };
    const Case cases[] = {
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", ALL_CASTLING},
        {"r3k2r/8/8/8/8/8/8/R3K1R1 w KQkq -", WHITE_QUEENSIDE | BLACK_KINGSIDE | BLACK_QUEENSIDE},
        {"1r2k2r/8/8/8/8/8/8/R3K2R w KQkq -", WHITE_KINGSIDE | WHITE_QUEENSIDE | BLACK_KINGSIDE},
        {"r3k2b/8/8/8/8/8/8/r3K2R w KQkq -", WHITE_KINGSIDE | BLACK_QUEENSIDE},
        {"r3k2r/8/8/8/8/8/8/R3K2R w Kq -", WHITE_KINGSIDE | BLACK_QUEENSIDE},
        {"R3k2r/8/8/8/8/8/8/4K3 b kq -", BLACK_KINGSIDE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        // A lone node set up directly on mainBoard; updateCastlingRights drops rights whose corner
        // holds no rook of that side.
        TreeNode node;
        ASSERT_TRUE(setupFen(&node, &mainBoard, c.fen));
        // The FEN rights are only the starting point; a bishop or an enemy rook in the corner also
        // drops them.
        updateCastlingRights(&node);
        EXPECT_EQ(node.status & ALL_CASTLING, c.rights);
    }
    // A rook that left and came back keeps the rights inside the search; the game drops them.
    Path path("r3k2r/8/8/8/8/8/8/R3K2R w KQkq -");
    // Inside the search, rights follow the corners as play leaves them, so a rook that went away
    // and returned keeps them.
    TreeNode* node = play(play(play(play(path.root(), "h1h2"), "a8a7"), "h2h1"), "a7a8");
    EXPECT_EQ(node->status & ALL_CASTLING, ALL_CASTLING);
    TreeNode* moved = play(path.root(), "h1h2");
    // updateCastlingRights, as the game applies it, drops white's kingside right as soon as the h1
    // rook has left.
    updateCastlingRights(moved);
    EXPECT_EQ(moved->status & ALL_CASTLING, WHITE_QUEENSIDE | BLACK_KINGSIDE | BLACK_QUEENSIDE);
}

// ---- whole-tree walks ------------------------------------------------------------------------

const char* const WALK_POSITIONS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q2/PPPBBPPP/R3K2R w KQkq -",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ -",
    "4k3/1P4P1/8/3pP3/8/8/1p4p1/R3K2R w KQ d6",
};

TEST_F(MakeMoveTest, WalkRestoresEveryNodeAndScoresMatchMaterial) {
    // Without the pawn-structure and pawn-square terms the incremental score must equal the
    // material balance of the stored values at every node.
    WalkStats stats;
    uint64_t seed = 100;
    for (const char* fen : WALK_POSITIONS) {
        SCOPED_TRACE(fen);
        // Five nodes: the root, three plies of children and one spare.
        Path path(fen, &mainBoard, 5);
        // pawnTerms off, so the material oracle holds exactly.
        fillEval(path.board, ++seed, false);
        settleValues(path.board);
        // The root score is set to match the oracle's form, material plus half the tempo, which
        // every child then has to keep.
        path.root()->score = materialBalance(path.root()) + tempoValue.load() / 2;
        ASSERT_EQ(checkNode(path.root(), false), "");
        // Four snapshots cover the depth indices 1..3 the walk uses.
        std::vector<SearchBoard> saved(4);
        ASSERT_TRUE(walk(path.root(), 3, saved, true, &stats));
    }
    // The walks must include every special case, or the checks above would cover less than the
    // test claims.
    EXPECT_GT(stats.enPassant, 0u);
    EXPECT_GT(stats.castles, 0u);
    EXPECT_GT(stats.promotions, 0u);
    EXPECT_GT(stats.kingCaptures, 0u);
}

TEST_F(MakeMoveTest, WalkWithEveryTermRestoresEveryNode) {
    WalkStats stats;
    uint64_t seed = 200;
    for (const char* fen : WALK_POSITIONS) {
        SCOPED_TRACE(fen);
        Path path(fen, &mainBoard, 5);
        fillEval(path.board, ++seed, true);
        settleValues(path.board);
        // The pull flag is set, so the fifty-move term is exercised as well; no oracle applies
        // with every term on.
        path.root()->status |= FIFTY_MOVE_PULL;
        std::vector<SearchBoard> saved(4);
        ASSERT_TRUE(walk(path.root(), 3, saved, false, &stats));
    }
    // A lower bound on the nodes visited, showing that the walks covered a broad tree.
    EXPECT_GT(stats.nodes, 100000u);
}

// Random games played at once in a position and in its mirror image, with mirrored tables:
// every child must carry the same score and flags.
TEST_F(MakeMoveTest, MirroredGamesScoreAlike) {
    const char* const fens[] = {
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q2/PPPBBPPP/R3K2R w KQkq -",
        "4k3/1P4P1/8/3pP3/8/8/1p4p1/R3K2R w KQ d6",
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
    };
    // Each game runs at most this many plies; the paths have two more nodes.
    constexpr int PLIES = 80;
    int played = 0;
    for (const char* fen : fens) {
        for (uint64_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(fen) + " seed " + std::to_string(seed));
            Path a(fen, &mainBoard, PLIES + 2);
            // The mirror position is set up on the second board, so both games run side by side.
            std::string mirrored = mirrorFen(fen);
            Path m(mirrored.c_str(), &mirrorBoard, PLIES + 2);
            fillEval(a.board, seed * 31, true);
            // Mirrored tables are filled before settling, so both boards settle from matching
            // data.
            mirrorEval(a.board, m.board);
            settleValues(a.board);
            settleValues(m.board);
            // Both roots start from the same score, so every child score must agree.
            a.root()->score = m.root()->score = 17;
            a.root()->status |= FIFTY_MOVE_PULL;
            m.root()->status |= FIFTY_MOVE_PULL;
            // The root statuses must already be mirror images before any move.
            ASSERT_EQ(a.root()->status, mirrorStatus(m.root()->status));
            SearchBoard startA, startM;
            std::memcpy(static_cast<void*>(&startA), a.board, sizeof startA);
            std::memcpy(static_cast<void*>(&startM), m.board, sizeof startM);
            // rootA is the side not to move at the root.
            const int32_t rootA = a.root()->opponent;
            Rng r{seed};
            int depth = 0;
            for (; depth < PLIES; ++depth) {
                TreeNode* na = &a.nodes[static_cast<size_t>(depth)];
                TreeNode* nm = &m.nodes[static_cast<size_t>(depth)];
                std::vector<Move> legal;
                // Legal moves are found by making each move and undoing it. Moves that leave the
                // mover's king attacked or settle the child are dropped.
                resetMoveList(na);
                Move mvA;
                while (nextMove(na, &mvA) != NO_MOVE) {
                    makeMove(na, mvA, na + 1);
                    if (!moverKingAttacked(na + 1) && !isValueSettled(na + 1)) legal.push_back(mvA);
                    unmakeMove(na + 1);
                }
                // No legal move ends the game early; depth records how many plies were played.
                if (legal.empty()) break;
                // The seed picks the same move in both games, mirrored for the second.
                Move chosen = legal[r.next() % legal.size()];
                // The mirrored game runs with the opposite root side, so the fifty-move pull
                // carries the same sign. It is restored afterwards.
                rootSide = rootA;
                TreeNode* ca = play(na, chosen);
                rootSide = -rootA;
                TreeNode* cm = play(nm, mirrorMove(chosen));
                rootSide = rootA;
                ASSERT_EQ(ca->score, cm->score) << "ply " << depth + 1 << " move " << std::hex << chosen;
                // Status bits are compared through mirrorStatus; the search flags must match as
                // they are.
                ASSERT_EQ(ca->status, mirrorStatus(cm->status)) << "ply " << depth + 1;
                ASSERT_EQ(ca->searchFlags, cm->searchFlags) << "ply " << depth + 1;
                // The reversible and shuffle counts are colour-blind and must match exactly.
                ASSERT_EQ(ca->reversibleCount, cm->reversibleCount);
                ASSERT_EQ(ca->shuffleCount, cm->shuffleCount);
                ASSERT_EQ(ca->key, computeKey(ca));
                ASSERT_EQ(cm->key, computeKey(cm));
                ASSERT_EQ(checkNode(ca, false), "");
                ASSERT_EQ(checkNode(cm, false), "");
            }
            played += depth;
            // nodes[i] is the child made at ply i, so unmaking from the deepest down to 1 returns
            // both boards to the root.
            for (int i = depth; i > 0; --i) {
                unmakeMove(&a.nodes[static_cast<size_t>(i)]);
                unmakeMove(&m.nodes[static_cast<size_t>(i)]);
            }
            ASSERT_EQ(boardDiff(startA, *a.board), "");
            ASSERT_EQ(boardDiff(startM, *m.board), "");
        }
    }
    // Across all 48 games at least 1000 plies must have been played.
    EXPECT_GT(played, 1000);
}

}  // namespace
