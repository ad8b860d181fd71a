// Doubles to and from decimal text, exactly and in any locale:
//   shortest_text   the shortest decimal that reads back as the double, in
//                   the form of std::to_chars (fixed or scientific, the
//                   shorter);
//   fixed_text      the same digits in fixed notation;
//   read_decimal    the whole text as a double, the nearest one, or nothing
//                   (a sign other than a leading minus, space, hexadecimal
//                   or any other character refused).
// Where the C++ library has the floating-point std::to_chars and
// std::from_chars, they do it. Where it has not (the libc++ of Debian's
// emscripten), the shortest text is the first of printf's %.{n}e, n = 1 to
// 17, that reads back, which has the same digits (each is the n-digit
// decimal nearest to the double), and reading is strtod's, whose C library
// there has no locale that changes the decimal point.
#pragma once

#include <optional>
#include <string>

namespace risk {

std::string shortest_text(double value);
std::string fixed_text(double value);
std::optional<double> read_decimal(const std::string &text);
// shortest_text(value) appended to `out`, without a string of its own: for
// writers of many numbers.
void append_shortest_text(std::string &out, double value);

// The same by printf and strtod, on every platform, for the tests that hold
// them to the library's.
namespace without_charconv {
std::string shortest_text(double value);
std::string fixed_text(double value);
std::optional<double> read_decimal(const std::string &text);
} // namespace without_charconv

} // namespace risk
