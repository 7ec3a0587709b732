// The well-known perft counts of tests/data/perft-standard.txt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PerftCase {
    std::string fen;
    std::vector<std::pair<int, uint64_t>> counts;  // depth, nodes
};

std::vector<PerftCase> loadPerftCases();
