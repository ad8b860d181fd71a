// option_risk: the closed form and the quadrature per scenario, for one
// option and for books of 4 and 20 legs, scans as whole processes on one
// thread, and one request's way from a book's text to the JSON written,
// against the figures' own time.
#include "book_file.hpp"
#include "book_methods.hpp"
#include "evaluate.hpp"
#include "multi_book.hpp"
#include "report.hpp"
#include "request_check.hpp"
#include "risk_cli.hpp"
#include "run_process.hpp"
#include "tail_methods.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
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

// The yardstick a user would write: the same book and law in plain double,
// a Cholesky factor, std::normal_distribution's normals, each leg priced
// with one exp and two erfc, the tail kept by nth_element. The counters
// give its figures at p = 0.01, to compare with monte_carlo's interval.
void BM_several_underlyings_plain_loop(benchmark::State &state)
{
    struct PlainLeg {
        std::size_t u;
        int type; // 0 put, 1 call, 2 stock
        double K, U, q, today;
    };
    const MultiBook book = ten_legs_three_underlyings();
    const double r = book.books[0].market.r;
    const double T = book.books[0].market.T;
    double C[3][3];
    double L[3][3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            C[i][j] = book.correlation[i][j];
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            double sum = C[i][j];
            for (std::size_t k = 0; k < j; ++k) {
                sum -= L[i][k] * L[j][k];
            }
            L[i][j] = i == j ? std::sqrt(sum) : sum / L[j][j];
        }
    }
    const auto Phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    // Black-Scholes-Merton at the stock s, tau to expiry.
    const auto price = [&](const Market &m, int type, double K, double tau, double s) {
        const double d1 = (std::log(s / K) + (m.r - m.d + m.sigma * m.sigma / 2) * tau)
                          / (m.sigma * std::sqrt(tau));
        const double d2 = d1 - m.sigma * std::sqrt(tau);
        return type == 1
                   ? s * std::exp(-m.d * tau) * Phi(d1) - K * std::exp(-m.r * tau) * Phi(d2)
                   : K * std::exp(-m.r * tau) * Phi(-d2) - s * std::exp(-m.d * tau) * Phi(-d1);
    };
    std::vector<PlainLeg> legs;
    for (std::size_t u = 0; u < 3; ++u) {
        const Market &m = book.books[u].market;
        for (const Leg &leg : book.books[u].legs) {
            const int type = leg.type == LegType::put ? 0 : leg.type == LegType::call ? 1 : 2;
            const double today =
                std::exp(r * T) * (type == 2 ? m.S_0 : price(m, type, leg.K, leg.U, m.S_0));
            legs.push_back({u, type, leg.K, leg.U, leg.quantity, today});
        }
    }
    // Per leg: a, c with d2 = a + c x at the horizon, and its constants.
    struct Constants {
        double m, b, sd, a, c, dK, carry, dividends;
    };
    std::vector<Constants> k;
    for (const PlainLeg &leg : legs) {
        const Market &m = book.books[leg.u].market;
        const double tau = leg.U - T;
        const double sd = m.sigma * std::sqrt(tau);
        const double drift = (m.mu - m.sigma * m.sigma / 2) * T;
        const double b = m.sigma * std::sqrt(T);
        Constants one{drift, b, sd, 0, 0, 0, 0, std::exp(m.d * T)};
        if (leg.type != 2) {
            one.a =
                (std::log(m.S_0 / leg.K) + drift + (m.r - m.d - m.sigma * m.sigma / 2) * tau) / sd;
            one.c = b / sd;
            one.dK = leg.K * std::exp(-m.r * tau);
            one.carry = std::exp(-m.d * tau);
        }
        k.push_back(one);
    }
    const auto paths = static_cast<std::size_t>(state.range(0));
    const double p = 0.01;
    std::vector<double> V(paths);
    double quantile = 0;
    double tce = 0;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        std::mt19937_64 generator(seed++);
        std::normal_distribution<double> normal;
        for (double &v : V) {
            const double z[3] = {normal(generator), normal(generator), normal(generator)};
            double x[3];
            for (std::size_t u = 0; u < 3; ++u) {
                x[u] = L[u][0] * z[0] + L[u][1] * z[1] + L[u][2] * z[2];
            }
            double sum = 0;
            for (std::size_t l = 0; l < legs.size(); ++l) {
                const PlainLeg &leg = legs[l];
                const Constants &c = k[l];
                const double xu = x[leg.u];
                const double s = book.books[leg.u].market.S_0 * std::exp(c.m + c.b * xu);
                double value;
                if (leg.type == 2) {
                    value = c.dividends * s;
                } else {
                    const double d2 = c.a + c.c * xu;
                    const double d1 = d2 + c.sd;
                    value = leg.type == 1 ? c.carry * s * Phi(d1) - c.dK * Phi(d2)
                                          : c.dK * Phi(-d2) - c.carry * s * Phi(-d1);
                }
                sum += leg.q * (value - leg.today);
            }
            v = sum;
        }
        const auto n = static_cast<std::size_t>(std::ceil(p * static_cast<double>(paths)));
        std::nth_element(V.begin(), V.begin() + static_cast<std::ptrdiff_t>(n - 1), V.end());
        quantile = V[n - 1];
        double tail = 0;
        for (std::size_t i = 0; i < n; ++i) {
            tail += V[i];
        }
        tce = -tail / static_cast<double>(n);
        const double seen = tce;
        benchmark::DoNotOptimize(seen);
    }
    state.counters["quantile"] = quantile;
    state.counters["tce"] = tce;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_several_underlyings_plain_loop)
    ->Name("several_underlyings_10_legs_plain_loop")
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// monte_carlo's own figures and interval at 1e6 scenarios, p = 0.01, one
// thread: the loop's and the NumPy script's figures fall within them.
void BM_several_underlyings_figures(benchmark::State &state)
{
    const MultiBook book = ten_legs_three_underlyings();
    TailFigures figures;
    for (auto _ : state) {
        figures = multi_book_monte_carlo(book, state.range(0), 1, 1, 0.01);
        const double tce = figures.tce;
        benchmark::DoNotOptimize(tce);
    }
    state.counters["quantile"] = figures.quantile;
    state.counters["quantile_low"] = figures.quantile_low.value_or(0);
    state.counters["quantile_high"] = figures.quantile_high.value_or(0);
    state.counters["tce"] = figures.tce;
    state.counters["tce_se"] = figures.error.value_or(0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_several_underlyings_figures)
    ->Name("several_underlyings_10_legs_monte_carlo")
    ->Arg(1000000)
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

// The book of docs/examples/four_legs.json, as its text.
std::string four_legs_text()
{
    std::ifstream file(OPTION_RISK_EXAMPLES "/four_legs.json");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The request of that book: exact at level 0.99.
Request four_legs_request(const nlohmann::json &document)
{
    Request request;
    book_request(document, request);
    request.methods = {Method::exact};
    return request;
}

// The figures alone, of the book that the request reads.
void BM_request_figures(benchmark::State &state)
{
    const Request request = four_legs_request(nlohmann::json::parse(four_legs_text()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(book_exact_figures(request.book, 0.01));
    }
}
BENCHMARK(BM_request_figures)->Name("request_4_legs_figures")->Unit(benchmark::kMicrosecond);

// evaluate: the figures as a result, each leg's share keyed.
void BM_request_evaluate(benchmark::State &state)
{
    const Request request = four_legs_request(nlohmann::json::parse(four_legs_text()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate(request));
    }
}
BENCHMARK(BM_request_evaluate)->Name("request_4_legs_evaluate")->Unit(benchmark::kMicrosecond);

// From the book's text to the JSON: read, checked, evaluated and written, as
// a front end that holds the book as text does it.
void BM_request_whole(benchmark::State &state)
{
    const std::string text = four_legs_text();
    for (auto _ : state) {
        io::Report report;
        report.book = nlohmann::json::parse(text);
        report.from_book = true;
        report.request = four_legs_request(report.book);
        check_request(report.request);
        const std::vector<Result> results = evaluate(report.request);
        std::ostringstream out;
        io::write_json(report, results, {}, out);
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(BM_request_whole)->Name("request_4_legs_text_to_json")->Unit(benchmark::kMicrosecond);

// The same through the command's arguments in the process, as the Python
// module and the page call it.
void BM_request_command(benchmark::State &state)
{
    const std::string text = four_legs_text();
    const std::vector<std::string> args{"--book", "-", "--method", "exact", "--format", "json"};
    for (auto _ : state) {
        std::istringstream in(text);
        std::ostringstream out;
        std::ostringstream err;
        benchmark::DoNotOptimize(run_option_risk(args, out, err, in));
    }
}
BENCHMARK(BM_request_command)
    ->Name("request_4_legs_run_option_risk")
    ->Unit(benchmark::kMicrosecond);

void BM_scan_100000_vols(benchmark::State &state)
{
    for (auto _ : state) {
        run_once(state, OPTION_RISK_EXE,
                 {"--method", "exact", "--format", "csv", "--scan", "vol=0.05:0.5:100000"});
    }
}
BENCHMARK(BM_scan_100000_vols)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same scan from 0.05 to 1 as the command, and as the hand-written loop
// that writes the same bytes (scan_loop.cpp): the command's overhead over
// the figures and the text themselves.
void BM_scan_100000_vols_command(benchmark::State &state)
{
    for (auto _ : state) {
        run_once(state, OPTION_RISK_EXE,
                 {"--scan", "vol=0.05:1:100000", "--method", "exact", "--format", "csv"});
    }
}
BENCHMARK(BM_scan_100000_vols_command)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_scan_100000_vols_loop(benchmark::State &state)
{
    for (auto _ : state) {
        run_once(state, SCAN_LOOP_EXE, {"0.05", "1", "100000"});
    }
}
BENCHMARK(BM_scan_100000_vols_loop)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
