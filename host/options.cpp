// The UCI options: the option table and its announcement, "setoption", the playing-strength
// bands, the hash sizing shared between the engine and the host's own engine-core instance, and
// the settings part of the first engine start.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hash.h"
#include "engine/options.h"
#include "engine/position.h"
#include "engine/think.h"
#include "host/host.h"

OptionEntry optionTable[] = {
    {"Hash", 1, "16", "spin", "min 4 max 4095", nullptr},
    {"Ponder", 1, "false", "check", "", nullptr},
    {"OwnBook", 1, "true", "check", "", nullptr},
    {"Book_file", 1, "cx13.bin", "string", "", nullptr},
    {"Book_selectivity", 1, "15", "spin", "min 0 max 30", nullptr},
    {"Book_learning", 1, "true", "check", "", nullptr},
    {"MultiPV", 1, "1", "spin", "min 1 max 50", nullptr},
    {"Contempt", 1, "0", "spin", "min -500 max 500", nullptr},
    {"Use_tablebases", 1, "true", "check", "", nullptr},
    {"NalimovPath", 1, "C:\\TBs", "string", "", nullptr},
    {"NalimovCache", 1, "32", "spin", "min 1 max 256", nullptr},
    {"UCI_LimitStrength", 1, "false", "check", "", nullptr},
    {"UCI_ELO", 1, "3000", "spin", "min 1200 max 3000", nullptr},
    {"Clear_hash", 1, "false", "check", "", nullptr},
    // Default and range come from the processor count, set by main before initOptionValues.
    {"Threads", 1, threadsDefault, "spin", threadsRange, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

// The engine's own defaults until the first start fetches them from the module.
EngineOptions hostOptions = {0,   0,   1,   0,   0,   -9999, 0,   4,   1,   1,   1,   1,   1,
                             100, 100, 100, 100, 100, 100,   100, 100, 100, 100, 100, 100, 60};
// The host's engine-core instance reads its settings where the module reads its own.
EngineOptions& coreOptions = currentOptions;
int32_t tbPieceCount = 0;

// The tablebase cache handed over last; released once a new one has replaced it.
static uint8_t* tbCacheBlock = nullptr;

// ---- option values --------------------------------------------------------------------------

bool equalNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
        if (*a == '\0') return true;
    }
}

void replaceString(char** slot, const char* text) {
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) assertFailed(__FILE__, __LINE__);
    std::memcpy(copy, text, length + 1);
    std::free(*slot);
    *slot = copy;
}

OptionEntry* findOption(const char* name) {
    for (OptionEntry* row = optionTable; row->name; ++row)
        if (equalNoCase(row->name, name)) return row;
    return nullptr;
}

// The standard library's decimal reading (leading spaces, optional sign, no digits reads 0),
// kept in 64 bits so that huge texts clamp instead of wrapping.
static int64_t readLong(const char* text) {
    long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int64_t>(v);
}

// The bounds of a spin option's range text "min A max B"; false when the text holds none.
static bool spinBounds(const OptionEntry* row, int64_t* low, int64_t* high) {
    long long a = 0, b = 0;
    if (std::sscanf(row->range, "min %lld max %lld", &a, &b) != 2 || a > b) return false;
    *low = a;
    *high = b;
    return true;
}

void setOptionValue(const char* name, const char* value) {
    OptionEntry* row = findOption(name);
    if (!row) return;
    int64_t low, high;
    if (std::strcmp(row->type, "spin") == 0 && spinBounds(row, &low, &high)) {
        // A spin value is kept within its announced range, so that every reader (and "uci")
        // sees a value the option admits.
        int64_t v = readLong(value);
        if (v < low) v = low;
        if (v > high) v = high;
        char text[24];
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
        replaceString(&row->value, text);
        return;
    }
    replaceString(&row->value, value);
}

static const char* optionText(const char* name) {
    const OptionEntry* row = findOption(name);
    return row && row->value ? row->value : "";
}

static int32_t optionInt(const char* name) {
    int64_t v = readLong(optionText(name));
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

static bool optionIsOn(const char* name) { return equalNoCase(optionText(name), "true"); }

void initOptionValues() {
    for (OptionEntry* row = optionTable; row->name; ++row) replaceString(&row->value, row->defaultValue);
}

void printOptions() {
    for (const OptionEntry* row = optionTable; row->name; ++row) {
        if (!row->visible) continue;
        // "default" is followed by the current value: options set before "uci" show it.
        if (row->range[0] != '\0')
            printLine("option name %s type %s default %s %s", row->name, row->type, row->value, row->range);
        else
            printLine("option name %s type %s default %s", row->name, row->type, row->value);
    }
}

// ---- engine settings ------------------------------------------------------------------------

void applyEloLevel(int32_t elo) {
    static const struct {
        int32_t below;
        int32_t depth;
    } BANDS[] = {{1540, 3}, {1660, 4}, {1840, 5}, {2060, 6}, {2180, 7},
                 {2300, 8}, {2420, 9}, {2540, 10}, {2660, 11}};
    hostOptions.maxDepth = 60;
    for (const auto& band : BANDS) {
        if (elo < band.below) {
            hostOptions.maxDepth = band.depth;
            break;
        }
    }
}

void applyEngineOptions() {
    hostOptions.threadCount = optionInt("Threads");
    hostOptions.contemptScore = optionInt("Contempt");
    hostOptions.clearHashEachSearch = optionIsOn("Clear_hash") ? 1 : 0;
    if (optionIsOn("UCI_LimitStrength")) applyEloLevel(optionInt("UCI_ELO"));
    else hostOptions.maxDepth = 60;
    engineEntries.setOptions(&hostOptions);
    coreOptions = hostOptions;
}

void setHashSize(int64_t bytes, int32_t tbPieces) {
    if (bytes > MAX_HASH_BYTES) bytes = MAX_HASH_BYTES;
    if (bytes < 0) bytes = 0;
    // Trial: what the system gives for both tables together. The largest request is 4096 MB,
    // beyond what a 32-bit count holds, so the trial goes to the table allocation directly. It
    // touches no page: the allocation already refuses memory the system cannot give, and the
    // engine faults its own table in once.
    int64_t obtained = allocHashTable(&hashTable, bytes + HOST_HASH_BYTES, HASH_TRIAL);
    int64_t engineShare = obtained - HOST_HASH_BYTES;
    if (engineShare < 0) engineShare = 0;
    freeGlobalHash();
    initEngineTables(static_cast<uint32_t>(HOST_HASH_BYTES));
    // The engine takes the size as an unsigned 32-bit count (at most 0xFFF00000).
    engineEntries.start(static_cast<int32_t>(static_cast<uint32_t>(engineShare)), tbPieces);
    tbPieceCount = tbPieces;
    hashSizeKb = static_cast<uint32_t>(engineShare / 1024);
    if (engineShare < bytes - HOST_HASH_BYTES) printError("Hash size was reduced", "");
}

// Registers the tablebases along NalimovPath and gives them a new cache when Use_tablebases is
// on; the largest piece count covered (0 when off or when no cache could be had).
static int32_t registerTablebases() {
    if (!optionIsOn("Use_tablebases")) return 0;
    int32_t pieces = tbInit(optionText("NalimovPath"));
    uint32_t bytes = static_cast<uint32_t>(optionInt("NalimovCache")) << 20;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes));
    if (!block) {
        // Without a cache no probe may run: the engine is given no tablebase pieces.
        printError("Tablebase cache not allocated", optionText("NalimovCache"));
        return 0;
    }
    tbSetCache(block, bytes);
    std::free(tbCacheBlock);
    tbCacheBlock = block;
    return pieces;
}

// Opens the book named by Book_file; when it cannot be opened, the system's text for the error
// and OwnBook off. The learning game starts afresh in either case.
static void reopenBook() {
    openBook(&bookFile, optionText("Book_file"), optionIsOn("Book_learning"));
    if (!bookFile.file) {
        int error = errno;
        printLine("%s", std::strerror(error));
        setOptionValue("OwnBook", "false");
    }
    resetLearning(&learningState);
}

bool cmdSetOption(const char* line, char** tokens, int32_t count) {
    if (count < 4 || std::strcmp(tokens[1], "name") != 0 || std::strcmp(tokens[3], "value") != 0) {
        printError("Malformed setoption", line);
        return true;
    }
    // Before the first start a value is only stored (the book aside): the start reads them all,
    // so the options a GUI sends before its first "isready" count whatever their order.
    // Afterwards values are read by the worker during a search: they change only while it is
    // idle.
    if (engineStarted) {
        requestStop();
        postWorkerCommand("waitforidle");
    }
    const bool ownBookWasOn = optionIsOn("OwnBook");

    const char* name = tokens[2];
    char value[OPTION_VALUE_MAX + 1];
    size_t length = 0;
    value[0] = '\0';
    for (int32_t i = 4; i < count; ++i) {
        if (i > 4 && length < OPTION_VALUE_MAX) value[length++] = ' ';
        for (const char* c = tokens[i]; *c != '\0' && length < OPTION_VALUE_MAX; ++c) value[length++] = *c;
    }
    value[length] = '\0';
    setOptionValue(name, value);

    // The book follows its options at once, so that a book that cannot be opened is reported
    // by the command that named it. OwnBook switched on opens Book_file as it then reads: the
    // order of the two never matters.
    const bool bookOption = equalNoCase(name, "Book_file") || equalNoCase(name, "Book_learning");
    const bool ownBookSwitchedOn = equalNoCase(name, "OwnBook") && !ownBookWasOn;
    if ((bookOption || ownBookSwitchedOn) && optionIsOn("OwnBook")) reopenBook();
    if (!engineStarted) return true;

    bool tablesRecreated = false;
    if (equalNoCase(name, "Hash")) {
        int64_t megabytes = optionInt("Hash");
        if (megabytes * 1024 != static_cast<int64_t>(hashSizeKb)) {
            freeGlobalHash();
            engineEntries.freeHash();
            setHashSize(megabytes << 20, tbPieceCount);
            tablesRecreated = true;
        }
    }
    if (equalNoCase(name, "Use_tablebases") || equalNoCase(name, "NalimovPath") || equalNoCase(name, "NalimovCache")) {
        int32_t pieces = registerTablebases();
        if (pieces != tbPieceCount) {
            // Hands the engine the new piece limit; its hash stays, the host's is made anew.
            setHashSize(0, pieces);
            tablesRecreated = true;
        }
    }
    tbHits = 0;
    applyEngineOptions();
    if (tablesRecreated) replayLastPosition();
    return true;
}

bool applyAllOptions() {
    engineEntries.getDefaultOptions(&hostOptions);
    int32_t pieces = registerTablebases();
    tbHits = 0;
    setHashSize(static_cast<int64_t>(optionInt("Hash")) << 20, pieces);
    if (optionIsOn("OwnBook")) reopenBook();
    applyEngineOptions();
    // Both positions start at the last good one (the start position at first), so a "go"
    // before any "position" searches a real position.
    replayLastPosition();
    return true;
}
