#include "multi_book.hpp"

#include "decimal_text.hpp"

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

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

// C's shape and entries: square of `size`, finite, symmetric, unit
// diagonal, entries in [-1, 1].
void check_entries(const std::vector<std::vector<double>> &C, std::size_t size)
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
}

// The least eigenvalue of C, which is below -1e-12, in words.
CorrelationError not_semi_definite(double least)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "correlation: has the eigenvalue %.3g < 0: not positive semi-definite", least);
    return CorrelationError(text);
}

} // namespace

std::vector<std::vector<double>> correlation_factor(const std::vector<std::vector<double>> &C,
                                                    std::size_t size)
{
    check_entries(C, size);
    const Eigen eigen = symmetric_eigen(C);
    if (eigen.values.front() < -1e-12) {
        throw not_semi_definite(eigen.values.front());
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

std::vector<std::vector<double>> correlation_cholesky(const std::vector<std::vector<double>> &C,
                                                      std::size_t size)
{
    check_entries(C, size);
    const std::size_t n = size;
    // A holds, in its lower triangle, what is left of C with its rows and
    // columns in the order of the pivots (order[k]: the row of C at k), and
    // to the left of the diagonal the columns of the factor found so far.
    std::vector<std::vector<double>> A = C;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    const double tolerance = 1e-12;
    std::size_t rank = 0;
    std::vector<double> column(n);
    for (; rank < n; ++rank) {
        const std::size_t k = rank;
        std::size_t pivot = k;
        for (std::size_t i = k + 1; i < n; ++i) {
            if (A[i][i] > A[pivot][pivot]) {
                pivot = i;
            }
        }
        if (A[pivot][pivot] <= tolerance) {
            break;
        }
        if (pivot != k) {
            // The symmetric exchange of k and pivot in the lower triangle.
            std::swap(order[k], order[pivot]);
            std::swap(A[k][k], A[pivot][pivot]);
            for (std::size_t j = 0; j < k; ++j) {
                std::swap(A[k][j], A[pivot][j]);
            }
            for (std::size_t i = k + 1; i < pivot; ++i) {
                std::swap(A[i][k], A[pivot][i]);
            }
            for (std::size_t i = pivot + 1; i < n; ++i) {
                std::swap(A[i][k], A[i][pivot]);
            }
        }
        const double root = std::sqrt(A[k][k]);
        A[k][k] = root;
        for (std::size_t i = k + 1; i < n; ++i) {
            A[i][k] /= root;
            column[i] = A[i][k];
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = column[i];
            std::vector<double> &row = A[i];
            for (std::size_t j = k + 1; j <= i; ++j) {
                row[j] -= f * column[j];
            }
        }
    }
    // What is left, if anything, must be 0 to the tolerance.
    for (std::size_t i = rank; i < n; ++i) {
        for (std::size_t j = rank; j <= i; ++j) {
            if (!(std::fabs(A[i][j]) <= tolerance)) {
                throw not_semi_definite(
                    symmetric_eigen_projection(C, std::vector<double>(n, 0.0)).values.front());
            }
        }
    }
    std::vector<std::vector<double>> F(n, std::vector<double>(rank, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < std::min(i + 1, rank); ++j) {
            F[order[i]][j] = A[i][j];
        }
    }
    return F;
}

EigenProjection symmetric_eigen_projection(std::vector<std::vector<double>> M,
                                           std::vector<double> g)
{
    const std::size_t n = M.size();
    // Householder: for each column k, the reflection H = I - v v^T / h, h =
    // v^T v / 2, on the rows and columns after k that takes column k below
    // its subdiagonal to 0; M <- H M H as M - v q^T - q v^T with p = M v / h,
    // q = p - (v^T p / (2 h)) v; g <- H g. v and h in units of the column's
    // largest entry, which H does not see.
    std::vector<double> v(n);
    std::vector<double> p(n);
    for (std::size_t k = 0; k + 2 < n; ++k) {
        double scale = 0;
        for (std::size_t i = k + 1; i < n; ++i) {
            scale = std::max(scale, std::fabs(M[i][k]));
        }
        if (scale == 0) {
            continue;
        }
        double norm = 0;
        for (std::size_t i = k + 1; i < n; ++i) {
            v[i] = M[i][k] / scale;
            norm += v[i] * v[i];
        }
        norm = std::sqrt(norm);
        const double alpha = v[k + 1] > 0 ? -norm : norm;
        v[k + 1] -= alpha;
        // h = v^T v / 2 = (norm^2 - 2 alpha x_0 + alpha^2) / 2 = norm^2 - alpha
        // x_0, x_0 the scaled entry, v[k + 1] + alpha.
        const double half = norm * norm - alpha * (v[k + 1] + alpha);
        double vp = 0;
        for (std::size_t i = k + 1; i < n; ++i) {
            double sum = 0;
            const std::vector<double> &row = M[i];
            for (std::size_t j = k + 1; j < n; ++j) {
                sum += row[j] * v[j];
            }
            p[i] = sum / half;
            vp += v[i] * p[i];
        }
        const double K = vp / (2 * half);
        for (std::size_t i = k + 1; i < n; ++i) {
            p[i] -= K * v[i];
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            std::vector<double> &row = M[i];
            for (std::size_t j = k + 1; j < n; ++j) {
                row[j] -= v[i] * p[j] + p[i] * v[j];
            }
        }
        M[k + 1][k] = M[k][k + 1] = alpha * scale;
        for (std::size_t i = k + 2; i < n; ++i) {
            M[i][k] = M[k][i] = 0;
        }
        double vg = 0;
        for (std::size_t i = k + 1; i < n; ++i) {
            vg += v[i] * g[i];
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            g[i] -= v[i] * (vg / half);
        }
    }
    // The tridiagonal: diagonal d, subdiagonal e (e[i] between i and i + 1).
    std::vector<double> d(n);
    std::vector<double> e(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = M[i][i];
        if (i + 1 < n) {
            e[i] = M[i + 1][i];
        }
    }
    // Implicit QL: for each l, rotations from the first negligible e[m] up
    // to l, shifted by the eigenvalue of the leading 2 x 2 nearer d[l].
    const double eps = std::numeric_limits<double>::epsilon();
    for (std::size_t l = 0; l < n; ++l) {
        for (int iteration = 0;; ++iteration) {
            std::size_t m = l;
            for (; m + 1 < n; ++m) {
                if (std::fabs(e[m]) <= eps * (std::fabs(d[m]) + std::fabs(d[m + 1]))) {
                    break;
                }
            }
            if (m == l) {
                break;
            }
            if (iteration == 100) {
                throw std::runtime_error("symmetric eigenvalues: QL does not converge");
            }
            double shift = (d[l + 1] - d[l]) / (2 * e[l]);
            double r = std::hypot(shift, 1.0);
            shift = d[m] - d[l] + e[l] / (shift + std::copysign(r, shift));
            double s = 1;
            double c = 1;
            double q = 0;
            bool deflated = false;
            for (std::size_t i = m; i-- > l;) {
                const double f = s * e[i];
                const double b = c * e[i];
                r = std::hypot(f, shift);
                e[i + 1] = r;
                if (r == 0) {
                    d[i + 1] -= q;
                    e[m] = 0;
                    deflated = true;
                    break;
                }
                s = f / r;
                c = shift / r;
                shift = d[i + 1] - q;
                r = (d[i] - shift) * s + 2 * c * b;
                q = s * r;
                d[i + 1] = shift + q;
                shift = c * r - b;
                const double gi = g[i + 1];
                g[i + 1] = s * g[i] + c * gi;
                g[i] = c * g[i] - s * gi;
            }
            if (deflated) {
                continue;
            }
            d[l] -= q;
            e[l] = shift;
            e[m] = 0;
        }
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t i, std::size_t j) { return d[i] < d[j]; });
    EigenProjection result;
    for (const std::size_t i : order) {
        result.values.push_back(d[i]);
        result.projections.push_back(g[i]);
    }
    return result;
}

namespace {
void delta_gamma_moves(const MultiBook &book, std::vector<double> &a, std::vector<double> &c);
} // namespace

DeltaGamma delta_gamma_terms(const MultiBook &book)
{
    const std::size_t n = book.books.size();
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, n);
    std::vector<double> a;
    std::vector<double> c;
    delta_gamma_moves(book, a, c);
    DeltaGamma terms;
    terms.g.assign(n, 0.0);
    terms.M.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t u = 0; u < n; ++u) {
            terms.g[i] += L[u][i] * a[u];
        }
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t u = 0; u < n; ++u) {
                terms.M[i][j] += L[u][i] * c[u] * L[u][j];
            }
        }
    }
    const Eigen eigen = symmetric_eigen(terms.M);
    terms.lambda = eigen.values;
    terms.P = eigen.vectors;
    terms.b.assign(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            terms.b[j] += terms.P[i][j] * terms.g[i];
        }
    }
    return terms;
}

namespace {

// Each underlying's move in deviations of its draw, a_u = Delta_u S_u sigma_u
// sqrt(T) and c_u = Gamma_u (S_u sigma_u sqrt(T))^2.
void delta_gamma_moves(const MultiBook &book, std::vector<double> &a, std::vector<double> &c)
{
    const std::size_t n = book.books.size();
    a.assign(n, 0.0);
    c.assign(n, 0.0);
    for (std::size_t u = 0; u < n; ++u) {
        const Market &market = book.books[u].market;
        const BookGreeks greeks = book_greeks(book.books[u]);
        const long double move = market.S_0 * static_cast<long double>(market.sigma)
                                 * std::sqrt(static_cast<long double>(market.T));
        a[u] = static_cast<double>(greeks.delta * move);
        c[u] = static_cast<double>(greeks.gamma * move * move);
    }
}

// The book's checked factor, or C checked and factored here.
std::vector<std::vector<double>> factor_of(const MultiBook &book)
{
    return book.factor.empty() ? correlation_cholesky(book.correlation, book.books.size())
                               : book.factor;
}

} // namespace

TailFigures multi_book_delta_normal_figures(const MultiBook &book, double p)
{
    if (book.factor.empty()) {
        correlation_cholesky(book.correlation, book.books.size());
    }
    std::vector<double> a;
    std::vector<double> c;
    delta_gamma_moves(book, a, c);
    // a^T C a, in n^2.
    long double variance = 0;
    for (std::size_t u = 0; u < a.size(); ++u) {
        long double row = 0;
        for (std::size_t v = 0; v < a.size(); ++v) {
            row += static_cast<long double>(book.correlation[u][v]) * a[v];
        }
        variance += a[u] * row;
    }
    return quadratic_figures(std::sqrt(std::max(variance, 0.0L)), 0, p);
}

std::vector<double> multi_book_delta_normal_shares(const MultiBook &book, double p)
{
    std::vector<double> a;
    std::vector<double> c;
    delta_gamma_moves(book, a, c);
    // (C a)_u and a^T C a, as the figures form it.
    std::vector<long double> Ca(a.size(), 0);
    long double variance = 0;
    for (std::size_t u = 0; u < a.size(); ++u) {
        long double row = 0;
        for (std::size_t v = 0; v < a.size(); ++v) {
            row += static_cast<long double>(book.correlation[u][v]) * a[v];
        }
        Ca[u] = row;
        variance += a[u] * row;
    }
    const long double s = std::sqrt(std::max(variance, 0.0L));
    // V = s y with y = a.x / s standard normal; a leg's term a_l x_u is
    // a_l (C a)_u / s y plus a normal independent of y, whose mean over the
    // tail is 0.
    std::vector<QuadraticTerm> terms;
    for (std::size_t u = 0; u < book.books.size(); ++u) {
        const Market &market = book.books[u].market;
        const long double move = market.S_0 * static_cast<long double>(market.sigma)
                                 * std::sqrt(static_cast<long double>(market.T));
        Book alone = book.books[u];
        for (const Leg &leg : book.books[u].legs) {
            alone.legs.assign(1, leg);
            const long double a_l = book_greeks(alone).delta * move;
            terms.push_back({s > 0 ? a_l * Ca[u] / s : 0.0L, 0});
        }
    }
    return quadratic_shares(s, 0, terms, p);
}

EigenProjection multi_book_delta_gamma_law(const MultiBook &book)
{
    // With C = F F^T, x = F z: V ~ g.z + z^T M z / 2, g = F^T a, M = F^T
    // diag(c) F; its law is that of the quadratic in M's eigenvectors,
    // whichever factor F is.
    const std::vector<std::vector<double>> F = factor_of(book);
    std::vector<double> a;
    std::vector<double> c;
    delta_gamma_moves(book, a, c);
    const std::size_t n = a.size();
    const std::size_t rank = F.empty() ? 0 : F.front().size();
    std::vector<double> g(rank, 0.0);
    std::vector<std::vector<double>> M(rank, std::vector<double>(rank, 0.0));
    for (std::size_t u = 0; u < n; ++u) {
        const std::vector<double> &row = F[u];
        for (std::size_t i = 0; i < rank; ++i) {
            g[i] += row[i] * a[u];
            const double w = row[i] * c[u];
            if (w == 0) {
                continue;
            }
            std::vector<double> &out = M[i];
            for (std::size_t j = 0; j <= i; ++j) {
                out[j] += w * row[j];
            }
        }
    }
    for (std::size_t i = 0; i < rank; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            M[j][i] = M[i][j];
        }
    }
    return symmetric_eigen_projection(std::move(M), std::move(g));
}

TailFigures multi_book_delta_gamma_figures(const MultiBook &book, double p)
{
    const EigenProjection law = multi_book_delta_gamma_law(book);
    return quadratic_form_figures(law.projections, law.values, p);
}

std::vector<std::vector<double>> importance_shifts(const MultiBook &book, double p)
{
    const DeltaGamma terms = delta_gamma_terms(book);
    const std::size_t n = terms.g.size();
    const double r = -boost::math::quantile(boost::math::normal_distribution<double>(), p);
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, n);
    // The draws that move the book: z_j where L's column j is not zero. With
    // L = Q sqrt(Lambda) a zero eigenvalue of C (a correlation of -1 or 1)
    // makes its column zero, and z_j changes no value: a shift along it would
    // only spread the weights. The secular equation is solved over the
    // others alone, in the eigenvectors of M restricted to them.
    std::vector<std::size_t> moving;
    for (std::size_t j = 0; j < n; ++j) {
        bool zero = true;
        for (std::size_t i = 0; i < n; ++i) {
            zero = zero && L[i][j] == 0;
        }
        if (!zero) {
            moving.push_back(j);
        }
    }
    const std::size_t m = moving.size();
    std::vector<std::vector<double>> M(m, std::vector<double>(m));
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t b = 0; b < m; ++b) {
            M[a][b] = terms.M[moving[a]][moving[b]];
        }
    }
    const Eigen eigen = symmetric_eigen(M);
    const std::vector<double> &lambda = eigen.values;
    std::vector<double> h(m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t a = 0; a < m; ++a) {
            h[j] += eigen.vectors[a][j] * terms.g[moving[a]];
        }
    }
    const double least = lambda.front();
    // y_j = -h_j / (lambda_j - nu) with nu = least - t: |y| falls from its
    // value at t = 0 (infinite where h has a part along the least
    // eigenvalue's eigenvectors) to below r at t = |h| / r.
    const auto y_at = [&](double t) {
        std::vector<double> y(m);
        for (std::size_t j = 0; j < m; ++j) {
            y[j] = h[j] == 0 ? 0.0 : -h[j] / (lambda[j] - least + t);
        }
        return y;
    };
    // In units of the power of two at the largest entry: exact, and no
    // square overflows where the book's quantities are of the order of 1e160.
    const auto norm = [](const std::vector<double> &y) {
        double largest = 0;
        for (const double v : y) {
            largest = std::max(largest, std::fabs(v));
        }
        int e = 0;
        std::frexp(largest, &e);
        double sum = 0;
        for (const double v : y) {
            sum += std::ldexp(v, -e) * std::ldexp(v, -e);
        }
        return std::ldexp(std::sqrt(sum), e);
    };
    const double h_norm = norm(h);
    std::vector<double> y(m, 0.0);
    if (h_norm > 0 && !(norm(y_at(0)) > r)) {
        // h has nothing along the least curvature's directions and the
        // stationary point of the others lies inside the sphere: the rest of
        // the way is along the least one, below.
        y = y_at(0);
    } else if (h_norm > 0) {
        // The root t lies in (0, |h| / r]: |y| > r at t -> 0.
        double lo = 0;
        double hi = h_norm / r;
        for (int step = 0; step < 200 && lo < hi; ++step) {
            const double mid = lo > 0 ? std::sqrt(lo * hi) : hi * 1e-12;
            (norm(y_at(mid)) > r ? lo : hi) = mid;
            if (hi - lo <= 1e-15 * hi) {
                break;
            }
        }
        y = y_at(hi);
    }
    // Where g has nothing along the least curvature's direction, the sphere
    // is reached along it.
    const double rest = r * r - std::pow(norm(y), 2);
    if (rest > 0 && m > 0) {
        y[0] += (y[0] > 0 ? 1 : -1) * std::sqrt(rest);
    }
    std::vector<double> mu(n, 0.0);
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t j = 0; j < m; ++j) {
            mu[moving[a]] += eigen.vectors[a][j] * y[j];
        }
    }
    // The book's own V(L z) and its gradient L^T dV/dx, from each
    // underlying's value and slope.
    std::vector<BookTerms> books;
    for (const Book &one : book.books) {
        books.push_back(book_terms(one));
    }
    const auto value_and_gradient = [&](const std::vector<double> &z, std::vector<double> &grad) {
        double value = 0;
        grad.assign(n, 0.0);
        for (std::size_t u = 0; u < n; ++u) {
            double x = 0;
            for (std::size_t j = 0; j < n; ++j) {
                x += L[u][j] * z[j];
            }
            // In long double, whose functions are the same code on 32- and
            // 64-bit x86: the same shifts, and so the same weights, there.
            const ValueAndSlope V = book_value_and_slope(books[u], x);
            value += static_cast<double>(V.V);
            for (std::size_t j = 0; j < n; ++j) {
                grad[j] += L[u][j] * static_cast<double>(V.dV);
            }
        }
        return value;
    };
    // From a start, the least point of the sphere near it.
    const auto descend = [&](std::vector<double> z) {
        std::vector<double> grad;
        for (int step = 0; step < 100; ++step) {
            value_and_gradient(z, grad);
            const double size = norm(grad);
            if (!(size > 0)) {
                break;
            }
            for (std::size_t i = 0; i < n; ++i) {
                z[i] = -r * grad[i] / size;
            }
        }
        return z;
    };
    std::vector<double> other(n);
    for (std::size_t i = 0; i < n; ++i) {
        other[i] = -mu[i];
    }
    mu = descend(mu);
    other = descend(other);
    std::vector<double> grad;
    std::vector<double> apart(n);
    for (std::size_t i = 0; i < n; ++i) {
        apart[i] = other[i] - mu[i];
    }
    const double first = value_and_gradient(mu, grad);
    const double second = value_and_gradient(other, grad);
    // A shift where the book is worth no less than at the centre points away
    // from the tail (a tail about the centre, as a convex book's on two
    // underlyings correlated -1, whose sphere's least point lies beyond it):
    // its draws would only spread the weights. With none, the draws are
    // monte_carlo's.
    const double centre = value_and_gradient(std::vector<double>(n, 0.0), grad);
    std::vector<std::vector<double>> shifts;
    if (norm(apart) > r / 2 && std::min(first, second) < 0
        && std::max(first, second) <= std::min(first, second) / 4) {
        shifts = first <= second ? std::vector<std::vector<double>>{mu, other}
                                 : std::vector<std::vector<double>>{other, mu};
        if (std::max(first, second) >= centre) {
            shifts.pop_back();
        }
    } else {
        shifts = {first <= second ? mu : other};
        // The far side's loss may lie beyond the sphere (a written call
        // past its strike beside a put spread's capped loss, whose atom
        // holds the quantile): along the far point's ray, the first draw
        // out to 8 deviations, in 128 steps, where the book loses more
        // than at the shift is a shift as well, so that the scenarios
        // reach what carries the TCE there.
        const std::vector<double> &far = first <= second ? other : mu;
        const double size = norm(far);
        std::vector<double> z(n);
        for (int step = 0; norm(apart) > r / 2 && size > 0 && step <= 128; ++step) {
            const double t = r + (8 - r) * step / 128;
            if (!(t > r)) {
                continue;
            }
            for (std::size_t i = 0; i < n; ++i) {
                z[i] = far[i] * (t / size);
            }
            if (value_and_gradient(z, grad) < std::min(first, second)) {
                shifts.push_back(z);
                break;
            }
        }
    }
    if (std::min(first, second) >= centre) {
        shifts.clear();
    }
    return shifts;
}

double replicate_kept_weight(std::int64_t n, double p)
{
    const double share = p * static_cast<double>(n);
    return 2 * share + 10 * std::sqrt(share) + 10;
}

namespace {

// replicate_estimates over `count` sorted scenarios given by value(i) and
// weight(i) of `scenarios` in all, the folded ones beside them.
template <typename Value, typename Weight>
std::pair<double, double> estimates_of(std::int64_t scenarios, const FoldedTail &folded,
                                       std::size_t count, const Value &value, const Weight &weight,
                                       double p)
{
    const double target = p * static_cast<double>(scenarios);
    double below = folded.weight; // the weight below the quantile's scenario
    std::size_t k = 0;
    for (; k < count; ++k) {
        if (below + weight(k) >= target) {
            break;
        }
        below += weight(k);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (k >= count) {
        return {nan, nan};
    }
    const double q = value(k);
    // The folded scenarios' sum of w (q - V) = w (q - floor) + w (floor - V).
    double shortfall = folded.weight > 0 ? (q - folded.floor) * folded.weight
                                               + std::ldexp(folded.shortfall, folded.scale)
                                         : 0.0;
    for (std::size_t i = 0; i < k && value(i) < q; ++i) {
        shortfall += weight(i) * (q - value(i));
    }
    return {q, -q + shortfall / target};
}

} // namespace

std::pair<double, double> replicate_estimates(const ReplicateTail &tail, double p)
{
    return estimates_of(
        tail.scenarios, tail.folded, tail.values.size(),
        [&](std::size_t i) { return tail.values[i]; },
        [&](std::size_t i) { return tail.weights.empty() ? 1.0 : tail.weights[i]; }, p);
}

TailFigures replicated_figures(const std::vector<ReplicateTail> &tails, double p)
{
    TailFigures figures;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    for (const ReplicateTail &tail : tails) {
        least = std::min(least, tail.scenarios);
    }
    if (tails.size() < 2 || p * static_cast<double>(least) < 10) {
        figures.note =
            "too few scenarios for an interval: each replicate's tail holds "
            + std::to_string(static_cast<long long>(std::ceil(p * static_cast<double>(least))))
            + " of its " + std::to_string(least) + " (at least 10 needed); more paths may serve";
        return figures;
    }
    // All the scenarios together, in order of value, then of weight; the
    // folded ones as sums about the least floor of those that fold, in
    // replicate order.
    std::vector<std::pair<double, double>> all;
    std::size_t kept = 0;
    for (const ReplicateTail &tail : tails) {
        kept += tail.values.size();
    }
    all.reserve(kept);
    ReplicateTail pooled;
    double floor = std::numeric_limits<double>::infinity();
    for (const ReplicateTail &tail : tails) {
        if (tail.folded.weight > 0) {
            floor = std::min(floor, tail.folded.floor);
        }
    }
    pooled.folded.floor = std::isfinite(floor) ? floor : -floor;
    pooled.folded.scale = tails.front().folded.scale;
    for (const ReplicateTail &tail : tails) {
        const FoldedTail &f = tail.folded;
        if (f.weight > 0) {
            // About the pooled floor: d_i + (f.floor - floor) 2^-scale.
            const double a = std::ldexp(f.floor - floor, -f.scale);
            pooled.folded.weight += f.weight;
            pooled.folded.shortfall += f.shortfall + a * f.weight;
            pooled.folded.weight_squares += f.weight_squares;
            pooled.folded.cross += f.cross + a * f.weight_squares;
            pooled.folded.shortfall_squares +=
                f.shortfall_squares + 2 * a * f.cross + a * a * f.weight_squares;
        }
        pooled.scenarios += tail.scenarios;
        for (std::size_t i = 0; i < tail.values.size(); ++i) {
            all.emplace_back(tail.values[i], tail.weights.empty() ? 1.0 : tail.weights[i]);
        }
    }
    std::sort(all.begin(), all.end());
    const auto [quantile, tce] = estimates_of(
        pooled.scenarios, pooled.folded, all.size(), [&](std::size_t i) { return all[i].first; },
        [&](std::size_t i) { return all[i].second; }, p);
    // Each replicate must hold all of its scenarios below the pooled
    // quantile: it kept them all, or its last kept value is at it or above.
    // Those it left at the quantile itself (an atom there) enter neither the
    // TCE nor the quantile: had they been needed to reach the weight p N,
    // the pooled quantile would lie above that last value.
    for (const ReplicateTail &tail : tails) {
        const bool whole = static_cast<std::int64_t>(tail.values.size()) == tail.scenarios;
        const bool folded = tail.folded.weight > 0 || std::isfinite(tail.folded.floor);
        const bool holds =
            whole
            || (folded ? tail.folded.floor <= quantile && tail.folded.complete >= quantile
                       : !tail.values.empty() && tail.values.back() >= quantile);
        if (!std::isfinite(quantile) || !holds) {
            figures.note = "no figure: a replicate's kept tail falls short of the pooled quantile";
            return figures;
        }
    }
    const auto R = static_cast<double>(tails.size());
    std::vector<double> qs;
    std::vector<double> ts;
    for (const ReplicateTail &tail : tails) {
        const auto [q, t] = replicate_estimates(tail, p);
        qs.push_back(q);
        ts.push_back(t);
    }
    // sqrt(sum (x_r - centre)^2 / (R - 1) / R), the deviations in units of
    // the power of two at the largest: exact, and no square overflows where
    // the figures are of the order of 1e160.
    const auto standard_error = [&](const std::vector<double> &x, double centre) {
        double largest = 0;
        for (const double v : x) {
            largest = std::max(largest, std::fabs(v - centre));
        }
        int e = 0;
        std::frexp(largest, &e);
        double squares = 0;
        for (const double v : x) {
            const double d = std::ldexp(v - centre, -e);
            squares += d * d;
        }
        return std::ldexp(std::sqrt(squares / (R - 1) / R), e);
    };
    const double se_q = standard_error(qs, quantile);
    double se_t = standard_error(ts, tce);
    const double t = replicated_t();
    // Importance sampling's replicates are independent draws of one law, so
    // the pooled sample itself estimates the TCE's error, as monte_carlo's
    // does: sqrt(Var(w (q - V)^+) / (p^2 N)) over all N scenarios (the
    // quantile's own error enters the TCE only at second order, and the
    // scenarios above q add nothing but their count). Sixteen replicates'
    // spread has some 18 % error of its own; t widens for that if the
    // replicates' figures are normal, but where their spread happens to
    // fall low the interval misses; and on some books (the README's written
    // options) the replicates' spread runs a quarter below the TCE's own
    // spread over seeds. The pooled error is a floor under the replicates',
    // never a narrowing: a standard error, it is not scaled by 1.96 / t,
    // which would put it 8 % below the spread it estimates (the written
    // options at 99.9 %, 200,000 scenarios: the pooled error's root mean
    // square 1.03 times the TCE's deviation over 300 seeds), and the
    // interval of t such errors is then some 9 % wider than 1.96 of them
    // would need. The shortfalls
    // are summed in units of 2^e, as monte_carlo's, exact and in pooled
    // order. (quasi_monte_carlo's points are not independent draws: the
    // pooled spread would overstate its error many times.)
    if (!tails.front().weights.empty()) {
        int e = 0;
        std::frexp(quantile - all.front().first, &e);
        double sum = 0;
        double sum_squares = 0;
        const FoldedTail &f = pooled.folded;
        if (f.weight > 0) {
            // (w (q - V))^2 2^-2e with q - V = (q - floor) + d 2^scale, in
            // the folded sums' unit.
            e = f.scale;
            const double a = std::ldexp(quantile - f.floor, -e);
            sum = a * f.weight + f.shortfall;
            sum_squares = a * a * f.weight_squares + 2 * a * f.cross + f.shortfall_squares;
        }
        for (std::size_t i = 0; i < all.size() && all[i].first < quantile; ++i) {
            const double s = all[i].second * std::ldexp(quantile - all[i].first, -e);
            sum += s;
            sum_squares += s * s;
        }
        const auto N = static_cast<double>(pooled.scenarios);
        const double mean = sum / N;
        const double variance = (sum_squares / N - mean * mean) * N / (N - 1);
        const double pooled_error = std::ldexp(std::sqrt(std::max(variance, 0.0) / N), e) / p;
        se_t = std::max(se_t, pooled_error);
    }
    figures.quantile = quantile;
    figures.quantile_low = below_rounding(quantile - t * se_q);
    figures.quantile_high = above_rounding(quantile + t * se_q);
    figures.tce = tce;
    figures.error = se_t;
    return figures;
}

double replicated_t()
{
    return boost::math::quantile(boost::math::students_t_distribution<double>(replicates - 1),
                                 0.975);
}

std::vector<double> tails_as_numbers(const std::vector<ReplicateTail> &tails)
{
    std::vector<double> numbers;
    for (const ReplicateTail &tail : tails) {
        numbers.push_back(static_cast<double>(tail.scenarios));
        numbers.push_back(static_cast<double>(tail.values.size()));
        numbers.push_back(static_cast<double>(tail.weights.size()));
        const FoldedTail &f = tail.folded;
        numbers.insert(numbers.end(),
                       {f.floor, f.complete, static_cast<double>(f.scale), f.weight, f.shortfall,
                        f.weight_squares, f.cross, f.shortfall_squares});
        numbers.insert(numbers.end(), tail.values.begin(), tail.values.end());
        numbers.insert(numbers.end(), tail.weights.begin(), tail.weights.end());
    }
    return numbers;
}

std::vector<ReplicateTail> tails_from_numbers(const std::vector<double> &numbers)
{
    std::vector<ReplicateTail> tails;
    for (std::size_t i = 0; i + 11 <= numbers.size();) {
        ReplicateTail tail;
        tail.scenarios = static_cast<std::int64_t>(numbers[i]);
        const auto m = static_cast<std::size_t>(numbers[i + 1]);
        const auto w = static_cast<std::size_t>(numbers[i + 2]);
        i += 3;
        FoldedTail &f = tail.folded;
        f.floor = numbers[i];
        f.complete = numbers[i + 1];
        f.scale = static_cast<int>(numbers[i + 2]);
        f.weight = numbers[i + 3];
        f.shortfall = numbers[i + 4];
        f.weight_squares = numbers[i + 5];
        f.cross = numbers[i + 6];
        f.shortfall_squares = numbers[i + 7];
        i += 8;
        tail.values.assign(numbers.begin() + static_cast<std::ptrdiff_t>(i),
                           numbers.begin() + static_cast<std::ptrdiff_t>(i + m));
        i += m;
        tail.weights.assign(numbers.begin() + static_cast<std::ptrdiff_t>(i),
                            numbers.begin() + static_cast<std::ptrdiff_t>(i + w));
        i += w;
        tails.push_back(std::move(tail));
    }
    return tails;
}

} // namespace risk
