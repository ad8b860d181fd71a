// The usual alternative to the report's quadrature: Monte Carlo full
// revaluation. Draw x ~ N(0, 1), move the stock to the horizon, price the
// put there, and take the empirical 1 % quantile of the value change and the
// mean loss beyond it. The counters give the estimates, their standard
// error, and how many paths the standard error needs to come down to the
// quadrature's own error.
#include "put_model.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// The model's parameters, restated (the model keeps them private).
const double S_0 = 100;
const double U = 2;
const double mu = 0.06;
const double sigma = 0.15;
const double r = 0.06;
const double T = 1.5;

const double alpha = 0.01;
// Distance of the report's one-million-panel trapezoid from the exact tail
// conditional expectation 32.85259554.
const double quadrature_error = 1.197e-3;

struct Estimate {
    double quantile;
    double tce;
    double standard_error; // of tce
};

Estimate monte_carlo(std::size_t paths, std::uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> draw;
    // Full revaluation: the premium is a constant of the position, the put
    // at the horizon is priced afresh on every path.
    const double premium = std::exp(r * T) * P(U, S_0);
    std::vector<double> changes(paths);
    for (double &v : changes) {
        const double x = draw(generator);
        const double S_T = std::exp(std::sqrt(T) * sigma * x + (mu - sigma * sigma / 2) * T) * S_0;
        v = premium - P(U - T, S_T);
    }

    // The k smallest changes are the worst 1 %; the k-th is the quantile.
    const auto k = static_cast<std::size_t>(std::ceil(alpha * static_cast<double>(paths)));
    const auto kth = changes.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(changes.begin(), kth, changes.end());
    const double quantile = *kth;

    double tail_sum = 0;
    double excess_sum = 0;
    double excess_square_sum = 0;
    for (std::size_t i = 0; i < k; ++i) {
        tail_sum += changes[i];
        const double excess = quantile - changes[i];
        excess_sum += excess;
        excess_square_sum += excess * excess;
    }
    // Asymptotic variance of the tail-mean estimator: Var((q - V)^+) / (alpha^2 N),
    // the shortfall beyond the quantile being zero on the other 99 % of paths.
    // The error of the estimated quantile enters only at second order.
    const double n = static_cast<double>(paths);
    const double mean_excess = excess_sum / n;
    const double variance = excess_square_sum / n - mean_excess * mean_excess;
    return {quantile, -tail_sum / static_cast<double>(k), std::sqrt(variance / n) / alpha};
}

void BM_monte_carlo(benchmark::State &state)
{
    const auto paths = static_cast<std::size_t>(state.range(0));
    Estimate estimate{};
    std::uint64_t seed = 1;
    for (auto _ : state) {
        estimate = monte_carlo(paths, seed++);
        benchmark::DoNotOptimize(estimate);
    }
    const double n = static_cast<double>(paths);
    state.counters["quantile"] = estimate.quantile;
    state.counters["tce"] = estimate.tce;
    state.counters["se"] = estimate.standard_error;
    state.counters["paths_needed"] = n * std::pow(estimate.standard_error / quadrature_error, 2);
    state.counters["per_path"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_monte_carlo)
    ->RangeMultiplier(10)
    ->Range(100000, 10000000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The asymptotic standard error against the spread of independent runs:
// sd is the sample standard deviation of the tail expectation over 32 runs
// of a million paths, se the mean of their asymptotic standard errors.
void BM_monte_carlo_spread(benchmark::State &state)
{
    const int runs = 32;
    double sd = 0;
    double se = 0;
    for (auto _ : state) {
        double sum = 0;
        double square_sum = 0;
        double se_sum = 0;
        for (int i = 0; i < runs; ++i) {
            const Estimate e = monte_carlo(1000000, 1000 + static_cast<std::uint64_t>(i));
            sum += e.tce;
            square_sum += e.tce * e.tce;
            se_sum += e.standard_error;
        }
        const double mean = sum / runs;
        sd = std::sqrt((square_sum - runs * mean * mean) / (runs - 1));
        se = se_sum / runs;
    }
    state.counters["sd"] = sd;
    state.counters["se"] = se;
}
BENCHMARK(BM_monte_carlo_spread)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
