/*
 * Splits the TCE of a simulated book into one share per leg, for a book on one draw, for several
 * correlated books and for quasi-Monte Carlo replicates. Each route takes q as the k-th least
 * value, collects the scenarios with V <= q and has them revalued leg by leg in shares_at, which
 * holds the estimator common to all. The first two routes carry over only values and scenario
 * indices and form the draws again from the seed, so book and seed must be those of the
 * simulation; the quasi route reads back kept points. A kept list that may cut off ties at q gives
 * an empty result.
 */
#include "tail_shares.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace risk {

namespace {

void check_sample(std::int64_t paths, double p)
{
    // A single path would make the N - 1 in shares_at zero, and p = 0 would make its Np zero. The
    // negated test also turns away a NaN p.
    if (paths < 2 || !(p > 0 && p < 1)) {
        throw std::invalid_argument("monte_carlo shares: paths " + std::to_string(paths) + " and p "
                                    + std::to_string(p) + ": need at least 2 paths and 0 < p < 1");
    }
}

// The tail count k = ceil(p N), at least 1 and at most N.
std::size_t tail_count(std::size_t n, double p)
{
    const auto N = static_cast<double>(n);
    // With p N = 2.5, k is 3. The two limits keep k - 1 a valid index into a sorted sample that is
    // not empty.
    return static_cast<std::size_t>(std::min(std::max(std::ceil(p * N), 1.0), N));
}

// The shares from the quantile q of a sample of n, its scenarios with V_i
// <= q as (i, V_i) in increasing i, and each leg's change at scenario i,
// leg_changes(i, changes), asked for in that order.
template <typename LegChanges>
LegShares shares_at(const std::vector<std::pair<std::size_t, double>> &tail, double q,
                    std::size_t n, std::size_t legs, double p, LegChanges &&leg_changes)
{
    const auto N = static_cast<double>(n);
    // Ties at q are summed apart from the values below it, since they enter the share with a
    // fractional weight.
    std::vector<long double> below(legs, 0);
    std::vector<long double> squares(legs, 0);
    std::vector<long double> at(legs, 0);
    std::vector<long double> changes(legs, 0);
    std::size_t m = 0;
    std::size_t c = 0;
    for (const auto &[i, v] : tail) {
        leg_changes(i, changes);
        const bool strictly = v < q;
        (strictly ? m : c) += 1;
        for (std::size_t l = 0; l < legs; ++l) {
            if (strictly) {
                below[l] += changes[l];
                squares[l] += changes[l] * changes[l];
            } else {
                at[l] += changes[l];
            }
        }
    }
    const long double Np = static_cast<long double>(N) * p;
    // The tail is a mass of p N scenarios: the m below q count in full and the c ties split the
    // remainder evenly. With N = 10 and p = 0.25, Np is 2.5, so two values below q and two tied at
    // it give each tie the weight 0.25. c is at least 1 because q is itself one of the sample's
    // values.
    const long double rest = (Np - static_cast<long double>(m)) / static_cast<long double>(c);
    LegShares shares;
    for (std::size_t l = 0; l < legs; ++l) {
        // Where the legs' changes add up to V, the shares add up to -(sum of V below q + (Np - m)
        // q) / Np, which is -q + mean((q - V)^+) / p rearranged.
        shares.share.push_back(static_cast<double>(-(below[l] + rest * at[l]) / Np));
        const long double mean = below[l] / N;
        // The variance is taken over all N scenarios, the leg's change counting as 0 wherever V is
        // not below q. A tail made up of ties alone therefore gives 0.
        const long double variance = (squares[l] / N - mean * mean) * N / (N - 1);
        // Rounding can leave the difference of squares slightly negative, which would make the
        // root NaN.
        shares.standard_error.push_back(
            static_cast<double>(std::sqrt(std::max(variance, 0.0L) / N) / p));
    }
    return shares;
}

// The shares from the sample's values V, in scenario order (see shares_at).
template <typename LegChanges>
LegShares tail_shares(const std::vector<double> &V, std::size_t legs, double p,
                      LegChanges &&leg_changes)
{
    const std::size_t k = tail_count(V.size(), p);
    // q = V_(k), the top of a heap of the k least.
    std::priority_queue<double> least;
    for (const double v : V) {
        if (least.size() < k) {
            least.push(v);
        } else if (v < least.top()) {
            // The top is the greatest of the k least values so far, so a smaller value displaces
            // it. V itself stays in scenario order, on which the replay of the draws relies.
            least.pop();
            least.push(v);
        }
    }
    const double q = least.top();
    std::vector<std::pair<std::size_t, double>> tail;
    // A second pass is needed because ties with q may outnumber the places in the heap. Scanning
    // upwards also gives the increasing i that shares_at requires.
    for (std::size_t i = 0; i < V.size(); ++i) {
        if (!(V[i] > q)) {
            tail.emplace_back(i, V[i]);
        }
    }
    return shares_at(tail, q, V.size(), legs, p, leg_changes);
}

} // namespace

// The values are returned unsorted, so that V[i] belongs to draw i and book_monte_carlo_shares_of
// can recover that draw from the seed.
std::vector<double> book_monte_carlo_values(const Book &book, std::int64_t paths,
                                            std::uint64_t seed, const Progress &progress)
{
    // No level is involved yet; 0.5 just satisfies the test on p.
    check_sample(paths, 0.5);
    const BookTerms terms = book_terms(book);
    // The sample in draw order, as sorted_sample (tail_methods.hpp) draws it.
    std::vector<double> V(static_cast<std::size_t>(paths));
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> draw;
    constexpr std::size_t block = std::size_t{1} << 16;
    for (std::size_t i = 0; i < V.size(); ++i) {
        V[i] = static_cast<double>(book_value_change(terms, draw(generator)));
        // 100,000 paths report 65,536 and then 100,000; an exact multiple of the block reports its
        // end once.
        if (progress && ((i + 1) % block == 0 || i + 1 == V.size())) {
            progress(static_cast<std::int64_t>(i + 1), paths);
        }
    }
    return V;
}

LegShares book_monte_carlo_shares(const Book &book, std::int64_t paths, std::uint64_t seed,
                                  double p, const Progress &progress)
{
    check_sample(paths, p);
    return book_monte_carlo_shares_of(book, book_monte_carlo_values(book, paths, seed, progress),
                                      seed, p);
}

// V must be what book_monte_carlo_values gave for this same book and seed, as its indices are
// matched to draws by position alone.
LegShares book_monte_carlo_shares_of(const Book &book, const std::vector<double> &V,
                                     std::uint64_t seed, double p)
{
    check_sample(static_cast<std::int64_t>(V.size()), p);
    const BookTerms terms = book_terms(book);
    // The same draws once more, each leg revalued where asked.
    std::mt19937_64 again(seed);
    // The distribution starts afresh along with the generator, since it may carry a spare value
    // from one call to the next.
    std::normal_distribution<double> redraw;
    std::size_t drawn = 0;
    double x = 0;
    return tail_shares(V, terms.legs.size(), p,
                       [&](std::size_t i, std::vector<long double> &changes) {
                           // Advances to draw i and leaves it in x. Asked for scenarios 0 and then
                           // 3, it draws once, then three times more. An index lower than the last
                           // would silently reuse the old x, hence the increasing order.
                           for (; drawn <= i; ++drawn) {
                               x = redraw(again);
                           }
                           for (std::size_t l = 0; l < terms.legs.size(); ++l) {
                               changes[l] = leg_value_change(terms, terms.legs[l], x);
                           }
                       });
}

std::optional<LegShares>
multi_book_shares_from_worst(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                             double p, const std::vector<std::pair<double, std::int64_t>> &worst)
{
    check_sample(paths, p);
    const auto n = static_cast<std::size_t>(paths);
    const std::size_t k = tail_count(n, p);
    // worst is read as sorted from the least value up. Unless it is the whole sample, its last
    // value must lie above q; otherwise further ties with q may have been left out, and the count
    // c would be too small.
    if (worst.size() < k || (worst.size() < n && !(worst.back().first > worst[k - 1].first))) {
        return std::nullopt;
    }
    const std::vector<std::vector<double>> L =
        correlation_factor(book.correlation, book.books.size());
    std::size_t legs = 0;
    const std::vector<BookTerms> terms = books_terms(book, legs);
    const std::size_t d = terms.size();
    const double q = worst[k - 1].first;
    std::vector<std::pair<std::size_t, double>> tail;
    for (const auto &[v, i] : worst) {
        if (v <= q) {
            tail.emplace_back(static_cast<std::size_t>(i), v);
        }
    }
    // The list came in order of value, while shares_at expects increasing scenario indices.
    std::sort(tail.begin(), tail.end());
    std::vector<double> z(d);
    std::vector<double> x(d);
    return shares_at(tail, q, n, legs, p, [&](std::size_t i, std::vector<long double> &changes) {
        // x = L z, as the simulation forms it.
        monte_carlo_scenario_normals(seed, static_cast<std::int64_t>(i), z);
        for (std::size_t u = 0; u < d; ++u) {
            x[u] = 0;
            for (std::size_t j = 0; j < d; ++j) {
                x[u] += L[u][j] * z[j];
            }
        }
        // One counter runs through all the books, so legs are numbered book after book.
        std::size_t l = 0;
        for (std::size_t u = 0; u < d; ++u) {
            for (const LegTerms &leg : terms[u].legs) {
                changes[l++] = leg_value_change(terms[u], leg, x[u]);
            }
        }
    });
}

LegShares multi_book_monte_carlo_shares(const MultiBook &book, std::int64_t paths,
                                        std::uint64_t seed, unsigned threads, double p,
                                        const Progress &progress)
{
    check_sample(paths, p);
    // The worst k + 1 scenarios, more while the last of them ties with q
    // (an atom at the quantile) and some are left.
    const auto n = static_cast<std::size_t>(paths);
    std::size_t kept = std::min(n, tail_count(n, p) + 1);
    // Each round simulates all the paths again and reports progress anew. With k = 10 it keeps 11,
    // then 22, then 44, up to n, where the test for cut-off ties no longer applies.
    for (;;) {
        const std::optional<LegShares> shares = multi_book_shares_from_worst(
            book, paths, seed, p,
            multi_book_worst_scenarios(book, 0, paths, seed, threads, kept, progress));
        if (shares) {
            return *shares;
        }
        kept = std::min(n, 2 * kept);
    }
}

std::optional<LegShares> multi_book_quasi_monte_carlo_shares(const MultiBook &book,
                                                             std::int64_t paths, std::uint64_t seed,
                                                             unsigned threads, double p,
                                                             const Progress &progress)
{
    check_sample(paths, p);
    QuasiLegs legs;
    // An empty result is passed on to the caller; there is no second run with more kept, as
    // multi_book_monte_carlo_shares has.
    quasi_monte_carlo_tails(book, paths, seed, threads, p, legs, progress);
    return quasi_monte_carlo_shares(book, paths, p, legs);
}

std::optional<LegShares> quasi_monte_carlo_shares(const MultiBook &book, std::int64_t paths,
                                                  double p, const QuasiLegs &legs)
{
    check_sample(paths, p);
    const std::size_t d = book.books.size();
    if (legs.dimension != d || legs.worst.size() != static_cast<std::size_t>(replicates)
        || legs.points.size() != legs.worst.size() || legs.counts.size() != legs.worst.size()) {
        throw std::invalid_argument("quasi_monte_carlo shares: the kept scenarios are of "
                                    + std::to_string(legs.worst.size()) + " replicates in "
                                    + std::to_string(legs.dimension) + " dimensions; need "
                                    + std::to_string(replicates) + " in " + std::to_string(d));
    }
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, d);
    std::size_t leg_count = 0;
    const std::vector<BookTerms> terms = books_terms(book, leg_count);
    // Every value kept, for the pooled q.
    std::vector<double> all;
    for (const auto &list : legs.worst) {
        for (const auto &[v, i] : list) {
            all.push_back(v);
        }
    }
    const std::size_t k = tail_count(static_cast<std::size_t>(paths), p);
    if (all.size() < k) {
        return std::nullopt;
    }
    // This is the k-th least of the whole sample only if no replicate dropped a value up to q,
    // which the loop over the replicates checks before any share is returned.
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k - 1), all.end());
    const double q = all[k - 1];
    // Each leg's change at every scenario that a tail takes, once.
    std::vector<long double> changes;
    std::vector<double> x(d);
    const auto revalue = [&](const double *z) {
        for (std::size_t u = 0; u < d; ++u) {
            x[u] = 0;
            for (std::size_t j = 0; j < d; ++j) {
                x[u] += L[u][j] * z[j];
            }
        }
        for (std::size_t u = 0; u < d; ++u) {
            for (const LegTerms &leg : terms[u].legs) {
                changes.push_back(leg_value_change(terms[u], leg, x[u]));
            }
        }
    };
    // Here the index is a row of `changes`, leg_count entries long, and not a scenario number.
    const auto lookup = [&](std::size_t at, std::vector<long double> &leg_changes) {
        std::copy(changes.begin() + static_cast<std::ptrdiff_t>(at * leg_count),
                  changes.begin() + static_cast<std::ptrdiff_t>((at + 1) * leg_count),
                  leg_changes.begin());
    };
    std::vector<std::pair<std::size_t, double>> pooled_tail;
    std::vector<LegShares> own;
    std::size_t stored = 0;
    for (std::size_t r = 0; r < legs.worst.size(); ++r) {
        const auto &list = legs.worst[r];
        const auto n = static_cast<std::size_t>(legs.counts[r]);
        const std::size_t k_r = tail_count(n, p);
        if (list.size() < k_r) {
            return std::nullopt;
        }
        const double q_r = list[k_r - 1].first;
        // A shortened list must reach beyond both the pooled q and the replicate's own q_r, as it
        // feeds both tails and either may have ties.
        if (list.size() < n && !(list.back().first > std::max(q, q_r))) {
            return std::nullopt;
        }
        std::vector<std::pair<std::size_t, double>> tail;
        for (std::size_t j = 0; j < list.size(); ++j) {
            const double v = list[j].first;
            if (v > std::max(q, q_r)) {
                break;
            }
            // A scenario may belong to both tails but is revalued once; both refer to its row by
            // `stored`. The normals of the list's j-th entry start at j * d.
            revalue(legs.points[r].data() + j * d);
            if (v <= q) {
                pooled_tail.emplace_back(stored, v);
            }
            if (v <= q_r) {
                tail.emplace_back(stored, v);
            }
            ++stored;
        }
        // Only the share of each replicate is read later, not its standard error.
        own.push_back(shares_at(tail, q_r, n, leg_count, p, lookup));
    }
    LegShares shares =
        shares_at(pooled_tail, q, static_cast<std::size_t>(paths), leg_count, p, lookup);
    // The replicates' spread about the pooled share.
    const auto R = static_cast<double>(replicates);
    for (std::size_t l = 0; l < leg_count; ++l) {
        long double squares = 0;
        for (const LegShares &one : own) {
            const long double deviation = static_cast<long double>(one.share[l]) - shares.share[l];
            squares += deviation * deviation;
        }
        // Points within a quasi-random replicate are not independent, so the error set by
        // shares_at is replaced by one from the spread between replicates. For four replicates
        // with deviations 1, -1, 1 and -1 it would be sqrt(4 / 3 / 4), about 0.58.
        shares.standard_error[l] = static_cast<double>(std::sqrt(squares / (R - 1) / R));
    }
    return shares;
}

} // namespace risk
