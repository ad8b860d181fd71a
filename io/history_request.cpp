/*
 * Turns the history settings, still text, into the request's HistoryInput, and fits a book from
 * it. The engine's check runs twice: on an empty history before the file is read, so that a bad
 * horizon costs no parsing, and again on the finished input. In between, the file is read for the
 * columns of history_names, and the settings are parsed against its length and against each other.
 * Faults from the file and from the engine are rethrown as InputError in the terms the user gave.
 * fit_book later uses the same names, which keeps its columns and the fitted figures in one order.
 */
#include "history_request.hpp"

#include "decimal_text.hpp"
#include "fit_file.hpp"
#include "request_check.hpp"
#include "request_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace risk::io {

// The order matters: it becomes the order of the price columns, and fit_book relies on it to match
// names with fitted figures.
std::vector<std::string> history_names(const Request &request)
{
    std::vector<std::string> names;
    if (request.several) {
        for (const Book &book : request.several->books) {
            names.push_back(book.market.name);
        }
    } else {
        names.push_back(request.book.market.name);
    }
    return names;
}

void read_history(const HistoryTexts &texts, Request &request, const std::string &asked)
{
    if (!texts.read) {
        request.history.reset();
        check_history(request, asked);
        // The list's order decides which setting is reported when several are given. Refusing them
        // keeps a setting from being silently ignored.
        for (const auto &[field, given] :
             {std::pair<const char *, bool>{"window", texts.window.has_value()},
              {"filter", texts.filter.has_value()},
              {"lambda", texts.lambda.has_value()},
              {"refit", texts.refit.has_value()},
              {"backtest", texts.backtest}}) {
            if (given) {
                throw InputError(field, "", "works on the market's history: give --history FILE");
            }
        }
        return;
    }
    // The engine's checks of the history's settings, a fault quoting the
    // setting's text as given.
    const auto check = [&] {
        try {
            check_history(request);
        } catch (const InputError &error) {
            // The two branches differ in type, so the result is a temporary optional whose life
            // the reference extends. Fields other than these two, and settings not given, keep the
            // engine's own value.
            const std::optional<std::string> &given = error.field == "window"   ? texts.window
                                                      : error.field == "lambda" ? texts.lambda
                                                                                : std::nullopt;
            throw InputError(error.field, given ? *given : error.value, error.allowed);
        }
    };
    // The horizon's whole days, before the file is read.
    request.history = HistoryInput{};
    check();
    const std::size_t h = history_days(request);
    HistoryInput input;
    try {
        PriceHistory history = texts.read(history_names(request));
        // A scenario spans h days and so needs h + 1 prices: for h = 10, 11 rows give one
        // scenario.
        check_history_rows(history, h + 1, "a scenario of " + std::to_string(h) + " trading days",
                           texts.source);
        if (texts.backtest) {
            check_history_rows(history, 3, "a backtest", texts.source);
        }
        input.dates = std::move(history.dates);
        input.prices = std::move(history.prices);
    } catch (const HistoryFileError &error) {
        std::string message = error.what();
        if (message.rfind(texts.source, 0) == 0) {
            message.erase(0, texts.source.size());
            message.erase(0, message.find_first_not_of(": "));
        }
        throw InputError("history", texts.source, message);
    }
    // Cannot wrap below zero, as at least h + 1 rows were required above. With 1001 dates and h =
    // 10 there are 991 scenarios, the largest window allowed.
    const std::size_t scenarios = input.dates.size() - h;
    if (texts.window) {
        input.window = static_cast<std::size_t>(
            read_whole({"window", 1, scenarios,
                        "must be a whole number from 1 to " + std::to_string(scenarios)
                            + ", the history's scenarios of " + std::to_string(h) + " days"},
                       *texts.window));
    }
    // Read before lambda and refit, which are each accepted for one kind of filter only.
    if (texts.filter) {
        if (*texts.filter != "ewma" && *texts.filter != "garch") {
            throw InputError("filter", *texts.filter, "must be ewma or garch");
        }
        input.filter.kind = *texts.filter == "ewma" ? FilterKind::ewma : FilterKind::garch;
    }
    if (texts.lambda) {
        input.filter.lambda = read_setting("lambda", *texts.lambda);
        if (input.filter.kind != FilterKind::ewma) {
            throw InputError("lambda", *texts.lambda, "is EWMA's: give --filter ewma");
        }
    }
    if (texts.refit) {
        input.filter.refit = static_cast<std::size_t>(
            read_whole({"refit", 1, std::numeric_limits<std::size_t>::max(),
                        "must be a whole number of days, 1 or more"},
                       *texts.refit));
        if (input.filter.kind != FilterKind::garch) {
            throw InputError("refit", *texts.refit, "spaces GARCH's refits: give --filter garch");
        }
        if (!texts.backtest) {
            throw InputError("refit", *texts.refit, "spaces a backtest's refits: give --backtest");
        }
    }
    if (texts.backtest) {
        // A backtest needs a window that leaves days to forecast: 250 unless
        // given.
        const std::size_t days = input.dates.size() - 1;
        // A window read from text is at least 1, so 0 means none was given. 1001 dates make 1000
        // daily returns and a window of 250; the minimum of 3 dates makes 2 returns and a window
        // of 1, leaving one day to forecast.
        if (input.window == 0) {
            input.window = std::min<std::size_t>(250, days - 1);
        }
        input.backtest = true;
    }
    request.history = std::move(input);
    // The second check sees the real dates, prices and settings, which the first could not.
    check();
}

FilterChoice fit_filter(const Request &request)
{
    FilterChoice filter = request.history ? request.history->filter : FilterChoice{};
    if (std::find(request.methods.begin(), request.methods.end(), Method::filtered_historical)
        == request.methods.end()) {
        // Only the kind is reset; lambda and refit keep their values in the copy, and the request
        // itself is unchanged.
        filter.kind = FilterKind::none;
    }
    return filter;
}

nlohmann::json fit_book(const nlohmann::json &document, const Request &request, bool fit_drift)
{
    if (!request.history) {
        throw InputError("fit", "", "works on the market's history: give --history FILE");
    }
    return fitted_book(document, history_names(request),
                       fit_history(request.history->prices, fit_filter(request), fit_drift));
}

} // namespace risk::io
