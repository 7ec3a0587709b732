/*
 * Sets up the engine's position state: fixed Zobrist keys drawn from a seeded linear congruential
 * generator, each board's copy of the thirteen piece kinds, and the translation of FEN text into a
 * TreeNode and its SearchBoard. parseFenInto checks and stores the side, castling and en-passant
 * fields in a GameRecord and cuts the stored text down to the board field. setPositionFromFen then
 * reads that field and rebuilds records, cells, piece lists, counts, bitboards and the key.
 * initEngineTables comes first: it draws the keys, allocates the hash table and sets up the main
 * board.
 */
#include "engine/position.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/assert.h"
#include "engine/bitboard.h"
#include "engine/hash.h"
#include "engine/options.h"

// Kinds 0..6 use block `code` of the key storage, kinds 7..12 block `code` - 7 shifted by
// eight entries: the half of each 0x88 row that holds no squares.
uint64_t zobristKeys[7][128];
// XORed into a key when black is to move.
uint64_t sideKey;
// Indexed by 0x88 square; only a node's en-passant capture square contributes.
uint64_t epKeys[128];
int16_t emptySquareTable[120];

// The parser upper-cases the side letter; no fields follow the en-passant one.
const char START_TEXT[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR W KQkq -";

// The rows are linked in code order; the last row ends the chain.
#define KIND_ROW(code, letter, type, classType, colour, mask, mg, eg, keys)                                   \
    {code < 12 ? const_cast<PieceKind*>(&staticKinds[code + 1]) : nullptr, code, type, classType, letter, colour, \
     mask, mg, eg, nullptr, keys, 0, 0}

// Codes run from black king (0) through black pawn (5), the empty kind (6), then white pawn (7) to
// white king (12), so code 12 - c is the other colour's c; knights carry BISHOP as class type.
const PieceKind staticKinds[13] = {
    KIND_ROW(0, 'k', KING, KING, -1, 1, 14000, 14000, &zobristKeys[0][0]),
    KIND_ROW(1, 'q', QUEEN, QUEEN, -1, 2, 716, 989, &zobristKeys[1][0]),
    KIND_ROW(2, 'r', ROOK, ROOK, -1, 4, 353, 511, &zobristKeys[2][0]),
    KIND_ROW(3, 'b', BISHOP, BISHOP, -1, 8, 250, 317, &zobristKeys[3][0]),
    KIND_ROW(4, 'n', KNIGHT, BISHOP, -1, 16, 232, 306, &zobristKeys[4][0]),
    KIND_ROW(5, 'p', PAWN, PAWN, -1, 64, 54, 82, &zobristKeys[5][0]),
    KIND_ROW(6, 'E', EMPTY_TYPE, EMPTY_TYPE, 0, 0, 0, 0, &zobristKeys[6][0]),
    KIND_ROW(7, 'P', PAWN, PAWN, 1, 32, 54, 82, &zobristKeys[0][8]),
    KIND_ROW(8, 'N', KNIGHT, BISHOP, 1, 16, 232, 306, &zobristKeys[1][8]),
    KIND_ROW(9, 'B', BISHOP, BISHOP, 1, 8, 250, 317, &zobristKeys[2][8]),
    KIND_ROW(10, 'R', ROOK, ROOK, 1, 4, 353, 511, &zobristKeys[3][8]),
    KIND_ROW(11, 'Q', QUEEN, QUEEN, 1, 2, 716, 989, &zobristKeys[4][8]),
    KIND_ROW(12, 'K', KING, KING, 1, 1, 14000, 14000, &zobristKeys[5][8]),
};

#undef KIND_ROW

SearchBoard mainBoard;
TreeNode gameNode;
GameRecord gameRecord;
TreeNode noSplitPosition;
// setPositionFromFen sets it to the side not to move.
int32_t rootSide = -1;
int32_t globalAbortStamp = 0;
int32_t movesPlayed = 1;

// Before anything else runs, the game node and the no-split marker belong to the main board.
static const bool nodesBound = (bindNode(&gameNode, &mainBoard), bindNode(&noSplitPosition, &mainBoard), true);

// stderr is flushed before abort so the message is not lost in a buffer.
void engineAssertFailed(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

void pushMoveChecked(TreeNode* node, Move m) {
    (void)m;
    ENGINE_ASSERT(node->writeCursor < node->moves + MOVE_LIST_SIZE);
}

// ---- the system's pseudo-random generator ------------------------------------

static thread_local uint32_t randomState = 0;

void seedSystemRandom(uint32_t seed) { randomState = seed; }

// Linear congruential step modulo 2^32 through unsigned wrap-around, returning 15 bits (0..32767).
// From seed 0 the first call leaves state 2531011 and returns 38.
int32_t systemRandom() {
    randomState = randomState * 214013u + 2531011u;
    return static_cast<int32_t>((randomState >> 16) & 0x7fff);
}

uint64_t random64() {
    uint64_t k = static_cast<uint64_t>(systemRandom());
    // Five 15-bit draws make 75 bits, so the shifts push all but the low 4 bits of the first draw
    // out of the key.
    for (int i = 0; i < 4; ++i) k = (k << 15) | static_cast<uint64_t>(systemRandom() & 0x7fff);
    return k;
}

// The key numbers are fixed by this exact sequence: books and learning files depend on it.
void drawZobristKeys() {
    // Zeroed so that slots no kind draws hold 0 on every call.
    std::memset(zobristKeys, 0, sizeof zobristKeys);
    seedSystemRandom(0);
    // Kinds are drawn in code order, 64 keys each: 832 draws before the side key, then 64
    // en-passant keys.
    for (const PieceKind& kind : staticKinds) {
        uint64_t* keys = const_cast<uint64_t*>(kind.keys);
        for (int32_t sq = 0; sq < 128; ++sq)
            if (onBoard(sq)) keys[sq] = random64();
    }
    sideKey = random64();
    for (int32_t sq = 0; sq < 128; ++sq)
        if (onBoard(sq)) epKeys[sq] = random64();
    // The empty kind's square table is all zeros.
    std::memset(emptySquareTable, 0, sizeof emptySquareTable);
}

int32_t initEngineTables(uint32_t hashBytes) {
    drawZobristKeys();
    // For example, 1048576 bytes gives 1024.
    hashSizeKb = hashBytes >> 10;
    int32_t got = 0;
    // A size of 0 skips allocation and returns 0; otherwise the allocator's result is returned.
    if (hashBytes != 0) got = static_cast<int32_t>(allocHashTable(&hashTable, hashBytes));
    initSliderAttacks();
    // The board is set up before the game node is bound to it.
    initSearchBoard(&mainBoard);
    bindNode(&gameNode, &mainBoard);
    return got;
}

// ---- boards and nodes -----------------------------------------------------------

// Board order of the prepared piece-square tables: white K Q R B N P, black K Q R B N P.
static int16_t* tableOfKind(SearchBoard* board, int32_t code) {
    // White codes map to rows 0..5 by KING - type, black codes to rows 6..11; the black knight
    // (code 4, type 8) gets row 10.
    if (code == EMPTY_CODE) return emptySquareTable;
    if (code > EMPTY_CODE) return board->preparedTables.squareTables[KING - staticKinds[code].type];
    return board->preparedTables.squareTables[6 + KING - staticKinds[code].type];
}

void initSearchBoard(SearchBoard* board) {
    for (int32_t code = 0; code < 13; ++code) {
        PieceKind& kind = board->kinds[code];
        kind = staticKinds[code];
        // Rows are relinked inside this board, because the static rows point into staticKinds.
        kind.next = code < 12 ? &board->kinds[code + 1] : nullptr;
        kind.squareTable = tableOfKind(board, code);
    }
    // Indexed by colour + 1: black at 0, nothing for colour 0, white at 2; record 0 is the black
    // king and record 32 the white king, as defaultRecordKind lays them out.
    board->sideOf[0] = &board->black;
    board->sideOf[1] = nullptr;
    board->sideOf[2] = &board->white;
    board->kingOf[0] = &board->pieces[0];
    board->kingOf[1] = nullptr;
    board->kingOf[2] = &board->pieces[32];
    for (PieceRecord& record : board->pieces) record.ownerBoard = board;
    board->white.head.ownerBoard = board;
    board->black.head.ownerBoard = board;
    board->abortStamp = globalAbortStamp;
    board->threadId = 1;
    // A fresh board is its own parent and points at the shared no-split node.
    board->parentBoard = board;
    board->splitPoint = &noSplitPosition;
    board->nodeCount = 0;
}

void bindNode(TreeNode* node, SearchBoard* board) {
    node->pg = board;
    node->killers[0] = NO_MOVE;
}

void copyNodeState(TreeNode* to, const TreeNode* from) {
    // The move array before ownPieces is not copied; pg, the cursors and the key are.
    constexpr size_t start = offsetof(TreeNode, ownPieces);
    std::memcpy(reinterpret_cast<char*>(to) + start, reinterpret_cast<const char*>(from) + start,
                sizeof(TreeNode) - start);
    // The copied cursor pointed into the source's array, so it is reset to this node's own array.
    to->writeCursor = to->moves;
}

void resetMoveList(TreeNode* node) {
    // Needs sideRecord set; the picker restarts at the side's list head and stage 0.
    node->listCursor = &node->sideRecord->head;
    node->writeCursor = node->moves;
    node->stage = 0;
}

PieceKind* findPieceKindOn(SearchBoard* board, char letter, int32_t colour) {
    // Walks the board's kind chain; the letter must be upper case, and only knight to queen kinds
    // match, so kings, pawns and the empty kind are never returned. Example: ('N', -1) finds code
    // 4.
    for (PieceKind* kind = &board->kinds[0]; kind; kind = kind->next) {
        if (kind->colour == colour && std::toupper(kind->letter) == letter && kind->type >= KNIGHT &&
            kind->type <= QUEEN)
            return kind;
    }
    return nullptr;
}

PieceKind* findPieceKind(char letter, int32_t colour) { return findPieceKindOn(&mainBoard, letter, colour); }

int32_t sameMove(const Move* a, const Move* b) { return *a == *b ? 1 : 0; }

int32_t whiteCannotWin(const TreeNode* node) { return node->status & WHITE_CANNOT_WIN; }
int32_t blackCannotWin(const TreeNode* node) { return node->status & BLACK_CANNOT_WIN; }

void setRecordKind(PieceRecord* record, PieceKind* kind) {
    // The record's colour, square and links are left as they were.
    record->kind = kind;
    record->code = kind->code;
    record->type = kind->type;
    record->classType = kind->classType;
    record->letter = kind->letter;
    record->classMask = kind->classMask;
    record->valueMg = kind->valueMg;
    record->valueEg = kind->valueEg;
    record->squareTable = kind->squareTable;
    record->keys = kind->keys;
}

uint64_t computeKey(const TreeNode* node) {
    const SearchBoard* board = node->pg;
    // Lists end at the empty record, where buildPieceList leaves them; the key uses the same three
    // parts that setPositionFromFen adds up.
    uint64_t key = 0;
    for (const SideRecord* side : {&board->white, &board->black})
        for (const PieceRecord* p = side->head.next; p != &board->emptyRecord; p = p->next)
            key ^= p->keys[p->square];
    if (node->side < 0) key ^= sideKey;
    if (node->epCaptureSquare != NO_SQUARE) key ^= epKeys[node->epCaptureSquare];
    return key;
}

// ---- FEN text -------------------------------------------------------------------

static int32_t skipSpaces(const char* text, int32_t i) {
    while (text[i] == ' ') ++i;
    return i;
}

int32_t parseFenInto(GameRecord* game, const char* text) {
    // These defaults stay in force for any field the text leaves out.
    game->moveNumber = 1;
    game->reversibleCount = 0;
    game->epSquare = NO_SQUARE;
    game->side = 1;
    game->castling = ALL_CASTLING;
    game->moveCount = 0;
    game->gameState = GAME_IN_PROGRESS;
    if (text == nullptr) {
        std::memcpy(game->fenText, START_TEXT, sizeof START_TEXT);
    } else {
        // Supplied text starts the move number at 21, the start text at 1.
        game->moveNumber = 21;
        size_t length = std::strlen(text);
        if (length >= FEN_TEXT_SIZE) {  // too long to keep whole: rejected, never cut
            game->fenText[0] = '\0';
            return -1;
        }
        std::memcpy(game->fenText, text, length + 1);
    }
    char* fen = game->fenText;
    // The board field must be followed by a space; ending it there in place leaves fenText holding
    // only the board field, which setPositionFromFen reads.
    char* space = std::strchr(fen, ' ');
    if (space == nullptr) return -1;  // no side field
    *space = '\0';
    int32_t i = skipSpaces(fen, static_cast<int32_t>(space - fen) + 1);

    // Either case of w or b is accepted.
    int32_t sideLetter = std::toupper(static_cast<unsigned char>(fen[i]));
    if (sideLetter == 'W') game->side = 1;
    else if (sideLetter == 'B') game->side = -1;
    else return -1;
    ++i;
    // Text that ends after any field succeeds, so a missing castling field keeps all four rights
    // until setPositionFromFen checks the king squares.
    if (fen[i] == '\0') return 0;
    if (fen[i] != ' ') return -1;

    i = skipSpaces(fen, i);
    if (fen[i] == '\0') return 0;
    // Rights are cleared only once a castling field is present; a repeated letter just sets the
    // same bit again.
    game->castling = 0;
    if (fen[i] == '-') {
        ++i;
    } else if (std::strncmp(fen + i, "nil", 3) == 0) {
        while (fen[i] != '\0' && fen[i] != ' ') ++i;
    } else {
        for (; fen[i] != '\0' && fen[i] != ' '; ++i) {
            switch (fen[i]) {
                case 'K': game->castling |= WHITE_KINGSIDE; break;
                case 'k': game->castling |= BLACK_KINGSIDE; break;
                case 'Q': game->castling |= WHITE_QUEENSIDE; break;
                case 'q': game->castling |= BLACK_QUEENSIDE; break;
                default: return -1;
            }
        }
    }
    if (fen[i] == '\0') return 0;
    if (fen[i] != ' ') return -1;

    i = skipSpaces(fen, i);
    if (fen[i] == '\0') return 0;
    if (fen[i] == '-') {
        ++i;
    } else if (std::strncmp(fen + i, "nil", 3) == 0) {
        i += 3;
    } else {
        char fileLetter = fen[i];
        char rankDigit = fen[i + 1];
        if (fileLetter < 'a' || fileLetter > 'h' || rankDigit < '1' || rankDigit > '8') return -1;
        // Example: "e3" gives 4 + 16 * 2 = 0x24. Whether the rank fits is checked later by
        // plausibleEpSquare.
        game->epSquare = (fileLetter - 'a') + 16 * (rankDigit - '1');
        i += 2;
    }
    // The en-passant token must end the text or be followed by a space; later fields are not read.
    if (fen[i] != '\0' && fen[i] != ' ') return -1;
    return 0;
}

int32_t parseFen(const char* text) { return parseFenInto(&gameRecord, text); }

// Default kind code of each of the 33 records.
static const int8_t defaultRecordKind[33] = {0, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6,
                                             7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 9, 9, 10, 10, 11, 12};

// strchr would find the terminator itself, so '\0' is excluded first.
static bool isPieceLetter(char c) { return c != '\0' && std::strchr("KQRBNPkqrbnp", c) != nullptr; }

// Links placed records (colour set) from first to last inclusive; white runs 17..32 and black
// 15..0, so both lists start with pawns and end with the king.
static void buildPieceList(SearchBoard* board, SideRecord* side, int first, int last, int step) {
    PieceRecord* tail = &side->head;
    for (int r = first;; r += step) {
        PieceRecord* record = &board->pieces[r];
        if (record->colour != 0) {
            tail->next = record;
            record->prev = tail;
            tail = record;
        }
        if (r == last) break;
    }
    tail->next = emptyOf(board);
}

// An en-passant square is kept only when a double step can have passed it: otherwise a bad
// FEN could make an en-passant capture take a piece that is not there.
static bool plausibleEpSquare(SearchBoard* board, int32_t ep, int32_t side) {
    if (!onBoard(ep)) return false;
    int32_t behind = ep + 16 * side;  // where the pawn started
    int32_t front = ep - 16 * side;   // where it stands now
    // Example: with white to move and ep 0x54, ep must be on rank index 5, 0x54 and 0x64 must be
    // empty, and a black pawn must stand on 0x44.
    if (rankOf(ep) != (side > 0 ? 5 : 2)) return false;
    if (cellAt(board, ep) != emptyOf(board) || cellAt(board, behind) != emptyOf(board)) return false;
    PieceRecord* pawn = cellAt(board, front);
    return pawn->code == (side > 0 ? BLACK_PAWN_CODE : WHITE_PAWN_CODE);
}

int32_t setPositionFromFen(TreeNode* node, GameRecord* game) {
    SearchBoard* board = node->pg;
    PieceRecord* empty = emptyOf(board);

    constexpr size_t start = offsetof(TreeNode, ownPieces);
    // The moves array before ownPieces survives; pg lies inside the cleared block and is restored
    // next.
    std::memset(reinterpret_cast<char*>(node) + start, 0, sizeof(TreeNode) - start);
    node->pg = board;
    node->lastMove = NO_MOVE;
    node->threatMove = NO_MOVE;
    node->priorThreat = NO_MOVE;
    node->killers[0] = node->killers[1] = NO_MOVE;
    node->hashMove = node->passedThreat = NO_MOVE;
    node->threatened = empty;
    node->epSquare = NO_SQUARE;
    node->epCaptureSquare = NO_SQUARE;

    // The records first: the empty pseudo records must be complete before cells point at them.
    for (int r = 0; r < 33; ++r) {
        PieceRecord* record = &board->pieces[r];
        // Every record starts unplaced with its default kind; placing a piece sets its colour.
        setRecordKind(record, &board->kinds[defaultRecordKind[r]]);
        record->colour = 0;
        record->square = NO_SQUARE;
        record->value = 0;
        record->next = record->prev = empty;
        record->ownerBoard = board;
    }
    for (PieceRecord* pseudo : {&board->emptyRecord, &board->offBoardRecord}) {
        *pseudo = board->pieces[16];
        // Both pseudo records are copies of the empty record 16 without a square.
        pseudo->square = NO_SQUARE;
        pseudo->next = pseudo->prev = empty;
    }
    for (SideRecord* side : {&board->white, &board->black}) {
        side->head = board->pieces[16];
        side->head.next = side->head.prev = empty;
        side->head.ownerBoard = board;
    }
    // All 384 cells start off-board; on-board squares then become empty, and so does the NO_SQUARE
    // cell, so reading it yields the empty record.
    for (PieceRecord*& cell : board->board) cell = &board->offBoardRecord;
    for (int32_t sq = 0; sq < 128; ++sq)
        if (onBoard(sq)) cellAt(board, sq) = empty;
    cellAt(board, NO_SQUARE) = empty;
    board->white.other = &board->black;
    board->black.other = &board->white;
    board->white.flagMask = ~WHITE_FULL_CAPTURE;
    board->black.flagMask = ~BLACK_FULL_CAPTURE;
    // With the option off, the sides' cannot-win flags are 0.
    bool drawRecognition = currentOptions.drawRecognition != 0;
    board->white.cannotWinFlag = drawRecognition ? WHITE_CANNOT_WIN : 0;
    board->black.cannotWinFlag = drawRecognition ? BLACK_CANNOT_WIN : 0;

    // Board field, from a8 rightwards and down to h1. Every character is checked before it
    // can select a record or a cell.
    const char* field = game->fenText;
    // Scanning starts at a8 (0x70) and moves right, then down.
    int32_t square = 0x70;
    int32_t column = 0;
    bool complete = false;
    for (const char* c = field; *c != '\0' && !complete; ++c) {
        char ch = *c;
        if (std::isspace(static_cast<unsigned char>(ch))) continue;
        if (ch == '/') {
            // A rank must be full and must not be the last. Subtracting 24 moves from just past
            // the rank's h-file to the a-file below: 0x78 becomes 0x60.
            if (column != 8 || square < 0x10) return -1;
            square -= 24;
            column = 0;
            continue;
        }
        if (ch >= '1' && ch <= '8') {
            column += ch - '0';
            if (column > 8) return -1;
            square += ch - '0';
        } else {
            if (!isPieceLetter(ch) || column >= 8) return -1;
            PieceRecord* record = nullptr;
            // Takes the first free record with the same letter.
            for (int r = 0; r < 33 && !record; ++r)
                if (board->pieces[r].colour == 0 && board->pieces[r].letter == ch) record = &board->pieces[r];
            bool upper = std::isupper(static_cast<unsigned char>(ch)) != 0;
            // When that letter's records are used up, a free pawn record of the same colour is
            // taken and re-kinded below; kings have no fallback, so a second king is rejected.
            // Example: a third white knight takes the first free 'P' record.
            if (!record && ch != 'K' && ch != 'k') {
                char pawnLetter = upper ? 'P' : 'p';
                for (int r = 0; r < 33 && !record; ++r)
                    if (board->pieces[r].colour == 0 && board->pieces[r].letter == pawnLetter)
                        record = &board->pieces[r];
            }
            if (!record) return -1;
            record->colour = upper ? 1 : -1;
            if (record->letter != ch) {
                PieceKind* kind = findPieceKindOn(board, static_cast<char>(std::toupper(ch)), record->colour);
                if (!kind) return -1;
                setRecordKind(record, kind);
            }
            record->square = square;
            cellAt(board, square) = record;
            // The key is built piece by piece as the squares are read.
            node->key ^= record->keys[square];
            uint64_t bit = uint64_t{1} << bitIndex(square);
            // The bitboards are relative to the side to move.
            bool own = record->colour == game->side;
            (own ? node->ownPieces : node->enemyPieces) |= bit;
            if (record->type == PAWN) (own ? node->ownPawns : node->enemyPawns) |= bit;
            ++column;
            ++square;
        }
        // Reading stops on reaching 0x08; anything after it is ignored.
        if (square == 0x08) complete = true;  // the square after h1
    }
    // Fewer than 64 squares are rejected.
    if (!complete) return -1;

    node->side = game->side;
    node->opponent = -game->side;
    if (node->side < 0) node->key ^= sideKey;
    movesPlayed = game->moveNumber;
    node->status = game->castling;
    node->sideRecord = sideRecordOf(board, node->side);
    node->reversibleCount = game->reversibleCount;
    // A king off its home square (e1 = 0x04, e8 = 0x74) loses both rights of its colour.
    if (cellAt(board, 0x04)->code != 12) node->status &= ~(WHITE_KINGSIDE | WHITE_QUEENSIDE);
    if (cellAt(board, 0x74)->code != 0) node->status &= ~(BLACK_KINGSIDE | BLACK_QUEENSIDE);

    int32_t ep = game->epSquare;
    if (ep != NO_SQUARE && plausibleEpSquare(board, ep, node->side)) {
        node->epSquare = ep;
        node->searchFlags |= EP_SQUARE_SET;
        int32_t ownPawn = node->side > 0 ? WHITE_PAWN_CODE : BLACK_PAWN_CODE;
        // These are the squares diagonally behind ep from the mover's view: with white to move and
        // ep 0x54, 0x45 and 0x43.
        int32_t a = ep - 15 * node->side, b = ep - 17 * node->side;
        // The key carries the en-passant key only when a pawn can capture; epSquare is kept either
        // way.
        if (cellAt(board, a)->code == ownPawn || cellAt(board, b)->code == ownPawn) {
            node->epCaptureSquare = ep;
            node->key ^= epKeys[ep];
        }
    }

    buildPieceList(board, &board->white, 17, 32, 1);
    buildPieceList(board, &board->black, 15, 0, -1);
    for (PieceKind& kind : board->kinds) kind.value = kind.valueMg;

    node->occupied = node->ownPieces | node->enemyPieces;
    resetMoveList(node);
    node->margin = -9999;
    node->matedScore = -9998;
    node->captured = empty;
    recordGameKey(&node->key, node->reversibleCount);
    game->moveCount = 0;

    rootSide = node->opponent;
    // Starts at minus both kings so that the kings added in the loop below cancel; the start
    // position then comes to 2 × (716 + 2 × 353 + 2 × 250 + 2 × 232) = 4772.
    board->nonPawnMaterial = -2 * board->kinds[12].valueMg;
    for (PieceKind& kind : board->kinds) kind.count = 0;
    board->pieceCount = 0;
    // The guard files are cleared too.
    for (int32_t f = -PAWN_FILE_GUARD; f < 8 + PAWN_FILE_GUARD; ++f) {
        pawnsOn(&board->white, f) = 0;
        pawnsOn(&board->black, f) = 0;
    }
    for (SideRecord* side : {&board->white, &board->black}) {
        for (PieceRecord* p = side->head.next; p != empty; p = p->next) {
            p->kind->count += 1;
            board->pieceCount += 1;
            if (p->type == PAWN) pawnsOn(side, fileOf(p->square)) += 1;
            else board->nonPawnMaterial += p->valueMg;
        }
    }

    node->status &= ~(WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
    auto cannotWin = [board](int32_t colour) {
        const PieceKind* k = board->kinds;
        int32_t base = colour > 0 ? 7 : 5;  // pawn code of the colour
        int32_t d = colour > 0 ? 1 : -1;    // codes run away from the pawn: knight, bishop, rook, queen
        int32_t pawns = k[base].count, knights = k[base + d].count, bishops = k[base + 2 * d].count;
        int32_t rooks = k[base + 3 * d].count, queens = k[base + 4 * d].count;
        if (pawns || rooks || queens) return false;
        // No pawns, rooks or queens, and either no bishop with at most two knights or at most one
        // minor: K+N+N qualifies, K+B+N and K+B+B do not.
        return (bishops == 0 && knights <= 2) || bishops + knights <= 1;
    };
    if (cannotWin(1)) node->status |= WHITE_CANNOT_WIN;
    if (cannotWin(-1)) node->status |= BLACK_CANNOT_WIN;
    // After any earlier -1 return the board is left partly set up.
    return 0;
}
