/*
 * Parses a CSV of daily prices into one vector per requested name, in a single pass over the
 * stream. The header line fixes which column belongs to which name; each later row is checked for
 * its field count, its date and the prices in those columns, then appended. The small helpers cut
 * a line into offsets, trim a field and judge the form of dates and numbers before any conversion.
 * The first fault throws, so no partly read history is returned. Whether there are enough rows for
 * a given use is a separate check, made by the caller after reading.
 */
#include "history_file.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace risk {

namespace {

std::string at_line(const std::string &source, std::size_t line)
{
    return source + " line " + std::to_string(line) + ": ";
}

// The fields of a line, split at commas, as views into it.
struct Field {
    // Half-open offsets, so begin == end is an empty field. They mean something only for the line
    // they were split from.
    std::size_t begin, end;
};

void split(const std::string &line, std::vector<Field> &fields)
{
    // Clearing keeps the capacity, so the caller's one vector serves every row without a fresh
    // allocation.
    fields.clear();
    std::size_t begin = 0;
    // The loop runs one step past the last character so that the final field is closed too: "a,,b"
    // gives (0,1), (2,2), (3,4), and a line without commas gives one field. The result is
    // therefore never empty, which lets the caller read fields[0] unchecked.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ',') {
            fields.push_back({begin, i});
            begin = i + 1;
        }
    }
}

// Strips spaces and tabs at both ends only. Both loops stop where the offsets meet, so a blank
// field becomes an empty string.
std::string trimmed(const std::string &line, Field f)
{
    while (f.begin < f.end && (line[f.begin] == ' ' || line[f.begin] == '\t')) {
        ++f.begin;
    }
    while (f.end > f.begin && (line[f.end - 1] == ' ' || line[f.end - 1] == '\t')) {
        --f.end;
    }
    return line.substr(f.begin, f.end - f.begin);
}

bool is_digit(char c)
{
    // Unlike std::isdigit this ignores the locale and is defined for negative char values, which
    // bytes beyond ASCII can be.
    return c >= '0' && c <= '9';
}

// Whether text is a calendar date YYYY-MM-DD.
bool calendar_date(const std::string &text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    // All eight digit positions are checked before std::atoi runs, since it would quietly accept a
    // sign, a space or trailing letters.
    static constexpr std::size_t digits[] = {0, 1, 2, 3, 5, 6, 8, 9};
    for (std::size_t i : digits) {
        if (!is_digit(text[i])) {
            return false;
        }
    }
    const int year = std::atoi(text.substr(0, 4).c_str());
    const int month = std::atoi(text.substr(5, 2).c_str());
    const int day = std::atoi(text.substr(8, 2).c_str());
    if (month < 1 || month > 12 || day < 1) {
        return false;
    }
    // 2000 and 2024 are leap years, 1900 and 2023 are not, so 2024-02-29 passes and 2023-02-29 is
    // refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month was checked to be 1 to 12 above, which keeps this index inside the table.
    const int last = month == 2 && leap ? 29 : days[month - 1];
    return day <= last;
}

// A decimal number: sign, digits with at most one point, an optional
// exponent; nothing else (no hexadecimal, inf or nan that strtod takes).
bool decimal_form(const std::string &text)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." and a
    // lone sign do not.
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (is_digit(text[i])) {
            ++digits;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exponent = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            ++exponent;
        }
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
        if (exponent == 0) {
            return false;
        }
    }
    // Anything left over fails here. "1.2.3" stops at its second point, with i at 3 of 5
    // characters.
    return i == text.size();
}

} // namespace

PriceHistory read_history(std::istream &in, const std::vector<std::string> &names,
                          const std::string &source)
{
    PriceHistory history;
    history.names = names;
    history.prices.assign(names.size(), {});
    std::string line;
    std::vector<Field> fields;
    std::size_t number = 0;
    // The header: the first line that is not empty.
    bool header = false;
    std::vector<std::size_t> column(names.size(), 0);
    std::size_t header_fields = 0;
    while (std::getline(in, line)) {
        // Empty lines are counted too, so that the number in a message is the line's place in the
        // file.
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        split(line, fields);
        if (!header) {
            header = true;
            header_fields = fields.size();
            if (trimmed(line, fields[0]) != "date") {
                throw HistoryFileError(at_line(source, number) + "the header's first field is '"
                                       + trimmed(line, fields[0])
                                       + "'; it must be 'date', then the underlyings' names");
            }
            for (std::size_t u = 0; u < names.size(); ++u) {
                // Column 0 holds the date and the search starts at 1, so 0 can stand for "not
                // found yet". The messages add 1 to count columns from one.
                std::size_t found = 0;
                for (std::size_t c = 1; c < fields.size(); ++c) {
                    if (trimmed(line, fields[c]) == names[u]) {
                        if (found != 0) {
                            throw HistoryFileError(
                                at_line(source, number) + "the header names '" + names[u]
                                + "' in columns " + std::to_string(found + 1) + " and "
                                + std::to_string(c + 1) + "; each underlying needs one column");
                        }
                        found = c;
                    }
                }
                if (found == 0) {
                    throw HistoryFileError(at_line(source, number) + "the header has no column '"
                                           + names[u] + "'; the book's underlyings each need one");
                }
                column[u] = found;
            }
            continue;
        }
        // Equal field counts are what make fields[column[u]] below a valid index, as each column
        // was found within the header.
        if (fields.size() != header_fields) {
            throw HistoryFileError(at_line(source, number) + std::to_string(fields.size())
                                   + " fields; the header has " + std::to_string(header_fields));
        }
        std::string date = trimmed(line, fields[0]);
        if (!calendar_date(date)) {
            throw HistoryFileError(at_line(source, number) + "date '" + date
                                   + "' is not a calendar date YYYY-MM-DD");
        }
        // Dates of this fixed form, with zeros in front, sort as text in calendar order, so a
        // string comparison is enough. It has to follow the calendar_date check, which guarantees
        // the form.
        if (!history.dates.empty() && !(history.dates.back() < date)) {
            throw HistoryFileError(at_line(source, number) + "date " + date
                                   + (history.dates.back() == date
                                          ? " repeats the line before"
                                          : " comes after " + history.dates.back())
                                   + "; the dates must be strictly ascending");
        }
        for (std::size_t u = 0; u < names.size(); ++u) {
            const std::string text = trimmed(line, fields[column[u]]);
            if (text.empty()) {
                throw HistoryFileError(at_line(source, number) + names[u]
                                       + "'s price is missing; every day needs one, > 0");
            }
            // strtod runs only on text of the decimal form; -1 fills in otherwise. The test below
            // still needs isfinite, as "1e999" has a valid form but overflows to infinity.
            const double price = decimal_form(text) ? std::strtod(text.c_str(), nullptr) : -1;
            if (!decimal_form(text) || !std::isfinite(price) || !(price > 0)) {
                throw HistoryFileError(at_line(source, number) + names[u] + "'s price '" + text
                                       + "' is not a finite decimal number > 0");
            }
            history.prices[u].push_back(price);
        }
        // Added once the row's prices are all in, so each prices[u] stays as long as dates. The
        // move comes last because the messages above still use the text.
        history.dates.push_back(std::move(date));
    }
    // A header without rows is no fault here: it returns a history with no dates, which
    // check_history_rows can then refuse.
    if (!header) {
        throw HistoryFileError(source
                               + ": empty; it needs a header 'date,NAME,...' and a row "
                                 "a day");
    }
    return history;
}

PriceHistory read_history_file(const std::string &path, const std::vector<std::string> &names)
{
    // Binary mode leaves line endings untouched on every platform; read_history drops the '\r'
    // itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw HistoryFileError(path + ": cannot be opened for reading");
    }
    return read_history(in, names, path);
}

void check_history_rows(const PriceHistory &history, std::size_t rows, const std::string &need,
                        const std::string &source)
{
    // Exactly `rows` days are enough; only fewer are refused.
    if (history.dates.size() < rows) {
        throw HistoryFileError(source + ": " + std::to_string(history.dates.size())
                               + " days of prices; " + need + " needs at least "
                               + std::to_string(rows));
    }
}

} // namespace risk
