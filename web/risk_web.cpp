// The engine for the web page, compiled to WebAssembly: the command itself
// on the page's arguments (so that its checks, messages and JSON are the
// command's), the curve V(x) of a book with its tail set for the plot, each
// underlying's own V_u(x_u) of a book on several, and a time read as the
// book file reads it.
#include "book_file.hpp"
#include "book_methods.hpp"
#include "risk_cli.hpp"

#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using emscripten::val;

// option_risk on `args`, the book "-" read from `input`: {status, out,
// message}, message the line for a bad input without the program's name.
val run(const val &args, const std::string &input)
{
    const std::vector<std::string> arguments = emscripten::vecFromJSArray<std::string>(args);
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_option_risk(arguments, out, err, in);
    val result = val::object();
    result.set("status", status);
    result.set("out", out.str());
    result.set("message", status == 0 ? std::string() : error_line(err.str()));
    return result;
}

// V at `points` equally spaced draws from `from` to `to`, and the set
// {x : V(x) <= q} as intervals (+-Infinity at the ends): {x, v, tail}, or
// {message} where the book is refused.
val curve(const std::string &book_text, double q, double from, double to, int points)
{
    val result = val::object();
    try {
        const risk::Book book = read_book(parse_book_text(book_text));
        const risk::BookTerms terms = risk::book_terms(book);
        val x = val::array();
        val v = val::array();
        for (int i = 0; i < points; ++i) {
            const double draw = points > 1 ? from + (to - from) * i / (points - 1) : from;
            x.call<void>("push", draw);
            v.call<void>("push", static_cast<double>(risk::book_value_change(terms, draw)));
        }
        val tail = val::array();
        if (std::isfinite(q)) {
            const std::vector<risk::Piece> pieces = risk::book_pieces(terms);
            for (const risk::Interval &interval : risk::level_set(terms, pieces, q, false)) {
                val ends = val::array();
                ends.call<void>("push", static_cast<double>(interval.lo));
                ends.call<void>("push", static_cast<double>(interval.hi));
                tail.call<void>("push", ends);
            }
        }
        result.set("x", x);
        result.set("v", v);
        result.set("tail", tail);
    } catch (const std::exception &error) {
        result.set("message", std::string(error.what()));
    }
    return result;
}

// The years a time in the book file names: a number or a fraction such as
// "42/252", as the command reads it; NaN where it names none.
double time_value(const std::string &text)
{
    const std::optional<double> years = read_time(text);
    return years ? *years : std::nan("");
}

// A book on several underlyings, V(x) = sum_u V_u(x_u): each V_u at `points`
// equally spaced draws of its own x_u from `from` to `to`, {x, curves: [{name,
// v}]}, or {message} where the book is refused.
val underlying_curves(const std::string &book_text, double from, double to, int points)
{
    val result = val::object();
    try {
        const risk::MultiBook book = read_multi_book(parse_book_text(book_text));
        val x = val::array();
        for (int i = 0; i < points; ++i) {
            x.call<void>("push", points > 1 ? from + (to - from) * i / (points - 1) : from);
        }
        val curves = val::array();
        for (const risk::Book &each : book.books) {
            const risk::BookTerms terms = risk::book_terms(each);
            val v = val::array();
            for (int i = 0; i < points; ++i) {
                const double draw = points > 1 ? from + (to - from) * i / (points - 1) : from;
                v.call<void>("push", static_cast<double>(risk::book_value_change(terms, draw)));
            }
            val curve = val::object();
            curve.set("name", each.market.name);
            curve.set("v", v);
            curves.call<void>("push", curve);
        }
        result.set("x", x);
        result.set("curves", curves);
    } catch (const std::exception &error) {
        result.set("message", std::string(error.what()));
    }
    return result;
}

} // namespace

EMSCRIPTEN_BINDINGS(risk_web)
{
    emscripten::function("run", &run);
    emscripten::function("curve", &curve);
    emscripten::function("time", &time_value);
    emscripten::function("underlyingCurves", &underlying_curves);
}
