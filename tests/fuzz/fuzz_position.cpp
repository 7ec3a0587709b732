// libFuzzer target: the host's "position" command on any text after the word "position", with
// the engine module replaced by a second position of the same core code on a board of its own.
// After every command both positions must agree and the host's key must be the one its pieces
// give. Built and run by tests/scripts/libfuzzer_long.sh with host/position_command.cpp.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hash.h"
#include "engine/makemove.h"
#include "engine/think.h"
#include "host/host.h"
#include "tests/support/fake_engine_position.h"

// ---- stand-ins for the rest of the host --------------------------------------------------------

void printLine(const char*, ...) {}
void printError(const char*, const char*) {}
void assertFailed(const char* file, int line) {
    std::fprintf(stderr, "host assertion %s:%d\n", file, line);
    std::abort();
}
void requestStop() {}
void ensureEngineStarted(const char*) {}
void postWorkerCommand(const char*, ...) {}
EngineEntries engineEntries = {};

namespace {

std::string describe(const TreeNode* node) {
    std::string s;
    for (int32_t sq = 0; sq < 128; ++sq)
        if (onBoard(sq)) s += static_cast<char>(cellAt(node->pg, sq)->code);
    s += node->side > 0 ? 'w' : 'b';
    s += std::to_string(node->status & ALL_CASTLING) + "/" + std::to_string(node->key);
    return s;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        initEngineTables(static_cast<uint32_t>(HOST_HASH_BYTES));
        fakeEngine::init();
        engineEntries.setPosition = fakeEngine::setPosition;
        engineEntries.playMove = fakeEngine::playMove;
        return true;
    }();
    (void)ready;
    // The line as the command loop hands it over: at most 3999 characters, cut at a NUL or a
    // newline, split at spaces.
    std::string line = "position " + std::string(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, std::min<size_t>(line.size(), INPUT_LINE_SIZE - 1));
    line = line.substr(0, line.find_first_of(std::string("\n\0", 2)));
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    std::vector<char*> tokens;
    char* p = copy.data();
    for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        tokens.push_back(p);
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') break;
        *p++ = '\0';
    }
    if (tokens.size() < 2) return 0;
    cmdPosition(line.c_str(), tokens.data(), static_cast<int32_t>(tokens.size()));
    check(describe(&hostPosition) == describe(&fakeEngine::node));
    check(hostPosition.key == computeKey(&hostPosition));
    // The key history ends at the game position (it is empty while a FEN's negative half-move
    // count has not yet reached 0).
    check(gameKeyCount >= 0 && gameKeyCount <= GAME_KEY_HISTORY_SIZE);
    check(gameKeyCount == 0 || static_cast<uint64_t>(gameKeyHistory[gameKeyCount - 1]) == hostPosition.key);
    return 0;
}
