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

enum class OptionType { put, call };
enum class Side { written, bought };

struct Position {
    OptionType type = OptionType::put;
    Side side = Side::written;
    double S_0 = 100;    // spot
    double K = 110;      // strike
    double U = 2;        // expiry, from today
    double mu = 0.06;    // drift of the stock, moves it to the horizon
    double sigma = 0.15; // volatility
    double r = 0.06;     // riskless rate
    double T = 1.5;      // horizon, from today, 0 < T <= U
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

// The Black-Scholes price with tau >= 0 to expiry and the stock at s >= 0, in
// long double with the exact normal law (Boost.Math); tau = 0 is the payoff.
long double black_scholes(const Position &position, long double tau, long double s);

// S_T(x), the stock at the horizon for the draw x.
long double horizon_stock(const Position &position, long double x);

// e^{rT} price(U, S_0): the premium grown to the horizon, the same for every
// draw, so computed once and passed to value_change.
long double carried_premium(const Position &position);

// V(x) = q (price(U - T, S_T(x)) - carried), the change of value of the
// position at the horizon: the full revaluation that exact, quadrature and
// Monte Carlo use, with `carried` from carried_premium.
long double value_change(const Position &position, long double carried, long double x);

// The tail probability p = 1 - level, formed as the decimal complement of the
// shortest decimal that reads back as `level` (so 0.99 gives exactly the
// double 0.01, not 1 - 0.99 = 0.010000000000000009); for a level with more
// than 19 decimals, 1 - level in double.
double tail_probability(double level);
