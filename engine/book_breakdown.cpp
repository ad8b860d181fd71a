/*
 * Splits a tail expectation among the legs of a book and cuts a book into its groups. book_legs
 * sets the order the rest relies on: the legs as written, each with its number, whichever
 * underlying's book stores it. tce_shares takes the shares from the result where it has them, or
 * simulates them by the result's method, and labels them in that order. book_groups makes a
 * self-contained request for each group while keeping the whole book's leg numbers, which
 * group_share then uses to add up a group's part.
 */
#include "book_breakdown.hpp"

#include "tail_shares.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace risk {

// i is a place in the shares, while the number shown is the leg's in the whole book: in a group's
// shares the entry at i = 1 may read "legs[5]".
std::string leg_key(const TceShares &shares, std::size_t i)
{
    return shares.ids[i].empty() ? "legs[" + std::to_string(shares.numbers[i]) + "]"
                                 : shares.ids[i];
}

// The entries point into `request`, so they hold only while it lives and its lists of books and
// legs are left alone.
std::vector<BookLeg> book_legs(const Request &request)
{
    std::vector<BookLeg> legs;
    if (!request.several) {
        if (request.legs.empty()) {
            for (std::size_t i = 0; i < request.book.legs.size(); ++i) {
                legs.push_back({i, &request.book, &request.book.legs[i]});
            }
            return legs;
        }
        // Stops at the shorter of the two lists, so neither is read past its end.
        for (std::size_t i = 0; i < request.legs.size() && i < request.book.legs.size(); ++i) {
            legs.push_back({request.legs[i].number, &request.book, &request.book.legs[i]});
        }
        return legs;
    }
    const std::vector<Book> &books = request.several->books;
    if (request.legs.empty()) {
        // With no written order given, legs are numbered from 0 straight through one book after
        // another.
        std::size_t number = 0;
        for (const Book &book : books) {
            for (const Leg &leg : book.legs) {
                legs.push_back({number++, &book, &leg});
            }
        }
        return legs;
    }
    // next[u] counts the legs already taken from book u. Legs written on underlyings 0, 1, 0 give
    // leg 0 of book 0, leg 0 of book 1, then leg 1 of book 0. A place that does not fit the books
    // throws from at().
    std::vector<std::size_t> next(books.size(), 0);
    for (const LegPlace &place : request.legs) {
        const Book &book = books.at(place.underlying);
        legs.push_back({place.number, &book, &book.legs.at(next[place.underlying]++)});
    }
    return legs;
}

namespace {

// `share` must already be in the order of book_legs, because labels are attached by position and
// nothing is checked against them.
TceShares labelled(const Request &request, std::vector<double> share,
                   std::vector<double> standard_error)
{
    TceShares shares{std::move(share), std::move(standard_error), {}, {}, {}, {}};
    for (const BookLeg &leg : book_legs(request)) {
        shares.numbers.push_back(leg.number);
        shares.ids.push_back(leg.leg->id);
        shares.groups.push_back(leg.leg->group);
    }
    return shares;
}

} // namespace

// Needs request.several. `found` runs through the legs book by book, and the result is the same
// figures put in the order of writing.
TceShares shares_in_written_order(const Request &request, const LegShares &found)
{
    // The k-th leg written on an underlying is the k-th of its book.
    const MultiBook &book = *request.several;
    // Where each book's legs begin in `found`: books of 2, 1 and 3 legs give 0, 2, 3 and the total
    // 6, so the second leg of the third book is at 3 + 1 = 4.
    std::vector<std::size_t> offset(book.books.size() + 1, 0);
    for (std::size_t u = 0; u < book.books.size(); ++u) {
        offset[u + 1] = offset[u] + book.books[u].legs.size();
    }
    std::vector<std::size_t> taken(book.books.size(), 0);
    std::vector<double> share;
    std::vector<double> standard_error;
    for (const BookLeg &leg : book_legs(request)) {
        // The pointer difference is the book's index, since book_legs points into this same
        // vector; a copy of the books would break it.
        const auto u = static_cast<std::size_t>(leg.book - book.books.data());
        const std::size_t index = offset[u] + taken[u]++;
        share.push_back(found.share.at(index));
        // Standard errors are optional: an empty list stays empty instead of being read out of
        // range.
        if (!found.standard_error.empty()) {
            standard_error.push_back(found.standard_error.at(index));
        }
    }
    return labelled(request, std::move(share), std::move(standard_error));
}

// The empty list means that no simulated values are at hand.
std::optional<TceShares> tce_shares(const Request &request, const Result &result)
{
    return tce_shares(request, result, {});
}

// Tries the contributions in the figures first, as they need no further simulation, and then the
// method that gave the result. The numbers come from result.book but the labels from request, so
// both must hold the same legs in the same order.
std::optional<TceShares> tce_shares(const Request &request, const Result &result,
                                    const std::vector<double> &values)
{
    if (!result.figures.contributions.empty()) {
        TceShares shares = labelled(request, result.figures.contributions, {});
        shares.error_bound = result.figures.contribution_bounds;
        return shares;
    }
    // Only the process that writes (part 0) simulates the shares.
    const bool simulated = result.method == Method::monte_carlo
                           || result.method == Method::quasi_monte_carlo
                           || result.method == Method::importance_sampling;
    // Without a finite expectation there is nothing to divide, so no simulation is started.
    if (!simulated || !request.simulated_shares || request.part != 0
        || !std::isfinite(result.figures.tce)) {
        return std::nullopt;
    }
    if (result.method == Method::quasi_monte_carlo) {
        // Here and below, a book of fewer than two legs gets no shares: there is nothing to split.
        if (request.several || result.book.legs.size() < 2) {
            return std::nullopt;
        }
        // The single book is wrapped as a MultiBook with the 1 by 1 correlation matrix {1}, which
        // lets the routine for several underlyings serve it.
        const std::optional<LegShares> found = multi_book_quasi_monte_carlo_shares(
            MultiBook{{result.book}, {{1.0}}}, request.paths, request.seed, request.threads,
            tail_probability(result.level), request.progress);
        if (!found) {
            return std::nullopt;
        }
        return labelled(request, found->share, found->standard_error);
    }
    if (result.method == Method::importance_sampling) {
        // A book on several underlyings has them from evaluate's own pass.
        if (request.several || result.book.legs.size() < 2) {
            return std::nullopt;
        }
        // The figures' pass again, over every replicate, with the legs.
        const double p = tail_probability(result.level);
        // The returned tails are dropped; the call is made for `legs`, which the next one reads.
        // Paths, seed and p have to be the same in both.
        ImportanceLegs legs;
        importance_sampling_tails(MultiBook{{result.book}, {{1.0}}}, request.paths, request.seed,
                                  request.threads, p, legs, request.progress);
        const std::optional<LegShares> found =
            importance_sampling_shares(MultiBook{{result.book}, {{1.0}}}, request.seed, legs,
                                       request.paths, p, result.figures.quantile);
        if (!found) {
            return std::nullopt;
        }
        return labelled(request, found->share, found->standard_error);
    }
    if (!request.several) {
        if (result.book.legs.size() < 2) {
            return std::nullopt;
        }
        const double p = tail_probability(result.level);
        // Values from the caller replace a new simulation, so they must belong to this result.book
        // and this seed.
        LegShares found = values.empty()
                              ? book_monte_carlo_shares(result.book, request.paths, request.seed, p,
                                                        request.progress)
                              : book_monte_carlo_shares_of(result.book, values, request.seed, p);
        return labelled(request, std::move(found.share), std::move(found.standard_error));
    }
    // These shares come book by book and have to be put back in the order of writing before they
    // are labelled.
    return shares_in_written_order(
        request, multi_book_monte_carlo_shares(*request.several, request.paths, request.seed,
                                               request.threads, tail_probability(result.level),
                                               request.progress));
}

namespace {

// A scan of a book on several underlyings as the book of some of them sees
// it (`held`, their places in the whole book's list): its underlyings
// renumbered among them; on one underlying alone, an input of that one's
// market or a shared one. An input of an underlying not held, or a
// correlation without both of its pair, is held by none of the part's legs.
Scan scan_of_part(Scan scan, const std::vector<std::size_t> &held, bool several)
{
    // Gives held.size() for an underlying that is not held, which the comparisons below use as the
    // test. With held = {0, 2}, underlying 2 becomes 1 and underlying 1 gives 2, not held.
    const auto place = [&](std::size_t u) {
        return static_cast<std::size_t>(std::find(held.begin(), held.end(), u) - held.begin());
    };
    // scan.input is dereferenced, so it must be set; book_groups passes the scan through
    // scan_target first.
    switch (*scan.input) {
    case Input::rate:
    case Input::horizon:
    case Input::level:
        // Rate, horizon and level belong to the book as a whole, so the scan applies to any part
        // and the index is merely set to a valid one.
        scan.underlying = 0;
        return scan;
    case Input::correlation:
        scan.held =
            several && place(scan.underlying) < held.size() && place(scan.other) < held.size();
        scan.underlying = scan.held ? place(scan.underlying) : 0;
        scan.other = scan.held ? place(scan.other) : 0;
        return scan;
    default:
        scan.held = place(scan.underlying) < held.size();
        scan.underlying = scan.held ? place(scan.underlying) : 0;
        return scan;
    }
}

} // namespace

// Groups come in the order in which their first leg is written, and legs without a group share one
// of empty name. Each starts as a copy of the whole request, from which the legs are removed and
// its own put back. `legs` points into the original request, so this does not disturb it.
std::vector<Group> book_groups(const Request &request)
{
    std::vector<Group> groups;
    const std::vector<BookLeg> legs = book_legs(request);
    for (const BookLeg &leg : legs) {
        const std::string &name = leg.leg->group;
        if (std::none_of(groups.begin(), groups.end(),
                         [&](const Group &group) { return group.name == name; })) {
            groups.push_back({name, {}, request});
        }
    }
    for (Group &group : groups) {
        Request &part_request = group.request;
        part_request.legs.clear();
        if (!request.several) {
            part_request.book.legs.clear();
            for (const BookLeg &leg : legs) {
                if (leg.leg->group == group.name) {
                    group.numbers.push_back(leg.number);
                    part_request.book.legs.push_back(*leg.leg);
                    // The number stays that of the whole book; the place is 0 because there is a
                    // single underlying.
                    part_request.legs.push_back({leg.number, 0});
                }
            }
            continue;
        }
        // The underlyings that the group's legs hold, and their correlation.
        const MultiBook &whole = *request.several;
        MultiBook part;
        std::vector<std::size_t> held;
        std::vector<std::size_t> place_of(whole.books.size(), 0);
        for (std::size_t u = 0; u < whole.books.size(); ++u) {
            // Copied for its market and labels, then refilled in written order, which keeps the
            // k-th leg written on an underlying the k-th of its book, as book_legs expects.
            Book book = whole.books[u];
            book.legs.clear();
            for (const BookLeg &leg : legs) {
                if (leg.book == &whole.books[u] && leg.leg->group == group.name) {
                    book.legs.push_back(*leg.leg);
                }
            }
            if (!book.legs.empty()) {
                place_of[u] = held.size();
                held.push_back(u);
                part.books.push_back(std::move(book));
            }
        }
        // A second pass, since place_of is complete only after the loop above. A group on
        // underlyings 0 and 2 of three has held = {0, 2} and place_of[2] = 1. The 0 left for
        // underlying 1 is not read, as no leg of the group is on it.
        for (const BookLeg &leg : legs) {
            if (leg.leg->group == group.name) {
                group.numbers.push_back(leg.number);
                const auto u = static_cast<std::size_t>(leg.book - whole.books.data());
                part_request.legs.push_back({leg.number, place_of[u]});
            }
        }
        // Keeps the rows and columns of the held underlyings, in the order of part.books.
        for (const std::size_t u : held) {
            std::vector<double> row;
            row.reserve(held.size());
            for (const std::size_t v : held) {
                row.push_back(whole.correlation[u][v]);
            }
            part.correlation.push_back(std::move(row));
        }
        // Taken before `part` is moved from below. A group exists only because some leg named it,
        // so there is a first book.
        part_request.book = part.books.front();
        if (part.books.size() == 1) {
            part_request.several.reset();
        } else {
            part_request.several = std::move(part);
        }
        if (request.scan) {
            // The scan is resolved against the whole request, whose numbering it uses, and only
            // then renumbered. part_request.several must be settled by now, as it decides whether
            // a correlation can be held.
            part_request.scan = scan_of_part(scan_target(request, *request.scan), held,
                                             part_request.several.has_value());
        }
    }
    return groups;
}

// Indexes by leg number, so book_shares must be the whole book's, in written order, not the
// group's own. Numbers {0, 2} with shares 0.5, 0.2, 0.3 give 0.8.
std::optional<double> group_share(const Group &group, const std::optional<TceShares> &book_shares)
{
    if (!book_shares) {
        return std::nullopt;
    }
    double sum = 0;
    for (const std::size_t number : group.numbers) {
        sum += book_shares->share[number];
    }
    return sum;
}

} // namespace risk
