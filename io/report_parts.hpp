// What the reporters share: names of the book's terms, numbers as printf
// writes them, and the TCE's error by its kind.
#pragma once

#include "book.hpp"
#include "evaluate.hpp"
#include "option_model.hpp"

#include <optional>
#include <string>

namespace risk::io {

// The shortest decimal that reads back as `value`, in any locale.
std::string shown(double value);

// A number by a printf format; a zero, or a figure that rounds to one, is
// written without a sign (0.00000000, not -0.00000000), in the same width.
std::string format_number(const char *format, double value);

bool finite(const TailFigures &figures);

const char *leg_type_name(LegType type);
const char *type_name(OptionType type);
const char *side_name(Side side);

// The TCE's error by what it is: quadrature's bound, a simulation's standard
// error; the other methods state none.
std::optional<double> error_bound(const Result &result);
std::optional<double> standard_error(const Result &result);

// Whether the request asks for a simulation that gives each leg's share
// with its standard error.
bool simulated_shares(const Request &request, bool from_book);
// Whether it asks for quadrature, whose shares come with their bounds.
bool bounded_shares(const Request &request, bool from_book);

} // namespace risk::io
