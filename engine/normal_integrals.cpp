#include "normal_integrals.hpp"

#include "option_model.hpp"

#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/owens_t.hpp>

#include <cmath>
#include <limits>

namespace risk {

namespace {

// The bivariate normal through Owen's T, in double -------------------------
//
// Owen's identity gives Phi_2(z, k; rho) = P(z) + P(k) + [z > 0 and k > 0],
// with one piece for each argument x,
//   P(x) = Phi(x) / 2 - T(x, n / x) - [x > 0] / 2,
// n being n_z = a + b z for x = z and n_k = z sqrt(1 + b^2) + b k for x = k
// (written from a and b, so that rho's rounding does not enter). Where the
// result is a small tail probability the pieces are small too, but evaluated
// as written they are differences of terms near 1/2 or near Phi(x) / 2: the
// loss was 5.8e-12 of the TCE in double, which is why an earlier version kept
// the k piece in long double (three times slower). Here each piece is written
// as a sum of tail terms only: for |n| <= |x| as above with Phi(x) - 1 taken
// as -Q(x); for |n| > |x| through Owen's
//   T(x, a) + T(a x, 1/a) = (Phi(x) + Phi(a x)) / 2 - Phi(x) Phi(a x),  a > 0,
// which moves T to the argument n = a x with |1/a| < 1. So T is evaluated
// only for |a| <= 1, where Boost's series for it keep their relative accuracy,
// and every term is of the order of the piece. Against the same identity in
// long double, over 300,000 random (z, a, b) with -4 < z < 0: at most 5.4e-14
// of Phi(z).

using Policy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

// Each function below for R = double, and for R = long double where a
// difference of two of them must keep its digits.
template <typename R> R Phi_lower(R x)
{
    return std::erfc(-x / std::sqrt(R(2))) / 2;
}

template <typename R> R Phi_tail(R x) // Q(x) = 1 - Phi(x)
{
    return std::erfc(x / std::sqrt(R(2))) / 2;
}

// T(x, n / x) for |n| <= |x|.
template <typename R> R owens_t_over(R x, R n)
{
    return boost::math::owens_t(x, n / x, Policy());
}

// P(x) for x < 0; the sizes of its terms are added to `size`, where given.
template <typename R> R lower_piece(R x, R n, R *size)
{
    if (std::fabs(n) <= std::fabs(x)) {
        const R first = Phi_lower(x) / 2;
        const R T = owens_t_over(x, n);
        if (size != nullptr) {
            *size += std::fabs(first) + std::fabs(T);
        }
        return first - T;
    }
    if (n < 0) { // n / x > 1
        const R first = Phi_lower(n) * (Phi_lower(x) - R(0.5));
        const R T = owens_t_over(n, x);
        if (size != nullptr) {
            *size += std::fabs(first) + std::fabs(T);
        }
        return first + T;
    }
    const R first = Phi_lower(x) * Phi_lower(n);
    const R second = Phi_tail(n) / 2;
    const R T = owens_t_over(n, -x);
    if (size != nullptr) {
        *size += std::fabs(first) + std::fabs(second) + std::fabs(T);
    }
    return first + second - T;
}

// P(x) for x > 0.
template <typename R> R upper_piece(R x, R n, R *size)
{
    if (std::fabs(n) <= std::fabs(x)) {
        const R first = -Phi_tail(x) / 2;
        const R T = owens_t_over(x, n);
        if (size != nullptr) {
            *size += std::fabs(first) + std::fabs(T);
        }
        return first - T;
    }
    if (n > 0) { // n / x > 1
        const R Q_x = Phi_tail(x);
        const R Q_n = Phi_tail(n);
        const R T = owens_t_over(n, x);
        if (size != nullptr) {
            *size += Q_x + Q_n / 2 + Q_x * Q_n + std::fabs(T);
        }
        return -Q_x - Q_n / 2 + Q_x * Q_n + T;
    }
    const R first = Phi_lower(n) * (R(0.5) - Phi_tail(x));
    const R T = owens_t_over(n, -x);
    if (size != nullptr) {
        *size += std::fabs(first) + std::fabs(T);
    }
    return first - T;
}

// F(z, a, b) = int_{-inf}^{z} Phi(a + b y) phi(y) dy = P(Y <= z, W <= a + b Y)
// for independent standard normals Y, W: the bivariate normal Phi_2(z, k; rho)
// with k = a / sqrt(1 + b^2) and rho = -b / sqrt(1 + b^2). `size` is set to
// the sum of the sizes of the terms it is formed from: its rounding is a few
// ulp of R of that.
template <typename R> R tail_integral(R z, R a, R b, R *size = nullptr)
{
    const R root = std::sqrt(1 + b * b);
    const R k = a / root;
    const R n_z = a + b * z;
    const R n_k = z * root + b * k;
    if (size != nullptr) {
        *size = 0;
    }
    if (z == 0 || k == 0 || n_z == 0 || n_k == 0) {
        // Owen's identity as it stands, with T(0, +-inf) = +-1/4 and
        // Phi_2(0, 0; rho) = 1/4 + asin(rho) / (2 pi) = 1/4 - atan(b) / (2 pi).
        if (z == 0 && k == 0) {
            if (size != nullptr) {
                *size = R(0.5);
            }
            return R(0.25) - std::atan(b) / (2 * boost::math::constants::pi<R>());
        }
        const auto T = [](R x, R n) {
            return x == 0 ? (n > 0 ? R(0.25) : (n < 0 ? R(-0.25) : R(0))) : owens_t_over(x, n);
        };
        const R beta = (z * k < 0 || (z * k == 0 && z + k < 0)) ? R(0.5) : R(0);
        const R T_z = T(z, n_z);
        const R T_k = T(k, n_k);
        const R half = (Phi_lower(z) + Phi_lower(k)) / 2;
        if (size != nullptr) {
            *size = half + std::fabs(T_z) + std::fabs(T_k) + beta;
        }
        return half - T_z - T_k - beta;
    }
    const auto piece = [size](R x, R n) {
        return x < 0 ? lower_piece(x, n, size) : upper_piece(x, n, size);
    };
    const R P_z = piece(z, n_z);
    const R P_k = piece(k, n_k);
    const R one = z > 0 && k > 0 ? R(1) : R(0);
    if (size != nullptr) {
        *size += one;
    }
    return P_z + P_k + one;
}

} // namespace

long double Phi_upper(long double x)
{
    return Phi(-x);
}

long double phi(long double x)
{
    return boost::math::pdf(boost::math::normal_distribution<long double>(), x);
}

// Phi(hi) - Phi(lo) for lo <= hi, lo may be -inf: through the upper tail
// when both are positive, so that the difference is not taken near one.
long double normal_mass(long double lo, long double hi)
{
    if (std::isinf(lo)) {
        return Phi(hi);
    }
    return lo > 0 ? Phi_upper(lo) - Phi_upper(hi) : Phi(hi) - Phi(lo);
}

double normal_cdf_tail_integral(double z, double a, double b)
{
    return tail_integral(z, a, b);
}

double normal_cdf_tail_integral(double z, double a, double b, double *size)
{
    return tail_integral(z, a, b, size);
}

long double normal_cdf_tail_integral_long(long double z, long double a, long double b)
{
    return tail_integral(z, a, b);
}

long double tail_point(double p)
{
    // A scan asks for the same p at every point: the last one is kept, one
    // per thread.
    thread_local double last_p = std::numeric_limits<double>::quiet_NaN();
    thread_local long double last_z = 0;
    if (p != last_p) {
        last_z = boost::math::quantile(boost::math::normal_distribution<long double>(),
                                       static_cast<long double>(p));
        last_p = p;
    }
    return last_z;
}

long double normal_cdf_interval_integral(long double lo, long double hi, long double a,
                                         long double b, long double allowance,
                                         long double *rounding)
{
    if (!(lo < hi)) {
        return 0;
    }
    // Between two finite ends the integral can be far smaller than either
    // end's F (an interval about the centre): their difference is taken in
    // double where 4 ulp of the sizes of both F's terms is within the
    // allowance, else in long double; with one end infinite, the one F in
    // double where its rounding is within the allowance.
    if (std::isfinite(lo) && std::isfinite(hi)) {
        // y -> -y takes an interval on the positive side to the negative one.
        const bool mirrored = lo > 0;
        const long double upper = mirrored ? -lo : hi;
        const long double lower = mirrored ? -hi : lo;
        const long double slope = mirrored ? -b : b;
        if (allowance > 0) {
            double upper_size = 0;
            double lower_size = 0;
            const double fast = tail_integral(static_cast<double>(upper), static_cast<double>(a),
                                              static_cast<double>(slope), &upper_size)
                                - tail_integral(static_cast<double>(lower), static_cast<double>(a),
                                                static_cast<double>(slope), &lower_size);
            const long double bound =
                4 * std::numeric_limits<double>::epsilon() * (upper_size + lower_size);
            if (bound <= allowance) {
                if (rounding != nullptr) {
                    *rounding += bound;
                }
                return static_cast<long double>(fast);
            }
        }
        return tail_integral(upper, a, slope) - tail_integral(lower, a, slope);
    }
    // In double where 4 ulp of the size of its terms is within the
    // allowance; else in long double.
    const auto F = [allowance, rounding](long double z, long double a_, long double b_) {
        if (allowance > 0) {
            double size = 0;
            const double fast = tail_integral(static_cast<double>(z), static_cast<double>(a_),
                                              static_cast<double>(b_), &size);
            const long double bound = 4 * std::numeric_limits<double>::epsilon() * size;
            if (bound <= allowance) {
                if (rounding != nullptr) {
                    *rounding += bound;
                }
                return static_cast<long double>(fast);
            }
        }
        return tail_integral(z, a_, b_);
    };
    if (std::isinf(lo) && std::isinf(hi)) {
        // Over the whole line, P(W <= a + b Y) = Phi(a / sqrt(1 + b^2)).
        return Phi(a / std::sqrt(1 + b * b));
    }
    if (std::isinf(hi)) {
        return lo > 0 ? F(-lo, a, -b) : Phi(a / std::sqrt(1 + b * b)) - F(lo, a, b);
    }
    return F(hi, a, b);
}

} // namespace risk
