// Books revalued under log-return scenarios against Black-Scholes-Merton
// written out here in long double (no parity, no forward), leg by leg;
// several underlyings as the sum of their books; the same bits on any
// number of threads; the historical methods, their backtests and the fit.
#include "history_methods.hpp"
#include "returns.hpp"
#include "scenario_values.hpp"
#include "volatility_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace risk;

namespace {

long double normal_cdf(long double x)
{
    return std::erfc(-x / std::sqrt(2.0L)) / 2;
}

// A leg's value at time left tau with the stock at s: the payoff at tau = 0.
long double leg_value(const Leg &leg, const Market &m, long double s, long double tau)
{
    if (leg.type == LegType::stock) {
        return s;
    }
    const long double K = leg.K;
    if (tau <= 0) {
        return leg.type == LegType::call ? std::fmax(s - K, 0.0L) : std::fmax(K - s, 0.0L);
    }
    const long double sigma = m.sigma;
    const long double sd = sigma * std::sqrt(tau);
    const long double d1 =
        (std::log(s / K) + (static_cast<long double>(m.r) - m.d + sigma * sigma / 2) * tau) / sd;
    const long double d2 = d1 - sd;
    const long double S_part = s * std::exp(-static_cast<long double>(m.d) * tau);
    const long double K_part = K * std::exp(-static_cast<long double>(m.r) * tau);
    return leg.type == LegType::call ? S_part * normal_cdf(d1) - K_part * normal_cdf(d2)
                                     : K_part * normal_cdf(-d2) - S_part * normal_cdf(-d1);
}

// q (value at the horizon - e^{rT} value today); a share of stock carries
// its dividends, e^{dT} S_T.
long double leg_change(const Leg &leg, const Market &m, double r)
{
    const long double T = m.T;
    const long double S_T = m.S_0 * std::exp(static_cast<long double>(r));
    const long double growth = std::exp(static_cast<long double>(m.r) * T);
    if (leg.type == LegType::stock) {
        return leg.quantity * (std::exp(static_cast<long double>(m.d) * T) * S_T - growth * m.S_0);
    }
    return leg.quantity
           * (leg_value(leg, m, S_T, leg.U - T) - growth * leg_value(leg, m, m.S_0, leg.U));
}

Book sample_book(const std::string &name, double S_0, double sigma)
{
    Book book;
    book.market = {name, S_0, 0.07, sigma, 0.01, 0.03, 10.0 / 252};
    book.legs = {{LegType::put, 0.95 * S_0, 0.5, 10},
                 {LegType::call, 1.1 * S_0, 1, -4},
                 {LegType::call, S_0, 10.0 / 252, -3}, // expires at the horizon
                 {LegType::put, 1.3 * S_0, 2, 2},      // in the money: taken by parity
                 {LegType::stock, 0, 0, 1.5}};
    return book;
}

TEST(ScenarioValues, EachLegAndTheBookAgainstTheFormulas)
{
    const Book book = sample_book("S", 100, 0.25);
    // log returns, from a crash to a rally
    const std::vector<double> r = {-0.6, -0.12, -0.01, 0, 0.003, 0.05, 0.35};
    const ScenarioValues values = scenario_values(book, r, true);
    ASSERT_EQ(values.V.size(), r.size());
    ASSERT_EQ(values.legs.size(), book.legs.size());
    for (std::size_t j = 0; j < r.size(); ++j) {
        long double V = 0;
        long double size = 0;
        for (std::size_t l = 0; l < book.legs.size(); ++l) {
            const long double expected = leg_change(book.legs[l], book.market, r[j]);
            V += expected;
            size += std::fabs(book.legs[l].quantity) * 2 * (book.market.S_0 + book.legs[l].K);
            EXPECT_NEAR(values.legs[l][j], static_cast<double>(expected), 1e-13 * 200)
                << "leg " << l << ", return " << r[j];
        }
        EXPECT_NEAR(values.V[j], static_cast<double>(V), 1e-14 * static_cast<double>(size))
            << "return " << r[j] << ", tolerance 1e-14 of the terms' size " << size;
    }
}

TEST(ScenarioValues, SeveralUnderlyingsSumTheirBooksOnAnyThreads)
{
    MultiBook book;
    book.books = {sample_book("A", 100, 0.25), sample_book("B", 2500, 0.6)};
    book.correlation = {{1, 0.3}, {0.3, 1}};
    std::vector<std::vector<double>> r(2, std::vector<double>(1000));
    for (std::size_t j = 0; j < 1000; ++j) {
        r[0][j] = 0.2 * std::sin(0.37 * static_cast<double>(j));
        r[1][j] = 0.3 * std::cos(1.3 * static_cast<double>(j));
    }
    const ScenarioValues together = scenario_values(book, r, true, 1);
    const ScenarioValues split = scenario_values(book, r, true, 4);
    const ScenarioValues a = scenario_values(book.books[0], r[0]);
    const ScenarioValues b = scenario_values(book.books[1], r[1]);
    ASSERT_EQ(together.legs.size(), 10u);
    for (std::size_t j = 0; j < 1000; ++j) {
        ASSERT_EQ(together.V[j], split.V[j]) << "scenario " << j;
        EXPECT_NEAR(together.V[j], a.V[j] + b.V[j], 1e-9) << "scenario " << j;
        double legs = 0;
        for (const std::vector<double> &leg : together.legs) {
            legs += leg[j];
        }
        EXPECT_NEAR(legs, together.V[j], 1e-8) << "scenario " << j;
    }
    EXPECT_THROW(scenario_values(book, {r[0]}), std::invalid_argument);
    r[1][5] = std::nan("");
    EXPECT_THROW(scenario_values(book, r), std::invalid_argument);
}

// The backtest's double revaluation against the long double one, on 1,001
// scenarios (a last block of 9): a mixed book on two underlyings, and a
// conversion (a long call, a short put at the same strike and expiry, short
// a share) at a dividend of 1e-5, whose V is some 1e-7 of its terms.
// Tolerance 2^-48 of the terms' size (book_value_change_scale, in long
// double), four times the double kernel's some 2^-50.
TEST(ScenarioValues, DoubleAgainstLongDoubleWithinTheTermsSize)
{
    Book conversion;
    conversion.market = {"C", 100, 0.04, 0.3, 1e-5, 0.03, 1.0 / 252};
    conversion.legs = {
        {LegType::call, 100, 0.75, 1}, {LegType::put, 100, 0.75, -1}, {LegType::stock, 0, 0, -1}};
    MultiBook mixed;
    mixed.books = {sample_book("A", 100, 0.25), sample_book("B", 2500, 0.6)};
    MultiBook converted;
    converted.books = {conversion};
    const std::size_t N = 1001;
    for (const MultiBook *book : {&mixed, &converted}) {
        std::vector<std::vector<double>> r(book->books.size(), std::vector<double>(N));
        std::vector<BookTerms> terms;
        for (std::size_t u = 0; u < book->books.size(); ++u) {
            terms.push_back(book_terms(book->books[u]));
            for (std::size_t j = 0; j < N; ++j) {
                r[u][j] = 0.25 * std::sin(0.37 * static_cast<double>(j) + static_cast<double>(u));
            }
        }
        const std::vector<double> fast = scenario_values_double(terms, r);
        const std::vector<double> exact = scenario_values(*book, r).V;
        ASSERT_EQ(fast.size(), N);
        for (std::size_t j = 0; j < N; ++j) {
            long double size = 0;
            for (std::size_t u = 0; u < terms.size(); ++u) {
                size += book_value_change_scale(
                    terms[u], (static_cast<long double>(r[u][j]) - terms[u].m) / terms[u].b);
            }
            EXPECT_NEAR(fast[j], exact[j], 0x1p-48 * static_cast<double>(size))
                << "book of " << book->books[0].market.name << ", scenario " << j << ", returns "
                << r[0][j] << (r.size() > 1 ? ", " + std::to_string(r[1][j]) : "")
                << "; tolerance 2^-48 of the terms' size " << static_cast<double>(size);
        }
    }
}

} // namespace

namespace {

// One underlying's prices from a GARCH(1,1) path of fixed draws (daily
// sigma about 1 %), or of constant volatility with alpha = beta = 0.
std::vector<double> garch_prices(std::size_t days, std::uint64_t seed, double omega, double alpha,
                                 double beta)
{
    const CounterUniform u = philox_uniform(seed);
    std::vector<double> P(days);
    double sigma2 = omega / (1 - alpha - beta);
    double price = 100;
    double e = 0;
    for (std::size_t t = 0; t < days; ++t) {
        sigma2 = omega + alpha * e * e + beta * sigma2;
        const double z =
            std::sqrt(-2 * std::log(u(0, 2 * t))) * std::cos(6.283185307179586 * u(0, 2 * t + 1));
        e = std::sqrt(sigma2) * z;
        price *= std::exp(e);
        P[t] = price;
    }
    return P;
}

MultiBook one_book(const Book &book)
{
    MultiBook multi;
    multi.books = {book};
    multi.correlation = {{1}};
    return multi;
}

// The historical scenarios are the prices' h-day returns, the last W; the
// figures are the empirical tail's of the revalued book, the shares summing
// to the ES.
TEST(HistoryMethods, HistoricalFiguresFromThePricesReturns)
{
    const std::vector<double> P = garch_prices(800, 5, 1e-6, 0.08, 0.9);
    Book book = sample_book("S", P.back(), 0.25);
    book.market.T = 10.0 / 252;
    book.legs[2].U = 10.0 / 252;
    const auto scenarios = history_scenarios({P}, 10, {}, 500);
    ASSERT_EQ(scenarios[0].size(), 500u);
    EXPECT_EQ(scenarios[0].front(), std::log(P[800 - 500] / P[800 - 510]));
    EXPECT_EQ(scenarios[0].back(), std::log(P[799] / P[789]));
    EXPECT_THROW(history_scenarios({P}, 10, {}, 791), std::invalid_argument);
    const double p = 0.01;
    const HistoryFigures figures = history_figures(one_book(book), scenarios, p, 9, 300, 2);
    const ScenarioValues values = scenario_values(book, scenarios[0]);
    const EmpiricalTail tail = empirical_tail(values.V, p);
    EXPECT_EQ(figures.scenarios, 500u);
    EXPECT_EQ(figures.tail.quantile, tail.quantile);
    EXPECT_EQ(figures.tail.es, tail.es);
    EXPECT_LE(figures.quantile_interval.lower, tail.quantile);
    EXPECT_GE(figures.quantile_interval.upper, tail.quantile);
    EXPECT_LE(figures.es_interval.lower, tail.es);
    EXPECT_GE(figures.es_interval.upper, tail.es);
    double shares = 0;
    for (double s : figures.shares) {
        shares += s;
    }
    EXPECT_NEAR(shares, tail.es, 1e-9 * std::fabs(tail.es));
    const TailFigures as_engine = tail_figures_of(figures);
    EXPECT_EQ(as_engine.quantile, tail.quantile);
    EXPECT_EQ(as_engine.tce, tail.es);
    EXPECT_EQ(as_engine.quantile_low, figures.quantile_interval.lower);
    EXPECT_EQ(as_engine.quantile_high, figures.quantile_interval.upper);
    EXPECT_EQ(as_engine.error, figures.es_interval.standard_error);
    EXPECT_EQ(as_engine.contributions, figures.shares);
    // 20 scenarios at p = 0.01: no lower end for the quantile's interval.
    const std::vector<std::vector<double>> few = {
        std::vector<double>(scenarios[0].end() - 20, scenarios[0].end())};
    EXPECT_FALSE(tail_figures_of(history_figures(one_book(book), few, p, 9, 100)).quantile_low);
    // EWMA-filtered scenarios: sums of 10 filtered daily returns.
    const auto filtered = history_scenarios({P}, 10, {FilterKind::ewma, 0.94}, 0);
    ASSERT_EQ(filtered[0].size(), 790u);
}

// The historical backtest against each day's window sorted afresh; the
// filtered one gives the same bits on any number of threads; on a GARCH
// path the filtered forecast's exceptions are near p and its Kupiec test
// does not reject, while the unfiltered one's exceptions cluster.
TEST(HistoryMethods, BacktestsAgainstTheirWindowsAndTheFiltersPurpose)
{
    const std::vector<double> P = garch_prices(2300, 17, 2e-6, 0.1, 0.88);
    Book book;
    book.market = {"S", P.back(), 0.05, 0.2, 0, 0.02, 1.0 / 252};
    book.legs = {{LegType::stock, 0, 0, 1}, {LegType::put, 0.95 * P.back(), 0.25, 2}};
    const MultiBook multi = one_book(book);
    const double p = 0.01;
    const std::size_t W = 250;
    const BacktestResult plain = history_backtest(multi, {P}, W, p, {}, 3, 200, 1);
    const std::vector<double> V = scenario_values(book, log_returns(P, 1)).V;
    ASSERT_EQ(plain.days, V.size() - W);
    std::size_t exceptions = 0;
    for (std::size_t t = 0; t < plain.days; ++t) {
        const std::vector<double> window(V.begin() + static_cast<std::ptrdiff_t>(t),
                                         V.begin() + static_cast<std::ptrdiff_t>(t + W));
        const EmpiricalTail tail = empirical_tail(window, p);
        ASSERT_EQ(plain.quantile[t], tail.quantile) << "day " << t;
        ASSERT_NEAR(plain.es[t], tail.es, 1e-12 * std::fabs(tail.es)) << "day " << t;
        ASSERT_EQ(plain.pnl[t], V[t + W]);
        exceptions += V[t + W] < tail.quantile ? 1u : 0u;
    }
    EXPECT_EQ(plain.exception_count, exceptions);
    EXPECT_EQ(plain.kupiec.statistic, kupiec_pof(plain.days, exceptions, p).statistic);
    const BacktestResult one = history_backtest(multi, {P}, W, p, {FilterKind::garch}, 3, 200, 1);
    const BacktestResult three = history_backtest(multi, {P}, W, p, {FilterKind::garch}, 3, 200, 3);
    ASSERT_EQ(one.days, three.days);
    for (std::size_t t = 0; t < one.days; ++t) {
        ASSERT_EQ(one.quantile[t], three.quantile[t]) << "day " << t;
        ASSERT_EQ(one.es[t], three.es[t]) << "day " << t;
    }
    EXPECT_EQ(one.z2_p_value, three.z2_p_value);
    // EWMA's forecast of day j is the one-shot filtered figure of the
    // history cut after day j's open (prices 0..j, returns before j), its
    // residuals at tomorrow's volatility, revalued in long double.
    const FilterChoice ewma_filter{FilterKind::ewma, 0.94};
    const BacktestResult ewma = history_backtest(multi, {P}, W, p, ewma_filter, 3, 1);
    for (std::size_t t = 0; t < ewma.days; t += 97) {
        const std::size_t j = W + t;
        const std::vector<double> cut(P.begin(), P.begin() + static_cast<std::ptrdiff_t>(j + 1));
        const std::vector<std::vector<double>> scenarios =
            history_scenarios({cut}, 1, ewma_filter, W);
        const EmpiricalTail tail = empirical_tail(scenario_values(book, scenarios[0]).V, p);
        ASSERT_NEAR(ewma.quantile[t], tail.quantile, 1e-12 * std::fabs(tail.quantile))
            << "day " << t;
        ASSERT_NEAR(ewma.es[t], tail.es, 1e-12 * std::fabs(tail.es)) << "day " << t;
        ASSERT_EQ(ewma.pnl[t], V[j]);
    }
    // The traffic light counts the last 250 days' exceptions.
    std::size_t recent = 0;
    for (std::size_t t = plain.days - 250; t < plain.days; ++t) {
        recent += plain.exceptions[t] ? 1u : 0u;
    }
    EXPECT_EQ(plain.traffic_light.exceptions, recent);
    EXPECT_EQ(plain.traffic_light.zone, traffic_light(recent).zone);
    EXPECT_GT(one.kupiec.p_value, 0.01) << one.exception_count << " exceptions in " << one.days;
    EXPECT_GT(plain.christoffersen.independence.statistic,
              one.christoffersen.independence.statistic);
}

// A filtered backtest's forecast of day j sees the returns before j alone:
// a history changed from some day on (a crash and a calmer market after
// it) leaves the earlier days' forecasts bit for bit, for EWMA and for
// GARCH refitted every day or every N days; the first day that sees a
// changed return moves.
TEST(HistoryMethods, FilteredForecastsSeeNoDayAfterTheirOwn)
{
    const std::vector<double> P = garch_prices(700, 23, 2e-6, 0.09, 0.89);
    const std::size_t W = 250;
    const std::size_t changed = 520; // prices from here on differ
    std::vector<double> Q = P;
    for (std::size_t t = changed; t < Q.size(); ++t) {
        Q[t] = (t == changed ? 0.8 : 1.0) * Q[t - 1] * std::pow(P[t] / P[t - 1], 0.3);
    }
    Book book;
    book.market = {"S", P[changed - 1], 0.05, 0.2, 0, 0.02, 1.0 / 252};
    book.legs = {{LegType::put, 0.95 * P[changed - 1], 0.25, 2}, {LegType::stock, 0, 0, -0.5}};
    const MultiBook multi = one_book(book);
    const double p = 0.025;
    // Day j's forecast reads returns 0..j-1, prices 0..j: those with j <
    // changed are the same.
    const std::size_t same = changed - W;
    // filter, lambda, refit
    const FilterChoice filters[] = {
        {FilterKind::ewma, 0.94}, {FilterKind::garch, 0.94, 1}, {FilterKind::garch, 0.94, 20}};
    for (const FilterChoice &filter : filters) {
        const std::string which = std::string(filter.kind == FilterKind::ewma ? "ewma" : "garch")
                                  + ", refit " + std::to_string(filter.refit);
        const BacktestResult a = history_backtest(multi, {P}, W, p, filter, 5, 50, 2);
        const BacktestResult b = history_backtest(multi, {Q}, W, p, filter, 5, 50, 2);
        ASSERT_EQ(a.days, b.days) << which;
        for (std::size_t t = 0; t < same; ++t) {
            ASSERT_EQ(a.quantile[t], b.quantile[t]) << which << ", day " << t + W;
            ASSERT_EQ(a.es[t], b.es[t]) << which << ", day " << t + W;
        }
        EXPECT_NE(a.quantile[same], b.quantile[same]) << which << ", day " << changed;
        EXPECT_NE(a.es[same], b.es[same]) << which << ", day " << changed;
    }
}

// GARCH's forecast of day j against a fit on the returns before the
// refit's day alone, from the fit's own start (the backtest starts each
// refit from the one before, so the two agree to the fit's accuracy, some
// 1e-6 of the estimates): refitted every day, the one-shot filtered figure
// of the history cut after day j's open; every N = 7 days, the fit on the
// returns before the last refit's day and the recursion run over those
// before j. Revalued in long double; tolerance 1e-6 of the figure.
TEST(HistoryMethods, FilteredForecastsAgainstAFitOnTheDaysBefore)
{
    const std::vector<double> P = garch_prices(900, 41, 3e-6, 0.1, 0.86);
    const std::vector<double> r = log_returns(P, 1);
    const std::size_t W = 300;
    Book book;
    book.market = {"S", P.back(), 0.05, 0.25, 0, 0.02, 1.0 / 252};
    book.legs = {{LegType::put, 0.9 * P.back(), 0.5, 3}, {LegType::call, 1.1 * P.back(), 0.2, -1}};
    const MultiBook multi = one_book(book);
    const double p = 0.01;
    const double tolerance = 1e-6;
    const BacktestResult daily =
        history_backtest(multi, {P}, W, p, {FilterKind::garch, 0.94, 1}, 1, 10);
    const std::size_t N = 7;
    const BacktestResult weekly =
        history_backtest(multi, {P}, W, p, {FilterKind::garch, 0.94, N}, 1, 10);
    for (const std::size_t t :
         {std::size_t{0}, std::size_t{1}, std::size_t{150}, std::size_t{403}, daily.days - 1}) {
        const std::size_t j = W + t;
        const std::vector<double> cut(P.begin(), P.begin() + static_cast<std::ptrdiff_t>(j + 1));
        const EmpiricalTail one = empirical_tail(
            scenario_values(book, history_scenarios({cut}, 1, {FilterKind::garch}, W)[0]).V, p);
        EXPECT_NEAR(daily.quantile[t], one.quantile, tolerance * std::fabs(one.quantile))
            << "refit 1, day " << j;
        EXPECT_NEAR(daily.es[t], one.es, tolerance * std::fabs(one.es)) << "refit 1, day " << j;
        // Refit k = t / N on the first W + kN returns.
        const std::size_t fitted = W + t / N * N;
        const GarchFit fit = garch_fit(
            std::vector<double>(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(fitted)));
        const std::vector<double> before(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(j));
        const VolatilityPath path = garch_path(before, fit.theta);
        std::vector<double> scenarios(W);
        for (std::size_t i = 0; i < W; ++i) {
            const std::size_t s = j - W + i;
            scenarios[i] =
                fit.theta.mu
                + (r[s] - fit.theta.mu) / std::sqrt(path.variance[s]) * std::sqrt(path.variance[j]);
        }
        const EmpiricalTail own = empirical_tail(scenario_values(book, scenarios).V, p);
        EXPECT_NEAR(weekly.quantile[t], own.quantile, tolerance * std::fabs(own.quantile))
            << "refit " << N << ", day " << j << " (fitted before day " << fitted << ")";
        EXPECT_NEAR(weekly.es[t], own.es, tolerance * std::fabs(own.es))
            << "refit " << N << ", day " << j << " (fitted before day " << fitted << ")";
    }
}

// EWMA's backtest against its definition written out afresh: on day j,
// for each underlying, sigma^2_k = lambda^(k-1) m + (1 - lambda)
// sum_{i<k} lambda^(k-1-i) r_i^2 with m = (1/j) sum_{i<j} r_i^2 (r_1, ...,
// r_{j-1} the returns before j; sigma^2_k the forecast of return k), as
// closed sums in long double, not the recursion; scenario i the
// residual r_i / sigma_i at sigma_j; the book revalued leg by leg in long
// double (leg_change) and the empirical tail of rank ceil(p W) with its
// atom. Two underlyings, each filtered on its own; the first days, where
// the start m still weighs, and later ones. Tolerance 1e-12 of the
// figure: the double recursion and revaluation are some 1e-14 off.
TEST(HistoryMethods, EwmaBacktestAgainstItsSumsWrittenOut)
{
    const std::vector<std::vector<double>> P = {garch_prices(700, 71, 2e-6, 0.09, 0.89),
                                                garch_prices(700, 72, 4e-6, 0.05, 0.9)};
    MultiBook multi;
    multi.books = {sample_book("A", P[0].back(), 0.25), sample_book("B", P[1].back(), 0.4)};
    multi.correlation = {{1, 0.2}, {0.2, 1}};
    for (Book &book : multi.books) {
        book.market.T = 1.0 / 252;
        book.legs[2].U = 1.0 / 252;
    }
    const std::size_t W = 250;
    const double p = 0.01;
    const long double lambda = 0.9;
    const BacktestResult backtest =
        history_backtest(multi, P, W, p, {FilterKind::ewma, 0.9}, 3, 1, 2);
    const std::vector<std::vector<double>> r = {log_returns(P[0], 1), log_returns(P[1], 1)};
    for (const std::size_t t :
         {std::size_t{0}, std::size_t{1}, std::size_t{30}, std::size_t{200}, backtest.days - 1}) {
        const std::size_t j = W + t;
        std::vector<long double> V(W, 0);
        for (std::size_t u = 0; u < P.size(); ++u) {
            long double m = 0;
            for (std::size_t i = 0; i < j; ++i) {
                m += static_cast<long double>(r[u][i]) * r[u][i];
            }
            m /= static_cast<long double>(j);
            // sigma^2 of return k (0-based: the forecast from r[0..k-1]).
            const auto variance = [&](std::size_t k) {
                long double v = std::pow(lambda, static_cast<long double>(k)) * m;
                for (std::size_t i = 0; i < k; ++i) {
                    v += (1 - lambda) * std::pow(lambda, static_cast<long double>(k - 1 - i))
                         * r[u][i] * r[u][i];
                }
                return v;
            };
            const long double sigma = std::sqrt(variance(j));
            for (std::size_t i = 0; i < W; ++i) {
                const std::size_t s = j - W + i;
                const long double moved = r[u][s] / std::sqrt(variance(s)) * sigma;
                for (const Leg &leg : multi.books[u].legs) {
                    V[i] += leg_change(leg, multi.books[u].market, static_cast<double>(moved));
                }
            }
        }
        std::sort(V.begin(), V.end());
        const std::size_t rank = 3; // ceil(0.01 * 250)
        const long double q = V[rank - 1];
        long double below = 0;
        for (std::size_t i = 0; i + 1 < rank; ++i) {
            below += V[i];
        }
        const long double es = -(below / W + q * (p - static_cast<long double>(rank - 1) / W)) / p;
        const double tolerance = 1e-12;
        EXPECT_NEAR(backtest.quantile[t], static_cast<double>(q),
                    tolerance * std::fabs(static_cast<double>(q)))
            << "day " << j << ": quantile " << backtest.quantile[t] << ", written out "
            << static_cast<double>(q) << ", tolerance " << tolerance << " of it";
        EXPECT_NEAR(backtest.es[t], static_cast<double>(es),
                    tolerance * std::fabs(static_cast<double>(es)))
            << "day " << j << ": ES " << backtest.es[t] << ", written out "
            << static_cast<double>(es) << ", tolerance " << tolerance << " of it";
    }
}

// The days split over processes: each part's own days, put together, are
// the whole backtest's bits, for a count of parts that does not divide the
// days; a part that does not write has no statistics.
TEST(HistoryMethods, BacktestDaysSplitOverPartsGiveTheSameBits)
{
    const std::vector<double> P = garch_prices(601, 5, 2e-6, 0.08, 0.9);
    const std::size_t W = 200; // 600 returns, 400 days
    Book book;
    book.market = {"S", P.back(), 0.05, 0.2, 0, 0.02, 1.0 / 252};
    book.legs = {{LegType::put, P.back(), 0.3, 1}, {LegType::stock, 0, 0, 1}};
    const MultiBook multi = one_book(book);
    const FilterChoice filters[] = {{}, {FilterKind::ewma, 0.94}, {FilterKind::garch, 0.94, 9}};
    for (const FilterChoice &filter : filters) {
        const BacktestResult whole = history_backtest(multi, {P}, W, 0.05, filter, 2, 30, 1);
        ASSERT_EQ(whole.days % 3, 1u);
        std::vector<bool> seen(whole.days, false);
        for (int part = 0; part < 3; ++part) {
            const BacktestResult own =
                history_backtest(multi, {P}, W, 0.05, filter, 2, 30, 2, {part, 3, {}});
            ASSERT_EQ(own.quantile.size(), whole.days);
            EXPECT_EQ(own.exception_count, 0u);
            for (std::size_t t = 0; t < whole.days; ++t) {
                if (std::isnan(own.quantile[t])) {
                    continue;
                }
                ASSERT_FALSE(seen[t]) << "day " << t << " in two parts";
                seen[t] = true;
                ASSERT_EQ(own.quantile[t], whole.quantile[t])
                    << "filter " << static_cast<int>(filter.kind) << ", part " << part << ", day "
                    << t;
                ASSERT_EQ(own.es[t], whole.es[t]) << "filter " << static_cast<int>(filter.kind)
                                                  << ", part " << part << ", day " << t;
            }
        }
        for (std::size_t t = 0; t < whole.days; ++t) {
            ASSERT_TRUE(seen[t]) << "day " << t << " in no part";
        }
    }
    // A second underlying whose price stood still before day W: its first
    // refit has nothing to fit, refused to the caller from the threads.
    std::vector<double> still = P;
    std::fill(still.begin(), still.begin() + static_cast<std::ptrdiff_t>(W + 1), P[W]);
    MultiBook two = multi;
    two.books.push_back(book);
    two.books.back().market.name = "T";
    two.correlation = {{1, 0}, {0, 1}};
    EXPECT_THROW(history_backtest(two, {P, still}, W, 0.05, {FilterKind::garch}, 2, 30, 4),
                 std::invalid_argument);
}

// Returns of one size a, alternately up and down (n of them, n even):
// the sample variance n a^2 / (n - 1), and EWMA's a^2 from its start on.
TEST(HistoryMethods, FitOfReturnsOfOneSize)
{
    const double a = 0.012;
    const std::size_t n = 400;
    std::vector<double> P(n + 1);
    P[0] = 30;
    for (std::size_t t = 1; t <= n; ++t) {
        P[t] = P[t - 1] * std::exp(t % 2 == 0 ? a : -a);
    }
    const double N = static_cast<double>(n);
    const HistoryFit sample = fit_history({P}, {}, true);
    const double sigma = std::sqrt(252 * N * a * a / (N - 1));
    EXPECT_NEAR(sample.underlyings[0].sigma, sigma, 1e-13);
    EXPECT_NEAR(sample.underlyings[0].mu, sigma * sigma / 2, 1e-13) << "the mean return is 0";
    const HistoryFit ewma = fit_history({P}, {FilterKind::ewma, 0.97}, false);
    EXPECT_NEAR(ewma.underlyings[0].sigma, a * std::sqrt(252.0), 1e-13);
}

// Fitted from a path of known volatility and correlation.
TEST(HistoryMethods, FitRecoversVolatilityAndCorrelation)
{
    const std::size_t n = 5000;
    const CounterUniform u = philox_uniform(99);
    std::vector<std::vector<double>> P(2, std::vector<double>(n));
    const double rho = 0.6;
    const double daily = 0.2 / std::sqrt(252.0);
    double a = 50;
    double b = 80;
    for (std::size_t t = 0; t < n; ++t) {
        const double r = std::sqrt(-2 * std::log(u(1, t)));
        const double z1 = r * std::cos(6.283185307179586 * u(2, t));
        const double z2 = r * std::sin(6.283185307179586 * u(2, t));
        a *= std::exp(daily * z1);
        b *= std::exp(daily * (rho * z1 + std::sqrt(1 - rho * rho) * z2));
        P[0][t] = a;
        P[1][t] = b;
    }
    const HistoryFit sample = fit_history(P, {}, false);
    EXPECT_NEAR(sample.underlyings[0].sigma, 0.2, 0.006);
    EXPECT_NEAR(sample.underlyings[1].sigma, 0.2, 0.006);
    EXPECT_EQ(sample.underlyings[0].mu, 0);
    EXPECT_EQ(sample.underlyings[1].S_0, b);
    EXPECT_NEAR(sample.correlation[0][1], rho, 0.03);
    const HistoryFit garch = fit_history(P, {FilterKind::garch}, true);
    ASSERT_TRUE(garch.underlyings[0].garch.has_value());
    // Constant volatility: alpha near 0, the forecast near the sample's.
    EXPECT_LT(garch.underlyings[0].garch->theta.alpha, 0.03);
    EXPECT_NEAR(garch.underlyings[0].sigma, 0.2, 0.015);
    EXPECT_NEAR(garch.correlation[0][1], rho, 0.03);
    EXPECT_NE(garch.underlyings[0].mu, 0);
}

} // namespace
