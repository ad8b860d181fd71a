// The market's history and the settings of the methods on it, read into a
// request as every front end reads them: the book's underlyings' columns,
// the horizon in whole trading days (252 a year), the window within the
// scenarios, the filter and EWMA's lambda, the backtest on a one-day
// horizon with a window of 250 days unless given, and its GARCH refits'
// spacing in days; and the book fitted from the history. Every fault throws risk::InputError naming
// the setting by the command's flag ("history", "horizon", "window", "filter", "lambda",
// "backtest", "refit"), the history file's own faults under "history" with
// their line.
#pragma once

#include "evaluate.hpp"
#include "history_file.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace risk::io {

struct HistoryTexts {
    // The history as the fault quotes it (a path, or "history" for a text),
    // and its reader: the named columns read, HistoryFileError on a fault.
    std::string source;
    std::function<PriceHistory(const std::vector<std::string> &names)> read;
    std::optional<std::string> window, filter, lambda, refit;
    bool backtest = false;
};

// The underlyings' names as the history's columns: the book's, or each of
// several books'.
std::vector<std::string> history_names(const Request &request);

// Sets request.history; the methods must be read first. Without a history
// (texts.read empty) it refuses, in this order, the methods on one
// (check_history, `asked` the methods as given) and the first of the
// settings on one that is given (window, filter, lambda, refit, backtest):
// "works on the market's history: give --history FILE".
void read_history(const HistoryTexts &texts, Request &request, const std::string &asked = "");

// The filter that the fit (--fit) takes: the history's where
// filtered_historical is among the methods, else none (the daily log
// returns' sample variance).
FilterChoice fit_filter(const Request &request);

// The book file `document` with its underlyings fitted from the request's
// history (fit_file.hpp): the history's columns of history_names, the
// filter of fit_filter, the drift too where fit_drift; InputError "fit"
// without a history.
nlohmann::json fit_book(const nlohmann::json &document, const Request &request, bool fit_drift);

} // namespace risk::io
