// Position types of the engine core: piece kinds, piece records, the per-thread board,
// search nodes and the game record, with the key tables and the position set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/engine_interface.h"

// ---- squares and moves ----------------------------------------------------

constexpr int32_t NO_SQUARE = 12;
constexpr Move NO_MOVE = 0x0c0c;
// Room for the most moves any legal position has plus what node search pushes.
constexpr int MOVE_LIST_SIZE = 512;

inline bool onBoard(int32_t sq) { return (sq & 0x88) == 0; }
inline int32_t fileOf(int32_t sq) { return sq & 7; }
inline int32_t rankOf(int32_t sq) { return (sq >> 4) & 7; }
inline int32_t bitIndex(int32_t sq) { return ((sq >> 4) << 3) | (sq & 7); }
inline int32_t moveFrom(Move m) { return m & 0xff; }
inline int32_t moveToByte(Move m) { return m >> 8; }
// The real to-square of a move, promotion encodings decoded.
inline int32_t moveTo(Move m) {
    int32_t h = m >> 8;
    if (h & 0x80) return static_cast<int8_t>(h) < -0x40 ? ((h & 0x0f) | 0x70) : (h & 0x0f);
    return h;
}
inline Move makeMoveCode(int32_t from, int32_t to) { return static_cast<Move>(from | (to << 8)); }

// ---- status bits (TreeNode::status) ---------------------------------------

constexpr int32_t WHITE_KINGSIDE = 2;
constexpr int32_t BLACK_KINGSIDE = 4;
constexpr int32_t WHITE_QUEENSIDE = 8;
constexpr int32_t BLACK_QUEENSIDE = 16;
constexpr int32_t ALL_CASTLING = 30;
constexpr int32_t WHITE_CANNOT_WIN = 0x20;
constexpr int32_t BLACK_CANNOT_WIN = 0x40;
constexpr int32_t FIFTY_MOVE_PULL = 0x400;
constexpr int32_t VALUE_SETTLED = 0x800;
constexpr int32_t WHITE_FULL_CAPTURE = 0x1000;
constexpr int32_t BLACK_FULL_CAPTURE = 0x2000;

// ---- search flags (TreeNode::searchFlags) ---------------------------------

constexpr int32_t SPECIAL_MOVE = 1;
constexpr int32_t NO_MARGIN = 2;
constexpr int32_t EP_SQUARE_SET = 4;
constexpr int32_t THREAT_KNOWN = 8;
constexpr int32_t SINGULAR = 0x20;
constexpr int32_t CAPTURES_ONLY = 0x40;
constexpr int32_t MATE_THREAT = 0x80;
constexpr int32_t REDUCED = 0x200;
constexpr int32_t EXTENDED = 0x400;
constexpr int32_t ORDER_ALL_QUIET = 0x800;
constexpr int32_t PHASE_CHANGED = 0x1000;
constexpr int32_t SPLIT_CHILD = 0x2000;
constexpr int32_t PRIOR_THREAT_PUSHED = 0x8000;

// ---- piece types ----------------------------------------------------------

constexpr int32_t EMPTY_TYPE = 6;
constexpr int32_t PAWN = 7;
constexpr int32_t KNIGHT = 8;
constexpr int32_t BISHOP = 9;
constexpr int32_t ROOK = 10;
constexpr int32_t QUEEN = 11;
constexpr int32_t KING = 12;

constexpr int32_t EMPTY_CODE = 6;
constexpr int32_t WHITE_PAWN_CODE = 7;
constexpr int32_t BLACK_PAWN_CODE = 5;

// Game states shared with the host's adjudication.
constexpr int32_t GAME_IN_PROGRESS = 3;

struct SearchBoard;
struct TreeNode;

struct PieceKind {
    PieceKind* next;
    int32_t code;
    int32_t type;
    int32_t classType;
    int32_t letter;
    int32_t colour;
    int32_t classMask;
    int32_t valueMg;
    int32_t valueEg;
    int16_t* squareTable;
    const uint64_t* keys;
    int32_t count;
    int32_t value;
};

struct PieceRecord {
    PieceRecord* next;
    PieceRecord* prev;
    int32_t square;
    int32_t value;
    int32_t colour;
    PieceKind* kind;
    // Copy of the kind's fields as they stood when the record was set up or promoted.
    int32_t code;
    int32_t type;
    int32_t classType;
    int32_t letter;
    int32_t classMask;
    int32_t valueMg;
    int32_t valueEg;
    int16_t* squareTable;
    const uint64_t* keys;
    SearchBoard* ownerBoard;
};

// Two guard cells on each side of files a..h, so files f-2..f+2 read for any file.
constexpr int PAWN_FILE_GUARD = 2;

struct SideRecord {
    PieceRecord head;
    SideRecord* other;
    Move threatAnswers[128];
    int32_t pawnsOnFile[8 + 2 * PAWN_FILE_GUARD];
    int16_t pawnSquareBonus[128];
    uint8_t passedSquareFlags[120];
    int32_t flagMask;
    int32_t cannotWinFlag;
};

// Pawns of a side on file f (-2..9 readable).
inline int32_t& pawnsOn(SideRecord* s, int32_t f) { return s->pawnsOnFile[f + PAWN_FILE_GUARD]; }
inline int32_t pawnsOn(const SideRecord* s, int32_t f) { return s->pawnsOnFile[f + PAWN_FILE_GUARD]; }

constexpr int32_t PASSED_SQUARE = 8;

// One file record of the pawn-structure preparation.
struct PawnFileRecord {
    int32_t rear;
    int32_t front;
    int32_t passFrom;
    int32_t guard;
};

// Everything the evaluation preparation writes for the incremental evaluation of a board.
struct PreparedTables {
    int16_t squareTables[12][120];  // white K Q R B N P, black K Q R B N P
    uint64_t occupancy;
    uint64_t safeWhitePawns, safeBlackPawns;
    uint64_t whitePawnAttacks, blackPawnAttacks;
    uint64_t whitePieces, blackPieces;
    uint64_t whiteLineBlockers, blackLineBlockers;
    uint64_t whitePawnControl, blackPawnControl;
    uint64_t whitePawnReach, blackPawnReach;
    uint64_t whiteCovered, blackCovered;
    uint64_t spareCells[2];
    uint64_t allPieces;
    uint64_t linePieces;
    uint64_t centreMask;
    int32_t openFileBonus;
    int16_t lineValue[128];    // white in row cells 0..7, black in 8..15
    int16_t knightTarget[128]; // likewise
    int32_t whiteKingShelter, blackKingShelter;
    int32_t queensOnBoard;
    int32_t heavyPieces;
    int32_t oppositeBishops;
    int32_t manyPieces;
    int32_t drawishLevel;
    int16_t halfOpenPenalty[24];  // (colour + 1) * 8 + file
    int16_t isolatedPenalty[24];
    int16_t doubledIsolatedPenalty[24];
    PawnFileRecord whiteFiles[10];  // files -1..8
    PawnFileRecord blackFiles[10];
    int32_t whiteFrontRank, blackFrontRank;
    int32_t pawnFileSpread;
    int32_t pawnlessFiles;
    const int32_t* pawnRankTable;
};

// Board cells: 128 guards, the 128 cells of the 0x88 board, 128 guards.
constexpr int BOARD_GUARD = 128;

struct SearchBoard {
    PieceRecord emptyRecord;  // first member: the board's address is the empty square
    PieceRecord pieces[33];
    PieceRecord offBoardRecord;
    PieceRecord* board[384];
    SideRecord* sideOf[3];
    PieceRecord* kingOf[3];
    int32_t nonPawnMaterial;
    int32_t pieceCount;
    SideRecord white;
    SideRecord black;
    PieceKind kinds[13];
    // Threads add to it atomically: 8-byte aligned in the i386 build too, where int64 fields
    // are otherwise only 4-byte aligned.
    alignas(8) int64_t nodeCount;
    // Prepared evaluation values that saved records keep with the tables.
    int32_t fiftyMovePull;
    const uint8_t* kingRegionMap;
    int32_t activeKings;
    int32_t abortStamp;
    int32_t threadId;
    SearchBoard* parentBoard;
    TreeNode* splitPoint;
    PreparedTables preparedTables;
};

inline PieceRecord*& cellAt(SearchBoard* b, int32_t sq) { return b->board[BOARD_GUARD + sq]; }
inline PieceRecord* cellAt(const SearchBoard* b, int32_t sq) { return b->board[BOARD_GUARD + sq]; }
inline PieceRecord* emptyOf(SearchBoard* b) { return &b->emptyRecord; }
inline SideRecord* sideRecordOf(SearchBoard* b, int32_t colour) { return b->sideOf[colour + 1]; }

struct TreeNode {
    Move moves[MOVE_LIST_SIZE];
    // ---- state block: copyNodeState copies from here to the end ----
    uint64_t ownPieces;
    uint64_t enemyPieces;
    uint64_t occupied;
    uint64_t ownPawns;
    uint64_t enemyPawns;
    int32_t status;
    int32_t searchFlags;
    int32_t score;
    int32_t movedValueBefore;
    int32_t margin;
    int32_t matedScore;
    PieceRecord* captured;
    PieceRecord* listCursor;
    PieceRecord* threatened;
    uint64_t key;
    int32_t epSquare;
    int32_t epCaptureSquare;
    int32_t side;
    int32_t opponent;
    int32_t shuffleCount;
    int32_t reversibleCount;
    Move threatMove;
    Move priorThreat;
    Move lastMove;
    int32_t threatKind;
    int32_t movesSearched;
    Move killers[2];
    TreeNode* parent;
    SideRecord* sideRecord;
    int32_t stage;
    Move* sortedTop;
    Move* writeCursor;
    SearchBoard* pg;
    int32_t betaLimit;
    int32_t expectedBound;
    int32_t resultBound;
    int32_t estimate;
    Move hashMove;
    Move passedThreat;
    int32_t inCheck;
};

// Pushes a move onto a node's stack; the stack never overflows its buffer.
void pushMoveChecked(TreeNode* node, Move m);
inline void pushMove(TreeNode* node, Move m) {
    if (node->writeCursor >= node->moves + MOVE_LIST_SIZE) pushMoveChecked(node, m);
    *node->writeCursor++ = m;
}
inline bool hasMoves(const TreeNode* node) { return node->writeCursor != node->moves; }

constexpr int FEN_TEXT_SIZE = 256;

struct GameRecord {
    char fenText[FEN_TEXT_SIZE];
    int32_t side;
    int32_t castling;
    int32_t epSquare;
    int32_t reversibleCount;
    int32_t moveNumber;
    int32_t moveCount;
    int32_t gameState;
};

extern const char START_TEXT[];

// ---- globals ---------------------------------------------------------------

extern uint64_t zobristKeys[7][128];
static_assert(sizeof(zobristKeys) == 7168, "seven blocks of 128 keys");
extern uint64_t sideKey;
extern uint64_t epKeys[128];
extern int16_t emptySquareTable[120];
extern const PieceKind staticKinds[13];
extern SearchBoard mainBoard;
extern TreeNode gameNode;
extern GameRecord gameRecord;
extern TreeNode noSplitPosition;
extern int32_t rootSide;
extern int32_t globalAbortStamp;
extern int32_t movesPlayed;

// ---- set-up ----------------------------------------------------------------

int32_t initEngineTables(uint32_t hashBytes);
void drawZobristKeys();
uint64_t random64();
int32_t parseFen(const char* text);
int32_t parseFenInto(GameRecord* game, const char* text);
int32_t setPositionFromFen(TreeNode* node, GameRecord* game);
void initSearchBoard(SearchBoard* board);
void bindNode(TreeNode* node, SearchBoard* board);
void copyNodeState(TreeNode* to, const TreeNode* from);
void resetMoveList(TreeNode* node);
PieceKind* findPieceKind(char letter, int32_t colour);
PieceKind* findPieceKindOn(SearchBoard* board, char letter, int32_t colour);
int32_t sameMove(const Move* a, const Move* b);
int32_t whiteCannotWin(const TreeNode* node);
int32_t blackCannotWin(const TreeNode* node);
void setRecordKind(PieceRecord* record, PieceKind* kind);

// The key of a node computed from scratch (pieces, side to move, en-passant capture square).
uint64_t computeKey(const TreeNode* node);

// The system's pseudo-random generator (state * 214013 + 2531011, bits 16..30), per thread.
void seedSystemRandom(uint32_t seed);
int32_t systemRandom();
