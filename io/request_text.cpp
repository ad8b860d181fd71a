/*
 * Turns settings written as text into checked numbers, levels and methods, and throws InputError
 * with the field, the text and the allowed words where it cannot. Whole numbers pass through
 * whole_number_digits, which works on the characters alone, then through read_whole, which holds
 * them to a WholeSetting's range; whole_of applies the same range to a double. Lists are cut by
 * list_items, each item is read on its own, and a repeat is refused against the items read before
 * it.
 */
#include "request_text.hpp"

#include "book_file.hpp"
#include "request_check.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>

namespace risk::io {

// An empty text gives one empty item and "a,," gives three, so the readers get to see a stray
// comma instead of losing it.
std::vector<std::string> list_items(const std::string &text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // After the last comma `comma` is npos, and the huge count that comma - start then gives
        // is cut by substr at the text's end.
        std::string part = text.substr(start, comma - start);
        const std::size_t first = part.find_first_not_of(" \t");
        // An item of blanks only has no first character to cut from, and substr(npos) would throw
        // std::out_of_range.
        part = first == std::string::npos
                   ? std::string()
                   : part.substr(first, part.find_last_not_of(" \t") - first + 1);
        parts.push_back(part);
        if (comma == std::string::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

namespace {

const char *const a_finite_number = "must be a finite number";

} // namespace

double read_setting(const std::string &field, const std::string &text, bool time)
{
    const auto value = time ? read_time(text) : read_number(text);
    if (!value) {
        throw InputError(field, text,
                         time ? "must be a finite number or a fraction such as 10/252"
                              : a_finite_number);
    }
    return *value;
}

double setting_of(const std::string &field, double value, const std::string &text)
{
    if (!std::isfinite(value)) {
        throw InputError(field, text, a_finite_number);
    }
    return value;
}

// Works by moving the decimal point: the digits are gathered without it, and the number of those
// behind it is taken from the exponent. 2.147483647e9 gives the digits 2147483647 with shift 9 - 9
// = 0. No double is involved, so nothing is rounded.
std::optional<std::string> whole_number_digits(const std::string &text)
{
    const bool negative = !text.empty() && text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    std::string digits;
    std::size_t fraction_digits = 0;
    bool point = false;
    for (;
         i < text.size()
         && (std::isdigit(static_cast<unsigned char>(text[i])) != 0 || (text[i] == '.' && !point));
         ++i) {
        if (text[i] == '.') {
            point = true;
        } else {
            digits += text[i];
            fraction_digits += point ? 1u : 0u;
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool down = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
            ++i;
        }
        const std::size_t first = i;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
            // The cap is applied at every digit, so the sum never exceeds 10000009 however long
            // the exponent is.
            exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000LL);
        }
        if (i == first) {
            return std::nullopt;
        }
        exponent = down ? -exponent : exponent;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    // value = digits * 10^shift
    const long long shift = exponent - static_cast<long long>(fraction_digits);
    // Leading zeros go first, as the length is compared below with the places to drop and with 40.
    // For zeros only, find_first_not_of gives npos, and min turns that into the whole string.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) {
        // Zero is returned without its minus, so that -0 passes from_chars in read_whole.
        return "0";
    }
    if (shift < 0) {
        const auto dropped = static_cast<std::size_t>(-shift);
        // The places dropped must all be zeros: 1000000.0 has shift -1 and loses one zero, while
        // 25e-1 would lose its 5. Dropping every digit of a nonzero number means that it lies
        // below 1, such as 0.5.
        if (dropped >= digits.size()
            || digits.find_first_not_of('0', digits.size() - dropped) != std::string::npos) {
            return std::nullopt;
        }
        digits.erase(digits.size() - dropped);
    } else if (static_cast<long long>(digits.size()) + shift > 40) {
        // Stands in for the real digits, which for 1e400 would be a 1 and 400 zeros; 40 nines
        // overflow 64 bits, so read_whole refuses them as out of range.
        digits = std::string(40, '9');
    } else {
        digits.append(static_cast<std::size_t>(shift), '0');
    }
    return (negative ? "-" : "") + digits;
}

WholeSetting panels_setting()
{
    return {"panels", 1, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
            "must be a whole number from 1 to 2147483647"};
}

WholeSetting paths_setting()
{
    return {"paths", 2, static_cast<std::uint64_t>(max_paths),
            "must be a whole number from 2 to " + std::to_string(max_paths)
                + " (the sample is held in memory, 8 bytes a path)"};
}

WholeSetting seed_setting()
{
    return {"seed", 0, std::numeric_limits<std::uint64_t>::max(),
            "must be a whole number from 0 to 18446744073709551615"};
}

WholeSetting threads_setting()
{
    return {"threads", 0, max_threads,
            "must be a whole number from 0 (all the machine's) to " + std::to_string(max_threads)};
}

std::uint64_t read_whole(const WholeSetting &setting, const std::string &text)
{
    const std::optional<std::string> digits = whole_number_digits(text);
    if (!digits) {
        throw InputError(setting.field, text, setting.allowed);
    }
    // A negative number has its minus, which from_chars of an unsigned
    // refuses: every setting's range is of numbers at or above 0.
    std::uint64_t value = 0;
    const char *end = digits->data() + digits->size();
    const auto [stop, status] = std::from_chars(digits->data(), end, value);
    if (status != std::errc() || stop != end || value < setting.lowest || value > setting.highest) {
        throw InputError(setting.field, text, setting.allowed);
    }
    return value;
}

std::uint64_t whole_of(const WholeSetting &setting, double value, const std::string &text)
{
    // Below 2^64 a whole double converts exactly, and is then held to the
    // range's end as an integer: the end itself need not be a double.
    if (!std::isfinite(value) || std::floor(value) != value
        || value < static_cast<double>(setting.lowest) || !(value < std::ldexp(1.0, 64))
        || static_cast<std::uint64_t>(value) > setting.highest) {
        throw InputError(setting.field, text, setting.allowed);
    }
    // Reached only for values from 0 to below 2^64, where the conversion is defined. The test
    // above makes sure of that before its own cast, relying on || to stop at the first part that
    // is true.
    return static_cast<std::uint64_t>(value);
}

double read_level(const std::string &text)
{
    const double level = read_setting("level", text);
    check_level(level, "level", text);
    return level;
}

void check_new_level(const std::vector<double> &levels, double level, const std::string &item,
                     const std::string &whole)
{
    // Compared as numbers, so 0.99 and 0.990 are the same level.
    if (std::find(levels.begin(), levels.end(), level) != levels.end()) {
        throw InputError("level", whole, "names " + excerpt(item) + " twice");
    }
}

std::vector<double> read_levels(const std::string &text)
{
    std::vector<double> levels;
    for (const std::string &part : list_items(text)) {
        const double level = read_level(part);
        check_new_level(levels, level, part, text);
        levels.push_back(level);
    }
    return levels;
}

Method read_method(const std::string &name, const std::string &text)
{
    const std::optional<Method> found = method_named(name);
    if (!found) {
        throw InputError("method", text.empty() ? name : text,
                         "must be all or a comma-separated list of exact, quadrature, "
                         "report, monte_carlo, delta_normal, delta_gamma, "
                         "quasi_monte_carlo, importance_sampling, historical, "
                         "filtered_historical");
    }
    return *found;
}

std::vector<Method> read_methods(const std::string &text)
{
    // Checked before the split, as list_items would give one empty item and read_method would then
    // look up an empty name.
    if (text.empty()) {
        throw InputError("method", text,
                         "names no method; give a list such as exact,quadrature or all");
    }
    if (text == "all") {
        return {std::begin(all_methods), std::end(all_methods)};
    }
    std::vector<Method> methods;
    // The methods on the market's history are named, not among "all".
    for (const std::string &part : list_items(text)) {
        const Method found = read_method(part, text);
        if (std::find(methods.begin(), methods.end(), found) != methods.end()) {
            throw InputError("method", text, "names " + part + " twice");
        }
        methods.push_back(found);
    }
    return methods;
}

} // namespace risk::io
