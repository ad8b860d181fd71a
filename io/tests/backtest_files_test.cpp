// The backtest of a DAX book on the example history, its series written
// and read back as a script would: the CSV's fields against the result, the
// picture's exceptions counted.
#include "backtest_files.hpp"
#include "history_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace risk;

namespace {

// Cuts a CSV line at its commas. getline gives no item after a final comma, so a row whose last
// field is empty comes back one short and fails the size check below.
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) {
        fields.push_back(field);
    }
    return fields;
}

TEST(BacktestFiles, CsvAndPictureOfTheDaxBacktest)
{
    const PriceHistory history =
        read_history_file(RISK_HISTORY_DATA "/eustockmarkets.csv", {"DAX"});
    const double S = history.prices[0].back();
    Book book;
    book.market = {"DAX", S, 0.05, 0.2, 0, 0.03, 1.0 / 252};
    // Both legs, puts sold at 95 % of the last price and stock held, lose when the index falls.
    book.legs = {{LegType::put, 0.95 * S, 0.25, -10}, {LegType::stock, 0, 0, 2}};
    MultiBook multi;
    multi.books = {book};
    multi.correlation = {{1}};
    // The first 501 prices make the first 500 returns, so the forecasts begin at date index 501;
    // with the file's 1860 rows that leaves 1860 - 500 - 1 = 1359 of them.
    const std::size_t W = 500;
    const BacktestResult result =
        history_backtest(multi, history.prices, W, 0.01, {FilterKind::ewma, 0.94}, 1, 200);
    // Forecast day t is return W + t, the price of date W + t + 1.
    const std::vector<std::string> dates(history.dates.begin() + static_cast<std::ptrdiff_t>(W + 1),
                                         history.dates.end());
    std::ostringstream csv;
    write_backtest_csv(csv, dates, result);
    std::istringstream in(csv.str());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "date,pnl,quantile,es,exception");
    std::size_t rows = 0;
    std::size_t exceptions = 0;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line);
        ASSERT_EQ(f.size(), 5u) << line;
        EXPECT_EQ(f[0], dates[rows]);
        // Compared with ==, so the writer has to print enough digits for strtod to return the very
        // same double.
        EXPECT_EQ(std::strtod(f[1].c_str(), nullptr), result.pnl[rows]) << line;
        EXPECT_EQ(std::strtod(f[2].c_str(), nullptr), result.quantile[rows]) << line;
        EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), result.es[rows]) << line;
        const bool exception = f[4] == "1";
        // An exception is a result strictly below the quantile, both being signed: a pnl of -120
        // against a quantile of -100 is one, a pnl equal to the quantile is none.
        EXPECT_EQ(exception,
                  std::strtod(f[1].c_str(), nullptr) < std::strtod(f[2].c_str(), nullptr))
            << line;
        exceptions += exception ? 1u : 0u;
        ++rows;
    }
    EXPECT_EQ(rows, history.dates.size() - W - 1);
    EXPECT_EQ(exceptions, result.exception_count);
    // Gives the counts above and the circles below their weight: without exceptions they would
    // agree at 0 and show nothing.
    EXPECT_GT(exceptions, 0u);
    // The angle brackets must reach the picture escaped, else the title would be read as markup.
    const std::string svg = backtest_svg(dates, result, "DAX book <backtest>");
    // With position 0, rfind can match only at the very start of the text.
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("DAX book &lt;backtest&gt;"), std::string::npos);
    // One circle is expected per exception, so the opening tags are counted; the search resumes
    // one character past each hit.
    std::size_t dots = 0;
    for (std::size_t at = svg.find("<circle"); at != std::string::npos;
         at = svg.find("<circle", at + 1)) {
        ++dots;
    }
    EXPECT_EQ(dots, result.exception_count);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    // One date for 1359 rows must be refused, not written as a shorter table.
    EXPECT_THROW(write_backtest_csv(csv, {"2024-01-02"}, result), std::invalid_argument);
    // The statistics' object, read back from its text.
    const nlohmann::json j = nlohmann::json::parse(backtest_json(result).dump());
    EXPECT_EQ(j["days"].get<std::size_t>(), rows);
    EXPECT_EQ(j["exceptions"].get<std::size_t>(), exceptions);
    EXPECT_EQ(j["kupiec"]["statistic"].get<double>(), result.kupiec.statistic);
    EXPECT_EQ(j["kupiec"]["p_value"].get<double>(), result.kupiec.p_value);
    EXPECT_EQ(j["binomial_p_value"].get<double>(), result.binomial_p_value);
    EXPECT_EQ(j["christoffersen"]["independence"]["p_value"].get<double>(),
              result.christoffersen.independence.p_value);
    EXPECT_EQ(j["christoffersen"]["conditional_coverage"]["statistic"].get<double>(),
              result.christoffersen.conditional_coverage.statistic);
    EXPECT_EQ(j["traffic_light"]["zone"], result.traffic_light.zone);
    EXPECT_EQ(j["traffic_light"]["plus_factor"].get<double>(), result.traffic_light.plus_factor);
    EXPECT_EQ(j["es_test"]["z2"].get<double>(), result.z2);
    EXPECT_GE(j["es_test"]["p_value"].get<double>(), 0);

    // The front ends' labels: a result's backtest dated from the history's
    // own dates, a result without one left out, and the picture's title.
    Request request;
    request.history =
        HistoryInput{history.dates, history.prices, W, {FilterKind::ewma, 0.94}, true};
    Result plain{0.975, Method::historical, std::nullopt, book, {}, {}, {}, {}};
    Result tested = plain;
    tested.level = 0.99;
    tested.method = Method::filtered_historical;
    tested.backtest = result;
    // The labels point into this vector, as the address check below shows, so it must stay
    // unchanged while `labelled` is in use.
    const std::vector<Result> results = {plain, tested};
    const std::vector<LabelledBacktest> labelled = labelled_backtests(request, results);
    ASSERT_EQ(labelled.size(), 1u);
    EXPECT_EQ(labelled[0].level, 0.99);
    EXPECT_EQ(labelled[0].method, "filtered_historical");
    EXPECT_EQ(labelled[0].dates, dates) << "first forecast day " << result.first_day;
    EXPECT_EQ(labelled[0].result, &*results[1].backtest);
    // The window is W as set in request.history; the level and the method come with the label.
    EXPECT_EQ(backtest_title(request, labelled[0]), "filtered_historical, level 0.99, window 500");
}

} // namespace
