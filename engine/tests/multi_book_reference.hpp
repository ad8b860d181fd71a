// The references of the simulations' tests on two underlyings, each from
// the one-underlying engine and quadrature, independent of any simulation.
#pragma once

#include "book_methods.hpp"
#include "multi_book.hpp"

#include <boost/math/constants/constants.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/tools/roots.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace risk {

// The figures from a tail function tail(v, moment) = (P(V <= v), E[V; V <= v],
// the second only when asked): the quantile where the mass is p, by TOMS 748
// to `bits` bits from a bracket grown outwards from `start`, and the TCE
// -(E[V; V <= q] + q (p - P(V <= q))) / p, which holds at an atom too.
template <typename Tail>
TailFigures figures_from_tail(const Tail &tail, double start, double p, unsigned bits,
                              std::uintmax_t iterations)
{
    double lo = start;
    double hi = start;
    double step = std::fabs(start) / 4 + 1;
    while (tail(lo, false).first > p) {
        lo -= step;
        step *= 2;
    }
    while (tail(hi, false).first < p) {
        hi += step;
        step *= 2;
    }
    const auto root = boost::math::tools::toms748_solve(
        [&](double v) { return tail(v, false).first - p; }, lo, hi,
        boost::math::tools::eps_tolerance<double>(bits), iterations);
    const double q = (root.first + root.second) / 2;
    const auto [mass, value] = tail(q, true);
    return figures_of(q, -(value + q * (p - mass)) / p);
}

// The reference on two underlyings: given the first draw z, the second is
// x = rho z + s w (s = sqrt(1 - rho^2)), and the book's tail {V <= v} is
// the set where the second underlying's book is at most v - V_1(z): its
// intervals from the one-underlying engine's level set (every root of the
// second book's V), their normal mass in w in closed form and the second
// book's value over them by Gauss-Kronrod; the outer integral over z by
// adaptive Gauss-Kronrod (Boost.Math) from -12 to 12, whose subdivision
// follows the kinks where the inner tail gains or loses an interval (a
// Gauss-Hermite rule would not). The quantile where P(V <= v) = p, by
// TOMS 748; accurate to some 1e-9 of the figures, far inside the
// simulations' intervals.
inline TailFigures conditional_reference(const MultiBook &book, double p)
{
    const double rho = book.correlation[0][1];
    const double s = std::sqrt(1 - rho * rho);
    const BookTerms first = book_terms(book.books[0]);
    const BookTerms second = book_terms(book.books[1]);
    const std::vector<Piece> pieces = book_pieces(second);
    const auto Phi = [](double x) { return std::erfc(-x / std::sqrt(2.0)) / 2; };
    const auto phi = [](double x) {
        return std::exp(-x * x / 2) / boost::math::constants::root_two_pi<double>();
    };
    using Rule = boost::math::quadrature::gauss_kronrod<double, 31>;
    // (P(V <= v), E[V; V <= v]), the second only when asked.
    const auto tail = [&](double v, bool moment) {
        const auto inner = [&](double z) {
            const double V1 = static_cast<double>(book_value_change(first, z));
            const std::vector<Interval> set = level_set(second, pieces, v - V1, false);
            double mass = 0;
            double value = 0;
            for (const Interval &interval : set) {
                const double lo = std::max(-15.0, static_cast<double>(interval.lo - rho * z) / s);
                const double hi = std::min(15.0, static_cast<double>(interval.hi - rho * z) / s);
                if (hi <= lo) {
                    continue;
                }
                mass += Phi(hi) - Phi(lo);
                if (moment) {
                    value += Rule::integrate(
                        [&](double w) {
                            return static_cast<double>(book_value_change(second, rho * z + s * w))
                                   * phi(w);
                        },
                        lo, hi, 10, 1e-12);
                }
            }
            return std::pair<double, double>(mass, value + V1 * mass);
        };
        const double mass =
            Rule::integrate([&](double z) { return phi(z) * inner(z).first; }, -12, 12, 15, 1e-11);
        const double value =
            moment ? Rule::integrate([&](double z) { return phi(z) * inner(z).second; }, -12, 12,
                                     15, 1e-11)
                   : 0;
        return std::pair<double, double>(mass, value);
    };
    // A bracket from the delta-normal quantile outwards.
    return figures_from_tail(tail, multi_book_delta_normal_figures(book, p).quantile, p, 40, 100);
}

// The reference for a change of value V(x) in one standard normal draw x (a
// book on two underlyings correlated -1 or 1): the tail {V <= v} as the
// intervals between the sign changes of V - v on a grid of 4,000 steps
// over [-10, 10], each end refined by TOMS 748; their normal mass in closed
// form and the integral of V phi over them by Gauss-Kronrod; the quantile
// where the mass is p, by TOMS 748. Accurate to some 1e-10 of the figures
// for a V with no more than one sign change in a step of 0.005.
template <typename Value> TailFigures line_reference(const Value &V, double p)
{
    using Rule = boost::math::quadrature::gauss_kronrod<double, 31>;
    const auto Phi = [](double x) { return std::erfc(-x / std::sqrt(2.0)) / 2; };
    const auto phi = [](double x) {
        return std::exp(-x * x / 2) / boost::math::constants::root_two_pi<double>();
    };
    const int steps = 4000;
    const double inf = std::numeric_limits<double>::infinity();
    const auto tail = [&](double v, bool moment) {
        const auto f = [&](double x) { return V(x) - v; };
        std::vector<std::pair<double, double>> intervals;
        bool inside = f(-10) <= 0;
        double start = -inf;
        for (int i = 1; i <= steps; ++i) {
            const double a = -10 + 20.0 * (i - 1) / steps;
            const double b = -10 + 20.0 * i / steps;
            const bool in_b = f(b) <= 0;
            if (in_b != inside) {
                std::uintmax_t iterations = 200;
                const auto root = boost::math::tools::toms748_solve(
                    f, a, b, boost::math::tools::eps_tolerance<double>(50), iterations);
                const double end = (root.first + root.second) / 2;
                if (inside) {
                    intervals.emplace_back(start, end);
                } else {
                    start = end;
                }
                inside = in_b;
            }
        }
        if (inside) {
            intervals.emplace_back(start, inf);
        }
        double mass = 0;
        double value = 0;
        for (const auto &[lo, hi] : intervals) {
            mass += Phi(hi) - Phi(lo);
            const double a = std::max(lo, -12.0);
            const double b = std::min(hi, 12.0);
            if (moment && a < b) {
                value += Rule::integrate([&](double x) { return V(x) * phi(x); }, a, b, 15, 1e-13);
            }
        }
        return std::pair<double, double>(mass, value);
    };
    return figures_from_tail(tail, V(0), p, 45, 200);
}

} // namespace risk
