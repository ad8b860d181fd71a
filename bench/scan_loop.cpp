// The yardstick of a scan as a whole process: the loop a user would write
// by hand for `option_risk --scan vol=FROM:TO:POINTS --method exact --format
// csv`, the default written put at each volatility. The same points
// (scan_points), the same closed form called directly (exact_figures), each
// row's numbers written by std::to_chars into one buffer, written once.
// Its output is the command's byte for byte (the test scan_loop_output
// compares them), so that the two processes' times compare the same work.
//   scan_loop FROM TO POINTS
#include "evaluate.hpp"
#include "option_model.hpp"
#include "tail_methods.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void append_number(std::string &out, double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: scan_loop FROM TO POINTS\n", stderr);
        return 2;
    }
    risk::Scan scan;
    scan.name = "vol";
    scan.from = std::strtod(argv[1], nullptr);
    scan.to = std::strtod(argv[2], nullptr);
    scan.points = std::strtoll(argv[3], nullptr, 10);
    const std::vector<double> vols = risk::scan_points(scan);

    risk::Position position;
    const double level = 0.99;
    const double p = risk::tail_probability(level);
    // The fields before and after the volatility, the same on every row.
    std::string before = "put,written,";
    for (const double value : {position.S_0, position.K, position.U, position.mu}) {
        append_number(before, value);
        before += ',';
    }
    std::string after = "0,";
    for (const double value : {position.r, position.T, level}) {
        append_number(after, value);
        after += ',';
    }
    after += "exact,";

    std::string out = "type,side,spot,strike,expiry,drift,vol,dividend,rate,horizon,level,method,"
                      "quantile,tce,tce_error_bound,tce_standard_error,quantile_low_95,"
                      "quantile_high_95,note\n";
    out.reserve(out.size() + vols.size() * 128);
    for (const double sigma : vols) {
        position.sigma = sigma;
        const risk::TailFigures figures = risk::exact_figures(position, p);
        out += before;
        append_number(out, sigma);
        out += ',';
        out += after;
        for (const double value : {figures.quantile, figures.tce}) {
            if (std::isfinite(value)) {
                append_number(out, value);
            }
            out += ',';
        }
        out += ",,,,\n";
    }
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0
               ? 0
               : 1;
}
