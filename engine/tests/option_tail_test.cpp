// The tail figures of the methods against a 50-digit reference, against each
// other and against the limits of the mathematics.
#include "evaluate.hpp"
#include "option_model.hpp"
#include "tail_methods.hpp"
#include "test_position.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace risk;

namespace {

struct ReferenceCase {
    const char *type, *side;
    double spot, strike, expiry, drift, vol, rate, horizon, level;
    long double quantile, tce;
};

std::ostream &operator<<(std::ostream &out, const ReferenceCase &c)
{
    return out << c.side << ' ' << c.type << " spot " << c.spot << " strike " << c.strike
               << " expiry " << c.expiry << " drift " << c.drift << " vol " << c.vol << " rate "
               << c.rate << " horizon " << c.horizon << " level " << c.level;
}

// The p-quantile and the TCE of V, in 50-digit arithmetic, by
// make_reference.cpp: erfc for the normal law, erfc_inv for the tail point and
// tanh-sinh quadrature for the tail integral, tolerance 1e-35, independent of
// the closed form. Rows: the report's position at three levels; then short
// (one day) and long (10 years) horizons, low (5 %) and high (80 %)
// volatility, deep in and far out of the money, both types and sides, levels
// 0.9 to 0.9999 and 1/2, negative rates and drift, and T = U (the payoff at the
// horizon, with tails where it is zero throughout).
//   type    side       spot strike expiry drift vol rate horizon level
//   quantile, TCE (50-digit reference)
const ReferenceCase reference_cases[] = {
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, 0.99, -2.87221888579680915406e+01L,
     3.28525955446245083832e+01L},
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, 0.9999, -4.45623458034221769130e+01L,
     4.68559812491490082311e+01L},
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, 0.9, -1.39316626587782545620e+01L,
     2.07559965727174040602e+01L},
    {"call", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, 0.99, -4.76804981767955818822e+01L,
     5.85720081380294847746e+01L},
    {"call", "bought", 100, 100, 1, 0.05, 0.2, 0.03, 1.0 / 252, 0.99, -1.66251284143159824007e+00L,
     1.88278408296290160726e+00L},
    {"put", "bought", 100, 100, 1, 0.05, 0.2, 0.03, 10.0 / 252, 0.975, -2.80916611191940248534e+00L,
     3.19941265935111654788e+00L},
    {"put", "written", 100, 60, 1, 0.08, 0.6, 0.02, 0.25, 0.99, -1.24354933047995461393e+01L,
     1.51902900396272744366e+01L},
    {"put", "written", 100, 160, 1, 0.08, 0.6, 0.02, 0.25, 0.99, -4.24940188190933905790e+01L,
     4.69320778485360462003e+01L},
    {"call", "written", 100, 250, 5, 0.07, 0.05, 0.04, 2, 0.999, -5.22941107462154275759e-07L,
     5.41351954052878729323e-06L},
    {"call", "bought", 100, 40, 0.5, 0.1, 0.1, 0.05, 0.25, 0.995, -1.12291260296475216895e+01L,
     1.26315002497276576088e+01L},
    {"put", "written", 100, 110, 2, 0.06, 0.15, -0.01, 1.5, 0.99, -2.42649794665973678706e+01L,
     2.83954316806730615548e+01L},
    {"call", "bought", 50, 55, 3, -0.02, 0.3, -0.005, 1, 0.9999, -8.12432668177434719997e+00L,
     8.12599043427649445547e+00L},
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 2, 0.99, -3.46024528263628583655e+01L,
     3.91385586208138834438e+01L},
    {"call", "written", 100, 90, 1, 0.04, 0.25, 0.03, 1, 0.9, -3.14882016131258572526e+01L,
     4.98205597562569711659e+01L},
    {"put", "bought", 100, 105, 0.5, 0, 0.35, 0.01, 0.5, 0.999, -1.25255911689771245836e+01L,
     1.25255911689771245836e+01L},
    {"call", "bought", 100, 120, 0.5, 0.1, 0.4, 0.02, 0.5, 0.9999, -5.14588750091885759372e+00L,
     5.14588750091885759372e+00L},
    {"put", "written", 100, 100, 30, 0.06, 0.2, 0.04, 10, 0.99, -1.39561833975879845433e+01L,
     1.71181765796157567543e+01L},
    {"call", "written", 1, 1.2, 0.1, 0.1, 0.8, 0.05, 1.0 / 365, 0.9999,
     -6.52618282355959814526e-02L, 7.15213864222498066790e-02L},
    {"put", "bought", 100, 80, 2, 0.12, 0.1, 0.06, 1, 0.9, -3.17055613699366502943e-02L,
     3.17056545070216211563e-02L},
    {"call", "bought", 100, 100, 1, 0.06, 0.15, 0.06, 0.999, 0.99, -9.74012343915411415465e+00L,
     9.74012343915411415465e+00L},
    // Level 1/2: the tail point is exactly 0.
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, 0.5, 3.73098100833470200058e+00L,
     6.74872599683595578167e+00L},
    {"call", "written", 100, 90, 1, 0.04, 0.25, 0.03, 0.5, 0.5, 3.09430774591085601026e+00L,
     1.12848425610547708980e+01L},
};

class AgainstReference : public testing::TestWithParam<ReferenceCase> {};

} // namespace

TEST_P(AgainstReference, ExactIsWithinOneInTenToTheTwelve)
{
    const ReferenceCase &c = GetParam();
    const TailFigures exact = exact_figures(position_of(c), tail_probability(c.level));
    //   figure     got              expected      tolerance 1e-12 max(1, |expected|)
    const struct {
        const char *figure;
        double got;
        long double expected;
    } rows[] = {{"quantile", exact.quantile, c.quantile}, {"tce", exact.tce, c.tce}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.figure);
        const double tolerance =
            1e-12 * std::max(1.0, std::fabs(static_cast<double>(row.expected)));
        EXPECT_NEAR(row.got, static_cast<double>(row.expected), tolerance);
    }
}

TEST_P(AgainstReference, QuadratureIsWithinItsOwnErrorEstimate)
{
    const ReferenceCase &c = GetParam();
    const TailFigures quadrature = quadrature_figures(position_of(c), tail_probability(c.level));
    ASSERT_TRUE(quadrature.error.has_value());
    // Its estimate is honest (not below the true error, up to rounding) and
    // small: an independent check of the closed form to 1e-10.
    const double scale = std::max(1.0, std::fabs(static_cast<double>(c.tce)));
    const double actual = std::fabs(quadrature.tce - static_cast<double>(c.tce));
    EXPECT_LE(actual, *quadrature.error + 4e-15 * scale) << "estimate " << *quadrature.error;
    EXPECT_LE(*quadrature.error, 1e-10 * scale);
    EXPECT_NEAR(quadrature.quantile, static_cast<double>(c.quantile), 1e-12 * scale);
}

INSTANTIATE_TEST_SUITE_P(Positions, AgainstReference, testing::ValuesIn(reference_cases));

TEST(ExactAgainstQuadrature, AgreeOnRandomPositions)
{
    // The closed form takes different branches of the bivariate normal by
    // the signs and sizes of its arguments, and runs in double or in long
    // double by the size of its terms; 400 random positions reach far more
    // of them than the reference table, each at level 0.9999 and at one of
    // 0.5 to 0.999, with the quadrature, computed independently of Owen's T,
    // as the oracle. Spot 1 to 1e4, strike 0.5 to 2 times it, expiry a day
    // to ten years, the horizon 1 % of it to all of it (a tenth at the
    // expiry), vol 10 % to 150 %, rate -2 % to 10 %, drift -10 % to 20 %.
    //   figure   got   expected (quadrature)   tolerance its error + 1e-12 max(1, |expected|)
    std::mt19937_64 generator(20261221);
    std::uniform_real_distribution<double> u(0, 1);
    const auto log_uniform = [&](double lo, double hi) {
        return lo * std::exp(std::log(hi / lo) * u(generator));
    };
    const double levels[] = {0.5, 0.9, 0.99, 0.999};
    double worst = 0;
    for (int i = 0; i < 250; ++i) {
        Position position;
        position.type = u(generator) < 0.5 ? OptionType::put : OptionType::call;
        position.side = u(generator) < 0.5 ? Side::written : Side::bought;
        position.S_0 = log_uniform(1, 1e4);
        position.K = position.S_0 * log_uniform(0.5, 2);
        position.U = log_uniform(1.0 / 252, 10);
        position.T = position.U * (u(generator) < 0.1 ? 1.0 : log_uniform(0.01, 1));
        position.mu = -0.1 + 0.3 * u(generator);
        position.sigma = log_uniform(0.1, 1.5);
        position.r = -0.02 + 0.12 * u(generator);
        for (const double level : {0.9999, levels[i % 4]}) {
            const double p = tail_probability(level);
            const TailFigures exact = exact_figures(position, p);
            const TailFigures quadrature = quadrature_figures(position, p);
            const struct {
                const char *name;
                double got, expected, error;
            } figures[] = {{"quantile", exact.quantile, quadrature.quantile, 0},
                           {"tce", exact.tce, quadrature.tce, *quadrature.error}};
            for (const auto &f : figures) {
                const double scale = std::max(1.0, std::fabs(f.expected));
                const double tolerance = f.error + 1e-12 * scale;
                worst = std::max(worst, std::fabs(f.got - f.expected) / scale);
                if (!(std::fabs(f.got - f.expected) <= tolerance)) {
                    ADD_FAILURE() << "position " << i << ": "
                                  << (position.side == Side::written ? "written " : "bought ")
                                  << (position.type == OptionType::put ? "put" : "call") << " spot "
                                  << position.S_0 << " strike " << position.K << " expiry "
                                  << position.U << " horizon " << position.T << " drift "
                                  << position.mu << " vol " << position.sigma << " rate "
                                  << position.r << " level " << level << ": " << f.name
                                  << " expected " << f.expected << ", got " << f.got
                                  << ", tolerance " << tolerance;
                }
            }
        }
    }
    std::printf("exact against quadrature on 250 random positions: worst %.2e of max(1, "
                "|value|)\n",
                worst);
}

TEST(Exact, HasTheFigureWhereTheStockOverflowsButTheLossDoesNot)
{
    // The written put at a drift of 1e5 a year: the stock at the horizon is
    // past the largest double for every draw that matters, the put is worth
    // 0 there, and the change of value is the premium kept, e^{rT} P(U, S_0),
    // in every outcome: quantile +7.857, TCE -7.857.
    Position position;
    position.mu = 1e5;
    const double kept = static_cast<double>(carried_premium(position));
    const TailFigures exact = exact_figures(position, 0.01);
    const TailFigures quadrature = quadrature_figures(position, 0.01);
    //   figure     got                 expected   tolerance
    EXPECT_NEAR(exact.quantile, kept, 1e-12 * kept);
    EXPECT_NEAR(exact.tce, -kept, 1e-12 * kept);
    EXPECT_NEAR(quadrature.tce, -kept, 1e-12 * kept);
    EXPECT_NEAR(kept, 7.857, 5e-4);
}

// The tail probability ---------------------------------------------------

TEST(TailProbability, IsTheDecimalComplementOfTheLevel)
{
    //   level     p (the double nearest the decimal 1 - level)
    const struct {
        double level, p;
    } cases[] = {
        {0.99, 0.01}, {0.975, 0.025}, {0.9999, 0.0001},           {0.9, 0.1},
        {0.5, 0.5},   {0.01, 0.99},   {0.123456789, 0.876543211}, {0.9999999999999999, 1e-16}};
    for (const auto &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        EXPECT_EQ(tail_probability(c.level), c.p);
    }
    // With more decimals than 19 the complement is taken in double.
    EXPECT_EQ(tail_probability(1e-30), 1 - 1e-30);
}

// Monte Carlo ----------------------------------------------------------------

TEST(MonteCarlo, CoversTheExactFiguresWithinItsOwnErrors)
{
    // 200,000 paths, fixed seeds: the TCE within four of its standard errors
    // of the exact one, the exact quantile inside the 95 % interval (either
    // can fail by chance for some seed; these seeds are fixed).
    //   position                        level  seed
    const ReferenceCase &report = reference_cases[0];
    const ReferenceCase &call = reference_cases[3];
    const struct {
        const ReferenceCase *position;
        double level;
        std::uint64_t seed;
    } cases[] = {{&report, 0.99, 1}, {&report, 0.975, 2}, {&call, 0.99, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(*c.position) + ", level " + std::to_string(c.level));
        const Position position = position_of(*c.position);
        const double p = tail_probability(c.level);
        const TailFigures exact = exact_figures(position, p);
        const TailFigures mc = monte_carlo_figures(monte_carlo_sample(position, 200000, c.seed), p);
        ASSERT_TRUE(mc.error && mc.quantile_low && mc.quantile_high);
        EXPECT_GT(*mc.error, 0.0);
        EXPECT_LT(*mc.error, 0.5);
        EXPECT_NEAR(mc.tce, exact.tce, 4 * *mc.error);
        EXPECT_LE(*mc.quantile_low, exact.quantile);
        EXPECT_GE(*mc.quantile_high, exact.quantile);
        EXPECT_LT(*mc.quantile_low, mc.quantile);
        EXPECT_GT(*mc.quantile_high, mc.quantile);
    }
}

TEST(MonteCarlo, OrderStatisticsOfAKnownSample)
{
    // The values 1..1000 as a sample, p = 0.1: the quantile is the 100th
    // value, the TCE minus the mean of the worst 100, -(1 + ... + 100) / 100;
    // the interval's ranks l < u are the tightest whose binomial (1000, 0.1)
    // count B of values below the quantile satisfies P(B < l) <= 0.025 and
    // P(B < u) >= 0.975, so that l <= B < u at least 95 % of the time.
    std::vector<double> sample(1000);
    for (std::size_t i = 0; i < sample.size(); ++i) {
        sample[i] = static_cast<double>(i + 1);
    }
    const TailFigures figures = monte_carlo_figures(sample, 0.1);
    EXPECT_EQ(figures.quantile, 100.0);
    EXPECT_DOUBLE_EQ(figures.tce, -50.5);
    ASSERT_TRUE(figures.quantile_low && figures.quantile_high && figures.error) << figures.note;
    EXPECT_EQ(figures.note, "");
    // The value is its rank, moved out by the revaluation's rounding, 2^-40
    // of it: below 1e-9 here, so the nearest whole number is the rank.
    const double l = std::round(*figures.quantile_low);
    const double u = std::round(*figures.quantile_high);
    EXPECT_LT(*figures.quantile_low, l);
    EXPECT_GT(*figures.quantile_high, u);
    EXPECT_LE(l - *figures.quantile_low, 2 * simulation_rounding * l);
    EXPECT_LE(*figures.quantile_high - u, 2 * simulation_rounding * u);
    // P(B <= m) summed term by term, each term from the last by
    // C(N, j + 1) / C(N, j) = (N - j) / (j + 1): independent of the
    // incomplete beta function through which the engine takes it.
    const auto cdf = [](double m) {
        const double N = 1000;
        const long double p = 0.1L;
        long double term = std::pow(1 - p, N); // P(B = 0)
        long double total = 0;
        for (double j = 0; j <= m; ++j) {
            total += term;
            term *= (N - j) / (j + 1) * p / (1 - p);
        }
        return static_cast<double>(total);
    };
    //   P(B <= l - 1) <= 0.025 < P(B <= l);  P(B <= u - 2) < 0.975 <= P(B <= u - 1)
    EXPECT_LE(cdf(l - 1), 0.025);
    EXPECT_GT(cdf(l), 0.025);
    EXPECT_LT(cdf(u - 2), 0.975);
    EXPECT_GE(cdf(u - 1), 0.975);
}

TEST(MonteCarlo, ReadsTheSampleByTheCeilingRankAndTheUnbiasedVariance)
{
    // A small sample of the report's position, where p N is no whole number,
    // so that the rank ceil(p N) differs from floor(p N), and N small enough
    // that the variance over N - 1 differs from that over N by 1e-3 of it.
    // The figures are formed here from the sorted sample by the definitions:
    //   k = ceil(p N), quantile V_(k), TCE -q + sum_{V < q} (q - V) / (N p),
    //   standard error sqrt(s^2 / N) / p, s^2 the sample variance of
    //   w = (q - V)^+ with divisor N - 1.
    //   N      p      seed   (p N)
    const struct {
        std::int64_t N;
        double p;
        std::uint64_t seed;
    } cases[] = {{999, 0.05, 7}, {1999, 0.0333, 8}, {3001, 0.0201, 9}};
    const Position position = position_of(reference_cases[0]);
    for (const auto &c : cases) {
        const std::vector<double> sample = monte_carlo_sample(position, c.N, c.seed);
        const auto N = static_cast<double>(c.N);
        const auto k = static_cast<std::size_t>(std::ceil(c.p * N));
        ASSERT_NE(std::floor(c.p * N), std::ceil(c.p * N)) << "N " << c.N << ", p " << c.p;
        const double q = sample[k - 1];
        double sum = 0;
        for (const double v : sample) {
            sum += v < q ? q - v : 0;
        }
        const double mean = sum / N;
        double squares = 0;
        for (const double v : sample) {
            const double w = v < q ? q - v : 0;
            squares += (w - mean) * (w - mean);
        }
        const double tce = -q + mean / c.p;
        const double error = std::sqrt(squares / (N - 1) / N) / c.p;
        const TailFigures got = monte_carlo_figures(sample, c.p);
        const std::string inputs = "N " + std::to_string(c.N) + ", p " + std::to_string(c.p);
        EXPECT_EQ(got.quantile, q) << inputs << ": the " << k << "th value";
        ASSERT_TRUE(got.error) << inputs << ": " << got.note;
        EXPECT_NEAR(got.tce, tce, 1e-12 * std::fabs(tce)) << inputs;
        EXPECT_NEAR(*got.error, error, 1e-9 * error) << inputs;
    }
}

TEST(Evaluate, NoMethodGivesATceBelowMinusItsQuantile)
{
    // The mean loss beyond the quantile is at least the quantile's loss. The
    // report's rule run from one deviation out, short of the tail point at
    // -2.33, integrates the wrong way and gives a TCE of the wrong sign: it
    // comes as a note naming the fault, with neither figure.
    Request request;
    request.levels = {0.99};
    request.methods = {Method::report, Method::exact};
    request.panels = 1000;
    request.far = 1;
    const std::vector<Result> results = evaluate(request);
    ASSERT_EQ(results.size(), 2u);
    const TailFigures &report = results[0].figures;
    EXPECT_TRUE(std::isnan(report.quantile) && std::isnan(report.tce))
        << report.quantile << " " << report.tce;
    EXPECT_NE(report.note.find("below minus its quantile"), std::string::npos) << report.note;
    const TailFigures &exact = results[1].figures;
    EXPECT_GE(exact.tce, -exact.quantile) << exact.note;
    EXPECT_EQ(exact.note, "");
}

TEST(BlackScholesMerton, TakesItsLimitsInTheStock)
{
    // At s = 0 a put is worth the strike discounted, K e^{-r tau}, and a call
    // nothing; the price at s = 0 is the limit of the prices at s -> 0 (at
    // s = 1e-300 the stock's terms are below 1e-300). At tau = 0, the payoff.
    //   type  K    r      d     sigma  tau
    const struct {
        OptionType type;
        long double K, r, d, sigma, tau;
    } cases[] = {{OptionType::put, 110, 0.06, 0, 0.15, 2},
                 {OptionType::put, 110, 0.06, 0.05, 1.5, 0.5},
                 {OptionType::put, 1, -0.01, 0.2, 3, 10},
                 {OptionType::call, 110, 0.06, 0.05, 0.15, 2}};
    for (const auto &c : cases) {
        const long double at_zero = black_scholes_merton(c.type, c.K, c.r, c.d, c.sigma, c.tau, 0);
        const long double expected =
            c.type == OptionType::put ? c.K * std::exp(-c.r * c.tau) : 0.0L;
        EXPECT_NEAR(static_cast<double>(at_zero), static_cast<double>(expected),
                    1e-15 * static_cast<double>(c.K))
            << "K " << static_cast<double>(c.K) << " r " << static_cast<double>(c.r) << " tau "
            << static_cast<double>(c.tau);
        const long double near_zero =
            black_scholes_merton(c.type, c.K, c.r, c.d, c.sigma, c.tau, 1e-300L);
        EXPECT_NEAR(static_cast<double>(at_zero), static_cast<double>(near_zero),
                    1e-15 * static_cast<double>(c.K));
        const long double payoff = black_scholes_merton(c.type, c.K, c.r, c.d, c.sigma, 0, 0);
        EXPECT_EQ(payoff, c.type == OptionType::put ? c.K : 0.0L);
    }
}

TEST(MonteCarlo, TellsItsProgressAfterEachBlockAndDrawsTheSameSample)
{
    // Three whole blocks and a part: told after each, the count rising to
    // the total; the sample the draws of one generator and one distribution
    // in turn, as without the callback.
    const std::int64_t paths = 3 * sample_block + 1000;
    std::vector<std::int64_t> told;
    const Progress progress = [&](std::int64_t done, std::int64_t total) {
        EXPECT_EQ(total, paths);
        told.push_back(done);
    };
    const std::vector<double> sample = sorted_sample(
        paths, 11, [](double x) { return x; }, progress);
    EXPECT_EQ(told,
              (std::vector<std::int64_t>{sample_block, 2 * sample_block, 3 * sample_block, paths}));
    std::mt19937_64 generator(11);
    std::normal_distribution<double> draw;
    std::vector<double> drawn(static_cast<std::size_t>(paths));
    for (double &x : drawn) {
        x = draw(generator);
    }
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(sample, drawn);
    const Position position = position_of(reference_cases[0]);
    EXPECT_EQ(monte_carlo_sample(position, paths, 11, progress),
              monte_carlo_sample(position, paths, 11));
}

TEST(MonteCarlo, AProgressCallbackThatThrowsStopsTheDrawAndTheEvaluation)
{
    // 100 blocks; the callback throws at its third call, and no block is
    // drawn after it: from the sample's functions, and through evaluate(),
    // whose guard of each method takes only a std::exception for a failure,
    // for one option and for a book on one underlying.
    struct Cancelled {};
    int calls = 0;
    const Progress progress = [&](std::int64_t, std::int64_t) {
        if (++calls == 3) {
            throw Cancelled{};
        }
    };
    const std::int64_t paths = 100 * sample_block;
    const Position position = position_of(reference_cases[0]);
    EXPECT_THROW(monte_carlo_sample(position, paths, 7, progress), Cancelled);
    EXPECT_EQ(calls, 3);
    Request request;
    request.methods = {Method::monte_carlo};
    request.paths = paths;
    request.progress = progress;
    Book straddle = request.book;
    straddle.legs.emplace_back(LegType::call, straddle.legs[0].K, straddle.legs[0].U,
                               straddle.legs[0].quantity);
    for (const Book &book : {request.book, straddle}) {
        request.book = book;
        calls = 0;
        EXPECT_THROW(evaluate(request), Cancelled) << book.legs.size() << " legs";
        EXPECT_EQ(calls, 3) << book.legs.size() << " legs";
    }
}

TEST(MonteCarlo, AThinTailGivesNoteInsteadOfFigures)
{
    // Ten values and p = 0.2: two in the tail. No 95 % interval has both
    // ranks in the sample (P(B = 0) = 0.107 > 0.025), and one shortfall is
    // not a standard error: no figure, and a note that says why.
    const std::vector<double> sample{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const TailFigures figures = monte_carlo_figures(sample, 0.2);
    EXPECT_TRUE(std::isnan(figures.quantile));
    EXPECT_TRUE(std::isnan(figures.tce));
    EXPECT_FALSE(figures.error || figures.quantile_low || figures.quantile_high);
    EXPECT_NE(figures.note.find("too few paths in the tail (2 of 10)"), std::string::npos)
        << figures.note;
    EXPECT_NE(figures.note.find("too few for a standard error"), std::string::npos) << figures.note;
}

// The delta approximations -------------------------------------------------

TEST(DeltaApproximations, ConvergeToExactAsTheHorizonShrinks)
{
    // Over a short horizon T the stock moves by O(sqrt T) and the parts the
    // approximations leave out (drift, time decay, the premium's carry, and
    // for delta-normal the curvature) are O(T): both relative errors fall like
    // sqrt(T), delta-gamma's with half the constant of delta-normal's
    // (measured: 0.57-0.60 and 0.28-0.30 for the report's position).
    //   horizon   (the report's position otherwise; bounds c sqrt(T))
    const double normal_constant = 0.7;
    const double gamma_constant = 0.35;
    for (const double horizon : {1e-2, 1e-4, 1e-6}) {
        SCOPED_TRACE("horizon " + std::to_string(horizon));
        Position position;
        position.T = horizon;
        const double p = 0.01;
        const TailFigures exact = exact_figures(position, p);
        const TailFigures dn = delta_normal_figures(position, p);
        const TailFigures dg = delta_gamma_figures(position, p);
        //   figure      method          error
        const struct {
            const char *what;
            double error, bound;
        } rows[] = {
            {"delta_normal tce", dn.tce / exact.tce - 1, normal_constant},
            {"delta_normal quantile", dn.quantile / exact.quantile - 1, normal_constant},
            {"delta_gamma tce", dg.tce / exact.tce - 1, gamma_constant},
            {"delta_gamma quantile", dg.quantile / exact.quantile - 1, gamma_constant},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_LT(std::fabs(row.error), row.bound * std::sqrt(horizon));
        }
        EXPECT_LT(std::fabs(rows[2].error), std::fabs(rows[0].error));
    }
}

TEST(DeltaApproximations, DeltaGammaQuantileHasTheTailProbability)
{
    // The distribution of A x + B x^2 counted on a fine grid of draws, as an
    // oracle for the roots and the solver: at the returned quantile the
    // probability below it is p, and the mean below it is minus the TCE.
    //   position (both curvatures)   level
    const struct {
        const ReferenceCase *position;
        double level;
    } cases[] = {{&reference_cases[0], 0.99},  // written put: concave
                 {&reference_cases[4], 0.99},  // bought call: convex
                 {&reference_cases[5], 0.975}, // bought put: convex
                 {&reference_cases[3], 0.9}};  // written call: concave
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(*c.position) + ", level " + std::to_string(c.level));
        const Position position = position_of(*c.position);
        const double p = tail_probability(c.level);
        const TailFigures dg = delta_gamma_figures(position, p);
        // The quadratic from today's Greeks by central differences of the
        // exact Black-Scholes price, not from the method's own pieces.
        double mass = 0;
        double mean = 0;
        const double h = 1e-4;
        const double pi = 3.141592653589793;
        const double S_0 = position.S_0;
        const double move = S_0 * position.sigma * std::sqrt(position.T);
        const double bump = 1e-3 * S_0;
        const double up = static_cast<double>(black_scholes(position, position.U, S_0 + bump));
        const double mid = static_cast<double>(black_scholes(position, position.U, S_0));
        const double down = static_cast<double>(black_scholes(position, position.U, S_0 - bump));
        const double delta = (up - down) / (2 * bump);
        const double gamma = (up - 2 * mid + down) / (bump * bump);
        const double q = side_sign(position);
        for (double x = -12; x <= 12; x += h) {
            const double v = q * (delta * move * x + gamma * move * move * x * x / 2);
            if (v <= dg.quantile) {
                const double weight = std::exp(-x * x / 2) / std::sqrt(2 * pi) * h;
                mass += weight;
                mean += v * weight;
            }
        }
        EXPECT_NEAR(mass / p, 1.0, 1e-3);
        EXPECT_NEAR(-mean / mass / dg.tce, 1.0, 1e-3);
    }
}

// The report's rule -------------------------------------------------------

TEST(ReportRule, ConvergesToExactAtSecondOrderInThePanelWidth)
{
    // For a position other than the report's (a bought call), halving the
    // panels quarters the trapezoid's error, as for the report itself.
    const Position position = position_of(reference_cases[4]);
    const double p = 0.01;
    const double exact = exact_figures(position, p).tce;
    const double far = 40;
    const double coarse = report_rule_figures(position, p, 20000, far).tce - exact;
    const double fine = report_rule_figures(position, p, 40000, far).tce - exact;
    EXPECT_NEAR(coarse / fine, 4.0, 0.05) << "errors " << coarse << ", " << fine;
}

TEST(ReportRule, GivesItsFigureForEveryTypeAndSideAtItsDefaults)
{
    // From 10000 deviations out on either side: where the density is 0 in
    // double the integrand is 0, also where a call's value has overflowed.
    // The trapezoid's error at a panel width of 0.01 is of order 1e-5 of the
    // TCE (3.6e-5 for the report itself).
    //   type   side      (the report's position otherwise; tolerance 1e-4 relative)
    const struct {
        OptionType type;
        Side side;
    } cases[] = {{OptionType::put, Side::written},
                 {OptionType::call, Side::written},
                 {OptionType::put, Side::bought},
                 {OptionType::call, Side::bought}};
    for (const auto &c : cases) {
        Position position;
        position.type = c.type;
        position.side = c.side;
        SCOPED_TRACE(std::string(c.side == Side::written ? "written " : "bought ")
                     + (c.type == OptionType::put ? "put" : "call"));
        const TailFigures rule = report_rule_figures(position, 0.01, 1000000, 10000);
        const TailFigures exact = exact_figures(position, 0.01);
        EXPECT_NEAR(rule.quantile, exact.quantile, 1e-4 * std::fabs(exact.quantile));
        EXPECT_NEAR(rule.tce, exact.tce, 1e-4 * std::fabs(exact.tce));
    }
}
