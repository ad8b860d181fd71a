// Books on several correlated underlyings, by simulation.
//
// Model: each underlying u follows geometric Brownian motion to the horizon,
// S_u(T) = S_u exp((mu_u - sigma_u^2/2) T + sigma_u sqrt(T) x_u), with the
// draws x jointly normal, unit variances and correlation matrix C; each leg
// is priced as in a book on one underlying (book.hpp). The change of value is
// the sum over the underlyings of each one's book: V(x) = sum_u V_u(x_u).
//
// monte_carlo: full revaluation of N scenarios. Scenario i's independent
// normals come from Philox4x32-10 (philox.hpp) at the counter (i, c) under
// the key (seed), through Box-Muller (philox.hpp, the engine's own log, sqrt
// and sin, cos of pi a, a block of scenarios at once), two a counter; x = L z
// with C = L L^T (L = Q sqrt(Lambda) from C's eigenvectors, which serves a
// semi-definite C).
// Each V in double (one exp and expm1 an underlying, two erfc an option,
// the engine's own, double_math.hpp, in blocks of 16 scenarios at once),
// taken where the size of its terms (book_value_change_scale) is at most
// 2^10 |V|, so that V is within some 2^-40 of itself; a scenario whose
// terms are larger, where offsetting legs cancel, is revalued in long double
// (book_value_change), V within some ulp of long double (double's under
// MinGW-w64) of its terms' size. The choice
// is the scenario's alone, so it keeps the bits for any split.
// Scenario i depends on (seed, i) alone, so that any split of the scenarios
// over threads gives the same sample, and the worst values, which are all the
// figures read (tail_methods.hpp), are the same numbers: the same figures to
// the bit. Memory: each thread holds its block of scenarios, and all share
// one list of the worst (value, index) pairs, 16 bytes each, at most 3/2 of
// monte_carlo_kept(N, p) (about p N plus the interval's few) and two blocks,
// whatever the thread count.
#pragma once

#include "book.hpp"
#include "quadratic_form.hpp"
#include "tail_methods.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace risk {

struct MultiBook {
    // One book per underlying: its market (every one with the same rate and
    // horizon) and its legs, in the order the file gives them.
    std::vector<Book> books;
    std::vector<std::vector<double>> correlation; // between the underlyings, in that order
    // The correlation checked and factored once, by correlation_cholesky,
    // where the book is made: C = F F^T. Empty: formed where a method needs
    // it. Whoever changes `correlation` clears it.
    std::vector<std::vector<double>> factor{};
};

// Each underlying's book's terms (book.hpp), in the books' order, and the
// number of legs they hold in all.
inline std::vector<BookTerms> books_terms(const MultiBook &book, std::size_t &legs)
{
    std::vector<BookTerms> terms;
    legs = 0;
    for (const Book &one : book.books) {
        terms.push_back(book_terms(one));
        legs += one.legs.size();
    }
    return terms;
}

// A correlation matrix that is not one: the entry (row, column) or the
// eigenvalue at fault, in words.
struct CorrelationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The eigenvalues of a symmetric matrix, ascending, and its eigenvectors as
// columns: cyclic Jacobi rotations until every off-diagonal entry is below
// 1e-15 of the matrix's size; accurate to a few ulp of the largest.
struct Eigen {
    std::vector<double> values;
    std::vector<std::vector<double>> vectors; // vectors[i][j]: entry i of vector j
};
Eigen symmetric_eigen(const std::vector<std::vector<double>> &matrix);

// Checks C: square of `size`, finite, symmetric, unit diagonal, entries in
// [-1, 1], positive semi-definite (least eigenvalue >= -1e-12); throws
// CorrelationError naming the first fault. Returns L with C = L L^T.
std::vector<std::vector<double>> correlation_factor(const std::vector<std::vector<double>> &C,
                                                    std::size_t size);

// The same checks, positive semi-definiteness by Cholesky with diagonal
// pivoting (at each step the largest diagonal entry of what is left; where
// that is at most 1e-12, everything left must be within 1e-12 of 0): in
// n^3 / 3 multiplications, against Jacobi's some 30 n^3. Returns F, n rows
// of as many columns as C's rank, C = F F^T to n ulp. The message of a
// matrix that is not semi-definite names its least eigenvalue, as above.
std::vector<std::vector<double>> correlation_cholesky(const std::vector<std::vector<double>> &C,
                                                      std::size_t size);

// The eigenvalues of a symmetric matrix M, ascending, and the projections
// P^T g of a vector on its eigenvectors (P's columns), without P:
// Householder reflections to a tridiagonal matrix, each applied to g as
// well, then implicit QL with Wilkinson's shift, each rotation applied to
// the projections. In n^3 multiplications (n^2 for the QL part), against
// Jacobi's some 30 n^3. Backward stable: the eigenvalues within a few n
// ulp of M's largest, the projections as accurate against the gaps between
// the eigenvalues.
struct EigenProjection {
    std::vector<double> values;
    std::vector<double> projections;
};
EigenProjection symmetric_eigen_projection(std::vector<std::vector<double>> M,
                                           std::vector<double> g);

// The delta-gamma approximation of V in the independent draws z (x = L z):
// with each underlying's move dS_u = S_u sigma_u sqrt(T) x_u, as for one
// underlying, and the book's delta and gamma on it today,
//   V ~ sum_u Delta_u dS_u + Gamma_u dS_u^2 / 2 = g.z + z^T M z / 2,
// g = L^T a, M = L^T diag(c) L, a_u = Delta_u S_u sigma_u sqrt(T), c_u =
// Gamma_u (S_u sigma_u sqrt(T))^2 (a leg moves with its own underlying
// alone: no cross gamma). In M's eigenvectors, y = P^T z independent
// standard normals: V ~ sum_j b_j y_j + lambda_j y_j^2 / 2, b = P^T g.
struct DeltaGamma {
    std::vector<double> g;
    std::vector<std::vector<double>> M;
    std::vector<double> b, lambda; // in M's eigenvectors
    std::vector<std::vector<double>> P;
};
DeltaGamma delta_gamma_terms(const MultiBook &book);

// delta_normal: V ~ a.x, normal with the deviation s = sqrt(a^T C a), in
// n^2 (C checked by its factor where the book has none): the quantile -s
// |z_p| and the TCE s phi(z_p) / p.
TailFigures multi_book_delta_normal_figures(const MultiBook &book, double p);
// Each leg's share of that TCE, in the order of the books and of their legs:
// with a_l the leg's delta times its underlying's move, the mean of its
// term a_l x_u over the tail, a_l (C a)_u phi(z_p) / (s p) in closed form;
// they add up to the TCE (0 each where s is 0).
std::vector<double> multi_book_delta_normal_shares(const MultiBook &book, double p);

// The quadratic of delta_gamma in its independent normals, from any factor
// C = F F^T (the book's, by correlation_cholesky), x = F z: g = F^T a, M =
// F^T diag(c) F, whose law is that of delta_gamma_terms' M; lambda its
// eigenvalues and b = P^T g by symmetric_eigen_projection. In n^3 / 3 for F,
// n^3 / 2 for M and n^3 for the eigenvalues: 4.7 s at 2,000 underlyings
// here, the factor 0.85 s more, the law's inversion 3.8 s.
EigenProjection multi_book_delta_gamma_law(const MultiBook &book);

// delta_gamma: the p-quantile and TCE of that quadratic, by
// quadratic_form_figures (quadratic_form.hpp).
TailFigures multi_book_delta_gamma_figures(const MultiBook &book, double p);

// The mean shifts of importance_sampling at tail probability p: the point
// of the sphere |z| = |z_p| where the delta-gamma approximation is least,
// the most likely draw of its tail (for a linear V, the draw at its
// quantile), from the secular equation sum_j h_j^2 / (lambda_j - nu)^2 =
// |z_p|^2, h = P^T g, nu below the least eigenvalue, by bisection. From it
// and from its opposite pole, the iteration z <- -|z_p| grad V / |grad V|
// with the book's own V finds the least point of the sphere near each;
// both are shifts where they are apart and the lesser loss is at least a
// quarter of the greater (a written straddle's two tails), else the worse;
// and then, along the other point's ray from the centre out to 8
// deviations (128 steps), the first draw where the book loses more than at
// the worse, if any: a loss beyond the sphere on the far side (a written
// call past its strike beside a written put spread, whose capped loss is
// an atom at the quantile, and whose TCE beyond it lies in the call's
// scenarios some 3.8 deviations out) that the draws must reach for the
// TCE's interval to hold. All of it over the draws that move the book: where C is singular (a
// correlation of -1 or 1) the draws z_j of L's zero columns change no value
// and no shift has a part along them. A shift where the book is worth no
// less than at the centre is left out (the tail lies about the centre); with
// none, importance_sampling draws monte_carlo's scenarios, of weight 1.
std::vector<std::vector<double>> importance_shifts(const MultiBook &book, double p);

// The replicated simulations, quasi_monte_carlo and importance_sampling:
// `replicates` independent runs, each over its share of the N scenarios
// (replicate r over N r / R to N (r + 1) / R). The figures are those of all
// N scenarios together; the spread of the replicates' own figures gives
// their errors: the quantile's 95 % interval, figure +- t s / sqrt(R) with t
// the 97.5 % point of Student's t on R - 1 degrees of freedom, and the TCE's
// standard error s / sqrt(R). (The replicates' mean would carry each
// replicate's small-sample bias, which for a quantile in a curved tail is of
// the order of quasi-Monte Carlo's error itself.)
constexpr int replicates = 16;

// The 97.5 % point of Student's t on replicates - 1 degrees of freedom: a
// replicated method's 95 % intervals are its figure +- this many standard
// errors, the quantile's as given, the TCE's from its `error`; the
// replicates' spread is a sample of 16, whose 1.96 would hold some 93 %.
double replicated_t();

// One replicate's tail: its scenario count and its worst values, sorted, with
// their likelihood-ratio weights (empty where every weight is 1): those up
// to twice its share p n of the weight and 10 sqrt(p n) + 10 more. The
// pooled quantile needs each replicate's scenarios below it, whose weight is
// about p n, give or take sqrt(p n) where the weights are 1: the margin is
// ten deviations and more, and a replicate that falls short is found and
// said (replicated_figures).
//
// importance_sampling over many scenarios holds less: its draws go where
// the tail is, and twice the tail's weight is then most of them. There
// `folded` takes the scenarios below a floor, which no figure reads one by
// one, as sums, and `values` holds those from the floor to a ceiling alone,
// the floor and ceiling chosen so that every replicate's quantile lies
// between them (importance_sampling_tails).
struct FoldedTail {
    // Scenarios with V < floor are folded; every scenario with V <= complete
    // is either folded or in `values`.
    double floor = -std::numeric_limits<double>::infinity();
    double complete = std::numeric_limits<double>::infinity();
    // With d_i = (floor - V_i) 2^-scale over the folded scenarios: sum w_i,
    // sum w_i d_i, sum w_i^2, sum w_i^2 d_i and sum (w_i d_i)^2.
    int scale = 0;
    double weight = 0, shortfall = 0, weight_squares = 0, cross = 0, shortfall_squares = 0;
};
struct ReplicateTail {
    std::int64_t scenarios = 0;
    std::vector<double> values;
    std::vector<double> weights;
    FoldedTail folded{};
};

// How much weight a replicate of n keeps at p, by the rule above.
double replicate_kept_weight(std::int64_t n, double p);

// quasi_monte_carlo: replicate r's scenario i is Sobol point i (Boost.Random,
// 64 bits, the origin skipped) in as many dimensions as underlyings, each
// coordinate's bits XORed with the 64-bit word of Philox at (r, coordinate)
// under (seed) (a random digital shift, which keeps the points a net), its
// top 53 bits made the uniform (k + 1/2) 2^-53 and z = Phi^{-1} of it
// (double_math.hpp's normal_quantile, a block of points at once).
std::vector<ReplicateTail> quasi_monte_carlo_tails(const MultiBook &book, std::int64_t paths,
                                                   int first_replicate, int last_replicate,
                                                   std::uint64_t seed, unsigned threads, double p,
                                                   const Progress &progress = {});

// importance_sampling: a defensive mixture. Scenario i's draws are
// monte_carlo's z, unshifted where i mod 10 is 0, else shifted by the shift
// mu_k (k = (i mod 10 - 1) mod K, of the K above), x = z + mu_k; the weight
// is the balance heuristic's likelihood ratio phi(x) / (a_0 phi(x) + sum_k
// a_k phi(x - mu_k)) = 1 / (a_0 + sum_k a_k exp(mu_k.x - |mu_k|^2 / 2)),
// a_k each component's share of the scenarios, which keeps it below 10
// (double_math.hpp's exp, a block of scenarios at once, the same bits as
// one by one):
// never much worse than monte_carlo where the shifts miss a tail, unbiased
// with the shares fixed.
// Memory: where a replicate has at least importance_pilot_least scenarios,
// a pilot of importance_pilot_size(N) scenarios of the same mixture, drawn
// from Philox under its own tag, gives the band of values [floor, ceiling]
// about the p-quantile whose true weight is p +- Delta, Delta six of the
// standard errors of the weighted count there (the pilot's and a
// replicate's) and at least p / 100: the scenarios below it are folded
// (FoldedTail) into sums, block by block, the blocks' sums added in block
// order, and those above dropped; about 2 Delta N / w_q scenarios are
// kept, w_q the weight at the quantile (some 1 % of N on the README's
// written options at 99 %, 16 bytes each). A replicate whose quantile falls
// outside its band is run again with Delta four times wider, at last with
// no band. Every figure reads the same scenarios as without the band, to
// the rounding of the folded sums; the same bits on any number of threads
// and processes, the pilot being the same for all.
constexpr std::int64_t importance_pilot_least = std::int64_t{1} << 16;
std::int64_t importance_pilot_size(std::int64_t paths);
std::vector<ReplicateTail> importance_sampling_tails(const MultiBook &book, std::int64_t paths,
                                                     int first_replicate, int last_replicate,
                                                     std::uint64_t seed, unsigned threads, double p,
                                                     const Progress &progress = {});

// importance_sampling's scenarios first to last - 1 under (seed) at p drawn
// one at a time, as a kept scenario is drawn again: their weights, and
// their draws x (d each, scenario after scenario) in `draws`.
std::vector<double> importance_scenarios(const MultiBook &book, double p, std::uint64_t seed,
                                         std::int64_t first, std::int64_t last,
                                         std::vector<double> &draws);

// A tail's estimates at p: the weighted quantile, least v with
// sum_{V_i <= v} w_i / n >= p, and the TCE -q + sum_{V_i < q} w_i (q - V_i)
// / (n p). NaN where it does not reach a weight of p n.
std::pair<double, double> replicate_estimates(const ReplicateTail &tail, double p);

// The figures from every replicate's tail, in replicate order (see above).
// A note instead where a replicate holds under 10 scenarios in its tail.
// Where the tails carry weights (importance_sampling), the TCE's error is
// no less than the pooled sample's own, sqrt(Var(w (q - V)^+) / (p^2 N)),
// the estimate of its spread over seeds.
TailFigures replicated_figures(const std::vector<ReplicateTail> &tails, double p);

// The tails as numbers, one replicate after another (n, m, m', the eight
// numbers of `folded` in their order, m values, m' weights), for a process
// to send, and back.
std::vector<double> tails_as_numbers(const std::vector<ReplicateTail> &tails);
std::vector<ReplicateTail> tails_from_numbers(const std::vector<double> &numbers);

// The sorted worst `kept` values of V over N scenarios, on `threads`
// threads (0: all the machine's); or over the scenarios first to last - 1
// of them alone, one process's share where several split the work.
std::vector<double> multi_book_worst(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                     unsigned threads, std::size_t kept);
std::vector<double> multi_book_worst(const MultiBook &book, std::int64_t first, std::int64_t last,
                                     std::uint64_t seed, unsigned threads, std::size_t kept,
                                     const Progress &progress = {});

// The worst `kept` of several sorted lists of worst values, sorted: the same
// numbers however the scenarios were split among them.
std::vector<double> merge_worst(const std::vector<std::vector<double>> &parts, std::size_t kept);

// The figures of monte_carlo at tail probability p from those worst values.
TailFigures multi_book_monte_carlo(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                   unsigned threads, double p);

} // namespace risk
