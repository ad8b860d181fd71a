// The correlation matrix of several return series of one length (the
// filtered returns or standardised residuals of each underlying, on the
// same days).
//
// Method: each series centred on its mean and divided by its norm, u_i =
// (x_i - mean_i) / |x_i - mean_i|; C_ij = u_i . u_j for i < j, mirrored,
// the diagonal exactly 1 and each entry clamped to [-1, 1]. C is the Gram
// matrix of the u_i: positive semi-definite, its least eigenvalue within a
// few n ulp of 0 where the series are dependent. Domain: at least 2
// observations a series, finite, none constant; std::invalid_argument
// naming the series otherwise.
#pragma once

#include <cstddef>
#include <vector>

namespace risk {

std::vector<std::vector<double>> sample_correlation(const std::vector<std::vector<double>> &series);

} // namespace risk
