// The built option_risk end to end: its report method gives the report
// program's figures to the last bit, and bad input leaves standard output
// empty with status 2.
#include "run_program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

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
    const std::optional<double> quantile = printed_figure(report.out, "quantile");
    const std::optional<double> tce = printed_figure(report.out, "tce");
    ASSERT_TRUE(quantile && tce) << report.out;
    EXPECT_EQ(entry.at("quantile").get<double>(), *quantile);
    EXPECT_EQ(entry.at("tce").get<double>(), *tce);
}

TEST(OptionRiskProgram, BadInputPrintsNothingOnStandardOutput)
{
    ProgramInput input;
    input.args = {"--vol", "-1", "--format", "json"};
    const ProgramResult result = run_program(OPTION_RISK_EXE, input);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              text_stream("option_risk: --vol '-1': must be a finite number greater than 0\n"));
}

#ifndef _WIN32
TEST(OptionRiskProgram, AFailedWriteSaysWhyAndFails)
{
    // One line on standard error with the cause, and status 1: output
    // small enough to fail at the final flush, and a scan whose CSV fails
    // in mid-run.
    //   arguments                                       standard output   cause
    const struct {
        std::vector<std::string> args;
        ProgramInput::Stdout stdout_mode;
        const char *cause;
    } cases[] = {
        {{"--method", "exact"}, ProgramInput::Stdout::device_full, "No space left on device"},
        {{"--method", "delta_normal", "--format", "csv", "--scan", "vol=0.1:0.5:100000"},
         ProgramInput::Stdout::device_full,
         "No space left on device"},
        {{"--method", "exact"}, ProgramInput::Stdout::closed, "Bad file descriptor"},
    };
    for (const auto &c : cases) {
        ProgramInput input;
        input.args = c.args;
        input.stdout_mode = c.stdout_mode;
        const ProgramResult result = run_program(OPTION_RISK_EXE, input);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, std::string("option_risk: cannot write the figures to standard "
                                          "output: ")
                                  + c.cause + "\n");
    }
}
#endif

#ifndef _WIN32
TEST(OptionRiskProgram, ABookReadFromADirectorySaysSo)
{
    // Standard input a directory: its read error, not the end of an empty
    // book; the same for a file named that is one.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--book", "-"}, std::vector<std::string>{"--book", "/"}}) {
        ProgramInput input;
        input.launcher = {"/bin/sh", "-c", "exec \"$@\" < /", "sh"};
        input.args = args;
        const ProgramResult result = run_program(OPTION_RISK_EXE, input);
        EXPECT_EQ(result.exit_status, 2) << args[1];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "option_risk: --book '" + args[1] + "': cannot be read: Is a directory\n");
    }
}
#endif
