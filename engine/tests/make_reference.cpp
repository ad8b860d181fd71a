// The reference tables of the tail tests, in Boost.Multiprecision's 50-digit
// binary float, independently of the engine's closed forms:
//   - the p-quantile and the TCE of V: the normal law by erfc, the tail point
//     by erfc_inv, and the tail integral of V phi by tanh-sinh quadrature
//     (split at the strike's draw where the payoff has its kink), to a
//     tolerance of 1e-35;
//   - with --sweep, for each position also the delta-gamma approximation's
//     figures by its definition, V ~ q (Delta dS + Gamma dS^2 / 2): the
//     quantile by bisection on v of P(V <= v), counted from the roots of the
//     quadratic, and the TCE by tanh-sinh quadrature of the quadratic over its
//     tail set.
// The inputs are the doubles the engine receives, taken exactly, p among them.
//
// Without arguments it prints the rows of the table in option_tail_test.cpp;
// with --sweep, the whole of sweep_reference.inc: 300 random positions over a
// wide domain and 19 corners of it, then 150 random positions with dividends
// at high vol and 7 corners of those.
//
// Rebuild and run: cmake --build build/test --target option_risk_reference &&
// build/test/option_risk/tests/option_risk_reference [--sweep]
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Real = boost::multiprecision::cpp_bin_float_50;

namespace {

struct Case {
    std::string type, side;
    double spot, strike, expiry, drift, vol, rate, horizon;
    std::string horizon_text; // as written in the table
    std::string level;        // decimal, exact
    double dividend = 0;      // continuous yield
};

// The positions of the table: short and long horizons, high and low
// volatility, deep in and far out of the money, both types and sides, levels
// from 0.9 to 0.9999 (and 1/2), negative rates, and T = U.
const Case table_cases[] = {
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

std::string shortest(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The sweep: 300 positions drawn from a fixed seed over spot 1 to 1e4, strike
// 0.2 to 5 times spot, expiry a day to 30 years, vol 1 % to 200 % (each
// log-uniform), rate and drift -5 % to 20 %, horizon a day to the expiry (one
// in ten at the expiry), tail probability 1e-4 to 1/2 (log-uniform, three
// significant digits), the four types and sides in turn; then 19 corners.
std::vector<Case> sweep_cases()
{
    std::vector<Case> cases;
    std::uint64_t state = 20261221;
    const auto u = [&] { // splitmix64, so that the draws do not depend on a library
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1p-53;
    };
    const auto log_uniform = [&](double lo, double hi) {
        return lo * std::exp(std::log(hi / lo) * u());
    };
    // The level 1 - p with p rounded to three significant digits, as the
    // decimal text a user would write.
    const auto level_text = [](double p) {
        const int exponent = static_cast<int>(std::floor(std::log10(p)));
        const long digits = std::lround(p / std::pow(10.0, exponent - 2));
        const Real level = 1 - Real(digits) * pow(Real(10), exponent - 2);
        std::string text = level.str(12, std::ios::fixed);
        while (text.back() == '0') {
            text.pop_back();
        }
        return text;
    };
    const char *const types[] = {"put", "call"};
    const char *const sides[] = {"written", "bought"};
    for (int i = 0; i < 300; ++i) {
        Case c;
        c.type = types[i % 2];
        c.side = sides[(i / 2) % 2];
        c.spot = log_uniform(1, 1e4);
        c.strike = c.spot * log_uniform(0.2, 5);
        c.expiry = log_uniform(1.0 / 365, 30);
        c.drift = -0.05 + 0.25 * u();
        c.vol = log_uniform(0.01, 2);
        c.rate = -0.05 + 0.25 * u();
        c.horizon = u() < 0.1 ? c.expiry : log_uniform(std::min(1.0 / 365, c.expiry), c.expiry);
        c.horizon_text = shortest(c.horizon);
        // p with three significant digits, written as a decimal.
        const double p = log_uniform(1e-4, 0.5);
        c.level = level_text(p);
        cases.push_back(c);
    }
    //   type    side      spot strike expiry drift vol rate horizon level
    const Case corners[] = {
        {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 2, "", "0.99"},    // T = U
        {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1e-6, "", "0.99"}, // T = 1e-6
        {"put", "written", 100, 110, 2, 0.06, 1e-4, 0.06, 1.5, "", "0.99"},  // vol 1e-4
        {"put", "written", 100, 110, 2, 0.06, 5, 0.06, 1.5, "", "0.99"},     // vol 5
        {"put", "written", 100, 1e-4, 2, 0.06, 0.15, 0.06, 1.5, "", "0.99"}, // strike 1e-6 spot
        {"put", "written", 100, 1e8, 2, 0.06, 0.15, 0.06, 1.5, "", "0.99"},  // strike 1e6 spot
        {"put", "written", 100, 110, 2, 0, 0.15, 0, 1.5, "", "0.99"},        // zero rates
        {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1.5, "", "0.999999"},
        {"call", "written", 100, 110, 2, 0.06, 5, 0.06, 2, "", "0.99"},       // heavy upper tail
        {"call", "bought", 100, 1e8, 2, 0.06, 0.15, 0.06, 1.5, "", "0.99"},   // worthless call
        {"call", "written", 100, 1e-4, 2, 0.06, 0.15, 0.06, 1.5, "", "0.99"}, // the stock itself
        {"put", "bought", 100, 1e8, 2, 0.06, 0.15, 0.06, 1.5, "", "0.99"},    // a short forward
        {"call", "bought", 100, 110, 2, 0.06, 1e-4, 0.06, 2, "", "0.99"},     // vol 1e-4, T = U
        {"put", "written", 100, 110, 2, 0.06, 0.15, 0.06, 1e-6, "", "0.999999"},
        {"call", "written", 100, 110, 2, 0.06, 5, 0.06, 1e-6, "", "0.99"},     // vol 5, T = 1e-6
        {"put", "bought", 100, 1e-4, 2, 0.06, 1e-4, 0.06, 1.5, "", "0.99"},    // worthless put
        {"call", "bought", 100, 110, 2, 0, 0.15, 0, 2, "", "0.999999"},        // zero rates, T = U
        {"put", "written", 1e4, 1e10, 30, 0.2, 5, 0.2, 30, "", "0.99"},        // all at once
        {"call", "written", 100, 1e8, 2, 0.06, 0.15, 0.06, 2, "", "0.999999"}, // worthless at T = U
    };
    for (Case c : corners) {
        c.horizon_text = shortest(c.horizon);
        cases.push_back(c);
    }
    // With dividends: 150 positions at high vol, 0.5 to 3 (log-uniform),
    // dividend yield 0 to 20 %, spot 1 to 1e4, strike 0.2 to 5 times spot,
    // expiry a week to 10 years, horizon a day to the expiry (one in five at
    // it), levels 0.9 to 0.9999 (p log-uniform, three digits), the four types
    // and sides in turn; then a bought put deep in the money across the vols
    // where its mirror's price and forward cancel far out.
    for (int i = 0; i < 150; ++i) {
        Case c;
        c.type = types[i % 2];
        c.side = sides[(i / 2) % 2];
        c.spot = log_uniform(1, 1e4);
        c.strike = c.spot * log_uniform(0.2, 5);
        c.expiry = log_uniform(7.0 / 365, 10);
        c.drift = -0.05 + 0.25 * u();
        c.vol = log_uniform(0.5, 3);
        c.rate = -0.05 + 0.25 * u();
        c.dividend = 0.2 * u();
        c.horizon = u() < 0.2 ? c.expiry : log_uniform(std::min(1.0 / 365, c.expiry), c.expiry);
        c.horizon_text = shortest(c.horizon);
        const double p = log_uniform(1e-4, 0.1);
        c.level = level_text(p);
        cases.push_back(c);
    }
    //   type    side      spot strike expiry drift vol rate horizon level dividend
    const Case dividend_corners[] = {
        {"put", "bought", 100, 200, 2, 0.2, 1.1, 0.06, 1.5, "", "0.975", 0.05},
        {"put", "bought", 100, 200, 2, 0.2, 1.3, 0.06, 1.5, "", "0.975", 0.05},
        {"put", "bought", 100, 200, 2, 0.2, 1.5, 0.06, 1.5, "", "0.975", 0.05},
        {"put", "bought", 100, 200, 2, 0.2, 3, 0.06, 1.5, "", "0.9999", 0.2},
        {"call", "written", 100, 50, 2, 0.2, 3, 0.06, 1.5, "", "0.9999", 0.2},
        {"call", "bought", 100, 110, 2, 0.06, 0.3, 0.06, 2, "", "0.99", 0.1}, // T = U
        {"put", "written", 100, 110, 2, 0.06, 0.3, 0.06, 2, "", "0.99", 0.1}, // T = U
    };
    for (Case c : dividend_corners) {
        c.horizon_text = shortest(c.horizon);
        cases.push_back(c);
    }
    return cases;
}

// The engine's p: the double nearest the decimal 1 - level (strtod rounds
// correctly), taken exactly. A steep V turns the half ulp between the decimal
// and the double into 1e-15 of the quantile.
Real tail_probability(const Case &c)
{
    const Real decimal = 1 - Real(c.level);
    return Real(std::strtod(decimal.str(40, std::ios::scientific).c_str(), nullptr));
}

Real Phi(const Real &x)
{
    return boost::math::erfc(-x / sqrt(Real(2))) / 2;
}

Real price(const Case &c, const Real &tau, const Real &s)
{
    const Real K = c.strike;
    const Real sigma = c.vol;
    const Real r = c.rate;
    const Real d = c.dividend;
    const bool put = c.type == "put";
    if (tau == 0) {
        const Real payoff = put ? K - s : s - K;
        return payoff > 0 ? payoff : Real(0);
    }
    const Real d1 = (log(s / K) + (r - d + sigma * sigma / 2) * tau) / (sigma * sqrt(tau));
    const Real d2 = d1 - sigma * sqrt(tau);
    return put ? K * exp(-r * tau) * Phi(-d2) - s * exp(-d * tau) * Phi(-d1)
               : s * exp(-d * tau) * Phi(d1) - K * exp(-r * tau) * Phi(d2);
}

struct Figures {
    Real quantile, tce;
};

const Real tolerance = 1e-35;

Figures full_revaluation(const Case &c)
{
    const Real q = c.side == "written" ? -1 : 1;
    const bool put = c.type == "put";
    const Real s = (put == (q < 0)) ? 1 : -1; // V increases with s * x
    const Real sigma = c.vol;
    const Real T = c.horizon;
    const Real U = c.expiry;
    const Real p = tail_probability(c);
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
    // The stock factor e^{sigma sqrt(T) x} moves the weight of V phi to y =
    // -+sigma sqrt(T); 45 beyond both that and z the density is under 1e-440
    // of its peak.
    const Real a = std::min(z, -sigma * sqrt(T)) - 45;
    const Real y_K = s * (log(Real(c.strike) / c.spot) - (Real(c.drift) - sigma * sigma / 2) * T)
                     / (sigma * sqrt(T));
    // Split where the integrand changes character: at the payoff's kink when
    // T = U, and at the peak of the stock's weight.
    std::vector<Real> cuts{a};
    if (T == U && y_K > a && y_K < z) {
        cuts.push_back(y_K);
    }
    const Real peak = -sigma * sqrt(T);
    if (peak > a + 1 && peak < z - 1) {
        cuts.push_back(peak);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(z);
    Real integral = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        integral += rule.integrate(f, cuts[i], cuts[i + 1], tolerance);
    }
    return {V(s * z), -integral / p};
}

// The delta-gamma approximation by its definition: V = A x + B x^2 with A =
// q Delta m, B = q Gamma m^2 / 2 and m = S_0 sigma sqrt(T), Delta and Gamma
// today's Black-Scholes ones.
Figures delta_gamma(const Case &c)
{
    const Real q = c.side == "written" ? -1 : 1;
    const Real sigma = c.vol;
    const Real U = c.expiry;
    const Real S_0 = c.spot;
    const Real d = c.dividend;
    const Real d1 =
        (log(S_0 / c.strike) + (c.rate - d + sigma * sigma / 2) * U) / (sigma * sqrt(U));
    const Real &pi = boost::math::constants::pi<Real>();
    const Real density = exp(-d1 * d1 / 2) / sqrt(2 * pi);
    const Real carry = exp(-d * U);
    const Real delta = carry * (c.type == "call" ? Phi(d1) : Phi(d1) - 1);
    const Real gamma = carry * density / (S_0 * sigma * sqrt(U));
    const Real m = S_0 * sigma * sqrt(Real(c.horizon));
    const Real A = q * delta * m;
    const Real B = q * gamma * m * m / 2;
    const Real p = tail_probability(c);
    // The set {x : A x + B x^2 <= v} as intervals, the roots in the form that
    // does not cancel: t = -(A + sign(A) sqrt(D)) / 2, roots t / B and -v / t.
    const auto tail_set = [&](const Real &v) {
        std::vector<std::pair<Real, Real>> set;
        const Real inf = std::numeric_limits<Real>::infinity();
        const Real discriminant = A * A + 4 * B * v;
        if (discriminant <= 0) {
            if (B < 0) {
                set.push_back({-inf, inf});
            }
            return set;
        }
        const Real root = sqrt(discriminant);
        const Real t = -(A + (A < 0 ? -root : root)) / 2;
        const Real x1 = t / B;
        const Real x2 = -v / t;
        if (B > 0) {
            set.push_back({std::min<Real>(x1, x2), std::max<Real>(x1, x2)});
        } else {
            set.push_back({-inf, std::min<Real>(x1, x2)});
            set.push_back({std::max<Real>(x1, x2), inf});
        }
        return set;
    };
    const auto mass = [&](const Real &v) {
        Real total = 0;
        for (const auto &[lo, hi] : tail_set(v)) {
            total += (isinf(hi) ? Real(1) : Phi(hi)) - (isinf(lo) ? Real(0) : Phi(lo));
        }
        return total;
    };
    // Bracket: the quantile of any p the engine takes is V at a draw within
    // +-40, so it lies between the least and the greatest V there.
    const auto V = [&](const Real &x) { return A * x + B * x * x; };
    Real lo = std::min<Real>(V(-40), V(40));
    Real hi = std::max<Real>(V(-40), V(40));
    const Real x_v = -A / (2 * B);
    if (boost::multiprecision::abs(x_v) < 40) {
        lo = std::min<Real>(lo, V(x_v));
        hi = std::max<Real>(hi, V(x_v));
    }
    for (int i = 0; i < 400; ++i) {
        const Real middle = (lo + hi) / 2;
        (mass(middle) < p ? lo : hi) = middle;
    }
    const Real quantile = (lo + hi) / 2;
    boost::math::quadrature::tanh_sinh<Real> rule;
    const auto f = [&](const Real &x) { return V(x) * exp(-x * x / 2) / sqrt(2 * pi); };
    Real integral = 0;
    for (auto [l, h] : tail_set(quantile)) {
        l = std::max<Real>(l, Real(-60));
        h = std::min<Real>(h, Real(60));
        if (l < h) {
            integral += rule.integrate(f, l, h, tolerance);
        }
    }
    return {quantile, -integral / p};
}

// Twenty digits; a figure below 1e-300 (a worthless option's, as small as
// 1e-290000 here) as 0, which every target's long double holds and which
// is within any tolerance the tests take.
std::string scientific(const Real &value)
{
    if (boost::multiprecision::abs(value) < Real(1e-300)) {
        return "0.0L";
    }
    return value.str(20, std::ios::scientific) + "L";
}

void print_table()
{
    for (const Case &c : table_cases) {
        const Figures figures = full_revaluation(c);
        std::printf("        {\"%s\", \"%s\", %g, %g, %g, %g, %g, %g, %s, %s,\n", c.type.c_str(),
                    c.side.c_str(), c.spot, c.strike, c.expiry, c.drift, c.vol, c.rate,
                    c.horizon_text.c_str(), c.level.c_str());
        std::cout << "         " << scientific(figures.quantile) << ", " << scientific(figures.tce)
                  << "},\n";
    }
}

void print_sweep()
{
    const std::vector<Case> cases = sweep_cases();
    std::vector<std::string> rows(cases.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    for (unsigned w = 0; w < count; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                try {
                    const Case &c = cases[i];
                    const Figures full = full_revaluation(c);
                    const Figures dg = delta_gamma(c);
                    std::ostringstream row;
                    row << "    {\"" << c.type << "\", \"" << c.side << "\", " << shortest(c.spot)
                        << ", " << shortest(c.strike) << ", " << shortest(c.expiry) << ", "
                        << shortest(c.drift) << ", " << shortest(c.vol) << ", " << shortest(c.rate)
                        << ", " << c.horizon_text << ", " << c.level << ", " << shortest(c.dividend)
                        << ",\n     " << scientific(full.quantile) << ", " << scientific(full.tce)
                        << ",\n     " << scientific(dg.quantile) << ", " << scientific(dg.tce)
                        << "},\n";
                    rows[i] = row.str();
                } catch (...) {
                    if (!failed.exchange(true)) {
                        failure = std::current_exception();
                    }
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    std::cout
        << "// Generated by make_reference.cpp (--sweep); do not edit.\n"
           "//   type, side, spot, strike, expiry, drift, vol, rate, horizon, level, dividend,\n"
           "//   quantile, TCE (full revaluation, 50 digits, direct integration),\n"
           "//   quantile, TCE (delta-gamma by its definition, 50 digits)\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == 300) {
            std::cout << "    // The corners.\n";
        }
        if (i == 319) {
            std::cout << "    // With dividends, at high vol.\n";
        }
        if (i == 469) {
            std::cout << "    // With dividends: the corners.\n";
        }
        std::cout << rows[i];
    }
}

} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc > 1 && std::string(argv[1]) == "--sweep") {
            print_sweep();
        } else {
            print_table();
        }
    } catch (const std::exception &error) {
        std::cerr << "option_risk_reference: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
