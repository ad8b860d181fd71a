// The two tail figures of a position's change of value V at tail probability
// p = 1 - level, by several methods side by side:
//   quantile  the p-quantile of V: a change of value, negative for a loss;
//   TCE       the tail conditional expectation, minus the mean of V over the
//             worst fraction p of outcomes: the mean loss there, positive.
// V is monotone in the draw (option_model.hpp), so the tail is a half-line of
// the normal scale: y <= z_p with y = direction * x and z_p = Phi^{-1}(p).
#pragma once

#include "option_model.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace risk {

// A figure the method cannot stand behind is NaN, and `note` says why.
struct TailFigures {
    double quantile = std::numeric_limits<double>::quiet_NaN();
    double tce = std::numeric_limits<double>::quiet_NaN();
    // The method's own estimate of the error of its TCE, where it has one:
    // the quadrature's bound, or Monte Carlo's standard error.
    std::optional<double> error;
    // Monte Carlo's 95 % confidence interval for the quantile.
    std::optional<double> quantile_low;
    std::optional<double> quantile_high;
    std::string note;
    // Each leg's share of the TCE, in leg order, where the method gives them
    // (the Euler allocation: they add up to the TCE).
    std::vector<double> contributions;
    // quadrature's stated bound on the error of each share, as `error` is
    // of its TCE.
    std::vector<double> contribution_bounds;
};

// A method's two figures, nothing else.
TailFigures figures_of(double quantile, double tce);

// exact: the closed form. The tail integral of the horizon price against the
// normal density is, term by term,
//   int_{-inf}^{z} Phi(a + b y) phi(y) dy = Phi_2(z, a / sqrt(1 + b^2); -b / sqrt(1 + b^2)),
// and the stock factor e^{c y} shifts the density: e^{c y} phi(y) =
// e^{c^2/2} phi(y - c). The bivariate normal comes from Owen's T function
// (Boost.Math) by Owen's identity, each piece written as a sum of tail terms
// so that nothing cancels (normal_integrals.cpp). At T = U the payoff is
// integrated in closed form on the part of the tail where it is not zero.
// An option in the money on today's forward is taken as its mirror and a
// forward (put-call parity, option_model.hpp), so that no term of the size
// of the strike is formed.
// Arithmetic: double, where each figure's terms (the premium carried, the
// tail integrals over p, the forward's) add up to at most 100 max(1,
// |figure|), so that their rounding stays near 1e-14 of it; otherwise long
// double throughout, the bivariate normals included (a short horizon, whose
// premium is 1e4 times the change of value, or terms of the size of the
// stock over p around a TCE far below it).
// Accuracy, against 50-digit direct integration: within 2.1e-13 max(1,
// |value|) on a sweep of 319 positions (spot 1 to 1e4, strike 0.2 to 5 times
// spot and 1e-6 and 1e6 times, expiry a day to 30 years, vol 1e-4 to 5,
// rates and drift -5 % to 20 %, horizon 1e-6 to the expiry, p 1e-6 to 1/2);
// against quadrature, within 1.9e-13 on 250 random positions at level
// 0.9999 and one other (option_tail_test.cpp).
// Where the stock overflows (a drift of 1e5 a year) the figure is still
// found; where the loss itself is beyond every double, no finite figure.
TailFigures exact_figures(const Position &position, double p);

// quadrature: adaptive Gauss-Kronrod (61 points, adaptive_gauss_kronrod below)
// of V phi over the tail to infinity in long double, split at the strike's
// draw when T = U. Its `error` bounds the actual error of the TCE: the rule's
// own estimate, each cell's scaled to the cell, and 16 long double ulp of the
// size of V's terms and of |V| phi, integrated (the rounding of each
// evaluation and of the weighted sum), all divided by p; and one double ulp
// of the TCE. Within it on every row of the sweep, the rows with dividends
// (by the book's quadrature) among them: the actual error at most 1.3e-16
// max(1, |value|), the stated one at most 2e-14 of it but for terms of the
// size of a strike 1e6 times the stock. The quantile is V at z_p, as for
// exact. A cell is not halved below its share (half its parent's) of one
// long double ulp of V's terms over the piece: |K - G| cannot fall below
// their rounding, and halving does not lower it. A written put of vol 8.14
// over 11 days, whose tail integral is 4e-9 of its terms', takes 1 or 2
// cells a level and states 3.7e-16; halved to the full depth it takes
// 22,000 to 25,000 (2 s a level) and states 3.5e-16. The second form adds
// the cells the rule took to `cells`.
TailFigures quadrature_figures(const Position &position, double p);
TailFigures quadrature_figures(const Position &position, double p, std::size_t &cells);

// The relative error of one evaluation of the C library's functions of Real
// (erfc, exp, expm1, log), of which the quadratures' stated errors count 16
// for each term: Real's epsilon; but for long double under MinGW-w64, whose
// C library's long double functions, run under Wine, lose up to 3 double ulp
// of a TCE on the sweep's rows with dividends: there, double's.
template <typename Real> constexpr Real evaluation_epsilon()
{
#if defined(__MINGW32__)
    if constexpr (std::is_same_v<Real, long double>) {
        return std::numeric_limits<double>::epsilon();
    }
#endif
    return std::numeric_limits<Real>::epsilon();
}

// Adaptive Gauss-Kronrod of f over [a, b], either end infinite: Boost.Math's
// 61-point rule on each cell, whose error estimate |K - G| (at least 2 ulp of
// K) is scaled to the cell. (Boost's own adaptive integrate returns each
// cell's estimate in the units of the rule on [-1, 1], not times the cell's
// half width: on a cell of 1e-19 about the tail's end of a book it stated
// 1e-13 for an integral of 1e-18, and it states 20 times too little on a
// cell of 40.) A cell is halved, to `depth` levels, while its error exceeds
// `tolerance` times its integral and its share of `tolerance` times the
// whole. An infinite end is mapped to a finite one by x = a + u / (1 - u)
// (or b - u / (1 - u)), u in [0, 1); f must be 0, not NaN, where its density
// is. Also the integral of |f|, from the same evaluations. Where `rounding`
// is above tolerance times the whole, the cells share it instead: the error
// of f's own rounding, below which halving gains nothing.
struct Quadrature {
    long double integral = 0, error = 0, absolute = 0;
    std::size_t cells = 0; // the cells the rule was applied on, as summed
};
Quadrature adaptive_gauss_kronrod(const std::function<long double(long double)> &f, long double a,
                                  long double b, unsigned depth, long double tolerance,
                                  long double rounding = 0);

// report: the report program's own rule for this position, in double: the
// Black-Scholes price through the AS 66 normal distribution function, z_p by
// Acklam's inverse, and the trapezoidal rule with `panels` equal panels from
// `far` standard deviations out in the tail to z_p, with the density
// normalised by the eight-decimal pi, divided by -p. For the written put with
// the report's parameters and p = 0.01 its figures are the report's to the
// last bit.
TailFigures report_rule_figures(const Position &position, double p, std::int32_t panels,
                                double far);

// How far a simulation has come: called after each block of scenarios,
// from whichever thread ran it (one call at a time), with the scenarios done
// and all that this call simulates. What it throws stops the simulation: its
// threads take no further block, and the exception reaches the caller.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// monte_carlo: full revaluation of `paths` standard normal draws
// (std::mt19937_64 seeded with `seed`, std::normal_distribution). The sample
// is sorted once and serves every level. `progress` is told after each
// sample_block draws, on the calling thread; the sort after the last is not
// broken up.
std::vector<double> monte_carlo_sample(const Position &position, std::int64_t paths,
                                       std::uint64_t seed, const Progress &progress = {});
constexpr std::int64_t sample_block = 1 << 16;
// The draws of monte_carlo_sample, each revalued by `value`, sorted: the
// sample of any position or book.
template <typename Value>
std::vector<double> sorted_sample(std::int64_t paths, std::uint64_t seed, const Value &value,
                                  const Progress &progress = {})
{
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> draw;
    // Reserved, not filled: a draw stopped early has written, and so
    // touched, only the memory of the draws it made.
    std::vector<double> sample;
    sample.reserve(static_cast<std::size_t>(paths));
    for (std::int64_t begin = 0; begin < paths; begin += sample_block) {
        const std::int64_t end = std::min(paths, begin + sample_block);
        for (std::int64_t i = begin; i < end; ++i) {
            sample.push_back(static_cast<double>(value(draw(generator))));
        }
        if (progress) {
            progress(end, paths);
        }
    }
    std::sort(sample.begin(), sample.end());
    return sample;
}
// From a sorted sample of N: the empirical quantile V_(ceil(p N)) with a
// distribution-free 95 % interval from the order statistics, whose ranks come
// from the binomial law of the count below the quantile (coverage at least
// 95 % for every N and p); the TCE as -q + mean((q - V)^+) / p with the
// standard error sqrt(Var((q - V)^+) / (p^2 N)) of that estimator. Each is
// given only where the sample supports it, with a note otherwise: the
// interval where both its ranks lie in the sample (about p N >= 4), the TCE
// and its standard error where the sum of the k shortfalls below the quantile
// rests on at least monte_carlo_least_effective_paths effective paths,
// (sum w)^2 / sum w^2, and on at least monte_carlo_least_effective_share of
// k: below that share the shortfalls' coefficient of variation exceeds 2, a
// few paths carry the tail's mean, and over 200 seeds the interval held in
// 5 % of runs for a call at vol 2 over ten years (tail_methods.cpp). Where
// the quantile is an atom (at least monte_carlo_least_effective_paths of the
// k values tied at q), the TCE and its standard error are given however few
// values lie below the atom, where their own effective count is at least
// monte_carlo_least_effective_share of them: -q plus their shortfalls,
// whose sum alone has a spread (0 where the whole tail is the atom), as the
// exact methods take an atom's mass; under
// monte_carlo_least_effective_paths of them the note says that the
// interval rests on too few. The sums are formed in units of the largest
// shortfall's power of two, so that no square overflows.
constexpr double monte_carlo_least_effective_paths = 20;
// The revaluation's rounding at a simulated figure v, a bound on the gap
// between a scenario's computed value and its exact one: a scenario valued
// in double has terms of size at most 2^10 |V|, each within some 4 ulp, so
// V is within 2^-40 |V| of itself (multi_book.hpp; a one-underlying sample,
// revalued in long double, is closer). Each simulation's quantile interval
// has its ends moved out by this much, [l - 2^-40 |l|, u + 2^-40 |u|], so
// that where the quantile is an atom, whose scenarios are all valued to the
// same last bits and the interval of no width but theirs, it still holds the
// exact atom. A scenario revalued in long double for cancellation (terms
// over 2^10 |V|) is within some long double ulp of its terms' size, which
// 2^-40 |V| covers up to terms of 2^21 |V| (2^10 |V| where long double has
// double's accuracy). The widening is 0 at v = 0: an atom at 0 is held
// where its scenarios are valued 0 exactly.
constexpr double simulation_rounding = 0x1p-40;
double below_rounding(double v);
double above_rounding(double v);
constexpr double monte_carlo_least_effective_share = 0.2;
TailFigures monte_carlo_figures(const std::vector<double> &sorted_sample, double p);
// The same from the worst values alone of a sample of `paths`, sorted: the
// first monte_carlo_kept(paths, p) of them are all the figures read (the
// tail, and the ranks of the quantile's interval), so that a simulation need
// not hold its whole sample.
std::size_t monte_carlo_kept(std::int64_t paths, double p);
TailFigures monte_carlo_tail_figures(const std::vector<double> &sorted_worst, std::int64_t paths,
                                     double p);

// delta_normal: V ~ q Delta dS, with Delta the Black-Scholes delta today (at
// S_0 with U to expiry) and the stock move to the horizon taken as normal,
// dS = S_0 sigma sqrt(T) x, without drift; time decay and the premium's carry
// are left out. Then the quantile is -|q Delta| S_0 sigma sqrt(T) |z_p| and
// the TCE |q Delta| S_0 sigma sqrt(T) phi(z_p) / p.
TailFigures delta_normal_figures(const Position &position, double p);

// delta_gamma: V ~ q (Delta dS + Gamma dS^2 / 2) with the same dS and today's
// gamma; the quantile and TCE of this quadratic in a normal draw are exact:
// its distribution function from the roots of the quadratic, solved for p by
// bisection to the last bit over the root nearer the origin (the other is
// -A / B minus it, far out where gamma is near 0); its tail mean from the
// normal's first two partial moments. Within 1.3e-14 max(1, |value|) of the
// definition computed in 50 digits on the sweep. With gamma 0 in long double,
// delta_normal's figures.
TailFigures delta_gamma_figures(const Position &position, double p);

// The quantile and TCE of V = A x + B x^2 in a standard normal draw x, exact
// as for delta_gamma above; for B = 0, of the line A x.
TailFigures quadratic_figures(long double A, long double B, double p);

// Each term's share of that TCE where V is a sum of terms a_i x + b_i x^2
// (A and B the sums of a_i and b_i, as the figures take them): the term's
// mean loss over the same tail set, -(1/p) int (a_i x + b_i x^2) phi over
// it, in closed form from the normal's partial moments; the Euler
// allocation, the shares adding up to the TCE to the rounding of the sums.
struct QuadraticTerm {
    long double a, b;
};
std::vector<double> quadratic_shares(long double A, long double B,
                                     const std::vector<QuadraticTerm> &terms, double p);
// The figures with those shares as their contributions, over one search of
// the tail set.
TailFigures quadratic_figures(long double A, long double B, double p,
                              const std::vector<QuadraticTerm> &terms);

} // namespace risk
