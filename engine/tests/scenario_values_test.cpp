// Books revalued under log-return scenarios against Black-Scholes-Merton
// written out here in long double (no parity, no forward), leg by leg;
// several underlyings as the sum of their books; the same bits on any
// number of threads.
#include "scenario_values.hpp"

#include <gtest/gtest.h>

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

} // namespace
