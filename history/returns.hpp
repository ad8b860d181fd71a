// Log returns of a price series and the horizon in trading days.
//
// Method: r_j = ln(P_j / P_{j-h}) for j = h, ..., n - 1 (overlapping
// windows), each from one division and one logarithm: exact to an ulp or
// two of the return. Domain: prices finite and > 0, h >= 1, at least h + 1
// prices; std::invalid_argument otherwise, with the offending value.
#pragma once

#include <cstddef>
#include <vector>

namespace risk {

// The h-day log returns of `prices` (n - h of them, the last one that of
// the last day).
std::vector<double> log_returns(const std::vector<double> &prices, std::size_t h);

// The sums of h consecutive entries of `daily`, j = h - 1, ..., n - 1 (n -
// h + 1 of them), each summed in order: the h-day returns of a series of
// daily log returns.
std::vector<double> overlapping_sums(const std::vector<double> &daily, std::size_t h);

// The horizon T (in years of 252 trading days) in trading days, h = 252 T,
// which must be a whole number >= 1 to within 1e-9 (10/252 is 10 days);
// std::invalid_argument naming T otherwise.
std::size_t horizon_days(double T);

} // namespace risk
