// Monte Carlo's intervals by their coverage over fixed seeds: at each
// (position, level, paths), over 200 seeds, how often the 95 % interval of
// the quantile holds the exact quantile and the TCE lies within 1.96 of its
// standard errors of the exact TCE, counted among the runs that give them;
// and how often the sample is judged too thin to give them at all.
#include "option_model.hpp"
#include "tail_methods.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace risk;

namespace {

struct CoverageCase {
    const char *what;
    Position position;
    double level;
    std::int64_t paths;
    // What the sample may support: the least share of runs with each figure.
    double least_quantile_given, least_tce_given;
};

Position report_position()
{
    return Position{};
}

// A written call held to expiry: at vol 2 over ten years its TCE sits in
// draws six deviations out, which no sample of 1e5 or 1e6 paths reaches.
Position call_at(double vol, double expiry)
{
    Position position;
    position.type = OptionType::call;
    position.sigma = vol;
    position.U = expiry;
    position.T = expiry;
    return position;
}

struct Coverage {
    int runs = 0, quantile_given = 0, quantile_covered = 0, tce_given = 0, tce_covered = 0;
};

Coverage measure(const CoverageCase &c, int seeds)
{
    const double p = tail_probability(c.level);
    const TailFigures exact = exact_figures(c.position, p);
    Coverage coverage;
    for (int seed = 1; seed <= seeds; ++seed) {
        const TailFigures mc = monte_carlo_figures(
            monte_carlo_sample(c.position, c.paths, static_cast<std::uint64_t>(seed)), p);
        ++coverage.runs;
        if (mc.quantile_low && mc.quantile_high) {
            ++coverage.quantile_given;
            coverage.quantile_covered +=
                *mc.quantile_low <= exact.quantile && exact.quantile <= *mc.quantile_high;
        }
        if (mc.error && std::isfinite(mc.tce)) {
            ++coverage.tce_given;
            coverage.tce_covered += std::fabs(mc.tce - exact.tce) <= 1.959963984540054 * *mc.error;
        }
    }
    return coverage;
}

std::ostream &operator<<(std::ostream &out, const CoverageCase &c)
{
    return out << c.what << ", level " << c.level << ", " << c.paths << " paths";
}

// 200 seeds: a true 95 % coverage is seen below 90 % by chance with
// probability 0.002. Where the sample is too thin, no figure is the right
// answer; the last two columns are the least share of runs that must give
// each figure, where the sample is ample.
const CoverageCase coverage_cases[] = {
    //   what                  position           level  paths   least given (quantile, TCE)
    {"p N = 100", report_position(), 0.99, 10000, 1.0, 1.0},
    {"p N = 50", report_position(), 0.995, 10000, 1.0, 0.9},
    {"p N = 30", report_position(), 0.997, 10000, 1.0, 0.0},
    {"p N = 10", report_position(), 0.999, 10000, 1.0, 0.0},
    {"p N = 10, 1e3 paths", report_position(), 0.99, 1000, 1.0, 0.0},
    {"p N = 2", report_position(), 0.9998, 10000, 0.0, 0.0},
    {"p N = 1", report_position(), 0.99, 100, 0.0, 0.0},
    {"call, vol 0.8 over 2", call_at(0.8, 2), 0.99, 100000, 1.0, 0.9},
    {"call, vol 1.2 over 5", call_at(1.2, 5), 0.99, 100000, 1.0, 0.0},
    {"call, vol 2 over 10", call_at(2, 10), 0.99, 100000, 1.0, 0.0},
};

class MonteCarloCoverage : public testing::TestWithParam<CoverageCase> {};

} // namespace

TEST_P(MonteCarloCoverage, IntervalsHoldAsOftenAsTheyClaimWhereTheyAreGiven)
{
    const CoverageCase &c = GetParam();
    const int seeds = 200;
    const Coverage coverage = measure(c, seeds);
    std::printf("%-22s level %-7g paths %-7lld quantile given %3d covered %3d; TCE given %3d "
                "covered %3d (of %d)\n",
                c.what, c.level, static_cast<long long>(c.paths), coverage.quantile_given,
                coverage.quantile_covered, coverage.tce_given, coverage.tce_covered, coverage.runs);
    if (coverage.quantile_given > 0) {
        EXPECT_GE(coverage.quantile_covered, 0.90 * coverage.quantile_given);
    }
    if (coverage.tce_given > 0) {
        EXPECT_GE(coverage.tce_covered, 0.90 * coverage.tce_given);
    }
    EXPECT_GE(coverage.quantile_given, c.least_quantile_given * seeds);
    EXPECT_GE(coverage.tce_given, c.least_tce_given * seeds);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonteCarloCoverage, testing::ValuesIn(coverage_cases));
