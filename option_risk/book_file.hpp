// The book file: a book in JSON, read with every field checked, and written
// back in the same schema.
//
//   {"rate": 0.05, "horizon": 0.25,
//    "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25, "dividend": 0}],
//    "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1},
//             {"type": "stock", "quantity": 0.5}]}
//
// A time (horizon, expiry) may be a number or a string: a number or a
// fraction such as "10/252". A leg may name its underlying ("underlying":
// "S"); with one underlying it may leave it out. dividend is 0 when left out.
#pragma once

#include "book.hpp"
#include "multi_book.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

// A text as an error line quotes it: on one line and readable on any
// terminal, each control character written out (\n, \t, \r, \x1b; \u0085
// for the C1 controls and \u2028, \u2029; \xff for a byte outside UTF-8),
// and cut after `most` bytes, where a character begins, with "..." for the
// rest. Written out again, the text is the same: a message may be made of
// such pieces and then made printable as a whole.
std::string excerpt(const std::string &text, std::size_t most = 60);
std::string printable(const std::string &text);

// What a book file may be: at most 64 MiB of text, far more than any book
// (a leg is under 100 bytes), and lists and objects nested at most 16 deep
// (a book nests 3: the book, its legs, a leg).
constexpr std::size_t max_book_bytes = std::size_t{64} << 20;
constexpr std::size_t max_book_depth = 16;

// A fault in the book: the place (legs[2].strike), the value as written and
// what is allowed; the value cut to an excerpt, the whole printable.
struct BookError : std::runtime_error {
    BookError(const std::string &place, const std::string &value, const std::string &allowed)
        : std::runtime_error(
            printable(place + (value.empty() ? "" : " " + excerpt(value)) + ": " + allowed))
    {
    }
    // A message that names its place itself.
    explicit BookError(const std::string &message) : std::runtime_error(printable(message)) {}
};

// A finite number, the whole text, in any locale; and a time: that, or a
// fraction of two such numbers with a finite quotient.
std::optional<double> read_number(const std::string &text);
std::optional<double> read_time(const std::string &text);

// The JSON of a book file's text. A BookError at its place for a number
// beyond every double (1e999), a key given twice in one object
// (legs[1].strike: duplicate key), and nesting deeper than max_book_depth,
// found in one pass over the text that builds nothing and does not recurse;
// any other fault nlohmann::json's parse error.
nlohmann::json parse_book_text(const std::string &text);

// How many underlyings the document lists (0 where it lists none).
std::size_t underlying_count(const nlohmann::json &document);

// The book in `document`, on one underlying; throws BookError at the first
// fault.
risk::Book read_book(const nlohmann::json &document);

// A book on several underlyings: each leg names its underlying, and the
// correlation between them, in their order, is a matrix that
// correlation_cholesky (multi_book.hpp) accepts, its factor kept in the
// book; throws BookError at the first fault.
risk::MultiBook read_multi_book(const nlohmann::json &document);

// The checks every book passes, also at each point of a scan: spot, vol and
// strikes above 0, the horizon above 0 and at most every expiry, finite
// drift, dividend and rate. `underlying` is the book's place in the file's
// list of underlyings, which its market's faults name.
void check_book(const risk::Book &book, std::size_t underlying = 0);

nlohmann::json book_json(const risk::Book &book);
