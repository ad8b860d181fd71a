// Books of the tests on several underlyings: a written straddle with some
// stock on S, a bought call spread on B, the straddle split over two, and a
// book whose quantile is an atom.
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

// A written put spread 100/90 expiring at the horizon, whose loss is capped
// at the spread: an atom of some 20 % at its least value, which holds the
// 1 % quantile; a written call of strike K, also at the horizon, puts a few
// scenarios below the atom, fewer the higher K. Split over two identical
// underlyings correlated 1, against the one book's exact figures.
inline MultiBook atom_book(double K, Book &one)
{
    one.market = {"A", 100, 0.07, 0.25, 0, 0.05, 0.25};
    one.legs = {
        {LegType::put, 100, 0.25, -1}, {LegType::put, 90, 0.25, 1}, {LegType::call, K, 0.25, -1}};
    Book a = one;
    a.legs = {one.legs[0]};
    Book b = one;
    b.market.name = "B";
    b.legs = {one.legs[1], one.legs[2]};
    MultiBook m;
    m.books = {a, b};
    m.correlation = {{1, 1}, {1, 1}};
    return m;
}

} // namespace risk
