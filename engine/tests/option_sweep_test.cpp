// Every method against a 50-digit reference on a sweep of 476 positions: 300
// drawn at random over spot 1 to 1e4, strike 0.2 to 5 times spot, expiry a
// day to 30 years, vol 1 % to 200 %, rates and drift -5 % to 20 %, horizons
// a day to the expiry, tail probabilities 1e-4 to 1/2, the four types and
// sides; and 19 corners (T = U, T = 1e-6, vol 1e-4 and 5, strike 1e-6 and
// 1e6 times spot, zero rates, level 0.999999); then 150 with dividend yields
// up to 20 % at vol 0.5 to 3, levels 0.9 to 0.9999, horizons up to the
// expiry, and 7 corners of those (a bought put deep in the money at vol 1.1
// to 3, T = U). Each row runs through the engine's entry, method_figures: a
// row without dividend by the one-option methods, one with by the book's.
// The reference, in
// sweep_reference.inc, is made by make_reference.cpp --sweep: V integrated
// directly against the normal density, independent of the closed form, and
// the delta-gamma quadratic's figures by its definition.
#include "evaluate.hpp"
#include "option_model.hpp"
#include "tail_methods.hpp"
#include "test_position.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace risk;

namespace {

struct SweepCase {
    const char *type, *side;
    double spot, strike, expiry, drift, vol, rate, horizon, level, dividend;
    long double quantile, tce;       // full revaluation
    long double dg_quantile, dg_tce; // the delta-gamma quadratic
};

const SweepCase sweep[] = {
#include "sweep_reference.inc"
};

std::string describe(const SweepCase &c)
{
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s %s spot %.17g strike %.17g expiry %.17g drift %.17g vol %.17g rate %.17g "
                  "horizon %.17g level %.17g dividend %.17g",
                  c.side, c.type, c.spot, c.strike, c.expiry, c.drift, c.vol, c.rate, c.horizon,
                  c.level, c.dividend);
    return text;
}

// Checks one figure of every row: |got - expected| <= allowed(row, expected,
// figures), and reports the worst error relative to max(1, |expected|).
struct Figure {
    const char *name;
    std::function<double(const TailFigures &)> got;
    std::function<long double(const SweepCase &)> expected;
    std::function<double(const TailFigures &, double)> allowed; // from the figures, the scale
};

// The row's figures by `method` through the engine's entry.
TailFigures run(Method method, const SweepCase &c)
{
    Request request;
    request.book = book_of(position_of(c));
    request.book.market.d = c.dividend;
    std::vector<double> sample;
    return method_figures(request, request.book, method, tail_probability(c.level), sample);
}

void check_sweep(Method method, const std::vector<Figure> &figures)
{
    // The worst of the rows without dividend (index 0) and with (1).
    std::vector<double> worst(2 * figures.size(), 0);
    std::vector<std::size_t> worst_row(2 * figures.size(), 0);
    for (std::size_t i = 0; i < std::size(sweep); ++i) {
        const SweepCase &c = sweep[i];
        const TailFigures got = run(method, c);
        for (std::size_t f = 0; f < figures.size(); ++f) {
            const double expected = static_cast<double>(figures[f].expected(c));
            const double scale = std::max(1.0, std::fabs(expected));
            const double value = figures[f].got(got);
            const double error = std::fabs(value - expected);
            const double allowed = figures[f].allowed(got, scale);
            if (!(error <= allowed)) {
                ADD_FAILURE() << method_name(method) << " " << figures[f].name << ", row " << i
                              << ": " << describe(c) << "\n  expected " << expected << ", got "
                              << value << ", error " << error << ", allowed " << allowed << " "
                              << got.note;
            }
            const std::size_t w = 2 * f + (c.dividend != 0 ? 1 : 0);
            if (!(error / scale <= worst[w])) {
                worst[w] = error / scale;
                worst_row[w] = i;
            }
        }
    }
    for (std::size_t w = 0; w < worst.size(); ++w) {
        std::printf("%s %s, %s dividends: worst error %.2e of max(1, |value|), row %zu: %s\n",
                    method_name(method), figures[w / 2].name, w % 2 ? "with" : "without", worst[w],
                    worst_row[w], describe(sweep[worst_row[w]]).c_str());
    }
}

const auto quantile = [](const TailFigures &f) { return f.quantile; };
const auto tce = [](const TailFigures &f) { return f.tce; };
const auto full_quantile = [](const SweepCase &c) { return c.quantile; };
const auto full_tce = [](const SweepCase &c) { return c.tce; };
const auto relative = [](double tolerance) {
    return [tolerance](const TailFigures &, double scale) { return tolerance * scale; };
};

} // namespace

TEST(Sweep, ExactIsWithinOneInTenToTheTwelve)
{
    //   figure      got        expected        tolerance 1e-12 max(1, |expected|)
    check_sweep(Method::exact, {{"quantile", quantile, full_quantile, relative(1e-12)},
                                {"tce", tce, full_tce, relative(1e-12)}});
}

TEST(Sweep, QuadratureIsWithinItsStatedError)
{
    // The stated error is a bound: the integration's estimate and the
    // rounding of the integrand, the tail point and the sum.
    check_sweep(Method::quadrature, {{"quantile", quantile, full_quantile, relative(1e-12)},
                                     {"tce", tce, full_tce, [](const TailFigures &f, double) {
                                          return f.error ? *f.error : -1.0;
                                      }}});
    // And the stated error is that of a reference: within 1e-13 max(1,
    // |TCE|), and the rounding of terms of the size of the stock or the
    // strike over p, 1e-20 of them (a few long double ulp; the put at a
    // strike of 1e10, 1.4e-11). The kink of the payoff at T = U, where the
    // rule converges slowly unless split there, would raise it to 1e-8.
    // Where the C library's long double functions are held to less than
    // long double's precision, the bound counts their error, and this check
    // allows for it in proportion.
    const double loose = static_cast<double>(evaluation_epsilon<long double>()
                                             / std::numeric_limits<long double>::epsilon());
    double worst = 0;
    for (std::size_t i = 0; i < std::size(sweep); ++i) {
        const SweepCase &c = sweep[i];
        const TailFigures got = run(Method::quadrature, c);
        const double scale = std::max(1.0, std::fabs(static_cast<double>(c.tce)));
        const double p = tail_probability(c.level);
        ASSERT_TRUE(got.error) << describe(c);
        EXPECT_LE(*got.error, loose * (1e-13 * scale + 1e-20 * std::max(c.spot, c.strike) / p))
            << "row " << i << ": " << describe(c);
        worst = std::max(worst, *got.error / scale);
    }
    std::printf("quadrature: largest stated error %.2e of max(1, |TCE|)\n", worst);
}

TEST(Sweep, DeltaGammaIsWithinOneInTenToTheNineOfItsDefinition)
{
    check_sweep(
        Method::delta_gamma,
        {{"quantile", quantile, [](const SweepCase &c) { return c.dg_quantile; }, relative(1e-9)},
         {"tce", tce, [](const SweepCase &c) { return c.dg_tce; }, relative(1e-9)}});
}

TEST(Sweep, EveryMethodGivesItsFiguresOrSaysWhyAndTheOthersCarryOn)
{
    // Every method on each row (the report's rule and Monte Carlo at small
    // settings): in each result either both figures or a note, never a NaN
    // or a crash.
    for (std::size_t i = 0; i < std::size(sweep); ++i) {
        const SweepCase &c = sweep[i];
        Request request;
        request.book = book_of(position_of(c));
        request.book.market.d = c.dividend;
        request.levels = {c.level};
        request.methods.assign(std::begin(all_methods), std::end(all_methods));
        request.panels = 2000;
        request.far = 40;
        request.paths = 2000;
        const std::vector<Result> results = evaluate(request);
        ASSERT_EQ(results.size(), std::size(all_methods));
        for (const Result &result : results) {
            const bool both =
                std::isfinite(result.figures.quantile) && std::isfinite(result.figures.tce);
            EXPECT_TRUE(both || !result.figures.note.empty())
                << "row " << i << ": " << describe(c) << "\n"
                << method_name(result.method) << ": " << result.figures.quantile << " "
                << result.figures.tce;
        }
    }
}
