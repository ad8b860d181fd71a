// The history reader: the example data read back by columns, its refusals
// as a table, each with the line and the field it names.
#include "history_file.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace risk;

namespace {

// Reads a history from a string. The name h.csv is what the refusals begin with, so the messages
// below can be compared whole.
PriceHistory read_text(const std::string &text, const std::vector<std::string> &names)
{
    std::istringstream in(text);
    return read_history(in, names, "h.csv");
}

TEST(HistoryFile, ReadsTheBooksColumnsInItsOrder)
{
    // FTSE is the last column of the file and DAX the first: asking for them in this order shows
    // that prices follow the names given, not the columns.
    const PriceHistory h =
        read_history_file(RISK_HISTORY_DATA "/eustockmarkets.csv", {"FTSE", "DAX"});
    ASSERT_EQ(h.dates.size(), 1860u);
    ASSERT_EQ(h.prices.size(), 2u);
    EXPECT_EQ(h.dates.front(), "1991-07-01");
    EXPECT_EQ(h.dates.back(), "1998-08-14");
    // The first and last rows of the file: DAX, SMI, CAC, FTSE.
    EXPECT_EQ(h.prices[0].front(), 2443.6);
    EXPECT_EQ(h.prices[1].front(), 1628.75);
    EXPECT_EQ(h.prices[0].back(), 5455.0);
    EXPECT_EQ(h.prices[1].back(), 5473.72);
    // Spaces around fields, a '\r' before the newline, an empty line and
    // columns not asked for (even empty or not numbers) are let be.
    const PriceHistory small = read_text(
        "date , A,skip,B\r\n2024-02-28, 1.5 ,x, 2e1\r\n\n2024-02-29,1.25,,3\n", {"B", "A"});
    // The empty line adds no row, and the empty field of the last row sits under `skip`, which was
    // not asked for, so no price is missing.
    ASSERT_EQ(small.dates.size(), 2u);
    EXPECT_EQ(small.dates[1], "2024-02-29");
    // B was asked for first, so it is prices[0]; its 2e1 is a decimal with an exponent and gives
    // 20.
    EXPECT_EQ(small.prices[0], (std::vector<double>{20, 3}));
    EXPECT_EQ(small.prices[1], (std::vector<double>{1.5, 1.25}));
}

TEST(HistoryFile, RefusesWithTheLineAndTheField)
{
    struct Case {
        const char *what;
        const char *text;
        const char *message; // the whole message, one line
    };
    // fault, file text (names asked for: A and B), message
    const std::vector<Case> cases = {
        {"empty", "", "h.csv: empty; it needs a header 'date,NAME,...' and a row a day"},
        {"header without date", "day,A,B\n",
         "h.csv line 1: the header's first field is 'day'; it must be 'date', then the "
         "underlyings' names"},
        {"missing column", "date,A,C\n2024-01-02,1,2\n",
         "h.csv line 1: the header has no column 'B'; the book's underlyings each need one"},
        {"column twice", "date,A,B,A\n",
         "h.csv line 1: the header names 'A' in columns 2 and 4; each underlying needs one "
         "column"},
        {"short row", "date,A,B\n2024-01-02,1\n", "h.csv line 2: 2 fields; the header has 3"},
        {"not a date", "date,A,B\n2024-01-02,1,2\n02/01/2024,1,2\n",
         "h.csv line 3: date '02/01/2024' is not a calendar date YYYY-MM-DD"},
        {"no 29 February", "date,A,B\n2023-02-29,1,2\n",
         "h.csv line 2: date '2023-02-29' is not a calendar date YYYY-MM-DD"},
        {"no 29 February in 1900", "date,A,B\n1900-02-29,1,2\n",
         "h.csv line 2: date '1900-02-29' is not a calendar date YYYY-MM-DD"},
        {"month 13", "date,A,B\n2023-13-01,1,2\n",
         "h.csv line 2: date '2023-13-01' is not a calendar date YYYY-MM-DD"},
        {"out of order", "date,A,B\n2024-01-03,1,2\n2024-01-02,1,2\n",
         "h.csv line 3: date 2024-01-02 comes after 2024-01-03; the dates must be strictly "
         "ascending"},
        {"repeated", "date,A,B\n2024-01-03,1,2\n\n2024-01-03,1,2\n",
         "h.csv line 4: date 2024-01-03 repeats the line before; the dates must be strictly "
         "ascending"},
        {"missing price", "date,A,B\n2024-01-03,1, \n",
         "h.csv line 2: B's price is missing; every day needs one, > 0"},
        {"zero price", "date,A,B\n2024-01-03,0,2\n",
         "h.csv line 2: A's price '0' is not a finite decimal number > 0"},
        {"negative price", "date,A,B\n2024-01-03,-4.5,2\n",
         "h.csv line 2: A's price '-4.5' is not a finite decimal number > 0"},
        {"not a number", "date,A,B\n2024-01-03,1,2x\n",
         "h.csv line 2: B's price '2x' is not a finite decimal number > 0"},
        {"infinite", "date,A,B\n2024-01-03,1e400,2\n",
         "h.csv line 2: A's price '1e400' is not a finite decimal number > 0"},
        {"nan", "date,A,B\n2024-01-03,nan,2\n",
         "h.csv line 2: A's price 'nan' is not a finite decimal number > 0"},
        {"hexadecimal", "date,A,B\n2024-01-03,0x10,2\n",
         "h.csv line 2: A's price '0x10' is not a finite decimal number > 0"},
    };
    // An exception of another type is not caught in the loop and would end the test at that case.
    for (const Case &c : cases) {
        try {
            read_text(c.text, {"A", "B"});
            // Reached only if nothing was thrown. ADD_FAILURE records the case and lets the loop
            // go on, so one run shows each case that was read.
            ADD_FAILURE() << c.what << ": read without a refusal";
        } catch (const HistoryFileError &e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
    // 2000 is a leap year because 400 divides it, the counterpart of 1900 above; the gap of years
    // between the two rows is no fault.
    const PriceHistory h = read_text("date,A,B\n2000-02-29,1,2\n2024-01-03,1,2\n", {"A", "B"});
    // Two rows are exactly the least asked for here, so the limit itself passes.
    EXPECT_NO_THROW(check_history_rows(h, 2, "a one-day scenario", "h.csv"));
    try {
        // Ten daily changes need 11 prices. The caller gives the count and the words, and
        // check_history_rows puts both in its message.
        check_history_rows(h, 11, "a 10-day scenario", "h.csv");
        ADD_FAILURE() << "2 rows for 11";
    } catch (const HistoryFileError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "h.csv: 2 days of prices; a 10-day scenario needs at least 11");
    }
    // A path that cannot be opened is refused with the same type as bad contents, so one catch
    // serves for both.
    EXPECT_THROW(read_history_file("/nonexistent/folder/h.csv", {"A"}), HistoryFileError);
}

} // namespace
