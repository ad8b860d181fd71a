#include "option_model.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace risk {

long double Phi(long double x)
{
    return std::erfc(-x / std::sqrt(2.0L)) / 2;
}

double side_sign(const Position &position)
{
    return position.side == Side::written ? -1.0 : 1.0;
}

double direction(const Position &position)
{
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

long double black_scholes_merton(OptionType type, long double K, long double r, long double d,
                                 long double sigma, long double tau, long double s)
{
    const bool put = type == OptionType::put;
    if (tau <= 0) {
        return put ? std::fmax(K - s, 0.0L) : std::fmax(s - K, 0.0L);
    }
    const long double discounted_K = K * std::exp(-r * tau);
    if (s <= 0) {
        return put ? discounted_K : 0.0L;
    }
    if (std::isinf(s)) { // the stock beyond the largest number: s N(d1) would be inf * 1
        return put ? 0.0L : s;
    }
    // Without dividends the stock's factor is not formed at all.
    const long double carry = d == 0 ? s : s * std::exp(-d * tau);
    const long double sd = sigma * std::sqrt(tau);
    const long double d1 = (std::log(s / K) + (r - d + sigma * sigma / 2) * tau) / sd;
    const long double d2 = d1 - sd;
    // Each term through the upper or lower tail so that neither is a
    // difference from one.
    if (put) {
        return discounted_K * Phi(-d2) - carry * Phi(-d1);
    }
    return carry * Phi(d1) - discounted_K * Phi(d2);
}

long double horizon_exponent(const Position &position, long double x)
{
    const long double sigma = position.sigma;
    const long double T = position.T;
    return (position.mu - sigma * sigma / 2) * T + sigma * std::sqrt(T) * x;
}

long double horizon_stock(const Position &position, long double x)
{
    return position.S_0 * std::exp(horizon_exponent(position, x));
}

OptionType priced_type(const Position &position)
{
    const long double discounted_K =
        position.K * std::exp(-static_cast<long double>(position.r) * position.U);
    const bool put_in_the_money = discounted_K > position.S_0;
    return put_in_the_money ? OptionType::call : OptionType::put;
}

long double carried_premium(const Position &position)
{
    return std::exp(static_cast<long double>(position.r) * position.T)
           * black_scholes(position, priced_type(position), position.U, position.S_0);
}

Revaluation revaluation(const Position &position)
{
    return {priced_type(position), carried_premium(position),
            static_cast<long double>(position.U) - position.T};
}

long double forward_change(const Position &position, long double x)
{
    const long double sigma = position.sigma;
    const long double T = position.T;
    const long double r = position.r;
    return position.S_0 * std::exp(r * T)
           * std::expm1((position.mu - r - sigma * sigma / 2) * T + sigma * std::sqrt(T) * x);
}

long double value_change(const Position &position, const Revaluation &shared, long double x)
{
    const long double q = side_sign(position);
    const long double at_horizon =
        black_scholes(position, shared.priced, shared.time_left, horizon_stock(position, x));
    const long double V = q * (at_horizon - shared.carried);
    if (shared.priced == position.type) {
        return V;
    }
    // The mirror's change and the forward's: + for a call, - for a put.
    const long double e = position.type == OptionType::call ? 1 : -1;
    return V + e * q * forward_change(position, x);
}

long double value_change_scale(const Position &position, const Revaluation &shared, long double x)
{
    const long double E = horizon_exponent(position, x);
    const long double S_T = position.S_0 * std::exp(E);
    const long double at_horizon = black_scholes(position, shared.priced, shared.time_left, S_T);
    const bool mirrored = shared.priced != position.type;
    if (std::isinf(S_T) && at_horizon == 0 && !mirrored) {
        return shared.carried;
    }
    const long double forward = mirrored ? std::fabs(forward_change(position, x)) : 0;
    return std::fabs(at_horizon) + shared.carried + forward + (1 + std::fabs(E)) * S_T;
}

double tail_probability(double level)
{
    // The fewest decimals that give `level` back: the decimal the user wrote.
    for (int decimals = 1; decimals <= 19; ++decimals) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*f", decimals, level);
        if (std::strtod(text, nullptr) != level) {
            continue;
        }
        // 1 - 0.d1...dn = (10^n - d1...dn) / 10^n, in exact integer digits.
        std::uint64_t digits = std::strtoull(text + 2, nullptr, 10);
        std::uint64_t scale = 1;
        for (int i = 0; i < decimals; ++i) {
            scale *= 10;
        }
        const std::string complement = std::to_string(scale - digits);
        const std::string decimal =
            "0." + std::string(static_cast<std::size_t>(decimals) - complement.size(), '0')
            + complement;
        return std::strtod(decimal.c_str(), nullptr);
    }
    return 1 - level;
}

} // namespace risk
