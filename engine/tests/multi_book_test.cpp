// Books on several underlyings: the correlation's checks and factor, the
// same figures to the bit however many threads or processes share a
// simulation, and the delta-gamma quadratic's inversion against the
// quadratic integrated directly and simulated.
#include "book_methods.hpp"
#include "evaluate.hpp"
#include "multi_book.hpp"
#include "tail_shares.hpp"
#include "test_books.hpp"

#include <boost/math/constants/constants.hpp>
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace risk;

namespace {

using Matrix = std::vector<std::vector<double>>;

double ulps(std::size_t n)
{
    return 4 * static_cast<double>(n) * std::numeric_limits<double>::epsilon();
}

TEST(Correlation, RefusesWhatIsNoCorrelationMatrixNamingTheFault)
{
    //   matrix                                  size  the message
    const struct {
        Matrix C;
        std::size_t size;
        const char *message;
    } cases[] = {
        {{{1, 0.5}, {0.5, 1}}, 3, "correlation: must be 3 rows of 3, one per underlying, not 2"},
        {{{1, 0.5}, {0.5}}, 2, "correlation[1]: must hold 2 numbers, not 1"},
        {{{1, 0.5}, {0.5, 0.9}}, 2, "correlation[1][1] 0.9: must be 1"},
        {{{1, 1.5}, {1.5, 1}}, 2, "correlation[0][1] 1.5: must be a number from -1 to 1"},
        {{{1, 0.5}, {0.4, 1}}, 2, "correlation[0][1] 0.5: must equal correlation[1][0] (0.4)"},
        {{{1, NAN}, {NAN, 1}}, 2, "correlation[0][1] nan: must be a number from -1 to 1"},
        // Each pair possible, the three together not: eigenvalue 1 - 1.8.
        {{{1, 0.9, 0.9}, {0.9, 1, -0.9}, {0.9, -0.9, 1}},
         3,
         "correlation: has the eigenvalue -0.8 < 0: not positive semi-definite"},
    };
    // The eigenvalues' check and the pivoted Cholesky factor's alike.
    using Factor = Matrix (*)(const Matrix &, std::size_t);
    for (const Factor factor : {Factor(correlation_factor), Factor(correlation_cholesky)}) {
        for (const auto &c : cases) {
            try {
                factor(c.C, c.size);
                ADD_FAILURE() << "accepted; expected: " << c.message;
            } catch (const CorrelationError &error) {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
    }
}

TEST(Correlation, FactorsADefiniteAndASemiDefiniteMatrix)
{
    // L L^T = C, and the eigenvalues 1 - rho and 1 + rho for two and (0, 0,
    // 3) for three perfectly correlated draws, to a few ulp of the largest
    // (4 n ulp).
    const Matrix cases[] = {{{1, 0.3}, {0.3, 1}},
                            {{1, -0.95, 0.2}, {-0.95, 1, 0.1}, {0.2, 0.1, 1}},
                            {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}};
    for (const Matrix &C : cases) {
        const Matrix L = correlation_factor(C, C.size());
        for (std::size_t i = 0; i < C.size(); ++i) {
            for (std::size_t j = 0; j < C.size(); ++j) {
                double sum = 0;
                for (std::size_t k = 0; k < C.size(); ++k) {
                    sum += L[i][k] * L[j][k];
                }
                EXPECT_NEAR(sum, C[i][j], ulps(C.size())) << "entry " << i << ", " << j;
            }
        }
    }
    // The pivoted Cholesky factor: as many columns as C's rank, 2, 3 and 1,
    // and F F^T = C to n ulp.
    const std::size_t ranks[] = {2, 3, 1};
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const Matrix &C = cases[c];
        const Matrix F = correlation_cholesky(C, C.size());
        ASSERT_EQ(F.size(), C.size());
        EXPECT_EQ(F[0].size(), ranks[c]) << "case " << c;
        for (std::size_t i = 0; i < C.size(); ++i) {
            for (std::size_t j = 0; j < C.size(); ++j) {
                double sum = 0;
                for (std::size_t k = 0; k < F[i].size(); ++k) {
                    sum += F[i][k] * F[j][k];
                }
                EXPECT_NEAR(sum, C[i][j], ulps(C.size())) << "case " << c << ", " << i << ", " << j;
            }
        }
    }
    const Eigen two = symmetric_eigen(cases[0]);
    EXPECT_NEAR(two.values[0], 0.7, 1.3 * ulps(2));
    EXPECT_NEAR(two.values[1], 1.3, 1.3 * ulps(2));
    const Eigen ones = symmetric_eigen(cases[2]);
    EXPECT_NEAR(ones.values[0], 0, 3 * ulps(3));
    EXPECT_NEAR(ones.values[2], 3, 3 * ulps(3));
}

// A written straddle with a stock hedge on one underlying, and a bought
// call spread on a second, correlated 0.6.
MultiBook two_underlyings()
{
    MultiBook book;
    Book first;
    first.market = {"A", 100, 0.07, 0.25, 0.01, 0.05, 0.25};
    first.legs = {
        {LegType::put, 100, 1, -1}, {LegType::call, 100, 1, -1}, {LegType::stock, 0, 0, 0.3}};
    Book second;
    second.market = {"B", 50, 0.04, 0.4, 0, 0.05, 0.25};
    second.legs = {{LegType::call, 50, 0.5, 2}, {LegType::call, 60, 0.5, -2}};
    book.books = {first, second};
    book.correlation = {{1, 0.6}, {0.6, 1}};
    return book;
}

TEST(MultiBookMonteCarlo, TheSameBitsOnOneThreadAndOnMany)
{
    const MultiBook book = two_underlyings();
    // 50,000 scenarios: blocks of 4,096, so that the last is partial and
    // threads finish their blocks in any order.
    const std::vector<double> one = multi_book_worst(book, 50000, 7, 1, 600);
    for (const unsigned threads : {2u, 3u, 15u}) {
        EXPECT_EQ(multi_book_worst(book, 50000, 7, threads, 600), one) << threads << " threads";
    }
    const TailFigures a = multi_book_monte_carlo(book, 50000, 7, 1, 0.01);
    const TailFigures b = multi_book_monte_carlo(book, 50000, 7, 15, 0.01);
    EXPECT_EQ(a.quantile, b.quantile);
    EXPECT_EQ(a.tce, b.tce);
    EXPECT_EQ(*a.error, *b.error);
    // Split over processes by scenario, at ends inside blocks, and merged.
    const std::vector<std::vector<double>> parts = {
        multi_book_worst(book, 0, 12345, 7, 2, 600),
        multi_book_worst(book, 12345, 40000, 7, 1, 600),
        multi_book_worst(book, 40000, 50000, 7, 3, 600)};
    EXPECT_EQ(merge_worst(parts, 600), one);
    // Another seed, another sample.
    EXPECT_NE(multi_book_worst(book, 50000, 8, 1, 600), one);
}

TEST(MultiBookMonteCarlo, KeepsTheWorstValuesOfTheWholeSample)
{
    // The worst values kept equal the head of the whole sample sorted.
    const MultiBook book = two_underlyings();
    const std::vector<double> all = multi_book_worst(book, 20000, 3, 4, 20000);
    ASSERT_EQ(all.size(), 20000u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    const std::vector<double> head = multi_book_worst(book, 20000, 3, 4, 250);
    EXPECT_EQ(head, std::vector<double>(all.begin(), all.begin() + 250));
}

// A written put spread expiring at the horizon on each of A and B: where
// both end below 90 each pays its width, so that many scenarios share one
// value and the order among them is by index alone.
MultiBook spread_at_horizon()
{
    MultiBook book;
    Book a;
    a.market = {"A", 100, 0.07, 0.3, 0, 0.05, 0.25};
    a.legs = {{LegType::put, 100, 0.25, -1}, {LegType::put, 90, 0.25, 1}};
    Book b;
    b.market = {"B", 50, 0.04, 0.4, 0, 0.05, 0.25};
    b.legs = {{LegType::put, 50, 0.25, -1}, {LegType::put, 45, 0.25, 1}};
    book.books = {a, b};
    book.correlation = {{1, 0.2}, {0.2, 1}};
    return book;
}

TEST(MultiBookMonteCarlo, KeepsTheHeadOfTheWholeSampleByValueThenIndex)
{
    // The kept (value, index) pairs against the whole sample's, every one
    // valued and sorted: the same list on any thread count, and merged from
    // parts split inside blocks, however often the shared list was cut back.
    // Columns: the book; the scenarios; the kept; whether the head holds
    // ties, which the index orders.
    struct Case {
        MultiBook book;
        std::int64_t N;
        std::size_t kept;
        bool ties;
    };
    const Case cases[] = {
        {two_underlyings(), 100000, 1, false},     {two_underlyings(), 100000, 37, false},
        {two_underlyings(), 100000, 3000, false},  {two_underlyings(), 100000, 9000, false},
        {spread_at_horizon(), 60000, 10, true},    {spread_at_horizon(), 60000, 1500, true},
        {spread_at_horizon(), 60000, 20000, true},
    };
    for (const Case &c : cases) {
        const auto all =
            multi_book_worst_scenarios(c.book, 0, c.N, 5, 1, static_cast<std::size_t>(c.N));
        ASSERT_EQ(all.size(), static_cast<std::size_t>(c.N));
        const std::vector<std::pair<double, std::int64_t>> head(
            all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.kept));
        EXPECT_TRUE(std::is_sorted(head.begin(), head.end()));
        const bool ties = std::adjacent_find(head.begin(), head.end(),
                                             [](auto x, auto y) { return x.first == y.first; })
                          != head.end();
        EXPECT_EQ(ties, c.ties) << "N " << c.N << ", kept " << c.kept;
        for (const unsigned threads : {1u, 4u, 15u}) {
            EXPECT_EQ(multi_book_worst_scenarios(c.book, 0, c.N, 5, threads, c.kept), head)
                << "N " << c.N << ", kept " << c.kept << ", " << threads << " threads";
        }
        const std::int64_t cut = c.N / 3 + 1000;
        EXPECT_EQ(
            merge_worst_scenarios({multi_book_worst_scenarios(c.book, 0, cut, 5, 3, c.kept),
                                   multi_book_worst_scenarios(c.book, cut, c.N, 5, 2, c.kept)},
                                  c.kept),
            head)
            << "N " << c.N << ", kept " << c.kept << ", parts at " << cut;
    }
}

TEST(MultiBookMonteCarlo, AProgressCallbackThatThrowsStopsEveryThread)
{
    // 1,000 blocks on 4 threads; the callback throws at its third call, on
    // whichever thread makes it. The others finish the block they hold and
    // take no other, and none tells again; the exception reaches this thread.
    const MultiBook book = two_underlyings();
    struct Cancelled {};
    for (const unsigned threads : {1u, 4u}) {
        int calls = 0;
        const Progress progress = [&](std::int64_t, std::int64_t) {
            if (++calls == 3) {
                throw Cancelled{};
            }
        };
        EXPECT_THROW(
            multi_book_worst(book, 0, std::int64_t{4096} * 1000, 7, threads, 100, progress),
            Cancelled)
            << threads << " threads";
        EXPECT_EQ(calls, 3) << threads << " threads";
    }
}

TEST(MonteCarloShares, AProgressCallbackThatThrowsStopsTheDraw)
{
    // The legs' shares draw the sample again: a callback that throws at its
    // third call ends that draw too, on one thread and on several, and on
    // one underlying, where the draw is serial.
    struct Cancelled {};
    const MultiBook book = two_underlyings();
    const std::int64_t paths = std::int64_t{4096} * 1000;
    for (const unsigned threads : {1u, 4u}) {
        int calls = 0;
        const Progress progress = [&](std::int64_t, std::int64_t) {
            if (++calls == 3) {
                throw Cancelled{};
            }
        };
        EXPECT_THROW(multi_book_monte_carlo_shares(book, paths, 7, threads, 0.01, progress),
                     Cancelled)
            << threads << " threads";
        EXPECT_EQ(calls, 3) << threads << " threads";
    }
    int calls = 0;
    const Progress progress = [&](std::int64_t, std::int64_t) {
        if (++calls == 3) {
            throw Cancelled{};
        }
    };
    EXPECT_THROW(book_monte_carlo_shares(book.books[0], paths, 7, 0.01, progress), Cancelled);
    EXPECT_EQ(calls, 3);
}

TEST(MonteCarloShares, AnAtomAtTheQuantileTakesEveryTiedScenario)
{
    // A call bought and the same call written: V = 0 in every scenario, the
    // whole sample an atom at q = 0, so that each leg's share is minus its
    // mean change over all N scenarios (the rule for ties: (N p - m) / c of
    // the atom's sum), not over the k the tail keeps; the two add to the
    // TCE, 0. The reference: each leg revalued at every scenario's draw, in
    // order. To 1e-12 of the leg's mean change; the same bits on 1 and 3
    // threads.
    MultiBook book;
    Book one;
    one.market = {"A", 100, 0.07, 0.25, 0.01, 0.05, 0.25};
    one.legs = {{LegType::call, 105, 0.75, 2}, {LegType::call, 105, 0.75, -2}};
    book.books = {one};
    book.correlation = {{1}};
    const std::int64_t N = 4000;
    const BookTerms terms = book_terms(one);
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, 1);
    long double sum = 0;
    std::vector<double> z(1);
    for (std::int64_t i = 0; i < N; ++i) {
        monte_carlo_scenario_normals(7, i, z);
        sum += leg_value_change(terms, terms.legs[0], L[0][0] * z[0]);
    }
    const auto mean = static_cast<double>(sum / N);
    const LegShares shares = multi_book_monte_carlo_shares(book, N, 7, 1, 0.01);
    ASSERT_EQ(shares.share.size(), 2u);
    EXPECT_NEAR(shares.share[0], -mean, 1e-12 * std::fabs(mean))
        << "first leg: expected " << -mean << ", got " << shares.share[0];
    EXPECT_NEAR(shares.share[1], mean, 1e-12 * std::fabs(mean))
        << "second leg: expected " << mean << ", got " << shares.share[1];
    const LegShares three = multi_book_monte_carlo_shares(book, N, 7, 3, 0.01);
    EXPECT_EQ(three.share, shares.share);
    EXPECT_EQ(three.standard_error, shares.standard_error);
}

TEST(MonteCarloShares, FromTheEvaluationsKeptScenariosAloneAndOverProcesses)
{
    // The legs' shares that evaluate gives beside monte_carlo's figures, from
    // the scenarios it kept for every level, against the shares' own
    // simulation at each level: the same bits. And over three processes'
    // parts of the scenarios, each part's kept (V, i) sent as numbers: the
    // same figures and shares as one process.
    Request request;
    request.several = two_underlyings();
    request.book = request.several->books.front();
    request.methods = {Method::monte_carlo};
    request.levels = {0.99, 0.95};
    request.paths = 30001;
    request.seed = 11;
    request.threads = 2;
    request.simulated_shares = true;
    const std::vector<Result> alone = evaluate(request);
    ASSERT_EQ(alone.size(), 2u);
    for (const Result &result : alone) {
        ASSERT_TRUE(result.shares) << "level " << result.level;
        const LegShares own = multi_book_monte_carlo_shares(
            *request.several, request.paths, request.seed, 3, tail_probability(result.level));
        EXPECT_EQ(result.shares->share, own.share) << "level " << result.level;
        EXPECT_EQ(result.shares->standard_error, own.standard_error) << "level " << result.level;
    }
    // Each part's numbers as it sends them, then part 0 gathering all three.
    const int parts = 3;
    std::vector<std::vector<double>> sent(parts);
    for (int part = 1; part < parts; ++part) {
        Request one = request;
        one.part = part;
        one.parts = parts;
        one.gather = [&, part](const std::vector<double> &numbers) {
            sent[static_cast<std::size_t>(part)] = numbers;
            return numbers;
        };
        evaluate(one);
    }
    Request first = request;
    first.parts = parts;
    first.gather = [&](const std::vector<double> &numbers) {
        std::vector<double> all = numbers;
        for (int part = 1; part < parts; ++part) {
            const std::vector<double> &more = sent[static_cast<std::size_t>(part)];
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    };
    const std::vector<Result> split = evaluate(first);
    ASSERT_EQ(split.size(), alone.size());
    for (std::size_t j = 0; j < split.size(); ++j) {
        EXPECT_EQ(split[j].figures.quantile, alone[j].figures.quantile)
            << "level " << alone[j].level;
        EXPECT_EQ(split[j].figures.tce, alone[j].figures.tce) << "level " << alone[j].level;
        ASSERT_TRUE(split[j].shares) << "level " << alone[j].level;
        EXPECT_EQ(split[j].shares->share, alone[j].shares->share) << "level " << alone[j].level;
        EXPECT_EQ(split[j].shares->standard_error, alone[j].shares->standard_error)
            << "level " << alone[j].level;
    }
}

TEST(QuasiMonteCarloShares, TheSameBitsOnAnyThreadsAndFromTheEvaluation)
{
    // quasi_monte_carlo's shares on 1 and 3 threads, and those evaluate
    // gives beside its figures at two levels: the same bits; the points
    // revalued leg by leg are the tails' own, the shares adding up to the
    // figures' TCE.
    Request request;
    request.several = two_underlyings();
    request.book = request.several->books.front();
    request.methods = {Method::quasi_monte_carlo};
    request.levels = {0.99, 0.95};
    request.paths = 30001;
    request.seed = 11;
    request.threads = 2;
    request.simulated_shares = true;
    const std::vector<Result> results = evaluate(request);
    ASSERT_EQ(results.size(), 2u);
    for (const Result &result : results) {
        const double p = tail_probability(result.level);
        const std::optional<LegShares> one = multi_book_quasi_monte_carlo_shares(
            *request.several, request.paths, request.seed, 1, p);
        const std::optional<LegShares> three = multi_book_quasi_monte_carlo_shares(
            *request.several, request.paths, request.seed, 3, p);
        ASSERT_TRUE(one && three && result.shares) << "level " << result.level;
        EXPECT_EQ(one->share, three->share) << "level " << result.level;
        EXPECT_EQ(one->standard_error, three->standard_error) << "level " << result.level;
        EXPECT_EQ(result.shares->share, one->share) << "level " << result.level;
        EXPECT_EQ(result.shares->standard_error, one->standard_error) << "level " << result.level;
        double sum = 0;
        for (const double share : one->share) {
            sum += share;
        }
        EXPECT_NEAR(sum, result.figures.tce, 1e-12 * result.figures.tce)
            << "level " << result.level;
    }
}

// quasi_monte_carlo's figures' pass with the legs: the same tails as
// without, and for each replicate the worst scenarios by value and index of
// the scalar pass (quasi_monte_carlo_worst_scenarios, one point at a time),
// each with its point as the Sobol engine rebuilt at that index gives it
// (quasi_monte_carlo_point): all that the shares read. At 1 % on one
// thread, whose six blocks a replicate grow the list past its limit and
// cut it back with its points; at 20 % on 3, the blocks in any order.
TEST(QuasiMonteCarloShares, TheFiguresPassKeepsTheScalarPassesScenariosAndTheirPoints)
{
    const MultiBook book = two_underlyings();
    const std::int64_t paths = 400003;
    const std::uint64_t seed = 11;
    for (const auto &[p, threads] : {std::pair{0.01, 1u}, std::pair{0.2, 3u}}) {
        QuasiLegs legs;
        const std::vector<ReplicateTail> tails =
            quasi_monte_carlo_tails(book, paths, seed, threads, p, legs);
        EXPECT_EQ(tails_as_numbers(tails),
                  tails_as_numbers(quasi_monte_carlo_tails(book, paths, 0, replicates, seed, 2, p)))
            << "p " << p;
        ASSERT_EQ(legs.worst.size(), static_cast<std::size_t>(replicates));
        ASSERT_EQ(legs.dimension, 2u);
        std::vector<double> z(2);
        for (int r = 0; r < replicates; ++r) {
            const std::int64_t n = quasi_monte_carlo_replicate_start(paths, r + 1)
                                   - quasi_monte_carlo_replicate_start(paths, r);
            const auto kept = static_cast<std::size_t>(
                std::min(std::ceil(replicate_kept_weight(n, p)), static_cast<double>(n)));
            const auto &list = legs.worst[static_cast<std::size_t>(r)];
            EXPECT_EQ(list, quasi_monte_carlo_worst_scenarios(book, paths, r, seed, 1, kept))
                << "p " << p << ", replicate " << r;
            EXPECT_EQ(legs.counts[static_cast<std::size_t>(r)], n);
            const std::vector<double> &points = legs.points[static_cast<std::size_t>(r)];
            ASSERT_EQ(points.size(), 2 * list.size()) << "p " << p << ", replicate " << r;
            for (std::size_t j = 0; j < list.size(); ++j) {
                quasi_monte_carlo_point(seed, r, list[j].second, z);
                ASSERT_EQ(points[2 * j], z[0])
                    << "p " << p << ", replicate " << r << ", point " << list[j].second;
                ASSERT_EQ(points[2 * j + 1], z[1])
                    << "p " << p << ", replicate " << r << ", point " << list[j].second;
            }
        }
    }
}

TEST(ReplicatedSimulation, TheSameBitsOnOneThreadAndOnManyAndOverProcesses)
{
    const MultiBook book = two_underlyings();
    //   method               tails of replicates first to last - 1
    using Tails = std::vector<ReplicateTail> (*)(const MultiBook &, std::int64_t, int, int,
                                                 std::uint64_t, unsigned, double, const Progress &);
    const struct {
        const char *method;
        Tails tails;
    } methods[] = {{"quasi_monte_carlo", quasi_monte_carlo_tails},
                   {"importance_sampling", importance_sampling_tails}};
    // 300,000 scenarios: replicates of 18,750, five blocks each, the last
    // partial.
    const std::int64_t paths = 300000;
    for (const auto &m : methods) {
        const std::vector<ReplicateTail> one = m.tails(book, paths, 0, replicates, 7, 1, 0.01, {});
        const TailFigures a = replicated_figures(one, 0.01);
        for (const unsigned threads : {2u, 15u}) {
            const TailFigures b =
                replicated_figures(m.tails(book, paths, 0, replicates, 7, threads, 0.01, {}), 0.01);
            EXPECT_EQ(a.quantile, b.quantile) << m.method << ", " << threads << " threads";
            EXPECT_EQ(a.tce, b.tce) << m.method << ", " << threads << " threads";
            EXPECT_EQ(*a.error, *b.error) << m.method << ", " << threads << " threads";
            EXPECT_EQ(*a.quantile_low, *b.quantile_low) << m.method << ", " << threads;
        }
        // Three processes' replicates, sent as numbers and read back in order.
        std::vector<double> sent;
        for (const auto &[first, last] : {std::pair{0, 5}, std::pair{5, 11}, std::pair{11, 16}}) {
            const std::vector<double> part =
                tails_as_numbers(m.tails(book, paths, first, last, 7, 3, 0.01, {}));
            sent.insert(sent.end(), part.begin(), part.end());
        }
        const TailFigures c = replicated_figures(tails_from_numbers(sent), 0.01);
        EXPECT_EQ(a.quantile, c.quantile) << m.method << " over processes";
        EXPECT_EQ(a.tce, c.tce) << m.method << " over processes";
        EXPECT_EQ(*a.error, *c.error) << m.method << " over processes";
        // Another seed, other figures.
        EXPECT_NE(replicated_figures(m.tails(book, paths, 0, replicates, 8, 0, 0.01, {}), 0.01).tce,
                  a.tce)
            << m.method;
    }
}

// importance_sampling over 2^20 scenarios, replicates of 2^16: a pilot sets
// the band about the quantile and the scenarios below it are folded into
// sums. Each replicate keeps under a tenth of its scenarios (a pilot of 2^14
// here; the band narrows as N and the pilot grow); its own
// quantile and TCE are those of its whole sample, rebuilt here from the
// mixture's definition (multi_book.hpp) and revalued in long double, to
// 1e-9 (the double revaluation's 2^-40 and the sums' rounding); and the
// figures are the same bits on 1 and 3 threads and over processes.
TEST(ReplicatedSimulation, ImportanceSamplingFoldsAllButABandAndReadsTheWholeSample)
{
    const MultiBook book = two_underlyings();
    const std::int64_t paths = std::int64_t{1} << 20;
    const std::int64_t n = paths / replicates;
    const std::uint64_t seed = 5;
    for (const double p : {0.01, 0.05}) {
        const std::vector<ReplicateTail> tails =
            importance_sampling_tails(book, paths, 0, replicates, seed, 1, p);
        const TailFigures a = replicated_figures(tails, p);
        ASSERT_TRUE(a.error) << "p " << p << ": " << a.note;
        for (const ReplicateTail &tail : tails) {
            EXPECT_GT(tail.folded.weight, 0) << "p " << p;
            EXPECT_LT(tail.values.size() * 10, static_cast<std::size_t>(n)) << "p " << p;
        }
        const TailFigures b = replicated_figures(
            importance_sampling_tails(book, paths, 0, replicates, seed, 3, p), p);
        std::vector<double> sent;
        for (const auto &[first, last] : {std::pair{0, 7}, std::pair{7, 16}}) {
            const std::vector<double> part =
                tails_as_numbers(importance_sampling_tails(book, paths, first, last, seed, 2, p));
            sent.insert(sent.end(), part.begin(), part.end());
        }
        const TailFigures c = replicated_figures(tails_from_numbers(sent), p);
        for (const TailFigures &other : {b, c}) {
            EXPECT_EQ(a.quantile, other.quantile) << "p " << p;
            EXPECT_EQ(a.tce, other.tce) << "p " << p;
            EXPECT_EQ(*a.error, *other.error) << "p " << p;
            EXPECT_EQ(*a.quantile_low, *other.quantile_low) << "p " << p;
        }
        // Replicates 0 and 15 whole, by the definition.
        const std::vector<std::vector<double>> mu = importance_shifts(book, p);
        const std::vector<std::vector<double>> L = correlation_factor(book.correlation, 2);
        std::vector<BookTerms> terms;
        for (const Book &one : book.books) {
            terms.push_back(book_terms(one));
        }
        const std::size_t K = mu.size();
        ASSERT_GT(K, 0u);
        for (const int r : {0, 15}) {
            std::vector<std::pair<long double, long double>> sample;
            std::vector<double> z(2);
            for (std::int64_t i = n * r; i < n * (r + 1); ++i) {
                monte_carlo_scenario_normals(seed, i, z);
                const std::int64_t slot = i % 10;
                if (slot > 0) {
                    const std::vector<double> &m = mu[static_cast<std::size_t>(slot - 1) % K];
                    z[0] += m[0];
                    z[1] += m[1];
                }
                long double mixture = 0.1L;
                for (std::size_t k = 0; k < K; ++k) {
                    const std::vector<double> &m = mu[k];
                    // Slots 1 to 9 of i mod 10 in turn, a tenth each.
                    const std::size_t count = (9 - k + K - 1) / K;
                    const auto slots = static_cast<long double>(count);
                    const long double dot = static_cast<long double>(m[0]) * z[0]
                                            + static_cast<long double>(m[1]) * z[1];
                    const long double half = (static_cast<long double>(m[0]) * m[0]
                                              + static_cast<long double>(m[1]) * m[1])
                                             / 2;
                    mixture += slots / 10 * std::exp(dot - half);
                }
                long double V = 0;
                for (std::size_t u = 0; u < 2; ++u) {
                    V += book_value_change(terms[u], L[u][0] * z[0] + L[u][1] * z[1]);
                }
                sample.emplace_back(V, 1 / mixture);
            }
            std::sort(sample.begin(), sample.end());
            const long double target = p * static_cast<long double>(n);
            long double below = 0;
            std::size_t k = 0;
            while (below + sample[k].second < target) {
                below += sample[k++].second;
            }
            const long double q = sample[k].first;
            long double shortfall = 0;
            for (std::size_t i = 0; i < k; ++i) {
                shortfall += sample[i].second * (q - sample[i].first);
            }
            const auto want =
                std::pair{static_cast<double>(q), static_cast<double>(-q + shortfall / target)};
            const auto got = replicate_estimates(tails[static_cast<std::size_t>(r)], p);
            EXPECT_NEAR(got.first, want.first, 1e-9 * std::fabs(want.first))
                << "p " << p << ", replicate " << r << ": the quantile";
            EXPECT_NEAR(got.second, want.second, 1e-9 * std::fabs(want.second))
                << "p " << p << ", replicate " << r << ": the TCE";
        }
    }
}

// The scenarios that importance_sampling keeps in its bands.
std::size_t kept_scenarios(const ImportanceLegs &legs)
{
    std::size_t count = 0;
    for (const std::vector<double> &kept : legs.kept) {
        count += kept.size() / 2;
    }
    return count;
}

// importance_sampling's shares from its figures' own pass, over 2^20
// scenarios, where the band folds all but a few: the figures are the same
// bits as without the legs; the shares are the second pass's (each leg
// revalued on its own at the scenarios drawn again) to 1e-12 of the TCE,
// the legs' parts and the sums' order being all that differs; they add up
// to the TCE, are the same bits on 1 and 3 threads, and are what evaluate
// gives beside its figures. On two_underlyings (stock and options on two
// correlated underlyings) and the call-150 atom book, whose quantile is an
// atom that the tail takes only in part.
TEST(ImportanceSamplingShares, FromTheFiguresPassAsFromAPassOfTheirOwn)
{
    const std::int64_t paths = std::int64_t{1} << 20;
    const std::uint64_t seed = 3;
    Book unused;
    // Columns: the book's name, the book, the tail probability, and the
    // least share of the weight p N that the band folds (measured 0.82,
    // 0.84 and 0.012: the atom book's tail is mostly the atom).
    const struct {
        const char *name;
        MultiBook book;
        double p, folded;
    } cases[] = {
        {"two_underlyings", two_underlyings(), 0.01, 0.5},
        {"two_underlyings", two_underlyings(), 0.05, 0.5},
        {"the call-150 atom book", atom_book(150, unused), 0.01, 0.005},
    };
    for (const auto &c : cases) {
        const std::string where = std::string(c.name) + ", p " + std::to_string(c.p);
        ImportanceLegs legs;
        const std::vector<ReplicateTail> tails =
            importance_sampling_tails(c.book, paths, seed, 1, c.p, legs);
        EXPECT_EQ(tails_as_numbers(tails), tails_as_numbers(importance_sampling_tails(
                                               c.book, paths, 0, replicates, seed, 2, c.p)))
            << where;
        EXPECT_GT(legs.weight_below, c.folded * c.p * static_cast<double>(paths)) << where;
        const TailFigures f = replicated_figures(tails, c.p);
        ASSERT_TRUE(std::isfinite(f.tce)) << where << ": " << f.note;
        std::printf("%s: folded weight %.6g of p N %.6g, %zu scenarios kept in the band\n",
                    where.c_str(), static_cast<double>(legs.weight_below),
                    c.p * static_cast<double>(paths), kept_scenarios(legs));
        const std::optional<LegShares> got =
            importance_sampling_shares(c.book, seed, legs, paths, c.p, f.quantile);
        ASSERT_TRUE(got) << where;
        const LegShares want = importance_sampling_shares(c.book, paths, seed, 3, c.p, f.quantile);
        ASSERT_EQ(got->share.size(), want.share.size()) << where;
        const double tolerance = 1e-12 * std::fabs(f.tce);
        double sum = 0;
        for (std::size_t l = 0; l < want.share.size(); ++l) {
            sum += got->share[l];
            EXPECT_NEAR(got->share[l], want.share[l], tolerance) << where << ", leg " << l;
            EXPECT_NEAR(got->standard_error[l], want.standard_error[l],
                        1e-9 * want.standard_error[l])
                << where << ", leg " << l;
        }
        EXPECT_NEAR(sum, f.tce, tolerance) << where;
        // On 3 threads: the same sums (long double, whose rounding the
        // shares' double would hide) and kept scenarios, and so the same shares.
        ImportanceLegs again;
        importance_sampling_tails(c.book, paths, seed, 3, c.p, again);
        EXPECT_EQ(again.below, legs.below) << where;
        EXPECT_EQ(again.squares, legs.squares) << where;
        EXPECT_EQ(again.weight_below, legs.weight_below) << where;
        EXPECT_EQ(again.kept, legs.kept) << where;
        const std::optional<LegShares> three =
            importance_sampling_shares(c.book, seed, again, paths, c.p, f.quantile);
        ASSERT_TRUE(three) << where;
        EXPECT_EQ(three->share, got->share) << where;
        EXPECT_EQ(three->standard_error, got->standard_error) << where;
        // A quantile outside a replicate's band: no shares.
        EXPECT_FALSE(
            importance_sampling_shares(c.book, seed, legs, paths, c.p, legs.bands[0].second + 1))
            << where;
        if (c.p == 0.01) {
            Request request;
            request.several = c.book;
            request.book = c.book.books.front();
            request.methods = {Method::importance_sampling};
            request.levels = {0.99};
            request.paths = paths;
            request.seed = seed;
            request.threads = 2;
            request.simulated_shares = true;
            const std::vector<Result> results = evaluate(request);
            ASSERT_EQ(results.size(), 1u) << where;
            EXPECT_EQ(results[0].figures.tce, f.tce) << where;
            ASSERT_TRUE(results[0].shares) << where;
            EXPECT_EQ(results[0].shares->share, got->share) << where;
            EXPECT_EQ(results[0].shares->standard_error, got->standard_error) << where;
        }
    }
}

// The quadratic b y + a y^2 of one standard normal: P(. <= t) and E[.; . <= t],
// from its roots and the normal's partial moments, in long double.
std::pair<long double, long double> one_quadratic_tail(long double b, long double a, long double t)
{
    const auto Phi = [](long double x) { return std::erfc(-x / std::sqrt(2.0L)) / 2; };
    const auto phi = [](long double x) {
        return std::isinf(x)
                   ? 0.0L
                   : std::exp(-x * x / 2) / boost::math::constants::root_two_pi<long double>();
    };
    const auto part = [&](long double lo, long double hi) {
        const long double mass = Phi(hi) - Phi(lo);
        const long double first = phi(lo) - phi(hi);
        const auto x_phi = [&](long double x) { return std::isinf(x) ? 0.0L : x * phi(x); };
        const long double second = mass + x_phi(lo) - x_phi(hi);
        return std::pair<long double, long double>(mass, b * first + a * second);
    };
    const long double inf = std::numeric_limits<long double>::infinity();
    if (a == 0) {
        return b > 0 ? part(-inf, t / b) : part(t / b, inf);
    }
    const long double D = b * b + 4 * a * t;
    if (D < 0) {
        return a > 0 ? std::pair<long double, long double>(0, 0) : part(-inf, inf);
    }
    long double r1 = (-b - std::sqrt(D)) / (2 * a);
    long double r2 = (-b + std::sqrt(D)) / (2 * a);
    if (r1 > r2) {
        std::swap(r1, r2);
    }
    if (a > 0) {
        return part(r1, r2);
    }
    const auto lower = part(-inf, r1);
    const auto upper = part(r2, inf);
    return {lower.first + upper.first, lower.second + upper.second};
}

// The reference for two dimensions: condition on y_1, the tail of the
// other in closed form, the outer integral by tanh-sinh (Boost.Math) in long
// double between the draws where the inner tail changes shape (its
// discriminant is 0).
std::pair<long double, long double>
two_quadratics_tail(const std::vector<double> &b, const std::vector<double> &lambda, long double v)
{
    const long double a0 = lambda[0] / 2.0L;
    const long double a1 = lambda[1] / 2.0L;
    std::vector<long double> cuts = {-40, 40};
    if (a1 != 0) {
        const long double t = v + static_cast<long double>(b[1]) * b[1] / (4 * a1);
        const long double D = static_cast<long double>(b[0]) * b[0] + 4 * a0 * t;
        if (a0 != 0 && D > 0) {
            cuts.push_back((-b[0] - std::sqrt(D)) / (2 * a0));
            cuts.push_back((-b[0] + std::sqrt(D)) / (2 * a0));
        }
    }
    std::sort(cuts.begin(), cuts.end());
    const auto phi = [](long double y) {
        return std::exp(-y * y / 2) / boost::math::constants::root_two_pi<long double>();
    };
    boost::math::quadrature::tanh_sinh<long double> rule;
    long double mass = 0;
    long double moment = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const long double lo = std::max(-40.0L, cuts[i]);
        const long double hi = std::min(40.0L, cuts[i + 1]);
        if (hi <= lo) {
            continue;
        }
        mass += rule.integrate(
            [&](long double y) {
                return phi(y) * one_quadratic_tail(b[1], a1, v - b[0] * y - a0 * y * y).first;
            },
            lo, hi, 1e-18L);
        moment += rule.integrate(
            [&](long double y) {
                const long double first = b[0] * y + a0 * y * y;
                const auto inner = one_quadratic_tail(b[1], a1, v - first);
                return phi(y) * (inner.second + first * inner.first);
            },
            lo, hi, 1e-18L);
    }
    return {mass, moment};
}

TEST(DeltaGammaInversion, AgreesWithTheQuadraticIntegratedInTwoDimensions)
{
    // Q = b . y + lambda . y^2 / 2. Reference: the tail by conditioning, at
    // the method's quantile q: P(Q <= q) must be p within 1e-12 p, and the
    // TCE -(E[Q; Q <= q] + q (p - P)) / p, whose error is of the second
    // order in q's, the method's within 1e-14 max(1, |TCE|).
    const struct {
        std::vector<double> b, lambda;
        double p;
    } cases[] = {
        //   b             lambda          p       what
        {{1, 0.5}, {0.2, -0.3}, 0.01},   // delta with gamma of both signs
        {{1, 0.2}, {-0.4, -0.3}, 0.01},  // written options
        {{0.1, 0.05}, {-1, -0.5}, 0.01}, // gamma all but alone: a straddle
        {{0, 0}, {-1, -1}, 0.001},       // -chi^2_2 / 2, whose quantile is log p
        {{1, 1}, {0.5, 0.5}, 0.05},      // bought options: a bounded loss
        {{1, 0.3}, {0.01, -0.02}, 1e-4}, // nearly linear, far out
        {{0.3, 0.1}, {-0.8, 0.6}, 0.01}, // a spread
        {{2, -1}, {-0.05, 0.3}, 0.4},    // near the middle
        // Bought calls on two underlyings: every lambda positive, Q bounded
        // below by its vertex -sum b^2 / (2 lambda) = -10.22, its 1 %
        // quantile -9.51 close above it.
        {{-0.21842322101451583, 7.0435275745881487}, {0.791731110035644, 2.4343932095975198}, 0.01},
        {{0.5, -1}, {2, 1}, 0.001},    // bought: far out, nearer the bound
        {{0, 0.3}, {0.5, 0.05}, 0.01}, // bought: b along the smaller gamma alone
        {{0.5, -1}, {-2, -1}, 0.9},    // written: bounded above, near the top
    };
    for (const auto &c : cases) {
        TailFigures f;
        try {
            f = quadratic_form_figures(c.b, c.lambda, c.p);
        } catch (const std::exception &error) {
            ADD_FAILURE() << "b (" << c.b[0] << ", " << c.b[1] << ") lambda (" << c.lambda[0]
                          << ", " << c.lambda[1] << ") p " << c.p << ": " << error.what();
            continue;
        }
        const auto [mass, moment] = two_quadratics_tail(c.b, c.lambda, f.quantile);
        const double tce = static_cast<double>(-(moment + f.quantile * (c.p - mass)) / c.p);
        const double tolerance = 1e-14 * std::max(1.0, std::fabs(tce));
        EXPECT_NEAR(static_cast<double>(mass), c.p, 1e-12 * c.p)
            << "b (" << c.b[0] << ", " << c.b[1] << ") lambda (" << c.lambda[0] << ", "
            << c.lambda[1] << ") p " << c.p << ": P(Q <= " << f.quantile << ")";
        EXPECT_NEAR(f.tce, tce, tolerance) << "b (" << c.b[0] << ", " << c.b[1] << ") lambda ("
                                           << c.lambda[0] << ", " << c.lambda[1] << ") p " << c.p;
    }
    // -chi^2_2 / 2 in closed form: P(Q <= v) = e^v, the TCE 1 - log p.
    const TailFigures chi = quadratic_form_figures({0, 0}, {-1, -1}, 0.001);
    EXPECT_NEAR(chi.quantile, std::log(0.001), 1e-13 * 7);
    EXPECT_NEAR(chi.tce, 1 - std::log(0.001), 1e-13 * 8);
}

TEST(DeltaGammaInversion, AgreesWithASimulationOfTheQuadraticInThreeDimensions)
{
    // One run of 4e6 draws of the quadratic itself: its interval for the
    // quantile and its TCE within 4 standard errors.
    const std::vector<double> b = {0.8, -0.3, 0.2};
    const std::vector<double> lambda = {-0.6, 0.25, -0.1};
    const double p = 0.01;
    const TailFigures f = quadratic_form_figures(b, lambda, p);
    std::mt19937_64 generator(11);
    std::normal_distribution<double> draw;
    std::vector<double> sample(4000000);
    for (double &q : sample) {
        q = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            const double y = draw(generator);
            q += b[j] * y + lambda[j] * y * y / 2;
        }
    }
    std::sort(sample.begin(), sample.end());
    const TailFigures mc = monte_carlo_figures(sample, p);
    EXPECT_LE(*mc.quantile_low, f.quantile);
    EXPECT_GE(*mc.quantile_high, f.quantile);
    EXPECT_NEAR(mc.tce, f.tce, 4 * *mc.error);
}

TEST(DeltaApproximations, OnOneUnderlyingAreTheBooksOwn)
{
    // One underlying, and the same legs over two identical underlyings that
    // move as one: the one-underlying delta_normal and delta_gamma, and
    // delta_normal's shares.
    MultiBook single;
    single.books = {two_underlyings().books[0]};
    single.correlation = {{1}};
    MultiBook split = single;
    Book first = single.books[0];
    Book second = single.books[0];
    first.legs = {single.books[0].legs[0], single.books[0].legs[2]};
    second.legs = {single.books[0].legs[1]};
    second.market.name = "B";
    split.books = {first, second};
    split.correlation = {{1, 1}, {1, 1}};
    for (const double p : {0.01, 0.001}) {
        const TailFigures normal = book_delta_normal_figures(single.books[0], p);
        const TailFigures gamma = book_delta_gamma_figures(single.books[0], p);
        for (const MultiBook &book : {single, split}) {
            const double size = std::max(1.0, std::fabs(gamma.tce));
            EXPECT_NEAR(multi_book_delta_normal_figures(book, p).quantile, normal.quantile,
                        1e-13 * size);
            EXPECT_NEAR(multi_book_delta_normal_figures(book, p).tce, normal.tce, 1e-13 * size);
            EXPECT_NEAR(multi_book_delta_gamma_figures(book, p).quantile, gamma.quantile,
                        1e-12 * size);
            EXPECT_NEAR(multi_book_delta_gamma_figures(book, p).tce, gamma.tce, 1e-12 * size);
        }
        // delta_normal's shares, in the order of the books and their legs:
        // the split book's legs 0 and 2 on the first underlying, 1 on the
        // second.
        const std::vector<double> shares = multi_book_delta_normal_shares(split, p);
        ASSERT_EQ(shares.size(), 3u);
        const std::size_t leg_of[] = {0, 2, 1};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(shares[i], normal.contributions[leg_of[i]], 1e-13 * normal.tce)
                << "p " << p << ": leg " << leg_of[i] << "'s share";
        }
        EXPECT_EQ(multi_book_delta_normal_shares(single, p), normal.contributions);
    }
    // Correlated 0.6: the shares add up to the TCE.
    const MultiBook two = two_underlyings();
    const std::vector<double> shares = multi_book_delta_normal_shares(two, 0.01);
    ASSERT_EQ(shares.size(), 5u);
    double sum = 0;
    for (const double share : shares) {
        sum += share;
    }
    const double tce = multi_book_delta_normal_figures(two, 0.01).tce;
    EXPECT_NEAR(sum, tce, 1e-13 * tce);
}

TEST(SymmetricEigenProjection, FindsTheEigenvaluesAndProjectionsOfAKnownMatrix)
{
    // M = R diag(lambda) R^T, R the product of three Householder
    // reflections I - 2 w w^T / w^T w with dense w (orthogonal to rounding),
    // and g = R b: the eigenvalues lambda, ascending, and the projections
    // P^T g = b up to each eigenvector's sign. lambda_j = j - 30.5, gaps of
    // 1, and M's size 30: within 16 n ulp of 30 both.
    const std::size_t n = 60;
    std::vector<double> lambda(n);
    std::vector<double> b(n);
    for (std::size_t j = 0; j < n; ++j) {
        lambda[j] = static_cast<double>(j) - 30.5;
        b[j] = std::sin(1.7 * static_cast<double>(j) + 0.3);
    }
    Matrix R(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        R[i][i] = 1;
    }
    for (int reflection = 0; reflection < 3; ++reflection) {
        std::vector<double> w(n);
        double ww = 0;
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = std::cos(0.9 * static_cast<double>(i) * (reflection + 2) + reflection);
            ww += w[i] * w[i];
        }
        // R <- R (I - 2 w w^T / ww)
        for (std::size_t i = 0; i < n; ++i) {
            double rw = 0;
            for (std::size_t k = 0; k < n; ++k) {
                rw += R[i][k] * w[k];
            }
            for (std::size_t k = 0; k < n; ++k) {
                R[i][k] -= 2 * rw * w[k] / ww;
            }
        }
    }
    Matrix M(n, std::vector<double>(n, 0.0));
    std::vector<double> g(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < n; ++k) {
                M[i][j] += R[i][k] * lambda[k] * R[j][k];
            }
            g[i] += R[i][j] * b[j];
        }
    }
    const EigenProjection found = symmetric_eigen_projection(M, g);
    const double tolerance = 16 * n * std::numeric_limits<double>::epsilon() * 30;
    ASSERT_EQ(found.values.size(), n);
    for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(found.values[j], lambda[j], tolerance) << "eigenvalue " << j;
        EXPECT_NEAR(std::fabs(found.projections[j]), std::fabs(b[j]), tolerance)
            << "projection " << j;
    }
}

// Three underlyings with different spots, vols, dividends and quantities,
// correlated unevenly: written and bought options, so that both signs of
// gamma meet.
MultiBook three_underlyings()
{
    MultiBook book;
    Book first;
    first.market = {"A", 100, 0.07, 0.25, 0.01, 0.05, 0.1};
    first.legs = {{LegType::call, 105, 0.5, -3}, {LegType::put, 95, 1, 1.5}};
    Book second;
    second.market = {"B", 40, 0.03, 0.45, 0.03, 0.05, 0.1};
    second.legs = {{LegType::put, 38, 0.25, 4}, {LegType::stock, 0, 0, -0.7}};
    Book third;
    third.market = {"C", 250, 0.05, 0.15, 0, 0.05, 0.1};
    third.legs = {{LegType::call, 240, 2, 0.5}, {LegType::put, 260, 0.75, -0.8}};
    book.books = {first, second, third};
    book.correlation = {{1, 0.6, -0.2}, {0.6, 1, 0.35}, {-0.2, 0.35, 1}};
    return book;
}

TEST(DeltaGammaLaw, HasTheCumulantsOfTheBooksQuadratic)
{
    // V ~ a.x + x^T diag(c) x / 2 with x ~ N(0, C), a_u = Delta_u S_u sigma_u
    // sqrt(T), c_u = Gamma_u (S_u sigma_u sqrt(T))^2, has the cumulants
    //   k_1 = tr(D C) / 2,  k_r = (r - 1)! / 2 tr((D C)^r) + r! / 2 a^T C (D C)^{r-2} a,
    // and the quadratic b.y + lambda.y^2 / 2 in independent normals
    //   k_1 = sum lambda / 2,  k_r = (r - 1)! / 2 sum lambda^r + r! / 2 sum b^2 lambda^{r-2}:
    // the two must agree, r = 1 to 4, within 1e-12 of the terms' size, for
    // the factored law of delta_gamma and for delta_gamma_terms alike. And
    // delta_normal's deviation is sqrt(a^T C a).
    const MultiBook book = three_underlyings();
    const std::size_t n = book.books.size();
    std::vector<double> a(n);
    std::vector<double> c(n);
    for (std::size_t u = 0; u < n; ++u) {
        const Market &m = book.books[u].market;
        const BookGreeks greeks = book_greeks(book.books[u]);
        const double move = m.S_0 * m.sigma * std::sqrt(m.T);
        a[u] = static_cast<double>(greeks.delta) * move;
        c[u] = static_cast<double>(greeks.gamma) * move * move;
    }
    const Matrix &C = book.correlation;
    // DC and its powers; C (DC)^{r-2} a.
    const auto times = [&](const Matrix &X, const Matrix &Y) {
        Matrix Z(n, std::vector<double>(n, 0.0));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t k = 0; k < n; ++k) {
                    Z[i][j] += X[i][k] * Y[k][j];
                }
            }
        }
        return Z;
    };
    Matrix DC(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            DC[i][j] = c[i] * C[i][j];
        }
    }
    double expected[5] = {};
    Matrix power = DC;                             // (DC)^r
    Matrix before(n, std::vector<double>(n, 0.0)); // (DC)^{r-2}
    for (std::size_t i = 0; i < n; ++i) {
        before[i][i] = 1;
    }
    const double factorial[] = {1, 1, 2, 6, 24};
    for (int r = 1; r <= 4; ++r) {
        double trace = 0;
        for (std::size_t i = 0; i < n; ++i) {
            trace += power[i][i];
        }
        expected[r] = factorial[r - 1] / 2 * trace;
        if (r >= 2) {
            const Matrix CP = times(C, before);
            double form = 0;
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    form += a[i] * CP[i][j] * a[j];
                }
            }
            expected[r] += factorial[r] / 2 * form;
            before = times(before, DC);
        }
        power = times(power, DC);
    }
    const DeltaGamma terms = delta_gamma_terms(book);
    const EigenProjection law = multi_book_delta_gamma_law(book);
    const struct {
        const char *what;
        std::vector<double> b, lambda;
    } laws[] = {{"delta_gamma's law", law.projections, law.values},
                {"delta_gamma_terms", terms.b, terms.lambda}};
    for (const auto &l : laws) {
        ASSERT_EQ(l.lambda.size(), n) << l.what;
        for (int r = 1; r <= 4; ++r) {
            double got = 0;
            double size = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const double lr = std::pow(l.lambda[j], r);
                got += factorial[r - 1] / 2 * lr;
                size += factorial[r - 1] / 2 * std::fabs(lr);
                if (r >= 2) {
                    const double br = l.b[j] * l.b[j] * std::pow(l.lambda[j], r - 2);
                    got += factorial[r] / 2 * br;
                    size += factorial[r] / 2 * std::fabs(br);
                }
            }
            EXPECT_NEAR(got, expected[r], 1e-12 * size)
                << l.what << ": cumulant " << r << ", a (" << a[0] << ", " << a[1] << ", " << a[2]
                << "), c (" << c[0] << ", " << c[1] << ", " << c[2] << ")";
        }
    }
    // delta_normal: -sqrt(a^T C a) |z_p| at p = 0.01, a^T C a = k_2 with no gamma.
    double variance = 0;
    for (std::size_t j = 0; j < n; ++j) {
        variance += law.projections[j] * law.projections[j];
    }
    const double z = 2.3263478740408408; // the normal's 99 % point
    EXPECT_NEAR(multi_book_delta_normal_figures(book, 0.01).quantile, -std::sqrt(variance) * z,
                1e-13 * std::sqrt(variance) * z);
}

// The figures of a request, in the order evaluate gives them.
std::vector<TailFigures> figures_of_request(const Request &request)
{
    std::vector<TailFigures> figures;
    for (const Result &result : evaluate(request)) {
        figures.push_back(result.figures);
    }
    return figures;
}

TEST(SeveralUnderlyingsScan, EachPointIsTheBookRunAtThatValueToTheBit)
{
    // Scans of an underlying's vol, of a correlation and of the horizon: at
    // each point the figures of a request for the book with that value,
    // every method, two levels.
    Request base;
    base.several = three_underlyings();
    base.book = base.several->books.front();
    base.methods = {Method::monte_carlo, Method::delta_normal, Method::delta_gamma,
                    Method::quasi_monte_carlo};
    base.levels = {0.99, 0.95};
    base.paths = 32000;
    base.threads = 2;
    //   scanned            from   to    points  how the point is set by hand
    const struct {
        const char *name;
        double from, to;
        int points;
        void (*set)(MultiBook &, double);
    } scans[] = {
        {"B.vol", 0.3, 0.5, 3, [](MultiBook &b, double v) { b.books[1].market.sigma = v; }},
        {"correlation.C.A", -0.4, 0.2, 3,
         [](MultiBook &b, double v) { b.correlation[0][2] = b.correlation[2][0] = v; }},
        {"horizon", 0.05, 0.2, 2,
         [](MultiBook &b, double v) {
             for (Book &one : b.books) {
                 one.market.T = v;
             }
         }},
    };
    for (const auto &c : scans) {
        Request scanned = base;
        Scan scan;
        scan.name = c.name;
        scan.from = c.from;
        scan.to = c.to;
        scan.points = c.points;
        scan.values = scan_points(scan);
        scanned.scan = scan;
        const std::vector<Result> results = evaluate(scanned);
        const std::size_t per_point = base.methods.size() * base.levels.size();
        ASSERT_EQ(results.size(), per_point * scan.values.size()) << c.name;
        for (std::size_t i = 0; i < scan.values.size(); ++i) {
            Request single = base;
            c.set(*single.several, scan.values[i]);
            const std::vector<TailFigures> expected = figures_of_request(single);
            for (std::size_t k = 0; k < per_point; ++k) {
                const Result &got = results[i * per_point + k];
                EXPECT_EQ(*got.point, scan.values[i]);
                EXPECT_EQ(got.figures.quantile, expected[k].quantile)
                    << c.name << " = " << scan.values[i] << ", " << method_name(got.method);
                EXPECT_EQ(got.figures.tce, expected[k].tce)
                    << c.name << " = " << scan.values[i] << ", " << method_name(got.method);
            }
        }
    }
}

TEST(SeveralUnderlyingsScan, MonteCarloOfASpotIsSmoothWithTheSameDraws)
{
    // With the same draws at every point, the TCE's second differences over
    // A.spot 95 to 105 in 11 points are the curve's curvature, far below
    // each point's standard error (the sample's own noise, sqrt(6) times
    // larger in a second difference of independent samples): within a
    // fifth of it.
    Request request;
    request.several = three_underlyings();
    request.book = request.several->books.front();
    request.methods = {Method::monte_carlo};
    request.paths = 100000;
    request.threads = 2;
    Scan scan;
    scan.name = "A.spot";
    scan.from = 95;
    scan.to = 105;
    scan.points = 11;
    scan.values = scan_points(scan);
    request.scan = scan;
    const std::vector<Result> results = evaluate(request);
    ASSERT_EQ(results.size(), 11u);
    for (std::size_t i = 1; i + 1 < results.size(); ++i) {
        const TailFigures &f = results[i].figures;
        const double second = results[i - 1].figures.tce - 2 * f.tce + results[i + 1].figures.tce;
        EXPECT_LT(std::fabs(second), 0.2 * *f.error)
            << "A.spot " << *results[i].point << ": TCEs " << results[i - 1].figures.tce << ", "
            << f.tce << ", " << results[i + 1].figures.tce << ", standard error " << *f.error;
    }
}

TEST(SeveralUnderlyingsScan, DeltaNormalOverACorrelationIsTheClosedForm)
{
    // Two underlyings: a^T C a = a_A^2 + a_B^2 + 2 rho a_A a_B, each a_u of
    // the one-underlying delta_normal, |a_u| = -q_u / z_p with the sign of
    // its delta: the quantile -z_p sqrt(.) at each rho, within 1e-13.
    Request request;
    request.several = two_underlyings();
    request.book = request.several->books.front();
    request.methods = {Method::delta_normal};
    Scan scan;
    scan.name = "correlation.A.B";
    scan.from = -0.9;
    scan.to = 0.9;
    scan.points = 7;
    scan.values = scan_points(scan);
    request.scan = scan;
    const double z = 2.3263478740408408; // the normal's 99 % point
    double a[2];
    for (std::size_t u = 0; u < 2; ++u) {
        const Book &one = request.several->books[u];
        a[u] = -book_delta_normal_figures(one, 0.01).quantile / z
               * (book_greeks(one).delta < 0 ? -1 : 1);
    }
    for (const Result &result : evaluate(request)) {
        const double rho = *result.point;
        const double expected = -z * std::sqrt(a[0] * a[0] + a[1] * a[1] + 2 * rho * a[0] * a[1]);
        EXPECT_NEAR(result.figures.quantile, expected, 1e-13 * std::fabs(expected))
            << "rho " << rho;
    }
}

} // namespace
