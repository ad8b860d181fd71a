// The book file of underlyings fitted from the history (--fit): the book as
// its file gave it, each fitted underlying's spot, drift and vol replaced
// by the fit's (history_methods.hpp), with GARCH its parameters beside
// them,
//   "garch": {"mu": ..., "omega": ..., "alpha": ..., "beta": ...,
//             "log_likelihood": ...}
// in decimal daily log-return units, and with several underlyings the
// fitted correlation in the file's order of them. Other fields (rate,
// horizon, dividends, legs) are kept as written.
#pragma once

#include "history_methods.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace risk {

// names[u] is the name of fit.underlyings[u]; every one of them must be in
// the document's underlyings (std::invalid_argument naming it otherwise).
nlohmann::json fitted_book(const nlohmann::json &document, const std::vector<std::string> &names,
                           const HistoryFit &fit);

} // namespace risk
