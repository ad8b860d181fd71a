/*
 * Values one European option position at the risk horizon, draw by draw. What the draws share is
 * formed first by revaluation_in: the type to price, the premium carried to the horizon and the
 * time left. Each draw then goes through the exponent to the stock, is priced in that shared type
 * and set against the carried premium, with the forward's change added where the mirror option was
 * priced. The arithmetic sits in templates on R, and the long double functions forward to them.
 * Nothing is kept between calls, so the caller holds the shared part and passes it back with the
 * same position.
 */
#include "option_model.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace risk {

template <typename R> R Phi_in(R x)
{
    // For x far below zero the argument of erfc is large and positive, so the small tail comes out
    // directly instead of as a difference from one. R(2) keeps the square root in R.
    return std::erfc(-x / std::sqrt(R(2))) / 2;
}

long double Phi(long double x)
{
    return Phi_in<long double>(x);
}

double side_sign(const Position &position)
{
    return position.side == Side::written ? -1.0 : 1.0;
}

double direction(const Position &position)
{
    // Being a put and being written each turn the sign, so both or neither give +1: a bought put
    // compares true with false and gives -1.
    return (position.type == OptionType::put) == (position.side == Side::written) ? 1.0 : -1.0;
}

long double black_scholes(const Position &position, long double tau, long double s)
{
    return black_scholes(position, position.type, tau, s);
}

long double black_scholes(const Position &position, OptionType type, long double tau, long double s)
{
    return black_scholes_merton(type, position.K, position.r, 0, position.sigma, tau, s);
}

template <typename R> R black_scholes_merton_in(OptionType type, R K, R r, R d, R sigma, R tau, R s)
{
    const bool put = type == OptionType::put;
    // Settled before sd is formed, since tau = 0 would make it a zero divisor.
    if (tau <= 0) {
        return put ? std::fmax(K - s, R(0)) : std::fmax(s - K, R(0));
    }
    const R discounted_K = K * std::exp(-r * tau);
    // Must come before log(s / K), which is not finite here. A put on a worthless stock is the
    // discounted strike, hence the place after discounted_K.
    if (s <= 0) {
        return put ? discounted_K : R(0);
    }
    if (std::isinf(s)) { // the stock beyond the largest number: s N(d1) would be inf * 1
        // For a put the general formula would multiply an infinite carry by a zero tail and give
        // NaN.
        return put ? R(0) : s;
    }
    // Without dividends the stock's factor is not formed at all.
    const R carry = d == 0 ? s : s * std::exp(-d * tau);
    const R sd = sigma * std::sqrt(tau);
    // With s = K = 100, r = d = 0, sigma = 0.2 and tau = 1: sd = 0.2, d1 = 0.02 / 0.2 = 0.1, d2 =
    // -0.1, and call and put both come to about 7.97.
    const R d1 = (std::log(s / K) + (r - d + sigma * sigma / 2) * tau) / sd;
    const R d2 = d1 - sd;
    // Each term through the upper or lower tail so that neither is a
    // difference from one.
    if (put) {
        return discounted_K * Phi_in(-d2) - carry * Phi_in(-d1);
    }
    return carry * Phi_in(d1) - discounted_K * Phi_in(d2);
}

long double black_scholes_merton(OptionType type, long double K, long double r, long double d,
                                 long double sigma, long double tau, long double s)
{
    return black_scholes_merton_in<long double>(type, K, r, d, sigma, tau, s);
}

namespace {

template <typename R> R horizon_exponent_in(const Position &position, R x)
{
    // Copied to R first, so that the square and the root below are rounded in R and not in the
    // position's double.
    const R sigma = position.sigma;
    const R T = position.T;
    return (position.mu - sigma * sigma / 2) * T + sigma * std::sqrt(T) * x;
}

template <typename R> R horizon_stock_in(const Position &position, R x)
{
    return position.S_0 * std::exp(horizon_exponent_in(position, x));
}

template <typename R> R price_in(const Position &position, OptionType type, R tau, R s)
{
    return black_scholes_merton_in<R>(type, position.K, position.r, 0, position.sigma, tau, s);
}

template <typename R> R forward_change_in(const Position &position, R x)
{
    const R sigma = position.sigma;
    const R T = position.T;
    const R r = position.r;
    // expm1 keeps the digits where the exponent is near zero. With S_0 = 100, mu = r = 0, sigma =
    // 0.2, T = 1 and x = 0.1 the exponent is -0.02 + 0.02, and the change is zero.
    return position.S_0 * std::exp(r * T)
           * std::expm1((position.mu - r - sigma * sigma / 2) * T + sigma * std::sqrt(T) * x);
}

} // namespace

long double horizon_exponent(const Position &position, long double x)
{
    return horizon_exponent_in(position, x);
}

long double horizon_stock(const Position &position, long double x)
{
    return horizon_stock_in(position, x);
}

OptionType priced_type(const Position &position)
{
    // In long double whatever R the caller works in, so the double and long double revaluations
    // choose the same type. On a tie the put is priced.
    const long double discounted_K =
        position.K * std::exp(-static_cast<long double>(position.r) * position.U);
    const bool put_in_the_money = discounted_K > position.S_0;
    return put_in_the_money ? OptionType::call : OptionType::put;
}

long double carried_premium(const Position &position)
{
    return revaluation_in<long double>(position).carried;
}

template <typename R> BasicRevaluation<R> revaluation_in(const Position &position)
{
    const OptionType priced = priced_type(position);
    const R carried = std::exp(static_cast<R>(position.r) * position.T)
                      * price_in<R>(position, priced, position.U, position.S_0);
    return {priced, carried, static_cast<R>(position.U) - position.T};
}

Revaluation revaluation(const Position &position)
{
    return revaluation_in<long double>(position);
}

long double forward_change(const Position &position, long double x)
{
    return forward_change_in(position, x);
}

template <typename R>
R value_change_in(const Position &position, const BasicRevaluation<R> &shared, R x)
{
    const R q = side_sign(position);
    const R at_horizon =
        price_in<R>(position, shared.priced, shared.time_left, horizon_stock_in(position, x));
    const R V = q * (at_horizon - shared.carried);
    if (shared.priced == position.type) {
        return V;
    }
    // The mirror's change and the forward's: + for a call, - for a put.
    const R e = position.type == OptionType::call ? 1 : -1;
    // Bought call, S_0 = 100, K = 80, r = 0, T = U: the put is priced, at P today. If the stock
    // ends at 110 the put pays 0 and V = -P + 10, the same as the call's 30 - (P + 20).
    return V + e * q * forward_change_in(position, x);
}

long double value_change(const Position &position, const Revaluation &shared, long double x)
{
    return value_change_in(position, shared, x);
}

template <typename R>
ChangeAndScale<R> value_change_and_scale_in(const Position &position,
                                            const BasicRevaluation<R> &shared, R x)
{
    const R q = side_sign(position);
    const R E = horizon_exponent_in(position, x);
    const R S_T = position.S_0 * std::exp(E);
    const R at_horizon = price_in<R>(position, shared.priced, shared.time_left, S_T);
    const bool mirrored = shared.priced != position.type;
    const R forward = mirrored ? forward_change_in(position, x) : 0;
    // V in the order of value_change_in, to its bits.
    R V = q * (at_horizon - shared.carried);
    if (mirrored) {
        const R e = position.type == OptionType::call ? 1 : -1;
        V = V + e * q * forward;
    }
    // V is finite here, -q times the carried premium, while the general sum below would be
    // infinite through S_T. A mirrored position is left out because its forward is infinite too.
    if (std::isinf(S_T) && at_horizon == 0 && !mirrored) {
        return {V, shared.carried};
    }
    return {V,
            std::fabs(at_horizon) + shared.carried + std::fabs(forward) + (1 + std::fabs(E)) * S_T};
}

template <typename R>
R value_change_scale_in(const Position &position, const BasicRevaluation<R> &shared, R x)
{
    return value_change_and_scale_in(position, shared, x).scale;
}

long double value_change_scale(const Position &position, const Revaluation &shared, long double x)
{
    return value_change_scale_in(position, shared, x);
}

// The templates are defined in this source file, so other sources link against these
// instantiations; a further R or a newly shared template needs its line here.
template double Phi_in(double);
template long double Phi_in(long double);
template double black_scholes_merton_in(OptionType, double, double, double, double, double, double);
template long double black_scholes_merton_in(OptionType, long double, long double, long double,
                                             long double, long double, long double);
template BasicRevaluation<double> revaluation_in(const Position &);
template BasicRevaluation<long double> revaluation_in(const Position &);
template long double value_change_in(const Position &, const BasicRevaluation<long double> &,
                                     long double);
template long double value_change_scale_in(const Position &, const BasicRevaluation<long double> &,
                                           long double);
template double value_change_in(const Position &, const BasicRevaluation<double> &, double);
template double value_change_scale_in(const Position &, const BasicRevaluation<double> &, double);
template ChangeAndScale<double> value_change_and_scale_in(const Position &,
                                                          const BasicRevaluation<double> &, double);
template ChangeAndScale<long double>
value_change_and_scale_in(const Position &, const BasicRevaluation<long double> &, long double);

double tail_probability(double level)
{
    // The fewest decimals that give `level` back: the decimal the user wrote.
    for (int decimals = 1; decimals <= 19; ++decimals) {
        // Expects 0 < level < 1: text + 2 below skips the leading "0.", and digits of at least 1
        // keep the complement within `decimals` places.
        char text[40];
        std::snprintf(text, sizeof text, "%.*f", decimals, level);
        if (std::strtod(text, nullptr) != level) {
            continue;
        }
        // 1 - 0.d1...dn = (10^n - d1...dn) / 10^n, in exact integer digits.
        std::uint64_t digits = std::strtoull(text + 2, nullptr, 10);
        // 10^19, the largest scale the loop reaches, still fits in 64 unsigned bits; 10^20 would
        // not.
        std::uint64_t scale = 1;
        for (int i = 0; i < decimals; ++i) {
            scale *= 10;
        }
        const std::string complement = std::to_string(scale - digits);
        // The zeros lost as an integer are put back: 0.975 gives digits 975, scale 1000 and
        // complement 25, padded to "0.025".
        const std::string decimal =
            "0." + std::string(static_cast<std::size_t>(decimals) - complement.size(), '0')
            + complement;
        return std::strtod(decimal.c_str(), nullptr);
    }
    return 1 - level;
}

} // namespace risk
