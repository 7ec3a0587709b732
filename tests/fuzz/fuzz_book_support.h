// Stand-ins for the host routines the book code calls, shared by the book and learning-file
// fuzz targets (which compile host/book.cpp in), and a start position to probe.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"

std::atomic<Move> bestMove{0};
std::atomic<Move> ponderMove{0};
std::atomic<int32_t> lastScore{0};
std::atomic<int64_t> nodeCount{0};

namespace fuzzbook {

char selectivityText[32] = "15";
OptionEntry selectivityOption = {"Book_selectivity", 1, "15", "spin", "min 0 max 30", selectivityText};
SearchBoard positionBoard;
TreeNode positionNode;

}  // namespace fuzzbook

TreeNode& hostPosition = fuzzbook::positionNode;
EngineEntries engineEntries = {};

void HostReportPv(int32_t, int32_t, int32_t, int32_t, int32_t, const Move*, int32_t) {}
void printBestMove(Move, Move) {}
OptionEntry* findOption(const char* name) {
    return std::strcmp(name, "Book_selectivity") == 0 ? &fuzzbook::selectivityOption : nullptr;
}
void requestStop() {}
void ensureEngineStarted(const char*) {}
void postWorkerCommand(const char*, ...) {}

namespace fuzzbook {

const char START[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
const char AFTER_E4[] = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1";

// Sets the probed position (the host's game position) from a FEN.
inline void setPosition(const char* fen) {
    static const bool ready = (initEngineTables(0), initSearchBoard(&positionBoard), true);
    (void)ready;
    bindNode(&positionNode, &positionBoard);
    GameRecord game;
    if (parseFenInto(&game, fen) != 0 || setPositionFromFen(&positionNode, &game) != 0) std::abort();
}

// A file of these bytes in a directory of the process's own.
inline std::string writeFile(const char* name, const uint8_t* data, size_t size) {
    static std::string dir = [] {
        char pattern[] = "/tmp/fuzz_book_XXXXXX";
        return std::string(mkdtemp(pattern) ? pattern : "/tmp");
    }();
    std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

// The probed move is NO_MOVE or a legal move of the position.
inline void checkMove(Move m) {
    if (m == NO_MOVE) return;
    Move legal[MOVE_LIST_SIZE];
    int32_t n = collectLegalMoves(&positionNode, legal, MOVE_LIST_SIZE);
    for (int32_t i = 0; i < n; ++i)
        if (legal[i] == m) return;
    std::abort();
}

}  // namespace fuzzbook
