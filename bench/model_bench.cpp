// Cost of each function of the model, per call, and of the integration as
// the number of panels grows.
#include "normal.hpp"
#include "put_model.hpp"
#include "report_figures.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t points = 1024;

// Evenly spread arguments in [low, high], so that the timing is that of
// varied inputs, not of one value the branch predictor learns.
std::array<double, points> spread(double low, double high)
{
    std::array<double, points> xs{};
    for (std::size_t i = 0; i < points; ++i) {
        // Odd multiples of a step through the range, visited out of order.
        const std::size_t k = (i * 389) % points;
        xs[i] = low + (high - low) * (static_cast<double>(k) + 0.5) / points;
    }
    return xs;
}

template <typename Function>
void per_call(benchmark::State &state, const std::array<double, points> &xs, Function function)
{
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(function(xs[i]));
        i = (i + 1) % points;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_normal_cdf(benchmark::State &state, double low, double high)
{
    per_call(state, spread(low, high), normal_cdf);
}
// The three ranges of the approximation: the central rational function, the
// tail continued fraction, and beyond the cut-off.
BENCHMARK_CAPTURE(BM_normal_cdf, central, -1.28, 1.28);
BENCHMARK_CAPTURE(BM_normal_cdf, tail, 1.3, 12.7);
BENCHMARK_CAPTURE(BM_normal_cdf, beyond, 12.8, 40.0);

void BM_normsinv(benchmark::State &state, double low, double high)
{
    per_call(state, spread(low, high), [](double p) { return normsinv(p); });
}
BENCHMARK_CAPTURE(BM_normsinv, lower, 1e-6, 0.02425);
BENCHMARK_CAPTURE(BM_normsinv, central, 0.03, 0.97);
BENCHMARK_CAPTURE(BM_normsinv, upper, 0.97576, 0.999999);

void BM_P(benchmark::State &state)
{
    per_call(state, spread(40.0, 200.0), [](double s) { return P(0.5, s); });
}
BENCHMARK(BM_P);

void BM_V(benchmark::State &state)
{
    per_call(state, spread(-4.0, 3.0), V);
}
BENCHMARK(BM_V);

// The integration with the report's limits; the counter is the time per
// panel (two evaluations of V each).
void BM_TCE(benchmark::State &state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    const double b = static_cast<double>(normsinv(0.01));
    for (auto _ : state) {
        benchmark::DoNotOptimize(TCE(-10000, b, n));
    }
    state.SetComplexityN(state.range(0));
    state.counters["per_panel"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Cost per panel should stay flat from a thousand to ten million panels.
BENCHMARK(BM_TCE)
    ->RangeMultiplier(10)
    ->Range(1000, 10000000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The whole calculation of the report, in process.
void BM_report(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(report_figures());
    }
}
BENCHMARK(BM_report)->Unit(benchmark::kMillisecond);

} // namespace
