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

// Stated accuracy of Acklam's approximation: relative error below 1.15e-9.
constexpr long double inverse_tolerance = 1.2e-9L;

TEST(Normsinv, RelativeErrorAgainstNewtonInverseOfErfc)
{
    // Logarithmic grid of tail probabilities t from 1e-300 up to 0.5, used as
    // p = t (lower tail and centre) and as p = 1 - t (upper tail and centre).
    // In long double 1 - t is exact only while t >= 2^-64, so the upper tail
    // stops there.
    long double worst = 0;
    long double worst_p = 0;
    const auto check = [&](long double p, long double exact) {
        if (exact == 0) {
            return;
        }
        const long double error = std::fabs((normsinv(p) - exact) / exact);
        if (!(error <= worst)) {
            worst = error;
            worst_p = p;
        }
    };
    for (int k = 0; k <= 3000; ++k) {
        const long double t = std::pow(10.0L, -300.0L + k * (300.0L - std::log10(2.0L)) / 3000);
        const long double exact = exact::inverse_lower(t);
        check(t, exact);
        if (t >= std::ldexp(1.0L, -64)) {
            const long double p = 1 - t;
            check(p, -exact::inverse_lower(1 - p));
        }
    }
    EXPECT_LT(worst, inverse_tolerance) << "largest relative error at p = " << describe(worst_p);
    EXPECT_GT(worst, 1e-12L);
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
        const long double exact = p < 0.5 ? exact::inverse_lower(p)
                                          : -exact::inverse_lower(1 - static_cast<long double>(p));
        EXPECT_NEAR(static_cast<double>(normsinv(p) / exact), 1.0,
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
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(std::numeric_limits<long double>::digits, 64);
#endif
    EXPECT_GE(std::numeric_limits<long double>::digits, std::numeric_limits<double>::digits);
    static_assert(std::is_same_v<decltype(normsinv(0.5L)), long double>);

    // Where the type is wider, the polynomials are carried in it: the results
    // have bits below double precision, which a double evaluation widened at
    // the end would not have.
    if (std::numeric_limits<long double>::digits > std::numeric_limits<double>::digits) {
        int wider = 0;
        const long double ps[] = {0.01L, 0.02L, 0.3L, 0.7L, 0.99L, 1e-10L};
        for (const long double p : ps) {
            const long double z = normsinv(p);
            wider += static_cast<long double>(static_cast<double>(z)) != z ? 1 : 0;
        }
        EXPECT_GE(wider, 5) << "of " << std::size(ps) << " results, only " << wider
                            << " carry bits below double precision";
    }
}
