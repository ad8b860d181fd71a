// The checks that make a request valid, the same for every front end: each
// throws InputError (input_error.hpp) at the first fault, naming the field
// (the command's flag, or the book file's place), the value and what is
// allowed. check_request runs them all; a front end that reads its inputs
// one by one may call each check as it reads, with the text the user gave
// for the value, so that the message quotes it.
#pragma once

#include "book.hpp"
#include "evaluate.hpp"
#include "input_error.hpp"
#include "option_model.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace risk {

// The most points a scan may have.
constexpr std::int64_t max_scan_points = 10000000;
// The most threads a simulation may be given.
constexpr unsigned max_threads = 1024;

// Every check below, in the order of the request's fields: the book (each
// underlying's), the levels, the methods, the settings, the scan and far.
void check_request(const Request &request);

// An underlying's inputs and the book's rate and horizon: spot and vol
// above 0, the horizon above 0, drift, dividend and rate finite; the
// market's faults at `underlying` (underlyings[0].), rate and horizon.
void check_market(const Market &market, const std::string &underlying);
// A leg at `place` (legs[2].), against the horizon T: a finite quantity
// other than 0; an option's strike above 0 and its expiry at or after T.
void check_leg(const Leg &leg, const std::string &place, double T);
// A leg's id for a message about one of its fields: ` (leg "put-100")`, or
// nothing where it has none.
std::string of_leg(const std::string &id);
// Every book passes these, also at each point of a scan. `underlying` is
// the book's place in the list of underlyings, which its market's faults
// name.
void check_book(const Book &book, std::size_t underlying = 0);

// One option: spot, strike, vol and expiry above 0, the horizon above 0 and
// at most the expiry; `given(name, value)` is the text that a fault quotes
// (the value's shortest decimal where it is empty), and the input being
// scanned is left to its points' checks (a scanned horizon or expiry also
// the horizon's order).
void check_option(const Position &position,
                  const std::function<std::string(const char *, double)> &given = {},
                  std::optional<Input> scanned = std::nullopt);

// 0 < level < 1, with the tail probability 1 - level a double in (0, 1): a
// level within 5.5e-17 of 0 has 1 - level round to 1, where the quantile
// is infinite, and a text within 5.6e-17 of 1 reads as 1. `text` is the
// value as given (its shortest decimal where empty).
void check_level(double level, const std::string &field = "level", const std::string &text = "");

// Each method's limit on the underlyings of a book on several
// (max_underlyings), before any work; `asked` is the list as given (the
// methods' names where empty).
void check_methods(const Request &request, const std::string &asked = "");

// The report's far end out in the tail beyond every level's tail point:
// far > max(0, -Phi^{-1}(1 - level)).
void check_far(const Request &request, const std::string &text = "");

// One point of the request's scan, `text` the scan as given: a level as
// every level; any other input by the checks of the book (of every
// underlying's, and the correlation's factor) with the input at the point.
void check_scan_point(const Request &request, const Scan &scan, double point,
                      const std::string &text);

// The scan: its input one of the book's (scan_target), 1 to max_scan_points
// points, and every point valid.
void check_scan(const Request &request, const std::string &text = "");

// The methods on the market's history: they need one (`asked` the methods
// as given, their names where empty); with one, a horizon of a whole number
// h >= 1 of trading days of 252 a year, a window of at most the history's
// scenarios, EWMA's lambda in (0, 1), and a backtest only of those methods,
// at a one-day horizon, with a window below the history's daily returns.
void check_history(const Request &request, const std::string &asked = "");

// The book's horizon in the trading days of the historical methods' scenarios,
// h = 252 T (T of the first underlying's book where there are several): a
// whole number >= 1 to within 1e-9 h, such as 10 for 10/252; InputError
// "horizon" quoting T otherwise.
std::size_t history_days(const Request &request);

} // namespace risk
