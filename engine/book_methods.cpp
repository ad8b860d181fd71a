#include "book_methods.hpp"

#include "evaluate.hpp"
#include "normal_integrals.hpp"
#include "option_model.hpp"

#include <boost/math/constants/constants.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

namespace risk {

namespace {

using Real = long double;

const Real inf = std::numeric_limits<Real>::infinity();

// One Gaussian term of g(x) = S V''(S): weight w times phi(c + beta x),
// c + beta x = d1 of the legs of one strike and expiry.
struct CurvatureTerm {
    double w, c, beta;
};

std::vector<CurvatureTerm> curvature_terms(const BookTerms &terms)
{
    std::vector<CurvatureTerm> curvature;
    std::vector<std::pair<long double, long double>> keys; // (K, tau) of each term
    for (const LegTerms &leg : terms.legs) {
        if (leg.priced == LegType::stock || !(leg.tau > 0)) {
            continue;
        }
        const long double sd = leg.sd;
        const long double w = leg.q * leg.carry / sd;
        const auto same = std::find(keys.begin(), keys.end(), std::make_pair(leg.K, leg.tau));
        if (same != keys.end()) {
            auto &term = curvature[static_cast<std::size_t>(same - keys.begin())];
            term.w = static_cast<double>(term.w + w);
            continue;
        }
        keys.emplace_back(leg.K, leg.tau);
        curvature.push_back({static_cast<double>(w), static_cast<double>(leg.alpha + sd),
                             static_cast<double>(leg.beta)});
    }
    curvature.erase(std::remove_if(curvature.begin(), curvature.end(),
                                   [](const CurvatureTerm &term) { return term.w == 0; }),
                    curvature.end());
    return curvature;
}

// A curvature term's exponent relative to the reference's, (t_r^2 - t^2) / 2
// with t = c + beta x, and its slope in x.
double relative_exponent(const CurvatureTerm &ref, const CurvatureTerm &term, double x)
{
    const double t_r = ref.c + ref.beta * x;
    const double t = term.c + term.beta * x;
    return (t_r * t_r - t * t) / 2;
}
double relative_slope(const CurvatureTerm &ref, const CurvatureTerm &term, double x)
{
    return (ref.c + ref.beta * x) * ref.beta - (term.c + term.beta * x) * term.beta;
}

// +1 or -1 where g has that sign on the whole of [a, c], 0 where the
// bounds do not settle it. g is taken divided by the Gaussian of the term of
// least beta (the longest time left), which does not change its sign:
//   g(x) / phi(t_r(x)) = sum w_i e^{r_i(x)},  r_i = (t_r^2 - t_i^2) / 2,
// each r_i a quadratic in x, concave or (for the same beta, one expiry)
// linear, so that each term's least value on the cell is at an end and its
// greatest at an end or at the vertex; far out, where the Gaussians
// themselves differ by many orders across a cell, their ratios do not. All
// terms share one factor e^{-M}, M the greatest exponent on the cell.
int curvature_sign(const std::vector<CurvatureTerm> &curvature, std::size_t reference, double a,
                   double c)
{
    // Terms of one sign: g has it everywhere, however far its Gaussians'
    // least values on the cell fall below the least double (a leg 5e-14
    // from expiry has beta 1e6, and e^{r_i} of e^{-1e13} on a cell of 1).
    const bool any_positive = std::any_of(curvature.begin(), curvature.end(),
                                          [](const CurvatureTerm &term) { return term.w > 0; });
    const bool any_negative = std::any_of(curvature.begin(), curvature.end(),
                                          [](const CurvatureTerm &term) { return term.w < 0; });
    if (any_positive != any_negative) {
        return any_positive ? 1 : -1;
    }
    const CurvatureTerm &ref = curvature[reference];
    const auto exponent = [&](const CurvatureTerm &term, double x) {
        return relative_exponent(ref, term, x);
    };
    const auto slope = [&](const CurvatureTerm &term, double x) {
        return relative_slope(ref, term, x);
    };
    // Each term's exponent at the ends and its greatest on the cell.
    struct Range {
        double at_a, at_c, most;
    };
    const auto range_of = [&](const CurvatureTerm &term) {
        Range range{exponent(term, a), exponent(term, c), 0};
        range.most = std::max(range.at_a, range.at_c);
        const double curvature_of = ref.beta * ref.beta - term.beta * term.beta; // <= 0
        if (curvature_of < 0) {
            const double vertex = -(ref.c * ref.beta - term.c * term.beta) / curvature_of;
            if (vertex > a && vertex < c) {
                range.most = std::max(range.most, exponent(term, vertex));
            }
        }
        return range;
    };
    double M = -std::numeric_limits<double>::infinity();
    for (const CurvatureTerm &term : curvature) {
        M = std::max(M, range_of(term).most);
    }
    double positive_min = 0;
    double positive_max = 0;
    double negative_min = 0;
    double negative_max = 0;
    // The scaled g at the ends, and a bound L on its slope over the cell.
    double g_a = 0;
    double g_c = 0;
    double L = 0;
    for (const CurvatureTerm &term : curvature) {
        const Range range = range_of(term);
        const double e_a = std::exp(range.at_a - M);
        const double e_c = std::exp(range.at_c - M);
        const double least = std::min(e_a, e_c);
        const double most = range.most > std::max(range.at_a, range.at_c) ? std::exp(range.most - M)
                                                                          : std::max(e_a, e_c);
        if (term.w > 0) {
            positive_min += term.w * least;
            positive_max += term.w * most;
        } else {
            negative_min += -term.w * least;
            negative_max += -term.w * most;
        }
        g_a += term.w * e_a;
        g_c += term.w * e_c;
        // The exponent's slope is linear in x: its largest size at an end.
        const double steepest = std::max(std::fabs(slope(term, a)), std::fabs(slope(term, c)));
        L += std::fabs(term.w) * steepest * most;
    }
    const double margin = 1 + 1e-9;
    if (positive_min > negative_max * margin) {
        return 1;
    }
    if (negative_min > positive_max * margin) {
        return -1;
    }
    // Or by the values at the ends and L: with one sign at both ends and
    // |g(a)| + |g(c)| > L (c - a), no zero between. This settles at once the
    // cells beside a simple zero, which the bounds above settle only when
    // small.
    if ((g_a > 0) == (g_c > 0) && g_a != 0 && g_c != 0
        && std::fabs(g_a) + std::fabs(g_c) > L * (c - a) * margin) {
        return g_a > 0 ? 1 : -1;
    }
    return 0;
}

// The parts of [a, c] on which g keeps one sign: their ends in order, a
// and c included; an unsettled cell of at most `finest` is a part too.
// Two terms of opposite signs: g has w_0's sign where w_0 phi(t_0) outweighs
// w_1 phi(t_1), that is where the quadratic
//   Q(x) = t_1^2 - t_0^2 - 2 log(|w_1| / |w_0|),  t_i = c_i + beta_i x,
// is positive, so g changes sign at Q's simple roots alone. They are taken
// by the stable form of the quadratic's roots, within a few ulp of the
// conditioning of its coefficients (a part misplaced by d leaves a sliver
// where V' turns back by V'' d^2, as an unsettled cell of the search below
// does). False where the terms do not fit (Q identically 0).
bool two_term_parts(const std::vector<CurvatureTerm> &curvature, double a, double c,
                    std::vector<double> &ends)
{
    if (curvature.size() != 2 || (curvature[0].w > 0) == (curvature[1].w > 0)) {
        return false;
    }
    const CurvatureTerm &t0 = curvature[0];
    const CurvatureTerm &t1 = curvature[1];
    const double A = t1.beta * t1.beta - t0.beta * t0.beta;
    const double B = 2 * (t1.c * t1.beta - t0.c * t0.beta);
    const double C = (t1.c - t0.c) * (t1.c + t0.c) - 2 * std::log(std::fabs(t1.w / t0.w));
    std::vector<double> roots;
    if (A == 0) {
        if (B == 0 && C == 0) {
            return false; // the terms cancel: no conclusion
        }
        if (B != 0) {
            roots.push_back(-C / B);
        }
    } else {
        const double discriminant = B * B - 4 * A * C;
        if (discriminant > 0) {
            const double half = -(B + std::copysign(std::sqrt(discriminant), B)) / 2;
            roots.push_back(half / A);
            if (half != 0) {
                roots.push_back(C / half);
            }
        }
    }
    std::sort(roots.begin(), roots.end());
    ends.push_back(a);
    for (const double x : roots) {
        if (std::isfinite(x) && x > ends.back() && x < c) {
            ends.push_back(x);
        }
    }
    ends.push_back(c);
    return true;
}

// The one zero of g in [a, c], where g has opposite signs at the ends and
// its scaled form h(x) = sum w_i e^{r_i(x)} (curvature_sign) is monotone:
// h' = sum w_i r_i'(x) e^{r_i(x)}, each r_i' linear in x and each e^{r_i}
// within its least and greatest on the cell, bounded as a sum of intervals
// that excludes 0. Then Newton's method on h, kept in the bracket, to 1e-15
// of the zero; g's sign after it to `after`. False where the bounds do not
// settle it.
bool single_zero(const std::vector<CurvatureTerm> &curvature, std::size_t reference, double a,
                 double c, double &zero, int &after)
{
    const CurvatureTerm &ref = curvature[reference];
    const auto exponent = [&](const CurvatureTerm &term, double x) {
        return relative_exponent(ref, term, x);
    };
    const auto slope = [&](const CurvatureTerm &term, double x) {
        return relative_slope(ref, term, x);
    };
    // h and h' at x, both over e^{M}, M the greatest exponent there.
    const auto h_and_slope = [&](double x) {
        double M = -std::numeric_limits<double>::infinity();
        for (const CurvatureTerm &term : curvature) {
            M = std::max(M, exponent(term, x));
        }
        double h = 0;
        double h_slope = 0;
        for (const CurvatureTerm &term : curvature) {
            const double e = std::exp(exponent(term, x) - M);
            h += term.w * e;
            h_slope += term.w * slope(term, x) * e;
        }
        return std::pair<double, double>(h, h_slope);
    };
    const double h_a = h_and_slope(a).first;
    const double h_c = h_and_slope(c).first;
    if (!((h_a < 0 && h_c > 0) || (h_a > 0 && h_c < 0))) {
        return false;
    }
    double M = -std::numeric_limits<double>::infinity();
    for (const CurvatureTerm &term : curvature) {
        double most = std::max(exponent(term, a), exponent(term, c));
        const double curvature_of = ref.beta * ref.beta - term.beta * term.beta;
        if (curvature_of < 0) {
            const double vertex = -(ref.c * ref.beta - term.c * term.beta) / curvature_of;
            if (vertex > a && vertex < c) {
                most = std::max(most, exponent(term, vertex));
            }
        }
        M = std::max(M, most);
    }
    double low = 0;
    double high = 0;
    for (const CurvatureTerm &term : curvature) {
        const double r_a = exponent(term, a);
        const double r_c = exponent(term, c);
        double most = std::max(r_a, r_c);
        const double curvature_of = ref.beta * ref.beta - term.beta * term.beta;
        if (curvature_of < 0) {
            const double vertex = -(ref.c * ref.beta - term.c * term.beta) / curvature_of;
            if (vertex > a && vertex < c) {
                most = std::max(most, exponent(term, vertex));
            }
        }
        const double e_least = std::exp(std::min(r_a, r_c) - M);
        const double e_most = std::exp(most - M);
        const double u_a = term.w * slope(term, a);
        const double u_c = term.w * slope(term, c);
        const double u_lo = std::min(u_a, u_c);
        const double u_hi = std::max(u_a, u_c);
        low += u_lo >= 0 ? u_lo * e_least : u_lo * e_most;
        high += u_hi >= 0 ? u_hi * e_most : u_hi * e_least;
    }
    const double margin = 1e-9 * (std::fabs(low) + std::fabs(high));
    if (!(low > margin || high < -margin)) {
        return false;
    }
    const bool rising = h_a < 0;
    double lo = a;
    double hi = c;
    double x = a + (c - a) / 2;
    for (int i = 0; i < 100; ++i) {
        const auto [h, h_slope] = h_and_slope(x);
        if (h == 0) {
            break;
        }
        ((h < 0) == rising ? lo : hi) = x;
        double next = x - h / h_slope;
        if (!(next > lo && next < hi)) {
            next = lo + (hi - lo) / 2;
        }
        const bool settled = std::fabs(next - x) <= 1e-15 * (1 + std::fabs(x));
        x = next;
        if (settled || next == lo || next == hi) {
            break;
        }
    }
    zero = x;
    after = h_c > 0 ? 1 : -1;
    return true;
}

void curvature_parts(const std::vector<CurvatureTerm> &curvature, double a, double c,
                     std::vector<double> &ends, int &budget)
{
    if (two_term_parts(curvature, a, c, ends)) {
        return;
    }
    // The reference term: the least beta.
    std::size_t reference = 0;
    for (std::size_t i = 1; i < curvature.size(); ++i) {
        if (curvature[i].beta < curvature[reference].beta) {
            reference = i;
        }
    }
    const double finest = 1e-9;
    std::vector<std::pair<double, double>> stack{{a, c}};
    int last_sign = 2;
    // Depth first from the left, so that the cells come out in order.
    while (!stack.empty()) {
        const auto [lo, hi] = stack.back();
        stack.pop_back();
        const int sign = curvature_sign(curvature, reference, lo, hi);
        double zero = 0;
        int after = 0;
        // The zero's test only where the cell is narrow enough for its
        // bounds to settle it, some 0.25 in x.
        if (sign == 0 && hi - lo <= 0.25 && single_zero(curvature, reference, lo, hi, zero, after)
            && zero > lo && zero < hi) {
            // Two parts of one sign each, the first ending at the zero.
            if (ends.empty() || ends.back() != lo) {
                ends.push_back(lo);
            }
            ends.push_back(zero);
            last_sign = after;
            if (stack.empty()) {
                ends.push_back(hi);
            }
            continue;
        }
        if (sign == 0 && hi - lo > finest * (1 + std::fabs(lo))) {
            if (--budget < 0) {
                throw std::runtime_error("the search for the book's turning points did not settle");
            }
            const double middle = lo + (hi - lo) / 2;
            stack.emplace_back(middle, hi);
            stack.emplace_back(lo, middle);
            continue;
        }
        // A new part starts where the sign changes or is unsettled.
        if (sign != last_sign || sign == 0) {
            if (ends.empty() || ends.back() != lo) {
                ends.push_back(lo);
            }
        }
        last_sign = sign;
        if (stack.empty()) {
            ends.push_back(hi);
        }
    }
}

// The root of f in [a, c], where f is at most 0 at one end and at least 0
// at the other (`rising` where it is the lower end), f monotone between:
// Newton's method from `guess`, each step kept inside the bracket, which
// shrinks to the last iterate's side (bisection where a step would leave
// it), until a step is below `tolerance` of the root. `f_and_slope(x)`
// gives f(x) and f'(x); the last f' goes to `slope`.
template <typename F>
Real monotone_root(const F &f_and_slope, Real a, Real c, bool rising, Real guess, Real tolerance,
                   Real &slope)
{
    Real x = guess > a && guess < c ? guess : a + (c - a) / 2;
    for (int i = 0; i < 200; ++i) {
        const auto [f, f_slope] = f_and_slope(x);
        slope = f_slope;
        if (f == 0) {
            return x;
        }
        ((f < 0) == rising ? a : c) = x;
        Real next = x - f / f_slope;
        if (!(next > a && next < c)) {
            next = a + (c - a) / 2;
        }
        if (std::fabs(next - x) <= tolerance * (1 + std::fabs(x)) || next == a || next == c) {
            return next;
        }
        x = next;
    }
    return x;
}

} // namespace

std::vector<Piece> book_pieces(const BookTerms &terms)
{
    const Real b = terms.b;
    const Real lo = -40;
    const Real hi = 40 + b;
    // The kinks: strikes of the legs that expire at the horizon.
    std::vector<Real> nodes{lo};
    for (const LegTerms &leg : terms.legs) {
        if (leg.priced != LegType::stock && !(leg.tau > 0) && leg.x_K > lo && leg.x_K < hi) {
            nodes.push_back(leg.x_K);
        }
    }
    nodes.push_back(hi);
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());

    const std::vector<CurvatureTerm> curvature = curvature_terms(terms);
    // V at the pieces' ends, which only place the roots in their pieces: in
    // double, or in long double where double overflows (the stock far out).
    // Each piece starts where the last ended: its value there is kept.
    Real last_x = std::numeric_limits<Real>::quiet_NaN();
    Real last_V = 0;
    const auto value_at = [&](Real x) {
        if (x == last_x) {
            return last_V;
        }
        const double V = book_value_and_slope_double(terms, static_cast<double>(x)).V;
        last_x = x;
        last_V = std::isfinite(V) ? Real(V) : book_value_change(terms, x);
        return last_V;
    };
    int budget = 100000;
    std::vector<Piece> pieces;
    for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
        const Real a = nodes[k];
        const Real c = nodes[k + 1];
        // The payoffs' slopes as they are inside this stretch between kinks.
        const Real middle = a + (c - a) / 2;
        const Real s_middle = book_stock(terms, middle);
        Real kink_slope = 0;
        for (const LegTerms &leg : terms.legs) {
            if (leg.priced == LegType::call && !(leg.tau > 0) && s_middle > leg.K) {
                kink_slope += leg.q;
            } else if (leg.priced == LegType::put && !(leg.tau > 0) && s_middle < leg.K) {
                kink_slope -= leg.q;
            }
        }
        // The slope and g(x) = S V''(S), its rate of change with log S, in
        // double: the turning points only cut the pieces (below).
        const auto slope_double = [&](double x) {
            double smooth = static_cast<double>(terms.f_total + kink_slope);
            for (const LegTerms &leg : terms.legs) {
                if (leg.priced == LegType::stock || !(leg.tau > 0)) {
                    continue;
                }
                const double d1 =
                    static_cast<double>(leg.alpha + leg.sd) + static_cast<double>(leg.beta) * x;
                const double carry = static_cast<double>(leg.carry);
                const double N =
                    std::erfc((leg.priced == LegType::call ? -d1 : d1) / std::sqrt(2.0)) / 2;
                smooth += static_cast<double>(leg.q)
                          * (leg.priced == LegType::call ? carry * N : -carry * N);
            }
            return smooth;
        };
        const auto curvature_at = [&](double x) {
            double sum = 0;
            for (const LegTerms &leg : terms.legs) {
                if (leg.priced != LegType::stock && leg.tau > 0) {
                    const double d1 =
                        static_cast<double>(leg.alpha + leg.sd) + static_cast<double>(leg.beta) * x;
                    sum += static_cast<double>(leg.q * leg.carry / leg.sd) * std::exp(-d1 * d1 / 2)
                           / std::sqrt(2 * boost::math::constants::pi<double>());
                }
            }
            return sum;
        };
        std::vector<double> parts;
        if (curvature.empty()) {
            parts = {static_cast<double>(a), static_cast<double>(c)};
        } else {
            curvature_parts(curvature, static_cast<double>(a), static_cast<double>(c), parts,
                            budget);
        }
        std::vector<Real> ends(parts.begin(), parts.end());
        ends.front() = a;
        ends.back() = c;
        // A zero of the slope in a part where it is monotone is a turning
        // point of V.
        std::vector<Real> points{a};
        Real s_a = slope_double(static_cast<double>(ends.front()));
        for (std::size_t j = 0; j + 1 < ends.size(); ++j) {
            const Real s_c = slope_double(static_cast<double>(ends[j + 1]));
            if ((s_a < 0 && s_c > 0) || (s_a > 0 && s_c < 0)) {
                // Newton's method on the slope, whose own slope in x is
                // b S V''(S) = b g(x); to 1e-15 of the point: a turning point
                // of V only cuts the pieces, and one misplaced by d leaves a
                // piece whose V turns back by its second derivative times
                // d^2, some 1e-30 of its size.
                // The first step from the middle of the part's share of
                // [-6, 6 + b], where the legs' prices move: far out the
                // slope is flat and Newton's steps would only bisect.
                const Real near_lo = std::max(ends[j], Real(-6));
                const Real near_hi = std::min(ends[j + 1], 6 + terms.b);
                const Real guess = near_lo < near_hi ? near_lo + (near_hi - near_lo) / 2
                                                     : std::numeric_limits<Real>::quiet_NaN();
                Real ignored = 0;
                points.push_back(monotone_root(
                    [&](Real x) {
                        const double at = static_cast<double>(x);
                        return std::pair<Real, Real>(slope_double(at), terms.b * curvature_at(at));
                    },
                    ends[j], ends[j + 1], s_a < 0, guess, Real(1e-15), ignored));
            }
            s_a = s_c;
        }
        points.push_back(c);
        // Flat: no curvature and no slope (a payoff's run between strikes),
        // the payoffs' slopes and the forwards' cancelling exactly.
        const bool flat = curvature.empty() && terms.f_total + kink_slope == 0;
        for (std::size_t j = 0; j + 1 < points.size(); ++j) {
            const Real lo_x = points[j];
            const Real hi_x = points[j + 1];
            if (!(lo_x < hi_x)) {
                continue;
            }
            const Real V_lo = value_at(lo_x);
            Piece piece{lo_x, hi_x, V_lo, value_at(hi_x), flat};
            if (flat) {
                piece.V_lo = piece.V_hi = book_value_change(terms, lo_x + (hi_x - lo_x) / 2);
            }
            if (!std::isfinite(piece.V_lo) || !std::isfinite(piece.V_hi)) {
                throw std::runtime_error("the book's value is not finite within 40 deviations");
            }
            pieces.push_back(piece);
        }
    }
    pieces.front().lo = -inf;
    pieces.back().hi = inf;
    return pieces;
}

namespace {

// The root of V(x) = v in its piece [a, c]; its dV/dx to `slope`. Newton's
// steps in double until a step is below 1e-9, where the error is of the
// order of double's rounding of V, some 1e-16 of the size of its terms over
// V'; then, where `polish`, one in long double from there, whose own size
// squared, times V''/V', is the error left: below 1e-19.
Real value_root(const BookTerms &terms, Real v, Real a, Real c, bool rising, Real guess,
                bool polish, Real &slope)
{
    const double v_double = static_cast<double>(v);
    const Real near = monotone_root(
        [&](Real x) {
            const ValueAndSlopeDouble at =
                book_value_and_slope_double(terms, static_cast<double>(x));
            return std::pair<Real, Real>(at.V - v_double, at.dV);
        },
        a, c, rising, guess, Real(1e-9), slope);
    if (!polish) {
        return near;
    }
    return monotone_root(
        [&](Real x) {
            const ValueAndSlope at = book_value_and_slope(terms, x);
            return std::pair<Real, Real>(at.V - v, at.dV);
        },
        a, c, rising, near, Real(1e-12), slope);
}

// How level_set_in takes each root: in double alone; finished in long
// double; or, for a v within 1e-12 of the v that `track`'s roots were found
// for in long double, by one Newton step from each, root + (v - v') / V',
// whose error is that step squared times V'' / (2 V'), below 1e-22 of the
// root where V' is not near 0 (else the root is searched for).
enum class Roots { in_double, in_long_double, by_one_step };

// {V < v} or {V <= v} as level_set, each root as `roots` says.
std::vector<Interval> level_set_in(const BookTerms &terms, const std::vector<Piece> &pieces,
                                   long double v, bool strict, LevelSetTrack *track, Roots roots)
{
    std::vector<Interval> set;
    const auto below = [&](Real V) { return strict ? V < v : V <= v; };
    const auto add = [&](Real a, Real c) {
        if (!(a < c)) {
            return;
        }
        if (!set.empty() && set.back().hi == a) {
            set.back().hi = c;
        } else {
            set.push_back({a, c});
        }
    };
    if (track != nullptr) {
        track->roots.resize(pieces.size(), std::numeric_limits<Real>::quiet_NaN());
        track->slopes.resize(pieces.size(), std::numeric_limits<Real>::quiet_NaN());
        track->density = 0;
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece &piece = pieces[k];
        const bool lo_in = below(piece.V_lo);
        const bool hi_in = below(piece.V_hi);
        if (piece.flat || lo_in == hi_in) {
            if (lo_in) {
                add(piece.lo, piece.hi);
            }
            continue;
        }
        // One root inside, between the finite ends the values were taken at.
        const Real a = std::isinf(piece.lo) ? -40 : piece.lo;
        const Real c = std::isinf(piece.hi) ? 40 + terms.b : piece.hi;
        Real guess = std::numeric_limits<Real>::quiet_NaN();
        if (track != nullptr) {
            guess = track->roots[k];
            const Real moved = guess + (v - track->v) / track->slopes[k];
            if (std::isfinite(moved)) {
                guess = moved;
            }
        }
        Real slope = 0;
        Real root = std::numeric_limits<Real>::quiet_NaN();
        if (roots == Roots::by_one_step && track != nullptr) {
            const Real step = (v - track->v) / track->slopes[k];
            if (std::fabs(v - track->v) <= Real(1e-12) * std::max(Real(1), std::fabs(v))
                && std::fabs(step) <= Real(1e-10) * (1 + std::fabs(track->roots[k])) && guess > a
                && guess < c) {
                root = guess;
                slope = track->slopes[k];
            }
        }
        if (std::isnan(root)) {
            root = value_root(terms, v, a, c, piece.V_lo < piece.V_hi, guess,
                              roots != Roots::in_double, slope);
        }
        if (track != nullptr) {
            track->roots[k] = root;
            track->slopes[k] = slope;
            // Only Newton's steps on v take it: in double.
            const double at = static_cast<double>(root);
            track->density += std::exp(-at * at / 2)
                              / (std::sqrt(2 * boost::math::constants::pi<double>())
                                 * std::fabs(static_cast<double>(slope)));
        }
        if (lo_in) {
            add(piece.lo, root);
        } else {
            add(root, piece.hi);
        }
    }
    if (track != nullptr) {
        track->v = v;
    }
    return set;
}

} // namespace

std::vector<Interval> level_set(const BookTerms &terms, const std::vector<Piece> &pieces,
                                long double v, bool strict, LevelSetTrack *track)
{
    return level_set_in(terms, pieces, v, strict, track, Roots::in_long_double);
}

long double interval_mass(const std::vector<Interval> &set)
{
    Real mass = 0;
    for (const Interval &interval : set) {
        mass += normal_mass(interval.lo, interval.hi);
    }
    return mass;
}

namespace {

// What every leg's integral over a set shares: S_0 e^{mu T}, and each
// interval's normal mass and (where a leg has a forward) its mass under the
// stock-weighted density, centred at sigma sqrt T.
struct SetMasses {
    Real grown_S_0;
    std::vector<Real> mass, shifted;
};

// `known`, where given, holds each interval's normal mass already.
SetMasses set_masses(const BookTerms &terms, const std::vector<Interval> &set,
                     const std::vector<Real> *known = nullptr)
{
    const Market &market = terms.market;
    SetMasses masses{market.S_0 * std::exp(static_cast<Real>(market.mu) * market.T), {}, {}};
    const bool forward = std::any_of(terms.legs.begin(), terms.legs.end(),
                                     [](const LegTerms &leg) { return leg.f != 0; });
    for (std::size_t k = 0; k < set.size(); ++k) {
        const Interval &interval = set[k];
        masses.mass.push_back(known != nullptr ? (*known)[k]
                                               : normal_mass(interval.lo, interval.hi));
        masses.shifted.push_back(forward ? normal_mass(interval.lo - terms.b, interval.hi - terms.b)
                                         : Real(0));
    }
    return masses;
}

Real leg_set_integral(const BookTerms &terms, const LegTerms &leg, const std::vector<Interval> &set,
                      const SetMasses &masses, Real allowance, Real *rounding)
{
    const Real b = terms.b;
    const Real grown_S_0 = masses.grown_S_0;
    // The grown stock times a probability, 0 where the probability is, even
    // when the stock has overflowed.
    const auto stock_times = [&](Real probability) {
        return probability == 0 ? Real(0) : grown_S_0 * probability;
    };
    Real total = 0;
    for (std::size_t k = 0; k < set.size(); ++k) {
        const Real lo = set[k].lo;
        const Real hi = set[k].hi;
        const Real mass = masses.mass[k];
        Real price = 0;
        if (leg.priced != LegType::stock) {
            const Real e = leg.priced == LegType::call ? 1 : -1;
            if (leg.tau > 0) {
                const Real sd = leg.sd;
                const Real carry = leg.carry;
                // Each bivariate normal's allowance over the factor it is
                // taken with.
                const auto J = [&](Real l, Real h, Real a, Real slope, Real factor) {
                    const Real weight = std::fabs(leg.q) * factor;
                    const Real scaled = allowance / weight;
                    Real bound = 0;
                    const Real value = normal_cdf_interval_integral(
                        l, h, a, slope, std::isnan(scaled) ? Real(0) : scaled, &bound);
                    if (rounding != nullptr && bound > 0) {
                        *rounding += weight * bound;
                    }
                    return value;
                };
                const Real with_stock = J(lo - b, hi - b, e * (leg.alpha + sd + leg.beta * b),
                                          e * leg.beta, carry * grown_S_0);
                const Real with_strike = J(lo, hi, e * leg.alpha, e * leg.beta, leg.discounted_K);
                price = e * (carry * stock_times(with_stock) - leg.discounted_K * with_strike);
            } else {
                // The payoff e (S_T - K) where it is positive: above the
                // strike's draw for a call, below it for a put.
                const Real l = e > 0 ? std::max(lo, leg.x_K) : lo;
                const Real h = e > 0 ? hi : std::min(hi, leg.x_K);
                if (l < h) {
                    price =
                        e * (stock_times(normal_mass(l - b, h - b)) - leg.K * normal_mass(l, h));
                }
            }
        }
        Real forward = 0;
        if (leg.f != 0) {
            forward = leg.f * (stock_times(masses.shifted[k]) - terms.forward * mass);
        }
        total += leg.q * (price - leg.carried * mass + forward);
    }
    return total;
}

} // namespace

long double leg_tail_integral(const BookTerms &terms, const LegTerms &leg,
                              const std::vector<Interval> &set, long double allowance,
                              long double *rounding)
{
    return leg_set_integral(terms, leg, set, set_masses(terms, set), allowance, rounding);
}

namespace {

std::vector<Real> tail_integrals(const BookTerms &terms, const std::vector<Interval> &below,
                                 const std::vector<Real> *known, Real q, double p);

} // namespace

std::vector<long double> book_tail_integrals(const BookTerms &terms,
                                             const std::vector<Interval> &below, long double q,
                                             double p)
{
    return tail_integrals(terms, below, nullptr, q, p);
}

namespace {

std::vector<Real> tail_integrals(const BookTerms &terms, const std::vector<Interval> &below,
                                 const std::vector<Real> *known, Real q, double p)
{
    const std::size_t n = terms.legs.size();
    // The bivariate normals on the tail's half-lines in double, then the
    // legs whose roundings are the largest again in long double until the
    // bound on the rest is within 1e-13 max(1, -q) p: within 1e-13
    // max(1, |TCE|) of the TCE, as the TCE is at least -q.
    const SetMasses masses = set_masses(terms, below, known);
    std::vector<Real> integrals(n);
    std::vector<Real> roundings(n, 0);
    Real rounding = 0;
    for (std::size_t i = 0; i < n; ++i) {
        integrals[i] = leg_set_integral(terms, terms.legs[i], below, masses, inf, &roundings[i]);
        rounding += roundings[i];
    }
    const Real allowance = Real(1e-13) * std::max(Real(1), -q) * static_cast<Real>(p);
    if (rounding > allowance) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(),
                  [&](std::size_t i, std::size_t j) { return roundings[i] > roundings[j]; });
        // Again, each bivariate normal in double only where its rounding
        // is within the allowance over the count of them (two for each leg
        // and interval), so that the legs taken again add up to at most the
        // allowance, and the others in long double.
        const Real each = allowance / (2 * static_cast<Real>(n) * static_cast<Real>(below.size()));
        for (const std::size_t i : order) {
            if (!(rounding > allowance) || roundings[i] == 0) {
                break;
            }
            Real again = 0;
            integrals[i] = leg_set_integral(terms, terms.legs[i], below, masses, each, &again);
            rounding += again - roundings[i];
        }
    }
    return integrals;
}

} // namespace

namespace {

// The quantile and the tail set: {V < q}, the atom {V = q} where q is a
// flat piece's value, and the tail's ends with their weights.
struct Tail {
    Real q;
    std::vector<Interval> below; // {V < q}
    std::vector<Real> masses;    // each interval's normal mass
    Real mass_below;
    std::vector<Interval> atom; // {V = q}, empty where q is no atom
    Real atom_mass;
};

// Whether the tail's ends may be left where double places them, near the
// quantile v and the ends of `set` found for it in double: V's rounding in
// double, 4 ulp of the size of its terms (book_leg_values_double), moves
// each end x by delta = 4 eps scale(x) / |V'(x)|, and so the quantile by at
// most 4 eps scale(x) and each leg's share by sum over the ends of
// |V_i(x) - w_i| phi(x) delta / p (V_i's part of the tail gained, less its
// weight's part of the mass; the TCE's, with V = q at the ends, only by
// delta squared). True where each of these is within 1e-13 max(1, |v|):
// not where V is far below its terms (a short horizon, whose premiums are
// 1e4 times the change), nor where the tail's ends sit where V' is small
// beside the size of V's terms (a narrow tail about a minimum of V).
bool double_ends_suffice(const BookTerms &terms, const std::vector<Interval> &set, Real v, double p)
{
    const double epsilon = 4 * std::numeric_limits<double>::epsilon();
    const double allowance = 1e-13 * std::max(1.0, std::fabs(static_cast<double>(v)));
    const std::size_t n = terms.legs.size();
    struct End {
        double density, delta, weight; // phi(x), the misplacement, phi(x) / |V'(x)|
        std::vector<double> values;
    };
    std::vector<End> ends;
    double total = 0;
    for (const Interval &interval : set) {
        for (const Real end : {interval.lo, interval.hi}) {
            if (std::isinf(end)) {
                continue;
            }
            const auto x = static_cast<double>(end);
            LegValuesDouble values = book_leg_values_double(terms, x);
            const double slope = std::fabs(values.dV);
            const double scale = values.scale;
            if (!(slope > 0) || !std::isfinite(slope) || !std::isfinite(scale)
                || epsilon * scale > allowance) {
                return false;
            }
            const double density =
                std::exp(-x * x / 2) / std::sqrt(2 * boost::math::constants::pi<double>());
            End at{density, epsilon * scale / slope, density / slope, std::move(values.values)};
            for (const double value : at.values) {
                if (!std::isfinite(value)) {
                    return false;
                }
            }
            total += at.weight;
            ends.push_back(at);
        }
    }
    if (!(total > 0)) {
        return ends.empty();
    }
    for (std::size_t i = 0; i < n; ++i) {
        double w = 0;
        for (const End &end : ends) {
            w += end.weight * end.values[i];
        }
        w /= total;
        double moved = 0;
        for (const End &end : ends) {
            moved += std::fabs(end.values[i] - w) * end.density * end.delta;
        }
        if (!(moved / p <= allowance)) {
            return false;
        }
    }
    return true;
}

// The masses of {V < q}'s intervals, and their sum in order as interval_mass
// takes it.
void set_below_masses(Tail &tail)
{
    tail.masses.clear();
    tail.mass_below = 0;
    for (const Interval &interval : tail.below) {
        tail.masses.push_back(normal_mass(interval.lo, interval.hi));
        tail.mass_below += tail.masses.back();
    }
}

// `double_ends`: the tail's ends may stay in double where
// double_ends_suffice allows (exact); else they are finished in long
// double, whose rounding the quadrature's stated error counts.
Tail book_tail(const BookTerms &terms, const std::vector<Piece> &pieces, double p, bool double_ends)
{
    const Real target = p;
    LevelSetTrack track;
    // Whether track's roots were last found in long double.
    bool long_roots = false;
    const auto P = [&](Real v, bool strict) {
        long_roots = true;
        return interval_mass(level_set_in(terms, pieces, v, strict, &track, Roots::in_long_double));
    };
    // The same with the roots in double: within some 1e-16 of the size of
    // V's terms in v, for the steps that only approach the quantile.
    std::vector<Interval> near_set;
    const auto P_near = [&](Real v) {
        long_roots = false;
        near_set = level_set_in(terms, pieces, v, false, &track, Roots::in_double);
        return interval_mass(near_set);
    };
    // Whether the roots stay in double to the end (double_ends_suffice).
    bool in_double = false;
    Tail tail{};
    // An atom that holds the p-quantile.
    std::vector<Real> atoms;
    for (const Piece &piece : pieces) {
        if (piece.flat) {
            atoms.push_back(piece.V_lo);
        }
    }
    std::sort(atoms.begin(), atoms.end());
    bool found = false;
    for (const Real c : atoms) {
        if (P(c, true) < target && P(c, false) >= target) {
            tail.q = c;
            found = true;
            break;
        }
    }
    if (!found && pieces.size() == 1 && !pieces.front().flat) {
        // V monotone: the tail is the half-line of the draw below z_p on the
        // side where V falls, and q is V there.
        const Real z = tail_point(p);
        const bool rising = pieces.front().V_lo < pieces.front().V_hi;
        const Real x = rising ? z : -z;
        tail.q = book_value_change(terms, x);
        tail.below = rising ? std::vector<Interval>{{-inf, x}} : std::vector<Interval>{{x, inf}};
        set_below_masses(tail);
        tail.atom_mass = 0;
        return tail;
    }
    if (!found) {
        // Newton's method on v for P(V <= v) = p, with P's derivative the
        // density of V, sum phi(x) / |V'(x)| over the roots; each step kept
        // inside the bracket of v that the values seen so far give.
        Real a = inf;
        Real c = -inf;
        for (const Piece &piece : pieces) {
            a = std::min({a, piece.V_lo, piece.V_hi});
            c = std::max({c, piece.V_lo, piece.V_hi});
        }
        // P(a) is the mass where V is at its least: that of the flat
        // pieces there, and beyond the search's ends where V is taken as
        // monotone (some 1e-350); searched for only where that reaches p.
        Real least_mass = 0;
        for (const Piece &piece : pieces) {
            if (piece.flat && piece.V_lo == a) {
                least_mass += normal_mass(piece.lo, piece.hi);
            }
        }
        least_mass += pieces.front().V_lo == a ? Phi(-40) : 0;
        least_mass += pieces.back().V_hi == a ? Phi_upper(40 + terms.b) : 0;
        if (least_mass >= target * (1 - Real(1e-6)) && P(a, false) >= target) {
            tail.q = a;
        } else {
            // A start at the lower of V(z_p) and V(-z_p): the quantile of a
            // book whose loss is in one tail, and below that of one whose
            // loss is in both (each tail then holds less than p).
            const Real z = tail_point(p);
            const double V_z = book_value_and_slope_double(terms, static_cast<double>(z)).V;
            const double V_minus_z = book_value_and_slope_double(terms, static_cast<double>(-z)).V;
            Real v = std::min(V_z, V_minus_z);
            if (!(v > a && v < c)) {
                v = a + (c - a) / 2;
            } else {
                // The first search for a root in a piece starts at z_p or
                // -z_p where the piece holds it: one of them is a root.
                track.roots.assign(pieces.size(), std::numeric_limits<Real>::quiet_NaN());
                track.slopes.assign(pieces.size(), std::numeric_limits<Real>::quiet_NaN());
                for (std::size_t k = 0; k < pieces.size(); ++k) {
                    for (const Real x : {V_z <= V_minus_z ? -z : z, V_z <= V_minus_z ? z : -z}) {
                        if (x > pieces[k].lo && x < pieces[k].hi) {
                            track.roots[k] = x;
                        }
                    }
                }
            }
            // Newton's steps with the roots in double until a step is below
            // 1e-9 of v, where v's error is that step squared times P''/P'
            // and double's rounding of V; then with the roots in long double
            // until a step is below 1e-12 of v: from so near, its error is
            // the step squared times P''/P' again, below 1e-20 of v, and
            // long double's rounding of V. A step that leaves the bracket
            // is a bisection. The roots in double may misplace the
            // bracket by their rounding, so the long double steps keep a
            // bracket of their own, from the whole range of V.
            // Where double's rounding of V moves the figures by no more
            // than double_ends_suffice allows, the roots stay in double
            // and the steps go on to 1e-12 of v in their bracket.
            bool polish = false;
            // With the roots in double, the step that meets 1e-12 is taken
            // once more: the steps' rounding differs with long double's
            // width, and a step of 1e-12 of v then leaves v's error at its
            // square only after one more.
            bool confirmed = false;
            Real near_a = a;
            Real near_c = c;
            for (int i = 0; i < 400; ++i) {
                const Real f = (polish && !in_double ? P(v, false) : P_near(v)) - target;
                Real &lo = polish && !in_double ? a : near_a;
                Real &hi = polish && !in_double ? c : near_c;
                (f < 0 ? lo : hi) = v;
                Real next = v - f / track.density;
                if (!(next > lo && next < hi)) {
                    next = lo + (hi - lo) / 2;
                }
                const Real step = std::fabs(next - v) / std::max(Real(1), std::fabs(v));
                const bool closed = next == lo || next == hi;
                v = next;
                if (polish && (closed || step <= Real(1e-12))) {
                    if (!in_double || closed || confirmed) {
                        break;
                    }
                    confirmed = true;
                }
                if (!polish && (closed || step <= Real(1e-9))) {
                    polish = true;
                    in_double = double_ends && double_ends_suffice(terms, near_set, v, p);
                }
            }
            tail.q = v;
        }
    }
    // The last roots, in long double for a v within 1e-12 of q, each moved
    // to q by one Newton step; or in double, from the last ones moved so.
    tail.below = level_set_in(terms, pieces, tail.q, true, &track,
                              in_double    ? Roots::in_double
                              : long_roots ? Roots::by_one_step
                                           : Roots::in_long_double);
    set_below_masses(tail);
    for (const Piece &piece : pieces) {
        if (piece.flat && piece.V_lo == tail.q) {
            tail.atom.push_back({piece.lo, piece.hi});
        }
    }
    tail.atom_mass = interval_mass(tail.atom);
    return tail;
}

// w_i of each leg: its mean on the atom, or its value at the tail's finite
// ends weighted by the density of V there, phi(x) / |V'(x)|; they add up
// to q. Without an atom p - P(V < q) is the quantile search's residual, some
// 1e-19, so the weights and values enter the shares 1e-17 of their size
// over p and are taken in double (in long double where double overflows).
std::vector<Real> boundary_shares(const BookTerms &terms, const Tail &tail)
{
    std::vector<Real> shares(terms.legs.size(), 0);
    if (tail.atom_mass > 0) {
        for (std::size_t i = 0; i < terms.legs.size(); ++i) {
            shares[i] = leg_tail_integral(terms, terms.legs[i], tail.atom) / tail.atom_mass;
        }
        return shares;
    }
    Real total = 0;
    for (const Interval &interval : tail.below) {
        for (const Real x : {interval.lo, interval.hi}) {
            if (std::isinf(x)) {
                continue;
            }
            const LegValuesDouble at = book_leg_values_double(terms, static_cast<double>(x));
            const double slope_double = at.dV;
            const bool in_double = std::isfinite(slope_double);
            const Real slope =
                std::fabs(in_double ? slope_double : book_value_and_slope(terms, x).dV);
            const Real weight = slope > 0 ? phi(x) / slope : 0;
            if (!(weight > 0) || !std::isfinite(weight)) {
                continue;
            }
            total += weight;
            for (std::size_t i = 0; i < terms.legs.size(); ++i) {
                const double value = in_double ? at.values[i] : 0;
                shares[i] += weight
                             * (std::isfinite(value) && in_double
                                    ? Real(value)
                                    : leg_value_change(terms, terms.legs[i], x));
            }
        }
    }
    for (Real &share : shares) {
        share = total > 0 ? share / total : tail.q / static_cast<Real>(shares.size());
    }
    return shares;
}

} // namespace

namespace {

// +1 where every leg's change of value rises with the draw (bought calls,
// written puts, stock held), -1 where every one falls, 0 where they differ,
// no leg counts or a leg expires at the horizon (its payoff is flat on one
// side and V may have an atom).
int monotone_direction(const Book &book)
{
    int direction = 0;
    for (const Leg &leg : book.legs) {
        if (leg.quantity == 0) {
            continue;
        }
        if (leg.type != LegType::stock && !(leg.U > book.market.T)) {
            return 0;
        }
        const int rising = leg.type == LegType::put ? -1 : 1;
        const int own = leg.quantity > 0 ? rising : -rising;
        if (direction != 0 && own != direction) {
            return 0;
        }
        direction = own;
    }
    return direction;
}

// The figures of a book whose V is monotone in the draw (monotone_direction
// s), in double: the tail is y <= z_p, x = s y, its mass taken as p; the
// quantile V(s z_p); each leg's share -(1/p) int V_i phi over the tail in
// closed form, as for one option (tail_methods.hpp) with the dividend's
// factor e^{-d tau} on the stock: its priced type's bivariate normals, its
// carried premium and its forward's part. False where a figure's rounding
// bound, 4 double ulp of the size of the terms it is a sum of (the
// bivariate normals' own terms among them), exceeds 1e-13 max(1, |figure|)
// (a short horizon, whose premium is 1e4 times the change, or terms of the
// size of the stock over p around a TCE far below it), or a figure is not
// finite.
bool monotone_figures_in_double(const Book &book, int s, double p, TailFigures &figures)
{
    const Market &market = book.market;
    const double sigma = market.sigma;
    const double T = market.T;
    const double r = market.r;
    const double d = market.d;
    const double S_0 = market.S_0;
    const double z = static_cast<double>(tail_point(p));
    const double x = s * z;
    const double m = (market.mu - sigma * sigma / 2) * T;
    const double b = sigma * std::sqrt(T);
    const double c = s * b;
    const double grown_S_0 = S_0 * std::exp(market.mu * T);
    const double forward_today = S_0 * std::exp((r - d) * T);
    const double E = m + b * x;
    const double S_T = S_0 * std::exp(E);
    const double F = forward_today * std::expm1(E - (r - d) * T);
    // The stock-weighted mass of the tail, grown S_0 Phi(z - c).
    const double stock_mass = grown_S_0 * (std::erfc(-(z - c) / std::sqrt(2.0)) / 2);
    const double growth = std::exp(r * T);
    const double epsilon = 4 * std::numeric_limits<double>::epsilon();
    double quantile = 0;
    double quantile_size = 0;
    double tce = 0;
    double tce_size = 0;
    std::vector<double> shares;
    for (const Leg &leg : book.legs) {
        const double q = leg.quantity;
        double share = 0;
        double size = 0;
        if (leg.type == LegType::stock) {
            const double f = std::exp(d * T);
            quantile += q * f * F;
            quantile_size += std::fabs(q * f) * (std::fabs(F) + (1 + std::fabs(E)) * S_T);
            share = -q * f * (stock_mass / p - forward_today);
            size = std::fabs(q * f) * (stock_mass / p + forward_today);
        } else {
            const double K = leg.K;
            const double U = leg.U;
            const double tau = U - T;
            // The priced type: the leg's own, or its mirror where the leg is
            // in the money on today's forward, with the forward f beside it.
            const double discounted_K_today = K * std::exp(-r * U);
            const double discounted_S_today = S_0 * std::exp(-d * U);
            LegType priced = leg.type;
            if (leg.type == LegType::put && discounted_K_today > discounted_S_today) {
                priced = LegType::call;
            } else if (leg.type == LegType::call && discounted_K_today < discounted_S_today) {
                priced = LegType::put;
            }
            const double e = priced == LegType::call ? 1 : -1;
            const double carry = std::exp(-d * tau);
            const double f = priced == leg.type ? 0 : (leg.type == LegType::call ? carry : -carry);
            const double carried = growth
                                   * black_scholes_merton_in<double>(
                                       priced == LegType::call ? OptionType::call : OptionType::put,
                                       K, r, d, sigma, U, S_0);
            const double discounted_K = K * std::exp(-r * tau);
            const double sd = sigma * std::sqrt(tau);
            const double alpha = (std::log(S_0 / K) + m + (r - d - sigma * sigma / 2) * tau) / sd;
            const double beta = b / sd;
            // The price at the horizon at x, each term through the tail of
            // the normal law that keeps its digits.
            const double d2 = alpha + beta * x;
            const double d1 = d2 + sd;
            const double with_stock = carry * S_T * (std::erfc(-e * d1 / std::sqrt(2.0)) / 2);
            const double with_strike = discounted_K * (std::erfc(-e * d2 / std::sqrt(2.0)) / 2);
            quantile += q * (e * (with_stock - with_strike) - carried + f * F);
            quantile_size +=
                std::fabs(q)
                * (with_stock + with_strike + std::fabs(carried) + std::fabs(f) * std::fabs(F)
                   + (1 + std::fabs(E)) * S_T * (std::fabs(f) + carry));
            // I = int_{y <= z} price phi dy: the stock factor shifts the
            // density by c.
            const double slope = e * s * beta;
            double stock_size = 0;
            double strike_size = 0;
            const double F_stock =
                normal_cdf_tail_integral(z - c, e * (alpha + sd) + slope * c, slope, &stock_size);
            const double F_strike = normal_cdf_tail_integral(z, e * alpha, slope, &strike_size);
            const double stock_part = F_stock == 0 ? 0 : carry * grown_S_0 * F_stock;
            const double strike_part = discounted_K * F_strike;
            const double I = e * (stock_part - strike_part);
            const double I_size = carry * grown_S_0 * stock_size + discounted_K * strike_size
                                  + std::fabs(stock_part) + std::fabs(strike_part);
            share = -q * ((I + f * stock_mass) / p - (carried + f * forward_today));
            size = std::fabs(q)
                   * ((I_size + std::fabs(f) * stock_mass) / p + std::fabs(carried)
                      + std::fabs(f) * forward_today);
        }
        if (!std::isfinite(share) || epsilon * size > 1e-13 * std::max(1.0, std::fabs(share))) {
            return false;
        }
        shares.push_back(share);
        tce += share;
        tce_size += size;
    }
    if (!std::isfinite(quantile) || !std::isfinite(tce)
        || epsilon * quantile_size > 1e-13 * std::max(1.0, std::fabs(quantile))
        || epsilon * tce_size > 1e-13 * std::max(1.0, std::fabs(tce))) {
        return false;
    }
    figures.quantile = quantile;
    figures.tce = tce;
    figures.contributions = shares;
    return true;
}

} // namespace

TailFigures book_exact_figures(const Book &book, double p)
{
    // One option bought or written once without dividends: the one-option
    // closed form's figures, the book's one share being the TCE.
    if (const std::optional<Position> position = single_option(book)) {
        TailFigures figures = exact_figures(*position, p);
        figures.contributions = {figures.tce};
        return figures;
    }
    // V monotone: the closed form of the half-line, in double where its
    // rounding bound allows.
    if (const int s = monotone_direction(book); s != 0) {
        TailFigures figures;
        if (monotone_figures_in_double(book, s, p, figures)) {
            return figures;
        }
    }
    const BookTerms terms = book_terms(book);
    const std::vector<Piece> pieces = book_pieces(terms);
    const Tail tail = book_tail(terms, pieces, p, true);
    const std::vector<Real> shares = boundary_shares(terms, tail);
    const Real missing = static_cast<Real>(p) - tail.mass_below;
    const std::size_t n = terms.legs.size();
    const std::vector<Real> integrals = tail_integrals(terms, tail.below, &tail.masses, tail.q, p);
    Real below = 0;
    TailFigures figures;
    for (std::size_t i = 0; i < n; ++i) {
        below += integrals[i];
        figures.contributions.push_back(
            static_cast<double>(-(integrals[i] + missing * shares[i]) / p));
    }
    figures.quantile = static_cast<double>(tail.q);
    figures.tce = static_cast<double>(-(below + tail.q * missing) / p);
    return figures;
}

namespace {

// The quadrature of f over the tail set {V < q}, each interval split at the
// kinks of the legs that expire at the horizon (the rule converges fast only
// where V is smooth), with the rule's error, the integral of |f| and that of
// `size`, the size of the terms f is formed from.
struct TailQuadrature {
    Real integral = 0;
    Real error = 0;
    Real absolute = 0;
    Real sizes = 0;
    std::size_t cells = 0;
};

template <typename F, typename Size>
TailQuadrature tail_quadrature(const BookTerms &terms, const std::vector<Interval> &below,
                               const F &f, const Size &size)
{
    using boost::math::quadrature::gauss_kronrod;
    TailQuadrature sum;
    for (const Interval &interval : below) {
        std::vector<Real> ends{interval.lo};
        for (const LegTerms &leg : terms.legs) {
            if (leg.priced != LegType::stock && !(leg.tau > 0) && leg.x_K > interval.lo
                && leg.x_K < interval.hi) {
                ends.push_back(leg.x_K);
            }
        }
        ends.push_back(interval.hi);
        std::sort(ends.begin(), ends.end());
        for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
            const Real piece_sizes =
                gauss_kronrod<Real, 15>::integrate(size, ends[i], ends[i + 1], 8, Real(1e-3));
            // Cells are not halved below their share of one ulp of the terms
            // over the piece, a sixteenth of the rounding counted below
            // (tail_methods.hpp).
            const Quadrature piece = adaptive_gauss_kronrod(
                f, ends[i], ends[i + 1], 15, Real(1e-15), evaluation_epsilon<Real>() * piece_sizes);
            sum.integral += piece.integral;
            sum.error += piece.error;
            sum.absolute += piece.absolute;
            sum.sizes += piece_sizes;
            sum.cells += piece.cells;
        }
    }
    return sum;
}

} // namespace

TailFigures book_quadrature_figures(const Book &book, double p)
{
    std::size_t cells = 0;
    return book_quadrature_figures(book, p, cells);
}

TailFigures book_quadrature_figures(const Book &book, double p, std::size_t &cells)
{
    const BookTerms terms = book_terms(book);
    const std::vector<Piece> pieces = book_pieces(terms);
    const Tail tail = book_tail(terms, pieces, p, false);
    const auto f = [&](Real x) {
        const Real density = phi(x);
        return density == 0 ? Real(0) : book_value_change(terms, x) * density;
    };
    const auto size = [&](Real x) {
        const Real density = phi(x);
        return density == 0 ? Real(0) : book_value_change_scale(terms, x) * density;
    };
    const TailQuadrature whole = tail_quadrature(terms, tail.below, f, size);
    cells += whole.cells;
    const Real missing = static_cast<Real>(p) - tail.mass_below;
    const Real epsilon = evaluation_epsilon<Real>();
    const Real tce = -(whole.integral + tail.q * missing) / p;
    TailFigures figures;
    figures.quantile = static_cast<double>(tail.q);
    figures.tce = static_cast<double>(tce);
    // The stated error: the rule's, the rounding of V's terms and of the sum
    // (16 long double ulp of their integrals), that of the atom's part q
    // (p - P(V < q)), whose mass is a difference of normal probabilities
    // (16 ulp of |q| (|p - P| + P)), all over p; and the TCE's rounding to
    // double. Where the tail is all atom (a spread's premium lost) the last
    // two are all of it.
    const auto stated = [&](const TailQuadrature &part, Real at_atom, Real value) {
        const Real atom_rounding = std::fabs(at_atom) * (std::fabs(missing) + tail.mass_below);
        return static_cast<double>(
            (part.error + 16 * epsilon * (part.absolute + part.sizes + atom_rounding)) / p
            + std::numeric_limits<double>::epsilon() * std::fabs(value));
    };
    figures.error = stated(whole, tail.q, tce);
    // Each leg's share, -(1/p) (int_{V < q} V_i phi + (p - P(V < q)) w_i), its
    // integral by the same rule over the same set and w_i as exact takes it
    // (boundary_shares), with the same stated error, of the leg's terms. The
    // book's TCE does not move with the tail's ends to first order (V = q
    // there, which the atom's part makes up), a leg's does: by (V_i - w_i)
    // phi / p times the end's misplacement, within 16 long double ulp of the
    // size of V's terms over |V'| (Newton's last step in long double); that
    // is added to each share's bound.
    if (terms.legs.size() == 1) {
        figures.contributions.push_back(figures.tce);
        figures.contribution_bounds.push_back(*figures.error);
    } else {
        const std::vector<Real> at_atom = boundary_shares(terms, tail);
        struct End {
            Real x, weight; // the end, and phi times its misplacement
        };
        std::vector<End> ends;
        if (!(tail.atom_mass > 0)) {
            for (const Interval &interval : tail.below) {
                for (const Real x : {interval.lo, interval.hi}) {
                    const Real slope = std::fabs(book_value_and_slope(terms, x).dV);
                    if (std::isfinite(x) && slope > 0) {
                        ends.push_back(
                            {x, phi(x) * 16 * epsilon * book_value_change_scale(terms, x) / slope});
                    }
                }
            }
        }
        for (std::size_t l = 0; l < terms.legs.size(); ++l) {
            const LegTerms &leg = terms.legs[l];
            BookTerms alone = terms;
            alone.legs.assign(1, leg);
            const auto leg_f = [&](Real x) {
                const Real density = phi(x);
                return density == 0 ? Real(0) : leg_value_change(terms, leg, x) * density;
            };
            const auto leg_size = [&](Real x) {
                const Real density = phi(x);
                return density == 0 ? Real(0) : book_value_change_scale(alone, x) * density;
            };
            const TailQuadrature part = tail_quadrature(terms, tail.below, leg_f, leg_size);
            cells += part.cells;
            const Real share = -(part.integral + at_atom[l] * missing) / p;
            Real moved = 0;
            for (const End &end : ends) {
                moved += std::fabs(leg_value_change(terms, leg, end.x) - at_atom[l]) * end.weight;
            }
            figures.contributions.push_back(static_cast<double>(share));
            figures.contribution_bounds.push_back(stated(part, at_atom[l], share)
                                                  + static_cast<double>(moved / p));
        }
    }
    return figures;
}

std::vector<double> book_monte_carlo_sample(const Book &book, std::int64_t paths,
                                            std::uint64_t seed, const Progress &progress)
{
    const BookTerms terms = book_terms(book);
    return sorted_sample(
        paths, seed, [&](double x) { return book_value_change(terms, x); }, progress);
}

namespace {

Real stock_move(const Book &book)
{
    const Market &market = book.market;
    return market.S_0 * static_cast<Real>(market.sigma) * std::sqrt(static_cast<Real>(market.T));
}

} // namespace

namespace {

// Each leg's terms of the quadratic, a_i = Delta_i dS and b_i = Gamma_i
// dS^2 / 2 (0 for delta_normal), from its Greeks today.
std::vector<QuadraticTerm> leg_quadratic_terms(const Book &book, bool with_gamma)
{
    const Real move = stock_move(book);
    std::vector<QuadraticTerm> terms;
    Book alone = book;
    for (const Leg &leg : book.legs) {
        alone.legs.assign(1, leg);
        const BookGreeks greeks = book_greeks(alone);
        terms.push_back({greeks.delta * move, with_gamma ? greeks.gamma * move * move / 2 : 0});
    }
    return terms;
}

} // namespace

TailFigures book_delta_normal_figures(const Book &book, double p)
{
    const Real A = book_greeks(book).delta * stock_move(book);
    TailFigures figures = quadratic_figures(A, 0, p);
    if (std::isfinite(figures.tce)) {
        figures.contributions = quadratic_shares(A, 0, leg_quadratic_terms(book, false), p);
    }
    return figures;
}

TailFigures book_delta_gamma_figures(const Book &book, double p)
{
    const BookGreeks greeks = book_greeks(book);
    const Real move = stock_move(book);
    const Real A = greeks.delta * move;
    const Real B = greeks.gamma * move * move / 2;
    TailFigures figures = quadratic_figures(A, B, p, leg_quadratic_terms(book, true));
    if (!std::isfinite(figures.tce)) {
        figures.contributions.clear();
    }
    return figures;
}

} // namespace risk
