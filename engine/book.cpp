#include "book.hpp"

#include "normal_integrals.hpp"
#include "option_model.hpp"

#include <cmath>

namespace risk {

namespace {

OptionType option_type(LegType type)
{
    return type == LegType::call ? OptionType::call : OptionType::put;
}

} // namespace

BookTerms book_terms(const Book &book)
{
    const Market &market = book.market;
    BookTerms terms;
    terms.market = market;
    const long double sigma = market.sigma;
    const long double T = market.T;
    const long double r = market.r;
    const long double d = market.d;
    terms.m = (market.mu - sigma * sigma / 2) * T;
    terms.b = sigma * std::sqrt(T);
    terms.forward = market.S_0 * std::exp((r - d) * T);
    terms.f_total = 0;
    for (const Leg &leg : book.legs) {
        LegTerms t{};
        t.q = leg.quantity;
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
            if (leg.type == LegType::put && discounted_K > discounted_S) {
                t.priced = LegType::call;
            } else if (leg.type == LegType::call && discounted_K < discounted_S) {
                t.priced = LegType::put;
            }
            const long double e_f = std::exp(-d * t.tau);
            t.f = t.priced == leg.type ? 0 : (leg.type == LegType::call ? e_f : -e_f);
            t.carried =
                std::exp(r * T)
                * black_scholes_merton(option_type(t.priced), t.K, r, d, sigma, U, market.S_0);
            t.discounted_K = t.K * std::exp(-r * t.tau);
            t.carry = std::exp(-d * t.tau);
            if (t.tau > 0) {
                const long double sd = sigma * std::sqrt(t.tau);
                t.sd = sd;
                t.alpha =
                    (std::log(market.S_0 / t.K) + terms.m + (r - d - sigma * sigma / 2) * t.tau)
                    / sd;
                t.beta = terms.b / sd;
            } else {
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

long double book_forward_change(const BookTerms &terms, long double x)
{
    const long double growth =
        (static_cast<long double>(terms.market.r) - terms.market.d) * terms.market.T;
    return terms.forward * std::expm1(terms.m + terms.b * x - growth);
}

namespace {

// A leg's price at the horizon (its priced type's; 0 for stock) and its
// delta, the stock at s = S_T(x): d2 = alpha + beta x, d1 = d2 + sigma
// sqrt tau, each term through the tail of the normal law that keeps its
// digits; the payoff and its right-continuous slope at tau = 0.
struct PriceAndDelta {
    long double price, delta;
};

PriceAndDelta leg_price_and_delta(const LegTerms &leg, long double x, long double s)
{
    if (leg.priced == LegType::stock) {
        return {0, 0};
    }
    const bool call = leg.priced == LegType::call;
    if (!(leg.tau > 0)) {
        return {call ? std::fmax(s - leg.K, 0.0L) : std::fmax(leg.K - s, 0.0L),
                call ? (s >= leg.K ? 1.0L : 0.0L) : (s < leg.K ? -1.0L : 0.0L)};
    }
    if (std::isinf(s)) {
        return {call ? s : 0, call ? leg.carry : 0};
    }
    const long double d2 = leg.alpha + leg.beta * x;
    const long double d1 = d2 + leg.sd;
    if (call) {
        const long double N1 = Phi(d1);
        return {leg.carry * s * N1 - leg.discounted_K * Phi(d2), leg.carry * N1};
    }
    const long double N1 = Phi(-d1);
    return {leg.discounted_K * Phi(-d2) - leg.carry * s * N1, -leg.carry * N1};
}

} // namespace

long double leg_value_change(const BookTerms &terms, const LegTerms &leg, long double x)
{
    const long double s = book_stock(terms, x);
    const long double forward = leg.f == 0 ? 0 : leg.f * book_forward_change(terms, x);
    return leg.q * (leg_price_and_delta(leg, x, s).price - leg.carried + forward);
}

long double book_value_change(const BookTerms &terms, long double x)
{
    return book_value_and_slope(terms, x).V;
}

ValueAndSlope book_value_and_slope(const BookTerms &terms, long double x)
{
    const long double s = book_stock(terms, x);
    long double V = 0;
    long double slope = terms.f_total; // dV/dS
    for (const LegTerms &leg : terms.legs) {
        if (leg.priced == LegType::stock) {
            continue;
        }
        const PriceAndDelta at = leg_price_and_delta(leg, x, s);
        V += leg.q * (at.price - leg.carried);
        slope += leg.q * at.delta;
    }
    if (terms.f_total != 0) {
        V += terms.f_total * book_forward_change(terms, x);
    }
    return {V, slope * terms.b * s};
}

ValueAndSlopeDouble book_value_and_slope_double(const BookTerms &terms, double x)
{
    const auto Phi_double = [](double y) { return std::erfc(-y / std::sqrt(2.0)) / 2; };
    const double m = static_cast<double>(terms.m);
    const double b = static_cast<double>(terms.b);
    const double s = terms.market.S_0 * std::exp(m + b * x);
    double V = 0;
    double slope = static_cast<double>(terms.f_total);
    for (const LegTerms &leg : terms.legs) {
        if (leg.priced == LegType::stock) {
            continue;
        }
        const bool call = leg.priced == LegType::call;
        const double K = static_cast<double>(leg.K);
        double price;
        double delta;
        if (leg.tau > 0) {
            const double d2 = static_cast<double>(leg.alpha) + static_cast<double>(leg.beta) * x;
            const double d1 = d2 + static_cast<double>(leg.sd);
            const double carry = static_cast<double>(leg.carry);
            const double discounted_K = static_cast<double>(leg.discounted_K);
            if (std::isinf(s)) {
                price = call ? s : 0;
                delta = call ? carry : 0;
            } else if (call) {
                const double N1 = Phi_double(d1);
                price = carry * s * N1 - discounted_K * Phi_double(d2);
                delta = carry * N1;
            } else {
                const double N1 = Phi_double(-d1);
                price = discounted_K * Phi_double(-d2) - carry * s * N1;
                delta = -carry * N1;
            }
        } else {
            price = call ? std::fmax(s - K, 0.0) : std::fmax(K - s, 0.0);
            delta = call ? (s >= K ? 1 : 0) : (s < K ? -1 : 0);
        }
        const double q = static_cast<double>(leg.q);
        V += q * (price - static_cast<double>(leg.carried));
        slope += q * delta;
    }
    if (terms.f_total != 0) {
        const double growth = (terms.market.r - terms.market.d) * terms.market.T;
        V += static_cast<double>(terms.f_total) * static_cast<double>(terms.forward)
             * std::expm1(m + b * x - growth);
    }
    return {V, slope * b * s};
}

long double book_value_change_scale(const BookTerms &terms, long double x)
{
    const long double E = terms.m + terms.b * x;
    const long double s = terms.market.S_0 * std::exp(E);
    const long double F = std::fabs(book_forward_change(terms, x)) + (1 + std::fabs(E)) * s;
    long double size = 0;
    for (const LegTerms &leg : terms.legs) {
        size += std::fabs(leg.q)
                * (std::fabs(leg_price_and_delta(leg, x, s).price) + std::fabs(leg.carried)
                   + std::fabs(leg.f) * F);
    }
    return size;
}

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
        greeks.gamma += leg.quantity * carry * phi(d1) / (market.S_0 * sigma * std::sqrt(U));
    }
    return greeks;
}

} // namespace risk
