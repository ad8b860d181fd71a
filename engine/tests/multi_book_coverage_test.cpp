// The intervals of the simulations over several underlyings, over fixed
// seeds, against the exact figures where they exist: a book on one
// underlying, and the same book split over two identical underlyings
// correlated 1, whose change of value is the one book's; and on two
// underlyings against a reference that conditions on one draw. Each run's
// 95 % interval for the quantile and its TCE +- 1.96 standard errors should
// hold the reference in about 95 % of the runs.
#include "book_methods.hpp"
#include "multi_book.hpp"

#include <boost/math/constants/constants.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/tools/roots.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

using namespace risk;

namespace {

Book straddle()
{
    Book book;
    book.market = {"S", 100, 0.07, 0.25, 0, 0.05, 0.25};
    book.legs = {
        {LegType::put, 100, 1, -1}, {LegType::call, 100, 1, -1}, {LegType::stock, 0, 0, 0.3}};
    return book;
}

struct Coverage {
    int quantile = 0, tce = 0, runs = 0;
};

using Simulation = std::function<TailFigures(const MultiBook &, std::uint64_t seed, double p)>;

Coverage coverage(const Simulation &simulate, const MultiBook &book, const TailFigures &exact,
                  double p, int seeds)
{
    Coverage c;
    for (int seed = 1; seed <= seeds; ++seed) {
        const TailFigures f = simulate(book, static_cast<std::uint64_t>(seed), p);
        ++c.runs;
        c.quantile += *f.quantile_low <= exact.quantile && exact.quantile <= *f.quantile_high;
        c.tce += std::fabs(f.tce - exact.tce) <= 1.96 * *f.error;
    }
    return c;
}

const struct {
    const char *name;
    Simulation simulate;
} simulations[] = {
    {"monte_carlo", [](const MultiBook &book, std::uint64_t seed,
                       double p) { return multi_book_monte_carlo(book, 20000, seed, 0, p); }},
    // At 20,000 scenarios each of quasi_monte_carlo's 16 replicates holds 12
    // in its tail at 1 %, and its t interval held the TCE in 181 to 189 runs
    // of 200: it is run at 80,000.
    {"quasi_monte_carlo",
     [](const MultiBook &book, std::uint64_t seed, double p) {
         return replicated_figures(quasi_monte_carlo_tails(book, 80000, 0, replicates, seed, 0, p),
                                   p);
     }},
    {"importance_sampling",
     [](const MultiBook &book, std::uint64_t seed, double p) {
         return replicated_figures(
             importance_sampling_tails(book, 20000, 0, replicates, seed, 0, p), p);
     }},
};

TEST(MultiBookMonteCarloCoverage, IntervalsHoldAsOftenAsTheyClaim)
{
    const Book one = straddle();
    MultiBook single;
    single.books = {one};
    single.correlation = {{1}};
    // The same legs over two identical underlyings that move as one.
    MultiBook split;
    Book first = one;
    first.legs = {one.legs[0], one.legs[2]};
    Book second = one;
    second.market.name = "T";
    second.legs = {one.legs[1]};
    split.books = {first, second};
    split.correlation = {{1, 1}, {1, 1}};
    for (const double p : {0.01, 0.05}) {
        const TailFigures exact = book_exact_figures(one, p);
        for (const auto &[name, book] :
             {std::pair{"one underlying", single}, std::pair{"two, correlated 1", split}}) {
            for (const auto &method : simulations) {
                const Coverage c = coverage(method.simulate, book, exact, p, 200);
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

// The reference on two underlyings: given the first draw z, the second is
// x = rho z + s w (s = sqrt(1 - rho^2)), and the book's tail {V <= v} is
// the set where the second underlying's book is at most v - V_1(z): its
// intervals from the one-underlying engine's level set (every root of the
// second book's V), their normal mass in w in closed form and the second
// book's value over them by Gauss-Kronrod; the outer integral over z by
// adaptive Gauss-Kronrod (Boost.Math) from -12 to 12, whose subdivision
// follows the kinks where the inner tail gains or loses an interval (a
// Gauss-Hermite rule would not). The quantile where P(V <= v) = p, by
// TOMS 748; accurate to some 1e-9 of the figures, far inside the
// simulations' intervals.
TailFigures conditional_reference(const MultiBook &book, double p)
{
    const double rho = book.correlation[0][1];
    const double s = std::sqrt(1 - rho * rho);
    const BookTerms first = book_terms(book.books[0]);
    const BookTerms second = book_terms(book.books[1]);
    const std::vector<Piece> pieces = book_pieces(second);
    const auto Phi = [](double x) { return std::erfc(-x / std::sqrt(2.0)) / 2; };
    const auto phi = [](double x) {
        return std::exp(-x * x / 2) / boost::math::constants::root_two_pi<double>();
    };
    using Rule = boost::math::quadrature::gauss_kronrod<double, 31>;
    // (P(V <= v), E[V; V <= v]), the second only when asked.
    const auto tail = [&](double v, bool moment) {
        const auto inner = [&](double z) {
            const double V1 = static_cast<double>(book_value_change(first, z));
            const std::vector<Interval> set = level_set(second, pieces, v - V1, false);
            double mass = 0;
            double value = 0;
            for (const Interval &interval : set) {
                const double lo = std::max(-15.0, static_cast<double>(interval.lo - rho * z) / s);
                const double hi = std::min(15.0, static_cast<double>(interval.hi - rho * z) / s);
                if (hi <= lo) {
                    continue;
                }
                mass += Phi(hi) - Phi(lo);
                if (moment) {
                    value += Rule::integrate(
                        [&](double w) {
                            return static_cast<double>(book_value_change(second, rho * z + s * w))
                                   * phi(w);
                        },
                        lo, hi, 10, 1e-12);
                }
            }
            return std::pair<double, double>(mass, value + V1 * mass);
        };
        const double mass =
            Rule::integrate([&](double z) { return phi(z) * inner(z).first; }, -12, 12, 15, 1e-11);
        const double value =
            moment ? Rule::integrate([&](double z) { return phi(z) * inner(z).second; }, -12, 12,
                                     15, 1e-11)
                   : 0;
        return std::pair<double, double>(mass, value);
    };
    // A bracket from the delta-normal quantile outwards.
    const TailFigures guess = multi_book_delta_normal_figures(book, p);
    double lo = guess.quantile;
    double hi = guess.quantile;
    double step = std::fabs(guess.quantile) / 4 + 1;
    while (tail(lo, false).first > p) {
        lo -= step;
        step *= 2;
    }
    while (tail(hi, false).first < p) {
        hi += step;
        step *= 2;
    }
    std::uintmax_t iterations = 100;
    const auto root = boost::math::tools::toms748_solve(
        [&](double v) { return tail(v, false).first - p; }, lo, hi,
        boost::math::tools::eps_tolerance<double>(40), iterations);
    const double q = (root.first + root.second) / 2;
    const auto [mass, value] = tail(q, true);
    return figures_of(q, -(value + q * (p - mass)) / p);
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
            const Coverage c = coverage(method.simulate, book, reference, p, 100);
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
