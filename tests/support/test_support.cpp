/*
 * Sets the engine up once per process, loads positions from FEN text, and reads the perft cases
 * file into FEN strings, each with its depth and node-count pairs.
 */
#include "tests/support/test_support.h"

#include "engine/bitboard.h"

void initCoreOnce() {
    // A function-local static runs its initializer only on the first call, so the tables are built
    // once.
    static const bool done = [] {
        initEngineTables(0);
        return true;
    }();
    (void)done;
}

bool setupFen(TreeNode* node, SearchBoard* board, const char* fen) {
    initCoreOnce();
    // The main board is left as initCoreOnce built it; any other board is initialized first.
    if (board != &mainBoard) initSearchBoard(board);
    bindNode(node, board);
    GameRecord game;
    if (parseFenInto(&game, fen) != 0) return false;
    return setPositionFromFen(node, &game) == 0;
}

std::string testDataPath(const std::string& name) { return std::string(TESTDATA_DIR) + "/" + name; }

#include <fstream>
#include <sstream>

#include "tests/support/perft_data.h"

std::vector<PerftCase> loadPerftCases() {
    std::vector<PerftCase> cases;
    // If the file is missing, the loop reads nothing and an empty list comes back.
    std::ifstream in(testDataPath("perft-standard.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Each line is "FEN | depth:nodes ...". Lines without a bar are skipped.
        size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        PerftCase c;
        c.fen = line.substr(0, bar);
        while (!c.fen.empty() && c.fen.back() == ' ') c.fen.pop_back();
        std::istringstream counts(line.substr(bar + 1));
        std::string item;
        while (counts >> item) {
            size_t colon = item.find(':');
            // For example, "1:20 2:400" gives the pairs (1, 20) and (2, 400).
            c.counts.emplace_back(std::stoi(item.substr(0, colon)), std::stoull(item.substr(colon + 1)));
        }
        cases.push_back(c);
    }
    return cases;
}
