// A bad input, as every front end reports it: the field it is in (a flag's
// name, a book file's place such as legs[2].strike), the value as given and
// what is allowed; and the text pieces that make such a message safe to
// print.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace risk {

// A text as an error line quotes it: on one line and readable on any
// terminal, each control character written out (\n, \t, \r, \x1b; \u0085
// for the C1 controls and \u2028, \u2029; \xff for a byte outside UTF-8),
// and cut after `most` bytes, where a character begins, with "..." for the
// rest. Written out again, the text is the same: a message may be made of
// such pieces and then made printable as a whole.
std::string excerpt(const std::string &text, std::size_t most = 60);
std::string printable(const std::string &text);

// A text as a JSON string writes it, in double quotes ("42/252").
std::string quoted(const std::string &text);

// what(): "field value: allowed", the value cut to an excerpt and the
// whole printable; a front end may say the same in its own terms from the
// three parts (the command line: "--field 'value': allowed").
struct InputError : std::invalid_argument {
    InputError(const std::string &field, const std::string &value, const std::string &allowed);
    // A message that names its place itself.
    explicit InputError(const std::string &message);
    std::string field;
    std::string value;
    std::string allowed;
};

} // namespace risk
