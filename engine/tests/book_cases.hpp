// The books of the accuracy table, as plain numbers: the reference program
// (make_book_reference.cpp) and the test (book_test.cpp) read the same
// inputs. Every shape a desk holds: a written straddle, a covered call, a
// delta-hedged call, butterflies bought and written, a calendar spread, a
// ratio put spread, a strangle, a four-leg book; short and long horizons,
// T = U (payoffs, with atoms), dividends and a negative rate.
#pragma once

#include <vector>

struct CaseLeg {
    const char *type; // put, call or stock
    double K, U, quantity;
};

struct BookCase {
    const char *name;
    double spot, drift, vol, dividend, rate, horizon;
    std::vector<CaseLeg> legs;
    std::vector<double> p; // tail probabilities
};

inline const std::vector<BookCase> &book_cases()
{
    static const std::vector<BookCase> cases = {
        {"written straddle, half a share",
         100, 0.07, 0.25, 0, 0.05, 0.25,
         {{"put", 100, 1, -1}, {"call", 100, 1, -1}, {"stock", 0, 0, 0.5}},
         {0.5, 0.1, 0.01, 0.0001}},
        {"written straddle, one day",
         100, 0.05, 0.2, 0, 0.03, 1.0 / 252,
         {{"put", 100, 0.25, -1}, {"call", 100, 0.25, -1}},
         {0.1, 0.01, 0.001}},
        {"covered call",
         100, 0.08, 0.3, 0, 0.04, 0.25,
         {{"stock", 0, 0, 1}, {"call", 110, 0.5, -1}},
         {0.1, 0.01, 0.0001}},
        {"delta-hedged call",
         50, 0.1, 0.4, 0, 0.02, 1.0 / 12,
         {{"call", 50, 1, 1}, {"stock", 0, 0, -0.59}},
         {0.01, 0.001}},
        {"butterfly bought",
         100, 0.06, 0.2, 0, 0.05, 0.1,
         {{"call", 90, 0.5, 1}, {"call", 100, 0.5, -2}, {"call", 110, 0.5, 1}},
         {0.5, 0.1, 0.01}},
        {"butterfly written, close roots",
         100, 0.06, 0.2, 0, 0.05, 0.1,
         {{"call", 95, 0.2, -1}, {"call", 100, 0.2, 2}, {"call", 105, 0.2, -1}},
         {0.001, 0.0001}},
        {"calendar spread",
         100, 0.05, 0.3, 0, 0.03, 0.25,
         {{"call", 100, 0.5, -1}, {"call", 100, 1.5, 1}},
         {0.1, 0.01, 0.001}},
        {"ratio put spread",
         80, 0.04, 0.35, 0, 0.01, 1.0 / 12,
         {{"put", 80, 1, 1}, {"put", 70, 1, -2}},
         {0.01, 0.001}},
        {"written strangle, long horizon, dividends",
         100, 0.07, 0.2, 0.03, 0.04, 2,
         {{"put", 80, 5, -1}, {"call", 125, 5, -1}},
         {0.1, 0.01, 0.0001}},
        {"straddle, stock and wing; dividends, negative rate",
         100, 0.02, 0.25, 0.02, -0.01, 0.5,
         {{"put", 100, 1, -1}, {"call", 100, 1, -1}, {"stock", 0, 0, 0.1}, {"call", 120, 1, 1}},
         {0.5, 0.1, 0.01, 0.001}},
        {"bull spread at expiry",
         100, 0.05, 0.25, 0, 0.03, 0.25,
         {{"call", 95, 0.25, 1}, {"call", 105, 0.25, -1}},
         {0.5, 0.1}},
        {"bull spread and a written put at expiry: the atom in the tail",
         100, 0.05, 0.25, 0, 0.03, 0.25,
         {{"call", 95, 0.25, 1}, {"call", 105, 0.25, -1}, {"put", 70, 0.25, -1}},
         {0.01, 0.001}},
        {"straddle at expiry beside a longer put",
         100, 0.05, 0.3, 0.01, 0.03, 0.5,
         {{"put", 100, 0.5, -1}, {"call", 100, 0.5, -1}, {"put", 90, 1, 2}},
         {0.1, 0.01}},
        {"the report's written put, half of it",
         100, 0.06, 0.15, 0, 0.06, 1.5,
         {{"put", 110, 2, -0.5}},
         {0.01, 0.0001}},
    };
    return cases;
}
