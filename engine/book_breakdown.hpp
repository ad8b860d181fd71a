// A book's figures broken down: each leg's share of the TCE, and the
// figures of each group of legs (a desk, a strategy) as a book of its own,
// with the group's share of the whole book's TCE, the sum of its legs'.
#pragma once

#include "evaluate.hpp"
#include "tail_shares.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace risk {

// A leg of the request's book in the written order, with its number there
// and the book of its underlying.
struct BookLeg {
    std::size_t number;
    const Book *book;
    const Leg *leg;
};
std::vector<BookLeg> book_legs(const Request &request);

// Each leg's share of one result's TCE: of the methods that give them with
// their figures (exact; quadrature, with each share's stated bound;
// delta_normal and delta_gamma on one underlying; the historical methods),
// from those; and monte_carlo's with their standard errors where the
// request asks for them (simulated_shares), of a book of two legs or more
// and a finite TCE. None for report (a rule for one option), nor where the
// TCE is not finite.
std::optional<TceShares> tce_shares(const Request &request, const Result &result);
// The same, monte_carlo's of a book on one underlying from its sample's
// values in draw order (book_monte_carlo_values) where they are given, so
// that one sample serves every level.
std::optional<TceShares> tce_shares(const Request &request, const Result &result,
                                    const std::vector<double> &values);

// The shares of a book on several underlyings, found book by book (in the
// order of the books and of their legs), in the written order with each
// leg's number, id and group.
TceShares shares_in_written_order(const Request &request, const LegShares &found);

// A group of the book's legs: its name ("" for the legs that name none),
// their numbers in the written book, and the request of a book of these legs
// alone, on the underlyings they hold (their correlation the book's), with
// the book's levels, methods and settings. In the order of the groups' first
// legs.
struct Group {
    std::string name;
    std::vector<std::size_t> numbers;
    Request request;
};
std::vector<Group> book_groups(const Request &request);

// The group's share of the book's TCE in one of the book's results: the sum
// of its legs' shares, where the result has them.
std::optional<double> group_share(const Group &group, const std::optional<TceShares> &book_shares);

} // namespace risk
