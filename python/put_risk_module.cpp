// put_risk._engine, under the put_risk package: a book read into the
// engine's request by io's book reader, the levels, methods and settings
// read as the option_risk command reads its flags, and the engine's results
// as Python objects; a scan over a NumPy array of values on the same engine.
//
// Every refusal of an input raises ValueError with the line the command
// prints after its name ("--level '2': must be ..."), and every figure is
// the double that the command's JSON writes (None where it writes null).
#include "backtest_files.hpp"
#include "book_file.hpp"
#include "evaluate.hpp"
#include "fit_file.hpp"
#include "history_request.hpp"
#include "input_error.hpp"
#include "report_parts.hpp"
#include "request_check.hpp"
#include "request_text.hpp"

#include <nlohmann/json.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// A refusal as the command words it: "--flag 'value': allowed".
std::string flag_message(const std::string &flag, const std::string &value,
                         const std::string &allowed)
{
    return risk::printable("--" + flag + " '" + risk::excerpt(value) + "': " + allowed);
}

[[noreturn]] void refuse(const std::string &flag, const std::string &value,
                         const std::string &allowed)
{
    throw py::value_error(flag_message(flag, value, allowed));
}

[[noreturn]] void refuse(const risk::InputError &error)
{
    refuse(error.field, error.value, error.allowed);
}

// Runs `work` (a file's reading, the engine) without the GIL, with the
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
    } catch (const BookFileError &error) {
        throw py::value_error(error.what());
    } catch (const risk::InputError &error) {
        refuse(error);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &error) {
        throw std::runtime_error(error.what());
    }
}

// A book read into the request that the engine evaluates: its book on one
// underlying or on several, its legs' written order and the legs' shares;
// and the document as read.
struct PreparedBook {
    risk::Request request;
    nlohmann::json document;
};

// The book's JSON value from Python's objects, as json.loads would give it
// back: nothing where the value is not JSON as the command reads it (a key
// that is no string, a float that is not finite, an integer beyond 64 bits,
// nesting beyond the reader's depth, another type), for the caller to take
// the way of the text, where the command's reader says what is wrong.
bool json_of(const py::handle &value, nlohmann::json &out, std::size_t depth)
{
    PyObject *object = value.ptr();
    if (object == Py_None) {
        out = nullptr;
    } else if (PyBool_Check(object)) {
        out = object == Py_True;
    } else if (PyLong_Check(object)) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0) {
            out = static_cast<std::int64_t>(whole);
        } else if (overflow > 0) {
            const unsigned long long positive = PyLong_AsUnsignedLongLong(object);
            if (PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                return false;
            }
            out = static_cast<std::uint64_t>(positive);
        } else {
            return false;
        }
    } else if (PyFloat_Check(object)) {
        const double number = PyFloat_AS_DOUBLE(object);
        if (!std::isfinite(number)) {
            return false;
        }
        out = number;
    } else if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(object, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        out = std::string(text, static_cast<std::size_t>(size));
    } else if (PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object)) {
        if (depth >= max_book_depth) {
            return false;
        }
        if (PyDict_Check(object)) {
            out = nlohmann::json::object();
            PyObject *key = nullptr;
            PyObject *item = nullptr;
            Py_ssize_t at = 0;
            while (PyDict_Next(object, &at, &key, &item) != 0) {
                Py_ssize_t size = 0;
                const char *name =
                    PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
                if (name == nullptr) {
                    PyErr_Clear();
                    return false;
                }
                if (!json_of(item, out[std::string(name, static_cast<std::size_t>(size))],
                             depth + 1)) {
                    return false;
                }
            }
        } else {
            out = nlohmann::json::array();
            for (const py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
                out.emplace_back();
                if (!json_of(item, out.back(), depth + 1)) {
                    return false;
                }
            }
        }
    } else {
        return false;
    }
    return true;
}

// What book_request makes of a document read from the text "-", in the
// command's words for the book on its standard input.
void read_document(PreparedBook &book)
{
    const std::string name = "-";
    const std::size_t count = underlying_count(book.document);
    if (count > risk::most_underlyings) {
        throw BookFileError("--book '" + name + "': has " + std::to_string(count)
                            + " underlyings; a book may have at most "
                            + std::to_string(risk::most_underlyings)
                            + " (delta_normal; fewer for the other methods)");
    }
    try {
        book_request(book.document, book.request);
    } catch (const risk::InputError &error) {
        throw BookFileError(name + ": " + error.what());
    }
}

// A book as the command reads it: a dict (or list) as its JSON on the
// standard input ("-"), a string that opens with "{" or "[" as that JSON,
// any other string as the name of a file.
PreparedBook prepared_book(const py::handle &book)
{
    PreparedBook prepared;
    std::string name = "-";
    std::string text;
    if (PyDict_Check(book.ptr()) || PyList_Check(book.ptr())) {
        if (json_of(book, prepared.document, 0)) {
            without_gil([&] { read_document(prepared); });
            return prepared;
        }
        // The text, so that the command's reader finds what it cannot take.
        const py::object dumps = py::module_::import("json").attr("dumps");
        text = py::cast<std::string>(dumps(book, py::arg("allow_nan") = false));
    } else if (PyUnicode_Check(book.ptr())) {
        text = py::cast<std::string>(book);
        if (text.empty()) {
            throw py::value_error("book '': names no book; give a path, the book's JSON text or "
                                  "a dict in the book file's schema");
        }
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) {
            name = std::move(text);
            text.clear();
        }
    } else {
        throw py::type_error(
            "book must be a put_risk.Book, a dict in the book file's schema, its JSON text, or "
            "a path");
    }
    without_gil([&] {
        std::istringstream in(text);
        prepared.document = read_book_request(name, in, prepared.request);
    });
    return prepared;
}

// The Python value of a JSON value, as json.loads gives it.
py::object python_of(const nlohmann::json &value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return py::none();
    case nlohmann::json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return py::int_(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return py::int_(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return py::float_(value.get<double>());
    case nlohmann::json::value_t::string:
        return py::str(value.get_ref<const std::string &>());
    case nlohmann::json::value_t::array: {
        py::list list;
        for (const nlohmann::json &item : value) {
            list.append(python_of(item));
        }
        return py::object(std::move(list));
    }
    case nlohmann::json::value_t::object: {
        py::dict dict;
        for (const auto &item : value.items()) {
            dict[py::str(item.key())] = python_of(item.value());
        }
        return py::object(std::move(dict));
    }
    default:
        return py::none();
    }
}

// A value of the command's flags as its text: a string as it is, a whole
// number (an int or NumPy's) in decimal, any other real number as the
// shortest text that reads back as its double. For the messages alone.
std::string flag_text(const py::handle &value)
{
    if (PyUnicode_Check(value.ptr())) {
        return py::cast<std::string>(value);
    }
    if (py::hasattr(value, "__index__")) {
        return py::cast<std::string>(py::str(py::module_::import("operator").attr("index")(value)));
    }
    return py::cast<std::string>(py::repr(py::float_(py::reinterpret_borrow<py::object>(value))));
}

// A number given for a flag, the double its text reads as: NaN where it
// reads as none finite (an int beyond every double); TypeError where it is
// no number.
double number_of(const char *name, const py::handle &value)
{
    if (PyBool_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a number, not a bool");
    }
    if (PyFloat_Check(value.ptr())) {
        return PyFloat_AS_DOUBLE(value.ptr());
    }
    if (PyLong_Check(value.ptr()) || py::hasattr(value, "__index__")) {
        const py::object whole = py::module_::import("operator").attr("index")(value);
        const double number = PyLong_AsDouble(whole.ptr());
        if (number == -1.0 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            return std::numeric_limits<double>::quiet_NaN();
        }
        return number;
    }
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a number");
    }
    return number;
}

// A level as given: a number, or one item of the command's text.
struct LevelItem {
    double value;
    py::object number; // where given as a number
    std::string text;  // where given as text
    std::string shown() const { return number ? flag_text(number) : text; }
};

// The levels, each a number, a list of numbers, or the command's text
// ("0.99,0.975"): read without a check, which comes after the book's.
std::vector<LevelItem> level_items(const py::handle &levels)
{
    std::vector<LevelItem> items;
    const auto text_item = [&](const std::string &text) {
        for (const std::string &part : risk::io::list_items(text)) {
            items.push_back({std::numeric_limits<double>::quiet_NaN(), py::object(), part});
        }
    };
    if (PyUnicode_Check(levels.ptr())) {
        text_item(py::cast<std::string>(levels));
    } else if (!py::isinstance<py::iterable>(levels)) {
        items.push_back(
            {number_of("levels", levels), py::reinterpret_borrow<py::object>(levels), ""});
    } else {
        for (const py::handle item : levels) {
            if (PyUnicode_Check(item.ptr())) {
                text_item(py::cast<std::string>(item));
            } else {
                items.push_back(
                    {number_of("levels", item), py::reinterpret_borrow<py::object>(item), ""});
            }
        }
        if (items.empty()) {
            items.push_back({std::numeric_limits<double>::quiet_NaN(), py::object(), ""});
        }
    }
    return items;
}

// The levels checked as the command checks --level: each a finite number
// that check_level takes, none twice.
void read_levels(const std::vector<LevelItem> &items, risk::Request &request)
{
    request.levels.clear();
    try {
        for (const LevelItem &item : items) {
            double level = item.value;
            if (!item.number) {
                level = risk::io::read_level(item.text);
            } else {
                // A number's text is made for the message alone, where the
                // level is refused: check_level takes any text but the empty
                // one as given.
                try {
                    risk::check_level(risk::io::setting_of("level", level, " "), "level", " ");
                } catch (const risk::InputError &) {
                    risk::check_level(risk::io::setting_of("level", level, item.shown()), "level",
                                      item.shown());
                }
            }
            std::string whole;
            if (std::find(request.levels.begin(), request.levels.end(), level)
                != request.levels.end()) {
                for (const LevelItem &each : items) {
                    whole += (whole.empty() ? "" : ",") + each.shown();
                }
            }
            risk::io::check_new_level(request.levels, level, item.shown(), whole);
            request.levels.push_back(level);
        }
    } catch (const risk::InputError &error) {
        refuse(error);
    }
}

// The methods as the command's --method text: a list's names joined by
// commas, a string as it is.
std::string methods_text(const py::handle &methods)
{
    if (PyUnicode_Check(methods.ptr())) {
        return py::cast<std::string>(methods);
    }
    if (PyTuple_Check(methods.ptr()) && PyTuple_GET_SIZE(methods.ptr()) == 1
        && PyUnicode_Check(PyTuple_GET_ITEM(methods.ptr(), 0))) {
        return py::cast<std::string>(PyTuple_GET_ITEM(methods.ptr(), 0));
    }
    if (!py::isinstance<py::iterable>(methods)) {
        number_of("methods", methods);
        return flag_text(methods);
    }
    std::string text;
    bool first = true;
    for (const py::handle item : methods) {
        if (!PyUnicode_Check(item.ptr())) {
            number_of("methods", item);
        }
        text += (first ? "" : ",") + flag_text(item);
        first = false;
    }
    return text;
}

void read_methods(const std::string &text, risk::Request &request)
{
    try {
        request.methods = risk::io::read_methods(text);
        risk::check_methods(request, text);
    } catch (const risk::InputError &error) {
        refuse(error);
    }
}

// The methods' settings as given, by the command's flags' names.
struct Settings {
    py::object panels, paths, seed, threads, far;
    // The market's history and the settings of the methods on it.
    py::object history, window, filter, lambda, refit, backtest;
};

Settings settings_of(const py::dict &given)
{
    Settings settings;
    for (const auto &[key, value] : given) {
        const std::string name = py::cast<std::string>(key);
        py::object *slot = name == "panels"     ? &settings.panels
                           : name == "paths"    ? &settings.paths
                           : name == "seed"     ? &settings.seed
                           : name == "threads"  ? &settings.threads
                           : name == "far"      ? &settings.far
                           : name == "history"  ? &settings.history
                           : name == "window"   ? &settings.window
                           : name == "filter"   ? &settings.filter
                           : name == "lambda_"  ? &settings.lambda
                           : name == "refit"    ? &settings.refit
                           : name == "backtest" ? &settings.backtest
                                                : nullptr;
        if (slot == nullptr) {
            throw py::type_error("unexpected setting '" + name
                                 + "': the settings are paths, seed, panels, far, threads, "
                                   "history, window, filter, lambda_, refit and backtest");
        }
        if (name == "history" || name == "filter" || name == "backtest") {
            *slot = py::reinterpret_borrow<py::object>(value);
            continue;
        }
        if (!PyUnicode_Check(value.ptr())) {
            number_of(name.c_str(), value);
        }
        *slot = py::reinterpret_borrow<py::object>(value);
    }
    return settings;
}

// A whole number in the setting's range, as the command reads its counts:
// an int exactly by its digits, a float by its value, a text as the
// command's flag.
std::uint64_t whole_setting(const risk::io::WholeSetting &setting, const py::object &value)
{
    try {
        if (PyLong_Check(value.ptr())
            || (!PyFloat_Check(value.ptr()) && !PyUnicode_Check(value.ptr())
                && py::hasattr(value, "__index__"))) {
            return risk::io::read_whole(
                setting, flag_text(py::module_::import("operator").attr("index")(value)));
        }
        if (PyUnicode_Check(value.ptr())) {
            return risk::io::read_whole(setting, py::cast<std::string>(value));
        }
        return risk::io::whole_of(setting, number_of(setting.field.c_str(), value),
                                  flag_text(value));
    } catch (const risk::InputError &error) {
        refuse(error);
    }
}

// The settings checked and set as the command reads its flags, in its order.
void read_settings(const Settings &settings, risk::Request &request)
{
    if (settings.panels) {
        request.panels =
            static_cast<std::int32_t>(whole_setting(risk::io::panels_setting(), settings.panels));
    }
    if (settings.paths) {
        request.paths =
            static_cast<std::int64_t>(whole_setting(risk::io::paths_setting(), settings.paths));
    }
    if (settings.seed) {
        request.seed = whole_setting(risk::io::seed_setting(), settings.seed);
    }
    if (settings.threads) {
        request.threads =
            static_cast<unsigned>(whole_setting(risk::io::threads_setting(), settings.threads));
    }
    std::string far_text;
    try {
        if (settings.far) {
            far_text = flag_text(settings.far);
            request.far =
                PyUnicode_Check(settings.far.ptr())
                    ? risk::io::read_setting("far", far_text)
                    : risk::io::setting_of("far", number_of("far", settings.far), far_text);
        }
        risk::check_far(request, far_text);
    } catch (const risk::InputError &error) {
        refuse(error);
    }
}

// A history given as a path or as the file's CSV text (a text of more than
// one line): the reader of its columns, and its name in the faults.
risk::io::HistoryTexts history_texts(const py::object &history)
{
    if (!PyUnicode_Check(history.ptr())) {
        throw py::type_error("history must be a path, the history file's CSV text or a "
                             "pandas.DataFrame");
    }
    risk::io::HistoryTexts texts;
    std::string given = py::cast<std::string>(history);
    if (given.find('\n') == std::string::npos) {
        texts.source = given;
        texts.read = [given](const std::vector<std::string> &names) {
            return risk::read_history_file(given, names);
        };
    } else {
        texts.source = "history";
        texts.read = [given](const std::vector<std::string> &names) {
            std::istringstream in(given);
            return risk::read_history(in, names, "history");
        };
    }
    return texts;
}

// The history and its settings read as the command reads --history,
// --window, --filter, --lambda and --backtest; the file read without the
// GIL.
void read_history_settings(const Settings &settings, const std::string &methods,
                           risk::Request &request)
{
    risk::io::HistoryTexts texts;
    if (settings.history && !settings.history.is_none()) {
        texts = history_texts(settings.history);
    }
    if (settings.window && !settings.window.is_none()) {
        texts.window = flag_text(settings.window);
    }
    if (settings.filter && !settings.filter.is_none()) {
        texts.filter = flag_text(settings.filter);
    }
    if (settings.lambda && !settings.lambda.is_none()) {
        texts.lambda = flag_text(settings.lambda);
    }
    if (settings.refit && !settings.refit.is_none()) {
        texts.refit = flag_text(settings.refit);
    }
    texts.backtest = settings.backtest && py::bool_(settings.backtest);
    without_gil([&] { risk::io::read_history(texts, request, methods); });
}

// The book given (a PreparedBook, or what prepared_book reads), and the
// request's levels, methods and settings read onto a copy of its request,
// every fault in the order in which the command finds it.
risk::Request read_request(const py::handle &book, const std::vector<LevelItem> &levels,
                           const std::string &methods, const Settings &settings)
{
    risk::Request request;
    if (py::isinstance<PreparedBook>(book)) {
        request = py::cast<const PreparedBook &>(book).request;
    } else {
        request = prepared_book(book).request;
    }
    read_levels(levels, request);
    read_methods(methods, request);
    read_settings(settings, request);
    read_history_settings(settings, methods, request);
    return request;
}

py::object figure(double value)
{
    return std::isfinite(value) ? py::object(py::float_(value)) : py::object(py::none());
}

py::object figure(const std::optional<double> &value)
{
    return value ? figure(*value) : py::object(py::none());
}

// The names a result's dicts are keyed by, each made once and interned.
py::handle key(const char *name)
{
    PyObject *interned = PyUnicode_InternFromString(name);
    if (interned == nullptr) {
        throw py::error_already_set();
    }
    return interned; // kept for the life of the interpreter
}

void set(const py::handle &dict, const py::handle &name, const py::object &value)
{
    if (PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::list shares_list(const risk::TceShares &of)
{
    static const py::handle error_bound = key("error_bound");
    static const py::handle group = key("group");
    static const py::handle id = key("id");
    static const py::handle leg = key("leg");
    static const py::handle share_key = key("share");
    static const py::handle standard_error = key("standard_error");
    py::list list(std::min(of.share.size(), of.numbers.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
        py::dict share;
        if (i < of.error_bound.size()) {
            set(share, error_bound, figure(of.error_bound[i]));
        }
        if (!of.groups[i].empty()) {
            set(share, group, py::str(of.groups[i]));
        }
        if (!of.ids[i].empty()) {
            set(share, id, py::str(of.ids[i]));
        }
        set(share, leg, py::int_(of.numbers[i]));
        set(share, share_key, figure(of.share[i]));
        if (i < of.standard_error.size()) {
            set(share, standard_error, figure(of.standard_error[i]));
        }
        list[i] = std::move(share);
    }
    return list;
}

// The types of a result, a dict, and of a list of them (put_risk.Result and
// put_risk.Results, which the package sets).
struct ResultTypes {
    py::object result =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::object results =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
};

ResultTypes &result_types()
{
    static auto *types = new ResultTypes; // kept for the life of the interpreter
    return *types;
}

// One result as the command's JSON writes it (null as None), its keys in
// that JSON's order (their names sorted), in a dict of result_types().
py::object result_object(const risk::Result &result)
{
    static const py::handle backtest = key("backtest");
    static const py::handle contributions = key("contributions");
    static const py::handle level = key("level");
    static const py::handle method = key("method");
    static const py::handle note = key("note");
    static const py::handle quantile = key("quantile");
    static const py::handle quantile_high = key("quantile_high_95");
    static const py::handle quantile_low = key("quantile_low_95");
    static const py::handle shares = key("shares");
    static const py::handle tce = key("tce");
    static const py::handle error_bound = key("tce_error_bound");
    static const py::handle standard_error = key("tce_standard_error");
    static const std::vector<py::handle> method_names = [] {
        std::vector<py::handle> names;
        for (const risk::Method each : risk::all_methods) {
            names.push_back(key(risk::method_name(each)));
        }
        for (const risk::Method each : risk::history_methods) {
            names.push_back(key(risk::method_name(each)));
        }
        return names;
    }();
    const risk::TailFigures &figures = result.figures;
    py::object object = result_types().result();
    if (!PyDict_Check(object.ptr())) {
        throw py::type_error("put_risk's result type is no dict");
    }
    if (result.backtest) {
        set(object, backtest, python_of(risk::backtest_json(*result.backtest)));
    }
    if (!figures.contributions.empty()) {
        py::list list(figures.contributions.size());
        for (std::size_t i = 0; i < figures.contributions.size(); ++i) {
            list[i] = figure(figures.contributions[i]);
        }
        set(object, contributions, list);
    }
    set(object, level, py::float_(result.level));
    set(object, method,
        py::reinterpret_borrow<py::object>(
            method_names.at(static_cast<std::size_t>(result.method))));
    set(object, note,
        figures.note.empty() ? py::object(py::none()) : py::object(py::str(figures.note)));
    set(object, quantile, figure(figures.quantile));
    set(object, quantile_high, figure(figures.quantile_high));
    set(object, quantile_low, figure(figures.quantile_low));
    if (result.shares) {
        set(object, shares, shares_list(*result.shares));
    }
    set(object, tce, figure(figures.tce));
    set(object, error_bound, figure(risk::io::error_bound(result)));
    set(object, standard_error, figure(risk::io::standard_error(result)));
    return object;
}

py::object evaluate(const py::object &book, const py::object &levels, const py::object &methods,
                    const py::kwargs &settings)
{
    const std::vector<LevelItem> items = level_items(levels);
    const std::string methods_given = methods_text(methods);
    risk::Request request = read_request(book, items, methods_given, settings_of(settings));
    SignalCheck check;
    request.progress = [&check](std::int64_t, std::int64_t) { check(); };
    std::vector<risk::Result> results;
    without_gil([&] { results = risk::evaluate(request); });
    py::object list = result_types().results();
    for (const risk::Result &result : results) {
        if (PyList_Append(list.ptr(), result_object(result).ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return list;
}

// The engine's own time for the request, the book read and every setting
// checked beforehand: the seconds of each of `calls` evaluations in a row.
double engine_seconds(const py::object &book, const py::object &levels, const py::object &methods,
                      std::int64_t calls, const py::kwargs &settings)
{
    const risk::Request request =
        read_request(book, level_items(levels), methods_text(methods), settings_of(settings));
    using Clock = std::chrono::steady_clock;
    Clock::duration took{};
    without_gil([&] {
        std::size_t kept = 0;
        const Clock::time_point start = Clock::now();
        for (std::int64_t i = 0; i < calls; ++i) {
            kept += risk::evaluate(request).size();
        }
        took = Clock::now() - start;
        if (kept
            != static_cast<std::size_t>(calls) * request.levels.size() * request.methods.size()) {
            throw std::logic_error("engine_seconds: results missing");
        }
    });
    return std::chrono::duration<double>(took).count() / static_cast<double>(calls);
}

// A scan of a book's input over `values`, as the command checks --scan: on
// one underlying, one of spot, drift, vol, dividend, rate, horizon and
// level; on several, one that the engine's scan_target names; each value
// a valid input, the first refused said.
risk::Scan book_scan(const risk::Request &request, const std::string &name,
                     const std::vector<double> &values)
{
    risk::Scan scan;
    scan.name = name;
    if (!request.several) {
        bool known = false;
        for (const char *input : {"spot", "drift", "vol", "dividend", "rate", "horizon", "level"}) {
            known = known || name == input;
        }
        if (!known) {
            refuse("scan", name,
                   "must name one of spot, drift, vol, dividend, rate, horizon, level for a book");
        }
    }
    try {
        scan = risk::scan_target(request, scan);
        for (const double point : values) {
            risk::check_scan_point(request, scan, point, name);
        }
    } catch (const risk::InputError &error) {
        refuse(error);
    }
    scan.values = values;
    scan.points = static_cast<std::int64_t>(values.size());
    if (!values.empty()) {
        scan.from = values.front();
        scan.to = values.back();
    }
    return scan;
}

// Each method's quantiles and TCEs, by the method's name in the order of the
// request, each pair of arrays of the shape of `values`.
py::dict scan(const py::object &book, const std::string &name,
              const py::array_t<double, py::array::c_style | py::array::forcecast> &values,
              const py::object &level, const py::object &method)
{
    const std::vector<LevelItem> items = level_items(level);
    risk::Request request = read_request(book, items, methods_text(method), Settings{});
    const py::buffer_info buffer = values.request();
    const auto *data = static_cast<const double *>(buffer.ptr);
    const std::vector<double> points_given(data, data + buffer.size);
    risk::Scan range = book_scan(request, name, points_given);
    if (name == "level") {
        request.levels = range.values;
    } else if (request.levels.size() != 1) {
        std::string whole;
        for (const LevelItem &item : items) {
            whole += (whole.empty() ? "" : ",") + item.shown();
        }
        throw py::value_error("level '" + whole
                              + "': a scan takes one level; scan over levels with name 'level'");
    }
    request.scan = std::move(range);

    // The results come point by point, for each point one per method.
    const std::size_t points = points_given.size();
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

// The book with its underlyings fitted from the history, as the command's
// --fit file for the same methods and settings (io::fit_book).
py::object fit(const py::object &book, const py::object &history, const py::object &filter,
               const py::object &lambda, bool fit_drift, const py::object &methods)
{
    const PreparedBook prepared = py::isinstance<PreparedBook>(book)
                                      ? py::cast<const PreparedBook &>(book)
                                      : prepared_book(book);
    risk::Request request = prepared.request;
    const std::string methods_given = methods.is_none() ? std::string() : methods_text(methods);
    if (!methods.is_none()) {
        read_methods(methods_given, request);
    }
    Settings settings;
    settings.history = history;
    settings.filter = filter;
    settings.lambda = lambda;
    read_history_settings(settings, methods_given, request);
    nlohmann::json fitted;
    without_gil([&] { fitted = risk::io::fit_book(prepared.document, request, fit_drift); });
    return python_of(fitted);
}

} // namespace

PYBIND11_MODULE(_engine, module)
{
    module.doc() = "The engine under the put_risk package: see help(put_risk).";

    py::class_<PreparedBook>(module, "PreparedBook",
                             "A book read and checked by the book file's reader, held as the "
                             "engine's request.")
        .def(py::init([](const py::object &book) { return prepared_book(book); }), py::arg("book"))
        .def(
            "document", [](const PreparedBook &self) { return python_of(self.document); },
            "The book's document as read, as json.loads gives it.");

    module.def(
        "_set_result_types",
        [](const py::object &result, const py::object &results) {
            result_types().result = result;
            result_types().results = results;
        },
        py::arg("result"), py::arg("results"),
        "The dict and list types of evaluate()'s results: put_risk.Result, put_risk.Results.");

    module.def("evaluate", &evaluate, py::arg("book"), py::arg("levels"), py::arg("methods"),
               "The results for the book, levels, methods and settings.");
    module.def("fit", &fit, py::arg("book"), py::arg("history"), py::arg("filter"),
               py::arg("lambda_"), py::arg("fit_drift"), py::arg("methods"),
               "The book with its underlyings fitted from the history, as a dict.");
    module.def("scan", &scan, py::arg("book"), py::arg("name"), py::arg("values"), py::arg("level"),
               py::arg("method"),
               "Each method's quantiles and TCEs of the book with its input set to each value.");
    module.def("_engine_seconds", &engine_seconds, py::arg("book"), py::arg("levels"),
               py::arg("methods"), py::arg("calls"),
               "The engine's own seconds per evaluation of the request, read beforehand.");
}
