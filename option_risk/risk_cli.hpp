// The option_risk command: its flags and the book file, their checks, the
// engine's evaluation, and the three output formats.
#pragma once

#include "evaluate.hpp"

#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

enum class Format { text, csv, json };

// Runs the command on its arguments (after the program name): writes the
// figures to `out` and returns 0; or, for any bad input, one line naming the
// flag (or the book file's field), the value and what is allowed to `err`,
// nothing to `out`, and 2. --help and --version write to `out` and return 0.
// The book file "-" is read from `in`, standard input in the first form.
int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    std::istream &in);

// One process's share of a simulation that several run together (under
// MPI): `part` of `parts` equal shares of the scenarios, and how each
// part's numbers reach the process that writes, all of them in the order of
// the parts (the others' output is theirs to drop). The figures are those of
// one process to the bit.
struct Share {
    int part = 0;
    int parts = 1;
    std::function<std::vector<double>(const std::vector<double> &)> gather;
    // Whether to show a simulation's progress on `err` (a terminal): from
    // `progress_after` seconds into the run on, on one line rewritten in
    // place, which is cleared when the simulation ends.
    bool progress = false;
    double progress_after = 2;
    // Also told how far each simulation has come, shown or not: a front
    // end's hook, which throws to cancel the run (Request::progress).
    risk::Progress told;
    // Where the processes must agree before any of them simulates: told, on
    // each, how reading its arguments went (no status where the request is
    // to be computed; else the command's status, its help, version or
    // refusal written) and the request read; returns the same, for all the
    // processes alike: no status to compute, or the status to return.
    std::function<std::optional<int>(std::optional<int> status, const risk::Request &request)>
        agree;
};
int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    std::istream &in, const Share &share);

// A bad input, for a front end that reads its request through the command's
// arguments: what() is the line the command prints after "option_risk: ".
struct ArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// What the command wrote to `err` for a bad input, without the program's
// name and the end of the line: the ArgumentError's text.
std::string error_line(std::string written);

// The request that the arguments describe, read and checked as the command
// reads them; throws ArgumentError where the command would refuse them.
risk::Request read_request(const std::vector<std::string> &args, std::istream &in);
