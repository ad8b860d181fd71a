#include "tail_methods.hpp"

#include "normal.hpp"
#include "normal_integrals.hpp"
#include "put_model.hpp"

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/special_functions/owens_t.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>

namespace risk {

namespace {

using Real = long double;

// The draw, on the normal scale y = direction x, at which the option is at
// the money at expiry: log(K / S_0) = (mu - sigma^2/2) T + sigma sqrt(T) x.
Real strike_draw(const Position &position)
{
    const Real sigma = position.sigma;
    const Real x = (std::log(static_cast<Real>(position.K) / position.S_0)
                    - (position.mu - sigma * sigma / 2) * static_cast<Real>(position.T))
                   / (sigma * std::sqrt(static_cast<Real>(position.T)));
    return direction(position) * x;
}

} // namespace

TailFigures figures_of(double quantile, double tce)
{
    TailFigures figures;
    figures.quantile = quantile;
    figures.tce = tce;
    return figures;
}

namespace {

// The closed form in the arithmetic R, with the size of the terms each
// figure is a sum of: the figure's rounding is a few ulp of R of that.
template <typename R> struct ExactIn {
    R quantile, tce;
    R quantile_size, tce_size;
};

template <typename R> ExactIn<R> exact_in(const Position &position, double p)
{
    const R s = direction(position);
    const R q = side_sign(position);
    const R z = static_cast<R>(tail_point(p));
    const R S_0 = position.S_0;
    const R K = position.K;
    const R sigma = position.sigma;
    const R r = position.r;
    const R T = position.T;
    // The tail integral is taken of the priced type (option_model.hpp): the
    // position's own, or its out-of-the-money mirror with a forward beside it.
    const BasicRevaluation<R> shared = revaluation_in<R>(position);
    const R tau = shared.time_left;
    const OptionType priced = shared.priced;
    // +1 for a call, whose price is in N(d); -1 for a put, in N(-d).
    const R e = priced == OptionType::call ? 1 : -1;
    // e^{c y} phi(y) = e^{c^2/2} phi(y - c): the stock factor shifts the tail.
    const R c = s * sigma * std::sqrt(T);
    const R grown_S_0 = S_0 * std::exp(static_cast<R>(position.mu) * T);
    // The grown stock times a probability; 0 where the probability is, even
    // when the stock has overflowed (a drift of 1e5 a year): its product is
    // then below the least double, as the probability's Gaussian decay wins
    // over the stock's exponential growth.
    const auto stock_times = [&](R probability) {
        return probability == 0 ? R(0) : grown_S_0 * probability;
    };

    // I = int_{y <= z} price(tau, S_T(s y)) phi(y) dy, and the size of its
    // two terms.
    R I;
    R I_size;
    if (tau > 0) {
        // d2 = alpha + beta x along the draw, d1 = d2 + sigma sqrt(tau).
        const R sd = sigma * std::sqrt(tau);
        const R alpha = (std::log(S_0 / K) + (position.mu - sigma * sigma / 2) * T
                         + (r - sigma * sigma / 2) * tau)
                        / sd;
        const R slope = e * s * std::sqrt(T / tau);
        // The bivariate normals in R: in double their rounding is 1e-16 of
        // terms of the size of the stock over p, which the figure may be far
        // below (exact_figures).
        const auto F = [](R z_, R a, R b) {
            if constexpr (std::is_same_v<R, double>) {
                return normal_cdf_tail_integral(z_, a, b);
            } else {
                return normal_cdf_tail_integral_long(z_, a, b);
            }
        };
        const R F_stock = F(z - c, e * (alpha + sd) + slope * c, slope);
        const R F_strike = F(z, e * alpha, slope);
        const R stock = stock_times(F_stock);
        const R strike = K * std::exp(-r * tau) * F_strike;
        I = e * (stock - strike);
        I_size = std::fabs(stock) + std::fabs(strike);
    } else {
        // The payoff e (S_T - K) where e (S_T - K) > 0: above the strike's
        // draw on the y scale when e s > 0, below it otherwise.
        const R y_K = static_cast<R>(strike_draw(position));
        R lo = -std::numeric_limits<R>::infinity();
        R hi = z;
        if (e * s > 0) {
            lo = y_K;
        } else {
            hi = std::min(y_K, z);
        }
        I = 0;
        I_size = 0;
        if (lo < hi) {
            const R stock = stock_times(static_cast<R>(normal_mass(lo - c, hi - c)));
            const R strike = K * static_cast<R>(normal_mass(lo, hi));
            I = e * (stock - strike);
            I_size = std::fabs(stock) + std::fabs(strike);
        }
    }
    const R carried = shared.carried;
    R tce = -q * (I / p - carried);
    R tce_size = I_size / p + std::fabs(carried);
    if (priced != position.type) {
        // With the forward's part, (1/p) int_{y <= z} (S_T - e^{rT} S_0) phi dy
        //   = S_0 e^{mu T} Phi(z - c) / p - e^{rT} S_0,
        // the tail's mass taken as p, as in the carried premium's term, so
        // that the two of the size of the stock cancel as they should: a
        // call worth the stock today to the last bit, beside a put at a
        // strike of 1e6 times the stock, leaves exactly the put's figure.
        // Signed E = +1 for a call formed from a put, -1 for a put from a
        // call.
        const R E = -e;
        const R forward_at_horizon = stock_times(Phi_in(z - c));
        const R forward_today = S_0 * std::exp(r * T);
        // The terms at the horizon together, then today's.
        tce = -q * ((I + E * forward_at_horizon) / p - (carried + E * forward_today));
        tce_size += std::fabs(forward_at_horizon) / p + std::fabs(forward_today);
    }
    const ChangeAndScale<R> at_z = value_change_and_scale_in<R>(position, shared, s * z);
    return {at_z.V, tce, at_z.scale, tce_size};
}

} // namespace

TailFigures exact_figures(const Position &position, double p)
{
    // In double where each figure's terms add up to at most 100 times
    // max(1, |figure|): its rounding, a few double ulp of the terms, is then
    // within about 1e-13 max(1, |figure|), below the 1e-12 the method is held
    // to. Otherwise (the premium of a short horizon 1e4 times the change of
    // value, say) in long double.
    const ExactIn<double> fast = exact_in<double>(position, p);
    const auto small = [](double size, double figure) {
        return size <= 100 * std::max(1.0, std::fabs(figure));
    };
    TailFigures figures;
    if (std::isfinite(fast.quantile) && std::isfinite(fast.tce)
        && small(fast.quantile_size, fast.quantile) && small(fast.tce_size, fast.tce)) {
        figures.quantile = fast.quantile;
        figures.tce = fast.tce;
        return figures;
    }
    const ExactIn<long double> careful = exact_in<long double>(position, p);
    figures.quantile = static_cast<double>(careful.quantile);
    figures.tce = static_cast<double>(careful.tce);
    return figures;
}

namespace {

// One cell of the rule on a finite [a, b]: the integral, its error |K - G|
// times the half width (Boost gives it for the rule on [-1, 1]), and the
// integral of |f|, which Boost scales.
Quadrature gauss_kronrod_cell(const std::function<Real(Real)> &f, Real a, Real b)
{
    Real error = 0;
    Real absolute = 0;
    const Real integral = boost::math::quadrature::gauss_kronrod<Real, 61>::integrate(
        f, a, b, 0, Real(0), &error, &absolute);
    return {integral, error * ((b - a) / 2), absolute, 1};
}

void adapt(const std::function<Real(Real)> &f, Real a, Real b, const Quadrature &cell,
           unsigned depth, Real tolerance, Real absolute_tolerance, Quadrature &total)
{
    if (depth > 0 && cell.error > tolerance * std::fabs(cell.integral)
        && cell.error > absolute_tolerance) {
        const Real middle = a + (b - a) / 2;
        if (middle > a && middle < b) {
            adapt(f, a, middle, gauss_kronrod_cell(f, a, middle), depth - 1, tolerance,
                  absolute_tolerance / 2, total);
            adapt(f, middle, b, gauss_kronrod_cell(f, middle, b), depth - 1, tolerance,
                  absolute_tolerance / 2, total);
            return;
        }
    }
    total.integral += cell.integral;
    total.error += cell.error;
    total.absolute += cell.absolute;
    total.cells += 1;
}

} // namespace

Quadrature adaptive_gauss_kronrod(const std::function<long double(long double)> &f, long double a,
                                  long double b, unsigned depth, long double tolerance,
                                  long double rounding)
{
    if (!(a < b)) {
        return {};
    }
    if (std::isinf(a) && std::isinf(b)) {
        Quadrature lower = adaptive_gauss_kronrod(f, a, 0, depth, tolerance, rounding / 2);
        const Quadrature upper = adaptive_gauss_kronrod(f, 0, b, depth, tolerance, rounding / 2);
        lower.integral += upper.integral;
        lower.error += upper.error;
        lower.absolute += upper.absolute;
        lower.cells += upper.cells;
        return lower;
    }
    std::function<Real(Real)> g = f;
    Real lo = a;
    Real hi = b;
    if (std::isinf(a) || std::isinf(b)) {
        // x = end -+ u / (1 - u), dx = du / (1 - u)^2.
        const Real end = std::isinf(a) ? b : a;
        const Real sign = std::isinf(a) ? -1 : 1;
        g = [&f, end, sign](Real u) {
            const Real w = 1 - u;
            const Real value = f(end + sign * (u / w));
            return value == 0 ? Real(0) : value / (w * w);
        };
        lo = 0;
        hi = 1;
    }
    const Quadrature whole = gauss_kronrod_cell(g, lo, hi);
    Quadrature total;
    adapt(g, lo, hi, whole, depth, tolerance,
          std::max(tolerance * std::fabs(whole.integral), rounding), total);
    return total;
}

TailFigures quadrature_figures(const Position &position, double p)
{
    std::size_t cells = 0;
    return quadrature_figures(position, p, cells);
}

TailFigures quadrature_figures(const Position &position, double p, std::size_t &cells)
{
    using boost::math::quadrature::gauss_kronrod;
    const Real s = direction(position);
    const Real z = tail_point(p);
    const Revaluation shared = revaluation(position);
    // Far out the density is 0 while V may be infinite (a call's value as
    // the stock overflows): the integrands are 0 there, not NaN.
    const auto f = [&](Real y) {
        const Real density = phi(y);
        return density == 0 ? Real(0) : value_change(position, shared, s * y) * density;
    };
    const auto size = [&](Real y) {
        const Real density = phi(y);
        return density == 0 ? Real(0) : value_change_scale(position, shared, s * y) * density;
    };
    const Real inf = std::numeric_limits<Real>::infinity();
    // At T = U the payoff has a kink at the strike's draw: the rule converges
    // fast only on the smooth pieces either side of it.
    const Real y_K = strike_draw(position);
    std::vector<Real> ends{-inf};
    if (position.T >= position.U && y_K < z) {
        ends.push_back(y_K);
    }
    ends.push_back(z);
    const unsigned depth = 15;
    const Real tolerance = 1e-15;
    Real integral = 0;
    Real error = 0;
    Real absolute = 0; // the integral of |V| phi, from the same evaluations
    Real terms = 0;    // the integral of the size of V's terms times phi
    const Real epsilon = evaluation_epsilon<Real>();
    for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
        // Only its size matters: three digits.
        const Real piece_terms =
            gauss_kronrod<Real, 15>::integrate(size, ends[i], ends[i + 1], 8, Real(1e-3));
        // The rule's estimate on a cell is |K - G|, which cannot fall below
        // the rounding of V's terms in its sums: the cells share one ulp of
        // the piece's terms, a sixteenth of the rounding counted below, and
        // are not halved below their share.
        const Quadrature piece = adaptive_gauss_kronrod(f, ends[i], ends[i + 1], depth, tolerance,
                                                        epsilon * piece_terms);
        integral += piece.integral;
        error += piece.error;
        absolute += piece.absolute;
        terms += piece_terms;
        cells += piece.cells;
    }
    // The stated error bounds the actual one: the rule's own estimate; the
    // rounding of each evaluation of V, a few ulp of its terms (value_change_scale),
    // and of the weighted sum, a few ulp of the integral of |V phi|, all in long
    // double, with a margin of 16 ulp for each; and the rounding of the TCE to
    // double.
    const Real tce = -integral / p;
    const Real bound = (error + 16 * epsilon * (absolute + terms)) / p
                       + std::numeric_limits<double>::epsilon() * std::fabs(tce);
    TailFigures figures;
    figures.quantile = static_cast<double>(value_change(position, shared, s * z));
    figures.tce = static_cast<double>(tce);
    figures.error = static_cast<double>(bound);
    return figures;
}

namespace {

// The report's Black-Scholes price, in its order of operations, with the AS 66
// normal law; at tau = 0, the payoff.
double report_price(const Position &position, double tau, double s)
{
    const double K = position.K;
    const double sigma = position.sigma;
    const double r = position.r;
    const bool put = position.type == OptionType::put;
    if (tau <= 0) {
        return put ? std::fmax(K - s, 0.0) : std::fmax(s - K, 0.0);
    }
    const double d1 = ((std::log(s / K) + tau * (sigma * sigma / 2 + r)) / sigma) / std::sqrt(tau);
    const double d2 = d1 - std::sqrt(tau) * sigma;
    if (put) {
        return normal_cdf(-d2) * (std::exp(-r * tau) * K) - normal_cdf(-d1) * s;
    }
    return normal_cdf(d1) * s - normal_cdf(d2) * (std::exp(-r * tau) * K);
}

// The premium grown to the horizon, exp(r T) price(U, S_0): the same double
// in every evaluation, so it is computed once.
double report_carried_premium(const Position &position)
{
    return std::exp(position.r * position.T) * report_price(position, position.U, position.S_0);
}

double report_value_change(const Position &position, double carried_premium, double x)
{
    const double sigma = position.sigma;
    const double T = position.T;
    const double S_T =
        std::exp(std::sqrt(T) * sigma * x + (position.mu - sigma * sigma / 2) * T) * position.S_0;
    // q (b - a) with q = -1 is exactly a - b: the report's written put.
    return side_sign(position) * (report_price(position, position.U - T, S_T) - carried_premium);
}

} // namespace

TailFigures report_rule_figures(const Position &position, double p, std::int32_t panels, double far)
{
    const double s = direction(position);
    const double pi = 3.14159265;
    const double carried_premium = report_carried_premium(position);
    // Beyond 38.6 deviations the density's exponential is 0 in double, and
    // so is the integrand, whatever V is there: a call's V is infinite once
    // the stock overflows, and 0 times infinity would make the sum NaN. For
    // the report's written put V is finite and the product is a zero, which
    // leaves the sum's bits as they are.
    const auto f = [&](double y) {
        const double weight = std::exp(-y * y / 2);
        if (weight == 0) {
            return 0.0;
        }
        return report_value_change(position, carried_premium, s * y) * weight / std::sqrt(pi + pi);
    };
    const double b = static_cast<double>(normsinv(p));
    const double a = -far;
    return figures_of(report_value_change(position, carried_premium, s * b),
                      trapezoid(f, a, b, panels) / -p);
}

std::vector<double> monte_carlo_sample(const Position &position, std::int64_t paths,
                                       std::uint64_t seed, const Progress &progress)
{
    const Revaluation shared = revaluation(position);
    return sorted_sample(
        paths, seed, [&](double x) { return value_change(position, shared, x); }, progress);
}

namespace {

// The ranks l < u of a distribution-free 95 % interval [V_(l), V_(u)] for the
// p-quantile of a sample of N: the count B of draws below the quantile is
// binomial (N, p), and the interval covers the quantile when l <= B < u, so
// l - 1 is the largest m with P(B <= m) <= 0.025 and u - 1 the least with
// P(B <= m) >= 0.975: a coverage of at least 95 % at every N and p, where the
// normal approximation to B falls short for a tail of a few paths. 0 for l,
// or N + 1 for u, where the sample has no such rank.
std::pair<double, double> quantile_interval_ranks(double N, double p)
{
    const boost::math::binomial_distribution<double> B(N, p);
    // The least m in [0, N] with P(B <= m) >= target, by bisection on the
    // monotone distribution function; N + 1 if there is none.
    const auto least_reaching = [&](double target) {
        double lo = -1; // P(B <= -1) = 0 < target
        double hi = N;
        if (boost::math::cdf(B, N) < target) {
            return N + 1;
        }
        while (hi - lo > 1) {
            const double m = std::floor(lo + (hi - lo) / 2);
            (boost::math::cdf(B, m) >= target ? hi : lo) = m;
        }
        return hi;
    };
    // Largest m with F(m) <= 0.025: one below the least m with F(m) > 0.025.
    const double below = least_reaching(std::nextafter(0.025, 1.0)) - 1;
    const double above = least_reaching(0.975);
    return {below + 1, above + 1};
}

} // namespace

double below_rounding(double v)
{
    return v - simulation_rounding * std::fabs(v);
}

double above_rounding(double v)
{
    return v + simulation_rounding * std::fabs(v);
}

TailFigures monte_carlo_figures(const std::vector<double> &sorted_sample, double p)
{
    return monte_carlo_tail_figures(sorted_sample, static_cast<std::int64_t>(sorted_sample.size()),
                                    p);
}

std::size_t monte_carlo_kept(std::int64_t paths, double p)
{
    const auto N = static_cast<double>(paths);
    const double k = std::min(std::max(std::ceil(p * N), 1.0), N);
    const double u = quantile_interval_ranks(N, p).second;
    return static_cast<std::size_t>(std::min(std::max(k, u), N));
}

TailFigures monte_carlo_tail_figures(const std::vector<double> &sorted_worst, std::int64_t paths,
                                     double p)
{
    const auto n = static_cast<std::size_t>(paths);
    const auto N = static_cast<double>(n);
    const auto k = static_cast<std::size_t>(std::min(std::max(std::ceil(p * N), 1.0), N));
    TailFigures figures;
    const double quantile = sorted_worst[k - 1];
    // The TCE as -q + mean((q - V)^+) / p, the shortfalls below the
    // empirical quantile summed over the sorted sample until they stop:
    // -(1/p) (sum_{V_i < q} V_i / N + q (p - #{V_i < q} / N)), the
    // definition that holds where the sample has ties, an atom at the
    // quantile among them. The shortfalls are summed in units of 2^e, the
    // power of two at the largest, q - V_(1): exact, the same bits, and
    // neither the sum nor the squares overflow where V is of the order of
    // 1e160.
    int e = 0;
    std::frexp(quantile - sorted_worst[0], &e);
    double sum = 0;
    double sum_squares = 0;
    std::size_t below = 0;
    for (const double v : sorted_worst) {
        if (v >= quantile) {
            break;
        }
        const double w = std::ldexp(quantile - v, -e);
        sum += w;
        sum_squares += w * w;
        ++below;
    }
    const double mean = sum / N;
    const double variance = (sum_squares / N - mean * mean) * N / (N - 1);
    // The standard error sqrt(Var((q - V)^+) / (p^2 N)) is the asymptotic
    // one; it means something only where the tail's mean rests on many
    // paths. The effective number of paths behind the sum of shortfalls,
    // (sum w)^2 / sum w^2, is the tail count k for equal shortfalls and near 1
    // where one path carries the sum. Its share of k is 1 / (1 + CV^2), CV
    // the shortfalls' coefficient of variation: 0.5 for an exponential tail
    // (the report's position: 0.45 to 0.7), 0.2 to 0.4 for a call at vol 0.8
    // over two years, and near 0 for a tail so heavy that the sample reaches
    // it only by its few most extreme draws, or not at all (a call at vol 2
    // over ten years, whose TCE sits in draws six deviations out): there the
    // sample's variance cannot see the tail and the interval would not hold.
    // Where at least monte_carlo_least_effective_paths of the tail's k values
    // are tied at q, the quantile is an atom (in a continuous law ties do not
    // occur; a lone least value is no atom): the TCE is -q plus what the
    // values below the atom add, and its error is that of their sum alone,
    // the atom having no spread. The values below are judged by the share
    // rule among themselves, however few they are: a written put spread's
    // loss capped at the atom with a few scenarios past it passes (the
    // interval then rests on those few, and the note says so), a written
    // call at vol 2 over ten years, whose 1 % quantile is the atom of its
    // worthless payoff and whose TCE sits in a handful of the draws beyond
    // it, does not.
    const double effective = sum_squares > 0 ? sum * sum / sum_squares : 0;
    const bool atom = static_cast<double>(k - below) >= monte_carlo_least_effective_paths;
    const bool supported =
        (atom && effective >= monte_carlo_least_effective_share * static_cast<double>(below))
        || (effective >= monte_carlo_least_effective_paths
            && effective >= monte_carlo_least_effective_share * static_cast<double>(k));
    const auto [l, u] = quantile_interval_ranks(N, p);
    std::string missing;
    if (l >= 1 && u <= N) {
        figures.quantile = quantile;
        figures.quantile_low = below_rounding(sorted_worst[static_cast<std::size_t>(l) - 1]);
        figures.quantile_high = above_rounding(sorted_worst[static_cast<std::size_t>(u) - 1]);
    } else {
        missing = "too few paths in the tail (" + std::to_string(k) + " of " + std::to_string(n)
                  + ") for the quantile's 95 % interval";
    }
    if (supported) {
        figures.tce = -quantile + std::ldexp(mean, e) / p;
        figures.error = std::ldexp(std::sqrt(std::max(variance, 0.0) / N), e) / p;
        if (below > 0 && effective < monte_carlo_least_effective_paths) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the TCE's standard error rests on the %.1f effective paths below the "
                          "atom at the quantile (%zu values), too few for its interval to hold",
                          effective, below);
            missing += (missing.empty() ? "" : "; ") + std::string(text);
        }
    } else {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the TCE rests on %.1f effective paths of the %zu in the tail, too few for a "
                      "standard error (at least %g, and %g of them)",
                      effective, k, monte_carlo_least_effective_paths,
                      monte_carlo_least_effective_share);
        missing += (missing.empty() ? "" : "; ") + std::string(text);
    }
    if (!missing.empty()) {
        figures.note = missing + "; more paths may serve";
    }
    return figures;
}

namespace {

// Today's delta and gamma of the option, and the standard deviation of the
// stock move to the horizon, S_0 sigma sqrt(T).
struct Greeks {
    Real delta, gamma, move;
};

Greeks greeks_today(const Position &position)
{
    const Real sigma = position.sigma;
    const Real U = position.U;
    const Real d1 = (std::log(static_cast<Real>(position.S_0) / position.K)
                     + (position.r + sigma * sigma / 2) * U)
                    / (sigma * std::sqrt(U));
    const Real delta = position.type == OptionType::call ? Phi(d1) : -Phi(-d1);
    const Real gamma = phi(d1) / (position.S_0 * sigma * std::sqrt(U));
    return {delta, gamma, position.S_0 * sigma * std::sqrt(static_cast<Real>(position.T))};
}

} // namespace

TailFigures delta_normal_figures(const Position &position, double p)
{
    const Greeks g = greeks_today(position);
    const Real scale = std::fabs(g.delta) * g.move;
    const Real z = tail_point(p);
    return figures_of(static_cast<double>(scale * z), static_cast<double>(scale * phi(z) / p));
}

TailFigures delta_gamma_figures(const Position &position, double p)
{
    // V = A x + B x^2 in the draw x.
    const Greeks g = greeks_today(position);
    const Real q = side_sign(position);
    return quadratic_figures(q * g.delta * g.move, q * g.gamma * g.move * g.move / 2, p);
}

namespace {

// The tail of V = A x + B x^2 (B != 0) at p: the quantile and the roots
// lo <= hi of V = quantile; the tail is [lo, hi] where B > 0 and outside
// them where B < 0. None where the bisection has no bracket.
struct QuadraticTail {
    Real quantile, lo, hi;
};

std::optional<QuadraticTail> quadratic_tail(Real A, Real B, double p)
{
    // The tail {V <= v} is bounded by the two roots of A x + B x^2 = v, which
    // lie symmetrically about the vertex x_v = -A / (2 B) and add up to -A / B.
    // The search runs over u, the root nearer to 0, with the other root
    // w = -A / B - u: far from the origin when B is small (today's |d1| large,
    // gamma near 0), where its normal probability is 0 or 1 and its rounding
    // does not matter, while u keeps full relative precision. In v itself the
    // bracket would span A^2 / B, 1e40 and more for an option deep in or far
    // out of the money, with the quantile a few units wide inside it.
    //   B > 0 (convex): the tail is [min(u, w), max(u, w)];
    //   B < 0 (concave): the tail is outside them.
    // u runs from x_v (no mass, or all of it) towards the origin's side and
    // beyond: to +40 when x_v <= 0, to -40 when x_v > 0, where the mass is
    // all of it, or none, to the last bit of a double.
    const Real sum = -A / B;
    const Real x_v = sum / 2;
    const Real far = x_v <= 0 ? 40 : -40;
    const auto other = [&](Real u) { return sum - u; };
    const auto tail_mass = [&](Real u) {
        const Real lo = std::min(u, other(u));
        const Real hi = std::max(u, other(u));
        return B > 0 ? normal_mass(lo, hi) : Phi(lo) + Phi_upper(hi);
    };
    // Bisection to the last bit: the mass is monotone in u between x_v and
    // far, so the loop ends when the midpoint equals an end, after at most
    // some thousands of halvings (for a root near 0, down to the smallest
    // numbers), each two normal probabilities.
    Real below =
        std::isfinite(x_v) ? x_v : -far; // the end where the mass is on the wrong side of p
    Real beyond = far;
    const bool grows = B > 0; // the mass grows from x_v towards far when convex
    if (!((tail_mass(below) < p) == grows && (tail_mass(beyond) < p) != grows)) {
        return std::nullopt;
    }
    for (int halvings = 0; halvings < 20000; ++halvings) {
        const Real middle = below + (beyond - below) / 2;
        if (middle == below || middle == beyond) {
            break;
        }
        ((tail_mass(middle) < p) == grows ? below : beyond) = middle;
    }
    const Real u = below + (beyond - below) / 2;
    // v = A u + B u^2 = u (A + B u), where A + B u = -B w does not cancel:
    // |w| >= |u|.
    return QuadraticTail{u * (A + B * u), std::min(u, other(u)), std::max(u, other(u))};
}

// The integral of a x + b x^2 times phi over the tail set, from
// int_l^u x phi = phi(l) - phi(u), int_l^u x^2 phi = mass - (u phi(u) - l phi(l)).
Real quadratic_tail_integral(Real a, Real b, const QuadraticTail &tail, bool inside)
{
    const auto moment = [&](Real l, Real h) {
        const Real phi_l = std::isinf(l) ? 0 : phi(l);
        const Real phi_h = std::isinf(h) ? 0 : phi(h);
        const Real l_phi_l = std::isinf(l) ? 0 : l * phi_l;
        const Real h_phi_h = std::isinf(h) ? 0 : h * phi_h;
        return a * (phi_l - phi_h) + b * (normal_mass(l, h) - (h_phi_h - l_phi_l));
    };
    const Real inf = std::numeric_limits<Real>::infinity();
    return inside ? moment(tail.lo, tail.hi) : moment(-inf, tail.lo) + moment(tail.hi, inf);
}

} // namespace

namespace {

// The figures, and the terms' shares where `terms` is given, over one search
// of the tail set.
TailFigures quadratic_tail_figures(long double A, long double B, double p,
                                   const std::vector<QuadraticTerm> *terms)
{
    TailFigures figures;
    if (B == 0) {
        const Real z = tail_point(p);
        figures = figures_of(static_cast<double>(std::fabs(A) * z),
                             static_cast<double>(std::fabs(A) * phi(z) / p));
        if (terms != nullptr) {
            // The tail is x <= z_p where A > 0 and x >= -z_p where A < 0, on
            // which x has the mean -sign(A) phi(z_p) / p and x^2 the mean
            // 1 - z_p phi(z_p) / p; where A = 0 too, V is 0 and the tail is
            // all of its law, the mean of x^2 1.
            const Real sign = A > 0 ? 1 : (A < 0 ? -1 : 0);
            const Real x_mean = -sign * phi(z) / p;
            const Real square_mean = A == 0 ? Real(1) : 1 - z * phi(z) / p;
            for (const QuadraticTerm &term : *terms) {
                figures.contributions.push_back(
                    static_cast<double>(-(term.a * x_mean + term.b * square_mean)));
            }
        }
        return figures;
    }
    const std::optional<QuadraticTail> tail = quadratic_tail(A, B, p);
    if (tail) {
        // -(1/p) times the integral of A x + B x^2 over the tail set.
        const Real integral = quadratic_tail_integral(A, B, *tail, B > 0);
        figures =
            figures_of(static_cast<double>(tail->quantile), static_cast<double>(-integral / p));
    }
    if (terms != nullptr) {
        const Real nan = std::numeric_limits<Real>::quiet_NaN();
        for (const QuadraticTerm &term : *terms) {
            figures.contributions.push_back(static_cast<double>(
                tail ? -quadratic_tail_integral(term.a, term.b, *tail, B > 0) / p : nan));
        }
    }
    return figures;
}

} // namespace

TailFigures quadratic_figures(long double A, long double B, double p)
{
    return quadratic_tail_figures(A, B, p, nullptr);
}

TailFigures quadratic_figures(long double A, long double B, double p,
                              const std::vector<QuadraticTerm> &terms)
{
    return quadratic_tail_figures(A, B, p, &terms);
}

std::vector<double> quadratic_shares(long double A, long double B,
                                     const std::vector<QuadraticTerm> &terms, double p)
{
    return quadratic_tail_figures(A, B, p, &terms).contributions;
}

} // namespace risk
