// The engine's own exp, expm1 and erfc (double_math.hpp) against 50-digit
// values (Boost.Multiprecision's cpp_bin_float_50, its own exp, expm1 and
// erfc) in ulps of the true value, over 2^20 arguments in all spread over each
// domain (uniform over the whole range, and uniform in log |x| down to
// 2^-60, where the reduction and the series matter), and at the special
// values and edges, at the bounds the header states.
#include "double_math.hpp"

#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/expm1.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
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

// Columns: the function, its arguments' range, the bound in ulps claimed
// (double_math.hpp), the seed of its arguments.
struct Case {
    const char *name;
    double (*own)(double);
    Real (*truth)(const Real &);
    double low, high, bound;
    std::uint64_t seed;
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

const Case cases[] = {
    {"exp", dm::exp, true_exp, -745.13, 709.78, 1, 1},
    {"exp near 0", dm::exp, true_exp, -2, 2, 1, 2},
    {"expm1", dm::expm1, true_expm1, -40, 709.78, 2, 3},
    {"expm1 near 0", dm::expm1, true_expm1, -2, 2, 2, 4},
    {"erfc", dm::erfc, true_erfc, -6, 27.3, 8, 5},
    {"erfc near 0", dm::erfc, true_erfc, -3, 3, 8, 6},
    {"erfc beyond 1", dm::erfc, true_erfc, 1, 27.3, 4, 7},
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
    const std::vector<double> x = arguments(c.seed, count / std::size(cases), c.low, c.high);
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
                                 letter = letter == ' ' ? '_' : letter;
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

} // namespace
