// A request's settings as a person writes them: the text of a command's
// flag (or of a Python argument), read into the engine's values. Every
// reader throws risk::InputError {field, value, allowed} naming the setting
// by the command's flag without its dashes, quoting the text as given, with
// the command's words for what is allowed; a front end says it in its own
// terms ("--paths '1.5': must be a whole number from 2 to ...").
//
//   list_items     "0.95, 0.975" -> {"0.95", "0.975"}: split at each comma,
//                  the blanks (space, tab) around each item dropped;
//   read_setting   a finite number, the whole text (read_number); for a
//                  time also a fraction such as 10/252 (read_time);
//   read_whole     a whole number in a setting's range, written as any
//                  decimal that names it exactly (1000000, 1e6, 1000000.0;
//                  25e-1 is none), read from its digits, so exactly to
//                  2^64 - 1; whole_of the same of a number given as a
//                  double (finite, whole, in the range);
//   read_level     a level: a finite number that check_level takes;
//   read_levels    a list of levels, none twice;
//   read_method    one method's name;
//   read_methods   "all", or a list of methods' names, none twice.
#pragma once

#include "evaluate.hpp"
#include "input_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace risk::io {

std::vector<std::string> list_items(const std::string &text);

double read_setting(const std::string &field, const std::string &text, bool time = false);
// A number given as a double: finite, else the fault quoting `text`.
double setting_of(const std::string &field, double value, const std::string &text);

// The digits, with a leading minus, of the whole number that a decimal
// text names exactly, in the form std::from_chars reads; nothing for a
// fraction or a text that is no decimal. Beyond 40 digits, 40 nines: a
// number beyond every whole setting's range.
std::optional<std::string> whole_number_digits(const std::string &text);

// A whole-number setting: its field, its range and the words that state it.
struct WholeSetting {
    std::string field;
    std::uint64_t lowest;
    std::uint64_t highest;
    std::string allowed;
};

// The methods' settings: report's trapezoid panels 1 to 2^31 - 1; the
// simulations' paths 2 to max_paths, seed 0 to 2^64 - 1 and threads 0 (all
// the machine's) to max_threads.
WholeSetting panels_setting();
WholeSetting paths_setting();
WholeSetting seed_setting();
WholeSetting threads_setting();

std::uint64_t read_whole(const WholeSetting &setting, const std::string &text);
std::uint64_t whole_of(const WholeSetting &setting, double value, const std::string &text);

double read_level(const std::string &text);
// A level given as `item` that `levels` already has: the fault quoting the
// whole list as given.
void check_new_level(const std::vector<double> &levels, double level, const std::string &item,
                     const std::string &whole);
std::vector<double> read_levels(const std::string &text);

// The method of a name (method_named); else the fault quoting `text`, the
// whole list as given (the name where empty), with every name allowed.
Method read_method(const std::string &name, const std::string &text = "");
// "" names no method, and is refused.
std::vector<Method> read_methods(const std::string &text);

} // namespace risk::io
