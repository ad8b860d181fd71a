// The engine's own double exp, expm1, erfc, log and sincospi: plain IEEE
// double additions, multiplications, divisions and square roots, rounded to
// nearest, no fused multiply-add, no long double, no tables, no branches on
// the argument (each edge a select), so that every target gives the same
// bits and a compiler can take several arguments at once in vector
// registers. Inline, so that a loop over a block of arguments sees the whole
// computation.
//
// exp(x), expm1(x). Reduction: n = nearest integer to x / ln 2 (by adding
// and taking away 1.5 * 2^52), r = (x - n ln2_hi) - n ln2_lo with ln2_hi of
// 32 bits, so that n ln2_hi and x - n ln2_hi are exact for |n| <= 2^11 and
// |r| <= ln 2 / 2 + 2^-40. On it, e^r - 1 = r + r^2 P(r), P the Taylor
// polynomial of degree 11 (1/2!, ..., 1/13!), by Horner: the series' tail
// r^14 e^|r| / 14! is below 2^-57 |r|. Then exp(x) = (1 + p) 2^n, the power
// of two as two factors 2^(n - n / 2) 2^(n / 2), which round once at most
// (into a subnormal result); expm1(x) = 2^n p + (2^n - 1), where 2^n - 1 is
// exact for |n| <= 53 (for n > 56 the exp formula, the -1 then below half an
// ulp). Domain: every double. exp is +inf above 709.782712893384, 0 below
// -745.1332191019412; expm1 is -1 below -37.5 and +inf where exp is. NaN
// gives NaN. Accuracy, against 50-digit values over 2^20 arguments spread
// on the whole domain (double_math_test.cpp): exp within 1 ulp, expm1 within
// 2 ulp (the most where n = +-1, x near +-ln 2 / 2, where 2p carries p's
// error into a result of p's size), subnormal results within 1 ulp of
// 2^-1074.
//
// erfc(x). For x >= 0, erfc(x) = exp(-x^2) g(t) / (1 + 2x), with g(t) =
// (1 + 2x) exp(x^2) erfc(x) a smooth function of t = (x - K) / (x + K),
// K = 3.75, which maps [0, inf) onto [-1, 1) (the expansion of this kind is
// Schonfelder's, Math. Comp. 32 (1978) 1232-1240): g is summed from its
// Chebyshev series, 24 terms by Clenshaw's recurrence, their coefficients
// generated in 50 digits by engine/tests/make_erfc_coefficients.cpp (those
// dropped add to 2^-54.2 of g, a fifth of g's ulp: the fewest terms that
// keep the bounds below, one fewer gives 4.4 ulp for x >= 1). x^2 is split exactly into hi + lo
// (Veltkamp's split and Dekker's product), exp(-x^2) = exp(-hi) (1 - lo).
// For x < 0, erfc(x) = 2 - erfc(-x). Domain: every double; 2 below -6, 0
// above 27.3, NaN for NaN. Accuracy, as above over 2^20 arguments in
// [-6, 27.3]: within 8 ulp where erfc(x) >= 2^-1022 (7.7 the most seen, near
// x = 0, where the Chebyshev sum's terms, alternating, add to some 1.4 against
// g = 1, and the rounding of 1 + 2x above 1 is an ulp of erfc just below it;
// 4 ulp for x >= 1, 3.9 the most seen), subnormal results within 2 ulp of
// 2^-1074.
//
// log(x). x = 2^k m with m in [sqrt(2) / 2, sqrt(2)), k and m read from
// x's bits (a subnormal x first scaled by 2^54, exactly), f = m - 1 (exact),
// s = f / (2 + f), so that log m = 2 atanh s = 2s + s R(s^2), R(z) = sum
// 2 z^j / (2j + 1), j = 1 ... 10, by Horner (|s| <= 0.1716, the first term
// left out below 1e-18 of log m); 2s written f - f^2 / 2 + s f^2 / 2, so
// that f itself enters unrounded:
//   log x = k ln2_hi - (((f^2 / 2 - (s (f^2 / 2 + R) + k ln2_lo)) - f),
// k ln2_hi exact (the ln2_hi of exp). Domain: every double; log 0 = -inf,
// log of a negative number NaN, log(+inf) = +inf, NaN gives NaN. Accuracy,
// against 50-digit values over 2^20 arguments spread over (0, 1] and over
// every positive double (double_math_test.cpp): within 1 ulp.
//
// sqrt(x). A first 1 / sqrt(x) from x's bits (its exponent halved and
// negated, by a constant less half the bits: within 3.5 %), four steps of
// Newton's r' = r (3/2 - (x / 2) r^2) (to some 1e-16), y = x r, and one
// correction y + (x - y^2) r / 2 with y^2 exact (Dekker's product): no call
// of the C library's sqrt, which may set errno and so stays a call behind a
// branch (in a link-time optimised build wherever one unit keeps errno),
// and a loop over lanes with it no vector loop. x is scaled into [2^-900, 2^1000] by 2^600 or
// 2^-600 first, so that y^2 and its error stay normal doubles. Domain: every double; sqrt(+-0) =
// +-0, sqrt(+inf) = +inf, NaN below 0 and for NaN. Accuracy, against 50-digit values over 2^20
// arguments over every positive double (double_math_test.cpp): within 0.5 ulp and a hair (the
// correctly rounded value but where x lies within some 1e-16 ulp of half way).
//
// normal_quantile(p), the standard normal's inverse distribution function:
// Wichura's PPND16 (Applied Statistics 37 (1988) 477-484, algorithm AS 241),
// three rational functions of degree 7 over 7: in q^2 for |q| = |p - 1/2|
// <= 0.425, and in r = sqrt(-log min(p, 1 - p)) (the engine's log and sqrt)
// for r <= 5 and beyond. The three are each evaluated and their numerator
// and denominator chosen by selects, then one division. Domain: every
// double; -inf at 0, +inf at 1, NaN outside [0, 1] and for NaN. Accuracy,
// against 50-digit values over 5 2^15 arguments in (0, 1), its centre and its
// tails down to 2^-1074 (double_math_test.cpp): within 8 ulp (7.0 the most
// seen, in the far tail; 5.6 in the centre, where q A(t) / B(t) rounds
// coefficients of up to 7e4 in Horner's steps; the published 1e-16 is that
// of the rational functions in exact arithmetic).
//
// sincospi(a) = (sin(pi a), cos(pi a)). a reduced to a - 2 round(a / 2) in
// [-1, 1] (exact; 0 for |a| >= 2^53, where a is an even integer), then
// a = n / 2 + r with n the nearest integer to 2a and |r| <= 1/4 (exact), and
// on r the Taylor polynomials of sin(pi r) and cos(pi r) in r, to r^17 and
// r^18 (the first terms left out below 1e-19 of the value), their
// coefficients generated in 50 digits by
// engine/tests/make_sincospi_coefficients.cpp: sin(pi r) = hi + (lo +
// (pi_lo r + r (r^2 S(r^2)))), pi = pi_hi + pi_lo to 106 bits and pi_hi r =
// hi + lo exactly (Dekker's product), and cos(pi r) = 1 + r^2 C(r^2); the
// quadrant n mod 4 swaps them and sets their signs.
// Domain: every double; +-inf and NaN give NaN. Accuracy, as above over
// 2^20 arguments in [-1, 1] and beyond: each within 1.5 ulp (the most
// where cos(pi r) of some 0.75, 1 + r^2 C with r^2 C of some -0.25, is the
// result; within 1 ulp near the zeros at the integers and half integers,
// which are exact).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

// Inlined wherever called, into a caller built for a wider instruction set
// too, whose loops then take the whole computation.
#if defined(__GNUC__)
#define RISK_INLINE inline __attribute__((always_inline))
#else
#define RISK_INLINE inline
#endif

namespace risk {
namespace double_math {

namespace detail {

RISK_INLINE std::uint64_t bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

RISK_INLINE double from_bits(std::uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

constexpr double shifter = 0x1.8p52; // x + shifter - shifter: x rounded to an integer
constexpr double inverse_ln2 = 0x1.71547652b82fep0;
constexpr double ln2_hi = 0x1.62e42feep-1;
constexpr double ln2_lo = 0x1.a39ef35793c76p-33;

// 2^m for an integer m in [-1022, 1023] held in a double: its exponent field
// m + 1023, read from the low bits of m + 1023 + shifter.
RISK_INLINE double power_of_two(double m)
{
    return from_bits(bits(m + (1023 + shifter)) << 52);
}

// e^r - 1 for |r| <= ln 2 / 2 + 2^-40.
RISK_INLINE double expm1_reduced(double r)
{
    double P = 0x1.6124613a86d09p-33;  // 1/13!
    P = P * r + 0x1.1eed8eff8d898p-29; // 1/12!
    P = P * r + 0x1.ae64567f544e4p-26; // 1/11!
    P = P * r + 0x1.27e4fb7789f5cp-22; // 1/10!
    P = P * r + 0x1.71de3a556c734p-19; // 1/9!
    P = P * r + 0x1.a01a01a01a01ap-16; // 1/8!
    P = P * r + 0x1.a01a01a01a01ap-13; // 1/7!
    P = P * r + 0x1.6c16c16c16c17p-10; // 1/6!
    P = P * r + 0x1.1111111111111p-7;  // 1/5!
    P = P * r + 0x1.5555555555555p-5;  // 1/4!
    P = P * r + 0x1.5555555555555p-3;  // 1/3!
    P = P * r + 0.5;                   // 1/2!
    return r + (r * r) * P;
}

// n and r of the reduction, for x already within [-746, 710].
struct Reduced {
    double n, r;
};

RISK_INLINE Reduced reduce(double x)
{
    const double n = (x * inverse_ln2 + shifter) - shifter;
    return {n, (x - n * ln2_hi) - n * ln2_lo};
}

RISK_INLINE double clamp(double x, double low, double high)
{
    const double above = x < low ? low : x;
    return above > high ? high : above;
}

// e^x = (1 + p) 2^n from x's reduction and p = e^r - 1, the power applied
// as two factors 2^(n - h) 2^h, h about n / 2, so that neither overflows
// or underflows where the product does not.
RISK_INLINE double scaled(const Reduced &a, double p)
{
    const double half = (a.n * 0.5 + shifter) - shifter;
    return (1 + p) * power_of_two(a.n - half) * power_of_two(half);
}

} // namespace detail

RISK_INLINE double exp(double x)
{
    using namespace detail;
    const Reduced a = reduce(clamp(x, -746, 710));
    const double y = scaled(a, expm1_reduced(a.r));
    return x != x ? x : y;
}

RISK_INLINE double expm1(double x)
{
    using namespace detail;
    const Reduced a = reduce(clamp(x, -40, 710));
    const double p = expm1_reduced(a.r);
    const double large = scaled(a, p);
    const double s = power_of_two(a.n < 60 ? a.n : 60);
    const double y = a.n > 56 ? large : s * p + (s - 1);
    return x != x || x == 0 ? x : y; // x itself for NaN and for -0
}

// erfc at n arguments at once, y[l] = erfc(x[l]): each step a loop over the
// arguments, which a compiler takes in vector registers, the arithmetic of
// each argument that of erfc(x) below.
template <std::size_t n> RISK_INLINE void erfc_lanes(const double *x, double *y)
{
    using namespace detail;
    static constexpr double c[] = {
#include "erfc_coefficients.inc"
    };
    constexpr int terms = sizeof c / sizeof c[0];
    double z[n];
    double t[n];
    double b1[n];
    double b2[n];
    for (std::size_t l = 0; l < n; ++l) {
        const double a = x[l] < 0 ? -x[l] : x[l];
        z[l] = a < 28 ? a : 28; // beyond, erfc is 0 and the square would overflow
        t[l] = (z[l] - 3.75) / (z[l] + 3.75);
        b1[l] = 0;
        b2[l] = 0;
    }
    // Clenshaw: b_k = 2t b_{k+1} - b_{k+2} + c_k, g = t b_1 - b_2 + c_0 / 2.
    for (int k = terms - 1; k > 0; --k) {
        for (std::size_t l = 0; l < n; ++l) {
            const double b0 = ((t[l] + t[l]) * b1[l] - b2[l]) + c[k];
            b2[l] = b1[l];
            b1[l] = b0;
        }
    }
    for (std::size_t l = 0; l < n; ++l) {
        const double g = (t[l] * b1[l] - b2[l]) + c[0];
        // z^2 = hi + lo exactly: z = zh + zl with zh of 26 bits.
        const double split = 0x1.0000002p27 * z[l];
        const double zh = split - (split - z[l]);
        const double zl = z[l] - zh;
        const double hi = z[l] * z[l];
        const double lo = ((zh * zh - hi) + 2 * zh * zl) + zl * zl;
        const double e = exp(-hi);
        // Below 2^-55, erfc(z) = 1 - 2z / sqrt(pi) + ... rounds to 1.
        const double positive = z[l] < 0x1p-55 ? 1 : (e - e * lo) * g / (1 + 2 * z[l]);
        const double v = x[l] < 0 ? 2 - positive : positive;
        y[l] = x[l] != x[l] ? x[l] : v;
    }
}

inline double erfc(double x)
{
    double y;
    erfc_lanes<1>(&x, &y);
    return y;
}

RISK_INLINE double log(double x)
{
    using namespace detail;
    const bool subnormal = x < 0x1p-1022;
    const double normal = subnormal ? x * 0x1p54 : x;
    // The exponent field raised by 1 where the significand is at least
    // sqrt(2) (0x3ff6a09e... its leading bits), so that m lies in
    // [sqrt(2) / 2, sqrt(2)).
    const std::uint64_t b = bits(normal) + (0x3ff0000000000000u - 0x3fe6a09e00000000u);
    // k as a double: 2^52 + the exponent field, less 2^52 + 1023.
    const double field = from_bits((b >> 52) | 0x4330000000000000u) - (0x1p52 + 1023);
    const double k = subnormal ? field - 54 : field;
    const double m = from_bits((b & 0x000fffffffffffffu) + 0x3fe6a09e00000000u);
    const double f = m - 1;
    const double s = f / (2 + f);
    const double z = s * s;
    double R = 2.0 / 21;
    R = R * z + 2.0 / 19;
    R = R * z + 2.0 / 17;
    R = R * z + 2.0 / 15;
    R = R * z + 2.0 / 13;
    R = R * z + 2.0 / 11;
    R = R * z + 2.0 / 9;
    R = R * z + 2.0 / 7;
    R = R * z + 2.0 / 5;
    R = R * z + 2.0 / 3;
    R = R * z;
    const double half_square = 0.5 * f * f;
    const double y = k * ln2_hi - ((half_square - (s * (half_square + R) + k * ln2_lo)) - f);
    const double inf = std::numeric_limits<double>::infinity();
    // x itself for +inf and NaN.
    const double edge = x == 0 ? -inf : x < 0 ? std::numeric_limits<double>::quiet_NaN() : x;
    return x > 0 ? (x < inf ? y : x) : edge;
}

RISK_INLINE double sqrt(double x)
{
    using namespace detail;
    // x within [2^-900, 2^1000], where y^2 and its rounding error are
    // normal doubles: scaled by an even power of two, exactly.
    const double scale = x < 0x1p-900 ? 0x1p600 : x > 0x1p1000 ? 0x1p-600 : 1;
    const double unscale = x < 0x1p-900 ? 0x1p-300 : x > 0x1p1000 ? 0x1p300 : 1;
    const double normal = x * scale;
    double r = from_bits(0x5fe6eb50c7b537a9u - (bits(normal) >> 1));
    const double half = 0.5 * normal;
    for (int step = 0; step < 4; ++step) {
        r = r * (1.5 - (half * r) * r);
    }
    const double y = normal * r;
    // y^2 = hi + lo exactly: y = yh + yl with yh of 26 bits.
    const double split = 0x1.0000002p27 * y;
    const double yh = split - (split - y);
    const double yl = y - yh;
    const double hi = y * y;
    const double lo = ((yh * yh - hi) + 2 * yh * yl) + yl * yl;
    const double corrected = y + ((normal - hi) - lo) * (0.5 * r);
    const double root = corrected * unscale;
    const double inf = std::numeric_limits<double>::infinity();
    // x itself for +-0, +inf and NaN, NaN below 0.
    const double edge = x < 0 ? std::numeric_limits<double>::quiet_NaN() : x;
    return x > 0 ? (x < inf ? root : x) : edge;
}

// log at n arguments at once, y[l] = log(x[l]).
template <std::size_t n> RISK_INLINE void log_lanes(const double *x, double *y)
{
    for (std::size_t l = 0; l < n; ++l) {
        y[l] = log(x[l]);
    }
}

RISK_INLINE double normal_quantile(double p)
{
    const double q = p - 0.5;
    // Centre: q (A(t) / B(t)), t = 0.180625 - q^2.
    const double t = 0.180625 - q * q;
    const double A =
        ((((((2509.0809287301226727 * t + 33430.575583588128105) * t + 67265.770927008700853) * t
            + 45921.953931549871457)
               * t
           + 13731.693765509461125)
              * t
          + 1971.5909503065514427)
             * t
         + 133.14166789178437745)
            * t
        + 3.387132872796366608;
    const double B =
        ((((((5226.495278852545925 * t + 28729.085735721942674) * t + 39307.89580009271061) * t
            + 21213.794301586595867)
               * t
           + 5394.1960214247511077)
              * t
          + 687.1870074920579083)
             * t
         + 42.313330701600911252)
            * t
        + 1;
    // Tails: r = sqrt(-log s), s the nearer end's probability (1 - p exact
    // where p > 1/2), clamped away from 0 so that the log stays finite.
    const double s = q < 0 ? p : 1 - p;
    const double r = sqrt(-log(s > 0x1p-1074 ? s : 0x1p-1074));
    const double u = r - 1.6;
    const double C =
        ((((((7.7454501427834140764e-4 * u + 0.0227238449892691845833) * u + 0.24178072517745061177)
                * u
            + 1.27045825245236838258)
               * u
           + 3.64784832476320460504)
              * u
          + 5.7694972214606914055)
             * u
         + 4.6303378461565452959)
            * u
        + 1.42343711074968357734;
    const double D = ((((((1.05075007164441684324e-9 * u + 5.475938084995344946e-4) * u
                          + 0.0151986665636164571966)
                             * u
                         + 0.14810397642748007459)
                            * u
                        + 0.68976733498510000455)
                           * u
                       + 1.6763848301838038494)
                          * u
                      + 2.05319162663775882187)
                         * u
                     + 1;
    const double v = r - 5;
    const double E = ((((((2.01033439929228813265e-7 * v + 2.71155556874348757815e-5) * v
                          + 0.0012426609473880784386)
                             * v
                         + 0.026532189526576123093)
                            * v
                        + 0.29656057182850489123)
                           * v
                       + 1.7848265399172913358)
                          * v
                      + 5.4637849111641143699)
                         * v
                     + 6.6579046435011037772;
    const double F = ((((((2.04426310338993978564e-15 * v + 1.4215117583164458887e-7) * v
                          + 1.8463183175100546818e-5)
                             * v
                         + 7.868691311456132591e-4)
                            * v
                        + 0.0148753612908506148525)
                           * v
                       + 0.13692988092273580531)
                          * v
                      + 0.59983220655588793769)
                         * v
                     + 1;
    const double magnitude = q < 0 ? -q : q;
    const bool centre = magnitude <= 0.425;
    const double top = centre ? q * A : r <= 5 ? C : E;
    const double bottom = centre ? B : r <= 5 ? D : F;
    const double ratio = top / bottom;
    const double tail = q < 0 ? -ratio : ratio;
    const double z = centre ? ratio : tail;
    const double inf = std::numeric_limits<double>::infinity();
    // The ends, and NaN outside [0, 1] (p itself for NaN).
    const double edge = p == 0   ? -inf
                        : p == 1 ? inf
                        : p == p ? std::numeric_limits<double>::quiet_NaN()
                                 : p;
    return p > 0 ? (p < 1 ? z : edge) : edge;
}

// normal_quantile at n arguments at once, z[l] = normal_quantile(p[l]).
template <std::size_t n> RISK_INLINE void normal_quantile_lanes(const double *p, double *z)
{
    for (std::size_t l = 0; l < n; ++l) {
        z[l] = normal_quantile(p[l]);
    }
}

struct SinCos {
    double sin, cos;
};

RISK_INLINE SinCos sincospi(double a)
{
    using namespace detail;
    static constexpr double S[] = {
#include "sinpi_coefficients.inc"
    };
    static constexpr double C[] = {
#include "cospi_coefficients.inc"
    };
    constexpr double pi_hi = 0x1.921fb54442d18p+1;
    constexpr double pi_lo = 0x1.1a62633145c07p-53;
    // a - 2 round(a / 2), exact: a multiple of a's ulp within 1 of a. The
    // rounding by adding and taking away 2^52 of a / 2's sign, which holds
    // for |a / 2| < 2^52; beyond, a is an even integer.
    const double magnitude = a < 0 ? -a : a;
    const double big = a < 0 ? -0x1p52 : 0x1p52;
    const double turns = (a * 0.5 + big) - big;
    const double reduced = magnitude < 0x1p53 ? a - 2 * turns : 0;
    const double n = (2 * reduced + shifter) - shifter; // -2, -1, 0, 1 or 2
    const double r = reduced - 0.5 * n;
    const double r2 = r * r;
    constexpr int sin_terms = sizeof S / sizeof S[0];
    constexpr int cos_terms = sizeof C / sizeof C[0];
    double P = S[sin_terms - 1];
    for (int k = sin_terms - 2; k >= 0; --k) {
        P = P * r2 + S[k];
    }
    double Q = C[cos_terms - 1];
    for (int k = cos_terms - 2; k >= 0; --k) {
        Q = Q * r2 + C[k];
    }
    // pi_hi r = hi + lo exactly: Veltkamp's split of r and of pi_hi into
    // halves of 26 bits, Dekker's product.
    const double split = 0x1.0000002p27 * r;
    const double r_hi = split - (split - r);
    const double r_lo = r - r_hi;
    constexpr double pi_split = 0x1.0000002p27 * pi_hi;
    constexpr double pi_hi_hi = pi_split - (pi_split - pi_hi);
    constexpr double pi_hi_lo = pi_hi - pi_hi_hi;
    const double hi = pi_hi * r;
    const double lo =
        (((pi_hi_hi * r_hi - hi) + pi_hi_hi * r_lo) + pi_hi_lo * r_hi) + pi_hi_lo * r_lo;
    const double sum = hi + (lo + (pi_lo * r + r * (r2 * P)));
    const double sin_r = r == 0 ? r : sum; // r itself for -0
    const double cos_r = 1 + r2 * Q;
    // sin(pi (r + n / 2)) and cos: n = +-1 swaps them, the signs by n.
    // Nested selects rather than || and &&, whose branches a compiler keeps.
    const double whole = n < 0 ? -n : n;
    const bool odd = whole == 1;
    const double s = odd ? cos_r : sin_r;
    const double c = odd ? sin_r : cos_r;
    const double sin = whole > 1.5 ? -s : n < 0 ? -s : s;
    const double cos = whole > 1.5 ? -c : n > 0.5 ? -c : c;
    const bool finite = a - a == 0;
    return {finite ? sin : a - a, finite ? cos : a - a};
}

// sincospi at n arguments at once: s[l] = sin(pi a[l]), c[l] = cos(pi a[l]).
template <std::size_t n> RISK_INLINE void sincospi_lanes(const double *a, double *s, double *c)
{
    for (std::size_t l = 0; l < n; ++l) {
        const SinCos y = sincospi(a[l]);
        s[l] = y.sin;
        c[l] = y.cos;
    }
}

} // namespace double_math
} // namespace risk
