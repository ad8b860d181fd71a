#include "multi_book.hpp"

#include "decimal_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace risk {

Eigen symmetric_eigen(const std::vector<std::vector<double>> &matrix)
{
    const std::size_t n = matrix.size();
    std::vector<std::vector<double>> a = matrix;
    std::vector<std::vector<double>> v(n, std::vector<double>(n, 0.0));
    double size = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v[i][i] = 1;
        for (std::size_t j = 0; j < n; ++j) {
            size = std::max(size, std::fabs(a[i][j]));
        }
    }
    // Cyclic sweeps of rotations, each zeroing one off-diagonal pair; the
    // off-diagonal mass falls quadratically once small, in some ten sweeps.
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                off = std::max(off, std::fabs(a[i][j]));
            }
        }
        if (off <= 1e-15 * size) {
            break;
        }
        for (std::size_t p = 0; p < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                if (a[p][q] == 0) {
                    continue;
                }
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t =
                    (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1);
                const double s = t * c;
                for (std::size_t k = 0; k < n; ++k) {
                    const double akp = a[k][p];
                    const double akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double apk = a[p][k];
                    const double aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double vkp = v[k][p];
                    const double vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t i, std::size_t j) { return a[i][i] < a[j][j]; });
    Eigen eigen;
    eigen.vectors.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t j = 0; j < n; ++j) {
        eigen.values.push_back(a[order[j]][order[j]]);
        for (std::size_t i = 0; i < n; ++i) {
            eigen.vectors[i][j] = v[i][order[j]];
        }
    }
    return eigen;
}

namespace {

std::string entry(std::size_t i, std::size_t j)
{
    return "correlation[" + std::to_string(i) + "][" + std::to_string(j) + "]";
}

} // namespace

std::vector<std::vector<double>> correlation_factor(const std::vector<std::vector<double>> &C,
                                                    std::size_t size)
{
    if (C.size() != size) {
        throw CorrelationError("correlation: must be " + std::to_string(size) + " rows of "
                               + std::to_string(size) + ", one per underlying, not "
                               + std::to_string(C.size()));
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (C[i].size() != size) {
            throw CorrelationError("correlation[" + std::to_string(i) + "]: must hold "
                                   + std::to_string(size) + " numbers, not "
                                   + std::to_string(C[i].size()));
        }
    }
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = 0; j < size; ++j) {
            const double c = C[i][j];
            if (i == j && c != 1) {
                throw CorrelationError(entry(i, j) + " " + shortest_text(c) + ": must be 1");
            }
            if (!(c >= -1 && c <= 1)) {
                throw CorrelationError(entry(i, j) + " " + shortest_text(c)
                                       + ": must be a number from -1 to 1");
            }
            if (c != C[j][i]) {
                throw CorrelationError(entry(i, j) + " " + shortest_text(c) + ": must equal "
                                       + entry(j, i) + " (" + shortest_text(C[j][i]) + ")");
            }
        }
    }
    const Eigen eigen = symmetric_eigen(C);
    if (eigen.values.front() < -1e-12) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "correlation: has the eigenvalue %.3g < 0: not positive semi-definite",
                      eigen.values.front());
        throw CorrelationError(text);
    }
    // L = Q sqrt(max(Lambda, 0)): L L^T = C, to rounding, also where C is
    // only semi-definite.
    std::vector<std::vector<double>> L(size, std::vector<double>(size, 0.0));
    for (std::size_t j = 0; j < size; ++j) {
        const double root = std::sqrt(std::max(eigen.values[j], 0.0));
        for (std::size_t i = 0; i < size; ++i) {
            L[i][j] = eigen.vectors[i][j] * root;
        }
    }
    return L;
}

} // namespace risk
