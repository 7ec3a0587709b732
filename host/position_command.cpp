// The "position" command: the game position is set in the engine module and in the host's own
// engine core (hostPosition), move texts are matched against the legal moves of the host's
// position, and the position reached after the last move is adjudicated.
#include <cctype>
#include <cstring>

#include "engine/bitboard.h"
#include "engine/hash.h"
#include "engine/makemove.h"
#include "engine/position.h"
#include "engine/think.h"
#include "host/host.h"

const char START_FEN[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// The host's game position is the game node of its own engine-core instance, bound to that
// instance's main board and backed by its game record.
TreeNode& hostPosition = gameNode;
int32_t& gameState = gameRecord.gameState;

// The last position both sides accepted, to set again when either loses it; empty stands for
// the start position (an empty text is never accepted).
static char lastFen[FEN_TEXT_SIZE] = "";
static Move playedMoves[MAX_REPLAY_MOVES];
static int32_t playedMoveCount = 0;

// ---- legal moves ----------------------------------------------------------------------------

// A pseudo-legal move of node is legal when the mover's king is not attacked once it is made.
static bool isLegalMove(TreeNode* node, Move move) {
    TreeNode child;
    bindNode(&child, node->pg);
    makeMove(node, move, &child);
    const PieceRecord* king = node->pg->kingOf[node->side + 1];
    bool legal = !isAttacked(node, king->square, child.occupied);
    unmakeMove(&child);
    return legal;
}

// Legal moves of a position; the board is changed during the count and restored by each
// unmake.
static int32_t countLegalMovesOf(const TreeNode* position) {
    TreeNode node;
    bindNode(&node, position->pg);
    copyNodeState(&node, position);
    resetMoveList(&node);
    int32_t count = 0;
    Move move;
    while (nextMove(&node, &move) != NO_MOVE)
        if (isLegalMove(&node, move)) ++count;
    return count;
}

int32_t countLegalMoves() { return countLegalMovesOf(&hostPosition); }

// ---- move text ------------------------------------------------------------------------------

bool matchMoveText(const SearchBoard* board, Move move, const char* text) {
    char copy[MOVE_TEXT_SIZE];
    size_t n = strnlen(text, MOVE_TEXT_SIZE);
    if (n >= MOVE_TEXT_SIZE) return false;  // no move text is this long
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    if (n > 0 && std::strchr("+#!", copy[n - 1])) copy[--n] = '\0';

    const int32_t from = moveFrom(move);
    const int32_t to = static_cast<int8_t>(moveToByte(move));
    const PieceRecord* piece = cellAt(board, from);

    if (std::strcmp(copy, "O-O") == 0 || std::strcmp(copy, "0-0") == 0)
        return piece->type == KING && to - from == 2;
    if (std::strcmp(copy, "O-O-O") == 0 || std::strcmp(copy, "0-0-0") == 0)
        return piece->type == KING && from - to == 2;

    // Promotion letter: each names its own to-square encoding; a queen is any plain square.
    // Without a letter the text also matches an under-promotion.
    if (n > 0 && std::strchr("BbNnRrQq", copy[n - 1])) {
        bool fits;
        switch (std::toupper(static_cast<unsigned char>(copy[n - 1]))) {
            case 'B': fits = (to >= -32 && to <= -17) || (to >= -112 && to <= -97); break;
            case 'N': fits = (to >= -48 && to <= -33) || (to >= -96 && to <= -81); break;
            case 'R': fits = (to >= -16 && to <= -1) || (to >= -128 && to <= -113); break;
            default: fits = to >= 0; break;
        }
        if (!fits) return false;
        n -= 1;
    }

    // To-square, as the board shows it.
    int32_t shown = to < 0 ? (to & 0x0f) + (to < -64 ? 0x70 : 0) : to;
    if (n < 2 || copy[n - 1] != '1' + (shown >> 4) || copy[n - 2] != 'a' + (shown & 7)) return false;
    n -= 2;
    if (n >= 2 && (copy[n - 1] == '-' || copy[n - 1] == 'x')) n -= 1;

    // From-square, cut to its rank, its file or nothing.
    if (n > 0 && copy[n - 1] >= '1' && copy[n - 1] <= '8') {
        if (copy[n - 1] != '1' + (from >> 4)) return false;
        n -= 1;
    }
    if (n > 0 && copy[n - 1] >= 'a' && copy[n - 1] <= 'h') {
        if (copy[n - 1] != 'a' + (from & 7)) return false;
        n -= 1;
    }
    // Piece letter: only in front of a piece, and only the upper-case letter of that piece.
    if (n > 0) {
        if (piece->type == PAWN) return false;
        if (n != 1 || copy[0] != std::toupper(piece->letter)) return false;
    }
    return true;
}

Move parseMoveText(const char* text) {
    TreeNode node;
    bindNode(&node, hostPosition.pg);
    copyNodeState(&node, &hostPosition);
    resetMoveList(&node);
    Move move;
    // The first legal move in the picker's order that the text denotes.
    while (nextMove(&node, &move) != NO_MOVE)
        if (matchMoveText(node.pg, move, text) && isLegalMove(&node, move)) return move;
    return NO_MOVE;
}

// ---- adjudication ---------------------------------------------------------------------------

int32_t adjudicateGame(TreeNode* node) {
    gameState = GAME_IN_PROGRESS;
    if (whiteCannotWin(node) && blackCannotWin(node)) {
        gameState = GAME_DRAWN;
        return REASON_MATERIAL;
    }

    // The game's positions since the last irreversible move are marked in the host's own
    // table: a mark with all three occurrence bits is a position seen three times.
    newHashGeneration(&hashTable, 0);
    HashEntry* entry = probeHash(&hashTable, &node->key);
    constexpr uint8_t THREE_TIMES = HASH_ON_PATH | HASH_SEEN_TWICE | HASH_SEEN_THRICE;
    bool repeated = entry && loadHashDepth(entry) == HASH_MARK_DEPTH &&
                    (hashWordState(loadHashWord(entry)) & THREE_TIMES) == THREE_TIMES;
    unmarkGameHistory(&hashTable);
    if (entry) storeHashWord(entry, loadHashWord(entry) & ~0xFFu);
    if (node->shuffleCount >= 6 || repeated) {
        gameState = GAME_DRAWN;
        return REASON_REPETITION;
    }

    if (node->reversibleCount >= FIFTY_MOVE_PLIES) {
        gameState = GAME_DRAWN;
        return REASON_FIFTY_MOVES;
    }

    if (countLegalMovesOf(node) > 0)
        return gameRecord.moveCount >= MAX_GAME_PLIES ? REASON_MOVE_LIST_FULL : REASON_NONE;
    const PieceRecord* king = node->pg->kingOf[node->side + 1];
    if (!isAttacked(node, king->square, node->occupied)) {
        gameState = GAME_DRAWN;
        return REASON_STALEMATE;
    }
    gameState = node->opponent > 0 ? GAME_WHITE_WON : GAME_BLACK_WON;
    return REASON_CHECKMATE;
}

// ---- setting the position -------------------------------------------------------------------

void playGameMove(Move move, bool isLast) {
    playGameMove(move);
    if (!isLast) return;
    TreeNode copy;
    bindNode(&copy, hostPosition.pg);
    copyNodeState(&copy, &hostPosition);
    adjudicateGame(&copy);
}

// The FEN in both positions; true when both accepted it. A rejection can leave either
// position half built.
static bool setBothPositions(const char* fen) {
    if (engineEntries.setPosition(fen) != 0) return false;
    if (parseFen(fen) != 0) return false;
    return setPositionFromFen(&hostPosition, &gameRecord) == 0;
}

void replayLastPosition() {
    if (!setBothPositions(lastFen[0] ? lastFen : START_FEN)) {
        // Not expected (both took it before); the start position is the one left to fall back on.
        lastFen[0] = '\0';
        playedMoveCount = 0;
        setBothPositions(START_FEN);
    }
    for (int32_t i = 0; i < playedMoveCount; ++i) {
        engineEntries.playMove(playedMoves[i], ' ');
        playGameMove(playedMoves[i], i == playedMoveCount - 1);
    }
}

bool applyFenPosition(const char* fen) {
    if (std::strlen(fen) >= sizeof lastFen) return false;  // refused before either sees it
    if (!setBothPositions(fen)) {
        replayLastPosition();
        return false;
    }
    std::strcpy(lastFen, fen);
    playedMoveCount = 0;
    return true;
}

bool applyMoveText(const char* text, bool isLast) {
    Move move = parseMoveText(text);
    if (move == NO_MOVE) return false;
    if (gameState != GAME_IN_PROGRESS) return false;
    if (playedMoveCount >= MAX_REPLAY_MOVES) return false;
    // The Move already carries an under-promotion in its to-square: no letter.
    engineEntries.playMove(move, ' ');
    playGameMove(move, isLast);
    playedMoves[playedMoveCount++] = move;
    return true;
}

bool cmdPosition(const char* line, char** tokens, int32_t count) {
    int32_t movesAt = 1;
    while (movesAt < count && std::strcmp(tokens[movesAt], "moves") != 0) ++movesAt;

    // Each FEN token followed by one space; a text that does not fit is refused whole.
    char fen[FEN_TEXT_SIZE];
    bool fits = true;
    if (std::strcmp(tokens[1], "fen") == 0) {
        size_t length = 0;
        for (int32_t i = 2; i < movesAt && fits; ++i) {
            size_t n = std::strlen(tokens[i]);
            if (length + n + 1 >= sizeof fen) {
                fits = false;
                break;
            }
            std::memcpy(fen + length, tokens[i], n);
            length += n;
            fen[length++] = ' ';
        }
        fen[fits ? length : 0] = '\0';
    } else {
        std::memcpy(fen, START_FEN, sizeof START_FEN);
    }

    requestStop();
    ensureEngineStarted(line);
    postWorkerCommand("waitforidle");

    // A rejected FEN keeps the last good position in both places and skips its moves.
    if (!fits || !applyFenPosition(fen)) {
        printLine("info string Illegal position");
        return true;
    }
    for (int32_t i = movesAt + 1; i < count; ++i) {
        if (!applyMoveText(tokens[i], i == count - 1)) {
            printLine("Illegal move: %s", tokens[i]);
            break;
        }
    }
    return true;
}
