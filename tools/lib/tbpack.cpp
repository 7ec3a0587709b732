// Packing table files into the block-compressed form: each block is parsed into literals and
// copies from the file's 24 distances by a shortest-path parse over estimated code lengths;
// one canonical prefix code for the whole file, limited in length, codes all blocks; blocks
// that do not shrink are stored as they are.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include "tablebases/tb_decoder.h"
#include "tools/lib/tbpack.h"

namespace tbpack {

namespace {

constexpr int32_t LITERALS = 256;
constexpr int32_t SYMBOLS = TB_MAIN_SYMBOLS;
constexpr int32_t SMALL = TB_SMALL_SYMBOLS;
constexpr uint32_t NO_COST = UINT32_MAX / 4;
// A match this long is taken at once: the parse does not look inside it.
constexpr int32_t NICE_LENGTH = 96;
// The code is fitted on at most this many blocks before the whole file is parsed with it.
constexpr int32_t MODEL_SAMPLE = 192;

const int32_t FILL_DISTANCES[DISTANCES] = {1,  2,  3,  4,  5,   6,   7,   8,   10,  12,   14,   16,
                                           24, 32, 48, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096};

int32_t lengthClass(int32_t length) {
    if (length <= 15) return length - 1;
    return 14 + (31 - __builtin_clz(static_cast<uint32_t>(length - 14)));
}
int32_t classMin(int32_t c) { return c < 15 ? c + 1 : (1 << (c - 14)) + 14; }
int32_t classMax(int32_t c) { return c < 15 ? c + 1 : (2 << (c - 14)) + 13; }
int32_t classExtraBits(int32_t c) { return c < 15 ? 0 : c - 14; }
int32_t copySymbol(int32_t slot, int32_t c) { return LITERALS + slot * 32 + c; }

class BitWriter {
public:
    void put(uint32_t value, int32_t count) {
        if (count == 0) return;
        pending_ = (pending_ << count) | (count == 32 ? value : value & ((1u << count) - 1));
        pendingBits_ += count;
        while (pendingBits_ >= 8) {
            pendingBits_ -= 8;
            bytes_.push_back(static_cast<uint8_t>(pending_ >> pendingBits_));
        }
        pending_ &= (uint64_t{1} << pendingBits_) - 1;
    }
    // Pads with zero bits to a whole byte.
    void align() {
        if (pendingBits_ > 0) put(0, 8 - pendingBits_);
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t pending_ = 0;
    int32_t pendingBits_ = 0;
};

// ---- prefix codes ---------------------------------------------------------------------------

// Huffman code lengths for the symbols of non-zero count, then squeezed to `limit` bits and
// completed: the reader accepts only complete codes (or none, or one symbol of length 1).
void limitedLengths(const uint64_t* count, int32_t symbols, int32_t limit, uint8_t* lengths) {
    std::fill(lengths, lengths + symbols, 0);
    std::vector<int32_t> used;
    for (int32_t s = 0; s < symbols; ++s)
        if (count[s]) used.push_back(s);
    const int32_t m = static_cast<int32_t>(used.size());
    if (m == 0) return;
    if (m == 1) {
        lengths[used[0]] = 1;
        return;
    }
    while ((int64_t{1} << limit) < m) ++limit;

    // Two-queue Huffman over the leaves sorted by count (ties by symbol).
    std::vector<int32_t> order(used);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return count[a] < count[b]; });
    std::vector<uint64_t> weight(static_cast<size_t>(2 * m));
    std::vector<int32_t> parent(static_cast<size_t>(2 * m), -1);
    for (int32_t i = 0; i < m; ++i) weight[static_cast<size_t>(i)] = count[order[static_cast<size_t>(i)]];
    int32_t leaf = 0, inner = m, innerEnd = m;
    auto takeSmallest = [&]() {
        if (leaf < m && (inner >= innerEnd || weight[static_cast<size_t>(leaf)] <= weight[static_cast<size_t>(inner)]))
            return leaf++;
        return inner++;
    };
    for (int32_t k = 0; k < m - 1; ++k) {
        int32_t a = takeSmallest();
        int32_t b = takeSmallest();
        weight[static_cast<size_t>(innerEnd)] = weight[static_cast<size_t>(a)] + weight[static_cast<size_t>(b)];
        parent[static_cast<size_t>(a)] = parent[static_cast<size_t>(b)] = innerEnd;
        ++innerEnd;
    }
    std::vector<int32_t> depth(static_cast<size_t>(2 * m - 1), 0);
    for (int32_t i = 2 * m - 3; i >= 0; --i) depth[static_cast<size_t>(i)] = depth[static_cast<size_t>(parent[static_cast<size_t>(i)])] + 1;

    std::vector<int32_t> length(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) length[static_cast<size_t>(i)] = std::min(depth[static_cast<size_t>(i)], limit);
    // Kraft sum in units of 2^-limit; clamping may have overfilled it.
    const uint64_t full = uint64_t{1} << limit;
    uint64_t kraft = 0;
    for (int32_t i = 0; i < m; ++i) kraft += full >> length[static_cast<size_t>(i)];
    while (kraft > full) {
        // Lengthen the word whose extra bit costs least per unit of room it gives back.
        int32_t pick = -1;
        for (int32_t i = 0; i < m; ++i) {
            if (length[static_cast<size_t>(i)] >= limit) continue;
            if (pick < 0 || (weight[static_cast<size_t>(i)] << length[static_cast<size_t>(i)]) <
                                (weight[static_cast<size_t>(pick)] << length[static_cast<size_t>(pick)]))
                pick = i;
        }
        kraft -= full >> (length[static_cast<size_t>(pick)] + 1);
        ++length[static_cast<size_t>(pick)];
    }
    while (kraft < full) {
        // Shorten the commonest word that still fits into the room left.
        int32_t pick = -1;
        for (int32_t i = 0; i < m; ++i) {
            int32_t l = length[static_cast<size_t>(i)];
            if (l <= 1 || (full >> l) > full - kraft) continue;
            if (pick < 0 || weight[static_cast<size_t>(i)] > weight[static_cast<size_t>(pick)]) pick = i;
        }
        kraft += full >> length[static_cast<size_t>(pick)];
        --length[static_cast<size_t>(pick)];
    }
    for (int32_t i = 0; i < m; ++i) lengths[order[static_cast<size_t>(i)]] = static_cast<uint8_t>(length[static_cast<size_t>(i)]);
}

// A deliberately lopsided complete code: by falling count the words get 1, 2, 3, ... bits,
// so that all but the commonest symbols need more than the reader's direct look-up.
void longLengths(const uint64_t* count, int32_t symbols, uint8_t* lengths) {
    std::fill(lengths, lengths + symbols, 0);
    std::vector<int32_t> used;
    for (int32_t s = 0; s < symbols; ++s)
        if (count[s]) used.push_back(s);
    std::stable_sort(used.begin(), used.end(), [&](int32_t a, int32_t b) { return count[a] > count[b]; });
    const int32_t m = static_cast<int32_t>(used.size());
    if (m == 0) return;
    if (m == 1) {
        lengths[used[0]] = 1;
        return;
    }
    if (m <= TB_MAX_CODE_LENGTH) {
        for (int32_t r = 0; r < m; ++r) lengths[used[static_cast<size_t>(r)]] = static_cast<uint8_t>(std::min(r + 1, m - 1));
        return;
    }
    // A vine of 20, and a balanced tree of the rest under its last free node.
    constexpr int32_t VINE = 20;
    for (int32_t r = 0; r < VINE; ++r) lengths[used[static_cast<size_t>(r)]] = static_cast<uint8_t>(r + 1);
    const int32_t q = m - VINE;
    const int32_t p = 31 - __builtin_clz(static_cast<uint32_t>(q));
    const int32_t shallow = (2 << p) - q;  // at depth VINE + p; the rest one deeper
    for (int32_t r = 0; r < q; ++r)
        lengths[used[static_cast<size_t>(VINE + r)]] = static_cast<uint8_t>(VINE + p + (r < shallow ? 0 : 1));
}

struct Code {
    uint8_t length[SYMBOLS] = {};
    uint32_t word[SYMBOLS] = {};
    uint8_t bits[SYMBOLS] = {};  // bits written: none for the empty and the one-symbol code
};

void makeCode(const uint8_t* lengths, int32_t symbols, Code* code) {
    std::copy(lengths, lengths + symbols, code->length);
    int32_t used = 0;
    for (int32_t s = 0; s < symbols; ++s) used += lengths[s] != 0;
    std::vector<int32_t> order;
    for (int32_t s = 0; s < symbols; ++s)
        if (lengths[s]) order.push_back(s);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return lengths[a] < lengths[b]; });
    uint32_t value = 0;
    int32_t previous = order.empty() ? 0 : lengths[order[0]];
    for (int32_t s : order) {
        value <<= lengths[s] - previous;
        previous = lengths[s];
        code->word[s] = value++;
        code->bits[s] = used > 1 ? lengths[s] : 0;
    }
}

// ---- parsing --------------------------------------------------------------------------------

struct Model {
    uint32_t cost[SYMBOLS];          // bits of each symbol, extra bits not included
    uint8_t order[32][DISTANCES];    // per length class, the slots by rising cost
};

void finishModel(Model* model) {
    for (int32_t c = 0; c < 32; ++c) {
        uint8_t* order = model->order[c];
        for (int32_t s = 0; s < DISTANCES; ++s) order[s] = static_cast<uint8_t>(s);
        std::stable_sort(order, order + DISTANCES, [&](uint8_t a, uint8_t b) {
            return model->cost[copySymbol(a, c)] < model->cost[copySymbol(b, c)];
        });
    }
}

void staticModel(Model* model) {
    for (int32_t s = 0; s < SYMBOLS; ++s) model->cost[s] = s < LITERALS ? 8 : 9;
    finishModel(model);
}

void modelFromCounts(const uint64_t* count, Model* model) {
    uint8_t lengths[SYMBOLS];
    limitedLengths(count, SYMBOLS, 15, lengths);
    int32_t longest = 0;
    for (int32_t s = 0; s < SYMBOLS; ++s) longest = std::max<int32_t>(longest, lengths[s]);
    // Symbols not seen yet stay possible, at a price.
    for (int32_t s = 0; s < SYMBOLS; ++s) model->cost[s] = lengths[s] ? lengths[s] : static_cast<uint32_t>(longest + 3);
    finishModel(model);
}

struct Token {
    uint16_t symbol;
    uint16_t length;
};

struct Workspace {
    std::vector<uint16_t> match;  // per position, per slot: bytes that equal those `distance` back
    std::vector<uint32_t> best;
    std::vector<uint16_t> edgeSymbol;
    std::vector<uint16_t> edgeLength;
    std::vector<Token> tokens;
    uint64_t count[SYMBOLS];
};

// The cheapest parse of one block under the model; the tokens in ws->tokens, the cost in bits.
uint64_t parseBlock(const uint8_t* data, int32_t size, const int32_t* distance, const Model& model, bool copies,
                    Workspace* ws) {
    const size_t m = static_cast<size_t>(size);
    ws->best.assign(m + 1, NO_COST);
    ws->edgeSymbol.resize(m + 1);
    ws->edgeLength.resize(m + 1);
    ws->best[0] = 0;
    // match[s * (m + 1) + i]: how many bytes from i on equal those distance[s] back.
    const size_t stride = m + 1;
    if (copies) {
        ws->match.resize(stride * DISTANCES);
        for (int32_t s = 0; s < DISTANCES; ++s) {
            uint16_t* run = ws->match.data() + static_cast<size_t>(s) * stride;
            const size_t d = static_cast<size_t>(distance[s]);
            const size_t first = d == 0 ? m : std::min(d, m);
            std::fill(run, run + first, 0);
            run[m] = 0;
            for (size_t i = m; i-- > first;)
                run[i] = static_cast<uint16_t>((run[i + 1] + 1) & -static_cast<int32_t>(data[i] == data[i - d]));
        }
    }
    uint32_t* best = ws->best.data();
    auto relax = [&](size_t to, uint32_t cost, int32_t symbol, int32_t length) {
        if (cost < best[to]) {
            best[to] = cost;
            ws->edgeSymbol[to] = static_cast<uint16_t>(symbol);
            ws->edgeLength[to] = static_cast<uint16_t>(length);
        }
    };
    for (size_t i = 0; i < m; ++i) {
        const uint32_t base = best[i];
        relax(i + 1, base + model.cost[data[i]], data[i], 1);
        if (!copies) continue;
        uint16_t here[DISTANCES];
        int32_t longest = 0, longestSlot = 0;
        for (int32_t s = 0; s < DISTANCES; ++s) {
            here[s] = ws->match[static_cast<size_t>(s) * stride + i];
            if (here[s] > longest) longest = here[s], longestSlot = s;
        }
        if (longest == 0) continue;
        const int32_t topClass = lengthClass(longest);
        for (int32_t c = 0; c <= topClass; ++c) {
            const int32_t low = classMin(c);
            for (int32_t k = 0; k < DISTANCES; ++k) {
                const int32_t s = model.order[c][k];
                if (here[s] < low) continue;
                const int32_t length = std::min<int32_t>(here[s], classMax(c));
                const int32_t symbol = copySymbol(s, c);
                relax(i + static_cast<size_t>(length), base + model.cost[symbol] + static_cast<uint32_t>(classExtraBits(c)),
                      symbol, length);
                break;
            }
        }
        const int32_t symbol = copySymbol(longestSlot, topClass);
        relax(i + static_cast<size_t>(longest), base + model.cost[symbol] + static_cast<uint32_t>(classExtraBits(topClass)),
              symbol, longest);
        if (longest >= NICE_LENGTH) i += static_cast<size_t>(longest) - 1;
    }
    ws->tokens.clear();
    for (size_t at = m; at > 0;) {
        Token token{ws->edgeSymbol[at], ws->edgeLength[at]};
        ws->tokens.push_back(token);
        at -= token.length;
    }
    std::reverse(ws->tokens.begin(), ws->tokens.end());
    return best[m];
}

template <class F>
void parallelFor(int32_t count, int32_t threads, F&& work) {
    if (threads <= 1 || count < 2) {
        for (int32_t i = 0; i < count; ++i) work(i, 0);
        return;
    }
    std::atomic<int32_t> next{0};
    std::vector<std::thread> pool;
    for (int32_t w = 0; w < threads; ++w) {
        pool.emplace_back([&, w]() {
            for (;;) {
                int32_t i = next.fetch_add(1);
                if (i >= count) break;
                work(i, w);
            }
        });
    }
    for (std::thread& t : pool) t.join();
}

// ---- code lengths in the header -------------------------------------------------------------

struct LengthItem {
    uint8_t a;        // symbol of code A: 0-31 one length, 32-63 a run of length a - 32
    uint8_t b;        // symbol of code B (runs only)
    uint32_t extra;   // the count's extra field (b >= 32: b - 32 bits)
    bool run;
};

void writeCodeLengths(const uint8_t* lengths, bool longSmallCodes, BitWriter* out) {
    if (std::all_of(lengths, lengths + SYMBOLS, [](uint8_t l) { return l == 0; })) {
        out->put(1, 1);
        return;
    }
    out->put(0, 1);
    std::vector<LengthItem> items;
    for (int32_t i = 0; i < SYMBOLS;) {
        int32_t run = 1;
        while (i + run < SYMBOLS && lengths[i + run] == lengths[i]) ++run;
        if (run >= 3) {
            LengthItem item{static_cast<uint8_t>(32 + lengths[i]), 0, 0, true};
            if (run <= 33) {
                item.b = static_cast<uint8_t>(run - 2);
            } else {
                int32_t k = 31 - __builtin_clz(static_cast<uint32_t>(run - 33));
                item.b = static_cast<uint8_t>(32 + k);
                item.extra = static_cast<uint32_t>(run - 33 - (1 << k));
            }
            items.push_back(item);
        } else {
            for (int32_t r = 0; r < run; ++r) items.push_back(LengthItem{lengths[i], 0, 0, false});
        }
        i += run;
    }
    uint64_t countA[SMALL] = {}, countB[SMALL] = {};
    for (const LengthItem& item : items) {
        ++countA[item.a];
        if (item.run) ++countB[item.b];
    }
    uint8_t small[2 * SMALL];
    if (longSmallCodes) {
        longLengths(countA, SMALL, small);
        longLengths(countB, SMALL, small + SMALL);
    } else {
        limitedLengths(countA, SMALL, 15, small);
        limitedLengths(countB, SMALL, 15, small + SMALL);
    }
    // Code A has at least one symbol, so the small lengths are never all zero.
    out->put(0, 1);
    int32_t longest = *std::max_element(small, small + 2 * SMALL);
    int32_t width = 32 - __builtin_clz(static_cast<uint32_t>(longest));
    out->put(static_cast<uint32_t>(width), 5);
    for (int32_t i = 0; i < 2 * SMALL;) {
        if (small[i]) {
            out->put(small[i], width);
            ++i;
            continue;
        }
        int32_t run = 1;
        while (run < 16 && i + run < 2 * SMALL && small[i + run] == 0) ++run;
        out->put(0, width);
        out->put(static_cast<uint32_t>(run - 1), 4);
        i += run;
    }
    Code codeA, codeB;
    makeCode(small, SMALL, &codeA);
    makeCode(small + SMALL, SMALL, &codeB);
    for (const LengthItem& item : items) {
        out->put(codeA.word[item.a], codeA.bits[item.a]);
        if (!item.run) continue;
        out->put(codeB.word[item.b], codeB.bits[item.b]);
        if (item.b >= 32) out->put(item.extra, item.b - 32);
    }
}

void putBigEndian32(uint8_t* to, uint32_t value) {
    to[0] = static_cast<uint8_t>(value >> 24);
    to[1] = static_cast<uint8_t>(value >> 16);
    to[2] = static_cast<uint8_t>(value >> 8);
    to[3] = static_cast<uint8_t>(value);
}

bool failWith(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}


}  // namespace

std::vector<int32_t> chooseDistances(const uint8_t* data, size_t size, int32_t log2BlockSize, int32_t threads) {
    const int32_t blockSize = 1 << log2BlockSize;
    const size_t blocks = (size + static_cast<size_t>(blockSize) - 1) / static_cast<size_t>(blockSize);
    auto spread = [&](size_t count) {
        std::vector<size_t> picked;
        for (size_t k = 0; k < std::min(blocks, count); ++k) picked.push_back(blocks <= count ? k : k * blocks / count);
        return picked;
    };
    auto blockLength = [&](size_t b) {
        return static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(blockSize), size - b * static_cast<size_t>(blockSize)));
    };
    // A byte is worth a distance when it lies in a run of three or more that the distance repeats.
    constexpr int32_t RUN = 3;
    // Every distance is ranked on a few blocks, the best of them then chosen on more.
    const std::vector<size_t> firstSample = spread(16);
    const std::vector<size_t> sample = spread(24);
    std::vector<int32_t> candidates;
    for (int32_t d = 1; d < blockSize; ++d) candidates.push_back(d);
    std::vector<uint64_t> worth(candidates.size(), 0);
    parallelFor(static_cast<int32_t>(candidates.size()), threads, [&](int32_t index, int32_t) {
        const size_t c = static_cast<size_t>(index);
        const int32_t d = candidates[c];
        for (size_t b : firstSample) {
            const uint8_t* p = data + b * static_cast<size_t>(blockSize);
            const int32_t m = blockLength(b);
            // Windows of three equal bytes: a run of r counts r - 2 (branch-free, so it vectorises).
            uint32_t windows = 0;
            for (int32_t i = d; i + 2 < m; ++i)
                windows += static_cast<uint32_t>((p[i] == p[i - d]) & (p[i + 1] == p[i + 1 - d]) & (p[i + 2] == p[i + 2 - d]));
            worth[c] += windows;
        }
    });
    // The best few by themselves, then chosen greedily by the bytes they add to those covered.
    std::vector<size_t> top(candidates.size());
    std::iota(top.begin(), top.end(), 0);
    std::stable_sort(top.begin(), top.end(), [&](size_t a, size_t b) { return worth[a] > worth[b]; });
    while (!top.empty() && worth[top.back()] == 0) top.pop_back();
    if (top.size() > 400) top.resize(400);

    size_t positions = 0;
    std::vector<size_t> sampleStart;
    for (size_t b : sample) {
        sampleStart.push_back(positions);
        positions += static_cast<size_t>(blockLength(b));
    }
    const size_t words = (positions + 63) / 64;
    std::vector<uint64_t> cover(top.size() * words, 0);
    parallelFor(static_cast<int32_t>(top.size()), threads, [&](int32_t index, int32_t) {
        const size_t t = static_cast<size_t>(index);
        const int32_t d = candidates[top[t]];
        uint64_t* bits = cover.data() + t * words;
        for (size_t k = 0; k < sample.size(); ++k) {
            const uint8_t* p = data + sample[k] * static_cast<size_t>(blockSize);
            const int32_t m = blockLength(sample[k]);
            int32_t run = 0;
            auto mark = [&](int32_t end) {
                if (run < RUN) return;
                for (int32_t j = end - run; j < end; ++j) {
                    size_t at = sampleStart[k] + static_cast<size_t>(j);
                    bits[at / 64] |= uint64_t{1} << (at % 64);
                }
            };
            for (int32_t i = d; i < m; ++i) {
                if (p[i] == p[i - d]) {
                    ++run;
                } else {
                    mark(i);
                    run = 0;
                }
            }
            mark(m);
        }
    });
    std::vector<int32_t> chosen;
    std::vector<uint64_t> covered(words, 0);
    std::vector<bool> taken(top.size(), false);
    while (chosen.size() < static_cast<size_t>(DISTANCES)) {
        size_t pick = top.size();
        uint64_t gain = 0;
        for (size_t t = 0; t < top.size(); ++t) {
            if (taken[t]) continue;
            const uint64_t* bits = cover.data() + t * words;
            uint64_t g = 0;
            for (size_t w = 0; w < words; ++w) g += static_cast<uint64_t>(__builtin_popcountll(bits[w] & ~covered[w]));
            if (g > gain) gain = g, pick = t;
        }
        if (pick == top.size()) break;
        taken[pick] = true;
        chosen.push_back(candidates[top[pick]]);
        const uint64_t* bits = cover.data() + pick * words;
        for (size_t w = 0; w < words; ++w) covered[w] |= bits[w];
    }
    // Whatever adds nothing on the sample: the usual periods of table files, then any.
    auto add = [&](int32_t d) {
        if (chosen.size() < static_cast<size_t>(DISTANCES) && d < blockSize &&
            std::find(chosen.begin(), chosen.end(), d) == chosen.end())
            chosen.push_back(d);
    };
    for (int32_t d : FILL_DISTANCES) add(d);
    for (int32_t d = 1; d < blockSize; ++d) add(d);
    while (chosen.size() < static_cast<size_t>(DISTANCES)) chosen.push_back(blockSize > 1 ? 1 : 0);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

bool pack(const uint8_t* data, size_t size, const Options& options, std::vector<uint8_t>* out, std::string* error,
          Stats* stats) {
    if (options.log2BlockSize < 1 || options.log2BlockSize > 13) return failWith(error, "block size must be 2^1 to 2^13");
    if (options.maxCodeLength < 1 || options.maxCodeLength > TB_MAX_CODE_LENGTH)
        return failWith(error, "code length limit must be 1 to 31");
    if (options.singleSymbol < -1 || options.singleSymbol > 255) return failWith(error, "the single symbol must be a byte");
    if (size == 0) return failWith(error, "empty input: a packed file holds at least one block");
    const int32_t log2BlockSize = options.log2BlockSize;
    const int32_t blockSize = 1 << log2BlockSize;
    const uint64_t blockCount = (size + static_cast<uint64_t>(blockSize) - 1) / static_cast<uint64_t>(blockSize);
    if (blockCount > INT32_MAX / 2) return failWith(error, "input too large");
    const int32_t n = static_cast<int32_t>(blockCount);
    std::vector<int32_t> distances =
        options.distances.empty() ? chooseDistances(data, size, log2BlockSize, options.threads) : options.distances;
    if (distances.size() != static_cast<size_t>(DISTANCES)) return failWith(error, "there must be 24 distances");
    for (int32_t d : distances)
        if (d < 0 || d >= blockSize) return failWith(error, "a distance lies outside the block");

    auto blockData = [&](int32_t b) { return data + static_cast<size_t>(b) * static_cast<size_t>(blockSize); };
    auto blockLength = [&](int32_t b) {
        return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(blockSize), size - static_cast<uint64_t>(b) * static_cast<uint64_t>(blockSize)));
    };
    const int32_t threads = std::max<int32_t>(1, options.threads);

    // Each block's stored bytes; empty for a block stored as it is.
    std::vector<std::vector<uint8_t>> coded(static_cast<size_t>(n));
    uint8_t mainLengths[SYMBOLS] = {};

    if (options.mainCode == MainCode::Empty || options.mainCode == MainCode::SingleSymbol) {
        // Blocks of one repeated byte are read without using a bit: one padding byte holds them.
        auto uniform = [&](int32_t b) {
            const uint8_t* p = blockData(b);
            const int32_t m = blockLength(b);
            return std::all_of(p, p + m, [&](uint8_t x) { return x == p[0]; }) ? p[0] : -1;
        };
        int32_t symbol = 0;
        if (options.mainCode == MainCode::SingleSymbol) {
            symbol = options.singleSymbol;
            if (symbol < 0) {
                uint64_t seen[256] = {};
                for (int32_t b = 0; b < n; ++b) {
                    int32_t u = uniform(b);
                    if (u >= 0) ++seen[u];
                }
                symbol = static_cast<int32_t>(std::max_element(seen, seen + 256) - seen);
            }
            mainLengths[symbol] = 1;
        }
        for (int32_t b = 0; b < n; ++b)
            if (blockLength(b) > 1 && uniform(b) == symbol) coded[static_cast<size_t>(b)].assign(1, 0);
    } else {
        std::vector<Workspace> spaces(static_cast<size_t>(threads));
        // The parse of each block the code is made for, kept to be written once the code is known.
        std::vector<std::vector<Token>> kept;
        auto countTokens = [&](const std::vector<int32_t>& blocks, const Model& model, bool keep, uint64_t* count) {
            for (Workspace& ws : spaces) std::fill(ws.count, ws.count + SYMBOLS, 0);
            parallelFor(static_cast<int32_t>(blocks.size()), threads, [&](int32_t k, int32_t w) {
                Workspace& ws = spaces[static_cast<size_t>(w)];
                const int32_t b = blocks[static_cast<size_t>(k)];
                uint64_t bits = parseBlock(blockData(b), blockLength(b), distances.data(), model, options.copies, &ws);
                // A block that will not shrink is stored as it is and adds nothing to the code.
                if ((bits + 7) / 8 >= static_cast<uint64_t>(blockLength(b))) return;
                for (const Token& t : ws.tokens) ++ws.count[t.symbol];
                if (keep) kept[static_cast<size_t>(b)] = ws.tokens;
            });
            std::fill(count, count + SYMBOLS, 0);
            for (const Workspace& ws : spaces)
                for (int32_t s = 0; s < SYMBOLS; ++s) count[s] += ws.count[s];
        };

        std::vector<int32_t> all(static_cast<size_t>(n)), sample;
        std::iota(all.begin(), all.end(), 0);
        for (int32_t k = 0; k < std::min(n, MODEL_SAMPLE); ++k)
            sample.push_back(n <= MODEL_SAMPLE ? k : static_cast<int32_t>(int64_t{k} * n / MODEL_SAMPLE));
        uint64_t count[SYMBOLS];
        Model model;
        staticModel(&model);
        for (int32_t round = 0; round < 2; ++round) {
            countTokens(sample, model, false, count);
            modelFromCounts(count, &model);
        }
        kept.resize(static_cast<size_t>(n));
        countTokens(all, model, true, count);
        if (options.mainCode == MainCode::LongCodes) longLengths(count, SYMBOLS, mainLengths);
        else limitedLengths(count, SYMBOLS, options.maxCodeLength, mainLengths);
        Code code;
        makeCode(mainLengths, SYMBOLS, &code);

        parallelFor(n, threads, [&](int32_t b, int32_t) {
            std::vector<Token>& tokens = kept[static_cast<size_t>(b)];
            if (tokens.empty()) return;
            BitWriter bits;
            for (const Token& t : tokens) {
                bits.put(code.word[t.symbol], code.bits[t.symbol]);
                if (t.symbol >= LITERALS) {
                    const int32_t c = (t.symbol - LITERALS) & 31;
                    bits.put(static_cast<uint32_t>(t.length - classMin(c)), classExtraBits(c));
                }
            }
            bits.align();
            std::vector<uint8_t>& bytes = bits.bytes();
            // At least one byte: a stored length of 0 would read as a full block.
            if (bytes.empty()) bytes.push_back(0);
            if (bytes.size() < static_cast<size_t>(blockLength(b))) coded[static_cast<size_t>(b)] = std::move(bytes);
            std::vector<Token>().swap(tokens);
        });
    }

    // A coded block has to save a 32nd of its bytes to be worth decoding, or it is stored as it
    // is; but where the block index counts eight blocks back in 16 bits (the last eight of each
    // sixteen), any saving is taken that keeps the count from overflowing.
    std::vector<uint8_t> worthIt(static_cast<size_t>(n), 0);
    for (int32_t b = 0; b < n; ++b) {
        const size_t c = coded[static_cast<size_t>(b)].size();
        worthIt[static_cast<size_t>(b)] = c > 0 && c * 32 <= static_cast<size_t>(blockLength(b)) * 31;
    }
    for (int32_t first = 8; first < n; first += 16) {
        const int32_t last = std::min(first + 7, n - 1);
        int64_t span = 0;
        for (int32_t b = first; b <= last; ++b)
            span += worthIt[static_cast<size_t>(b)] ? static_cast<int64_t>(coded[static_cast<size_t>(b)].size()) : blockLength(b);
        if (span <= 0xffff) continue;
        for (int32_t b = first; b <= last; ++b) worthIt[static_cast<size_t>(b)] |= !coded[static_cast<size_t>(b)].empty();
    }
    for (int32_t b = 0; b < n; ++b)
        if (!worthIt[static_cast<size_t>(b)]) std::vector<uint8_t>().swap(coded[static_cast<size_t>(b)]);

    // Header fields: n + 1 sizes and 24 distances, then the code lengths.
    std::vector<int64_t> stored(static_cast<size_t>(n));
    for (int32_t b = 0; b < n; ++b) {
        const std::vector<uint8_t>& c = coded[static_cast<size_t>(b)];
        stored[static_cast<size_t>(b)] = c.empty() ? blockLength(b) : static_cast<int64_t>(c.size());
    }
    BitWriter fields;
    const uint32_t fieldMask = static_cast<uint32_t>(blockSize - 1);  // a full block is written as 0
    for (int32_t b = 0; b < n; ++b) fields.put(static_cast<uint32_t>(stored[static_cast<size_t>(b)]) & fieldMask, log2BlockSize);
    fields.put(static_cast<uint32_t>(blockLength(n - 1)) & fieldMask, log2BlockSize);
    for (int32_t d : distances) fields.put(static_cast<uint32_t>(d), log2BlockSize);
    fields.align();
    BitWriter lengthBits;
    writeCodeLengths(mainLengths, options.mainCode == MainCode::LongCodes, &lengthBits);
    lengthBits.align();

    const uint64_t headerSize = TB_HEADER_FIXED + 8 * blockCount + fields.bytes().size() + lengthBits.bytes().size() + 4;
    std::vector<int64_t> offset(static_cast<size_t>(n) + 1);
    offset[0] = static_cast<int64_t>(headerSize);
    for (int32_t b = 0; b < n; ++b) offset[static_cast<size_t>(b) + 1] = offset[static_cast<size_t>(b)] + stored[static_cast<size_t>(b)];
    if (offset[static_cast<size_t>(n)] > INT32_MAX) return failWith(error, "the packed file would reach 2 GiB, more than its offsets can address");
    // The block index counts the last eight blocks of each sixteen back from the next sixteen in
    // 16 bits: eight full blocks stored as they are (8 * 8192) do not fit.
    for (int32_t i = 0; i <= n; ++i) {
        const int64_t nextAnchor = offset[static_cast<size_t>(std::min(((i >> 4) + 1) * 16, n))];
        const int64_t delta = (i & 8) ? nextAnchor - offset[static_cast<size_t>(i)] : offset[static_cast<size_t>(i)] - offset[static_cast<size_t>((i >> 4) * 16)];
        if (delta > 0xffff) {
            const int32_t first = (i >> 4) * 16 + 8;
            return failWith(error, "blocks " + std::to_string(first) + " to " + std::to_string(first + 7) +
                                       " do not shrink and are stored as they are; eight such blocks at this "
                                       "place overflow the block index, so this input cannot be packed");
        }
    }

    out->clear();
    out->reserve(static_cast<size_t>(offset[static_cast<size_t>(n)]));
    out->resize(static_cast<size_t>(headerSize), 0);
    uint8_t* h = out->data();
    std::memcpy(h, tbSignature, TB_SIGNATURE_SIZE);
    putBigEndian32(h + 64, static_cast<uint32_t>(headerSize));
    h[70] = static_cast<uint8_t>(log2BlockSize);
    h[71] = DISTANCES;
    putBigEndian32(h + 72, static_cast<uint32_t>(n));
    std::memcpy(h + 76, TB_FILE_TAG, 4);
    size_t at = TB_HEADER_FIXED + 8 * static_cast<size_t>(n);
    std::memcpy(h + at, fields.bytes().data(), fields.bytes().size());
    at += fields.bytes().size();
    std::memcpy(h + at, lengthBits.bytes().data(), lengthBits.bytes().size());
    at += lengthBits.bytes().size();
    putBigEndian32(h + at, computeCrc32(h, static_cast<int32_t>(at)));
    for (int32_t b = 0; b < n; ++b) {
        const std::vector<uint8_t>& c = coded[static_cast<size_t>(b)];
        if (c.empty()) out->insert(out->end(), blockData(b), blockData(b) + blockLength(b));
        else out->insert(out->end(), c.begin(), c.end());
    }

    if (stats) {
        *stats = Stats{};
        stats->inputBytes = size;
        stats->outputBytes = out->size();
        stats->headerBytes = headerSize;
        stats->blocks = n;
        for (const std::vector<uint8_t>& c : coded) stats->codedBlocks += !c.empty();
        stats->rawBlocks = n - stats->codedBlocks;
        for (int32_t s = 0; s < SYMBOLS; ++s) {
            stats->longestCode = std::max<int32_t>(stats->longestCode, mainLengths[s]);
            stats->usedSymbols += mainLengths[s] != 0;
        }
        stats->distances = distances;
    }
    return true;
}

}  // namespace tbpack
