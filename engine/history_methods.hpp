// Risk from the market's own history: the methods historical and
// filtered_historical, their backtests, and the underlyings fitted from the
// history. The numbers come from history/ (returns, filters, the empirical
// tail, the tests' statistics); the book's values from scenario_values.hpp.
//
// historical: scenario j is each underlying's h-day log return r_j =
// ln(P_j / P_{j-h}), for every day j >= h (overlapping), or the last W.
// filtered_historical: each underlying's daily log returns filtered to
// tomorrow's volatility by EWMA or GARCH(1,1) (volatility_filter.hpp), and
// the h-day scenarios the sums of h consecutive filtered returns, the last
// W. V_j is the book revalued at e^{r_j} times each spot; the figures are
// the empirical law's (empirical_tail.hpp): the quantile V_(ceil(p N)), the
// ES with its atoms, the quantile's order-statistics interval, the ES's
// bootstrap interval and each leg's share.
//
// Backtest (one-day horizon): for each day j from W + 1 on, the forecast
// of the W one-day scenarios before j, the realised P&L V(r_j), the book
// as it is today revalued under day j's own return. historical: the
// scenarios are the days' returns themselves, V computed once a day and the
// window's order statistics moved a day at a time (rolling_tail).
// filtered_historical: day j's scenarios are the standardised residuals
// z_i of the W days before it at day j's forecast volatility, mu + z_i
// sigma_j, with the filter run over the returns before day j alone, so that
// no forecast sees the day it forecasts or any after it: EWMA started at
// the second moment of those returns; GARCH's mu, omega, alpha and beta
// fitted on the returns before day W + 1 + kN, the last such day at or before
// j (refit k, every N = refit days, each fit started from the one before),
// and its recursion run from the sample variance of the returns before j.
// Each filter is carried from day to day (CarriedPath, volatility_filter.hpp:
// the start's sum run on, the new start stepped until it meets the day
// before's path, some 200 to 500 steps), the bits of a run afresh each day.
// Day j's forecast is a function of the prices up to day j - 1 and of W, N
// alone: changing later prices leaves its bits. Days are split over
// threads in runs of 64, each run on its own, and over processes
// (DaysShare, equal runs of days), so the bits do not depend on the
// split; each process fits the refits up to its own last day, each
// underlying's one after the other, the underlyings over the threads.
// The statistics are backtest.hpp's; the traffic light counts the
// exceptions of the last 250 days (the framework's zones belong to level
// 0.99). Z2's simulation draws day t's P&L uniformly from its window, the
// value at floor(u W): in the window's order for historical, ascending for
// filtered_historical (the same law; a filtered window keeps only its
// values below the quantile, all that Z2 reads). filtered_historical
// values its windows in double arithmetic (scenario_values_double).
//
// Speed (bench/history_bench.cpp, one thread, a 20-leg book, 2,500 days,
// W = 500, 1,000 simulations of Z2): historical some 45 ms, linear in the
// days; filtered_historical with GARCH refitted every 20 days some 0.6 s,
// EWMA 0.5 s (1.25e6 revaluations, linear in days, W and legs, beside the
// refits' (D / N) (D + W) steps times the fit's iterations and each day's
// W residuals), refitted every day some 2.7 s. docs/history.md has the
// table.
//
// Draws: Philox4x32-10 (philox.hpp) under the key (seed), a uniform
// (k + 1/2) 2^-53 from the top 53 bits of the first two words at the
// counter (index, stream): the bootstrap's resample b is stream b, Z2's
// simulation m stream 2^32 + m.
#pragma once

#include "backtest.hpp"
#include "empirical_tail.hpp"
#include "multi_book.hpp"
#include "tail_methods.hpp"
#include "uniform.hpp"
#include "volatility_filter.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace risk {

CounterUniform philox_uniform(std::uint64_t seed);

enum class FilterKind { none, ewma, garch };
// The days between a backtest's GARCH refits unless asked otherwise.
constexpr std::size_t default_refit = 20;
struct FilterChoice {
    FilterKind kind = FilterKind::none;
    double lambda = 0.94; // EWMA's
    // A backtest's GARCH refitted every `refit` forecast days (at least 1).
    std::size_t refit = default_refit;
};

// What a request brings for the historical methods: the days and each
// underlying's prices on them (prices[u], the book's underlyings in its
// order), the window (0: every scenario), filtered_historical's filter, a
// backtest asked for, and the resamples and simulations of the intervals.
struct HistoryInput {
    std::vector<std::string> dates;
    std::vector<std::vector<double>> prices;
    std::size_t window = 0;
    FilterChoice filter{FilterKind::ewma, 0.94};
    bool backtest = false;
    std::size_t resamples = 1000;
    std::size_t simulations = 1000;
};

// The h-day scenarios of each underlying from its prices (prices[u][t],
// every underlying on the same days), the last `window` (0: all).
// std::invalid_argument where the prices give fewer than one scenario.
std::vector<std::vector<double>> history_scenarios(const std::vector<std::vector<double>> &prices,
                                                   std::size_t h, const FilterChoice &filter,
                                                   std::size_t window = 0);

struct HistoryFigures {
    std::size_t scenarios = 0;
    EmpiricalTail tail;
    EstimateInterval quantile_interval{0, 0};
    EstimateInterval es_interval{0, 0};
    std::vector<double> shares; // each leg's, the legs in the book's order
};
HistoryFigures history_figures(const MultiBook &book,
                               const std::vector<std::vector<double>> &scenarios, double p,
                               std::uint64_t seed, std::size_t resamples = 1000,
                               unsigned threads = 1);

// The figures as the engine's other methods give theirs: the quantile and
// ES (as the TCE), the quantile's interval where both its ends lie in the
// sample, the ES's bootstrap standard error as its error, each leg's share.
TailFigures tail_figures_of(const HistoryFigures &figures);

// historical (filtered false) or filtered_historical at p: the scenarios
// of the book's horizon in trading days (horizon_days), the figures, as
// TailFigures.
TailFigures history_method_figures(const MultiBook &book, const HistoryInput &input, bool filtered,
                                   double p, std::uint64_t seed, unsigned threads);

struct BacktestResult {
    std::size_t first_day = 0; // the index of the first forecast day among the one-day returns
    std::vector<double> pnl, quantile, es;
    std::vector<bool> exceptions;
    std::size_t days = 0, exception_count = 0;
    LikelihoodRatio kupiec;
    double binomial_p_value = 1;
    Christoffersen christoffersen;
    TrafficLight traffic_light;
    double z2 = 0, z2_p_value = 1;
};
// Where several processes share a backtest: this one's part of `parts`
// equal runs of the forecast days, and how each part's numbers reach the
// process that writes (every part's, in the order of the parts; each other
// process gets its own back). The writer's result is one process's to the
// bit; another's holds its own days' forecasts in place, NaN elsewhere, and
// no statistics.
struct DaysShare {
    int part = 0;
    int parts = 1;
    std::function<std::vector<double>(const std::vector<double> &)> gather;
};
BacktestResult history_backtest(const MultiBook &book,
                                const std::vector<std::vector<double>> &prices, std::size_t window,
                                double p, const FilterChoice &filter, std::uint64_t seed,
                                std::size_t simulations = 1000, unsigned threads = 1,
                                const DaysShare &share = {});

// The underlyings fitted from the history: the spot the last price; the
// volatility annualised over 252 days, sqrt(252 v), v tomorrow's forecast
// variance of the filter or, without one, the daily log returns' sample
// variance (divisor n - 1); the drift 0, or with fit_drift the price's, 252
// m + sigma^2 / 2, m the daily log returns' mean; the correlation of the
// standardised residuals (without a filter, of the returns), positive
// semi-definite (correlation.hpp); with GARCH each underlying's fit in
// decimal daily log-return units.
struct FittedUnderlying {
    double S_0 = 0, sigma = 0, mu = 0;
    std::optional<GarchFit> garch;
};
struct HistoryFit {
    std::vector<FittedUnderlying> underlyings;
    std::vector<std::vector<double>> correlation;
};
HistoryFit fit_history(const std::vector<std::vector<double>> &prices, const FilterChoice &filter,
                       bool fit_drift);

} // namespace risk
