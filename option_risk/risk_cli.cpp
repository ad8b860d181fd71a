/*
 * Turns a command line into a risk request, runs the engine on it and writes the figures as text,
 * CSV or JSON. read_arguments declares the flags to CLI11, which stores their words in Texts;
 * read_request then turns the texts into Options, the option or the book first, because the later
 * readers depend on it. Bad input travels as an exception and ends as one line on `err` and status
 * 2. run_option_risk then connects the share, the progress display, the fit and the plot to the
 * request before the figures are computed and written. The public read_request takes the same path
 * through the parse, but hands back the request or throws ArgumentError.
 */
#include "risk_cli.hpp"

#include "backtest_files.hpp"
#include "book_breakdown.hpp"
#include "book_file.hpp"
#include "decimal_text.hpp"
#include "evaluate.hpp"
#include "history_file.hpp"
#include "history_request.hpp"
#include "report.hpp"
#include "report_parts.hpp"
#include "request_check.hpp"
#include "request_text.hpp"
#include "tail_shares.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

using namespace risk;

namespace {

// A word of the command line that is no flag, or a flag that is unknown,
// repeated or without its value.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The two literals are joined at compile time, so OPTION_RISK_VERSION has to be a macro that
// expands to a string literal.
const char *const version_text = "option_risk " OPTION_RISK_VERSION;

// A bad input: the one line that says which flag, which value (an excerpt)
// and what is allowed.
struct FlagError : std::runtime_error {
    // Callers pass the flag without its dashes and the value uncut: the dashes, the excerpt and
    // the pass through printable are added here. The type flag with the value swap gives: --type
    // 'swap': must be put or call.
    FlagError(const std::string &flag, const std::string &value, const std::string &allowed)
        : std::runtime_error(printable("--" + flag + " '" + excerpt(value) + "': " + allowed))
    {
    }
    // The engine's fault in a field that is the flag of the same name.
    explicit FlagError(const risk::InputError &error)
        : FlagError(error.field, error.value, error.allowed)
    {
    }
};

const char *const help_text =
    "The two tail figures of the change of value of one European option, put or\n"
    "call, written or bought, on a stock that follows geometric Brownian motion,\n"
    "from today to a risk horizon; priced by Black-Scholes today and at the horizon:\n"
    "  quantile  the change of value at probability 1 - level, negative for a loss:\n"
    "            minus it is the value at risk (VaR) at the level;\n"
    "  TCE       the tail conditional expectation, the mean loss over the worst 1 -\n"
    "            level of outcomes, positive for a loss: the expected shortfall (ES,\n"
    "            or CVaR).\n"
    "Times are in years, the unit of the rates (continuously compounded); a fraction\n"
    "such as 10/252 is accepted for a time.\n"
    "\n"
    "--book FILE takes a book of puts, calls and stock on one underlying from a JSON\n"
    "file instead of the flags' one option: {\"rate\", \"horizon\", \"underlyings\":\n"
    "[{\"name\", \"spot\", \"drift\", \"vol\", \"dividend\"}], \"legs\": [{\"type\",\n"
    "\"strike\", \"expiry\", \"quantity\"}]}, quantity negative for written or short;\n"
    "exact and monte_carlo then also give each leg's share of the TCE. A leg may\n"
    "carry an \"id\" (unique in the book) and a \"group\" (a desk, a strategy), the\n"
    "book a \"name\": the output names them, and --by group gives each group's own\n"
    "figures beside its share of the book's. A book on several underlyings names\n"
    "each leg's (\"underlying\": \"A\") and gives their \"correlation\" matrix; the\n"
    "simulations and delta_normal and delta_gamma serve it (by default monte_carlo,\n"
    "delta_normal and delta_gamma), with the same figures on any --threads.\n"
    "\n"
    "Methods: exact (closed form through the bivariate normal), quadrature (adaptive\n"
    "Gauss-Kronrod to infinity), report (the report's trapezoid and normal\n"
    "approximations), monte_carlo (full revaluation), quasi_monte_carlo (randomised\n"
    "Sobol points), importance_sampling (draws shifted towards the loss tail),\n"
    "delta_normal (V ~ q Delta dS) and delta_gamma (V ~ q (Delta dS + Gamma dS^2 /\n"
    "2)), with today's Greeks at the spot and the stock move to the horizon dS =\n"
    "spot * vol * sqrt(horizon) * x normal, without drift, time decay or the\n"
    "premium's carry.\n";

// A number, or for a time also a fraction such as 10/252.
double read_input(const std::string &flag, const std::string &text, bool time)
{
    // The change of exception type matters to read_scan, which catches FlagError around this call
    // to put its own message in place; a risk::InputError let through would miss that handler.
    try {
        return io::read_setting(flag, text, time);
    } catch (const risk::InputError &error) {
        throw FlagError(error);
    }
}

// A whole number in the setting's range, written as any decimal that names
// one exactly.
std::uint64_t read_integer(const io::WholeSetting &setting, const std::string &text)
{
    // As in read_input, the fault has to leave as a FlagError, because read_scan catches that type
    // when it reads POINTS.
    try {
        return io::read_whole(setting, text);
    } catch (const risk::InputError &error) {
        throw FlagError(error);
    }
}

// The command's request: the engine's, the one-leg book of the flags or
// the book file's, and the format it is written in.
struct Options : io::Report {
    Format format = Format::text;
    // Filled by read_option and kept beside request.book, which is made from it, because read_scan
    // tries a scan's points on copies of it and warn_of_percentages reads its rates.
    Position position; // the flags' option
    // Position has no field for a dividend yield, so the yield travels here until read_option sets
    // it on the book's market.
    double dividend = 0;
    // --plot and --fit: the files to write, and --fit-drift.
    std::string plot, fit;
    bool fit_drift = false;
};

using Entry = Result;

// The numeric inputs of the position, by flag name.
struct NumericInput {
    // Without the dashes: read_arguments puts them in front when it declares the flag, while scan
    // names and fault messages use the bare name.
    const char *name;
    // A pointer to member, so that one loop can fill, check or scan whichever field the row names
    // through position.*field.
    double Position::*field;
    // True where a fraction such as 10/252 is accepted as well as a plain number.
    bool time;
};

// The order of the rows is shared by index with Texts::numbers, numeric_given and, in
// read_arguments, option_defaults and descriptions: index 4 is vol in each of them. A row added or
// moved here needs the same change in those two arrays, or a flag would show another input's
// default and description.
const NumericInput numeric_inputs[] = {
    {"spot", &Position::S_0, false},  {"strike", &Position::K, false},
    {"expiry", &Position::U, true},   {"drift", &Position::mu, false},
    {"vol", &Position::sigma, false}, {"rate", &Position::r, false},
    {"horizon", &Position::T, true},
};

// The shortest decimal that reads back as `value`, in any locale.
std::string shown(double value)
{
    return shortest_text(value);
}

// The names a scan of a book on several underlyings takes.
const char *const several_scan_names =
    "U.spot, U.drift, U.vol, U.dividend (U an underlying's name), correlation.U.W, rate, "
    "horizon, level";

// Whether `name` is an input of a book on several underlyings.
bool several_scan_name(const MultiBook &book, const std::string &name)
{
    // The level belongs to the request and not to the book, so it is answered before the book is
    // asked.
    if (name == "level") {
        return true;
    }
    // The name is tried on a copy because set_input writes the value it is given. The 0 is only a
    // placeholder: what counts is whether the call throws std::invalid_argument, which is read as
    // an unknown name.
    MultiBook copy{book.books, book.correlation, {}};
    try {
        set_input(copy, name, 0);
    } catch (const std::invalid_argument &) {
        return false;
    }
    return true;
}

// The flags' texts as given, before they are read and checked.
struct Texts {
    // The type, side, level and format are parsed even when their flags are absent, so they have
    // to start at valid values. An empty method stands for the default methods, and an empty scan
    // for none.
    std::string type = "put", side = "written", level = shortest_text(defaults::level), method,
                panels, far, paths, seed, threads, scan, format = "text", dividend, book, by,
                history, window, filter, lambda, refit, plot, fit;
    bool all_legs = false, backtest = false, fit_drift = false;
    std::string numbers[std::size(numeric_inputs)];
    // The flags given, by name without the dashes: a flag given an empty
    // value is given, and its value checked.
    std::vector<std::string> flags_given;
    // Answers false for every name until read_arguments has filled flags_given after the parse, so
    // it is of use only from read_request on. Switches count as well: given("fit-drift") is true
    // when the bare word was on the command line.
    bool given(const char *name) const
    {
        return std::find(flags_given.begin(), flags_given.end(), name) != flags_given.end();
    }
};
// The flags' one option, each input checked as the user gave it; the
// scanned input is left to the scan's points.
void read_option(const Texts &texts, const std::vector<bool> &numeric_given,
                 const std::string &scanned, Options &options)
{
    Request &request = options.request;
    Position &position = options.position;
    if (texts.type == "put" || texts.type == "call") {
        position.type = texts.type == "put" ? OptionType::put : OptionType::call;
    } else {
        throw FlagError("type", texts.type, "must be put or call");
    }
    if (texts.side == "written" || texts.side == "bought") {
        position.side = texts.side == "written" ? Side::written : Side::bought;
    } else {
        throw FlagError("side", texts.side, "must be written or bought");
    }
    // An input without its flag keeps Position's own default: with --vol 0.2 alone, sigma becomes
    // 0.2 while S_0 stays at 100 and K at 110.
    for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
        if (numeric_given[i]) {
            position.*numeric_inputs[i].field =
                read_input(numeric_inputs[i].name, texts.numbers[i], numeric_inputs[i].time);
        }
    }
    if (texts.given("dividend")) {
        if (scanned == "dividend") {
            throw FlagError("dividend", texts.dividend,
                            "is set by --scan " + excerpt(texts.scan)
                                + " as well; give one of the two");
        }
        options.dividend = read_input("dividend", texts.dividend, false);
    }
    // A flag and a scan of the same input contradict each other, so --vol 0.2 beside --scan
    // vol=0.1:0.4:4 is refused with --vol and its text 0.2 in the message. The loop runs after all
    // the numbers are read, so a malformed number is reported before a conflict.
    for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
        if (numeric_given[i] && scanned == numeric_inputs[i].name) {
            throw FlagError(scanned, texts.numbers[i],
                            "is set by --scan " + excerpt(texts.scan)
                                + " as well; give one of the two");
        }
    }
    // The engine's checks, a fault quoting the text the user wrote for the
    // value.
    check_option(
        position,
        [&](const char *name, double value) {
            // A given flag is quoted as typed, 10/252 rather than its long decimal. An input left
            // at its default has no text, so its value is printed in its shortest form instead.
            for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
                if (numeric_given[i] && std::string(numeric_inputs[i].name) == name) {
                    return texts.numbers[i];
                }
            }
            return shown(value);
        },
        input_named(scanned));
    // The assignment replaces the whole book and book_of sees only the Position, so the dividend
    // yield has to be set after it; in the other order it would be lost.
    request.book = book_of(position);
    request.book.market.d = options.dividend;
}

// --level: a list of levels, none twice.
void read_levels(const Texts &texts, Request &request)
{
    try {
        request.levels = io::read_levels(texts.level);
    } catch (const risk::InputError &error) {
        throw FlagError(error);
    }
}

// --method: a list of methods, or all, none twice; else the engine's
// default, or for a book on several underlyings the methods that serve it.
void read_methods(const Texts &texts, Request &request)
{
    if (texts.method.empty() && request.several) {
        // The methods that give a book on several underlyings its figures.
        request.methods = {Method::monte_carlo, Method::delta_normal, Method::delta_gamma};
    }
    if (!texts.method.empty()) {
        try {
            request.methods = io::read_methods(texts.method);
        } catch (const risk::InputError &error) {
            throw FlagError(error);
        }
    }

    // Each method's limit on underlyings (evaluate.hpp), before any work.
    try {
        // Also run when --method is absent, so the default methods are held to the same limits as
        // a list from the user. It needs request.several to be settled, which is why the book is
        // read before the methods.
        check_methods(request, texts.method);
    } catch (const risk::InputError &error) {
        throw FlagError(error);
    }
}

// The methods' settings, the format, and how to list a book's legs.
void read_settings(const Texts &texts, Options &options)
{
    Request &request = options.request;
    // A setting without its flag keeps the value Request starts with. read_integer returns 64 bits
    // and the casts here narrow it, so each setting's upper limit must stay within the field's
    // type: at most 2147483647 for the panels, for instance.
    if (texts.given("panels")) {
        request.panels =
            static_cast<std::int32_t>(read_integer(io::panels_setting(), texts.panels));
    }
    if (texts.given("paths")) {
        request.paths = static_cast<std::int64_t>(read_integer(io::paths_setting(), texts.paths));
    }
    if (texts.given("seed")) {
        request.seed = read_integer(io::seed_setting(), texts.seed);
    }
    if (texts.given("threads")) {
        request.threads = static_cast<unsigned>(read_integer(io::threads_setting(), texts.threads));
    }
    if (texts.format == "text" || texts.format == "csv" || texts.format == "json") {
        options.format = texts.format == "text"
                             ? Format::text
                             : (texts.format == "csv" ? Format::csv : Format::json);
    } else {
        throw FlagError("format", texts.format, "must be text, csv or json");
    }
    options.all_legs = texts.all_legs;
    if (texts.given("by")) {
        if (texts.by != "group") {
            throw FlagError("by", texts.by, "must be group");
        }
        if (!options.from_book) {
            throw FlagError("by", texts.by, "groups the legs of a book: give --book");
        }
        // One leg with a group is enough to go on; the refusal is for a book in which every leg's
        // group is empty. std::all_of is also true for an empty range, so a list without legs
        // would be refused by the same test.
        const std::vector<BookLeg> legs = book_legs(options.request);
        if (std::all_of(legs.begin(), legs.end(),
                        [](const BookLeg &leg) { return leg.leg->group.empty(); })) {
            throw FlagError("by", texts.by,
                            "no leg of the book has a group; give legs a \"group\"");
        }
        options.by_group = true;
    }
}

// --scan NAME=FROM:TO:POINTS: the input found in the request's book, and
// every point checked before any work.
Scan read_scan(const Texts &texts, const Options &options)
{
    // The text in `form` answers each fault of shape, so the user sees the whole syntax and the
    // names valid for this kind of request. The limit on POINTS is spelt out in it but enforced
    // through max_scan_points below, so the two have to change together.
    const Request &request = options.request;
    const std::string form =
        request.several
            ? std::string("must be NAME=FROM:TO:POINTS, NAME one of ") + several_scan_names
                  + " for a book on several underlyings, and POINTS a whole number from 1 to "
                    "10000000"
        : options.from_book
            ? "must be NAME=FROM:TO:POINTS, NAME one of spot, drift, vol, dividend, rate, "
              "horizon, level for a book, and POINTS a whole number from 1 to 10000000"
            : "must be NAME=FROM:TO:POINTS, NAME one of spot, strike, expiry, drift, vol, "
              "dividend, rate, horizon, level, and POINTS a whole number from 1 to 10000000";
    // For vol=0.1:0.4:4 the '=' is at 3 and the colons at 7 and 11, which gives the name vol, FROM
    // 0.1, TO 0.4 and POINTS 4. The first colon is sought from the '=' on, so a colon inside the
    // name is not taken for a separator.
    const std::size_t equals = texts.scan.find('=');
    const std::size_t colon1 = texts.scan.find(':', equals == std::string::npos ? 0 : equals);
    // npos + 1 wraps round to 0 and would search the text again from its start. A missing first
    // colon is therefore passed on as a missing second one, and the test below needs to look only
    // at `equals` and `colon2`.
    const std::size_t colon2 =
        colon1 == std::string::npos ? colon1 : texts.scan.find(':', colon1 + 1);
    if (equals == std::string::npos || colon2 == std::string::npos
        || texts.scan.find(':', colon2 + 1) != std::string::npos) {
        throw FlagError("scan", texts.scan, form);
    }
    Scan scan;
    scan.name = texts.scan.substr(0, equals);
    bool time = false;
    // These two names have no row in numeric_inputs, so the loop below could not find them. For a
    // book the loop turns down strike and expiry, which belong to the single legs and not to the
    // book as a whole.
    bool known = scan.name == "level" || scan.name == "dividend";
    for (const NumericInput &input : numeric_inputs) {
        if (scan.name == input.name) {
            known = !options.from_book || (scan.name != "strike" && scan.name != "expiry");
            time = input.time;
        }
    }
    // With several underlyings the answer of the table is dropped, since names such as A.vol are
    // not in it; of these inputs only the horizon may be written as a fraction.
    if (request.several) {
        known = several_scan_name(*request.several, scan.name);
        time = scan.name == "horizon";
    }
    if (!known) {
        throw FlagError("scan", texts.scan, form);
    }
    // Reads the part of the text from `from` up to, but not including, `to`. A time may be a
    // fraction, which read_number is not asked about, so there only an empty part is stopped early
    // and read_input judges the rest. Its FlagError is swallowed on purpose: the fault then falls
    // through to the throw below, which quotes the whole scan and its form instead of one
    // fragment.
    const auto read = [&](std::size_t from, std::size_t to) {
        const std::string part = texts.scan.substr(from, to - from);
        if (time ? !part.empty() : read_number(part).has_value()) {
            try {
                return read_input("scan", part, time);
            } catch (const FlagError &) {
            }
        }
        throw FlagError("scan", texts.scan, form);
    };
    scan.from = read(equals + 1, colon1);
    scan.to = read(colon1 + 1, colon2);
    // The range starts at 1, so a scan always has a point. The fault is thrown again so that it
    // quotes the whole --scan text and not POINTS alone.
    try {
        scan.points = static_cast<std::int64_t>(
            read_integer({"scan", 1, static_cast<std::uint64_t>(max_scan_points), form},
                         texts.scan.substr(colon2 + 1)));
    } catch (const FlagError &) {
        throw FlagError("scan", texts.scan, form);
    }
    if (scan.name == "level" && texts.level != shown(defaults::level)) {
        throw FlagError("scan", texts.scan, "scans the level, so --level must not be given");
    }
    // Every point must be a valid input, checked before any work.
    scan.values = scan_points(scan);
    // The name is resolved once for all the point checks. Passing a Scan without the values avoids
    // a needless copy of what may be millions of points; the full scan is moved through
    // scan_target at the end, when the checks no longer need it.
    Scan named; // the input the name names, without the points
    named.name = scan.name;
    const Scan target = scan_target(request, named);
    // The one option's input that the scan sets (none for the dividend),
    // found once for all its points.
    double Position::*field = nullptr;
    for (const NumericInput &input : numeric_inputs) {
        if (scan.name == input.name) {
            field = input.field;
        }
    }
    for (const double point : scan.values) {
        if (request.several) {
            check_scan_point(request, target, point, texts.scan);
            continue;
        }
        if (scan.name == "level" || options.from_book) {
            check_scan_point(request, target, point, texts.scan);
            continue;
        }
        // Each point is tried on a fresh copy, so options.position keeps the values of the flags.
        // The whole option is checked and not just the scanned field, because inputs limit one
        // another: a scanned horizon has to fit the expiry that the flags set. For a scan of the
        // dividend `field` is null and the copy stays unchanged.
        Position position = options.position;
        if (field != nullptr) {
            position.*field = point;
        }
        try {
            check_option(position);
        } catch (const risk::InputError &error) {
            // The engine's fault is nested in the scan's, so the line names the scan, the point at
            // which it failed and the rule that was broken.
            throw FlagError("scan", texts.scan,
                            "at " + scan.name + " = " + shown(point) + ", "
                                + FlagError(error).what());
        }
    }
    // The move empties `scan`, so this has to stay the last use of it. The resolved scan that
    // comes back carries the `input` that read_request tests for the level.
    return scan_target(request, std::move(scan));
}

// --history and the flags of the methods on it: the book's underlyings'
// columns read, the horizon in whole trading days, the window within the
// scenarios, the filter, the backtest on a one-day horizon, the fit.
void read_history_flags(const Texts &texts, Options &options)
{
    Request &request = options.request;
    // A text is copied over only when its flag was given, so that a flag given an empty value can
    // still be told from an absent one.
    io::HistoryTexts history;
    if (texts.given("history")) {
        history.source = texts.history;
        // A callback, because the columns to read are named by its caller. It holds a reference to
        // `texts`, a local of read_arguments, so it must not be kept or called after that function
        // returns.
        history.read = [&texts](const std::vector<std::string> &names) {
            return read_history_file(texts.history, names);
        };
    }
    if (texts.given("window")) {
        history.window = texts.window;
    }
    if (texts.given("filter")) {
        history.filter = texts.filter;
    }
    if (texts.given("lambda")) {
        history.lambda = texts.lambda;
    }
    if (texts.given("refit")) {
        history.refit = texts.refit;
    }
    // --plot draws a backtest; without a history it is refused by its own
    // name.
    history.backtest = texts.backtest || (texts.given("history") && texts.given("plot"));
    try {
        io::read_history(history, request, texts.method);
    } catch (const risk::InputError &error) {
        throw FlagError(error);
    }
    if (!texts.given("history")) {
        for (const char *flag : {"plot", "fit", "fit-drift"}) {
            if (texts.given(flag)) {
                throw FlagError(flag, "", "works on the market's history: give --history FILE");
            }
        }
        return;
    }
    // Reached only with --history. Later code takes an empty plot or fit to mean that no such file
    // is wanted, so both stay empty when the flags are absent.
    options.plot = texts.plot;
    if (texts.given("fit")) {
        if (!options.from_book) {
            throw FlagError("fit", texts.fit, "writes a book file: give --book");
        }
        options.fit = texts.fit;
    }
    options.fit_drift = texts.fit_drift;
    if (texts.fit_drift && !texts.given("fit")) {
        throw FlagError("fit-drift", "", "fits the drift with --fit FILE: give it");
    }
}

// The order of the steps matters. The option or the book comes first, since the methods, --by and
// the scan depend on its kind and its legs; the scan follows the levels, which it may replace; and
// check_far comes last, on the finished request. A scan text without an '=' counts as a name in
// full at first and is refused later by read_scan.
Options read_request(const Texts &texts, const std::vector<bool> &numeric_given, std::istream &in)
{
    Options options;
    Request &request = options.request;
    // The scanned input takes its values from the scan: each point is checked
    // there, and the flag's own value would be unused.
    const std::string scanned =
        texts.scan.empty() ? std::string() : texts.scan.substr(0, texts.scan.find('='));
    if (texts.given("book")) {
        options.from_book = true;
        options.book = read_book_request(texts.book, in, request);
    } else {
        read_option(texts, numeric_given, scanned, options);
    }
    read_levels(texts, request);
    read_methods(texts, request);
    read_settings(texts, options);
    read_history_flags(texts, options);
    if (texts.given("scan")) {
        request.scan = read_scan(texts, options);
        // A scan of the level is carried out as a list of levels: with level=0.9:0.99:2 the
        // request's levels become 0.9 and 0.99, in place of those that read_levels set.
        if (request.scan->input == Input::level) {
            request.levels = request.scan->values;
        }
    }
    if (texts.given("far")) {
        request.far = read_input("far", texts.far, false);
    }
    // Outside the test for --far, so the default distance is held against this request's book,
    // methods and scan too.
    try {
        check_far(request, texts.far);
    } catch (const risk::InputError &error) {
        throw FlagError(error);
    }
    return options;
}

} // namespace

namespace {

// The edit distance between two flag names, for the nearest known flag.
std::size_t edit_distance(const std::string &a, const std::string &b)
{
    // After round i, row[j] is the number of letters to insert, drop or change to turn the first i
    // letters of `a` into the first j of `b`. It starts as 0, 1, 2, ..., the cost of building b's
    // beginnings from nothing. For "ab" and "b" the row goes from 0 1 to 1 1 and then 2 1, so the
    // distance is 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three candidates drop a letter of `a`, insert one of `b`, or change one into the
            // other, which is free where the letters agree. One row serves for the whole table
            // because `diagonal` still holds the value above and to the left, which the previous
            // step has overwritten; `above` saves the next one before it is lost.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known flag nearest to an unknown one: one that begins the other
// (--volatility, --vol) or within a third of its letters; empty if none.
std::string nearest_flag(const std::string &flag, const std::vector<std::string> &known)
{
    std::string best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string &name : known) {
        // The names carry their dashes, so a size above 3 asks for at least two letters after a
        // double dash. Without that limit a bare -- would begin every known flag and count as a
        // perfect match.
        const bool prefix = flag.size() > 3 && name.size() > 3
                            && (flag.rfind(name, 0) == 0 || name.rfind(flag, 0) == 0);
        const std::size_t distance = prefix ? 0 : edit_distance(flag, name);
        // At least 2 edits are allowed, and a third of the length for longer names: 2 for --vol,
        // with 5 characters, and 3 for --threads, with 9. The strict comparison keeps the first of
        // several equally near flags, and a match by prefix, at distance 0, cannot be displaced.
        if (distance < best_distance
            && (prefix || distance <= std::max<std::size_t>(2, name.size() / 3))) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

// The arguments' shape, before CLI11 reads them, so that each mistake gets one
// line in the program's own words: every word a known flag followed by its
// value (or --flag=value), none twice; --help and --version alone stand.
void check_arguments(const std::vector<std::string> &args, const std::vector<std::string> &flags)
{
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            continue;
        }
        if (arg.rfind('-', 0) != 0) {
            throw UsageError("'" + excerpt(arg)
                             + "': not a flag; each value follows its flag, as --vol 0.2");
        }
        const std::string flag = arg.substr(0, arg.find('='));
        // Only the bare word is handled here; --backtest=1 goes on below as a flag with a value
        // and is left to CLI11. A new switch has to join this list, or the word after it would be
        // skipped as its value and a switch at the end would be told that it needs one.
        if ((flag == "--all-legs" || flag == "--backtest" || flag == "--fit-drift")
            && arg == flag) {
            // A switch, without a value.
            if (std::find(seen.begin(), seen.end(), flag) != seen.end()) {
                throw UsageError(flag + ": given twice; give it once");
            }
            seen.push_back(flag);
            continue;
        }
        if (std::find(flags.begin(), flags.end(), flag) == flags.end()) {
            const std::string nearest = nearest_flag(flag, flags);
            throw UsageError(
                excerpt(flag) + ": no such flag"
                + (nearest.empty() ? std::string() : "; did you mean " + nearest + "?"));
        }
        if (std::find(seen.begin(), seen.end(), flag) != seen.end()) {
            throw UsageError(flag + ": given twice; give it once");
        }
        seen.push_back(flag);
        const std::size_t equals = arg.find('=');
        // Written apart, the value is missing when the flag is the last word; written with '=',
        // when nothing follows the sign. An empty word of its own counts as a value here.
        if (equals == std::string::npos ? i + 1 == args.size() : equals + 1 == arg.size()) {
            throw UsageError(flag + ": needs a value");
        }
        // The value is stepped over without a look at it, so one that begins with a dash, as in
        // --drift -0.02, is not taken for a flag.
        if (equals == std::string::npos) {
            ++i;
        }
    }
}

const char *const footer_text =
    "Scan: NAME is spot, strike, expiry, drift, vol, dividend, rate, horizon or\n"
    "level (for a book not strike or expiry); the points are equally spaced, with\n"
    "FROM and TO exact.\n"
    "\n"
    "Columns: quantile and TCE as above; d quantile and d TCE, the method's figure\n"
    "minus exact's; error, the TCE's: quadrature's bound on its error, or a\n"
    "simulation's standard error, with its quantile in a 95 % interval on the line\n"
    "below (monte_carlo's from the order statistics, the replicated methods' from\n"
    "Student's t over 16 replicates). A figure a method cannot stand behind is left\n"
    "out, and a note says why.\n"
    "\n"
    "Exit status: 0 with the figures written; 1 when they cannot be written (the\n"
    "cause on standard error); 2 for bad input, with one line on standard error and\n"
    "nothing written.\n"
    "\n"
    "Examples:\n"
    "  option_risk --type call --side bought --horizon 10/252\n"
    "  option_risk --level 0.99,0.975 --method exact,monte_carlo --paths 100000\n"
    "  option_risk --scan vol=0.1:0.4:4 --method exact --format csv > vols.csv\n"
    "  option_risk --book straddle.json --level 0.99,0.999 --format json";

// The readings of a rate, drift or volatility above 1 a year, said on
// standard error: valid, but 15 is 1500 %, not 15 %.
void warn_of_percentages(const Texts &texts, const std::vector<bool> &numeric_given,
                         const Position &position, std::ostream &err)
{
    // Defaults raise no note, only flags that were given. Position must already be filled, so this
    // runs after read_request. For --vol 15 the note says that it reads as 1500 % a year and that
    // 15 % is 0.15; the size decides, so a drift of -1.5 is noted too.
    for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
        const std::string name = numeric_inputs[i].name;
        if (!numeric_given[i] || (name != "vol" && name != "rate" && name != "drift")) {
            continue;
        }
        const double value = position.*numeric_inputs[i].field;
        if (std::fabs(value) > 1) {
            err << "option_risk: note: --" << name << " " << texts.numbers[i] << " reads as "
                << shown(value * 100) << " % a year; " << texts.numbers[i] << " % is "
                << shown(value / 100) << "\n";
        }
    }
}

} // namespace

namespace {

// Help's line for a flag: its value's type and its default, without the
// list of the flags it excludes (the headings say which go together).
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option *option) const override
    {
        // The pieces join to a type and its default, so --format is listed with NAME=text. A flag
        // without a default shows its type alone.
        std::string text;
        if (!option->get_type_name().empty()) {
            text += " " + get_label(option->get_type_name());
        }
        if (!option->get_default_str().empty()) {
            text += "=" + option->get_default_str();
        }
        return text;
    }
};

} // namespace

namespace {

// The arguments read into `options`, as the command reads them: nothing, or
// the status to return at once (0 after --help or --version, written to
// `out`; 2 for a bad input, its line written to `err`).
std::optional<int> read_arguments(const std::vector<std::string> &args, std::istream &in,
                                  std::ostream &out, std::ostream &err, Options &options)
{
    CLI::App app(help_text, "option_risk");
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", version_text);
    app.footer(footer_text);
    // CLI11 keeps references to these fields and writes them during app.parse, so `texts` has to
    // be declared before the flags and stay in place until the parse is done.
    Texts texts;
    std::vector<CLI::Option *> numeric_options;
    // Each flag with the type of its value and its default, as help shows them.
    // The defaults are the engine's (defaults.hpp), as the flags write them.
    const auto flag = [&](const std::string &name, std::string &text, const char *description,
                          const char *type, const std::string &default_value) {
        // default_str changes what help prints and not the variable: without --paths, texts.paths
        // stays empty although help shows a number. The readers therefore ask texts.given before
        // they parse such a text.
        CLI::Option *option = app.add_option(name, text, description)->type_name(type);
        return !default_value.empty() ? option->default_str(default_value) : option;
    };
    flag("--type", texts.type, "put or call", "NAME", "put");
    flag("--side", texts.side, "written or bought", "NAME", "written");
    const std::string option_defaults[] = {shown(defaults::spot),   shown(defaults::strike),
                                           shown(defaults::expiry), shown(defaults::drift),
                                           shown(defaults::vol),    shown(defaults::rate),
                                           shown(defaults::horizon)};
    const char *const descriptions[] = {"stock price today",
                                        "strike",
                                        "time to expiry, years (or a fraction, 10/252)",
                                        "drift of the stock a year, moves it to the horizon",
                                        "volatility a year (0.15 is 15 %)",
                                        "riskless rate a year, continuously compounded",
                                        "risk horizon, 0 < horizon <= expiry, years"};
    for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
        numeric_options.push_back(flag(std::string("--") + numeric_inputs[i].name, texts.numbers[i],
                                       descriptions[i], numeric_inputs[i].time ? "TIME" : "NUMBER",
                                       option_defaults[i]));
    }
    // A flag that describes the one option has to be in this list: the loop below uses it to make
    // --book refuse the flag and to put the flag under the right heading in help.
    std::vector<CLI::Option *> one_leg_options = numeric_options;
    one_leg_options.push_back(app.get_option("--type"));
    one_leg_options.push_back(app.get_option("--side"));
    one_leg_options.push_back(flag("--dividend", texts.dividend, "continuous dividend yield a year",
                                   "NUMBER", shown(defaults::dividend)));
    CLI::Option *book_option =
        flag("--book", texts.book, "options and stock in JSON (- for standard input)", "FILE", "");
    // The flags of the one option do not mix with a book file's: CLI11
    // refuses them side by side, and help shows each kind under its heading.
    for (CLI::Option *option : one_leg_options) {
        book_option->excludes(option);
        option->group("The one option (without --book)");
    }
    book_option->group("A book");
    flag("--level", texts.level, "confidence level(s): a list such as 0.99,0.975", "LIST",
         shown(defaults::level))
        ->group("The figures");
    std::string default_methods;
    // The list comes from a default Request, so help follows the engine's choice, joined by commas
    // as --method takes it. Binding the loop to the member keeps the temporary Request alive; in
    // C++ before C++23 a function returning a reference into it would not.
    for (const Method method : Request().methods) {
        default_methods += (default_methods.empty() ? "" : ",") + std::string(method_name(method));
    }
    CLI::Option *method_option =
        flag("--method", texts.method, "a list of methods, or all", "LIST", default_methods);
    method_option->group("The figures");
    for (CLI::Option *option :
         {flag("--panels", texts.panels, "report: trapezoid panels", "COUNT",
               std::to_string(defaults::panels)),
          flag("--far", texts.far, "report: standard deviations out in the tail", "NUMBER",
               shown(defaults::far)),
          flag("--paths", texts.paths, "the simulations: scenarios", "COUNT",
               std::to_string(defaults::paths)),
          flag("--seed", texts.seed, "the simulations: seed", "COUNT",
               std::to_string(defaults::seed)),
          flag("--threads", texts.threads, "the simulations: threads (0: all)", "COUNT",
               std::to_string(defaults::threads))}) {
        option->group("The methods' settings");
    }
    flag("--scan", texts.scan, "one input over POINTS values, FROM to TO", "NAME=FROM:TO:POINTS",
         "")
        ->group("The figures");
    flag("--format", texts.format, "text, csv or json", "NAME", "text")->group("The figures");
    flag("--by", texts.by, "group: also each group of legs' own figures", "NAME", "")
        ->group("A book");
    app.add_flag("--all-legs", texts.all_legs, "list every leg of a book beyond 20, not a summary")
        ->group("A book");
    for (CLI::Option *option :
         {flag("--history", texts.history, "daily closes, CSV (date,NAME,...)", "FILE", ""),
          flag("--window", texts.window, "the last W scenarios only (a backtest: 250)", "COUNT",
               ""),
          flag("--filter", texts.filter, "filtered_historical: ewma or garch", "NAME", "ewma"),
          flag("--lambda", texts.lambda, "ewma's decay", "NUMBER", "0.94"),
          flag("--refit", texts.refit, "a backtest's garch refitted every N days", "N",
               std::to_string(default_refit)),
          app.add_flag("--backtest", texts.backtest,
                       "backtest the historical methods (1-day horizon)"),
          flag("--plot", texts.plot, "the backtest's P&L against -VaR and -ES, as SVG", "FILE", ""),
          flag("--fit", texts.fit, "write the book fitted from the history", "FILE", ""),
          app.add_flag("--fit-drift", texts.fit_drift, "--fit: the drift too (else 0)")}) {
        option->group("The market's history");
    }

    // The known names are taken from the app itself, so a flag declared above needs no second
    // entry here. check_arguments compares whole words, hence the dashes.
    std::vector<std::string> flags{"--help", "--version"};
    for (const CLI::Option *option : app.get_options()) {
        for (const std::string &name : option->get_lnames()) {
            flags.push_back("--" + name);
        }
    }
    // The pointers lead into the strings of `args`, which must not change before the parse is
    // over. The first entry stands for the program's name, which CLI11 does not read as an
    // argument.
    std::vector<const char *> argv{"option_risk"};
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        check_arguments(args, flags);
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const UsageError &error) {
        err << "option_risk: " << error.what() << " (see --help)\n";
        return 2;
    } catch (const CLI::CallForHelp &) {
        // CLI11 derives CallForHelp and CallForVersion from ParseError, so their handlers have to
        // come before that one; otherwise --help would end as an error with status 2.
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion &) {
        out << version_text << "\n";
        return 0;
    } catch (const CLI::ParseError &error) {
        // CLI11's message may span several lines; the breaks are turned into blanks so that a bad
        // input still gives a single line.
        std::string message = error.what();
        for (char &c : message) {
            if (c == '\n') {
                c = ' ';
            }
        }
        err << "option_risk: " << printable(message) << " (see --help)\n";
        return 2;
    }
    // read_methods takes an empty text for an absent flag and would quietly use the default
    // methods. A --method given an empty value is therefore put to io::read_methods here, so that
    // a fault it throws is reported.
    if (method_option->count() > 0 && texts.method.empty()) {
        try {
            io::read_methods(texts.method);
        } catch (const risk::InputError &error) {
            err << "option_risk: " << FlagError(error).what() << "\n";
            return 2;
        }
    }

    // Has to run before read_request, whose readers ask texts.given. CLI11 stores long names
    // without their dashes and the first one is used, so an option declared with a short name
    // alone must not be added: front() would have nothing to return.
    for (const CLI::Option *option : app.get_options()) {
        if (option->count() > 0) {
            texts.flags_given.push_back(option->get_lnames().front());
        }
    }
    std::vector<bool> numeric_given;
    numeric_given.reserve(numeric_options.size());
    for (const CLI::Option *option : numeric_options) {
        numeric_given.push_back(option->count() > 0);
    }
    try {
        // `options` is assigned only once everything is read, so a failure leaves it as it was.
        // FlagError and BookFileError already carry a finished message, while a risk::InputError
        // that no reader converted is put into the same form here. Other exceptions pass on to the
        // caller.
        options = read_request(texts, numeric_given, in);
    } catch (const FlagError &error) {
        err << "option_risk: " << error.what() << "\n";
        return 2;
    } catch (const risk::InputError &error) {
        err << "option_risk: " << FlagError(error).what() << "\n";
        return 2;
    } catch (const BookFileError &error) {
        err << "option_risk: " << error.what() << "\n";
        return 2;
    }
    warn_of_percentages(texts, numeric_given, options.position, err);
    return std::nullopt;
}

} // namespace

int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    std::istream &in)
{
    return run_option_risk(args, out, err, in, Share{});
}

int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    std::istream &in, const Share &share)
{
    Options options;
    std::optional<int> status = read_arguments(args, in, out, err, options);
    // Set after the call, because read_arguments replaces the whole of `options`.
    options.version = OPTION_RISK_VERSION;
    // Called before the early return, even when the arguments were bad or asked for help, so that
    // share.agree sees every outcome and can replace the status. Behind the return it would be
    // skipped by a process that stops here.
    if (share.agree) {
        status = share.agree(status, options.request);
    }
    if (status) {
        return *status;
    }
    options.request.part = share.part;
    options.request.parts = share.parts;
    options.request.gather = share.gather;
    options.request.with_exact = options.format == Format::text;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // `shown` is the time of the last line drawn and `showing` tells whether one is on display.
    // The callback below holds them by reference, so they must live as long as the request can
    // call it.
    Clock::time_point shown = start;
    bool showing = false;
    if (share.progress) {
        options.request.progress = [&](std::int64_t done, std::int64_t total) {
            const Clock::time_point now = Clock::now();
            const auto seconds = [](Clock::duration d) {
                return std::chrono::duration<double>(d).count();
            };
            // The finished line is wiped by 60 blanks between two carriage returns. Its fixed text
            // and the percentage take 44 characters, which leaves room for a total of 16 digits. A
            // run of 0 out of 0 also ends here and does not reach the division below.
            if (done == total) {
                if (showing) {
                    err << "\r" << std::string(60, ' ') << "\r" << std::flush;
                    showing = false;
                }
                return;
            }
            // Nothing is drawn until progress_after seconds from the start of the whole run; after
            // that the line is redrawn at most every quarter of a second. The first line does not
            // wait for the interval, as `showing` is still false.
            if (seconds(now - start) < share.progress_after
                || (showing && seconds(now - shown) < 0.25)) {
                return;
            }
            char line[80];
            std::snprintf(line, sizeof line,
                          "\roption_risk: simulating, %3.0f %% of %lld scenarios",
                          100.0 * static_cast<double>(done) / static_cast<double>(total),
                          static_cast<long long>(total));
            err << line << std::flush;
            shown = now;
            showing = true;
        };
    }
    if (share.told) {
        // The display callback is copied before the field is overwritten, and the new one holds
        // that copy by value. Calling options.request.progress from inside it would call itself
        // without end. Without a display the copy is empty, hence the test before the call.
        const Progress shown_progress = options.request.progress;
        options.request.progress = [&share, shown_progress](std::int64_t done, std::int64_t total) {
            if (shown_progress) {
                shown_progress(done, total);
            }
            share.told(done, total);
        };
    }
    // Done before any figure is computed, so a file that cannot be opened ends the command early.
    // One test serves for the opening and the writing, since output to a stream that failed to
    // open does nothing and leaves it failed.
    if (!options.fit.empty()) {
        const nlohmann::json fitted =
            io::fit_book(options.book, options.request, options.fit_drift);
        std::ofstream file(options.fit, std::ios::binary);
        file << fitted.dump(2) << "\n";
        if (!file) {
            err << "option_risk: --fit '" << printable(options.fit) << "': cannot be written\n";
            return 2;
        }
    }
    // --plot: the first backtest's series as SVG, before the figures are
    // written in any format, by the process that writes them (where several
    // share the days, only the first holds every day's); false where the
    // file cannot be written.
    const auto write_plot = [&](const std::vector<Result> &results) {
        // True means that the command may go on, also when there was nothing to draw; a run whose
        // results hold no backtest writes no file and is no failure.
        if (options.plot.empty() || share.part != 0) {
            return true;
        }
        const std::vector<LabelledBacktest> backtests =
            labelled_backtests(options.request, results);
        if (backtests.empty()) {
            return true;
        }
        const LabelledBacktest &first = backtests.front();
        std::ofstream file(options.plot, std::ios::binary);
        file << backtest_svg(first.dates, *first.result, backtest_title(options.request, first));
        if (!file) {
            err << "option_risk: --plot '" << printable(options.plot) << "': cannot be written\n";
            return false;
        }
        return true;
    };
    // Has to come before the plain CSV branch, which would accept the same request and write rows
    // of figures in place of the daily series. The results are held here in full, as the plot and
    // the table both need them.
    if (options.format == Format::csv && options.request.history
        && options.request.history->backtest) {
        // The backtests' daily series, each result's after the other.
        const std::vector<Result> results = evaluate(options.request);
        if (!write_plot(results)) {
            return 2;
        }
        write_backtests_csv(out, labelled_backtests(options.request, results));
        return 0;
    }
    if (options.format == Format::csv) {
        // Written as the rows come, in blocks, and not held; once a write
        // fails, nothing more is computed.
        struct WriteFailed {};
        // The rows start with the header, so it is written even when no result follows.
        std::string rows = io::csv_header(options);
        io::CsvInputTexts inputs;
        const auto flush_block = [&] {
            // Checked after whole rows, so a block goes out once it passes 65536 bytes and never
            // ends inside a row. The exception is what stops evaluate from within its callback
            // when the output fails.
            if (rows.size() > 1 << 16) {
                if (!(out << rows)) {
                    throw WriteFailed{};
                }
                rows.clear();
            }
        };
        try {
            // The book's shares of each result, for the groups' rows.
            std::vector<std::optional<TceShares>> book_shares;
            evaluate(options.request, [&](const Result &result) {
                io::append_csv_row(options, result, rows, inputs);
                // The shares are kept only when groups follow; otherwise a long scan holds no more
                // than the current block of rows.
                if (options.by_group) {
                    book_shares.push_back(result.shares);
                }
                flush_block();
            });
            if (options.by_group) {
                for (const Group &group : book_groups(options.request)) {
                    // Results are paired by position: the j-th result of a group takes its share
                    // from the j-th of the book. This needs group.request to yield the same
                    // methods, levels and points in the same order as the book's request. A result
                    // beyond the stored ones gets no share.
                    std::size_t j = 0;
                    evaluate(group.request, [&](const Result &result) {
                        const std::optional<double> of_book =
                            j < book_shares.size() ? group_share(group, book_shares[j])
                                                   : std::nullopt;
                        ++j;
                        io::append_csv_row(options, result, rows, inputs, &group, of_book);
                        flush_block();
                    });
                }
            }
        } catch (const WriteFailed &) {
            // The failure is not turned into a status here; it remains in the state of `out`,
            // where a caller can test it.
            return 0;
        }
        // What is left after the last full block, or for a short run the whole table with its
        // header.
        out << rows;
        return 0;
    }
    // Unlike the CSV rows, text and JSON are written from the complete results. The groups are
    // evaluated only after the plot has been written, so a failure there spares their work.
    const std::vector<Result> results = evaluate(options.request);
    if (!write_plot(results)) {
        return 2;
    }
    const std::vector<io::GroupResults> groups =
        options.by_group ? io::evaluate_groups(options.request) : std::vector<io::GroupResults>{};
    if (options.format == Format::text) {
        io::write_text(options, results, groups, out);
    } else {
        io::write_json(options, results, groups, out);
    }
    return 0;
}

int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    return run_option_risk(args, out, err, std::cin);
}

// Uses the command's own parse, with both outputs caught in strings, so it accepts and refuses the
// same arguments. Notes written to `err` by a successful parse, such as the one on percentages,
// are dropped. The request comes back as parsed, without the share and progress settings that
// run_option_risk adds.
Request read_request(const std::vector<std::string> &args, std::istream &in)
{
    Options options;
    std::ostringstream out;
    std::ostringstream err;
    const std::optional<int> status = read_arguments(args, in, out, err, options);
    if (status) {
        // Status 0 means that help or the version was printed, which leaves no request to return,
        // so that is an error here too.
        throw ArgumentError(*status == 0 ? "asks for help or the version, not figures"
                                         : error_line(err.str()));
    }
    return options.request;
}

// Takes its argument by value and edits that copy. "option_risk: --side 'x': must be written or
// bought" with its line end becomes the part from --side on; a text without the program's name
// keeps its beginning, and an empty one stays empty.
std::string error_line(std::string written)
{
    const std::string program = "option_risk: ";
    if (written.rfind(program, 0) == 0) {
        written.erase(0, program.size());
    }
    while (!written.empty() && written.back() == '\n') {
        written.pop_back();
    }
    return written;
}
