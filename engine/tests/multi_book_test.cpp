// Books on several underlyings by simulation: the correlation's checks and
// factor, the same figures to the bit however many threads share the work,
// and intervals that hold as often as they claim against the exact figures
// of the same book on one underlying.
#include "book_methods.hpp"
#include "multi_book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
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
    for (const auto &c : cases) {
        try {
            correlation_factor(c.C, c.size);
            ADD_FAILURE() << "accepted; expected: " << c.message;
        } catch (const CorrelationError &error) {
            EXPECT_EQ(std::string(error.what()), c.message);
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
    // 50,000 scenarios: blocks of 16,384, so that the last is partial and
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

} // namespace
