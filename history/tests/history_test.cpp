// History's numerics against independent references: the published GARCH(1,1)
// benchmark on the DEM/GBP returns, the supervisory traffic-light table,
// NumPy's and exact fractions' figures (history_reference.inc, made by
// make_history_reference.py), the mathematics' limits, and the coverage of
// the intervals over fixed seeds.
#include "backtest.hpp"
#include "correlation.hpp"
#include "empirical_tail.hpp"
#include "returns.hpp"
#include "uniform.hpp"
#include "volatility_filter.hpp"

#include "multi_book.hpp"
#include "philox.hpp"

#include <boost/math/special_functions/erf.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct TailReference {
    const char *name;
    std::vector<double> values;
    const char *level;
    double quantile, es;
    std::size_t lower, upper;
};

struct KupiecReference {
    std::size_t days, exceptions;
    double p, statistic, p_value, binomial_p_value;
};

struct ChristoffersenReference {
    const char *exceptions;
    double p;
    std::size_t n00, n01, n10, n11;
    double independence, independence_p, coverage, coverage_p;
};

#include "history_reference.inc"

// The engine's Philox as the uniform of a stream and index, under a seed.
risk::CounterUniform philox_uniform(std::uint32_t seed)
{
    return [seed](std::uint64_t stream, std::uint64_t index) {
        const risk::PhiloxCounter c = risk::philox4x32_10(
            {static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32),
             static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)},
            {seed, 0x5eed});
        const std::uint64_t word = (std::uint64_t{c[0]} << 32) | c[1];
        return (static_cast<double>(word >> 11) + 0.5) * 0x1p-53;
    };
}

double normal_quantile(double u)
{
    return -std::sqrt(2.0) * boost::math::erfc_inv(2 * u);
}

double relative_error(double got, double expected)
{
    return std::fabs(got - expected) / std::fmax(1.0, std::fabs(expected));
}

std::vector<double> dem2gbp_percent()
{
    std::ifstream in(RISK_HISTORY_DATA "/dem2gbp.csv");
    std::string line;
    std::getline(in, line);
    std::vector<double> r;
    while (std::getline(in, line)) {
        r.push_back(std::strtod(line.c_str() + line.find(',') + 1, nullptr));
    }
    return r;
}

// The GARCH(1,1) benchmark of Fiorentini, Calzolari and Panattoni (1996)
// as McCullough and Renfro (1999) give it for the DEM/GBP returns in
// percent: mu = -0.00619, omega = 0.010761, alpha = 0.153134, beta =
// 0.805974, log-likelihood -1106.608.
TEST(GarchFit, ReproducesTheDemGbpBenchmark)
{
    const std::vector<double> r = dem2gbp_percent();
    ASSERT_EQ(r.size(), 1974u);
    const risk::GarchFit fit = risk::garch_fit(r);
    EXPECT_NEAR(fit.theta.alpha, 0.153134, 1e-4);
    EXPECT_NEAR(fit.theta.beta, 0.805974, 1e-4);
    EXPECT_NEAR(fit.theta.mu, -0.00619, 1e-5);
    EXPECT_NEAR(fit.theta.omega, 0.010761, 1e-5);
    EXPECT_NEAR(fit.log_likelihood, -1106.608, 1e-3);
    // In decimal units: mu and sqrt(omega) scale with the returns, alpha
    // and beta do not, the likelihood moves by n ln 100.
    std::vector<double> decimal(r.size());
    for (std::size_t t = 0; t < r.size(); ++t) {
        decimal[t] = r[t] / 100;
    }
    const risk::GarchFit scaled = risk::garch_fit(decimal);
    EXPECT_NEAR(scaled.theta.alpha, 0.153134, 1e-4);
    EXPECT_NEAR(scaled.theta.beta, 0.805974, 1e-4);
    EXPECT_NEAR(scaled.theta.mu, -0.00619e-2, 1e-7);
    EXPECT_NEAR(scaled.theta.omega, 0.010761e-4, 1e-9);
    EXPECT_NEAR(scaled.log_likelihood, -1106.608 + 1974 * std::log(100.0), 1e-3);
}

// The gradient against central differences of the likelihood, at the
// benchmark and away from it, each coordinate at its own step.
TEST(GarchFit, GradientMatchesDifferencesOfTheLikelihood)
{
    const std::vector<double> r = dem2gbp_percent();
    // mu, omega, alpha, beta
    const std::vector<risk::GarchParameters> points = {
        {-0.00619, 0.010761, 0.153134, 0.805974}, {0.05, 0.1, 0.05, 0.6}, {-0.1, 0.02, 0.3, 0.65}};
    for (const risk::GarchParameters &theta : points) {
        const std::vector<double> g = risk::garch_gradient(r, theta);
        for (std::size_t i = 0; i < 4; ++i) {
            double *coordinate[] = {nullptr, nullptr, nullptr, nullptr};
            risk::GarchParameters up = theta;
            risk::GarchParameters down = theta;
            coordinate[0] = &up.mu;
            coordinate[1] = &up.omega;
            coordinate[2] = &up.alpha;
            coordinate[3] = &up.beta;
            double *down_coordinate[] = {&down.mu, &down.omega, &down.alpha, &down.beta};
            const double h = 1e-6;
            *coordinate[i] += h;
            *down_coordinate[i] -= h;
            const double difference =
                (risk::garch_log_likelihood(r, up) - risk::garch_log_likelihood(r, down)) / (2 * h);
            EXPECT_NEAR(g[i], difference, 1e-4 * std::fmax(1.0, std::fabs(difference)))
                << "coordinate " << i << " at (" << theta.mu << ", " << theta.omega << ", "
                << theta.alpha << ", " << theta.beta << ")";
        }
    }
}

// A path made by the GARCH recursion from known shocks: the filter gives
// the shocks back, and the fit on a long sample finds the parameters it was
// made with, within a few of their standard errors.
TEST(GarchFit, RecoversTheShocksAndParametersOfItsOwnModel)
{
    const risk::GarchParameters truth{0.0002, 2e-6, 0.08, 0.9};
    const risk::CounterUniform u = philox_uniform(7);
    const std::size_t n = 6000;
    std::vector<double> z(n);
    std::vector<double> r(n);
    for (std::size_t t = 0; t < n; ++t) {
        z[t] = normal_quantile(u(0, t));
    }
    // Started at the unconditional variance, the filter at the sample's:
    // the shocks agree once the start has decayed (beta^t).
    double sigma2 = truth.omega / (1 - truth.alpha - truth.beta);
    for (std::size_t t = 0; t < n; ++t) {
        if (t > 0) {
            const double e = r[t - 1] - truth.mu;
            sigma2 = truth.omega + truth.alpha * e * e + truth.beta * sigma2;
        }
        r[t] = truth.mu + std::sqrt(sigma2) * z[t];
    }
    const std::vector<double> back = risk::standardised_residuals(r, risk::garch_path(r, truth));
    for (std::size_t t = 400; t < n; t += 97) {
        EXPECT_NEAR(back[t], z[t], 1e-9) << "day " << t;
    }
    const risk::GarchFit fit = risk::garch_fit(r);
    EXPECT_NEAR(fit.theta.alpha, truth.alpha, 0.03);
    EXPECT_NEAR(fit.theta.beta, truth.beta, 0.04);
    EXPECT_GE(fit.log_likelihood, risk::garch_log_likelihood(r, truth));
}

// EWMA on returns of constant size a keeps sigma = a; after a jump in size
// the variance moves a fraction 1 - lambda of the way a day; the filtered
// returns are the shocks at tomorrow's volatility.
TEST(Ewma, FollowsItsRecursionsLimits)
{
    std::vector<double> r(50);
    for (std::size_t t = 0; t < r.size(); ++t) {
        r[t] = t % 2 == 0 ? 0.01 : -0.01;
    }
    const risk::VolatilityPath flat = risk::ewma_path(r, 0.94);
    ASSERT_EQ(flat.variance.size(), 51u);
    for (double v : flat.variance) {
        EXPECT_NEAR(v, 1e-4, 1e-18);
    }
    std::vector<double> jump(r);
    for (std::size_t t = 25; t < jump.size(); ++t) {
        jump[t] *= 3;
    }
    const risk::VolatilityPath path = risk::ewma_path(jump, 0.9);
    // From day 25 on: sigma^2 = 9e-4 - (9e-4 - s_25) 0.9^(t - 25).
    const double s25 = path.variance[25];
    for (std::size_t t = 25; t <= 50; ++t) {
        const double expected = 9e-4 - (9e-4 - s25) * std::pow(0.9, static_cast<double>(t - 25));
        EXPECT_NEAR(path.variance[t], expected, 1e-17) << "day " << t;
    }
    const std::vector<double> filtered = risk::filtered_returns(jump, path);
    for (std::size_t t = 0; t < jump.size(); ++t) {
        EXPECT_NEAR(filtered[t],
                    jump[t] / std::sqrt(path.variance[t]) * std::sqrt(path.variance[50]), 1e-15);
    }
}

// A path carried from one prefix of the returns to a longer one is the
// filter run afresh on that prefix, every variance to the bit: day after
// day, in jumps, back to a shorter prefix, and over a change of lambda or
// theta; lambda = 0.995 never meets the earlier path within 1,200 days,
// 0.94 does within some 500.
TEST(CarriedPath, GivesEachPrefixsFilterToTheBit)
{
    // Returns of a GARCH(1,1) path, its shocks from the Philox normals.
    const risk::CounterUniform u = philox_uniform(31);
    std::vector<double> r(1200);
    double sigma2 = 1e-4;
    for (std::size_t t = 0; t < r.size(); ++t) {
        const double z =
            std::sqrt(-2 * std::log(u(0, 2 * t))) * std::cos(6.283185307179586 * u(0, 2 * t + 1));
        r[t] = 2e-4 + std::sqrt(sigma2) * z;
        sigma2 = 3e-6 + 0.1 * (r[t] - 2e-4) * (r[t] - 2e-4) + 0.87 * sigma2;
    }
    // The prefixes' lengths in turn: every day, jumps, a step back.
    std::vector<std::size_t> prefixes;
    for (std::size_t j = 1; j <= 40; ++j) {
        prefixes.push_back(j);
    }
    for (std::size_t j = 300; j <= 1200; j += j < 900 ? 1 : 37) {
        prefixes.push_back(j);
    }
    prefixes.insert(prefixes.end(), {700, 701, 1200});
    const risk::GarchParameters thetas[] = {{2e-4, 3e-6, 0.1, 0.87}, {1e-4, 4e-6, 0.12, 0.8}};
    risk::CarriedPath ewma;
    risk::CarriedPath garch;
    const auto expect_same = [&](const risk::VolatilityPath &carried,
                                 const risk::VolatilityPath &afresh, const std::string &which) {
        ASSERT_EQ(carried.mean, afresh.mean) << which;
        ASSERT_EQ(carried.variance.size(), afresh.variance.size()) << which;
        for (std::size_t t = 0; t < afresh.variance.size(); ++t) {
            ASSERT_EQ(carried.variance[t], afresh.variance[t])
                << which << ", sigma^2 " << t + 1 << ": " << std::hexfloat << carried.variance[t]
                << ", afresh " << afresh.variance[t];
        }
    };
    for (const double lambda : {0.94, 0.995}) {
        for (std::size_t k = 0; k < prefixes.size(); ++k) {
            const std::size_t j = prefixes[k];
            const std::vector<double> before(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(j));
            const std::string which =
                "lambda " + std::to_string(lambda) + ", j " + std::to_string(j);
            risk::carry_ewma_path(ewma, r, j, lambda);
            expect_same(ewma.path, risk::ewma_path(before, lambda), "ewma, " + which);
            const risk::GarchParameters &theta = thetas[k % 97 < 60 ? 0 : 1];
            risk::carry_garch_path(garch, r, j, theta);
            expect_same(garch.path, risk::garch_path(before, theta), "garch, " + which);
        }
    }
    EXPECT_THROW(risk::carry_ewma_path(ewma, r, 0, 0.94), std::invalid_argument);
    EXPECT_THROW(risk::carry_ewma_path(ewma, r, 1201, 0.94), std::invalid_argument);
    EXPECT_THROW(risk::carry_ewma_path(ewma, r, 10, 1.0), std::invalid_argument);
    EXPECT_THROW(risk::carry_garch_path(garch, r, 10, {0, 1e-6, 0.5, 0.5}), std::invalid_argument);
}

TEST(Returns, LogReturnsSumsAndHorizon)
{
    const std::vector<double> prices = {100, 110, 99, 120, 120};
    const std::vector<double> one = risk::log_returns(prices, 1);
    const std::vector<double> two = risk::log_returns(prices, 2);
    ASSERT_EQ(one.size(), 4u);
    ASSERT_EQ(two.size(), 3u);
    // Two-day returns are sums of one-day ones.
    const std::vector<double> sums = risk::overlapping_sums(one, 2);
    for (std::size_t j = 0; j < two.size(); ++j) {
        EXPECT_NEAR(two[j], std::log(prices[j + 2] / prices[j]), 1e-16);
        EXPECT_NEAR(sums[j], two[j], 1e-15);
    }
    EXPECT_EQ(risk::horizon_days(10.0 / 252), 10u);
    EXPECT_EQ(risk::horizon_days(1.0 / 252), 1u);
    EXPECT_EQ(risk::horizon_days(1.0), 252u);
    EXPECT_THROW(risk::horizon_days(1.5 / 252), std::invalid_argument);
    EXPECT_THROW(risk::horizon_days(0), std::invalid_argument);
    EXPECT_THROW(risk::log_returns(prices, 5), std::invalid_argument);
    EXPECT_THROW(risk::log_returns({100, -1, 3}, 1), std::invalid_argument);
}

// Series with a known correlation (orthogonal centred vectors combined),
// and a dependent triple whose matrix is singular: semi-definite to
// rounding (the engine's Jacobi eigenvalues as the oracle).
TEST(Correlation, ExactOnConstructedSeriesAndSemiDefinite)
{
    const std::vector<double> a = {1, -1, 1, -1, 2, -2};
    const std::vector<double> b = {1, 1, -1, -1, 0, 0};
    const double rho = 0.37;
    const double na = std::sqrt(12.0);
    const double nb = 2.0;
    std::vector<double> y(a.size());
    for (std::size_t t = 0; t < a.size(); ++t) {
        y[t] = rho * a[t] / na + std::sqrt(1 - rho * rho) * b[t] / nb + 5;
    }
    std::vector<double> sum(a.size());
    for (std::size_t t = 0; t < a.size(); ++t) {
        sum[t] = a[t] + 3 * b[t];
    }
    const auto C = risk::sample_correlation({a, y, b, sum});
    EXPECT_NEAR(C[0][1], rho, 1e-15);
    EXPECT_NEAR(C[0][2], 0, 1e-15);
    EXPECT_EQ(C[1][0], C[0][1]);
    EXPECT_EQ(C[3][3], 1);
    const risk::Eigen eigen = risk::symmetric_eigen(C);
    EXPECT_GE(eigen.values.front(), -1e-14);
    EXPECT_NEAR(eigen.values.front(), 0, 1e-14) << "the triple a, b, a + 3 b is singular";
    EXPECT_THROW(risk::sample_correlation({a, {1, 1, 1, 1, 1, 1}}), std::invalid_argument);
}

TEST(EmpiricalTail, MatchesTheReferencesWithTiesAndAtoms)
{
    for (const TailReference &c : tail_reference) {
        const double p = 1 - std::strtod(c.level, nullptr);
        const risk::EmpiricalTail tail = risk::empirical_tail(c.values, p);
        EXPECT_EQ(tail.quantile, c.quantile) << c.name << ", level " << c.level;
        EXPECT_LE(relative_error(tail.es, c.es), 1e-13)
            << c.name << ", level " << c.level << ": ES expected " << c.es << ", got " << tail.es
            << ", tolerance 1e-13 of max(1, |ES|)";
        const risk::EstimateInterval interval = risk::quantile_interval(c.values, p);
        std::vector<double> sorted = c.values;
        std::sort(sorted.begin(), sorted.end());
        if (c.lower == 0) {
            EXPECT_TRUE(std::isnan(interval.lower)) << c.name;
        } else {
            EXPECT_EQ(interval.lower, sorted[c.lower - 1]) << c.name << ": rank " << c.lower;
        }
        if (c.upper == 0) {
            EXPECT_TRUE(std::isnan(interval.upper)) << c.name;
        } else {
            EXPECT_EQ(interval.upper, sorted[c.upper - 1]) << c.name << ": rank " << c.upper;
        }
        // The shares of a book of two legs, each leg a part of every
        // scenario's value, sum to the ES and follow the parts.
        std::vector<double> third(c.values.size());
        std::vector<double> rest(c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            third[i] = c.values[i] / 4;
            rest[i] = c.values[i] - third[i];
        }
        const std::vector<double> shares = risk::tail_shares(c.values, {third, rest}, p);
        EXPECT_LE(relative_error(shares[0] + shares[1], c.es), 1e-13) << c.name;
        EXPECT_LE(relative_error(shares[0], c.es / 4), 1e-13) << c.name;
    }
}

// Each day's forecast of the rolling window against the window sorted
// afresh and the definition.
TEST(EmpiricalTail, RollingWindowMatchesEachWindowAlone)
{
    const risk::CounterUniform u = philox_uniform(3);
    std::vector<double> values(700);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // On a grid: many ties enter and leave the window.
        values[i] = std::round(normal_quantile(u(1, i)) * 20) / 4;
    }
    const std::size_t W = 250;
    for (const double p : {0.01, 0.025, 1 - 0.99, 0.1}) {
        const risk::RollingTail rolling = risk::rolling_tail(values, W, p);
        ASSERT_EQ(rolling.quantile.size(), values.size() - W);
        for (std::size_t j = W; j < values.size(); ++j) {
            const std::vector<double> window(values.begin() + static_cast<std::ptrdiff_t>(j - W),
                                             values.begin() + static_cast<std::ptrdiff_t>(j));
            const risk::EmpiricalTail tail = risk::empirical_tail(window, p);
            ASSERT_EQ(rolling.quantile[j - W], tail.quantile) << "day " << j << ", p " << p;
            ASSERT_LE(relative_error(rolling.es[j - W], tail.es), 1e-13)
                << "day " << j << ", p " << p;
        }
    }
}

// The order statistics' interval holds the normal law's quantile at least
// 95 % of the time by construction; the bootstrap's interval holds the
// ES about as often. Each over 200 fixed seeds.
TEST(EmpiricalTailCoverage, IntervalsHoldTheLawsFiguresOverSeeds)
{
    const double p = 0.05;
    const double z = normal_quantile(p);
    const double es = std::exp(-z * z / 2) / std::sqrt(2 * 3.141592653589793) / p;
    const std::size_t N = 500;
    int quantile_held = 0;
    int es_held = 0;
    const int seeds = 200;
    for (int seed = 0; seed < seeds; ++seed) {
        const risk::CounterUniform u = philox_uniform(static_cast<std::uint32_t>(1000 + seed));
        std::vector<double> x(N);
        for (std::size_t i = 0; i < N; ++i) {
            x[i] = normal_quantile(u(1u << 20, i));
        }
        const risk::EstimateInterval qi = risk::quantile_interval(x, p);
        quantile_held += qi.lower <= z && z <= qi.upper ? 1 : 0;
        const risk::EstimateInterval ei = risk::bootstrap_es_interval(x, p, u, 400);
        es_held += ei.lower <= es && es <= ei.upper ? 1 : 0;
    }
    EXPECT_GE(quantile_held, 186) << "of " << seeds << " (95 % is 190; 186 is 2 deviations below)";
    EXPECT_GE(es_held, 170) << "of " << seeds;
    EXPECT_LE(es_held, 198) << "of " << seeds;
}

// What a replicate's work throws on one of several threads reaches the
// caller once every thread has ended, the first of two failures, and no
// replicate is handed out after it: of 200,000 replicates of some 1 us
// each, the threads stop within a replicate of the failure (a few hundred
// done before it), where without the stop all but the two would be done.
TEST(Replicates, AFailureOnAThreadReachesTheCallerAndStopsTheOthers)
{
    const std::size_t count = 200000;
    for (const unsigned threads : {2u, 4u, 7u}) {
        std::vector<int> done(count, 0); // each replicate writes its own
        std::string caught;
        try {
            risk::for_replicates(0, count, threads, [&](std::size_t b) {
                if (b == 3 || b == 5) {
                    throw std::runtime_error("replicate " + std::to_string(b));
                }
                double s = 0;
                for (int i = 1; i < 300; ++i) {
                    s += std::sqrt(static_cast<double>(i + static_cast<int>(b % 1000)));
                }
                done[b] += s > 0 ? 1 : 2;
            });
        } catch (const std::runtime_error &error) {
            caught = error.what();
        }
        EXPECT_TRUE(caught == "replicate 3" || caught == "replicate 5")
            << threads << " threads: caught '" << caught << "'";
        std::size_t total = 0;
        for (std::size_t b = 0; b < count; ++b) {
            ASSERT_LE(done[b], 1) << threads << " threads: replicate " << b << " done " << done[b];
            total += static_cast<std::size_t>(done[b]);
        }
        EXPECT_LT(total, count / 2) << threads << " threads: " << total << " of " << count
                                    << " replicates done after a failure";
    }
}

TEST(EmpiricalTail, BootstrapGivesTheSameBitsOnAnyThreads)
{
    const risk::CounterUniform u = philox_uniform(11);
    std::vector<double> x(300);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = normal_quantile(u(99, i));
    }
    const risk::EstimateInterval one = risk::bootstrap_es_interval(x, 0.025, u, 500, 1);
    const risk::EstimateInterval four = risk::bootstrap_es_interval(x, 0.025, u, 500, 4);
    EXPECT_EQ(one.lower, four.lower);
    EXPECT_EQ(one.upper, four.upper);
    EXPECT_EQ(one.standard_error, four.standard_error);
    // For a tail of 7.5 values the resamples' ES is near normal: its
    // deviation about a quarter of the interval's width.
    const double quarter = (one.upper - one.lower) / (2 * 1.96);
    EXPECT_NEAR(one.standard_error, quarter, 0.3 * quarter);
    EXPECT_TRUE(std::isnan(risk::quantile_interval(x, 0.025).standard_error));
    EXPECT_LT(one.lower, risk::empirical_tail(x, 0.025).es);
    EXPECT_GT(one.upper, risk::empirical_tail(x, 0.025).es);
}

TEST(Backtest, KupiecAndBinomialMatchTheReferences)
{
    for (const KupiecReference &c : kupiec_reference) {
        const risk::LikelihoodRatio lr = risk::kupiec_pof(c.days, c.exceptions, c.p);
        EXPECT_NEAR(lr.statistic, c.statistic, 1e-10 * std::fmax(1.0, c.statistic))
            << c.exceptions << " in " << c.days << " at p " << c.p;
        EXPECT_LE(std::fabs(lr.p_value - c.p_value), 1e-10 * c.p_value + 1e-300)
            << c.exceptions << " in " << c.days << " at p " << c.p << ": expected " << c.p_value
            << ", got " << lr.p_value;
        const double binomial = risk::binomial_p_value(c.days, c.exceptions, c.p);
        EXPECT_LE(std::fabs(binomial - c.binomial_p_value), 1e-12 * c.binomial_p_value)
            << c.exceptions << " in " << c.days << " at p " << c.p << ": expected "
            << c.binomial_p_value << ", got " << binomial;
    }
}

TEST(Backtest, ChristoffersenMatchesTheReferences)
{
    for (const ChristoffersenReference &c : christoffersen_reference) {
        const std::string text = c.exceptions;
        std::vector<bool> bits;
        for (char ch : text) {
            bits.push_back(ch == '1');
        }
        const risk::Transitions n = risk::transitions(bits);
        EXPECT_EQ(n.n00, c.n00);
        EXPECT_EQ(n.n01, c.n01);
        EXPECT_EQ(n.n10, c.n10);
        EXPECT_EQ(n.n11, c.n11);
        const risk::Christoffersen got = risk::christoffersen(n, c.p);
        const auto where = std::to_string(text.size()) + " days at p " + std::to_string(c.p);
        EXPECT_NEAR(got.independence.statistic, c.independence, 1e-10) << where;
        EXPECT_NEAR(got.independence.p_value, c.independence_p, 1e-10) << where;
        EXPECT_NEAR(got.conditional_coverage.statistic, c.coverage, 1e-10) << where;
        EXPECT_NEAR(got.conditional_coverage.p_value, c.coverage_p, 1e-10) << where;
    }
}

// The traffic light of the Basle Committee's "Supervisory framework for the
// use of backtesting in conjunction with the internal models approach to
// market risk capital requirements" (January 1996), Table 2: 250
// observations at 99 %, the zone, the plus factor and the cumulative
// probability in percent as published (two decimals).
TEST(Backtest, TrafficLightMatchesThePublishedTable)
{
    struct Row {
        std::size_t exceptions;
        const char *zone;
        double plus_factor, cumulative_percent;
    };
    // exceptions, zone, plus factor, cumulative probability (%)
    const std::vector<Row> table = {
        {0, "green", 0.00, 8.11},   {1, "green", 0.00, 28.58},  {2, "green", 0.00, 54.32},
        {3, "green", 0.00, 75.81},  {4, "green", 0.00, 89.22},  {5, "yellow", 0.40, 95.88},
        {6, "yellow", 0.50, 98.63}, {7, "yellow", 0.65, 99.60}, {8, "yellow", 0.75, 99.89},
        {9, "yellow", 0.85, 99.97}, {10, "red", 1.00, 99.99},
    };
    for (const Row &row : table) {
        const risk::TrafficLight light = risk::traffic_light(row.exceptions);
        EXPECT_EQ(light.zone, row.zone) << row.exceptions << " exceptions";
        EXPECT_EQ(light.plus_factor, row.plus_factor) << row.exceptions << " exceptions";
        EXPECT_NEAR(100 * light.cumulative_probability, row.cumulative_percent, 0.005)
            << row.exceptions << " exceptions";
    }
    EXPECT_EQ(risk::traffic_light(17).zone, "red");
    EXPECT_EQ(risk::traffic_light(17).plus_factor, 1.0);
}

// Z2 under forecasts of the standard normal law: realised P&L drawn from
// that law gives p-values that fall below 5 % about 5 % of the time over
// seeds; P&L with half as much more deviation is found out.
TEST(Backtest, AcerbiSzekelyZ2AndItsSimulatedPValue)
{
    const double p = 0.025;
    const std::size_t T = 250;
    const double z = normal_quantile(p);
    const double es = std::exp(-z * z / 2) / std::sqrt(2 * 3.141592653589793) / p;
    const std::vector<double> q(T, z);
    const std::vector<double> e(T, es);
    const risk::ForecastDraw draw = [](std::size_t, double u) { return normal_quantile(u); };
    int rejected = 0;
    const int seeds = 40;
    for (int seed = 0; seed < seeds; ++seed) {
        const risk::CounterUniform u = philox_uniform(static_cast<std::uint32_t>(500 + seed));
        std::vector<double> pnl(T);
        for (std::size_t t = 0; t < T; ++t) {
            pnl[t] = normal_quantile(u(1u << 30, t));
        }
        const double z2 = risk::z2_statistic(pnl, q, e, p);
        rejected += risk::z2_p_value(z2, q, e, p, draw, u, 400) < 0.05 ? 1 : 0;
    }
    EXPECT_LE(rejected, 6) << "of " << seeds << " seeds under the forecast law (5 % is 2)";
    const risk::CounterUniform u = philox_uniform(77);
    std::vector<double> wide(T);
    for (std::size_t t = 0; t < T; ++t) {
        wide[t] = 1.5 * normal_quantile(u(1u << 30, t));
    }
    const double z2 = risk::z2_statistic(wide, q, e, p);
    EXPECT_LT(z2, -0.3);
    const double one = risk::z2_p_value(z2, q, e, p, draw, u, 2000, 1);
    EXPECT_LT(one, 0.01);
    EXPECT_EQ(one, risk::z2_p_value(z2, q, e, p, draw, u, 2000, 3));
}

// On one day the simulated p-value has a closed form: an exception x_0
// gives Z2 = x_0 / (p ES) + 1, and a draw X falls below it where X < x_0,
// so the p-value is Phi(x_0); a day without one gives Z2 = 1, below which
// a draw falls with the chance p. Within 4 binomial deviations of 20,000
// runs.
TEST(Backtest, Z2PValueOnOneDayIsTheForecastLawsDistribution)
{
    const double p = 0.05;
    const double z = normal_quantile(p);
    const double es = std::exp(-z * z / 2) / std::sqrt(2 * 3.141592653589793) / p;
    const risk::ForecastDraw draw = [](std::size_t, double u) { return normal_quantile(u); };
    const risk::CounterUniform u = philox_uniform(2024);
    const std::size_t M = 20000;
    // realised P&L, expected p-value (Phi(x_0) by Python's math.erfc; p where x_0 > q)
    const std::vector<std::pair<double, double>> cases = {{-1.7, 0.0445654627585431},
                                                          {-2.2, 0.0139034475134986},
                                                          {-3.1, 0.000967603213218},
                                                          {0.4, p}};
    for (const auto &[x0, expected] : cases) {
        const double z2 = risk::z2_statistic({x0}, {z}, {es}, p);
        const double got = risk::z2_p_value(z2, {z}, {es}, p, draw, u, M, 2);
        const double tolerance = 4 * std::sqrt(expected * (1 - expected) / M);
        EXPECT_NEAR(got, expected, tolerance) << "P&L " << x0 << ", Z2 " << z2;
    }
}

} // namespace
