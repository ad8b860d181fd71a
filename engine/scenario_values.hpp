// A book revalued under scenarios of its underlyings' log returns: the
// historical methods' change of value.
//
// Method: scenario j multiplies each underlying's spot by e^{r_j}, so that
// S_T = S_0 e^{r_j}; every leg is then valued at the horizon as in the
// model methods (book.hpp: Black-Scholes-Merton at the book's vols, rate
// and dividends with U - T left, the payoff at U = T; a share of stock
// e^{dT} S_T), less e^{rT} times its value today. The engine's valuation
// takes the move as the normal draw x with S_T = S_0 exp(m + b x), m = (mu -
// sigma^2/2) T, b = sigma sqrt(T): here x = (r_j - m) / b, which gives back
// r_j to the rounding of long double, so the book's drift plays no part.
// V_j is the book's change (book_value_change: each leg in the terms that
// keep its digits), a leg's change leg_value_change; a MultiBook's V_j is
// the sum over its underlyings' books. Accuracy: that of the engine's
// valuation, some 1e-15 of the size of V's terms. Domain: finite returns,
// each underlying with sigma > 0 and T > 0 (the engine's books); the
// returns' count one per underlying. Each scenario on its own: any split of
// them over threads gives the same bits.
#pragma once

#include "book.hpp"
#include "multi_book.hpp"

#include <vector>

namespace risk {

struct ScenarioValues {
    std::vector<double> V;
    // legs[l][j]: leg l's change in scenario j, the legs in the book's order
    // (a MultiBook's books one after another); empty unless asked for.
    std::vector<std::vector<double>> legs;
};

ScenarioValues scenario_values(const Book &book, const std::vector<double> &log_returns,
                               bool with_legs = false, unsigned threads = 1);

// log_returns[u][j]: underlying u's return in scenario j, the underlyings in
// the order of book.books.
ScenarioValues scenario_values(const MultiBook &book,
                               const std::vector<std::vector<double>> &log_returns,
                               bool with_legs = false, unsigned threads = 1);

// V alone, in double arithmetic: the simulations' kernel
// (book_values_double, blocks of 16 in the engine's own exp, expm1 and
// erfc), V within some 2^-50 of the size of its terms, in double
// throughout: a day's return leaves many a book's V far below its terms,
// where long double again (the simulations' rule, at terms above 2^10 |V|)
// would cost more than the double revaluation. For the backtest's windows,
// revalued afresh each day. One thread.
std::vector<double> scenario_values_double(const std::vector<BookTerms> &terms,
                                           const std::vector<std::vector<double>> &log_returns);

} // namespace risk
