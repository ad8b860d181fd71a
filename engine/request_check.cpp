/*
 * Holds a request's inputs to their ranges and throws an InputError at the first breach, naming
 * the field, the value as given and the rule it broke; a normal return means that the checks
 * passed. check_request drives the whole: books first, then levels, methods and the numeric
 * settings, and last the scan, the far end and the history, which rely on the earlier checks for
 * sound levels and a positive horizon. A scan puts each of its points into a copy of the book and
 * sends that copy through the same book checks. The request itself is read only. Range tests are
 * mostly written as a negated comparison, !(x > 0), because a NaN makes the comparison false and
 * is so refused too.
 */
#include "request_check.hpp"

#include "decimal_text.hpp"
#include "multi_book.hpp"
#include "tail_methods.hpp"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace risk {

namespace {

const char *const a_number = "must be a finite number";
const char *const positive = "must be a finite number greater than 0";

std::string shown(double value)
{
    return shortest_text(value);
}

// printf's %.6g of a number, a zero without its sign.
std::string six_digits(double value)
{
    // %.6g writes at most 13 characters, as in -1.79769e+308, so 64 hold any double.
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value == 0 ? 0.0 : value);
    return text;
}

} // namespace

// Throws on the first input out of range, in the order of the table. The rate and the horizon go
// without the underlying's prefix, so their messages read the same whichever book is being
// checked.
void check_market(const Market &market, const std::string &underlying)
{
    const struct {
        std::string place;
        double value;
        bool above_zero;
    } inputs[] = {{underlying + "spot", market.S_0, true},
                  {underlying + "drift", market.mu, false},
                  {underlying + "vol", market.sigma, true},
                  {underlying + "dividend", market.d, false},
                  {"rate", market.r, false},
                  {"horizon", market.T, true}};
    for (const auto &input : inputs) {
        // The finite test comes first because infinity would pass value > 0; drift, dividend and
        // rate may be zero or negative.
        if (!std::isfinite(input.value) || (input.above_zero && !(input.value > 0))) {
            throw InputError(input.place, shown(input.value),
                             input.above_zero ? positive : a_number);
        }
    }
}

// The suffix that names a leg in a message; a leg without an id gets none, and is then known only
// by its index in the place.
std::string of_leg(const std::string &id)
{
    return id.empty() ? std::string() : " (leg " + quoted(id) + ")";
}

// T is the horizon, which check_book has already found finite and positive by the time it calls
// this.
void check_leg(const Leg &leg, const std::string &place, double T)
{
    // A short or written leg has a negative quantity, so only zero is refused besides NaN and the
    // infinities; this holds for stock legs too.
    if (!std::isfinite(leg.quantity) || leg.quantity == 0) {
        throw InputError(place + "quantity", shown(leg.quantity) + of_leg(leg.id),
                         "must be a finite number other than 0, negative for written or short");
    }
    // A stock leg has no use for strike or expiry, so whatever those fields hold is not looked at.
    if (leg.type == LegType::stock) {
        return;
    }
    if (!(leg.K > 0) || !std::isfinite(leg.K)) {
        throw InputError(place + "strike", shown(leg.K) + of_leg(leg.id), positive);
    }
    // An expiry equal to the horizon passes. The message quotes the expiry's own text where there
    // is one, as the number read from it may look different.
    if (!std::isfinite(leg.U) || !(leg.U >= T)) {
        throw InputError(place + "expiry",
                         (leg.U_text.empty() ? shown(leg.U) : quoted(leg.U_text)) + of_leg(leg.id),
                         "must be a finite time at or after the horizon (" + shown(T) + ")");
    }
}

void check_book(const Book &book, std::size_t underlying)
{
    // The market goes first: the legs' expiries are compared with its horizon, which must be a
    // sound number by then.
    check_market(book.market, "underlyings[" + std::to_string(underlying) + "].");
    for (std::size_t i = 0; i < book.legs.size(); ++i) {
        check_leg(book.legs[i], "legs[" + std::to_string(i) + "].", book.market.T);
    }
}

// Checks a single option. The callback given, if set, supplies the wording of a value for the
// message, otherwise its shortest text is used; the input named by scanned is passed over, since
// its value is replaced at each point of the scan.
void check_option(const Position &position,
                  const std::function<std::string(const char *, double)> &given,
                  std::optional<Input> scanned)
{
    const auto text = [&](const char *name, double value) {
        return given ? given(name, value) : shown(value);
    };
    const struct {
        Input input;
        const char *name;
        double value;
    } above_zero[] = {{Input::spot, "spot", position.S_0},
                      {Input::strike, "strike", position.K},
                      {Input::vol, "vol", position.sigma},
                      {Input::expiry, "expiry", position.U}};
    for (const auto &input : above_zero) {
        // With nothing scanned the optional is empty and differs from each input, so all four are
        // checked.
        if (input.input != scanned && !(input.value > 0)) {
            throw InputError(input.name, text(input.name, input.value),
                             "must be a finite number greater than 0");
        }
    }
    // A scan of the horizon or of the expiry checks this at each point.
    if (scanned != Input::horizon && scanned != Input::expiry
        && !(position.T > 0 && position.T <= position.U)) {
        throw InputError("horizon", text("horizon", position.T),
                         "must be greater than 0 and at most the expiry (" + shown(position.U)
                             + ")");
    }
}

// The text serves the message only; the decision rests on the double. A text such as
// 0.99999999999999999999 reads as exactly 1, which gets a message of its own because the user did
// type a number below 1.
void check_level(double level, const std::string &field, const std::string &text)
{
    const std::string value = text.empty() ? shown(level) : text;
    if (!(level > 0 && level < 1)) {
        throw InputError(field, value,
                         level == 1 ? "reads as 1 in double; the level must be less than 1"
                                    : "must be greater than 0 and less than 1");
    }
    // Doubles just below 1 are 2^-53, about 1.1e-16, apart, so 1 - level rounds back to 1 for a
    // level up to half of that, 5.55e-17. At 6e-17 it rounds to 1 - 2^-53 and the quantile is
    // finite.
    if (!(tail_probability(level) < 1)) {
        throw InputError(field, value,
                         "is too small: 1 - level reads as 1 in double, where the quantile is "
                         "infinite; the level must be at least 6e-17");
    }
}

// The limit on underlyings applies to a book on several only. The error shows the whole list of
// methods as its value, as asked or else joined by commas, and names in its rule the first method
// whose limit is passed.
void check_methods(const Request &request, const std::string &asked)
{
    if (!request.several) {
        return;
    }
    std::string list = asked;
    for (const Method method : request.methods) {
        // The test is on asked, not on list, which stops being empty after the first name.
        if (asked.empty()) {
            list += (list.empty() ? "" : ",") + std::string(method_name(method));
        }
    }
    const std::size_t count = request.several->books.size();
    for (const Method method : request.methods) {
        if (count > max_underlyings(method)) {
            throw InputError("method", list,
                             std::string(method_name(method)) + " takes a book of at most "
                                 + std::to_string(max_underlyings(method))
                                 + " underlyings; this one has " + std::to_string(count));
        }
    }
}

// The levels must have passed check_level: at a tail probability of 0 or 1 the normal quantile is
// infinite and Boost raises an error of its own.
void check_far(const Request &request, const std::string &text)
{
    // The trapezoid runs from -far, out in the tail, to the tail point: far is
    // a number of standard deviations on the tail's side of the centre, and
    // beyond every tail point asked for (for a level below 1/2 the tail point
    // itself lies past the centre, and far > 0 still keeps the far end out).
    for (const double level : request.levels) {
        const double z = boost::math::quantile(boost::math::normal_distribution<double>(),
                                               tail_probability(level));
        // At level 0.99 the tail probability is 0.01 and z = -2.32635, so far must exceed 2.32635;
        // at level 0.3, z = 0.524 and the bound is 0.
        const double least = std::max(0.0, -z);
        if (!(request.far > least)) {
            throw InputError("far", text.empty() ? shown(request.far) : text,
                             "must be a finite number of standard deviations out in the tail, "
                             "more than "
                                 + six_digits(least) + " at level " + shown(level));
        }
    }
}

// Checks one point of a scan as if its value had been given in the request, so that a fault
// appears with the point that causes it. For a single book scan.input must hold a value, as it is
// dereferenced below.
void check_scan_point(const Request &request, const Scan &scan, double point,
                      const std::string &text)
{
    if (scan.input == Input::level) {
        check_level(point, "scan", text + "' at level '" + shown(point));
        return;
    }
    // Builds the error and leaves the throwing to the caller; the inner message is kept whole
    // after the point.
    const auto at_point = [&](const std::string &fault) {
        return InputError("scan", text, "at " + scan.name + " = " + shown(point) + ", " + fault);
    };
    if (request.several) {
        // The request is const, so the point is set in a copy, made afresh for each point.
        MultiBook book{request.several->books, request.several->correlation, {}};
        set_input(book, scan, point);
        try {
            for (std::size_t u = 0; u < book.books.size(); ++u) {
                check_book(book.books[u], u);
            }
            // The factor is thrown away: the call is made for its CorrelationError. Other scans
            // leave the matrix as it was, so factoring it again at each point would tell nothing
            // new.
            if (scan.input == Input::correlation) {
                correlation_cholesky(book.correlation, book.books.size());
            }
        } catch (const InputError &error) {
            throw at_point(error.what());
        } catch (const CorrelationError &error) {
            throw at_point(error.what());
        }
        return;
    }
    Book book = request.book;
    set_input(book, *scan.input, point);
    try {
        check_book(book);
    } catch (const InputError &error) {
        throw at_point(error.what());
    }
}

void check_scan(const Request &request, const std::string &text)
{
    if (!request.scan) {
        return;
    }
    // Taken from the request's own scan, before scan_target resolves it, so the message shows what
    // was asked.
    const std::string given = text.empty() ? request.scan->name : text;
    const Scan scan = scan_target(request, *request.scan);
    if (scan.points < 1 || scan.points > max_scan_points) {
        throw InputError("scan", given,
                         "must have from 1 to " + std::to_string(max_scan_points) + " points");
    }
    // points is known to be at least 1 here, so the cast cannot wrap a negative count into a huge
    // one.
    if (scan.values.size() != static_cast<std::size_t>(scan.points)) {
        throw InputError("scan", given,
                         "holds " + std::to_string(scan.values.size()) + " values for "
                             + std::to_string(scan.points) + " points (scan_points forms them)");
    }
    for (const double point : scan.values) {
        check_scan_point(request, scan, point, given);
    }
}

void check_request(const Request &request)
{
    if (request.several) {
        const std::vector<Book> &books = request.several->books;
        for (std::size_t u = 0; u < books.size(); ++u) {
            check_book(books[u], u);
        }
        // The matrix is factored here only if the request brings no factor; the result is dropped,
        // and a CorrelationError becomes an InputError so that callers meet one type.
        if (request.several->factor.empty()) {
            try {
                correlation_cholesky(request.several->correlation, books.size());
            } catch (const CorrelationError &error) {
                throw InputError(error.what());
            }
        }
    } else {
        check_book(request.book);
    }
    if (request.levels.empty()) {
        throw InputError("level", "", "names no level; give one or more, such as 0.99");
    }
    for (std::size_t i = 0; i < request.levels.size(); ++i) {
        check_level(request.levels[i]);
        for (std::size_t j = 0; j < i; ++j) {
            // The comparison is of doubles, so 0.99 and 0.990 count as the same level. A NaN,
            // which equals nothing, has been stopped by check_level just before.
            if (request.levels[j] == request.levels[i]) {
                throw InputError("level", shown(request.levels[i]), "is given twice");
            }
        }
    }
    if (request.methods.empty()) {
        throw InputError("method", "", "names no method; give one or more, such as exact");
    }
    for (std::size_t i = 0; i < request.methods.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (request.methods[j] == request.methods[i]) {
                throw InputError("method", method_name(request.methods[i]), "is given twice");
            }
        }
    }
    check_methods(request);
    if (request.panels < 1) {
        throw InputError("panels", std::to_string(request.panels),
                         "must be a whole number from 1 to 2147483647");
    }
    if (request.paths < 2 || request.paths > max_paths) {
        throw InputError("paths", std::to_string(request.paths),
                         "must be a whole number from 2 to " + std::to_string(max_paths)
                             + " (the sample is held in memory, 8 bytes a path)");
    }
    if (request.threads > max_threads) {
        throw InputError("threads", std::to_string(request.threads),
                         "must be a whole number from 0 (all the machine's) to "
                             + std::to_string(max_threads));
    }
    // Parts are numbered from 0: with 4 parts, part runs from 0 to 3.
    if (request.parts < 1 || request.part < 0 || request.part >= request.parts) {
        throw InputError("part", std::to_string(request.part),
                         "must be from 0 to parts - 1 (" + std::to_string(request.parts - 1)
                             + "), with parts at least 1");
    }
    // These three come last: check_far takes quantiles of the levels, and check_history turns the
    // horizon into a count of days.
    check_scan(request);
    check_far(request);
    check_history(request);
}

// Turns the horizon into whole trading days. For several underlyings the first book's horizon is
// taken, so there must be at least one book.
std::size_t history_days(const Request &request)
{
    const double T =
        request.several ? request.several->books.front().market.T : request.book.market.T;
    const double days = T * 252;
    const double whole = std::round(days);
    // The tolerance is relative, as 10/252 times 252 need not come out as exactly 10. A horizon of
    // 0.04 gives 10.08 days and is refused; 0.001 gives 0.252, which rounds to 0 and is refused as
    // well.
    if (!(std::fabs(days - whole) <= 1e-9 * whole && whole >= 1)) {
        char text[40];
        std::snprintf(text, sizeof text, "%.6g", days);
        throw InputError("horizon", shown(T),
                         std::string("is ") + text
                             + " trading days of 252 a year; the historical methods need a whole "
                               "number of days, such as 10/252");
    }
    return static_cast<std::size_t>(whole);
}

void check_history(const Request &request, const std::string &asked)
{
    const bool history_method =
        std::any_of(request.methods.begin(), request.methods.end(), [](Method method) {
            return std::find(std::begin(history_methods), std::end(history_methods), method)
                   != std::end(history_methods);
        });
    // Without a history the request passes as long as no method needs one. With a history the
    // checks below run whatever the methods are.
    if (!request.history) {
        if (history_method) {
            std::string names = asked;
            for (std::size_t i = 0; asked.empty() && i < request.methods.size(); ++i) {
                names += (i > 0 ? "," : "") + std::string(method_name(request.methods[i]));
            }
            throw InputError("method", names,
                             "historical and filtered_historical need the market's history: "
                             "give --history FILE");
        }
        return;
    }
    const HistoryInput &input = *request.history;
    const std::size_t h = history_days(request);
    // The sizes are unsigned, so a history no longer than the horizon is set to 0 scenarios and
    // not left to wrap; 500 dates and 10 days give 490.
    const std::size_t scenarios = input.dates.size() > h ? input.dates.size() - h : 0;
    if (input.window > scenarios) {
        throw InputError("window", std::to_string(input.window),
                         "must be a whole number from 1 to " + std::to_string(scenarios)
                             + ", the history's scenarios of " + std::to_string(h) + " days");
    }
    if (input.filter.kind == FilterKind::ewma
        && !(input.filter.lambda > 0 && input.filter.lambda < 1)) {
        throw InputError("lambda", shown(input.filter.lambda), "must be a number between 0 and 1");
    }
    if (input.backtest) {
        if (!history_method) {
            throw InputError("backtest", "",
                             "backtests historical or filtered_historical: give --method with "
                             "one");
        }
        if (h != 1) {
            throw InputError("backtest", "",
                             "needs a one-day horizon (1/252); the horizon is " + std::to_string(h)
                                 + " days");
        }
        const std::size_t returns = input.dates.empty() ? 0 : input.dates.size() - 1;
        // At a one-day horizon the scenarios equal the daily returns, so the earlier check still
        // lets the window take them all; here one at least must stay over to be forecast. With 501
        // dates there are 500 returns and the window may be 499 at most.
        if (input.window >= returns) {
            throw InputError("window", std::to_string(input.window),
                             "leaves no day to backtest: it must be below the history's "
                                 + std::to_string(returns) + " daily returns");
        }
        const bool filtered =
            std::find(request.methods.begin(), request.methods.end(), Method::filtered_historical)
            != request.methods.end();
        // The refit interval and the shortest window matter only where a GARCH is fitted in a
        // backtest, which takes both the filtered method and the garch filter.
        if (filtered && input.filter.kind == FilterKind::garch) {
            if (input.filter.refit < 1) {
                throw InputError("refit", std::to_string(input.filter.refit),
                                 "must be a whole number of days, 1 or more");
            }
            // The first forecast's GARCH is fitted on the W returns before it.
            if (input.window < 10) {
                throw InputError("window", std::to_string(input.window),
                                 "is too short for a GARCH fit on the days before a forecast: "
                                 "it must be 10 or more with --filter garch");
            }
        }
    }
}

} // namespace risk
