// The fitted book of the four European indices, read back as JSON: the
// fitted fields replaced, the rest kept, the correlation in the file's order.
#include "fit_file.hpp"
#include "history_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace risk;

namespace {

TEST(FitFile, FittedUnderlyingsReplaceTheBooksInItsOrder)
{
    // The file lists SMI before DAX; the history is read as DAX, SMI.
    const nlohmann::json document = nlohmann::json::parse(R"({
        "rate": 0.03, "horizon": "10/252",
        "underlyings": [{"name": "SMI", "spot": 1, "drift": 0.1, "vol": 0.5, "dividend": 0.02},
                        {"name": "DAX", "spot": 1, "drift": 0.1, "vol": 0.5}],
        "correlation": [[1, 0], [0, 1]],
        "legs": [{"type": "put", "strike": 7000, "expiry": 0.5, "quantity": -1, "underlying": "SMI"},
                 {"type": "stock", "quantity": 2, "underlying": "DAX"}]})");
    const std::vector<std::string> names = {"DAX", "SMI"};
    const PriceHistory history = read_history_file(RISK_HISTORY_DATA "/eustockmarkets.csv", names);
    const HistoryFit fit = fit_history(history.prices, {FilterKind::garch}, false);
    const nlohmann::json book = nlohmann::json::parse(fitted_book(document, names, fit).dump());
    const nlohmann::json &smi = book["underlyings"][0];
    const nlohmann::json &dax = book["underlyings"][1];
    EXPECT_EQ(smi["name"], "SMI");
    EXPECT_EQ(smi["spot"].get<double>(), history.prices[1].back());
    EXPECT_EQ(dax["spot"].get<double>(), history.prices[0].back());
    EXPECT_EQ(smi["dividend"].get<double>(), 0.02);
    EXPECT_EQ(dax["drift"].get<double>(), 0.0);
    EXPECT_EQ(dax["vol"].get<double>(), fit.underlyings[0].sigma);
    // GARCH in decimal daily units: a daily variance about 1e-4, and its
    // forecast behind the yearly vol of 10 % to 40 %.
    const nlohmann::json &g = dax["garch"];
    for (const char *key : {"mu", "omega", "alpha", "beta", "log_likelihood"}) {
        EXPECT_TRUE(g.contains(key)) << key;
    }
    EXPECT_GT(g["alpha"].get<double>(), 0);
    EXPECT_LT(g["alpha"].get<double>() + g["beta"].get<double>(), 1);
    EXPECT_LT(g["omega"].get<double>(), 1e-4);
    EXPECT_GT(dax["vol"].get<double>(), 0.1);
    EXPECT_LT(dax["vol"].get<double>(), 0.4);
    // The correlation: in the file's order, symmetric, the fit's entry.
    const auto C = book["correlation"].get<std::vector<std::vector<double>>>();
    EXPECT_EQ(C[0][0], 1);
    EXPECT_EQ(C[0][1], fit.correlation[1][0]);
    EXPECT_EQ(C[0][1], C[1][0]);
    EXPECT_GT(C[0][1], 0.3);
    EXPECT_EQ(book["horizon"], "10/252");
    EXPECT_EQ(book["legs"], document["legs"]);
    EXPECT_THROW(fitted_book(document, {"DAX", "CAC"}, fit), std::invalid_argument);
}

} // namespace
