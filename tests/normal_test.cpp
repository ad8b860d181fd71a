// The normal distribution function and its inverse against the exact normal
// law of the standard library (erfc), not against values of their own.
#include "exact_model.hpp"
#include "normal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

namespace {

std::string describe(long double value)
{
    std::ostringstream text;
    text.precision(21);
    text << value;
    return text.str();
}

} // namespace

// normal_cdf ---------------------------------------------------------------

// Stated accuracy of the approximation: absolute error below 1e-11 (its worst
// is near 4e-12); a single wrong digit in any coefficient is far above this.
constexpr double cdf_tolerance = 1e-11;

TEST(NormalCdf, MatchesErfcOnDenseGrid)
{
    double worst = 0;
    double worst_x = 0;
    for (int i = -1300000; i <= 1300000; ++i) {
        const double x = i * 1e-5;
        const double error = std::fabs(static_cast<double>(normal_cdf(x) - exact::cdf(x)));
        if (error > worst) {
            worst = error;
            worst_x = x;
        }
    }
    EXPECT_LT(worst, cdf_tolerance) << "largest error at x = " << worst_x;
    // The bound is not vacuous: the approximation is visibly not exact.
    EXPECT_GT(worst, 1e-13);
}

TEST(NormalCdf, AccurateOnBothSidesOfEachBreakPoint)
{
    const double inf = std::numeric_limits<double>::infinity();
    // x            where
    const double cases[] = {
        1.28,                      // last point of the first formula
        std::nextafter(1.28, inf), // first point of the second
        12.7,                      // last point of the second
    };
    for (const double z : cases) {
        for (const double x : {z, -z}) {
            SCOPED_TRACE("x = " + describe(x));
            EXPECT_NEAR(normal_cdf(x), static_cast<double>(exact::cdf(x)), cdf_tolerance);
        }
    }
    // The two formulas meet at 1.28 within the accuracy of either.
    EXPECT_NEAR(normal_cdf(1.28), normal_cdf(std::nextafter(1.28, inf)), 2 * cdf_tolerance);
}

TEST(NormalCdf, IsExactlyZeroOrOneBeyondTheTailCutOff)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double beyond = std::nextafter(12.7, inf);
    // At -12.7 the second formula still gives the true tail, about 2.9e-37.
    EXPECT_GT(normal_cdf(-12.7), 0.0);
    EXPECT_NEAR(normal_cdf(-12.7) / static_cast<double>(exact::cdf(-12.7L)), 1.0, 1e-5);
    EXPECT_EQ(normal_cdf(-beyond), 0.0);
    EXPECT_EQ(normal_cdf(beyond), 1.0);
    EXPECT_EQ(normal_cdf(-40.0), 0.0);
    EXPECT_EQ(normal_cdf(40.0), 1.0);
}

TEST(NormalCdf, SpecialValues)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(normal_cdf(0.0), 0.5);
    EXPECT_EQ(normal_cdf(-0.0), 0.5);
    EXPECT_EQ(normal_cdf(inf), 1.0);
    EXPECT_EQ(normal_cdf(-inf), 0.0);
    EXPECT_EQ(normal_cdf(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

TEST(NormalCdf, BothTailsComeFromOneUpperTailProbability)
{
    for (const double x : {1e-300, 0.3, 1.28, 1.2800001, 2.5, 7.0, 12.7, 13.0}) {
        SCOPED_TRACE("x = " + describe(x));
        EXPECT_EQ(normal_cdf(x), 1.0 - normal_cdf(-x));
    }
}

// normsinv -----------------------------------------------------------------

// Stated accuracy of Acklam's approximation: relative error below 1.15e-9
// (1.129e-9 measured, near p = 0.0235 and its mirror image).
constexpr long double inverse_tolerance = 1.15e-9L;

namespace {

// The exact inverse for any p in (0, 1): for p above 1/2 through its upper
// tail 1 - p, which is exact in floating point there (Sterbenz).
long double exact_inverse(long double p)
{
    return p <= 0.5L ? exact::inverse_lower(p) : -exact::inverse_lower(1 - p);
}

// The largest relative error of normsinv over a set of probabilities; a NaN
// from the approximation or from the oracle is a failure of its own, never
// forgotten behind a later finite error.
struct WorstError {
    long double error = 0;
    long double p = 0;
    int checked = 0;

    void check(long double at)
    {
        const long double exact = exact_inverse(at);
        const long double got = normsinv(at);
        ++checked;
        if (std::isnan(got) || std::isnan(exact)) {
            ADD_FAILURE() << "NaN at p = " << describe(at) << ": normsinv " << describe(got)
                          << ", exact " << describe(exact);
            return;
        }
        if (exact == 0) {
            EXPECT_EQ(got, 0.0L) << "at p = " << describe(at);
            return;
        }
        const long double relative = std::fabs((got - exact) / exact);
        if (relative > error) {
            error = relative;
            p = at;
        }
    }
};

} // namespace

TEST(Normsinv, RelativeErrorOnALogarithmicGridOfBothTails)
{
    // Tail probabilities t from 1e-300 up to 0.5, used as p = t (lower tail
    // and centre) and as p = 1 - t (upper tail and centre). 1 - t differs
    // from 1 only while t is at least an ulp of 1 in long double, so the
    // upper tail stops there: 2^-64 on x86, 2^-113 where the type is quad.
    const long double smallest_upper = std::ldexp(1.0L, -std::numeric_limits<long double>::digits);
    WorstError worst;
    for (int k = 0; k <= 3000; ++k) {
        const long double t = std::pow(10.0L, -300.0L + k * (300.0L - std::log10(2.0L)) / 3000);
        worst.check(t);
        if (t >= smallest_upper) {
            worst.check(1 - t);
        }
    }
    EXPECT_GT(worst.checked, 3001 + 150) << "the upper tail was hardly checked";
    EXPECT_LT(worst.error, inverse_tolerance)
        << "largest relative error at p = " << describe(worst.p);
    EXPECT_GT(worst.error, 1e-12L);
}

TEST(Normsinv, RelativeErrorOnDenseLinearGrids)
{
    // Between the points of a logarithmic grid an error can rise unseen: a
    // coefficient wrong in its ninth digit, or a break point moved, lifts it
    // above the bound on intervals a few 1e-4 wide. Linear grids a few 1e-7
    // apart cover each tail and step across each break point.
    //   region                     from       to         points
    const struct {
        const char *region;
        long double from, to;
        int points;
    } grids[] = {
        {"lower tail", 1e-7L, 0.02425L, 100000},     {"across 0.02425", 0.0230L, 0.0260L, 30000},
        {"centre", 0.02425L, 0.97575L, 100000},      {"across 0.97575", 0.9740L, 0.9770L, 30000},
        {"upper tail", 0.97575L, 1 - 1e-7L, 100000},
    };
    for (const auto &grid : grids) {
        SCOPED_TRACE(std::string(grid.region) + ": p from " + describe(grid.from) + " to "
                     + describe(grid.to));
        WorstError worst;
        for (int i = 0; i <= grid.points; ++i) {
            worst.check(grid.from + (grid.to - grid.from) * i / grid.points);
        }
        EXPECT_LT(worst.error, inverse_tolerance)
            << "largest relative error at p = " << describe(worst.p);
    }
}

TEST(Normsinv, RegionEdgesBelongToTheCentreAndJoinTheTails)
{
    const double inf = std::numeric_limits<double>::infinity();
    //   p                                   region
    const double cases[] = {
        std::nextafter(0.02425, 0.0), // lower tail
        0.02425,                      // centre
        0.97575,                      // centre
        std::nextafter(0.97575, inf), // upper tail
    };
    for (const double p : cases) {
        SCOPED_TRACE("p = " + describe(p));
        EXPECT_NEAR(static_cast<double>(normsinv(p) / exact_inverse(p)), 1.0,
                    static_cast<double>(inverse_tolerance));
    }
}

TEST(Normsinv, SpecialValuesAndTheProgramsOnePoint)
{
    EXPECT_EQ(normsinv(0.5L), 0.0L);
    const long double z = normsinv(0.01);
    EXPECT_LT(z, 0.0L);
    EXPECT_NEAR(static_cast<double>(z / exact::inverse_lower(0.01L)), 1.0,
                static_cast<double>(inverse_tolerance));
}

TEST(Normsinv, OutsideTheOpenUnitInterval)
{
    const long double inf = std::numeric_limits<long double>::infinity();
    //   p                         expected
    EXPECT_EQ(normsinv(0.0L), -inf);
    EXPECT_EQ(normsinv(-0.0L), -inf);
    EXPECT_EQ(normsinv(1.0L), inf);
    for (const long double p : {-1e-300L, -0.5L, 1.0000001L, 2.0L, inf, -inf,
                                std::numeric_limits<long double>::quiet_NaN()}) {
        SCOPED_TRACE("p = " + describe(p));
        EXPECT_TRUE(std::isnan(normsinv(p)));
    }
}

TEST(Normsinv, ExtendedTypeIsWiderThanDouble)
{
    static_assert(std::is_same_v<decltype(normsinv(0.5L)), long double>);
    const int digits = std::numeric_limits<long double>::digits;
    // What each target's long double is: the x87 format on x86 (Linux and
    // MinGW alike), IEEE quadruple on 64-bit ARM Linux.
#if defined(__aarch64__) && defined(__linux__)
    EXPECT_EQ(digits, 113);
#elif (defined(__x86_64__) || defined(__i386__)) && !defined(_MSC_VER)
    EXPECT_EQ(digits, 64);
#endif
    if (digits <= std::numeric_limits<double>::digits) {
        GTEST_SKIP() << "long double is double here (" << digits << " bits): no wider digits";
    }

    // Where the type is wider, every region carries its polynomials in it:
    // its results have bits below double precision, which an evaluation in
    // double widened at the end would not have.
    //   region          probes
    const struct {
        const char *region;
        long double probes[5];
    } regions[] = {
        {"lower tail", {1e-300L, 1e-10L, 1e-4L, 0.01L, 0.024L}},
        {"centre", {0.025L, 0.2L, 0.45L, 0.7L, 0.97L}},
        {"upper tail", {0.976L, 0.99L, 0.9999L, 1 - 1e-10L, 1 - 1e-15L}},
    };
    for (const auto &row : regions) {
        for (const long double p : row.probes) {
            SCOPED_TRACE(std::string(row.region) + ", p = " + describe(p));
            const long double z = normsinv(p);
            EXPECT_NE(static_cast<long double>(static_cast<double>(z)), z)
                << "z = " << describe(z) << " has no bits below double precision";
        }
    }
}
