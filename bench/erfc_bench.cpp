// The engine's double erfc in blocks of 16 lanes, as the simulations'
// revaluation calls it (two normal_cdf a leg a scenario): erfc_lanes<16>
// over 4096 arguments spread evenly over [-6, 6], where a leg's d1 and d2
// over sqrt(2) lie; items per second are erfc calls, so that the time per
// item is the cost of one lane.
#include "double_math.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t lanes = 16;

// In the widest instruction set the processor has, as the simulations'
// blocks are.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void erfc_over(const double *x, double *y, std::size_t size)
{
    for (std::size_t i = 0; i < size; i += lanes) {
        risk::double_math::erfc_lanes<lanes>(x + i, y + i);
    }
}

void erfc_lanes_16(benchmark::State &state)
{
    constexpr std::size_t size = 4096;
    std::vector<double> x(size);
    std::vector<double> y(size);
    for (std::size_t i = 0; i < size; ++i) {
        x[i] = -6 + 12 * (static_cast<double>(i) + 0.5) / static_cast<double>(size);
    }
    for (auto _ : state) {
        erfc_over(x.data(), y.data(), size);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations())
                            * static_cast<std::int64_t>(size));
}

} // namespace

BENCHMARK(erfc_lanes_16);
