// The intervals of the simulations over several underlyings, over fixed
// seeds, against the exact figures where they exist: a book on one
// underlying, and the same book split over two identical underlyings
// correlated 1, whose change of value is the one book's; and on two
// underlyings against a reference that conditions on one draw. Each run's
// 95 % interval for the quantile and its TCE's (+- 1.96 standard errors for
// monte_carlo, +- replicated_t() for the replicated methods) should hold the
// reference in about 95 % of the runs.
#include "book_methods.hpp"
#include "multi_book.hpp"
#include "multi_book_reference.hpp"
#include "tail_shares.hpp"
#include "test_books.hpp"

#include <boost/math/distributions/normal.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace risk;

namespace {

struct Coverage {
    int quantile = 0, tce = 0, runs = 0;
};

using Simulation = std::function<TailFigures(const MultiBook &, std::uint64_t seed, double p)>;

// `t` standard errors make the TCE's 95 % interval.
Coverage coverage(const Simulation &simulate, double t, const MultiBook &book,
                  const TailFigures &exact, double p, int seeds)
{
    Coverage c;
    for (int seed = 1; seed <= seeds; ++seed) {
        const TailFigures f = simulate(book, static_cast<std::uint64_t>(seed), p);
        ++c.runs;
        c.quantile += *f.quantile_low <= exact.quantile && exact.quantile <= *f.quantile_high;
        c.tce += std::fabs(f.tce - exact.tce) <= t * *f.error;
    }
    return c;
}

const struct {
    const char *name;
    Simulation simulate;
    double t;
} simulations[] = {
    {"monte_carlo",
     [](const MultiBook &book, std::uint64_t seed, double p) {
         return multi_book_monte_carlo(book, 20000, seed, 0, p);
     },
     1.96},
    // At 20,000 scenarios each of quasi_monte_carlo's 16 replicates holds 12
    // in its tail at 1 %, and its t interval held the TCE in 181 to 189 runs
    // of 200: it is run at 80,000.
    {"quasi_monte_carlo",
     [](const MultiBook &book, std::uint64_t seed, double p) {
         return replicated_figures(quasi_monte_carlo_tails(book, 80000, 0, replicates, seed, 0, p),
                                   p);
     },
     replicated_t()},
    {"importance_sampling",
     [](const MultiBook &book, std::uint64_t seed, double p) {
         return replicated_figures(
             importance_sampling_tails(book, 20000, 0, replicates, seed, 0, p), p);
     },
     replicated_t()},
};

TEST(MultiBookMonteCarloCoverage, IntervalsHoldAsOftenAsTheyClaim)
{
    const Book one = straddle();
    MultiBook single;
    single.books = {one};
    single.correlation = {{1}};
    // The same legs over two identical underlyings that move as one.
    const MultiBook split = straddle_split();
    for (const double p : {0.01, 0.05}) {
        const TailFigures exact = book_exact_figures(one, p);
        for (const auto &[name, book] :
             {std::pair{"one underlying", single}, std::pair{"two, correlated 1", split}}) {
            for (const auto &method : simulations) {
                const Coverage c = coverage(method.simulate, method.t, book, exact, p, 200);
                std::printf("%s, %s, p %g: the quantile's interval held in %d of %d runs, the "
                            "TCE's in %d\n",
                            method.name, name, p, c.quantile, c.runs, c.tce);
                // 95 % of 200 is 190, with a binomial sd of about 3.1; the
                // replicated methods' t intervals rest on 16 replicates.
                EXPECT_GE(c.quantile, 180) << method.name << ", " << name << ", p " << p;
                EXPECT_GE(c.tce, 178) << method.name << ", " << name << ", p " << p;
                EXPECT_LE(c.tce, 199) << method.name << ", " << name << ", p " << p;
            }
        }
    }
}

TEST(MultiBookMonteCarloCoverage, QuasiMonteCarloSharesHoldTheExactSharesAsOftenAsTheyClaim)
{
    // The written straddle split over two identical underlyings correlated
    // 1: each leg's share is the one book's exact share. Over 100 seeds at
    // 40,000 scenarios, each leg's share +- replicated_t() standard errors
    // should hold it in about 95 of 100 runs; the shares add up to the
    // run's TCE.
    const Book one = straddle();
    const MultiBook split = straddle_split();
    const std::size_t leg_of[] = {0, 2, 1}; // the split book's legs in the one book
    const int seeds = 100;
    for (const double p : {0.01, 0.05}) {
        const TailFigures exact = book_exact_figures(one, p);
        int held[3] = {0, 0, 0};
        for (int seed = 1; seed <= seeds; ++seed) {
            const auto s = static_cast<std::uint64_t>(seed);
            const std::optional<LegShares> shares =
                multi_book_quasi_monte_carlo_shares(split, 40000, s, 1, p);
            ASSERT_TRUE(shares) << "seed " << seed << ", p " << p;
            double sum = 0;
            for (std::size_t l = 0; l < 3; ++l) {
                const double want = exact.contributions[leg_of[l]];
                held[l] += std::fabs(shares->share[l] - want)
                           <= replicated_t() * shares->standard_error[l];
                sum += shares->share[l];
            }
            if (seed <= 5) {
                const TailFigures figures = replicated_figures(
                    quasi_monte_carlo_tails(split, 40000, 0, replicates, s, 1, p), p);
                EXPECT_NEAR(sum, figures.tce, 1e-9 * figures.tce) << "seed " << seed << ", p " << p;
            }
        }
        for (std::size_t l = 0; l < 3; ++l) {
            std::printf("quasi_monte_carlo, p %g: leg %zu's share held in %d of %d runs\n", p,
                        leg_of[l], held[l], seeds);
            // 95 % of 100, with a binomial sd of about 2.2.
            EXPECT_GE(held[l], 88) << "leg " << leg_of[l] << ", p " << p;
            EXPECT_LE(held[l], 100) << "leg " << leg_of[l] << ", p " << p;
        }
    }
}

TEST(MultiBookMonteCarloCoverage, OnTwoUnderlyingsAgainstTheConditionalReference)
{
    // A written straddle with a stock hedge, and a bought call spread on a
    // second underlying, correlated 0.6 and -0.5.
    MultiBook book;
    Book second;
    second.market = {"B", 50, 0.04, 0.4, 0, 0.05, 0.25};
    second.legs = {{LegType::call, 50, 0.5, 2}, {LegType::call, 60, 0.5, -2}};
    book.books = {straddle(), second};
    for (const double rho : {0.6, -0.5}) {
        book.correlation = {{1, rho}, {rho, 1}};
        const double p = 0.01;
        const TailFigures reference = conditional_reference(book, p);
        for (const auto &method : simulations) {
            const Coverage c = coverage(method.simulate, method.t, book, reference, p, 100);
            std::printf("%s, correlation %g: the quantile's interval held in %d of %d runs, the "
                        "TCE's in %d (reference quantile %.10g, TCE %.10g)\n",
                        method.name, rho, c.quantile, c.runs, c.tce, reference.quantile,
                        reference.tce);
            // 95 of 100, with a binomial sd of about 2.2.
            EXPECT_GE(c.quantile, 88) << method.name << ", correlation " << rho;
            EXPECT_GE(c.tce, 87) << method.name << ", correlation " << rho;
        }
    }
}

} // namespace

namespace {

// importance_sampling's figures and the pooled sample's own error of its
// TCE, sqrt(Var(w (q - V)^+) / (p^2 N)), computed here from the tails in
// long double, without the engine's scaling.
struct Pooled {
    TailFigures figures;
    double error = 0;
};

Pooled importance_sampling_pooled(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                  double p)
{
    const std::vector<ReplicateTail> tails =
        importance_sampling_tails(book, paths, 0, replicates, seed, 0, p);
    Pooled out;
    out.figures = replicated_figures(tails, p);
    const double q = out.figures.quantile;
    long double sum = 0;
    long double squares = 0;
    std::int64_t N = 0;
    for (const ReplicateTail &tail : tails) {
        N += tail.scenarios;
        for (std::size_t i = 0; i < tail.values.size(); ++i) {
            if (tail.values[i] < q) {
                const long double s =
                    static_cast<long double>(tail.weights[i]) * (q - tail.values[i]);
                sum += s;
                squares += s * s;
            }
        }
    }
    const long double n = N;
    const long double variance = (squares / n - (sum / n) * (sum / n)) * n / (n - 1);
    out.error = static_cast<double>(std::sqrt(variance / n) / p);
    return out;
}

// Books of several underlyings that reduce to one (identical underlyings
// correlated 1, idle ones correlated near +-1 or singularly), each against
// the one book's exact figures. Each row: the book, its level, the seeds.
struct ReducedCase {
    const char *name;
    MultiBook book;
    Book one;
    double p;
};

std::vector<ReducedCase> reduced_cases()
{
    const Book s = straddle();
    Book bare = s;
    bare.legs = {s.legs[0], s.legs[1]};
    Book idle = s;
    idle.legs.clear();
    const auto named = [](Book b, const char *name) {
        b.market.name = name;
        return b;
    };
    std::vector<ReducedCase> cases;
    {
        // A written straddle's legs on A and B, correlated 1; C idle at -0.999
        // to both: a rank-2 matrix, and a tail on both sides.
        Book a = named(bare, "A");
        a.legs = {bare.legs[0]};
        Book b = named(bare, "B");
        b.legs = {bare.legs[1]};
        MultiBook m;
        m.books = {a, b, named(idle, "C")};
        m.correlation = {{1, 1, -0.999}, {1, 1, -0.999}, {-0.999, -0.999, 1}};
        cases.push_back({"straddle on A and B correlated 1, C -0.999", m, bare, 0.01});
    }
    {
        // The hedged straddle on A, B idle at 0.9999.
        MultiBook m;
        m.books = {named(s, "A"), named(idle, "B")};
        m.correlation = {{1, 0.9999}, {0.9999, 1}};
        cases.push_back({"hedged straddle on A, B idle at 0.9999", m, s, 0.01});
    }
    return cases;
}

// The TCE's error of importance_sampling is no less than the pooled
// sample's own, the estimate of its spread over seeds; over fixed seeds of
// the reduced books.
TEST(MultiBookMonteCarloCoverage, ImportanceSamplingErrorIsNoLessThanThePooledSamples)
{
    int floor_binds = 0;
    for (const ReducedCase &c : reduced_cases()) {
        for (std::uint64_t seed = 1; seed <= 10; ++seed) {
            const Pooled got = importance_sampling_pooled(c.book, 20000, seed, c.p);
            EXPECT_GE(*got.figures.error, got.error * (1 - 1e-9))
                << c.name << ", seed " << seed << ", p " << c.p << ": the TCE's error "
                << *got.figures.error << ", expected at least the pooled sample's " << got.error
                << ", tolerance 1e-9";
            floor_binds += *got.figures.error <= got.error * (1 + 1e-9);
        }
    }
    // The floor must bind somewhere among these seeds, or the check above
    // tests nothing.
    EXPECT_GT(floor_binds, 0);
}

// Coverage of importance_sampling's TCE on the reduced books, 200 seeds of
// 20,000 scenarios each, against the one book's exact figures.
TEST(MultiBookMonteCarloCoverage, ImportanceSamplingOnReducedBooks)
{
    const double t = replicated_t();
    for (const ReducedCase &c : reduced_cases()) {
        const TailFigures exact = book_exact_figures(c.one, c.p);
        int quantile = 0;
        int tce = 0;
        const int seeds = 200;
        for (int seed = 1; seed <= seeds; ++seed) {
            const TailFigures f = replicated_figures(
                importance_sampling_tails(c.book, 20000, 0, replicates,
                                          static_cast<std::uint64_t>(seed), 0, c.p),
                c.p);
            quantile += *f.quantile_low <= exact.quantile && exact.quantile <= *f.quantile_high;
            tce += std::fabs(f.tce - exact.tce) <= t * *f.error;
        }
        std::printf("importance_sampling, %s, p %g: the quantile's interval held in %d of %d "
                    "runs, the TCE's in %d (exact quantile %.10g, TCE %.10g)\n",
                    c.name, c.p, quantile, seeds, tce, exact.quantile, exact.tce);
        EXPECT_GE(quantile, 180) << c.name << ", p " << c.p;
        EXPECT_GE(tce, 183) << c.name << ", p " << c.p << ", exact TCE " << exact.tce;
        EXPECT_LE(tce, 199) << c.name << ", p " << c.p;
    }
}

} // namespace

namespace {

// monte_carlo at a quantile that is an atom gives the TCE and its standard
// error however few scenarios lie below the atom; its quantile's interval
// holds the atom, and its TCE's interval holds as often as claimed where
// the scenarios below the atom are many. 200 seeds of 20,000 scenarios.
TEST(MultiBookMonteCarloCoverage, MonteCarloAtAnAtom)
{
    const double p = 0.01;
    const int seeds = 200;
    // Columns: the call's strike; the mean count of scenarios below the
    // atom (measured over these seeds); the least count of runs of 200
    // whose TCE interval must hold the exact TCE (95 % of 200 is 190, with
    // a binomial sd of 3.1; 0 where the few values below the atom cannot
    // carry an interval, and the note says so).
    const struct {
        double K;
        double below;
        int least_held;
    } cases[] = {{150, 2.2, 0}, {130, 90, 180}};
    for (const auto &c : cases) {
        Book one;
        const MultiBook book = atom_book(c.K, one);
        const TailFigures exact = book_exact_figures(one, p);
        int given = 0;
        int quantile = 0;
        int tce = 0;
        int noted = 0;
        for (int seed = 1; seed <= seeds; ++seed) {
            const TailFigures f =
                multi_book_monte_carlo(book, 20000, static_cast<std::uint64_t>(seed), 0, p);
            given += std::isfinite(f.tce) && f.error.has_value();
            // The interval's ends carry the revaluation's rounding: no slack
            // here for the atom's last bits.
            quantile += f.quantile_low && *f.quantile_low <= exact.quantile
                        && exact.quantile <= *f.quantile_high;
            tce +=
                std::isfinite(f.tce) && std::fabs(f.tce - exact.tce) <= 1.96 * f.error.value_or(0);
            noted += f.note.find("below the atom") != std::string::npos;
        }
        std::printf("monte_carlo at an atom, call %g, p %g: the TCE given in %d of %d runs, the "
                    "quantile's interval held in %d, the TCE's in %d, noted in %d (exact "
                    "quantile %.10g, TCE %.10g)\n",
                    c.K, p, given, seeds, quantile, tce, noted, exact.quantile, exact.tce);
        EXPECT_EQ(given, seeds) << "call " << c.K;
        EXPECT_GE(quantile, 190) << "call " << c.K << ", exact quantile " << exact.quantile;
        EXPECT_GE(tce, c.least_held) << "call " << c.K << ", exact TCE " << exact.tce;
        if (c.least_held == 0) {
            EXPECT_GT(noted, seeds / 2) << "call " << c.K;
        } else {
            EXPECT_LE(tce, 199) << "call " << c.K;
        }
    }
}

// Each simulation's quantile interval on the atom books, whose 1 % quantile
// is the put spread's capped loss: every scenario in the atom is valued to
// the last bits alike, but not to the exact atom's bits, so that an interval
// of the atom's values alone misses it. Widened by the revaluation's
// rounding it must hold the exact atom (book_exact_figures of the one book)
// as often as claimed: 95 % of 100 seeds, a binomial sd of 2.2, at least 93
// asked. quasi_monte_carlo at 40,000, 25 scenarios a replicate's tail.
// importance_sampling's TCE on the call-150 book, from the same runs: the
// loss beyond the atom lies past the call's strike, on the other side of
// the centre from the put spread's, some 3.8 deviations out; a shift must
// reach it for the TCE's interval to hold: 95 of 100 with a binomial sd of
// 2.2, at least 90 asked.
TEST(MultiBookMonteCarloCoverage, EachQuantileIntervalHoldsAnAtom)
{
    const double p = 0.01;
    const int seeds = 100;
    const struct {
        const char *name;
        std::function<TailFigures(const MultiBook &, std::uint64_t)> simulate;
    } methods[] = {
        {"monte_carlo",
         [&](const MultiBook &book, std::uint64_t seed) {
             return multi_book_monte_carlo(book, 20000, seed, 0, p);
         }},
        {"quasi_monte_carlo",
         [&](const MultiBook &book, std::uint64_t seed) {
             return replicated_figures(
                 quasi_monte_carlo_tails(book, 40000, 0, replicates, seed, 0, p), p);
         }},
        {"importance_sampling",
         [&](const MultiBook &book, std::uint64_t seed) {
             return replicated_figures(
                 importance_sampling_tails(book, 20000, 0, replicates, seed, 0, p), p);
         }},
    };
    for (const double K : {150.0, 130.0}) {
        Book one;
        const MultiBook book = atom_book(K, one);
        const TailFigures exact = book_exact_figures(one, p);
        const double atom = exact.quantile;
        for (const auto &method : methods) {
            const bool tce_asked = K == 150 && std::string(method.name) == "importance_sampling";
            int held = 0;
            int given = 0;
            int tce = 0;
            double widest = 0;
            for (int seed = 1; seed <= seeds; ++seed) {
                const TailFigures f = method.simulate(book, static_cast<std::uint64_t>(seed));
                if (f.quantile_low && f.quantile_high) {
                    ++given;
                    held += *f.quantile_low <= atom && atom <= *f.quantile_high;
                    widest = std::max(widest, *f.quantile_high - *f.quantile_low);
                }
                tce += std::isfinite(f.tce) && f.error
                       && std::fabs(f.tce - exact.tce) <= replicated_t() * *f.error;
            }
            std::printf("%s at an atom, call %g, p %g: the quantile's interval given in %d of %d "
                        "runs, held the exact atom %.17g in %d; widest %.3g\n",
                        method.name, K, p, given, seeds, atom, held, widest);
            EXPECT_EQ(given, seeds) << method.name << ", call " << K;
            EXPECT_GE(held, 93) << method.name << ", call " << K << ", exact atom " << atom;
            if (tce_asked) {
                std::printf("%s at an atom, call %g, p %g: the TCE's interval held the exact "
                            "%.10g in %d of %d runs\n",
                            method.name, K, p, exact.tce, tce, seeds);
                EXPECT_GE(tce, 90) << method.name << ", call " << K << ", exact TCE " << exact.tce;
            }
        }
    }
}

// importance_sampling's shares of the TCE on the written straddle split over
// two identical underlyings correlated 1 (put and stock on A, call on B),
// against the one book's exact shares (its closed form's Euler allocation):
// over 100 seeds of 20,000 scenarios at 1 %, each share's interval of 1.96
// standard errors should hold its exact share in about 95 % of the 300
// (a binomial sd of 3.8; at least 270 asked), the shares add up to the TCE
// to 1e-9 of it; the shares of their own pass are the same bits on 1 and
// 7 threads.
TEST(MultiBookMonteCarloCoverage, ImportanceSamplingSharesAgainstTheExactShares)
{
    const double p = 0.01;
    const int seeds = 100;
    const Book one = straddle();
    const MultiBook split = straddle_split();
    const TailFigures exact = book_exact_figures(one, p);
    ASSERT_EQ(exact.contributions.size(), 3u);
    // The split book's legs in its order: put, stock, call.
    const double reference[] = {exact.contributions[0], exact.contributions[2],
                                exact.contributions[1]};
    int held = 0;
    int checks = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        const auto s = static_cast<std::uint64_t>(seed);
        // The shares from the figures' own pass, as evaluate gives them.
        ImportanceLegs legs;
        const TailFigures f =
            replicated_figures(importance_sampling_tails(split, 20000, s, 0, p, legs), p);
        ASSERT_TRUE(std::isfinite(f.tce)) << "seed " << seed << ": " << f.note;
        const std::optional<LegShares> found =
            importance_sampling_shares(split, s, legs, 20000, p, f.quantile);
        ASSERT_TRUE(found) << "seed " << seed;
        const LegShares &got = *found;
        ASSERT_EQ(got.share.size(), 3u);
        double sum = 0;
        for (std::size_t l = 0; l < 3; ++l) {
            sum += got.share[l];
            ++checks;
            held += std::fabs(got.share[l] - reference[l]) <= 1.96 * got.standard_error[l];
        }
        EXPECT_NEAR(sum, f.tce, 1e-9 * std::fabs(f.tce))
            << "seed " << seed << ": the shares " << got.share[0] << ", " << got.share[1] << ", "
            << got.share[2];
        if (seed == 1) {
            // 49 blocks, the last partial, taken by threads in any order.
            const LegShares alone = importance_sampling_shares(split, 200000, s, 1, p, f.quantile);
            const LegShares many = importance_sampling_shares(split, 200000, s, 7, p, f.quantile);
            EXPECT_EQ(many.share, alone.share);
            EXPECT_EQ(many.standard_error, alone.standard_error);
        }
    }
    std::printf("importance_sampling's shares, straddle split over two correlated 1, p %g: "
                "held in %d of %d (exact %.8g, %.8g, %.8g)\n",
                p, held, checks, reference[0], reference[1], reference[2]);
    EXPECT_GE(held, 270);
    EXPECT_LE(held, checks);
}

} // namespace

namespace {

// The count B of monte_carlo's scenarios below the exact quantile is
// binomial (N, p) where the sample follows the book's law: its standardised
// value (B - N p) / sqrt(N p (1 - p)) has mean 0 and variance 1 over the
// seeds. With the interval's ranks from that binomial law (tested in
// multi_book_simulation_test.cpp), this is what makes the quantile's interval
// hold at least 95 %, and it sees a fault in the sample far sooner than the
// coverage does: a law 1 % too wide moves the mean by some 1.0 here. 200
// seeds of 20,000 scenarios on the reduced books at p 0.01: the mean within
// 0.25 (3.5 of its standard errors, 0.071), the variance within 0.7 to 1.35
// (its standard error 0.1).
TEST(MultiBookMonteCarloCoverage, CountBelowTheExactQuantileIsBinomial)
{
    const std::int64_t N = 20000;
    const int seeds = 200;
    for (const ReducedCase &c : reduced_cases()) {
        const double q = book_exact_figures(c.one, c.p).quantile;
        const double Np = static_cast<double>(N) * c.p;
        const double sd = std::sqrt(Np * (1 - c.p));
        // 14 deviations above N p: every scenario below q is kept.
        const auto kept = static_cast<std::size_t>(std::ceil(Np + 14 * sd));
        double sum = 0;
        double squares = 0;
        for (int seed = 1; seed <= seeds; ++seed) {
            const std::vector<double> worst =
                multi_book_worst(c.book, N, static_cast<std::uint64_t>(seed), 0, kept);
            const auto B = static_cast<double>(std::lower_bound(worst.begin(), worst.end(), q)
                                               - worst.begin());
            ASSERT_LT(B, static_cast<double>(kept)) << c.name << ", seed " << seed;
            const double z = (B - Np) / sd;
            sum += z;
            squares += z * z;
        }
        const double mean = sum / seeds;
        const double variance = (squares - seeds * mean * mean) / (seeds - 1);
        std::printf("monte_carlo, %s, p %g: the count below the exact quantile %.10g, "
                    "standardised, has mean %+.3f and variance %.3f over %d seeds\n",
                    c.name, c.p, q, mean, variance, seeds);
        EXPECT_NEAR(mean, 0, 0.25) << c.name << ", p " << c.p << ", exact quantile " << q;
        EXPECT_GE(variance, 0.7) << c.name << ", p " << c.p;
        EXPECT_LE(variance, 1.35) << c.name << ", p " << c.p;
    }
}

} // namespace
