/*
 * Gives the reporters one way to write numbers and names and to tell what an error figure means. A
 * result carries its error in a single field, figures.error, so the method that produced it
 * decides whether error_bound or standard_error hands it out; the other then returns nothing.
 * evaluate_groups splits a request into the book's groups and evaluates each one.
 */
#include "report_parts.hpp"

#include "decimal_text.hpp"
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace risk::io {

std::string shown(double value)
{
    return shortest_text(value);
}

// A number by a printf format; a zero, or a figure that rounds to one, is
// written without a sign (0.00000000, not -0.00000000), in the same width.
std::string format_number(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    std::string written = text;
    const std::size_t minus = written.find('-');
    const std::size_t mantissa_end = written.find_first_of("eE");
    // In %e output the exponent has digits and perhaps a minus of its own, so the mantissa alone
    // decides: 1.000e-05 has its 1 there and stays, -0.000e+00 loses its sign. Asking for a 0
    // leaves -inf and -nan alone, and a format with + keeps its signs.
    if (minus != std::string::npos && std::strchr(format, '+') == nullptr
        && written.find('0') < mantissa_end && written.find_first_of("123456789") >= mantissa_end) {
        written.erase(minus, 1);
        // A minus behind padding is made up by one more space in front: %12.8f of -1e-12 is first
        // one space and -0.00000000, then two spaces and 0.00000000.
        if (minus > 0) {
            written.insert(0, " ");
        } else if (!written.empty() && written.back() == ' ') {
            written += ' ';
        }
    }
    return written;
}

bool finite(const TailFigures &figures)
{
    return std::isfinite(figures.quantile) && std::isfinite(figures.tce);
}

const char *leg_type_name(LegType type)
{
    return type == LegType::put ? "put" : (type == LegType::call ? "call" : "stock");
}

const char *type_name(OptionType type)
{
    return type == OptionType::put ? "put" : "call";
}

const char *side_name(Side side)
{
    return side == Side::written ? "written" : "bought";
}

std::optional<double> error_bound(const Result &result)
{
    return result.method == Method::quadrature ? result.figures.error : std::nullopt;
}

std::optional<double> standard_error(const Result &result)
{
    // The historical methods' is the bootstrap's.
    const bool simulated =
        result.method == Method::monte_carlo || result.method == Method::quasi_monte_carlo
        || result.method == Method::importance_sampling || result.method == Method::historical
        || result.method == Method::filtered_historical;
    return simulated ? result.figures.error : std::nullopt;
}

bool bounded_shares(const Request &request, bool from_book)
{
    const std::vector<Method> &methods = request.methods;
    return from_book
           && std::find(methods.begin(), methods.end(), Method::quadrature) != methods.end();
}

bool simulated_shares(const Request &request, bool from_book)
{
    const std::vector<Method> &methods = request.methods;
    const auto asked = [&](Method method) {
        return std::find(methods.begin(), methods.end(), method) != methods.end();
    };
    // The historical methods do not count here, though standard_error reports an error for them.
    return from_book
           && (asked(Method::monte_carlo) || asked(Method::quasi_monte_carlo)
               || asked(Method::importance_sampling));
}

std::vector<GroupResults> evaluate_groups(const Request &request)
{
    std::vector<GroupResults> groups;
    for (Group &group : book_groups(request)) {
        GroupResults results{std::move(group), {}};
        // Evaluated from results.group, since `group` has just been moved from.
        results.results = evaluate(results.group.request);
        groups.push_back(std::move(results));
    }
    return groups;
}

} // namespace risk::io
