// Two books of the tests on several underlyings: a written straddle with
// some stock on S, and a bought call spread on B.
#pragma once

#include "book.hpp"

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

} // namespace risk
