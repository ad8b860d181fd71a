/*
 * Works out a request's tail figures, a quantile and a TCE, and hands one Result per scan point,
 * level and method to a sink. Names from the request are first turned into Method and Input
 * values; a scan's input is then written into a book by set_input before the methods run on it. A
 * book on one underlying goes through method_figures, a book on several through evaluate_several,
 * and both run under guarded, so one failing method leaves a note and the rest go on. Simulated
 * samples are kept between levels, so a book must not change while its sample is in use. The
 * public evaluate settles the shares last.
 */
#include "evaluate.hpp"

#include "book_breakdown.hpp"
#include "book_methods.hpp"
#include "decimal_text.hpp"
#include "input_error.hpp"
#include "tail_shares.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace risk {

namespace {

// Each method and its name, read both ways.
const struct {
    Method method;
    const char *name;
} method_names[] = {{Method::exact, "exact"},
                    {Method::quadrature, "quadrature"},
                    {Method::report, "report"},
                    {Method::monte_carlo, "monte_carlo"},
                    {Method::delta_normal, "delta_normal"},
                    {Method::delta_gamma, "delta_gamma"},
                    {Method::quasi_monte_carlo, "quasi_monte_carlo"},
                    {Method::importance_sampling, "importance_sampling"},
                    {Method::historical, "historical"},
                    {Method::filtered_historical, "filtered_historical"}};

// Each input and its name, read both ways; a correlation's name is
// correlation.U.W, never the word alone.
const struct {
    Input input;
    const char *name;
} input_names[] = {{Input::spot, "spot"},     {Input::strike, "strike"},
                   {Input::expiry, "expiry"}, {Input::drift, "drift"},
                   {Input::vol, "vol"},       {Input::dividend, "dividend"},
                   {Input::rate, "rate"},     {Input::horizon, "horizon"},
                   {Input::level, "level"},   {Input::correlation, "correlation"}};

// A double as the shortest decimal that reads back as it, in integer digits
// scaled by 10^decimals; none when that has more than 18 digits.
struct Decimal {
    // The value is digits / 10^decimals, with the sign held in digits: 0.25 is {25, 2} and -0.05
    // is {-5, 2}.
    std::int64_t digits;
    int decimals;
};

// Drops the point from the fixed text and reads what is left as one integer, so no binary rounding
// enters. For 0.25 the text "0.25" has two characters after the point, the digits become "025",
// and the result is 25 with 2 decimals.
std::optional<Decimal> as_decimal(double value)
{
    const std::string fixed = fixed_text(value);
    const std::size_t point = fixed.find('.');
    const int decimals =
        point == std::string::npos ? 0 : static_cast<int>(fixed.size() - point - 1);
    std::string digits = fixed;
    if (point != std::string::npos) {
        digits.erase(point, 1);
    }
    // Leading zeros and the sign do not count toward the 18 digits, so 0.001 counts as one digit.
    // A value of zero has no significant digit at all: find_first_not_of gives npos, the count
    // comes out as 0, and the value is accepted.
    const std::size_t significant = digits.find_first_not_of("-0");
    // Eighteen digits stay below 1e18, which strtoll can hold in 64 bits. A longer text gives no
    // Decimal, and scan_points then interpolates in floating point.
    if (digits.size() - (significant == std::string::npos ? digits.size() : significant) > 18) {
        return std::nullopt;
    }
    return Decimal{std::strtoll(digits.c_str(), nullptr, 10), decimals};
}

} // namespace

// Spaces n points evenly from scan.from to scan.to, working in decimal where it can, so that a
// grid typed in decimals gives the doubles nearest those decimals and not sums with a stray last
// bit. A count of zero or less gives an empty list, and a count of one gives scan.from alone.
std::vector<double> scan_points(const Scan &scan)
{
    std::vector<double> points;
    const std::int64_t n = scan.points;
    const auto from = as_decimal(scan.from);
    const auto to = as_decimal(scan.to);
    for (std::int64_t i = 0; i < n; ++i) {
        // The two ends are copied and not computed, so they equal the request's values bit for
        // bit. Testing n == 1 here also keeps n - 1 from being a zero divisor further down.
        if (i == 0 || n == 1) {
            points.push_back(scan.from);
            continue;
        }
        if (i == n - 1) {
            points.push_back(scan.to);
            continue;
        }
        std::optional<double> point;
        if (from && to) {
            // On a common scale of 10^d, as integers F and T; the point is
            // (F (n - 1) + (T - F) i) / ((n - 1) 10^d), a decimal when n - 1
            // divides the numerator. Integers below 2^63 throughout: F and T
            // are below 1e18 and rescaled only while they stay so.
            const int d = std::max(from->decimals, to->decimals);
            long double F = static_cast<long double>(from->digits);
            long double T = static_cast<long double>(to->digits);
            for (int k = from->decimals; k < d; ++k) {
                F *= 10;
            }
            for (int k = to->decimals; k < d; ++k) {
                T *= 10;
            }
            const long double steps = static_cast<long double>(n - 1);
            const long double limit = 9e18L;
            // The products are tried in long double first, because signed 64-bit overflow is
            // undefined. When either is too large, point stays empty and the interpolation below
            // takes over.
            if (std::fabs(F) * steps < limit && std::fabs(T - F) * steps < limit) {
                const auto F_i = static_cast<std::int64_t>(F);
                const auto T_i = static_cast<std::int64_t>(T);
                // From 0.1 to 0.5 in 5 points: d = 1, F = 1, T = 5 and n - 1 = 4. For i = 1 the
                // numerator is 1 * 4 + 4 * 1 = 8, which 4 divides, so the value is 2 and the text
                // "2e-1" reads back as 0.2.
                const std::int64_t numerator = F_i * (n - 1) + (T_i - F_i) * i;
                if (numerator % (n - 1) == 0) {
                    const std::int64_t value = numerator / (n - 1);
                    // Reading the text back lets strtod do the one rounding to double; dividing by
                    // a power of ten in floating point could round more than once.
                    const std::string text = std::to_string(value) + "e-" + std::to_string(d);
                    point = std::strtod(text.c_str(), nullptr);
                } else {
                    // The point has no finite decimal on this scale. From 0 to 1 in 4 points, i =
                    // 1 gives numerator 1 and steps 3, so the point is 1 / 3 / 1, rounded to
                    // double at the end.
                    long double scale = 1;
                    for (int k = 0; k < d; ++k) {
                        scale *= 10;
                    }
                    point =
                        static_cast<double>(static_cast<long double>(numerator) / steps / scale);
                }
            }
        }
        // Reached when an end has more than 18 digits or the integers would grow too large: plain
        // linear interpolation, carried in long double and rounded once to double.
        if (!point) {
            const long double from_l = scan.from;
            point = static_cast<double>(from_l
                                        + (static_cast<long double>(scan.to) - from_l)
                                              * static_cast<long double>(i)
                                              / static_cast<long double>(n - 1));
        }
        points.push_back(*point);
    }
    return points;
}

// The largest number of underlyings each method accepts; evaluate_figures checks it before any
// work starts. The methods without a limit of their own get the largest size_t, so the check
// passes for them. That does not mean they can handle such a book: exact, quadrature and report
// answer with a note in evaluate_several.
std::size_t max_underlyings(Method method)
{
    switch (method) {
    case Method::delta_normal:
        return most_underlyings;
    case Method::delta_gamma:
        return 2000;
    case Method::monte_carlo:
    case Method::quasi_monte_carlo:
    case Method::importance_sampling:
        return 200;
    case Method::exact:
    case Method::quadrature:
    case Method::report:
    case Method::historical:
    case Method::filtered_historical:
        break;
    }
    return std::numeric_limits<std::size_t>::max();
}

// Searches the table from the top. A method without a row there yields an empty string and not a
// null pointer, so callers may build a std::string from the result. A new Method therefore needs
// its row as well as its cases in the switches below.
const char *method_name(Method method)
{
    for (const auto &entry : method_names) {
        if (entry.method == method) {
            return entry.name;
        }
    }
    return "";
}

// The reverse lookup compares whole names, case included: "exact" is found, "Exact" is not and
// gives nullopt.
std::optional<Method> method_named(const std::string &name)
{
    for (const auto &entry : method_names) {
        if (name == entry.name) {
            return entry.method;
        }
    }
    return std::nullopt;
}

Book Request::default_book()
{
    return book_of(Position{});
}

// Turns one option into a book of one leg. The dividend is set to zero and the side becomes the
// sign of the quantity, -1 for written and 1 for bought, which is the form single_option
// recognises, so the two conversions undo each other.
Book book_of(const Position &position)
{
    Book book;
    book.market.S_0 = position.S_0;
    book.market.mu = position.mu;
    book.market.sigma = position.sigma;
    book.market.d = 0;
    book.market.r = position.r;
    book.market.T = position.T;
    Leg leg;
    leg.type = position.type == OptionType::put ? LegType::put : LegType::call;
    leg.K = position.K;
    leg.U = position.U;
    leg.quantity = position.side == Side::written ? -1 : 1;
    book.legs.push_back(leg);
    return book;
}

// Reads the first leg and the market back as a Position. Much is lost for a general book: further
// legs, the dividend and the size of the quantity are dropped, and a leg that is not a call, stock
// included, comes out as a put. Call single_option where the position must stand for the whole
// book.
Position position_of(const Book &book)
{
    Position position;
    const Leg put;
    // A book without legs borrows the fields of a default Leg, so front() is not called on an
    // empty vector.
    const Leg &leg = book.legs.empty() ? put : book.legs.front();
    position.type = leg.type == LegType::call ? OptionType::call : OptionType::put;
    position.side = leg.quantity < 0 ? Side::written : Side::bought;
    position.S_0 = book.market.S_0;
    position.K = leg.K;
    position.U = leg.U;
    position.mu = book.market.mu;
    position.sigma = book.market.sigma;
    position.r = book.market.r;
    position.T = book.market.T;
    return position;
}

// Gives the position only where it says all that the book says: one leg, no dividend, not stock,
// quantity exactly 1 or -1. Two calls in one leg, quantity 2, give nullopt and go to the book
// methods, since a Position has no place for the count.
std::optional<Position> single_option(const Book &book)
{
    if (book.legs.size() != 1 || book.market.d != 0) {
        return std::nullopt;
    }
    const Leg &leg = book.legs.front();
    if (leg.type == LegType::stock || (leg.quantity != 1 && leg.quantity != -1)) {
        return std::nullopt;
    }
    return position_of(book);
}

// Like method_name, gives an empty string for an input without a row, so it can be joined into
// messages and suffixes without a null check.
const char *input_name(Input input)
{
    for (const auto &entry : input_names) {
        if (entry.input == input) {
            return entry.name;
        }
    }
    return "";
}

// The word "correlation" is refused although it has a row, because it does not say which pair is
// meant; several_target reads the full form. Level is returned like the others, and callers that
// write to a book must deal with it, as it is no field of a market.
std::optional<Input> input_named(const std::string &name)
{
    for (const auto &entry : input_names) {
        if (entry.input != Input::correlation && name == entry.name) {
            return entry.input;
        }
    }
    return std::nullopt;
}

namespace {

// The inputs of one underlying's market, by name.
const Input market_inputs[] = {Input::spot, Input::drift, Input::vol, Input::dividend};

// What a name says of a book on several underlyings: U.spot, U.drift, U.vol,
// U.dividend, correlation.U.W (U and W may themselves hold dots, so every
// split is tried; one must name two different underlyings), rate, horizon,
// level. Nothing where it names none; `fault` then says why.
std::optional<Scan> several_target(const MultiBook &book, const std::string &name,
                                   std::string &fault)
{
    Scan scan;
    // These names belong to the whole book, so the scan's underlying and other keep their
    // defaults.
    if (name == "rate" || name == "horizon" || name == "level") {
        scan.input = input_named(name);
        return scan;
    }
    // Gives the index of the first underlying with this name, or books.size() when there is none;
    // callers compare with the size before they use it as an index.
    const auto find = [&](const std::string &underlying) {
        for (std::size_t u = 0; u < book.books.size(); ++u) {
            if (book.books[u].market.name == underlying) {
                return u;
            }
        }
        return book.books.size();
    };
    const std::string prefix = "correlation.";
    if (name.rfind(prefix, 0) == 0) {
        const std::string pair = name.substr(prefix.size());
        // With underlyings "A.B" and "C", the pair "A.B.C" is first cut into "A" and "B.C", which
        // name nothing, then into "A.B" and "C", which match. The first cut that fits wins.
        // Requiring u != w keeps the diagonal of the correlation matrix out of reach of a scan.
        for (std::size_t dot = pair.find('.'); dot != std::string::npos;
             dot = pair.find('.', dot + 1)) {
            const std::size_t u = find(pair.substr(0, dot));
            const std::size_t w = find(pair.substr(dot + 1));
            if (u < book.books.size() && w < book.books.size() && u != w) {
                scan.input = Input::correlation;
                scan.underlying = u;
                scan.other = w;
                return scan;
            }
        }
        fault = "must be correlation.U.W, U and W two underlyings' names";
        return std::nullopt;
    }
    for (const Input input : market_inputs) {
        const std::string suffix = std::string(".") + input_name(input);
        // The strict comparison asks for at least one character before the suffix, so ".spot"
        // alone falls through to the general fault. Matching at the end lets an underlying's name
        // hold dots: "X.Y.spot" names the spot of "X.Y".
        if (name.size() > suffix.size()
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string underlying = name.substr(0, name.size() - suffix.size());
            scan.underlying = find(underlying);
            if (scan.underlying == book.books.size()) {
                fault = "no underlying is named '" + underlying + "'";
                return std::nullopt;
            }
            scan.input = input;
            return scan;
        }
    }
    fault = "must be U.spot, U.drift, U.vol, U.dividend (U an underlying's name), "
            "correlation.U.W, rate, horizon or level";
    return std::nullopt;
}

} // namespace

// Resolves the scan's name to an input, and to underlyings for a book on several, and returns the
// completed copy. A scan that already holds its input comes back unchanged, so resolving twice
// does no harm. A name that does not fit the book throws InputError.
Scan scan_target(const Request &request, Scan scan)
{
    if (scan.input) {
        return scan;
    }
    if (request.several) {
        std::string fault;
        const std::optional<Scan> found = several_target(*request.several, scan.name, fault);
        // The reason in fault is not passed on; the error lists the accepted forms instead.
        if (!found) {
            throw InputError("scan", scan.name,
                             "must name one of U.spot, U.drift, U.vol, U.dividend (U an "
                             "underlying's name), correlation.U.W, rate, horizon, level for a "
                             "book on several underlyings");
        }
        scan.input = found->input;
        scan.underlying = found->underlying;
        scan.other = found->other;
        return scan;
    }
    const std::optional<Input> input = input_named(scan.name);
    const bool one_leg = request.book.legs.size() == 1;
    // Strike and expiry belong to a leg and not to the market, so they are clear targets only when
    // the book has exactly one leg. The two messages differ by just those two names.
    if (!input || (!one_leg && (*input == Input::strike || *input == Input::expiry))) {
        throw InputError("scan", scan.name,
                         one_leg ? "must name one of spot, strike, expiry, drift, vol, dividend, "
                                   "rate, horizon, level"
                                 : "must name one of spot, drift, vol, dividend, rate, horizon, "
                                   "level for a book");
    }
    scan.input = input;
    return scan;
}

// Writes one value into the book in place, replacing what was there, so a later call for the same
// input leaves no trace of an earlier one. It throws invalid_argument for an input that the book
// does not hold.
void set_input(Book &book, Input input, double value)
{
    Market &market = book.market;
    switch (input) {
    case Input::spot:
        market.S_0 = value;
        return;
    case Input::drift:
        market.mu = value;
        return;
    case Input::vol:
        market.sigma = value;
        return;
    case Input::dividend:
        market.d = value;
        return;
    case Input::rate:
        market.r = value;
        return;
    case Input::horizon:
        market.T = value;
        return;
    case Input::strike:
    case Input::expiry:
        // With several legs there is no telling which strike or expiry is meant, and with none
        // front() would be undefined, so both cases throw before the leg is touched.
        if (book.legs.size() != 1) {
            throw std::invalid_argument(std::string("scan ") + input_name(input)
                                        + ": is an input of a one-leg book, not of a book of "
                                        + std::to_string(book.legs.size()) + " legs");
        }
        (input == Input::strike ? book.legs.front().K : book.legs.front().U) = value;
        return;
    // A level is turned into a tail probability by the evaluation, and a correlation needs a pair
    // of underlyings; neither is a field of a single Book.
    case Input::level:
    case Input::correlation:
        break;
    }
    throw std::invalid_argument(std::string("scan ") + input_name(input)
                                + ": is no input of a book's market or option");
}

// Writes a resolved scan's value and returns the index of the underlying whose market changed, or
// 0 where the change is shared; evaluate_figures uses the index to choose the book it reports. For
// a correlation both indices must already be valid, as scan_target leaves them.
std::size_t set_input(MultiBook &book, const Scan &scan, double value)
{
    // A scan without an input is treated as a level, so it ends in the throw below and the
    // optional is not dereferenced while empty.
    switch (scan.input.value_or(Input::level)) {
    case Input::rate:
    case Input::horizon:
        // Rate and horizon are stored once per underlying but are common to the whole book, so
        // each copy is written; changing one alone would leave the markets disagreeing.
        for (Book &one : book.books) {
            set_input(one, *scan.input, value);
        }
        return 0;
    case Input::correlation:
        // Both mirror entries are written to keep the matrix symmetric. The factor was derived
        // from the old matrix, so it is emptied; evaluate_figures takes an empty factor as the
        // sign to compute it again.
        book.correlation[scan.underlying][scan.other] = value;
        book.correlation[scan.other][scan.underlying] = value;
        book.factor.clear();
        return 0;
    case Input::spot:
    case Input::drift:
    case Input::vol:
    case Input::dividend:
        set_input(book.books.at(scan.underlying), *scan.input, value);
        return scan.underlying;
    case Input::strike:
    case Input::expiry:
    case Input::level:
        break;
    }
    throw std::invalid_argument("scan " + scan.name
                                + ": is no input of a book on several underlyings' markets");
}

// The lenient form: a name that is unknown, is the level, or is a strike or expiry of a book
// without exactly one leg leaves the book as it was. The conditions match those under which the
// Input overload would throw.
void set_input(Book &book, const std::string &name, double value)
{
    const std::optional<Input> input = input_named(name);
    if (!input || *input == Input::level
        || ((*input == Input::strike || *input == Input::expiry) && book.legs.size() != 1)) {
        return;
    }
    set_input(book, *input, value);
}

// Unlike the overload for one Book, this one throws when the name cannot be applied, with
// several_target's reason in the message. The returned index is that of the Scan overload.
std::size_t set_input(MultiBook &book, const std::string &name, double value)
{
    std::string fault;
    std::optional<Scan> scan = several_target(book, name, fault);
    // A level is a valid scan target but changes no market, so it is refused here along with names
    // that resolve to nothing.
    if (!scan || scan->input == Input::level) {
        throw std::invalid_argument("scan " + name + ": "
                                    + (scan ? std::string("must be U.spot, U.drift, U.vol, "
                                                          "U.dividend (U an underlying's name), "
                                                          "correlation.U.W, rate, horizon or "
                                                          "level")
                                            : fault));
    }
    scan->name = name;
    return set_input(book, *scan, value);
}

// quasi_monte_carlo or importance_sampling of a book, this process's share of
// the replicates, every part's estimates gathered where there are several.
TailFigures replicated_method_figures(const Request &request, const MultiBook &book, Method method,
                                      double p)
{
    // Integer division cuts the replicates into adjoining ranges: each part's last is the next
    // part's first, so none is lost or done twice. With 10 replicates and 4 parts the cuts would
    // fall at 0, 2, 5, 7 and 10. The multiplication must come before the division, or small counts
    // would round to zero.
    const int first = replicates * request.part / request.parts;
    const int last = replicates * (request.part + 1) / request.parts;
    const std::vector<ReplicateTail> tails =
        method == Method::quasi_monte_carlo
            ? quasi_monte_carlo_tails(book, request.paths, first, last, request.seed,
                                      request.threads, p, request.progress)
            : importance_sampling_tails(book, request.paths, first, last, request.seed,
                                        request.threads, p, request.progress);
    // The tails travel through gather as plain numbers and are rebuilt afterwards, so the figures
    // are formed once from the gathered replicates and not averaged from each part's own figures.
    if (request.gather) {
        return replicated_figures(tails_from_numbers(request.gather(tails_as_numbers(tails))), p);
    }
    return replicated_figures(tails, p);
}

namespace {

// A method's two forms: for one option bought or written once without
// dividends, whose figures are those of the one-option program, and for any
// book on one underlying.
struct TwoForms {
    TailFigures (*option)(const Position &, double);
    TailFigures (*book)(const Book &, double);
};

TailFigures of_form(const TwoForms &forms, const std::optional<Position> &position,
                    const Book &book, double p)
{
    // The caller passes the position from single_option, so its presence alone picks the form;
    // both forms receive the same tail probability p.
    return position ? forms.option(*position, p) : forms.book(book, p);
}

} // namespace

namespace {

// historical and filtered_historical: a note where the request brings no
// history.
TailFigures history_figures_of(const Request &request, const MultiBook &book, Method method,
                               double p)
{
    if (!request.history) {
        TailFigures figures;
        // The note stands in for an error, so a request that mixes methods still gets the figures
        // of those that need no history.
        figures.note = std::string("no figure: ") + method_name(method)
                       + " needs the market's history (--history)";
        return figures;
    }
    return history_method_figures(book, *request.history, method == Method::filtered_historical, p,
                                  request.seed, request.threads);
}

// Whether the request asks for a backtest of `method`: of a historical
// method, with the history's backtest asked for.
bool backtested(const Request &request, Method method)
{
    return request.history && request.history->backtest
           && (method == Method::historical || method == Method::filtered_historical);
}

// The backtest of a historical method at p, where the request asks for one.
std::optional<BacktestResult> backtest_of(const Request &request, const MultiBook &book,
                                          Method method, double p)
{
    if (!backtested(request, method)) {
        return std::nullopt;
    }
    const HistoryInput &input = *request.history;
    // Plain historical is given a default FilterChoice, so a filter set in the request affects
    // filtered_historical alone.
    const FilterChoice none{};
    // The part, the number of parts and gather are handed on, so the backtest can be divided
    // between processes like the simulations.
    return history_backtest(book, input.prices, input.window, p,
                            method == Method::filtered_historical ? input.filter : none,
                            request.seed, input.simulations, request.threads,
                            {request.part, request.parts, request.gather});
}

} // namespace

// Runs one method on a book with one underlying. The sample is the caller's store for monte_carlo:
// empty means not drawn yet, and once filled it is reused whatever the book says. The caller must
// therefore pass a fresh one whenever the market or the legs change, as evaluate_figures does for
// each scan point.
TailFigures method_figures(const Request &request, const Book &book, Method method, double p,
                           std::vector<double> &sample)
{
    // One option once, without dividends: the single position's methods, whose
    // figures are those of the one-option program.
    const std::optional<Position> position = single_option(book);
    switch (method) {
    case Method::exact:
        return of_form({exact_figures, book_exact_figures}, position, book, p);
    case Method::quadrature:
        return of_form({quadrature_figures, book_quadrature_figures}, position, book, p);
    case Method::report:
        // The report's rule takes a Position and has no book form to fall back on, so other books
        // get a note here, where of_form would have switched to the second function.
        if (!position) {
            TailFigures figures;
            figures.note = "no figure: the report's rule is defined for one option bought or "
                           "written once, without dividends, not for this book";
            return figures;
        }
        return report_rule_figures(*position, p, request.panels, request.far);
    case Method::monte_carlo:
        // The draw does not depend on p, so the first level pays for it and later levels read the
        // same values.
        if (sample.empty()) {
            sample =
                position
                    ? monte_carlo_sample(*position, request.paths, request.seed, request.progress)
                    : book_monte_carlo_sample(book, request.paths, request.seed, request.progress);
        }
        return monte_carlo_figures(sample, p);
    case Method::delta_normal:
        return of_form({delta_normal_figures, book_delta_normal_figures}, position, book, p);
    case Method::delta_gamma:
        return of_form({delta_gamma_figures, book_delta_gamma_figures}, position, book, p);
    case Method::quasi_monte_carlo:
    case Method::importance_sampling: {
        // These methods take a MultiBook, so the book is wrapped as the only underlying with the 1
        // by 1 correlation matrix {1}.
        MultiBook one{{book}, {{1.0}}};
        return replicated_method_figures(request, one, method, p);
    }
    case Method::historical:
    case Method::filtered_historical:
        return history_figures_of(request, MultiBook{{book}, {{1.0}}}, method, p);
    }
    return TailFigures{};
}

namespace {

const char *const no_figure = "no finite figure for these inputs";

// A method's figures, or none with a note where it fails: a failure of one
// method (a solver that does not converge, an overflow in a library
// function) leaves the others to give theirs.
template <typename F> TailFigures guarded(const F &method)
{
    TailFigures figures;
    try {
        figures = method();
    } catch (const std::exception &error) {
        // Starting from fresh figures keeps half-filled values from standing beside the failure
        // note.
        figures = TailFigures{};
        figures.note = std::string("no figure: the computation failed (") + error.what() + ")";
    }
    // A note from the method itself is kept, since it says more than the general one. If one of
    // the two figures is finite, the pair passes without a note.
    if (figures.note.empty() && !std::isfinite(figures.quantile) && !std::isfinite(figures.tce)) {
        figures.note = no_figure;
    }
    // The mean loss beyond the quantile is at least the quantile's loss, TCE
    // >= -quantile, for every law; a pair that breaks it by more than the
    // figures' rounding (1e-9 of their size) comes from a fault of the
    // method on these inputs, and neither figure is given.
    const double size = std::max({1.0, std::fabs(figures.quantile), std::fabs(figures.tce)});
    if (std::isfinite(figures.quantile) && std::isfinite(figures.tce)
        && figures.tce < -figures.quantile - 1e-9 * size) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "no figure: the method gave a TCE of %.9g below minus its quantile %.9g, "
                      "which no tail can give: a fault of the method for these inputs",
                      figures.tce, figures.quantile);
        // The message is formatted before this reset because it quotes the two figures that the
        // reset wipes.
        figures = TailFigures{};
        figures.note = text;
    }
    return figures;
}

} // namespace

// Collects what the sink form delivers. The sink is shown the same Result object again and again
// with new contents, so push_back's copy is what keeps each one.
std::vector<Result> evaluate(const Request &request)
{
    std::vector<Result> results;
    evaluate(request, [&](const Result &result) { results.push_back(result); });
    return results;
}

namespace {

// A book on several underlyings: one simulated sample, whose worst values
// serve every level.
void evaluate_several(const Request &request, const MultiBook &book, Result &result,
                      const std::vector<double> &levels, const std::function<void(Result &)> &sink)
{
    // The worst scenarios, (V_i, i), and their values alone.
    std::optional<std::vector<std::pair<double, std::int64_t>>> worst;
    std::vector<double> worst_values;
    for (const double level : levels) {
        const double p = tail_probability(level);
        result.level = level;
        for (const Method method : request.methods) {
            result.method = method;
            // The result is reused, so shares left by the previous method must go before the next
            // one runs; a method that finds none would otherwise appear to have them.
            result.shares.reset();
            result.figures = guarded([&] {
                switch (method) {
                case Method::delta_normal: {
                    TailFigures figures = multi_book_delta_normal_figures(book, p);
                    // The shares divide the TCE between the legs, so they are sought only when
                    // there is a finite TCE to divide.
                    if (std::isfinite(figures.tce)) {
                        result.shares = shares_in_written_order(
                            request, LegShares{multi_book_delta_normal_shares(book, p), {}});
                    }
                    return figures;
                }
                case Method::delta_gamma:
                    return multi_book_delta_gamma_figures(book, p);
                case Method::quasi_monte_carlo: {
                    // One process: the shares from the figures' own pass.
                    if (request.simulated_shares && request.parts == 1 && !request.gather) {
                        QuasiLegs legs;
                        // The call fills legs as it computes the tails, so it must come before
                        // quasi_monte_carlo_shares reads them.
                        TailFigures figures = replicated_figures(
                            quasi_monte_carlo_tails(book, request.paths, request.seed,
                                                    request.threads, p, legs, request.progress),
                            p);
                        if (std::isfinite(figures.tce)) {
                            const std::optional<LegShares> found =
                                quasi_monte_carlo_shares(book, request.paths, p, legs);
                            if (found) {
                                result.shares = shares_in_written_order(request, *found);
                            }
                        }
                        return figures;
                    }
                    TailFigures figures = replicated_method_figures(request, book, method, p);
                    // The figures have to be gathered by all parts, but the shares are worked out
                    // by part 0 alone, from the book, seed and number of paths and not from the
                    // gathered tails.
                    if (request.simulated_shares && request.part == 0
                        && std::isfinite(figures.tce)) {
                        const std::optional<LegShares> found = multi_book_quasi_monte_carlo_shares(
                            book, request.paths, request.seed, request.threads, p,
                            request.progress);
                        if (found) {
                            result.shares = shares_in_written_order(request, *found);
                        }
                    }
                    return figures;
                }
                case Method::importance_sampling: {
                    // One process: the shares from the figures' own pass.
                    if (request.simulated_shares && request.parts == 1 && !request.gather) {
                        ImportanceLegs legs;
                        TailFigures figures = replicated_figures(
                            importance_sampling_tails(book, request.paths, request.seed,
                                                      request.threads, p, legs, request.progress),
                            p);
                        if (std::isfinite(figures.tce)) {
                            // The shares are taken at the quantile just computed over all
                            // replicates, so they describe the same tail as the figures beside
                            // them.
                            const std::optional<LegShares> found = importance_sampling_shares(
                                book, request.seed, legs, request.paths, p, figures.quantile);
                            if (found) {
                                result.shares = shares_in_written_order(request, *found);
                            }
                        }
                        return figures;
                    }
                    TailFigures figures = replicated_method_figures(request, book, method, p);
                    // Only the process that writes (part 0) simulates the
                    // shares, over every replicate.
                    if (request.simulated_shares && request.part == 0
                        && std::isfinite(figures.tce)) {
                        ImportanceLegs legs;
                        // Run for what it leaves in legs; the returned tails are dropped, since
                        // the figures above already come from the gathered replicates.
                        importance_sampling_tails(book, request.paths, request.seed,
                                                  request.threads, p, legs, request.progress);
                        const std::optional<LegShares> found = importance_sampling_shares(
                            book, request.seed, legs, request.paths, p, figures.quantile);
                        if (found) {
                            result.shares = shares_in_written_order(request, *found);
                        }
                    }
                    return figures;
                }
                case Method::historical:
                case Method::filtered_historical:
                    return history_figures_of(request, book, method, p);
                // Leaves the switch for the shared sample code below, while the other cases return
                // their figures from inside it.
                case Method::monte_carlo:
                    break;
                default: {
                    TailFigures figures;
                    figures.note = "no figure: a book on several underlyings has no closed form; "
                                   "it is simulated (monte_carlo, quasi_monte_carlo, "
                                   "importance_sampling) or approximated (delta_normal, "
                                   "delta_gamma)";
                    return figures;
                }
                }
                // The first monte_carlo pass simulates and later levels reuse the result. The
                // number kept is the largest that a level needs: if one level needed 50 worst
                // scenarios and another 10, 50 would be kept and would serve both.
                if (!worst) {
                    std::size_t kept = 0;
                    for (const double each : levels) {
                        kept =
                            std::max(kept, monte_carlo_kept(request.paths, tail_probability(each)));
                    }
                    // This part's range of scenario numbers: 1000 paths in 3 parts give 0 to 333,
                    // 333 to 666 and 666 to 1000, each end being the start of the next. Scenarios
                    // keep their number in the whole run, so a gathered index still says which
                    // draw it was.
                    const std::int64_t first = request.paths * request.part / request.parts;
                    const std::int64_t last = request.paths * (request.part + 1) / request.parts;
                    worst = multi_book_worst_scenarios(book, first, last, request.seed,
                                                       request.threads, kept, request.progress);
                    if (request.gather) {
                        // Each part's pairs as numbers, the index exact (below 2^53).
                        std::vector<double> numbers;
                        for (const auto &[v, i] : *worst) {
                            numbers.push_back(v);
                            numbers.push_back(static_cast<double>(i));
                        }
                        const std::vector<double> all = request.gather(numbers);
                        std::vector<std::pair<double, std::int64_t>> pairs;
                        // Values and indices alternate, so the loop moves by two; testing j + 1
                        // keeps the read of the index inside the vector, even if it is empty.
                        for (std::size_t j = 0; j + 1 < all.size(); j += 2) {
                            pairs.emplace_back(all[j], static_cast<std::int64_t>(all[j + 1]));
                        }
                        // Each part kept its own worst scenarios, so together there can be more
                        // than needed; merging cuts them back to the worst of the whole run.
                        worst = merge_worst_scenarios({pairs}, kept);
                    }
                    for (const auto &[v, i] : *worst) {
                        worst_values.push_back(v);
                    }
                }
                if (request.simulated_shares && request.part == 0) {
                    // The indices in worst let the shares be found from the scenarios that made
                    // the tail, without keeping the values of every path.
                    const std::optional<LegShares> found =
                        multi_book_shares_from_worst(book, request.paths, request.seed, p, *worst);
                    if (found) {
                        result.shares = shares_in_written_order(request, *found);
                    }
                }
                // Takes the full number of paths and not the number kept, because the tail
                // probability is a fraction of the whole run.
                return monte_carlo_tail_figures(worst_values, request.paths, p);
            });
            // Assigned on each pass, so a method without a backtest clears the one left by the
            // method before it.
            result.backtest = backtest_of(request, book, method, p);
            sink(result);
        }
    }
}

} // namespace

namespace {

// The request's scan with its input found: the request's own where it holds
// the input already (its points not copied), else `found`, its copy with the
// input found (scan_target).
const Scan &targeted_scan(const Request &request, std::optional<Scan> &found)
{
    // The caller owns found because the returned reference may point into it; it has to live as
    // long as the scan is used. The request must hold a scan.
    if (request.scan->input) {
        return *request.scan;
    }
    found = scan_target(request, *request.scan);
    return *found;
}

// Each result handed to `sink` with its figures, which may add to it.
void evaluate_figures(const Request &request, const std::function<void(Result &)> &sink)
{
    if (request.several) {
        const std::size_t n = request.several->books.size();
        for (const Method method : request.methods) {
            // All methods are checked before the first figure is computed, so a book too large for
            // one of them throws before the sink has received anything.
            if (n > max_underlyings(method)) {
                throw std::invalid_argument(std::string(method_name(method)) + " takes at most "
                                            + std::to_string(max_underlyings(method))
                                            + " underlyings; this book has " + std::to_string(n));
            }
        }
        const MultiBook &book = *request.several;
        Result result{0,
                      Method::exact,
                      std::nullopt,
                      book.books.front(),
                      TailFigures{},
                      std::nullopt,
                      std::nullopt,
                      std::nullopt};
        if (!request.scan) {
            evaluate_several(request, book, result, request.levels, sink);
            return;
        }
        std::optional<Scan> found;
        const Scan &scan = targeted_scan(request, found);
        for (const double point : scan.values) {
            result.point = point;
            // In a level scan the point itself is the level and replaces the request's levels; the
            // book stays as it is.
            if (scan.input == Input::level) {
                evaluate_several(request, book, result, {point}, sink);
                continue;
            }
            // When the scan is not held, the point is recorded in the result but not written into
            // the book, so the figures are those of the unchanged book.
            if (!scan.held) {
                evaluate_several(request, book, result, request.levels, sink);
                continue;
            }
            // Each point starts from a copy of the request's book, so one point's value and factor
            // do not carry into the next.
            MultiBook at_point = book;
            const std::size_t u = set_input(at_point, scan, point);
            // The factor is empty after a correlation was set, or when the book came without one.
            // For other inputs the copied factor still fits the matrix and is not computed again.
            if (at_point.factor.empty()) {
                at_point.factor = correlation_cholesky(at_point.correlation, n);
            }
            result.book = at_point.books[u];
            evaluate_several(request, at_point, result, request.levels, sink);
        }
        return;
    }
    // The exact figures are wanted either as a reference beside each result or as a method in
    // their own right. They are computed once per level and serve both uses.
    bool needs_exact = request.with_exact;
    for (const Method method : request.methods) {
        needs_exact = needs_exact || method == Method::exact;
    }
    // Without a scan the loop below still has to run once; the 0 is a placeholder that is not
    // written to the book or to result.point.
    const std::vector<double> unscanned{0};
    std::optional<Scan> found;
    const Scan *const scan = request.scan ? &targeted_scan(request, found) : nullptr;
    const std::vector<double> &points = scan ? scan->values : unscanned;
    const bool level_scan = scan && scan->input == Input::level;
    // The tail probability of each level, once.
    std::vector<double> probabilities;
    for (const double level : request.levels) {
        probabilities.push_back(tail_probability(level));
    }
    Result result{0,
                  Method::exact,
                  std::nullopt,
                  request.book,
                  TailFigures{},
                  std::nullopt,
                  std::nullopt,
                  std::nullopt};
    // Levels and probabilities are read by the same index, so a level scan replaces both together
    // with a single entry.
    std::vector<double> levels = request.levels;
    for (const double point : points) {
        // A reference, so that set_input changes the very book the sink receives with the result.
        // No reset is needed between points because each writes the same field again.
        Book &book = result.book;
        if (scan) {
            result.point = point;
            if (level_scan) {
                levels.assign(1, point);
                probabilities.assign(1, tail_probability(point));
            } else if (scan->held) {
                set_input(book, *scan->input, point);
            }
        }
        // Declared inside the loop so that it is empty at each point: the book may just have
        // changed, and method_figures would reuse whatever it found here.
        std::vector<double> sample;
        // monte_carlo's values in draw order, where its shares are asked
        // for: drawn once for the point, sorted for its figures, and read
        // again for each level's shares.
        std::vector<double> values;
        // With a single leg there is nothing to divide, so the draws are not kept for it. More
        // than one leg also means that single_option finds no position, so the book sampler used
        // below is the right one.
        const bool simulated_shares =
            request.simulated_shares && request.part == 0 && book.legs.size() > 1
            && std::find(request.methods.begin(), request.methods.end(), Method::monte_carlo)
                   != request.methods.end();
        for (std::size_t l = 0; l < levels.size(); ++l) {
            const double p = probabilities[l];
            std::optional<TailFigures> exact;
            if (needs_exact) {
                exact = guarded(
                    [&] { return method_figures(request, book, Method::exact, p, sample); });
            }
            result.level = levels[l];
            result.exact = request.with_exact ? exact : std::nullopt;
            for (const Method method : request.methods) {
                result.method = method;
                result.shares.reset();
                // Reading *exact without a test is sound: if Method::exact is in the list,
                // needs_exact is true and the figures were filled above, already passed through
                // guarded.
                result.figures = method == Method::exact ? *exact : guarded([&] {
                    // Filling the sample here makes method_figures skip its own draw, so figures
                    // and shares rest on the same paths. The sorted copy is separate because
                    // sorting loses the link between a value and its draw, which the shares need.
                    if (method == Method::monte_carlo && simulated_shares && sample.empty()) {
                        values = book_monte_carlo_values(book, request.paths, request.seed,
                                                         request.progress);
                        sample = values;
                        std::sort(sample.begin(), sample.end());
                    }
                    return method_figures(request, book, method, p, sample);
                });
                // The values are empty unless simulated shares were asked for, and they stay from
                // one level to the next, so each level's shares come from the one draw.
                if (method == Method::monte_carlo && std::isfinite(result.figures.tce)
                    && !values.empty()) {
                    result.shares = tce_shares(request, result, values);
                }
                // The book as a book on one underlying, copied only for a backtest.
                result.backtest = backtested(request, method)
                                      ? backtest_of(request, MultiBook{{book}, {{1.0}}}, method, p)
                                      : std::nullopt;
                sink(result);
            }
        }
    }
}

} // namespace

void evaluate(const Request &request, const std::function<void(const Result &)> &sink)
{
    evaluate_figures(request, [&](Result &result) {
        // Shares may have been stored before guarded rejected the method's figures, so they are
        // dropped here unless the final TCE is finite. Where it is finite and the method stored
        // none, tce_shares is asked for them, for books on one underlying or several alike.
        if (!std::isfinite(result.figures.tce)) {
            result.shares.reset();
        } else if (!result.shares) {
            result.shares = tce_shares(request, result);
        }
        sink(result);
    });
}

} // namespace risk
