// Retrograde analysis by plies. Level 0 holds the checkmates. At an odd level d every unsettled
// node with a move into a node lost at d - 1 wins at d, and so does a node whose best capture
// or promotion wins at d. At an even level d a node whose moves all lead to nodes won within
// d - 1 plies (the last of them settled at d - 1) is lost at d, unless a capture or promotion
// holds out longer: it is then lost when that one runs out. The candidates of each level are
// the predecessors of the nodes settled at the level before (kept in a bit map of their own),
// found by un-moves and marked in a bit map, so that each is looked at once.
#include "tools/lib/tbgen_solver.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace tbgen {

namespace {

constexpr uint16_t CONV_NONE = 0xffff;
constexpr uint16_t CONV_DRAW = 0xfffd;

inline uint16_t load(const uint16_t& v) {
    return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(v)).load(std::memory_order_relaxed);
}
inline void store(uint16_t& v, uint16_t x) {
    std::atomic_ref<uint16_t>(v).store(x, std::memory_order_relaxed);
}
inline void setBitRelaxed(std::vector<uint64_t>& bits, uint64_t node) {
    std::atomic_ref<uint64_t>(bits[node >> 6]).fetch_or(uint64_t(1) << (node & 63), std::memory_order_relaxed);
}
inline void setBit(std::vector<uint64_t>& bits, uint64_t node) {
    std::atomic_ref<uint64_t> word(bits[node >> 6]);
    uint64_t bit = uint64_t(1) << (node & 63);
    if (!(word.load(std::memory_order_relaxed) & bit)) word.fetch_or(bit, std::memory_order_relaxed);
}

// Orders values from the mover's view: a quicker win, then a draw, then a longer defence.
inline int32_t rankOfValue(int32_t v) {
    if (v == VALUE_DRAW) return 0;
    return isWin(v) ? 100000 - v : -100000 + v;
}

void raiseMax(std::atomic<int32_t>& a, int32_t v) {
    int32_t cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

struct Solver {
    const Layout& l;
    const ConversionLookup& lookup;
    SolveSettings settings;
    SolvedTable* table;
    std::vector<uint16_t> conv[2];
    std::vector<uint64_t> cand[2];
    std::vector<uint64_t> fresh[2];  // settled at the level just done
    std::mutex deferMutex;
    std::map<int32_t, std::vector<uint64_t>> deferred;  // level -> side << 63 | node
    std::map<int32_t, std::vector<uint64_t>> convWins;  // level -> side << 63 | node
    std::atomic<int32_t> maxConvWin{0};
    std::atomic<int32_t> maxDeferred{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::chrono::steady_clock::time_point start, lastReport;

    Solver(const Layout& layout, const ConversionLookup& f, const SolveSettings& s, SolvedTable* t)
        : l(layout), lookup(f), settings(s), table(t) {}

    void fail(const std::string& why) {
        std::lock_guard<std::mutex> lock(deferMutex);
        if (!failed.exchange(true)) failure = why;
    }

    void defer(int32_t side, uint64_t node, int32_t level) {
        std::lock_guard<std::mutex> lock(deferMutex);
        deferred[level].push_back(uint64_t(side) << 63 | node);
        if (level > maxDeferred.load(std::memory_order_relaxed)) maxDeferred.store(level, std::memory_order_relaxed);
    }

    // Settles a node at level d (the caller owns it or runs alone).
    void settleNode(int32_t side, uint64_t node, int32_t d) {
        store(table->nodes[side][node], static_cast<uint16_t>(d));
        setBitRelaxed(fresh[side], node);
    }

    // The node of the child of p (node `node`) after a quiet move of man i to `to`.
    uint64_t quietChild(const Pos& p, uint64_t node, int32_t i, int32_t to, int32_t ep) const {
        if (i != 0 && ep < 0 && p.epSlot < 0) return withSquare(l, node, i, to);
        Pos child;
        makeChild(p, i, to, -1, -1, ep, &child);
        return nodeOf(l, child, nullptr);
    }

    // Legality of every node, then the immediate ends (mate, stalemate) and the best capture or
    // promotion of each legal node. A quiet move is legal when its child's node is.
    void initialise() {
        for (int32_t side = 0; side < 2; side++) {
            uint64_t size = l.size[side];
            table->nodes[side].assign(size, NODE_UNKNOWN);
            conv[side].assign(size, CONV_NONE);
            cand[side].assign((size + 63) / 64, 0);
            fresh[side].assign((size + 63) / 64, 0);
            std::vector<uint16_t>& val = table->nodes[side];
            parallelChunks(settings.threads, size, 4096, [&](uint64_t b, uint64_t e) {
                Pos p;
                for (uint64_t node = b; node < e; node++) {
                    posOfNode(l, side, node, &p);
                    if (!isLegal(p)) val[node] = NODE_ILLEGAL;
                }
            });
        }
        for (int32_t side = 0; side < 2; side++) {
            std::vector<uint16_t>& val = table->nodes[side];
            const std::vector<uint16_t>& other = table->nodes[side ^ 1];
            std::vector<uint16_t>& cv = conv[side];
            parallelChunks(settings.threads, l.size[side], 4096, [&](uint64_t b, uint64_t e) {
                Pos p, child;
                std::vector<std::pair<int32_t, uint64_t>> wins;  // level, node
                for (uint64_t node = b; node < e && !failed.load(std::memory_order_relaxed); node++) {
                    if (val[node] == NODE_ILLEGAL) continue;
                    posOfNode(l, side, node, &p);
                    int32_t best = VALUE_ILLEGAL;
                    bool inTable = false;
                    forEachMoveSquare(p, [&](int32_t i, int32_t to, int32_t cap, int32_t promo, int32_t ep) {
                        if (cap < 0 && promo < 0) {
                            // One legal quiet move is all this pass needs to know of them.
                            if (!inTable && load(other[quietChild(p, node, i, to, ep)]) != NODE_ILLEGAL) inTable = true;
                            return true;
                        }
                        makeChild(p, i, to, cap, promo, ep, &child);
                        if (kingAttacked(child, side)) return true;
                        int32_t v = lookup(child);
                        if (v == VALUE_ILLEGAL) {
                            fail("no answer for " + fenOf(child) + " (after a move from " + fenOf(p) + ")");
                            return false;
                        }
                        v = parentValueOf(v);
                        if (best == VALUE_ILLEGAL || rankOfValue(v) > rankOfValue(best)) best = v;
                        return true;
                    });
                    if (!inTable && best == VALUE_ILLEGAL) {
                        if (inCheck(p, side)) settleNode(side, node, 0);
                        else val[node] = NODE_DRAW;
                        continue;
                    }
                    if (best == VALUE_ILLEGAL) continue;
                    cv[node] = best == VALUE_DRAW ? CONV_DRAW : static_cast<uint16_t>(best);
                    if (isWin(best)) {
                        raiseMax(maxConvWin, best);
                        wins.emplace_back(best, node);
                        continue;
                    }
                    if (inTable) continue;
                    // Only captures and promotions: their outcome is the node's.
                    if (best == VALUE_DRAW) val[node] = NODE_DRAW;
                    else defer(side, node, best);
                }
                std::lock_guard<std::mutex> lock(deferMutex);
                for (const auto& w : wins) convWins[w.first].push_back(uint64_t(side) << 63 | w.second);
            });
        }
    }

    void mark(const Pos& q) {
        uint64_t both;
        uint64_t node = nodeOf(l, q, &both);
        setBit(cand[q.side], node);
        if (both != ~uint64_t(0)) setBit(cand[q.side], both);
    }

    // Pass A of level d: the predecessors of the nodes settled at d - 1 become candidates. A
    // predecessor whose white king did not move is in the frame of the node itself; nodes of
    // positions with two (white king on the diagonal) are both in the frontier, so each marks
    // its own.
    void spread() {
        uint64_t words0 = fresh[0].size();
        parallelChunks(settings.threads, words0 + fresh[1].size(), 64, [&](uint64_t b, uint64_t e) {
            Pos x, pred;
            for (uint64_t at = b; at < e; at++) {
                int32_t side = at < words0 ? 0 : 1;
                uint64_t w = side ? at - words0 : at;
                uint64_t word = fresh[side][w];
                if (!word) continue;
                fresh[side][w] = 0;
                std::vector<uint64_t>& marks = cand[side ^ 1];
                bool epNodes = l.epSlotCount[side ^ 1] > 0;
                while (word) {
                    uint64_t node = w * 64 + __builtin_ctzll(word);
                    word &= word - 1;
                    posOfNode(l, side, node, &x);
                    bool fast = x.epSlot < 0 && !epNodes;
                    // Predecessors that are no positions are marked too: their nodes are
                    // illegal and never settled.
                    forEachUnmoveSquare(x, [&](int32_t i, int32_t from) {
                        if (fast && i != 0) {
                            setBit(marks, withSquare(l, node, i, from));
                            return;
                        }
                        pred = x;
                        pred.square[i] = static_cast<int8_t>(from);
                        pred.side = side ^ 1;
                        pred.epSlot = -1;
                        mark(pred);
                        if (epNodes) forEachEpVariant(pred, [&](const Pos& q) { mark(q); });
                    });
                }
            }
        });
    }

    // True when every quiet move of p (node `node`) leads to a node won within d - 1 plies. A
    // move that leaves the mover's king attacked leads to an illegal node and does not count.
    bool allMovesLose(const Pos& p, uint64_t node, int32_t d) {
        const std::vector<uint16_t>& other = table->nodes[p.side ^ 1];
        return forEachMoveSquare(p, [&](int32_t i, int32_t to, int32_t cap, int32_t promo, int32_t ep) {
            if (cap >= 0 || promo >= 0) return true;
            uint16_t v = load(other[quietChild(p, node, i, to, ep)]);
            return v == NODE_ILLEGAL || (v < NODE_DRAW && (v & 1) && v <= d - 1);
        });
    }

    // Pass B of level d: the candidates of both sides. Nodes settled meanwhile at an even level
    // are losses, which a verification treats like the unsettled nodes they were.
    int64_t settle(int32_t d) {
        std::atomic<int64_t> settled{0};
        uint64_t words0 = cand[0].size();
        parallelChunks(settings.threads, words0 + cand[1].size(), 64, [&](uint64_t b, uint64_t e) {
            Pos p;
            int64_t count = 0;
            for (uint64_t at = b; at < e; at++) {
                int32_t side = at < words0 ? 0 : 1;
                uint64_t w = side ? at - words0 : at;
                uint64_t word = cand[side][w];
                if (!word) continue;
                cand[side][w] = 0;
                std::vector<uint16_t>& val = table->nodes[side];
                const std::vector<uint16_t>& cv = conv[side];
                while (word) {
                    uint64_t node = w * 64 + __builtin_ctzll(word);
                    word &= word - 1;
                    if (load(val[node]) != NODE_UNKNOWN) continue;
                    if (d & 1) {
                        settleNode(side, node, d);
                        count++;
                        continue;
                    }
                    uint16_t c = cv[node];
                    if (c == CONV_DRAW || (c != CONV_NONE && (c & 1))) continue;
                    posOfNode(l, side, node, &p);
                    if (!allMovesLose(p, node, d)) continue;
                    if (c != CONV_NONE && c > d) {
                        defer(side, node, c);
                        continue;
                    }
                    settleNode(side, node, d);
                    count++;
                }
            }
            settled += count;
        });
        return settled.load();
    }

    // The nodes of a list kept for level d (captures or promotions that win at d, or the
    // lost nodes whose longest defence is a capture or promotion).
    int64_t settleListed(std::map<int32_t, std::vector<uint64_t>>& lists, int32_t d) {
        std::vector<uint64_t> list;
        {
            std::lock_guard<std::mutex> lock(deferMutex);
            auto it = lists.find(d);
            if (it == lists.end()) return 0;
            list.swap(it->second);
            lists.erase(it);
        }
        int64_t count = 0;
        for (uint64_t e : list) {
            int32_t side = static_cast<int32_t>(e >> 63);
            uint64_t node = e & ~(uint64_t(1) << 63);
            if (load(table->nodes[side][node]) == NODE_UNKNOWN) {
                settleNode(side, node, d);
                count++;
            }
        }
        return count;
    }

    void report(int32_t d, bool force) {
        if (!settings.progress) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - lastReport < std::chrono::seconds(2)) return;
        lastReport = now;
        double s = std::chrono::duration<double>(now - start).count();
        std::fprintf(stderr, "tbgen: %s ply %d, %.1f s\n", l.row->name, d, s);
    }

    bool run(TableStats* stats, std::string* error) {
        start = lastReport = std::chrono::steady_clock::now();
        initialise();
        if (failed) {
            *error = l.row->name + std::string(": ") + failure;
            return false;
        }
        report(0, false);
        int32_t lastSettled = 0;
        int32_t d = 1;
        for (;; d++) {
            if (d > lastSettled + 1 && d > maxConvWin.load() && d > maxDeferred.load()) break;
            if (d > 0xfff0) {
                *error = l.row->name + std::string(": distances beyond the node values");
                return false;
            }
            spread();
            int64_t settled = settleListed(convWins, d);
            settled += settleListed(deferred, d);
            settled += settle(d);
            if (settled) lastSettled = d;
            report(d, false);
        }
        stats->levels = d - 1;
        for (int32_t side = 0; side < 2; side++) {
            std::vector<uint16_t>& val = table->nodes[side];
            for (uint16_t& v : val) {
                if (v == NODE_UNKNOWN) v = NODE_DRAW;
                if (v == NODE_ILLEGAL) continue;
                if (v == NODE_DRAW) {
                    stats->draws[side]++;
                } else if (v & 1) {
                    stats->wins[side]++;
                    stats->longestWin[side] = std::max(stats->longestWin[side], movesOf(v));
                } else {
                    stats->losses[side]++;
                    stats->longestLoss[side] = std::max<int32_t>(stats->longestLoss[side], v / 2);
                }
            }
            conv[side] = std::vector<uint16_t>();
            cand[side] = std::vector<uint64_t>();
            fresh[side] = std::vector<uint64_t>();
        }
        return true;
    }
};

}  // namespace

int32_t SolvedTable::lookup(const Pos& pos) const {
    Pos r;
    if (materialKey(pos) == key_[0]) {
        if (!toLayoutOrder(layout, pos, &r)) return VALUE_ILLEGAL;
    } else if (!toLayoutOrder(layout, colourExchanged(pos), &r)) {
        return VALUE_ILLEGAL;
    }
    return valueOfNode(nodes[r.side][nodeOf(layout, r, nullptr)]);
}

std::unique_ptr<SolvedTable> solveTable(const Layout& l, const ConversionLookup& lookup,
                                        const SolveSettings& settings, TableStats* stats,
                                        std::string* error) {
    auto table = std::make_unique<SolvedTable>(l);
    Solver solver(l, lookup, settings, table.get());
    auto t0 = std::chrono::steady_clock::now();
    stats->name = l.row->name;
    if (!solver.run(stats, error)) return nullptr;
    stats->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return table;
}

}  // namespace tbgen
