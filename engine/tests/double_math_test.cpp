// The engine's own exp, expm1, erfc, log, sqrt, sincospi and normal
// quantile (double_math.hpp) against 50-digit values (Boost.Multiprecision's
// cpp_bin_float_50, its own exp, expm1, erfc, log, sqrt, sin and cos, and
// -sqrt(2) erfc^-1(2p)) in ulps of the true value, over 2^20 arguments for
// exp, expm1 and erfc in all, 2^20 for each of log, sqrt, sin(pi a) and
// cos(pi a) and 5 2^15 for the quantile, spread over each domain (uniform
// over the whole range, and uniform in log |x| down to 2^-60, where the
// reduction and the series matter, or uniform over the doubles' bit
// patterns between the ends, every binade alike), and at the special values
// and edges, at the bounds the header states.
#include "double_math.hpp"

#include <boost/math/constants/constants.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/expm1.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Real = boost::multiprecision::cpp_bin_float_50;
namespace dm = risk::double_math;

// The error of y against the true value in ulps of the true value's binade
// (2^-1074 for subnormal values).
double ulps(double y, const Real &truth)
{
    const double nearest = static_cast<double>(truth);
    const int exponent = nearest == 0 || std::fabs(nearest) < std::numeric_limits<double>::min()
                             ? -1074
                             : std::ilogb(nearest) - 52;
    return static_cast<double>(abs(Real(y) - truth) / ldexp(Real(1), exponent));
}

double from_bits(std::uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

std::uint64_t bits_of(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// A double uniform in [low, high] from 53 bits of the generator, which is
// the same on every target.
double uniform(std::mt19937_64 &bits, double low, double high)
{
    const double u = static_cast<double>(bits() >> 11) * 0x1p-53;
    return low + (high - low) * u;
}

// Arguments: half uniform over [low, high], half of magnitude 2^e with e
// uniform in [-60, log2 of the nearer end], either sign where the range has
// it; all uniform for a range that holds no 0.
std::vector<double> arguments(std::uint64_t seed, std::size_t count, double low, double high)
{
    std::mt19937_64 bits(seed);
    std::vector<double> x;
    const double reach = std::log2(std::fmin(std::fabs(low), std::fabs(high)));
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 2 == 0 || low > 0) {
            x.push_back(uniform(bits, low, high));
        } else {
            const double magnitude = std::exp2(uniform(bits, -60, reach));
            const bool negative = low < 0 && (bits() & 1) != 0;
            x.push_back(negative ? -magnitude : magnitude);
        }
    }
    return x;
}

// Positive doubles uniform over the bit patterns from low to high.
std::vector<double> patterns(std::uint64_t seed, std::size_t count, double low, double high)
{
    std::mt19937_64 bits(seed);
    const std::uint64_t first = bits_of(low);
    const std::uint64_t span = bits_of(high) - first + 1;
    std::vector<double> x;
    for (std::size_t i = 0; i < count; ++i) {
        x.push_back(from_bits(first + bits() % span));
    }
    return x;
}

struct Worst {
    double ulps = 0;
    double x = 0;
    double got = 0;
    double expected = 0;
};

template <typename Own, typename Truth>
Worst worst_error(const std::vector<double> &x, Own own, Truth truth, double subnormal_bound,
                  double &worst_subnormal)
{
    Worst worst;
    worst_subnormal = 0;
    for (const double v : x) {
        const Real t = truth(Real(v));
        const double y = own(v);
        const double e = ulps(y, t);
        if (std::fabs(static_cast<double>(t)) < std::numeric_limits<double>::min()) {
            worst_subnormal = std::fmax(worst_subnormal, e);
            EXPECT_LE(e, subnormal_bound) << "x = " << std::hexfloat << v << " got " << y
                                          << " expected " << static_cast<double>(t);
            continue;
        }
        if (e > worst.ulps) {
            worst = {e, v, y, static_cast<double>(t)};
        }
    }
    return worst;
}

constexpr std::size_t count = std::size_t{1} << 20;

// How a case's arguments spread over its range: arguments() or patterns().
enum class Spread { uniform_and_log, bit_patterns };

// Columns: the function, its arguments' range, the bound in ulps claimed
// (double_math.hpp), the seed of its arguments, their number and spread.
struct Case {
    const char *name;
    double (*own)(double);
    Real (*truth)(const Real &);
    double low, high, bound;
    std::uint64_t seed;
    std::size_t arguments;
    Spread spread;
};

Real true_exp(const Real &x)
{
    return exp(x);
}
Real true_expm1(const Real &x)
{
    return boost::math::expm1(x);
}
Real true_erfc(const Real &x)
{
    return boost::math::erfc(x);
}
Real true_log(const Real &x)
{
    return log(x);
}
Real true_sqrt(const Real &x)
{
    return sqrt(x);
}
// -sqrt(2) erfc^-1(2p), through the lower half (1 - p is exact above 1/2),
// where the inverse is quickest.
Real true_normal_quantile(const Real &p)
{
    const Real lower = p > 0.5 ? 1 - p : p;
    const Real z = -boost::math::constants::root_two<Real>() * boost::math::erfc_inv(2 * lower);
    return p > 0.5 ? Real(-z) : z;
}
// sin(pi a) and cos(pi a) reduced to [-1/2, 1/2] in 50 digits first (a is
// exact there), so that pi a's size costs no digits.
Real half_turns(const Real &a)
{
    return a - 2 * round(a / 2);
}
Real true_sinpi(const Real &a)
{
    return sin(boost::math::constants::pi<Real>() * half_turns(a));
}
Real true_cospi(const Real &a)
{
    return cos(boost::math::constants::pi<Real>() * half_turns(a));
}
double own_sinpi(double a)
{
    return dm::sincospi(a).sin;
}
double own_cospi(double a)
{
    return dm::sincospi(a).cos;
}

constexpr double least = std::numeric_limits<double>::denorm_min();
constexpr double most = std::numeric_limits<double>::max();
constexpr std::size_t old = count / 7;
constexpr std::size_t third = count / 3;
constexpr Spread mixed = Spread::uniform_and_log;
constexpr Spread every = Spread::bit_patterns;

const Case cases[] = {
    {"exp", dm::exp, true_exp, -745.13, 709.78, 1, 1, old, mixed},
    {"exp near 0", dm::exp, true_exp, -2, 2, 1, 2, old, mixed},
    {"expm1", dm::expm1, true_expm1, -40, 709.78, 2, 3, old, mixed},
    {"expm1 near 0", dm::expm1, true_expm1, -2, 2, 2, 4, old, mixed},
    {"erfc", dm::erfc, true_erfc, -6, 27.3, 8, 5, old, mixed},
    {"erfc near 0", dm::erfc, true_erfc, -3, 3, 8, 6, old, mixed},
    {"erfc beyond 1", dm::erfc, true_erfc, 1, 27.3, 4, 7, old, mixed},
    {"log to 1", dm::log, true_log, least, 1, 1, 8, third, every},
    {"log", dm::log, true_log, least, most, 1, 9, third, every},
    {"log near 1", dm::log, true_log, 0.99, 1.01, 1, 10, third, every},
    {"sqrt", dm::sqrt, true_sqrt, least, most, 0.5000001, 19, count / 2, every},
    {"sqrt to 90", dm::sqrt, true_sqrt, 0x1p-60, 90, 0.5000001, 20, count / 2, every},
    {"normal_quantile", dm::normal_quantile, true_normal_quantile, least, 0x1.fffffffffffffp-1, 8,
     21, count / 16, every},
    {"normal_quantile centre", dm::normal_quantile, true_normal_quantile, 0.075, 0.925, 8, 22,
     count / 16, mixed},
    {"normal_quantile upper", dm::normal_quantile, true_normal_quantile, 0.5, 0x1.fffffffffffffp-1,
     8, 23, count / 32, every},
    {"sinpi", own_sinpi, true_sinpi, -1, 1, 1.5, 11, third, mixed},
    {"sinpi near 1", own_sinpi, true_sinpi, 0.999, 1, 1, 12, third / 2, every},
    {"sinpi near 1/2", own_sinpi, true_sinpi, 0.499, 0.501, 1.5, 13, third / 2, every},
    {"sinpi beyond 1", own_sinpi, true_sinpi, -0x1p60, 0x1p60, 1.5, 14, third, mixed},
    {"cospi", own_cospi, true_cospi, -1, 1, 1.5, 15, third, mixed},
    {"cospi near 1/2", own_cospi, true_cospi, 0.499, 0.501, 1, 16, third / 2, every},
    {"cospi near 1", own_cospi, true_cospi, 0.999, 1, 1.5, 17, third / 2, every},
    {"cospi beyond 1", own_cospi, true_cospi, -0x1p60, 0x1p60, 1.5, 18, third, mixed},
};

// A case by its name in the test's report.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// A test a case, so that the cases run side by side.
class DoubleMathUlps : public testing::TestWithParam<Case> {};

TEST_P(DoubleMathUlps, WithinTheStatedUlpsOfFiftyDigitValues)
{
    const Case &c = GetParam();
    const std::vector<double> x = c.spread == Spread::bit_patterns
                                      ? patterns(c.seed, c.arguments, c.low, c.high)
                                      : arguments(c.seed, c.arguments, c.low, c.high);
    double subnormal = 0;
    const Worst w = worst_error(x, c.own, c.truth, 2, subnormal);
    std::printf("%-14s [%g, %g]: worst %.3f ulp at x = %a (got %a, expected %a); "
                "subnormal results worst %.3f ulp of 2^-1074\n",
                c.name, c.low, c.high, w.ulps, w.x, w.got, w.expected, subnormal);
    EXPECT_LE(w.ulps, c.bound) << c.name << " at x = " << std::hexfloat << w.x << ": got " << w.got
                               << ", expected " << w.expected << ", bound " << std::defaultfloat
                               << c.bound << " ulp";
}

INSTANTIATE_TEST_SUITE_P(Functions, DoubleMathUlps, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &param) {
                             std::string name = param.param.name;
                             for (char &letter : name) {
                                 letter = letter == ' ' || letter == '/' ? '_' : letter;
                             }
                             return name;
                         });

TEST(DoubleMath, SpecialValuesAndEdges)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Columns: x, exp(x), expm1(x), erfc(x), each exact (the correctly
    // rounded value).
    struct Edge {
        double x, exp, expm1, erfc;
    };
    const Edge edges[] = {
        {0, 1, 0, 1},
        {-0.0, 1, -0.0, 1},
        {tiny, 1, tiny, 1},
        {0x1p-60, 1, 0x1p-60, 1},
        {inf, inf, inf, 0},
        {-inf, 0, -1, 2},
        {1000, inf, inf, 0},
        {-1000, 0, -1, 2},
        {709.79, inf, inf, 0},
        {-745.14, 0, -1, 2},
        {-745.13, 0x1p-1074, -1, 2},
        {30, 0x1.370470aec28edp+43, 0x1.370470aec26edp+43, 0},
        {-40, 0x1.39792499b1a24p-58, -1, 2},
    };
    for (const Edge &e : edges) {
        const auto same = [](double a, double b) {
            return a == b && std::signbit(a) == std::signbit(b);
        };
        EXPECT_TRUE(same(dm::exp(e.x), e.exp))
            << "exp(" << std::hexfloat << e.x << ") = " << dm::exp(e.x) << ", expected " << e.exp;
        EXPECT_TRUE(same(dm::expm1(e.x), e.expm1))
            << "expm1(" << std::hexfloat << e.x << ") = " << dm::expm1(e.x) << ", expected "
            << e.expm1;
        EXPECT_TRUE(same(dm::erfc(e.x), e.erfc))
            << "erfc(" << std::hexfloat << e.x << ") = " << dm::erfc(e.x) << ", expected "
            << e.erfc;
    }
    // The largest finite results and the first infinite ones.
    EXPECT_EQ(dm::exp(0x1.62e42fefa39efp+9), 0x1.fffffffffff2ap+1023);
    EXPECT_EQ(dm::exp(0x1.62e42fefa39fp+9), inf);
    EXPECT_TRUE(std::isnan(dm::exp(nan)));
    EXPECT_TRUE(std::isnan(dm::expm1(nan)));
    EXPECT_TRUE(std::isnan(dm::erfc(nan)));
}

// log, sqrt, normal_quantile and sincospi at their edges: the exact values where the result is
// exact (zeros, infinities, NaN, the quarter turns), elsewhere the true
// value within the bounds of the cases above.
TEST(DoubleMath, LogSqrtAndSinCosPiAtTheEdges)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto same = [](double a, double b) {
        return (a == b && std::signbit(a) == std::signbit(b)) || (a != a && b != b);
    };
    // Columns: x, log(x) exactly.
    const double exact_logs[][2] = {
        {0, -inf}, {-0.0, -inf}, {1, 0},        {inf, inf},
        {-1, nan}, {-inf, nan},  {-least, nan}, {nan, nan},
    };
    for (const auto &e : exact_logs) {
        EXPECT_TRUE(same(dm::log(e[0]), e[1]))
            << "log(" << std::hexfloat << e[0] << ") = " << dm::log(e[0]) << ", expected " << e[1];
    }
    // Within 1 ulp: the subnormals, the ends of the normal range, the
    // neighbours of 1 and of the reduction's edge sqrt(2).
    const double logs[] = {least,
                           2 * least,
                           0x1.fffffffffffffp-1023,
                           0x1p-1022,
                           0x1p-1000,
                           most,
                           0x1p1023,
                           0x1.fffffffffffffp-1,
                           0x1.0000000000001p0,
                           0x1.6a09e667f3bccp0,
                           0x1.6a09e667f3bcdp0,
                           0x1.6a09ep0,
                           0.5,
                           2,
                           3,
                           10};
    for (const double x : logs) {
        const Real t = log(Real(x));
        EXPECT_LE(ulps(dm::log(x), t), 1) << "log(" << std::hexfloat << x << ") = " << dm::log(x)
                                          << ", expected " << static_cast<double>(t);
    }
    // Columns: x, sqrt(x) exactly.
    const double exact_roots[][2] = {
        {0, 0},
        {-0.0, -0.0},
        {1, 1},
        {4, 2},
        {0x1p-1074, 0x1p-537},
        {0x1p1022, 0x1p511},
        {inf, inf},
        {-1, nan},
        {-least, nan},
        {-inf, nan},
        {nan, nan},
    };
    for (const auto &e : exact_roots) {
        EXPECT_TRUE(same(dm::sqrt(e[0]), e[1]))
            << "sqrt(" << std::hexfloat << e[0] << ") = " << dm::sqrt(e[0]) << ", expected "
            << e[1];
    }
    // The correctly rounded root at the ends, of 2 and of the neighbours of
    // squares.
    for (const double x : {least, 3 * least, 0x1.fffffffffffffp-1023, 0x1p-1022, most, 2.0,
                           0x1.fffffffffffffp-1, 0x1.0000000000001p0, 0x1.0000000000001p2}) {
        EXPECT_EQ(dm::sqrt(x), static_cast<double>(sqrt(Real(x))))
            << "sqrt(" << std::hexfloat << x << ") = " << dm::sqrt(x);
    }
    // Columns: p, the normal quantile at p exactly.
    const double exact_quantiles[][2] = {
        {0, -inf}, {1, inf}, {0.5, 0}, {-least, nan}, {-1, nan}, {1.5, nan}, {inf, nan}, {nan, nan},
    };
    for (const auto &e : exact_quantiles) {
        EXPECT_TRUE(same(dm::normal_quantile(e[0]), e[1]))
            << "normal_quantile(" << std::hexfloat << e[0] << ") = " << dm::normal_quantile(e[0])
            << ", expected " << e[1];
    }
    // Columns: a, sin(pi a), cos(pi a) exactly.
    const double exact_turns[][3] = {
        {0, 0, 1},     {-0.0, -0.0, 1},     {0.5, 1, 0},      {-0.5, -1, 0},
        {1, 0, -1},    {-1, -0.0, -1},      {1.5, -1, 0},     {2, 0, 1},
        {-2, 0, 1},    {0x1p52 + 1, 0, -1}, {0x1p53, 0, 1},   {most, 0, 1},
        {-most, 0, 1}, {inf, nan, nan},     {-inf, nan, nan}, {nan, nan, nan},
    };
    for (const auto &e : exact_turns) {
        const dm::SinCos y = dm::sincospi(e[0]);
        // The zeros' signs are those of the reduction, either sign being
        // sin(pi a) = 0.
        const auto zero_or_same = [&](double got, double want) {
            return want == 0 ? got == 0 : same(got, want);
        };
        EXPECT_TRUE(zero_or_same(y.sin, e[1]) && zero_or_same(y.cos, e[2]))
            << "sincospi(" << std::hexfloat << e[0] << ") = (" << y.sin << ", " << y.cos
            << "), expected (" << e[1] << ", " << e[2] << ")";
    }
    EXPECT_TRUE(std::signbit(dm::sincospi(-0.0).sin));
    // Within 1.5 ulp: tiny and subnormal angles, the neighbours of the
    // quarter turns and of the reduction's edges 1/4 and 3/4.
    const double turns[] = {least,
                            -least,
                            0x1p-1022,
                            0x1p-60,
                            0.25,
                            0.75,
                            0x1.fffffffffffffp-3,
                            0x1.0000000000001p-2,
                            0x1.7ffffffffffffp-1,
                            0x1.8000000000001p-1,
                            0x1.fffffffffffffp-2,
                            0x1.0000000000001p-1,
                            0x1.fffffffffffffp-1,
                            -0x1.fffffffffffffp-1,
                            1.0 / 3,
                            0x1p52 + 0.5,
                            0x1.fffffffffffffp51,
                            12345.678};
    for (const double a : turns) {
        const dm::SinCos y = dm::sincospi(a);
        const Real s = true_sinpi(Real(a));
        const Real c = true_cospi(Real(a));
        // A subnormal sine against 2^-1074, as in the cases above.
        EXPECT_LE(ulps(y.sin, s), 1.5) << "sinpi(" << std::hexfloat << a << ") = " << y.sin
                                       << ", expected " << static_cast<double>(s);
        EXPECT_LE(ulps(y.cos, c), 1.5) << "cospi(" << std::hexfloat << a << ") = " << y.cos
                                       << ", expected " << static_cast<double>(c);
    }
}

} // namespace
