/*
 * Scores a history of daily loss forecasts by how many exceptions occurred, how they cluster and
 * how large they were. The count tests need only totals, while the clustering test works on the
 * pair counts that transitions builds from the day-by-day flags, so that call comes first. The
 * likelihood ratios share n_log, which lets fitted rates of exactly 0 or 1 through without a NaN.
 * The Z2 p-value re-forms the statistic on simulated days and ranks the observed value among them.
 * Nothing is kept between calls, and unusable input to the tests that take p throws
 * std::invalid_argument.
 */
#include "backtest.hpp"

#include <boost/math/distributions/binomial.hpp>

#include <array>
#include <cmath>
#include <stdexcept>

namespace risk {

namespace {

void check_p(double p, const char *who)
{
    // Negated so that a NaN, which fails both comparisons, is rejected too.
    if (!(p > 0 && p < 1)) {
        throw std::invalid_argument(std::string(who) + ": tail probability " + std::to_string(p)
                                    + "; it must be in (0, 1)");
    }
}

// n ln x, 0 where n = 0 (0 ln 0 = 0).
double n_log(std::size_t n, double x)
{
    // Without the zero case, 0 times log(0) would be NaN, as when no exception occurred and the
    // fitted rate is 0.
    return n == 0 ? 0 : static_cast<double>(n) * std::log(x);
}

// a is the chance of an exception after a day without one, b after a day with one; passing the
// same value twice states that yesterday does not matter.
double log_likelihood(const Transitions &n, double a, double b)
{
    return n_log(n.n00, 1 - a) + n_log(n.n01, a) + n_log(n.n10, 1 - b) + n_log(n.n11, b);
}

// An empty group gives 0 instead of 0/0; its counts are zero as well, so the value adds nothing to
// the likelihood.
double ratio(std::size_t k, std::size_t m)
{
    return m == 0 ? 0 : static_cast<double>(k) / static_cast<double>(m);
}

} // namespace

LikelihoodRatio kupiec_pof(std::size_t days, std::size_t exceptions, double p)
{
    check_p(p, "kupiec");
    if (days == 0 || exceptions > days) {
        throw std::invalid_argument("kupiec: " + std::to_string(exceptions) + " exceptions in "
                                    + std::to_string(days)
                                    + " days; it needs days >= 1 and exceptions <= days");
    }
    const std::size_t x = exceptions;
    const double rate = static_cast<double>(x) / static_cast<double>(days);
    const double null = n_log(days - x, 1 - p) + n_log(x, p);
    const double fitted = n_log(days - x, 1 - rate) + n_log(x, rate);
    LikelihoodRatio lr;
    // The fitted rate maximises the likelihood, so a negative value can only be rounding, and the
    // clamp keeps it out of the square root. For 5 exceptions in 250 days at p = 0.01, null is
    // about -25.49 and fitted -24.51, giving 1.96 and a p-value near 0.16.
    lr.statistic = std::fmax(0.0, -2 * null + 2 * fitted);
    lr.p_value = std::erfc(std::sqrt(lr.statistic / 2));
    return lr;
}

double binomial_p_value(std::size_t days, std::size_t exceptions, double p)
{
    check_p(p, "binomial test");
    if (days == 0 || exceptions > days) {
        throw std::invalid_argument("binomial test: " + std::to_string(exceptions)
                                    + " exceptions in " + std::to_string(days)
                                    + " days; it needs days >= 1 and exceptions <= days");
    }
    // At least 0 exceptions is certain; returning here also keeps the unsigned exceptions - 1
    // below from wrapping.
    if (exceptions == 0) {
        return 1;
    }
    const boost::math::binomial_distribution<double> law(static_cast<double>(days), p);
    // The complement of the cdf at x - 1 is P(X > x - 1) = P(X >= x), computed directly so that a
    // tiny tail is not lost in 1 - cdf.
    return boost::math::cdf(boost::math::complement(law, static_cast<double>(exceptions - 1)));
}

Transitions transitions(const std::vector<bool> &exceptions)
{
    Transitions n;
    // Starts at the second day because each step needs the day before; the flags 0, 1, 1, 0 give
    // one each of n01, n11 and n10. Histories of fewer than two days leave all counts zero.
    for (std::size_t t = 1; t < exceptions.size(); ++t) {
        const bool a = exceptions[t - 1];
        const bool b = exceptions[t];
        (a ? (b ? n.n11 : n.n10) : (b ? n.n01 : n.n00)) += 1;
    }
    return n;
}

Christoffersen christoffersen(const Transitions &n, double p)
{
    check_p(p, "christoffersen");
    const double pi0 = ratio(n.n01, n.n00 + n.n01);
    const double pi1 = ratio(n.n11, n.n10 + n.n11);
    const double pi = ratio(n.n01 + n.n11, n.n00 + n.n01 + n.n10 + n.n11);
    const double fitted = log_likelihood(n, pi0, pi1);
    Christoffersen c;
    // With no transitions every term is zero, so both statistics are 0 and both p-values 1.
    c.independence.statistic = std::fmax(0.0, 2 * (fitted - log_likelihood(n, pi, pi)));
    c.independence.p_value = std::erfc(std::sqrt(c.independence.statistic / 2));
    c.conditional_coverage.statistic = std::fmax(0.0, 2 * (fitted - log_likelihood(n, p, p)));
    c.conditional_coverage.p_value = std::exp(-c.conditional_coverage.statistic / 2);
    return c;
}

TrafficLight traffic_light(std::size_t exceptions)
{
    static constexpr std::array<double, 5> yellow = {0.40, 0.50, 0.65, 0.75, 0.85};
    TrafficLight light;
    light.exceptions = exceptions;
    if (exceptions <= 4) {
        light.zone = "green";
        light.plus_factor = 0;
    } else if (exceptions <= 9) {
        light.zone = "yellow";
        // Seven exceptions, for example, pick index 2, a factor of 0.65.
        light.plus_factor = yellow[exceptions - 5];
    } else {
        light.zone = "red";
        light.plus_factor = 1;
    }
    const boost::math::binomial_distribution<double> law(250, 0.01);
    light.cumulative_probability =
        exceptions >= 250 ? 1 : boost::math::cdf(law, static_cast<double>(exceptions));
    return light;
}

double z2_statistic(const std::vector<double> &pnl, const std::vector<double> &quantile,
                    const std::vector<double> &es, double p)
{
    check_p(p, "z2");
    const std::size_t T = pnl.size();
    if (T == 0 || quantile.size() != T || es.size() != T) {
        throw std::invalid_argument("z2: " + std::to_string(T) + " days of P&L, "
                                    + std::to_string(quantile.size()) + " quantiles and "
                                    + std::to_string(es.size())
                                    + " expected shortfalls; it needs as many, at least 1");
    }
    double s = 0;
    for (std::size_t t = 0; t < T; ++t) {
        // Strict: a P&L equal to the quantile is no exception, and the simulation below must use
        // the same test. With P&L -3 and 1, quantiles -2, shortfalls 3 and p = 0.5, s is -1 and
        // the result 0.
        if (pnl[t] < quantile[t]) {
            s += pnl[t] / es[t];
        }
    }
    return s / (static_cast<double>(T) * p) + 1;
}

double z2_p_value(double z2, const std::vector<double> &quantile, const std::vector<double> &es,
                  double p, const ForecastDraw &draw, const CounterUniform &uniform,
                  std::size_t simulations, unsigned threads)
{
    check_p(p, "z2 p-value");
    const std::size_t T = quantile.size();
    if (T == 0 || es.size() != T || simulations == 0) {
        throw std::invalid_argument("z2 p-value: " + std::to_string(T) + " days and "
                                    + std::to_string(simulations)
                                    + " simulations; it needs at least 1 of each");
    }
    std::vector<double> simulated(simulations);
    // Each run writes only its own slot and takes its uniforms by run and day, so the order of
    // runs does not affect the result.
    for_replicates(0, simulations, threads, [&](std::size_t m) {
        double s = 0;
        for (std::size_t t = 0; t < T; ++t) {
            const double x = draw(t, uniform(m, t));
            if (x < quantile[t]) {
                s += x / es[t];
            }
        }
        simulated[m] = s / (static_cast<double>(T) * p) + 1;
    });
    std::size_t below = 0;
    for (double v : simulated) {
        // Ties are not counted, and the p-value moves in steps of 1 / simulations, so it can be
        // exactly 0.
        below += v < z2 ? 1 : 0;
    }
    return static_cast<double>(below) / static_cast<double>(simulations);
}

} // namespace risk
