#include "quadratic_form.hpp"

#include <boost/math/constants/constants.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/quadrature/exp_sinh.hpp>
#include <boost/math/tools/roots.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace risk {

namespace {

using Complex = std::complex<double>;

// Q = sum_j b_j y_j + lambda_j y_j^2 / 2 + s_0 y_0, its terms with lambda
// not 0 apart, and the directions without curvature made one normal.
struct Quadratic {
    std::vector<double> b, lambda;
    double s0_squared = 0;

    double mean() const
    {
        double sum = 0;
        for (const double l : lambda) {
            sum += l / 2;
        }
        return sum;
    }
    double variance() const
    {
        double sum = s0_squared;
        for (std::size_t j = 0; j < b.size(); ++j) {
            sum += b[j] * b[j] + lambda[j] * lambda[j] / 2;
        }
        return sum;
    }
    // K(s) and K'(s).
    std::pair<Complex, Complex> K(Complex s) const
    {
        Complex value = s0_squared * s * s / 2.0;
        Complex slope = s0_squared * s;
        for (std::size_t j = 0; j < b.size(); ++j) {
            const Complex w = 1.0 - lambda[j] * s;
            const double b2 = b[j] * b[j];
            value += -std::log(w) / 2.0 + b2 * s * s / (2.0 * w);
            slope += lambda[j] / (2.0 * w) + b2 * s * (2.0 - lambda[j] * s) / (2.0 * w * w);
        }
        return {value, slope};
    }
    // K(s) - v_0 s and K'(s) - v_0 in the vertex's terms, b_j^2 s^2 / (2 w)
    // = -b_j^2 s / (2 lambda_j) + b_j^2 s / (2 lambda_j w) (w = 1 - lambda_j
    // s), which keep their digits where s is far out and the two sides of
    // K(s) - s v cancel: near a bound, as v -> v_0, the saddle point goes
    // as -k / (2 (v - v_0)).
    std::pair<Complex, Complex> K_from_vertex(Complex s) const
    {
        Complex value = s0_squared * s * s / 2.0;
        Complex slope = s0_squared * s;
        for (std::size_t j = 0; j < b.size(); ++j) {
            const Complex w = 1.0 - lambda[j] * s;
            const double b2 = b[j] * b[j];
            value += -std::log(w) / 2.0 + b2 * s / (2.0 * lambda[j] * w);
            slope += lambda[j] / (2.0 * w) + b2 / (2.0 * lambda[j] * w * w);
        }
        return {value, slope};
    }
    // Q's least value where every lambda is positive and no normal part is
    // left, its greatest where every one is negative: the vertex v_0 =
    // -sum b_j^2 / (2 lambda_j) of sum lambda_j (y_j + b_j / lambda_j)^2 / 2
    // + v_0. The sign: +1 for a least value, -1 for a greatest, 0 for none.
    int bounded() const
    {
        if (s0_squared > 0) {
            return 0;
        }
        const bool positive =
            std::all_of(lambda.begin(), lambda.end(), [](double l) { return l > 0; });
        const bool negative =
            std::all_of(lambda.begin(), lambda.end(), [](double l) { return l < 0; });
        return positive ? 1 : negative ? -1 : 0;
    }
    double vertex() const
    {
        double sum = 0;
        for (std::size_t j = 0; j < lambda.size(); ++j) {
            sum -= b[j] * b[j] / (2 * lambda[j]);
        }
        return sum;
    }
    // The ends of the strip where K is finite: 1 - lambda_j c > 0.
    std::pair<double, double> strip() const
    {
        double lo = -std::numeric_limits<double>::infinity();
        double hi = std::numeric_limits<double>::infinity();
        for (const double l : lambda) {
            if (l < 0) {
                lo = std::max(lo, 1 / l);
            } else {
                hi = std::min(hi, 1 / l);
            }
        }
        return {lo, hi};
    }
};

// The saddle point c, K'(c) = v, by bisection inside the strip; at least
// a tenth of a deviation's reciprocal from 0, where the integrand has its
// pole. Where Q is bounded and v inside its range, the slope is reckoned
// from the vertex (K_from_vertex) and the search outwards ends: K'(c) tends
// to v_0 at the open end of the strip.
double saddle_point(const Quadratic &Q, double v)
{
    const double mean = Q.mean();
    const double least = 0.1 / std::sqrt(Q.variance());
    const auto [lo_end, hi_end] = Q.strip();
    const bool bounded = Q.bounded() != 0;
    const double v0 = bounded ? Q.vertex() : 0;
    const double target = v - v0;
    const auto slope = [&](double c) {
        const Complex s(c, 0);
        return (bounded ? Q.K_from_vertex(s) : Q.K(s)).second.real();
    };
    double lo = 0;
    double hi = 0;
    if (v < mean) {
        lo = -least;
        while (slope(lo) > target) {
            hi = lo;
            lo = std::isfinite(lo_end) ? (lo + lo_end) / 2 : 2 * lo;
            if (!std::isfinite(lo)) {
                throw std::domain_error("quadratic form: no saddle point below its mean at "
                                        + std::to_string(v));
            }
        }
        if (hi == 0) {
            return -least;
        }
    } else {
        hi = least;
        while (slope(hi) < target) {
            lo = hi;
            hi = std::isfinite(hi_end) ? (hi + hi_end) / 2 : 2 * hi;
            if (!std::isfinite(hi)) {
                throw std::domain_error("quadratic form: no saddle point above its mean at "
                                        + std::to_string(v));
            }
        }
        if (lo == 0) {
            return least;
        }
    }
    for (int step = 0; step < 200 && hi - lo > 1e-15 * std::max(std::fabs(lo), std::fabs(hi));
         ++step) {
        const double mid = (lo + hi) / 2;
        (slope(mid) < target ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

// P(Q <= v) and E[Q; Q <= v], from the two integrals on the saddle point's
// line (multi_book.hpp).
class Inversion {
  public:
    explicit Inversion(const Quadratic &Q) : Q_(Q) { v0_ = Q.vertex(); }

    std::pair<double, double> operator()(double v)
    {
        // Beyond a bound: none of the law, or all of it.
        const int bound = Q_.bounded();
        if ((bound > 0 && v <= v0_) || (bound < 0 && v >= v0_)) {
            return bound > 0 ? std::pair<double, double>(0, 0)
                             : std::pair<double, double>(1, Q_.mean());
        }
        const double c = saddle_point(Q_, v);
        // The exponent K(s) - s v; from the vertex, K(s) - v_0 s - s (v - v_0),
        // where Q is bounded.
        const double omega = v - v0_;
        const auto exponent = [&](Complex s) {
            if (bound != 0) {
                const auto [K, dK] = Q_.K_from_vertex(s);
                return std::pair<Complex, Complex>(K - s * omega, dK + v0_);
            }
            const auto [K, dK] = Q_.K(s);
            return std::pair<Complex, Complex>(K - s * v, dK);
        };
        const double top = exponent(Complex(c, 0)).first.real();
        // The ray s = c + u (i - kappa), bent by half the vertical towards
        // the side where e^{-s (v - v_0)} falls.
        const Complex direction(omega < 0 ? -0.5 : omega > 0 ? 0.5 : 0.0, 1.0);
        const auto integrand = [&](double u, bool moment) {
            // Far out the integrand is below e^{-|u omega| / 2}, or below
            // u^{-3/2} on the vertical line: nothing against 1e-13, where
            // s^2 would overflow.
            if (u > 1e100) {
                return 0.0;
            }
            const Complex s = c + u * direction;
            const auto [K, dK] = exponent(s);
            const Complex e = std::exp(K - top) / s * direction;
            return (moment ? dK * e : e).imag();
        };
        boost::math::quadrature::exp_sinh<double> rule;
        const double mass = rule.integrate([&](double u) { return integrand(u, false); }, 1e-13);
        const double moment = rule.integrate([&](double u) { return integrand(u, true); }, 1e-13);
        const double scale = std::exp(top) / boost::math::constants::pi<double>();
        const double above = c > 0 ? 1 : 0;
        return {above - scale * mass, above * Q_.mean() - scale * moment};
    }

  private:
    Quadratic Q_;
    double v0_ = 0;
};

} // namespace

TailFigures quadratic_form_figures(const std::vector<double> &b, const std::vector<double> &lambda,
                                   double p)
{
    double size = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
        size = std::max({size, std::fabs(b[j]), std::fabs(lambda[j])});
    }
    Quadratic Q;
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (std::fabs(lambda[j]) <= 1e-13 * size) {
            Q.s0_squared += b[j] * b[j];
        } else {
            Q.b.push_back(b[j]);
            Q.lambda.push_back(lambda[j]);
        }
    }
    if (Q.lambda.empty()) {
        return quadratic_figures(std::sqrt(static_cast<long double>(Q.s0_squared)), 0, p);
    }
    if (Q.lambda.size() == 1 && Q.s0_squared == 0) {
        return quadratic_figures(Q.b[0], Q.lambda[0] / 2.0L, p);
    }
    Inversion law(Q);
    const double deviation = std::sqrt(Q.variance());
    const auto below = [&](double v) { return law(v).first - p; };
    // A bracket from the normal's quantile outwards.
    const double z = boost::math::quantile(boost::math::normal_distribution<double>(), p);
    double lo = Q.mean() + z * deviation;
    double hi = lo;
    double step = deviation;
    while (below(lo) > 0) {
        hi = lo;
        lo -= step;
        step *= 2;
    }
    step = deviation;
    while (below(hi) < 0) {
        lo = hi;
        hi += step;
        step *= 2;
    }
    std::uintmax_t iterations = 100;
    const auto root = boost::math::tools::toms748_solve(
        below, lo, hi, boost::math::tools::eps_tolerance<double>(44), iterations);
    const double q = (root.first + root.second) / 2;
    const auto [mass, moment] = law(q);
    return figures_of(q, -(moment + q * (p - mass)) / p);
}

} // namespace risk
