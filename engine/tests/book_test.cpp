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
#include "tail_shares.hpp"

#include <boost/math/constants/constants.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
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

TEST(BookQuadrature, EachLegsShareHoldsWithinItsStatedErrorOfTheReference)
{
    //  book (book_cases.hpp) | p | reference: 50 digits, dense scan + tanh-sinh |
    //  tol: the share's stated bound, and the quantile's rounding as for the TCE
    double worst = 0;
    for (const BookReference &r : references) {
        const BookCase &c = book_cases()[r.book];
        const TailFigures got = book_quadrature_figures(book_of(c), r.p);
        const std::string inputs = std::string(c.name) + ", p " + std::to_string(r.p);
        ASSERT_EQ(got.contributions.size(), c.legs.size()) << inputs;
        ASSERT_EQ(got.contribution_bounds.size(), c.legs.size()) << inputs;
        double sum = 0;
        double bounds = *got.error;
        for (std::size_t i = 0; i < c.legs.size(); ++i) {
            const double share = in_double(r.contributions[i]);
            const double bound = got.contribution_bounds[i];
            EXPECT_NEAR(got.contributions[i], share, bound + tolerance(share) / 100)
                << inputs << ": leg " << i << "'s share expected " << share << ", stated error "
                << bound;
            worst = std::max(worst, std::fabs(got.contributions[i] - share)
                                        / (bound + tolerance(share) / 100));
            sum += got.contributions[i];
            bounds += bound;
        }
        EXPECT_NEAR(sum, got.tce, bounds + tolerance(got.tce) / 100)
            << inputs << ": the shares add up to the TCE within their bounds";
    }
    std::printf("book quadrature: worst error of a share %.2f of its tolerance\n", worst);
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
    // The option as a book of two legs of half its quantity each, which V's
    // monotone closed form takes, against the one option's closed form (within
    // 6.2e-14 of the 50-digit references on the sweep).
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
        Book halves = risk::book_of(position);
        halves.legs.front().quantity /= 2;
        halves.legs.push_back(halves.legs.front());
        const TailFigures book = book_exact_figures(halves, row.p);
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
        // Each leg's share by quadrature within its stated bound of exact's.
        ASSERT_EQ(quadrature.contributions.size(), exact.contributions.size()) << inputs;
        for (std::size_t i = 0; i < exact.contributions.size(); ++i) {
            EXPECT_NEAR(quadrature.contributions[i], exact.contributions[i],
                        tolerance(exact.contributions[i]) + quadrature.contribution_bounds[i])
                << inputs << ": leg " << i;
        }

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

namespace {

// -(1/p) int (a x + b x^2) phi over the tail set of A x + B x^2 at p, found
// on its own: the roots of B x^2 + A x - v = 0 by the stable formula, v by
// bisection on the roots' normal mass in long double (erfc), and
// Gauss-Kronrod of the integrand on [lo, hi] (B > 0) or outside it to +-40
// (B < 0): beside the closed form of the partial moments and the engine's
// search over the nearer root.
double quadratic_share_by_quadrature(long double A, long double B, long double a, long double b,
                                     double p)
{
    using boost::math::quadrature::gauss_kronrod;
    const auto roots = [&](long double v) {
        const long double root = std::sqrt(std::max(A * A + 4 * B * v, 0.0L));
        const long double t = -(A + std::copysign(root, A)) / 2;
        return std::pair<long double, long double>{std::min(t / B, -v / t),
                                                   std::max(t / B, -v / t)};
    };
    const auto Phi = [](long double x) { return std::erfc(-x / std::sqrt(2.0L)) / 2; };
    const auto mass = [&](long double v) {
        const auto [lo, hi] = roots(v);
        return B > 0 ? Phi(hi) - Phi(lo) : Phi(lo) + Phi(-hi);
    };
    // The mass P(A x + B x^2 < v) rises with v from 0 to 1 between -M and M,
    // M the largest |A x + B x^2| on [-40, 40], and between the vertex's
    // value and M (B > 0) or -M and the vertex's (B < 0), where the roots
    // are real: a bracket that holds where the vertex lies far out, B tiny
    // beside A.
    const long double M = std::fabs(A) * 40 + std::fabs(B) * 1600;
    const long double vertex = -A * A / (4 * B);
    long double below = B > 0 ? std::max(-M, vertex) : -M;
    long double above = B > 0 ? M : std::min(M, vertex);
    for (int i = 0; i < 200; ++i) {
        const long double middle = below + (above - below) / 2;
        (mass(middle) < p ? below : above) = middle;
    }
    const auto [lo, hi] = roots(below + (above - below) / 2);
    const auto f = [&](long double x) {
        return (a * x + b * x * x) * std::exp(-x * x / 2)
               / std::sqrt(2 * boost::math::constants::pi<long double>());
    };
    const auto integrate = [&](long double from, long double to) {
        return from < to ? gauss_kronrod<long double, 61>::integrate(f, from, to, 10, 1e-15L) : 0;
    };
    // Within +-40, where the density is: a far root (B tiny) would leave the
    // rule too wide an interval to find the density's bump in.
    const long double integral =
        B > 0 ? integrate(std::max(lo, -40.0L), std::min(hi, 40.0L))
              : integrate(-40, std::min(lo, 40.0L)) + integrate(std::max(hi, -40.0L), 40);
    return static_cast<double>(-integral / p);
}

} // namespace

TEST(BookDeltaShares, AreTheLegsTermsMeanLossOverTheApproximationsTail)
{
    // Every book of book_cases at its levels: delta_gamma's shares against
    // each leg's term Delta_i dS + Gamma_i dS^2 / 2 integrated over the
    // quadratic's tail by Gauss-Kronrod (quadratic_share_by_quadrature), to
    // 1e-12 max(1, TCE); both
    // methods' shares adding up to their TCE to 1e-13 max(1, TCE).
    for (const BookCase &c : book_cases()) {
        const Book book = book_of(c);
        const long double move = static_cast<long double>(c.spot) * c.vol * std::sqrt(c.horizon);
        for (const double p : c.p) {
            const std::string inputs = std::string(c.name) + ", p " + std::to_string(p);
            const TailFigures normal = book_delta_normal_figures(book, p);
            const TailFigures gamma = book_delta_gamma_figures(book, p);
            ASSERT_EQ(normal.contributions.size(), c.legs.size()) << inputs;
            ASSERT_EQ(gamma.contributions.size(), c.legs.size()) << inputs;
            const BookGreeks whole = book_greeks(book);
            const long double A = whole.delta * move;
            const long double B = whole.gamma * move * move / 2;
            double normal_sum = 0;
            double gamma_sum = 0;
            for (std::size_t i = 0; i < c.legs.size(); ++i) {
                Book alone = book;
                alone.legs.assign(1, book.legs[i]);
                const BookGreeks leg = book_greeks(alone);
                if (B != 0) {
                    const double want = quadratic_share_by_quadrature(
                        A, B, leg.delta * move, leg.gamma * move * move / 2, p);
                    EXPECT_NEAR(gamma.contributions[i], want,
                                1e-12 * std::max(1.0, std::fabs(gamma.tce)))
                        << inputs << ": leg " << i << "'s delta_gamma share";
                }
                // delta_normal's loss is linear in the one draw: each leg
                // carries its delta's part of the TCE.
                if (whole.delta != 0) {
                    const double want = static_cast<double>(leg.delta / whole.delta) * normal.tce;
                    EXPECT_NEAR(normal.contributions[i], want,
                                1e-13 * std::max(1.0, std::fabs(normal.tce)))
                        << inputs << ": leg " << i << "'s delta_normal share";
                }
                normal_sum += normal.contributions[i];
                gamma_sum += gamma.contributions[i];
            }
            EXPECT_NEAR(normal_sum, normal.tce, 1e-13 * std::max(1.0, normal.tce)) << inputs;
            EXPECT_NEAR(gamma_sum, gamma.tce, 1e-13 * std::max(1.0, gamma.tce)) << inputs;
        }
    }
}

TEST(BookDeltaShares, TakeTheLimitsOfTheApproximateLaw)
{
    // The limits, each against what the mathematics gives alone:
    //   book                        | method       | expected share
    //   one leg (a put, dividends)  | both         | the method's TCE
    //   stock alone, quantities q_i | both         | q_i S sigma sqrt(T) phi(z_p) / p
    //                                                (gamma 0: a linear loss)
    //   a call bought and written   | delta_gamma  | -+ the call's Gamma dS^2 / 2
    //                                                (V = 0: the tail is all the law)
    const Market market{"S", 100, 0.07, 0.25, 0.02, 0.05, 0.25};
    const double p = 0.01;
    const double move = 100 * 0.25 * std::sqrt(0.25);
    const double z = -2.3263478740408408; // Phi^{-1}(0.01)
    const double mean_of_tail =
        std::exp(-z * z / 2) / std::sqrt(2 * boost::math::constants::pi<double>()) / p;
    Book put;
    put.market = market;
    put.legs = {{LegType::put, 95, 1, -3}};
    for (const TailFigures &figures :
         {book_delta_normal_figures(put, p), book_delta_gamma_figures(put, p)}) {
        ASSERT_EQ(figures.contributions.size(), 1u);
        EXPECT_NEAR(figures.contributions[0], figures.tce, 1e-15 * figures.tce);
    }
    Book stock;
    stock.market = market;
    stock.legs = {
        {LegType::stock, 0, 0, 2}, {LegType::stock, 0, 0, -0.5}, {LegType::stock, 0, 0, 1}};
    for (const TailFigures &figures :
         {book_delta_normal_figures(stock, p), book_delta_gamma_figures(stock, p)}) {
        ASSERT_EQ(figures.contributions.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const double want = stock.legs[i].quantity * move * mean_of_tail;
            EXPECT_NEAR(figures.contributions[i], want, 1e-14 * std::fabs(want) * 10)
                << "stock leg " << i << ": expected " << want;
        }
    }
    Book flat;
    flat.market = market;
    flat.legs = {{LegType::call, 105, 1, 2}, {LegType::call, 105, 1, -2}};
    const TailFigures figures = book_delta_gamma_figures(flat, p);
    Book one = flat;
    one.legs.resize(1);
    const double half_gamma = static_cast<double>(book_greeks(one).gamma) * move * move / 2;
    ASSERT_EQ(figures.contributions.size(), 2u);
    EXPECT_NEAR(figures.contributions[0], -half_gamma, 1e-15 * half_gamma);
    EXPECT_NEAR(figures.contributions[1], half_gamma, 1e-15 * half_gamma);
}

TEST(BookMonteCarloShares, OneSampleServesEveryLevelToTheBit)
{
    // evaluate draws monte_carlo's sample once for three levels: its figures
    // and each level's shares the same bits as the sample and the shares
    // drawn alone at that level.
    Request request;
    request.book = book_of(book_cases()[0]);
    request.methods = {Method::monte_carlo};
    request.levels = {0.99, 0.95, 0.9};
    request.paths = 20001;
    request.seed = 5;
    request.simulated_shares = true;
    const std::vector<Result> results = evaluate(request);
    ASSERT_EQ(results.size(), 3u);
    const std::vector<double> sample =
        book_monte_carlo_sample(request.book, request.paths, request.seed);
    for (const Result &result : results) {
        const double p = tail_probability(result.level);
        const TailFigures alone = monte_carlo_figures(sample, p);
        EXPECT_EQ(result.figures.tce, alone.tce) << "level " << result.level;
        EXPECT_EQ(result.figures.quantile, alone.quantile) << "level " << result.level;
        ASSERT_TRUE(result.shares) << "level " << result.level;
        const LegShares own = book_monte_carlo_shares(request.book, request.paths, request.seed, p);
        EXPECT_EQ(result.shares->share, own.share) << "level " << result.level;
        EXPECT_EQ(result.shares->standard_error, own.standard_error) << "level " << result.level;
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
