// The opening book and its learning file: the book reply before a search, the learning step
// after it and at the end of a game, and "ucinewgame".
//
// Threads: probing runs on the worker; opening the book and the end of a game on the input
// thread while the worker is idle, except "quit", which may come during a search. The learning
// state, the learning file's name and the learning switch therefore live under learningLock;
// the book file itself is used by one thread at a time (the command handshake orders them).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "host/host.h"

BookFile bookFile = {nullptr, 0};
LearningState learningState = {};

static std::mutex learningLock;
// Guarded by learningLock.
static bool bookLearning = false;
static char learnPath[LEARN_PATH_SIZE] = "";

// ---- records --------------------------------------------------------------------------------

static uint64_t loadLittle64(const uint8_t* bytes) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    return v;
}

static uint16_t loadLittle16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

static void storeLittle16(uint8_t* bytes, uint16_t v) {
    bytes[0] = static_cast<uint8_t>(v);
    bytes[1] = static_cast<uint8_t>(v >> 8);
}

void storeBookKey(uint8_t* bytes, uint64_t key) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(key >> (8 * i));
}

void copyBookRecord(BookRecord* to, const uint8_t* bytes) {
    to->key = loadLittle64(bytes);
    to->move = loadLittle16(bytes + 8);
    to->weight = loadLittle16(bytes + 10);
}

int32_t compareBookKeys(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 8); }

// ---- the book's random generator --------------------------------------------------------------

// A counter stepped by an odd constant and mixed (splitmix64): lock-free, and any seed is good.
static std::atomic<uint64_t> bookRandomState{0};

void seedBookRandom(uint64_t seed) { bookRandomState = seed; }

uint64_t nextBookRandom() {
    uint64_t z = bookRandomState.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

int64_t currentTime() { return static_cast<int64_t>(std::time(nullptr)); }

// ---- files ----------------------------------------------------------------------------------

// Opens a regular file only: a directory, FIFO or device is "cannot be opened" (and a FIFO
// without a writer must not block the engine). -1 with errno set on failure.
static int openRegularFile(const char* path, int flags) {
    int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat info;
    int error = 0;
    if (::fstat(fd, &info) != 0) error = errno;
    else if (S_ISDIR(info.st_mode)) error = EISDIR;
    else if (!S_ISREG(info.st_mode)) error = EINVAL;
    if (error == 0) {
        int status = ::fcntl(fd, F_GETFL);
        if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) error = errno;
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

static_assert(sizeof(off_t) == 8, "book and learning files are read with 64-bit offsets");

// Reads exactly `size` bytes at `offset`; false on an error or a short read.
static bool readExactly(int fd, uint8_t* buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Record r (1 .. recordCount) of the book, with its stored key bytes.
static bool readBookRecord(const BookFile* book, int64_t r, BookRecord* record, uint8_t* keyBytes) {
    uint8_t bytes[BOOK_RECORD_SIZE];
    off_t offset = static_cast<off_t>((r - 1) * BOOK_RECORD_SIZE);
    if (!readExactly(::fileno(book->file), bytes, sizeof bytes, offset)) return false;
    copyBookRecord(record, bytes);
    std::memcpy(keyBytes, bytes, 8);
    return true;
}

void openBook(BookFile* book, const char* path, bool learning) {
    if (book->file) std::fclose(book->file);
    book->file = nullptr;

    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) return;
    struct stat info;
    FILE* file = nullptr;
    if (::fstat(fd, &info) != 0 || (file = ::fdopen(fd, "rb")) == nullptr) {
        int error = errno;
        ::close(fd);
        errno = error;
        return;
    }
    book->file = file;
    // A partial trailing record is ignored; a book beyond the 32-bit count is cut there.
    int64_t records = static_cast<int64_t>(info.st_size) / BOOK_RECORD_SIZE;
    book->recordCount = records > INT32_MAX ? INT32_MAX : static_cast<int32_t>(records);

    // Two engines started in the same second should not play the same line: the nanoseconds
    // join the calendar seconds.
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    seedBookRandom(static_cast<uint64_t>(currentTime()) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec));
    (void)nextBookRandom();

    std::lock_guard<std::mutex> guard(learningLock);
    bookLearning = learning;
    if (learning) {
        size_t keep = strnlen(path, LEARN_PATH_PREFIX);
        std::memcpy(learnPath, path, keep);
        std::memcpy(learnPath + keep, ".lrn", 5);
    }
}

void learningPath(char* out, size_t size) {
    std::lock_guard<std::mutex> guard(learningLock);
    std::snprintf(out, size, "%s", bookLearning ? learnPath : "");
}

// ---- the lookup -----------------------------------------------------------------------------

int32_t findBookRecords(BookFile* book, uint64_t key, BookRecord* records, int32_t capacity) {
    if (!book->file || book->recordCount <= 0 || capacity <= 0) return 0;
    uint8_t wanted[8];
    storeBookKey(wanted, key);
    uint8_t keyBytes[8];

    int64_t lo = 1;
    int64_t hi = book->recordCount;
    int64_t mid = 0;
    BookRecord found;
    bool hit = false;
    while (lo <= hi) {
        mid = (lo + hi) / 2;
        if (!readBookRecord(book, mid, &found, keyBytes)) return 0;
        int32_t c = compareBookKeys(wanted, keyBytes);
        if (c == 0) {
            hit = true;
            break;
        }
        if (c < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    if (!hit) return 0;

    int32_t n = 0;
    records[n++] = found;
    // Records beyond hi have greater keys; a read that fails ends the walk in that direction.
    BookRecord record;
    for (int64_t r = mid - 1; r >= 1 && n < capacity; --r) {
        if (!readBookRecord(book, r, &record, keyBytes) || compareBookKeys(wanted, keyBytes) != 0) break;
        records[n++] = record;
    }
    for (int64_t r = mid + 1; r <= hi && n < capacity; ++r) {
        if (!readBookRecord(book, r, &record, keyBytes) || compareBookKeys(wanted, keyBytes) != 0) break;
        records[n++] = record;
    }
    return n;
}

static bool listHolds(const Move* moves, int32_t n, Move move) {
    for (int32_t i = 0; i < n; ++i)
        if (moves[i] == move) return true;
    return false;
}

static int16_t wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff)); }
static int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xffffffff)); }

void learnWeights(BookCandidate* candidates, int32_t n, Move move, int32_t result, int32_t side) {
    // 64-bit arithmetic: a corrupt result or stored weight cannot overflow; the weights wrap at
    // 16 bits and the running delta at 32.
    int64_t delta = static_cast<int64_t>(result) * LEARN_DELTA + (side < 0 ? LEARN_SIDE_BIAS : -LEARN_SIDE_BIAS);
    delta = wrap32(delta);
    for (int32_t i = 0; i < n; ++i) {
        if (candidates[i].move != move) continue;
        int64_t w = candidates[i].weight;
        delta = delta >= 0 ? delta * (BOOK_WEIGHT_MAX - w) / BOOK_WEIGHT_MAX : delta * w / BOOK_WEIGHT_MAX;
        delta = wrap32(delta);
        candidates[i].weight = wrap16(w + delta);
    }
    // The only candidate differs from the record: there is no one to share the change among.
    if (n < 2) return;
    for (int32_t i = 0; i < n; ++i) {
        if (candidates[i].move == move) continue;
        candidates[i].weight = wrap16(candidates[i].weight - delta / (n - 1));
    }
}

int32_t applyBookSelectivity(BookCandidate* candidates, int32_t n, int32_t selectivity) {
    int64_t sum = 0;
    int32_t largest = 0;
    for (int32_t i = 0; i < n; ++i) {
        int16_t w = candidates[i].weight;
        if (w < 0) w = 0;
        if (w > BOOK_WEIGHT_MAX) w = BOOK_WEIGHT_MAX;
        candidates[i].weight = w;
        sum += w;
        if (w > largest) largest = w;
    }
    if (sum == 0) return 0;
    int64_t threshold = sum * selectivity / 100;
    if (threshold > largest) threshold = largest;
    for (int32_t i = 0; i < n; ++i) {
        if (candidates[i].weight < threshold) {
            sum -= candidates[i].weight;
            candidates[i].weight = 0;
        }
    }
    return static_cast<int32_t>(sum);
}

int32_t pickBookCandidate(const BookCandidate* candidates, int32_t n, int64_t r) {
    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
        total += candidates[i].weight;
        if (total > r) return i;
    }
    return -1;
}

namespace {

// What the learning file says about one position.
struct LearningOutcome {
    bool haveLast;  // a legal record of the key was seen
    int32_t lastResult;
    Move lastMove;
};

}  // namespace

// Applies every legal learning record of the key in file order. A file that cannot be opened
// or read changes nothing further; a partial trailing record is ignored.
static LearningOutcome applyLearningFile(const char* path, uint64_t key, int32_t side, const Move* legal,
                                         int32_t legalCount, BookCandidate* candidates, int32_t n) {
    LearningOutcome outcome = {false, 0, NO_MOVE};
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) return outcome;
    uint8_t buffer[LEARNING_RECORD_SIZE * 256];
    size_t held = 0;
    for (;;) {
        ssize_t got = ::read(fd, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<size_t>(got);
        size_t whole = held - held % LEARNING_RECORD_SIZE;
        for (size_t at = 0; at < whole; at += LEARNING_RECORD_SIZE) {
            const uint8_t* bytes = buffer + at;
            if (loadLittle64(bytes) != key) continue;
            Move move = loadLittle16(bytes + 8);
            // A record whose move is no legal move here (a key collision, a damaged file) is
            // ignored.
            if (!listHolds(legal, legalCount, move)) continue;
            int32_t result = static_cast<int16_t>(loadLittle16(bytes + 10));
            learnWeights(candidates, n, move, result, side);
            outcome = {true, result, move};
        }
        std::memmove(buffer, buffer + whole, held - whole);
        held -= whole;
    }
    ::close(fd);
    return outcome;
}

Move probeBook(BookFile* book, TreeNode* node, int32_t selectivity) {
    if (!book->file) return NO_MOVE;
    BookRecord records[MAX_BOOK_MOVES];
    int32_t found = findBookRecords(book, node->key, records, MAX_BOOK_MOVES);
    if (found == 0) return NO_MOVE;

    // Every move is checked against the position before it can be played.
    Move legal[MOVE_LIST_SIZE];
    int32_t legalCount = collectLegalMoves(node, legal, MOVE_LIST_SIZE);
    BookCandidate candidates[MAX_BOOK_MOVES];
    int32_t n = 0;
    for (int32_t i = 0; i < found; ++i) {
        if (!listHolds(legal, legalCount, records[i].move)) continue;
        candidates[n++] = {records[i].move, static_cast<int16_t>(records[i].weight)};
    }
    if (n == 0) return NO_MOVE;

    char path[LEARN_PATH_SIZE];
    learningPath(path, sizeof path);
    if (path[0] != '\0') {
        LearningOutcome outcome = applyLearningFile(path, node->key, node->side, legal, legalCount, candidates, n);
        if (outcome.haveLast && outcome.lastResult == 1) return outcome.lastMove;
    }

    int32_t sum = applyBookSelectivity(candidates, n, selectivity);
    if (sum <= 0) return NO_MOVE;
    // Drawn over the whole sum, so every candidate can come up, however many there are.
    int64_t r = static_cast<int64_t>(nextBookRandom() % static_cast<uint64_t>(sum));
    int32_t pick = pickBookCandidate(candidates, n, r);
    return pick < 0 ? NO_MOVE : candidates[pick].move;
}

// ---- learning -------------------------------------------------------------------------------

// The unguarded forms; the caller holds learningLock.
static void clearLearning(LearningState* state) {
    state->side = 0;
    state->count = 0;
}

static bool writeLearningRecords(const LearningState* state) {
    if (!bookLearning || learnPath[0] == '\0' || state->count <= 0) return false;
    int32_t count = state->count > MAX_LEARNED_MOVES ? MAX_LEARNED_MOVES : state->count;
    uint8_t bytes[MAX_LEARNED_MOVES * LEARNING_RECORD_SIZE];
    std::memset(bytes, 0, sizeof bytes);
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* record = bytes + i * LEARNING_RECORD_SIZE;
        storeBookKey(record, state->keys[i]);
        storeLittle16(record + 8, state->moves[i]);
        storeLittle16(record + 10, static_cast<uint16_t>(static_cast<int16_t>(state->result)));
    }
    // One write on an appending descriptor: engines sharing the file never interleave records.
    int fd = openRegularFile(learnPath, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return false;
    size_t size = static_cast<size_t>(count) * LEARNING_RECORD_SIZE;
    ssize_t written;
    do {
        written = ::write(fd, bytes, size);
    } while (written < 0 && errno == EINTR);
    bool closed = ::close(fd) == 0;
    return written == static_cast<ssize_t>(size) && closed;
}

bool appendLearning(LearningState* state) {
    std::lock_guard<std::mutex> guard(learningLock);
    return writeLearningRecords(state);
}

void resetLearning(LearningState* state) {
    std::lock_guard<std::mutex> guard(learningLock);
    clearLearning(state);
}

void endLearningGame(LearningState* state) {
    std::lock_guard<std::mutex> guard(learningLock);
    if (state->count > 0 && state->searchesAfterBook >= LEARN_DRAW_SEARCHES) {
        state->result = 0;
        writeLearningRecords(state);
    }
    clearLearning(state);
}

void learnAfterSearch() {
    std::lock_guard<std::mutex> guard(learningLock);
    LearningState* state = &learningState;
    if (state->count <= 0) return;
    int32_t score = lastScore;
    if (score > LEARN_SCORE_MARGIN || score < -LEARN_SCORE_MARGIN) {
        state->result = score > 0 ? 1 : -1;
        writeLearningRecords(state);
        clearLearning(state);
        return;
    }
    state->searchesAfterBook += 1;
}

// ---- the book reply (worker) ----------------------------------------------------------------

static int32_t bookSelectivity() {
    const OptionEntry* option = findOption("Book_selectivity");
    if (!option || !option->value) return 0;
    long long v = std::strtoll(option->value, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool playBookMove() {
    Move move = probeBook(&bookFile, &hostPosition, bookSelectivity());
    if (move == NO_MOVE) return false;
    {
        std::lock_guard<std::mutex> guard(learningLock);
        LearningState* state = &learningState;
        int32_t side = hostPosition.side;
        if (state->side == 0) {
            state->side = side;
        } else if (state->side != side) {
            // The host now plays the other colour: a new game as far as learning goes.
            clearLearning(state);
            state->side = side;
        }
        // A full state records nothing more, and its draw count runs on.
        if (state->count < MAX_LEARNED_MOVES) {
            state->keys[state->count] = hostPosition.key;
            state->moves[state->count] = move;
            state->count += 1;
            state->searchesAfterBook = 0;
        }
    }
    nodeCount = 0;
    bestMove = move;
    ponderMove = NO_MOVE;
    const Move line[2] = {move, NO_MOVE};
    HostReportPv(0, 0, 0, 0, 0, line, 0);
    printBestMove(move, NO_MOVE);
    return true;
}

// ---- "ucinewgame" ---------------------------------------------------------------------------

bool cmdUciNewGame(const char* line, char**, int32_t) {
    ensureEngineStarted(line);
    requestStop();
    postWorkerCommand("waitforidle");
    engineEntries.clearHash();
    endLearningGame(&learningState);
    return true;
}
