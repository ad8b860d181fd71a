// The command on the market's history, its output read as a script would:
// the JSON's figures against the engine's own on the same scenarios, the
// backtest's object, the picture and the fitted book written; the refusals
// of the history's flags as a table of whole lines.
#include "command_run.hpp"
#include "risk_cli.hpp"

#include "history_file.hpp"
#include "history_methods.hpp"
#include "option_model.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both macros must be defined when this is compiled, as folders: the tests append "/" and a file
// name to them. Only input files come from here; whatever a test writes goes into its Folder.
const std::string data = RISK_HISTORY_DATA;
const std::string examples = RISK_EXAMPLES;

// A folder of this run's own, removed at the end.
struct Folder {
    // Hand a Folder on by reference, as one_day_book takes it: a copy would hold the same path,
    // and its destructor would remove the directory while the first still uses it.
    std::filesystem::path path;
    Folder()
    {
        // A random number and the clock's count together form the name, so that test processes
        // running at the same time get different directories. create_directories accepts one that
        // already exists, so a clash would go unnoticed.
        std::random_device device;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path = std::filesystem::temp_directory_path()
               / ("option_risk_history_" + std::to_string(device()) + "_" + std::to_string(stamp));
        std::filesystem::create_directories(path);
    }
    ~Folder()
    {
        // The overload with an error_code reports a failed removal instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Returns the path of `name` in the folder, and writes the file only when there is text. With
    // no text nothing is created, which is how the tests name the pictures and fitted books that
    // the command itself is to write. The temporary stream closes at the end of its statement, so
    // the contents are on disk before the path is returned.
    std::string file(const std::string &name, const std::string &text = "") const
    {
        std::string where = (path / name).string();
        if (!text.empty()) {
            std::ofstream(where, std::ios::binary) << text;
        }
        return where;
    }
};

// The example book with a one-day horizon, for the backtest.
std::string one_day_book(const Folder &folder)
{
    // The book is edited as text, so the horizon has to stand in the example exactly as spelled
    // below, space included. If it is not found, or the example cannot be opened, find() gives
    // npos and replace() throws std::out_of_range: the test then fails here instead of running on
    // with a ten-day book.
    std::ifstream in(examples + "/european_indices.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string book = text.str();
    const std::string ten = "\"horizon\": \"10/252\"";
    book.replace(book.find(ten), ten.size(), "\"horizon\": \"1/252\"");
    return folder.file("one_day.json", book);
}

// Goes two ways to the same figures: through the command's flags and JSON, and straight into
// history_method_figures with a HistoryInput filled by hand. A flag that failed to reach the
// engine would show as a difference. The window and the filter are therefore written twice and
// must be changed together.
TEST(HistoryCommand, FiguresInJsonAreTheEnginesOnTheHistorysScenarios)
{
    const std::string book = examples + "/european_indices.json";
    const std::string history = data + "/eustockmarkets.csv";
    const CommandRun r =
        run({"--book", book, "--history", history, "--method", "historical,filtered_historical",
             "--filter", "garch", "--window", "1500", "--level", "0.99,0.975", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json document = nlohmann::json::parse(r.out);
    const nlohmann::json &results = document["results"];
    // Two methods at two levels give four results.
    ASSERT_EQ(results.size(), 4u);
    // The engine on the same prices: the columns in the book's order.
    const risk::Request request = read_request({"--book", book}, std::cin);
    // A reference into `request`, which has to outlive it. That request was read with --book
    // alone, so the seed and the number of threads used below are the command's defaults, as in
    // the run above, which sets neither.
    const risk::MultiBook &several = *request.several;
    std::vector<std::string> names;
    for (const risk::Book &one : several.books) {
        names.push_back(one.market.name);
    }
    risk::HistoryInput input;
    input.prices = risk::read_history_file(history, names).prices;
    input.window = 1500;
    input.filter.kind = risk::FilterKind::garch;
    for (const nlohmann::json &result : results) {
        // Level and method are taken from the result itself, so the comparison does not depend on
        // the order in which the command lists its results.
        const double level = result["level"].get<double>();
        const bool filtered = result["method"] == "filtered_historical";
        const risk::TailFigures expected = risk::history_method_figures(
            several, input, filtered, risk::tail_probability(level), request.seed, request.threads);
        const std::string where =
            result["method"].get<std::string>() + " at " + std::to_string(level);
        // Compared for equality, without a tolerance: the JSON has to carry enough digits for each
        // double to read back as the same value, and the engine has to repeat its result exactly.
        EXPECT_EQ(result["quantile"].get<double>(), expected.quantile) << where;
        EXPECT_EQ(result["tce"].get<double>(), expected.tce) << where;
        EXPECT_EQ(result["quantile_low_95"].get<double>(), *expected.quantile_low) << where;
        EXPECT_EQ(result["tce_standard_error"].get<double>(), *expected.error) << where;
        // The shares have to add up to the tail expectation they divide. Adding them rounds, so
        // this check alone allows a relative difference of 1e-9.
        double shares = 0;
        for (const nlohmann::json &share : result["shares"]) {
            shares += share["share"].get<double>();
        }
        EXPECT_NEAR(shares, expected.tce, 1e-9 * std::fabs(expected.tce)) << where;
        EXPECT_TRUE(result["note"].is_null()) << where;
    }
    // Filtered to the last days' volatility, the figures differ from the
    // plain history's.
    EXPECT_NE(results[0]["quantile"], results[1]["quantile"]);
}

TEST(HistoryCommand, BacktestPictureAndFittedBook)
{
    // Declared first and so destroyed last, after the streams opened further down on its files
    // have closed.
    const Folder folder;
    const std::string book = one_day_book(folder);
    const std::string plot = folder.file("backtest.svg");
    const std::string fitted = folder.file("fitted.json");
    const CommandRun r = run({"--book", book, "--history", data + "/eustockmarkets.csv", "--method",
                              "historical,filtered_historical", "--backtest", "--window", "500",
                              "--plot", plot, "--fit", fitted, "--fit-drift", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json results = nlohmann::json::parse(r.out)["results"];
    // No --level is given, so there is one result for each method, at the default level; the
    // picture's title below shows it to be 0.99.
    ASSERT_EQ(results.size(), 2u);
    for (const nlohmann::json &result : results) {
        const nlohmann::json &b = result["backtest"];
        const std::string method = result["method"];
        // 1,860 closes give 1,859 daily returns; 500 of them the first window.
        EXPECT_EQ(b["days"].get<int>(), 1359) << method;
        // At level 0.99 about 1,359 × 0.01 = 13.6 exceptions are expected. The bounds are wide on
        // purpose of plausibility: they catch a backtest that counts none or far too many, not a
        // small shift in the figures.
        const int x = b["exceptions"].get<int>();
        EXPECT_GT(x, 0) << method;
        EXPECT_LT(x, 60) << method;
        for (const char *test : {"kupiec"}) {
            EXPECT_GE(b[test]["statistic"].get<double>(), 0) << method;
            EXPECT_GT(b[test]["p_value"].get<double>(), 0) << method;
            EXPECT_LE(b[test]["p_value"].get<double>(), 1) << method;
        }
        EXPECT_GT(b["binomial_p_value"].get<double>(), 0) << method;
        // These two statistics sit one level deeper in the JSON than Kupiec's, under
        // "christoffersen".
        for (const char *test : {"independence", "conditional_coverage"}) {
            const nlohmann::json &c = b["christoffersen"][test];
            EXPECT_GE(c["statistic"].get<double>(), 0) << method << " " << test;
            EXPECT_LE(c["p_value"].get<double>(), 1) << method << " " << test;
        }
        // The traffic light counts the exceptions of the last 250 forecast days only, so its count
        // cannot exceed that of the whole backtest.
        const nlohmann::json &light = b["traffic_light"];
        const int recent = light["exceptions"].get<int>();
        EXPECT_LE(recent, x) << method;
        // Up to 4 exceptions are green, 5 to 9 yellow, 10 or more red: 4 is still green and 9
        // still yellow.
        EXPECT_EQ(light["zone"], recent <= 4 ? "green" : (recent <= 9 ? "yellow" : "red"));
        EXPECT_TRUE(b["es_test"]["z2"].is_number()) << method;
        EXPECT_GE(b["es_test"]["p_value"].get<double>(), 0) << method;
    }
    // The text table shows each backtest under its row, within 80 columns.
    const CommandRun text = run({"--book", book, "--history", data + "/eustockmarkets.csv",
                                 "--method", "historical", "--backtest", "--window", "500"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The expected text takes its count from the first JSON result, which must therefore be the
    // historical method, the only one in this text run. Both runs share the book, the history and
    // the window, so the counts have to agree.
    const std::string days = "backtest: 1359 days, "
                             + std::to_string(results[0]["backtest"]["exceptions"].get<int>())
                             + " exceptions; Kupiec p ";
    EXPECT_NE(text.out.find(days), std::string::npos) << text.out;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 looks at the start of the line only, so it serves as a test for a
        // prefix. Lines without this indent are not held to the 80 columns.
        if (line.rfind("         ", 0) == 0) { // the rows' own lines, indented
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
    std::ifstream svg(plot);
    std::stringstream picture;
    picture << svg.rdbuf();
    // The picture has to open with the svg element itself: an XML declaration or a blank line
    // before it would fail here.
    EXPECT_EQ(picture.str().rfind("<svg", 0), 0u);
    // The title names the first series: the first method given, at its level and window.
    EXPECT_NE(picture.str().find("historical, level 0.99, window 500"), std::string::npos);
    // The fitted book reads back as a book; its underlyings carry the fit.
    std::ifstream in(fitted);
    const nlohmann::json fit = nlohmann::json::parse(in);
    for (const nlohmann::json &u : fit["underlyings"]) {
        // A range of plausible yearly volatilities, 5% to 60%, not an expected value. One left per
        // day, near 0.01 for a share index, would fall below it.
        EXPECT_GT(u["vol"].get<double>(), 0.05) << u["name"];
        EXPECT_LT(u["vol"].get<double>(), 0.6) << u["name"];
        EXPECT_NE(u["drift"].get<double>(), 0) << u["name"] << ": --fit-drift";
    }
    // delta_normal is run without --history, so this succeeds only if the fitted file is a
    // complete book on its own.
    const CommandRun back = run({"--book", fitted, "--method", "delta_normal", "--format", "json"});
    EXPECT_EQ(back.status, 0) << back.err;
    // With GARCH each underlying carries its parameters.
    const CommandRun garch =
        run({"--book", book, "--history", data + "/eustockmarkets.csv", "--method",
             "filtered_historical", "--filter", "garch", "--fit", fitted});
    // This run wrote over the fitted book of the first one; `fit` was parsed before and is not
    // affected.
    ASSERT_EQ(garch.status, 0) << garch.err;
    std::ifstream again(fitted);
    const nlohmann::json with_garch = nlohmann::json::parse(again);
    for (const nlohmann::json &u : with_garch["underlyings"]) {
        for (const char *key : {"mu", "omega", "alpha", "beta", "log_likelihood"}) {
            EXPECT_TRUE(u["garch"][key].is_number()) << u["name"] << " " << key;
        }
        // --fit-drift is left out this time, and the drift written is 0, where the first run's fit
        // gave another value.
        EXPECT_EQ(u["drift"].get<double>(), 0) << u["name"];
    }
    // The added "garch" object must not keep the command from reading the file as a book.
    EXPECT_EQ(run({"--book", fitted, "--method", "delta_normal"}).status, 0);
}

// The CSV series read as a script reads it, each backtest's rows checked
// against the JSON's statistics of the same request and the history's dates.
TEST(HistoryCommand, BacktestSeriesInCsvAgreeWithTheJson)
{
    const Folder folder;
    // Shared by both runs, which then differ in nothing but --format. Two levels and two methods
    // make four series.
    const std::vector<std::string> args = {"--book",     one_day_book(folder),
                                           "--history",  data + "/eustockmarkets.csv",
                                           "--method",   "historical,filtered_historical",
                                           "--level",    "0.99,0.975",
                                           "--backtest", "--window",
                                           "300"};
    std::vector<std::string> with_json = args;
    with_json.insert(with_json.end(), {"--format", "json"});
    std::vector<std::string> with_csv = args;
    with_csv.insert(with_csv.end(), {"--format", "csv"});
    const CommandRun json_run = run(with_json);
    const CommandRun csv_run = run(with_csv);
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const nlohmann::json results = nlohmann::json::parse(json_run.out)["results"];
    // Only the dates are needed, so a single column is enough.
    const risk::PriceHistory history =
        risk::read_history_file(data + "/eustockmarkets.csv", {"DAX"});

    std::istringstream lines(csv_run.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "level,method,date,pnl,quantile,es,exception");
    // One backtest's rows as parallel vectors: index t is the same forecast day in each.
    struct Series {
        std::vector<std::string> dates;
        std::vector<double> pnl, quantile, es;
        std::vector<int> exception;
    };
    // A vector keeps the order of the output, which the loop over the results relies on when it
    // pairs series[i] with results[i]. A map would sort "0.975" before "0.99" and pair them
    // wrongly.
    std::vector<std::pair<std::string, Series>> series; // keyed "level,method", in order
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, ',');) {
            fields.push_back(field);
        }
        // Stops the test before the fields are indexed. An empty last field counts as missing,
        // since getline yields nothing after a final comma.
        ASSERT_EQ(fields.size(), 7u) << line;
        const std::string key = fields[0] + "," + fields[1];
        // A new series starts whenever the key changes, so each one's rows must stand together.
        // Interleaved rows would split into extra series and fail the count below.
        if (series.empty() || series.back().first != key) {
            series.push_back({key, {}});
        }
        Series &s = series.back().second;
        s.dates.push_back(fields[2]);
        s.pnl.push_back(std::stod(fields[3]));
        s.quantile.push_back(std::stod(fields[4]));
        s.es.push_back(std::stod(fields[5]));
        s.exception.push_back(std::stoi(fields[6]));
    }
    ASSERT_EQ(series.size(), results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const nlohmann::json &result = results[i];
        const nlohmann::json &b = result["backtest"];
        const std::string key = series[i].first;
        const Series &s = series[i].second;
        // The level is compared as a number, as the two formats may spell it differently. For the
        // key "0.99,historical" the comma is at 4: the level is the first four characters, the
        // method starts at 5.
        EXPECT_EQ(std::stod(key.substr(0, key.find(','))), result["level"].get<double>()) << key;
        EXPECT_EQ(key.substr(key.find(',') + 1), result["method"].get<std::string>()) << key;
        // 1,860 closes give 1,859 daily returns, 300 of them the first window:
        // the forecast days are the history's last 1,559.
        const std::size_t days = b["days"].get<std::size_t>();
        // Fatal, because the loop below indexes the columns up to `days`.
        ASSERT_EQ(s.dates.size(), days) << key;
        EXPECT_EQ(days, 1559u) << key;
        // This form of std::equal reads as many history dates as the series has, so the offset
        // must be the number of forecast days: after a change of window, change both 1559s. The
        // first forecast falls on dates[301], since 1,860 − 1,559 = 301: the first window's 300
        // returns use up the closes 0 to 300.
        EXPECT_TRUE(std::equal(s.dates.begin(), s.dates.end(), history.dates.end() - 1559))
            << key << ": first date " << s.dates.front();
        int exceptions = 0;
        int last_250 = 0;
        for (std::size_t t = 0; t < days; ++t) {
            // The quantile is a signed profit and loss, and an exception lies strictly below it:
            // with a quantile of -100, a day at -120 counts and a day at exactly -100 does not.
            EXPECT_EQ(s.exception[t], s.pnl[t] < s.quantile[t] ? 1 : 0) << key << " " << s.dates[t];
            // The expected shortfall is written as a positive loss, hence the sign: with a
            // quantile of -100 it must be 100 or more.
            EXPECT_GE(s.es[t], -s.quantile[t]) << key << " " << s.dates[t];
            exceptions += s.exception[t];
            // Takes in the last 250 days: of 1,559, t from 1309 to 1558. Written as a sum because
            // days - 250 would wrap around, being unsigned, for a shorter series.
            last_250 += t + 250 >= days ? s.exception[t] : 0;
        }
        EXPECT_EQ(exceptions, b["exceptions"].get<int>()) << key;
        EXPECT_EQ(last_250, b["traffic_light"]["exceptions"].get<int>()) << key;
    }
}

// --plot with --format csv: the picture written beside the series, the
// same bytes as with JSON, its exceptions' marks those of the first
// series' rows; GARCH refitted as --refit asks (every 5 days, or the
// default 20).
TEST(HistoryCommand, BacktestPictureWithTheCsvSeries)
{
    const Folder folder;
    const std::string with_csv = folder.file("with_csv.svg");
    const std::string with_json = folder.file("with_json.svg");
    // 0.975 is given first so that it is the first series, the one drawn. --backtest is absent:
    // the first two runs ask for --plot only and still get the backtest's series, as the
    // comparison with the --refit 20 run confirms.
    const std::vector<std::string> args = {
        "--book",   one_day_book(folder),  "--history", data + "/eustockmarkets.csv",
        "--method", "filtered_historical", "--filter",  "garch",
        "--level",  "0.975,0.99",          "--window",  "400"};
    // Takes its arguments by value, so it can put the shared ones in front of them without
    // touching the caller's list.
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), args.begin(), args.end());
        return run(more);
    };
    const CommandRun csv_run = with({"--format", "csv", "--plot", with_csv});
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const CommandRun json_run = with({"--format", "json", "--plot", with_json});
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    // Read in binary so that the comparison is of the bytes. A file that cannot be opened gives an
    // empty string, which the check for "<svg" then reports.
    const auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string picture = read(with_csv);
    ASSERT_EQ(picture.rfind("<svg", 0), 0u) << "no picture with --format csv";
    EXPECT_EQ(picture, read(with_json));
    EXPECT_NE(picture.find("filtered_historical, level 0.975, window 400"), std::string::npos);
    // The first series' exceptions, read from the CSV, are the marks.
    std::istringstream lines(csv_run.out);
    std::string line;
    std::getline(lines, line);
    std::size_t rows = 0;
    std::size_t exceptions = 0;
    // Stops at the first row of another level, so only the first series is counted; with a single
    // method the level is enough to tell it apart. The exception flag is the last character of the
    // row.
    while (std::getline(lines, line) && line.rfind("0.975,", 0) == 0) {
        ++rows;
        exceptions += line.back() == '1' ? 1u : 0u;
    }
    // 1,859 daily returns less the first window of 400 leave 1,459 forecast days.
    EXPECT_EQ(rows, 1859u - 400u);
    std::size_t marks = 0;
    // Counts each circle in the picture as an exception's mark: drawing circles for anything else,
    // a legend for instance, would break the equality below.
    for (std::size_t at = picture.find("<circle"); at != std::string::npos;
         at = picture.find("<circle", at + 1)) {
        ++marks;
    }
    // Without this, a picture with no marks and a series with no exceptions would agree and prove
    // nothing.
    EXPECT_GT(exceptions, 0u);
    EXPECT_EQ(marks, exceptions);
    // --refit 20 is the default; refitted every week the series differ.
    const CommandRun twenty = with({"--format", "csv", "--backtest", "--refit", "20"});
    ASSERT_EQ(twenty.status, 0) << twenty.err;
    EXPECT_EQ(twenty.out, csv_run.out);
    const CommandRun weekly = with({"--format", "csv", "--backtest", "--refit", "5"});
    ASSERT_EQ(weekly.status, 0) << weekly.err;
    EXPECT_NE(weekly.out, csv_run.out);
}

// Each case is to break one rule, and its message shows which check answered. Where several rules
// could apply, the expected line also fixes which of them the command reports.
TEST(HistoryCommand, RefusesEachFlagWithItsLine)
{
    const Folder folder;
    const std::string book = examples + "/european_indices.json";
    const std::string one_day = one_day_book(folder);
    // Its 1,860 closes hold 1,860 − 10 = 1,850 overlapping ten-day changes, the upper limit that
    // the case with --window 1851 expects to be named.
    const std::string history = data + "/eustockmarkets.csv";
    // Each small file is wrong in one respect. This one lacks a column the book needs; the next
    // has an impossible date on its third line, the header counting as the first; the last is well
    // formed but has 2 days where a ten-day change takes 11 prices.
    const std::string no_ftse = folder.file("no_ftse.csv", "date,DAX,SMI,CAC\n2024-01-02,1,2,3\n");
    const std::string bad_date = folder.file(
        "bad_date.csv", "date,DAX,SMI,CAC,FTSE\n2024-01-02,1,2,3,4\n2024-01-32,1,2,3,4\n");
    const std::string short_history =
        folder.file("short.csv", "date,DAX,SMI,CAC,FTSE\n2024-01-02,1,2,3,4\n2024-01-03,1,2,3,4\n");
    // The refusals that ask for --history show an empty value even where one was given, as with
    // --window 100. In the last case the figure quoted is 0.01 × 252 = 2.52 days.
    struct Case {
        std::vector<std::string> args;
        // Starts with "option_risk: " where it is the whole line; a case on a file in the Folder,
        // whose path changes with each run, gives only what follows the path.
        std::string line; // the whole of standard error
    };
    // arguments, standard error
    const std::vector<Case> cases = {
        {{"--book", book, "--method", "historical"},
         "option_risk: --method 'historical': historical and filtered_historical need the "
         "market's history: give --history FILE\n"},
        {{"--book", book, "--window", "100"},
         "option_risk: --window '': works on the market's history: give --history FILE\n"},
        {{"--book", book, "--history", no_ftse, "--method", "historical"},
         "': line 1: the header has no column 'FTSE'; the book's underlyings each need "
         "one\n"},
        {{"--book", book, "--history", bad_date, "--method", "historical"},
         "': line 3: date '2024-01-32' is not a calendar date YYYY-MM-DD\n"},
        {{"--book", book, "--history", short_history, "--method", "historical"},
         "': 2 days of prices; a scenario of 10 trading days needs at least 11\n"},
        {{"--book", book, "--history", history, "--method", "historical", "--window", "1851"},
         "option_risk: --window '1851': must be a whole number from 1 to 1850, the history's "
         "scenarios of 10 days\n"},
        {{"--book", book, "--history", history, "--method", "filtered_historical", "--filter",
          "arch"},
         "option_risk: --filter 'arch': must be ewma or garch\n"},
        {{"--book", book, "--history", history, "--method", "filtered_historical", "--lambda", "1"},
         "option_risk: --lambda '1': must be a number between 0 and 1\n"},
        {{"--book", book, "--history", history, "--method", "historical", "--backtest"},
         "option_risk: --backtest '': needs a one-day horizon (1/252); the horizon is 10 "
         "days\n"},
        {{"--book", one_day, "--history", history, "--method", "exact", "--backtest"},
         "option_risk: --backtest '': backtests historical or filtered_historical: give "
         "--method with one\n"},
        {{"--book", book, "--refit", "5"},
         "option_risk: --refit '': works on the market's history: give --history FILE\n"},
        {{"--book", one_day, "--history", history, "--method", "filtered_historical", "--filter",
          "garch", "--backtest", "--refit", "0"},
         "option_risk: --refit '0': must be a whole number of days, 1 or more\n"},
        {{"--book", one_day, "--history", history, "--method", "filtered_historical", "--backtest",
          "--refit", "5"},
         "option_risk: --refit '5': spaces GARCH's refits: give --filter garch\n"},
        {{"--book", one_day, "--history", history, "--method", "filtered_historical", "--filter",
          "garch", "--refit", "5"},
         "option_risk: --refit '5': spaces a backtest's refits: give --backtest\n"},
        {{"--book", one_day, "--history", history, "--method", "historical,filtered_historical",
          "--filter", "garch", "--backtest", "--window", "9"},
         "option_risk: --window '9': is too short for a GARCH fit on the days before a "
         "forecast: it must be 10 or more with --filter garch\n"},
        {{"--history", history, "--method", "historical", "--horizon", "0.01", "--expiry", "1"},
         "option_risk: --horizon '0.01': is 2.52 trading days of 252 a year; the historical "
         "methods need a whole number of days, such as 10/252\n"},
    };
    for (const Case &c : cases) {
        const CommandRun r = run(c.args);
        // The arguments joined into one string, so that a failure names its case.
        std::string args;
        for (const std::string &a : c.args) {
            args += a + " ";
        }
        EXPECT_EQ(r.status, 2) << args;
        // A long path is cut to an excerpt in the line: the line's end is
        // compared where the case gives only that.
        if (c.line.rfind("option_risk: ", 0) == 0) {
            EXPECT_EQ(r.err, c.line) << args;
        } else {
            EXPECT_GE(r.err.size(), c.line.size()) << args;
            // The shorter of the two lengths is subtracted: for a message shorter than the
            // expected end the start becomes 0, and the comparison fails with both texts shown,
            // where a plain difference would wrap around and make substr throw.
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.line.size())), c.line)
                << args;
        }
        // A refused command leaves standard output empty, so a script never takes part of a result
        // for a whole one.
        EXPECT_EQ(r.out, "") << args;
    }
}

} // namespace
