#include "risk_cli.hpp"

#include "book_file.hpp"
#include "decimal_text.hpp"
#include "evaluate.hpp"

#include <CLI/CLI.hpp>
#include <boost/math/distributions/normal.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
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
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

using namespace risk;

namespace {

// A word of the command line that is no flag, or a flag that is unknown,
// repeated or without its value.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char *const version_text = "option_risk " OPTION_RISK_VERSION;

// A bad input: the one line that says which flag, which value and what is
// allowed.
struct InputError : std::runtime_error {
    InputError(const std::string &flag, const std::string &value, const std::string &allowed)
        : std::runtime_error("--" + flag + " '" + value + "': " + allowed)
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
    "exact then also gives each leg's share of the TCE. A book on several\n"
    "underlyings names each leg's (\"underlying\": \"A\") and gives their \"correlation\"\n"
    "matrix; the simulations and delta_normal and delta_gamma serve it, with the same\n"
    "figures on any --threads.\n"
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

template <typename Integer>
Integer read_integer(const std::string &flag, const std::string &text, Integer lowest,
                     Integer highest, const std::string &allowed)
{
    Integer value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, status] = std::from_chars(text.data(), end, value);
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
    nlohmann::json book; // the book as read, for the JSON's inputs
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

// A scan is of a book on one underlying.
void check_scanned_book(const Request &request, const std::string &scan_text)
{
    if (request.several) {
        throw InputError("scan", scan_text,
                         "scans a book on one underlying; this book has "
                             + std::to_string(request.several->books.size()));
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

std::string format_number(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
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

void write_table(const Options &options, const std::vector<Entry> &entries, std::ostream &out);

// The text table, each line without the blanks that its empty columns leave
// at its end.
void write_text(const Options &options, const std::vector<Entry> &entries, std::ostream &out)
{
    std::ostringstream table;
    write_table(options, entries, table);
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

void write_table(const Options &options, const std::vector<Entry> &entries, std::ostream &out)
{
    const Request &request = options.request;
    const Position &position = options.position;
    const Market &market = request.book.market;
    const auto input = [&](const char *name, double value) {
        return request.scan && request.scan->name == name ? scan_range(*request.scan)
                                                          : std::string(name) + " " + shown(value);
    };
    std::vector<std::string> items;
    std::string title;
    if (options.from_book) {
        title = "book on " + market.name + ":";
        items = {input("spot", market.S_0),  input("drift", market.mu),
                 input("vol", market.sigma), input("dividend", market.d),
                 input("rate", market.r),    input("horizon", market.T)};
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
        title += "rate " + shown(market.r) + ", horizon " + shown(market.T) + "; correlation";
        for (const std::vector<double> &row : request.several->correlation) {
            std::string numbers;
            for (const double c : row) {
                numbers += (numbers.empty() ? "" : " ") + shown(c);
            }
            title += " [" + numbers + "]";
        }
    }
    out << title << "\n";
    if (options.from_book) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-4s %-6s %14s %12s %12s\n", "leg", "type", "strike",
                      "expiry", "quantity");
        out << line;
        const std::vector<Book> one{request.book};
        const std::vector<Book> &books = request.several ? request.several->books : one;
        std::size_t number = 0;
        for (const Book &book : books) {
            for (const Leg &leg : book.legs) {
                const bool stock = leg.type == LegType::stock;
                const std::string type = std::string(leg_type_name(leg.type))
                                         + (request.several ? " " + book.market.name : "");
                std::snprintf(line, sizeof line, "  %-4zu %-6s %14s %12s %12s\n", ++number,
                              type.c_str(), stock ? "" : shown(leg.K).c_str(),
                              stock ? "" : shown(leg.U).c_str(), shown(leg.quantity).c_str());
                out << line;
            }
        }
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
            std::snprintf(line, sizeof line, " %+9.1e %+9.1e",
                          figures.quantile - entry.exact->quantile, figures.tce - entry.exact->tce);
        }
        out << line;
        if (figures.error) {
            std::snprintf(line, sizeof line, " %8.1e", *figures.error);
            out << line;
        }
        out << "\n";
        if (figures.quantile_low) {
            std::snprintf(line, sizeof line, "quantile in [%.8f, %.8f] (95 %%)",
                          *figures.quantile_low, *figures.quantile_high);
            out << std::string(indent, ' ') << line << "\n";
        }
        if (!figures.note.empty()) {
            out << std::string(indent, ' ') << wrapped(figures.note, indent, indent) << "\n";
        }
    }
    // Each leg's share of exact's TCE, where there is more than one leg.
    if (!options.from_book || request.book.legs.size() < 2) {
        return;
    }
    bool heading = false;
    for (const Entry &entry : entries) {
        if (entry.method != Method::exact || entry.figures.contributions.empty()) {
            continue;
        }
        if (!heading) {
            out << "\neach leg's share of exact's TCE (they add up to it):\n";
            heading = true;
        }
        std::string row = scan_column ? format_number("%-12.8g ", *entry.point) : "";
        row += format_number("%-8.6g", entry.level);
        for (std::size_t i = 0; i < entry.figures.contributions.size(); ++i) {
            const std::string item = "  leg " + std::to_string(i + 1) + " "
                                     + format_number("%.8f", entry.figures.contributions[i]);
            if (row.size() + item.size() > 80) {
                out << row << "\n";
                row = std::string(8, ' ');
            }
            row += item;
        }
        out << row << "\n";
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
// input's column, so that a saved file can be traced back row by row.
const char *const csv_header =
    "type,side,spot,strike,expiry,drift,vol,rate,horizon,level,method,quantile,tce,"
    "tce_error_bound,tce_standard_error,quantile_low_95,quantile_high_95,note,dividend\n";

// One row, appended to `row`.
void append_csv_row(const Options &options, const Entry &entry, std::string &row)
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
    if (options.from_book) {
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
    for (const double value : {market.mu, market.sigma, market.r, market.T, entry.level}) {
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
    row += ',';
    append_shortest_text(row, market.d);
    row += '\n';
}

nlohmann::json json_number(const std::optional<double> &value)
{
    return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The inputs as given, a scanned one as its range {from, to, points}; each
// result with the scanned input's value at its point.
void write_json(const Options &options, const std::vector<Entry> &entries, std::ostream &out)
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
    nlohmann::json results = nlohmann::json::array();
    for (const Entry &entry : entries) {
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
        if (entry.point) {
            result[request.scan->name] = *entry.point;
        }
        results.push_back(std::move(result));
    }
    out << nlohmann::json{{"program", "option_risk"},
                          {"version", OPTION_RISK_VERSION},
                          {"inputs", inputs},
                          {"results", results}}
               .dump(2)
        << "\n";
}

// The flags' texts as given, before they are read and checked.
struct Texts {
    std::string type = "put", side = "written", level = "0.99", method, panels, far, paths, seed,
                threads, scan, format = "text", dividend, book;
    std::string numbers[std::size(numeric_inputs)];
};

// A fault in the book file, said with the file's name.
struct BookFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The book in the file named `name`, or in `in` (standard input) for "-".
nlohmann::json read_book_file(const std::string &name, std::istream &in)
{
    std::string text;
    if (name == "-") {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        std::ifstream file(name, std::ios::binary);
        if (!file) {
            throw BookFileError("--book '" + name + "': cannot be read: " + std::strerror(errno));
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) {
            throw BookFileError("--book '" + name + "': cannot be read: " + std::strerror(errno));
        }
    }
    try {
        return parse_book_text(text);
    } catch (const BookError &error) {
        throw BookFileError(name + ": " + error.what());
    } catch (const nlohmann::json::exception &error) {
        std::string what = error.what();
        // Without the library's own tag, [json.exception.parse_error.101].
        const std::size_t tag = what.find("] ");
        if (tag != std::string::npos && what.rfind("[json.exception", 0) == 0) {
            what = what.substr(tag + 2);
        }
        throw BookFileError("--book '" + name + "': not JSON: " + what);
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
    if (!texts.book.empty()) {
        options.from_book = true;
        options.book = read_book_file(texts.book, in);
        try {
            if (underlying_count(options.book) > 1) {
                request.several = read_multi_book(options.book);
                request.book = request.several->books.front();
            } else {
                request.book = read_book(options.book);
            }
        } catch (const BookError &error) {
            throw BookFileError(texts.book + ": " + error.what());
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
        if (!texts.dividend.empty()) {
            if (scanned == "dividend") {
                throw InputError("dividend", texts.dividend,
                                 "is set by --scan " + texts.scan
                                     + " as well; give one of the two");
            }
            options.dividend = read_input("dividend", texts.dividend, false);
        }
        for (std::size_t i = 0; i < std::size(numeric_inputs); ++i) {
            if (numeric_given[i] && scanned == numeric_inputs[i].name) {
                throw InputError(scanned, texts.numbers[i],
                                 "is set by --scan " + texts.scan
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
                throw InputError("level", texts.level, "names " + part + " twice");
            }
        }
        request.levels.push_back(level);
    }

    const std::string methods_allowed =
        "must be all or a comma-separated list of exact, quadrature, report, monte_carlo, "
        "delta_normal, delta_gamma, quasi_monte_carlo, importance_sampling";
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

    if (!texts.panels.empty()) {
        request.panels = read_integer<std::int32_t>("panels", texts.panels, 1,
                                                    std::numeric_limits<std::int32_t>::max(),
                                                    "must be a whole number from 1 to 2147483647");
    }
    if (!texts.paths.empty()) {
        request.paths = read_integer<std::int64_t>(
            "paths", texts.paths, 2, max_paths,
            "must be a whole number from 2 to " + std::to_string(max_paths)
                + " (the sample is held in memory, 8 bytes a path)");
    }
    if (!texts.seed.empty()) {
        request.seed = read_integer<std::uint64_t>(
            "seed", texts.seed, 0, std::numeric_limits<std::uint64_t>::max(),
            "must be a whole number from 0 to 18446744073709551615");
    }
    if (!texts.threads.empty()) {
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

    if (!texts.scan.empty()) {
        check_scanned_book(request, texts.scan);
        const std::string form =
            options.from_book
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

    if (!texts.far.empty()) {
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
            throw UsageError("'" + arg
                             + "': not a flag; each value follows its flag, as --vol 0.2");
        }
        const std::string flag = arg.substr(0, arg.find('='));
        if (std::find(flags.begin(), flags.end(), flag) == flags.end()) {
            const std::string nearest = nearest_flag(flag, flags);
            throw UsageError(
                flag + ": no such flag"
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
        err << "option_risk: " << message << " (see --help)\n";
        return 2;
    }
    if (method_option->count() > 0 && texts.method.empty()) {
        err << "option_risk: --method '': names no method; give a list such as exact,quadrature "
               "or all\n";
        return 2;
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
    if (options.format == Format::csv) {
        // Written as the rows come, in blocks, and not held; once a write
        // fails, nothing more is computed.
        struct WriteFailed {};
        std::string rows = csv_header;
        try {
            evaluate(options.request, [&](const Entry &entry) {
                append_csv_row(options, entry, rows);
                if (rows.size() > 1 << 16) {
                    if (!(out << rows)) {
                        throw WriteFailed{};
                    }
                    rows.clear();
                }
            });
        } catch (const WriteFailed &) {
            return 0;
        }
        out << rows;
        return 0;
    }
    const std::vector<Entry> entries = evaluate(options.request);
    if (options.format == Format::text) {
        write_text(options, entries, out);
    } else {
        write_json(options, entries, out);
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
