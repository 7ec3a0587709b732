/*
 * Decides legality after each move is made: a move is kept only when the mover's king is not
 * attacked in the resulting node. collectLegalMoves walks the move picker on a copy of a node's
 * state, perft recurses through a caller-supplied array holding one node per ply, and moveText
 * writes a move as from-square, to-square and promotion letter.
 */
#include "engine/perft.h"

#include "engine/bitboard.h"
#include "engine/makemove.h"

bool moverKingAttacked(const TreeNode* child) {
    const SearchBoard* board = child->pg;
    // kingOf is indexed by colour + 1, and in the child the opponent is the side that has just
    // moved.
    const PieceRecord* king = board->kingOf[child->opponent + 1];
    if (!onBoard(king->square)) return false;
    return findAttacker(king->square, child->sideRecord, child->occupied) != NO_SQUARE;
}

int32_t collectLegalMoves(const TreeNode* node, Move* moves, int32_t capacity) {
    TreeNode from;
    TreeNode child;
    bindNode(&from, node->pg);
    // Only the state block is copied, so the caller's node and its move list stay untouched.
    copyNodeState(&from, node);
    bindNode(&child, node->pg);
    resetMoveList(&from);
    int32_t n = 0;
    Move m;
    while (n < capacity && nextMove(&from, &m) != NO_MOVE) {
        makeMove(&from, m, &child);
        bool illegal = moverKingAttacked(&child);
        unmakeMove(&child);
        if (!illegal) moves[n++] = m;
    }
    return n;
}

uint64_t perft(TreeNode* nodes, int depth) {
    TreeNode* node = nodes;
    if (depth == 0) return 1;
    TreeNode* child = nodes + 1;
    resetMoveList(node);
    uint64_t total = 0;
    Move m;
    while (nextMove(node, &m) != NO_MOVE) {
        makeMove(node, m, child);
        if (!moverKingAttacked(child)) {
            // Depth-1 children are counted without updating their key or castling rights.
            if (depth == 1) {
                ++total;
            } else {
                updateKeyForMove(child);
                updateCastlingRights(child);
                total += perft(child, depth - 1);
            }
        }
        unmakeMove(child);
    }
    return total;
}

void moveText(Move m, const TreeNode* node, char out[6]) {
    int32_t from = moveFrom(m), to = moveTo(m);
    out[0] = static_cast<char>('a' + fileOf(from));
    out[1] = static_cast<char>('1' + rankOf(from));
    out[2] = static_cast<char>('a' + fileOf(to));
    out[3] = static_cast<char>('1' + rankOf(to));
    out[4] = '\0';
    const PieceRecord* piece = cellAt(node->pg, from);
    if (piece->type == PAWN && (rankOf(to) == 0 || rankOf(to) == 7)) {
        int32_t h = moveToByte(m);
        int distance = 0;
        // Example: a to-byte of 0x92 gives high nibble 9, distance 2 and 'b'; 0xC3 gives 16 - 12 =
        // 4, which is read as 'q'.
        if (h & 0x80) distance = (static_cast<int8_t>(h) < -0x40) ? ((h >> 4) & 0x0f) - 7 : 16 - ((h >> 4) & 0x0f);
        static const char letters[] = "qrbn";
        out[4] = letters[distance > 3 ? 0 : distance];
        out[5] = '\0';
    }
}
