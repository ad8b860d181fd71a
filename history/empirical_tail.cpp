/*
 * Estimates the quantile and expected shortfall of a sample, intervals for both, the scenario
 * weights behind the shortfall and its forecasts over a moving window. tail_rank refuses a bad p
 * or an empty sample and gives the rank k, so it has to run before anything is read at k - 1.
 * Values are checked for finiteness before that, because a NaN would break the ordering that the
 * selections and sorts rely on; tail_shares gets both checks through tail_weights, which gets them
 * from empirical_tail. No state is kept between calls, and the caller's values are copied before
 * they are reordered.
 */
#include "empirical_tail.hpp"

#include <boost/math/distributions/binomial.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace risk {

namespace {

// An empty vector passes here; tail_rank refuses it, or the window check in rolling_tail.
void check_values(const std::vector<double> &values, const char *who)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            throw std::invalid_argument(std::string(who) + ": scenario value " + std::to_string(i)
                                        + " is " + std::to_string(values[i])
                                        + "; it must be finite");
        }
    }
}

// The ES of a sorted (or partly sorted: its first k - 1 below the k-th)
// sample from its k-th smallest value q: -(sum_{i<k} V_(i) + q (p N - (k -
// 1))) / (p N), the definition's sum with the values that tie q at ranks
// below k counted in the atom's term instead (the same number).
double es_of_ranked(const std::vector<double> &ranked, std::size_t k, double p)
{
    const double pN = p * static_cast<double>(ranked.size());
    double below = 0;
    for (std::size_t i = 0; i + 1 < k; ++i) {
        below += ranked[i];
    }
    const double q = ranked[k - 1];
    // The k-th value counts only for what the k - 1 below it leave of p N. With p N = 2.5, k = 3
    // and lowest values -5, -3, -1 the result is (8 + 0.5) / 2.5 = 3.4. Where p N is below 1, k is
    // 1 and the result is -q.
    return -(below + q * (pN - static_cast<double>(k - 1))) / pN;
}

} // namespace

std::size_t tail_rank(std::size_t N, double p)
{
    // Written as a negation so that a NaN p is refused too.
    if (!(p > 0 && p < 1)) {
        throw std::invalid_argument("tail probability: " + std::to_string(p)
                                    + "; it must be in (0, 1), 1 - level");
    }
    if (N == 0) {
        throw std::invalid_argument("scenarios: none; the tail needs at least one");
    }
    const double pN = p * static_cast<double>(N);
    const double whole = std::round(pN);
    // The tolerance is relative above p N = 1 and absolute below it. A p N of 7.5 is far from
    // whole and goes up to 8.
    const double k = std::fabs(pN - whole) <= 1e-12 * std::fmax(1.0, pN) ? whole : std::ceil(pN);
    // A p N under 1e-12 counts as the whole number 0, and a rank of 0 would make the callers' k -
    // 1 wrap round.
    return std::max<std::size_t>(1, static_cast<std::size_t>(k));
}

EmpiricalTail empirical_tail(const std::vector<double> &values, double p)
{
    check_values(values, "empirical tail");
    const std::size_t N = values.size();
    const std::size_t k = tail_rank(N, p);
    std::vector<double> sorted = values;
    // Only the k-th smallest is needed, so a selection, linear on average, does instead of a full
    // sort.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k - 1),
                     sorted.end());
    const double q = sorted[k - 1];
    // The definition as written: the values strictly below q and their count.
    double below = 0;
    std::size_t count = 0;
    for (double v : values) {
        if (v < q) {
            below += v;
            ++count;
        }
    }
    const double Nd = static_cast<double>(N);
    EmpiricalTail tail;
    tail.quantile = q;
    // Ties at q make count smaller than k - 1, and the atom's term takes up the difference. For
    // -3, -1, -1, 0 at p = 0.75, q is -1 and count 1, so the ES is (0.75 + 0.5) / 0.75 = 5/3.
    tail.es = -(below / Nd + q * (p - static_cast<double>(count) / Nd)) / p;
    tail.rank = k;
    return tail;
}

EstimateInterval quantile_interval(const std::vector<double> &values, double p)
{
    check_values(values, "quantile interval");
    const std::size_t N = values.size();
    tail_rank(N, p); // checks p and N
    const boost::math::binomial_distribution<double> law(static_cast<double>(N), p);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::size_t l = 0; // largest rank with B(l - 1) <= 0.025; 0: none
    std::size_t u = 0; // least rank with B(u - 1) >= 0.975; 0: none
    // B does not fall as the rank rises, so l ends at the last rank that passes and the search can
    // stop at the first one for u. With N = 10 and p = 0.05, B(0) is about 0.599, so no rank
    // serves as l, and B(2) of about 0.989 makes u = 3.
    for (std::size_t rank = 1; rank <= N; ++rank) {
        const double B = boost::math::cdf(law, static_cast<double>(rank - 1));
        if (B <= 0.025) {
            l = rank;
        }
        if (B >= 0.975) {
            u = rank;
            break;
        }
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return {l > 0 ? sorted[l - 1] : nan, u > 0 ? sorted[u - 1] : nan};
}

EstimateInterval bootstrap_es_interval(const std::vector<double> &values, double p,
                                       const CounterUniform &uniform, std::size_t resamples,
                                       unsigned threads)
{
    check_values(values, "bootstrap");
    const std::size_t N = values.size();
    const std::size_t k = tail_rank(N, p);
    // A single resample would leave the standard error's divisor, resamples - 1, at 0.
    if (resamples < 2) {
        throw std::invalid_argument("bootstrap: " + std::to_string(resamples)
                                    + " resamples; it needs at least 2");
    }
    std::vector<double> es(resamples);
    const double Nd = static_cast<double>(N);
    // Each replicate fills its own sample and writes only es[b], so replicates need no lock
    // between them. The uniform may be called from several threads at once and has to allow that.
    // One k serves all resamples, as each has N values.
    for_replicates(0, resamples, threads, [&](std::size_t b) {
        std::vector<double> sample(N);
        for (std::size_t i = 0; i < N; ++i) {
            const double drawn = std::floor(uniform(b, i) * Nd);
            // A uniform close enough to 1 can make the product round to N, one past the end; the
            // minimum brings it back to the last value.
            sample[i] = values[std::min(N - 1, static_cast<std::size_t>(drawn))];
        }
        std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(k - 1),
                         sample.end());
        es[b] = es_of_ranked(sample, k, p);
    });
    std::sort(es.begin(), es.end());
    double mean = 0;
    for (double v : es) {
        mean += v;
    }
    mean /= static_cast<double>(resamples);
    double squares = 0;
    for (double v : es) {
        squares += (v - mean) * (v - mean);
    }
    // 500 resamples give ranks 13 and 488 (from 12.5 and 487.5); 2 give ranks 1 and 2, the
    // smallest and the largest.
    const std::size_t lo = tail_rank(resamples, 0.025);
    const std::size_t hi = tail_rank(resamples, 0.975);
    return {es[lo - 1], es[hi - 1], std::sqrt(squares / static_cast<double>(resamples - 1))};
}

std::vector<double> tail_weights(const std::vector<double> &values, double p)
{
    const EmpiricalTail tail = empirical_tail(values, p);
    std::size_t below = 0;
    std::size_t at = 0;
    for (double v : values) {
        below += v < tail.quantile ? 1 : 0;
        at += v == tail.quantile ? 1 : 0;
    }
    // The quantile is itself one of the values, so at is at least 1. For -3, -1, -1, 0 at p = 0.5
    // the atom is (2 - 1) / 2 and the weights 1, 0.5, 0.5, 0 sum to p N = 2.
    const double atom = (p * static_cast<double>(values.size()) - static_cast<double>(below))
                        / static_cast<double>(at);
    std::vector<double> w(values.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        w[i] = values[i] < tail.quantile ? 1 : (values[i] == tail.quantile ? atom : 0);
    }
    return w;
}

std::vector<double> tail_shares(const std::vector<double> &values,
                                const std::vector<std::vector<double>> &leg_values, double p)
{
    // The weights follow the ranking of the book's values, not each leg's own; this is why the
    // shares add up to the book's ES when the legs add up to its values.
    const std::vector<double> w = tail_weights(values, p);
    const double pN = p * static_cast<double>(values.size());
    std::vector<double> shares(leg_values.size(), 0);
    for (std::size_t l = 0; l < leg_values.size(); ++l) {
        if (leg_values[l].size() != values.size()) {
            throw std::invalid_argument("tail shares: leg " + std::to_string(l) + " has "
                                        + std::to_string(leg_values[l].size())
                                        + " scenario values; the book has "
                                        + std::to_string(values.size()));
        }
        double s = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Leg values outside the tail are left out altogether, since 0 times an infinite one
            // would turn the sum into NaN.
            if (w[i] != 0) {
                s += w[i] * leg_values[l][i];
            }
        }
        shares[l] = -s / pN;
    }
    return shares;
}

RollingTail rolling_tail(const std::vector<double> &values, std::size_t window, double p)
{
    check_values(values, "rolling tail");
    if (window < 1 || window >= values.size()) {
        throw std::invalid_argument("window: " + std::to_string(window) + " scenarios of "
                                    + std::to_string(values.size())
                                    + "; it must be at least 1 and leave a day to forecast");
    }
    const std::size_t k = tail_rank(window, p);
    std::vector<double> sorted(values.begin(),
                               values.begin() + static_cast<std::ptrdiff_t>(window));
    std::sort(sorted.begin(), sorted.end());
    RollingTail rolling;
    const std::size_t days = values.size() - window;
    rolling.quantile.reserve(days);
    rolling.es.reserve(days);
    // The forecast for day j is taken before values[j] enters the window, so it uses earlier days
    // only. The loop ends before the last update, which no forecast would use.
    for (std::size_t j = window;; ++j) {
        rolling.quantile.push_back(sorted[k - 1]);
        rolling.es.push_back(es_of_ranked(sorted, k, p));
        if (j + 1 == values.size()) {
            break;
        }
        // Out goes values[j - W], in comes values[j].
        const auto out = std::lower_bound(sorted.begin(), sorted.end(), values[j - window]);
        // The outgoing value is in the window, so the search finds it or an equal one. Removing
        // before inserting keeps the size at most W: 1, 3, 4 losing 4 and gaining 2 becomes 1, 2,
        // 3.
        sorted.erase(out);
        sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), values[j]), values[j]);
    }
    return rolling;
}

} // namespace risk
