// The tail of an empirical law: N scenario values V_1, ..., V_N of equal
// weight, at tail probability p = 1 - level, 0 < p < 1.
//
// Quantile: q = V_(k), the k-th smallest, k = ceil(p N), at least 1 (a p N
// within 1e-12 of its size of a whole number is taken as that number, so
// that 1 - 0.99 of 500 scenarios is rank 5 and not 6).
// Expected shortfall, with the atoms of the law counted as they fall:
//   ES = -(1/p) (sum_{V_i < q} V_i / N + q (p - #{V_i < q} / N)),
// the mean loss beyond the quantile with the atom at q taking the share of
// p that the values below it leave; exact in the sense that it is the
// expected shortfall of the empirical law (not the mean of the values beyond
// the quantile, which differs where p N is not whole or values tie). A
// positive ES is a loss. Both exact to the rounding of the sum.
// Interval of the quantile: distribution-free, from the order statistics:
// the count of scenarios at or below the law's p-quantile is binomial (N,
// p), so [V_(l), V_(u)] holds it with probability B(u - 1) - B(l - 1) >=
// 95 %, l the largest rank with B(l - 1) <= 2.5 %, u the least with
// B(u - 1) >= 97.5 % (B the binomial distribution function, Boost.Math's
// incomplete beta); an end is NaN where no rank in 1..N meets it.
// Interval of the ES: the percentile bootstrap, R resamples of N with
// replacement, resample b's i-th index floor(u(b, i) N) (uniform.hpp): the
// 2.5 % and 97.5 % empirical quantiles (ranks ceil(0.025 R), ceil(0.975 R))
// of the resamples' ES, and their standard deviation as its standard error.
// Resample b depends on b alone: the same bits on any
// number of threads.
// Shares: each scenario's weight in the ES sum, w_i = 1 below q and (p N -
// #{V_i < q}) / #{V_i = q} at q (the atom's part spread evenly over the
// values that tie), so ES = -(1/(p N)) sum w_i V_i and a leg's share is
// -(1/(p N)) sum w_i V_{leg,i}: the shares sum to the ES.
#pragma once

#include "uniform.hpp"

#include <cstddef>
#include <limits>
#include <vector>

namespace risk {

// k = ceil(p N) as above; std::invalid_argument for p outside (0, 1) or N = 0.
std::size_t tail_rank(std::size_t N, double p);

struct EmpiricalTail {
    double quantile = 0;
    double es = 0;
    std::size_t rank = 0; // k
};
EmpiricalTail empirical_tail(const std::vector<double> &values, double p);

struct EstimateInterval {
    double lower, upper; // NaN where the sample does not reach that end
    // The bootstrap's standard error, the resamples' standard deviation
    // (divisor R - 1); NaN for the order statistics' interval.
    double standard_error = std::numeric_limits<double>::quiet_NaN();
};
EstimateInterval quantile_interval(const std::vector<double> &values, double p);

EstimateInterval bootstrap_es_interval(const std::vector<double> &values, double p,
                                       const CounterUniform &uniform, std::size_t resamples = 1000,
                                       unsigned threads = 1);

// w_i of each scenario as above.
std::vector<double> tail_weights(const std::vector<double> &values, double p);

// Each leg's share of the ES: leg_values[l][i] is leg l's change in scenario i.
std::vector<double> tail_shares(const std::vector<double> &values,
                                const std::vector<std::vector<double>> &leg_values, double p);

// The forecasts of a rolling window: for j = W, ..., N - 1, the quantile and
// ES of values[j - W], ..., values[j - 1]. The window is kept sorted and
// moved a value at a time (one insertion and one removal, W moves at most),
// the ES summed over its first k: O(N W) in all, against O(N W log W) for
// sorting each window.
struct RollingTail {
    std::vector<double> quantile, es;
};
RollingTail rolling_tail(const std::vector<double> &values, std::size_t window, double p);

} // namespace risk
