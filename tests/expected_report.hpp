// The report put_risk must print, from the same library functions, and the
// check that a run printed it and succeeded.
#pragma once

#include "report_figures.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace report_text {

inline std::string line(const char *format, double value)
{
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The two lines as the program writes them, each ending in " \n".
inline const std::string &lines()
{
    static const std::string report = [] {
        const ReportFigures figures = report_figures();
        return line("0.01 quantile of V is %f \n", figures.quantile)
               + line("TCE_0.99 of V is %f \n", figures.tce);
    }();
    return report;
}

// The bytes on standard output.
inline const std::string &bytes()
{
    static const std::string report = text_stream(lines());
    return report;
}

} // namespace report_text

// A run with `bytes` on standard input.
inline ProgramInput with_stdin(std::string bytes)
{
    ProgramInput input;
    input.stdin_bytes = std::move(bytes);
    return input;
}

inline void expect_report_and_success(const ProgramResult &result)
{
    EXPECT_EQ(result.out, report_text::bytes());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
}
