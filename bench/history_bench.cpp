// The historical methods' backtest on a 20-leg book: 2,500 days of one
// underlying's prices (a GARCH(1,1) path from fixed draws), a window of
// 500, one thread: historical (2,500 revaluations, the window's order
// statistics moved a day at a time) and filtered_historical with GARCH (1e6
// revaluations, each day's window afresh), Z2's p-value from 1,000
// simulations in both.
#include "history_methods.hpp"
#include "philox.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

risk::MultiBook twenty_legs()
{
    risk::Book book;
    book.market = {"S", 100, 0.05, 0.22, 0.01, 0.03, 1.0 / 252};
    for (int i = 0; i < 20; ++i) {
        const double K = 80 + 2 * i;
        const double U = 0.1 + 0.05 * i;
        const risk::LegType type = i == 19
                                       ? risk::LegType::stock
                                       : (i % 2 == 0 ? risk::LegType::put : risk::LegType::call);
        book.legs.push_back({type, K, U, (i % 3 == 0 ? -1.0 : 1.0) * (1 + i % 4)});
    }
    risk::MultiBook multi;
    multi.books = {book};
    multi.correlation = {{1}};
    return multi;
}

std::vector<std::vector<double>> garch_prices(std::size_t days)
{
    const risk::CounterUniform u = risk::philox_uniform(42);
    std::vector<double> P(days);
    double sigma2 = 1.5e-4;
    double price = 100;
    double e = 0;
    for (std::size_t t = 0; t < days; ++t) {
        sigma2 = 2e-6 + 0.08 * e * e + 0.9 * sigma2;
        // A normal from two uniforms (Box-Muller's cosine).
        const double z =
            std::sqrt(-2 * std::log(u(0, 2 * t))) * std::cos(6.283185307179586 * u(0, 2 * t + 1));
        e = std::sqrt(sigma2) * z;
        price *= std::exp(e);
        P[t] = price;
    }
    return {P};
}

void backtest(benchmark::State &state, risk::FilterKind kind)
{
    const risk::MultiBook book = twenty_legs();
    const std::vector<std::vector<double>> prices = garch_prices(3001);
    for (auto _ : state) {
        const risk::BacktestResult result =
            risk::history_backtest(book, prices, 500, 0.01, {kind, 0.94}, 1, 1000, 1);
        benchmark::DoNotOptimize(result.z2);
    }
}

void historical_backtest(benchmark::State &state)
{
    backtest(state, risk::FilterKind::none);
}
void filtered_historical_backtest(benchmark::State &state)
{
    backtest(state, risk::FilterKind::garch);
}

BENCHMARK(historical_backtest)->Unit(benchmark::kMillisecond);
BENCHMARK(filtered_historical_backtest)->Unit(benchmark::kMillisecond);

} // namespace
