// The two figures of the report against the exact values of the model, and
// the built program end to end.
#include "exact_model.hpp"
#include "normal.hpp"
#include "put_model.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>

namespace {

// Exact values of the same model: the normal law computed exactly, the
// 1 % point exact, and the tail integral taken to minus infinity. Computed
// independently in 30-digit arithmetic; ExactReferenceValues below
// re-derives them from the erfc oracle.
constexpr double exact_quantile = -28.72218886;
constexpr double exact_tce = 32.85259554;

long double exact_one_percent_point()
{
    long double z = -2.3L;
    for (int k = 0; k < 50; ++k) {
        z -= (exact::cdf(z) - 0.01L) / exact::density(z);
    }
    return z;
}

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

double program_point() { return static_cast<double>(normsinv(0.01)); }

} // namespace

TEST(ReportFigures, ExactReferenceValues)
{
    const long double z = exact_one_percent_point();
    EXPECT_NEAR(static_cast<double>(exact::value_change(z)), exact_quantile, 1e-8);
    EXPECT_NEAR(static_cast<double>(exact_tail_expectation(z)), exact_tce, 1e-8);
}

TEST(ReportFigures, QuantileAgreesWithTheExactValue)
{
    // normal_cdf's error (< 1e-11) times about 2 K, plus V' times the error of
    // the 1 % point (relative 1.15e-9): a few 1e-8 at most.
    const double quantile = V(program_point());
    EXPECT_LT(quantile, 0.0);
    EXPECT_NEAR(quantile, exact_quantile, 1e-6);
}

TEST(ReportFigures, TailExpectationErrorIsTheTrapezoidsSecondOrderTerm)
{
    const double b = program_point();
    const double tce = TCE(-10000, b, 1000000);
    const double tce_coarse = TCE(-10000, b, 500000);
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

// The built program ----------------------------------------------------------

namespace {

std::string format_line(const char* format, double value)
{
    char line[128];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

// The report the program must print, from the same library functions.
const std::string& expected_report()
{
    static const std::string report = [] {
        const double z = program_point();
        return format_line("0.01 quantile of V is %f \n", V(z))
               + format_line("TCE_0.99 of V is %f \n", TCE(-10000, z, 1000000));
    }();
    return report;
}

struct RunCase {
    const char* name;
    ProgramInput input;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) { return out << c.name; }

ProgramInput with_stdin(std::string bytes)
{
    ProgramInput input;
    input.stdin_bytes = std::move(bytes);
    return input;
}

ProgramInput with_args(std::vector<std::string> args)
{
    ProgramInput input = with_stdin("q\n");
    input.args = std::move(args);
    return input;
}

ProgramInput with_stdin_closed()
{
    ProgramInput input;
    input.stdin_mode = ProgramInput::Stdin::closed;
    return input;
}

ProgramInput with_stdout(ProgramInput::Stdout mode)
{
    ProgramInput input = with_stdin("q\n");
    input.stdout_mode = mode;
    return input;
}

std::string case_name(const testing::TestParamInfo<RunCase>& row) { return row.param.name; }

class ReportRun : public testing::TestWithParam<RunCase> {};

} // namespace

TEST(ReportForm, ExpectedReportHasTheSystemsFormat)
{
    // Sign, integer digits, six decimals, and a space before each newline;
    // the figures are the exact ones to printing precision.
    const std::regex form("0\\.01 quantile of V is (-[0-9]+\\.[0-9]{6}) \n"
                          "TCE_0\\.99 of V is ([0-9]+\\.[0-9]{6}) \n");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(expected_report(), parts, form)) << expected_report();
    EXPECT_NEAR(std::stod(parts[1]), exact_quantile, 1e-6 + 5e-7);
    EXPECT_NEAR(std::stod(parts[2]), exact_tce, 2e-3);
}

TEST_P(ReportRun, PrintsTheReportAndSucceeds)
{
    const ProgramResult result = run_program(PUT_RISK_EXE, GetParam().input);
    EXPECT_EQ(result.out, expected_report());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ReportRun,
    testing::Values(
        //      case                      arguments and standard input
        RunCase{"character", with_stdin("q\n")},
        RunCase{"stdin_empty", with_stdin("")},
        RunCase{"stdin_closed", with_stdin_closed()},
        RunCase{"blank_lines_then_character", with_stdin("\n\n \t\n  \nx\n")},
        RunCase{"arguments", with_args({"--help", "-x", "1", ""})}),
    case_name);

class ReportWriteFailure : public testing::TestWithParam<RunCase> {};

TEST_P(ReportWriteFailure, SaysSoAndFails)
{
    // A report that could not be written is not a success: one line on
    // standard error naming the problem and a non-zero status.
    const ProgramResult result = run_program(PUT_RISK_EXE, GetParam().input);
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_TRUE(std::regex_match(result.err,
                                 std::regex("put_risk: cannot write the report to standard output: [^\n]+\n")))
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ReportWriteFailure,
    testing::Values(
        //      case            standard output
        RunCase{"device_full", with_stdout(ProgramInput::Stdout::device_full)},
        RunCase{"closed", with_stdout(ProgramInput::Stdout::closed)}),
    case_name);
