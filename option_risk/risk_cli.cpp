#include "risk_cli.hpp"

#include "book_file.hpp"
#include "decimal_text.hpp"
#include "evaluate.hpp"
#include "tail_shares.hpp"

#include <CLI/CLI.hpp>
#include <boost/math/distributions/normal.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

using namespace risk;

namespace {

// A word of the command line that is no flag, or a flag that is unknown,
// repeated or without its value.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char *const version_text = "option_risk " OPTION_RISK_VERSION;

// A bad input: the one line that says which flag, which value (an excerpt)
// and what is allowed.
struct InputError : std::runtime_error {
    InputError(const std::string &flag, const std::string &value, const std::string &allowed)
        : std::runtime_error(printable("--" + flag + " '" + excerpt(value) + "': " + allowed))
    {
    }
};

const char *const help_text =
    "The two tail figures of the change of value of one European option, put or\n"
    "call, written or bought, on a stock that follows geometric Brownian motion,\n"
    "from today to a risk horizon; priced by Black-Scholes today and at the horizon:\n"
    "  quantile  the change of value at probability 1 - level, negative for a loss:\n"
    "            minus it is the value at risk (VaR) at the level;\n"
    "  TCE       the tail conditional expectation, the mean loss over the worst 1 -\n"
    "            level of outcomes, positive for a loss: the expected shortfall (ES,\n"
    "            or CVaR).\n"
    "Times are in years, the unit of the rates (continuously compounded); a fraction\n"
    "such as 10/252 is accepted for a time.\n"
    "\n"
    "--book FILE takes a book of puts, calls and stock on one underlying from a JSON\n"
    "file instead of the flags' one option: {\"rate\", \"horizon\", \"underlyings\":\n"
    "[{\"name\", \"spot\", \"drift\", \"vol\", \"dividend\"}], \"legs\": [{\"type\",\n"
    "\"strike\", \"expiry\", \"quantity\"}]}, quantity negative for written or short;\n"
    "exact and monte_carlo then also give each leg's share of the TCE. A leg may\n"
    "carry an \"id\" (unique in the book) and a \"group\" (a desk, a strategy), the\n"
    "book a \"name\": the output names them, and --by group gives each group's own\n"
    "figures beside its share of the book's. A book on several underlyings names\n"
    "each leg's (\"underlying\": \"A\") and gives their \"correlation\" matrix; the\n"
    "simulations and delta_normal and delta_gamma serve it (by default monte_carlo,\n"
    "delta_normal and delta_gamma), with the same figures on any --threads.\n"
    "\n"
    "Methods: exact (closed form through the bivariate normal), quadrature (adaptive\n"
    "Gauss-Kronrod to infinity), report (the report's trapezoid and normal\n"
    "approximations), monte_carlo (full revaluation), quasi_monte_carlo (randomised\n"
    "Sobol points), importance_sampling (draws shifted towards the loss tail),\n"
    "delta_normal (V ~ q Delta dS) and delta_gamma (V ~ q (Delta dS + Gamma dS^2 /\n"
    "2)), with today's Greeks at the spot and the stock move to the horizon dS =\n"
    "spot * vol * sqrt(horizon) * x normal, without drift, time decay or the\n"
    "premium's carry.\n";

// A number, or for a time also a fraction such as 10/252.
double read_input(const std::string &flag, const std::string &text, bool time)
{
    const auto value = time ? read_time(text) : read_number(text);
    if (!value) {
        throw InputError(flag, text,
                         time ? "must be a finite number or a fraction such as 10/252"
                              : "must be a finite number");
    }
    return *value;
}

// The digits, with a leading minus, of the whole number that a decimal text
// names exactly (1000000, 1e6, 1000000.0, 25e-1 is none), in the form that
// read_number reads; nothing for a fraction or a text that is no decimal.
// Beyond 40 digits, 40 nines: a number beyond every integer flag's range.
std::optional<std::string> whole_number_digits(const std::string &text)
{
    const bool negative = !text.empty() && text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    std::string digits;
    std::size_t fraction_digits = 0;
    bool point = false;
    for (;
         i < text.size()
         && (std::isdigit(static_cast<unsigned char>(text[i])) != 0 || (text[i] == '.' && !point));
         ++i) {
        if (text[i] == '.') {
            point = true;
        } else {
            digits += text[i];
            fraction_digits += point ? 1u : 0u;
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool down = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
            ++i;
        }
        const std::size_t first = i;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
            exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000LL);
        }
        if (i == first) {
            return std::nullopt;
        }
        exponent = down ? -exponent : exponent;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    // value = digits * 10^shift
    const long long shift = exponent - static_cast<long long>(fraction_digits);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) {
        return "0";
    }
    if (shift < 0) {
        const auto dropped = static_cast<std::size_t>(-shift);
        if (dropped >= digits.size()
            || digits.find_first_not_of('0', digits.size() - dropped) != std::string::npos) {
            return std::nullopt;
        }
        digits.erase(digits.size() - dropped);
    } else if (static_cast<long long>(digits.size()) + shift > 40) {
        digits = std::string(40, '9');
    } else {
        digits.append(static_cast<std::size_t>(shift), '0');
    }
    return (negative ? "-" : "") + digits;
}

// A whole number from lowest to highest, written as any decimal that names
// one exactly.
template <typename Integer>
Integer read_integer(const std::string &flag, const std::string &text, Integer lowest,
                     Integer highest, const std::string &allowed)
{
    const std::optional<std::string> digits = whole_number_digits(text);
    if (!digits) {
        throw InputError(flag, text, allowed);
    }
    Integer value = 0;
    const char *end = digits->data() + digits->size();
    const auto [stop, status] = std::from_chars(digits->data(), end, value);
    if (status != std::errc() || stop != end || value < lowest || value > highest) {
        throw InputError(flag, text, allowed);
    }
    return value;
}

// The items of a comma-separated list, each without the blanks around it
// ("0.95, 0.975" as a person types it).
std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma - start);
        const std::size_t first = part.find_first_not_of(" \t");
        part = first == std::string::npos
                   ? std::string()
                   : part.substr(first, part.find_last_not_of(" \t") - first + 1);
        parts.push_back(part);
        if (comma == std::string::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

// The command's request: the engine's, the one-leg book of the flags or
// the book file's, and the format it is written in.
struct Options {
    Request request;
    Format format = Format::text;
    Position position; // the flags' option
    double dividend = 0;
    bool from_book = false;
    nlohmann::json book;   // the book as read, for the JSON's inputs
    bool all_legs = false; // list every leg of a large book, not a summary
    bool by_group = false; // also each group's own figures
};

using Entry = Result;

// The numeric inputs of the position, by flag name.
struct NumericInput {
    const char *name;
    double Position::*field;
    bool time;
};

const NumericInput numeric_inputs[] = {
    {"spot", &Position::S_0, false},  {"strike", &Position::K, false},
    {"expiry", &Position::U, true},   {"drift", &Position::mu, false},
    {"vol", &Position::sigma, false}, {"rate", &Position::r, false},
    {"horizon", &Position::T, true},
};

// The shortest decimal that reads back as `value`, in any locale.
std::string shown(double value)
{
    return shortest_text(value);
}

// The checks of the position that a scan point must pass as well; `given`
// names the text the user wrote for the value that is wrong.
void check_position(const Position &position,
                    const std::function<std::string(const char *, double)> &given,
                    const std::string &scanned = "")
{
    const struct {
        const char *name;
        double value;
    } positive[] = {{"spot", position.S_0},
                    {"strike", position.K},
                    {"vol", position.sigma},
                    {"expiry", position.U}};
    for (const auto &input : positive) {
        if (input.name != scanned && !(input.value > 0)) {
            throw InputError(input.name, given(input.name, input.value),
                             "must be a finite number greater than 0");
        }
    }
    // A scan of the horizon or of the expiry checks this at each point.
    if (scanned != "horizon" && scanned != "expiry"
        && !(position.T > 0 && position.T <= position.U)) {
        throw InputError("horizon", given("horizon", position.T),
                         "must be greater than 0 and at most the expiry (" + shown(position.U)
                             + ")");
    }
}

// 0 < level < 1, with the tail probability 1 - level a double in (0, 1): a
// level within 5.5e-17 of 0 has 1 - level round to 1, where the quantile
// is infinite, and a text within 5.6e-17 of 1 reads as 1.
void check_level(double level, const std::string &flag, const std::string &text)
{
    if (!(level > 0 && level < 1)) {
        throw InputError(flag, text,
                         level == 1 ? "reads as 1 in double; the level must be less than 1"
                                    : "must be greater than 0 and less than 1");
    }
    if (!(tail_probability(level) < 1)) {
        throw InputError(flag, text,
                         "is too small: 1 - level reads as 1 in double, where the quantile is "
                         "infinite; the level must be at least 6e-17");
    }
}

// The names a scan of a book on several underlyings takes.
const char *const several_scan_names =
    "U.spot, U.drift, U.vol, U.dividend (U an underlying's name), correlation.U.W, rate, "
    "horizon, level";

// Whether `name` is an input of a book on several underlyings.
bool several_scan_name(const MultiBook &book, const std::string &name)
{
    if (name == "level") {
        return true;
    }
    MultiBook copy{book.books, book.correlation, {}};
    try {
        set_input(copy, name, 0);
    } catch (const std::invalid_argument &) {
        return false;
    }
    return true;
}

// A scan point of a book on several underlyings: every underlying's book
// and the correlation checked with the input at the point.
void check_several_scan_point(const MultiBook &book, const std::string &name, double point,
                              const std::string &scan_text)
{
    if (name == "level") {
        check_level(point, "scan", scan_text + "' at level '" + shown(point));
        return;
    }
    MultiBook at_point{book.books, book.correlation, {}};
    set_input(at_point, name, point);
    try {
        for (std::size_t u = 0; u < at_point.books.size(); ++u) {
            check_book(at_point.books[u], u);
        }
        if (name.rfind("correlation.", 0) == 0) {
            correlation_cholesky(at_point.correlation, at_point.books.size());
        }
    } catch (const std::runtime_error &error) {
        throw InputError("scan", scan_text,
                         "at " + name + " = " + shown(point) + ", " + error.what());
    }
}

// A scan of a book on several underlyings names one of its inputs.
void check_scanned_book(const Request &request, const std::string &name)
{
    if (request.several && !several_scan_name(*request.several, name)) {
        throw InputError("scan", name,
                         std::string("must name one of ") + several_scan_names
                             + " for a book on several underlyings");
    }
}

// A book's scan point: a level as every level, any other input by the
// book's checks with the input at the point.
void check_book_scan_point(const Book &book, const std::string &name, double point,
                           const std::string &scan_text)
{
    if (name == "level") {
        check_level(point, "scan", scan_text + "' at level '" + shown(point));
        return;
    }
    Book at_point = book;
    set_input(at_point, name, point);
    try {
        check_book(at_point);
    } catch (const BookError &error) {
        throw InputError("scan", scan_text,
                         "at " + name + " = " + shown(point) + ", " + error.what());
    }
}

bool finite(const TailFigures &figures)
{
    return std::isfinite(figures.quantile) && std::isfinite(figures.tce);
}

// A number by a printf format; a zero, or a figure that rounds to one, is
// written without a sign (0.00000000, not -0.00000000), in the same width.
std::string format_number(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    std::string written = text;
    const std::size_t minus = written.find('-');
    const std::size_t mantissa_end = written.find_first_of("eE");
    if (minus != std::string::npos && std::strchr(format, '+') == nullptr
        && written.find('0') < mantissa_end && written.find_first_of("123456789") >= mantissa_end) {
        written.erase(minus, 1);
        if (minus > 0) {
            written.insert(0, " ");
        } else if (!written.empty() && written.back() == ' ') {
            written += ' ';
        }
    }
    return written;
}

// A leg of the book in the book file's order, with its number there (the
// file's legs[number]) and its underlying's book.
struct FileLeg {
    std::size_t number;
    const Book *book;
    const Leg *leg;
};

// A book on several underlyings holds each underlying's legs in its own
// book, in the file's order: the k-th leg of the file on underlying u is
// the k-th leg of u's book.
std::vector<FileLeg> file_legs(const Options &options)
{
    const Request &request = options.request;
    std::vector<FileLeg> legs;
    if (!request.several) {
        for (std::size_t i = 0; i < request.book.legs.size(); ++i) {
            legs.push_back({i, &request.book, &request.book.legs[i]});
        }
        return legs;
    }
    const std::vector<Book> &books = request.several->books;
    std::vector<std::size_t> next(books.size(), 0);
    const nlohmann::json &written = options.book.at("legs");
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string name = written[i].value("underlying", std::string());
        for (std::size_t u = 0; u < books.size(); ++u) {
            if (books[u].market.name == name) {
                legs.push_back({i, &books[u], &books[u].legs[next[u]++]});
            }
        }
    }
    return legs;
}

// What names a leg in the output: its id, or else its number in the file
// (legs[2]).
std::string leg_key(const Leg &leg, std::size_t number)
{
    return leg.id.empty() ? "legs[" + std::to_string(number) + "]" : leg.id;
}

// A group of the book's legs (--by group): its name ("" for the legs that
// name none), their numbers in the file, and the request of a book of these
// legs alone, on the underlyings they hold, with the book's levels, methods
// and settings.
struct Group {
    std::string name;
    std::vector<std::size_t> numbers;
    Request request;
};

std::vector<Group> book_groups(const Options &options)
{
    std::vector<Group> groups;
    const std::vector<FileLeg> legs = file_legs(options);
    for (const FileLeg &leg : legs) {
        const std::string &name = leg.leg->group;
        if (std::none_of(groups.begin(), groups.end(),
                         [&](const Group &group) { return group.name == name; })) {
            groups.push_back({name, {}, options.request});
        }
    }
    for (Group &group : groups) {
        Request &request = group.request;
        if (!request.several) {
            request.book.legs.clear();
            for (const FileLeg &leg : legs) {
                if (leg.leg->group == group.name) {
                    group.numbers.push_back(leg.number);
                    request.book.legs.push_back(*leg.leg);
                }
            }
            continue;
        }
        // The underlyings that the group's legs hold, and their correlation.
        const MultiBook &whole = *options.request.several;
        MultiBook part;
        std::vector<std::size_t> held;
        for (std::size_t u = 0; u < whole.books.size(); ++u) {
            Book book = whole.books[u];
            book.legs.clear();
            for (const FileLeg &leg : legs) {
                if (leg.book == &whole.books[u] && leg.leg->group == group.name) {
                    book.legs.push_back(*leg.leg);
                }
            }
            if (!book.legs.empty()) {
                held.push_back(u);
                part.books.push_back(std::move(book));
            }
        }
        for (const FileLeg &leg : legs) {
            if (leg.leg->group == group.name) {
                group.numbers.push_back(leg.number);
            }
        }
        for (const std::size_t u : held) {
            std::vector<double> row;
            row.reserve(held.size());
            for (const std::size_t v : held) {
                row.push_back(whole.correlation[u][v]);
            }
            part.correlation.push_back(std::move(row));
        }
        request.book = part.books.front();
        if (part.books.size() == 1) {
            request.several.reset();
        } else {
            request.several = std::move(part);
        }
    }
    return groups;
}

// A group's figures, and its share of the book's TCE in each of the book's
// results: the sum of its legs' shares, where the method gives them.
struct GroupResults;

// Each leg's share of a result's TCE: exact's, from its figures; a
// simulation's, with their standard errors, where it gives them.
struct Shares {
    std::vector<double> share;
    std::vector<double> standard_error; // empty for exact's
    std::vector<const Leg *> legs;      // each share's leg, for its id and group
};

// What the output adds to the results: each result's shares (for its
// leg's numbers), and each group's results (--by group).
struct GroupResults {
    Group group;
    std::vector<Entry> entries;
    std::vector<std::optional<Shares>> shares;
};

struct Breakdown {
    std::vector<std::optional<Shares>> shares;
    std::vector<GroupResults> groups;
};

// The shares of one result: exact's; monte_carlo's of a book on one
// underlying, where it gives the TCE.
// The shares of one result of `request`, the book's or a group's (the
// legs at `numbers` in the file; all of them where it is empty), in the
// file's order of its legs.
std::optional<Shares> shares_of(const Options &options, const Request &request, const Entry &entry,
                                const std::vector<std::size_t> &numbers = {})
{
    if (!entry.figures.contributions.empty()) {
        Shares shares{entry.figures.contributions, {}, {}};
        for (const Leg &leg : entry.book.legs) {
            shares.legs.push_back(&leg);
        }
        return shares;
    }
    if (entry.method != Method::monte_carlo || !options.from_book
        || !std::isfinite(entry.figures.tce)) {
        return std::nullopt;
    }
    if (!request.several) {
        if (entry.book.legs.size() < 2) {
            return std::nullopt;
        }
        const LegShares found =
            book_monte_carlo_shares(entry.book, request.paths, request.seed,
                                    tail_probability(entry.level), request.progress);
        Shares shares{found.share, found.standard_error, {}};
        for (const Leg &leg : entry.book.legs) {
            shares.legs.push_back(&leg);
        }
        return shares;
    }
    // The engine's shares come book by book, each book's legs in the
    // file's order: the k-th leg of the file on an underlying is the k-th
    // of its book.
    const MultiBook &book = *request.several;
    const LegShares found =
        entry.shares
            ? *entry.shares
            : multi_book_monte_carlo_shares(book, request.paths, request.seed, request.threads,
                                            tail_probability(entry.level), request.progress);
    std::vector<std::size_t> offset(book.books.size() + 1, 0);
    for (std::size_t u = 0; u < book.books.size(); ++u) {
        offset[u + 1] = offset[u] + book.books[u].legs.size();
    }
    std::vector<std::size_t> taken(book.books.size(), 0);
    const std::vector<FileLeg> legs = file_legs(options);
    Shares shares;
    for (const FileLeg &leg : legs) {
        if (!numbers.empty()
            && std::find(numbers.begin(), numbers.end(), leg.number) == numbers.end()) {
            continue;
        }
        std::size_t u = 0;
        while (u < book.books.size() && book.books[u].market.name != leg.book->market.name) {
            ++u;
        }
        const std::size_t index = offset[u] + taken[u]++;
        shares.share.push_back(found.share.at(index));
        shares.standard_error.push_back(found.standard_error.at(index));
        shares.legs.push_back(leg.leg);
    }
    return shares;
}

// Whether the request asks for a simulation that gives each leg's share
// with its standard error.
bool simulated_shares(const Options &options)
{
    const std::vector<Method> &methods = options.request.methods;
    return options.from_book
           && std::find(methods.begin(), methods.end(), Method::monte_carlo) != methods.end();
}

std::optional<double> group_share(const Group &group, const std::optional<Shares> &book_shares)
{
    if (!book_shares) {
        return std::nullopt;
    }
    const std::vector<double> &shares = book_shares->share;
    double sum = 0;
    for (const std::size_t number : group.numbers) {
        sum += shares[number];
    }
    return sum;
}

// The group's name as the output shows it.
std::string group_label(const Group &group)
{
    return group.name.empty() ? "(no group)" : group.name;
}

// Beyond this many legs the text shows a summary of the book, not each leg.
constexpr std::size_t listed_legs = 20;

// The rows of a table as columns, each as wide as its widest entry and at
// least its heading's `least`; `right` for the columns aligned right.
std::string aligned(const std::vector<std::vector<std::string>> &rows,
                    const std::vector<std::size_t> &least, const std::vector<bool> &right)
{
    std::vector<std::size_t> width = least;
    for (const std::vector<std::string> &row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    std::string text;
    for (const std::vector<std::string> &row : rows) {
        std::string line = " ";
        for (std::size_t c = 0; c < row.size(); ++c) {
            const std::string pad(width[c] - row[c].size(), ' ');
            line += " " + (right[c] ? pad + row[c] : row[c] + pad);
        }
        text += line + "\n";
    }
    return text;
}

const char *leg_type_name(LegType type)
{
    return type == LegType::put ? "put" : (type == LegType::call ? "call" : "stock");
}

const char *type_name(OptionType type)
{
    return type == OptionType::put ? "put" : "call";
}

const char *side_name(Side side)
{
    return side == Side::written ? "written" : "bought";
}

void write_table(const Options &options, const std::vector<Entry> &entries,
                 const Breakdown &breakdown, std::ostream &out);

// The text table, each line without the blanks that its empty columns leave
// at its end.
void write_text(const Options &options, const std::vector<Entry> &entries,
                const Breakdown &breakdown, std::ostream &out)
{
    std::ostringstream table;
    write_table(options, entries, breakdown, table);
    std::istringstream lines(table.str());
    std::string line;
    while (std::getline(lines, line)) {
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    }
}

// `text` in lines of at most 80 columns, the first after `first` columns
// already written, the others indented by `indent`.
std::string wrapped(const std::string &text, std::size_t first, std::size_t indent)
{
    std::string result;
    std::size_t column = first;
    std::istringstream words(text);
    std::string word;
    bool start = true;
    while (words >> word) {
        if (!start && column + 1 + word.size() > 80) {
            result += "\n" + std::string(indent, ' ');
            column = indent;
            start = true;
        }
        if (!start) {
            result += ' ';
            ++column;
        }
        result += word;
        column += word.size();
        start = false;
    }
    return result;
}

// The scanned input as its range: "vol 0.1 to 0.4 (4 points)".
std::string scan_range(const Scan &scan)
{
    return scan.name + " " + shown(scan.from) + " to " + shown(scan.to) + " ("
           + std::to_string(scan.points) + (scan.points == 1 ? " point)" : " points)");
}

// The legs of a book, numbered as in the file (legs[0] is leg 0), each with
// its id and group where the book gives any; beyond listed_legs legs (and
// without --all-legs) a summary by underlying and type.
void write_legs(const Options &options, std::ostream &out)
{
    const Request &request = options.request;
    const std::vector<FileLeg> legs = file_legs(options);
    bool ids = false;
    bool groups = false;
    for (const FileLeg &leg : legs) {
        ids = ids || !leg.leg->id.empty();
        groups = groups || !leg.leg->group.empty();
    }
    if (legs.size() > listed_legs && !options.all_legs) {
        // Each underlying's legs of each type: how many, their net
        // quantity, and the range of their strikes and expiries.
        struct Kind {
            const Book *book;
            LegType type;
            std::size_t count = 0;
            double quantity = 0;
            double K_low = 0, K_high = 0, U_low = 0, U_high = 0;
        };
        std::vector<Kind> kinds;
        for (const FileLeg &leg : legs) {
            auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const Kind &k) {
                return k.book == leg.book && k.type == leg.leg->type;
            });
            if (kind == kinds.end()) {
                kinds.push_back({leg.book, leg.leg->type});
                kind = kinds.end() - 1;
                kind->K_low = kind->K_high = leg.leg->K;
                kind->U_low = kind->U_high = leg.leg->U;
            }
            ++kind->count;
            kind->quantity += leg.leg->quantity;
            kind->K_low = std::min(kind->K_low, leg.leg->K);
            kind->K_high = std::max(kind->K_high, leg.leg->K);
            kind->U_low = std::min(kind->U_low, leg.leg->U);
            kind->U_high = std::max(kind->U_high, leg.leg->U);
        }
        std::sort(kinds.begin(), kinds.end(), [&](const Kind &a, const Kind &b) {
            return a.book != b.book ? a.book->market.name < b.book->market.name : a.type < b.type;
        });
        out << "  " << legs.size() << " legs, by underlying and type (--all-legs lists each):\n";
        std::vector<std::vector<std::string>> rows{
            {"underlying", "type", "legs", "net quantity", "strikes", "expiries"}};
        const auto range = [](double low, double high) {
            return low == high ? shown(low) : shown(low) + " to " + shown(high);
        };
        for (const Kind &kind : kinds) {
            const bool stock = kind.type == LegType::stock;
            rows.push_back({kind.book->market.name, leg_type_name(kind.type),
                            std::to_string(kind.count), shown(kind.quantity),
                            stock ? "" : range(kind.K_low, kind.K_high),
                            stock ? "" : range(kind.U_low, kind.U_high)});
        }
        out << aligned(rows, {10, 5, 5, 12, 7, 8}, {false, false, true, true, true, true});
        return;
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> least;
    std::vector<bool> right;
    const auto column = [&](const char *heading, std::size_t width, bool at_right) {
        rows.resize(1);
        rows[0].push_back(heading);
        least.push_back(width);
        right.push_back(at_right);
    };
    column("leg", 4, false);
    if (ids) {
        column("id", 2, false);
    }
    if (groups) {
        column("group", 5, false);
    }
    column("type", 6, false);
    column("strike", 14, true);
    column("expiry", 12, true);
    column("quantity", 12, true);
    for (const FileLeg &file_leg : legs) {
        const Leg &leg = *file_leg.leg;
        const bool stock = leg.type == LegType::stock;
        std::vector<std::string> row{std::to_string(file_leg.number)};
        if (ids) {
            row.push_back(leg.id);
        }
        if (groups) {
            row.push_back(leg.group);
        }
        row.push_back(std::string(leg_type_name(leg.type))
                      + (request.several ? " " + file_leg.book->market.name : ""));
        row.push_back(stock ? "" : shown(leg.K));
        row.push_back(stock ? "" : (leg.U_text.empty() ? shown(leg.U) : leg.U_text));
        row.push_back(shown(leg.quantity));
        rows.push_back(std::move(row));
    }
    out << aligned(rows, least, right);
}

void write_groups(const Options &options, const std::vector<Entry> &entries,
                  const Breakdown &breakdown, std::ostream &out);

// One result's line of shares, each leg's under its key, a simulation's
// with its standard error; of a large book the largest, by size, and the
// rest's sum.
void write_shares(const Options &options, const Entry &entry, const Shares &shares,
                  bool scan_column, std::ostream &out)
{
    const std::vector<double> &share = shares.share;
    std::string row = scan_column ? format_number("%-12.8g ", *entry.point) : "";
    row += format_number("%-8.6g", entry.level);
    std::vector<std::size_t> order(share.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const bool all = share.size() <= listed_legs || options.all_legs;
    if (!all) {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::fabs(share[a]) > std::fabs(share[b]);
        });
        order.resize(listed_legs / 2);
    }
    std::vector<std::string> listed_shares;
    double listed = 0;
    for (const std::size_t i : order) {
        std::string item = leg_key(*shares.legs[i], i) + " " + format_number("%.8f", share[i]);
        if (!shares.standard_error.empty()) {
            item += " (" + format_number("%.1e", shares.standard_error[i]) + ")";
        }
        listed_shares.push_back(item);
        listed += share[i];
    }
    if (!all) {
        listed_shares.push_back("the other " + std::to_string(share.size() - order.size())
                                + " legs " + format_number("%.8f", entry.figures.tce - listed));
    }
    for (const std::string &text : listed_shares) {
        const std::string item = "  " + text;
        if (row.size() + item.size() > 80) {
            out << row << "\n";
            row = std::string(8, ' ');
        }
        row += item;
    }
    out << row << "\n";
}

void write_table(const Options &options, const std::vector<Entry> &entries,
                 const Breakdown &breakdown, std::ostream &out)
{
    const Request &request = options.request;
    const Position &position = options.position;
    const Market &market = request.book.market;
    const auto input = [&](const char *name, double value) {
        return request.scan && request.scan->name == name ? scan_range(*request.scan)
                                                          : std::string(name) + " " + shown(value);
    };
    // The horizon as the book wrote it (21/252).
    const auto horizon = [&]() {
        return request.book.T_text.empty() || (request.scan && request.scan->name == "horizon")
                   ? input("horizon", market.T)
                   : "horizon " + request.book.T_text;
    };
    std::vector<std::string> items;
    std::string title;
    if (options.from_book) {
        title = "book on " + market.name + ":";
        items = {input("spot", market.S_0),   input("drift", market.mu), input("vol", market.sigma),
                 input("dividend", market.d), input("rate", market.r),   horizon()};
    } else {
        title = std::string(side_name(position.side)) + ' ' + type_name(position.type) + ":";
        items = {input("spot", position.S_0),  input("strike", position.K),
                 input("expiry", position.U),  input("drift", position.mu),
                 input("vol", position.sigma), input("rate", position.r),
                 input("horizon", position.T)};
        if (options.dividend != 0 || (request.scan && request.scan->name == "dividend")) {
            items.push_back(input("dividend", options.dividend));
        }
    }
    // The inputs in lines of at most 80 columns, broken between items.
    std::size_t column = title.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
        if (column + 1 + item.size() > 80) {
            title += "\n ";
            column = 1;
        }
        title += " " + item;
        column += 1 + item.size();
    }
    if (request.several) {
        // Each underlying with its legs, and the correlation.
        title.clear();
        for (const Book &book : request.several->books) {
            const Market &m = book.market;
            title += "book on " + m.name + ": spot " + shown(m.S_0) + ", drift " + shown(m.mu)
                     + ", vol " + shown(m.sigma) + ", dividend " + shown(m.d) + "\n";
        }
        title += "rate " + shown(market.r) + ", " + horizon() + "; correlation";
        for (const std::vector<double> &row : request.several->correlation) {
            std::string numbers;
            for (const double c : row) {
                numbers += (numbers.empty() ? "" : " ") + shown(c);
            }
            title += " [" + numbers + "]";
        }
    }
    if (!request.book.name.empty()) {
        out << "book: " << request.book.name << "\n";
    }
    out << title << "\n";
    if (options.from_book) {
        write_legs(options, out);
    }
    if (request.scan && request.scan->name == "level") {
        out << "  " << scan_range(*request.scan) << "\n";
    }
    out << "quantile: the change of value at probability 1 - level, negative for a loss;\n"
           "TCE: the mean loss over that tail, positive for a loss; d quantile and d TCE:\n"
           "the method's figure minus exact's; error: the TCE's, quadrature's bound or\n"
           "a simulation's standard error; a simulation's quantile with a 95 % interval.\n\n";
    // A scan of the level is in the level column; any other has its own.
    const bool scan_column = request.scan && request.scan->name != "level";
    char line[256];
    if (scan_column) {
        std::snprintf(line, sizeof line, "%-12s ", request.scan->name.c_str());
        out << line;
    }
    //   level(8) method(12) quantile(14) TCE(14) d quantile(9) d TCE(9) error(8): 80 columns
    std::snprintf(line, sizeof line, "%-8s %-12s %14s %14s %9s %9s %8s\n", "level", "method",
                  "quantile", "TCE", "d quant", "d TCE", "error");
    out << line;
    const std::size_t lead = scan_column ? 13 : 0;
    for (const Entry &entry : entries) {
        if (scan_column) {
            std::snprintf(line, sizeof line, "%-12.8g ", *entry.point);
            out << line;
        }
        // A name longer than its column has a line of its own, the row
        // under it, so that the table keeps to 80 columns.
        const char *name = method_name(entry.method);
        if (std::strlen(name) > 12) {
            std::snprintf(line, sizeof line, "%-8.6g %s\n%*s", entry.level, name,
                          static_cast<int>(lead + 21), "");
        } else {
            std::snprintf(line, sizeof line, "%-8.6g %-12s", entry.level, name);
        }
        out << line;
        const TailFigures &figures = entry.figures;
        const std::size_t indent = lead + 9;
        if (!std::isfinite(figures.quantile) && !std::isfinite(figures.tce)) {
            out << ' ' << wrapped(figures.note, lead + 22, indent) << "\n";
            continue;
        }
        const auto figure = [&](double value) {
            return std::isfinite(value) ? format_number("%14.8f", value) : std::string(14, ' ');
        };
        out << ' ' << figure(figures.quantile) << ' ' << figure(figures.tce);
        if (entry.method == Method::exact || !entry.exact || !finite(*entry.exact)
            || !finite(figures)) {
            std::snprintf(line, sizeof line, " %9s %9s", "", "");
        } else {
            // A difference of zero as +0.0e+00, whichever zero it is.
            const auto difference = [](double a, double b) { return a - b == 0 ? 0.0 : a - b; };
            std::snprintf(line, sizeof line, " %+9.1e %+9.1e",
                          difference(figures.quantile, entry.exact->quantile),
                          difference(figures.tce, entry.exact->tce));
        }
        out << line;
        if (figures.error) {
            std::snprintf(line, sizeof line, " %8.1e", *figures.error);
            out << line;
        }
        out << "\n";
        if (figures.quantile_low) {
            out << std::string(indent, ' ') << "quantile in ["
                << format_number("%.8f", *figures.quantile_low) << ", "
                << format_number("%.8f", *figures.quantile_high) << "] (95 %)\n";
        }
        if (!figures.note.empty()) {
            out << std::string(indent, ' ') << wrapped(figures.note, indent, indent) << "\n";
        }
    }
    write_groups(options, entries, breakdown, out);
    // Each leg's share of exact's TCE, where there is more than one leg.
    if (!options.from_book || request.book.legs.size() < 2) {
        return;
    }
    // Exact's shares, then monte_carlo's with their standard errors.
    for (const bool simulated : {false, true}) {
        bool heading = false;
        for (std::size_t j = 0; j < entries.size(); ++j) {
            const Entry &entry = entries[j];
            const std::optional<Shares> &shares = breakdown.shares[j];
            if (!shares || entry.method != (simulated ? Method::monte_carlo : Method::exact)) {
                continue;
            }
            const bool all = request.book.legs.size() <= listed_legs || options.all_legs;
            if (!heading) {
                out << (all ? "\neach leg's share of " : "\nthe largest legs' shares of ")
                    << method_name(entry.method) << "'s TCE"
                    << (all ? " (they add up to it)" : " (--all-legs for each)")
                    << (simulated ? " and its error:\n" : ":\n");
                heading = true;
            }
            write_shares(options, entry, *shares, scan_column, out);
        }
    }
}

// Each group's own figures beside its share of the book's TCE (exact's, the
// sum of its legs' shares), row by row as the book's.
void write_groups(const Options &options, const std::vector<Entry> &entries,
                  const Breakdown &breakdown, std::ostream &out)
{
    const std::vector<GroupResults> &groups = breakdown.groups;
    if (groups.empty()) {
        return;
    }
    const Request &request = options.request;
    const bool scan_column = request.scan && request.scan->name != "level";
    std::size_t width = 5;
    for (const GroupResults &group : groups) {
        width = std::max(width, group_label(group.group).size());
    }
    const int name_width = static_cast<int>(width);
    out << "\neach group's own figures, and its share of the book's TCE:\n";
    char line[256];
    if (scan_column) {
        std::snprintf(line, sizeof line, "%-12s ", request.scan->name.c_str());
        out << line;
    }
    std::snprintf(line, sizeof line, "%-*s %-8s %-12s %14s %14s %14s\n", name_width, "group",
                  "level", "method", "quantile", "TCE", "share");
    out << line;
    for (const GroupResults &group : groups) {
        for (std::size_t j = 0; j < group.entries.size() && j < entries.size(); ++j) {
            const Entry &entry = group.entries[j];
            std::string row = scan_column ? format_number("%-12.8g ", *entry.point) : std::string();
            std::snprintf(line, sizeof line, "%-*s %-8.6g %-12s", name_width,
                          group_label(group.group).c_str(), entry.level, method_name(entry.method));
            row += line;
            const TailFigures &figures = entry.figures;
            const auto figure = [&](std::optional<double> value) {
                return value && std::isfinite(*value) ? format_number("%14.8f", *value)
                                                      : std::string(14, ' ');
            };
            if (std::isfinite(figures.quantile) || std::isfinite(figures.tce)) {
                row += " " + figure(figures.quantile) + " " + figure(figures.tce);
            } else {
                row += " " + std::string(14, ' ') + " " + std::string(14, ' ');
            }
            row += " " + figure(group_share(group.group, breakdown.shares[j]));
            out << row << "\n";
            if (!finite(figures) && !figures.note.empty()) {
                const std::size_t indent = (scan_column ? 13 : 0) + width + 1;
                out << std::string(indent, ' ') << wrapped(figures.note, indent, indent) << "\n";
            }
        }
    }
}

// A CSV field, quoted where it holds a comma, a quote or a line end.
std::string csv_field(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// The TCE's error by what it is: quadrature's bound, Monte Carlo's standard
// error; the other methods state none.
std::optional<double> error_bound(const Entry &entry)
{
    return entry.method == Method::quadrature ? entry.figures.error : std::nullopt;
}

std::optional<double> standard_error(const Entry &entry)
{
    const bool simulated = entry.method == Method::monte_carlo
                           || entry.method == Method::quasi_monte_carlo
                           || entry.method == Method::importance_sampling;
    return simulated ? entry.figures.error : std::nullopt;
}

// Every row holds the position it was computed for, a scan's point in its
// input's column, so that a saved file can be traced back row by row: the
// flags' option, or a book on one underlying (type "book"), with that
// underlying's market; a book on several underlyings with each one's market
// in columns named by it (A.spot). A book's rows also carry its name, and
// each leg's share of the TCE in a column named by the leg (share.p100,
// share.legs[2]), empty where the method gives none.
std::string csv_header(const Options &options)
{
    std::string header;
    if (options.request.several) {
        header = "type,book,";
        for (const Book &book : options.request.several->books) {
            for (const char *input : {"spot", "drift", "vol", "dividend"}) {
                header += csv_field(book.market.name + "." + input) + ",";
            }
        }
        header += "rate,horizon,";
    } else {
        header = "type,side,spot,strike,expiry,drift,vol,dividend,rate,horizon,";
    }
    header += "level,method,quantile,tce,tce_error_bound,tce_standard_error,quantile_low_95,"
              "quantile_high_95,note";
    if (options.from_book) {
        header += options.request.several ? "" : ",book";
        for (const FileLeg &leg : file_legs(options)) {
            header += "," + csv_field("share." + leg_key(*leg.leg, leg.number));
        }
        if (simulated_shares(options)) {
            for (const FileLeg &leg : file_legs(options)) {
                header += "," + csv_field("share_standard_error." + leg_key(*leg.leg, leg.number));
            }
        }
    }
    if (options.by_group) {
        header += ",group,share_of_book";
    }
    return header + "\n";
}

// One row, appended to `row`: of the book, or with --by group of `group`'s
// legs alone, beside the group's share of the book's TCE.
void append_csv_row(const Options &options, const Entry &entry, std::string &row,
                    const std::optional<Shares> &of_legs, const Group *group = nullptr,
                    std::optional<double> share_of_book = {})
{
    const Market &market = entry.book.market;
    const TailFigures &figures = entry.figures;
    // Each field and its comma, the numbers written into the row itself.
    const auto field = [&row](const char *text) {
        row += text;
        row += ',';
    };
    const auto number = [&row](double value) {
        append_shortest_text(row, value);
        row += ',';
    };
    if (options.request.several) {
        row += "book,";
        row += csv_field(options.request.book.name);
        row += ',';
        for (const Book &book : options.request.several->books) {
            for (const double value :
                 {book.market.S_0, book.market.mu, book.market.sigma, book.market.d}) {
                number(value);
            }
        }
    } else if (options.from_book) {
        row += "book,,";
        number(market.S_0);
        row += ",,";
    } else {
        const Leg &leg = entry.book.legs.front();
        field(leg_type_name(leg.type));
        field(leg.quantity < 0 ? "written" : "bought");
        number(market.S_0);
        number(leg.K);
        number(leg.U);
    }
    if (!options.request.several) {
        for (const double value : {market.mu, market.sigma, market.d}) {
            number(value);
        }
    }
    for (const double value : {market.r, market.T, entry.level}) {
        number(value);
    }
    field(method_name(entry.method));
    for (const std::optional<double> &value :
         {std::optional<double>(figures.quantile), std::optional<double>(figures.tce),
          error_bound(entry), standard_error(entry), figures.quantile_low, figures.quantile_high}) {
        if (value && std::isfinite(*value)) {
            append_shortest_text(row, *value);
        }
        row += ',';
    }
    row += csv_field(figures.note);
    if (options.from_book) {
        if (!options.request.several) {
            row += ',';
            row += csv_field(options.request.book.name);
        }
        // Each leg's column: a group's legs hold their shares of its TCE.
        const std::size_t legs = options.book.at("legs").size();
        std::vector<std::optional<double>> shares(legs);
        std::vector<std::optional<double>> errors(legs);
        for (std::size_t i = 0; of_legs && i < of_legs->share.size(); ++i) {
            const std::size_t column = group != nullptr ? group->numbers[i] : i;
            shares[column] = of_legs->share[i];
            if (i < of_legs->standard_error.size()) {
                errors[column] = of_legs->standard_error[i];
            }
        }
        if (!simulated_shares(options)) {
            errors.clear();
        }
        for (const std::vector<std::optional<double>> &columns : {shares, errors}) {
            for (const std::optional<double> &value : columns) {
                row += ',';
                if (value) {
                    append_shortest_text(row, *value);
                }
            }
        }
    }
    if (options.by_group) {
        row += ',';
        if (group != nullptr) {
            row += group->name.empty() ? std::string() : csv_field(group->name);
        }
        row += ',';
        if (share_of_book) {
            append_shortest_text(row, *share_of_book);
        }
    }
    row += '\n';
}

nlohmann::json json_number(const std::optional<double> &value)
{
    return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Each leg's share of the TCE, keyed by the leg's number in the file and by
// its id and group where it has them.
nlohmann::json shares_json(const Shares &of, const std::vector<std::size_t> &numbers)
{
    const std::vector<double> &shares = of.share;
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < shares.size() && i < of.legs.size(); ++i) {
        const Leg &leg = *of.legs[i];
        nlohmann::json share = {{"leg", i < numbers.size() ? numbers[i] : i}};
        if (!leg.id.empty()) {
            share["id"] = leg.id;
        }
        if (!leg.group.empty()) {
            share["group"] = leg.group;
        }
        share["share"] = json_number(shares[i]);
        if (i < of.standard_error.size()) {
            share["standard_error"] = json_number(of.standard_error[i]);
        }
        list.push_back(std::move(share));
    }
    return list;
}

// The inputs as given, a scanned one as its range {from, to, points}; each
// result with the scanned input's value at its point.
void write_json(const Options &options, const std::vector<Entry> &entries,
                const Breakdown &breakdown, std::ostream &out)
{
    const Request &request = options.request;
    const Position &position = options.position;
    nlohmann::json methods = nlohmann::json::array();
    for (const Method method : request.methods) {
        methods.push_back(method_name(method));
    }
    nlohmann::json inputs = {
        {"dividend", options.dividend},
        {"type", type_name(position.type)},
        {"side", side_name(position.side)},
        {"spot", position.S_0},
        {"strike", position.K},
        {"expiry", position.U},
        {"drift", position.mu},
        {"vol", position.sigma},
        {"rate", position.r},
        {"horizon", position.T},
        {"level", request.levels},
        {"method", methods},
        {"panels", request.panels},
        {"far", request.far},
        {"paths", request.paths},
        {"seed", request.seed},
        {"scan", nullptr},
        {"format", "json"},
    };
    if (options.from_book) {
        for (const char *name : {"type", "side", "spot", "strike", "expiry", "drift", "vol", "rate",
                                 "horizon", "dividend"}) {
            inputs.erase(name);
        }
        inputs["book"] = options.book;
    }
    if (request.scan) {
        const nlohmann::json range = {{"from", request.scan->from},
                                      {"to", request.scan->to},
                                      {"points", request.scan->points}};
        inputs[request.scan->name] = range;
        inputs["scan"] = request.scan->name;
    }
    // A result of the book, or of a group's legs (numbered in the file).
    const auto result_json = [&](const Entry &entry, const std::optional<Shares> &shares,
                                 const std::vector<std::size_t> &numbers) {
        const TailFigures &figures = entry.figures;
        nlohmann::json result = {
            {"level", entry.level},
            {"method", method_name(entry.method)},
            {"quantile", json_number(figures.quantile)},
            {"tce", json_number(figures.tce)},
            {"tce_error_bound", json_number(error_bound(entry))},
            {"tce_standard_error", json_number(standard_error(entry))},
            {"quantile_low_95", json_number(figures.quantile_low)},
            {"quantile_high_95", json_number(figures.quantile_high)},
            {"note", figures.note.empty() ? nlohmann::json(nullptr) : nlohmann::json(figures.note)},
        };
        if (!figures.contributions.empty()) {
            result["contributions"] = figures.contributions;
        }
        if (shares && options.from_book) {
            result["shares"] = shares_json(*shares, numbers);
        }
        if (entry.point) {
            result[request.scan->name] = *entry.point;
        }
        return result;
    };
    nlohmann::json results = nlohmann::json::array();
    for (std::size_t j = 0; j < entries.size(); ++j) {
        results.push_back(result_json(entries[j], breakdown.shares[j], {}));
    }
    nlohmann::json document = {{"program", "option_risk"},
                               {"version", OPTION_RISK_VERSION},
                               {"inputs", inputs},
                               {"results", results}};
    if (options.by_group) {
        // Each group's results, in the book's order, each with the group's
        // share of the book's TCE in the book's result at the same place.
        document["inputs"]["by"] = "group";
        nlohmann::json list = nlohmann::json::array();
        for (const GroupResults &group : breakdown.groups) {
            nlohmann::json group_results = nlohmann::json::array();
            for (std::size_t j = 0; j < group.entries.size(); ++j) {
                nlohmann::json result =
                    result_json(group.entries[j], group.shares[j], group.group.numbers);
                result["share_of_book"] =
                    j < entries.size() ? json_number(group_share(group.group, breakdown.shares[j]))
                                       : nlohmann::json(nullptr);
                group_results.push_back(std::move(result));
            }
            list.push_back({{"group", group.group.name.empty() ? nlohmann::json(nullptr)
                                                               : nlohmann::json(group.group.name)},
                            {"legs", group.group.numbers},
                            {"results", std::move(group_results)}});
        }
        document["groups"] = std::move(list);
    }
    out << document.dump(2) << "\n";
}

// The flags' texts as given, before they are read and checked.
struct Texts {
    std::string type = "put", side = "written", level = "0.99", method, panels, far, paths, seed,
                threads, scan, format = "text", dividend, book, by;
    bool all_legs = false;
    std::string numbers[std::size(numeric_inputs)];
    // The flags given, by name without the dashes: a flag given an empty
    // value is given, and its value checked.
    std::vector<std::string> flags_given;
    bool given(const char *name) const
    {
        return std::find(flags_given.begin(), flags_given.end(), name) != flags_given.end();
    }
};

// A fault in the book file, said with the file's name.
struct BookFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text of the book file `name`, at most max_book_bytes; a read error
// with its cause.
std::string read_book_text(const std::string &name, std::istream &in)
{
    const std::string flag = "--book '" + excerpt(name, 256) + "'";
    if (name.empty()) {
        throw BookFileError(flag + ": names no file; give a file's name, or - for standard input");
    }
    const auto too_large = [&] {
        return BookFileError(flag + ": is larger than " + std::to_string(max_book_bytes >> 20)
                             + " MiB, more than any book; a book file is at most "
                             + std::to_string(max_book_bytes) + " bytes");
    };
    std::string text;
    std::vector<char> block(1 << 16);
    if (name == "-") {
        // A read error stops the stream's read with the exception that says
        // why, not as the end of the input.
        const std::ios::iostate mask = in.exceptions();
        try {
            in.exceptions(std::ios::badbit);
            while (in) {
                in.read(block.data(), static_cast<std::streamsize>(block.size()));
                text.append(block.data(), static_cast<std::size_t>(in.gcount()));
                if (text.size() > max_book_bytes) {
                    throw too_large();
                }
            }
        } catch (const std::exception &error) {
            if (dynamic_cast<const BookFileError *>(&error) != nullptr) {
                throw;
            }
            const auto *system = dynamic_cast<const std::system_error *>(&error);
            const bool cause =
                system != nullptr && system->code().category() == std::generic_category();
            in.exceptions(mask & ~std::ios::badbit);
            throw BookFileError(flag + ": cannot be read: "
                                + printable(cause ? system->code().message() : error.what()));
        }
        in.exceptions(mask);
        return text;
    }
    errno = 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(name.c_str(), "rb"),
                                                                &std::fclose);
    if (!file) {
        throw BookFileError(flag + ": cannot be read: " + std::strerror(errno));
    }
    while (true) {
        errno = 0;
        const std::size_t read = std::fread(block.data(), 1, block.size(), file.get());
        text.append(block.data(), read);
        if (text.size() > max_book_bytes) {
            throw too_large();
        }
        if (read < block.size()) {
            if (std::ferror(file.get()) != 0) {
                throw BookFileError(flag + ": cannot be read: "
                                    + (errno != 0 ? std::strerror(errno) : "read error"));
            }
            return text;
        }
    }
}

// The book in the file named `name`, or in `in` (standard input) for "-".
nlohmann::json read_book_file(const std::string &name, std::istream &in)
{
    const std::string text = read_book_text(name, in);
    try {
        return parse_book_text(text);
    } catch (const BookError &error) {
        throw BookFileError(excerpt(name, 256) + ": " + error.what());
    } catch (const nlohmann::json::exception &error) {
        std::string what = error.what();
        // Without the library's own tag, [json.exception.parse_error.101].
        const std::size_t tag = what.find("] ");
        if (tag != std::string::npos && what.rfind("[json.exception", 0) == 0) {
            what = what.substr(tag + 2);
        }
        // The token it quotes cut to an excerpt: it may be a whole string.
        const std::string read = "last read: '";
        const std::size_t from = what.find(read);
        std::size_t to = what.rfind("'; expected ");
        to = to != std::string::npos ? to : what.size() - 1;
        if (from != std::string::npos && to >= from + read.size() && what[to] == '\'') {
            what = what.substr(0, from + read.size())
                   + excerpt(what.substr(from + read.size(), to - from - read.size()))
                   + what.substr(to);
        }
        throw BookFileError("--book '" + excerpt(name, 256) + "': not JSON: " + printable(what));
    }
}

Options read_request(const Texts &texts, const std::vector<bool> &numeric_given, std::istream &in)
{
    Options options;
    Request &request = options.request;
    // The scanned input takes its values from the scan: each point is checked
    // there, and the flag's own value would be unused.
    const std::string scanned =
        texts.scan.empty() ? std::string() : texts.scan.substr(0, texts.scan.find('='));
    if (texts.given("book")) {
        options.from_book = true;
        options.book = read_book_file(texts.book, in);
        try {
            const std::size_t count = underlying_count(options.book);
            if (count > most_underlyings) {
                throw BookFileError(
                    "--book '" + excerpt(texts.book, 256) + "': has " + std::to_string(count)
                    + " underlyings; a book may have at most " + std::to_string(most_underlyings)
                    + " (delta_normal; fewer for the other methods)");
            }
            if (count > 1) {
                request.several = read_multi_book(options.book);
                request.book = request.several->books.front();
                request.with_shares = true;
            } else {
                request.book = read_book(options.book);
            }
        } catch (const BookError &error) {
            throw BookFileError(excerpt(texts.book, 256) + ": " + error.what());
        }
    } else {
        Position &position = options.position;
        if (texts.type == "put" || texts.type == "call") {
            position.type = texts.type == "put" ? OptionType::put : OptionType::call;
        } else {
            throw InputError("type", texts.type, "must be put or call");
        }
        if (texts.side == "written" || texts.side == "bought") {
            position.side = texts.side == "written" ? Side::written : Side::bought;
        } else {
            throw InputError("side", texts.side, "must be written or bought");
        }
        for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
            if (numeric_given[i]) {
                position.*numeric_inputs[i].field =
                    read_input(numeric_inputs[i].name, texts.numbers[i], numeric_inputs[i].time);
            }
        }
        if (texts.given("dividend")) {
            if (scanned == "dividend") {
                throw InputError("dividend", texts.dividend,
                                 "is set by --scan " + excerpt(texts.scan)
                                     + " as well; give one of the two");
            }
            options.dividend = read_input("dividend", texts.dividend, false);
        }
        for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
            if (numeric_given[i] && scanned == numeric_inputs[i].name) {
                throw InputError(scanned, texts.numbers[i],
                                 "is set by --scan " + excerpt(texts.scan)
                                     + " as well; give one of the two");
            }
        }
        check_position(
            position,
            [&](const char *name, double value) {
                for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
                    if (numeric_given[i] && std::string(numeric_inputs[i].name) == name) {
                        return texts.numbers[i];
                    }
                }
                return shown(value);
            },
            scanned);
        request.book = book_of(position);
        request.book.market.d = options.dividend;
    }

    request.levels.clear();
    for (const std::string &part : split(texts.level)) {
        const double level = read_input("level", part, false);
        check_level(level, "level", part);
        for (const double seen : request.levels) {
            if (seen == level) {
                throw InputError("level", texts.level, "names " + excerpt(part) + " twice");
            }
        }
        request.levels.push_back(level);
    }

    const std::string methods_allowed =
        "must be all or a comma-separated list of exact, quadrature, report, monte_carlo, "
        "delta_normal, delta_gamma, quasi_monte_carlo, importance_sampling";
    if (texts.method.empty() && request.several) {
        // The methods that give a book on several underlyings its figures.
        request.methods = {Method::monte_carlo, Method::delta_normal, Method::delta_gamma};
    }
    if (!texts.method.empty()) {
        request.methods.clear();
        if (texts.method == "all") {
            request.methods.assign(std::begin(all_methods), std::end(all_methods));
        } else {
            for (const std::string &part : split(texts.method)) {
                int found = -1;
                for (const Method method : all_methods) {
                    if (part == method_name(method)) {
                        found = static_cast<int>(method);
                    }
                }
                if (found < 0) {
                    throw InputError("method", texts.method, methods_allowed);
                }
                for (const Method seen : request.methods) {
                    if (seen == static_cast<Method>(found)) {
                        throw InputError("method", texts.method, "names " + part + " twice");
                    }
                }
                request.methods.push_back(static_cast<Method>(found));
            }
        }
    }

    // Each method's limit on underlyings (evaluate.hpp), before any work.
    if (request.several) {
        const std::size_t count = request.several->books.size();
        std::string asked = texts.method;
        for (const Method method : request.methods) {
            if (texts.method.empty()) {
                asked += (asked.empty() ? "" : ",") + std::string(method_name(method));
            }
        }
        for (const Method method : request.methods) {
            if (count > max_underlyings(method)) {
                throw InputError("method", asked,
                                 std::string(method_name(method)) + " takes a book of at most "
                                     + std::to_string(max_underlyings(method))
                                     + " underlyings; this one has " + std::to_string(count));
            }
        }
    }

    if (texts.given("panels")) {
        request.panels = read_integer<std::int32_t>("panels", texts.panels, 1,
                                                    std::numeric_limits<std::int32_t>::max(),
                                                    "must be a whole number from 1 to 2147483647");
    }
    if (texts.given("paths")) {
        request.paths = read_integer<std::int64_t>(
            "paths", texts.paths, 2, max_paths,
            "must be a whole number from 2 to " + std::to_string(max_paths)
                + " (the sample is held in memory, 8 bytes a path)");
    }
    if (texts.given("seed")) {
        request.seed = read_integer<std::uint64_t>(
            "seed", texts.seed, 0, std::numeric_limits<std::uint64_t>::max(),
            "must be a whole number from 0 to 18446744073709551615");
    }
    if (texts.given("threads")) {
        request.threads =
            read_integer<unsigned>("threads", texts.threads, 0, 1024,
                                   "must be a whole number from 0 (all the machine's) to 1024");
    }
    if (texts.format == "text" || texts.format == "csv" || texts.format == "json") {
        options.format = texts.format == "text"
                             ? Format::text
                             : (texts.format == "csv" ? Format::csv : Format::json);
    } else {
        throw InputError("format", texts.format, "must be text, csv or json");
    }
    options.all_legs = texts.all_legs;
    if (texts.given("by")) {
        if (texts.by != "group") {
            throw InputError("by", texts.by, "must be group");
        }
        if (!options.from_book) {
            throw InputError("by", texts.by, "groups the legs of a book: give --book");
        }
        const std::vector<FileLeg> legs = file_legs(options);
        if (std::all_of(legs.begin(), legs.end(),
                        [](const FileLeg &leg) { return leg.leg->group.empty(); })) {
            throw InputError("by", texts.by,
                             "no leg of the book has a group; give legs a \"group\"");
        }
        options.by_group = true;
    }

    if (texts.given("scan")) {
        const std::string form =
            request.several
                ? std::string("must be NAME=FROM:TO:POINTS, NAME one of ") + several_scan_names
                      + " for a book on several underlyings, and POINTS a whole number from 1 to "
                        "10000000"
            : options.from_book
                ? "must be NAME=FROM:TO:POINTS, NAME one of spot, drift, vol, dividend, rate, "
                  "horizon, level for a book, and POINTS a whole number from 1 to 10000000"
                : "must be NAME=FROM:TO:POINTS, NAME one of spot, strike, expiry, drift, vol, "
                  "dividend, rate, horizon, level, and POINTS a whole number from 1 to 10000000";
        const std::size_t equals = texts.scan.find('=');
        const std::size_t colon1 = texts.scan.find(':', equals == std::string::npos ? 0 : equals);
        const std::size_t colon2 =
            colon1 == std::string::npos ? colon1 : texts.scan.find(':', colon1 + 1);
        if (equals == std::string::npos || colon2 == std::string::npos
            || texts.scan.find(':', colon2 + 1) != std::string::npos) {
            throw InputError("scan", texts.scan, form);
        }
        Scan scan;
        scan.name = texts.scan.substr(0, equals);
        bool time = false;
        bool known = scan.name == "level" || scan.name == "dividend";
        for (const NumericInput &input : numeric_inputs) {
            if (scan.name == input.name) {
                known = !options.from_book || (scan.name != "strike" && scan.name != "expiry");
                time = input.time;
            }
        }
        if (request.several) {
            known = several_scan_name(*request.several, scan.name);
            time = scan.name == "horizon";
        }
        if (!known) {
            throw InputError("scan", texts.scan, form);
        }
        const auto read = [&](std::size_t from, std::size_t to) {
            const std::string part = texts.scan.substr(from, to - from);
            if (time ? !part.empty() : read_number(part).has_value()) {
                try {
                    return read_input("scan", part, time);
                } catch (const InputError &) {
                }
            }
            throw InputError("scan", texts.scan, form);
        };
        scan.from = read(equals + 1, colon1);
        scan.to = read(colon1 + 1, colon2);
        try {
            scan.points = read_integer<std::int64_t>("scan", texts.scan.substr(colon2 + 1), 1,
                                                     10000000, form);
        } catch (const InputError &) {
            throw InputError("scan", texts.scan, form);
        }
        if (scan.name == "level" && texts.level != "0.99") {
            throw InputError("scan", texts.scan, "scans the level, so --level must not be given");
        }
        // Every point must be a valid input, checked before any work.
        scan.values = scan_points(scan);
        for (const double point : scan.values) {
            if (request.several) {
                check_several_scan_point(*request.several, scan.name, point, texts.scan);
                continue;
            }
            if (scan.name == "level" || options.from_book) {
                check_book_scan_point(request.book, scan.name, point, texts.scan);
                continue;
            }
            Position position = options.position;
            for (const NumericInput &input : numeric_inputs) {
                if (scan.name == input.name) {
                    position.*input.field = point;
                }
            }
            try {
                check_position(position, [](const char *, double value) { return shown(value); });
            } catch (const InputError &error) {
                throw InputError("scan", texts.scan,
                                 "at " + scan.name + " = " + shown(point) + ", " + error.what());
            }
        }
        if (scan.name == "level") {
            request.levels = scan.values;
        }
        request.scan = std::move(scan);
    }

    if (texts.given("far")) {
        request.far = read_input("far", texts.far, false);
    }
    // The trapezoid runs from -far, out in the tail, to the tail point: far is
    // a number of standard deviations on the tail's side of the centre, and
    // beyond every tail point asked for (for a level below 1/2 the tail point
    // itself lies past the centre, and far > 0 still keeps the far end out).
    for (const double level : request.levels) {
        const double z = boost::math::quantile(boost::math::normal_distribution<double>(),
                                               tail_probability(level));
        const double least = std::max(0.0, -z);
        if (!(request.far > least)) {
            throw InputError("far", texts.far.empty() ? shown(request.far) : texts.far,
                             "must be a finite number of standard deviations out in the tail, "
                             "more than "
                                 + format_number("%.6g", least) + " at level " + shown(level));
        }
    }
    return options;
}

} // namespace

namespace {

// The edit distance between two flag names, for the nearest known flag.
std::size_t edit_distance(const std::string &a, const std::string &b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known flag nearest to an unknown one: one that begins the other
// (--volatility, --vol) or within a third of its letters; empty if none.
std::string nearest_flag(const std::string &flag, const std::vector<std::string> &known)
{
    std::string best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string &name : known) {
        const bool prefix = flag.size() > 3 && name.size() > 3
                            && (flag.rfind(name, 0) == 0 || name.rfind(flag, 0) == 0);
        const std::size_t distance = prefix ? 0 : edit_distance(flag, name);
        if (distance < best_distance
            && (prefix || distance <= std::max<std::size_t>(2, name.size() / 3))) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

// The arguments' shape, before CLI11 reads them, so that each mistake gets one
// line in the program's own words: every word a known flag followed by its
// value (or --flag=value), none twice; --help and --version alone stand.
void check_arguments(const std::vector<std::string> &args, const std::vector<std::string> &flags)
{
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            continue;
        }
        if (arg.rfind('-', 0) != 0) {
            throw UsageError("'" + excerpt(arg)
                             + "': not a flag; each value follows its flag, as --vol 0.2");
        }
        const std::string flag = arg.substr(0, arg.find('='));
        if (flag == "--all-legs" && arg == flag) {
            // A switch, without a value.
            if (std::find(seen.begin(), seen.end(), flag) != seen.end()) {
                throw UsageError(flag + ": given twice; give it once");
            }
            seen.push_back(flag);
            continue;
        }
        if (std::find(flags.begin(), flags.end(), flag) == flags.end()) {
            const std::string nearest = nearest_flag(flag, flags);
            throw UsageError(
                excerpt(flag) + ": no such flag"
                + (nearest.empty() ? std::string() : "; did you mean " + nearest + "?"));
        }
        if (std::find(seen.begin(), seen.end(), flag) != seen.end()) {
            throw UsageError(flag + ": given twice; give it once");
        }
        seen.push_back(flag);
        const std::size_t equals = arg.find('=');
        if (equals == std::string::npos ? i + 1 == args.size() : equals + 1 == arg.size()) {
            throw UsageError(flag + ": needs a value");
        }
        if (equals == std::string::npos) {
            ++i;
        }
    }
}

const char *const footer_text =
    "Scan: NAME is spot, strike, expiry, drift, vol, dividend, rate, horizon or\n"
    "level (for a book not strike or expiry); the points are equally spaced, with\n"
    "FROM and TO exact.\n"
    "\n"
    "Columns: quantile and TCE as above; d quantile and d TCE, the method's figure\n"
    "minus exact's; error, the TCE's: quadrature's bound on its error, or a\n"
    "simulation's standard error, with its quantile in a 95 % interval on the line\n"
    "below (monte_carlo's from the order statistics, the replicated methods' from\n"
    "Student's t over 16 replicates). A figure a method cannot stand behind is left\n"
    "out, and a note says why.\n"
    "\n"
    "Exit status: 0 with the figures written; 1 when they cannot be written (the\n"
    "cause on standard error); 2 for bad input, with one line on standard error and\n"
    "nothing written.\n"
    "\n"
    "Examples:\n"
    "  option_risk --type call --side bought --horizon 10/252\n"
    "  option_risk --level 0.99,0.975 --method exact,monte_carlo --paths 100000\n"
    "  option_risk --scan vol=0.1:0.4:4 --method exact --format csv > vols.csv\n"
    "  option_risk --book straddle.json --level 0.99,0.999 --format json";

// The readings of a rate, drift or volatility above 1 a year, said on
// standard error: valid, but 15 is 1500 %, not 15 %.
void warn_of_percentages(const Texts &texts, const std::vector<bool> &numeric_given,
                         const Position &position, std::ostream &err)
{
    for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
        const std::string name = numeric_inputs[i].name;
        if (!numeric_given[i] || (name != "vol" && name != "rate" && name != "drift")) {
            continue;
        }
        const double value = position.*numeric_inputs[i].field;
        if (std::fabs(value) > 1) {
            err << "option_risk: note: --" << name << " " << texts.numbers[i] << " reads as "
                << shown(value * 100) << " % a year; " << texts.numbers[i] << " % is "
                << shown(value / 100) << "\n";
        }
    }
}

} // namespace

namespace {

// Help's line for a flag: its value's type and its default, without the
// list of the flags it excludes (the headings say which go together).
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option *option) const override
    {
        std::string text;
        if (!option->get_type_name().empty()) {
            text += " " + get_label(option->get_type_name());
        }
        if (!option->get_default_str().empty()) {
            text += "=" + option->get_default_str();
        }
        return text;
    }
};

} // namespace

namespace {

// The arguments read into `options`, as the command reads them: nothing, or
// the status to return at once (0 after --help or --version, written to
// `out`; 2 for a bad input, its line written to `err`).
std::optional<int> read_arguments(const std::vector<std::string> &args, std::istream &in,
                                  std::ostream &out, std::ostream &err, Options &options)
{
    CLI::App app(help_text, "option_risk");
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", version_text);
    app.footer(footer_text);
    Texts texts;
    std::vector<CLI::Option *> numeric_options;
    // Each flag with the type of its value and its default, as help shows them.
    const auto flag = [&](const std::string &name, std::string &text, const char *description,
                          const char *type, const char *default_value) {
        CLI::Option *option = app.add_option(name, text, description)->type_name(type);
        return default_value != nullptr ? option->default_str(default_value) : option;
    };
    flag("--type", texts.type, "put or call", "NAME", "put");
    flag("--side", texts.side, "written or bought", "NAME", "written");
    const char *const defaults[] = {"100", "110", "2", "0.06", "0.15", "0.06", "1.5"};
    const char *const descriptions[] = {"stock price today",
                                        "strike",
                                        "time to expiry, years (or a fraction, 10/252)",
                                        "drift of the stock a year, moves it to the horizon",
                                        "volatility a year (0.15 is 15 %)",
                                        "riskless rate a year, continuously compounded",
                                        "risk horizon, 0 < horizon <= expiry, years"};
    for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
        numeric_options.push_back(flag(std::string("--") + numeric_inputs[i].name, texts.numbers[i],
                                       descriptions[i], numeric_inputs[i].time ? "TIME" : "NUMBER",
                                       defaults[i]));
    }
    std::vector<CLI::Option *> one_leg_options = numeric_options;
    one_leg_options.push_back(app.get_option("--type"));
    one_leg_options.push_back(app.get_option("--side"));
    one_leg_options.push_back(
        flag("--dividend", texts.dividend, "continuous dividend yield a year", "NUMBER", "0"));
    CLI::Option *book_option = flag(
        "--book", texts.book, "options and stock in JSON (- for standard input)", "FILE", nullptr);
    // The flags of the one option do not mix with a book file's: CLI11
    // refuses them side by side, and help shows each kind under its heading.
    for (CLI::Option *option : one_leg_options) {
        book_option->excludes(option);
        option->group("The one option (without --book)");
    }
    book_option->group("A book");
    flag("--level", texts.level, "confidence level(s): a list such as 0.99,0.975", "LIST", "0.99")
        ->group("The figures");
    CLI::Option *method_option = flag("--method", texts.method, "a list of methods, or all", "LIST",
                                      "exact,quadrature,report,delta_normal,delta_gamma");
    method_option->group("The figures");
    for (CLI::Option *option :
         {flag("--panels", texts.panels, "report: trapezoid panels", "COUNT", "1000000"),
          flag("--far", texts.far, "report: standard deviations out in the tail", "NUMBER",
               "10000"),
          flag("--paths", texts.paths, "the simulations: scenarios", "COUNT", "1000000"),
          flag("--seed", texts.seed, "the simulations: seed", "COUNT", "20261221"),
          flag("--threads", texts.threads, "the simulations: threads (0: all)", "COUNT", "0")}) {
        option->group("The methods' settings");
    }
    flag("--scan", texts.scan, "one input over POINTS values, FROM to TO", "NAME=FROM:TO:POINTS",
         nullptr)
        ->group("The figures");
    flag("--format", texts.format, "text, csv or json", "NAME", "text")->group("The figures");
    flag("--by", texts.by, "group: also each group of legs' own figures", "NAME", nullptr)
        ->group("A book");
    app.add_flag("--all-legs", texts.all_legs, "list every leg of a book beyond 20, not a summary")
        ->group("A book");

    std::vector<std::string> flags{"--help", "--version"};
    for (const CLI::Option *option : app.get_options()) {
        for (const std::string &name : option->get_lnames()) {
            flags.push_back("--" + name);
        }
    }
    std::vector<const char *> argv{"option_risk"};
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        check_arguments(args, flags);
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const UsageError &error) {
        err << "option_risk: " << error.what() << " (see --help)\n";
        return 2;
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion &) {
        out << version_text << "\n";
        return 0;
    } catch (const CLI::ParseError &error) {
        std::string message = error.what();
        for (char &c : message) {
            if (c == '\n') {
                c = ' ';
            }
        }
        err << "option_risk: " << printable(message) << " (see --help)\n";
        return 2;
    }
    if (method_option->count() > 0 && texts.method.empty()) {
        err << "option_risk: --method '': names no method; give a list such as exact,quadrature "
               "or all\n";
        return 2;
    }

    for (const CLI::Option *option : app.get_options()) {
        if (option->count() > 0) {
            texts.flags_given.push_back(option->get_lnames().front());
        }
    }
    std::vector<bool> numeric_given;
    numeric_given.reserve(numeric_options.size());
    for (const CLI::Option *option : numeric_options) {
        numeric_given.push_back(option->count() > 0);
    }
    try {
        options = read_request(texts, numeric_given, in);
    } catch (const InputError &error) {
        err << "option_risk: " << error.what() << "\n";
        return 2;
    } catch (const BookFileError &error) {
        err << "option_risk: " << error.what() << "\n";
        return 2;
    }
    warn_of_percentages(texts, numeric_given, options.position, err);
    return std::nullopt;
}

} // namespace

int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    std::istream &in)
{
    return run_option_risk(args, out, err, in, Share{});
}

int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    std::istream &in, const Share &share)
{
    Options options;
    std::optional<int> status = read_arguments(args, in, out, err, options);
    if (share.agree) {
        status = share.agree(status, options.request);
    }
    if (status) {
        return *status;
    }
    options.request.part = share.part;
    options.request.parts = share.parts;
    options.request.gather = share.gather;
    options.request.with_exact = options.format == Format::text;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point shown = start;
    bool showing = false;
    if (share.progress) {
        options.request.progress = [&](std::int64_t done, std::int64_t total) {
            const Clock::time_point now = Clock::now();
            const auto seconds = [](Clock::duration d) {
                return std::chrono::duration<double>(d).count();
            };
            if (done == total) {
                if (showing) {
                    err << "\r" << std::string(60, ' ') << "\r" << std::flush;
                    showing = false;
                }
                return;
            }
            if (seconds(now - start) < share.progress_after
                || (showing && seconds(now - shown) < 0.25)) {
                return;
            }
            char line[80];
            std::snprintf(line, sizeof line,
                          "\roption_risk: simulating, %3.0f %% of %lld scenarios",
                          100.0 * static_cast<double>(done) / static_cast<double>(total),
                          static_cast<long long>(total));
            err << line << std::flush;
            shown = now;
            showing = true;
        };
    }
    if (share.told) {
        const Progress shown_progress = options.request.progress;
        options.request.progress = [&share, shown_progress](std::int64_t done, std::int64_t total) {
            if (shown_progress) {
                shown_progress(done, total);
            }
            share.told(done, total);
        };
    }
    if (options.format == Format::csv) {
        // Written as the rows come, in blocks, and not held; once a write
        // fails, nothing more is computed.
        struct WriteFailed {};
        std::string rows = csv_header(options);
        const auto flush_block = [&] {
            if (rows.size() > 1 << 16) {
                if (!(out << rows)) {
                    throw WriteFailed{};
                }
                rows.clear();
            }
        };
        try {
            // The book's shares of each result, for the groups' rows.
            std::vector<std::optional<Shares>> book_shares;
            evaluate(options.request, [&](const Entry &entry) {
                std::optional<Shares> shares = shares_of(options, options.request, entry);
                append_csv_row(options, entry, rows, shares);
                if (options.by_group) {
                    book_shares.push_back(std::move(shares));
                }
                flush_block();
            });
            if (options.by_group) {
                for (const Group &group : book_groups(options)) {
                    std::size_t j = 0;
                    evaluate(group.request, [&](const Entry &entry) {
                        const std::optional<double> of_book =
                            j < book_shares.size() ? group_share(group, book_shares[j])
                                                   : std::nullopt;
                        ++j;
                        append_csv_row(options, entry, rows,
                                       shares_of(options, group.request, entry, group.numbers),
                                       &group, of_book);
                        flush_block();
                    });
                }
            }
        } catch (const WriteFailed &) {
            return 0;
        }
        out << rows;
        return 0;
    }
    const std::vector<Entry> entries = evaluate(options.request);
    Breakdown breakdown;
    for (const Entry &entry : entries) {
        breakdown.shares.push_back(shares_of(options, options.request, entry));
    }
    if (options.by_group) {
        for (Group &group : book_groups(options)) {
            GroupResults results{std::move(group), {}, {}};
            results.entries = evaluate(results.group.request);
            for (const Entry &entry : results.entries) {
                results.shares.push_back(
                    shares_of(options, results.group.request, entry, results.group.numbers));
            }
            breakdown.groups.push_back(std::move(results));
        }
    }
    if (options.format == Format::text) {
        write_text(options, entries, breakdown, out);
    } else {
        write_json(options, entries, breakdown, out);
    }
    return 0;
}

int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    return run_option_risk(args, out, err, std::cin);
}

Request read_request(const std::vector<std::string> &args, std::istream &in)
{
    Options options;
    std::ostringstream out;
    std::ostringstream err;
    const std::optional<int> status = read_arguments(args, in, out, err, options);
    if (status) {
        throw ArgumentError(*status == 0 ? "asks for help or the version, not figures"
                                         : error_line(err.str()));
    }
    return options.request;
}

std::string error_line(std::string written)
{
    const std::string program = "option_risk: ";
    if (written.rfind(program, 0) == 0) {
        written.erase(0, program.size());
    }
    while (!written.empty() && written.back() == '\n') {
        written.pop_back();
    }
    return written;
}

void check_book_scan(const Request &request, const std::string &name,
                     const std::vector<double> &values)
{
    bool known = false;
    for (const char *input : {"spot", "drift", "vol", "dividend", "rate", "horizon", "level"}) {
        known = known || name == input;
    }
    try {
        check_scanned_book(request, name);
        if (request.several) {
            for (const double point : values) {
                check_several_scan_point(*request.several, name, point, name);
            }
            return;
        }
        if (!known) {
            throw InputError("scan", name,
                             "must name one of spot, drift, vol, dividend, rate, horizon, level "
                             "for a book");
        }
        for (const double point : values) {
            check_book_scan_point(request.book, name, point, name);
        }
    } catch (const InputError &error) {
        throw ArgumentError(error.what());
    }
}
