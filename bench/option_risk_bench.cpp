// option_risk: the closed form and the quadrature per scenario, and a scan of
// 100,000 volatilities with the closed form as a whole process on one thread.
#include "run_process.hpp"
#include "tail_methods.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

using namespace risk;

namespace {

// Scenarios spread over the volatility, so that each call is a new problem.
std::vector<Position> scenarios()
{
    std::vector<Position> positions(256);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        positions[i].sigma = 0.05 + 0.45 * static_cast<double>((i * 97) % 256) / 256;
    }
    return positions;
}

template <TailFigures (*method)(const Position &, double)> void BM_scenario(benchmark::State &state)
{
    const std::vector<Position> positions = scenarios();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(method(positions[i], 0.01));
        i = (i + 1) % positions.size();
    }
}
BENCHMARK_TEMPLATE(BM_scenario, exact_figures)->Name("exact_per_scenario");
BENCHMARK_TEMPLATE(BM_scenario, quadrature_figures)
    ->Name("quadrature_per_scenario")
    ->Unit(benchmark::kMicrosecond);

void BM_scan_100000_vols(benchmark::State &state)
{
    for (auto _ : state) {
        run_once(state, OPTION_RISK_EXE,
                 {"--method", "exact", "--format", "csv", "--scan", "vol=0.05:0.5:100000"});
    }
}
BENCHMARK(BM_scan_100000_vols)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
