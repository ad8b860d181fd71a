// The engine for the web page, compiled to WebAssembly: the page's book
// (its JSON text, read by the book file's reader) and its settings (levels,
// methods, paths, seed, threads, a scan) read into the engine's request,
// checked by the engine's checks and evaluated, each result handed to the
// page as a JS object; the curve V(x) of a book with its tail set for the
// plot, each underlying's own V_u(x_u) of a book on several, and a time read
// as the book file reads it.
//
// The market's history comes as the history file's CSV text, read by the
// history file's reader with the command's checks of --history, --window,
// --filter, --lambda, --refit and --backtest (io/history_request.hpp); a backtest's
// statistics come as option_risk's JSON has them, its daily series as the
// CSV of `--backtest --format csv` and its picture as the SVG of --plot, the
// same texts by the same writers; the fitted book as the file that --fit
// writes.
//
// The figures go to the page as JS numbers made from the doubles
// themselves (embind's double is the JS number, IEEE binary64), with no
// decimal text between: the page holds the doubles that option_risk's JSON
// writes, a figure that is not finite null as there.
#include "backtest_files.hpp"
#include "book_file.hpp"
#include "book_methods.hpp"
#include "decimal_text.hpp"
#include "evaluate.hpp"
#include "fit_file.hpp"
#include "history_file.hpp"
#include "history_request.hpp"
#include "input_error.hpp"
#include "report_parts.hpp"
#include "request_check.hpp"
#include "request_text.hpp"

#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>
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

// A setting as the text of the command's flag: a text as typed, a number by
// its shortest decimal.
std::string setting_text(const val &value)
{
    if (value.isNumber()) {
        return risk::io::shown(value.as<double>());
    }
    return value.isString() ? value.as<std::string>() : value.typeOf().as<std::string>();
}

// The market's history and the settings of the methods on it, read as the
// command reads --history FILE, --window, --filter, --lambda, --refit and
// --backtest: {history: the file's CSV text, history_name: its name in the
// faults ("history" unless given), window, filter, lambda, refit,
// backtest}. Without a history, a setting on it is refused.
void read_history_settings(const val &settings, risk::Request &request)
{
    const val history = settings["history"];
    risk::io::HistoryTexts texts;
    if (!history.isUndefined() && !history.isNull()) {
        if (!history.isString()) {
            throw risk::InputError("history", history.typeOf().as<std::string>(),
                                   "must be the history file's CSV text");
        }
        const val name = settings["history_name"];
        texts.source = name.isString() && !name.as<std::string>().empty() ? name.as<std::string>()
                                                                          : std::string("history");
        texts.read = [text = history.as<std::string>(),
                      source = texts.source](const std::vector<std::string> &names) {
            std::istringstream in(text);
            return risk::read_history(in, names, source);
        };
    }
    for (const auto &[field, slot] :
         {std::pair<const char *, std::optional<std::string> *>{"window", &texts.window},
          {"filter", &texts.filter},
          {"lambda", &texts.lambda},
          {"refit", &texts.refit}}) {
        const val given = settings[field];
        if (!given.isUndefined() && !given.isNull()) {
            *slot = setting_text(given);
        }
    }
    texts.backtest = settings["backtest"].isTrue();
    risk::io::read_history(texts, request);
}

// The page's settings into the request, over the book's defaults:
// {levels: [0.99, ...], methods: ["exact", ...], paths, seed, threads,
// the history's (read_history_settings), scan: {name, from, to, points}},
// each optional.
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
        // Each name read as the command reads --method, a fault quoting
        // the list as that flag's text.
        request.methods.clear();
        const unsigned length = methods["length"].as<unsigned>();
        std::vector<std::string> names;
        std::string asked;
        for (unsigned i = 0; i < length; ++i) {
            const val name = methods[i];
            names.push_back(name.isString() ? name.as<std::string>()
                                            : name.typeOf().as<std::string>());
            asked += (i > 0 ? "," : "") + names.back();
        }
        for (const std::string &name : names) {
            request.methods.push_back(risk::io::read_method(name, asked));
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
    read_history_settings(settings, request);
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

// A JSON value as the same JS value, a number that is not finite null as
// option_risk's JSON writes it.
val json_val(const nlohmann::json &value)
{
    if (value.is_object()) {
        val object = val::object();
        for (const auto &[key, item] : value.items()) {
            object.set(key, json_val(item));
        }
        return object;
    }
    if (value.is_array()) {
        val list = val::array();
        for (const nlohmann::json &item : value) {
            list.call<void>("push", json_val(item));
        }
        return list;
    }
    if (value.is_number()) {
        return number(value.get<double>());
    }
    if (value.is_boolean()) {
        return val(value.get<bool>());
    }
    if (value.is_string()) {
        return val(value.get<std::string>());
    }
    return val::null();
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
    if (result.backtest) {
        entry.set("backtest", json_val(risk::backtest_json(*result.backtest)));
    }
    return entry;
}

// The backtests of the results: their daily series as one CSV table, as
// `option_risk --backtest --format csv` writes it, and each one's picture
// as --plot draws it, [{level, method, svg}].
void backtest_files(const risk::Request &request, const std::vector<risk::Result> &results,
                    val &answer)
{
    const std::vector<risk::LabelledBacktest> backtests =
        risk::labelled_backtests(request, results);
    val plots = val::array();
    for (const risk::LabelledBacktest &backtest : backtests) {
        val plot = val::object();
        plot.set("level", backtest.level);
        plot.set("method", backtest.method);
        plot.set("svg", risk::backtest_svg(backtest.dates, *backtest.result,
                                           risk::backtest_title(request, backtest)));
        plots.call<void>("push", plot);
    }
    if (backtests.empty()) {
        return;
    }
    std::ostringstream csv;
    risk::write_backtests_csv(csv, backtests);
    answer.set("backtest_csv", csv.str());
    answer.set("backtest_plots", plots);
}

// A refused input as the page shows it: {message, field, value, allowed,
// book}, the engine's own message, book true where the fault is in the book.
void refused(const std::exception &error, bool in_book, val &answer)
{
    const auto *input = dynamic_cast<const risk::InputError *>(&error);
    if (input == nullptr) {
        answer.set("message", risk::printable(error.what()));
        answer.set("book", in_book);
        return;
    }
    answer.set("message", std::string(input->what()));
    answer.set("field", input->field);
    answer.set("value", input->value);
    answer.set("allowed", input->allowed);
    answer.set("book", in_book || dynamic_cast<const BookError *>(&error) != nullptr);
}

// The figures of the book in `book_text` (a book file's JSON) under the
// page's settings: {results: [...]}, each as a result of option_risk's JSON,
// and with backtests their files, {backtest_csv, backtest_plots};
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
        std::vector<risk::Result> backtested;
        risk::evaluate(request, [&](const risk::Result &result) {
            results.call<void>("push", result_val(request, result));
            if (result.backtest) {
                backtested.push_back(result);
            }
        });
        answer.set("results", results);
        backtest_files(request, backtested, answer);
    } catch (const std::exception &error) {
        refused(error, in_book, answer);
    }
    return answer;
}

// The book in `book_text` with its underlyings fitted from the history in
// the settings, {text}: the file that `option_risk --book FILE --fit FITTED`
// writes for the same settings (the filter's fit where filtered_historical
// is among the methods, else the sample variance; the drift too where
// fit_drift is true); or a refused input as figures() gives it.
val fit(const std::string &book_text, const val &settings)
{
    val answer = val::object();
    bool in_book = true;
    try {
        risk::Request request;
        const nlohmann::json document = parse_book_text(book_text);
        book_request(document, request);
        in_book = false;
        read_settings(settings, request);
        risk::check_request(request);
        answer.set("text",
                   risk::io::fit_book(document, request, settings["fit_drift"].isTrue()).dump(2)
                       + "\n");
    } catch (const std::exception &error) {
        refused(error, in_book, answer);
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
    emscripten::function("fit", &fit);
    emscripten::function("curve", &curve);
    emscripten::function("time", &time_value);
    emscripten::function("underlyingCurves", &underlying_curves);
}
