/*
 * Turns arbitrary bytes into text fit for a one-line message and builds the input error from it.
 * shown_character decides how one character is written and how many bytes it uses up; excerpt
 * steps through a text with it, and printable is excerpt without a limit. quoted stands apart,
 * with the escapes of JSON.
 */
#include "input_error.hpp"

#include <cstdio>
#include <utility>

namespace risk {

namespace {

// The character of `text` that starts at byte i as a message writes it, and
// the bytes it takes: a UTF-8 sequence as it is unless it is a control.
std::pair<std::string, std::size_t> shown_character(const std::string &text, std::size_t i)
{
    // Through unsigned char, because a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto hex = [](const char *form, unsigned value) {
        char written[8];
        std::snprintf(written, sizeof written, form, value);
        return std::string(written);
    };
    const unsigned lead = byte(i);
    if (lead == '\n' || lead == '\t' || lead == '\r') {
        return {lead == '\n' ? "\\n" : (lead == '\t' ? "\\t" : "\\r"), 1};
    }
    if (lead < 0x20 || lead == 0x7f) {
        return {hex("\\x%02x", lead), 1};
    }
    if (lead < 0x80) {
        return {std::string(1, static_cast<char>(lead)), 1};
    }
    // The sequence's length and least code point by its first byte; each
    // byte after it 10xxxxxx, no surrogate, nothing past U+10FFFF.
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    unsigned code = length == 2 ? lead & 0x1fu : (length == 3 ? lead & 0x0fu : lead & 0x07u);
    // The length test comes first, so a sequence cut off by the end of the text is never read past
    // it.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
        valid = (byte(i + k) & 0xc0u) == 0x80u;
        code = (code << 6) | (byte(i + k) & 0x3fu);
    }
    const unsigned least = length == 2 ? 0x80 : (length == 3 ? 0x800 : 0x10000);
    // The least code point refuses overlong forms: e0 80 80 decodes to 0, below 0x800. A refused
    // sequence uses up one byte, so c3 28 is written as \xc3 and then a normal bracket.
    if (!valid || code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return {hex("\\x%02x", lead), 1};
    }
    if (code <= 0x9f || code == 0x2028 || code == 0x2029) {
        return {hex("\\u%04x", code), length};
    }
    return {text.substr(i, length), length};
}

} // namespace

std::string excerpt(const std::string &text, std::size_t most)
{
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        const auto [character, length] = shown_character(text, i);
        // Tested before appending, so no escape or UTF-8 sequence is split. The limit counts bytes
        // as written, without the dots: "abcd" with most = 3 gives "abc...".
        if (shown.size() + character.size() > most) {
            return shown + "...";
        }
        shown += character;
        i += length;
    }
    return shown;
}

std::string printable(const std::string &text)
{
    return excerpt(text, std::string::npos);
}

// Bytes from 0x80 up pass through unchanged, so the result is valid UTF-8 only if the text was.
std::string quoted(const std::string &text)
{
    std::string written = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            written += "\\\"";
            break;
        case '\\':
            written += "\\\\";
            break;
        case '\b':
            written += "\\b";
            break;
        case '\f':
            written += "\\f";
            break;
        case '\n':
            written += "\\n";
            break;
        case '\r':
            written += "\\r";
            break;
        case '\t':
            written += "\\t";
            break;
        default:
            if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
                written += escaped;
            } else {
                written += c;
            }
        }
    }
    return written + "\"";
}

// The message is built from the parameters because the base is initialised before the members.
// Those keep the raw, uncut texts; an empty value drops out of the message with its space.
InputError::InputError(const std::string &field_, const std::string &value_,
                       const std::string &allowed_)
    : std::invalid_argument(
        printable(field_ + (value_.empty() ? "" : " " + excerpt(value_)) + ": " + allowed_)),
      field(field_), value(value_), allowed(allowed_)
{
}

// Leaves field and value empty, with the whole raw message in allowed.
InputError::InputError(const std::string &message)
    : std::invalid_argument(printable(message)), allowed(message)
{
}

} // namespace risk
