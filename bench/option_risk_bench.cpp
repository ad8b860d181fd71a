// option_risk: the closed form and the quadrature per scenario, for one
// option and for books of 4 and 20 legs, and scans as whole processes on
// one thread.
#include "book_methods.hpp"
#include "evaluate.hpp"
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

// A written straddle with a stock hedge and a wing; and 20 legs, puts and
// calls at strikes 60 to 155 and three expiries, written and bought.
Book four_legs(double sigma)
{
    Book book;
    book.market = {"S", 100, 0.07, sigma, 0, 0.05, 0.25};
    book.legs = {{LegType::put, 100, 1, -1},
                 {LegType::call, 100, 1, -1},
                 {LegType::stock, 0, 0, 0.1},
                 {LegType::call, 120, 1, 1}};
    return book;
}

Book twenty_legs(double sigma)
{
    Book book;
    book.market = {"S", 100, 0.07, sigma, 0.01, 0.05, 0.25};
    for (int i = 0; i < 20; ++i) {
        const LegType type = i % 2 == 0 ? LegType::put : LegType::call;
        const double quantity = i % 3 == 0 ? 1.0 : -1.0;
        book.legs.push_back({type, 60.0 + 5 * i, 0.5 + 0.5 * (i % 3), quantity});
    }
    return book;
}

template <Book (*make)(double)> void BM_book_exact(benchmark::State &state)
{
    std::vector<Book> books;
    for (std::size_t i = 0; i < 64; ++i) {
        books.push_back(make(0.1 + 0.3 * static_cast<double>((i * 37) % 64) / 64));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(book_exact_figures(books[i], 0.01));
        i = (i + 1) % books.size();
    }
}
Book one_leg(double sigma)
{
    Position position;
    position.sigma = sigma;
    Book book = book_of(position);
    book.market.d = 0.01; // not the one-option path
    return book;
}
BENCHMARK_TEMPLATE(BM_book_exact, one_leg)->Name("book_exact_1_leg")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_book_exact, four_legs)
    ->Name("book_exact_4_legs")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_book_exact, twenty_legs)
    ->Name("book_exact_20_legs")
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
