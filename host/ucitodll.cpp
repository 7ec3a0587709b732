// The host program: start-up (affinity, processor count, binding of the engine module), the
// UCI command loop on the main thread, the worker thread with its two-semaphore handshake, the
// lazy engine start and the output helpers.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/host.h"
#include "host/platform.h"
#include "tablebases/tb_platform.h"

// ---- output ---------------------------------------------------------------------------------

// Guards standard output: each line is one write under it. Never destroyed, so a thread may
// still print while the process ends.
static std::mutex& outputLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

static void writeLine(const char* text) {
    std::lock_guard<std::mutex> guard(outputLock());
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printLine(const char* format, ...) {
    char text[OUTPUT_LINE_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    writeLine(text);
}

void printError(const char* what, const char* detail) { printLine("info string Error (%s): %s", what, detail); }

void assertFailed(const char* file, int line) {
    const char* name = std::strrchr(file, '/');
    name = name ? name + 1 : file;
    const char* dot = std::strrchr(name, '.');
    int length = dot ? static_cast<int>(dot - name) : static_cast<int>(std::strlen(name));
    printLine("info string Assert Failed: %.*s+%d\n", length, name, line);
    endProcess(1);
}

void endProcess(int code) {
    // Holding the output lock to the end keeps any other thread from writing a partial line.
    outputLock().lock();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

// ---- global state ---------------------------------------------------------------------------

bool engineStarted = false;
HostCallbacks hostCallbacks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
EngineEntries engineEntries = {};
char threadsDefault[16] = "1";
char threadsRange[32] = "min 1 max 1";

// ---- the handshake --------------------------------------------------------------------------

namespace {

// A binary semaphore: taken by one thread and given by another (no owner, unlike a mutex);
// giving one that is already given leaves it given.
struct BinarySemaphore {
    std::mutex lock;
    std::condition_variable changed;
    bool given;
};

}  // namespace

static void semTake(BinarySemaphore* s) {
    std::unique_lock<std::mutex> guard(s->lock);
    s->changed.wait(guard, [s] { return s->given; });
    s->given = false;
}

static void semGive(BinarySemaphore* s) {
    std::lock_guard<std::mutex> guard(s->lock);
    s->given = true;
    s->changed.notify_one();
}

// The first round of a new worker must not read the buffer while the first post writes it:
// commandPosted starts taken, so the worker waits for that post; workerIdle starts given.
static BinarySemaphore& commandPosted() {
    static BinarySemaphore* s = new BinarySemaphore{{}, {}, false};
    return *s;
}
static BinarySemaphore& workerIdle() {
    static BinarySemaphore* s = new BinarySemaphore{{}, {}, true};
    return *s;
}

// Written only by the thread that holds workerIdle, read only by the worker after it took
// commandPosted.
static char commandBuffer[COMMAND_TEXT_SIZE];
static std::atomic<bool> workerRunning{false};

// ---- command tables -------------------------------------------------------------------------

const CommandEntry commandTable[] = {
    {"uci", 1, 1, cmdUci},
    {"debug", 1, 2, nullptr},
    {"isready", 1, 1, cmdIsReady},
    {"setoption", 3, -1, cmdSetOption},
    {"ucinewgame", 1, 1, cmdUciNewGame},
    {"position", 2, -1, cmdPosition},
    {"quit", 1, 1, cmdQuit},
    {"go", 1, -1, cmdGo},
    {"stop", 1, 1, cmdStop},
    {"ponderhit", 1, 1, cmdPonderHit},
    {nullptr, 0, 0, nullptr},
};

const CommandEntry workerCommandTable[] = {
    {"waitforidle", 1, 1, cmdWaitForIdle},
    {"think", 9, 9, cmdThink},
    {nullptr, 0, 0, nullptr},
};

static const CommandEntry* findCommand(const CommandEntry* table, const char* word) {
    for (const CommandEntry* row = table; row->name; ++row)
        if (std::strcmp(row->name, word) == 0) return row;
    return nullptr;
}

// ---- text helpers ---------------------------------------------------------------------------

int32_t stripNewline(char* text) {
    char* newline = std::strchr(text, '\n');
    if (newline) *newline = '\0';
    return static_cast<int32_t>(newline ? newline - text : static_cast<ptrdiff_t>(std::strlen(text)));
}

int32_t splitTokens(char* text, char** tokens, int32_t capacity) {
    int32_t count = 0;
    char* p = text;
    for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') return count;
        if (count == capacity) return -1;
        tokens[count++] = p;
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return count;
        *p++ = '\0';
    }
}

// Copies as much of the text as fits, always terminated.
static void copyBounded(char* to, size_t size, const char* from) {
    size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// ---- the worker -----------------------------------------------------------------------------

void postWorkerCommand(const char* format, ...) {
    char text[COMMAND_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    stripNewline(text);
    if (!workerRunning) {
        // No worker could be created: nothing runs, so the engine is idle; a search cannot run.
        if (std::strcmp(text, "waitforidle") != 0) printError("Engine initialization failed", text);
        return;
    }
    semTake(&workerIdle());
    copyBounded(commandBuffer, sizeof commandBuffer, text);
    semGive(&commandPosted());
}

static void runWorkerCommand() {
    semTake(&commandPosted());
    char whole[WORKER_LINE_SIZE];
    char split[WORKER_LINE_SIZE];
    copyBounded(whole, sizeof whole, commandBuffer);
    copyBounded(split, sizeof split, commandBuffer);
    char* tokens[MAX_WORKER_TOKENS];
    int32_t count = splitTokens(split, tokens, MAX_WORKER_TOKENS);
    const CommandEntry* row = count > 0 ? findCommand(workerCommandTable, tokens[0]) : nullptr;
    if (!row || count < row->minTokens || (row->maxTokens != -1 && count > row->maxTokens)) {
        printError("internal error", whole);
    } else if (row->handler) {
        row->handler(whole, tokens, count);
    }
    // Given back in every case (an empty or bad command included), so that no post can block
    // the input thread for good.
    semGive(&workerIdle());
}

static void workerLoop() {
    for (;;) runWorkerCommand();
}

bool startEngineWorker() {
    if (!applyAllOptions()) return false;
    try {
        std::thread worker(workerLoop);
        worker.detach();
    } catch (const std::system_error&) {
        return false;
    }
    workerRunning = true;
    return true;
}

void ensureEngineStarted(const char* line) {
    if (engineStarted) return;
    if (!startEngineWorker()) printError("Engine initialization failed", line);
    engineStarted = true;
}

// ---- handlers -------------------------------------------------------------------------------

bool cmdUci(const char*, char**, int32_t) {
    printLine("id name %s", ENGINE_ID_NAME);
    printLine("id author Tovan Brel / Ardo Velmick");
    printOptions();
    printLine("uciok");
    return true;
}

bool cmdIsReady(const char* line, char**, int32_t) {
    ensureEngineStarted(line);
    // Answered at once, also while a search runs, which goes on: waiting for it would leave the
    // "stop" behind this line unread for the whole search (or for ever, with ponder and infinite
    // searches). Every handler before this one has done its work already.
    printLine("readyok");
    return true;
}

bool cmdStop(const char* line, char**, int32_t) {
    ensureEngineStarted(line);
    requestStop();
    return true;
}

bool cmdPonderHit(const char*, char**, int32_t) {
    searchWaiting = false;
    engineEntries.ponderHit();
    return true;
}

bool cmdQuit(const char*, char**, int32_t) {
    endLearningGame(&learningState);
    return false;
}

bool cmdWaitForIdle(const char*, char**, int32_t) { return false; }

// ---- the command loop -----------------------------------------------------------------------

void uciLoop() {
    static char line[INPUT_LINE_SIZE];
    static char copy[INPUT_LINE_SIZE];
    static char* tokens[MAX_TOKENS];
    while (std::fgets(line, sizeof line, stdin)) {
        int32_t length = stripNewline(line);
        // A CR before the LF does not reach the parser.
        if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
        std::memcpy(copy, line, static_cast<size_t>(length) + 1);
        int32_t count = splitTokens(copy, tokens, MAX_TOKENS);
        HOST_ASSERT(count >= 0);  // MAX_TOKENS holds any line
        if (count == 0) continue;
        const CommandEntry* row = findCommand(commandTable, tokens[0]);
        if (!row) {
            printError("Unknown command", tokens[0]);
            continue;
        }
        if (!row->handler) continue;
        if (count < row->minTokens) {
            printError("too few parameters", line);
            continue;
        }
        if (row->maxTokens != -1 && count > row->maxTokens) {
            printError("too many parameters", line);
            continue;
        }
        if (!row->handler(line, tokens, count)) return;
    }
}

// ---- start-up -------------------------------------------------------------------------------

int main() {
    engineStarted = false;
    // Every table file read stays open: allow as many as the system lets this process have.
    tbRaiseOpenFileLimit();

    // Affinity: every processor of the system, before any thread starts.
    cpu_set_t processMask, systemMask;
    bool haveProcess = readProcessAffinity(&processMask);
    bool haveSystem = readSystemAffinity(&systemMask);
    if (haveProcess && haveSystem && !CPU_EQUAL(&processMask, &systemMask)) {
        int error = setProcessAffinity(&systemMask);
        if (error != 0) {
            printLine("info string SetProcessAffinityMask failed with code %d\n", error);
            endProcess(1);
        }
        // The kernel may narrow the mask further (cpusets): count what is in force.
        if (!readProcessAffinity(&processMask)) processMask = systemMask;
    }
    int32_t processors = haveProcess ? countProcessors(&processMask, AFFINITY_COUNT_BITS) : 1;
    if (processors < 1) processors = 1;
    std::snprintf(threadsDefault, sizeof threadsDefault, "%d", processors);
    std::snprintf(threadsRange, sizeof threadsRange, "min 1 max %d", processors);

    initOptionValues();

    void* module = loadEngineModule(ENGINE_MODULE_FILE);
    if (!module) {
        printError("Cannot find engine module", "");
        endProcess(-1);
    }
    auto engineInit = reinterpret_cast<EngineInitFn>(findModuleEntry(module, "EngineInit"));
    if (!engineInit) {
        printError("Engine entry point not found", "");
        endProcess(-1);
    }

    hostCallbacks.setTimer = HostSetTimer;
    hostCallbacks.reportPv = HostReportPv;
    hostCallbacks.reportCurrentMove = HostReportCurrentMove;
    hostCallbacks.reportNodes = HostReportNodes;
    hostCallbacks.probeTablebase = HostProbeTablebase;
    engineInit(&hostCallbacks, &engineEntries);

    // A module that left an entry empty cannot be driven: every call would jump to null.
    const EngineEntries& e = engineEntries;
    if (!e.setOptions || !e.getDefaultOptions || !e.clearHash || !e.start || !e.freeHash || !e.setPosition ||
        !e.playMove || !e.setLimits || !e.setMovesPlayed || !e.resetStop || !e.think || !e.ponderHit ||
        !e.stop || !e.timerExpired) {
        printError("Engine entry point not found", "");
        endProcess(-1);
    }

    uciLoop();
    endProcess(1);
}
