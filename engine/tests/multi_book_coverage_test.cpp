// The intervals of the simulation over several underlyings, over fixed
// seeds, against the exact figures where they exist: a book on one
// underlying, and the same book split over two identical underlyings
// correlated 1, whose change of value is the one book's. Each run's 95 %
// interval for the quantile and its TCE +- 1.96 standard errors should hold
// the exact figure in about 95 % of the runs.
#include "book_methods.hpp"
#include "multi_book.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using namespace risk;

namespace {

Book straddle()
{
    Book book;
    book.market = {"S", 100, 0.07, 0.25, 0, 0.05, 0.25};
    book.legs = {
        {LegType::put, 100, 1, -1}, {LegType::call, 100, 1, -1}, {LegType::stock, 0, 0, 0.3}};
    return book;
}

struct Coverage {
    int quantile = 0, tce = 0, runs = 0;
};

Coverage coverage(const MultiBook &book, const TailFigures &exact, double p)
{
    Coverage c;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const TailFigures f = multi_book_monte_carlo(book, 20000, seed, 0, p);
        ++c.runs;
        c.quantile += *f.quantile_low <= exact.quantile && exact.quantile <= *f.quantile_high;
        c.tce += std::fabs(f.tce - exact.tce) <= 1.96 * *f.error;
    }
    return c;
}

TEST(MultiBookMonteCarloCoverage, IntervalsHoldAsOftenAsTheyClaim)
{
    const Book one = straddle();
    MultiBook single;
    single.books = {one};
    single.correlation = {{1}};
    // The same legs over two identical underlyings that move as one.
    MultiBook split;
    Book first = one;
    first.legs = {one.legs[0], one.legs[2]};
    Book second = one;
    second.market.name = "T";
    second.legs = {one.legs[1]};
    split.books = {first, second};
    split.correlation = {{1, 1}, {1, 1}};
    for (const double p : {0.01, 0.05}) {
        const TailFigures exact = book_exact_figures(one, p);
        for (const auto &[name, book] :
             {std::pair{"one underlying", single}, std::pair{"two, correlated 1", split}}) {
            const Coverage c = coverage(book, exact, p);
            std::printf("%s, p %g: the quantile's interval held in %d of %d runs, the TCE's in "
                        "%d\n",
                        name, p, c.quantile, c.runs, c.tce);
            // 95 % of 200 is 190, with a binomial sd of about 3.1.
            EXPECT_GE(c.quantile, 180) << name << " p " << p;
            EXPECT_GE(c.tce, 178) << name << " p " << p;
            EXPECT_LE(c.tce, 199) << name << " p " << p;
        }
    }
}

} // namespace
