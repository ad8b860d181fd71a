#include "put_model.hpp"

#include "normal.hpp"

#include <cmath>

namespace {

const double S_0 = 100;
const double K = 110;
const double U = 2;
const double mu = 0.06;
const double sigma = 0.15;
const double r = 0.06;
const double T = 1.5;
// pi to eight decimals on purpose: the density below is normalised with this
// value, not with the full double-precision pi.
const double pi = 3.14159265;

// The integrand of TCE. Far in the tails exp(-x*x/2) underflows to 0 (for
// |x| above about 38.6), and the product is 0 because V stays finite there.
double f(double x)
{
    return V(x) * std::exp(-x * x / 2) / std::sqrt(pi + pi);
}

} // namespace

double P(double tau, double s)
{
    const double d1 = ((std::log(s / K) + tau * (sigma * sigma / 2 + r)) / sigma) / std::sqrt(tau);
    const double d2 = d1 - std::sqrt(tau) * sigma;
    return normal_cdf(-d2) * (std::exp(-r * tau) * K) - normal_cdf(-d1) * s;
}

double V(double x)
{
    const double S_T = std::exp(std::sqrt(T) * sigma * x + (mu - sigma * sigma / 2) * T) * S_0;
    return std::exp(r * T) * P(U, S_0) - P(U - T, S_T);
}

double TCE(double a, double b, std::int32_t n)
{
    return trapezoid(f, a, b, n) / -0.01;
}
