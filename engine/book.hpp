// A book: European options and stock on one underlying, and its change of
// value from today to a risk horizon as a function of one normal draw.
//
// Model: S_t = S_0 exp((mu - sigma^2/2) t + sigma sqrt(t) x), x ~ N(0, 1),
// with a continuous dividend yield d; a riskless rate r. An option leg (put
// or call, strike K, expiry U >= T) is priced by Black-Scholes-Merton,
//   call = s e^{-d tau} Phi(d1) - K e^{-r tau} Phi(d2),
//   put  = K e^{-r tau} Phi(-d2) - s e^{-d tau} Phi(-d1),
//   d1 = (log(s / K) + (r - d + sigma^2/2) tau) / (sigma sqrt tau), d2 = d1 - sigma sqrt tau,
// today with tau = U and at the horizon with tau = U - T (the payoff at
// U = T). A stock leg holds its dividends reinvested: e^{dT} S_T a share at
// the horizon. A leg's change of value is its quantity (signed: negative
// for written or short) times its value at the horizon less e^{rT} times
// its value today, and the book's V(x) is the sum over legs.
//
// Each leg is taken in the terms that keep its digits: an option in the
// money on today's forward (a put with K e^{-rU} > S_0 e^{-dU}, a call
// below) as its mirror plus a forward, by put-call parity
//   C - P = s e^{-d tau} - K e^{-r tau},
// so that its change is the mirror's plus e^{-d tau} F(x) for a call (minus
// for a put), with F(x) = S_T(x) - S_0 e^{(r - d) T}
//                      = S_0 e^{(r - d) T} expm1((mu - r + d - sigma^2/2) T + sigma sqrt(T) x),
// in which the strike drops out exactly; a stock leg's change is e^{dT} F(x).
// Every leg is then q (price(s) - carried + f F(x)): an out-of-the-money
// price at the horizon (or none for stock), a constant, and a multiple of
// one forward's change. At a draw where the mirror is in the money at the
// horizon (s e^{-d tau} above K e^{-r tau} for a mirror call, below for a
// put) its price and f F(x) are both of the size of the stock and cancel to
// one of the strike's: a bought put at vol 1.5 keeps 1e-19 of a stock of
// 3e38 forty deviations out, V off by 4e19. There the leg is taken in its
// own type, q (price(s) - e^{rT} price today), the option out of the money.
#pragma once

#include "defaults.hpp"

#include <string>
#include <vector>

namespace risk {

enum class LegType { put, call, stock };

struct Market {
    std::string name = "S";        // the underlying's name, as the book file gives it
    double S_0 = defaults::spot;   // spot
    double mu = defaults::drift;   // drift of the stock price
    double sigma = defaults::vol;  // volatility
    double d = defaults::dividend; // continuous dividend yield
    double r = defaults::rate;     // riskless rate
    double T = defaults::horizon;  // horizon, from today
};

struct Leg {
    LegType type = LegType::put;
    double K = 0;        // strike (options)
    double U = 0;        // expiry from today, U >= T (options)
    double quantity = 0; // signed: negative for written or short
    // The labels the figures carry, which do not enter them: a name unique
    // in the book and the sub-book (a desk, a strategy) the leg belongs to,
    // either empty; and the expiry as the book wrote it ("42/252"), empty
    // where it wrote a number.
    std::string id, group, U_text;

    Leg() = default;
    Leg(LegType type_, double K_, double U_, double quantity_)
        : type(type_), K(K_), U(U_), quantity(quantity_)
    {
    }
};

struct Book {
    Market market;
    std::vector<Leg> legs;
    // Labels: the book's own name, and the horizon as the book wrote it;
    // either may be empty.
    std::string name, T_text;
};

// What each leg's revaluation shares over all draws, formed once per book.
struct LegTerms {
    LegType priced; // put or call for an option, the type whose price enters; stock otherwise
    LegType own;    // the leg's own type
    long double own_carried; // e^{rT} times today's price of the leg's own type (options)
    long double q;           // quantity
    long double K;           // strike
    long double tau;         // U - T, time to expiry at the horizon
    long double carried;     // e^{rT} times today's price of the priced type (0 for stock)
    long double
        f; // the forward's coefficient: +-e^{-d tau} for a mirrored option, e^{dT} for stock
    // d2 = alpha + beta x at the horizon for tau > 0; x_K, the draw at which
    // S_T = K, for tau = 0.
    long double alpha, beta, x_K;
    // sigma sqrt tau, K e^{-r tau} and e^{-d tau}, the constants of the
    // price at the horizon.
    long double sd, discounted_K, carry;
};

struct BookTerms {
    Market market;
    std::vector<LegTerms> legs;
    long double m;       // (mu - sigma^2/2) T, the mean exponent
    long double b;       // sigma sqrt T
    long double forward; // S_0 e^{(r - d) T}
    long double f_total; // sum of q f over legs: the book's forward
};
BookTerms book_terms(const Book &book);

// S_T(x) and F(x) = S_T(x) - S_0 e^{(r - d) T}.
long double book_stock(const BookTerms &terms, long double x);
long double book_forward_change(const BookTerms &terms, long double x);

// One leg's change of value, and the book's, V(x).
long double leg_value_change(const BookTerms &terms, const LegTerms &leg, long double x);
// The same in double, within some 1e-15 of the size of its terms.
double leg_value_change_double(const BookTerms &terms, const LegTerms &leg, double x);
long double book_value_change(const BookTerms &terms, long double x);

// V(x) and dV/dx together, from one exponential for the stock and the
// normal law twice per option (d1 and d2 linear in x), which the price and
// its delta share: what the searches for roots evaluate.
struct ValueAndSlope {
    long double V, dV;
};
ValueAndSlope book_value_and_slope(const BookTerms &terms, long double x);

// The same in double (erfc and exp of double, some four times faster),
// within some 1e-15 of the size of V's terms: for the first steps of a
// search, which the long double evaluation then finishes.
struct ValueAndSlopeDouble {
    double V, dV;
};
ValueAndSlopeDouble book_value_and_slope_double(const BookTerms &terms, double x);

// The size of the terms that V(x) is formed from, which bounds its rounding
// (as for one option, option_model.hpp): the sum over legs of |q| (|price| +
// |carried| + |f| (|F| + (1 + |E|) S_T)), E the exponent of S_T / S_0.
long double book_value_change_scale(const BookTerms &terms, long double x);

// At one x, in double from one exponential for the stock: each leg's change
// of value (leg_value_change_double), dV/dx and the size of V's terms.
struct LegValuesDouble {
    std::vector<double> values;
    double dV, scale;
};
LegValuesDouble book_leg_values_double(const BookTerms &terms, double x);

// Today's delta and gamma of the book in the spot (a share of stock has
// delta 1).
struct BookGreeks {
    long double delta, gamma;
};
BookGreeks book_greeks(const Book &book);

} // namespace risk
