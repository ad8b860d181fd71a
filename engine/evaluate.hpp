// The engine's one entry point: a request (a book, the levels, the methods
// and their settings, an input scanned over a range) in, every figure out.
// The command line, and any other front end, only reads a request, calls
// evaluate and writes the results.
#pragma once

#include "book.hpp"
#include "history_methods.hpp"
#include "multi_book.hpp"
#include "option_model.hpp"
#include "tail_methods.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace risk {

enum class Method {
    exact,
    quadrature,
    report,
    monte_carlo,
    delta_normal,
    delta_gamma,
    quasi_monte_carlo,
    importance_sampling,
    historical,
    filtered_historical
};

// Every method, in the order above, and each one's name.
constexpr Method all_methods[] = {Method::exact,
                                  Method::quadrature,
                                  Method::report,
                                  Method::monte_carlo,
                                  Method::delta_normal,
                                  Method::delta_gamma,
                                  Method::quasi_monte_carlo,
                                  Method::importance_sampling};
const char *method_name(Method method);
// The method of that name, of every method and the history's; none where
// the name is none of theirs.
std::optional<Method> method_named(const std::string &name);
// The methods on the market's own history (history_methods.hpp), which
// need a history and are not among all_methods.
constexpr Method history_methods[] = {Method::historical, Method::filtered_historical};

// The inputs a scan runs over: of the market (of one underlying's, for a
// book on several), of a one-leg book's option (strike, expiry), the tail
// level, or the correlation of two underlyings.
enum class Input { spot, strike, expiry, drift, vol, dividend, rate, horizon, level, correlation };
const char *input_name(Input input);
// The input a scan of a book on one underlying names (every one but the
// correlation); none where the name is none of theirs.
std::optional<Input> input_named(const std::string &name);

// One input run over `points` equally spaced values from `from` to `to`
// (just `from` when points is 1).
struct Scan {
    // The input as the front end names it: spot, strike, expiry, drift, vol,
    // dividend, rate, horizon or level; of a book on several underlyings
    // U.spot, U.drift, U.vol, U.dividend (U an underlying's name),
    // correlation.U.W, rate, horizon or level. The label the output shows.
    std::string name;
    double from = 0;
    double to = 0;
    std::int64_t points = 1;
    std::vector<double> values; // the points, formed once when the scan is read
    // What `name` names in the request's book (scan_target): the input, and
    // for a book on several underlyings the underlying whose input it is
    // (the first of a correlation's pair; 0 for rate, horizon and level) and
    // the correlation's other one.
    std::optional<Input> input;
    std::size_t underlying = 0;
    std::size_t other = 0;
    // Whether the book holds the input: a group of a book's legs
    // (book_breakdown.hpp) may hold no position on the underlying scanned,
    // or just one underlying where a correlation is scanned; its figures are
    // then the same at every point.
    bool held = true;
};

// The points of a scan: the ends exactly `from` and `to`, and each interior
// point from + (to - from) i / (n - 1) formed in decimal from the decimals
// that the ends read as, so that where it is a decimal it is the double
// nearest to it (0.3 from 0.1 to 0.4 in 4 points, not 0.30000000000000004);
// where it is not (a third of 0.1), the same quotient in long double.
std::vector<double> scan_points(const Scan &scan);

// The most underlyings a book may have for each method, so that a run
// takes seconds, not minutes (measured here, on a shared machine):
// delta_normal 4,000 (a^T C a in n^2, after the factor of the correlation
// in n^3 / 3 where the book is read: 1.6 s at 2,000 underlyings, 26 s at
// 4,000, most of it reading the correlation), delta_gamma 2,000 (the factor,
// M = F^T diag(c) F and its eigenvalues, about 2 n^3 in all: 15 s at
// 2,000), the simulations 200 (n^2 a scenario for x = L z: 10 s at 100
// underlyings, 1e6 scenarios, 4 threads; over 100 s at 500). exact,
// quadrature and report say that they serve one underlying alone, without
// work: no limit.
std::size_t max_underlyings(Method method);
// The most of all: a book with more is refused before it is factored.
constexpr std::size_t most_underlyings = 4000;

// At most this many Monte Carlo paths: the sample is held in memory, 8 bytes
// a path, 2 GiB at this limit.
constexpr std::int64_t max_paths = std::int64_t{1} << 28;

// Where a leg stands in the book as written: its number there (legs[number])
// and the underlying it is on (its place in MultiBook::books; 0 for a book
// on one underlying). In a book on several underlyings the k-th leg written
// on an underlying is the k-th leg of that underlying's book.
struct LegPlace {
    std::size_t number = 0;
    std::size_t underlying = 0;
};

struct Request {
    Book book = default_book();
    std::vector<double> levels{defaults::level};
    std::vector<Method> methods{Method::exact, Method::quadrature, Method::report,
                                Method::delta_normal, Method::delta_gamma};
    std::int32_t panels = defaults::panels; // report: trapezoid panels
    double far = defaults::far;             // report: deviations out in the tail
    std::int64_t paths = defaults::paths;   // the simulations
    std::uint64_t seed = defaults::seed;    // the simulations
    std::optional<Scan> scan;
    // Also compute exact beside every method, for the differences a table shows.
    bool with_exact = false;
    // A book on several underlyings, in place of `book`, which then holds
    // its first underlying's: the simulations and the delta approximations
    // serve it, on `threads` threads (0: all), and the other methods say so
    // in their rows.
    std::optional<MultiBook> several;
    unsigned threads = defaults::threads;
    // Where several processes share a simulation: this one's part of `parts`
    // equal shares of the scenarios (of the replicates, for the replicated
    // methods), and how each part's numbers reach the process that writes:
    // every part's, in the order of the parts.
    int part = 0;
    int parts = 1;
    std::function<std::vector<double>(const std::vector<double> &)> gather;
    // Told how far each simulation has come (tail_methods.hpp); to cancel
    // the run it throws a type not derived from std::exception, which the
    // methods' guard does not take for a method's failure.
    Progress progress;
    // The book's legs in the order written, where it is not that of `book`'s
    // legs (or of several's books' legs in turn), numbered from 0: a book on
    // several underlyings as its file lists them, or a group of legs.
    std::vector<LegPlace> legs;
    // Also each leg's share of monte_carlo's TCE, from the scenarios drawn
    // again, for a book of two legs or more (exact's come with its figures).
    bool simulated_shares = false;
    // The market's history, for historical and filtered_historical.
    std::optional<HistoryInput> history;

    // The written put of the report (defaults.hpp).
    static Book default_book();
};

// Each leg's share of a result's TCE, in the book's written order (the
// Euler allocation, adding up to the TCE): exact's, quadrature's with each
// share's stated error bound, delta_normal's and delta_gamma's under their
// approximate laws, or a simulation's with each share's standard error;
// each share's leg by its number in the written book, its id and its group.
struct TceShares {
    std::vector<double> share;
    std::vector<double> standard_error; // a simulation's; empty for the others
    std::vector<double> error_bound;    // quadrature's stated bound; empty for the others
    std::vector<std::size_t> numbers;
    std::vector<std::string> ids, groups;
};

// What names a leg in the output: its id, or else its number (legs[2]).
std::string leg_key(const TceShares &shares, std::size_t i);

struct Result {
    double level;
    Method method;
    std::optional<double> point; // the scanned input's value
    Book book;                   // with the scanned input at its point
    TailFigures figures;
    std::optional<TailFigures> exact; // where with_exact asks for it
    std::optional<TceShares> shares;  // where the method gives them
    // The history's backtest of this level and method, where it asks for one.
    std::optional<BacktestResult> backtest;
};

// Every figure of the request: for each scan point, each level and each
// method, in that order. The Monte Carlo sample is drawn once per scan
// point. A method that fails or has no finite figure gives a note in its
// result instead; the others still give theirs.
std::vector<Result> evaluate(const Request &request);

// The same, each result handed to `sink` as soon as it is computed and not
// held: a scan of any length runs in the memory of one point. A method asked
// of a book with more underlyings than it takes (max_underlyings) throws
// std::invalid_argument before any work. A scan of a book on several
// underlyings sets the input at each point (set_input) and runs every
// method on that book, the simulations with the same seed, and so the same
// draws, at every point: the points' differences are those of the book, not
// of the samples. Each point's result holds the book of the underlying
// scanned, at that point.
void evaluate(const Request &request, const std::function<void(const Result &)> &sink);

// The figures of one method for one book at tail probability p (the sample
// is drawn when it is empty and Monte Carlo asks for it).
TailFigures method_figures(const Request &request, const Book &book, Method method, double p,
                           std::vector<double> &sample);

// The scan with its input found from its name (where it holds none yet)
// in the request's book; throws InputError (input_error.hpp) naming the
// inputs allowed where the name is none of them: strike and expiry only of
// a one-leg book, the names of a book on several underlyings only of one.
Scan scan_target(const Request &request, Scan scan);

// The book with `input` (a market input, or a one-leg book's strike or
// expiry; not the level or a correlation) set to `value`.
void set_input(Book &book, Input input, double value);
// A book on several underlyings with the scan's input set to `value`: in
// the market of scan.underlying, rate and horizon in every one, a
// correlation both entries and the factor cleared. Returns the underlying
// whose market holds the input (the first for the shared ones).
std::size_t set_input(MultiBook &book, const Scan &scan, double value);

// The same by the input's name (a market input, or a one-leg book's strike
// or expiry); a name that is none of these leaves the book as it is.
void set_input(Book &book, const std::string &name, double value);

// A book on several underlyings with the input `name` set to `value`:
// "U.spot", "U.drift", "U.vol" or "U.dividend" (U an underlying's name) in
// U's market, "rate" or "horizon" in every one, "correlation.U.W" the
// correlation of U and W, both entries, the factor cleared. Returns the
// underlying whose market holds the input (the first for the shared ones
// and a correlation); throws std::invalid_argument naming what is allowed
// where `name` is none of these.
std::size_t set_input(MultiBook &book, const std::string &name, double value);

// The position of a book that is one option bought or written once, with no
// dividend: the figures of option_model.hpp and tail_methods.hpp serve it.
std::optional<Position> single_option(const Book &book);
Book book_of(const Position &position);
// The book's first leg (a put where it has none) as one option on the
// book's market, written where its quantity is negative, whatever its
// quantity and the market's dividend: the option that a one-leg book
// written from the flags names.
Position position_of(const Book &book);

} // namespace risk
