// The retrograde solver of one table, over the generator's own node numbering.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/lib/tbgen_internal.h"

namespace tbgen {

// Node values while solving and after: a distance in plies (odd: the side to move wins), or:
constexpr uint16_t NODE_ILLEGAL = 0xffff;
constexpr uint16_t NODE_UNKNOWN = 0xfffe;  // not settled yet; a draw once solving ends
constexpr uint16_t NODE_DRAW = 0xfffd;

inline int32_t valueOfNode(uint16_t v) {
    if (v == NODE_ILLEGAL) return VALUE_ILLEGAL;
    if (v == NODE_DRAW || v == NODE_UNKNOWN) return VALUE_DRAW;
    return v;
}

// A table solved in this process, answered from its nodes.
class SolvedTable : public Table {
public:
    explicit SolvedTable(const Layout& l) : Table(l.row), layout(l) {}
    Layout layout;
    std::vector<uint16_t> nodes[2];
    int32_t lookup(const Pos& pos) const override;
};

// The value of a child reached by a capture or promotion (another table's position); must be
// safe to call from several threads. VALUE_ILLEGAL stops the solver with an error.
typedef std::function<int32_t(const Pos&)> ConversionLookup;

struct SolveSettings {
    int32_t threads = 1;
    bool progress = false;
};

// Solves the table of layout l; null and *error on failure.
std::unique_ptr<SolvedTable> solveTable(const Layout& l, const ConversionLookup& lookup,
                                        const SolveSettings& settings, TableStats* stats,
                                        std::string* error);

}  // namespace tbgen
