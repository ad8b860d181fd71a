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
#include "evaluate.hpp"
#include "input_error.hpp"
#include "multi_book.hpp"
#include "request_check.hpp"

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

// The message pieces of input_error.hpp, by the names the readers use.
using risk::excerpt;
using risk::printable;

// What a book file may be: at most 64 MiB of text, far more than any book
// (a leg is under 100 bytes), and lists and objects nested at most 16 deep
// (a book nests 3: the book, its legs, a leg).
constexpr std::size_t max_book_bytes = std::size_t{64} << 20;
constexpr std::size_t max_book_depth = 16;

// A fault in the book: the place (legs[2].strike), the value as written and
// what is allowed; the value cut to an excerpt, the whole printable.
struct BookError : risk::InputError {
    using risk::InputError::InputError;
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

// The checks every book passes (check_book) are the engine's.
using risk::check_book;

nlohmann::json book_json(const risk::Book &book);

// A fault in the book file, said with the file's name (or --book's).
struct BookFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text of the book file `name` ("-": `in`), at most max_book_bytes;
// a BookFileError with its cause where it cannot be read.
std::string read_book_text(const std::string &name, std::istream &in);

// The JSON of the book file `name`; a BookFileError for text that is not
// JSON, or for a number beyond every double, a key twice, a nesting too deep.
nlohmann::json read_book_file(const std::string &name, std::istream &in);

// The book in `document` read into `request`: its book on one underlying,
// or on several (request.several, request.book its first underlying's) with
// its legs' written order (request.legs), and each leg's share of a
// simulation asked for (request.simulated_shares); a BookError (an
// InputError) at the first fault, named by its place (legs[2].strike).
void book_request(const nlohmann::json &document, risk::Request &request);

// The same of the book file `name`: its book on one underlying, or
// on several (request.several, request.book its first underlying's) with
// its legs' written order (request.legs); a BookFileError at the first
// fault. Returns the document as read.
nlohmann::json read_book_request(const std::string &name, std::istream &in, risk::Request &request);
