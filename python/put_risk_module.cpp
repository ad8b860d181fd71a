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

#include <chrono>
#include <cstddef>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// Python's signal handlers (Ctrl-C's KeyboardInterrupt), run while the
// engine works without the GIL: from the thread that called, at most every
// 50 ms, the GIL taken back for the check alone. Python runs its handlers
// on its main thread only, and the engine's other threads do not wait for
// the GIL. Where a handler raises, its exception stays set on this thread
// while Interrupted unwinds the engine, and is raised once the GIL is back.
struct Interrupted {}; // no std::exception: the engine's guard of each method lets it pass

class SignalCheck {
  public:
    void operator()()
    {
        if (std::this_thread::get_id() != caller_) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now - checked_ < std::chrono::milliseconds(50)) {
            return;
        }
        checked_ = now;
        const py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
            throw Interrupted{};
        }
    }

  private:
    using Clock = std::chrono::steady_clock;
    std::thread::id caller_ = std::this_thread::get_id();
    Clock::time_point checked_ = Clock::now();
};

// Runs `work` (the command's reader, the engine) without the GIL, with the
// outcomes as Python's: a refusal of the input as ValueError with the
// command's line, the exception of a signal handler as itself, memory
// exhausted as MemoryError, any other failure as RuntimeError.
template <typename Work> void without_gil(const Work &work)
{
    try {
        const py::gil_scoped_release release;
        work();
    } catch (const Interrupted &) {
        throw py::error_already_set();
    } catch (const ArgumentError &error) {
        throw py::value_error(error.what());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &error) {
        throw std::runtime_error(error.what());
    }
}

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
        if (text.empty()) {
            throw py::value_error("book '': names no book; give a path, the book's JSON text or "
                                  "a dict in the book file's schema");
        }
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

// A list as the command's flag reads it, joined by commas; a string as it
// is, and a number alone as a list of one.
std::string joined(const py::object &items, const char *what)
{
    if (py::isinstance<py::str>(items)) {
        return py::cast<std::string>(items);
    }
    if (!py::isinstance<py::iterable>(items)) {
        return flag_value(what, items);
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
    SignalCheck check;
    Share share;
    share.told = [&check](std::int64_t, std::int64_t) { check(); };
    without_gil([&] { status = run_option_risk(args, out, err, in, share); });
    if (status != 0) {
        throw py::value_error(error_line(err.str()));
    }
    const py::object loads = py::module_::import("json").attr("loads");
    return loads(out.str())["results"];
}

// Each method's quantiles and TCEs, by the method's name in the order of the
// request, each pair of arrays of the shape of `values`.
py::dict scan(const py::object &book, const std::string &name,
              const py::array_t<double, py::array::c_style | py::array::forcecast> &values,
              const py::object &level, const py::object &method)
{
    const BookArgument given = book_argument(book);
    const std::vector<std::string> args =
        arguments(given, flag_value("level", level), joined(method, "method"), py::dict());
    const py::buffer_info buffer = values.request();
    const auto *data = static_cast<const double *>(buffer.ptr);
    risk::Request request;
    risk::Scan range;
    without_gil([&] {
        std::istringstream in(given.text);
        request = read_request(args, in);
        range.name = name;
        range.values.assign(data, data + buffer.size);
        range.points = static_cast<std::int64_t>(range.values.size());
        check_book_scan(request, range.name, range.values);
    });
    if (name == "level") {
        request.levels = range.values;
    } else if (request.levels.size() != 1) {
        throw py::value_error("level '" + flag_value("level", level)
                              + "': a scan takes one level; scan over levels with name 'level'");
    }
    if (!range.values.empty()) {
        range.from = range.values.front();
        range.to = range.values.back();
    }
    request.scan = range;

    // The results come point by point, for each point one per method.
    const std::size_t points = range.values.size();
    const std::size_t methods = request.methods.size();
    std::vector<py::array_t<double>> quantiles;
    std::vector<py::array_t<double>> tces;
    std::vector<double *> quantile;
    std::vector<double *> tce;
    for (std::size_t m = 0; m < methods; ++m) {
        quantiles.emplace_back(buffer.shape);
        tces.emplace_back(buffer.shape);
        quantile.push_back(quantiles.back().mutable_data());
        tce.push_back(tces.back().mutable_data());
    }
    SignalCheck check;
    request.progress = [&check](std::int64_t, std::int64_t) { check(); };
    without_gil([&] {
        std::size_t k = 0;
        risk::evaluate(request, [&](const risk::Result &result) {
            const std::size_t point = k / methods;
            const std::size_t m = k % methods;
            if (point >= points || result.method != request.methods[m]) {
                throw std::logic_error("scan: result " + std::to_string(k) + " ("
                                       + risk::method_name(result.method) + ") is not that of "
                                       + std::to_string(points) + " points by "
                                       + std::to_string(methods) + " methods");
            }
            quantile[m][point] = result.figures.quantile;
            tce[m][point] = result.figures.tce;
            ++k;
            check();
        });
        if (k != points * methods) {
            throw std::logic_error("scan: " + std::to_string(k) + " results for "
                                   + std::to_string(points) + " points by "
                                   + std::to_string(methods) + " methods");
        }
    });
    py::dict figures;
    for (std::size_t m = 0; m < methods; ++m) {
        figures[risk::method_name(request.methods[m])] = py::make_tuple(quantiles[m], tces[m]);
    }
    return figures;
}

} // namespace

PYBIND11_MODULE(_engine, module)
{
    module.doc() = "The engine under the put_risk package: see help(put_risk).";
    module.def("evaluate", &evaluate, py::arg("book"), py::arg("levels"), py::arg("methods"),
               "The command's JSON results for the book, levels, methods and settings.");
    module.def("scan", &scan, py::arg("book"), py::arg("name"), py::arg("values"), py::arg("level"),
               py::arg("method"),
               "Each method's quantiles and TCEs of the book with its input set to each value.");
}
