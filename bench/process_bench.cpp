// The report as a whole process, as a user runs it: the optimised three-unit
// build against the same sources compiled as one unit. Run with repetitions
// and random interleaving, so the two alternate under the same machine load.
#include "run_process.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_process(benchmark::State &state, const char *path)
{
    for (auto _ : state) {
        run_once(state, path);
    }
}
BENCHMARK_CAPTURE(BM_process, three_units_lto, PUT_RISK_EXE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_process, one_unit_O3, PUT_RISK_ONE_UNIT_EXE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
