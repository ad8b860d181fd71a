// Backtests of a daily quantile (VaR) and expected shortfall forecast: T
// days, on day t the realised P&L X_t, the forecast quantile q_t (of the
// P&L, negative for a loss) and ES_t (positive for a loss), tail
// probability p; an exception where X_t < q_t, I_t = 1.
//
// Kupiec's proportion of failures: x exceptions in T days,
//   LR = -2 ln((1 - p)^{T-x} p^x) + 2 ln((1 - x/T)^{T-x} (x/T)^x),
// 0 ln 0 = 0, chi^2(1) under the forecast's p: p-value erfc(sqrt(LR/2)).
// The exact binomial p-value: P(X >= x) for X ~ binomial(T, p), the chance
// of at least as many exceptions (Boost.Math's incomplete beta).
// Christoffersen: n_ij the days with I_{t-1} = i and I_t = j (T - 1
// transitions), pi_0 = n01 / (n00 + n01), pi_1 = n11 / (n10 + n11), pi =
// (n01 + n11) / (n00 + n01 + n10 + n11); with
//   ln L(a, b) = n00 ln(1 - a) + n01 ln a + n10 ln(1 - b) + n11 ln b,
// independence LR = 2 (ln L(pi_0, pi_1) - ln L(pi, pi)), chi^2(1), and
// conditional coverage LR = 2 (ln L(pi_0, pi_1) - ln L(p, p)) (Kupiec's
// ratio on the transitions plus independence's), chi^2(2): p-value
// exp(-LR/2).
// Traffic light (the 1996 supervisory framework for backtests at 99 %
// over 250 days): 0-4 exceptions green, 5-9 yellow, 10 and more red; plus
// factors 0 in green, 0.40, 0.50, 0.65, 0.75, 0.85 for 5 to 9, 1 in red; the
// cumulative probability P(X <= x), X ~ binomial(250, 0.01), as the
// framework tabulates it.
// Acerbi and Szekely's Z2 = sum_t X_t I_t / (T p ES_t) + 1: 0 in
// expectation under the forecasts, negative where the tail is worse than
// forecast. Its p-value by simulation: in run m every day's P&L is drawn
// from that day's forecast law, X_t = draw(t, u(m, t)), Z2 formed with the
// same q_t and ES_t; p-value #{m : Z2_m < Z2} / M, one-sided. Run m depends
// on m alone: the same bits on any number of threads.
// Accuracy: each figure to a few ulp of its formula; the chi^2 p-values
// through erfc and exp. Domain: T >= 1, 0 < p < 1, x <= T.
#pragma once

#include "uniform.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace risk {

struct LikelihoodRatio {
    double statistic = 0, p_value = 1;
};

LikelihoodRatio kupiec_pof(std::size_t days, std::size_t exceptions, double p);
double binomial_p_value(std::size_t days, std::size_t exceptions, double p);

struct Transitions {
    std::size_t n00 = 0, n01 = 0, n10 = 0, n11 = 0;
};
Transitions transitions(const std::vector<bool> &exceptions);

struct Christoffersen {
    LikelihoodRatio independence, conditional_coverage;
};
Christoffersen christoffersen(const Transitions &n, double p);

struct TrafficLight {
    std::size_t exceptions = 0;
    std::string zone; // "green", "yellow" or "red"
    double plus_factor = 0;
    double cumulative_probability = 0; // P(X <= exceptions), X ~ binomial(250, 0.01)
};
TrafficLight traffic_light(std::size_t exceptions);

double z2_statistic(const std::vector<double> &pnl, const std::vector<double> &quantile,
                    const std::vector<double> &es, double p);

// draw(t, u): a P&L from day t's forecast law at the uniform u (for an
// empirical law of W values, the value at index floor(u W)).
using ForecastDraw = std::function<double(std::size_t day, double u)>;
double z2_p_value(double z2, const std::vector<double> &quantile, const std::vector<double> &es,
                  double p, const ForecastDraw &draw, const CounterUniform &uniform,
                  std::size_t simulations = 10000, unsigned threads = 1);

} // namespace risk
