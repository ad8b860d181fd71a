// Books on one underlying: the exact figures and each leg's share against a
// 50-digit reference that finds the tail set by a dense scan and integrates
// V directly (book_reference.inc, made by make_book_reference.cpp); the
// quadrature within its own stated error; the shape search on books built to
// have close roots; the atom's definition where it matters; and a one-leg
// book against the one-option closed form.
#include "book.hpp"
#include "book_cases.hpp"
#include "book_methods.hpp"
#include "evaluate.hpp"
#include "tail_methods.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace risk;

namespace {

struct BookReference {
    std::size_t book;
    double p;
    long double quantile, tce;
    std::vector<long double> contributions;
};

const BookReference references[] = {
#include "book_reference.inc"
};

Book book_of(const BookCase &c)
{
    Book book;
    book.market = {"S", c.spot, c.drift, c.vol, c.dividend, c.rate, c.horizon};
    for (const CaseLeg &leg : c.legs) {
        const std::string type = leg.type;
        book.legs.push_back(
            {type == "put" ? LegType::put : (type == "call" ? LegType::call : LegType::stock),
             leg.K, leg.U, leg.quantity});
    }
    return book;
}

// The accuracy the engine states for exact on books: 1e-12 max(1, |value|).
double tolerance(long double value)
{
    return 1e-12 * std::max(1.0, std::fabs(static_cast<double>(value)));
}

double in_double(long double value)
{
    return static_cast<double>(value);
}

} // namespace

// The accuracy book_methods.hpp states for exact on these rows, 2e-13
// max(1, |value|), where the C library's long double functions hold more
// digits than double's; 1e-12 max(1, |value|) where they do not (MinGW-w64).
double stated(long double value)
{
    const double figures = 2e-13;
    const bool wide = evaluation_epsilon<long double>() < std::numeric_limits<double>::epsilon();
    return (wide ? figures : 1e-12) * std::max(1.0, std::fabs(static_cast<double>(value)));
}

TEST(BookExact, MatchesTheDirectIntegrationOnEveryShape)
{
    //  book (book_cases.hpp) | p | reference: 50 digits, dense scan + tanh-sinh | tol: stated()
    double worst_quantile = 0;
    double worst_tce = 0;
    double worst_share = 0;
    for (const BookReference &r : references) {
        const BookCase &c = book_cases()[r.book];
        const TailFigures got = book_exact_figures(book_of(c), r.p);
        worst_quantile = std::max(worst_quantile, std::fabs(got.quantile - in_double(r.quantile))
                                                      / tolerance(r.quantile) * 1e-12);
        worst_tce =
            std::max(worst_tce, std::fabs(got.tce - in_double(r.tce)) / tolerance(r.tce) * 1e-12);
        const std::string inputs = std::string(c.name) + ", p " + std::to_string(r.p);
        EXPECT_NEAR(got.quantile, in_double(r.quantile), stated(r.quantile))
            << inputs << ": quantile expected " << static_cast<double>(r.quantile);
        EXPECT_NEAR(got.tce, in_double(r.tce), stated(r.tce))
            << inputs << ": TCE expected " << static_cast<double>(r.tce);
        ASSERT_EQ(got.contributions.size(), c.legs.size()) << inputs;
        double sum = 0;
        for (std::size_t i = 0; i < c.legs.size(); ++i) {
            const double share = in_double(r.contributions[i]);
            worst_share = std::max(worst_share, std::fabs(got.contributions[i] - share)
                                                    / tolerance(share) * 1e-12);
            EXPECT_NEAR(got.contributions[i], share, stated(share))
                << inputs << ": leg " << i << "'s share expected " << share;
            sum += got.contributions[i];
        }
        EXPECT_NEAR(sum, got.tce, tolerance(got.tce)) << inputs << ": the shares add up to the TCE";
    }
    std::printf("book exact: worst error of the quantile %.2e, of the TCE %.2e, of a share %.2e "
                "max(1, |value|)\n",
                worst_quantile, worst_tce, worst_share);
}

TEST(BookQuadrature, HoldsWithinItsStatedErrorOfTheReference)
{
    for (const BookReference &r : references) {
        const BookCase &c = book_cases()[r.book];
        const TailFigures got = book_quadrature_figures(book_of(c), r.p);
        ASSERT_TRUE(got.error) << c.name;
        const std::string inputs = std::string(c.name) + ", p " + std::to_string(r.p);
        EXPECT_NEAR(got.quantile, in_double(r.quantile), tolerance(r.quantile)) << inputs;
        // The stated error, and the quantile's own rounding that the tail's
        // boundary carries into the TCE.
        EXPECT_NEAR(got.tce, in_double(r.tce), *got.error + tolerance(r.tce) / 100)
            << inputs << ": TCE expected " << static_cast<double>(r.tce) << ", stated error "
            << *got.error;
    }
}

TEST(BookShape, FindsEveryRootOfCloseTurningPoints)
{
    // A written butterfly over a small region of the draw: V dips between
    // two turning points whose values the level v = V(min) + h approaches
    // from above, so the two roots of V = v draw together as h shrinks. The
    // set {V <= v} must be one interval about the minimum, of a mass that
    // falls as sqrt(h).
    Book book = book_of(book_cases()[5]);
    const BookTerms terms = book_terms(book);
    const std::vector<Piece> pieces = book_pieces(terms);
    // The minimum: the low end of a piece where V turns from falling to rising.
    long double minimum = INFINITY;
    for (const Piece &piece : pieces) {
        minimum = std::min({minimum, piece.V_lo, piece.V_hi});
    }
    //   h (above the minimum) | expected: one interval, mass ratio to the last ~ sqrt(10)
    long double last_mass = 0;
    for (const long double h : {1e-2L, 1e-3L, 1e-4L, 1e-5L, 1e-6L}) {
        const std::vector<Interval> set = level_set(terms, pieces, minimum + h, false);
        ASSERT_EQ(set.size(), 1u) << "h " << static_cast<double>(h);
        EXPECT_LT(set.front().hi - set.front().lo, 1) << "h " << static_cast<double>(h);
        const long double mass = interval_mass(set);
        if (last_mass > 0) {
            EXPECT_NEAR(static_cast<double>(last_mass / mass), std::sqrt(10.0), 0.05)
                << "h " << static_cast<double>(h);
        }
        last_mass = mass;
        EXPECT_NEAR(static_cast<double>(book_value_change(terms, set.front().lo)),
                    static_cast<double>(minimum + h), 1e-12)
            << "the left root";
        EXPECT_NEAR(static_cast<double>(book_value_change(terms, set.front().hi)),
                    static_cast<double>(minimum + h), 1e-12)
            << "the right root";
    }
}

TEST(BookExact, TakesTheAtomAsTheDefinitionWithAtomsDoes)
{
    // A bull spread and a written put, all at expiry: V is flat between the
    // put's strike and the spread's lower strike, with some 40 % of the
    // probability, and falls below the put's strike. At p = 1 % the tail is
    // the fall (0.2 %) and part of the atom, so the quantile is the flat
    // value and the TCE is -(1/p) (E[V; V < q] + q (p - P(V < q))): 5.47,
    // where the mean over the whole of {V <= q}, nearly all atom, is 5.01,
    // the spread's premium, and hides the written put's loss. (The table
    // above checks the figure itself against the reference.)
    const Book book = book_of(book_cases()[11]);
    const double p = 0.01;
    const TailFigures got = book_exact_figures(book, p);
    const BookTerms terms = book_terms(book);
    const std::vector<Piece> pieces = book_pieces(terms);
    // The flat piece's value in long double, of which the quantile is the double.
    long double flat = NAN;
    for (const Piece &piece : pieces) {
        if (piece.flat && static_cast<double>(piece.V_lo) == got.quantile) {
            flat = piece.V_lo;
        }
    }
    ASSERT_FALSE(std::isnan(flat))
        << "the quantile " << got.quantile << " is no flat piece's value";
    const std::vector<Interval> below = level_set(terms, pieces, flat, true);
    const std::vector<Interval> all = level_set(terms, pieces, flat, false);
    const long double atom = interval_mass(all) - interval_mass(below);
    EXPECT_GT(atom, 0.3L);
    long double mean_over_all = 0;
    for (const LegTerms &leg : terms.legs) {
        mean_over_all += leg_tail_integral(terms, leg, all);
    }
    const double naive = static_cast<double>(-mean_over_all / interval_mass(all));
    EXPECT_NEAR(naive, -got.quantile, 0.1 * std::fabs(got.quantile));
    EXPECT_GT(got.tce, naive * 1.05) << "the TCE with the atom's part, against the mean over "
                                        "all of {V <= q}";
}

TEST(BookExact, OneLegAgreesWithTheOneOptionClosedForm)
{
    //  position (written and bought puts and calls) | p | expected: exact_figures | tol 1e-12
    struct Row {
        OptionType type;
        Side side;
        double K, U, T, p;
    } const rows[] = {
        {OptionType::put, Side::written, 110, 2, 1.5, 0.01},
        {OptionType::call, Side::written, 90, 1, 0.25, 0.001},
        {OptionType::put, Side::bought, 100, 0.5, 0.5, 0.05},
        {OptionType::call, Side::bought, 130, 3, 1, 0.0001},
    };
    for (const Row &row : rows) {
        Position position;
        position.type = row.type;
        position.side = row.side;
        position.K = row.K;
        position.U = row.U;
        position.T = row.T;
        const TailFigures one = exact_figures(position, row.p);
        const TailFigures book = book_exact_figures(risk::book_of(position), row.p);
        EXPECT_NEAR(book.quantile, one.quantile, tolerance(one.quantile))
            << "K " << row.K << " U " << row.U << " T " << row.T << " p " << row.p;
        EXPECT_NEAR(book.tce, one.tce, tolerance(one.tce))
            << "K " << row.K << " U " << row.U << " T " << row.T << " p " << row.p;
    }
}

TEST(BookGreeks, AreTheDifferencesOfThePriceWithDividends)
{
    // Today's delta and gamma of each book against central differences of
    // its value today, priced here by Black-Scholes-Merton in long double
    // from the formula (each leg's dividend factor e^{-dU} on the stock's
    // term), at steps h = 1e-4 S_0 and 2h, extrapolated (Richardson): an
    // error of h^4 times the fifth and sixth derivatives and the rounding of
    // V over h^2, below 1e-8 of each figure where long double is double; 1e-6
    // of it is held. A dividend of 3 % over five years moves delta by 15 %.
    //   book (book_cases.hpp): every shape, dividends among them
    const auto price = [](const BookCase &c, const CaseLeg &leg, long double s) {
        const std::string type = leg.type;
        if (type == "stock") {
            return s;
        }
        const long double sigma = c.vol;
        const long double U = leg.U;
        const long double K = leg.K;
        const long double sd = sigma * std::sqrt(U);
        const long double d1 =
            (std::log(s / K) + (c.rate - c.dividend + sigma * sigma / 2) * U) / sd;
        const auto N = [](long double x) { return std::erfc(-x / std::sqrt(2.0L)) / 2; };
        const long double stock = s * std::exp(-c.dividend * U);
        const long double strike = K * std::exp(-c.rate * U);
        return type == "call" ? stock * N(d1) - strike * N(d1 - sd)
                              : strike * N(sd - d1) - stock * N(-d1);
    };
    for (const BookCase &c : book_cases()) {
        const auto value = [&](long double s) {
            long double total = 0;
            for (const CaseLeg &leg : c.legs) {
                total += leg.quantity * price(c, leg, s);
            }
            return total;
        };
        Book book = book_of(c);
        // The greeks of a leg at expiry today are not defined; a book's legs
        // all have time left today.
        const long double S = c.spot;
        const auto first = [&](long double h) { return (value(S + h) - value(S - h)) / (2 * h); };
        const auto second = [&](long double h) {
            return (value(S + h) - 2 * value(S) + value(S - h)) / (h * h);
        };
        const long double h = 1e-4L * S;
        const long double delta = (4 * first(h) - first(2 * h)) / 3;
        const long double gamma = (4 * second(h) - second(2 * h)) / 3;
        const BookGreeks got = book_greeks(book);
        const double scale_delta = std::max(1e-3, std::fabs(static_cast<double>(delta)));
        const double scale_gamma = std::max(1e-6, std::fabs(static_cast<double>(gamma)));
        EXPECT_NEAR(static_cast<double>(got.delta), static_cast<double>(delta), 1e-6 * scale_delta)
            << c.name << ": delta, dividend " << c.dividend;
        EXPECT_NEAR(static_cast<double>(got.gamma), static_cast<double>(gamma), 1e-6 * scale_gamma)
            << c.name << ": gamma, dividend " << c.dividend;
    }
}

TEST(BookMethods, MonteCarloAndTheQuadraticAgreeWhereTheyShould)
{
    // Monte Carlo's interval holds the exact quantile on the written
    // straddle; with the horizon short, delta-gamma nears exact.
    const Book straddle = book_of(book_cases()[0]);
    const std::vector<double> sample = book_monte_carlo_sample(straddle, 400000, 7);
    const TailFigures mc = monte_carlo_figures(sample, 0.01);
    const TailFigures exact = book_exact_figures(straddle, 0.01);
    ASSERT_TRUE(mc.quantile_low && mc.quantile_high);
    EXPECT_LE(*mc.quantile_low, exact.quantile);
    EXPECT_GE(*mc.quantile_high, exact.quantile);
    EXPECT_NEAR(mc.tce, exact.tce, 4 * *mc.error);

    Book short_horizon = book_of(book_cases()[1]);
    short_horizon.market.T = 1e-6;
    const TailFigures dg = book_delta_gamma_figures(short_horizon, 0.01);
    const TailFigures full = book_exact_figures(short_horizon, 0.01);
    EXPECT_NEAR(dg.quantile, full.quantile, 0.02 * std::fabs(full.quantile));
}

TEST(BookExact, AgreesWithQuadratureOnRandomBooks)
{
    // Random books of 1 to 6 legs (puts, calls and stock, written and
    // bought, some at expiry), horizons a day to two years, tail
    // probabilities 1e-4 to 0.1. The tail set: every change of sign of
    // V - q on a grid of 4,000 draws has an end of {V < q} between its two
    // points (no root missed). Over that set the closed forms: exact within
    // 1e-12 max(1, |TCE|) plus the quadrature's stated error of quadrature,
    // the quantiles to 1e-12, the shares adding up to the TCE. (Over 1,500
    // such books by hand, the worst difference of the TCEs was 1.4e-13.)
    std::mt19937_64 generator(20261221);
    std::uniform_real_distribution<double> u(0, 1);
    for (int n = 0; n < 40; ++n) {
        Book book;
        book.market = {"S",
                       100,
                       -0.05 + 0.25 * u(generator),
                       0.05 + 0.6 * u(generator),
                       0.05 * u(generator),
                       -0.02 + 0.1 * u(generator),
                       0};
        book.market.T = std::exp(std::log(1.0 / 252) + u(generator) * std::log(2 * 252.0));
        const int legs = 1 + static_cast<int>(u(generator) * 6);
        for (int i = 0; i < legs; ++i) {
            const double r = u(generator);
            Leg leg;
            leg.type = r < 0.4 ? LegType::put : (r < 0.8 ? LegType::call : LegType::stock);
            leg.K = 100 * std::exp(0.4 * (u(generator) - 0.5));
            leg.U = u(generator) < 0.2 ? book.market.T : book.market.T + 2 * u(generator);
            leg.quantity = std::round((u(generator) - 0.5) * 6);
            leg.quantity = leg.quantity == 0 ? 1 : leg.quantity;
            book.legs.push_back(leg);
        }
        const double p = std::pow(10.0, -1 - 3 * u(generator));
        const TailFigures exact = book_exact_figures(book, p);
        const TailFigures quadrature = book_quadrature_figures(book, p);
        ASSERT_TRUE(quadrature.error);
        const std::string inputs = "book " + std::to_string(n) + " of " + std::to_string(legs)
                                   + " legs, T " + std::to_string(book.market.T) + ", p "
                                   + std::to_string(p);
        EXPECT_NEAR(exact.quantile, quadrature.quantile, tolerance(quadrature.quantile)) << inputs;
        EXPECT_NEAR(exact.tce, quadrature.tce, tolerance(quadrature.tce) + *quadrature.error)
            << inputs;
        double sum = 0;
        for (const double share : exact.contributions) {
            sum += share;
        }
        EXPECT_NEAR(sum, exact.tce, tolerance(exact.tce)) << inputs;

        const BookTerms terms = book_terms(book);
        const std::vector<Interval> set =
            level_set(terms, book_pieces(terms), exact.quantile, true);
        const double lo = -12;
        const double hi = 12 + static_cast<double>(terms.b);
        const int points = 4000;
        bool below = book_value_change(terms, lo) < exact.quantile;
        for (int i = 1; i <= points; ++i) {
            const double a = lo + (hi - lo) * (i - 1) / points;
            const double c = lo + (hi - lo) * i / points;
            const bool now = book_value_change(terms, c) < exact.quantile;
            if (now != below) {
                const bool found = std::any_of(set.begin(), set.end(), [&](const Interval &t) {
                    return (t.lo >= a && t.lo <= c) || (t.hi >= a && t.hi <= c);
                });
                EXPECT_TRUE(found) << inputs << ": V - q changes sign between " << a << " and " << c
                                   << " with no end of the tail set there";
            }
            below = now;
        }
    }
}

TEST(Quadrature, StopsHalvingAtTheRoundingOfVsTerms)
{
    // Books of the fuzz corpus whose tail integral is a millionth of V's
    // terms or less, where |K - G| on a cell is the rounding of those terms:
    // halving the cells does not lower it (halved to the rule's full depth
    // they are 14,000 to 25,000 cells a level). The rule's cells (a
    // count, not a time) at most `most`; the TCE against exact's closed form
    // within the quadrature's stated error plus exact's stated accuracy.
    //  book | p | most cells | oracle: exact, tol: quadrature's error + stated()
    Book put; // a written put of vol 8.14 over 11 days
    put.market = {"S", 100, 0.06, 8.14, 0, 0.03, 11.0 / 252};
    put.legs = {{LegType::put, 109, 2, -1}};
    Book spread_and_puts; // 1e6 bought puts of strike 1e-3 over 30 years beside a call spread
    spread_and_puts.market = {"X", 11, -0.11, 0.8, 0, 8, 0.5};
    spread_and_puts.legs = {
        {LegType::call, 33, 0.5, 3}, {LegType::call, 25, 0.5, -3}, {LegType::put, 1e-3, 30, 1e6}};
    const struct {
        const char *name;
        const Book &book;
        double p;
        std::size_t most;
    } cases[] = {
        {"written put, vol 8.14", put, 0.01, 64},
        {"written put, vol 8.14", put, 0.25, 64},
        {"call spread and 1e6 puts", spread_and_puts, 0.01, 64},
    };
    for (const auto &c : cases) {
        std::size_t book_cells = 0;
        const TailFigures got = book_quadrature_figures(c.book, c.p, book_cells);
        std::size_t option_cells = 0;
        const std::optional<Position> one = single_option(c.book);
        const TailFigures option = one ? quadrature_figures(*one, c.p, option_cells) : got;
        const TailFigures exact = book_exact_figures(c.book, c.p);
        const std::string inputs = std::string(c.name) + ", p " + std::to_string(c.p);
        EXPECT_LE(book_cells, c.most) << inputs << " (the book's rule)";
        EXPECT_LE(option_cells, c.most) << inputs << " (the one option's rule)";
        ASSERT_TRUE(got.error && option.error) << inputs;
        EXPECT_NEAR(got.tce, exact.tce, *got.error + stated(exact.tce)) << inputs;
        EXPECT_NEAR(option.tce, exact.tce, *option.error + stated(exact.tce)) << inputs;
    }
}
