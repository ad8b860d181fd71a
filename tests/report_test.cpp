// The two figures of the report against the exact values of the model.
#include "exact_model.hpp"
#include "put_model.hpp"
#include "report_figures.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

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

// The report's own arithmetic --------------------------------------------

namespace {

std::uint64_t bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

std::string hex(double x)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a (bits %016llx)", x,
                  static_cast<unsigned long long>(bits(x)));
    return text;
}

// The figures to the last bit. The arithmetic is IEEE double in the order of
// the formulas, with no fused multiply-add and no excess precision, so no
// compiler or optimisation level may move a bit: these values came out
// identical from g++ 12 -O0, g++ 12 -O2 with link-time optimisation and
// clang++ 14 -O2 (scripts/same-report.sh compares those builds). A bound
// against the exact model cannot stand in for this: the printed TCE lies only
// 2.1e-7 above a rounding boundary of its sixth decimal, and a change of the
// rule's constants far smaller than its error against the exact value (the
// eight-decimal pi against the full one moves it by 1.9e-8) would go unseen.
constexpr double pinned_z = -0x1.29c5c463cecf1p+1;            // the 1 % point, rounded to double
constexpr long double pinned_z_x87 = -0x9.4e2e231e7678bdp-2L; // as computed, 64-bit mantissa
constexpr double pinned_quantile = -0x1.cb8e15e889ccbp+4;
constexpr double pinned_tce = 0x1.06d491464a8e8p+5;

// A figure the built tool printed, or NaN (which fails every comparison).
double tool_figure(const std::string &out, const std::string &name)
{
    const std::optional<double> value = printed_figure(out, name);
    EXPECT_TRUE(value.has_value()) << "no line '" << name << "' in:\n" << out;
    return value.value_or(std::numeric_limits<double>::quiet_NaN());
}

} // namespace

TEST(ReportFigures, ArithmeticIsPinnedToTheLastBit)
{
    //   figure      computed by                          pinned
    const ProgramResult tool = run_program(PUT_RISK_FIGURES_EXE, ProgramInput{});
    ASSERT_EQ(tool.exit_status, 0) << tool.err;
    const std::string &out = tool.out;
    const struct {
        const char *what;
        double got, pinned;
    } rows[] = {
        {"z, library", static_cast<double>(figures().z), pinned_z},
        {"quantile, library", figures().quantile, pinned_quantile},
        {"tce, library", figures().tce, pinned_tce},
        {"quantile, built tool", tool_figure(out, "quantile"), pinned_quantile},
        {"tce, built tool", tool_figure(out, "tce"), pinned_tce},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(bits(row.got), bits(row.pinned))
            << "got " << hex(row.got) << ", pinned " << hex(row.pinned);
    }
    if (std::numeric_limits<long double>::digits == 64) {
        EXPECT_EQ(figures().z, pinned_z_x87) << "the 1 % point lost its extended digits";
    }
}

TEST(TailExpectation, IsTheTrapezoidalRuleWithTheEightDecimalPi)
{
    // The rule written out independently: nodes a + i h, end weights 1/2,
    // summed in long double, the density normalised with pi = 3.14159265 as
    // the report's is. On these intervals the integrand is far from zero at
    // both ends, so a lost end panel or a changed constant (the full pi moves
    // the result by 5.6e-10 relatively) stands out of the rounding, which is
    // about n ulp.
    const long double pi8 = 3.14159265L;
    const auto f = [&](long double x) {
        return V(static_cast<double>(x)) * std::exp(-x * x / 2) / std::sqrt(pi8 + pi8);
    };
    const auto trapezoid = [&](double a, double b, int n) {
        const long double h = (static_cast<long double>(b) - a) / n;
        long double sum = (f(a) + f(b)) / 2;
        for (int i = 1; i < n; ++i) {
            sum += f(a + i * h);
        }
        return sum * h / -0.01L;
    };
    const double tolerance = 1e-12; // relative
    //   a       b        n
    const struct {
        double a, b;
        std::int32_t n;
    } cases[] = {
        {-4.0, -2.3263478740408408, 1000},
        {-3.0, 0.5, 777},
        {-2.5, -1.0, 1},
        {-1.0, 2.0, 3},
        {1.0, -1.0, 64}, // reversed: the panels have negative width
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("[a, b] = [" + std::to_string(c.a) + ", " + std::to_string(c.b)
                     + "], n = " + std::to_string(c.n));
        const double expected = static_cast<double>(trapezoid(c.a, c.b, c.n));
        EXPECT_NEAR(TCE(c.a, c.b, c.n) / expected, 1.0, tolerance)
            << "expected " << expected << ", got " << TCE(c.a, c.b, c.n);
    }
}
