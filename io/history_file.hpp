// The market history file: daily closes of the book's underlyings, as CSV.
//
//   date,NAME1,NAME2,...
//   2024-01-02,101.5,37.25,...
//
// A header whose first field is `date` and whose other fields name the
// columns (each name once); one row a day, its date in ISO form YYYY-MM-DD
// (a calendar date, the Gregorian leap years), the dates strictly
// ascending; in the columns asked for, a price finite and > 0 (decimal,
// '.' as the point, an exponent allowed). Columns not asked for are skipped
// unread, so a file of 500 names costs the parsing of the book's alone, and
// memory holds only those: a read in one pass, line by line. Empty lines
// are skipped, a line's final '\r' too. A fault is refused with
// HistoryFileError, one line: the source, the line number, the field and
// its value, and what is allowed.
#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace risk {

struct HistoryFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PriceHistory {
    std::vector<std::string> dates;          // one a row, ascending
    std::vector<std::string> names;          // in the order asked for
    std::vector<std::vector<double>> prices; // prices[u][t]: name u on dates[t]
};

// `source` names the input in messages (the file's path).
PriceHistory read_history(std::istream &in, const std::vector<std::string> &names,
                          const std::string &source = "history");
PriceHistory read_history_file(const std::string &path, const std::vector<std::string> &names);

// Refuses a history of fewer than `rows` days, saying what needs them
// (`need`, e.g. "a 10-day scenario").
void check_history_rows(const PriceHistory &history, std::size_t rows, const std::string &need,
                        const std::string &source = "history");

} // namespace risk
