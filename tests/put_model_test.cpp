// The put price, the value change and the tail integral, against the same
// model with the exact normal law and against the limits of the mathematics.
#include "exact_model.hpp"
#include "normal.hpp"
#include "put_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace {

std::string describe(double a, double b = std::numeric_limits<double>::quiet_NaN())
{
    std::ostringstream text;
    text.precision(17);
    text << a;
    if (!std::isnan(b)) {
        text << ", " << b;
    }
    return text.str();
}

// The built-in parameters, restated for the closed forms below.
constexpr double K = 110;
constexpr double r = 0.06;
constexpr double U = 2;
constexpr double T = 1.5;
constexpr double S_0 = 100;

} // namespace

TEST(PutPrice, WorthlessStockGivesTheDiscountedStrikeExactly)
{
    for (const double tau : {U, U - T, 1e-6, 30.0}) {
        SCOPED_TRACE("tau = " + describe(tau));
        EXPECT_EQ(P(tau, 0), std::exp(-r * tau) * K);
    }
}

TEST(PutPrice, AgreesWithBlackScholesUnderTheExactNormalLaw)
{
    // The price carries the normal approximation's absolute error (< 1e-11)
    // times at most K + s, which stays below 1e-9 for the rows here.
    const double tolerance = 1e-9;
    //   tau      s      (deep in the money ... deep out of the money)
    const struct {
        double tau, s;
    } cases[] = {
        {U, S_0},       {U - T, S_0},   {U - T, 1.0}, {U - T, 60.0}, {U - T, 110.0},
        {U - T, 150.0}, {U - T, 300.0}, {U, 20.0},    {U, 250.0},    {0.01, 109.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("tau, s = " + describe(c.tau, c.s));
        EXPECT_NEAR(P(c.tau, c.s), static_cast<double>(exact::put(c.tau, c.s)), tolerance);
    }
}

TEST(ValueChange, FarLeftLimitIsFiniteAndInClosedForm)
{
    // At the program's lower limit the horizon price underflows to 0: the
    // put is then worth the discounted strike.
    const double v = V(-10000);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(v, std::exp(r * T) * P(U, S_0) - std::exp(-r * (U - T)) * K);
}

TEST(ValueChange, AgreesWithTheExactModel)
{
    const double tolerance = 2e-9; // two put prices, each within 1e-9
    for (const double x : {-8.0, -4.0, -2.326, -1.0, 0.0, 1.0, 3.0}) {
        SCOPED_TRACE("x = " + describe(x));
        EXPECT_NEAR(V(x), static_cast<double>(exact::value_change(x)), tolerance);
    }
}

TEST(ValueChange, NeverDecreasesAsTheDrawGrows)
{
    // Across the whole integration range and beyond, finely where the put
    // changes fastest.
    double previous = V(-10000);
    int steps = 0;
    for (double x = -10000; x < 20; x += (x < -50 ? 0.5 : 1e-4), ++steps) {
        const double v = V(x);
        if (v < previous) {
            ADD_FAILURE() << "V decreases at x = " << describe(x) << ": " << describe(previous, v);
            break;
        }
        previous = v;
    }
    EXPECT_GT(steps, 100000);
}

TEST(TailExpectation, DegenerateArguments)
{
    const double none = TCE(-10000, -2.3, 0);
    EXPECT_EQ(none, 0.0);
    EXPECT_TRUE(std::signbit(none)) << "0 / -0.01 is a negative zero";
    EXPECT_EQ(TCE(-10000, -2.3, -5), 0.0);
    EXPECT_EQ(TCE(-2.3, -2.3, 1000), 0.0);
    EXPECT_EQ(TCE(-10000, -10000, 7), 0.0);
}
