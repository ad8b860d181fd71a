// The two figures of the report against the exact values of the model.
#include "exact_model.hpp"
#include "put_model.hpp"
#include "report_figures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using exact::exact_quantile;
using exact::exact_tce;

// -(1/0.01) * integral of V(x) phi(x) over (-inf, b] with the exact normal
// law, by composite Simpson on [-40, b] (below -40 the density is under
// 1e-347 and V is bounded). Its error, of order h^4 f'''' with h = 2e-4, is
// far below 1e-9.
long double exact_tail_expectation(long double b)
{
    const long double a = -40;
    const int n = 200000;
    const long double h = (b - a) / n;
    long double sum = 0;
    for (int i = 0; i <= n; ++i) {
        const long double x = a + i * h;
        const long double weight = (i == 0 || i == n) ? 1 : (i % 2 == 1 ? 4 : 2);
        sum += weight * exact::value_change(x) * exact::density(x);
    }
    return -(sum * h / 3) / 0.01L;
}

// The figures as the report computes them, once for all the tests here.
const ReportFigures &figures()
{
    static const ReportFigures computed = report_figures();
    return computed;
}

} // namespace

TEST(ReportFigures, ExactReferenceValues)
{
    const long double z = exact::inverse_lower(0.01L);
    EXPECT_NEAR(static_cast<double>(exact::value_change(z)), exact_quantile, 1e-8);
    EXPECT_NEAR(static_cast<double>(exact_tail_expectation(z)), exact_tce, 1e-8);
}

TEST(ReportFigures, QuantileAgreesWithTheExactValue)
{
    // normal_cdf's error (< 1e-11) times about 2 K, plus V' times the error of
    // the 1 % point (relative 1.15e-9): a few 1e-8 at most.
    const double quantile = figures().quantile;
    EXPECT_LT(quantile, 0.0);
    EXPECT_NEAR(quantile, exact_quantile, 1e-6);
}

TEST(ReportFigures, TailExpectationErrorIsTheTrapezoidsSecondOrderTerm)
{
    const double tce = figures().tce;
    const double tce_coarse = TCE(-10000, static_cast<double>(figures().z), 500000);
    // One million panels over [-10000, b] are about 0.01 wide; the rule then
    // lies about 1.2e-3 above the exact tail expectation.
    EXPECT_GT(tce, 0.0);
    EXPECT_NEAR(tce, exact_tce, 2e-3);
    EXPECT_GT(tce - exact_tce, 1e-3);

    // Doubling the panel width multiplies an O(h^2) error by four ...
    const double ratio = (tce_coarse - exact_tce) / (tce - exact_tce);
    EXPECT_NEAR(ratio, 4.0, 0.01);
    // ... and one Richardson step removes it, down to the error of the
    // approximations of the normal law and of the 1 % point.
    EXPECT_NEAR((4 * tce - tce_coarse) / 3, exact_tce, 1e-6);
}
