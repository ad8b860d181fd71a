// One European option on a stock that follows geometric Brownian motion, and
// the change of value of the position from today to a risk horizon.
//
// Model: S_t = S_0 exp((mu - sigma^2/2) t + sigma sqrt(t) x), x ~ N(0, 1);
// the option is priced by Black-Scholes at the riskless rate r, today with U
// to expiry and at the horizon T <= U with U - T to expiry (at T = U the price
// is the payoff). Times are in the unit of the rates, which are continuously
// compounded. The change of value for the draw x is
//   V(x) = q (price(U - T, S_T(x)) - e^{rT} price(U, S_0)),
// q = -1 for a written option, +1 for a bought one: what the option is worth
// at the horizon against the premium grown at the riskless rate.
#pragma once

#include "defaults.hpp"

namespace risk {

enum class OptionType { put, call };
enum class Side { written, bought };

struct Position {
    OptionType type = OptionType::put;
    Side side = Side::written;
    double S_0 = defaults::spot;  // spot
    double K = defaults::strike;  // strike
    double U = defaults::expiry;  // expiry, from today
    double mu = defaults::drift;  // drift of the stock, moves it to the horizon
    double sigma = defaults::vol; // volatility
    double r = defaults::rate;    // riskless rate
    double T = defaults::horizon; // horizon, from today, 0 < T <= U
};

// The standard normal distribution function in long double, erfc(-x/sqrt 2)/2
// from the C library (within a few ulp, and faster here than Boost.Math's
// long double normal distribution).
long double Phi(long double x);

// q: -1 written, +1 bought.
double side_sign(const Position &position);

// +1 where V increases with the draw (a written put, a bought call), -1 where
// it decreases. The worst outcomes are the lowest draws times this sign: the
// tail of probability p is y <= z_p for y = direction * x.
double direction(const Position &position);

// The Black-Scholes price of an option of the position's strike, of type
// `type` (the position's own by default), with tau >= 0 to expiry and the
// stock at s >= 0, in long double with the exact normal law; tau = 0 is the
// payoff.
long double black_scholes(const Position &position, long double tau, long double s);
long double black_scholes(const Position &position, OptionType type, long double tau,
                          long double s);

// The Black-Scholes-Merton price with a continuous dividend yield d,
//   call = s e^{-d tau} Phi(d1) - K e^{-r tau} Phi(d2), put by parity in N(-d),
// each term through the tail of the normal law that keeps its digits; the
// payoff at tau <= 0. With d = 0 the same bits as without the factor.
long double black_scholes_merton(OptionType type, long double K, long double r, long double d,
                                 long double sigma, long double tau, long double s);

// S_T(x), the stock at the horizon for the draw x.
long double horizon_stock(const Position &position, long double x);

// The type whose prices the value change is formed from. Put-call parity,
// C - P = S - K e^{-r tau}, gives each option's change of value as its
// mirror's plus a forward's, in which the strike drops out exactly (its
// discount factors e^{-r (U - T)} and e^{r T} e^{-r U} are one):
//   V_call(x) = V_put(x) + q (S_T(x) - e^{rT} S_0),
//   V_put(x)  = V_call(x) - q (S_T(x) - e^{rT} S_0).
// The option that is in the money on today's forward (a put with K e^{-rU}
// > S_0, a call below) is formed from its mirror, which is out of the money:
// its own terms are of the size of the strike, or of the stock, while the
// change of value can be far smaller. A put at strike 1e6 times the spot
// would otherwise lose 1e-13 of the strike, all of the figures' digits.
OptionType priced_type(const Position &position);

// e^{rT} price(U, S_0) of the priced type: the premium grown to the
// horizon, the same for every draw.
long double carried_premium(const Position &position);

// What every draw's revaluation shares, formed once per position: the priced
// type, the carried premium and the time left at the horizon, U - T, in long
// double (in double its rounding moves the price at the horizon by 1e-15 of
// itself for a long expiry and high volatility).
template <typename R> struct BasicRevaluation {
    OptionType priced;
    R carried;
    R time_left;
};
using Revaluation = BasicRevaluation<long double>;
Revaluation revaluation(const Position &position);

// E(x) = (mu - sigma^2/2) T + sigma sqrt(T) x, the exponent of S_T(x) / S_0.
long double horizon_exponent(const Position &position, long double x);

// S_T(x) - e^{rT} S_0 = S_0 e^{rT} expm1((mu - r - sigma^2/2) T + sigma sqrt(T) x):
// the change of a forward bought today for delivery at the horizon, as one
// expression, without the difference of two numbers of the stock's size.
long double forward_change(const Position &position, long double x);

// V(x) = q (price(U - T, S_T(x)) - e^{rT} price(U, S_0)), the change of value
// of the position at the horizon: the full revaluation that exact, quadrature
// and Monte Carlo use, in the priced type plus the forward where that is the
// mirror.
long double value_change(const Position &position, const Revaluation &shared, long double x);

// The size of the terms that V(x) is formed from, which bounds its rounding:
// |price at the horizon| + carried + |forward change| + (1 + |E|) S_T(x), E
// the exponent of S_T(x) / S_0, whose rounding moves S_T by |E| ulp and the
// price by at most that times its delta (|delta| <= 1). V(x) as computed is
// within a few long double ulp of this of the exact V(x); only the carried
// premium where the stock has overflowed and the priced option is worth 0.
long double value_change_scale(const Position &position, const Revaluation &shared, long double x);

// The tail probability p = 1 - level, formed as the decimal complement of the
// shortest decimal that reads back as `level` (so 0.99 gives exactly the
// double 0.01, not 1 - 0.99 = 0.010000000000000009); for a level with more
// than 19 decimals, 1 - level in double.
double tail_probability(double level);

// The functions above in the arithmetic R, double or long double: the long
// double ones are these for R = long double, bit for bit. The one-option
// closed form runs in double where its rounding allows (tail_methods.cpp).
template <typename R> R Phi_in(R x);
template <typename R>
R black_scholes_merton_in(OptionType type, R K, R r, R d, R sigma, R tau, R s);
template <typename R> BasicRevaluation<R> revaluation_in(const Position &position);
template <typename R>
R value_change_in(const Position &position, const BasicRevaluation<R> &shared, R x);
template <typename R>
R value_change_scale_in(const Position &position, const BasicRevaluation<R> &shared, R x);
// Both at once, from one price at the horizon: V to the bits of
// value_change_in, and the size of its terms.
template <typename R> struct ChangeAndScale {
    R V, scale;
};
template <typename R>
ChangeAndScale<R> value_change_and_scale_in(const Position &position,
                                            const BasicRevaluation<R> &shared, R x);

} // namespace risk
