// The engine's Philox4x32-10 and Box-Muller against Random123's, the
// library's own output as the oracle: the same words and the same bits of
// the normals, over chosen and many pseudo-random keys, counters and words.
#include "philox.hpp"

#include <Random123/boxmuller.hpp>
#include <Random123/philox.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ios>
#include <sstream>
#include <string>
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

void expect_library_normals(std::uint64_t u0, std::uint64_t u1)
{
    const risk::NormalPair got = risk::box_muller(u0, u1);
    const r123::double2 want = r123::boxmuller(u0, u1);
    if (bits(got.x) != bits(want.x) || bits(got.y) != bits(want.y)) {
        ADD_FAILURE() << std::hex << "words 0x" << u0 << " 0x" << u1 << std::dec << std::hexfloat
                      << ": expected (" << want.x << ", " << want.y << "), got (" << got.x << ", "
                      << got.y << ")";
    }
}

TEST(BoxMuller, TheLibrarysNormalsToTheBit)
{
    // The ends of both uniforms (u1 = 0 gives the largest radius, u0 at the
    // sign's change the angle nearest 0), and words that round up.
    const std::vector<std::uint64_t> words = {0u,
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
    for (const std::uint64_t u0 : words) {
        for (const std::uint64_t u1 : words) {
            expect_library_normals(u0, u1);
        }
    }
    SplitMix draw{7u};
    for (int n = 0; n < 200000 && !HasFailure(); ++n) {
        const std::uint64_t u0 = draw();
        const std::uint64_t u1 = draw();
        expect_library_normals(u0, u1);
    }
}

} // namespace
