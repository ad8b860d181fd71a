#include "history_methods.hpp"

#include "correlation.hpp"
#include "philox.hpp"
#include "returns.hpp"
#include "scenario_values.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace risk {

namespace {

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

std::vector<double> last(const std::vector<double> &x, std::size_t window)
{
    return std::vector<double>(x.end() - static_cast<std::ptrdiff_t>(window), x.end());
}

// The filter's path over one underlying's daily returns.
VolatilityPath filter_path(const std::vector<double> &daily, const FilterChoice &filter,
                           std::optional<GarchFit> *fit = nullptr)
{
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
    return [seed](std::uint64_t stream, std::uint64_t index) {
        const PhiloxCounter c = philox4x32_10(
            {static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32),
             static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)},
            {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)});
        const std::uint64_t word = (std::uint64_t{c[0]} << 32) | c[1];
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
            const std::vector<double> daily = log_returns(P, 1);
            scenarios.push_back(
                overlapping_sums(filtered_returns(daily, filter_path(daily, filter)), h));
        }
    }
    const std::size_t N = scenarios[0].size();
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
    const std::size_t h = horizon_days(book.books.front().market.T);
    const FilterChoice none{};
    const std::vector<std::vector<double>> scenarios =
        history_scenarios(input.prices, h, filtered ? input.filter : none, input.window);
    return tail_figures_of(history_figures(book, scenarios, p, seed, input.resamples, threads));
}

BacktestResult history_backtest(const MultiBook &book,
                                const std::vector<std::vector<double>> &prices, std::size_t window,
                                double p, const FilterChoice &filter, std::uint64_t seed,
                                std::size_t simulations, unsigned threads)
{
    check_prices(prices);
    std::vector<std::vector<double>> daily;
    daily.reserve(prices.size());
    for (const std::vector<double> &P : prices) {
        daily.push_back(log_returns(P, 1));
    }
    const std::size_t n = daily[0].size();
    if (window < 1 || window >= n) {
        throw std::invalid_argument("window: " + std::to_string(window) + " days; a backtest "
                                    + "over " + std::to_string(n)
                                    + " daily returns needs at least 1 and fewer than that");
    }
    BacktestResult result;
    result.first_day = window;
    const std::size_t days = n - window;
    // The realised P&L: today's book under each day's own return.
    const std::vector<double> realised = scenario_values(book, daily, false, threads).V;
    result.pnl.assign(realised.begin() + static_cast<std::ptrdiff_t>(window), realised.end());
    ForecastDraw draw;
    std::vector<std::vector<double>> windows; // filtered: each day's values below its quantile
    if (filter.kind == FilterKind::none) {
        const RollingTail rolling = rolling_tail(realised, window, p);
        result.quantile = rolling.quantile;
        result.es = rolling.es;
        draw = [&realised, window](std::size_t t, double u) {
            const auto i = static_cast<std::size_t>(u * static_cast<double>(window));
            return realised[t + std::min(i, window - 1)];
        };
    } else {
        std::vector<std::vector<double>> z;
        std::vector<VolatilityPath> paths;
        for (const std::vector<double> &r : daily) {
            paths.push_back(filter_path(r, filter));
            z.push_back(standardised_residuals(r, paths.back()));
        }
        std::vector<BookTerms> terms;
        for (const Book &one : book.books) {
            terms.push_back(book_terms(one));
        }
        result.quantile.assign(days, 0);
        result.es.assign(days, 0);
        windows.assign(days, {});
        for_replicates(0, days, threads, [&](std::size_t t) {
            const std::size_t j = window + t;
            std::vector<std::vector<double>> scenarios(daily.size(), std::vector<double>(window));
            for (std::size_t u = 0; u < daily.size(); ++u) {
                const double sigma = std::sqrt(paths[u].variance[j]);
                for (std::size_t i = 0; i < window; ++i) {
                    scenarios[u][i] = paths[u].mean + z[u][j - window + i] * sigma;
                }
            }
            std::vector<double> values = scenario_values_double(terms, scenarios);
            const EmpiricalTail tail = empirical_tail(values, p);
            result.quantile[t] = tail.quantile;
            result.es[t] = tail.es;
            // Z2 reads a draw only where it falls below q: the values below
            // it, ascending, are all of the window that it needs.
            values.erase(std::remove_if(values.begin(), values.end(),
                                        [&](double v) { return !(v < tail.quantile); }),
                         values.end());
            std::sort(values.begin(), values.end());
            windows[t] = std::move(values);
        });
        // The window's value of rank floor(u W) + 1, ascending; q_t for the
        // ranks at or above it, which are no exceptions.
        draw = [&windows, &result, window](std::size_t t, double u) {
            const auto i = static_cast<std::size_t>(u * static_cast<double>(window));
            return i < windows[t].size() ? windows[t][i] : result.quantile[t];
        };
    }
    result.days = days;
    result.exceptions.resize(days);
    std::size_t recent = 0;
    for (std::size_t t = 0; t < days; ++t) {
        const bool exception = result.pnl[t] < result.quantile[t];
        result.exceptions[t] = exception;
        if (exception) {
            ++result.exception_count;
            recent += t + 250 >= days ? 1u : 0u;
        }
    }
    result.kupiec = kupiec_pof(days, result.exception_count, p);
    result.binomial_p_value = binomial_p_value(days, result.exception_count, p);
    result.christoffersen = christoffersen(transitions(result.exceptions), p);
    result.traffic_light = traffic_light(recent);
    result.z2 = z2_statistic(result.pnl, result.quantile, result.es, p);
    const CounterUniform uniform = philox_uniform(seed);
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
            residuals.push_back(r);
        } else {
            const VolatilityPath path = filter_path(r, filter, &u.garch);
            variance = path.variance.back();
            residuals.push_back(standardised_residuals(r, path));
        }
        u.sigma = std::sqrt(252 * variance);
        u.mu = fit_drift ? 252 * mean + u.sigma * u.sigma / 2 : 0;
        fit.underlyings.push_back(u);
    }
    fit.correlation = sample_correlation(residuals);
    return fit;
}

} // namespace risk
