// Prints the 50-digit reference table of option_tail_test.cpp: for each
// position, the p-quantile and the TCE of V computed in Boost.Multiprecision's
// 50-digit binary float, independently of the closed form: the normal law by
// erfc, the tail point by erfc_inv, and the tail integral of V phi by
// tanh-sinh quadrature (split at the strike's draw where the payoff has its
// kink), to a tolerance of 1e-35. The inputs are the doubles the engine
// receives, taken exactly; p is the decimal 1 - level.
//
// Rebuild and run: cmake --build build/test --target option_risk_reference
// && build/test/option_risk/tests/option_risk_reference
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

using Real = boost::multiprecision::cpp_bin_float_50;

namespace {

struct Case {
    const char *type, *side;
    double spot, strike, expiry, drift, vol, rate, horizon;
    const char *horizon_text; // as written in the table
    const char *level;        // decimal, exact
};

// The positions of the table: short and long horizons, high and low
// volatility, deep in and far out of the money, both types and sides, levels
// from 0.9 to 0.9999 (and 1/2), negative rates, and T = U.
const Case cases[] = {
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, "1.5", "0.99"},
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, "1.5", "0.9999"},
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, "1.5", "0.9"},
    {"call", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, "1.5", "0.99"},
    {"call", "bought", 100, 100, 1, 0.05, 0.2, 0.03, 1.0 / 252, "1.0 / 252", "0.99"},
    {"put", "bought", 100, 100, 1, 0.05, 0.2, 0.03, 10.0 / 252, "10.0 / 252", "0.975"},
    {"put", "written", 100, 60, 1, 0.08, 0.6, 0.02, 0.25, "0.25", "0.99"},
    {"put", "written", 100, 160, 1, 0.08, 0.6, 0.02, 0.25, "0.25", "0.99"},
    {"call", "written", 100, 250, 5, 0.07, 0.05, 0.04, 2, "2", "0.999"},
    {"call", "bought", 100, 40, 0.5, 0.1, 0.1, 0.05, 0.25, "0.25", "0.995"},
    {"put", "written", 100, 110, 2, 0.06, 0.15, -0.01, 1.5, "1.5", "0.99"},
    {"call", "bought", 50, 55, 3, -0.02, 0.3, -0.005, 1, "1", "0.9999"},
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 2, "2", "0.99"},
    {"call", "written", 100, 90, 1, 0.04, 0.25, 0.03, 1, "1", "0.9"},
    {"put", "bought", 100, 105, 0.5, 0.0, 0.35, 0.01, 0.5, "0.5", "0.999"},
    {"call", "bought", 100, 120, 0.5, 0.1, 0.4, 0.02, 0.5, "0.5", "0.9999"},
    {"put", "written", 100, 100, 30, 0.06, 0.2, 0.04, 10, "10", "0.99"},
    {"call", "written", 1, 1.2, 0.1, 0.1, 0.8, 0.05, 1.0 / 365, "1.0 / 365", "0.9999"},
    {"put", "bought", 100, 80, 2, 0.12, 0.1, 0.06, 1, "1", "0.9"},
    {"call", "bought", 100, 100, 1, 0.06, 0.15, 0.06, 0.999, "0.999", "0.99"},
    // Level 1/2: the tail point is exactly 0, where the bivariate normal's
    // identity takes its limit.
    {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, "1.5", "0.5"},
    {"call", "written", 100, 90, 1, 0.04, 0.25, 0.03, 0.5, "0.5", "0.5"},
};

Real Phi(const Real &x)
{
    return boost::math::erfc(-x / sqrt(Real(2))) / 2;
}

Real price(const Case &c, const Real &tau, const Real &s)
{
    const Real K = c.strike;
    const Real sigma = c.vol;
    const Real r = c.rate;
    const bool put = std::string(c.type) == "put";
    if (tau == 0) {
        const Real payoff = put ? K - s : s - K;
        return payoff > 0 ? payoff : Real(0);
    }
    const Real d1 = (log(s / K) + (r + sigma * sigma / 2) * tau) / (sigma * sqrt(tau));
    const Real d2 = d1 - sigma * sqrt(tau);
    return put ? K * exp(-r * tau) * Phi(-d2) - s * Phi(-d1)
               : s * Phi(d1) - K * exp(-r * tau) * Phi(d2);
}

void print_table()
{
    for (const Case &c : cases) {
        const Real q = std::string(c.side) == "written" ? -1 : 1;
        const bool put = std::string(c.type) == "put";
        const Real s = (put == (q < 0)) ? 1 : -1; // V increases with s * x
        const Real sigma = c.vol;
        const Real T = c.horizon;
        const Real U = c.expiry;
        const Real p = 1 - Real(c.level);
        const Real z = -sqrt(Real(2)) * boost::math::erfc_inv(2 * p);
        const Real carried = exp(Real(c.rate) * T) * price(c, U, Real(c.spot));
        const auto V = [&](const Real &x) {
            const Real S_T =
                c.spot * exp((Real(c.drift) - sigma * sigma / 2) * T + sigma * sqrt(T) * x);
            return q * (price(c, U - T, S_T) - carried);
        };
        const Real &pi = boost::math::constants::pi<Real>();
        const auto f = [&](const Real &y) { return V(s * y) * exp(-y * y / 2) / sqrt(2 * pi); };
        boost::math::quadrature::tanh_sinh<Real> rule;
        const Real tolerance = 1e-35;
        // Below z - 45 the density is under 1e-440, and V is bounded by the
        // strike and the stock's tail moments.
        const Real a = z - 45;
        Real integral;
        const Real y_K = s
                         * (log(Real(c.strike) / c.spot) - (Real(c.drift) - sigma * sigma / 2) * T)
                         / (sigma * sqrt(T));
        if (T == U && y_K > a && y_K < z) {
            integral = rule.integrate(f, a, y_K, tolerance) + rule.integrate(f, y_K, z, tolerance);
        } else {
            integral = rule.integrate(f, a, z, tolerance);
        }
        const Real quantile = V(s * z);
        const Real tce = -integral / p;
        std::printf("        {\"%s\", \"%s\", %g, %g, %g, %g, %g, %g, %s, %s,\n", c.type, c.side,
                    c.spot, c.strike, c.expiry, c.drift, c.vol, c.rate, c.horizon_text, c.level);
        std::cout << "         " << quantile.str(20, std::ios::scientific) << "L, "
                  << tce.str(20, std::ios::scientific) << "L},\n";
    }
}

} // namespace

int main()
{
    try {
        print_table();
    } catch (const std::exception &error) {
        std::cerr << "option_risk_reference: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
