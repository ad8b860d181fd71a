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
// box_muller(u0, u1): the uniforms
//   a = int64(u0) 2^-63 + 2^-64 in (-1, 1)   and   b = u1 2^-64 + 2^-65 in (0, 1],
// each a double rounded once from the integer (b never 0, so the log is
// finite), and the pair (r sin(pi a), r cos(pi a)), r = sqrt(-2 log b), with
// pi the double nearest it: exactly Random123's r123::boxmuller, operation
// by operation, so that its normals keep their bits. Domain: every pair of
// words. Accuracy: that of the C library's sin, cos and log (within an ulp
// or so); a C library whose sin, cos or log round differently (musl's in
// WebAssembly against glibc's) gives normals that differ in the last bits.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace risk {

using PhiloxCounter = std::array<std::uint32_t, 4>;
using PhiloxKey = std::array<std::uint32_t, 2>;

inline PhiloxCounter philox4x32_10(PhiloxCounter x, PhiloxKey k)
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
        const std::uint64_t product0 = M0 * x[0];
        const std::uint64_t product1 = M1 * x[2];
        const auto hi0 = static_cast<std::uint32_t>(product0 >> 32);
        const auto lo0 = static_cast<std::uint32_t>(product0);
        const auto hi1 = static_cast<std::uint32_t>(product1 >> 32);
        const auto lo1 = static_cast<std::uint32_t>(product1);
        x = {hi1 ^ x[1] ^ k[0], lo1, hi0 ^ x[3] ^ k[1], lo0};
    }
    return x;
}

struct NormalPair {
    double x;
    double y;
};

inline NormalPair box_muller(std::uint64_t u0, std::uint64_t u1)
{
    // int64(u0) is u0 - 2^64 for u0 >= 2^63: the two's complement reading,
    // written out, since the conversion of such a u0 to int64 is the
    // implementation's before C++20.
    const auto signed_u0 = u0 < (std::uint64_t{1} << 63) ? static_cast<std::int64_t>(u0)
                                                         : -static_cast<std::int64_t>(~u0) - 1;
    const double a = static_cast<double>(signed_u0) * 0x1p-63 + 0x1p-64;
    const double b = static_cast<double>(u1) * 0x1p-64 + 0x1p-65;
    const double angle = 3.1415926535897932 * a;
    const double r = std::sqrt(-2. * std::log(b));
    return {std::sin(angle) * r, std::cos(angle) * r};
}

} // namespace risk
