// The results of a request written for a person or a program: a text table,
// CSV rows or one JSON document, each format by its own reporter
// (text_report.cpp, csv_report.cpp, json_report.cpp). A reporter takes the
// engine's request and results and what the front end read (the book as
// written, its switches) and decides nothing about the figures.
#pragma once

#include "book_breakdown.hpp"
#include "evaluate.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace risk::io {

// What the output describes besides its results: the request evaluated,
// whether its book came from a book file (else it is the one option that
// the flags give, a one-leg book), that book as read (echoed as the JSON's
// inputs), and how much of a large book to list.
struct Report {
    Request request;
    bool from_book = false;
    nlohmann::json book;
    bool all_legs = false; // every leg of a book beyond 20, not a summary
    bool by_group = false; // also each group's own figures
    // The program and version that the JSON names.
    std::string program = "option_risk";
    std::string version;
};

// A group's own results, computed as a book of its legs alone
// (book_groups, book_breakdown.hpp), in the order of the book's results.
struct GroupResults {
    Group group;
    std::vector<Result> results;
};

// Every group's results, each group evaluated as a book.
std::vector<GroupResults> evaluate_groups(const Request &request);

// The text table: the inputs, the legs, a row per result, the groups' rows
// and the legs' shares; its d quantile and d TCE columns are each method's
// difference from exact, where the request asks for exact beside every
// method (Request::with_exact).
void write_text(const Report &report, const std::vector<Result> &results,
                const std::vector<GroupResults> &groups, std::ostream &out);

// The JSON document: the inputs as given (a scanned one as its range) and
// every result, each with the scanned input's value at its point.
void write_json(const Report &report, const std::vector<Result> &results,
                const std::vector<GroupResults> &groups, std::ostream &out);

// CSV, a row at a time, so that a scan of any length is written as it is
// computed: the header, then a row per result of the book, then (with
// by_group) a row per result of each group with its share of the book's
// TCE in the book's result at the same place.
std::string csv_header(const Report &report);
// The whole CSV of results held, the groups' rows after the book's.
void write_csv(const Report &report, const std::vector<Result> &results,
               const std::vector<GroupResults> &groups, std::ostream &out);
void append_csv_row(const Report &report, const Result &result, std::string &rows,
                    const Group *group = nullptr, std::optional<double> share_of_book = {});

// The shortest texts of a CSV's input columns as the rows go by: each
// column's last value and its text. Every row of a scan repeats the inputs
// but the scanned one, so that a text is formed only where its value changes
// (the shortest text of a double costs more than the rest of its row).
class CsvInputTexts {
  public:
    // The text kept for `value` in input column `column` with the comma
    // after it, in `text_bytes` readable bytes, and its length in `size`; or
    // null where the column's last value is another.
    static constexpr std::size_t text_bytes = 32;
    const char *kept(std::size_t column, double value, std::size_t &size) const;
    // `text` kept as the text of `value` in input column `column`.
    void keep(std::size_t column, double value, std::string_view text);

  private:
    struct Text {
        std::uint64_t bits = 0; // the value's, so that 0 and -0 differ and a NaN is itself
        std::size_t size = 0;
        char digits[text_bytes] = {}; // the text and its comma
    };
    std::vector<Text> texts_;
};

// The same row with the input texts kept from the rows before it.
void append_csv_row(const Report &report, const Result &result, std::string &rows,
                    CsvInputTexts &inputs, const Group *group = nullptr,
                    std::optional<double> share_of_book = {});

} // namespace risk::io
