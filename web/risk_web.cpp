// The engine for the web page, compiled to WebAssembly: the page's book
// (its JSON text, read by the book file's reader) and its settings (levels,
// methods, paths, seed, threads, a scan) read into the engine's request,
// checked by the engine's checks and evaluated, each result handed to the
// page as a JS object; the curve V(x) of a book with its tail set for the
// plot, each underlying's own V_u(x_u) of a book on several, and a time read
// as the book file reads it.
//
// The figures go to the page as JS numbers made from the doubles
// themselves (embind's double is the JS number, IEEE binary64), with no
// decimal text between: the page holds the doubles that option_risk's JSON
// writes, a figure that is not finite null as there.
#include "book_file.hpp"
#include "book_methods.hpp"
#include "evaluate.hpp"
#include "input_error.hpp"
#include "report_parts.hpp"
#include "request_check.hpp"
#include "request_text.hpp"

#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using emscripten::val;

// A setting given as a number, or as the text a user typed (a level in the
// page's address): the number it reads as, or an InputError naming the
// setting.
double setting_number(const val &value, const std::string &field)
{
    if (value.isNumber()) {
        return value.as<double>();
    }
    const std::string text = value.isString() ? value.as<std::string>() : std::string();
    const std::optional<double> number = read_number(text);
    if (!number) {
        throw risk::InputError(field, text, "must be a finite number");
    }
    return *number;
}

// A whole number in the setting's range (at most 2^53, where a JS number is
// still every whole number), given as a number or as its digits; else an
// InputError that states the range.
std::uint64_t setting_count(const val &value, const risk::io::WholeSetting &setting)
{
    const bool number = value.isNumber();
    std::string text = value.isString() ? value.as<std::string>() : std::string();
    if (number) {
        text = risk::io::shown(value.as<double>());
    } else if (!value.isString()) {
        text = value.typeOf().as<std::string>();
    }
    const std::optional<double> read = number
                                           ? std::optional<double>(value.as<double>())
                                           : (value.isString() ? read_number(text) : std::nullopt);
    return risk::io::whole_of(setting, read ? *read : std::nan(""), text);
}

// The method a name names, or an InputError that lists them.
risk::Method setting_method(const std::string &name)
{
    std::string allowed = "must be one of";
    for (const risk::Method method : risk::all_methods) {
        if (name == risk::method_name(method)) {
            return method;
        }
        allowed +=
            std::string(method == risk::all_methods[0] ? " " : ", ") + risk::method_name(method);
    }
    throw risk::InputError("method", name, allowed);
}

// The page's settings into the request, over the book's defaults:
// {levels: [0.99, ...], methods: ["exact", ...], paths, seed, threads,
// scan: {name, from, to, points}}, each optional.
void read_settings(const val &settings, risk::Request &request)
{
    const val levels = settings["levels"];
    if (!levels.isUndefined()) {
        if (!levels.isArray()) {
            throw risk::InputError("level", levels.typeOf().as<std::string>(),
                                   "must be a list of levels, such as [0.99]");
        }
        request.levels.clear();
        const unsigned length = levels["length"].as<unsigned>();
        for (unsigned i = 0; i < length; ++i) {
            request.levels.push_back(setting_number(levels[i], "level"));
        }
    }
    const val methods = settings["methods"];
    if (!methods.isUndefined()) {
        if (!methods.isArray()) {
            throw risk::InputError("method", methods.typeOf().as<std::string>(),
                                   "must be a list of methods, such as [\"exact\"]");
        }
        request.methods.clear();
        const unsigned length = methods["length"].as<unsigned>();
        for (unsigned i = 0; i < length; ++i) {
            const val name = methods[i];
            request.methods.push_back(setting_method(
                name.isString() ? name.as<std::string>() : name.typeOf().as<std::string>()));
        }
    }
    if (!settings["paths"].isUndefined()) {
        request.paths =
            static_cast<std::int64_t>(setting_count(settings["paths"], risk::io::paths_setting()));
    }
    if (!settings["seed"].isUndefined()) {
        request.seed =
            setting_count(settings["seed"], {"seed", 0, std::uint64_t{1} << 53,
                                             "must be a whole number from 0 to 9007199254740992"});
    }
    if (!settings["threads"].isUndefined()) {
        request.threads =
            static_cast<unsigned>(setting_count(settings["threads"], risk::io::threads_setting()));
    }
    const val scan_given = settings["scan"];
    if (!scan_given.isUndefined() && !scan_given.isNull()) {
        risk::Scan scan;
        scan.name = scan_given["name"].isString() ? scan_given["name"].as<std::string>() : "";
        scan.from = setting_number(scan_given["from"], "scan");
        scan.to = setting_number(scan_given["to"], "scan");
        scan.points = static_cast<std::int64_t>(setting_count(
            scan_given["points"], {"scan", 1, static_cast<std::uint64_t>(risk::max_scan_points),
                                   "must have a whole number of points from 1 to "
                                       + std::to_string(risk::max_scan_points)}));
        scan.values = risk::scan_points(scan);
        request.scan = risk::scan_target(request, scan);
        if (scan.name == "level") {
            request.levels = scan.values;
        }
    }
}

// A figure as the JSON has it: the double, or null where it is not finite.
val number(const std::optional<double> &value)
{
    return value && std::isfinite(*value) ? val(*value) : val::null();
}

val numbers(const std::vector<double> &values)
{
    val list = val::array();
    for (const double value : values) {
        list.call<void>("push", number(value));
    }
    return list;
}

// Each leg's share of the TCE, keyed by its number in the book as written,
// its id and group where it has them.
val shares_val(const risk::TceShares &of)
{
    val list = val::array();
    for (std::size_t i = 0; i < of.share.size() && i < of.numbers.size(); ++i) {
        val share = val::object();
        share.set("leg", static_cast<double>(of.numbers[i]));
        if (!of.ids[i].empty()) {
            share.set("id", of.ids[i]);
        }
        if (!of.groups[i].empty()) {
            share.set("group", of.groups[i]);
        }
        share.set("share", number(of.share[i]));
        if (i < of.standard_error.size()) {
            share.set("standard_error", number(of.standard_error[i]));
        }
        if (i < of.error_bound.size()) {
            share.set("error_bound", number(of.error_bound[i]));
        }
        list.call<void>("push", share);
    }
    return list;
}

// One result, with the fields and names of a result in option_risk's JSON.
val result_val(const risk::Request &request, const risk::Result &result)
{
    const risk::TailFigures &figures = result.figures;
    val entry = val::object();
    entry.set("level", result.level);
    entry.set("method", std::string(risk::method_name(result.method)));
    entry.set("quantile", number(figures.quantile));
    entry.set("tce", number(figures.tce));
    entry.set("tce_error_bound", number(risk::io::error_bound(result)));
    entry.set("tce_standard_error", number(risk::io::standard_error(result)));
    entry.set("quantile_low_95", number(figures.quantile_low));
    entry.set("quantile_high_95", number(figures.quantile_high));
    entry.set("note", figures.note.empty() ? val::null() : val(figures.note));
    if (!figures.contributions.empty()) {
        entry.set("contributions", numbers(figures.contributions));
    }
    if (result.shares) {
        entry.set("shares", shares_val(*result.shares));
    }
    if (result.point) {
        entry.set(request.scan->name, *result.point);
    }
    return entry;
}

// The figures of the book in `book_text` (a book file's JSON) under the
// page's settings: {results: [...]}, each as a result of option_risk's JSON;
// or where an input is refused {message, field, value, allowed, book}, the
// engine's own message, book true where the fault is in the book.
val figures(const std::string &book_text, const val &settings)
{
    val answer = val::object();
    bool in_book = true;
    try {
        risk::Request request;
        book_request(parse_book_text(book_text), request);
        in_book = false;
        read_settings(settings, request);
        try {
            risk::check_request(request);
        } catch (const risk::InputError &error) {
            // A scan's fault quotes the scan as NAME=FROM:TO:POINTS, the
            // ends by their shortest decimals.
            if (request.scan && error.field == "scan") {
                const risk::Scan &scan = *request.scan;
                risk::check_scan(request, scan.name + "=" + risk::io::shown(scan.from) + ":"
                                              + risk::io::shown(scan.to) + ":"
                                              + std::to_string(scan.points));
            }
            throw;
        }
        val results = val::array();
        risk::evaluate(request, [&](const risk::Result &result) {
            results.call<void>("push", result_val(request, result));
        });
        answer.set("results", results);
    } catch (const risk::InputError &error) {
        answer.set("message", std::string(error.what()));
        answer.set("field", error.field);
        answer.set("value", error.value);
        answer.set("allowed", error.allowed);
        answer.set("book", in_book || dynamic_cast<const BookError *>(&error) != nullptr);
    } catch (const std::exception &error) {
        answer.set("message", risk::printable(error.what()));
        answer.set("book", in_book);
    }
    return answer;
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
    emscripten::function("figures", &figures);
    emscripten::function("curve", &curve);
    emscripten::function("time", &time_value);
    emscripten::function("underlyingCurves", &underlying_curves);
}
