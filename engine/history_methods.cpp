/*
 * Revalues today's book under returns taken from past prices, and derives from the values tail
 * figures, a day-by-day backtest and, apart from the book, fitted parameters. A plain request runs
 * history_scenarios, history_figures and tail_figures_of in turn, each feeding the next. The
 * backtest goes its own way: it forecasts its share of the days, gathers the other shares if there
 * are any, and then computes statistics that need the full set of days. Random draws are a
 * function of seed, stream and index with no state carried between calls, so threads may take them
 * in any order.
 */
#include "history_methods.hpp"

#include "correlation.hpp"
#include "philox.hpp"
#include "returns.hpp"
#include "scenario_values.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace risk {

namespace {

// Checks that the series agree in length, not that they are long enough: a lone underlying passes
// with any number of prices. Later code relies on the agreement when it takes the size of the
// first series for all of them.
void check_prices(const std::vector<std::vector<double>> &prices)
{
    if (prices.empty()) {
        throw std::invalid_argument("history: no underlying's prices");
    }
    for (std::size_t u = 1; u < prices.size(); ++u) {
        if (prices[u].size() != prices[0].size()) {
            throw std::invalid_argument(
                "history: underlying " + std::to_string(u) + " has "
                + std::to_string(prices[u].size()) + " prices, underlying 0 "
                + std::to_string(prices[0].size()) + "; all need the same days");
        }
    }
}

// Needs window <= x.size(), or the start iterator would fall before x.begin(); history_scenarios
// checks this before it calls.
std::vector<double> last(const std::vector<double> &x, std::size_t window)
{
    return std::vector<double>(x.end() - static_cast<std::ptrdiff_t>(window), x.end());
}

// The filter's path over one underlying's daily returns.
VolatilityPath filter_path(const std::vector<double> &daily, const FilterChoice &filter,
                           std::optional<GarchFit> *fit = nullptr)
{
    // FilterKind::none has no branch here and would run GARCH, so callers handle it first. With
    // EWMA `fit` is left untouched, which keeps the caller's optional empty.
    if (filter.kind == FilterKind::ewma) {
        return ewma_path(daily, filter.lambda);
    }
    const GarchFit garch = garch_fit(daily);
    if (fit != nullptr) {
        *fit = garch;
    }
    return garch_path(daily, garch.theta);
}

} // namespace

CounterUniform philox_uniform(std::uint64_t seed)
{
    // The seed is captured by value, so the function returned stays valid after this call. Index
    // and stream fill separate halves of the counter, so two different pairs never share one.
    return [seed](std::uint64_t stream, std::uint64_t index) {
        const PhiloxCounter c = philox4x32_10(
            {static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32),
             static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)},
            {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)});
        const std::uint64_t word = (std::uint64_t{c[0]} << 32) | c[1];
        // The shift keeps the top 53 bits, as many as a double's significand holds. The added half
        // keeps the draw above 0: the least is 2^-54.
        return (static_cast<double>(word >> 11) + 0.5) * 0x1p-53;
    };
}

std::vector<std::vector<double>> history_scenarios(const std::vector<std::vector<double>> &prices,
                                                   std::size_t h, const FilterChoice &filter,
                                                   std::size_t window)
{
    check_prices(prices);
    std::vector<std::vector<double>> scenarios;
    for (const std::vector<double> &P : prices) {
        if (filter.kind == FilterKind::none) {
            scenarios.push_back(log_returns(P, h));
        } else {
            // Filtering works on daily returns, so the h-day sums come after it. Both branches
            // give the same count: 501 prices with h = 10 make 491 scenarios, either directly or
            // as 500 daily returns summed ten at a time.
            const std::vector<double> daily = log_returns(P, 1);
            scenarios.push_back(
                overlapping_sums(filtered_returns(daily, filter_path(daily, filter)), h));
        }
    }
    const std::size_t N = scenarios[0].size();
    // Must come before the calls to last, which does not check its window itself. A window of 0
    // passes and leaves every scenario in place.
    if (window > N) {
        throw std::invalid_argument("window: " + std::to_string(window) + " scenarios; the "
                                    + std::to_string(prices[0].size()) + " days give "
                                    + std::to_string(N) + " of " + std::to_string(h) + " days");
    }
    if (window > 0) {
        for (std::vector<double> &s : scenarios) {
            s = last(s, window);
        }
    }
    return scenarios;
}

HistoryFigures history_figures(const MultiBook &book,
                               const std::vector<std::vector<double>> &scenarios, double p,
                               std::uint64_t seed, std::size_t resamples, unsigned threads)
{
    // The flag is true here because tail_shares below needs the values leg by leg; the backtest
    // passes false and reads V alone.
    const ScenarioValues values = scenario_values(book, scenarios, true, threads);
    HistoryFigures figures;
    figures.scenarios = values.V.size();
    figures.tail = empirical_tail(values.V, p);
    figures.quantile_interval = quantile_interval(values.V, p);
    figures.es_interval =
        bootstrap_es_interval(values.V, p, philox_uniform(seed), resamples, threads);
    figures.shares = tail_shares(values.V, values.legs, p);
    return figures;
}

TailFigures tail_figures_of(const HistoryFigures &figures)
{
    TailFigures tail = figures_of(figures.tail.quantile, figures.tail.es);
    // An end outside the sample is infinite. Both ends are tested together, so one infinite end
    // leaves out the whole interval and the fields keep what figures_of gave them.
    if (std::isfinite(figures.quantile_interval.lower)
        && std::isfinite(figures.quantile_interval.upper)) {
        tail.quantile_low = figures.quantile_interval.lower;
        tail.quantile_high = figures.quantile_interval.upper;
    }
    if (std::isfinite(figures.es_interval.standard_error)) {
        tail.error = figures.es_interval.standard_error;
    }
    tail.contributions = figures.shares;
    return tail;
}

TailFigures history_method_figures(const MultiBook &book, const HistoryInput &input, bool filtered,
                                   double p, std::uint64_t seed, unsigned threads)
{
    // The horizon is read from the first book alone, so the MultiBook must hold at least one.
    const std::size_t h = horizon_days(book.books.front().market.T);
    // A default FilterChoice has kind none. It is needed because input.filter defaults to EWMA and
    // would otherwise filter the plain historical method too.
    const FilterChoice none{};
    const std::vector<std::vector<double>> scenarios =
        history_scenarios(input.prices, h, filtered ? input.filter : none, input.window);
    return tail_figures_of(history_figures(book, scenarios, p, seed, input.resamples, threads));
}

namespace {

// GARCH's parameters of each refit of a backtest: refit k on the returns
// before day W + 1 + kN, started from refit k - 1 (the first from the fit's own
// start), for k = 0, ..., last.
std::vector<GarchParameters> garch_refits(const std::vector<double> &r, std::size_t window,
                                          std::size_t every, std::size_t last)
{
    std::vector<GarchParameters> theta;
    theta.reserve(last + 1);
    for (std::size_t k = 0; k <= last; ++k) {
        const std::vector<double> before(
            r.begin(), r.begin() + static_cast<std::ptrdiff_t>(window + k * every));
        // Each fit after the first starts from the one before, so the refits of one underlying
        // cannot be split over threads. With window 500 and every 20, refit 3 sees the first 560
        // returns.
        theta.push_back(k == 0 ? garch_fit(before).theta : garch_fit(before, theta.back()).theta);
    }
    return theta;
}

// Where several processes share the days: this process's numbers followed
// by the others', in the order of the parts (all of them only where this
// process writes); alone, its own.
std::vector<double> gathered(const DaysShare &share, const std::vector<double> &local)
{
    return share.gather ? share.gather(local) : local;
}

} // namespace

BacktestResult history_backtest(const MultiBook &book,
                                const std::vector<std::vector<double>> &prices, std::size_t window,
                                double p, const FilterChoice &filter, std::uint64_t seed,
                                std::size_t simulations, unsigned threads, const DaysShare &share)
{
    check_prices(prices);
    std::vector<std::vector<double>> daily;
    daily.reserve(prices.size());
    for (const std::vector<double> &P : prices) {
        daily.push_back(log_returns(P, 1));
    }
    const std::size_t n = daily[0].size();
    // With window < n there is at least one forecast day, and n - window below cannot wrap around.
    if (window < 1 || window >= n) {
        throw std::invalid_argument("window: " + std::to_string(window) + " days; a backtest "
                                    + "over " + std::to_string(n)
                                    + " daily returns needs at least 1 and fewer than that");
    }
    if (filter.kind != FilterKind::none && filter.refit < 1) {
        throw std::invalid_argument("refit: " + std::to_string(filter.refit)
                                    + " days; the filter is refitted every 1 day or more");
    }
    // Checked before the casts to size_t below, where a negative part would turn into a huge index
    // and parts = 0 would divide by zero.
    if (!(share.parts >= 1 && share.part >= 0 && share.part < share.parts)) {
        throw std::invalid_argument("backtest: part " + std::to_string(share.part) + " of "
                                    + std::to_string(share.parts) + "; it needs 0 <= part < parts");
    }
    BacktestResult result;
    result.first_day = window;
    const std::size_t days = n - window;
    // This part's days, [first, last) among the forecast days.
    const auto parts = static_cast<std::size_t>(share.parts);
    // Each part's `last` is the next part's `first`, so the parts leave no gap and no overlap: 10
    // days in 3 parts give [0, 3), [3, 6) and [6, 10). With more parts than days some are empty,
    // hence the tests of last > first below.
    const std::size_t first = days * static_cast<std::size_t>(share.part) / parts;
    const std::size_t last = days * (static_cast<std::size_t>(share.part) + 1) / parts;
    // The realised P&L: today's book under each day's own return.
    const std::vector<double> realised = scenario_values(book, daily, false, threads).V;
    result.pnl.assign(realised.begin() + static_cast<std::ptrdiff_t>(window), realised.end());
    ForecastDraw draw;
    std::vector<double> quantile(last - first, 0);
    std::vector<double> es(last - first, 0);
    std::vector<std::vector<double>> windows; // filtered: each day's values below its quantile
    if (filter.kind == FilterKind::none) {
        if (last > first) {
            // Forecast day t is return W + t, so the slice runs from W values before the part's
            // first day to its last day's own value. With W = 500, days 100 to 199 take values 100
            // to 699.
            const std::vector<double> part(realised.begin() + static_cast<std::ptrdiff_t>(first),
                                           realised.begin()
                                               + static_cast<std::ptrdiff_t>(last + window));
            RollingTail rolling = rolling_tail(part, window, p);
            quantile = std::move(rolling.quantile);
            es = std::move(rolling.es);
        }
        // Day t's window is realised[t] to realised[t + W - 1], ending just before the day itself.
        // The min keeps the index inside it should u W round up to W. `realised` is held by
        // reference, so the draw must not outlive this call.
        draw = [&realised, window](std::size_t t, double u) {
            const auto i = static_cast<std::size_t>(u * static_cast<double>(window));
            return realised[t + std::min(i, window - 1)];
        };
    } else {
        const std::size_t every = filter.refit;
        std::vector<std::vector<GarchParameters>> theta(daily.size());
        // An empty part must skip this: with last = 0, last - 1 would wrap around and ask for a
        // vast number of refits. Under EWMA theta's inner vectors stay empty and are not read.
        if (filter.kind == FilterKind::garch && last > first) {
            // Each underlying's refits one after the other, the underlyings
            // over the threads; a fit's refusal (returns all alike before a
            // refit's day) thrown again here, the first underlying's first.
            std::vector<std::exception_ptr> refused(daily.size());
            // Each task writes its own slot of theta and refused, so no lock is needed, and the
            // error reported does not depend on which thread failed first.
            for_replicates(0, daily.size(), threads, [&](std::size_t u) {
                try {
                    theta[u] = garch_refits(daily[u], window, every, (last - 1) / every);
                } catch (...) {
                    refused[u] = std::current_exception();
                }
            });
            for (const std::exception_ptr &error : refused) {
                if (error) {
                    std::rethrow_exception(error);
                }
            }
        }
        // Built once, ahead of the loop, because the book is today's on every day; just the
        // scenarios change.
        std::vector<BookTerms> terms;
        for (const Book &one : book.books) {
            terms.push_back(book_terms(one));
        }
        windows.assign(last - first, {});
        // The days in runs of `run_days`, each run over the threads on its
        // own and its days in turn, each underlying's filter carried from
        // one day to the next (the same bits as a filter run afresh each
        // day, so the runs change nothing but the time).
        constexpr std::size_t run_days = 64;
        // Rounds up so that a short final run is counted: 130 days make 193 / 64 = 3 runs, of 64,
        // 64 and 2 days.
        const std::size_t runs = (last - first + run_days - 1) / run_days;
        for_replicates(0, runs, threads, [&](std::size_t run) {
            // Local to the run: the carried filters depend on the day before, so they may pass
            // between days of one run but not between runs that go on at once.
            std::vector<CarriedPath> carried(daily.size());
            std::vector<std::vector<double>> scenarios(daily.size(), std::vector<double>(window));
            const std::size_t run_end = std::min(last, first + (run + 1) * run_days);
            for (std::size_t t = first + run * run_days; t < run_end; ++t) {
                const std::size_t j = window + t;
                for (std::size_t u = 0; u < daily.size(); ++u) {
                    // The filter over the returns before day j alone.
                    if (filter.kind == FilterKind::ewma) {
                        carry_ewma_path(carried[u], daily[u], j, filter.lambda);
                    } else {
                        // The division picks the latest refit at or before day t. With every = 20,
                        // t = 45 uses refit 2, fitted on the first W + 40 returns, all of them
                        // before j = W + 45.
                        carry_garch_path(carried[u], daily[u], j, theta[u][t / every]);
                    }
                    const VolatilityPath &path = carried[u].path;
                    // variance[j] is the forecast for day j, made from returns 0 to j - 1. The
                    // loop below stops at s = j - 1, so day j's own return never enters its
                    // scenarios.
                    const double sigma = std::sqrt(path.variance[j]);
                    for (std::size_t i = 0; i < window; ++i) {
                        const std::size_t s = j - window + i;
                        // Rescales a past return to the forecast volatility. With mean 0, a return
                        // of -0.015 on a day of volatility 0.01 gives z = -1.5, and under sigma =
                        // 0.02 the scenario is -0.03.
                        const double z = (daily[u][s] - path.mean) / std::sqrt(path.variance[s]);
                        scenarios[u][i] = path.mean + z * sigma;
                    }
                }
                std::vector<double> values = scenario_values_double(terms, scenarios);
                const EmpiricalTail tail = empirical_tail(values, p);
                quantile[t - first] = tail.quantile;
                es[t - first] = tail.es;
                // Z2 reads a draw only where it falls below q: the values
                // below it, ascending, are all of the window that it needs.
                values.erase(std::remove_if(values.begin(), values.end(),
                                            [&](double v) { return !(v < tail.quantile); }),
                             values.end());
                std::sort(values.begin(), values.end());
                windows[t - first] = std::move(values);
            }
        });
        // The window's value of rank floor(u W) + 1, ascending; q_t for the
        // ranks at or above it, which are no exceptions.
        draw = [&windows, &result, window](std::size_t t, double u) {
            const auto i = static_cast<std::size_t>(u * static_cast<double>(window));
            return i < windows[t].size() ? windows[t][i] : result.quantile[t];
        };
    }
    result.days = days;
    // A part without days calls gather too, with empty vectors, so each part makes the same calls
    // in the same order.
    result.quantile = gathered(share, quantile);
    result.es = gathered(share, es);
    if (filter.kind != FilterKind::none) {
        // Each day's count of values below its quantile, then the values.
        std::vector<double> counts;
        // The windows differ in length, so they travel as one flat list with their counts. Counts
        // 2, 0, 3 put values 0 and 1 in the first day, none in the second and values 2 to 4 in the
        // third.
        std::vector<double> values;
        for (const std::vector<double> &w : windows) {
            counts.push_back(static_cast<double>(w.size()));
            values.insert(values.end(), w.begin(), w.end());
        }
        counts = gathered(share, counts);
        values = gathered(share, values);
        if (counts.size() == days) {
            windows.assign(days, {});
            std::size_t at = 0;
            for (std::size_t t = 0; t < days; ++t) {
                const auto count = static_cast<std::size_t>(counts[t]);
                windows[t].assign(values.begin() + static_cast<std::ptrdiff_t>(at),
                                  values.begin() + static_cast<std::ptrdiff_t>(at + count));
                at += count;
            }
        }
    }
    // The size tells the roles apart: a process that received all parts, or runs alone, holds
    // `days` forecasts and goes on to the statistics.
    if (result.quantile.size() != days) {
        // A part that does not write: its own days' forecasts alone, in
        // place, and no statistics.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> q(days, nan);
        std::vector<double> e(days, nan);
        std::copy(quantile.begin(), quantile.end(), q.begin() + static_cast<std::ptrdiff_t>(first));
        std::copy(es.begin(), es.end(), e.begin() + static_cast<std::ptrdiff_t>(first));
        result.quantile = std::move(q);
        result.es = std::move(e);
        result.exceptions.assign(days, false);
        return result;
    }
    result.exceptions.resize(days);
    std::size_t recent = 0;
    for (std::size_t t = 0; t < days; ++t) {
        // Strictly below: a P&L equal to the quantile is no exception, in line with the windows
        // above, which keep just the values under it.
        const bool exception = result.pnl[t] < result.quantile[t];
        result.exceptions[t] = exception;
        if (exception) {
            ++result.exception_count;
            // Written as a sum because days - 250 would wrap around in a shorter backtest. With
            // 1,000 days it counts from t = 750; with 200 it counts them all.
            recent += t + 250 >= days ? 1u : 0u;
        }
    }
    result.kupiec = kupiec_pof(days, result.exception_count, p);
    result.binomial_p_value = binomial_p_value(days, result.exception_count, p);
    result.christoffersen = christoffersen(transitions(result.exceptions), p);
    result.traffic_light = traffic_light(recent);
    result.z2 = z2_statistic(result.pnl, result.quantile, result.es, p);
    const CounterUniform uniform = philox_uniform(seed);
    // The offset of 2^32 keeps these streams apart from the bootstrap's, which count up from 0
    // under the same seed.
    const CounterUniform z2_uniform = [&uniform](std::uint64_t m, std::uint64_t t) {
        return uniform((std::uint64_t{1} << 32) + m, t);
    };
    result.z2_p_value = z2_p_value(result.z2, result.quantile, result.es, p, draw, z2_uniform,
                                   simulations, threads);
    return result;
}

HistoryFit fit_history(const std::vector<std::vector<double>> &prices, const FilterChoice &filter,
                       bool fit_drift)
{
    check_prices(prices);
    HistoryFit fit;
    std::vector<std::vector<double>> residuals;
    for (const std::vector<double> &P : prices) {
        const std::vector<double> r = log_returns(P, 1);
        // Two returns are the least for which the divisor n - 1 below is not zero.
        if (r.size() < 2) {
            throw std::invalid_argument("fit: " + std::to_string(P.size())
                                        + " days of prices; a fit needs at least 3");
        }
        double mean = 0;
        for (double v : r) {
            mean += v;
        }
        mean /= static_cast<double>(r.size());
        FittedUnderlying u;
        u.S_0 = P.back();
        double variance = 0;
        if (filter.kind == FilterKind::none) {
            for (double v : r) {
                variance += (v - mean) * (v - mean);
            }
            variance /= static_cast<double>(r.size() - 1);
            // Raw returns serve here as well as standardised ones, since a correlation does not
            // change when a series is shifted or scaled by constants.
            residuals.push_back(r);
        } else {
            const VolatilityPath path = filter_path(r, filter, &u.garch);
            // The path holds one variance more than there are returns, and the last is the
            // forecast for the day after them.
            variance = path.variance.back();
            residuals.push_back(standardised_residuals(r, path));
        }
        u.sigma = std::sqrt(252 * variance);
        // The mean log return falls short of the price's drift by half the variance, which is
        // added back. With mean = 0.0002 and sigma = 0.2, mu = 0.0504 + 0.02 = 0.0704.
        u.mu = fit_drift ? 252 * mean + u.sigma * u.sigma / 2 : 0;
        fit.underlyings.push_back(u);
    }
    fit.correlation = sample_correlation(residuals);
    return fit;
}

} // namespace risk
