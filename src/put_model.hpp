// The written European put and its tail risk at the horizon.
//
// Model: the underlying follows geometric Brownian motion,
//   S_t = S_0 exp((mu - sigma^2/2) t + sigma sqrt(t) x),  x ~ N(0, 1),
// and the put is priced by Black-Scholes at the riskless rate r. Times are in
// the unit of the rates, which are continuously compounded. The parameters
// (S_0 = 100, K = 110, expiry U = 2, mu = 0.06, sigma = 0.15, r = 0.06,
// horizon T = 1.5) are fixed when the program is built.
#pragma once

#include <cstdint>

// P(tau, s): Black-Scholes price of the put with strike K when tau > 0 is
// left to expiry and the underlying stands at s >= 0. The normal law is
// normal_cdf, so the price carries its absolute error (below 1e-11) times
// about K + s. P(tau, 0) is exactly exp(-r tau) K: log 0 = -inf sends d1 and
// d2 to -inf, where both normal values are exactly 1. tau <= 0 is outside
// the domain and has no special case.
double P(double tau, double s);

// V(x): change of value of the written put from today to the horizon T, for
// the standard normal draw x that moves the underlying to S_T:
//   V(x) = exp(r T) P(U, S_0) - P(U - T, S_T(x)),
// the premium received today grown to the horizon, less the cost of buying
// the put back then. V increases with x, so its quantiles are its values at
// the quantiles of x. For x so low that S_T underflows to 0, V is the finite
// exp(r T) P(U, S_0) - exp(-r (U - T)) K.
double V(double x);

// The trapezoidal rule with n equal panels on [a, b], as the report takes
// it: each left end formed from i, so that rounding does not accumulate along
// the million panels; the right end x + h evaluated anew (it may differ in
// the last bit from the next panel's left end); each panel's area added to
// the sum in this order. n <= 0 gives 0.
template <typename F> double trapezoid(const F &f, double a, double b, std::int32_t n)
{
    double sum = 0;
    const double h = (b - a) / n;
    for (std::int32_t i = 0; i < n; ++i) {
        const double x = a + i * h;
        const double x_right = x + h;
        sum = ((f(x_right) + f(x)) / 2) * h + sum;
    }
    return sum;
}

// TCE(a, b, n): the trapezoidal rule with n equal panels on [a, b] applied to
// V(x) phi(x), phi the standard normal density, divided by -0.01. With a far
// to the left and b the 1 % point of N(0, 1) it is the tail conditional
// expectation at 99 %: the mean loss over the worst one percent of draws.
// The rule's error is second order in the panel width (b - a) / n; each panel
// evaluates the integrand afresh at both ends. n <= 0 gives -0.0; a == b
// gives zero.
double TCE(double a, double b, std::int32_t n);
