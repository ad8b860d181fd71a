// The JSON reporter: one document, the inputs as given and every result.
#include "backtest_files.hpp"
#include "report.hpp"
#include "report_parts.hpp"

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace risk::io {

namespace {

using Entry = Result;

nlohmann::json json_number(const std::optional<double> &value)
{
    return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Each leg's share of the TCE, keyed by the leg's number in the file and by
// its id and group where it has them, with its standard error or error
// bound where the method gives one.
nlohmann::json shares_json(const TceShares &of)
{
    const std::vector<double> &shares = of.share;
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < shares.size() && i < of.numbers.size(); ++i) {
        nlohmann::json share = {{"leg", of.numbers[i]}};
        if (!of.ids[i].empty()) {
            share["id"] = of.ids[i];
        }
        if (!of.groups[i].empty()) {
            share["group"] = of.groups[i];
        }
        share["share"] = json_number(shares[i]);
        if (i < of.standard_error.size()) {
            share["standard_error"] = json_number(of.standard_error[i]);
        }
        if (i < of.error_bound.size()) {
            share["error_bound"] = json_number(of.error_bound[i]);
        }
        list.push_back(std::move(share));
    }
    return list;
}

} // namespace

// The inputs as given, a scanned one as its range {from, to, points}; each
// result with the scanned input's value at its point.
void write_json(const Report &report, const std::vector<Result> &results,
                const std::vector<GroupResults> &groups, std::ostream &out)
{
    const Request &request = report.request;
    const Position position = position_of(report.request.book);
    nlohmann::json methods = nlohmann::json::array();
    for (const Method method : request.methods) {
        methods.push_back(method_name(method));
    }
    nlohmann::json inputs = {
        {"dividend", report.request.book.market.d},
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
    if (report.from_book) {
        for (const char *name : {"type", "side", "spot", "strike", "expiry", "drift", "vol", "rate",
                                 "horizon", "dividend"}) {
            inputs.erase(name);
        }
        inputs["book"] = report.book;
    }
    if (request.scan) {
        const nlohmann::json range = {{"from", request.scan->from},
                                      {"to", request.scan->to},
                                      {"points", request.scan->points}};
        inputs[request.scan->name] = range;
        inputs["scan"] = request.scan->name;
    }
    // A result of the book, or of a group's legs (numbered in the file).
    const auto result_json = [&](const Entry &entry) {
        const std::optional<TceShares> &shares = entry.shares;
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
        if (shares && report.from_book) {
            result["shares"] = shares_json(*shares);
        }
        if (entry.point) {
            result[request.scan->name] = *entry.point;
        }
        if (entry.backtest) {
            result["backtest"] = backtest_json(*entry.backtest);
        }
        return result;
    };
    nlohmann::json listed = nlohmann::json::array();
    for (std::size_t j = 0; j < results.size(); ++j) {
        listed.push_back(result_json(results[j]));
    }
    nlohmann::json document = {{"program", report.program},
                               {"version", report.version},
                               {"inputs", inputs},
                               {"results", listed}};
    if (report.by_group) {
        // Each group's results, in the book's order, each with the group's
        // share of the book's TCE in the book's result at the same place.
        document["inputs"]["by"] = "group";
        nlohmann::json list = nlohmann::json::array();
        for (const GroupResults &group : groups) {
            nlohmann::json group_results = nlohmann::json::array();
            for (std::size_t j = 0; j < group.results.size(); ++j) {
                nlohmann::json result = result_json(group.results[j]);
                result["share_of_book"] =
                    j < results.size() ? json_number(group_share(group.group, results[j].shares))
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

} // namespace risk::io
