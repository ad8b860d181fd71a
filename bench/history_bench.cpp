// The historical methods' backtest: D forecast days of one underlying's
// prices (D + W + 1 days of a GARCH(1,1) path from fixed draws), a window
// of W, a book of L legs, one thread, Z2's p-value from 1,000 simulations.
// historical: D + W revaluations, the window's order statistics moved a day
// at a time; filtered_historical: D W revaluations, each day's window
// afresh, its filter run over the days before it (GARCH refitted every N
// days). Arguments {D, W, L} over D in {500, 1000, 2500, 5000}, W in {250,
// 500, 1000}, L in {1, 4, 20}: how the cost grows; and GARCH's refits at
// D = 2500, W = 500, L = 20 over N in {1, 5, 20, 60}, beside EWMA.
#include "history_methods.hpp"
#include "philox.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// The first `legs` of a pattern of 20: puts and calls at strikes from 80
// to 118 and expiries from 0.1 to 1.05, a share of stock the twentieth.
risk::MultiBook book_of(std::size_t legs)
{
    risk::Book book;
    book.market = {"S", 100, 0.05, 0.22, 0.01, 0.03, 1.0 / 252};
    for (std::size_t i = 0; i < legs; ++i) {
        const double K = 80 + 2 * static_cast<double>(i);
        const double U = 0.1 + 0.05 * static_cast<double>(i);
        const risk::LegType type = i == 19
                                       ? risk::LegType::stock
                                       : (i % 2 == 0 ? risk::LegType::put : risk::LegType::call);
        book.legs.push_back(
            {type, K, U, (i % 3 == 0 ? -1.0 : 1.0) * static_cast<double>(1 + i % 4)});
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

void backtest(benchmark::State &state, const risk::FilterChoice &filter)
{
    const auto days = static_cast<std::size_t>(state.range(0));
    const auto window = static_cast<std::size_t>(state.range(1));
    const risk::MultiBook book = book_of(static_cast<std::size_t>(state.range(2)));
    const std::vector<std::vector<double>> prices = garch_prices(days + window + 1);
    for (auto _ : state) {
        const risk::BacktestResult result =
            risk::history_backtest(book, prices, window, 0.01, filter, 1, 1000, 1);
        benchmark::DoNotOptimize(result.z2);
    }
}

void historical_backtest(benchmark::State &state)
{
    backtest(state, {risk::FilterKind::none, 0.94});
}
void filtered_historical_garch_backtest(benchmark::State &state)
{
    backtest(state, {risk::FilterKind::garch, 0.94});
}
void filtered_historical_ewma_backtest(benchmark::State &state)
{
    backtest(state, {risk::FilterKind::ewma, 0.94});
}
// GARCH refitted every N = range(3) days.
void filtered_historical_garch_refit(benchmark::State &state)
{
    backtest(state, {risk::FilterKind::garch, 0.94, static_cast<std::size_t>(state.range(3))});
}

void growth(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"days", "W", "legs"});
    for (const int days : {500, 1000, 2500, 5000}) {
        for (const int window : {250, 500, 1000}) {
            for (const int legs : {1, 4, 20}) {
                b->Args({days, window, legs});
            }
        }
    }
}

BENCHMARK(historical_backtest)->Apply(growth)->Unit(benchmark::kMillisecond);
BENCHMARK(filtered_historical_garch_backtest)->Apply(growth)->Unit(benchmark::kMillisecond);
BENCHMARK(filtered_historical_ewma_backtest)
    ->ArgNames({"days", "W", "legs"})
    ->Args({2500, 500, 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(filtered_historical_garch_refit)
    ->ArgNames({"days", "W", "legs", "refit"})
    ->ArgsProduct({{2500}, {500}, {20}, {1, 5, 20, 60}})
    ->Unit(benchmark::kMillisecond);

} // namespace
