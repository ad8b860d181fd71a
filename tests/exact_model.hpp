// The same model evaluated with the exact normal law (erfc in long double),
// as an oracle for the approximations the program uses. The parameters are
// the built-in ones, restated.
#pragma once

#include <cmath>

namespace exact {

constexpr long double S_0 = 100;
constexpr long double K = 110;
constexpr long double U = 2;
constexpr long double mu = 0.06L;
constexpr long double sigma = 0.15L;
constexpr long double r = 0.06L;
constexpr long double T = 1.5L;
constexpr long double pi = 3.141592653589793238462643383279503L;

// The two figures of the report for this model, exact to the digits given:
// the normal law computed exactly, the 1 % point exact and the tail integral
// taken to minus infinity, in 30-digit arithmetic. The report tests derive
// them again from the functions below.
constexpr double exact_quantile = -28.72218886;
constexpr double exact_tce = 32.85259554;

inline long double cdf(long double x)
{
    return 0.5L * std::erfc(-x / std::sqrt(2.0L));
}

inline long double density(long double x)
{
    return std::exp(-x * x / 2) / std::sqrt(2 * pi);
}

// Exact inverse of the lower tail, t in (0, 1/2]: Newton's method on
// cdf(z) = t, started from a crude tail estimate and iterated until the step
// is below the long double resolution.
inline long double inverse_lower(long double t)
{
    long double z = t < 0.3L ? -std::sqrt(-2 * std::log(t)) + 0.5L : 0;
    for (int k = 0; k < 100; ++k) {
        const long double step = (cdf(z) - t) / density(z);
        z -= step;
        if (std::fabs(step) <= 1e-17L * std::fabs(z)) {
            break;
        }
    }
    return z;
}

// Black-Scholes put, tau > 0 to expiry, underlying at s > 0.
inline long double put(long double tau, long double s)
{
    const long double d1 =
        (std::log(s / K) + (r + sigma * sigma / 2) * tau) / (sigma * std::sqrt(tau));
    const long double d2 = d1 - sigma * std::sqrt(tau);
    return K * std::exp(-r * tau) * cdf(-d2) - s * cdf(-d1);
}

// Value change of the written put at the horizon for the draw x.
inline long double value_change(long double x)
{
    const long double S_T = S_0 * std::exp((mu - sigma * sigma / 2) * T + sigma * std::sqrt(T) * x);
    return std::exp(r * T) * put(U, S_0) - put(U - T, S_T);
}

} // namespace exact
