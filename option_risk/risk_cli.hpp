// The option_risk command: its flags, their checks, the run over levels,
// methods and scan points, and the three output formats.
#pragma once

#include "option_model.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

enum class Method { exact, quadrature, report, monte_carlo, delta_normal, delta_gamma };
enum class Format { text, csv, json };

// One numeric input run over `points` equally spaced values from `from` to
// `to` (just `from` when points is 1).
struct Scan {
    std::string name; // a flag name: spot, strike, expiry, drift, vol, rate, horizon, level
    double from = 0;
    double to = 0;
    std::int64_t points = 1;
    std::vector<double> values; // the points, formed once when the scan is read
};

struct Request {
    Position position;
    std::vector<double> levels{0.99};
    std::vector<Method> methods{Method::exact, Method::quadrature, Method::report,
                                Method::delta_normal, Method::delta_gamma};
    std::int32_t panels = 1000000;
    double far = 10000;
    std::int64_t paths = 1000000;
    std::uint64_t seed = 20261221;
    std::optional<Scan> scan;
    Format format = Format::text;
};

// At most this many Monte Carlo paths: the sample is held in memory, 8 bytes
// a path, 2 GiB at this limit.
constexpr std::int64_t max_paths = std::int64_t{1} << 28;

const char *method_name(Method method);

// Runs the command on its arguments (after the program name): writes the
// figures to `out` and returns 0; or, for any bad input, one line naming the
// flag, the value and what is allowed to `err`, nothing to `out`, and 2.
// --help and --version write to `out` and return 0.
int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
