// The command's flags: every bad input refused with one line and status 2
// before any work, and the three formats carrying the same figures.
#include "risk_cli.hpp"
#include "run_program.hpp"
#include "tail_methods.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace risk;

namespace {

struct CommandRun {
    int status;
    std::string out, err;
};

CommandRun run(const std::vector<std::string> &args)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_option_risk(args, out, err);
    return {status, out.str(), err.str()};
}

std::string joined(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

// A CSV document as a script reads it: the header's names, then each row's
// fields by name (quoted fields unquoted).
struct Csv {
    std::vector<std::string> header;
    std::vector<std::map<std::string, std::string>> rows;
};

std::vector<std::string> csv_fields(const std::string &line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

Csv read_csv(const std::string &text)
{
    Csv csv;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    csv.header = csv_fields(line);
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = csv_fields(line);
        EXPECT_EQ(fields.size(), csv.header.size()) << line;
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < fields.size() && i < csv.header.size(); ++i) {
            row[csv.header[i]] = fields[i];
        }
        csv.rows.push_back(row);
    }
    return csv;
}

struct BadInput {
    std::vector<std::string> args;
    const char *names; // what the error line must quote: the flag and the value
};

std::ostream &operator<<(std::ostream &out, const BadInput &c)
{
    return out << joined(c.args);
}

class Refused : public testing::TestWithParam<BadInput> {};

} // namespace

TEST_P(Refused, WithOneLineNamingTheFlagAndValueAndStatusTwo)
{
    const BadInput &c = GetParam();
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.rfind("option_risk: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
    EXPECT_NE(result.err.find(c.names), std::string::npos)
        << "does not name '" << c.names << "': " << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Refused,
    testing::Values(
        //       arguments                                   quoted in the error
        BadInput{{"--vol", "0"}, "--vol '0'"}, BadInput{{"--vol", "-0.2"}, "--vol '-0.2'"},
        BadInput{{"--spot", "nan"}, "--spot 'nan'"}, BadInput{{"--spot", "inf"}, "--spot 'inf'"},
        BadInput{{"--strike", "1e400"}, "--strike '1e400'"},
        BadInput{{"--strike", "110x"}, "--strike '110x'"},
        BadInput{{"--expiry", "0"}, "--expiry '0'"},
        BadInput{{"--expiry", "1/0"}, "--expiry '1/0'"},
        BadInput{{"--horizon", "0"}, "--horizon '0'"},
        BadInput{{"--horizon", "3"}, "--horizon '3'"},
        BadInput{{"--horizon", "-1/252"}, "--horizon '-1/252'"},
        BadInput{{"--drift", "1/2"}, "--drift '1/2'"}, // a fraction is for times only
        BadInput{{"--rate", ""}, "--rate ''"}, BadInput{{"--level", "1"}, "--level '1'"},
        BadInput{{"--level", "0"}, "--level '0'"}, BadInput{{"--level", "0.99,"}, "--level ''"},
        BadInput{{"--level", "0.99,0.99"}, "--level '0.99,0.99'"},
        BadInput{{"--panels", "0"}, "--panels '0'"},
        BadInput{{"--panels", "2147483648"}, "--panels '2147483648'"},
        BadInput{{"--panels", "1.5"}, "--panels '1.5'"}, BadInput{{"--paths", "1"}, "--paths '1'"},
        BadInput{{"--paths", "1000000000000"}, "--paths '1000000000000'"},
        BadInput{{"--seed", "-1"}, "--seed '-1'"}, BadInput{{"--far", "2"}, "--far '2'"},
        BadInput{{"--far", "nan"}, "--far 'nan'"},
        BadInput{{"--type", "straddle"}, "--type 'straddle'"},
        BadInput{{"--side", "short"}, "--side 'short'"},
        BadInput{{"--method", "exact,simpson"}, "--method 'exact,simpson'"},
        BadInput{{"--method", "exact,exact"}, "--method 'exact,exact'"},
        BadInput{{"--format", "xml"}, "--format 'xml'"},
        BadInput{{"--scan", "sigma=0.1:0.2:3"}, "--scan 'sigma=0.1:0.2:3'"},
        BadInput{{"--scan", "vol=0.1:0.2:0"}, "--scan 'vol=0.1:0.2:0'"},
        BadInput{{"--scan", "vol=0.1:0.2"}, "--scan 'vol=0.1:0.2'"},
        BadInput{{"--scan", "vol=-0.1:0.2:3"}, "--scan 'vol=-0.1:0.2:3'"},
        BadInput{{"--scan", "horizon=1:3:3"}, "at horizon = 3"},
        BadInput{{"--scan", "level=0.9:1:2"}, "--scan 'level=0.9:1:2'"},
        BadInput{{"--scan", "level=0.9:0.99:2", "--level", "0.95"}, "--scan"},
        BadInput{{"--frobnicate"}, "--frobnicate"}, BadInput{{"stray"}, "stray"},
        BadInput{{"--level", "0.99, 0.99"}, "--level '0.99, 0.99'"},
        BadInput{{"--strike", "0"}, "--strike '0'"}, BadInput{{"--spot", "-1"}, "--spot '-1'"},
        BadInput{{"--expiry", "1e300/1e-300"}, "--expiry '1e300/1e-300'"},
        BadInput{{"--method", "exact,"}, "--method 'exact,'"},
        BadInput{{"--vol", "0.2", "--vol", "0.3"}, "--vol"}, BadInput{{"--vol"}, "--vol"},
        // 1 - level rounds to 1 in double below about 5.5e-17: an infinite
        // quantile; a level within 5.6e-17 of 1 reads as 1.
        BadInput{{"--level", "1e-30"}, "--level '1e-30'"},
        BadInput{{"--level", "0.99,5e-17"}, "--level '5e-17'"},
        BadInput{{"--scan", "level=1e-17:0.5:3"}, "--scan 'level=1e-17:0.5:3'"},
        BadInput{{"--level", "0.99999999999999995"}, "reads as 1 in double"},
        // The trapezoid's far end lies out in the tail, on its side of the
        // centre: past the tail point, and past 0 when the level is below 1/2.
        BadInput{{"--level", "0.3", "--far", "-0.4"}, "--far '-0.4'"},
        BadInput{{"--level", "0.3", "--far", "0"}, "--far '0'"},
        // A scanned input is set by the scan alone.
        BadInput{{"--vol", "0.2", "--scan", "vol=0.1:0.3:3"}, "--vol '0.2'"}));

TEST(Inputs, TheSmallestLevelsThatStillHaveATailAreAccepted)
{
    // 6e-17 is the least decimal level whose 1 - level is below 1 in double;
    // 1e-16 with a level of 0.9999999999999999 (the largest below 1).
    for (const char *level : {"6e-17", "1e-16", "0.9999999999999999"}) {
        SCOPED_TRACE(level);
        const CommandRun result = run({"--level", level, "--method", "exact", "--format", "json"});
        ASSERT_EQ(result.status, 0) << result.err;
        const nlohmann::json entry = nlohmann::json::parse(result.out).at("results").at(0);
        EXPECT_TRUE(entry.at("quantile").is_number()) << entry;
        EXPECT_TRUE(entry.at("tce").is_number()) << entry;
    }
}

TEST(Inputs, AScanOfTheHorizonIsCheckedAtItsPointsNotAtTheDefaultItReplaces)
{
    // The default horizon 1.5 is past an expiry of 0.3, but every scanned
    // horizon is within it; and a scan point past the expiry is refused.
    const CommandRun ok =
        run({"--expiry", "0.3", "--scan", "horizon=0.1:0.3:3", "--format", "csv"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    const CommandRun refused = run({"--expiry", "0.3", "--scan", "horizon=0.1:0.4:4"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("at horizon = 0.4"), std::string::npos) << refused.err;
}

// The formats ------------------------------------------------------------

TEST(Formats, TextShowsEveryDefaultMethodAndTheConvention)
{
    const CommandRun result = run({});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const char *text : {"written put", "negative for a loss", "positive for a loss", "exact",
                             "quadrature", "report", "delta_normal", "delta_gamma",
                             // the report's figures, to eight decimals
                             "-28.72218886", "32.85379271", "32.85259554"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text << " missing:\n" << result.out;
    }
    EXPECT_EQ(result.out.find("monte_carlo"), std::string::npos);
}

TEST(Formats, JsonHoldsTheInputsAndOneResultPerLevelAndMethod)
{
    const CommandRun result = run({"--format", "json", "--level", "0.99,0.975", "--method",
                                   "exact,delta_normal", "--horizon", "10/252", "--type", "call"});
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document.at("program"), "option_risk");
    EXPECT_EQ(document.at("version"), "1.0");
    const nlohmann::json &inputs = document.at("inputs");
    for (const char *name :
         {"type", "side", "spot", "strike", "expiry", "drift", "vol", "rate", "horizon", "level",
          "method", "panels", "far", "paths", "seed", "scan", "format"}) {
        EXPECT_TRUE(inputs.contains(name)) << name;
    }
    //   input      value
    EXPECT_EQ(inputs.at("type"), "call");
    EXPECT_EQ(inputs.at("side"), "written");
    EXPECT_EQ(inputs.at("horizon").get<double>(), 10.0 / 252);
    EXPECT_EQ(inputs.at("spot").get<double>(), 100.0);
    EXPECT_EQ(inputs.at("strike").get<double>(), 110.0);
    EXPECT_EQ(inputs.at("level"), nlohmann::json({0.99, 0.975}));
    EXPECT_EQ(inputs.at("method"), nlohmann::json({"exact", "delta_normal"}));
    const nlohmann::json &results = document.at("results");
    ASSERT_EQ(results.size(), 4u);
    Position position;
    position.type = OptionType::call;
    position.T = 10.0 / 252;
    //   entry  level  method
    const struct {
        double level;
        const char *method;
    } expected[] = {
        {0.99, "exact"}, {0.99, "delta_normal"}, {0.975, "exact"}, {0.975, "delta_normal"}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].at("level").get<double>(), expected[i].level);
        EXPECT_EQ(results[i].at("method"), expected[i].method);
        for (const char *none : {"tce_error_bound", "tce_standard_error", "quantile_low_95",
                                 "quantile_high_95", "note"}) {
            EXPECT_TRUE(results[i].at(none).is_null()) << none;
        }
    }
    // The figures are the engine's, to the last bit.
    const TailFigures exact = exact_figures(position, tail_probability(0.975));
    EXPECT_EQ(results[2].at("quantile").get<double>(), exact.quantile);
    EXPECT_EQ(results[2].at("tce").get<double>(), exact.tce);
    const TailFigures normal = delta_normal_figures(position, tail_probability(0.99));
    EXPECT_EQ(results[1].at("quantile").get<double>(), normal.quantile);
    EXPECT_EQ(results[1].at("tce").get<double>(), normal.tce);
}

TEST(Formats, CsvRowsCarryTheirInputsAndNameEachError)
{
    const CommandRun result = run({"--format", "csv", "--method", "exact,quadrature", "--scan",
                                   "vol=0.1:0.3:5", "--type", "call", "--spot", "95"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Csv csv = read_csv(result.out);
    EXPECT_EQ(csv.header,
              (std::vector<std::string>{"type", "side", "spot", "strike", "expiry", "drift", "vol",
                                        "rate", "horizon", "level", "method", "quantile", "tce",
                                        "tce_error_bound", "tce_standard_error", "quantile_low_95",
                                        "quantile_high_95", "note", "dividend"}));
    ASSERT_EQ(csv.rows.size(), 10u);
    const char *const vols[] = {"0.1", "0.15", "0.2", "0.25", "0.3"};
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &row = csv.rows[i];
        EXPECT_EQ(row.at("type"), "call");
        EXPECT_EQ(row.at("side"), "written");
        EXPECT_EQ(row.at("spot"), "95");
        EXPECT_EQ(row.at("strike"), "110");
        EXPECT_EQ(row.at("vol"), vols[i / 2]);
        EXPECT_EQ(row.at("level"), "0.99");
        EXPECT_EQ(row.at("method"), i % 2 == 0 ? "exact" : "quadrature");
        // Only the quadrature has an error, and it is a bound.
        EXPECT_EQ(row.at("tce_error_bound").empty(), i % 2 == 0);
        EXPECT_EQ(row.at("tce_standard_error"), "");
        // The row's figures are the engine's for its own inputs.
        Position position;
        position.type = OptionType::call;
        position.S_0 = 95;
        position.sigma = std::stod(vols[i / 2]);
        const TailFigures exact = exact_figures(position, 0.01);
        if (i % 2 == 0) {
            EXPECT_EQ(std::stod(row.at("tce")), exact.tce);
            EXPECT_EQ(std::stod(row.at("quantile")), exact.quantile);
        }
    }
}

TEST(Formats, ScanOverTheLevelAndMonteCarloInterval)
{
    const CommandRun result = run({"--format", "json", "--method", "monte_carlo", "--paths",
                                   "20000", "--scan", "level=0.9:0.99:3"});
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document.at("inputs").at("scan"), "level");
    EXPECT_EQ(document.at("inputs").at("level"),
              nlohmann::json({{"from", 0.9}, {"to", 0.99}, {"points", 3}}));
    const nlohmann::json &results = document.at("results");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].at("level").get<double>(), 0.945);
    for (const auto &entry : results) {
        EXPECT_LT(entry.at("quantile_low_95").get<double>(), entry.at("quantile").get<double>());
        EXPECT_GT(entry.at("quantile_high_95").get<double>(), entry.at("quantile").get<double>());
        EXPECT_GT(entry.at("tce_standard_error").get<double>(), 0.0);
        EXPECT_TRUE(entry.at("tce_error_bound").is_null());
    }
    // In CSV a level scan has one level column, each row its level.
    const CommandRun csv_run =
        run({"--format", "csv", "--method", "exact", "--scan", "level=0.9:0.99:3"});
    const Csv csv = read_csv(csv_run.out);
    EXPECT_EQ(std::count(csv.header.begin(), csv.header.end(), "level"), 1);
    ASSERT_EQ(csv.rows.size(), 3u);
    EXPECT_EQ(csv.rows[1].at("level"), "0.945");
}

TEST(Formats, TextFitsEightyColumnsWithoutTrailingBlanks)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{},
          {"--method", "all", "--paths", "20000", "--level", "0.99,0.9999"},
          {"--method", "monte_carlo", "--paths", "100", "--type", "call"}}) {
        SCOPED_TRACE(joined(args));
        const CommandRun result = run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_LE(line.size(), 80u) << line;
            EXPECT_TRUE(line.empty() || line.back() != ' ') << "'" << line << "'";
        }
    }
}

TEST(Formats, AMethodWithoutAFiniteFigureSaysSo)
{
    // A drift of 1e5 a year sends the stock at the horizon past the largest
    // double: a written call's loss is beyond every double, and the full
    // revaluations say so.
    const std::vector<std::string> call = {"--type", "call", "--drift", "1e5"};
    std::vector<std::string> args = call;
    args.insert(args.end(), {"--method", "exact,delta_normal"});
    const CommandRun text = run(args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("exact        no finite figure"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("nan"), std::string::npos) << text.out;
    args = call;
    args.insert(args.end(), {"--method", "exact", "--format", "json"});
    const CommandRun json = run(args);
    const nlohmann::json entry = nlohmann::json::parse(json.out).at("results").at(0);
    EXPECT_TRUE(entry.at("quantile").is_null());
    EXPECT_TRUE(entry.at("tce").is_null());
    EXPECT_EQ(entry.at("note"), "no finite figure for these inputs");
}

TEST(Formats, HelpAndVersion)
{
    const CommandRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *text : {"--scan", "--level", "delta_normal", "without drift", "10/252"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    const CommandRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "option_risk 1.0\n");
}

TEST(Inputs, ScanPointsAreTheDecimalGridTheyName)
{
    // The ends exactly FROM and TO, interior points the doubles nearest the
    // decimal grid (or, off it, nearest the exact quotient): as the CSV
    // shows them, the shortest decimal of each double.
    //   scan                    points as printed
    const struct {
        const char *scan;
        std::vector<std::string> points;
    } cases[] = {
        {"vol=0.1:0.4:4", {"0.1", "0.2", "0.3", "0.4"}},
        {"vol=0.4:0.1:3", {"0.4", "0.25", "0.1"}},
        {"vol=0.1:0.2:4", {"0.1", "0.13333333333333333", "0.16666666666666666", "0.2"}},
        {"spot=90:110:5", {"90", "95", "100", "105", "110"}},
        {"drift=-0.05:0.2:6", {"-0.05", "0", "0.05", "0.1", "0.15", "0.2"}},
        {"horizon=0.25:1.5:6", {"0.25", "0.5", "0.75", "1", "1.25", "1.5"}},
        {"vol=0.3:0.3:1", {"0.3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scan);
        const CommandRun result = run({"--scan", c.scan, "--method", "exact", "--format", "csv"});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string name = std::string(c.scan).substr(0, std::string(c.scan).find('='));
        std::vector<std::string> points;
        for (const auto &row : read_csv(result.out).rows) {
            points.push_back(row.at(name));
        }
        EXPECT_EQ(points, c.points);
    }
}

// Messages ---------------------------------------------------------------

TEST(Messages, EachMistakeGetsOneLineInTheProgramsWords)
{
    //   arguments                               the line on standard error
    const struct {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"--volatility", "0.2"},
         "option_risk: --volatility: no such flag; did you mean --vol? (see --help)\n"},
        {{"--strik", "100"},
         "option_risk: --strik: no such flag; did you mean --strike? (see --help)\n"},
        {{"--frobnicate"}, "option_risk: --frobnicate: no such flag (see --help)\n"},
        {{"--spot", "1", "--spot", "2"},
         "option_risk: --spot: given twice; give it once (see --help)\n"},
        {{"--vol"}, "option_risk: --vol: needs a value (see --help)\n"},
        {{"--vol="}, "option_risk: --vol: needs a value (see --help)\n"},
        {{"0.2"},
         "option_risk: '0.2': not a flag; each value follows its flag, as --vol 0.2 (see "
         "--help)\n"},
        {{"--vol", "0.2", "0.3"},
         "option_risk: '0.3': not a flag; each value follows its flag, as --vol 0.2 (see "
         "--help)\n"},
        {{"--method", ""},
         "option_risk: --method '': names no method; give a list such as exact,quadrature or "
         "all\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        const CommandRun result = run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.line);
    }
}

TEST(Messages, ARateAboveOneIsReadButNoted)
{
    // --vol 15 is 1500 % a year: valid, computed, and said so on standard
    // error; the same for rates and drift beyond 1 either way.
    //   arguments           note
    const struct {
        std::vector<std::string> args;
        const char *note;
    } cases[] = {
        {{"--vol", "15"}, "option_risk: note: --vol 15 reads as 1500 % a year; 15 % is 0.15\n"},
        {{"--rate", "5"}, "option_risk: note: --rate 5 reads as 500 % a year; 5 % is 0.05\n"},
        {{"--drift", "-2"},
         "option_risk: note: --drift -2 reads as -200 % a year; -2 % is -0.02\n"},
        {{"--vol", "1"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--method", "exact", "--format", "json"});
        const CommandRun result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.note);
        EXPECT_TRUE(nlohmann::json::accept(result.out)) << result.out;
    }
}

TEST(Messages, ListsTakeBlanksAfterTheirCommas)
{
    const CommandRun result =
        run({"--level", "0.95, 0.975", "--method", "exact, delta_normal", "--format", "json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document.at("inputs").at("level"), nlohmann::json({0.95, 0.975}));
    EXPECT_EQ(document.at("results").size(), 4u);
}

TEST(Messages, HelpTeachesAndFitsEightyColumns)
{
    const CommandRun help = run({"--help"});
    ASSERT_EQ(help.status, 0);
    for (const char *text : {"value at risk", "expected shortfall", "NUMBER", "LIST", "Examples:",
                             "Exit status:", "d quantile and d TCE", "--vol NUMBER=0.15",
                             "--method LIST=exact,quadrature,report,delta_normal,delta_gamma"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(help.out.find("TEXT"), std::string::npos);
    std::istringstream lines(help.out);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 80u) << line;
    }
}

// What a user's script reads ------------------------------------------------

TEST(Formats, JsonInputsAreTheValuesGiven)
{
    // Every input away from its default, each read back under its own name.
    const CommandRun result = run(
        {"--type",    "call", "--side",  "bought",        "--spot",   "90",    "--strike", "95",
         "--expiry",  "3",    "--drift", "0.01",          "--vol",    "0.3",   "--rate",   "0.02",
         "--horizon", "0.5",  "--level", "0.9,0.95,0.99", "--method", "exact", "--panels", "1000",
         "--far",     "40",   "--paths", "5000",          "--seed",   "7",     "--format", "json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    const nlohmann::json &inputs = document.at("inputs");
    //   input     value
    const std::pair<const char *, nlohmann::json> expected[] = {
        {"type", "call"}, {"side", "bought"}, {"spot", 90.0},     {"strike", 95.0},
        {"expiry", 3.0},  {"drift", 0.01},    {"vol", 0.3},       {"rate", 0.02},
        {"horizon", 0.5}, {"panels", 1000},   {"far", 40.0},      {"paths", 5000},
        {"seed", 7},      {"scan", nullptr},  {"format", "json"}, {"level", {0.9, 0.95, 0.99}}};
    for (const auto &[name, value] : expected) {
        EXPECT_EQ(inputs.at(name), value) << name;
    }
    // Three levels, three results, in the order given, each the engine's.
    const nlohmann::json &results = document.at("results");
    ASSERT_EQ(results.size(), 3u);
    Position position{OptionType::call, Side::bought, 90, 95, 3, 0.01, 0.3, 0.02, 0.5};
    const double levels[] = {0.9, 0.95, 0.99};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(levels[i]);
        EXPECT_EQ(results[i].at("level").get<double>(), levels[i]);
        const TailFigures exact = exact_figures(position, tail_probability(levels[i]));
        EXPECT_EQ(results[i].at("quantile").get<double>(), exact.quantile);
        EXPECT_EQ(results[i].at("tce").get<double>(), exact.tce);
    }
}

TEST(Formats, AllMethodsInTheirOrderAndTheTextsDifferencesFromExact)
{
    const CommandRun json = run({"--method", "all", "--paths", "20000", "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<std::string> methods;
    const nlohmann::json document = nlohmann::json::parse(json.out);
    for (const auto &result : document.at("results")) {
        methods.push_back(result.at("method"));
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"exact", "quadrature", "report", "monte_carlo",
                                                 "delta_normal", "delta_gamma", "quasi_monte_carlo",
                                                 "importance_sampling"}));
    // The text's d quantile and d TCE are the method's figure minus exact's,
    // to the two digits shown: delta-normal's quantile is above exact's (a
    // smaller loss), its TCE below.
    const CommandRun text = run({"--method", "exact,delta_normal,delta_gamma"});
    Position position;
    const TailFigures exact = exact_figures(position, 0.01);
    //   method          its figures
    const std::pair<const char *, TailFigures> rows[] = {
        {"delta_normal", delta_normal_figures(position, 0.01)},
        {"delta_gamma", delta_gamma_figures(position, 0.01)}};
    for (const auto &[method, figures] : rows) {
        SCOPED_TRACE(method);
        const std::size_t at = text.out.find(std::string("0.99     ") + method);
        ASSERT_NE(at, std::string::npos) << text.out;
        std::istringstream row(text.out.substr(at, text.out.find('\n', at) - at));
        // level, method, quantile, TCE, d quantile, d TCE
        std::string level;
        std::string name;
        double quantile = 0;
        double tce = 0;
        double d_quantile = 0;
        double d_tce = 0;
        row >> level >> name >> quantile >> tce >> d_quantile >> d_tce;
        EXPECT_NEAR(d_quantile, figures.quantile - exact.quantile,
                    0.05 * std::fabs(figures.quantile - exact.quantile));
        EXPECT_NEAR(d_tce, figures.tce - exact.tce, 0.05 * std::fabs(figures.tce - exact.tce));
    }
}

TEST(Formats, ARowWithoutAFigureHasEveryField)
{
    // A written call at a drift of 1e5 has no finite figure: its CSV row
    // still has all the header's fields, its note quoted where it holds a
    // comma.
    const CommandRun result = run({"--type", "call", "--drift", "1e5", "--method",
                                   "exact,monte_carlo", "--paths", "10", "--format", "csv"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Csv csv = read_csv(result.out);
    ASSERT_EQ(csv.rows.size(), 2u);
    for (const auto &row : csv.rows) {
        EXPECT_EQ(row.size(), csv.header.size());
        EXPECT_EQ(row.at("quantile"), "");
        EXPECT_EQ(row.at("tce"), "");
        EXPECT_NE(row.at("note"), "");
    }
    EXPECT_EQ(csv.rows[0].at("note"), "no finite figure for these inputs");
}

TEST(MonteCarloRuns, EachScanPointAndEachSeedDrawsItsOwnSample)
{
    // A scan draws a new sample at each point, the one a run at that point
    // alone draws; and the whole 64 bits of the seed reach the generator.
    const auto figures = [](const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"--method", "monte_carlo", "--paths",
                                         "2000",     "--format",    "json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const CommandRun result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<double> quantiles;
        const nlohmann::json document = nlohmann::json::parse(result.out);
        for (const auto &entry : document.at("results")) {
            quantiles.push_back(entry.at("quantile").get<double>());
        }
        return quantiles;
    };
    const std::vector<double> scan = figures({"--scan", "vol=0.1:0.2:2"});
    ASSERT_EQ(scan.size(), 2u);
    EXPECT_EQ(scan[0], figures({"--vol", "0.1"}).at(0));
    EXPECT_EQ(scan[1], figures({"--vol", "0.2"}).at(0));
    //   seeds that differ in the low bit, in bit 32, in bit 63
    const double base = figures({"--seed", "1"}).at(0);
    for (const char *seed : {"0", "4294967297", "9223372036854775809"}) {
        SCOPED_TRACE(seed);
        EXPECT_NE(figures({"--seed", seed}).at(0), base);
    }
}

namespace {

// A book file written for one test, removed after it; in the folder of this
// run of the tests, named after the test, since CTest runs the tests side by
// side.
struct BookFile {
    std::string path;
    explicit BookFile(const std::string &text, const std::string &name = "book.json")
        : path(test_folder() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name()
               + "-" + name)
    {
        std::ofstream(path) << text;
    }
    ~BookFile() { std::remove(path.c_str()); }
    BookFile(const BookFile &) = delete;
    BookFile &operator=(const BookFile &) = delete;
};

const char *const straddle =
    R"({"rate": 0.05, "horizon": 0.25,
        "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25, "dividend": 0}],
        "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1},
                 {"type": "call", "strike": 100, "expiry": 1, "quantity": -1},
                 {"type": "stock", "quantity": 0.5}]})";

} // namespace

TEST(Book, JsonGivesEachLegsShareAndItsInputsReadBackAsTheBook)
{
    const BookFile file(straddle);
    const CommandRun first = run({"--book", file.path, "--format", "json", "--level", "0.99,0.9"});
    ASSERT_EQ(first.status, 0) << first.err;
    const nlohmann::json document = nlohmann::json::parse(first.out);
    for (const nlohmann::json &result : document.at("results")) {
        if (result.at("method") != "exact") {
            EXPECT_FALSE(result.contains("contributions")) << result.dump();
            continue;
        }
        const auto shares = result.at("contributions").get<std::vector<double>>();
        ASSERT_EQ(shares.size(), 3u);
        EXPECT_NEAR(shares[0] + shares[1] + shares[2], result.at("tce").get<double>(), 1e-12 * 20);
    }
    // The inputs' book, fed back, gives the same figures to the bit.
    const BookFile again(document.at("inputs").at("book").dump(), "again.json");
    const CommandRun second =
        run({"--book", again.path, "--format", "json", "--level", "0.99,0.9"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(nlohmann::json::parse(second.out).at("results"), document.at("results"));
}

TEST(Book, TextListsTheLegsAndTheSharesAndCsvMarksTheBook)
{
    const BookFile file(straddle);
    const CommandRun text = run({"--book", file.path, "--method", "exact,report"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("book on S: spot 100"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("3    stock"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("each leg's share of exact's TCE"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("report's rule is defined for one option"), std::string::npos)
        << text.out;

    const CommandRun csv_run = run({"--book", file.path, "--method", "exact", "--format", "csv",
                                    "--scan", "dividend=0:0.04:3"});
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const Csv csv = read_csv(csv_run.out);
    ASSERT_EQ(csv.rows.size(), 3u);
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        EXPECT_EQ(csv.rows[i].at("type"), "book");
        EXPECT_EQ(csv.rows[i].at("dividend"), std::vector<std::string>({"0", "0.02", "0.04"})[i]);
        EXPECT_FALSE(csv.rows[i].at("quantile").empty());
    }
}

TEST(Book, ABadBookGetsOneLineThatNamesThePlace)
{
    //  book text (fields changed from the straddle) | expected start of the message after the
    //  file's name
    const struct {
        std::string text;
        std::string message;
    } cases
        [] =
            {
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1}, {"type": "call", "strike": 100, "expiry": 1, "quantity": -1}, {"type": "call", "strike": -5, "expiry": 1, "quantity": 1}]})",
                 "legs[2].strike -5: must be a finite number greater than 0"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "put", "strike": 100, "expiry": 0.1, "quantity": -1}]})",
                 "legs[0].expiry 0.1: must be a finite time at or after the horizon (0.25)"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1, "strik": 3}]})",
                 "legs[0].strik: no such field; an option leg has type, strike, expiry, quantity, "
                 "underlying"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "T"}]})",
                 "legs[0].underlying \"T\": must name an underlying of the book (\"S\")"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": []})",
                 "legs []: must be a list of at least one leg"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "put", "strike": 1e999, "expiry": 1, "quantity": -1}]})",
                 "legs[0].strike 1e999: must be a finite number"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": -1e999, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock", "quantity": 1}]})",
                 "underlyings[0].spot -1e999: must be a finite number"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock", "quantity": 1}, {"type": "put", "strike": 100, "expiry": 1e400, "quantity": 1}]})",
                 "legs[1].expiry 1e400: must be a finite number"},
                {R"({"rate": 0.05, "horizon": "10/0", "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock", "quantity": 1}]})",
                 "horizon \"10/0\": must be a finite number or a fraction such as \"10/252\""},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0}], "legs": [{"type": "stock", "quantity": 1}]})",
                 "underlyings[0].vol 0: must be a finite number greater than 0"},
                {R"({"rate": 0.05, "horizon": 0.25, "legs": [{"type": "stock", "quantity": 1}]})",
                 "underlyings: is missing"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "future", "quantity": 1}]})",
                 "legs[0].type \"future\": must be \"put\", \"call\" or \"stock\""},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock", "quantity": 0}]})",
                 "legs[0].quantity 0: must be a finite number other than 0"},
                {R"({"rate": 0.05,)", "not JSON: "},
                // Several underlyings.
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "C"}]})",
                 "legs[0].underlying \"C\": must name an underlying of the book (\"A\", \"B\")"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "stock", "quantity": 1}]})",
                 "legs[0].underlying: must be given, naming an underlying of the book (\"A\", "
                 "\"B\")"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}]})",
                 "correlation: is missing"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5, 0], [0.5, 1, 0], [0, 0, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}]})",
                 "correlation: must be 2 rows of 2, one per underlying, not 3"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}, {"name": "C", "spot": 10, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.9, 0.9], [0.9, 1, -0.9], [0.9, -0.9, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}]})", "correlation: has the eigenvalue -0.8 < 0: not positive semi-definite"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.4, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}]})",
                 "correlation[0][1] 0.5: must equal correlation[1][0] (0.4)"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "A", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}]})",
                 "underlyings[1].name \"A\": names underlyings[0] as well"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": -0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}]})",
                 "underlyings[1].vol -0.3: must be a finite number greater than 0"},
            };
    for (const auto &c : cases) {
        const BookFile file(c.text);
        const CommandRun result = run({"--book", file.path});
        EXPECT_EQ(result.status, 2) << c.text;
        EXPECT_TRUE(result.out.empty()) << c.text;
        const std::string expected = "option_risk: " + file.path + ": " + c.message;
        const std::string expected_json = "option_risk: --book '" + file.path + "': " + c.message;
        EXPECT_TRUE(result.err.rfind(expected, 0) == 0 || result.err.rfind(expected_json, 0) == 0)
            << "book " << c.text << "\nexpected " << expected << "\ngot      " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    // A file that is not there, and the flags of the one-leg book beside a file.
    const CommandRun missing = run({"--book", test_folder() + "/no-such-book.json"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot be read: No such file or directory"), std::string::npos)
        << missing.err;
    const BookFile file(straddle);
    const CommandRun mixed = run({"--book", file.path, "--strike", "90"});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_NE(mixed.err.find("--strike excludes --book"), std::string::npos) << mixed.err;
    const CommandRun scan = run({"--book", file.path, "--scan", "strike=90:110:3"});
    EXPECT_EQ(scan.status, 2);
    EXPECT_NE(scan.err.find("for a book"), std::string::npos) << scan.err;
    const CommandRun bad_point = run({"--book", file.path, "--scan", "horizon=0.5:2:4"});
    EXPECT_EQ(bad_point.status, 2);
    EXPECT_NE(bad_point.err.find("at horizon = 1.5, legs[0].expiry 1: must be a finite time at or "
                                 "after the horizon (1.5)"),
              std::string::npos)
        << bad_point.err;
}

TEST(Book, SeveralUnderlyingsAreSimulatedWithTheSameFiguresOnAnyNumberOfThreads)
{
    // The README's example of two correlated underlyings: monte_carlo's
    // figures and intervals, the same to the bit on 1 and on 7 threads; the
    // other methods say why they give none; a scan is refused.
    const BookFile file(R"({"rate": 0.05, "horizon": 0.25,
 "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25, "dividend": 0.01},
                 {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4}],
 "correlation": [[1, 0.6], [0.6, 1]],
 "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "A"},
          {"type": "call", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "A"},
          {"type": "stock", "quantity": 0.3, "underlying": "A"},
          {"type": "call", "strike": 50, "expiry": 0.5, "quantity": 2, "underlying": "B"},
          {"type": "call", "strike": 60, "expiry": 0.5, "quantity": -2, "underlying": "B"}]})");
    const std::string &path = file.path;
    const auto results = [&](const char *threads) {
        const CommandRun result = run(
            {"--book", path, "--method", "monte_carlo,quasi_monte_carlo,importance_sampling,exact",
             "--paths", "40000", "--level", "0.99,0.95", "--threads", threads, "--format", "json"});
        EXPECT_EQ(result.status, 0) << result.err;
        return nlohmann::json::parse(result.out).at("results");
    };
    const nlohmann::json one = results("1");
    EXPECT_EQ(results("7"), one);
    ASSERT_EQ(one.size(), 8u);
    for (const nlohmann::json &result : one) {
        if (result.at("method") == "exact") {
            EXPECT_TRUE(result.at("quantile").is_null());
            EXPECT_NE(result.at("note").get<std::string>().find("no closed form"),
                      std::string::npos);
            continue;
        }
        const double quantile = result.at("quantile").get<double>();
        EXPECT_LT(result.at("quantile_low_95").get<double>(), quantile);
        EXPECT_GT(result.at("quantile_high_95").get<double>(), quantile);
        EXPECT_GT(result.at("tce").get<double>(), -quantile);
        EXPECT_GT(result.at("tce_standard_error").get<double>(), 0);
    }
    const CommandRun scan = run({"--book", path, "--scan", "vol=0.1:0.2:2"});
    EXPECT_EQ(scan.status, 2);
    EXPECT_NE(scan.err.find("scans a book on one underlying; this book has 2"), std::string::npos)
        << scan.err;
    const CommandRun threads = run({"--book", path, "--threads", "-1"});
    EXPECT_EQ(threads.status, 2);
    EXPECT_NE(threads.err.find("--threads '-1': must be a whole number from 0"), std::string::npos)
        << threads.err;
}

TEST(Book, ASimulationShowsItsProgressOnlyWhereAskedAndClearsIt)
{
    // Asked (standard error a terminal, here from the start): a line
    // rewritten in place with the share done, cleared at the end; not
    // asked: nothing on standard error. The figures are the same.
    const BookFile file(R"({"rate": 0.05, "horizon": 0.25,
 "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25},
                 {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4}],
 "correlation": [[1, 0.6], [0.6, 1]],
 "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "A"},
          {"type": "call", "strike": 50, "expiry": 0.5, "quantity": -2, "underlying": "B"}]})");
    const std::vector<std::string> args = {
        "--book",   file.path, "--method",  "monte_carlo,quasi_monte_carlo",
        "--paths",  "100000",  "--threads", "1",
        "--format", "json"};
    std::istringstream in;
    std::ostringstream shown_out;
    std::ostringstream shown_err;
    Share share;
    share.progress = true;
    share.progress_after = 0;
    ASSERT_EQ(run_option_risk(args, shown_out, shown_err, in, share), 0) << shown_err.str();
    const std::string err = shown_err.str();
    EXPECT_NE(err.find("\roption_risk: simulating, "), std::string::npos) << err;
    EXPECT_NE(err.find("% of 100000 scenarios"), std::string::npos) << err;
    // Each simulation's line is cleared: the text ends on a blank line
    // rewritten from its start.
    EXPECT_EQ(err.substr(err.size() - 62), "\r" + std::string(60, ' ') + "\r");
    std::ostringstream quiet_out;
    std::ostringstream quiet_err;
    share.progress = false;
    ASSERT_EQ(run_option_risk(args, quiet_out, quiet_err, in, share), 0) << quiet_err.str();
    EXPECT_EQ(quiet_err.str(), "");
    EXPECT_EQ(quiet_out.str(), shown_out.str());
}

TEST(Book, AOneLegBookGivesTheFlagsFiguresToTheBit)
{
    const BookFile file(R"({"rate": 0.06, "horizon": 1.5,
        "underlyings": [{"name": "S", "spot": 100, "drift": 0.06, "vol": 0.15}],
        "legs": [{"type": "put", "strike": 110, "expiry": 2, "quantity": -1}]})");
    const CommandRun book =
        run({"--book", file.path, "--method", "all", "--paths", "20000", "--format", "json"});
    const CommandRun flags = run({"--method", "all", "--paths", "20000", "--format", "json"});
    ASSERT_EQ(book.status, 0) << book.err;
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_EQ(nlohmann::json::parse(book.out).at("results"),
              nlohmann::json::parse(flags.out).at("results"));
}
