// option_risk: the closed form and the quadrature per scenario, for one
// option and for books of 4 and 20 legs, and scans as whole processes on
// one thread.
#include "book_methods.hpp"
#include "evaluate.hpp"
#include "multi_book.hpp"
#include "run_process.hpp"
#include "tail_methods.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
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

// The limit the exact figures of a book approach: its legs priced today
// (book_terms) and each leg's closed-form integral over the tail set, found
// beforehand, as the exact figures take them; nothing searched.
template <Book (*make)(double)> void BM_book_prices_and_integrals(benchmark::State &state)
{
    const double p = 0.01;
    std::vector<Book> books;
    std::vector<std::vector<Interval>> sets;
    std::vector<double> quantiles;
    for (std::size_t i = 0; i < 64; ++i) {
        books.push_back(make(0.1 + 0.3 * static_cast<double>((i * 37) % 64) / 64));
        const BookTerms terms = book_terms(books.back());
        quantiles.push_back(book_exact_figures(books.back(), p).quantile);
        sets.push_back(level_set(terms, book_pieces(terms), quantiles.back(), true));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const BookTerms terms = book_terms(books[i]);
        benchmark::DoNotOptimize(book_tail_integrals(terms, sets[i], quantiles[i], p));
        i = (i + 1) % books.size();
    }
}
BENCHMARK_TEMPLATE(BM_book_prices_and_integrals, one_leg)
    ->Name("book_prices_and_integrals_1_leg")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_book_prices_and_integrals, four_legs)
    ->Name("book_prices_and_integrals_4_legs")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_book_prices_and_integrals, twenty_legs)
    ->Name("book_prices_and_integrals_20_legs")
    ->Unit(benchmark::kMicrosecond);

// Ten legs on three underlyings correlated 0.3 to 0.6: 1e6 scenarios of
// full revaluation on 1, 2, 4, 8 and 15 threads.
MultiBook ten_legs_three_underlyings()
{
    MultiBook book;
    const Market markets[] = {{"A", 100, 0.07, 0.25, 0.01, 0.05, 0.25},
                              {"B", 50, 0.04, 0.4, 0, 0.05, 0.25},
                              {"C", 200, 0.06, 0.2, 0.02, 0.05, 0.25}};
    for (std::size_t u = 0; u < 3; ++u) {
        Book one;
        one.market = markets[u];
        const double S = markets[u].S_0;
        one.legs = {
            {LegType::put, S, 1, -1}, {LegType::call, S, 1, -1}, {LegType::call, 1.2 * S, 0.5, 1}};
        book.books.push_back(one);
    }
    book.books[0].legs.push_back({LegType::stock, 0, 0, 0.3});
    book.correlation = {{1, 0.6, 0.3}, {0.6, 1, 0.4}, {0.3, 0.4, 1}};
    return book;
}

void BM_several_underlyings(benchmark::State &state)
{
    const MultiBook book = ten_legs_three_underlyings();
    const std::int64_t paths = 1000000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(multi_book_worst(
            book, paths, 1, static_cast<unsigned>(state.range(0)), monte_carlo_kept(paths, 0.01)));
    }
    state.SetItemsProcessed(state.iterations() * paths);
}
BENCHMARK(BM_several_underlyings)
    ->Name("several_underlyings_10_legs_threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The option prices alone of the same scenarios: each underlying's book
// revalued at draws made beforehand, nothing drawn, correlated or kept. Its
// time over the full simulation's on one thread is the share that pricing is
// of the work.
void BM_several_underlyings_prices_alone(benchmark::State &state)
{
    const MultiBook book = ten_legs_three_underlyings();
    const std::int64_t paths = 200000;
    std::vector<BookTerms> terms;
    for (const Book &one : book.books) {
        terms.push_back(book_terms(one));
    }
    // The draws of the same law, x = L z.
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, 3);
    std::mt19937_64 generator(1);
    std::normal_distribution<double> normal;
    std::vector<double> x(static_cast<std::size_t>(paths) * 3);
    for (std::size_t i = 0; i < static_cast<std::size_t>(paths); ++i) {
        const double z[3] = {normal(generator), normal(generator), normal(generator)};
        for (std::size_t u = 0; u < 3; ++u) {
            x[3 * i + u] = L[u][0] * z[0] + L[u][1] * z[1] + L[u][2] * z[2];
        }
    }
    for (auto _ : state) {
        long double sum = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(paths); ++i) {
            for (std::size_t u = 0; u < 3; ++u) {
                sum += book_value_change(terms[u], x[3 * i + u]);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * paths);
}
BENCHMARK(BM_several_underlyings_prices_alone)
    ->Name("several_underlyings_10_legs_prices_alone")
    ->Unit(benchmark::kMillisecond);

// The replicated methods' scenarios on one thread.
template <std::vector<ReplicateTail> (*tails)(const MultiBook &, std::int64_t, int, int,
                                              std::uint64_t, unsigned, double, const Progress &)>
void BM_several_underlyings_replicated(benchmark::State &state)
{
    const MultiBook book = ten_legs_three_underlyings();
    const std::int64_t paths = 200000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tails(book, paths, 0, replicates, 1, 1, 0.01, {}));
    }
    state.SetItemsProcessed(state.iterations() * paths);
}
BENCHMARK_TEMPLATE(BM_several_underlyings_replicated, quasi_monte_carlo_tails)
    ->Name("several_underlyings_10_legs_quasi_monte_carlo")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_several_underlyings_replicated, importance_sampling_tails)
    ->Name("several_underlyings_10_legs_importance_sampling")
    ->Unit(benchmark::kMillisecond);

void BM_scan_100000_vols(benchmark::State &state)
{
    for (auto _ : state) {
        run_once(state, OPTION_RISK_EXE,
                 {"--method", "exact", "--format", "csv", "--scan", "vol=0.05:0.5:100000"});
    }
}
BENCHMARK(BM_scan_100000_vols)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
