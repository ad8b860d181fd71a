// The engine's Philox4x32-10 and Box-Muller against Random123's, the
// library's own output as the oracle: the same words, one counter or a
// block of them at once, and the normals within a few ulp of the radius of
// the library's, over chosen and many pseudo-random keys, counters and
// words; and the normals against the transform of the same uniforms in 50
// digits (Boost.Multiprecision).
#include "philox.hpp"

#include <Random123/boxmuller.hpp>
#include <Random123/philox.h>
#include <boost/math/constants/constants.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// SplitMix64: a stream of words to draw the cases from.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t operator()()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
};

std::uint64_t bits(double value)
{
    std::uint64_t word = 0;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

std::string hex(const std::uint32_t *words, std::size_t n)
{
    std::ostringstream text;
    text << std::hex;
    for (std::size_t i = 0; i < n; ++i) {
        text << (i > 0 ? " " : "") << "0x" << words[i];
    }
    return text.str();
}

r123::Philox4x32::ctr_type library(const risk::PhiloxCounter &x, const risk::PhiloxKey &k)
{
    const r123::Philox4x32 philox;
    const r123::Philox4x32::ctr_type counter = {{x[0], x[1], x[2], x[3]}};
    const r123::Philox4x32::key_type key = {{k[0], k[1]}};
    return philox(counter, key);
}

void expect_library_words(const risk::PhiloxCounter &x, const risk::PhiloxKey &k)
{
    const risk::PhiloxCounter got = risk::philox4x32_10(x, k);
    const r123::Philox4x32::ctr_type want = library(x, k);
    for (std::size_t i = 0; i < 4; ++i) {
        if (got[i] != want.v[i]) {
            ADD_FAILURE() << "counter " << hex(x.data(), 4) << " key " << hex(k.data(), 2)
                          << ": expected " << hex(want.v, 4) << ", got " << hex(got.data(), 4);
            return;
        }
    }
}

TEST(Philox, TheLibrarysWordsAtChosenKeysAndCounters)
{
    // Zero, one, the top bit and all ones in each word, and the counters
    // that the simulations use: scenario i's (i, c, tag) under (seed).
    const std::vector<std::uint32_t> words = {0u,          1u,          2u,         0x7FFFFFFFu,
                                              0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (const std::uint32_t a : words) {
        for (const std::uint32_t b : words) {
            expect_library_words({a, b, a, b}, {b, a});
            expect_library_words({a, 0, 0, 0}, {b, 0});
            expect_library_words({0, a, 0, b}, {0, b});
            expect_library_words({0, 0, a, b}, {a, a});
        }
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
        for (std::uint32_t c = 0; c < 4; ++c) {
            for (std::uint32_t tag = 0; tag < 2; ++tag) {
                expect_library_words({i, 0, c, tag}, {12345u, 0});
                expect_library_words({i, 1, c, tag}, {0xDEADBEEFu, 0x01234567u});
            }
        }
    }
}

TEST(Philox, TheLibrarysWordsOverManyKeysAndCounters)
{
    SplitMix draw{20261224u};
    for (int n = 0; n < 100000 && !HasFailure(); ++n) {
        const std::uint64_t a = draw();
        const std::uint64_t b = draw();
        const std::uint64_t c = draw();
        expect_library_words({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(a >> 32),
                              static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)},
                             {static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c >> 32)});
    }
}

// A block of 16 counters at once, the simulations' way: the words of each
// lane those of the library at its counter.
TEST(Philox, TheLibrarysWordsSixteenCountersAtOnce)
{
    constexpr std::size_t n = 16;
    SplitMix draw{20261225u};
    for (int block = 0; block < 5000 && !HasFailure(); ++block) {
        const std::uint64_t seed = draw();
        const risk::PhiloxKey key = {static_cast<std::uint32_t>(seed),
                                     static_cast<std::uint32_t>(seed >> 32)};
        std::uint32_t x[4][n];
        risk::PhiloxCounter counters[n];
        for (std::size_t l = 0; l < n; ++l) {
            const std::uint64_t a = draw();
            const std::uint64_t b = draw();
            counters[l] = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(a >> 32),
                           static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)};
            for (std::size_t w = 0; w < 4; ++w) {
                x[w][l] = counters[l][w];
            }
        }
        risk::philox4x32_10_lanes<n>(x[0], x[1], x[2], x[3], key);
        for (std::size_t l = 0; l < n; ++l) {
            const r123::Philox4x32::ctr_type want = library(counters[l], key);
            const std::uint32_t got[4] = {x[0][l], x[1][l], x[2][l], x[3][l]};
            if (!std::equal(got, got + 4, want.v)) {
                ADD_FAILURE() << "lane " << l << " counter " << hex(counters[l].data(), 4)
                              << " key " << hex(key.data(), 2) << ": expected " << hex(want.v, 4)
                              << ", got " << hex(got, 4);
            }
        }
    }
}

// The known answers of the generator's authors for Philox4x32-10: a zero
// counter and key, all ones, and the digits of pi.
TEST(Philox, KnownAnswers)
{
    struct Case {
        risk::PhiloxCounter counter;
        risk::PhiloxKey key;
        risk::PhiloxCounter expected;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}},
        {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
         {0xffffffffu, 0xffffffffu},
         {0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}},
        {{0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u},
         {0xa4093822u, 0x299f31d0u},
         {0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}},
    };
    for (const Case &c : cases) {
        const risk::PhiloxCounter got = risk::philox4x32_10(c.counter, c.key);
        EXPECT_EQ(got, c.expected)
            << "counter " << hex(c.counter.data(), 4) << " key " << hex(c.key.data(), 2)
            << ": expected " << hex(c.expected.data(), 4) << ", got " << hex(got.data(), 4);
    }
}

// |got - want| in ulps of the pair's radius r = hypot(want), the scale of
// both normals (the library's angle pi a, rounded, moves each by some
// half an ulp of r, however small the normal itself).
double radius_ulps(double got_x, double got_y, double want_x, double want_y)
{
    const double r = std::hypot(want_x, want_y);
    const double ulp =
        r > 0 ? std::ldexp(1.0, std::ilogb(r) - 52) : std::numeric_limits<double>::denorm_min();
    return std::max(std::fabs(got_x - want_x), std::fabs(got_y - want_y)) / ulp;
}

// The ends of both uniforms (u1 = 0 gives the largest radius, u0 at the
// sign's change the angle nearest 0), and words that round up.
const std::vector<std::uint64_t> edge_words = {0u,
                                               1u,
                                               0x3FFu,
                                               0x400u,
                                               0x7FFFFFFFFFFFFBFFu,
                                               0x7FFFFFFFFFFFFFFFu,
                                               0x8000000000000000u,
                                               0x8000000000000001u,
                                               0xC000000000000000u,
                                               0xFFFFFFFFFFFFFBFFu,
                                               0xFFFFFFFFFFFFFFFFu};

// Within 5 ulp of r of the library's (philox.hpp: its error and ours, each
// some 2 ulp of r at most), over the edges and 2^18 pairs of words, these
// taken 16 at once as the simulations take them, each lane against
// box_muller of its own words too, to the bit.
TEST(BoxMuller, WithinFiveUlpOfTheRadiusOfTheLibrarysNormals)
{
    constexpr double bound = 5;
    constexpr std::size_t n = 16;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> words;
    for (const std::uint64_t u0 : edge_words) {
        for (const std::uint64_t u1 : edge_words) {
            words.emplace_back(u0, u1);
        }
    }
    SplitMix draw{7u};
    while (words.size() % n != 0 || words.size() < (std::size_t{1} << 18)) {
        const std::uint64_t u0 = draw();
        words.emplace_back(u0, draw());
    }
    double worst = 0;
    for (std::size_t first = 0; first < words.size() && !HasFailure(); first += n) {
        std::uint64_t u0[n];
        std::uint64_t u1[n];
        double x[n];
        double y[n];
        for (std::size_t l = 0; l < n; ++l) {
            u0[l] = words[first + l].first;
            u1[l] = words[first + l].second;
        }
        risk::box_muller_lanes<n>(u0, u1, x, y);
        for (std::size_t l = 0; l < n; ++l) {
            const r123::double2 want = r123::boxmuller(u0[l], u1[l]);
            const risk::NormalPair one = risk::box_muller(u0[l], u1[l]);
            const double e = radius_ulps(x[l], y[l], want.x, want.y);
            worst = std::max(worst, e);
            if (!(e <= bound) || bits(one.x) != bits(x[l]) || bits(one.y) != bits(y[l])) {
                ADD_FAILURE() << std::hex << "words 0x" << u0[l] << " 0x" << u1[l] << std::dec
                              << std::hexfloat << ": the library's (" << want.x << ", " << want.y
                              << "), got (" << x[l] << ", " << y[l] << ") in lanes and (" << one.x
                              << ", " << one.y << ") alone; " << std::defaultfloat << e
                              << " ulp of r, bound " << bound;
            }
        }
    }
    std::printf("Box-Muller against the library's: worst %.3f ulp of r\n", worst);
}

// Against the exact transform of the same uniforms in 50 digits: within 3
// ulp of r (the log's 1 ulp halved by the square root, sin and cos within
// 1.5 ulp, two roundings of the products).
TEST(BoxMuller, WithinThreeUlpOfTheRadiusOfFiftyDigitNormals)
{
    using Real = boost::multiprecision::cpp_bin_float_50;
    constexpr double bound = 3;
    const Real &pi = boost::math::constants::pi<Real>();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> words;
    for (const std::uint64_t u0 : edge_words) {
        for (const std::uint64_t u1 : edge_words) {
            words.emplace_back(u0, u1);
        }
    }
    SplitMix draw{11u};
    for (int k = 0; k < 20000; ++k) {
        const std::uint64_t u0 = draw();
        words.emplace_back(u0, draw());
    }
    double worst = 0;
    for (const auto &[u0, u1] : words) {
        // The uniforms as the engine rounds them, exact in 50 digits.
        const auto signed_u0 = u0 < (std::uint64_t{1} << 63) ? static_cast<std::int64_t>(u0)
                                                             : -static_cast<std::int64_t>(~u0) - 1;
        const double a = static_cast<double>(signed_u0) * 0x1p-63 + 0x1p-64;
        const double b = static_cast<double>(u1) * 0x1p-64 + 0x1p-65;
        const Real r = sqrt(-2 * log(Real(b)));
        const auto want_x = static_cast<double>(r * sin(pi * Real(a)));
        const auto want_y = static_cast<double>(r * cos(pi * Real(a)));
        const risk::NormalPair got = risk::box_muller(u0, u1);
        const double e = radius_ulps(got.x, got.y, want_x, want_y);
        worst = std::max(worst, e);
        EXPECT_LE(e, bound) << std::hex << "words 0x" << u0 << " 0x" << u1 << std::hexfloat
                            << ": expected (" << want_x << ", " << want_y << "), got (" << got.x
                            << ", " << got.y << ")";
    }
    std::printf("Box-Muller against 50 digits: worst %.3f ulp of r\n", worst);
}

} // namespace
