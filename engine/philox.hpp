// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and
// Shaw, "Parallel random numbers: as easy as 1, 2, 3" (SC11, 2011), and the
// Box-Muller pair of normals from two of its 64-bit words: the simulations'
// draws (multi_book.hpp), in the engine itself so that it builds wherever
// C++17 does (WebAssembly too).
//
// Method: the counter x = (x0, x1, x2, x3) and the key k = (k0, k1), 32-bit
// words. Ten rounds of
//   (hi0, lo0) = M0 x0,  (hi1, lo1) = M1 x2   (the 64-bit products' halves),
//   x' = (hi1 ^ x1 ^ k0, lo1, hi0 ^ x3 ^ k1, lo0),
// with M0 = 0xD2511F53 and M1 = 0xCD9E8D57, the key raised after each round
// but the last by the Weyl constants W0 = 0x9E3779B9 (the golden ratio's
// fraction) and W1 = 0xBB67AE85 (sqrt(3) - 1), modulo 2^32. The output is
// the last x. Exact integer arithmetic: the same words on every target, and
// the same as Random123's r123::Philox4x32 (engine/tests/philox_test.cpp
// holds them to it over many keys and counters).
//
// philox4x32_10_lanes<n>: the same at n counters at once, each word of the
// counter in an array of n lanes, a loop over the lanes at each step (32 x
// 32 -> 64-bit products, which a compiler takes in vector registers): the
// same words.
//
// box_muller(u0, u1): the uniforms
//   a = int64(u0) 2^-63 + 2^-64 in [-1, 1]   and   b = u1 2^-64 + 2^-65 in (0, 1],
// each integer rounded once to a double (as the sum of its two 32-bit
// halves, each exact, so that the conversion is plain double arithmetic), b
// never 0, so the log is finite, and the pair (r sin(pi a), r cos(pi a)),
// r = sqrt(-2 log b), from double_math.hpp's log, sqrt and sincospi: plain IEEE
// double arithmetic, the same bits on every target (WebAssembly too);
// box_muller_lanes<n> at n pairs of words at once, the same bits. These are
// Random123's r123::boxmuller uniforms, and within a few ulp of its normals
// (which take the C library's sin and cos of the rounded angle pi a, and its
// log): each of the pair within 5 ulp of r of that library's, over many
// words (engine/tests/philox_test.cpp). Domain: every pair of words.
// Accuracy: the log within 1 ulp and sin(pi a), cos(pi a) within 1.5 ulp
// (double_math.hpp), each normal within 3 ulp of r of the exact transform
// of the two uniforms (2 the most seen over 20000 pairs of words).
#pragma once

#include "double_math.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace risk {

using PhiloxCounter = std::array<std::uint32_t, 4>;
using PhiloxKey = std::array<std::uint32_t, 2>;

template <std::size_t n>
RISK_INLINE void philox4x32_10_lanes(std::uint32_t *x0, std::uint32_t *x1, std::uint32_t *x2,
                                     std::uint32_t *x3, PhiloxKey k)
{
    constexpr std::uint64_t M0 = 0xD2511F53u;
    constexpr std::uint64_t M1 = 0xCD9E8D57u;
    constexpr std::uint32_t W0 = 0x9E3779B9u;
    constexpr std::uint32_t W1 = 0xBB67AE85u;
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            k[0] = static_cast<std::uint32_t>(k[0] + W0);
            k[1] = static_cast<std::uint32_t>(k[1] + W1);
        }
        for (std::size_t l = 0; l < n; ++l) {
            const std::uint64_t product0 = M0 * x0[l];
            const std::uint64_t product1 = M1 * x2[l];
            const auto hi0 = static_cast<std::uint32_t>(product0 >> 32);
            const auto lo0 = static_cast<std::uint32_t>(product0);
            const auto hi1 = static_cast<std::uint32_t>(product1 >> 32);
            const auto lo1 = static_cast<std::uint32_t>(product1);
            x0[l] = hi1 ^ x1[l] ^ k[0];
            x1[l] = lo1;
            x2[l] = hi0 ^ x3[l] ^ k[1];
            x3[l] = lo0;
        }
    }
}

// One counter: the lanes' rounds on a block of one.
inline PhiloxCounter philox4x32_10(PhiloxCounter x, PhiloxKey k)
{
    philox4x32_10_lanes<1>(&x[0], &x[1], &x[2], &x[3], k);
    return x;
}

struct NormalPair {
    double x;
    double y;
};

namespace detail {

// A 32-bit integer's double, exact: 2^52 + w read from its bits, less 2^52.
RISK_INLINE double word_double(std::uint64_t w)
{
    return double_math::detail::from_bits(w | 0x4330000000000000u) - 0x1p52;
}

} // namespace detail

template <std::size_t n>
RISK_INLINE void box_muller_lanes(const std::uint64_t *u0, const std::uint64_t *u1, double *x,
                                  double *y)
{
    for (std::size_t l = 0; l < n; ++l) {
        // int64(u0): its high half read as a signed 32-bit integer (the top
        // bit flipped, less 2^31), its low half as unsigned; their sum
        // rounds once, as the conversion of the integer does.
        const double high0 = detail::word_double((u0[l] >> 32) ^ 0x80000000u) - 0x1p31;
        const double low0 = detail::word_double(u0[l] & 0xFFFFFFFFu);
        const double a = (high0 * 0x1p32 + low0) * 0x1p-63 + 0x1p-64;
        const double high1 = detail::word_double(u1[l] >> 32);
        const double low1 = detail::word_double(u1[l] & 0xFFFFFFFFu);
        const double b = (high1 * 0x1p32 + low1) * 0x1p-64 + 0x1p-65;
        const double r = double_math::sqrt(-2. * double_math::log(b));
        const double_math::SinCos angle = double_math::sincospi(a);
        x[l] = angle.sin * r;
        y[l] = angle.cos * r;
    }
}

inline NormalPair box_muller(std::uint64_t u0, std::uint64_t u1)
{
    NormalPair pair;
    box_muller_lanes<1>(&u0, &u1, &pair.x, &pair.y);
    return pair;
}

} // namespace risk
