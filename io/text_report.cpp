// The text reporter: a table for a person, in lines of at most 80 columns.
#include "report.hpp"
#include "report_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace risk::io {

namespace {

using Entry = Result;

// The group's name as the output shows it.
std::string group_label(const Group &group)
{
    return group.name.empty() ? "(no group)" : group.name;
}

// Beyond this many legs the text shows a summary of the book, not each leg.
constexpr std::size_t listed_legs = 20;

// A number as printf's `format` writes it.
std::string printed(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// `text` in a column of `width`, aligned right where `right`; a text wider
// than its column is whole.
std::string padded(const std::string &text, std::size_t width, bool right)
{
    const std::string pad(text.size() < width ? width - text.size() : 0, ' ');
    return right ? pad + text : text + pad;
}

// The texts of the results' columns, which keep their widths but for an
// entry wider than one (a large figure, a long scanned name, a point of
// many digits), which widens its column on every row.
std::string point_text(double point)
{
    return printed("%.8g", point);
}
std::string level_text(double level)
{
    return printed("%.6g", level);
}
std::string figure_text(double value)
{
    return format_number("%.8f", value);
}

// The widths of the results' columns: the scanned input, the level, the
// quantile and the TCE, the two differences from exact, the error.
struct Widths {
    std::size_t point = 12, level = 8, quantile = 14, tce = 14, difference = 9, error = 8;
};

// Each column as wide as its widest entry, at least its usual width; the
// differences and the error as printf writes them.
Widths widths_of(const Request &request, const std::vector<Entry> &entries)
{
    Widths widths;
    const auto widen = [](std::size_t &width, const std::string &text) {
        width = std::max(width, text.size());
    };
    if (request.scan) {
        widen(widths.point, request.scan->name);
    }
    for (const Entry &entry : entries) {
        if (entry.point) {
            widen(widths.point, point_text(*entry.point));
        }
        widen(widths.level, level_text(entry.level));
        const TailFigures &figures = entry.figures;
        if (std::isfinite(figures.quantile)) {
            widen(widths.quantile, figure_text(figures.quantile));
        }
        if (std::isfinite(figures.tce)) {
            widen(widths.tce, figure_text(figures.tce));
        }
        if (entry.exact && finite(*entry.exact) && finite(figures)) {
            widen(widths.difference, printed("%+.1e", figures.quantile - entry.exact->quantile));
            widen(widths.difference, printed("%+.1e", figures.tce - entry.exact->tce));
        }
        if (figures.error) {
            widen(widths.error, printed("%.1e", *figures.error));
        }
    }
    return widths;
}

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

void write_table(const Report &options, const std::vector<Entry> &entries,
                 const std::vector<GroupResults> &groups, std::ostream &out);

// The text table, each line without the blanks that its empty columns leave
// at its end.
void write_lines(const Report &options, const std::vector<Entry> &entries,
                 const std::vector<GroupResults> &groups, std::ostream &out)
{
    std::ostringstream table;
    write_table(options, entries, groups, table);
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
void write_legs(const Report &options, std::ostream &out)
{
    const Request &request = options.request;
    const std::vector<BookLeg> legs = book_legs(options.request);
    bool ids = false;
    bool groups = false;
    for (const BookLeg &leg : legs) {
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
        for (const BookLeg &leg : legs) {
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
    for (const BookLeg &file_leg : legs) {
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

void write_groups(const Report &options, const std::vector<Entry> &entries,
                  const std::vector<GroupResults> &groups, std::ostream &out);

// One result's line of shares, each leg's under its key, a simulation's
// with its standard error, quadrature's with its bound; of a large book the
// largest, by size, and the rest's sum.
void write_shares(const Report &options, const Entry &entry, const TceShares &shares,
                  bool scan_column, const Widths &widths, std::ostream &out)
{
    const std::vector<double> &share = shares.share;
    std::string row =
        scan_column ? padded(format_number("%.8g", *entry.point), widths.point, false) + " " : "";
    row += padded(format_number("%.6g", entry.level), widths.level, false);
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
        std::string item = leg_key(shares, i) + " " + format_number("%.8f", share[i]);
        if (!shares.standard_error.empty()) {
            item += " (" + format_number("%.1e", shares.standard_error[i]) + ")";
        } else if (!shares.error_bound.empty()) {
            item += " (bound " + format_number("%.1e", shares.error_bound[i]) + ")";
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

void write_table(const Report &options, const std::vector<Entry> &entries,
                 const std::vector<GroupResults> &groups, std::ostream &out)
{
    const Request &request = options.request;
    const Position position = position_of(options.request.book);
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
        if (options.request.book.market.d != 0
            || (request.scan && request.scan->name == "dividend")) {
            items.push_back(input("dividend", options.request.book.market.d));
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
    //   level(8) method(12) quantile(14) TCE(14) d quantile(9) d TCE(9) error(8): 80 columns,
    // each column wider where an entry is.
    const Widths widths = widths_of(request, entries);
    if (scan_column) {
        out << padded(request.scan->name, widths.point, false) << ' ';
    }
    out << padded("level", widths.level, false) << ' ' << padded("method", 12, false) << ' '
        << padded("quantile", widths.quantile, true) << ' ' << padded("TCE", widths.tce, true)
        << ' ' << padded("d quant", widths.difference, true) << ' '
        << padded("d TCE", widths.difference, true) << ' ' << padded("error", widths.error, true)
        << "\n";
    const std::size_t lead = scan_column ? widths.point + 1 : 0;
    // Where the method's column starts and where the figures' do.
    const std::size_t method_column = lead + widths.level + 1;
    const std::size_t figures_column = method_column + 12;
    for (const Entry &entry : entries) {
        if (scan_column) {
            out << padded(point_text(*entry.point), widths.point, false) << ' ';
        }
        // A name longer than its column has a line of its own, the row
        // under it, so that the table keeps to 80 columns.
        const std::string name = method_name(entry.method);
        out << padded(level_text(entry.level), widths.level, false) << ' ';
        if (name.size() > 12) {
            out << name << "\n" << std::string(figures_column, ' ');
        } else {
            out << padded(name, 12, false);
        }
        const TailFigures &figures = entry.figures;
        const std::size_t indent = method_column;
        if (!std::isfinite(figures.quantile) && !std::isfinite(figures.tce)) {
            out << ' ' << wrapped(figures.note, figures_column + 1, indent) << "\n";
            continue;
        }
        const auto figure = [&](double value, std::size_t width) {
            return padded(std::isfinite(value) ? figure_text(value) : std::string(), width, true);
        };
        out << ' ' << figure(figures.quantile, widths.quantile) << ' '
            << figure(figures.tce, widths.tce);
        if (entry.method == Method::exact || !entry.exact || !finite(*entry.exact)
            || !finite(figures)) {
            out << ' ' << std::string(widths.difference, ' ') << ' '
                << std::string(widths.difference, ' ');
        } else {
            // A difference of zero as +0.0e+00, whichever zero it is.
            const auto difference = [&](double a, double b) {
                return padded(printed("%+.1e", a - b == 0 ? 0.0 : a - b), widths.difference, true);
            };
            out << ' ' << difference(figures.quantile, entry.exact->quantile) << ' '
                << difference(figures.tce, entry.exact->tce);
        }
        if (figures.error) {
            out << ' ' << padded(printed("%.1e", *figures.error), widths.error, true);
        }
        out << "\n";
        if (figures.quantile_low) {
            out << std::string(indent, ' ') << "quantile in ["
                << format_number("%.8f", *figures.quantile_low) << ", "
                << format_number("%.8f", *figures.quantile_high) << "] (95 %)\n";
        }
        if (entry.backtest) {
            const BacktestResult &b = *entry.backtest;
            char text[400];
            std::snprintf(text, sizeof text,
                          "backtest: %zu days, %zu exceptions; Kupiec p %.3g, binomial p %.3g, "
                          "Christoffersen independence p %.3g, conditional coverage p %.3g; "
                          "traffic light %s (%zu in the last 250 days, plus factor %.2f); "
                          "Z2 %.3f, p %.3g",
                          b.days, b.exception_count, b.kupiec.p_value, b.binomial_p_value,
                          b.christoffersen.independence.p_value,
                          b.christoffersen.conditional_coverage.p_value,
                          b.traffic_light.zone.c_str(), b.traffic_light.exceptions,
                          b.traffic_light.plus_factor, b.z2, b.z2_p_value);
            out << std::string(indent, ' ') << wrapped(text, indent, indent) << "\n";
        }
        if (!figures.note.empty()) {
            out << std::string(indent, ' ') << wrapped(figures.note, indent, indent) << "\n";
        }
    }
    write_groups(options, entries, groups, out);
    // Each leg's share of each method's TCE, where there is more than one leg.
    if (!options.from_book || request.book.legs.size() < 2) {
        return;
    }
    // Method by method in the engine's order (exact's first), each share
    // with its standard error or bound where the method gives one.
    std::vector<Method> order(std::begin(all_methods), std::end(all_methods));
    order.insert(order.end(), std::begin(history_methods), std::end(history_methods));
    for (const Method method : order) {
        bool heading = false;
        for (std::size_t j = 0; j < entries.size(); ++j) {
            const Entry &entry = entries[j];
            const std::optional<TceShares> &shares = entries[j].shares;
            if (!shares || entry.method != method) {
                continue;
            }
            const bool all = request.book.legs.size() <= listed_legs || options.all_legs;
            if (!heading) {
                out << (all ? "\neach leg's share of " : "\nthe largest legs' shares of ")
                    << method_name(entry.method) << "'s TCE"
                    << (all ? " (they add up to it)" : " (--all-legs for each)")
                    << (!shares->standard_error.empty() ? " and its error:\n"
                        : !shares->error_bound.empty()  ? " and its error bound:\n"
                                                        : ":\n");
                heading = true;
            }
            write_shares(options, entry, *shares, scan_column, widths, out);
        }
    }
}

// Each group's own figures beside its share of the book's TCE (exact's, the
// sum of its legs' shares), row by row as the book's.
void write_groups(const Report &options, const std::vector<Entry> &entries,
                  const std::vector<GroupResults> &groups, std::ostream &out)
{
    if (groups.empty()) {
        return;
    }
    const Request &request = options.request;
    const bool scan_column = request.scan && request.scan->name != "level";
    std::size_t width = 5;
    for (const GroupResults &group : groups) {
        width = std::max(width, group_label(group.group).size());
    }
    // Each column as wide as its widest entry, at least its usual width.
    std::size_t point_width =
        scan_column ? std::max<std::size_t>(12, request.scan->name.size()) : 0;
    std::size_t level_width = 8;
    std::size_t method_width = 12;
    std::size_t figure_width[3] = {14, 14, 14}; // quantile, TCE, share
    const auto figures_of_row = [&](const GroupResults &group, std::size_t j) {
        const TailFigures &figures = group.results[j].figures;
        const bool any = std::isfinite(figures.quantile) || std::isfinite(figures.tce);
        const std::optional<double> values[3] = {
            any ? std::optional<double>(figures.quantile) : std::nullopt,
            any ? std::optional<double>(figures.tce) : std::nullopt,
            group_share(group.group, entries[j].shares)};
        std::string texts[3];
        for (std::size_t k = 0; k < 3; ++k) {
            if (values[k] && std::isfinite(*values[k])) {
                texts[k] = format_number("%.8f", *values[k]);
            }
        }
        return std::vector<std::string>(texts, texts + 3);
    };
    for (const GroupResults &group : groups) {
        for (std::size_t j = 0; j < group.results.size() && j < entries.size(); ++j) {
            const Entry &entry = group.results[j];
            if (scan_column) {
                point_width = std::max(point_width, format_number("%.8g", *entry.point).size());
            }
            level_width = std::max(level_width, printed("%.6g", entry.level).size());
            method_width = std::max(method_width, std::strlen(method_name(entry.method)));
            const std::vector<std::string> texts = figures_of_row(group, j);
            for (std::size_t k = 0; k < 3; ++k) {
                figure_width[k] = std::max(figure_width[k], texts[k].size());
            }
        }
    }
    out << "\neach group's own figures, and its share of the book's TCE:\n";
    if (scan_column) {
        out << padded(request.scan->name, point_width, false) << ' ';
    }
    out << padded("group", width, false) << ' ' << padded("level", level_width, false) << ' '
        << padded("method", method_width, false) << ' ' << padded("quantile", figure_width[0], true)
        << ' ' << padded("TCE", figure_width[1], true) << ' '
        << padded("share", figure_width[2], true) << "\n";
    for (const GroupResults &group : groups) {
        for (std::size_t j = 0; j < group.results.size() && j < entries.size(); ++j) {
            const Entry &entry = group.results[j];
            std::string row =
                scan_column ? padded(format_number("%.8g", *entry.point), point_width, false) + " "
                            : std::string();
            row += padded(group_label(group.group), width, false) + " "
                   + padded(printed("%.6g", entry.level), level_width, false) + " "
                   + padded(method_name(entry.method), method_width, false);
            const std::vector<std::string> texts = figures_of_row(group, j);
            for (std::size_t k = 0; k < 3; ++k) {
                row += " " + padded(texts[k], figure_width[k], true);
            }
            out << row << "\n";
            const TailFigures &figures = entry.figures;
            if (!finite(figures) && !figures.note.empty()) {
                const std::size_t indent = (scan_column ? point_width + 1 : 0) + width + 1;
                out << std::string(indent, ' ') << wrapped(figures.note, indent, indent) << "\n";
            }
        }
    }
}
} // namespace

void write_text(const Report &report, const std::vector<Result> &results,
                const std::vector<GroupResults> &groups, std::ostream &out)
{
    write_lines(report, results, groups, out);
}

} // namespace risk::io
