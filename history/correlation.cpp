/*
 * Builds the correlation matrix in two passes: the first checks each series and turns it into a
 * centred vector of length 1, and the second takes the dot products of those vectors, so it needs
 * no means or norms.
 */
#include "correlation.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace risk {

std::vector<std::vector<double>> sample_correlation(const std::vector<std::vector<double>> &series)
{
    const std::size_t k = series.size();
    std::vector<std::vector<double>> u(k);
    for (std::size_t i = 0; i < k; ++i) {
        const std::vector<double> &x = series[i];
        // Series 0 sets the length for the rest, which keeps u[j][t] in range in the second pass.
        if (x.size() < 2 || x.size() != series[0].size()) {
            throw std::invalid_argument("correlation: series " + std::to_string(i) + " has "
                                        + std::to_string(x.size()) + " observations; each needs "
                                        + "at least 2, all as many as series 0's");
        }
        double mean = 0;
        for (double v : x) {
            if (!std::isfinite(v)) {
                throw std::invalid_argument("correlation: series " + std::to_string(i) + " holds "
                                            + std::to_string(v) + "; it must be finite");
            }
            mean += v;
        }
        mean /= static_cast<double>(x.size());
        u[i].resize(x.size());
        double norm = 0;
        for (std::size_t t = 0; t < x.size(); ++t) {
            u[i][t] = x[t] - mean;
            norm += u[i][t] * u[i][t];
        }
        norm = std::sqrt(norm);
        // A series such as 5, 5, 5 has deviations of 0 only, and dividing by its norm would give
        // 0/0.
        if (!(norm > 0)) {
            throw std::invalid_argument("correlation: series " + std::to_string(i)
                                        + " is constant at " + std::to_string(mean)
                                        + "; it has no correlation");
        }
        for (double &v : u[i]) {
            v /= norm;
        }
    }
    std::vector<std::vector<double>> C(k, std::vector<double>(k, 0));
    for (std::size_t i = 0; i < k; ++i) {
        C[i][i] = 1;
        for (std::size_t j = i + 1; j < k; ++j) {
            double s = 0;
            for (std::size_t t = 0; t < u[i].size(); ++t) {
                s += u[i][t] * u[j][t];
            }
            // Rounding can carry the product of two proportional series past 1. For 1, 2, 3 and 2,
            // 4, 6 the exact value is 4 / (sqrt(2) sqrt(8)) = 1.
            s = std::fmax(-1.0, std::fmin(1.0, s));
            C[i][j] = s;
            C[j][i] = s;
        }
    }
    return C;
}

} // namespace risk
