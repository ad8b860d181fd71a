// Books of the tests on several underlyings: a written straddle with some
// stock on S, a bought call spread on B, and the straddle split over two.
#pragma once

#include "book.hpp"
#include "multi_book.hpp"

namespace risk {

inline Book straddle()
{
    Book book;
    book.market = {"S", 100, 0.07, 0.25, 0, 0.05, 0.25};
    book.legs = {
        {LegType::put, 100, 1, -1}, {LegType::call, 100, 1, -1}, {LegType::stock, 0, 0, 0.3}};
    return book;
}

inline Book call_spread()
{
    Book book;
    book.market = {"B", 50, 0.04, 0.4, 0, 0.05, 0.25};
    book.legs = {{LegType::call, 50, 0.5, 2}, {LegType::call, 60, 0.5, -2}};
    return book;
}

// The straddle's legs over two identical underlyings that move as one (the
// put and the stock on S, the call on T, correlated 1): its change of value
// and each leg's share are the one book's.
inline MultiBook straddle_split()
{
    const Book one = straddle();
    Book first = one;
    first.legs = {one.legs[0], one.legs[2]};
    Book second = one;
    second.market.name = "T";
    second.legs = {one.legs[1]};
    MultiBook split;
    split.books = {first, second};
    split.correlation = {{1, 1}, {1, 1}};
    return split;
}

} // namespace risk
