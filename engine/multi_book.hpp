// Books on several correlated underlyings, by simulation.
//
// Model: each underlying u follows geometric Brownian motion to the horizon,
// S_u(T) = S_u exp((mu_u - sigma_u^2/2) T + sigma_u sqrt(T) x_u), with the
// draws x jointly normal, unit variances and correlation matrix C; each leg
// is priced as in a book on one underlying (book.hpp). The change of value is
// the sum over the underlyings of each one's book: V(x) = sum_u V_u(x_u).
//
// monte_carlo: full revaluation of N scenarios. Scenario i's independent
// normals come from Philox4x32-10 (Random123) at the counter (i, c) under
// the key (seed), through Box-Muller, two a counter; x = L z with C = L L^T
// (L = Q sqrt(Lambda) from C's eigenvectors, which serves a semi-definite C).
// Scenario i depends on (seed, i) alone, so that any split of the scenarios
// over threads gives the same sample, and the worst values, which are all the
// figures read (tail_methods.hpp), are the same numbers: the same figures to
// the bit. Memory: each thread holds its block of scenarios and its worst
// monte_carlo_kept(N, p) values, about p N plus the interval's few, 8 bytes
// each.
#pragma once

#include "book.hpp"
#include "tail_methods.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace risk {

struct MultiBook {
    // One book per underlying: its market (every one with the same rate and
    // horizon) and its legs, in the order the file gives them.
    std::vector<Book> books;
    std::vector<std::vector<double>> correlation; // between the underlyings, in that order
};

// A correlation matrix that is not one: the entry (row, column) or the
// eigenvalue at fault, in words.
struct CorrelationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The eigenvalues of a symmetric matrix, ascending, and its eigenvectors as
// columns: cyclic Jacobi rotations until every off-diagonal entry is below
// 1e-15 of the matrix's size; accurate to a few ulp of the largest.
struct Eigen {
    std::vector<double> values;
    std::vector<std::vector<double>> vectors; // vectors[i][j]: entry i of vector j
};
Eigen symmetric_eigen(const std::vector<std::vector<double>> &matrix);

// Checks C: square of `size`, finite, symmetric, unit diagonal, entries in
// [-1, 1], positive semi-definite (least eigenvalue >= -1e-12); throws
// CorrelationError naming the first fault. Returns L with C = L L^T.
std::vector<std::vector<double>> correlation_factor(const std::vector<std::vector<double>> &C,
                                                    std::size_t size);

// The sorted worst `kept` values of V over N scenarios, on `threads`
// threads (0: all the machine's); or over the scenarios first to last - 1
// of them alone, one process's share where several split the work.
std::vector<double> multi_book_worst(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                     unsigned threads, std::size_t kept);
std::vector<double> multi_book_worst(const MultiBook &book, std::int64_t first, std::int64_t last,
                                     std::uint64_t seed, unsigned threads, std::size_t kept);

// The worst `kept` of several sorted lists of worst values, sorted: the same
// numbers however the scenarios were split among them.
std::vector<double> merge_worst(const std::vector<std::vector<double>> &parts, std::size_t kept);

// The figures of monte_carlo at tail probability p from those worst values.
TailFigures multi_book_monte_carlo(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                   unsigned threads, double p);

} // namespace risk
