/*
 * Turns backtest results into text: CSV tables, a JSON object of the test statistics and an SVG
 * chart. Both CSV writers build the whole table in one string through append_rows and send it to
 * the stream at the end, so a series of mismatched length throws before a byte is written.
 * labelled_backtests picks the results that carry a backtest and pairs them with their dates; its
 * entries are what write_backtests_csv and backtest_title take. The chart first fits a value range
 * to the series, then draws back to front: grid, dates, lines, exception dots, legend.
 */
#include "backtest_files.hpp"

#include "decimal_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

namespace risk {

namespace {

// Takes pnl as the reference length and throws unless dates, quantile and es match it. The callers
// index these series with one counter, so they call this before their loops.
void check_lengths(const std::vector<std::string> &dates, const BacktestResult &result)
{
    if (dates.size() != result.pnl.size() || result.quantile.size() != result.pnl.size()
        || result.es.size() != result.pnl.size()) {
        throw std::invalid_argument("backtest series: " + std::to_string(dates.size())
                                    + " dates for " + std::to_string(result.pnl.size())
                                    + " days; each day needs its date");
    }
}

// One decimal is a tenth of a pixel, enough for coordinates: 479.96 becomes 480.0. snprintf keeps
// the write within the 32 bytes, terminator included.
std::string number(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", x);
    return text;
}

// Works character by character into a new string, so the ampersand of an entity it has just
// written is not escaped a second time.
std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The rows of the series, each after `prefix`.
void append_rows(std::string &text, const std::string &prefix,
                 const std::vector<std::string> &dates, const BacktestResult &result)
{
    check_lengths(dates, result);
    for (std::size_t t = 0; t < dates.size(); ++t) {
        text += prefix;
        text += dates[t];
        text += ',';
        append_shortest_text(text, result.pnl[t]);
        text += ',';
        append_shortest_text(text, result.quantile[t]);
        text += ',';
        append_shortest_text(text, result.es[t]);
        // The flag closes the row, so the newline comes with it.
        text += result.exceptions[t] ? ",1\n" : ",0\n";
    }
}

} // namespace

void write_backtest_csv(std::ostream &out, const std::vector<std::string> &dates,
                        const BacktestResult &result)
{
    std::string text = "date,pnl,quantile,es,exception\n";
    append_rows(text, "", dates, result);
    out << text;
}

void write_backtests_csv(std::ostream &out, const std::vector<LabelledBacktest> &backtests)
{
    std::string text = "level,method,date,pnl,quantile,es,exception\n";
    for (const LabelledBacktest &backtest : backtests) {
        // The prefix fills the two columns this header has before the date: level 0.99 and a
        // method named M give "0.99,M,". The result pointer is dereferenced, so it must not be
        // null.
        append_rows(text, shortest_text(backtest.level) + "," + backtest.method + ",",
                    backtest.dates, *backtest.result);
    }
    out << text;
}

std::vector<LabelledBacktest> labelled_backtests(const Request &request,
                                                 const std::vector<Result> &results)
{
    std::vector<LabelledBacktest> backtests;
    for (const Result &result : results) {
        if (!result.backtest) {
            continue;
        }
        // Equality is allowed: with 500 dates and first_day 499 the range below starts at the end
        // and is empty. One further and the iterator would lie beyond the end. The test for a
        // history comes first because the size is read through it.
        if (!request.history || result.backtest->first_day + 1 > request.history->dates.size()) {
            throw std::invalid_argument("backtest: its first day is past the history's dates");
        }
        const std::vector<std::string> &dates = request.history->dates;
        // The dates are copied, the backtest is not. With 501 dates and first_day 250 the copy
        // holds dates[251] to dates[500], 250 forecast days.
        backtests.push_back(
            {result.level, method_name(result.method),
             std::vector<std::string>(
                 dates.begin() + static_cast<std::ptrdiff_t>(result.backtest->first_day + 1),
                 dates.end()),
             &*result.backtest});
    }
    return backtests;
}

// A request without a history gives window 0 rather than an error.
std::string backtest_title(const Request &request, const LabelledBacktest &backtest)
{
    return backtest.method + ", level " + shortest_text(backtest.level) + ", window "
           + std::to_string(request.history ? request.history->window : 0);
}

nlohmann::json backtest_json(const BacktestResult &r)
{
    // Gives the three likelihood ratio tests the same two-key shape.
    auto ratio = [](const LikelihoodRatio &lr) {
        return nlohmann::json{{"statistic", lr.statistic}, {"p_value", lr.p_value}};
    };
    return {{"days", r.days},
            {"exceptions", r.exception_count},
            {"kupiec", ratio(r.kupiec)},
            {"binomial_p_value", r.binomial_p_value},
            {"christoffersen",
             {{"independence", ratio(r.christoffersen.independence)},
              {"conditional_coverage", ratio(r.christoffersen.conditional_coverage)}}},
            {"traffic_light",
             {{"exceptions", r.traffic_light.exceptions},
              {"zone", r.traffic_light.zone},
              {"plus_factor", r.traffic_light.plus_factor}}},
            {"es_test", {{"z2", r.z2}, {"p_value", r.z2_p_value}}}};
}

std::string backtest_svg(const std::vector<std::string> &dates, const BacktestResult &result,
                         const std::string &title)
{
    check_lengths(dates, result);
    const double width = 900;
    const double height = 420;
    const double left = 80;
    const double right = 20;
    const double top = 40;
    const double bottom = 50;
    const std::size_t T = dates.size();
    // Starting both at 0 keeps zero inside the range, so the zero line below falls within the plot
    // even when all values have one sign.
    double lo = 0;
    double hi = 0;
    for (std::size_t t = 0; t < T; ++t) {
        lo = std::min({lo, result.pnl[t], result.quantile[t], -result.es[t]});
        hi = std::max({hi, result.pnl[t], result.quantile[t], -result.es[t]});
    }
    // Happens when there are no days or all values are 0. The range then becomes 0 to 1, which
    // keeps y_of from dividing by zero.
    if (!(hi > lo)) {
        hi = lo + 1;
    }
    // Taken before either end moves, so both margins are the same 5%: -100 to 50 becomes -107.5 to
    // 57.5.
    const double span = hi - lo;
    lo -= 0.05 * span;
    hi += 0.05 * span;
    // The first day lands at x = 80 and the last at 880. A single day goes to the middle, 480,
    // since T - 1 would be a zero divisor.
    auto x_of = [&](std::size_t t) {
        return left
               + (T > 1 ? static_cast<double>(t) / static_cast<double>(T - 1) : 0.5)
                     * (width - left - right);
    };
    // SVG's y grows downwards, so hi maps to the top at 40 and lo to 370.
    auto y_of = [&](double v) { return top + (hi - v) / (hi - lo) * (height - top - bottom); };
    // The value is passed as a function of the day so that ES can be drawn negated without a copy
    // of the series. A dash of 0 means a solid line.
    auto polyline = [&](const std::string &colour, double dash, auto value) {
        std::string s = "<polyline fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.2\"";
        if (dash > 0) {
            s += " stroke-dasharray=\"" + number(dash) + "\"";
        }
        s += " points=\"";
        for (std::size_t t = 0; t < T; ++t) {
            s += number(x_of(t)) + "," + number(y_of(value(t))) + " ";
        }
        return s + "\"/>\n";
    };
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"420\" "
                      "viewBox=\"0 0 900 420\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"900\" height=\"420\" fill=\"white\"/>\n";
    svg += "<text x=\"450\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">" + escaped(title)
           + "</text>\n";
    // The P&L's scale: five levels, and the zero line.
    for (int i = 0; i <= 4; ++i) {
        // For a range of -107.5 to 57.5 the levels are -107.5, -66.25, -25, 16.25 and 57.5. The
        // line sits at the exact level; its label is rounded to a whole number.
        const double v = lo + (hi - lo) * i / 4;
        svg += "<line x1=\"" + number(left) + "\" x2=\"" + number(width - right) + "\" y1=\""
               + number(y_of(v)) + "\" y2=\"" + number(y_of(v)) + "\" stroke=\"#ddd\"/>\n<text x=\""
               + number(left - 6) + "\" y=\"" + number(y_of(v) + 4) + "\" text-anchor=\"end\">"
               + shortest_text(std::round(v)) + "</text>\n";
    }
    svg += "<line x1=\"" + number(left) + "\" x2=\"" + number(width - right) + "\" y1=\""
           + number(y_of(0)) + "\" y2=\"" + number(y_of(0)) + "\" stroke=\"#888\"/>\n";
    // Dates: the first, the last and three between.
    for (int i = 0; i <= 4 && T > 0; ++i) {
        // Integer division spreads the five labels: 10 days give indices 0, 2, 4, 6 and 9. Under
        // five days some dates repeat. The loop's T > 0 test keeps T - 1 from wrapping round.
        const std::size_t t = (T - 1) * static_cast<std::size_t>(i) / 4;
        svg += "<text x=\"" + number(x_of(t)) + "\" y=\"" + number(height - bottom + 20)
               + "\" text-anchor=\"" + (i == 0 ? "start" : (i == 4 ? "end" : "middle")) + "\">"
               + escaped(dates[t]) + "</text>\n";
    }
    svg += polyline("#4477aa", 0, [&](std::size_t t) { return result.pnl[t]; });
    svg += polyline("#ee7733", 0, [&](std::size_t t) { return result.quantile[t]; });
    svg += polyline("#aa3377", 4, [&](std::size_t t) { return -result.es[t]; });
    // Drawn after the lines so that the dots lie on top of them.
    for (std::size_t t = 0; t < T; ++t) {
        if (result.exceptions[t]) {
            svg += "<circle cx=\"" + number(x_of(t)) + "\" cy=\"" + number(y_of(result.pnl[t]))
                   + "\" r=\"3\" fill=\"#cc3311\"/>\n";
        }
    }
    // The legend.
    const double ly = height - 12;
    // The literal is split before ES because a hex escape takes in all the hex digits that follow
    // it, and E is one. The V of VaR is not, so that one needs no split.
    svg += "<text x=\"" + number(left) + "\" y=\"" + number(ly)
           + "\" fill=\"#4477aa\">P&amp;L</text>\n<text x=\"" + number(left + 60) + "\" y=\""
           + number(ly) + "\" fill=\"#ee7733\">\xe2\x88\x92VaR</text>\n<text x=\""
           + number(left + 120) + "\" y=\"" + number(ly) + "\" fill=\"#aa3377\">\xe2\x88\x92"
           + "ES</text>\n<text x=\"" + number(left + 170) + "\" y=\"" + number(ly)
           + "\" fill=\"#cc3311\">\xe2\x97\x8f exception (" + std::to_string(result.exception_count)
           + " of " + std::to_string(T) + ")</text>\n";
    svg += "</svg>\n";
    return svg;
}

} // namespace risk
