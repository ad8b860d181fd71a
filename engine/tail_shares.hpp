// Each leg's share of a simulation's TCE: the leg's own mean loss over the
// tail's scenarios, the Euler allocation of the simulated TCE.
//
// Method: the normals of monte_carlo's sample, whose values are kept in draw
// order, are drawn again (the same generator and seed) up to the tail's
// last scenario, and each leg is revalued at the scenarios of the tail.
// With q the empirical quantile V_(k), k = ceil(p N), m the scenarios below
// it and c those at it, leg l's share is
//   s_l = -(1 / (N p)) (sum_{V_i < q} v_{l,i} + (N p - m) / c sum_{V_i = q} v_{l,i}),
// the TCE's estimator -q + sum_{V_i < q} (q - V_i) / (N p) taken leg by leg:
// the shares add up to the TCE, to the rounding of the legs' sum. The
// standard error of each, with q held fixed (as the TCE's own), is
// sqrt(Var(v_l 1{V < q}) / N) / p.
//
// Accuracy: that of the sample, each share with its standard error; the
// shares add up to monte_carlo's TCE to the rounding of the sum. Domain:
// any book on one underlying; memory 8 bytes a path, the sample's own.
#pragma once

#include "book.hpp"
#include "multi_book.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace risk {

struct LegShares {
    std::vector<double> share;          // per leg, in the book's order
    std::vector<double> standard_error; // of each share
};

// The shares of book_monte_carlo_sample's TCE at tail probability p.
// `progress` is told after each block of 65,536 draws, on the calling
// thread; what it throws ends the draw.
LegShares book_monte_carlo_shares(const Book &book, std::int64_t paths, std::uint64_t seed,
                                  double p, const Progress &progress = {});

// The same in two steps, so that one sample serves every level: the
// sample's values in draw order (book_monte_carlo_sample's, unsorted), and
// the shares at p from them, the draws made again from `seed` up to the
// tail's last scenario. The same bits as book_monte_carlo_shares.
std::vector<double> book_monte_carlo_values(const Book &book, std::int64_t paths,
                                            std::uint64_t seed, const Progress &progress = {});
LegShares book_monte_carlo_shares_of(const Book &book, const std::vector<double> &values,
                                     std::uint64_t seed, double p);

// monte_carlo of a book on several underlyings (multi_book.hpp): its
// simulation on `threads` threads keeps its worst ceil(p N) + 1 scenarios
// by value and index (more where the last of them ties with q, until one
// lies above q or all are kept); each leg is revalued at those with V <= q
// alone, their draws made again from (seed, i), in the order of i. The
// shares in the order of the books and of their legs, the same on any
// number of threads. Memory 16 bytes a kept scenario, for up to 3/2 of
// them and two blocks, whatever the thread count.
// `progress` is told after each block, from whichever thread ran it, one
// call at a time; what it throws stops every thread and reaches the caller.
LegShares multi_book_monte_carlo_shares(const MultiBook &book, std::int64_t paths,
                                        std::uint64_t seed, unsigned threads, double p,
                                        const Progress &progress = {});

// The independent normals of monte_carlo's scenario i of a book on several
// underlyings, one per underlying (multi_book_simulation.cpp).
void monte_carlo_scenario_normals(std::uint64_t seed, std::int64_t i, std::vector<double> &z);

// monte_carlo's worst `kept` scenarios of first to last - 1
// (multi_book_simulation.cpp): (V_i, i), sorted by value and then index, the
// same on any number of threads; and the worst `kept` of several such lists,
// the same however the scenarios were split among them.
std::vector<std::pair<double, std::int64_t>>
multi_book_worst_scenarios(const MultiBook &book, std::int64_t first, std::int64_t last,
                           std::uint64_t seed, unsigned threads, std::size_t kept,
                           const Progress &progress = {});
std::vector<std::pair<double, std::int64_t>>
merge_worst_scenarios(std::vector<std::vector<std::pair<double, std::int64_t>>> parts,
                      std::size_t kept);

// The shares of monte_carlo's TCE at p from its worst scenarios of N,
// (V_i, i) sorted: each leg revalued at those with V_i <= q, q = V_(k), k =
// ceil(p N), their draws made again from (seed, i), in the order of i. None
// where the list does not settle the tail: under k scenarios, or its last
// ties with q while scenarios are left out.
std::optional<LegShares>
multi_book_shares_from_worst(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                             double p, const std::vector<std::pair<double, std::int64_t>> &worst);

// importance_sampling's shares (multi_book.hpp) at tail probability p, from
// its pooled quantile q of all N scenarios: the mixture's scenarios drawn
// again, each leg revalued at those with V_i <= q, leg l's share
//   s_l = -(1 / (N p)) (sum_{V_i < q} w_i v_{l,i}
//                       + (N p - W_<) / W_= sum_{V_i = q} w_i v_{l,i}),
// W_< and W_= the weights below and at q: the weighted TCE's estimator
// taken leg by leg, the shares adding up to the TCE to the rounding of the
// legs' sum. The standard error of each, q held fixed, sqrt(Var(w v_l 1{V
// < q}) / N) / p over all N. One more pass over the scenarios, each leg's
// change in double (within 1e-15 of its terms) where V <= q: some 1.4 times
// the figures' own time on the README's written options. The sums in long
// double, block by block and the blocks in order: the same bits on any
// number of threads. Memory: the sums of the blocks done ahead of one not
// yet done. The reference of the shares that the figures' pass gives
// (below), which evaluate and tce_shares give.
LegShares importance_sampling_shares(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                     unsigned threads, double p, double quantile,
                                     const Progress &progress = {});

// The same shares from the figures' own pass over every replicate (one
// process's, or the writing process's again where several share the
// figures): each scenario's legs are valued in the block revaluation that
// gives its V (fast_values, each leg's part in double, within some 4 ulp of
// its terms). Below its replicate's floor, which lies below the pooled
// quantile, a scenario is folded into each leg's sums of w v_l and
// (w v_l)^2 and the sum of w (long double, block by block, the blocks and
// then the replicates in order); from the floor up to the last value its
// replicate's tail settles, (V, i) is kept in the scenarios' order, 16
// bytes a scenario of the band (beside the figures' own 16). With the
// pooled quantile the kept ones below and at it are drawn again and each
// leg revalued as in the pass above, which finishes the estimator: the
// same shares as that pass to the rounding of the folded legs' parts and
// of the sums' order, the same bits on any number of threads.
struct ImportanceLegs {
    std::size_t legs = 0;
    std::vector<long double> below, squares; // over the folded scenarios
    long double weight_below = 0;
    std::vector<std::vector<double>> kept;        // each replicate's (V, i)
    std::vector<std::pair<double, double>> bands; // each replicate's floor and last
};
// importance_sampling_tails of every replicate (multi_book.hpp), the same
// tails, and each leg's sums and the bands' scenarios in `legs`.
std::vector<ReplicateTail> importance_sampling_tails(const MultiBook &book, std::int64_t paths,
                                                     std::uint64_t seed, unsigned threads, double p,
                                                     ImportanceLegs &legs,
                                                     const Progress &progress = {});
// The shares at the pooled quantile from those sums and scenarios, of the same book,
// seed and p; none where a replicate's band does not hold it (the figures
// then give none either).
std::optional<LegShares> importance_sampling_shares(const MultiBook &book, std::uint64_t seed,
                                                    const ImportanceLegs &legs, std::int64_t paths,
                                                    double p, double quantile);

// quasi_monte_carlo's shares of a book on several underlyings (one too, as
// a MultiBook of one): each replicate's worst scenarios kept by value and
// index as quasi_monte_carlo_tails keeps its values (the same points, the
// same V), and each leg revalued at the point of every scenario with V <= q
// (q the pooled quantile) or V <= q_r (replicate r's own). The share is the
// estimator above over all N points at the pooled q, as the figures are;
// its standard error the spread of the replicates' own shares (each at its
// own q_r, over its n_r points) about it, sqrt(sum_r (s_r - s)^2 / (R (R -
// 1))), as the TCE's. In the order of the books and of their legs, the same
// on any number of threads. None where a replicate's kept scenarios do not
// settle the pooled tail or its own (its last kept value not above q and
// q_r while scenarios are left out). One pass of the figures' own
// (quasi_monte_carlo_tails with the legs, below), whose tails it drops.
std::optional<LegShares> multi_book_quasi_monte_carlo_shares(const MultiBook &book,
                                                             std::int64_t paths, std::uint64_t seed,
                                                             unsigned threads, double p,
                                                             const Progress &progress = {});

// quasi_monte_carlo's shares from the figures' own pass: every replicate's
// worst scenarios (V, i), sorted by value and then index, the same list as
// quasi_monte_carlo_worst_scenarios gives, each with its point's normals
// (`dimension` a scenario, in the list's order), and its scenario count;
// the shares from them, each leg revalued at its point as above (the list
// and the points the same bits as the scalar pass and quasi_monte_carlo_point
// give). Memory (16 + 8 d) bytes a kept scenario, and each thread's points
// of up to twice its list.
struct QuasiLegs {
    std::size_t dimension = 0;
    std::vector<std::vector<std::pair<double, std::int64_t>>> worst;
    std::vector<std::vector<double>> points;
    std::vector<std::int64_t> counts;
};
// quasi_monte_carlo_tails of every replicate (multi_book.hpp), the same
// tails, and their kept scenarios in `legs`.
std::vector<ReplicateTail> quasi_monte_carlo_tails(const MultiBook &book, std::int64_t paths,
                                                   std::uint64_t seed, unsigned threads, double p,
                                                   QuasiLegs &legs, const Progress &progress = {});
std::optional<LegShares> quasi_monte_carlo_shares(const MultiBook &book, std::int64_t paths,
                                                  double p, const QuasiLegs &legs);

// quasi_monte_carlo's points (multi_book_simulation.cpp): the first scenario
// of a replicate among N, its point i's independent normals (z's size the
// dimension), and its worst `kept` scenarios (V, i), sorted by value and
// then index, the same on any number of threads, valued one point at a
// time: the references of the figures' pass.
std::int64_t quasi_monte_carlo_replicate_start(std::int64_t paths, int replicate);
void quasi_monte_carlo_point(std::uint64_t seed, int replicate, std::int64_t i,
                             std::vector<double> &z);
std::vector<std::pair<double, std::int64_t>>
quasi_monte_carlo_worst_scenarios(const MultiBook &book, std::int64_t paths, int replicate,
                                  std::uint64_t seed, unsigned threads, std::size_t kept,
                                  const Progress &progress = {});

} // namespace risk
