// The command's flags: every bad input refused with one line and status 2
// before any work, and the three formats carrying the same figures.
#include "command_run.hpp"
#include "risk_cli.hpp"
#include "run_program.hpp"
#include "tail_methods.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "book_file.hpp"
#include "report.hpp"
#include "request_check.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

using namespace risk;

namespace {

// Builds the label that failure messages and SCOPED_TRACE show for a command line. The blank is
// put in only once text holds something, so {"--rate", ""} gives "--rate " with a trailing blank,
// while an empty first argument leaves no mark. Nothing splits the result again, so arguments that
// hold blanks or line breaks need no quoting here.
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
    // Kept as a list, apart from the rows, because the maps in rows lose the columns' order and
    // merge columns of the same name. The tests that compare the order of columns or count a
    // name's occurrences read this member.
    std::vector<std::string> header;
    // One map for each line after the header. Looking up a column with at() throws when the header
    // does not have it, so a renamed column fails the test that reads it instead of comparing with
    // an empty string.
    std::vector<std::map<std::string, std::string>> rows;
};

// Splits one line in a single pass with one bit of state, whether the scan is inside quotes. The
// line a,"b, ""c""" gives the two fields a and b, "c": the comma inside the quotes is text, and
// each doubled quote becomes one.
std::vector<std::string> csv_fields(const std::string &line)
{
    // Starts with one empty field, so that fields.back() is valid at the first character and an
    // empty line counts as one empty field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // The doubled quote has to be tested before the single one. Taken by the next branch, the
        // two characters would switch the state off and on again and the quote they stand for
        // would be lost. The bound on i + 1 keeps a closing quote at the end of the line from
        // looking past it.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            // An opening and a closing quote are handled alike: the state flips and the character
            // itself is dropped.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            // Opens the next field at once, so a line that ends in a comma gets a last empty
            // field. The rows of methods without a note depend on this for their count of fields.
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Cuts the text into lines first and only then into fields, so it suits documents whose quoted
// fields hold no line breaks. With empty text the header becomes a single empty name and rows
// stays empty.
Csv read_csv(const std::string &text)
{
    Csv csv;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    csv.header = csv_fields(line);
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = csv_fields(line);
        // A row of the wrong length is reported but does not stop the reading: the ASSERT macros
        // return without a value, which a function that returns a Csv cannot do.
        EXPECT_EQ(fields.size(), csv.header.size()) << line;
        std::map<std::string, std::string> row;
        // Bounded by both lengths, since a row whose length has just been reported as wrong still
        // comes through here. Missing fields are left out of the map, and surplus ones are
        // dropped.
        for (std::size_t i = 0; i < fields.size() && i < csv.header.size(); ++i) {
            row[csv.header[i]] = fields[i];
        }
        csv.rows.push_back(row);
    }
    return csv;
}

// One refused command line with the piece of text its message must contain. Only containment is
// checked, so an entry can name just the flag where the message quotes no value, as for a flag
// given twice.
struct BadInput {
    std::vector<std::string> args;
    const char *names; // what the error line must quote: the flag and the value
};

// GoogleTest prints a failing parameter with this operator; without it the report would show the
// struct's raw bytes. It has to live in the same namespace as BadInput, as it is found by
// argument-dependent lookup.
std::ostream &operator<<(std::ostream &out, const BadInput &c)
{
    return out << joined(c.args);
}

// Holds no state of its own. It ties the test body below to the list of inputs, and each entry of
// that list runs as a separate test, so one failing input does not hide the others.
class Refused : public testing::TestWithParam<BadInput> {};

} // namespace

// One contract for all the entries: status 2, nothing on standard output, and on standard error a
// single line that opens with the program's name and contains the quoted text.
TEST_P(Refused, WithOneLineNamingTheFlagAndValueAndStatusTwo)
{
    const BadInput &c = GetParam();
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Has to stop the test. For an empty string find gives npos, and size() - 1 wraps round to the
    // same value, so the one-line check below would pass on no message at all.
    ASSERT_FALSE(result.err.empty());
    // Searching backwards from position 0 can only match at position 0, which makes this a test of
    // how the text starts. The same idiom is used for prefixes throughout these tests.
    EXPECT_EQ(result.err.rfind("option_risk: ", 0), 0u) << result.err;
    // If the first line break is also the last character, the message is exactly one line and it
    // is terminated.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
    EXPECT_NE(result.err.find(c.names), std::string::npos)
        << "does not name '" << c.names << "': " << result.err;
}

// Some entries rest on the defaults. With an expiry of 2, the scan horizon=1:3:3 has the points 1,
// 2 and 3: a horizon equal to the expiry is allowed, so 3 is the one named. For a list, the
// message quotes the element at fault where one can be singled out, '' for the empty end of
// "0.99,", and the whole list where two elements clash.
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
        BadInput{{"--vol", "0.2", "--scan", "vol=0.1:0.3:3"}, "--vol '0.2'"},
        // A flag given an empty value is given: refused, not the default.
        BadInput{{"--book", ""}, "--book '': names no file"},
        BadInput{{"--paths", ""}, "--paths '': must be a whole number"},
        BadInput{{"--panels", ""}, "--panels ''"}, BadInput{{"--seed", ""}, "--seed ''"},
        BadInput{{"--threads", ""}, "--threads ''"}, BadInput{{"--far", ""}, "--far ''"},
        BadInput{{"--dividend", ""}, "--dividend ''"}, BadInput{{"--scan", ""}, "--scan ''"},
        // A whole-number flag takes a decimal only where it names a whole
        // number in the flag's range, which the message states.
        BadInput{{"--paths", "2.5"}, "--paths '2.5'"},
        BadInput{{"--paths", "1e400"},
                 "--paths '1e400': must be a whole number from 2 to 268435456"},
        BadInput{{"--paths", "1e9"}, "--paths '1e9': must be a whole number from 2 to 268435456"},
        BadInput{{"--paths", "-1e3"}, "--paths '-1e3'"},
        BadInput{{"--paths", "1e-1"}, "--paths '1e-1'"},
        BadInput{{"--paths", "+5"}, "--paths '+5'"},
        BadInput{{"--paths", "0x10"}, "--paths '0x10'"},
        BadInput{{"--paths", "1e"}, "--paths '1e'"},
        BadInput{{"--panels", "2.147483648e9"},
                 "--panels '2.147483648e9': must be a whole number from 1 to 2147483647"},
        BadInput{{"--threads", "1.025e3"}, "--threads '1.025e3': must be a whole number from 0"},
        BadInput{{"--threads", "-1.0"}, "--threads '-1.0'"},
        // 2^64 as a decimal: one past the largest seed, which a double
        // would not tell from it.
        BadInput{{"--seed", "1.8446744073709551616e19"},
                 "--seed '1.8446744073709551616e19': must be a whole number from 0 to "
                 "18446744073709551615"},
        BadInput{{"--seed", "0.5"}, "--seed '0.5'"},
        BadInput{{"--scan", "vol=0.1:0.2:1.5"}, "--scan 'vol=0.1:0.2:1.5'"},
        // Control characters are written out, so that a value cannot break
        // the line or forge another.
        BadInput{{"--type", "put\nforged line"}, "--type 'put\\nforged line': must be put or call"},
        BadInput{{"--side", "\x1b[2Jbought\t\r"}, "--side '\\x1b[2Jbought\\t\\r'"},
        BadInput{{"stray\nline"}, "'stray\\nline': not a flag"},
        BadInput{{"--vo\nl", "1"}, "--vo\\nl: no such flag"},
        BadInput{{"--book", "no\nsuch\x7f"}, "--book 'no\\nsuch\\x7f': cannot be read"}));

// The accepted side of the limits whose refused side is in the list above. Doubles just below 1
// are 2^-53, about 1.1e-16, apart, so 1 - 6e-17 is past the halfway point and rounds to the double
// below 1, whereas 1 - 5e-17 rounds back to 1.
TEST(Inputs, TheSmallestLevelsThatStillHaveATailAreAccepted)
{
    // 6e-17 is the least decimal level whose 1 - level is below 1 in double;
    // 1e-16 with a level of 0.9999999999999999 (the largest below 1).
    for (const char *level : {"6e-17", "1e-16", "0.9999999999999999"}) {
        SCOPED_TRACE(level);
        const CommandRun result = run({"--level", level, "--method", "exact", "--format", "json"});
        // Guards the parsing below, which would throw on empty output and hide the message printed
        // here. As it returns from the whole test, the levels after a failing one are not tried.
        ASSERT_EQ(result.status, 0) << result.err;
        const nlohmann::json entry = nlohmann::json::parse(result.out).at("results").at(0);
        // A figure that is not finite is written as null, so being a number is what shows that a
        // finite quantile came out at these extreme levels.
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
    // The points are 0.1, 0.2, 0.3 and 0.4. The third equals the expiry and passes, so the message
    // has to name the fourth.
    const CommandRun refused = run({"--expiry", "0.3", "--scan", "horizon=0.1:0.4:4"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("at horizon = 0.4"), std::string::npos) << refused.err;
}

// The formats ------------------------------------------------------------

TEST(Formats, TextShowsEveryDefaultMethodAndTheConvention)
{
    // No arguments at all: the built-in position, level and list of methods are what is shown
    // here.
    const CommandRun result = run({});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const char *text : {"written put", "negative for a loss", "positive for a loss", "exact",
                             "quadrature", "report", "delta_normal", "delta_gamma",
                             // the report's figures, to eight decimals
                             "-28.72218886", "32.85379271", "32.85259554"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text << " missing:\n" << result.out;
    }
    // Simulation is not among the default methods, so a plain run contains no sampled figures. The
    // name must not turn up anywhere in the text, remarks included.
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
    // Uses contains() and goes on after a failure, so one run lists each name that is missing. The
    // at() calls further down throw at the first.
    for (const char *name :
         {"type", "side", "spot", "strike", "expiry", "drift", "vol", "rate", "horizon", "level",
          "method", "panels", "far", "paths", "seed", "scan", "format"}) {
        EXPECT_TRUE(inputs.contains(name)) << name;
    }
    //   input      value
    EXPECT_EQ(inputs.at("type"), "call");
    EXPECT_EQ(inputs.at("side"), "written");
    // Compared to the bit: the fraction has to be read as the one double division 10.0 / 252, not
    // by way of a rounded decimal.
    EXPECT_EQ(inputs.at("horizon").get<double>(), 10.0 / 252);
    EXPECT_EQ(inputs.at("spot").get<double>(), 100.0);
    EXPECT_EQ(inputs.at("strike").get<double>(), 110.0);
    // A braced list of plain numbers becomes a JSON array, so this compares the order as well as
    // the values: the levels stay in the order given and are not sorted.
    EXPECT_EQ(inputs.at("level"), nlohmann::json({0.99, 0.975}));
    EXPECT_EQ(inputs.at("method"), nlohmann::json({"exact", "delta_normal"}));
    const nlohmann::json &results = document.at("results");
    ASSERT_EQ(results.size(), 4u);
    // Only the two inputs changed on the command line are set. The comparison therefore also
    // requires Position's own defaults to agree with the defaults of the flags.
    Position position;
    position.type = OptionType::call;
    position.T = 10.0 / 252;
    //   entry  level  method
    const struct {
        // The level is the outer loop and the method the inner one, so entry i holds level i / 2
        // and method i % 2. The two comparisons with the engine below use this: entry 2 is exact
        // at 0.975 and entry 1 is delta_normal at 0.99.
        double level;
        const char *method;
    } expected[] = {
        {0.99, "exact"}, {0.99, "delta_normal"}, {0.975, "exact"}, {0.975, "delta_normal"}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].at("level").get<double>(), expected[i].level);
        EXPECT_EQ(results[i].at("method"), expected[i].method);
        // A quantity that a method does not have is present with the value null. A script can read
        // the same keys from each result, and at() would throw here if a key were left out.
        for (const char *none : {"tce_error_bound", "tce_standard_error", "quantile_low_95",
                                 "quantile_high_95", "note"}) {
            EXPECT_TRUE(results[i].at(none).is_null()) << none;
        }
    }
    // The figures are the engine's, to the last bit.
    const TailFigures exact = exact_figures(position, tail_probability(0.975));
    // Exact equality is possible because the JSON number has enough digits to be read back as the
    // same double. A tolerance would hide a loss of digits in the writer.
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
                                        "dividend", "rate", "horizon", "level", "method",
                                        "quantile", "tce", "tce_error_bound", "tce_standard_error",
                                        "quantile_low_95", "quantile_high_95", "note"}));
    // Five volatilities times two methods. The scan point is the outer loop, so row i belongs to
    // volatility i / 2 and to exact where i is even, quadrature where it is odd.
    ASSERT_EQ(csv.rows.size(), 10u);
    const char *const vols[] = {"0.1", "0.15", "0.2", "0.25", "0.3"};
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &row = csv.rows[i];
        EXPECT_EQ(row.at("type"), "call");
        EXPECT_EQ(row.at("side"), "written");
        EXPECT_EQ(row.at("spot"), "95");
        EXPECT_EQ(row.at("strike"), "110");
        // Compared as text, so the form is tested too: 0.15 has to appear as 0.15 and not as a
        // longer decimal of a nearby double.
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
        // The expected position is built from the printed decimal. Its figures can match the row's
        // to the bit only if the command worked with the same double that this text reads back as.
        position.sigma = std::stod(vols[i / 2]);
        // Takes 0.01 as it is, while the command starts from the level 0.99. In doubles 1 - 0.99
        // is 0.010000000000000009, so the equality below also requires the command to arrive at
        // the tail of the decimal level and not at that plain difference.
        const TailFigures exact = exact_figures(position, 0.01);
        if (i % 2 == 0) {
            EXPECT_EQ(std::stod(row.at("tce")), exact.tce);
            EXPECT_EQ(std::stod(row.at("quantile")), exact.quantile);
        }
    }
}

TEST(Formats, ScanOverTheLevelAndMonteCarloInterval)
{
    // Without --seed the run uses the default seed, and the number of paths is small because only
    // the order of the interval's ends and the sign of the error are looked at, not the accuracy.
    const CommandRun result = run({"--format", "json", "--method", "monte_carlo", "--paths",
                                   "20000", "--scan", "level=0.9:0.99:3"});
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    // A scanned level shows up in two places of the inputs: scan holds its name, and level holds
    // the range in place of the usual list of numbers. The braces of name and value pairs in the
    // next comparison build a JSON object, not an array.
    EXPECT_EQ(document.at("inputs").at("scan"), "level");
    EXPECT_EQ(document.at("inputs").at("level"),
              nlohmann::json({{"from", 0.9}, {"to", 0.99}, {"points", 3}}));
    const nlohmann::json &results = document.at("results");
    ASSERT_EQ(results.size(), 3u);
    // The middle of 0.9 and 0.99 is 0.945 as a decimal, and the result has to hold the double
    // nearest to that decimal.
    EXPECT_EQ(results[1].at("level").get<double>(), 0.945);
    for (const auto &entry : results) {
        // Strict on both sides: an interval that had collapsed onto the estimate would fail.
        EXPECT_LT(entry.at("quantile_low_95").get<double>(), entry.at("quantile").get<double>());
        EXPECT_GT(entry.at("quantile_high_95").get<double>(), entry.at("quantile").get<double>());
        EXPECT_GT(entry.at("tce_standard_error").get<double>(), 0.0);
        EXPECT_TRUE(entry.at("tce_error_bound").is_null());
    }
    // In CSV a level scan has one level column, each row its level.
    const CommandRun csv_run =
        run({"--format", "csv", "--method", "exact", "--scan", "level=0.9:0.99:3"});
    const Csv csv = read_csv(csv_run.out);
    // Counted in the header list, since the maps of the rows would merge two columns called level
    // without a trace.
    EXPECT_EQ(std::count(csv.header.begin(), csv.header.end(), "level"), 1);
    ASSERT_EQ(csv.rows.size(), 3u);
    EXPECT_EQ(csv.rows[1].at("level"), "0.945");
}

TEST(Formats, TextFitsEightyColumnsWithoutTrailingBlanks)
{
    // The first element spells out its type so that the outer braces become a list of argument
    // vectors. The three runs cover the defaults, the widest set of methods at two levels, and a
    // simulation with very few paths.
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
            // size() counts bytes, which equals columns as long as the output is ASCII. A letter
            // of two bytes would count twice.
            EXPECT_LE(line.size(), 80u) << line;
            // The test for an empty line has to come first, because back() on an empty string is
            // undefined.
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
    // Having no finite figure is a result, not an error: the status stays 0 and the row says so in
    // words.
    ASSERT_EQ(text.status, 0) << text.err;
    // The run of blanks is part of the expectation, so this also pins the place where the remark
    // starts, in the column after the method's name.
    EXPECT_NE(text.out.find("exact        no finite figure"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("nan"), std::string::npos) << text.out;
    args = call;
    args.insert(args.end(), {"--method", "exact", "--format", "json"});
    const CommandRun json = run(args);
    const nlohmann::json entry = nlohmann::json::parse(json.out).at("results").at(0);
    // JSON has no way to write an infinity or a NaN, so the figures are null and the note gives
    // the reason. The result entry itself is still there.
    EXPECT_TRUE(entry.at("quantile").is_null());
    EXPECT_TRUE(entry.at("tce").is_null());
    EXPECT_EQ(entry.at("note"), "no finite figure for these inputs");
}

TEST(Formats, HelpAndVersion)
{
    const CommandRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *text : {"--scan", "--level", "delta_normal", "without drift", "10/252"}) {
        // Samples of the help text that must be present, not its full wording. The version line
        // below is compared whole, line break included.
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
        // The expected points are strings, compared with the printed text. A grid built by adding
        // steps would show up here: in doubles 0.1 + 0.1 + 0.1 is 0.30000000000000004, where 0.3
        // is wanted, and the drift scan has to pass through a plain 0.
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
        // The part before the equals sign is both the name of the input and the name of its CSV
        // column, so one lookup serves the scans of vol, spot, drift and horizon.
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
        // Whole lines are compared here, line break included, unlike the pieces of text of the
        // Refused list. A change in wording has to be made in this table too.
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
        // A near miss such as --strik gets a suggestion, while --frobnicate, which resembles no
        // flag, gets none. A flag without its value and --vol= with nothing after the equals sign
        // get the same message.
        const CommandRun result = run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.line);
    }
}

TEST(Messages, AQuotedValueIsCutToAnExcerpt)
{
    // A value of any length is quoted by its first 60 bytes, cut where a
    // character begins, and "..."; the message after it is whole.
    //   arguments                                   the line on standard error
    const std::string long_type(100000, 't');
    // The two dashes count towards the 60 bytes of the excerpt, so the expected text is the dashes
    // and 58 letters. A flag's name is cut like a value but is shown without quotes.
    const std::string long_flag = "--" + std::string(100000, 'x');
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--type", long_type},
         "option_risk: --type '" + std::string(60, 't') + "...': must be put or call\n"},
        // 59 bytes, then a two-byte letter that does not fit in the 60.
        {{"--type", std::string(59, 'a') + "\xc3\xa9" + "b"},
         "option_risk: --type '" + std::string(59, 'a') + "...': must be put or call\n"},
        // 58 bytes, then the letter: it fits.
        {{"--type", std::string(58, 'a') + "\xc3\xa9" + "b"},
         "option_risk: --type '" + std::string(58, 'a') + "\xc3\xa9...': must be put or call\n"},
        // An escape is not cut in two.
        {{"--type", std::string(59, 'a') + "\n"},
         "option_risk: --type '" + std::string(59, 'a') + "...': must be put or call\n"},
        {{long_flag, "1"},
         "option_risk: " + long_flag.substr(0, 60) + "...: no such flag (see --help)\n"},
        // Letters beyond ASCII as they are; a C1 control, a line separator
        // and a byte outside UTF-8 written out.
        {{"--type", "Z\xc3\xbcrich \xc2\x9b \xe2\x80\xa8 \xff"},
         "option_risk: --type 'Z\xc3\xbcrich \\u009b \\u2028 \\xff': must be put or call\n"},
    };
    for (const auto &c : cases) {
        // Traces the expected line and not the arguments, two of which are 100,000 bytes long.
        SCOPED_TRACE(c.line);
        const CommandRun result = run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, c.line);
    }
    // The same line reaches a front end that reads through the arguments.
    std::istringstream in;
    try {
        read_request({"--type", "put\nforged line"}, in);
        // Reached only if the call returns. Without it the test would pass when no exception is
        // thrown at all.
        ADD_FAILURE() << "read_request took --type 'put\\nforged line'";
    } catch (const ArgumentError &error) {
        // The exception carries the bare message. The program's name in front and the line break
        // at the end are added by the command, so another caller can put the text in its own
        // frame.
        EXPECT_EQ(std::string(error.what()), "--type 'put\\nforged line': must be put or call");
    }
}

TEST(Inputs, AWholeNumberFlagTakesAnyDecimalNamingItExactly)
{
    // Each flag's value in decimals and in the plain digits gives the same
    // inputs and figures, to the bit; the largest seed, 2^64 - 1, is read
    // exactly (as a double it would round to 2^64, out of range).
    //   flag         decimal forms                         digits
    const struct {
        // The forms need not look alike: 20000e-1 has more digits than the number it names, and -0
        // is accepted as the seed 0 because the value counts, not the sign.
        const char *flag;
        std::vector<const char *> forms;
        const char *digits;
    } cases[] = {
        {"--paths", {"2e3", "2000.0", "2.000e+3", "20000e-1", "0.2E4"}, "2000"},
        {"--panels", {"1e3", "1000.000"}, "1000"},
        {"--seed", {"1.8446744073709551615e19", "18446744073709551615.0"}, "18446744073709551615"},
        {"--seed", {"0e5", "-0", "0.0"}, "0"},
        {"--threads", {"2.0", "2e0"}, "2"},
    };
    // Runs one flag with one spelling and returns the whole document, inputs and results together,
    // so a difference in either shows. It uses few paths because only equality matters. It passes
    // --paths itself, which is why the cases of --paths are handled separately below: the flag
    // would be given twice and refused.
    const auto json = [](const char *flag, const char *value) {
        const CommandRun result = run(
            {flag, value, "--method", "report,monte_carlo", "--paths", "100", "--format", "json"});
        EXPECT_EQ(result.status, 0) << flag << " " << value << ": " << result.err;
        // A failed run gives a null document. Two failed runs would compare as equal, but the
        // check of the status above has already recorded the failure.
        return result.status == 0 ? nlohmann::json::parse(result.out) : nlohmann::json();
    };
    for (const auto &c : cases) {
        if (std::string(c.flag) == "--paths") {
            // --paths once, with the form under test.
            for (const char *form : c.forms) {
                // Both runs differ only in how the number is spelled, and their output is compared
                // as text. The inputs in the JSON must therefore show the number itself and not
                // the spelling that was typed.
                const CommandRun a =
                    run({"--paths", form, "--method", "monte_carlo", "--format", "json"});
                const CommandRun b =
                    run({"--paths", c.digits, "--method", "monte_carlo", "--format", "json"});
                ASSERT_EQ(a.status, 0) << form << ": " << a.err;
                EXPECT_EQ(a.out, b.out) << form;
            }
            continue;
        }
        const nlohmann::json expected = json(c.flag, c.digits);
        for (const char *form : c.forms) {
            EXPECT_EQ(json(c.flag, form), expected) << c.flag << " " << form;
        }
    }
}

TEST(Messages, ARateAboveOneIsReadButNoted)
{
    // --vol 15 is 1500 % a year: valid, computed, and said so on standard
    // error; the same for rates and drift beyond 1 either way.
    //   arguments           note
    const struct {
        // The case --vol 1 has an empty note: the remark starts above 1, not at 1. For the drift
        // the size counts and the sign is kept in the wording, so -2 reads as -200 %.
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
        // The note goes to standard error alone. Standard output has to remain a valid JSON
        // document that a script can parse.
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
    // Two levels times two methods. A blank taken as part of a name would have left a method
    // unknown and the run refused.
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
    // The kinds of value are called NUMBER and LIST. The word TEXT in capitals must not turn up
    // anywhere in the help, as a flag's placeholder or otherwise.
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
    // Whole numbers such as 1000 and decimals such as 90.0 are compared by value, as the JSON
    // library does across its number types. The scan is present as null when none was asked for.
    for (const auto &[name, value] : expected) {
        EXPECT_EQ(inputs.at(name), value) << name;
    }
    // Three levels, three results, in the order given, each the engine's.
    const nlohmann::json &results = document.at("results");
    ASSERT_EQ(results.size(), 3u);
    // Filled by position: type, side, spot, strike, expiry, drift, volatility, rate and horizon.
    // Swapping two fields of the same type in Position would still compile and would change what
    // this line means.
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
    // Runs each method the program has. The number of paths keeps the simulations short, since
    // only the names and their order are read from this document.
    const CommandRun json = run({"--method", "all", "--paths", "20000", "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<std::string> methods;
    const nlohmann::json document = nlohmann::json::parse(json.out);
    for (const auto &result : document.at("results")) {
        methods.push_back(result.at("method"));
    }
    // The order is part of what is tested: delta_normal and delta_gamma come between monte_carlo
    // and the other two simulations.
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
        // Searches for the level, its padding and the name together. The name alone could match
        // earlier text that is not the row of figures.
        const std::size_t at = text.out.find(std::string("0.99     ") + method);
        ASSERT_NE(at, std::string::npos) << text.out;
        // Only this one row is handed to the stream, so a missing field cannot be filled from the
        // next line. It would be read as 0, and the comparison below would fail.
        std::istringstream row(text.out.substr(at, text.out.find('\n', at) - at));
        // level, method, quantile, TCE, d quantile, d TCE
        std::string level;
        std::string name;
        double quantile = 0;
        double tce = 0;
        double d_quantile = 0;
        double d_tce = 0;
        row >> level >> name >> quantile >> tce >> d_quantile >> d_tce;
        // Two significant digits are off by at most one part in twenty: 1.05 shown as 1.1 or as
        // 1.0 is wrong by 0.05. The margin is therefore five per cent of the true difference.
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
        // A map has as many entries as the header only when no field is missing and no two columns
        // share a name, so this one count covers both.
        EXPECT_EQ(row.size(), csv.header.size());
        EXPECT_EQ(row.at("quantile"), "");
        EXPECT_EQ(row.at("tce"), "");
        EXPECT_NE(row.at("note"), "");
    }
    // Only the wording for exact is pinned. For monte_carlo the loop asks just for a note that is
    // not empty.
    EXPECT_EQ(csv.rows[0].at("note"), "no finite figure for these inputs");
}

TEST(MonteCarloRuns, EachScanPointAndEachSeedDrawsItsOwnSample)
{
    // A scan draws a new sample at each point, the one a run at that point
    // alone draws; and the whole 64 bits of the seed reach the generator.
    const auto figures = [](const std::vector<std::string> &extra) {
        // The flags shared by the runs. Each call adds only what distinguishes it, and the lambda
        // returns one quantile per result: two for the scan, one for a single point.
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
    // Exact equality: the scan's points are simulated from the seed just as single runs are, so
    // neither the position of a point in the scan nor the points before it may influence the draw.
    EXPECT_EQ(scan[0], figures({"--vol", "0.1"}).at(0));
    EXPECT_EQ(scan[1], figures({"--vol", "0.2"}).at(0));
    //   seeds that differ in the low bit, in bit 32, in bit 63
    const double base = figures({"--seed", "1"}).at(0);
    // 4294967297 is 2^32 + 1 and 9223372036854775809 is 2^63 + 1. Cut to 32 bits both would become
    // 1, the seed of the base run, and the figures would be the same.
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
    // Initialised before the constructor's body runs, which writes to it. Tests pass it to --book
    // and expect messages to quote it unchanged.
    std::string path;
    // Can only be built inside a running test, since current_test_info() is null outside one.
    // Within one test two books that exist at the same time need different names: with the default
    // name the second would overwrite the first.
    explicit BookFile(const std::string &text, const std::string &name = "book.json")
        : path(test_folder() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name()
               + "-" + name)
    {
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before any command opens it.
        std::ofstream(path) << text;
    }
    ~BookFile() { std::remove(path.c_str()); }
    // A copy would hold the same path, and the first of the two to be destroyed would delete the
    // book that the other still uses.
    BookFile(const BookFile &) = delete;
    BookFile &operator=(const BookFile &) = delete;
};

// Put, call and half a stock, in this order. Other tests count on it: they read the legs by
// number, and one of them gives the second leg, the call, to another underlying.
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
        // Every method but the report's rule gives each leg's share.
        if (result.at("method") == "report") {
            // The key is left out, not set to null, so a script has to ask whether it is there.
            EXPECT_FALSE(result.contains("contributions")) << result.dump();
            continue;
        }
        const auto shares = result.at("contributions").get<std::vector<double>>();
        ASSERT_EQ(shares.size(), 3u);
        // The three shares and the TCE are each rounded, so the sum is compared with an absolute
        // margin of 2e-11 and not to the bit.
        EXPECT_NEAR(shares[0] + shares[1] + shares[2], result.at("tce").get<double>(), 1e-12 * 20);
    }
    // The inputs' book, fed back, gives the same figures to the bit.
    const BookFile again(document.at("inputs").at("book").dump(), "again.json");
    const CommandRun second =
        run({"--book", again.path, "--format", "json", "--level", "0.99,0.9"});
    ASSERT_EQ(second.status, 0) << second.err;
    // Compares the results only. The inputs may differ in form, but a number in the book that lost
    // a digit on the way out would change the figures and be caught.
    EXPECT_EQ(nlohmann::json::parse(second.out).at("results"), document.at("results"));
}

TEST(Book, EveryMethodThatGivesSharesPrintsThemInEachFormat)
{
    // As a script reads them: in JSON quadrature's shares with their bounds
    // within those of exact's, the delta approximations' adding up to their
    // TCE; in CSV the same numbers in each leg's share column, quadrature's
    // bounds in share_error_bound, empty for the others; in text a block of
    // shares for each method that gives them.
    const BookFile file(straddle);
    // Shared by the three runs, which add only their format. The order of the methods matters
    // below, where the result just before quadrature's is taken to be exact's.
    const std::vector<std::string> flags = {
        "--book",   file.path,  "--level",
        "0.99,0.9", "--method", "exact,quadrature,delta_normal,delta_gamma"};
    std::vector<std::string> json_flags = flags;
    json_flags.insert(json_flags.end(), {"--format", "json"});
    const CommandRun json_run = run(json_flags);
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    const nlohmann::json results = nlohmann::json::parse(json_run.out).at("results");
    // Two levels times four methods, the level being the outer loop.
    ASSERT_EQ(results.size(), 8u);
    // Indexed by result and then by leg. The CSV rows come in the same order, so the second half
    // of the test uses the same indices.
    std::vector<std::vector<double>> json_shares;
    for (std::size_t j = 0; j < results.size(); ++j) {
        const nlohmann::json &result = results[j];
        const std::string method = result.at("method");
        const nlohmann::json &shares = result.at("shares");
        ASSERT_EQ(shares.size(), 3u) << result.dump();
        double sum = 0;
        json_shares.emplace_back();
        for (std::size_t i = 0; i < 3; ++i) {
            const double share = shares[i].at("share");
            json_shares.back().push_back(share);
            sum += share;
            EXPECT_EQ(shares[i].contains("error_bound"), method == "quadrature") << result.dump();
            if (method == "quadrature") {
                // Within each level exact comes directly before quadrature, so j - 1 is exact at
                // the same level. As exact is also the very first result, j is at least 1 here.
                const double exact = results[j - 1].at("shares")[i].at("share");
                const double bound = shares[i].at("error_bound");
                EXPECT_GT(bound, 0);
                // The bound covers the error of the integration, not the rounding of the two sums.
                // The small extra margin allows for that, and it grows with the size of the share
                // only once this is above 1.
                EXPECT_NEAR(share, exact, bound + 1e-12 * std::max(1.0, std::fabs(exact)))
                    << "leg " << i << " at " << result.at("level");
            }
        }
        EXPECT_NEAR(sum, result.at("tce").get<double>(), 1e-12 * 20) << result.dump();
    }

    std::vector<std::string> csv_flags = flags;
    csv_flags.insert(csv_flags.end(), {"--format", "csv"});
    const CommandRun csv_run = run(csv_flags);
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const Csv csv = read_csv(csv_run.out);
    ASSERT_EQ(csv.rows.size(), 8u);
    for (std::size_t j = 0; j < csv.rows.size(); ++j) {
        const auto &row = csv.rows[j];
        for (std::size_t i = 0; i < 3; ++i) {
            // These legs carry no id, so their columns are named by their number in the book, as
            // share.legs[0]. A leg with an id has it in that place.
            const std::string leg = "legs[" + std::to_string(i) + "]";
            EXPECT_EQ(std::stod(row.at("share." + leg)), json_shares[j][i]) << j << " " << leg;
            EXPECT_EQ(row.at("share_error_bound." + leg).empty(), row.at("method") != "quadrature")
                << j << " " << leg;
        }
    }

    const CommandRun text = run(flags);
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char *heading :
         {"each leg's share of exact's TCE (they add up to it):",
          "each leg's share of quadrature's TCE (they add up to it) and its error bound:",
          "each leg's share of delta_normal's TCE (they add up to it):",
          "each leg's share of delta_gamma's TCE (they add up to it):"}) {
        EXPECT_NE(text.out.find(heading), std::string::npos) << heading << "\n" << text.out;
    }
}

TEST(Book, TextListsTheLegsAndTheSharesAndCsvMarksTheBook)
{
    const BookFile file(straddle);
    const CommandRun text = run({"--book", file.path, "--method", "exact,report"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("book on S: spot 100"), std::string::npos) << text.out;
    // The number in front of the type is the leg's place in the book, counted from 0, so the stock
    // is number 2.
    EXPECT_NE(text.out.find("2    stock"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("each leg's share of exact's TCE"), std::string::npos) << text.out;
    // A book does not make the report method fail: the row says why there is no figure, and exact
    // is still computed beside it.
    EXPECT_NE(text.out.find("report's rule is defined for one option"), std::string::npos)
        << text.out;

    const CommandRun csv_run = run({"--book", file.path, "--method", "exact", "--format", "csv",
                                    "--scan", "dividend=0:0.04:3"});
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const Csv csv = read_csv(csv_run.out);
    ASSERT_EQ(csv.rows.size(), 3u);
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        // The type column cannot name a put or a call when several legs are held, so it says book.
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
        // Some numbers here can be worked out. The eigenvalue -0.8 is 1 - 2 * 0.9, for three
        // underlyings whose correlations of size 0.9 have signs that contradict each other. The
        // unterminated string is 10 bytes of opening and 100,000 letters, so the parser fails at
        // column 100011. Where a value is quoted, its opening quote counts towards the 60 bytes
        // kept, which leaves 59 letters; a field's name has no quote and keeps 60.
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
                // Without legs, on one underlying or on several alike.
                {R"({"rate":0,"horizon":1,"underlyings":[{"name":"A","spot":1,"drift":0,"vol":1},{"name":"B","spot":1,"drift":0,"vol":1}]})",
                 "legs: is missing"},
                {R"({"rate":0,"horizon":1,"underlyings":[{"name":"A","spot":1,"drift":0,"vol":1},{"name":"B","spot":1,"drift":0,"vol":1}],"correlation":[[1,0],[0,1]],"legs":[]})",
                 "legs []: must be a list of at least one leg"},
                // Each leg of a book on several underlyings has a one-underlying leg's checks.
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}, {"type": "put", "strike": -5, "expiry": 1, "quantity": 1, "underlying": "B"}]})",
                 "legs[1].strike -5: must be a finite number greater than 0"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}, {"type": "call", "strike": 50, "expiry": "1/252", "quantity": 1, "underlying": "B"}]})",
                 "legs[1].expiry \"1/252\": must be a finite time at or after the horizon (0.25)"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "stock", "quantity": 0, "underlying": "B"}]})",
                 "legs[0].quantity 0: must be a finite number other than 0"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "put", "strike": 50, "expiry": 1, "quantity": -1e999, "underlying": "B"}]})",
                 "legs[0].quantity -1e999: must be a finite number"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0, "vol": 0.2}, {"name": "B", "spot": 50, "drift": 0, "vol": 0.3}], "correlation": [[1, 0.5], [0.5, 1]], "legs": [{"type": "put", "strike": 50, "quantity": -1, "underlying": "B"}]})", "legs[0].expiry: is missing"},
                // A key given twice, at any depth, before any other check.
                {R"({"rate": 0.05, "horizon": 0.25, "rate": 0.06, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock", "quantity": 1}]})",
                 "rate: duplicate key"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock", "quantity": 1}, {"type": "put", "strike": 100, "expiry": 1, "strike": 90, "quantity": 1}]})",
                 "legs[1].strike: duplicate key"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "name": "S", "vol": 0.2}], "legs": [{"type": "stock", "quantity": 1}]})",
                 "underlyings[0].name: duplicate key"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock", "quantity": 1, "x": [1, {"a": 1, "b": {}, "a": 2}]}]})",
                 "legs[0].x[1].a: duplicate key"},
                // Control characters in a key or a value written out; a long value cut.
                {R"({"ra\nte": 0.05})", "ra\\nte: no such field"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock\u001b[2J", "quantity": 1}]})",
                 "legs[0].type \"stock\\u001b[2J\": must be"},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": ")"
                     + std::string(1000, 'x') + R"(", "quantity": 1}]})",
                 "legs[0].type \"" + std::string(59, 'x')
                     + "...: must be \"put\", \"call\" or \"stock\""},
                {R"({"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0, "vol": 0.2}], "legs": [{"type": "stock", "quantity": 1, ")"
                     + std::string(1000, 'k') + R"(": 1}]})",
                 "legs[0]." + std::string(60, 'k') + "...: no such field"},
                {"{\"rate\": \"" + std::string(100000, 's'),
                 "not JSON: parse error at line 1, column 100011: syntax error while parsing value "
                 "- "
                 "invalid string: missing closing quote; last read: '\""
                     + std::string(59, 's') + "...'"},
            };
    for (const auto &c : cases) {
        // Built anew for each case under the same name. The destructor at the end of the turn
        // removes it before the next one is written.
        const BookFile file(c.text);
        const CommandRun result = run({"--book", file.path});
        EXPECT_EQ(result.status, 2) << c.text;
        EXPECT_TRUE(result.out.empty()) << c.text;
        // A message may open with the bare path or with the flag and the quoted path, and either
        // will do here. Both are compared as prefixes, so a case may give only the start of its
        // message.
        const std::string expected = "option_risk: " + file.path + ": " + c.message;
        const std::string expected_json = "option_risk: --book '" + file.path + "': " + c.message;
        EXPECT_TRUE(result.err.rfind(expected, 0) == 0 || result.err.rfind(expected_json, 0) == 0)
            << "book " << c.text << "\nexpected " << expected << "\ngot      " << result.err;
        // Counted for each case because keys, values and the parser's own messages are quoted from
        // the book. A line break taken over from any of them would make a second line.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    // A file that is not there, and the flags of the one-leg book beside a file.
    const CommandRun missing = run({"--book", test_folder() + "/no-such-book.json"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot be read: No such file or directory"), std::string::npos)
        << missing.err;
    const BookFile file(straddle);
    // The flags that describe the single built-in option cannot be mixed with a book, which has
    // its own strikes. The run is refused instead of one of the two being ignored.
    const CommandRun mixed = run({"--book", file.path, "--strike", "90"});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_NE(mixed.err.find("--strike excludes --book"), std::string::npos) << mixed.err;
    const CommandRun scan = run({"--book", file.path, "--scan", "strike=90:110:3"});
    EXPECT_EQ(scan.status, 2);
    EXPECT_NE(scan.err.find("for a book"), std::string::npos) << scan.err;
    // The points are 0.5, 1, 1.5 and 2, and the options expire at 1. The horizon 1 is still
    // allowed, so 1.5 is the first point refused, and the message names both the point and the
    // leg.
    const CommandRun bad_point = run({"--book", file.path, "--scan", "horizon=0.5:2:4"});
    EXPECT_EQ(bad_point.status, 2);
    EXPECT_NE(bad_point.err.find("at horizon = 1.5, legs[0].expiry 1: must be a finite time at or "
                                 "after the horizon (1.5)"),
              std::string::npos)
        << bad_point.err;
}

namespace {

// Standard input that gives `fill` without end, or fails its first read
// with `cause`, as a directory or a broken device does.
class EndlessInput : public std::streambuf {
  public:
    // Fills a block of 65,536 characters once. The same block is handed out again and again, so
    // input without end costs no more memory than this.
    explicit EndlessInput(char fill) : block_(1 << 16, fill) {}
    // Leaves block_ empty. It is not touched in this case, because underflow throws before it gets
    // there.
    explicit EndlessInput(std::errc cause) : cause_(cause) {}

  protected:
    // The stream calls this each time its buffer is used up. It does not return the end-of-file
    // value, so a reader ends only by its own limit or by the exception.
    int_type underflow() override
    {
        if (cause_) {
            throw std::system_error(std::make_error_code(*cause_));
        }
        // Makes the whole block readable again from its start, as if the next 64 KiB had arrived.
        setg(block_.data(), block_.data(), block_.data() + block_.size());
        // The conversion keeps a character with its high bit set from turning into a negative
        // number, which could be mistaken for the end of the input.
        return traits_type::to_int_type(block_[0]);
    }

  private:
    std::vector<char> block_;
    // Doubles as the switch between the two behaviours: it has a value only when the object was
    // built to fail.
    std::optional<std::errc> cause_;
};

// Runs the command with - as the name of the book, which stands for standard input, and passes the
// given stream in its place. Only exact is asked for, so an accepted book is evaluated quickly
// even where the test is about its size.
CommandRun run_on_input(std::istream &in)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_option_risk({"--book", "-", "--method", "exact"}, out, err, in);
    return {status, out.str(), err.str()};
}

// Wraps the text in a stream and calls the overload above. The stream is not a string, so the call
// cannot come back to this function.
CommandRun run_on_input(const std::string &text)
{
    std::istringstream in(text);
    return run_on_input(in);
}

} // namespace

TEST(Book, WhatIsReadIsBoundedAndAReadErrorSaysWhy)
{
    // Nesting: 16 levels are read (and refused as a rate), 17 are not, and
    // 100,000 (200 KB) are refused in the same short line, without the
    // recursion that would overflow the stack.
    const auto nested = [](std::size_t depth) {
        // Gives a list nested to the given depth with all its brackets closed, so it is valid JSON
        // and only its depth can be the reason for a refusal.
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Starts with the comma that follows the rate. Putting any value in front of it makes a book
    // that is otherwise complete and accepted, as the size check below shows with a rate of 0.
    const std::string book_tail =
        R"(, "horizon": 1, "underlyings": [{"name": "S", "spot": 1, "drift": 0, "vol": 1}], "legs": [{"type": "stock", "quantity": 1}]})";
    //   text                                 the line after "option_risk: -: "
    const struct {
        std::string text;
        // The book's own braces count as the first level, so nested(15) as the rate reaches 16 and
        // nested(16) reaches 17. The place named is that of the first list or object too deep: 15
        // indices after rate, or 16 when the outermost value is itself a list.
        std::string message;
    } cases[] = {
        {R"({"rate": )" + nested(15) + book_tail,
         "rate " + nested(15) + ": must be a finite number"},
        {R"({"rate": )" + nested(16) + book_tail,
         "rate[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: nested more than 16 lists and "
         "objects deep; a book nests 3"},
        {nested(100000),
         "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: nested more than 16 lists and objects "
         "deep; a book nests 3"},
        {[] {
             std::string objects;
             // 20,000 objects opened and none closed. The message has to be about the depth, so
             // the refusal comes before the missing ends can be noticed.
             for (int i = 0; i < 20000; ++i) {
                 objects += R"({"a": )";
             }
             return objects;
         }(),
         "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a: nested more than 16 lists and objects deep; a book "
         "nests 3"},
    };
    for (const auto &c : cases) {
        const CommandRun result = run_on_input(c.text);
        // Only the first 80 bytes are traced, since the longest of these texts has 200,000.
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err == "option_risk: -: " + c.message + "\n"
                    || result.err == "option_risk: --book '-': " + c.message + "\n")
            << "expected " << c.message << "\ngot      " << result.err;
    }

    // Size: a book padded with blanks to 64 MiB is read; a byte more, or
    // input without end, is refused.
    const std::string book = R"({"rate": 0)" + book_tail;
    // Blanks after the closing brace are allowed in JSON, so padding changes the size and nothing
    // else. The text comes out at exactly the limit, which is still accepted; one more blank takes
    // it over.
    std::string padded = book + std::string(max_book_bytes - book.size(), ' ');
    EXPECT_EQ(run_on_input(padded).status, 0);
    padded += ' ';
    const std::string too_large =
        "option_risk: --book '-': is larger than 64 MiB, more than any book; a book file is at "
        "most 67108864 bytes\n";
    EXPECT_EQ(run_on_input(padded).err, too_large);
    EndlessInput blanks(' ');
    std::istream endless(&blanks);
    // The call can return only if the reader gives up at the limit. One that first looked for the
    // end of the input would run on until memory ran out.
    EXPECT_EQ(run_on_input(endless).err, too_large);
#ifndef _WIN32
    // The same through a path in place of the stream: a device that has no size to ask for in
    // advance and delivers zero bytes without end. Left out on Windows, which has no such path.
    const CommandRun zero = run({"--book", "/dev/zero"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_EQ(zero.err, "option_risk: --book '/dev/zero': is larger than 64 MiB, more than any "
                        "book; a book file is at most 67108864 bytes\n");
#endif

    // A read error is said with its cause, not taken for the end of the book.
    EndlessInput broken(std::errc::is_a_directory);
    std::istream failing(&broken);
    const CommandRun read_error = run_on_input(failing);
    EXPECT_EQ(read_error.status, 2);
    // The text of the cause is asked from the standard library and not written out, as its wording
    // depends on the platform.
    EXPECT_EQ(read_error.err, "option_risk: --book '-': cannot be read: "
                                  + std::make_error_code(std::errc::is_a_directory).message()
                                  + "\n");
    const CommandRun directory = run({"--book", ::testing::TempDir()});
    EXPECT_EQ(directory.status, 2);
    // Opening a directory may fail at once or only at the first read, depending on the system, so
    // only the start of the message is fixed. The cause is checked separately below, where the
    // wording is known.
    EXPECT_EQ(directory.err.rfind(
                  "option_risk: --book '" + ::testing::TempDir() + "': cannot be read: ", 0),
              0u)
        << directory.err;
#ifndef _WIN32
    EXPECT_NE(directory.err.find("Is a directory"), std::string::npos) << directory.err;
#endif
}

TEST(Book, SeveralUnderlyingsAreSimulatedWithTheSameFiguresOnAnyNumberOfThreads)
{
    // The README's example of two correlated underlyings: monte_carlo's
    // figures and intervals, the same to the bit on 1 and on 7 threads; the
    // other methods say why they give none; a scan names an underlying's input.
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
    // Runs the same request on the given number of threads and returns only the results, because
    // the inputs may well show the number of threads.
    const auto results = [&](const char *threads) {
        const CommandRun result = run(
            {"--book", path, "--method", "monte_carlo,quasi_monte_carlo,importance_sampling,exact",
             "--paths", "40000", "--level", "0.99,0.95", "--threads", threads, "--format", "json"});
        EXPECT_EQ(result.status, 0) << result.err;
        return nlohmann::json::parse(result.out).at("results");
    };
    const nlohmann::json one = results("1");
    // Compares the whole result entries, intervals, errors and notes included. The paths must
    // therefore be divided and summed in a way that does not depend on how many threads share the
    // work.
    EXPECT_EQ(results("7"), one);
    // Four methods at two levels. The method without figures has its entries too, so the count
    // does not depend on what a method can do.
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
        // The quantile is a change of value, negative for a loss, and the TCE is a loss, positive.
        // The mean loss beyond the quantile has to be larger than the loss at it, hence the sign.
        EXPECT_GT(result.at("tce").get<double>(), -quantile);
        EXPECT_GT(result.at("tce_standard_error").get<double>(), 0);
    }
    // With several underlyings plain vol does not say whose volatility is meant, so it is refused
    // and the message lists the forms that are allowed, such as A.vol here.
    const CommandRun scan = run({"--book", path, "--scan", "vol=0.1:0.2:2"});
    EXPECT_EQ(scan.status, 2);
    EXPECT_NE(scan.err.find("NAME one of U.spot, U.drift, U.vol, U.dividend (U an underlying's "
                            "name), correlation.U.W, rate, horizon, level for a book on several "
                            "underlyings"),
              std::string::npos)
        << scan.err;
    const CommandRun threads = run({"--book", path, "--threads", "-1"});
    EXPECT_EQ(threads.status, 2);
    EXPECT_NE(threads.err.find("--threads '-1': must be a whole number from 0"), std::string::npos)
        << threads.err;
}

TEST(Book, TwoBoughtCallsHaveDeltaGammaFiguresAtEveryExpiry)
{
    // Bought calls on two underlyings: every gamma positive, the delta-gamma
    // quadratic bounded below, its 1 % quantile close above the bound. At
    // each expiry a finite quantile, above delta_normal's (which has no
    // bound) and a TCE at least minus it.
    for (const char *expiry : {"0.25", "0.3", "0.4", "0.5", "0.75", "1", "1.5", "2"}) {
        const std::string e = expiry;
        std::string text = R"({"rate": 0.05, "horizon": 0.1,
 "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25},
                 {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4}],
 "correlation": [[1, 0.5], [0.5, 1]],
 "legs": [{"type": "call", "strike": 100, "expiry": )";
        // The expiry is spliced in as text, so both options get the same number exactly as it
        // stands in the list.
        text += e;
        text += R"(, "quantity": 1, "underlying": "A"},
          {"type": "call", "strike": 50, "expiry": )";
        text += e;
        text += R"(, "quantity": 1, "underlying": "B"}]})";
        const BookFile file(text);
        const CommandRun result =
            run({"--book", file.path, "--method", "delta_gamma,delta_normal", "--format", "csv"});
        ASSERT_EQ(result.status, 0) << result.err;
        const Csv csv = read_csv(result.out);
        ASSERT_EQ(csv.rows.size(), 2u) << result.out;
        // The rows follow the order in which the flag names the methods, here delta_gamma first.
        // The program's own order for --method all has them the other way round.
        const std::map<std::string, std::string> &gamma = csv.rows[0];
        const std::map<std::string, std::string> &normal = csv.rows[1];
        EXPECT_EQ(gamma.at("note"), "") << "expiry " << e;
        // Must hold before the conversion below, since stod throws on an empty string. The note is
        // printed because it gives the reason for a missing figure.
        ASSERT_NE(gamma.at("quantile"), "") << "expiry " << e << ": " << gamma.at("note");
        const double quantile = std::stod(gamma.at("quantile"));
        // The positive gammas add a term that is never negative to the linear change of value, so
        // the loss at the same tail probability is smaller and the quantile higher than with the
        // linear part alone.
        EXPECT_GT(quantile, std::stod(normal.at("quantile"))) << "expiry " << e;
        EXPECT_GE(std::stod(gamma.at("tce")), -quantile) << "expiry " << e;
    }
}

TEST(Book, ABookLargerThanAMethodTakesIsRefusedBeforeAnyWork)
{
    // 201 independent underlyings, one call each: the simulations take 200
    // at most, delta_normal and delta_gamma serve it.
    std::string text = R"({"rate": 0.05, "horizon": 0.1, "underlyings": [)";
    std::string legs;
    std::string correlation;
    // One more than the simulations accept, so that the limit itself is tested and not just some
    // large number.
    const int n = 201;
    for (int i = 0; i < n; ++i) {
        const std::string name = "\"U" + std::to_string(i) + "\"";
        text += std::string(i ? ", " : "") + R"({"name": )" + name
                + R"(, "spot": 100, "drift": 0.05, "vol": 0.2})";
        legs += std::string(i ? ", " : "") + R"({"type": "call", "strike": 100, "expiry": 1, )"
                + R"("quantity": 1, "underlying": )" + name + "}";
        // Writes one row of the identity matrix: 1 on the diagonal and 0 elsewhere, which makes
        // the underlyings independent. Three texts grow side by side in this loop and are joined
        // into one book after it.
        correlation += i ? ", [" : "[";
        for (int j = 0; j < n; ++j) {
            correlation += std::string(j ? ", " : "") + (i == j ? "1" : "0");
        }
        correlation += "]";
    }
    const BookFile file(text + "], \"correlation\": [" + correlation + "], \"legs\": [" + legs
                        + "]}");
    //   methods                                  the message after "option_risk: --method '...': "
    const struct {
        const char *methods;
        const char *message;
    } refused[] = {
        {"monte_carlo", "monte_carlo takes a book of at most 200 underlyings; this one has 201"},
        {"delta_normal,importance_sampling",
         "importance_sampling takes a book of at most 200 underlyings; this one has 201"},
    };
    for (const auto &c : refused) {
        const CommandRun result = run({"--book", file.path, "--method", c.methods});
        EXPECT_EQ(result.status, 2) << c.methods;
        // The list is quoted as it was given, and the message then names the method that cannot
        // serve the book, even when another one stands first.
        EXPECT_EQ(result.err,
                  "option_risk: --method '" + std::string(c.methods) + "': " + c.message + "\n");
        // In the second case delta_normal is listed first and could serve the book, yet none of
        // its figures may appear. The check covers the whole list before anything is computed.
        EXPECT_EQ(result.out, "") << c.methods;
    }
    const CommandRun served =
        run({"--book", file.path, "--method", "delta_normal,delta_gamma", "--format", "csv"});
    ASSERT_EQ(served.status, 0) << served.err;
    for (const auto &row : read_csv(served.out).rows) {
        // A figure for both methods on the same book shows that the limit belongs to the single
        // method and not to the book.
        EXPECT_NE(row.at("quantile"), "") << row.at("method") << ": " << row.at("note");
    }
    // More than any method takes: refused before the correlation is read.
    std::string many = R"({"rate": 0.05, "horizon": 0.1, "underlyings": [)";
    for (int i = 0; i < 4001; ++i) {
        many += std::string(i ? ", " : "") + R"({"name": "U)" + std::to_string(i)
                + R"(", "spot": 100, "drift": 0.05, "vol": 0.2})";
    }
    // The correlation has one row and the list of legs is empty, and either would be refused as
    // well. That the message speaks of the number of underlyings shows that this is checked first.
    const BookFile large(many + R"(], "correlation": [[1]], "legs": []})", "large.json");
    const CommandRun result = run({"--book", large.path});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "option_risk: --book '" + large.path
                              + "': has 4001 underlyings; a book may have at most 4000 "
                                "(delta_normal; fewer for the other methods)\n");
}

TEST(Book, AScanOfSeveralUnderlyingsNamesTheInputAndChecksEachPoint)
{
    // Three underlyings, A and B correlated 0.9 and B and C 0.9: A and C
    // must be correlated at least 0.62 for the matrix to be positive
    // semi-definite.
    const BookFile file(R"({"rate": 0.05, "horizon": 0.25,
 "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25},
                 {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4},
                 {"name": "C", "spot": 20, "drift": 0.03, "vol": 0.3}],
 "correlation": [[1, 0.9, 0.8], [0.9, 1, 0.9], [0.8, 0.9, 1]],
 "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "A"},
          {"type": "call", "strike": 50, "expiry": 0.5, "quantity": 2, "underlying": "B"},
          {"type": "call", "strike": 20, "expiry": 0.5, "quantity": -3, "underlying": "C"}]})");
    // Each point's row holds its value under the input's name, and the
    // scanned underlying's market.
    const CommandRun vol = run({"--book", file.path, "--scan", "B.vol=0.2:0.6:3", "--method",
                                "delta_normal,delta_gamma", "--format", "json"});
    ASSERT_EQ(vol.status, 0) << vol.err;
    const nlohmann::json results = nlohmann::json::parse(vol.out).at("results");
    ASSERT_EQ(results.size(), 6u);
    const double points[] = {0.2, 0.4, 0.6};
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The results carry the scanned value under the full name of the scan, not under plain
        // vol. Two methods per point make i / 2 the index of the point.
        EXPECT_EQ(results[i].at("B.vol").get<double>(), points[i / 2]) << results[i].dump();
        EXPECT_TRUE(results[i].at("quantile").is_number()) << results[i].dump();
    }
    // A scanned correlation's CSV column, under the scan's name, holds each
    // row's point: the row at the book's own 0.8 has the figures of the
    // book not scanned. Another input's scan has no correlation column.
    const CommandRun unscanned =
        run({"--book", file.path, "--method", "delta_normal", "--format", "csv"});
    const CommandRun scanned = run({"--book", file.path, "--scan", "correlation.A.C=0.7:0.9:3",
                                    "--method", "delta_normal", "--format", "csv"});
    ASSERT_EQ(unscanned.status, 0) << unscanned.err;
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    const Csv plain = read_csv(unscanned.out);
    const Csv by_correlation = read_csv(scanned.out);
    ASSERT_EQ(plain.rows.size(), 1u);
    ASSERT_EQ(by_correlation.rows.size(), 3u) << scanned.out;
    EXPECT_EQ(
        std::count(by_correlation.header.begin(), by_correlation.header.end(), "correlation.A.C"),
        1)
        << scanned.out;
    const char *const correlations[] = {"0.7", "0.8", "0.9"};
    // The middle point equals the correlation of 0.8 that the book already has.
    for (std::size_t i = 0; i < 3; ++i) {
        const std::map<std::string, std::string> &row = by_correlation.rows[i];
        EXPECT_EQ(row.at("correlation.A.C"), correlations[i]) << scanned.out;
        EXPECT_EQ(row.at("A.spot"), "100") << scanned.out;
        EXPECT_EQ(row.at("level"), "0.99") << scanned.out;
        // Works in both directions: at 0.8 the text must equal that of the unscanned run, and at
        // 0.7 and 0.9 it must differ. A scan that showed its value without using it in the
        // calculation would fail at the outer points.
        EXPECT_EQ(row.at("quantile") == plain.rows[0].at("quantile"), i == 1)
            << "correlation " << correlations[i] << ": quantile " << row.at("quantile")
            << ", not scanned " << plain.rows[0].at("quantile");
        EXPECT_EQ(row.at("tce") == plain.rows[0].at("tce"), i == 1)
            << "correlation " << correlations[i] << ": tce " << row.at("tce") << ", not scanned "
            << plain.rows[0].at("tce");
    }
    const CommandRun vol_csv = run({"--book", file.path, "--scan", "B.vol=0.2:0.6:3", "--method",
                                    "delta_normal", "--format", "csv"});
    ASSERT_EQ(vol_csv.status, 0) << vol_csv.err;
    for (const std::string &column : read_csv(vol_csv.out).header) {
        EXPECT_EQ(column.rfind("correlation", 0), std::string::npos) << vol_csv.out;
    }
    // The first point where the correlation is no correlation matrix, named.
    const CommandRun bad = run({"--book", file.path, "--scan", "correlation.A.C=0.9:0.3:3"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("option_risk: --scan 'correlation.A.C=0.9:0.3:3': at correlation.A.C "
                            "= 0.6, correlation: has the eigenvalue ",
                            0),
              0u)
        << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    //   scan                       the message's part after the scan
    const struct {
        const char *scan;
        // D is not an underlying of the book, and A with itself is the diagonal, fixed at 1: both
        // names are refused as such. The third scan has a valid name and the points 10, 0 and -10,
        // of which 0 is the first that cannot be a spot.
        const char *message;
    } refused[] = {
        {"D.vol=0.1:0.2:2", "must be NAME=FROM:TO:POINTS, NAME one of U.spot"},
        {"correlation.A.A=0.1:0.2:2", "must be NAME=FROM:TO:POINTS, NAME one of U.spot"},
        {"C.spot=10:-10:3", "at C.spot = 0, underlyings[2].spot 0: must be"},
    };
    for (const auto &c : refused) {
        const CommandRun result = run({"--book", file.path, "--scan", c.scan});
        EXPECT_EQ(result.status, 2) << c.scan;
        EXPECT_EQ(
            result.err.rfind("option_risk: --scan '" + std::string(c.scan) + "': " + c.message, 0),
            0u)
            << result.err;
    }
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
    // One thread and two simulations one after the other, so the line has to be cleared more than
    // once and the last clearing is what the text ends on.
    const std::vector<std::string> args = {
        "--book",   file.path, "--method",  "monte_carlo,quasi_monte_carlo",
        "--paths",  "100000",  "--threads", "1",
        "--format", "json"};
    std::istringstream in;
    std::ostringstream shown_out;
    std::ostringstream shown_err;
    Share share;
    share.progress = true;
    // Removes the waiting time before the first line, so that even a short run shows it. The
    // command shows nothing until the time set here has passed.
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
    // The same object is used again with only this switch turned off, so the setting for the delay
    // is still 0 and the silence must come from the switch.
    share.progress = false;
    ASSERT_EQ(run_option_risk(args, quiet_out, quiet_err, in, share), 0) << quiet_err.str();
    EXPECT_EQ(quiet_err.str(), "");
    // Compares the documents as text: telling the progress must change neither the draws nor their
    // order.
    EXPECT_EQ(quiet_out.str(), shown_out.str());
}

TEST(Book, MonteCarloOnOneUnderlyingShowsItsProgressToo)
{
    // One option, and a book on one underlying: monte_carlo's draws are told
    // block by block as the several underlyings' are, the line cleared at
    // the end.
    const BookFile file(R"({"rate": 0.05, "horizon": 0.25,
 "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25}],
 "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1},
          {"type": "call", "strike": 100, "expiry": 1, "quantity": -1}]})");
    // The first entry adds nothing and runs the built-in option; the second adds the book. The
    // size printed with a failure, 0 or 2, tells which of them it was.
    for (const std::vector<std::string> &given :
         {std::vector<std::string>{}, std::vector<std::string>{"--book", file.path}}) {
        std::vector<std::string> args = {"--method", "monte_carlo", "--paths",
                                         "200000",   "--format",    "json"};
        args.insert(args.end(), given.begin(), given.end());
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream shown;
        Share share;
        share.progress = true;
        share.progress_after = 0;
        ASSERT_EQ(run_option_risk(args, out, shown, in, share), 0) << shown.str();
        const std::string err = shown.str();
        EXPECT_NE(err.find("\roption_risk: simulating, "), std::string::npos) << given.size();
        EXPECT_NE(err.find("% of 200000 scenarios"), std::string::npos) << err;
        // Stops a text shorter than the 62 characters here, because the subtraction below would
        // wrap round and substr would throw.
        ASSERT_GE(err.size(), 62u);
        EXPECT_EQ(err.substr(err.size() - 62), "\r" + std::string(60, ' ') + "\r");
    }
}

TEST(Book, AOneLegBookGivesTheFlagsFiguresToTheBit)
{
    const BookFile file(R"({"rate": 0.06, "horizon": 1.5,
        "underlyings": [{"name": "S", "spot": 100, "drift": 0.06, "vol": 0.15}],
        "legs": [{"type": "put", "strike": 110, "expiry": 2, "quantity": -1}]})");
    // The book spells out what the flags have as defaults: a written put becomes a put with
    // quantity -1. If a default changes, this book has to change with it.
    const CommandRun book =
        run({"--book", file.path, "--method", "all", "--paths", "20000", "--format", "json"});
    const CommandRun flags = run({"--method", "all", "--paths", "20000", "--format", "json"});
    ASSERT_EQ(book.status, 0) << book.err;
    ASSERT_EQ(flags.status, 0) << flags.err;
    // The whole result entries are compared, not just chosen figures, so a key that only one of
    // the two runs wrote would fail as well.
    EXPECT_EQ(nlohmann::json::parse(book.out).at("results"),
              nlohmann::json::parse(flags.out).at("results"));
}

namespace {

// A folder of this run's own, removed with its files after the test: runs
// side by side (several checkouts' suites at once) never share a file.
struct RunFolder {
    std::filesystem::path path;
    RunFolder()
    {
        std::random_device random;
        // create_directory gives false when the folder exists already, so a name in use leads to
        // another try and two runs cannot end up with the same folder. Other failures, such as a
        // missing parent, are thrown, so the loop does not spin on them.
        do {
            path = std::filesystem::path(::testing::TempDir())
                   / ("option_risk-" + std::to_string(random()) + "-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(path));
    }
    ~RunFolder()
    {
        // Takes the form of remove_all that reports through an error code. An exception leaving a
        // destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Copies would share one folder, and the first to be destroyed would remove it from under the
    // other.
    RunFolder(const RunFolder &) = delete;
    RunFolder &operator=(const RunFolder &) = delete;

    // The book `document` written as `name` in the folder; its path.
    std::string book(const nlohmann::json &document, const std::string &name) const
    {
        // A name used before is overwritten. Loops over many books rely on this and keep writing
        // to the same name, each run being finished before the next book is written.
        std::string file = (path / name).string();
        std::ofstream(file) << document.dump();
        return file;
    }
};

// A book on one underlying whose legs carry ids and groups, and one leg
// neither; the horizon and an expiry written as fractions.
const nlohmann::json labelled = nlohmann::json::parse(R"({
  "name": "desk book", "rate": 0.05, "horizon": "21/252",
  "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25}],
  "legs": [{"type": "put", "strike": 100, "expiry": "84/252", "quantity": -1, "id": "p100",
            "group": "vol"},
           {"type": "call", "strike": 100, "expiry": 1, "quantity": -1, "id": "c100",
            "group": "vol"},
           {"type": "stock", "quantity": 0.1, "id": "hedge-1", "group": "hedge"},
           {"type": "call", "strike": 120, "expiry": 0.16666666666666666, "quantity": 1}]})");

// Three legs on A and two on B, in a group on both underlyings and two on
// one each.
const nlohmann::json two_underlyings = nlohmann::json::parse(R"({
  "rate": 0.05, "horizon": 0.25,
  "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25, "dividend": 0.01},
                  {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4}],
  "correlation": [[1, 0.6], [0.6, 1]],
  "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "A",
            "group": "both"},
           {"type": "call", "strike": 50, "expiry": 0.5, "quantity": 2, "underlying": "B",
            "group": "B alone"},
           {"type": "stock", "quantity": 0.3, "underlying": "A", "group": "both"},
           {"type": "call", "strike": 60, "expiry": 0.5, "quantity": -2, "underlying": "B",
            "group": "both"},
           {"type": "call", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "A",
            "group": "A alone", "id": "c100"}]})");

// Runs a command that is expected to succeed. On failure the status and the message are recorded
// and an empty object is returned, so the caller's next at("results") throws and ends the test
// there.
nlohmann::json json_run(const std::vector<std::string> &args)
{
    const CommandRun result = run(args);
    EXPECT_EQ(result.status, 0) << joined(args) << "\n" << result.err;
    return result.status == 0 ? nlohmann::json::parse(result.out) : nlohmann::json::object();
}

// The book with only the legs at `numbers`, on the underlyings they hold.
nlohmann::json legs_alone(const nlohmann::json &book, const std::vector<std::size_t> &numbers)
{
    // Starts from a copy of the whole book, so the rate, the horizon and the name stay as they are
    // and only what depends on the legs is rebuilt.
    nlohmann::json part = book;
    part["legs"] = nlohmann::json::array();
    for (const std::size_t i : numbers) {
        part["legs"].push_back(book.at("legs").at(i));
    }
    // On one underlying there is no matrix to cut down, and the underlying is kept for whichever
    // legs remain.
    if (!book.contains("correlation")) {
        return part;
    }
    // The numbers of the underlyings that at least one chosen leg is on. The outer loop runs over
    // the underlyings, so they stay in the book's order whatever the order of the legs, and the
    // search keeps two legs on one underlying from entering it twice. For legs 0, 2 and 3 of the
    // two-underlying book it gives 0 and 1, for leg 1 alone just 1.
    std::vector<std::size_t> held;
    for (std::size_t u = 0; u < book.at("underlyings").size(); ++u) {
        for (const nlohmann::json &leg : part.at("legs")) {
            if (leg.at("underlying") == book.at("underlyings")[u].at("name")
                && std::find(held.begin(), held.end(), u) == held.end()) {
                held.push_back(u);
            }
        }
    }
    part["underlyings"] = nlohmann::json::array();
    part["correlation"] = nlohmann::json::array();
    for (const std::size_t u : held) {
        part["underlyings"].push_back(book.at("underlyings")[u]);
        // Cuts the same rows and columns out of the matrix, so the entry for each pair stays with
        // that pair. A part of a valid correlation matrix cut out like this is again a valid one.
        nlohmann::json row = nlohmann::json::array();
        for (const std::size_t v : held) {
            row.push_back(book.at("correlation")[u][v]);
        }
        part["correlation"].push_back(row);
    }
    // Turns what is left into an ordinary book on one underlying, without a matrix and without
    // naming the underlying in each leg. The group's figures are then compared with those of a
    // book as a user would write it.
    if (held.size() == 1) {
        part.erase("correlation");
        for (nlohmann::json &leg : part["legs"]) {
            leg.erase("underlying");
        }
    }
    return part;
}

// Returns nothing, so the ASSERT macros may be used. They leave only this function: the caller
// goes on to its next book.
void importance_sampling_shares_in_json_and_csv(const nlohmann::json &book)
{
    const RunFolder folder;
    const std::string path = folder.book(book, "book.json");
    const std::vector<std::string> request{"--book",  path,     "--method", "importance_sampling",
                                           "--paths", "200000", "--level",  "0.99,0.95"};
    std::vector<std::string> as_json = request;
    as_json.insert(as_json.end(), {"--format", "json"});
    const nlohmann::json document = json_run(as_json);
    const nlohmann::json &results = document.at("results");
    ASSERT_EQ(results.size(), 2u) << document.dump();
    for (const nlohmann::json &result : results) {
        const nlohmann::json &shares = result.at("shares");
        ASSERT_EQ(shares.size(), book.at("legs").size()) << result.dump();
        double sum = 0;
        for (const nlohmann::json &share : shares) {
            EXPECT_GT(share.at("standard_error").get<double>(), 0) << share.dump();
            sum += share.at("share").get<double>();
        }
        const double tce = result.at("tce").get<double>();
        // The margin is relative to the TCE, because the shares are sums of weighted draws and
        // their rounding grows with the figures.
        EXPECT_NEAR(sum, tce, 1e-9 * std::fabs(tce)) << result.dump();
    }
    std::vector<std::string> as_csv = request;
    as_csv.insert(as_csv.end(), {"--format", "csv"});
    const CommandRun csv_run = run(as_csv);
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const Csv csv = read_csv(csv_run.out);
    std::vector<std::string> share_keys;
    std::vector<std::string> error_keys;
    // Sorts the columns by their prefix. A share. key goes to the first list; any other key is put
    // in the second and taken out again below unless it starts with share_standard_error. The
    // prefix share. cannot match an error column, where an underscore follows the word.
    for (const std::string &key : csv.header) {
        (key.rfind("share.", 0) == 0 ? share_keys : error_keys).push_back(key);
        if (key.rfind("share_standard_error.", 0) != 0 && key.rfind("share.", 0) != 0) {
            error_keys.pop_back();
        }
    }
    ASSERT_EQ(share_keys.size(), book.at("legs").size()) << csv_run.out;
    // Both lists must have the same length, since the loop below walks them with one index and
    // takes the entries at i to belong to the same leg.
    ASSERT_EQ(error_keys.size(), share_keys.size()) << csv_run.out;
    ASSERT_EQ(csv.rows.size(), results.size());
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const nlohmann::json &shares = results.at(r).at("shares");
        for (std::size_t i = 0; i < share_keys.size(); ++i) {
            EXPECT_EQ(std::stod(csv.rows[r].at(share_keys[i])), shares[i].at("share"))
                << share_keys[i];
            EXPECT_EQ(std::stod(csv.rows[r].at(error_keys[i])), shares[i].at("standard_error"))
                << error_keys[i];
        }
    }
}

} // namespace

// importance_sampling's shares of a book on two underlyings and of one on
// one, read as a script would: in JSON each leg's share with a standard
// error, the shares adding up to the TCE; in CSV the same numbers in the
// share and share_standard_error columns, in the legs' order.
TEST(Labels, ImportanceSamplingsSharesWithTheirErrorsInJsonAndCsv)
{
    for (const nlohmann::json *book : {&two_underlyings, &labelled}) {
        // Compares addresses, not contents, to tell which of the two books the loop is at.
        SCOPED_TRACE(book == &labelled ? "one underlying" : "two underlyings");
        importance_sampling_shares_in_json_and_csv(*book);
    }
}

TEST(Labels, EachLegsShareIsKeyedByItsIdInEveryFormatAndTheyAddUpToTheTce)
{
    const RunFolder folder;
    const std::string path = folder.book(labelled, "labelled.json");
    // JSON: each exact result's shares, by leg number, id and group; their
    // sum is the TCE, and the plain list keeps its order.
    const nlohmann::json document = json_run(
        {"--book", path, "--format", "json", "--level", "0.99,0.9", "--method", "exact,report"});
    // Counts the results that are really checked. The loop passes over the others, so without the
    // count it could pass having looked at no shares.
    int exact_results = 0;
    for (const nlohmann::json &result : document.at("results")) {
        if (result.at("method") != "exact") {
            EXPECT_FALSE(result.contains("shares")) << result.dump();
            continue;
        }
        ++exact_results;
        const nlohmann::json &shares = result.at("shares");
        ASSERT_EQ(shares.size(), 4u) << result.dump();
        double sum = 0;
        for (std::size_t i = 0; i < shares.size(); ++i) {
            EXPECT_EQ(shares[i].at("leg"), i) << shares.dump();
            // An absent id or group reads as empty on both sides, so leg 3, which has neither,
            // must have none in the output either.
            EXPECT_EQ(shares[i].value("id", ""), labelled.at("legs")[i].value("id", ""));
            EXPECT_EQ(shares[i].value("group", ""), labelled.at("legs")[i].value("group", ""));
            EXPECT_EQ(shares[i].at("share"), result.at("contributions")[i]);
            sum += shares[i].at("share").get<double>();
        }
        EXPECT_NEAR(sum, result.at("tce").get<double>(), 1e-12 * 10) << result.dump();
    }
    EXPECT_EQ(exact_results, 2);

    // CSV: the book's name and a column per leg, named by its id or its
    // number, holding exact's shares; the other methods' rows leave them empty.
    const CommandRun csv_run =
        run({"--book", path, "--format", "csv", "--level", "0.99,0.9", "--method", "exact,report"});
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const Csv csv = read_csv(csv_run.out);
    // Listed in the legs' order, so the position in this list is also the number of the leg. Leg 3
    // has no id and is known by its number.
    const std::vector<std::string> keys{"share.p100", "share.c100", "share.hedge-1",
                                        "share.legs[3]"};
    for (const std::string &key : keys) {
        EXPECT_NE(std::find(csv.header.begin(), csv.header.end(), key), csv.header.end())
            << key << " in " << csv_run.out;
    }
    ASSERT_EQ(csv.rows.size(), 4u);
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const auto &row = csv.rows[r];
        EXPECT_EQ(row.at("book"), "desk book");
        // 21/252 is a twelfth. The CSV has the quotient as a number that a script can read, while
        // the text output further down shows the fraction as the book wrote it.
        EXPECT_EQ(row.at("horizon"), "0.08333333333333333");
        // Rows and JSON results come in the same order, level by level and method by method, so
        // one index serves both. The method's name is compared first to make sure of it.
        const nlohmann::json &result = document.at("results").at(r);
        EXPECT_EQ(row.at("method"), result.at("method"));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (row.at("method") == "exact") {
                EXPECT_EQ(std::stod(row.at(keys[i])), result.at("shares")[i].at("share"))
                    << keys[i] << " at level " << row.at("level");
            } else {
                EXPECT_EQ(row.at(keys[i]), "") << keys[i];
            }
        }
    }

    // Text: the name, the ids and groups in the legs' table, the times as
    // written, and each share under its leg's key.
    const CommandRun text = run({"--book", path, "--method", "exact"});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char *shown : {"book: desk book\n", "horizon 21/252\n", " p100 ", " vol ",
                              " 84/252 ", " hedge-1 ", " hedge ", "  p100 ", "  legs[3] "}) {
        // The blanks around the words are part of the search, so p100 or vol must stand as a field
        // of its own and not as a piece of a longer word.
        EXPECT_NE(text.out.find(shown), std::string::npos) << "'" << shown << "' in\n" << text.out;
    }
}

TEST(Labels, ABadLabelIsRefusedNamingItsPlaceAndAFaultNamesTheBookAndTheLegsId)
{
    // Every message about a book that has a name opens with it, book "desk
    // book": (the labelled book's), then the place, the value and what is
    // allowed; a book without one, or whose name is the fault, says none.
    //  the change to the labelled book | the message after the file's name
    const struct {
        // A small patch in JSON, applied to a fresh copy of the labelled book for each case. The
        // legs are given as an object from the leg's number to the fields to set, so a case shows
        // only what it changes.
        const char *change;
        const char *message;
    } cases[] = {
        {R"({"legs": {"1": {"id": "p100"}}})",
         "book \"desk book\": legs[1].id \"p100\": names legs[0] as well; an id is unique in "
         "the book"},
        {R"({"legs": {"3": {"id": "p100"}}})",
         "book \"desk book\": legs[3].id \"p100\": names legs[0] as well"},
        {R"({"legs": {"0": {"id": 7}}})",
         "book \"desk book\": legs[0].id 7: must be a name in quotes"},
        {R"({"legs": {"2": {"group": ""}}})",
         "book \"desk book\": legs[2].group \"\": must be a name in quotes"},
        {R"({"name": ["a"]})", "name [\"a\"]: must be a name in quotes"},
        {R"({"name": ""})", "name \"\": must be a name in quotes"},
        {R"({"legs": {"1": {"strike": -5}}})",
         "book \"desk book\": legs[1].strike -5 (leg \"c100\"): must be a finite number greater "
         "than 0"},
        {R"({"legs": {"0": {"expiry": "1/252"}}})",
         "book \"desk book\": legs[0].expiry \"1/252\" (leg \"p100\"): must be a finite time at "
         "or after the horizon"},
        {R"({"legs": {"2": {"quantity": 0}}})",
         "book \"desk book\": legs[2].quantity 0 (leg \"hedge-1\"): must be a finite number other "
         "than 0"},
        {R"({"legs": {"3": {"quantity": 0}}})",
         "book \"desk book\": legs[3].quantity 0: must be a finite number"},
        {R"({"name": "A \"quoted\" desk", "legs": {"3": {"quantity": 0}}})",
         "book \"A \\\"quoted\\\" desk\": legs[3].quantity 0: must be a finite number"},
        {R"({"name": "fx", "rate": "x"})", "book \"fx\": rate \"x\": must be a finite number"},
        {R"({"name": null, "legs": {"1": {"strike": -5}}})",
         "legs[1].strike -5 (leg \"c100\"): must be a finite number greater than 0"},
        {R"({"name": "fx", "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25},
                                             {"name": "T", "spot": 50, "drift": 0, "vol": 0.3}],
             "correlation": [[1, 2], [2, 1]],
             "legs": {"0": {"underlying": "S"}, "1": {"underlying": "T"},
                      "2": {"underlying": "S"}, "3": {"underlying": "T"}}})",
         "book \"fx\": correlation[0][1]"},
    };
    const RunFolder folder;
    for (const auto &c : cases) {
        // Copied inside the loop, so no case sees the change of the one before.
        nlohmann::json book = labelled;
        const nlohmann::json change = nlohmann::json::parse(c.change);
        for (const char *key : {"name", "rate", "underlyings", "correlation"}) {
            if (change.contains(key)) {
                book[key] = change.at(key);
            }
        }
        // A null in the patch means that the book has no name. The loop above has just stored the
        // null itself, so the key has to be removed here or it would be tested as a bad name.
        if (change.contains("name") && change.at("name").is_null()) {
            book.erase("name");
        }
        if (change.contains("legs")) {
            // Keys of a JSON object are strings, so the leg's number is converted before it is
            // used as an index. Fields that the patch does not mention keep their values.
            for (const auto &[index, fields] : change.at("legs").items()) {
                for (const auto &[key, value] : fields.items()) {
                    book["legs"][std::stoul(index)][key] = value;
                }
            }
        }
        const std::string path = folder.book(book, "bad.json");
        const CommandRun result = run({"--book", path});
        EXPECT_EQ(result.status, 2) << c.change;
        EXPECT_TRUE(result.out.empty()) << c.change;
        const std::string expected = "option_risk: " + path + ": " + c.message;
        EXPECT_EQ(result.err.rfind(expected, 0), 0u)
            << "change " << c.change << "\nexpected " << expected << "\ngot      " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

TEST(Groups, EachGroupsFiguresAreThoseOfABookOfItsLegsAloneAndItsShareAddsUp)
{
    const RunFolder folder;
    //   book | methods | groups in the order of their first leg, with their legs
    const struct {
        const nlohmann::json &book;
        const char *methods;
        // Each group's name with the numbers of its legs, in the order of the group's first leg.
        // The null name stands for the legs without a group, which are gathered and reported like
        // one.
        std::vector<std::pair<nlohmann::json, std::vector<std::size_t>>> groups;
    } cases[] = {
        {labelled,
         "exact,quadrature,delta_gamma,monte_carlo",
         {{"vol", {0, 1}}, {"hedge", {2}}, {nullptr, {3}}}},
        {two_underlyings,
         "monte_carlo,delta_normal,delta_gamma",
         {{"both", {0, 2, 3}}, {"B alone", {1}}, {"A alone", {4}}}},
    };
    for (const auto &c : cases) {
        const std::string path = folder.book(c.book, "book.json");
        const std::vector<std::string> args{"--method", c.methods, "--level",  "0.99,0.95",
                                            "--paths",  "20000",   "--format", "json"};
        // The shared arguments are appended last, so the format is the final element. The CSV run
        // further down replaces just that element.
        std::vector<std::string> by_group{"--book", path, "--by", "group"};
        by_group.insert(by_group.end(), args.begin(), args.end());
        const nlohmann::json document = json_run(by_group);
        const nlohmann::json &groups = document.at("groups");
        ASSERT_EQ(groups.size(), c.groups.size()) << groups.dump();
        // One running sum for each result of the book, that is for each pair of level and method,
        // filled as the groups are visited.
        std::vector<double> share_sums(document.at("results").size(), 0);
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const auto &[name, numbers] = c.groups[g];
            EXPECT_EQ(groups[g].at("group"), name);
            EXPECT_EQ(groups[g].at("legs").get<std::vector<std::size_t>>(), numbers);
            // The comparison book holds only this group's legs and goes through the command as a
            // book of its own, with the same levels, methods and paths.
            std::vector<std::string> alone{"--book",
                                           folder.book(legs_alone(c.book, numbers), "group.json")};
            alone.insert(alone.end(), args.begin(), args.end());
            const nlohmann::json own = json_run(alone).at("results");
            const nlohmann::json &results = groups[g].at("results");
            ASSERT_EQ(results.size(), own.size());
            for (std::size_t j = 0; j < own.size(); ++j) {
                for (const char *key : {"method", "level", "quantile", "tce", "note"}) {
                    // Equality to the bit, also for monte_carlo: a group has to be simulated with
                    // the draws that its legs would get in a book by themselves, not with a slice
                    // of the whole book's run.
                    EXPECT_EQ(results[j].at(key), own[j].at(key))
                        << "group " << name << ", " << key << " of " << own[j].dump();
                }
                const nlohmann::json &share = results[j].at("share_of_book");
                if (share.is_null()) {
                    // A method that gives no shares for the book can give none for a group, so the
                    // two have to be missing together.
                    EXPECT_FALSE(document.at("results")[j].contains("shares"));
                    continue;
                }
                // The group's share is the sum of its legs' shares of the book.
                double legs = 0;
                for (const std::size_t i : numbers) {
                    legs += document.at("results")[j].at("shares")[i].at("share").get<double>();
                }
                // The group's share uses the whole book's tail, not the group's own. It is
                // therefore rebuilt here from the book's shares of the legs, and not from the
                // group's TCE, which is computed on a different tail.
                EXPECT_NEAR(share.get<double>(), legs, 1e-14 * 10);
                share_sums[j] += share.get<double>();
            }
        }
        // The groups' shares add up to the book's TCE.
        for (std::size_t j = 0; j < share_sums.size(); ++j) {
            // The groups' own TCEs do not add up in this way; only their shares of the book do.
            const nlohmann::json &result = document.at("results")[j];
            if (result.contains("shares")) {
                EXPECT_NEAR(share_sums[j], result.at("tce").get<double>(), 1e-12 * 10)
                    << result.dump();
            }
        }
        // CSV: the book's rows, then each group's, named in the group column.
        std::vector<std::string> csv_args = by_group;
        csv_args.back() = "csv";
        const CommandRun csv_run = run(csv_args);
        ASSERT_EQ(csv_run.status, 0) << csv_run.err;
        const Csv csv = read_csv(csv_run.out);
        const std::size_t per_book = document.at("results").size();
        // One block of rows for the book and one for each group, all of the same length. The
        // labelled book has 8 results and 3 groups, so 32 rows.
        ASSERT_EQ(csv.rows.size(), per_book * (1 + groups.size()));
        for (std::size_t r = 0; r < csv.rows.size(); ++r) {
            // Finds the JSON entry that belongs to row r. With 8 results per block, row 17 is in
            // block 2, which is the group at index 1, and is that group's result 1.
            const nlohmann::json &result =
                r < per_book ? document.at("results")[r]
                             : groups[r / per_book - 1].at("results")[r % per_book];
            // Empty for the book's own rows and also for the group of legs without a name, so the
            // column alone does not tell these two apart. The share_of_book column does where
            // there is a share.
            const std::string group = r < per_book ? ""
                                      : groups[r / per_book - 1].at("group").is_null()
                                          ? ""
                                          : groups[r / per_book - 1].at("group").get<std::string>();
            EXPECT_EQ(csv.rows[r].at("group"), group) << "row " << r;
            EXPECT_EQ(csv.rows[r].at("method"), result.at("method")) << "row " << r;
            if (result.at("tce").is_number()) {
                EXPECT_EQ(std::stod(csv.rows[r].at("tce")), result.at("tce")) << "row " << r;
            }
            // The book's rows have no share of themselves, so their column is expected empty, not
            // filled with the whole TCE.
            const nlohmann::json share =
                r < per_book ? nlohmann::json(nullptr) : result.at("share_of_book");
            if (share.is_null()) {
                EXPECT_EQ(csv.rows[r].at("share_of_book"), "") << "row " << r;
            } else {
                EXPECT_EQ(std::stod(csv.rows[r].at("share_of_book")), share) << "row " << r;
            }
        }
    }
}

TEST(Groups, ByGroupIsRefusedWithoutABookOrGroups)
{
    const RunFolder folder;
    nlohmann::json no_groups = labelled;
    for (nlohmann::json &leg : no_groups["legs"]) {
        // Removes only the groups and leaves the ids, so what is refused is the lack of groups and
        // not a lack of labels.
        leg.erase("group");
    }
    //   arguments | the message
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--book", folder.book(labelled, "b.json"), "--by", "desk"},
         "option_risk: --by 'desk': must be group\n"},
        {{"--by", "group"}, "option_risk: --by 'group': groups the legs of a book: give --book\n"},
        {{"--book", folder.book(no_groups, "n.json"), "--by", "group"},
         "option_risk: --by 'group': no leg of the book has a group; give legs a \"group\"\n"},
    };
    for (const auto &c : cases) {
        const CommandRun result = run(c.args);
        EXPECT_EQ(result.status, 2) << joined(c.args);
        EXPECT_EQ(result.out, "");
        // The books in these cases are valid, so the flag is the only thing that can be at fault,
        // and the message names the flag and not the path.
        EXPECT_EQ(result.err, c.message) << joined(c.args);
    }
}

TEST(Output, ABookOnSeveralUnderlyingsHasEachOnesColumnsAndItsOwnMethods)
{
    const RunFolder folder;
    const std::string path = folder.book(two_underlyings, "two.json");
    const CommandRun csv_run = run({"--book", path, "--format", "csv", "--paths", "20000"});
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const Csv csv = read_csv(csv_run.out);
    // Without --method: the methods that give such a book figures.
    ASSERT_EQ(csv.rows.size(), 3u) << csv_run.out;
    // The methods of the plain default list that need one single underlying are replaced here: no
    // row may stand there just to say that it has no figure.
    const char *const methods[] = {"monte_carlo", "delta_normal", "delta_gamma"};
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const auto &row = csv.rows[r];
        EXPECT_EQ(row.at("method"), methods[r]);
        EXPECT_FALSE(row.at("quantile").empty()) << csv_run.out;
        EXPECT_EQ(row.at("type"), "book");
        for (const nlohmann::json &underlying : two_underlyings.at("underlyings")) {
            const std::string name = underlying.at("name");
            for (const char *input : {"spot", "drift", "vol", "dividend"}) {
                const std::string column = name + "." + input;
                // Stops with the name of the missing column; at() below would only throw. As it
                // returns from the test, the rows after it are not looked at.
                ASSERT_TRUE(row.count(column)) << column << " in " << csv_run.out;
                // B gives no dividend in the book, so the expected value falls back to 0 and the
                // column has to show it.
                EXPECT_EQ(std::stod(row.at(column)), underlying.value(input, 0.0)) << column;
            }
        }
        EXPECT_EQ(row.at("rate"), "0.05");
        EXPECT_EQ(row.at("horizon"), "0.25");
    }
    // No column holds one underlying's value as if it were the book's.
    for (const char *column : {"spot", "drift", "vol", "dividend", "strike", "expiry"}) {
        // Looks for the bare names only. The columns with a prefix, such as A.spot, were checked
        // above.
        EXPECT_EQ(std::count(csv.header.begin(), csv.header.end(), column), 0) << column;
    }
    const nlohmann::json document =
        json_run({"--book", path, "--format", "json", "--paths", "20000"});
    EXPECT_EQ(document.at("inputs").at("method"),
              nlohmann::json::parse(R"(["monte_carlo", "delta_normal", "delta_gamma"])"));
    const CommandRun text = run({"--book", path, "--paths", "20000"});
    EXPECT_EQ(text.out.find("no figure"), std::string::npos) << text.out;
}

TEST(Output, TheLegsTableKeepsItsColumnsWhateverTheyHold)
{
    // Long names of underlyings and long expiries, as written and as numbers.
    nlohmann::json book = two_underlyings;
    book["underlyings"][0]["name"] = "AAAAAAAAA";
    book["underlyings"][1]["name"] = "B";
    for (nlohmann::json &leg : book["legs"]) {
        if (leg.at("underlying") == "A") {
            // The legs name their underlying, so renaming it in the list alone would make a book
            // that is refused.
            leg["underlying"] = "AAAAAAAAA";
        }
    }
    book["horizon"] = "10/252";
    book["legs"][1]["expiry"] = "42/252";
    // A number that takes 17 characters as text. The table has to widen its column for it and not
    // round it or push the later columns aside.
    book["legs"][3]["expiry"] = 0.16666666666666666;
    book["legs"][4]["expiry"] = 123456789.25;
    const RunFolder folder;
    const CommandRun text =
        run({"--book", folder.book(book, "long.json"), "--method", "delta_normal"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::istringstream lines(text.out);
    std::string line;
    std::vector<std::string> table;
    while (std::getline(lines, line)) {
        // The heading starts the table, and the lines after it belong to it as long as they are
        // indented. The first line that is not indented ends the search, so later tables in the
        // text are not mixed in.
        if (line.rfind("  leg ", 0) == 0 || (!table.empty() && line.rfind("  ", 0) == 0)) {
            table.push_back(line);
        } else if (!table.empty()) {
            break;
        }
    }
    ASSERT_EQ(table.size(), 6u) << text.out;
    // Every row ends where the heading ends (quantity, aligned right), and
    // the type and strike columns start and end where the heading's do.
    const std::size_t strike_end = table[0].find("strike") + 6;
    const std::size_t type_start = table[0].find("type");
    for (std::size_t i = 1; i < table.size(); ++i) {
        const std::string &row = table[i];
        EXPECT_EQ(row.size(), table[0].size()) << "\n" << table[0] << "\n" << row;
        EXPECT_NE(row[type_start], ' ') << "\n" << table[0] << "\n" << row;
        EXPECT_EQ(row[type_start - 1], ' ') << "\n" << table[0] << "\n" << row;
        const bool stock = row.find("stock") != std::string::npos;
        // Both sides are truth values: the last place of the strike column is blank exactly when
        // the leg is a stock, which has no strike.
        EXPECT_EQ(row[strike_end - 1] == ' ', stock) << "\n" << table[0] << "\n" << row;
        EXPECT_EQ(row[strike_end], ' ') << "\n" << table[0] << "\n" << row;
    }
    // Legs numbered as the file's legs[i], each time as the book wrote it.
    //   leg | its row: the number, id, group and type
    const std::pair<std::size_t, const char *> rows[] = {
        {1, "  1         B alone call B "},
        {2, "  2         both    stock AAAAAAAAA "},
        {4, "  4    c100 A alone call AAAAAAAAA "}};
    for (const auto &[i, start] : rows) {
        // Row 0 is the heading, so leg i is in row i + 1. The same shift applies to the three
        // lookups below, where table[2] is leg 1.
        EXPECT_EQ(table[i + 1].rfind(start, 0), 0u) << table[i + 1];
    }
    EXPECT_NE(table[2].find(" 42/252 "), std::string::npos) << table[2];
    EXPECT_NE(table[4].find(" 0.16666666666666666 "), std::string::npos) << table[4];
    EXPECT_NE(table[5].find(" 123456789.25 "), std::string::npos) << table[5];
}

// The table of `text` whose heading starts with `first`: its heading and
// each row that starts in its first column, up to the first empty line.
std::vector<std::string> table_of(const std::string &text, const std::string &first)
{
    std::istringstream lines(text);
    std::vector<std::string> table;
    for (std::string line; std::getline(lines, line);) {
        // Until the heading is found, only a line that starts with it is taken; after that, any
        // line that is not empty. The blank added to the name keeps a longer word with the same
        // beginning from matching.
        if (table.empty() ? line.rfind(first + " ", 0) == 0 : !line.empty()) {
            // An indented line inside the table, such as a continued remark, is left out but does
            // not end the table. Without a heading in the text the result is empty, which the
            // callers' size checks then report.
            if (table.empty() || line[0] != ' ') {
                table.push_back(line);
            }
        } else if (!table.empty()) {
            break;
        }
    }
    return table;
}

// Each row's fields (runs of non-blanks) where its heading's are: the first
// `left` columns start where their headings start, the rest (aligned right)
// end where the headings in `right` end, in their order.
void expect_aligned(const std::vector<std::string> &table, std::size_t left,
                    const std::vector<std::string> &right)
{
    // The heading and at least two rows: one row alone could line up with a heading that was set
    // just for it.
    ASSERT_GE(table.size(), 3u);
    const auto fields = [](const std::string &line) {
        std::vector<std::pair<std::size_t, std::size_t>> found; // [start, end)
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t start = line.find_first_not_of(' ', i);
            if (start == std::string::npos) {
                break;
            }
            // find gives npos for a field that reaches the end of the line, and the minimum turns
            // that into the line's length.
            const std::size_t end = std::min(line.find(' ', start), line.size());
            found.emplace_back(start, end);
            i = end;
        }
        return found;
    };
    const std::vector<std::pair<std::size_t, std::size_t>> heading = fields(table[0]);
    ASSERT_GE(heading.size(), left);
    std::vector<std::size_t> right_ends;
    // The search for the right-hand headings starts after the last of the left ones and moves on
    // behind each match. That is how TCE finds the plain column first and d TCE the later one.
    // These headings are looked up by name because d quant holds a blank and would count as two
    // fields.
    std::size_t from = heading[left - 1].second;
    for (const std::string &name : right) {
        from = table[0].find(name, from);
        ASSERT_NE(from, std::string::npos) << name << " in " << table[0];
        from += name.size();
        right_ends.push_back(from);
    }
    std::string shown;
    for (const std::string &line : table) {
        shown += line + "\n";
    }
    for (std::size_t r = 1; r < table.size(); ++r) {
        const std::vector<std::pair<std::size_t, std::size_t>> row = fields(table[r]);
        // At least the two figures must be there. The columns after them may be blank, but only
        // from the end of the row: the fields are matched by counting, so a gap in the middle
        // would be held against the wrong heading.
        ASSERT_GE(row.size(), left + 2) << "row " << r << " of\n" << shown;
        ASSERT_LE(row.size(), left + right.size()) << "row " << r << " of\n" << shown;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Left columns are compared by where they start and right ones by where they end, so
            // numbers of different lengths still line up.
            const std::size_t expected = c < left ? heading[c].first : right_ends[c - left];
            const std::size_t got = c < left ? row[c].first : row[c].second;
            EXPECT_EQ(got, expected) << "row " << r << ", field " << c << " ("
                                     << (c < left ? "start" : "end") << ") of\n"
                                     << shown;
        }
    }
}

TEST(Output, TheResultsTablesKeepTheirColumnsWhateverTheyHold)
{
    // Each column as wide as its widest entry: a scanned point of many
    // digits, figures of a position of a million, a level of six digits
    // with an exponent, a correlation's name, and the groups' table.
    //   flags | the columns aligned left
    const struct {
        std::vector<std::string> flags;
        // Three when the scanned input has a column of its own before the level and the method,
        // two when the level is itself the scanned input.
        std::size_t left;
    } cases[] = {
        {{"--spot", "1e6", "--strike", "1e6", "--scan", "drift=-1.23456789e-05:0.2:3", "--method",
          "exact,quadrature,monte_carlo", "--paths", "20000"},
         3},
        {{"--scan", "level=0.0000123456:0.9:3", "--method", "exact,quadrature"}, 2},
    };
    for (const auto &c : cases) {
        const CommandRun text = run(c.flags);
        ASSERT_EQ(text.status, 0) << joined(c.flags) << ": " << text.err;
        const std::string first = c.left == 3 ? "drift" : "level";
        SCOPED_TRACE(joined(c.flags));
        expect_aligned(table_of(text.out, first), c.left,
                       {"quantile", "TCE", "d quant", "d TCE", "error"});
    }
    nlohmann::json book = two_underlyings;
    book["legs"][0]["quantity"] = -1e6;
    // Group names of one word, so that each field is one run of non-blanks.
    for (nlohmann::json &leg : book["legs"]) {
        std::string group = leg.at("group");
        // A blank within a name would split it into two fields and shift the count that the
        // alignment check works with.
        std::replace(group.begin(), group.end(), ' ', '_');
        leg["group"] = group;
    }
    const RunFolder folder;
    const std::vector<std::string> flags = {
        "--book",   folder.book(book, "wide.json"), "--scan", "correlation.A.B=-0.123456789:0.9:4",
        "--method", "delta_normal,delta_gamma",     "--by",   "group"};
    const CommandRun text = run(flags);
    ASSERT_EQ(text.status, 0) << joined(flags) << ": " << text.err;
    const std::vector<std::string> results = table_of(text.out, "correlation.A.B");
    // The heading, and four points times two methods.
    ASSERT_EQ(results.size(), 9u) << text.out;
    expect_aligned(results, 3, {"quantile", "TCE", "d quant", "d TCE", "error"});
    // Both tables have headings that begin with the same name, and table_of takes the first it
    // meets, so the text before the groups' table is cut off.
    const std::string groups_table = text.out.substr(text.out.find("each group's own figures"));
    const std::vector<std::string> groups = table_of(groups_table, "correlation.A.B");
    // The heading, and four points times two methods times three groups.
    ASSERT_EQ(groups.size(), 25u) << groups_table;
    expect_aligned(groups, 4, {"quantile", "TCE", "share"});
}

TEST(Output, AZeroRiskHasNoSign)
{
    // Call less put less stock: a riskless forward, whose change of value
    // over the horizon is 0 but for rounding either way.
    const nlohmann::json riskless = nlohmann::json::parse(R"({
      "rate": 0.05, "horizon": 0.25,
      "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25}],
      "legs": [{"type": "call", "strike": 100, "expiry": 1, "quantity": 1},
               {"type": "put", "strike": 100, "expiry": 1, "quantity": -1},
               {"type": "stock", "quantity": -1}]})");
    const RunFolder folder;
    // Works out to nothing but rounding: the book is worth minus the discounted strike whatever
    // the stock does, and that amount carried forward at the rate is the same amount. The tiny
    // remainder can fall on either side of 0, which is what would bring up a minus sign.
    const CommandRun text = run({"--book", folder.book(riskless, "zero.json"), "--method",
                                 "exact,quadrature,delta_normal,delta_gamma,monte_carlo", "--paths",
                                 "2000", "--level", "0.99,0.5"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("-0.00000000"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("-0.0e+00"), std::string::npos) << text.out;
    // The two checks above would also pass if no figure were shown at all, so a row with both
    // figures as plain zeros must be there.
    EXPECT_NE(text.out.find("      0.00000000     0.00000000"), std::string::npos) << text.out;
}

TEST(Output, ALargeBookIsSummarisedUnlessEveryLegIsAskedFor)
{
    // 30 legs on one underlying: puts and calls at strikes 60 to 205, and stock.
    nlohmann::json book = nlohmann::json::parse(R"({
      "rate": 0.05, "horizon": 0.25,
      "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25}], "legs": []})");
    for (int i = 0; i < 30; ++i) {
        // Three types in turn and quantities of -1 and 2 in turn give ten legs of each type, five
        // at -1 and five at 2. The net quantity of each type is therefore 5, as the summary rows
        // below expect. The puts are legs 0, 3 and so on to 27, with strikes from 60 to 60 + 5 *
        // 27 = 195.
        nlohmann::json leg = {{"type", i % 3 == 0 ? "put" : (i % 3 == 1 ? "call" : "stock")},
                              {"quantity", i % 2 == 0 ? -1 : 2}};
        if (i % 3 != 2) {
            leg["strike"] = 60 + 5 * i;
            leg["expiry"] = 1;
        }
        book["legs"].push_back(leg);
    }
    const RunFolder folder;
    const std::string path = folder.book(book, "large.json");
    const CommandRun summary = run({"--book", path, "--method", "exact"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    const std::size_t figures = summary.out.find("\nlevel ");
    ASSERT_NE(figures, std::string::npos) << summary.out;
    // Counts the lines above the table of figures. With 30 legs listed one by one there would be
    // at least 30 of them.
    EXPECT_LT(
        std::count(summary.out.begin(), summary.out.begin() + static_cast<long>(figures), '\n'), 15)
        << summary.out;
    EXPECT_NE(summary.out.find("  30 legs, by underlying and type (--all-legs lists each):\n"),
              std::string::npos)
        << summary.out;
    // Each type's row, as words: the underlying, the type, the count, the
    // net quantity, the range of strikes and of expiries.
    const std::vector<std::vector<std::string>> kinds{
        {"S", "put", "10", "5", "60", "to", "195", "1"},
        {"S", "call", "10", "5", "65", "to", "200", "1"},
        {"S", "stock", "10", "5"}};
    for (const std::vector<std::string> &kind : kinds) {
        // Anchored at the start of a line and with the padding of the underlying's column, so the
        // type is found in its own row and not in other text.
        const std::size_t at = summary.out.find("\n  S          " + kind[1] + " ");
        ASSERT_NE(at, std::string::npos) << kind[1] << " in\n" << summary.out;
        std::istringstream row(summary.out.substr(at + 1, summary.out.find('\n', at + 1) - at - 1));
        std::vector<std::string> words;
        for (std::string word; row >> word;) {
            // Split at blanks, so the comparison is about what the row says and not about its
            // spacing. The row of the stock ends after the quantity, as there is no strike or
            // expiry to give a range for.
            words.push_back(word);
        }
        EXPECT_EQ(words, kind) << summary.out;
    }
    // The largest shares and the rest's sum, which add up to the TCE.
    const nlohmann::json document =
        json_run({"--book", path, "--method", "exact", "--format", "json"});
    const double tce = document.at("results")[0].at("tce");
    const std::size_t shares = summary.out.find("the largest legs' shares of exact's TCE");
    ASSERT_NE(shares, std::string::npos) << summary.out;
    std::istringstream words(summary.out.substr(summary.out.find('\n', shares)));
    std::string word;
    double sum = 0;
    int listed = 0;
    std::string previous;
    while (words >> word) {
        // A number is taken when the word before it is a leg's key, or the plain word legs, which
        // ends the label of the line for the rest. Other words and numbers are passed over, and
        // the first word to start a later paragraph does no harm.
        if (previous.rfind("legs[", 0) == 0 || previous == "legs") {
            sum += std::stod(word);
            ++listed;
        }
        previous = word;
    }
    // Ten legs by name and one line for the sum of the other twenty.
    EXPECT_EQ(listed, 11) << summary.out;
    // The shares are read from rounded text, so the margin grows with the number of terms added.
    EXPECT_NEAR(sum, tce, 1e-7 * 11) << summary.out;

    const CommandRun all = run({"--book", path, "--method", "exact", "--all-legs"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("\n  29   stock "), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("legs[29] "), std::string::npos) << all.out;
    // The flag takes no value, but giving it twice is refused like any other flag given twice.
    const CommandRun twice = run({"--book", path, "--all-legs", "--all-legs"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.err, "option_risk: --all-legs: given twice; give it once (see --help)\n");
}

TEST(Labels, MonteCarlosSharesAddUpToItsTceAndHoldExactsWithinTheirErrors)
{
    const RunFolder folder;
    const std::string path = folder.book(labelled, "labelled.json");
    const nlohmann::json document =
        json_run({"--book", path, "--method", "exact,monte_carlo", "--paths", "50000", "--level",
                  "0.99,0.9", "--format", "json"});
    const nlohmann::json &results = document.at("results");
    ASSERT_EQ(results.size(), 4u);
    // Goes level by level: exact is at j and monte_carlo just after it. The exact shares serve as
    // the true values for the simulated ones.
    for (std::size_t j = 0; j < results.size(); j += 2) {
        const nlohmann::json &exact = results[j];
        const nlohmann::json &simulated = results[j + 1];
        ASSERT_EQ(simulated.at("method"), "monte_carlo");
        // The plain list stays exact's alone.
        EXPECT_FALSE(simulated.contains("contributions"));
        const nlohmann::json &shares = simulated.at("shares");
        ASSERT_EQ(shares.size(), 4u) << simulated.dump();
        double sum = 0;
        for (std::size_t i = 0; i < shares.size(); ++i) {
            const double share = shares[i].at("share");
            const double error = shares[i].at("standard_error");
            const double oracle = exact.at("shares")[i].at("share");
            EXPECT_EQ(shares[i].value("id", ""), labelled.at("legs")[i].value("id", ""));
            EXPECT_GT(error, 0);
            EXPECT_LT(error, 1);
            // Four standard errors of the leg's own estimate. The limit of 1 on the error above
            // keeps this from passing only because the error is very large.
            EXPECT_NEAR(share, oracle, 4 * error)
                << "leg " << i << " at level " << simulated.at("level");
            sum += share;
        }
        EXPECT_NEAR(sum, simulated.at("tce").get<double>(), 1e-12 * 10) << simulated.dump();
    }
    // CSV: the monte_carlo row's shares and their errors, the same numbers.
    const CommandRun csv_run = run({"--book", path, "--method", "exact,monte_carlo", "--paths",
                                    "50000", "--level", "0.99,0.9", "--format", "csv"});
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const Csv csv = read_csv(csv_run.out);
    ASSERT_EQ(csv.rows.size(), 4u);
    // Row 1 is monte_carlo at the first level, 0.99, and so belongs to results[1]. Row 0 is exact
    // at the same level, whose error column must be empty.
    const auto &row = csv.rows[1];
    EXPECT_EQ(std::stod(row.at("share.p100")), results[1].at("shares")[0].at("share"));
    EXPECT_EQ(std::stod(row.at("share_standard_error.legs[3]")),
              results[1].at("shares")[3].at("standard_error"));
    EXPECT_EQ(csv.rows[0].at("share_standard_error.p100"), "");
    // Text: a line of shares, each with its error.
    const CommandRun text =
        run({"--book", path, "--method", "monte_carlo", "--paths", "50000", "--level", "0.99"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The line break and the start of the next line are part of the search, so the shares must
    // follow their heading directly and open with the level and the first leg's id.
    EXPECT_NE(text.out.find("each leg's share of monte_carlo's TCE (they add up to it) and its "
                            "error:\n0.99      p100 "),
              std::string::npos)
        << text.out;
}

TEST(Labels, MonteCarlosSharesOfSeveralUnderlyingsAreInTheFilesOrderOnAnyThreads)
{
    // The straddle with its call on a second underlying, the same stock
    // correlated 1: its shares are the one-underlying book's, within their
    // errors, and exact's shares of that book are the oracle.
    const nlohmann::json one = nlohmann::json::parse(straddle);
    nlohmann::json split = one;
    // A copy of the first underlying under another name. With equal inputs and a correlation of 1
    // both stocks move as one, so the book is worth the same as the straddle on a single stock.
    split["underlyings"].push_back(one.at("underlyings")[0]);
    split["underlyings"][1]["name"] = "T";
    // The matrix of ones has the eigenvalues 0 and 2. It is singular but still allowed, so the
    // simulation also has to cope with a correlation that cannot be inverted.
    split["correlation"] = nlohmann::json::parse("[[1, 1], [1, 1]]");
    // By leg number: the put and the stock stay on S, and only the call moves to T. The legs of S
    // are then not next to each other, and the shares still have to come back in the book's order.
    const char *const underlyings[] = {"S", "T", "S"};
    for (std::size_t i = 0; i < 3; ++i) {
        split["legs"][i]["underlying"] = underlyings[i];
    }
    split["legs"][1]["id"] = "call on T";
    const RunFolder folder;
    const nlohmann::json exact = json_run({"--book", folder.book(one, "one.json"), "--method",
                                           "exact", "--level", "0.95", "--format", "json"})
                                     .at("results")[0];
    const std::string path = folder.book(split, "split.json");
    const auto simulated = [&](const char *threads) {
        return json_run({"--book", path, "--method", "monte_carlo", "--paths", "50000", "--level",
                         "0.95", "--threads", threads, "--format", "json"})
            .at("results")[0];
    };
    const nlohmann::json result = simulated("1");
    // Equal in each field, shares and errors included, though the draws are divided among three
    // threads instead of one.
    EXPECT_EQ(simulated("3"), result);
    const nlohmann::json &shares = result.at("shares");
    ASSERT_EQ(shares.size(), 3u) << result.dump();
    double sum = 0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        EXPECT_EQ(shares[i].at("leg"), i);
        // The two sides come from different books, one with a closed form and one simulated. They
        // agree because the second underlying is the first one under another name.
        EXPECT_NEAR(shares[i].at("share").get<double>(),
                    exact.at("shares")[i].at("share").get<double>(),
                    4 * shares[i].at("standard_error").get<double>())
            << "leg " << i << ": " << shares.dump() << "\nexact " << exact.dump();
        sum += shares[i].at("share").get<double>();
    }
    EXPECT_EQ(shares[1].at("id"), "call on T");
    EXPECT_NEAR(sum, result.at("tce").get<double>(), 1e-12 * 20);
    const CommandRun csv_run = run({"--book", path, "--method", "monte_carlo", "--paths", "50000",
                                    "--level", "0.95", "--format", "csv"});
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    const Csv csv = read_csv(csv_run.out);
    ASSERT_EQ(csv.rows.size(), 1u);
    // The column takes the id as it is, blanks included, while the stock, which has no id, is
    // named by its number.
    EXPECT_EQ(std::stod(csv.rows[0].at("share.call on T")), shares[1].at("share"));
    EXPECT_EQ(std::stod(csv.rows[0].at("share_standard_error.legs[2]")),
              shares[2].at("standard_error"));
}

namespace {

// A book of four legs, two of them grouped, with an id each but one.
const char *const api_book =
    R"({"name": "desk", "rate": 0.05, "horizon": "21/252",
        "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25}],
        "legs": [{"id": "put", "group": "g", "type": "put", "strike": 100, "expiry": 1, "quantity": -1},
                 {"id": "call", "group": "g", "type": "call", "strike": 100, "expiry": 1, "quantity": -1},
                 {"type": "stock", "quantity": 0.1},
                 {"id": "wing", "type": "call", "strike": 120, "expiry": "126/252", "quantity": 1}]})";

// The first leg is on the second underlying. The legs' order therefore differs from the
// underlyings', and the group b comes before a, so output sorted by underlying or by name would
// not match.
const char *const api_two_underlyings =
    R"({"rate": 0.05, "horizon": 0.25,
        "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25},
                        {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4}],
        "correlation": [[1, 0.6], [0.6, 1]],
        "legs": [{"type": "call", "strike": 50, "expiry": 1, "quantity": 2, "underlying": "B", "group": "b"},
                 {"type": "put", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "A", "group": "a"},
                 {"type": "stock", "quantity": 0.3, "underlying": "A", "group": "a"}]})";

} // namespace

TEST(RequestApi, ARequestBuiltWithoutTheCommandWritesTheCommandsBytes)
{
    // book | format | by group | scan (name, from, to, points) | the same flags for option_risk
    struct Case {
        const char *book;
        Format format;
        bool by_group;
        // An empty name stands for no scan; the range and the number of points after it are then
        // not read.
        const char *scan;
        double from, to;
        std::int64_t points;
        // The same request as the fields before it, written as flags. The two descriptions are
        // kept in step by hand, so a change to one needs the same change in the other.
        std::vector<std::string> flags;
    };
    // Added to the flags of each case. The levels, methods and paths set on the request below have
    // to say the same.
    const std::vector<std::string> common{
        "--level", "0.99,0.975", "--method", "exact,monte_carlo,delta_gamma", "--paths", "20000"};
    const std::vector<Case> cases{
        {api_book, Format::text, false, "", 0, 0, 1, {"--format", "text"}},
        {api_book, Format::csv, true, "", 0, 0, 1, {"--format", "csv", "--by", "group"}},
        {api_book,
         Format::json,
         true,
         "vol",
         0.2,
         0.3,
         3,
         {"--format", "json", "--by", "group", "--scan", "vol=0.2:0.3:3"}},
        {api_book,
         Format::text,
         true,
         "spot",
         95,
         105,
         2,
         {"--format", "text", "--by", "group", "--scan", "spot=95:105:2"}},
        {api_two_underlyings,
         Format::json,
         false,
         "A.spot",
         90,
         110,
         2,
         {"--format", "json", "--scan", "A.spot=90:110:2"}},
        {api_two_underlyings, Format::csv, true, "", 0, 0, 1, {"--format", "csv", "--by", "group"}},
        {api_two_underlyings,
         Format::text,
         true,
         "correlation.A.B",
         0,
         0.5,
         2,
         {"--format", "text", "--by", "group", "--scan", "correlation.A.B=0:0.5:2"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"--book", "-"};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        std::istringstream in(c.book);
        std::ostringstream command_out;
        std::ostringstream command_err;
        // Stops before the comparison: if the command failed, its empty output would only give a
        // confusing difference.
        ASSERT_EQ(run_option_risk(args, command_out, command_err, in), 0)
            << joined(args) << ": " << command_err.str();

        io::Report report;
        // The report keeps the parsed book itself, because the writers also show things as the
        // book wrote them, such as the horizon 21/252 in the text.
        report.book = nlohmann::json::parse(c.book);
        report.from_book = true;
        report.by_group = c.by_group;
        report.version = OPTION_RISK_VERSION_TEXT;
        // A reference into the report, so what is set from here on is what the writers see. A copy
        // would leave them with an empty request.
        Request &request = report.request;
        // Fills in what the book determines, and has to come before the scan is resolved: a name
        // such as A.spot only has a meaning once the underlyings are known.
        book_request(report.book, request);
        request.levels = {0.99, 0.975};
        request.methods = {Method::exact, Method::monte_carlo, Method::delta_gamma};
        request.paths = 20000;
        // Only the text output shows each method's difference from exact, so only there is exact's
        // figure asked for alongside.
        request.with_exact = c.format == Format::text;
        if (c.scan[0] != '\0') {
            Scan scan;
            scan.name = c.scan;
            scan.from = c.from;
            scan.to = c.to;
            scan.points = c.points;
            // The points are worked out before the scan is handed to scan_target, which returns it
            // tied to the input of the request that it changes.
            scan.values = scan_points(scan);
            request.scan = scan_target(request, scan);
        }
        // Done once the request is complete, scan included, so that the points are checked along
        // with the rest. The command makes its checks before any work as well.
        ASSERT_NO_THROW(check_request(request)) << joined(args);
        const std::vector<Result> results = evaluate(request);
        // The groups are evaluated only when asked for. Otherwise the writers get an empty list,
        // which must leave no trace in the output.
        const std::vector<io::GroupResults> groups =
            c.by_group ? io::evaluate_groups(request) : std::vector<io::GroupResults>{};
        std::ostringstream out;
        if (c.format == Format::text) {
            io::write_text(report, results, groups, out);
        } else if (c.format == Format::csv) {
            io::write_csv(report, results, groups, out);
        } else {
            io::write_json(report, results, groups, out);
        }
        // The two texts must be the same byte for byte, in each of the three formats. This holds
        // the command to being a thin layer: whatever it writes to standard output can also be had
        // from these calls.
        EXPECT_EQ(out.str(), command_out.str()) << joined(args);
    }
}
