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

Position
heavy_call() // vol 2 to expiry 10: S_T's tail moments are carried by draws 6 deviations out
{
    Position position;
    position.type = OptionType::call;
    position.sigma = 2;
    position.U = 10;
    position.T = 10;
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

} // namespace

TEST(MonteCarloCoverage, IntervalsHoldAsOftenAsTheyClaimWhereTheyAreGiven)
{
    // 200 seeds: a true 95 % coverage is seen below 90 % by chance with
    // probability 0.002. Where the sample is too thin, no figure is the
    // right answer, and these cases say how often one must be withheld.
    //   what                       position          level   paths  least share given (q, TCE)
    const CoverageCase cases[] = {
        {"p N = 100", report_position(), 0.99, 10000, 1.0, 1.0},
        {"p N = 50", report_position(), 0.995, 10000, 1.0, 0.9},
        {"p N = 30", report_position(), 0.997, 10000, 1.0, 0.0},
        {"p N = 10", report_position(), 0.999, 10000, 1.0, 0.0},
        {"p N = 10, 1e3 paths", report_position(), 0.99, 1000, 1.0, 0.0},
        {"p N = 2", report_position(), 0.9998, 10000, 0.0, 0.0},
        {"p N = 1", report_position(), 0.99, 100, 0.0, 0.0},
        {"heavy tail", heavy_call(), 0.99, 100000, 1.0, 0.0},
    };
    const int seeds = 200;
    for (const CoverageCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Coverage coverage = measure(c, seeds);
        std::printf("%-22s level %-7g paths %-7lld quantile given %3d covered %3d; TCE given %3d "
                    "covered %3d (of %d)\n",
                    c.what, c.level, static_cast<long long>(c.paths), coverage.quantile_given,
                    coverage.quantile_covered, coverage.tce_given, coverage.tce_covered,
                    coverage.runs);
        if (coverage.quantile_given > 0) {
            EXPECT_GE(coverage.quantile_covered, 0.90 * coverage.quantile_given);
        }
        if (coverage.tce_given > 0) {
            EXPECT_GE(coverage.tce_covered, 0.90 * coverage.tce_given);
        }
        EXPECT_GE(coverage.quantile_given, c.least_quantile_given * seeds);
        EXPECT_GE(coverage.tce_given, c.least_tce_given * seeds);
    }
}
