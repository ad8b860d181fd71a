// The CSV reporter: a row per result, each holding the inputs it was
// computed for, for a program or a spreadsheet.
#include "decimal_text.hpp"
#include "report.hpp"
#include "report_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace risk::io {

namespace {

using Entry = Result;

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

// What names a leg in a column's name: its id, or else its number (legs[2]).
std::string leg_key(const BookLeg &leg)
{
    return leg.leg->id.empty() ? "legs[" + std::to_string(leg.number) + "]" : leg.leg->id;
}

// Whether the request scans a correlation of a book on several underlyings,
// which then has a column of its own beside the markets, named as the scan
// names it (correlation.A.B).
bool scanned_correlation(const Request &request)
{
    return request.several && request.scan && request.scan->input == Input::correlation;
}

} // namespace

// Every row holds the position it was computed for, a scan's point in its
// input's column, so that a saved file can be traced back row by row: the
// flags' option, or a book on one underlying (type "book"), with that
// underlying's market; a book on several underlyings with each one's market
// in columns named by it (A.spot), and a scanned correlation in its own. A
// book's rows also carry its name, and each leg's share of the TCE in a
// column named by the leg (share.p100, share.legs[2]), empty where the
// method gives none, and where the methods asked for give them the shares'
// standard errors (share_standard_error.p100) and quadrature's bounds
// (share_error_bound.p100).
std::string csv_header(const Report &report)
{
    std::string header;
    if (report.request.several) {
        header = "type,book,";
        for (const Book &book : report.request.several->books) {
            for (const char *input : {"spot", "drift", "vol", "dividend"}) {
                header += csv_field(book.market.name + "." + input) + ",";
            }
        }
        header += "rate,horizon,";
        if (scanned_correlation(report.request)) {
            header += csv_field(report.request.scan->name) + ",";
        }
    } else {
        header = "type,side,spot,strike,expiry,drift,vol,dividend,rate,horizon,";
    }
    header += "level,method,quantile,tce,tce_error_bound,tce_standard_error,quantile_low_95,"
              "quantile_high_95,note";
    if (report.from_book) {
        header += report.request.several ? "" : ",book";
        for (const BookLeg &leg : book_legs(report.request)) {
            header += "," + csv_field("share." + leg_key(leg));
        }
        if (simulated_shares(report.request, report.from_book)) {
            for (const BookLeg &leg : book_legs(report.request)) {
                header += "," + csv_field("share_standard_error." + leg_key(leg));
            }
        }
        if (bounded_shares(report.request, report.from_book)) {
            for (const BookLeg &leg : book_legs(report.request)) {
                header += "," + csv_field("share_error_bound." + leg_key(leg));
            }
        }
    }
    if (report.by_group) {
        header += ",group,share_of_book";
    }
    return header + "\n";
}

namespace {

std::uint64_t bits_of(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

} // namespace

const char *CsvInputTexts::kept(std::size_t column, double value, std::size_t &size) const
{
    if (column < texts_.size() && texts_[column].size > 0
        && texts_[column].bits == bits_of(value)) {
        size = texts_[column].size;
        return texts_[column].digits;
    }
    return nullptr;
}

void CsvInputTexts::keep(std::size_t column, double value, std::string_view text)
{
    if (column >= texts_.size()) {
        texts_.resize(column + 1);
    }
    Text &kept = texts_[column];
    kept.bits = bits_of(value);
    kept.size = std::min(text.size(), sizeof kept.digits - 1);
    text.copy(kept.digits, kept.size);
    kept.digits[kept.size++] = ',';
}

namespace {

// A row's text gathered in a buffer of its own and appended to the rows in
// a few pieces, not a piece a field: the numbers formed are appended to the
// rows themselves, the rest goes through the buffer.
class RowText {
  public:
    explicit RowText(std::string &rows) : rows_(rows) {}
    RowText(const RowText &) = delete;
    RowText &operator=(const RowText &) = delete;
    ~RowText() { flush(); }

    void add(char c)
    {
        if (size_ == sizeof buffer_) {
            flush();
        }
        buffer_[size_++] = c;
    }
    void add(std::string_view text)
    {
        if (text.size() > sizeof buffer_ - size_) {
            flush();
            if (text.size() > sizeof buffer_) {
                rows_.append(text);
                return;
            }
        }
        text.copy(buffer_ + size_, text.size());
        size_ += text.size();
    }
    // The `size` bytes at `text`, copied as `bytes` of it (all readable) at
    // once, a copy of a size known beforehand.
    template <std::size_t bytes> void add_block(const char *text, std::size_t size)
    {
        static_assert(bytes <= sizeof buffer_, "a block fits the buffer");
        if (sizeof buffer_ - size_ < bytes) {
            flush();
        }
        std::memcpy(buffer_ + size_, text, bytes);
        size_ += size;
    }
    // The shortest text of `value`, as written into the rows.
    std::string_view add_number(double value)
    {
        flush();
        const std::size_t start = rows_.size();
        append_shortest_text(rows_, value);
        return std::string_view(rows_).substr(start);
    }

  private:
    void flush()
    {
        rows_.append(buffer_, size_);
        size_ = 0;
    }

    std::string &rows_;
    char buffer_[256];
    std::size_t size_ = 0;
};

} // namespace

// One row, appended to `rows`: of the book, or with --by group of `group`'s
// legs alone, beside the group's share of the book's TCE.
void append_csv_row(const Report &report, const Result &result, std::string &rows,
                    const Group *group, std::optional<double> share_of_book)
{
    CsvInputTexts inputs;
    append_csv_row(report, result, rows, inputs, group, share_of_book);
}

void append_csv_row(const Report &report, const Result &result, std::string &rows,
                    CsvInputTexts &inputs, const Group *group, std::optional<double> share_of_book)
{
    const Market &market = result.book.market;
    const TailFigures &figures = result.figures;
    {
        RowText row(rows);
        // Each field and its comma; an input's text kept from the row before
        // where its value is the same.
        const auto field = [&row](const char *text) {
            row.add(text);
            row.add(',');
        };
        std::size_t input_column = 0;
        const auto number = [&](double value) {
            const std::size_t column = input_column++;
            std::size_t size = 0;
            if (const char *text = inputs.kept(column, value, size)) {
                row.add_block<CsvInputTexts::text_bytes>(text, size);
            } else {
                inputs.keep(column, value, row.add_number(value));
                row.add(',');
            }
        };
        if (report.request.several) {
            row.add("book,");
            row.add(csv_field(report.request.book.name));
            row.add(',');
            for (const Book &book : report.request.several->books) {
                for (const double value :
                     {book.market.S_0, book.market.mu, book.market.sigma, book.market.d}) {
                    number(value);
                }
            }
        } else if (report.from_book) {
            row.add("book,,");
            number(market.S_0);
            row.add(",,");
        } else {
            const Leg &leg = result.book.legs.front();
            field(leg_type_name(leg.type));
            field(leg.quantity < 0 ? "written" : "bought");
            number(market.S_0);
            number(leg.K);
            number(leg.U);
        }
        if (!report.request.several) {
            for (const double value : {market.mu, market.sigma, market.d}) {
                number(value);
            }
        }
        for (const double value : {market.r, market.T}) {
            number(value);
        }
        if (scanned_correlation(report.request)) {
            number(result.point.value_or(0));
        }
        number(result.level);
        field(method_name(result.method));
        for (const std::optional<double> &value :
             {std::optional<double>(figures.quantile), std::optional<double>(figures.tce),
              error_bound(result), standard_error(result), figures.quantile_low,
              figures.quantile_high}) {
            if (value && std::isfinite(*value)) {
                row.add_number(*value);
            }
            row.add(',');
        }
        if (figures.note.find_first_of(",\"\r\n") == std::string::npos) {
            row.add(figures.note);
        } else {
            row.add(csv_field(figures.note));
        }
    }
    const std::optional<TceShares> &of_legs = result.shares;
    if (report.from_book) {
        if (!report.request.several) {
            rows += ',';
            rows += csv_field(report.request.book.name);
        }
        // Each leg's column: a group's legs hold their shares of its TCE.
        const std::size_t legs = book_legs(report.request).size();
        std::vector<std::optional<double>> shares(legs);
        std::vector<std::optional<double>> errors(legs);
        std::vector<std::optional<double>> bounds(legs);
        for (std::size_t i = 0; of_legs && i < of_legs->share.size(); ++i) {
            const std::size_t column = of_legs->numbers[i];
            shares[column] = of_legs->share[i];
            if (i < of_legs->standard_error.size()) {
                errors[column] = of_legs->standard_error[i];
            }
            if (i < of_legs->error_bound.size()) {
                bounds[column] = of_legs->error_bound[i];
            }
        }
        if (!simulated_shares(report.request, report.from_book)) {
            errors.clear();
        }
        if (!bounded_shares(report.request, report.from_book)) {
            bounds.clear();
        }
        for (const std::vector<std::optional<double>> &columns : {shares, errors, bounds}) {
            for (const std::optional<double> &value : columns) {
                rows += ',';
                if (value) {
                    append_shortest_text(rows, *value);
                }
            }
        }
    }
    if (report.by_group) {
        rows += ',';
        if (group != nullptr) {
            rows += group->name.empty() ? std::string() : csv_field(group->name);
        }
        rows += ',';
        if (share_of_book) {
            append_shortest_text(rows, *share_of_book);
        }
    }
    rows += '\n';
}

void write_csv(const Report &report, const std::vector<Result> &results,
               const std::vector<GroupResults> &groups, std::ostream &out)
{
    std::string rows = csv_header(report);
    CsvInputTexts inputs;
    for (const Result &result : results) {
        append_csv_row(report, result, rows, inputs);
    }
    for (const GroupResults &group : groups) {
        for (std::size_t j = 0; j < group.results.size(); ++j) {
            const std::optional<double> of_book =
                j < results.size() ? group_share(group.group, results[j].shares) : std::nullopt;
            append_csv_row(report, group.results[j], rows, inputs, &group.group, of_book);
        }
    }
    out << rows;
}

} // namespace risk::io
