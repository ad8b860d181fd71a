// The simulations of books on several underlyings against what is known
// without them: the one-underlying engine's exact figures where the book
// reduces to one underlying, the atom where the tail is one, the references
// of multi_book_reference.hpp, the rules of rank and spread applied by the
// test to the sample itself, and the Sobol points' lattice.
#include "book_methods.hpp"
#include "multi_book.hpp"
#include "multi_book_reference.hpp"
#include "tail_shares.hpp"
#include "test_books.hpp"

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/tools/roots.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

using namespace risk;

namespace {

// A book's legs split over two identical underlyings correlated 1: its
// change of value is the one book's.
MultiBook split(const Book &one, std::size_t first_legs)
{
    Book first = one;
    first.legs.assign(one.legs.begin(), one.legs.begin() + static_cast<std::ptrdiff_t>(first_legs));
    Book second = one;
    second.market.name = "T";
    second.legs.assign(one.legs.begin() + static_cast<std::ptrdiff_t>(first_legs), one.legs.end());
    MultiBook book;
    book.books = {first, second};
    book.correlation = {{1, 1}, {1, 1}};
    return book;
}

// Two bought calls at the money on A and B, expiring at the horizon: below
// both strikes (probability about 1/3 at correlation 0.5) the book has lost
// both premiums grown to the horizon, an atom far above the tail's p.
MultiBook calls_at_horizon()
{
    Book a;
    a.market = {"A", 100, 0.05, 0.2, 0, 0.05, 0.25};
    a.legs = {{LegType::call, 100, 0.25, 1}};
    Book b;
    b.market = {"B", 50, 0.05, 0.3, 0, 0.05, 0.25};
    b.legs = {{LegType::call, 50, 0.25, 1}};
    MultiBook book;
    book.books = {a, b};
    book.correlation = {{1, 0.5}, {0.5, 1}};
    return book;
}

using Simulation =
    std::function<TailFigures(const MultiBook &, std::int64_t paths, std::uint64_t seed, double p)>;

TailFigures quasi(const MultiBook &book, std::int64_t paths, std::uint64_t seed, double p)
{
    return replicated_figures(quasi_monte_carlo_tails(book, paths, 0, replicates, seed, 0, p), p);
}

TailFigures importance(const MultiBook &book, std::int64_t paths, std::uint64_t seed, double p)
{
    return replicated_figures(importance_sampling_tails(book, paths, 0, replicates, seed, 0, p), p);
}

// Each method with the scenarios it is run at over many seeds: at 20,000
// quasi_monte_carlo's replicates of 1,250 hold 12 at 1 %, too few for its
// t interval (multi_book_coverage_test.cpp); at 40,000, 25.
const struct {
    const char *name;
    Simulation simulate;
    std::int64_t paths;
} simulations[] = {
    {"monte_carlo",
     [](const MultiBook &book, std::int64_t paths, std::uint64_t seed, double p) {
         return multi_book_monte_carlo(book, paths, seed, 0, p);
     },
     20000},
    {"quasi_monte_carlo", quasi, 40000},
    {"importance_sampling", importance, 20000},
};

// The 97.5 % point of Student's t on `degrees` degrees of freedom.
double t_975(double degrees)
{
    return boost::math::quantile(boost::math::students_t_distribution<double>(degrees), 0.975);
}

TEST(MultiBookSimulation, AnAtomAtTheQuantileIsItsFiguresWithNoSpread)
{
    // The atom is each underlying's own: the one-underlying engine's exact
    // quantile of a lone bought call expiring at the horizon, where its
    // probability of ending out of the money (about 1/2) exceeds p.
    const MultiBook book = calls_at_horizon();
    for (const double p : {0.01, 0.1}) {
        const double atom = book_exact_figures(book.books[0], p).quantile
                            + book_exact_figures(book.books[1], p).quantile;
        const double tolerance = 1e-13 * std::fabs(atom);
        for (const auto &method : simulations) {
            for (const std::int64_t paths : {20000, 200000}) {
                const TailFigures f = method.simulate(book, paths, 5, p);
                const std::string where = std::string(method.name) + " at " + std::to_string(paths)
                                          + ", p " + std::to_string(p) + ", note: " + f.note;
                EXPECT_NEAR(f.quantile, atom, tolerance) << where;
                EXPECT_NEAR(f.tce, -atom, tolerance) << where;
                ASSERT_TRUE(f.error && f.quantile_low && f.quantile_high) << where;
                EXPECT_LE(*f.error, tolerance) << where;
                // The interval is the atom's own values widened by the
                // revaluation's rounding, 2^-40 of them at each end: it holds
                // the exact atom and is no wider than the two widenings and
                // the values' spread.
                const double rounding = simulation_rounding * std::fabs(atom);
                EXPECT_LE(*f.quantile_low, atom) << where;
                EXPECT_GE(*f.quantile_high, atom) << where;
                EXPECT_LE(*f.quantile_high - *f.quantile_low, 2 * rounding + 2 * tolerance)
                    << where;
            }
        }
        // The one-underlying Monte Carlo, on the first call alone.
        const TailFigures one =
            monte_carlo_figures(book_monte_carlo_sample(book.books[0], 20000, 5), p);
        const double own = book_exact_figures(book.books[0], p).quantile;
        ASSERT_TRUE(one.quantile_low && one.quantile_high) << one.note;
        EXPECT_LE(*one.quantile_low, one.quantile) << one.note;
        EXPECT_GE(*one.quantile_high, one.quantile) << one.note;
        EXPECT_LE(*one.quantile_high - *one.quantile_low,
                  2 * simulation_rounding * std::fabs(one.quantile))
            << one.note;
        EXPECT_NEAR(one.tce, -own, 1e-13 * std::fabs(own)) << one.note;
        EXPECT_EQ(one.error.value_or(-1), 0) << one.note;
    }
}

// The mean over 20 seeds of each figure against the exact one: within three
// standard errors of that mean (the runs' own, over sqrt(20)), which a bias
// of a third of one run's error exceeds; and every run gives its figures.
void expect_unbiased(const char *name, const Simulation &simulate, const MultiBook &book,
                     std::int64_t paths, const TailFigures &exact, double p)
{
    const int seeds = 20;
    double quantile = 0;
    double tce = 0;
    double quantile_variance = 0;
    double tce_variance = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        const TailFigures f = simulate(book, paths, static_cast<std::uint64_t>(seed), p);
        ASSERT_TRUE(std::isfinite(f.tce) && f.error && f.quantile_low && f.quantile_high)
            << name << ", seed " << seed << ": " << f.note;
        quantile += f.quantile / seeds;
        tce += f.tce / seeds;
        // The quantile's standard error from its 95 % interval's width.
        const double half = (*f.quantile_high - *f.quantile_low) / 2 / 1.96;
        quantile_variance += half * half / seeds / seeds;
        tce_variance += *f.error * *f.error / seeds / seeds;
    }
    const double floor = 1e-12 * std::max(1.0, std::fabs(exact.tce));
    EXPECT_LE(std::fabs(quantile - exact.quantile), 3 * std::sqrt(quantile_variance) + floor)
        << name << ", p " << p << ": mean quantile " << quantile << ", exact " << exact.quantile
        << ", standard error of the mean " << std::sqrt(quantile_variance);
    EXPECT_LE(std::fabs(tce - exact.tce), 3 * std::sqrt(tce_variance) + floor)
        << name << ", p " << p << ": mean TCE " << tce << ", exact " << exact.tce
        << ", standard error of the mean " << std::sqrt(tce_variance);
}

TEST(MultiBookSimulation, MeanOverSeedsAgreesWithTheExactFigures)
{
    //   book                                  reference
    //   a written straddle and stock, split  book_exact_figures of the one book
    //   over two identical underlyings
    //   correlated 1
    //   two calls at the horizon, split      the same; at p 0.5 the tail holds
    //                                         the atom below the strikes (0.47)
    //                                         and more
    //   the straddle and a call spread on    conditional_reference at correlation
    //   underlyings 1 and 3 of three,        0: the normals of two Philox
    //   correlation the identity              counters
    const Book straddle_book = straddle();
    Book calls = calls_at_horizon().books[0];
    calls.legs = {{LegType::call, 100, 0.25, 1}, {LegType::call, 104, 0.25, 2}};
    MultiBook three;
    Book idle = call_spread();
    idle.market.name = "C";
    idle.legs = {};
    three.books = {straddle_book, idle, call_spread()};
    three.correlation = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    MultiBook two;
    two.books = {straddle_book, call_spread()};
    two.correlation = {{1, 0}, {0, 1}};
    const struct {
        const char *name;
        MultiBook book;
        double p;
        TailFigures exact;
    } cases[] = {
        {"straddle split", split(straddle_book, 2), 0.01, book_exact_figures(straddle_book, 0.01)},
        {"calls at the horizon split", split(calls, 1), 0.5, book_exact_figures(calls, 0.5)},
        {"three underlyings, one idle", three, 0.01, conditional_reference(two, 0.01)},
    };
    for (const auto &c : cases) {
        for (const auto &method : simulations) {
            const std::string name = std::string(method.name) + ", " + c.name;
            expect_unbiased(name.c_str(), method.simulate, c.book, method.paths, c.exact, c.p);
        }
    }
}

TEST(MultiBookSimulation, ImportanceSamplingOnASingularCorrelation)
{
    // Two underlyings correlated -1: x_B = -x_A, and V(x) = V_A(x) + V_B(-x)
    // in one normal draw, whose figures line_reference gives.
    //   legs on A and on B                     the tail
    //   bought calls                           about the centre: V convex
    //   written calls                          both ends, one for each
    //   a written call and a written put       one end
    Book a;
    a.market = {"A", 100, 0.05, 0.2, 0, 0.05, 0.25};
    Book b;
    b.market = {"B", 50, 0.05, 0.3, 0, 0.05, 0.25};
    const struct {
        const char *name;
        std::vector<Leg> on_a, on_b;
    } cases[] = {
        {"bought calls", {{LegType::call, 100, 1, 1}}, {{LegType::call, 50, 1, 1}}},
        {"written calls", {{LegType::call, 100, 1, -1}}, {{LegType::call, 50, 1, -1}}},
        {"a written call and put", {{LegType::call, 100, 1, -1}}, {{LegType::put, 50, 1, -1}}},
    };
    const double p = 0.01;
    for (const auto &c : cases) {
        MultiBook book;
        a.legs = c.on_a;
        b.legs = c.on_b;
        book.books = {a, b};
        book.correlation = {{1, -1}, {-1, 1}};
        const BookTerms A = book_terms(a);
        const BookTerms B = book_terms(b);
        const TailFigures exact = line_reference(
            [&](double x) {
                return static_cast<double>(book_value_change(A, x) + book_value_change(B, -x));
            },
            p);
        const std::string name = std::string("importance_sampling, ") + c.name;
        expect_unbiased(name.c_str(), importance, book, 20000, exact, p);
        // No shift has a part along the draw that moves nothing (L's zero
        // column); where the tail lies about the centre there is none, and
        // the scenarios are monte_carlo's, of weight 1.
        const std::vector<std::vector<double>> L = correlation_factor(book.correlation, 2);
        for (const std::vector<double> &mu : importance_shifts(book, p)) {
            for (std::size_t j = 0; j < 2; ++j) {
                if (L[0][j] == 0 && L[1][j] == 0) {
                    EXPECT_EQ(mu[j], 0) << name << ": the shift along the idle draw " << j;
                }
            }
        }
        if (std::string(c.name) == "bought calls") {
            EXPECT_TRUE(importance_shifts(book, p).empty()) << name;
            const TailFigures f = importance(book, 20000, 1, p);
            const TailFigures g = multi_book_monte_carlo(book, 20000, 1, 0, p);
            EXPECT_EQ(f.quantile, g.quantile) << name;
            EXPECT_NEAR(f.tce, g.tce, 1e-13 * std::fabs(g.tce)) << name;
        }
        for (const std::uint64_t seed : {1u, 2u}) {
            const TailFigures f = importance(book, 200000, seed, p);
            ASSERT_TRUE(f.error) << name << " at 200,000, seed " << seed << ": " << f.note;
            EXPECT_LE(std::fabs(f.tce - exact.tce), 4 * *f.error)
                << name << " at 200,000, seed " << seed << ": TCE " << f.tce << ", exact "
                << exact.tce << ", error " << *f.error;
        }
    }
}

TEST(MultiBookSimulation, TheSeedsHigh32BitsDrawOtherScenarios)
{
    const MultiBook book = split(straddle(), 2);
    for (const auto &method : simulations) {
        const TailFigures low = method.simulate(book, 20000, 1, 0.05);
        const TailFigures high = method.simulate(book, 20000, (std::uint64_t{1} << 32) + 1, 0.05);
        EXPECT_NE(low.tce, high.tce) << method.name << ": seeds 1 and 2^32 + 1";
        EXPECT_NE(low.quantile, high.quantile) << method.name << ": seeds 1 and 2^32 + 1";
    }
}

// -(1/p) (sum_{V_i < q} w_i V_i / n + q (p - sum_{V_i < q} w_i / n)): the
// atoms' definition of the TCE, from a sorted sample and its quantile.
double tce_of(const std::vector<double> &values, const std::vector<double> &weights, double q,
              double n, double p)
{
    double sum = 0;
    double mass = 0;
    for (std::size_t i = 0; i < values.size() && values[i] < q; ++i) {
        sum += weights[i] * values[i] / n;
        mass += weights[i] / n;
    }
    return -(sum + q * (p - mass)) / p;
}

// The least value whose weight at or below it reaches p n.
double quantile_of(const std::vector<double> &values, const std::vector<double> &weights, double n,
                   double p)
{
    double mass = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        mass += weights[i];
        if (mass >= p * n) {
            return values[i];
        }
    }
    return std::nan("");
}

TEST(MultiBookSimulation, MonteCarloOnASmallSampleFollowsItsRankRules)
{
    // The whole sample of 4,000 scenarios, sorted; p N = 50.2 and 150.2, so
    // that the rank ceil(p N) is no floor. The figures to the rounding of a
    // sum over the tail.
    const MultiBook book = split(straddle(), 2);
    const std::int64_t N = 4000;
    const std::vector<double> sample = multi_book_worst(book, N, 3, 2, N);
    const std::vector<double> ones(sample.size(), 1.0);
    for (const double p : {0.01255, 0.03755}) {
        const TailFigures f = multi_book_monte_carlo(book, N, 3, 1, p);
        const auto k = static_cast<std::size_t>(std::ceil(p * N));
        const double q = sample[k - 1];
        // The variance of (q - V)^+ over N - 1, in two passes.
        double mean = 0;
        for (const double v : sample) {
            mean += std::max(q - v, 0.0) / N;
        }
        double squares = 0;
        for (const double v : sample) {
            squares += std::pow(std::max(q - v, 0.0) - mean, 2);
        }
        const double error = std::sqrt(squares / (N - 1) / N) / p;
        // The interval's ranks: l - 1 the largest m with P(B <= m) <= 0.025,
        // u - 1 the least with P(B <= m) >= 0.975, B binomial (N, p), by a
        // scan.
        const boost::math::binomial_distribution<double> B(N, p);
        std::size_t l = 0;
        std::size_t u = 0;
        for (std::size_t m = 0; m <= static_cast<std::size_t>(N); ++m) {
            const double F = boost::math::cdf(B, static_cast<double>(m));
            if (F <= 0.025) {
                l = m + 1;
            }
            if (F >= 0.975 && u == 0) {
                u = m + 1;
            }
        }
        const double tce = tce_of(sample, ones, q, N, p);
        EXPECT_EQ(f.quantile, q) << "p " << p << ", rank " << k;
        EXPECT_NEAR(f.tce, tce, 1e-13 * std::fabs(tce)) << "p " << p;
        ASSERT_TRUE(f.error && f.quantile_low && f.quantile_high) << f.note;
        EXPECT_NEAR(*f.error, error, 1e-12 * error) << "p " << p;
        // The ranks' values, each moved out by the revaluation's rounding,
        // 2^-40 of it (to that rounding: the widening's own is a half ulp).
        const double low = sample[l - 1];
        const double high = sample[u - 1];
        EXPECT_LE(*f.quantile_low, low) << "p " << p << ", rank " << l;
        EXPECT_NEAR(*f.quantile_low, low - simulation_rounding * std::fabs(low),
                    0x1p-52 * std::fabs(low))
            << "p " << p << ", rank " << l;
        EXPECT_GE(*f.quantile_high, high) << "p " << p << ", rank " << u;
        EXPECT_NEAR(*f.quantile_high, high + simulation_rounding * std::fabs(high),
                    0x1p-52 * std::fabs(high))
            << "p " << p << ", rank " << u;
    }
}

TEST(MultiBookSimulation, ReplicatedFiguresOnSmallSamplesFollowTheirRules)
{
    // 16 replicates of 40 scenarios at p 0.25 and 0.26 (p n 10 and 10.4):
    // each replicate keeps its whole sample, which the test sorts and reads
    // by the definitions (multi_book.hpp): the pooled weighted quantile and
    // TCE, the replicates' own, the quantile's interval t s / sqrt(R) on
    // R - 1 degrees of freedom and the TCE's standard error s / sqrt(R),
    // s^2 the replicates' squared deviations from the pooled figure over
    // R - 1 (for importance_sampling, no less than the pooled sample's).
    const MultiBook book = split(straddle(), 2);
    const std::int64_t paths = std::int64_t{16} * 40;
    const struct {
        const char *name;
        std::vector<ReplicateTail> (*tails)(const MultiBook &, std::int64_t, int, int,
                                            std::uint64_t, unsigned, double, const Progress &);
    } methods[] = {{"quasi_monte_carlo", quasi_monte_carlo_tails},
                   {"importance_sampling", importance_sampling_tails}};
    for (const auto &m : methods) {
        for (const double p : {0.25, 0.26}) {
            const std::vector<ReplicateTail> tails =
                m.tails(book, paths, 0, replicates, 11, 1, p, {});
            std::vector<std::pair<double, double>> all;
            std::vector<double> qs;
            std::vector<double> ts;
            for (const ReplicateTail &tail : tails) {
                ASSERT_EQ(tail.values.size(), 40u) << m.name << ": a replicate's whole sample";
                std::vector<double> weights =
                    tail.weights.empty() ? std::vector<double>(40, 1.0) : tail.weights;
                std::vector<std::pair<double, double>> own;
                for (std::size_t i = 0; i < 40; ++i) {
                    own.emplace_back(tail.values[i], weights[i]);
                }
                std::sort(own.begin(), own.end());
                all.insert(all.end(), own.begin(), own.end());
                std::vector<double> v;
                std::vector<double> w;
                for (const auto &[value, weight] : own) {
                    v.push_back(value);
                    w.push_back(weight);
                }
                qs.push_back(quantile_of(v, w, 40, p));
                ts.push_back(tce_of(v, w, qs.back(), 40, p));
            }
            std::sort(all.begin(), all.end());
            std::vector<double> v;
            std::vector<double> w;
            for (const auto &[value, weight] : all) {
                v.push_back(value);
                w.push_back(weight);
            }
            const double N = static_cast<double>(paths);
            const double q = quantile_of(v, w, N, p);
            const double tce = tce_of(v, w, q, N, p);
            double squares_q = 0;
            double squares_t = 0;
            for (std::size_t r = 0; r < qs.size(); ++r) {
                squares_q += (qs[r] - q) * (qs[r] - q);
                squares_t += (ts[r] - tce) * (ts[r] - tce);
            }
            const double R = replicates;
            const double se_q = std::sqrt(squares_q / (R - 1) / R);
            double se_t = std::sqrt(squares_t / (R - 1) / R);
            if (!tails.front().weights.empty()) {
                // The floor of importance_sampling's TCE error: the pooled
                // sample's own, sqrt(Var(w (q - V)^+) / (p^2 N)).
                double sum = 0;
                double squares = 0;
                for (std::size_t i = 0; i < v.size() && v[i] < q; ++i) {
                    sum += w[i] * (q - v[i]);
                    squares += w[i] * (q - v[i]) * w[i] * (q - v[i]);
                }
                const double variance = (squares / N - (sum / N) * (sum / N)) * N / (N - 1);
                se_t = std::max(se_t, std::sqrt(variance / N) / p);
            }
            const TailFigures f = replicated_figures(tails, p);
            const std::string where = std::string(m.name) + ", p " + std::to_string(p);
            ASSERT_TRUE(f.error && f.quantile_low && f.quantile_high) << where << ": " << f.note;
            EXPECT_EQ(f.quantile, q) << where;
            EXPECT_NEAR(f.tce, tce, 1e-12 * std::fabs(tce)) << where;
            EXPECT_NEAR(*f.error, se_t, 1e-9 * se_t) << where;
            // On these ordinary books the ends' widening by the revaluation's
            // rounding, 2^-40 of each, stays far inside 1e-9 of the half-width.
            EXPECT_NEAR((*f.quantile_high - *f.quantile_low) / 2, t_975(R - 1) * se_q, 1e-9 * se_q)
                << where;
            EXPECT_NEAR((*f.quantile_high + *f.quantile_low) / 2, q, 1e-9 * se_q) << where;
            EXPECT_EQ(replicated_t(), t_975(R - 1)) << where;
        }
    }
}

TEST(MultiBookSimulation, QuasiMonteCarloDrawsTheSobolPointsAfterTheOrigin)
{
    // One underlying with a long stock, V increasing in the draw z: each
    // scenario's uniform Phi(z) is read back from its value. The first 2^m
    // points of the Gray-code Sobol sequence after the origin are, in one
    // dimension, the 2^m - 1 non-zero multiples of 2^-m and 3 2^-(m + 1);
    // a digital shift XORs the same bits into every one, so that 2^m - 1 of
    // the uniforms lie at one offset from the lattice 2^-m Z, and one half a
    // cell from it (2 there, were the points one ahead, none with the
    // origin).
    Book stock;
    stock.market = {"S", 100, 0.07, 0.25, 0, 0.05, 0.25};
    stock.legs = {{LegType::stock, 0, 0, 1}};
    MultiBook book;
    book.books = {stock};
    book.correlation = {{1}};
    const BookTerms terms = book_terms(stock);
    const int m = 6;
    const std::int64_t n = 1 << m;
    // p n = 16: each replicate keeps its whole sample.
    const std::vector<ReplicateTail> tails =
        quasi_monte_carlo_tails(book, replicates * n, 0, replicates, 9, 1, 0.25, {});
    const boost::math::normal_distribution<double> normal;
    for (std::size_t r = 0; r < tails.size(); ++r) {
        ASSERT_EQ(tails[r].values.size(), static_cast<std::size_t>(n));
        std::vector<double> offsets;
        for (const double value : tails[r].values) {
            std::uintmax_t iterations = 200;
            const auto root = boost::math::tools::toms748_solve(
                [&](double z) { return static_cast<double>(book_value_change(terms, z)) - value; },
                -9.0, 9.0, boost::math::tools::eps_tolerance<double>(52), iterations);
            const double u = boost::math::cdf(normal, (root.first + root.second) / 2);
            const double cell = u * static_cast<double>(n);
            offsets.push_back(cell - std::floor(cell));
        }
        // The offset most share, and the count at it and half a cell away.
        const auto distance = [](double a, double b) {
            const double d = std::fabs(a - b);
            return std::min(d, 1 - d);
        };
        std::size_t best = 0;
        std::size_t most = 0;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const auto count = static_cast<std::size_t>(
                std::count_if(offsets.begin(), offsets.end(),
                              [&](double o) { return distance(o, offsets[i]) < 1e-7; }));
            if (count > most) {
                most = count;
                best = i;
            }
        }
        const auto half = std::count_if(offsets.begin(), offsets.end(), [&](double o) {
            return std::fabs(distance(o, offsets[best]) - 0.5) < 1e-7;
        });
        EXPECT_EQ(most, static_cast<std::size_t>(n - 1)) << "replicate " << r;
        EXPECT_EQ(half, 1) << "replicate " << r;
    }
}

// The straddle and the call spread on two underlyings correlated 0.6, every
// quantity times `scale`.
MultiBook two_underlyings_scaled(double scale)
{
    MultiBook book;
    book.books = {straddle(), call_spread()};
    for (Book &one : book.books) {
        for (Leg &leg : one.legs) {
            leg.quantity *= scale;
        }
    }
    book.correlation = {{1, 0.6}, {0.6, 1}};
    return book;
}

TEST(MultiBookSimulation, HugeQuantitiesScaleTheFigures)
{
    // A quantity of 1e160 on every leg: the figures 1e160 times those at 1,
    // to some ulp of each value (V is formed leg by leg times the quantity),
    // and their squares far beyond the largest double.
    const double scale = 1e160;
    const MultiBook unit = two_underlyings_scaled(1);
    const MultiBook huge = two_underlyings_scaled(scale);
    // To 1e-12 of each figure; importance_sampling's shifts are found by
    // bisection to some 1e-15, which moves its weights and so its
    // replicates' spread by some 1e-11.
    const auto expect_scaled = [&](const std::string &name, const TailFigures &one,
                                   const TailFigures &big, double tolerance) {
        ASSERT_TRUE(big.error && big.quantile_low && big.quantile_high) << name << ": " << big.note;
        ASSERT_TRUE(one.error && one.quantile_low && one.quantile_high) << name << ": " << one.note;
        const auto near = [&](double a, double b, const char *what) {
            EXPECT_NEAR(a / scale, b, tolerance * std::fabs(b))
                << name << ", " << what << ": " << a << " at 1e160, " << b << " at 1";
        };
        near(big.quantile, one.quantile, "quantile");
        near(big.tce, one.tce, "TCE");
        near(*big.error, *one.error, "error");
        near(*big.quantile_low, *one.quantile_low, "quantile low");
        near(*big.quantile_high, *one.quantile_high, "quantile high");
        EXPECT_EQ(big.note, one.note) << name;
    };
    for (const auto &method : simulations) {
        expect_scaled(method.name, method.simulate(unit, 20000, 4, 0.01),
                      method.simulate(huge, 20000, 4, 0.01),
                      std::string(method.name) == "importance_sampling" ? 1e-9 : 1e-12);
    }
    expect_scaled("one underlying's monte_carlo",
                  monte_carlo_figures(book_monte_carlo_sample(unit.books[0], 20000, 4), 0.01),
                  monte_carlo_figures(book_monte_carlo_sample(huge.books[0], 20000, 4), 0.01),
                  1e-12);
}

// V at the correlated draws x in 50 digits, straight from the model's
// formulas (book.hpp), no leg mirrored: q (price_T(S_T) - e^{rT} price_0)
// for an option, q (e^{dT} S_T - e^{rT} S_0) for stock.
double reference_value(const MultiBook &book, const std::vector<double> &x)
{
    using Real = boost::multiprecision::cpp_bin_float_50;
    const auto Phi = [](const Real &y) {
        return boost::math::erfc(-y / boost::multiprecision::sqrt(Real(2))) / 2;
    };
    Real V = 0;
    for (std::size_t u = 0; u < book.books.size(); ++u) {
        const Market &m = book.books[u].market;
        const Real S_0 = m.S_0;
        const Real mu = m.mu;
        const Real sigma = m.sigma;
        const Real d = m.d;
        const Real r = m.r;
        const Real T = m.T;
        const Real S_T = S_0 * exp((mu - sigma * sigma / 2) * T + sigma * sqrt(T) * Real(x[u]));
        const auto price = [&](LegType type, const Real &K, const Real &tau, const Real &s) {
            if (tau == 0) {
                return type == LegType::call ? std::max(s - K, Real(0)) : std::max(K - s, Real(0));
            }
            const Real d1 = (log(s / K) + (r - d + sigma * sigma / 2) * tau) / (sigma * sqrt(tau));
            const Real d2 = d1 - sigma * sqrt(tau);
            return type == LegType::call
                       ? s * exp(-d * tau) * Phi(d1) - K * exp(-r * tau) * Phi(d2)
                       : K * exp(-r * tau) * Phi(-d2) - s * exp(-d * tau) * Phi(-d1);
        };
        for (const Leg &leg : book.books[u].legs) {
            const Real q = leg.quantity;
            if (leg.type == LegType::stock) {
                V += q * (exp(d * T) * S_T - exp(r * T) * S_0);
                continue;
            }
            const Real K = leg.K;
            const Real U = leg.U;
            V += q * (price(leg.type, K, U - T, S_T) - exp(r * T) * price(leg.type, K, U, S_0));
        }
    }
    return static_cast<double>(V);
}

TEST(MultiBookSimulation, EveryScenarioIsItsValueToItsRounding)
{
    // Every value of a sample against the 50-digit one at the same draws
    // (x = L z in double, as the simulation forms it), to 1e-12 of |V| and
    // 100 ulp of long double (1e-17) of the size of its terms
    // (book_value_change_scale): double's rounding of the terms alone is
    // some 1e-16 of their size, x87 long double's 1e-18. The ordinary book's terms are of the size
    // of V; the second book holds calls a million times over against as many at a strike 1e-4 above
    // (and puts likewise), whose terms of 1e7 and more leave a V of some 10.
    MultiBook ordinary;
    ordinary.books = {straddle(), call_spread()};
    ordinary.correlation = {{1, 0.6}, {0.6, 1}};
    MultiBook offsetting = ordinary;
    offsetting.books[0].legs.push_back({LegType::call, 100, 1, 1e6});
    offsetting.books[0].legs.push_back({LegType::call, 100.0001, 1, -1e6});
    offsetting.books[1].legs.push_back({LegType::put, 55, 0.5, -3e6});
    offsetting.books[1].legs.push_back({LegType::put, 55.00002, 0.5, 3e6});
    // 100 ulp of long double's functions (double's under MinGW-w64).
    const auto long_double_terms = static_cast<double>(100 * evaluation_epsilon<long double>());
    const std::int64_t N = 400;
    for (const MultiBook *book : {&ordinary, &offsetting}) {
        const std::vector<std::vector<double>> L = correlation_factor(book->correlation, 2);
        const BookTerms terms[] = {book_terms(book->books[0]), book_terms(book->books[1])};
        // (reference, tolerance) of each scenario, in the order of the values.
        std::vector<std::pair<double, double>> reference;
        std::vector<double> z(2);
        for (std::int64_t i = 0; i < N; ++i) {
            monte_carlo_scenario_normals(5, i, z);
            std::vector<double> x(2, 0.0);
            long double size = 0;
            for (std::size_t u = 0; u < 2; ++u) {
                for (std::size_t j = 0; j < 2; ++j) {
                    x[u] += L[u][j] * z[j];
                }
                size += book_value_change_scale(terms[u], x[u]);
            }
            const double V = reference_value(*book, x);
            reference.emplace_back(V, 1e-12 * std::fabs(V)
                                          + long_double_terms * static_cast<double>(size));
        }
        std::sort(reference.begin(), reference.end());
        const std::vector<double> got =
            multi_book_worst(*book, N, 5, 2, static_cast<std::size_t>(N));
        ASSERT_EQ(got.size(), reference.size());
        const char *name = book == &ordinary ? "ordinary" : "offsetting";
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], reference[i].first, reference[i].second)
                << name << " book, value " << i << ": expected " << reference[i].first << ", got "
                << got[i] << ", tolerance " << reference[i].second;
        }
    }
}

TEST(MultiBookSimulation, ImportanceSamplingsTailsHoldEachScenariosWeight)
{
    // Every scenario of importance_sampling's tails against the mixture's
    // weight at its draws formed here: x = z + mu_c (monte_carlo's z, the
    // component c of i mod 10), w = 1 / (a_0 + sum_k a_k exp(mu_k.x -
    // |mu_k|^2 / 2)) in long double, to 1e-13 of w (the engine's exp within
    // 1 ulp, mu_k.x rounded to some 1e-15). The tails' weights come from
    // blocks of 16 scenarios and their remainders (1003 scenarios, 16
    // replicates of 62 or 63); importance_scenarios draws one at a time, as a
    // kept scenario is drawn again: the same draws and weights to the bit. A
    // tail's value is matched to the scenario of its replicate with the
    // nearest 50-digit value, which no other lies as near to.
    MultiBook book;
    book.books = {straddle(), call_spread()};
    book.correlation = {{1, 0.6}, {0.6, 1}};
    const double p = 0.05;
    const std::uint64_t seed = 11;
    const std::int64_t N = 1003;
    const std::vector<std::vector<double>> mu = importance_shifts(book, p);
    ASSERT_FALSE(mu.empty());
    const std::size_t K = mu.size();
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, 2);
    std::vector<long double> share(K + 1, 0);
    for (std::size_t slot = 0; slot < 10; ++slot) {
        share[slot == 0 ? 0 : 1 + (slot - 1) % K] += 0.1L;
    }
    std::vector<double> draws;
    const std::vector<double> one_by_one = importance_scenarios(book, p, seed, 0, N, draws);
    ASSERT_EQ(one_by_one.size(), static_cast<std::size_t>(N));
    // Each scenario's 50-digit value and reference weight.
    std::vector<double> value(static_cast<std::size_t>(N));
    std::vector<long double> weight(static_cast<std::size_t>(N));
    std::vector<double> z(2);
    for (std::int64_t i = 0; i < N; ++i) {
        const auto at = static_cast<std::size_t>(i);
        monte_carlo_scenario_normals(seed, i, z);
        const std::size_t slot = at % 10;
        std::vector<double> x = z;
        if (slot > 0) {
            for (std::size_t j = 0; j < 2; ++j) {
                x[j] += mu[(slot - 1) % K][j];
            }
        }
        long double mixture = share[0];
        for (std::size_t k = 0; k < K; ++k) {
            long double exponent = 0;
            for (std::size_t j = 0; j < 2; ++j) {
                exponent += static_cast<long double>(mu[k][j]) * x[j]
                            - static_cast<long double>(mu[k][j]) * mu[k][j] / 2;
            }
            mixture += share[k + 1] * std::exp(exponent);
        }
        weight[at] = 1 / mixture;
        for (std::size_t j = 0; j < 2; ++j) {
            EXPECT_EQ(draws[2 * at + j], x[j]) << "scenario " << i << ", draw " << j;
        }
        std::vector<double> correlated(2, 0.0);
        for (std::size_t u = 0; u < 2; ++u) {
            for (std::size_t j = 0; j < 2; ++j) {
                correlated[u] += L[u][j] * x[j];
            }
        }
        value[at] = reference_value(book, correlated);
    }
    const std::vector<ReplicateTail> tails =
        importance_sampling_tails(book, N, 0, replicates, seed, 3, p);
    std::int64_t start = 0;
    std::size_t checked = 0;
    for (const ReplicateTail &tail : tails) {
        ASSERT_EQ(tail.values.size(), tail.weights.size());
        for (std::size_t m = 0; m < tail.values.size(); ++m) {
            const double v = tail.values[m];
            std::int64_t nearest = start;
            double best = std::numeric_limits<double>::infinity();
            double second = best;
            for (std::int64_t i = start; i < start + tail.scenarios; ++i) {
                const double gap = std::fabs(value[static_cast<std::size_t>(i)] - v);
                if (gap < best) {
                    second = best;
                    best = gap;
                    nearest = i;
                } else {
                    second = std::min(second, gap);
                }
            }
            const auto at = static_cast<std::size_t>(nearest);
            const double matched = 1e-11 * (std::fabs(v) + 1);
            ASSERT_LE(best, matched) << "tail value " << v;
            ASSERT_GT(second, matched) << "tail value " << v << " matches two scenarios";
            const double w = tail.weights[m];
            const auto expected = static_cast<double>(weight[at]);
            EXPECT_NEAR(w, expected, 1e-13 * expected)
                << "scenario " << nearest << " of value " << v << ": expected weight " << expected
                << ", got " << w << ", tolerance " << 1e-13 * expected;
            EXPECT_EQ(w, one_by_one[at]) << "scenario " << nearest << ": weight in its block " << w
                                         << ", alone " << one_by_one[at];
            ++checked;
        }
        start += tail.scenarios;
    }
    EXPECT_EQ(start, N);
    EXPECT_GE(checked, static_cast<std::size_t>(5 * replicates)) << "tail entries checked";
}

} // namespace
