// The backtest's series as files: CSV for a script and SVG for a person.
//
// CSV: a header `date,pnl,quantile,es,exception` and one row a forecast
// day, the numbers in their shortest exact decimals (decimal_text.hpp),
// exception 1 or 0; several backtests in one table with `level,method,`
// before each row, the backtests one after the other.
// SVG: the daily P&L as a line against −VaR (the quantile q) and −ES, each
// exception a red dot, dates along the bottom (the first, the last and
// some between), the P&L's scale on the left; a self-contained picture of
// fixed size (900 × 420).
// JSON: the statistics as one object,
//   {"days", "exceptions", "kupiec": {"statistic", "p_value"},
//    "binomial_p_value",
//    "christoffersen": {"independence": {"statistic", "p_value"},
//                       "conditional_coverage": {"statistic", "p_value"}},
//    "traffic_light": {"exceptions", "zone", "plus_factor"},
//    "es_test": {"z2", "p_value"}}.
#pragma once

#include "evaluate.hpp"
#include "history_methods.hpp"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace risk {

// dates[t]: the date of forecast day t (result.pnl[t]).
void write_backtest_csv(std::ostream &out, const std::vector<std::string> &dates,
                        const BacktestResult &result);
// A backtest of a level and a method, and its days' dates.
struct LabelledBacktest {
    double level;
    std::string method;
    std::vector<std::string> dates;
    const BacktestResult *result;
};
void write_backtests_csv(std::ostream &out, const std::vector<LabelledBacktest> &backtests);
// The backtests of the results, in their order (a result without one left
// out): each one's level, its method's name and the dates of its forecast
// days, the history's dates[first_day + 1] to the last. They point into
// `results`, which must outlive them.
std::vector<LabelledBacktest> labelled_backtests(const Request &request,
                                                 const std::vector<Result> &results);
// The picture's title: "METHOD, level LEVEL, window W", the level by its
// shortest decimal, W the request's window of scenarios.
std::string backtest_title(const Request &request, const LabelledBacktest &backtest);
nlohmann::json backtest_json(const BacktestResult &result);
std::string backtest_svg(const std::vector<std::string> &dates, const BacktestResult &result,
                         const std::string &title);

} // namespace risk
