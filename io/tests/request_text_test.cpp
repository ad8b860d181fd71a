// The readers of a request's settings as a person writes them
// (request_text.hpp): what each takes, to the last digit, and the field,
// quoted text and words of what it refuses.
#include "decimal_text.hpp"
#include "request_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace risk;

namespace {

const std::string finite = "must be a finite number";
const std::string panels_range = "must be a whole number from 1 to 2147483647";
const std::string paths_range =
    "must be a whole number from 2 to 268435456 (the sample is held in memory, 8 bytes a path)";
const std::string seed_range = "must be a whole number from 0 to 18446744073709551615";
const std::string threads_range = "must be a whole number from 0 (all the machine's) to 1024";
const std::string methods_list =
    "must be all or a comma-separated list of exact, quadrature, report, monte_carlo, "
    "delta_normal, delta_gamma, quasi_monte_carlo, importance_sampling, historical, "
    "filtered_historical";
const std::string a_level = "must be greater than 0 and less than 1";

// What a reader gives, as text: a whole number in decimal, a number as its
// shortest decimal, a list of levels or methods joined by commas.
std::string read(const std::string &reader, const std::string &text)
{
    if (reader == "panels") {
        return std::to_string(io::read_whole(io::panels_setting(), text));
    }
    if (reader == "paths") {
        return std::to_string(io::read_whole(io::paths_setting(), text));
    }
    if (reader == "seed") {
        return std::to_string(io::read_whole(io::seed_setting(), text));
    }
    if (reader == "threads") {
        return std::to_string(io::read_whole(io::threads_setting(), text));
    }
    if (reader == "number") {
        return shortest_text(io::read_setting("far", text));
    }
    if (reader == "time") {
        return shortest_text(io::read_setting("horizon", text, true));
    }
    std::string joined;
    if (reader == "levels") {
        for (const double level : io::read_levels(text)) {
            joined += (joined.empty() ? "" : ",") + shortest_text(level);
        }
        return joined;
    }
    if (reader == "methods") {
        for (const Method method : io::read_methods(text)) {
            joined += (joined.empty() ? "" : ",") + std::string(method_name(method));
        }
        return joined;
    }
    ADD_FAILURE() << "no reader " << reader;
    return "";
}

// A text and what the reader makes of it: the value it gives, or (value
// nullptr) the fault's field, quoted value and allowed words (an item
// given twice is AnItemGivenTwiceIsNamed's). The whole
// numbers' references are the integers the decimals name, by hand from
// the digits, against the ranges' ends 2^31 - 1, 2^28, 2^64 - 1 and 1024;
// the numbers' are the shortest decimals of the doubles the texts name
// (10/252 the double quotient); the messages are the command's.
struct Case {
    const char *reader;
    const char *text;
    const char *value;
    const char *field;
    const char *quoted;
    const std::string *allowed;
};

const Case cases[] = {
    // reader    text                          value                   field      quoted allowed
    {"panels", "1", "1", "", "", nullptr},
    {"panels", "2147483647", "2147483647", "", "", nullptr},
    {"panels", "2.147483647e9", "2147483647", "", "", nullptr},
    {"panels", "2147483648", nullptr, "panels", "2147483648", &panels_range},
    {"panels", "0", nullptr, "panels", "0", &panels_range},
    {"panels", "-1", nullptr, "panels", "-1", &panels_range},
    {"panels", "", nullptr, "panels", "", &panels_range},
    {"paths", "1e6", "1000000", "", "", nullptr},
    {"paths", "1000000.000", "1000000", "", "", nullptr},
    {"paths", "00012", "12", "", "", nullptr},
    {"paths", "5.", "5", "", "", nullptr},
    {"paths", "268435456", "268435456", "", "", nullptr},
    {"paths", "268435457", nullptr, "paths", "268435457", &paths_range},
    {"paths", "1", nullptr, "paths", "1", &paths_range},
    {"paths", "25e-1", nullptr, "paths", "25e-1", &paths_range},
    {"paths", "1000000.5", nullptr, "paths", "1000000.5", &paths_range},
    {"paths", "+5", nullptr, "paths", "+5", &paths_range},
    {"paths", " 5", nullptr, "paths", " 5", &paths_range},
    {"paths", "0x10", nullptr, "paths", "0x10", &paths_range},
    {"paths", "1e", nullptr, "paths", "1e", &paths_range},
    {"paths", "1e400", nullptr, "paths", "1e400", &paths_range},
    {"seed", "18446744073709551615", "18446744073709551615", "", "", nullptr},
    {"seed", "1.8446744073709551615e19", "18446744073709551615", "", "", nullptr},
    {"seed", "18446744073709551615.0", "18446744073709551615", "", "", nullptr},
    {"seed", "18446744073709551616", nullptr, "seed", "18446744073709551616", &seed_range},
    {"seed", "-0", "0", "", "", nullptr},
    {"seed", "0e5", "0", "", "", nullptr},
    {"seed", "-1", nullptr, "seed", "-1", &seed_range},
    {"threads", "0", "0", "", "", nullptr},
    {"threads", "1024", "1024", "", "", nullptr},
    {"threads", "1025", nullptr, "threads", "1025", &threads_range},
    {"number", "-3.5e2", "-350", "", "", nullptr},
    {"number", "10/252", nullptr, "far", "10/252", &finite},
    {"number", "inf", nullptr, "far", "inf", &finite},
    {"number", "1e999", nullptr, "far", "1e999", &finite},
    {"time", "10/252", "0.03968253968253968", "", "", nullptr},
    {"time", "0.25", "0.25", "", "", nullptr},
    {"levels", "0.99,0.975", "0.99,0.975", "", "", nullptr},
    {"levels", " 0.99 ,\t0.975\t", "0.99,0.975", "", "", nullptr},
    {"levels", "0.99,,0.975", nullptr, "level", "", &finite},
    {"levels", "1.5", nullptr, "level", "1.5", &a_level},
    {"levels", "0", nullptr, "level", "0", &a_level},
    {"levels", "0.99,x", nullptr, "level", "x", &finite},
    {"methods", "exact,quadrature", "exact,quadrature", "", "", nullptr},
    {"methods", "delta_gamma, monte_carlo", "delta_gamma,monte_carlo", "", "", nullptr},
    {"methods", "all",
     "exact,quadrature,report,monte_carlo,delta_normal,delta_gamma,quasi_monte_carlo,"
     "importance_sampling",
     "", "", nullptr},
    {"methods", "historical, filtered_historical,exact", "historical,filtered_historical,exact", "",
     "", nullptr},
    {"methods", "exact,Exact", nullptr, "method", "exact,Exact", &methods_list},
    {"methods", "all,exact", nullptr, "method", "all,exact", &methods_list},
};

TEST(RequestText, EachReaderTakesWhatItShouldAndNamesWhatItRefuses)
{
    for (const Case &c : cases) {
        const std::string given = std::string(c.reader) + " '" + c.text + "'";
        try {
            const std::string got = read(c.reader, c.text);
            EXPECT_TRUE(c.value != nullptr && got == c.value)
                << given << ": expected "
                << (c.value != nullptr ? c.value : std::string("a refusal")) << ", got " << got;
        } catch (const InputError &error) {
            EXPECT_EQ(c.value, nullptr)
                << given << ": expected " << c.value << ", refused as " << error.what();
            if (c.value != nullptr) {
                continue;
            }
            EXPECT_EQ(error.field, c.field) << given;
            EXPECT_EQ(error.value, c.quoted) << given;
            EXPECT_EQ(error.allowed, *c.allowed) << given;
        }
    }
}

// A list given twice names the item and quotes the whole list as given.
TEST(RequestText, AnItemGivenTwiceIsNamed)
{
    const struct {
        const char *reader;
        const char *text;
        const char *allowed;
    } twice[] = {
        {"levels", "0.99, 0.990", "names 0.990 twice"},
        {"methods", "exact, quadrature,exact", "names exact twice"},
    };
    for (const auto &c : twice) {
        try {
            read(c.reader, c.text);
            ADD_FAILURE() << c.reader << " '" << c.text << "': expected a refusal";
        } catch (const InputError &error) {
            EXPECT_EQ(error.value, c.text) << c.reader;
            EXPECT_EQ(error.allowed, c.allowed) << c.reader << " '" << c.text << "'";
        }
    }
    try {
        io::read_methods("");
        ADD_FAILURE() << "methods '': expected a refusal";
    } catch (const InputError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "method: names no method; give a list such as exact,quadrature or all");
    }
}

// The items of a list: each comma separates, and only the blanks around an
// item go.
TEST(RequestText, ListItemsKeepWhatIsBetweenTheCommas)
{
    const struct {
        const char *text;
        std::vector<std::string> items;
    } lists[] = {
        {"", {""}},
        {"a", {"a"}},
        {" a , b\t", {"a", "b"}},
        {"a,,", {"a", "", ""}},
        {" \ta b \t", {"a b"}},
    };
    for (const auto &c : lists) {
        EXPECT_EQ(io::list_items(c.text), c.items) << "'" << c.text << "'";
    }
}

// A whole number given as a double: its value, not its shortest decimal,
// held to the range's end exactly, where the end is a double (2^53) and
// where it is none (2^64 - 1, 2^31 - 1 is one).
TEST(RequestText, AWholeDoubleIsTakenByItsValue)
{
    const double two_64 = std::ldexp(1.0, 64);
    const io::WholeSetting to_two_53{"seed", 0, std::uint64_t{1} << 53, "at most 2^53"};
    const struct {
        double value;
        io::WholeSetting setting;
        const char *got; // nullptr: refused
    } doubles[] = {
        // value                         setting                 got
        {2147483647.0, io::panels_setting(), "2147483647"},
        {2147483648.0, io::panels_setting(), nullptr},
        {1.0, io::panels_setting(), "1"},
        {0.5, io::panels_setting(), nullptr},
        {std::nextafter(two_64, 0.0), io::seed_setting(), "18446744073709549568"},
        {two_64, io::seed_setting(), nullptr},
        {-0.0, io::seed_setting(), "0"},
        {std::numeric_limits<double>::quiet_NaN(), io::seed_setting(), nullptr},
        {std::ldexp(1.0, 53), to_two_53, "9007199254740992"},
        {std::ldexp(1.0, 53) + 2, to_two_53, nullptr},
        {std::numeric_limits<double>::infinity(), io::threads_setting(), nullptr},
        {1024.0, io::threads_setting(), "1024"},
        {1025.0, io::threads_setting(), nullptr},
    };
    for (const auto &c : doubles) {
        const std::string given = c.setting.field + " " + shortest_text(c.value);
        try {
            const std::string got =
                std::to_string(io::whole_of(c.setting, c.value, shortest_text(c.value)));
            EXPECT_TRUE(c.got != nullptr && got == c.got)
                << given << ": expected " << (c.got != nullptr ? c.got : "a refusal") << ", got "
                << got;
        } catch (const InputError &error) {
            EXPECT_EQ(c.got, nullptr) << given << ": refused as " << error.what();
            EXPECT_EQ(error.field, c.setting.field) << given;
            EXPECT_EQ(error.value, shortest_text(c.value)) << given;
            EXPECT_EQ(error.allowed, c.setting.allowed) << given;
        }
    }
}

} // namespace
