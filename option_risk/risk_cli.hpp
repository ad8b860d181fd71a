// The option_risk command: its flags and the book file, their checks, the
// engine's evaluation, and the three output formats.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

enum class Format { text, csv, json };

// Runs the command on its arguments (after the program name): writes the
// figures to `out` and returns 0; or, for any bad input, one line naming the
// flag (or the book file's field), the value and what is allowed to `err`,
// nothing to `out`, and 2. --help and --version write to `out` and return 0.
int run_option_risk(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
