// Small arithmetic shared by the index routines: ordering like pieces, combination numbers and
// counts of squares below a square, all without loops over the board.
#pragma once

#include <cstdint>

namespace tbindex_detail {

inline void orderPair(int64_t& a, int64_t& b) {
    if (b < a) {
        int64_t t = a;
        a = b;
        b = t;
    }
}

// The loops of the index routines run over a table's few pieces, never over the board; they
// are unrolled (GCC unroll) so that each index function is one straight sequence.

// The combination number of n (1..3) distinct values: x, x + C(y,2), x + C(y,2) + C(z,3) with
// the values in ascending order; the values are sorted here.
template <int32_t N>
inline int64_t combinationNumber(int64_t* v) {
    if constexpr (N == 1) {
        return v[0];
    } else if constexpr (N == 2) {
        orderPair(v[0], v[1]);
        return v[0] + v[1] * (v[1] - 1) / 2;
    } else {
        static_assert(N == 3);
        orderPair(v[0], v[1]);
        orderPair(v[1], v[2]);
        orderPair(v[0], v[1]);
        return v[0] + v[1] * (v[1] - 1) / 2 + v[2] * (v[2] - 1) * (v[2] - 2) / 6;
    }
}

// The same for a count known only as a loop bound.
inline int64_t combinationNumber(int64_t* v, int32_t n) {
    return n == 1 ? combinationNumber<1>(v) : n == 2 ? combinationNumber<2>(v) : combinationNumber<3>(v);
}

// C(n, r) for r = 1..3 at run time.
template <int32_t R>
inline int64_t choose(int64_t n) {
    if constexpr (R == 1) return n;
    else if constexpr (R == 2) return n * (n - 1) / 2;
    else return n * (n - 1) * (n - 2) / 6;
}

inline int64_t choose(int64_t n, int32_t r) {
    return r == 1 ? choose<1>(n) : r == 2 ? choose<2>(n) : choose<3>(n);
}

// Sorts N (up to three) squares in place by compare-and-exchange.
template <int32_t N>
inline void sortSquares(uint32_t* v) {
    auto order = [](uint32_t& a, uint32_t& b) {
        const uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
        a = lo;
        b = hi;
    };
    if constexpr (N == 2) order(v[0], v[1]);
    if constexpr (N == 3) {
        order(v[0], v[1]);
        order(v[1], v[2]);
        order(v[0], v[1]);
    }
}

// How many of the first N squares lie below s.
template <int32_t N>
inline int64_t countBelow(const uint32_t* squares, uint32_t s) {
    int64_t c = 0;
    #pragma GCC unroll 8
    for (int32_t i = 0; i < N; i++) c += squares[i] < s;
    return c;
}

// A fixed list of places in a position's square array, worked out at compile time.
struct Places {
    int32_t n;
    int32_t at[8];
};

inline uint64_t squareBit(uint32_t s) { return uint64_t{1} << s; }

}  // namespace tbindex_detail
