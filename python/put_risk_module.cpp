// put_risk._engine, under the put_risk package: the command line's request
// and its JSON results, and a scan over a NumPy array of values, on the
// same engine.
//
// A request is read by the command's own reader (its flags, the book
// file's checks and messages), so that a bad input raises ValueError with
// the line the command prints, and the results are the command's JSON
// results as Python objects: the same keys and the same doubles.
#include "evaluate.hpp"
#include "risk_cli.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The book as the command reads it: a dict (or list) as its JSON on the
// standard input ("-"), a string that opens with "{" as that JSON, any other
// string as the name of a file.
struct BookArgument {
    std::string name;
    std::string text;
};

BookArgument book_argument(const py::object &book)
{
    if (py::isinstance<py::dict>(book)) {
        const py::object dumps = py::module_::import("json").attr("dumps");
        return {"-", py::cast<std::string>(dumps(book, py::arg("allow_nan") = false))};
    }
    if (py::isinstance<py::str>(book)) {
        const std::string text = py::cast<std::string>(book);
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && text[first] == '{') {
            return {"-", text};
        }
        return {text, ""};
    }
    throw py::type_error("book must be a dict in the book file's schema, its JSON text, or a path");
}

// A setting's value as the command's flag reads it: a whole number (an int
// or NumPy's) in decimal, any other real number as the shortest text that
// reads back as its double, a string as it is.
std::string flag_value(const std::string &name, const py::handle &value)
{
    if (py::isinstance<py::str>(value)) {
        return py::cast<std::string>(value);
    }
    if (py::isinstance<py::bool_>(value)) {
        throw py::type_error(name + " must be a number, not a bool");
    }
    if (py::hasattr(value, "__index__")) {
        return py::cast<std::string>(py::str(py::module_::import("operator").attr("index")(value)));
    }
    try {
        return py::cast<std::string>(
            py::repr(py::float_(py::reinterpret_borrow<py::object>(value))));
    } catch (const py::error_already_set &) {
        throw py::type_error(name + " must be a number");
    }
}

std::string joined(const py::object &items, const char *what)
{
    if (py::isinstance<py::str>(items)) {
        return py::cast<std::string>(items);
    }
    std::string text;
    for (const py::handle item : items) {
        if (!text.empty()) {
            text += ",";
        }
        text +=
            py::isinstance<py::str>(item) ? py::cast<std::string>(item) : flag_value(what, item);
    }
    return text;
}

// The command's arguments for a book, its levels, its methods and the
// methods' settings.
std::vector<std::string> arguments(const BookArgument &book, const std::string &levels,
                                   const std::string &methods, const py::dict &settings)
{
    std::vector<std::string> args{"--book", book.name, "--level", levels, "--method", methods};
    for (const auto &[key, value] : settings) {
        const std::string name = py::cast<std::string>(key);
        if (name != "paths" && name != "seed" && name != "panels" && name != "far"
            && name != "threads") {
            throw py::type_error("unexpected setting '" + name
                                 + "': the settings are paths, seed, panels, far and threads");
        }
        args.push_back("--" + name);
        args.push_back(flag_value(name, value));
    }
    return args;
}

py::list evaluate(const py::object &book, const py::object &levels, const py::object &methods,
                  const py::kwargs &settings)
{
    const BookArgument given = book_argument(book);
    std::vector<std::string> args =
        arguments(given, joined(levels, "levels"), joined(methods, "methods"), settings);
    args.push_back("--format");
    args.push_back("json");
    std::istringstream in(given.text);
    std::ostringstream out;
    std::ostringstream err;
    int status = 0;
    {
        py::gil_scoped_release release;
        status = run_option_risk(args, out, err, in);
    }
    if (status != 0) {
        throw py::value_error(error_line(err.str()));
    }
    const py::object loads = py::module_::import("json").attr("loads");
    return loads(out.str())["results"];
}

py::tuple scan(const py::object &book, const std::string &name,
               const py::array_t<double, py::array::c_style | py::array::forcecast> &values,
               const py::object &level, const std::string &method)
{
    const BookArgument given = book_argument(book);
    std::istringstream in(given.text);
    risk::Request request;
    try {
        request =
            read_request(arguments(given, flag_value("level", level), method, py::dict()), in);
    } catch (const ArgumentError &error) {
        throw py::value_error(error.what());
    }
    const py::buffer_info buffer = values.request();
    const auto *data = static_cast<const double *>(buffer.ptr);
    risk::Scan range;
    range.name = name;
    range.values.assign(data, data + buffer.size);
    range.points = static_cast<std::int64_t>(range.values.size());
    try {
        check_book_scan(request, range.name, range.values);
    } catch (const ArgumentError &error) {
        throw py::value_error(error.what());
    }
    if (!range.values.empty()) {
        range.from = range.values.front();
        range.to = range.values.back();
    }
    if (name == "level") {
        request.levels = range.values;
    }
    request.scan = range;
    py::array_t<double> quantiles(buffer.shape);
    py::array_t<double> tces(buffer.shape);
    double *quantile = quantiles.mutable_data();
    double *tce = tces.mutable_data();
    {
        // One level and one method: the k-th result is the k-th value's.
        py::gil_scoped_release release;
        std::size_t k = 0;
        risk::evaluate(request, [&](const risk::Result &result) {
            quantile[k] = result.figures.quantile;
            tce[k] = result.figures.tce;
            ++k;
        });
    }
    return py::make_tuple(quantiles, tces);
}

} // namespace

PYBIND11_MODULE(_engine, module)
{
    module.doc() = "The engine under the put_risk package: see help(put_risk).";
    module.def("evaluate", &evaluate, py::arg("book"), py::arg("levels"), py::arg("methods"),
               "The command's JSON results for the book, levels, methods and settings.");
    module.def("scan", &scan, py::arg("book"), py::arg("name"), py::arg("values"), py::arg("level"),
               py::arg("method"),
               "The quantiles and TCEs of the book with its input set to each value.");
}
