/*
 * Turns a book into a set of constants and then revalues it at a draw x. book_terms does the work
 * that does not depend on x and has to run first; the evaluations read its BookTerms and change
 * nothing in it. The long double and double evaluations go through the same templates, the double
 * ones rounding the stored constants as they read them. At each draw an option leg is priced
 * either as its parity mirror plus a forward or in its own type, as in_own_type decides.
 * book_greeks stands apart: it works on the Book directly, at today's spot.
 */
#include "book.hpp"

#include "normal_integrals.hpp"
#include "option_model.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

namespace risk {

namespace {

// Takes an option's type: a stock leg would come out as a put, so callers branch on stock first.
OptionType option_type(LegType type)
{
    return type == LegType::call ? OptionType::call : OptionType::put;
}

} // namespace

// Pushes one LegTerms per leg in the book's order, so terms.legs[j] and book.legs[j] are the same
// leg; the search for an earlier price below depends on that.
BookTerms book_terms(const Book &book)
{
    const Market &market = book.market;
    BookTerms terms;
    terms.market = market;
    // Widened here so that the products and exponentials below are formed in long double, not in
    // the double of Market.
    const long double sigma = market.sigma;
    const long double T = market.T;
    const long double r = market.r;
    const long double d = market.d;
    terms.m = (market.mu - sigma * sigma / 2) * T;
    terms.b = sigma * std::sqrt(T);
    terms.forward = market.S_0 * std::exp((r - d) * T);
    terms.f_total = 0;
    const long double growth = std::exp(r * T); // e^{rT}, which carries today's prices
    for (const Leg &leg : book.legs) {
        // The braces zero what a branch leaves unset: a stock leg keeps both carried prices at 0
        // and enters the sums through its forward alone.
        LegTerms t{};
        t.q = leg.quantity;
        t.own = leg.type;
        if (leg.type == LegType::stock) {
            t.priced = LegType::stock;
            t.f = std::exp(d * T);
        } else {
            t.K = leg.K;
            t.tau = static_cast<long double>(leg.U) - T;
            const long double U = leg.U;
            // In the money on today's forward: formed from the mirror.
            const long double discounted_K = t.K * std::exp(-r * U);
            const long double discounted_S = market.S_0 * std::exp(-d * U);
            t.priced = leg.type;
            // Both comparisons are strict, so an option exactly at today's forward keeps its own
            // type and f = 0.
            if (leg.type == LegType::put && discounted_K > discounted_S) {
                t.priced = LegType::call;
            } else if (leg.type == LegType::call && discounted_K < discounted_S) {
                t.priced = LegType::put;
            }
            t.carry = std::exp(-d * t.tau);
            // Example with r = d = 0, S_0 = 100 and a put at K = 120 held to U = T: it is mirrored
            // to a call with f = -1. At s = 90 the call pays 0 and F = -10, so the change is 10
            // less the call's price today. The put itself pays 30 and costs today 20 more than the
            // call, which gives the same 10 less the call's price.
            t.f = t.priced == leg.type ? 0 : (leg.type == LegType::call ? t.carry : -t.carry);
            // Today's price of a type at this strike and expiry, grown: an
            // earlier leg's where it has taken the same (a straddle's put
            // and its call's mirror).
            const auto carried = [&](LegType type) {
                // Looks only at legs already pushed, this one not being among them yet. The market
                // is common to the book, so type, strike and expiry settle the price, and exact
                // equality of K and U is enough to share it.
                for (std::size_t j = 0; j < terms.legs.size(); ++j) {
                    const LegTerms &other = terms.legs[j];
                    if (other.priced == LegType::stock || other.K != t.K
                        || book.legs[j].U != leg.U) {
                        continue;
                    }
                    if (other.priced == type) {
                        return other.carried;
                    }
                }
                return growth
                       * black_scholes_merton(option_type(type), t.K, r, d, sigma, U, market.S_0);
            };
            t.carried = carried(t.priced);
            // An unmirrored leg has one price for both fields; a mirrored one needs its own type's
            // as well, for draws where in_own_type turns it back.
            t.own_carried = t.priced == leg.type ? t.carried : carried(leg.type);
            t.discounted_K = t.K * std::exp(-r * t.tau);
            if (t.tau > 0) {
                const long double sd = sigma * std::sqrt(t.tau);
                t.sd = sd;
                // log(S_T / K) is log(S_0 / K) + m + b x, so d2 at the horizon is linear in x. The
                // constant part goes into alpha and the rest into beta = b / sd, where sigma
                // cancels to leave sqrt(T / tau): with T = 0.2 and U = 1, beta is sqrt(0.2 / 0.8)
                // = 0.5.
                t.alpha =
                    (std::log(market.S_0 / t.K) + terms.m + (r - d - sigma * sigma / 2) * t.tau)
                    / sd;
                t.beta = terms.b / sd;
            } else {
                // With no time left sd would be zero, so alpha and beta stay 0 and the kink of the
                // payoff is kept instead: the x that solves S_0 exp(m + b x) = K. It needs b above
                // zero.
                t.x_K = (std::log(t.K / market.S_0) - terms.m) / terms.b;
            }
        }
        terms.f_total += t.q * t.f;
        terms.legs.push_back(t);
    }
    return terms;
}

long double book_stock(const BookTerms &terms, long double x)
{
    return terms.market.S_0 * std::exp(terms.m + terms.b * x);
}

// expm1 takes the difference inside the exponent. Subtracting terms.forward from book_stock would
// lose the leading digits where the stock ends near its forward.
long double book_forward_change(const BookTerms &terms, long double x)
{
    const long double growth =
        (static_cast<long double>(terms.market.r) - terms.market.d) * terms.market.T;
    return terms.forward * std::expm1(terms.m + terms.b * x - growth);
}

namespace {

// A leg's price at the horizon (its priced type's; 0 for stock) and its
// delta, the stock at s = S_T(x), in the arithmetic R (long double, or
// double for the first steps of a search): d2 = alpha + beta x, d1 = d2 +
// sigma sqrt tau, each term through the tail of the normal law that keeps
// its digits; the payoff and its right-continuous slope at tau = 0.
template <typename R> struct PriceAndDelta {
    // Both are for one unit of the leg, before its quantity; the delta is with respect to the
    // stock, not to x.
    R price, delta;
};

// erfc keeps relative precision far down the lower tail, where one minus the upper probability
// would round to zero.
template <typename R> R normal_cdf_of(R x)
{
    return std::erfc(-x / std::sqrt(R(2))) / 2;
}

// Whether a mirrored leg is taken in its own type at the stock s: where its
// mirror is in the money at the horizon (book.hpp).
template <typename R> bool in_own_type(const LegTerms &leg, R s)
{
    // An unmirrored leg is in its own type already and carries no forward, so false is the right
    // answer for it too: its carried price is the one to use.
    if (leg.priced == LegType::stock || leg.priced == leg.own) {
        return false;
    }
    const R forward = static_cast<R>(leg.carry) * s;
    const auto discounted_K = static_cast<R>(leg.discounted_K);
    // For the mirrored put at K = 120 with no time left, s = 150 puts the mirror call in the
    // money, so the leg is taken as a put paying 0; at s = 90 it stays a call.
    return leg.priced == LegType::call ? forward > discounted_K : forward < discounted_K;
}

// The type is passed apart from leg.priced because callers may ask for the leg's own type. x and s
// must belong to the same draw: d2 is formed from x, the price from s.
template <typename R>
PriceAndDelta<R> leg_price_and_delta(const LegTerms &leg, LegType priced, R x, R s)
{
    if (priced == LegType::stock) {
        return {0, 0};
    }
    const bool call = priced == LegType::call;
    const auto K = static_cast<R>(leg.K);
    // At s = K the call's slope is 1 and the put's 0, so the two differ by 1 at each s, as parity
    // asks.
    if (!(leg.tau > 0)) {
        return {call ? std::fmax(s - K, R(0)) : std::fmax(K - s, R(0)),
                call ? (s >= K ? R(1) : R(0)) : (s < K ? R(-1) : R(0))};
    }
    const auto carry = static_cast<R>(leg.carry);
    // Past the range of R the stock is infinite, and a put's s * N1 would be infinity times zero,
    // a NaN. The limits are returned instead: 0 for a put, the stock itself for a call.
    if (std::isinf(s)) {
        return {call ? s : 0, call ? carry : 0};
    }
    const auto discounted_K = static_cast<R>(leg.discounted_K);
    const R d2 = static_cast<R>(leg.alpha) + static_cast<R>(leg.beta) * x;
    const R d1 = d2 + static_cast<R>(leg.sd);
    if (call) {
        const R N1 = normal_cdf_of(d1);
        return {carry * s * N1 - discounted_K * normal_cdf_of(d2), carry * N1};
    }
    // Uses Phi(-d1) and Phi(-d2) directly rather than parity from the call, so a put far out of
    // the money keeps its digits.
    const R N1 = normal_cdf_of(-d1);
    return {discounted_K * normal_cdf_of(-d2) - carry * s * N1, -carry * N1};
}

// V(x) and dV/dx in the arithmetic R: one exponential for the stock, the
// legs' prices at the horizon less their carried premiums, and the book's
// forward.
template <typename R> std::pair<R, R> value_and_slope(const BookTerms &terms, R x)
{
    const auto m = static_cast<R>(terms.m);
    const auto b = static_cast<R>(terms.b);
    const R s = terms.market.S_0 * std::exp(m + b * x);
    R V = 0;
    // The book's forward: f_total, or where a leg is taken in its own type,
    // the sum over the others, formed again so that no part of that leg's
    // forward is left in it.
    auto f = static_cast<R>(terms.f_total);
    bool own_any = false;
    for (const LegTerms &leg : terms.legs) {
        own_any = own_any || in_own_type(leg, s);
    }
    if (own_any) {
        f = 0;
        for (const LegTerms &leg : terms.legs) {
            if (!in_own_type(leg, s)) {
                f += static_cast<R>(leg.q) * static_cast<R>(leg.f);
            }
        }
    }
    // F is S_T less a constant, so its slope in the stock is 1 and the forward contributes f.
    // Stock legs are therefore complete here and are skipped in the loop.
    R slope = f; // dV/dS
    for (const LegTerms &leg : terms.legs) {
        if (leg.priced == LegType::stock) {
            continue;
        }
        const bool own = in_own_type(leg, s);
        const PriceAndDelta<R> at = leg_price_and_delta(leg, own ? leg.own : leg.priced, x, s);
        const auto q = static_cast<R>(leg.q);
        V += q * (at.price - static_cast<R>(own ? leg.own_carried : leg.carried));
        slope += q * at.delta;
    }
    // The test is more than a saving: where expm1 overflows, 0 times infinity would turn V into a
    // NaN.
    if (f != 0) {
        const R growth = (static_cast<R>(terms.market.r) - terms.market.d) * terms.market.T;
        V += f * (static_cast<R>(terms.forward) * std::expm1(m + b * x - growth));
    }
    // Chain rule: dS/dx = b s takes the slope from the stock to the draw.
    return {V, slope * b * s};
}

} // namespace

namespace {

// The one-leg form of value_and_slope, with the same choice of type at the draw. A stock leg has
// price and carried both 0, which leaves q f F.
template <typename R> R leg_value_change_in(const BookTerms &terms, const LegTerms &leg, R x)
{
    const auto m = static_cast<R>(terms.m);
    const auto b = static_cast<R>(terms.b);
    const R s = terms.market.S_0 * std::exp(m + b * x);
    const auto q = static_cast<R>(leg.q);
    if (in_own_type(leg, s)) {
        return q
               * (leg_price_and_delta(leg, leg.own, x, s).price - static_cast<R>(leg.own_carried));
    }
    R forward = 0;
    if (leg.f != 0) {
        const R growth = (static_cast<R>(terms.market.r) - terms.market.d) * terms.market.T;
        forward = static_cast<R>(leg.f)
                  * (static_cast<R>(terms.forward) * std::expm1(m + b * x - growth));
    }
    return q
           * (leg_price_and_delta(leg, leg.priced, x, s).price - static_cast<R>(leg.carried)
              + forward);
}

} // namespace

long double leg_value_change(const BookTerms &terms, const LegTerms &leg, long double x)
{
    return leg_value_change_in(terms, leg, x);
}

double leg_value_change_double(const BookTerms &terms, const LegTerms &leg, double x)
{
    return leg_value_change_in(terms, leg, x);
}

// Goes through the same evaluation as the searches, so a value asked for alone equals the V they
// saw at that x.
long double book_value_change(const BookTerms &terms, long double x)
{
    return book_value_and_slope(terms, x).V;
}

ValueAndSlope book_value_and_slope(const BookTerms &terms, long double x)
{
    const auto [V, dV] = value_and_slope(terms, x);
    return {V, dV};
}

ValueAndSlopeDouble book_value_and_slope_double(const BookTerms &terms, double x)
{
    const auto [V, dV] = value_and_slope(terms, x);
    return {V, dV};
}

long double book_value_change_scale(const BookTerms &terms, long double x)
{
    const long double E = terms.m + terms.b * x;
    const long double s = terms.market.S_0 * std::exp(E);
    // A rounding error in the exponent, of relative size eps, moves exp(E) by about |E| eps s;
    // hence the weight 1 + |E|, which is 4 at E = -3.
    const long double F = std::fabs(book_forward_change(terms, x)) + (1 + std::fabs(E)) * s;
    long double size = 0;
    for (const LegTerms &leg : terms.legs) {
        const bool own = in_own_type(leg, s);
        size +=
            std::fabs(leg.q)
            * (std::fabs(leg_price_and_delta(leg, own ? leg.own : leg.priced, x, s).price)
               + std::fabs(own ? leg.own_carried : leg.carried) + (own ? 0 : std::fabs(leg.f)) * F);
    }
    return size;
}

// Keeps each leg's forward inside its own value, one entry per leg in the book's order, stock
// included. value_and_slope adds the coefficients f first, so the sum of these values can differ
// from its V by rounding.
LegValuesDouble book_leg_values_double(const BookTerms &terms, double x)
{
    const auto m = static_cast<double>(terms.m);
    const auto b = static_cast<double>(terms.b);
    const double E = m + b * x;
    const double s = terms.market.S_0 * std::exp(E);
    const double growth = (static_cast<double>(terms.market.r) - terms.market.d) * terms.market.T;
    const double F = static_cast<double>(terms.forward) * std::expm1(m + b * x - growth);
    const double F_size = std::fabs(F) + (1 + std::fabs(E)) * s;
    LegValuesDouble at{{}, 0, 0};
    double slope = 0; // dV/dS
    for (const LegTerms &leg : terms.legs) {
        const auto q = static_cast<double>(leg.q);
        const bool own = in_own_type(leg, s);
        const PriceAndDelta<double> price =
            leg_price_and_delta(leg, own ? leg.own : leg.priced, x, s);
        const auto carried = static_cast<double>(own ? leg.own_carried : leg.carried);
        // Zero for a leg in its own type, which drops the forward from the value, the slope and
        // the scale together.
        const double f = own ? 0 : static_cast<double>(leg.f);
        at.values.push_back(q * (price.price - carried + (f != 0 ? f * F : 0)));
        slope += q * (price.delta + f);
        at.scale +=
            std::fabs(q) * (std::fabs(price.price) + std::fabs(carried) + std::fabs(f) * F_size);
    }
    at.dV = slope * b * s;
    return at;
}

// Sums closed-form greeks in each leg's own type with the full expiry U, so neither the horizon T
// nor the drift enters. Options need U and sigma above zero, since d1 and gamma divide by sigma
// sqrt(U).
BookGreeks book_greeks(const Book &book)
{
    const Market &market = book.market;
    const long double sigma = market.sigma;
    BookGreeks greeks{0, 0};
    for (const Leg &leg : book.legs) {
        if (leg.type == LegType::stock) {
            greeks.delta += leg.quantity;
            continue;
        }
        const long double U = leg.U;
        const long double carry = std::exp(-static_cast<long double>(market.d) * U);
        const long double d1 =
            (std::log(static_cast<long double>(market.S_0) / leg.K)
             + (static_cast<long double>(market.r) - market.d + sigma * sigma / 2) * U)
            / (sigma * std::sqrt(U));
        const long double delta = leg.type == LegType::call ? carry * Phi(d1) : -carry * Phi(-d1);
        greeks.delta += leg.quantity * delta;
        // Gamma is the same for a call and a put, so the type is not asked for; a written leg
        // enters negatively through its quantity.
        greeks.gamma += leg.quantity * carry * phi(d1) / (market.S_0 * sigma * std::sqrt(U));
    }
    return greeks;
}

} // namespace risk
