/*
 * Converts doubles to decimal text and back by two routes. The printf and strtod route is compiled
 * everywhere: it takes out nan, infinities and zeros first, reduces any other value to a sign, its
 * shortest digits and a power of ten, and lays those out in fixed or scientific form. The outer
 * functions call std::to_chars and std::from_chars where __cpp_lib_to_chars is defined, and
 * otherwise forward to that route. Reading reports refused text as an empty optional.
 */
#include "decimal_text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace risk {

namespace without_charconv {

namespace {

// The shortest %.{n}e that reads back: its digits and its power of ten.
struct Scientific {
    bool negative;
    // Without the point, the first digit standing for the units: 1250 is held as "125" with
    // exponent 3.
    std::string digits;
    int exponent;
};

// Needs a finite value other than zero, so callers run special first. The loop needs no failure
// case, as 17 significant digits always read back as the same double.
Scientific shortest_scientific(double value)
{
    char text[40];
    for (int n = 1; n <= 17; ++n) {
        std::snprintf(text, sizeof text, "%.*e", n - 1, value);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    const std::string written(text);
    Scientific scientific{written[0] == '-', "", 0};
    const std::size_t e = written.find('e');
    for (std::size_t i = scientific.negative ? 1 : 0; i < e; ++i) {
        if (written[i] != '.') {
            scientific.digits += written[i];
        }
    }
    scientific.exponent = std::atoi(written.c_str() + e + 1);
    while (scientific.digits.size() > 1 && scientific.digits.back() == '0') {
        scientific.digits.pop_back();
    }
    return scientific;
}

// Places the point by the count of digits before it, exponent + 1: "125" gives 0.00125 at exponent
// -3, 12.5 at 1 and 12500 at 4.
std::string fixed_of(const Scientific &s)
{
    std::string text = s.negative ? "-" : "";
    const int integer_digits = s.exponent + 1;
    const int count = static_cast<int>(s.digits.size());
    if (integer_digits <= 0) {
        text += "0." + std::string(static_cast<std::size_t>(-integer_digits), '0') + s.digits;
    } else if (integer_digits >= count) {
        text += s.digits + std::string(static_cast<std::size_t>(integer_digits - count), '0');
    } else {
        text += s.digits.substr(0, static_cast<std::size_t>(integer_digits)) + "."
                + s.digits.substr(static_cast<std::size_t>(integer_digits));
    }
    return text;
}

std::string scientific_of(const Scientific &s)
{
    std::string text = s.negative ? "-" : "";
    text += s.digits.substr(0, 1);
    if (s.digits.size() > 1) {
        text += "." + s.digits.substr(1);
    }
    char exponent[16];
    // At least two exponent digits and always a sign, as std::to_chars writes them: 1e+05.
    std::snprintf(exponent, sizeof exponent, "e%c%02d", s.exponent < 0 ? '-' : '+',
                  s.exponent < 0 ? -s.exponent : s.exponent);
    return text + exponent;
}

bool special(double value, std::string &text)
{
    if (value != value) {
        text = "nan";
        return true;
    }
    // The difference is nan for an infinity and 0 for a finite value; nan itself has already
    // returned.
    if (value == 0 || value - value != 0) {
        text = value == 0 ? (std::signbit(value) ? "-0" : "0") : (value < 0 ? "-inf" : "inf");
        return true;
    }
    return false;
}

} // namespace

std::string shortest_text(double value)
{
    std::string text;
    if (special(value, text)) {
        return text;
    }
    const Scientific scientific = shortest_scientific(value);
    // Serves only to compare lengths: 10000 ties with 1e+04 and stays fixed, while 100000 is
    // longer than 1e+05 and goes scientific.
    const std::string fixed = fixed_of(scientific);
    const std::string exponential = scientific_of(scientific);
    // The shorter of the two forms of the shortest digits, fixed on a tie;
    // fixed then with all the digits of a whole number.
    return exponential.size() < fixed.size() ? exponential : fixed_text(value);
}

std::string fixed_text(double value)
{
    std::string text;
    if (special(value, text)) {
        return text;
    }
    // A whole number in fixed notation is written with all its digits,
    // exactly (1e23 as 99999999999999991611392), as %.0f writes it.
    if (std::floor(value) == value) {
        // Room for the 309 digits of the largest double, a sign and the terminator.
        char digits[320];
        std::snprintf(digits, sizeof digits, "%.0f", value);
        return digits;
    }
    return fixed_of(shortest_scientific(value));
}

std::optional<double> read_decimal(const std::string &text)
{
    // strtod also takes leading space and a plus, hexadecimal, and parts of
    // the text; and says ERANGE for a subnormal result, which is read.
    if (text.empty() || text[0] == '+'
        || text.find_first_of(" \t\n\v\f\rxXpP") != std::string::npos) {
        return std::nullopt;
    }
    char *stop = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise be
    // taken for this call's.
    errno = 0;
    const double value = std::strtod(text.c_str(), &stop);
    // Overflow (1e400) and underflow to zero (1e-400) are refused, while 1e-320 is kept.
    if (stop != text.c_str() + text.size()
        || (errno == ERANGE && (value == 0 || std::isinf(value)))) {
        return std::nullopt;
    }
    return value;
}

} // namespace without_charconv

#if defined(__cpp_lib_to_chars)

std::string shortest_text(double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminator, so the length comes from result.ptr.
    return std::string(text, result.ptr);
}

void append_shortest_text(std::string &out, double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

std::string fixed_text(double value)
{
    // Fixed notation of tiny values is long: -5e-324 takes 327 characters.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

std::optional<double> read_decimal(const std::string &text)
{
    double value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, status] = std::from_chars(text.data(), end, value);
    // Requiring stop at the end refuses trailing characters, and the status refuses empty text and
    // values out of range.
    if (status != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

#else

std::string shortest_text(double value)
{
    return without_charconv::shortest_text(value);
}

std::string fixed_text(double value)
{
    return without_charconv::fixed_text(value);
}

void append_shortest_text(std::string &out, double value)
{
    out += without_charconv::shortest_text(value);
}

std::optional<double> read_decimal(const std::string &text)
{
    return without_charconv::read_decimal(text);
}

#endif

} // namespace risk
