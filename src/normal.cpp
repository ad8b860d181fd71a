#include "normal.hpp"

#include <cmath>
#include <limits>

double normal_cdf(double x)
{
    const double z = std::fabs(x);
    const double y = 0.5 * x * x;
    double q;
    // The layout follows the nesting of the fractions.
    // clang-format off
    if (z <= 1.28) {
        q = 0.5 - z * (0.398942280444 - 0.399903438504 * y
                       / (y + 5.75885480458 - 29.8213557808
                          / (y + 2.62433121679 + 48.6959930692
                             / (y + 5.92885724438))));
    } else if (z <= 12.7) {
        q = std::exp(-y) * 0.398942280385
            / (z - 3.8052e-8 + 1.00000615302
               / (z + 3.98064794e-4 + 1.98615381364
                  / (z - 0.151679116635 + 5.29330324926
                     / (z + 4.8385912808 - 15.1508972451
                        / (z + 0.742380924027 + 30.789933034
                           / (z + 3.99019417011))))));
    } else {
        // Beyond 12.7 the upper tail is below 3e-37: 1 - q rounds to 1, and
        // q itself is negligible for any use as a probability. A NaN fails
        // both tests above and lands here too, giving 1 below.
        q = 0.0;
    }
    // clang-format on
    return x < 0 ? q : 1.0 - q;
}

namespace {

// Numerator and denominator shared by both tails of Acklam's approximation;
// q is sqrt(-2 log t) with t the tail probability.
long double tail_numerator(long double q)
{
    static const double c[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                               -2.549732539343734,    4.374664141464968,   2.938163982698783};
    return ((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5];
}

long double tail_denominator(long double q)
{
    static const double d[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                               3.754408661907416};
    return (((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1;
}

} // namespace

long double normsinv(long double p)
{
    // The break points are where the tail and central fits were joined; both
    // belong to the central region.
    const double p_low = 0.02425;
    const double p_high = 0.97575;

    if (p > 0 && p < p_low) {
        const long double q = std::sqrt(-2 * std::log(static_cast<double>(p)));
        return tail_numerator(q) / tail_denominator(q);
    }
    if (p >= p_low && p <= p_high) {
        static const double a[] = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                                   138.357751867269,   -30.66479806614716, 2.506628277459239};
        static const double b[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866,
                                   66.80131188771972, -13.28068155288572};
        const long double q = p - 0.5L;
        const long double s = q * q;
        return (((((a[0] * s + a[1]) * s + a[2]) * s + a[3]) * s + a[4]) * s + a[5]) * q
               / (((((b[0] * s + b[1]) * s + b[2]) * s + b[3]) * s + b[4]) * s + 1);
    }
    if (p > p_high && p < 1) {
        // 1 - p is exact in extended precision for p in (0.5, 1); only then
        // is it narrowed, so the upper tail keeps all the digits p carries.
        const long double q = std::sqrt(-2 * std::log(static_cast<double>(1 - p)));
        return -tail_numerator(q) / tail_denominator(q);
    }
    // The limits of the inverse at the ends of [0, 1]; no value elsewhere.
    if (p == 0) {
        return -std::numeric_limits<long double>::infinity();
    }
    if (p == 1) {
        return std::numeric_limits<long double>::infinity();
    }
    return std::numeric_limits<long double>::quiet_NaN();
}
