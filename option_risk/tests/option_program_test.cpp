// The built option_risk end to end: its report method gives the report
// program's figures to the last bit, and bad input leaves standard output
// empty with status 2.
#include "run_program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace {

// A figure of put_risk_figures' output, read back exactly from its
// hexadecimal form.
double figure(const std::string &out, const std::string &name)
{
    const std::size_t at = ("\n" + out).find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name << " not in " << out;
    return std::strtod(out.c_str() + at + name.size() + 1, nullptr);
}

} // namespace

TEST(OptionRiskProgram, ReportMethodGivesTheReportsFiguresToTheLastBit)
{
    // With no flags the position is the report's: the written put, level
    // 0.99, a million panels from 10000 standard deviations out.
    const ProgramResult report = run_program(PUT_RISK_FIGURES_EXE, ProgramInput{});
    ASSERT_EQ(report.exit_status, 0) << report.err;
    ProgramInput input;
    input.args = {"--method", "report", "--format", "json"};
    const ProgramResult option = run_program(OPTION_RISK_EXE, input);
    ASSERT_EQ(option.exit_status, 0) << option.err;
    const nlohmann::json entry = nlohmann::json::parse(option.out).at("results").at(0);
    ASSERT_EQ(entry.at("method"), "report");
    // JSON carries each double in its shortest round-trip form.
    EXPECT_EQ(entry.at("quantile").get<double>(), figure(report.out, "quantile"));
    EXPECT_EQ(entry.at("tce").get<double>(), figure(report.out, "tce"));
}

TEST(OptionRiskProgram, BadInputPrintsNothingOnStandardOutput)
{
    ProgramInput input;
    input.args = {"--vol", "-1", "--format", "json"};
    const ProgramResult result = run_program(OPTION_RISK_EXE, input);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "option_risk: --vol '-1': must be a finite number greater than 0\n");
}
