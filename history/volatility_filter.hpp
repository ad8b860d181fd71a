// Volatility filters of daily log returns r_1, ..., r_n, and the returns
// they filter to today's volatility.
//
// EWMA (RiskMetrics): mean 0, sigma^2_1 = (1/n) sum r_t^2 (the sample's
// second moment), sigma^2_{t+1} = lambda sigma^2_t + (1 - lambda) r_t^2,
// 0 < lambda < 1.
//
// GARCH(1,1) with a constant mean: r_t = mu + e_t,
//   sigma^2_t = omega + alpha e^2_{t-1} + beta sigma^2_{t-1},
// started at the sample variance about mu, e^2_0 = sigma^2_0 = s^2 =
// (1/n) sum e_t^2 (so sigma^2_1 = omega + (alpha + beta) s^2), and the
// Gaussian log-likelihood
//   L = -1/2 sum_t (ln 2 pi + ln sigma^2_t + e_t^2 / sigma^2_t).
// The fit maximises L over omega > 0, alpha >= 0, beta >= 0, alpha + beta
// < 1 and mu: BFGS with the analytic gradient (the recursion of
// d sigma^2_t / d theta, s^2's dependence on mu included) on the returns
// divided by their sample deviation (the fit is equivariant: mu and
// sqrt(omega) scale with the returns, alpha and beta do not), each step
// backtracked into the domain and to Armijo's decrease, then Newton steps
// on the Hessian from central differences of the gradient. Accuracy: the
// gradient at the fit is below 1e-7 of n in the scaled units, which puts
// the estimates within some 1e-6 of the maximum's (the DEM/GBP benchmark's
// alpha and beta to 1e-4 are the test). Domain: n >= 10 finite returns, not
// all equal; std::invalid_argument otherwise. The search starts at (mean,
// 0.1 s^2, 0.1, 0.8), or at a given feasible point: a fit of the same
// returns less a few of the last days, which lies near this one's maximum,
// saves most of the steps (a backtest's refits, day after day).
//
// Filtered returns: the standardised residuals z_t = (r_t - mu) / sigma_t
// rescaled to the next day's forecast, r~_t = mu + z_t sigma_{n+1} (mu = 0
// for EWMA): the history's shocks at today's volatility.
#pragma once

#include <cstddef>
#include <vector>

namespace risk {

// sigma^2_t for t = 1, ..., n + 1 of a filter: variance[t - 1] is the
// forecast for day t from the days before it, the last one tomorrow's.
struct VolatilityPath {
    double mean = 0; // mu (0 for EWMA)
    std::vector<double> variance;
};

VolatilityPath ewma_path(const std::vector<double> &returns, double lambda);

struct GarchParameters {
    double mu = 0, omega = 0, alpha = 0, beta = 0;
};
VolatilityPath garch_path(const std::vector<double> &returns, const GarchParameters &theta);
double garch_log_likelihood(const std::vector<double> &returns, const GarchParameters &theta);
// The log-likelihood's gradient in (mu, omega, alpha, beta).
std::vector<double> garch_gradient(const std::vector<double> &returns,
                                   const GarchParameters &theta);

// The path of a filter over the first j returns, r_1, ..., r_j, for one j
// after another (a backtest's days): ewma_path or garch_path of those
// returns alone, to the bit. Each prefix has its own start (its second
// moment, or its sample variance about mu), so each path differs from the
// one before; but the two differ by the starts' difference times lambda^t
// (GARCH: beta^t), and from the first t where a step gives the earlier
// path's number the rest is that path's. So the start's sum runs on, the
// new start is stepped until it meets the earlier path (some
// ln(j 2^-53) / ln lambda steps: 480 at lambda = 0.94 and j = 1,000; all
// j where it never meets), and the days added are stepped from the
// earlier path's end. Another lambda or theta, or a j below the last,
// starts afresh (j steps and the sum). Returns checked as the filters
// check them.
struct CarriedPath {
    VolatilityPath path; // over the first `count` returns: variance[0..count]
    std::size_t count = 0;
    bool started = false;
    bool garch = false;
    double sum = 0;        // sum of (r_t - mean)^2 over the first `count` returns, in order
    double lambda = 0;     // EWMA's
    GarchParameters theta; // GARCH's
};
void carry_ewma_path(CarriedPath &carried, const std::vector<double> &returns, std::size_t j,
                     double lambda);
void carry_garch_path(CarriedPath &carried, const std::vector<double> &returns, std::size_t j,
                      const GarchParameters &theta);

struct GarchFit {
    GarchParameters theta;
    double log_likelihood = 0;
    int iterations = 0;
};
GarchFit garch_fit(const std::vector<double> &returns);
GarchFit garch_fit(const std::vector<double> &returns, const GarchParameters &start);

// z_t = (r_t - mean) / sigma_t, t = 1, ..., n.
std::vector<double> standardised_residuals(const std::vector<double> &returns,
                                           const VolatilityPath &path);
// mean + z_t sigma_{n+1}: the returns filtered to tomorrow's volatility.
std::vector<double> filtered_returns(const std::vector<double> &returns,
                                     const VolatilityPath &path);

} // namespace risk
