// Books on several underlyings: the correlation's checks and factor, the
// same figures to the bit however many threads or processes share a
// simulation, and the delta-gamma quadratic's inversion against the
// quadratic integrated directly and simulated.
#include "book_methods.hpp"
#include "multi_book.hpp"

#include <boost/math/constants/constants.hpp>
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using namespace risk;

namespace {

using Matrix = std::vector<std::vector<double>>;

double ulps(std::size_t n)
{
    return 4 * static_cast<double>(n) * std::numeric_limits<double>::epsilon();
}

TEST(Correlation, RefusesWhatIsNoCorrelationMatrixNamingTheFault)
{
    //   matrix                                  size  the message
    const struct {
        Matrix C;
        std::size_t size;
        const char *message;
    } cases[] = {
        {{{1, 0.5}, {0.5, 1}}, 3, "correlation: must be 3 rows of 3, one per underlying, not 2"},
        {{{1, 0.5}, {0.5}}, 2, "correlation[1]: must hold 2 numbers, not 1"},
        {{{1, 0.5}, {0.5, 0.9}}, 2, "correlation[1][1] 0.9: must be 1"},
        {{{1, 1.5}, {1.5, 1}}, 2, "correlation[0][1] 1.5: must be a number from -1 to 1"},
        {{{1, 0.5}, {0.4, 1}}, 2, "correlation[0][1] 0.5: must equal correlation[1][0] (0.4)"},
        {{{1, NAN}, {NAN, 1}}, 2, "correlation[0][1] nan: must be a number from -1 to 1"},
        // Each pair possible, the three together not: eigenvalue 1 - 1.8.
        {{{1, 0.9, 0.9}, {0.9, 1, -0.9}, {0.9, -0.9, 1}},
         3,
         "correlation: has the eigenvalue -0.8 < 0: not positive semi-definite"},
    };
    for (const auto &c : cases) {
        try {
            correlation_factor(c.C, c.size);
            ADD_FAILURE() << "accepted; expected: " << c.message;
        } catch (const CorrelationError &error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(Correlation, FactorsADefiniteAndASemiDefiniteMatrix)
{
    // L L^T = C, and the eigenvalues 1 - rho and 1 + rho for two and (0, 0,
    // 3) for three perfectly correlated draws, to a few ulp of the largest
    // (4 n ulp).
    const Matrix cases[] = {{{1, 0.3}, {0.3, 1}},
                            {{1, -0.95, 0.2}, {-0.95, 1, 0.1}, {0.2, 0.1, 1}},
                            {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}};
    for (const Matrix &C : cases) {
        const Matrix L = correlation_factor(C, C.size());
        for (std::size_t i = 0; i < C.size(); ++i) {
            for (std::size_t j = 0; j < C.size(); ++j) {
                double sum = 0;
                for (std::size_t k = 0; k < C.size(); ++k) {
                    sum += L[i][k] * L[j][k];
                }
                EXPECT_NEAR(sum, C[i][j], ulps(C.size())) << "entry " << i << ", " << j;
            }
        }
    }
    const Eigen two = symmetric_eigen(cases[0]);
    EXPECT_NEAR(two.values[0], 0.7, 1.3 * ulps(2));
    EXPECT_NEAR(two.values[1], 1.3, 1.3 * ulps(2));
    const Eigen ones = symmetric_eigen(cases[2]);
    EXPECT_NEAR(ones.values[0], 0, 3 * ulps(3));
    EXPECT_NEAR(ones.values[2], 3, 3 * ulps(3));
}

// A written straddle with a stock hedge on one underlying, and a bought
// call spread on a second, correlated 0.6.
MultiBook two_underlyings()
{
    MultiBook book;
    Book first;
    first.market = {"A", 100, 0.07, 0.25, 0.01, 0.05, 0.25};
    first.legs = {
        {LegType::put, 100, 1, -1}, {LegType::call, 100, 1, -1}, {LegType::stock, 0, 0, 0.3}};
    Book second;
    second.market = {"B", 50, 0.04, 0.4, 0, 0.05, 0.25};
    second.legs = {{LegType::call, 50, 0.5, 2}, {LegType::call, 60, 0.5, -2}};
    book.books = {first, second};
    book.correlation = {{1, 0.6}, {0.6, 1}};
    return book;
}

TEST(MultiBookMonteCarlo, TheSameBitsOnOneThreadAndOnMany)
{
    const MultiBook book = two_underlyings();
    // 50,000 scenarios: blocks of 4,096, so that the last is partial and
    // threads finish their blocks in any order.
    const std::vector<double> one = multi_book_worst(book, 50000, 7, 1, 600);
    for (const unsigned threads : {2u, 3u, 15u}) {
        EXPECT_EQ(multi_book_worst(book, 50000, 7, threads, 600), one) << threads << " threads";
    }
    const TailFigures a = multi_book_monte_carlo(book, 50000, 7, 1, 0.01);
    const TailFigures b = multi_book_monte_carlo(book, 50000, 7, 15, 0.01);
    EXPECT_EQ(a.quantile, b.quantile);
    EXPECT_EQ(a.tce, b.tce);
    EXPECT_EQ(*a.error, *b.error);
    // Split over processes by scenario, at ends inside blocks, and merged.
    const std::vector<std::vector<double>> parts = {
        multi_book_worst(book, 0, 12345, 7, 2, 600),
        multi_book_worst(book, 12345, 40000, 7, 1, 600),
        multi_book_worst(book, 40000, 50000, 7, 3, 600)};
    EXPECT_EQ(merge_worst(parts, 600), one);
    // Another seed, another sample.
    EXPECT_NE(multi_book_worst(book, 50000, 8, 1, 600), one);
}

TEST(MultiBookMonteCarlo, KeepsTheWorstValuesOfTheWholeSample)
{
    // The worst values kept equal the head of the whole sample sorted.
    const MultiBook book = two_underlyings();
    const std::vector<double> all = multi_book_worst(book, 20000, 3, 4, 20000);
    ASSERT_EQ(all.size(), 20000u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    const std::vector<double> head = multi_book_worst(book, 20000, 3, 4, 250);
    EXPECT_EQ(head, std::vector<double>(all.begin(), all.begin() + 250));
}

TEST(ReplicatedSimulation, TheSameBitsOnOneThreadAndOnManyAndOverProcesses)
{
    const MultiBook book = two_underlyings();
    //   method               tails of replicates first to last - 1
    using Tails = std::vector<ReplicateTail> (*)(const MultiBook &, std::int64_t, int, int,
                                                 std::uint64_t, unsigned, double, const Progress &);
    const struct {
        const char *method;
        Tails tails;
    } methods[] = {{"quasi_monte_carlo", quasi_monte_carlo_tails},
                   {"importance_sampling", importance_sampling_tails}};
    // 300,000 scenarios: replicates of 18,750, five blocks each, the last
    // partial.
    const std::int64_t paths = 300000;
    for (const auto &m : methods) {
        const std::vector<ReplicateTail> one = m.tails(book, paths, 0, replicates, 7, 1, 0.01, {});
        const TailFigures a = replicated_figures(one, 0.01);
        for (const unsigned threads : {2u, 15u}) {
            const TailFigures b =
                replicated_figures(m.tails(book, paths, 0, replicates, 7, threads, 0.01, {}), 0.01);
            EXPECT_EQ(a.quantile, b.quantile) << m.method << ", " << threads << " threads";
            EXPECT_EQ(a.tce, b.tce) << m.method << ", " << threads << " threads";
            EXPECT_EQ(*a.error, *b.error) << m.method << ", " << threads << " threads";
            EXPECT_EQ(*a.quantile_low, *b.quantile_low) << m.method << ", " << threads;
        }
        // Three processes' replicates, sent as numbers and read back in order.
        std::vector<double> sent;
        for (const auto &[first, last] : {std::pair{0, 5}, std::pair{5, 11}, std::pair{11, 16}}) {
            const std::vector<double> part =
                tails_as_numbers(m.tails(book, paths, first, last, 7, 3, 0.01, {}));
            sent.insert(sent.end(), part.begin(), part.end());
        }
        const TailFigures c = replicated_figures(tails_from_numbers(sent), 0.01);
        EXPECT_EQ(a.quantile, c.quantile) << m.method << " over processes";
        EXPECT_EQ(a.tce, c.tce) << m.method << " over processes";
        EXPECT_EQ(*a.error, *c.error) << m.method << " over processes";
        // Another seed, other figures.
        EXPECT_NE(replicated_figures(m.tails(book, paths, 0, replicates, 8, 0, 0.01, {}), 0.01).tce,
                  a.tce)
            << m.method;
    }
}

// The quadratic b y + a y^2 of one standard normal: P(. <= t) and E[.; . <= t],
// from its roots and the normal's partial moments, in long double.
std::pair<long double, long double> one_quadratic_tail(long double b, long double a, long double t)
{
    const auto Phi = [](long double x) { return std::erfc(-x / std::sqrt(2.0L)) / 2; };
    const auto phi = [](long double x) {
        return std::isinf(x)
                   ? 0.0L
                   : std::exp(-x * x / 2) / boost::math::constants::root_two_pi<long double>();
    };
    const auto part = [&](long double lo, long double hi) {
        const long double mass = Phi(hi) - Phi(lo);
        const long double first = phi(lo) - phi(hi);
        const auto x_phi = [&](long double x) { return std::isinf(x) ? 0.0L : x * phi(x); };
        const long double second = mass + x_phi(lo) - x_phi(hi);
        return std::pair<long double, long double>(mass, b * first + a * second);
    };
    const long double inf = std::numeric_limits<long double>::infinity();
    if (a == 0) {
        return b > 0 ? part(-inf, t / b) : part(t / b, inf);
    }
    const long double D = b * b + 4 * a * t;
    if (D < 0) {
        return a > 0 ? std::pair<long double, long double>(0, 0) : part(-inf, inf);
    }
    long double r1 = (-b - std::sqrt(D)) / (2 * a);
    long double r2 = (-b + std::sqrt(D)) / (2 * a);
    if (r1 > r2) {
        std::swap(r1, r2);
    }
    if (a > 0) {
        return part(r1, r2);
    }
    const auto lower = part(-inf, r1);
    const auto upper = part(r2, inf);
    return {lower.first + upper.first, lower.second + upper.second};
}

// The reference for two dimensions: condition on y_1, the tail of the
// other in closed form, the outer integral by tanh-sinh (Boost.Math) in long
// double between the draws where the inner tail changes shape (its
// discriminant is 0).
std::pair<long double, long double>
two_quadratics_tail(const std::vector<double> &b, const std::vector<double> &lambda, long double v)
{
    const long double a0 = lambda[0] / 2.0L;
    const long double a1 = lambda[1] / 2.0L;
    std::vector<long double> cuts = {-40, 40};
    if (a1 != 0) {
        const long double t = v + static_cast<long double>(b[1]) * b[1] / (4 * a1);
        const long double D = static_cast<long double>(b[0]) * b[0] + 4 * a0 * t;
        if (a0 != 0 && D > 0) {
            cuts.push_back((-b[0] - std::sqrt(D)) / (2 * a0));
            cuts.push_back((-b[0] + std::sqrt(D)) / (2 * a0));
        }
    }
    std::sort(cuts.begin(), cuts.end());
    const auto phi = [](long double y) {
        return std::exp(-y * y / 2) / boost::math::constants::root_two_pi<long double>();
    };
    boost::math::quadrature::tanh_sinh<long double> rule;
    long double mass = 0;
    long double moment = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const long double lo = std::max(-40.0L, cuts[i]);
        const long double hi = std::min(40.0L, cuts[i + 1]);
        if (hi <= lo) {
            continue;
        }
        mass += rule.integrate(
            [&](long double y) {
                return phi(y) * one_quadratic_tail(b[1], a1, v - b[0] * y - a0 * y * y).first;
            },
            lo, hi, 1e-18L);
        moment += rule.integrate(
            [&](long double y) {
                const long double first = b[0] * y + a0 * y * y;
                const auto inner = one_quadratic_tail(b[1], a1, v - first);
                return phi(y) * (inner.second + first * inner.first);
            },
            lo, hi, 1e-18L);
    }
    return {mass, moment};
}

TEST(DeltaGammaInversion, AgreesWithTheQuadraticIntegratedInTwoDimensions)
{
    // Q = b . y + lambda . y^2 / 2. Reference: the tail by conditioning, at
    // the method's quantile q: P(Q <= q) must be p within 1e-12 p, and the
    // TCE -(E[Q; Q <= q] + q (p - P)) / p, whose error is of the second
    // order in q's, the method's within 1e-14 max(1, |TCE|).
    const struct {
        std::vector<double> b, lambda;
        double p;
    } cases[] = {
        //   b             lambda          p       what
        {{1, 0.5}, {0.2, -0.3}, 0.01},   // delta with gamma of both signs
        {{1, 0.2}, {-0.4, -0.3}, 0.01},  // written options
        {{0.1, 0.05}, {-1, -0.5}, 0.01}, // gamma all but alone: a straddle
        {{0, 0}, {-1, -1}, 0.001},       // -chi^2_2 / 2, whose quantile is log p
        {{1, 1}, {0.5, 0.5}, 0.05},      // bought options: a bounded loss
        {{1, 0.3}, {0.01, -0.02}, 1e-4}, // nearly linear, far out
        {{0.3, 0.1}, {-0.8, 0.6}, 0.01}, // a spread
        {{2, -1}, {-0.05, 0.3}, 0.4},    // near the middle
        // Bought calls on two underlyings: every lambda positive, Q bounded
        // below by its vertex -sum b^2 / (2 lambda) = -10.22, its 1 %
        // quantile -9.51 close above it.
        {{-0.21842322101451583, 7.0435275745881487}, {0.791731110035644, 2.4343932095975198}, 0.01},
        {{0.5, -1}, {2, 1}, 0.001},       // bought: far out, nearer the bound
        {{0, 0.3}, {0.5, 0.05}, 0.01},    // bought: b along the smaller gamma alone
        {{0.5, -1}, {-2, -1}, 0.9},      // written: bounded above, near the top
    };
    for (const auto &c : cases) {
        TailFigures f;
        try {
            f = quadratic_form_figures(c.b, c.lambda, c.p);
        } catch (const std::exception &error) {
            ADD_FAILURE() << "b (" << c.b[0] << ", " << c.b[1] << ") lambda (" << c.lambda[0]
                          << ", " << c.lambda[1] << ") p " << c.p << ": " << error.what();
            continue;
        }
        const auto [mass, moment] = two_quadratics_tail(c.b, c.lambda, f.quantile);
        const double tce = static_cast<double>(-(moment + f.quantile * (c.p - mass)) / c.p);
        const double tolerance = 1e-14 * std::max(1.0, std::fabs(tce));
        EXPECT_NEAR(static_cast<double>(mass), c.p, 1e-12 * c.p)
            << "b (" << c.b[0] << ", " << c.b[1] << ") lambda (" << c.lambda[0] << ", "
            << c.lambda[1] << ") p " << c.p << ": P(Q <= " << f.quantile << ")";
        EXPECT_NEAR(f.tce, tce, tolerance) << "b (" << c.b[0] << ", " << c.b[1] << ") lambda ("
                                           << c.lambda[0] << ", " << c.lambda[1] << ") p " << c.p;
    }
    // -chi^2_2 / 2 in closed form: P(Q <= v) = e^v, the TCE 1 - log p.
    const TailFigures chi = quadratic_form_figures({0, 0}, {-1, -1}, 0.001);
    EXPECT_NEAR(chi.quantile, std::log(0.001), 1e-13 * 7);
    EXPECT_NEAR(chi.tce, 1 - std::log(0.001), 1e-13 * 8);
}

TEST(DeltaGammaInversion, AgreesWithASimulationOfTheQuadraticInThreeDimensions)
{
    // One run of 4e6 draws of the quadratic itself: its interval for the
    // quantile and its TCE within 4 standard errors.
    const std::vector<double> b = {0.8, -0.3, 0.2};
    const std::vector<double> lambda = {-0.6, 0.25, -0.1};
    const double p = 0.01;
    const TailFigures f = quadratic_form_figures(b, lambda, p);
    std::mt19937_64 generator(11);
    std::normal_distribution<double> draw;
    std::vector<double> sample(4000000);
    for (double &q : sample) {
        q = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            const double y = draw(generator);
            q += b[j] * y + lambda[j] * y * y / 2;
        }
    }
    std::sort(sample.begin(), sample.end());
    const TailFigures mc = monte_carlo_figures(sample, p);
    EXPECT_LE(*mc.quantile_low, f.quantile);
    EXPECT_GE(*mc.quantile_high, f.quantile);
    EXPECT_NEAR(mc.tce, f.tce, 4 * *mc.error);
}

TEST(DeltaApproximations, OnOneUnderlyingAreTheBooksOwn)
{
    // One underlying, and the same legs over two identical underlyings that
    // move as one: the one-underlying delta_normal and delta_gamma.
    MultiBook single;
    single.books = {two_underlyings().books[0]};
    single.correlation = {{1}};
    MultiBook split = single;
    Book first = single.books[0];
    Book second = single.books[0];
    first.legs = {single.books[0].legs[0], single.books[0].legs[2]};
    second.legs = {single.books[0].legs[1]};
    second.market.name = "B";
    split.books = {first, second};
    split.correlation = {{1, 1}, {1, 1}};
    for (const double p : {0.01, 0.001}) {
        const TailFigures normal = book_delta_normal_figures(single.books[0], p);
        const TailFigures gamma = book_delta_gamma_figures(single.books[0], p);
        for (const MultiBook &book : {single, split}) {
            const double size = std::max(1.0, std::fabs(gamma.tce));
            EXPECT_NEAR(multi_book_delta_normal_figures(book, p).quantile, normal.quantile,
                        1e-13 * size);
            EXPECT_NEAR(multi_book_delta_normal_figures(book, p).tce, normal.tce, 1e-13 * size);
            EXPECT_NEAR(multi_book_delta_gamma_figures(book, p).quantile, gamma.quantile,
                        1e-12 * size);
            EXPECT_NEAR(multi_book_delta_gamma_figures(book, p).tce, gamma.tce, 1e-12 * size);
        }
    }
}

} // namespace
