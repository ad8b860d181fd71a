// The printf and strtod forms of the decimal text, which serve where the
// C++ library has no floating-point to_chars (WebAssembly's), against the
// library's: the same text for every double tried, and the same reading.
#include "decimal_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Doubles of every kind: decimals people write, round numbers either side
// of the switch between fixed and scientific, and random bit patterns over
// the whole range (subnormals included).
std::vector<double> doubles()
{
    std::vector<double> values{0.1,
                               0.3,
                               1.0 / 3,
                               2.0 / 3,
                               0.99,
                               0.9999,
                               1e-7,
                               1e-5,
                               1e-4,
                               123456,
                               1e15,
                               1e16,
                               1e17,
                               1e21,
                               1e22,
                               1e23,
                               5e-324,
                               2.2250738585072014e-308,
                               1.7976931348623157e308,
                               100,
                               1e5,
                               1234567,
                               10 / 252.0,
                               -0.0,
                               0.0,
                               -2.5,
                               1e-300,
                               4.35,
                               0.15,
                               37.0 / 3};
    std::mt19937_64 bits(20261224);
    for (int i = 0; i < 60000; ++i) {
        std::uint64_t word = bits();
        double value = 0;
        std::memcpy(&value, &word, sizeof value);
        if (std::isfinite(value)) {
            values.push_back(value);
        }
    }
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 40000; ++i) {
        values.push_back(std::ldexp(unit(bits), static_cast<int>(bits() % 120) - 60));
    }
    return values;
}

TEST(DecimalText, ThePrintfFormsGiveTheLibrarysTextAndReading)
{
    for (const double value : doubles()) {
        const std::string shortest = risk::shortest_text(value);
        ASSERT_EQ(risk::without_charconv::shortest_text(value), shortest) << "value " << value;
        ASSERT_EQ(risk::without_charconv::fixed_text(value), risk::fixed_text(value))
            << "value " << shortest;
        const std::optional<double> read = risk::without_charconv::read_decimal(shortest);
        ASSERT_TRUE(read.has_value()) << shortest;
        ASSERT_EQ(std::signbit(*read), std::signbit(value)) << shortest;
        ASSERT_EQ(*read, value) << shortest;
    }
}

TEST(DecimalText, ReadingRefusesWhatTheLibraryRefuses)
{
    // text, read by the library's from_chars: out of range (1e400, 1e-400) is not read
    const struct {
        const char *text;
        bool read;
    } cases[] = {{"0.5", true},     {"-2e-3", true}, {".5", true},    {"5.", true},
                 {"1e400", false},  {"+1", false},   {" 1", false},   {"1 ", false},
                 {"0x10", false},   {"1,5", false},  {"", false},     {"1e", false},
                 {"1e-400", false}, {"1e+3", true},  {"inf", true},   {"--1", false},
                 {"1/4", false},    {"abc", false},  {"0x1p3", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(risk::read_decimal(c.text).has_value(), c.read) << "text '" << c.text << "'";
        EXPECT_EQ(risk::without_charconv::read_decimal(c.text).has_value(), c.read)
            << "text '" << c.text << "'";
    }
}

} // namespace
