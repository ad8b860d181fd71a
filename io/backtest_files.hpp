// The backtest's series as files: CSV for a script and SVG for a person.
//
// CSV: a header `date,pnl,quantile,es,exception` and one row a forecast
// day, the numbers in their shortest exact decimals (decimal_text.hpp),
// exception 1 or 0.
// SVG: the daily P&L as a line against −VaR (the quantile q) and −ES, each
// exception a red dot, dates along the bottom (the first, the last and
// some between), the P&L's scale on the left; a self-contained picture of
// fixed size (900 × 420).
#pragma once

#include "history_methods.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace risk {

// dates[t]: the date of forecast day t (result.pnl[t]).
void write_backtest_csv(std::ostream &out, const std::vector<std::string> &dates,
                        const BacktestResult &result);
std::string backtest_svg(const std::vector<std::string> &dates, const BacktestResult &result,
                         const std::string &title);

} // namespace risk
