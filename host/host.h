// The host program's shared declarations: output helpers, the command tables and the worker
// handshake, search control, the engine's reports, and what the options, position, book and
// tablebase code offer each other.
//
// Threads: the input thread (main) runs the command loop and every command handler; the worker
// runs the posted commands ("waitforidle", "think") and is the engine's search master; the
// engine's helper threads report through the callbacks; the timer thread runs timer expiries.
// State that more than one of them touches is atomic or lives under the report lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "engine/position.h"
#include "interface/engine_interface.h"
#include "tablebases/tb.h"

// ---- output ---------------------------------------------------------------------------------

constexpr int OUTPUT_LINE_SIZE = 2048;

// Formats one line (cut at OUTPUT_LINE_SIZE - 1 characters), writes it with its newline in one
// locked write and flushes. Lines of different threads never interleave.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "info string Error (what): detail".
void printError(const char* what, const char* detail);
// "info string Assert Failed: name+line" with the source file's name (no directory, no
// extension; `file` may be __FILE__), then the end of the process with exit code 1.
[[noreturn]] void assertFailed(const char* file, int line);
// Flushes the output and ends the process at once: no static destructors run while the worker,
// the timer thread or the engine's helpers may still be working.
[[noreturn]] void endProcess(int code);

#define HOST_ASSERT(cond) \
    (__builtin_expect(static_cast<bool>(cond), 1) ? static_cast<void>(0) : assertFailed(__FILE__, __LINE__))

// ---- command loop and worker ----------------------------------------------------------------

constexpr int INPUT_LINE_SIZE = 4000;  // a line carries at most 3999 characters
// Every token takes at least one character and a separator, so any line fits.
constexpr int MAX_TOKENS = INPUT_LINE_SIZE / 2;
constexpr int COMMAND_TEXT_SIZE = 4096;
constexpr int WORKER_LINE_SIZE = 2048;
constexpr int MAX_WORKER_TOKENS = 256;
// Bits of the affinity mask counted as processors for Threads: the low 50 in the x86-64 build,
// all 32 of a 32-bit process's mask in the i386 build.
constexpr int32_t AFFINITY_COUNT_BITS = I386_BUILD ? 32 : 50;
// The "id name" text; the i386 build names itself.
constexpr const char* ENGINE_ID_NAME = I386_BUILD ? "Talvi Corvex Kelvara (Win32)" : "Talvi Corvex Kelvara";

// A handler gets the line as read (newline removed), its tokens and their count. For commands of
// the input thread false ends the command loop; the worker ignores the result.
typedef bool (*CommandHandler)(const char* line, char** tokens, int32_t count);

struct CommandEntry {
    const char* name;    // null ends a table
    int32_t minTokens;   // the command word included
    int32_t maxTokens;   // -1: no upper bound
    CommandHandler handler;  // null: accepted and ignored
};

extern const CommandEntry commandTable[];
extern const CommandEntry workerCommandTable[];

// Set by the first command that starts the engine; input thread only.
extern bool engineStarted;
extern HostCallbacks hostCallbacks;
extern EngineEntries engineEntries;
// Default and range of the option Threads, from the processor count.
extern char threadsDefault[16];
extern char threadsRange[32];

int32_t stripNewline(char* text);
// Splits text in place at spaces into at most `capacity` tokens; -1 when there are more.
int32_t splitTokens(char* text, char** tokens, int32_t capacity);
// Hands a command to the worker once it has finished the one before; returns without waiting
// for this one.
void postWorkerCommand(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool startEngineWorker();
// Starts the engine when no command has yet: the lazy start of "isready", "position", "stop",
// "go", "ucinewgame" and "setoption". Prints the error line with `line` when the start fails.
void ensureEngineStarted(const char* line);
void uciLoop();

bool cmdUci(const char* line, char** tokens, int32_t count);
bool cmdIsReady(const char* line, char** tokens, int32_t count);
bool cmdStop(const char* line, char** tokens, int32_t count);
bool cmdPonderHit(const char* line, char** tokens, int32_t count);
bool cmdQuit(const char* line, char** tokens, int32_t count);
bool cmdWaitForIdle(const char* line, char** tokens, int32_t count);

// ---- search control -------------------------------------------------------------------------

constexpr int32_t SEARCH_NORMAL = 0;
constexpr int32_t SEARCH_PONDER = 1;
constexpr int32_t SEARCH_INFINITE = 2;
constexpr int32_t INFINITE_SECONDS = 60;
constexpr int32_t MAX_MULTIPV = 50;

// The last search's best move and the expected reply; NO_MOVE while a search has not reported.
// Before the first "go" bestMove is 0.
extern std::atomic<Move> bestMove;
extern std::atomic<Move> ponderMove;
// A stop that came before the search had a move to play.
extern std::atomic<bool> deferredStop;
// The MultiPV count the current search was started with.
extern std::atomic<int32_t> multiPvCount;
// A "think" has been posted and has not printed its "bestmove" yet (set by "go", cleared by the
// worker just before that line).
extern std::atomic<bool> searchActive;
// A ponder or infinite search runs that only "stop" or "ponderhit" can end.
extern std::atomic<bool> searchWaiting;
// A stop held back for the first variation waits at most this long: a first iteration can take
// hours (a fixed depth), and every search must end within a fraction of a second of its stop.
constexpr int32_t STOP_GRACE_MS = 100;

bool cmdGo(const char* line, char** tokens, int32_t count);
bool cmdThink(const char* line, char** tokens, int32_t count);
void runThink(int32_t mode, int32_t limitType, int32_t time, int32_t movesToGo, int32_t increment,
              int32_t movesPerPeriod);
void resetSearchState();
void requestStop();
void HostSetTimer(int32_t ms);
void timerCallback();
// The first legal move of the host's game position in the move picker's order, NO_MOVE when
// there is none.
Move firstLegalMove();

// ---- engine reports -------------------------------------------------------------------------

constexpr int PV_TEXT_MOVES = 19;
constexpr int PV_SLOT_TEXT_SIZE = 500;
constexpr int32_t HASHFULL_MAX = 1000;
constexpr int32_t MATE_REPORT_SCORE = 9000;
// Distinct root moves of one depth; more than any position has legal moves.
constexpr int MAX_SEEN_MOVES = 256;

extern std::atomic<int32_t> lastScore;
extern std::atomic<int64_t> nodeCount;
extern std::atomic<int32_t> tbHits;

void HostReportPv(int32_t pvIndex, int32_t depth, int32_t score, int32_t timeMs, int32_t hashFullPermille,
                  const Move* pv, int32_t flags);
void HostReportCurrentMove(int32_t depth, Move move, int32_t info);
void HostReportNodes(int64_t nodes);
// Writes the move text (at least 6 bytes of room): from, to and a lower-case promotion letter.
void moveToText(char* text, Move move, char pieceLetter);
// "bestmove best ponder p", or without ponder when p has no from-square; "0000" for no move.
void printBestMove(Move best, Move ponder);
// Forgets the MultiPV lines and root moves of the previous search (worker, before a think).
void resetReportState();
// Prints the MultiPV lines of the last iteration when it found fewer lines than asked (worker,
// after a think).
void flushReportBlock();

// ---- options and engine settings (options.cpp) ---------------------------------------------

struct OptionEntry {
    const char* name;  // null ends the table; looked up ignoring case
    uint8_t visible;
    const char* defaultValue;
    const char* type;   // "spin", "check" or "string"
    const char* range;  // "min .. max .." of a spin option, else empty
    char* value;        // heap text
};

// Characters of a "setoption" value; a longer value is cut there.
constexpr int OPTION_VALUE_MAX = 499;
// The hash the host's own engine-core instance keeps for itself (adjudication marks).
constexpr int64_t HOST_HASH_BYTES = 0x100000;
// Largest hash request passed on (4095 MB).
constexpr int64_t MAX_HASH_BYTES = 0xFFF00000;

extern OptionEntry optionTable[];
// The host's settings block and the block its own engine-core instance reads (a reference to
// the core's currentOptions).
extern EngineOptions hostOptions;
extern EngineOptions& coreOptions;
extern int32_t tbPieceCount;

bool equalNoCase(const char* a, const char* b);
void replaceString(char** slot, const char* text);
OptionEntry* findOption(const char* name);
void setOptionValue(const char* name, const char* value);
void initOptionValues();
void printOptions();
bool cmdSetOption(const char* line, char** tokens, int32_t count);
void applyEloLevel(int32_t elo);
void applyEngineOptions();
void setHashSize(int64_t bytes, int32_t tbPieces);
bool applyAllOptions();

// ---- position command, move text and adjudication (position_command.cpp) --------------------

extern const char START_FEN[];
// The host's game position: the game node of its own engine-core instance.
extern TreeNode& hostPosition;

// Results of the game reached after the last move (gameState); GAME_IN_PROGRESS is the core's.
constexpr int32_t GAME_WHITE_WON = 0;
constexpr int32_t GAME_DRAWN = 1;
constexpr int32_t GAME_BLACK_WON = 2;

// Why adjudicateGame decided as it did (REASON_RESIGNS is never produced by the host).
constexpr int32_t REASON_NONE = 0;
constexpr int32_t REASON_RESIGNS = 1;
constexpr int32_t REASON_CHECKMATE = 2;
constexpr int32_t REASON_STALEMATE = 3;
constexpr int32_t REASON_REPETITION = 4;
constexpr int32_t REASON_MATERIAL = 5;
constexpr int32_t REASON_FIFTY_MOVES = 6;
constexpr int32_t REASON_MOVE_LIST_FULL = 7;

constexpr int32_t MAX_GAME_PLIES = 600;
constexpr int32_t FIFTY_MOVE_PLIES = 100;
// The matcher's copy of a move text: longer texts are no move.
constexpr int MOVE_TEXT_SIZE = 20;
// Moves of the last "position" command kept for replaying it; a line cannot carry more.
constexpr int MAX_REPLAY_MOVES = MAX_TOKENS;

// The host's GameState (the game record's field of its own engine-core instance).
extern int32_t& gameState;

bool cmdPosition(const char* line, char** tokens, int32_t count);
bool applyFenPosition(const char* fen);
// The host's variant of playing a game move: the core's, then the adjudication after the last
// move of a command.
void playGameMove(Move move, bool isLast);
// A REASON_ code; sets gameState. The node is a copy of the game position (sharing its board).
int32_t adjudicateGame(TreeNode* node);
// Sets the last good position (FEN and the moves played after it) again in the engine and in
// hostPosition: after a rejected FEN, and after the tables of either were re-created.
void replayLastPosition();
bool applyMoveText(const char* text, bool isLast);
Move parseMoveText(const char* text);
bool matchMoveText(const SearchBoard* board, Move move, const char* text);
int32_t countLegalMoves();

// ---- opening book and learning (book.cpp) ---------------------------------------------------

constexpr int MAX_LEARNED_MOVES = 100;

struct BookFile {
    FILE* file;  // null: no book open
    int32_t recordCount;
};

struct LearningState {
    int32_t side;
    int32_t result;
    int32_t count;
    int32_t searchesAfterBook;
    Move moves[MAX_LEARNED_MOVES];
    uint64_t keys[MAX_LEARNED_MOVES];
};

extern BookFile bookFile;
extern LearningState learningState;

// Opens the book; on failure book->file stays null and errno tells why.
void openBook(BookFile* book, const char* path, bool learning);
void resetLearning(LearningState* state);
void endLearningGame(LearningState* state);
bool cmdUciNewGame(const char* line, char** tokens, int32_t count);
// The book reply before a search (worker): true when a book move was answered, with its
// "bestmove" line printed.
bool playBookMove();
// The learning step after a search (worker).
void learnAfterSearch();

// Book file: 12-byte little-endian records (uint64 key, uint16 Move, uint16 weight), sorted by
// the 8 key bytes as stored (least significant first). Learning file: appended 16-byte records
// (uint64 key, uint16 Move, int16 result, 4 zero bytes).
constexpr int BOOK_RECORD_SIZE = 12;
constexpr int LEARNING_RECORD_SIZE = 16;
constexpr int MAX_BOOK_MOVES = 100;
constexpr int32_t BOOK_WEIGHT_MAX = 1000;
constexpr int32_t LEARN_DELTA = 200;
constexpr int32_t LEARN_SIDE_BIAS = 50;
constexpr int32_t LEARN_SCORE_MARGIN = 250;
constexpr int32_t LEARN_DRAW_SEARCHES = 40;
constexpr int LEARN_PATH_PREFIX = 192;
constexpr int LEARN_PATH_SIZE = 224;

struct BookRecord {
    uint64_t key;
    Move move;
    uint16_t weight;  // as stored; read as a signed 16-bit value
};

// One move of a position with its weight while the choice is made (signed 16 bits, wrapping).
struct BookCandidate {
    Move move;
    int16_t weight;
};

// Decodes a stored 12-byte record.
void copyBookRecord(BookRecord* to, const uint8_t* bytes);
// The key as stored: 8 bytes, least significant first.
void storeBookKey(uint8_t* bytes, uint64_t key);
// Byte order of two stored keys: negative, 0 or positive.
int32_t compareBookKeys(const uint8_t* a, const uint8_t* b);
// Calendar time in seconds.
int64_t currentTime();
// The book's own generator (never the C library's): seeded from the clock by openBook.
void seedBookRandom(uint64_t seed);
uint64_t nextBookRandom();
// The records of a key, at most `capacity`: the one the binary search finds, then those before
// it, then those after it. 0 when the key is not in the book or no book is open.
int32_t findBookRecords(BookFile* book, uint64_t key, BookRecord* records, int32_t capacity);
// One learning record applied to the candidates: result +1, 0 or -1 (any value is safe), side
// the side to move (1 white, -1 black).
void learnWeights(BookCandidate* candidates, int32_t n, Move move, int32_t result, int32_t side);
// Clamps to 0 .. BOOK_WEIGHT_MAX and zeroes every weight below the selectivity threshold;
// returns the sum left.
int32_t applyBookSelectivity(BookCandidate* candidates, int32_t n, int32_t selectivity);
// The index of the first candidate whose running total of weights exceeds r (0 <= r < sum).
int32_t pickBookCandidate(const BookCandidate* candidates, int32_t n, int64_t r);
// A legal book move of the node's position, NO_MOVE when there is none. The node's board is
// used for the legality test and left as it was.
Move probeBook(BookFile* book, TreeNode* node, int32_t selectivity);
// Appends one record per recorded book move with the state's result in a single write; false
// when learning is off or the file cannot be written whole.
bool appendLearning(LearningState* state);
// The learning file in use ("" before the first successful openBook with learning on).
void learningPath(char* out, size_t size);

// ---- tablebase access -----------------------------------------------------------------------

// HostProbeTablebase, tbInit, tbSetCache and tbHits: tablebases/tb.h.
