// The two tail figures of a book's change of value V(x) (book.hpp), which
// need not be monotone in the draw: a written straddle loses when the stock
// rises and when it falls, so the tail {V <= q} can be two half-lines, or
// any union of intervals.
//
// The shape of V. Between the strikes of the legs that expire at the
// horizon (where V has kinks), dV/dS is monotone wherever
//   g(x) = S V''(S) = sum over legs with tau > 0 of q e^{-d tau} phi(d1(x)) / (sigma sqrt tau)
// keeps its sign. Each term is a Gaussian in x of known sign (the legs of one
// strike and expiry are one term: a call and a put there have the same
// gamma, so terms that cancel exactly are not searched). Divided by the
// Gaussian of the term with the longest time left, which keeps g's sign,
// each term becomes e^{r(x)} with r a concave or (for one expiry) linear
// quadratic, whose extremes on a cell [a, c] are at its ends or its vertex.
// A cell is settled where the positive terms' least sum exceeds the negative
// terms' greatest by 1e-9 of it (or the other way), or where g has one sign
// at both ends and |g(a)| + |g(c)| exceeds a bound on |g'| times c - a;
// a cell with g of opposite signs at its ends, on which the same bounds on
// the derivative of the scaled g exclude 0, holds one zero of g, found by
// Newton's method, and is two parts; cells that are not settled are
// halved, down to 1e-9 in x. Terms all of one sign settle every cell at
// once (a leg 5e-14 from expiry is a Gaussian 1e-6 wide in x, whose least
// value on a cell is no double), and two terms of opposite signs change
// g's sign at the roots of a quadratic in x, taken as they are. On each part
// where g has one sign dV/dS is monotone and has at most one zero, found by
// Newton's method (its derivative is sigma sqrt(T) g) kept between the
// part's ends. The zeros, the kinks and the ends cut the line into pieces on
// each of which V is monotone, so V(x) = v has at most one root in each,
// found the same way. Every root is found, except that a pair of zeros of
// dV/dS inside one unsettled cell (1e-9 wide) may be seen as none, where V
// varies by less than its second derivative times 1e-18 and the figures by
// no more. The search runs over x in [-40, 40 + sigma sqrt T], beyond which
// the normal density (and the stock-weighted one, centred at sigma sqrt T)
// is below 1e-347, and V is taken as monotone there. Where no leg has time
// left at the horizon V is piecewise linear in S_T and may be flat: its flat
// pieces are atoms of the law of V.
//
// exact: the quantile q = min {v : P(V <= v) >= p}, from the normal masses
// of the pieces' parts below v: at once where V is monotone (V at z_p or
// -z_p); else by Newton's method on v, the density of V (the sum of
// phi / |V'| at the roots) as P's derivative, started at the lower of
// V(z_p) and V(-z_p) and kept in the bracket seen so far; an atom, where P
// jumps over p at a flat piece's value, is that value. The TCE by the
// definition that holds with atoms,
//   ES = -(1/p) (E[V; V < q] + q (p - P(V < q))),
// each leg's integral over each interval of {V < q} in closed form (the
// bivariate normal of normal_integrals.hpp between two ends, the stock's
// factor as a shift of the density). Each leg's share of the TCE,
// -(1/p) (E[V_i; V < q] + (p - P(V < q)) w_i), takes w_i as its mean on the
// atom {V = q}, or where there is none its value at the tail's ends weighted
// by the density of V there (phi / |V'|): the Euler allocation, whose shares
// add up to the TCE.
//
// Two cases skip the search. One option bought or written once, without
// dividends, takes the one-option closed form (tail_methods.hpp), its one
// share the TCE: on the 319 one-option rows of the sweep it is within 6.2e-14
// max(1, |value|) of the 50-digit references, where the search below, in
// long double, is nearer on 170 rows and the closed form on 56, but misses
// the written put at a strike of 1e6 times the stock, vol 5 over 30 years,
// by 5.2e-11. A book whose every leg moves V the same way (bought calls,
// written puts and stock held, or the opposite) with time left at the
// horizon has V monotone: its tail is the half-line below z_p on the side
// where V falls, its quantile V there, and each leg's integral the
// one-option closed form with the dividend's factor, in double; where a
// figure's rounding bound, 4 double ulp of the size of the terms it is a
// sum of (the bivariate normals' own terms among them), exceeds 1e-13
// max(1, |figure|), the whole book is taken by the search below. Its
// quantile is then within some 1e-15 of its size rather than the double
// nearest.
//
// Arithmetic. The searches run in double and finish in long double: a root
// of V = v is approached by Newton's steps on V in double and, where its
// digits enter a figure, finished by one step in long double, which leaves
// the root within long double's rounding of V over V'; the quantile is
// approached with the roots in double and finished with them in long double,
// the tail's ends then moved to it by one Newton step each, root + (q - v)
// / V', from the roots of the last v, within 1e-12 of q (book_methods.cpp).
// exact finishes them in double instead where double's rounding of V, 4 ulp
// of the size of its terms, moves the quantile, and each share through the
// ends it misplaces (by that rounding over |V'|), by at most 1e-13
// max(1, |q|): so not for a book whose V is far below its terms (a short
// horizon) nor one whose tail ends where V' is small (the written butterfly
// about its minimum, the delta-hedged call); the quadrature keeps long
// double, whose rounding its stated error counts.
// The shares' weights at the tail's ends enter 1e-17 of their size and are
// taken in double. Each closed-form integral is one bivariate normal on a
// half-line, or a difference of two between finite ends, taken in double,
// its rounding bounded by 4 double ulp of the size of the terms it is
// formed from; where those bounds, times their factors, add up to more than
// 1e-13 max(1, -q) p, the legs of the largest are taken again, each of their
// bivariate normals in long double unless its bound is within that
// allowance over the count of them, until the rest is within it: within
// 1e-13 max(1, |TCE|), as the TCE is at least -q. Its terms cancel where
// the Gaussian of one of its arguments is far below the other's (1e6 bought
// puts beside a call spread lost 3e-13 of the TCE in double), and between
// finite ends where the interval's integral is far below either end's.
// Accuracy, against 50-digit direct integration on 50 rows of 20 books
// (engine/tests/book_reference.inc): the quantile within 4.8e-15, the TCE
// and each share within 1.1e-13 max(1, |value|), 2e-13 stated: the written
// butterfly at p = 1e-4, whose tail is an interval of 0.04 about a minimum
// of V, whose legs' integrals of some 100 cancel to a TCE of 0.41, and whose
// ends long double's rounding of V over V' places to some 1e-14, which
// moves the shares; on the 157 one-option rows with dividends of the sweep
// (vol 0.5 to 3, dividend yields to 20 %, option_sweep_test.cpp) the
// quantile within 2.7e-15 and the TCE within 3.7e-14 max(1, |value|). Where
// the C library's long double functions are double's (MinGW-w64) within
// 1e-12 max(1, |value|).
#pragma once

#include "book.hpp"
#include "tail_methods.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace risk {

// A part of the line on which V is monotone: [lo, hi] in the draw, the
// first from -inf and the last to +inf in the integrals; flat where V is
// constant (at U = T only).
struct Piece {
    long double lo, hi;
    long double V_lo, V_hi;
    bool flat;
};

// The pieces of V, in order along the draw. Throws std::runtime_error where
// V is not finite at the ends of the search or the search does not settle.
std::vector<Piece> book_pieces(const BookTerms &terms);

// A union of disjoint intervals of the draw, in order; +-inf at the ends.
struct Interval {
    long double lo, hi;
};

// The roots of V = v last found in each piece, from which the next search
// for a nearby v starts; and the density of V at v, the sum of
// phi(x) / |V'(x)| over them.
struct LevelSetTrack {
    std::vector<long double> roots;
    long double density = 0;
    // dV/dx at each root and the v they were found for: the next search
    // starts at root + (v' - v) / V'(root), Newton's first step for v'.
    std::vector<long double> slopes;
    long double v = std::numeric_limits<long double>::quiet_NaN();
};

// {x : V(x) < v} (strict) or {x : V(x) <= v}, from the pieces; each root by
// Newton's method kept in its piece, started from `track`'s root there.
std::vector<Interval> level_set(const BookTerms &terms, const std::vector<Piece> &pieces,
                                long double v, bool strict, LevelSetTrack *track = nullptr);

// The normal probability of a union of intervals.
long double interval_mass(const std::vector<Interval> &set);

// int over the set of one leg's change of value times phi, in closed form;
// each bivariate normal on a half-line of the set in double where its
// rounding, times the factor it is taken with, is within `allowance` (0:
// every one in long double, infinity: every one in double), the bound on
// those roundings added to `rounding` where given.
long double leg_tail_integral(const BookTerms &terms, const LegTerms &leg,
                              const std::vector<Interval> &set, long double allowance = 0,
                              long double *rounding = nullptr);

// Each leg's integral over {V < q} as exact takes it: the bivariate normals
// in double, and the legs whose roundings are the largest again, their
// largest in long double, until the bound on the rest is within 1e-13
// max(1, -q) p.
std::vector<long double> book_tail_integrals(const BookTerms &terms,
                                             const std::vector<Interval> &below, long double q,
                                             double p);

TailFigures book_exact_figures(const Book &book, double p);

// quadrature: adaptive Gauss-Kronrod (61 points) of V phi over the same tail
// set in long double, split at the strikes of the legs that expire at the
// horizon, with its error bound as for one option (tail_methods.hpp) and the
// rounding of the atom's part q (p - P(V < q)). Each leg's share (in
// contributions, its bound in contribution_bounds) by the same rule: the
// leg's V_i phi over {V < q}, and the atom's part with exact's w_i,
// -(1/p) (int V_i phi + (p - P(V < q)) w_i), its bound the same terms of
// the leg's own integral and size, |w_i| in place of |q|. The shares add up
// to the TCE within the sum of their bounds; a one-leg book's share is the
// TCE. The cells, as for one option, are not halved below their share of one
// ulp of the terms; the second form adds the cells the rule took (the book's
// and the legs') to `cells`.
TailFigures book_quadrature_figures(const Book &book, double p);
TailFigures book_quadrature_figures(const Book &book, double p, std::size_t &cells);

// monte_carlo: the book revalued at `paths` draws of std::mt19937_64 seeded
// with `seed` (std::normal_distribution), sorted; monte_carlo_figures then
// gives the figures at each level. `progress` as for monte_carlo_sample.
std::vector<double> book_monte_carlo_sample(const Book &book, std::int64_t paths,
                                            std::uint64_t seed, const Progress &progress = {});

// delta_normal and delta_gamma with the book's Greeks today and the stock
// move to the horizon dS = S_0 sigma sqrt(T) x, as for one option. Each
// leg's share of the approximation's TCE (contributions) is that of its own
// term, Delta_i dS (+ Gamma_i dS^2 / 2), over the approximation's tail set
// (quadratic_shares): for delta_normal sign(A) a_i phi(z_p) / p, in closed
// form for both.
TailFigures book_delta_normal_figures(const Book &book, double p);
TailFigures book_delta_gamma_figures(const Book &book, double p);

} // namespace risk
