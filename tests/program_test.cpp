// The built program end to end, on every target: its exact output and its
// wait for one character, whatever its input, arguments or environment.
// What needs POSIX (a console, closed and full streams, a built locale) is in
// program_posix_test.cpp.
#include "exact_model.hpp"
#include "expected_report.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

TEST(ReportForm, ExpectedReportHasTheSystemsFormat)
{
    // Sign, integer digits, six decimals, and a space before each newline;
    // the figures are the exact ones to printing precision.
    const std::regex form("0\\.01 quantile of V is (-[0-9]+\\.[0-9]{6}) \n"
                          "TCE_0\\.99 of V is ([0-9]+\\.[0-9]{6}) \n");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(report_text::lines(), parts, form)) << report_text::lines();
    EXPECT_NEAR(std::stod(parts[1]), exact::exact_quantile, 1e-6 + 5e-7);
    EXPECT_NEAR(std::stod(parts[2]), exact::exact_tce, 2e-3);
}

// Inputs, arguments and environments ---------------------------------------

namespace {

struct RunCase {
    const char *name;
    ProgramInput input;
};

std::ostream &operator<<(std::ostream &out, const RunCase &c)
{
    return out << c.name;
}

ProgramInput with_args(std::vector<std::string> args)
{
    ProgramInput input = with_stdin("q\n");
    input.args = std::move(args);
    return input;
}

ProgramInput with_environment(bool empty, std::vector<std::string> extra)
{
    ProgramInput input = with_stdin("q\n");
    input.empty_environment = empty;
    input.extra_environment = std::move(extra);
    return input;
}

std::string random_bytes(std::size_t n)
{
    std::mt19937 generator(20261221);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(n, '\0');
    for (auto &b : bytes) {
        b = static_cast<char>(byte(generator));
    }
    return bytes;
}

std::vector<std::string> many_odd_arguments()
{
    std::vector<std::string> args{"--help", "-h",       "",         " ",
                                  "--",     "-",        "1e308",    "%s%n%f",
                                  "\"",     "a\\\"b\\", "\xff\xfe", std::string(5000, 'x')};
    for (int i = 0; i < 2000; ++i) {
        args.push_back("arg" + std::to_string(i));
    }
    return args;
}

class ReportRun : public testing::TestWithParam<RunCase> {};

} // namespace

TEST_P(ReportRun, PrintsTheReportAndSucceeds)
{
    expect_report_and_success(run_program(PUT_RISK_EXE, GetParam().input));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ReportRun,
    testing::Values(
        //      case                          arguments, standard input, environment
        RunCase{"character", with_stdin("q\n")},
        RunCase{"character_without_newline", with_stdin("q")},
        RunCase{"stdin_empty", with_stdin("")},
        RunCase{"only_blanks", with_stdin(" \t\n\n\v\f\r\n   ")},
        RunCase{"blank_lines_then_character", with_stdin("\n\n \t\n  \nx\n")},
        RunCase{"random_binary_bytes", with_stdin(random_bytes(4096))},
        RunCase{"twenty_megabytes_of_blanks", with_stdin(std::string(20 << 20, ' '))},
        RunCase{"arguments", with_args({"--help"})},
        RunCase{"many_odd_arguments", with_args(many_odd_arguments())},
        RunCase{"empty_environment", with_environment(true, {})},
        RunCase{"utf8_locale", with_environment(false, {"LC_ALL=C.UTF-8"})}),
    [](const testing::TestParamInfo<RunCase> &row) { return row.param.name; });
