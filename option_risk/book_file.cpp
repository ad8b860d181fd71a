/*
 * Turns the JSON text of a book into checked structures and writes a one-underlying book back as
 * JSON. Text goes first through parse_book_text, whose streaming pass finds faults with their
 * places before the document tree is built. read_book or read_multi_book then takes that tree,
 * refuses unknown fields, converts each value, and applies the range checks of check_market and
 * check_leg. A fault found in the tree leaves as a BookError, so a caller gets either a whole book
 * or the first fault. The helpers on top decode numbers and make any text fit to be quoted in a
 * message.
 */
#include "book_file.hpp"

#include "decimal_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

using risk::Book;
using risk::Leg;
using risk::LegType;

std::optional<double> read_number(const std::string &text)
{
    const std::optional<double> value = risk::read_decimal(text);
    // An empty result stands both for text that is no number and for a value that is not finite,
    // so callers test one thing only.
    if (!value || !std::isfinite(*value)) {
        return std::nullopt;
    }
    return value;
}

// Splits at the first slash and reads each side as a number: "10/252" gives 10 and 252, about
// 0.0397. Without a slash the whole text is one number.
std::optional<double> read_time(const std::string &text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return read_number(text);
    }
    const auto numerator = read_number(text.substr(0, slash));
    const auto denominator = read_number(text.substr(slash + 1));
    // The order matters: both parts must exist before they are dereferenced, and zero is ruled out
    // before the division. The quotient is tested as well because two finite numbers can overflow,
    // as 1e308/1e-10 does.
    if (numerator && denominator && *denominator != 0 && std::isfinite(*numerator / *denominator)) {
        return *numerator / *denominator;
    }
    return std::nullopt;
}

namespace {

// The character of `text` that starts at byte i as a message writes it, and
// the bytes it takes: a UTF-8 sequence as it is unless it is a control.
std::pair<std::string, std::size_t> shown_character(const std::string &text, std::size_t i)
{
    // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and fail
    // each range test below.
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
    // Keeps the payload bits of the first byte: five, four or three for a sequence of two, three
    // or four bytes. At length 0 the value means nothing, and `valid` below discards it.
    unsigned code = length == 2 ? lead & 0x1fu : (length == 3 ? lead & 0x0fu : lead & 0x07u);
    // Tested before any later byte is read, so a sequence cut off by the end of the text is not
    // read past it.
    bool valid = length > 0 && i + length <= text.size();
    // Each further byte adds six bits. For C3 A9, 0xC3 leaves 3, and 3 shifted by six with 0x29
    // added gives 0xE9. The loop ends at the first byte that does not continue the sequence.
    for (std::size_t k = 1; valid && k < length; ++k) {
        valid = (byte(i + k) & 0xc0u) == 0x80u;
        code = (code << 6) | (byte(i + k) & 0x3fu);
    }
    // A code below the least for its length is an overlong form: E0 80 80 has the shape of three
    // bytes but decodes to 0, under 0x800, and is refused.
    const unsigned least = length == 2 ? 0x80 : (length == 3 ? 0x800 : 0x10000);
    if (!valid || code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        // Only the first byte is consumed, so the bytes after it are judged afresh and a good
        // character right behind a bad byte is still shown.
        return {hex("\\x%02x", lead), 1};
    }
    // Codes under 0x80 have left by now, so the first test takes just 0x80 to 0x9f. The escape
    // stands for the whole sequence, hence `length` bytes are consumed.
    if (code <= 0x9f || code == 0x2028 || code == 0x2029) {
        return {hex("\\u%04x", code), length};
    }
    return {text.substr(i, length), length};
}

} // namespace

// The limit counts bytes as shown, not bytes of `text`: an escape character costs four (\x1b)
// though it is one byte in the source. The "..." comes on top, so a result has at most `most` + 3
// bytes.
std::string excerpt(const std::string &text, std::size_t most)
{
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        const auto [character, length] = shown_character(text, i);
        // Tested before appending, so neither an escape nor a UTF-8 sequence is ever cut in the
        // middle.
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
    // No size exceeds npos, so nothing is cut and only the escaping remains.
    return excerpt(text, std::string::npos);
}

namespace {

const char *const a_number = "must be a finite number";
const char *const positive = "must be a finite number greater than 0";

// Every field of an object known, or the first unknown one refused.
void check_fields(const nlohmann::json &object, const std::string &place,
                  const std::vector<std::string> &known, const std::string &what)
{
    // Must come before the loop, since items() also walks a list, giving its indexes as keys.
    if (!object.is_object()) {
        throw BookError(place, object.dump(), "must be an object");
    }
    // nlohmann::json keeps an object's keys sorted, so with several unknown fields the one named
    // is the first in that order, not in the file's.
    for (const auto &item : object.items()) {
        if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
            std::string allowed = "no such field; " + what + " has ";
            for (std::size_t i = 0; i < known.size(); ++i) {
                allowed += (i == 0 ? "" : ", ") + known[i];
            }
            // At the top level `place` is empty and the key stands alone; elsewhere a dot joins
            // them, as in legs[0].strik. The key comes from the file and may be of any length, so
            // it is cut.
            throw BookError(place + (place.empty() ? "" : ".") + excerpt(item.key()), "", allowed);
        }
    }
}

// The reference points into `object`, which must outlive it. A field given as null counts as
// present and is left to the caller's test of its type.
const nlohmann::json &field(const nlohmann::json &object, const std::string &place,
                            const std::string &name)
{
    const auto found = object.find(name);
    if (found == object.end()) {
        throw BookError(place + (place.empty() ? "" : ".") + name, "", "is missing");
    }
    return *found;
}

// Reads a JSON number, or with `time` also a string, so "0.25" in quotes passes for a horizon but
// not for a spot. `of_leg` is appended to the value in the message and falls under the same cut as
// the value.
double number(const nlohmann::json &value, const std::string &place, bool time,
              const std::string &of_leg = "")
{
    if (value.is_number() && std::isfinite(value.get<double>())) {
        return value.get<double>();
    }
    // A string that read_time refuses falls through to the throw below, like a value of any other
    // wrong type.
    if (time && value.is_string()) {
        if (const auto read = read_time(value.get<std::string>())) {
            return *read;
        }
    }
    throw BookError(place, value.dump() + of_leg,
                    time ? "must be a finite number or a fraction such as \"10/252\"" : a_number);
}

std::string shown(double value)
{
    return risk::shortest_text(value);
}

// The place of each value as the parser meets it (legs[2].strike), kept
// where the parse stops: at a fault of the text, or where this stops it, at
// a key given twice in its object or at a list or object nested deeper than
// max_book_depth.
class FieldPath : public nlohmann::json_sax<nlohmann::json> {
  public:
    enum class Stop { none, syntax, too_large, duplicate, too_deep };
    Stop stop = Stop::none;
    std::string place;
    std::string token;
    // A copy, because the parser's exception is only lent to the callback and is needed after the
    // parse has ended.
    std::optional<nlohmann::json::parse_error> syntax_error;

    // The scalar callbacks ignore what they are given: this pass needs only to know that a value
    // went by. Returning true lets the parser go on, false ends it.
    bool null() override { return value(); }
    bool boolean(bool /*value*/) override { return value(); }
    bool number_integer(number_integer_t /*value*/) override { return value(); }
    bool number_unsigned(number_unsigned_t /*value*/) override { return value(); }
    bool number_float(number_float_t /*value*/, const string_t & /*text*/) override
    {
        return value();
    }
    bool string(string_t & /*value*/) override { return value(); }
    bool binary(binary_t & /*value*/) override { return value(); }
    bool start_object(std::size_t /*elements*/) override { return start(false); }
    bool key(string_t &name) override
    {
        // Stored before the duplicate test, so that stop_at names the repeated key itself and not
        // the one before it.
        frames.back().key = name;
        if (!frames.back().keys.insert(name).second) {
            return stop_at(Stop::duplicate);
        }
        return true;
    }
    bool end_object() override
    {
        // The frame must go first: value() then counts the closed object as one element of the
        // list around it, if there is one.
        frames.pop_back();
        return value();
    }
    bool start_array(std::size_t /*elements*/) override { return start(true); }
    bool end_array() override
    {
        frames.pop_back();
        return value();
    }
    bool parse_error(std::size_t /*position*/, const std::string &last_token,
                     const nlohmann::detail::exception &error) override
    {
        // 406: a number beyond every double; any other, a fault of the text.
        const auto *syntax = dynamic_cast<const nlohmann::json::parse_error *>(&error);
        // The exception arrives as its base type; the number fault is not a parse_error, so the
        // cast gives null for it and there is nothing to keep.
        if (error.id != 406 && syntax != nullptr) {
            syntax_error.emplace(*syntax);
        }
        token = last_token;
        return stop_at(error.id == 406 ? Stop::too_large : Stop::syntax);
    }

  private:
    // One open list or object. A list uses `index`, the position of the element being read; an
    // object uses `key`, the last one met, and `keys`, all met so far.
    struct Frame {
        bool array;
        std::size_t index;
        std::string key;
        std::set<std::string> keys;
    };
    std::vector<Frame> frames;

    bool start(bool array)
    {
        // Tested before the push, so 16 frames may be open at once and the 17th list or object is
        // refused. The place then names the one refused, as its own frame was not added.
        if (frames.size() == max_book_depth) {
            return stop_at(Stop::too_deep);
        }
        frames.push_back({array, 0, "", {}});
        return true;
    }

    // Builds the place from the outermost frame inwards: an object at key legs, a list at index 2
    // and an object at key strike give legs[2].strike. The false it returns is what ends the
    // parse.
    bool stop_at(Stop why)
    {
        stop = why;
        for (const Frame &frame : frames) {
            place += frame.array ? "[" + std::to_string(frame.index) + "]"
                                 : (place.empty() ? "" : ".") + excerpt(frame.key);
        }
        return false;
    }

    // A value is complete: the next in its list has the next index.
    bool value()
    {
        // While an element is read the index is still its own; it moves on only afterwards, so a
        // fault in the third element is placed at [2]. At the end of the outermost value no frame
        // is left to count in.
        if (!frames.empty() && frames.back().array) {
            ++frames.back().index;
        }
        return true;
    }
};

} // namespace

// Reads the text twice: once through FieldPath, which stores no values, and once to build the
// tree. The first pass is needed because a plain parse accepts a key given twice and keeps only
// one of its values.
nlohmann::json parse_book_text(const std::string &text)
{
    FieldPath path;
    if (!nlohmann::json::sax_parse(text, &path)) {
        // The place is empty where the fault lies outside any key or list element, as when the
        // whole text is 1e999.
        const std::string place = path.place.empty() ? "the book" : path.place;
        switch (path.stop) {
        case FieldPath::Stop::too_large:
            throw BookError(place, path.token, a_number);
        case FieldPath::Stop::duplicate:
            throw BookError(place, "", "duplicate key; each field is given once");
        case FieldPath::Stop::too_deep:
            throw BookError(place, "",
                            "nested more than " + std::to_string(max_book_depth)
                                + " lists and objects deep; a book nests 3");
        case FieldPath::Stop::syntax:
        case FieldPath::Stop::none:
            // Thrown on as the library's own exception, so callers of this function must be ready
            // for it besides BookError. Without a stored one, control goes on to the full parse
            // below.
            if (path.syntax_error) {
                throw *path.syntax_error;
            }
            break;
        }
    }
    return nlohmann::json::parse(text);
}

namespace {

// An underlying's inputs and the book's rate and horizon, at their places.
void check_market(const risk::Market &market, const std::string &underlying)
{
    // Checked in this order, and the first fault is the one reported. `underlying` comes with its
    // closing dot (underlyings[0].), while rate and horizon belong to the whole book and take no
    // prefix.
    const struct {
        std::string place;
        double value;
        bool above_zero;
    } inputs[] = {{underlying + "spot", market.S_0, true},
                  {underlying + "drift", market.mu, false},
                  {underlying + "vol", market.sigma, true},
                  {underlying + "dividend", market.d, false},
                  {"rate", market.r, false},
                  {"horizon", market.T, true}};
    for (const auto &input : inputs) {
        // A drift of -0.02 passes, a vol of 0 does not.
        if (!std::isfinite(input.value) || (input.above_zero && !(input.value > 0))) {
            throw BookError(input.place, shown(input.value),
                            input.above_zero ? positive : a_number);
        }
    }
}

// A leg's id for a message about one of its fields: ` (leg "put-100")`, or
// nothing where it has none.
std::string of_leg(const std::string &id)
{
    return id.empty() ? std::string() : " (leg " + nlohmann::json(id).dump() + ")";
}

// A leg at `place` (legs[2].), against the horizon T.
void check_leg(const Leg &leg, const std::string &place, double T)
{
    // Comes before the test of the type because a stock leg has a quantity too.
    if (!std::isfinite(leg.quantity) || leg.quantity == 0) {
        throw BookError(place + "quantity", shown(leg.quantity) + of_leg(leg.id),
                        "must be a finite number other than 0, negative for written or short");
    }
    // A stock leg has neither strike nor expiry; read_leg does not set K, U or U_text for it, so
    // they must not be tested.
    if (leg.type == LegType::stock) {
        return;
    }
    if (!(leg.K > 0) || !std::isfinite(leg.K)) {
        throw BookError(place + "strike", shown(leg.K) + of_leg(leg.id), positive);
    }
    // An expiry equal to the horizon is allowed. Where both are written "10/252" the same division
    // gives the same double, so the comparison holds exactly. The negated form also refuses a
    // horizon that is NaN.
    if (!std::isfinite(leg.U) || !(leg.U >= T)) {
        // Quotes the expiry as the file wrote it where that is known, so the message says "10/252"
        // and not its long decimal.
        throw BookError(place + "expiry",
                        (leg.U_text.empty() ? shown(leg.U) : nlohmann::json(leg.U_text).dump())
                            + of_leg(leg.id),
                        "must be a finite time at or after the horizon (" + shown(T) + ")");
    }
}

// A label (an id, a group, the book's name): a name in quotes.
std::string label(const nlohmann::json &value, const std::string &place)
{
    // An empty name is refused because an empty string in a Leg or a Book means that no name was
    // given.
    if (!value.is_string() || value.get<std::string>().empty()) {
        throw BookError(place, value.dump(), "must be a name in quotes");
    }
    return value.get<std::string>();
}

// An underlying of the file at index i: its name and inputs, with the book's
// rate and horizon.
risk::Market read_market(const nlohmann::json &u, std::size_t i, double r, double T)
{
    // Checks fields, types and finiteness here; whether spot and vol are above 0 is left to
    // check_market, which the callers must see is run.
    const std::string place = "underlyings[" + std::to_string(i) + "]";
    if (!u.is_object()) {
        throw BookError(place, u.dump(), "must be an object");
    }
    check_fields(u, place, {"name", "spot", "drift", "vol", "dividend"}, "an underlying");
    const nlohmann::json &name = field(u, place, "name");
    if (!name.is_string() || name.get<std::string>().empty()) {
        throw BookError(place + ".name", name.dump(), "must be a name in quotes");
    }
    risk::Market market;
    market.name = name.get<std::string>();
    market.S_0 = number(field(u, place, "spot"), place + ".spot", false);
    market.mu = number(field(u, place, "drift"), place + ".drift", false);
    market.sigma = number(field(u, place, "vol"), place + ".vol", false);
    // The one field that may be left out; written as null it is present and refused by number().
    market.d = u.contains("dividend") ? number(u.at("dividend"), place + ".dividend", false) : 0.0;
    // Each market carries its own copy of the book's rate and horizon, so the markets of a book on
    // several underlyings agree on them.
    market.r = r;
    market.T = T;
    return market;
}

// Leg i of the file, and the name of its underlying ("" where it names none).
std::pair<Leg, std::string> read_leg(const nlohmann::json &item, std::size_t i)
{
    const std::string place = "legs[" + std::to_string(i) + "]";
    if (!item.is_object()) {
        throw BookError(place, item.dump(), "must be an object");
    }
    // Read first because the fields allowed depend on it; a leg without a type is therefore
    // reported as such before any unknown field in it.
    const nlohmann::json &type = field(item, place, "type");
    Leg leg;
    // Taken before the numbers so that a fault in one of them can name the leg by its id as well
    // as by its index.
    if (item.contains("id")) {
        leg.id = label(item.at("id"), place + ".id");
    }
    const std::string of = of_leg(leg.id);
    // A type that is no string compares unequal to each word and ends in the last branch with the
    // misspelt ones.
    if (type == "put" || type == "call") {
        leg.type = type == "put" ? LegType::put : LegType::call;
        check_fields(item, place,
                     {"type", "strike", "expiry", "quantity", "underlying", "id", "group"},
                     "an option leg");
        leg.K = number(field(item, place, "strike"), place + ".strike", false, of);
        const nlohmann::json &expiry = field(item, place, "expiry");
        leg.U = number(expiry, place + ".expiry", true, of);
        // Kept only for an expiry written in quotes; check_leg prefers it when it quotes the
        // value.
        if (expiry.is_string()) {
            leg.U_text = expiry.get<std::string>();
        }
    } else if (type == "stock") {
        leg.type = LegType::stock;
        // A strike or expiry on a stock leg is refused here as an unknown field rather than
        // ignored.
        check_fields(item, place, {"type", "quantity", "underlying", "id", "group"}, "a stock leg");
    } else {
        throw BookError(place + ".type", type.dump() + of,
                        "must be \"put\", \"call\" or \"stock\"");
    }
    leg.quantity = number(field(item, place, "quantity"), place + ".quantity", false, of);
    if (item.contains("group")) {
        leg.group = label(item.at("group"), place + ".group");
    }
    // Stays empty where the leg names none: read_book then takes its single underlying, while
    // read_multi_book refuses the leg.
    std::string underlying;
    if (item.contains("underlying")) {
        if (!item.at("underlying").is_string()) {
            throw BookError(place + ".underlying", item.at("underlying").dump(),
                            "must be a name in quotes");
        }
        underlying = item.at("underlying").get<std::string>();
    }
    return {leg, underlying};
}

// The book's legs, each with the name of its underlying ("" where it names
// none).
std::vector<std::pair<Leg, std::string>> read_legs(const nlohmann::json &document)
{
    const nlohmann::json &legs = field(document, "", "legs");
    if (!legs.is_array() || legs.empty()) {
        throw BookError("legs", legs.dump(), "must be a list of at least one leg");
    }
    std::vector<std::pair<Leg, std::string>> read;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        read.push_back(read_leg(legs[i], i));
        const std::string &id = read.back().first.id;
        // Compares with the earlier legs only, and not at all for a leg without an id. With ids a,
        // b, a the fault is placed at legs[2].id and points back to legs[0]. The work grows with
        // the square of the number of legs.
        for (std::size_t j = 0; j < i && !id.empty(); ++j) {
            if (read[j].first.id == id) {
                throw BookError("legs[" + std::to_string(i) + "].id", nlohmann::json(id).dump(),
                                "names legs[" + std::to_string(j)
                                    + "] as well; an id is unique "
                                      "in the book");
            }
        }
    }
    return read;
}

// The names of the underlyings, quoted, for a message.
std::string names_of(const std::vector<risk::Market> &markets)
{
    std::string names;
    for (const risk::Market &market : markets) {
        // Cut name by name, since BookError cuts only the value and not the text that says what is
        // allowed.
        names += (names.empty() ? "\"" : ", \"") + excerpt(market.name) + "\"";
    }
    return names;
}

// The book's name and its horizon as written, where they are given.
void read_labels(const nlohmann::json &document, Book &book)
{
    if (document.contains("name")) {
        book.name = label(document.at("name"), "name");
    }
    // Only the wording is kept; whether the string is a valid time is decided when the caller
    // reads horizon through number().
    if (document.contains("horizon") && document.at("horizon").is_string()) {
        book.T_text = document.at("horizon").get<std::string>();
    }
}

} // namespace

void check_book(const Book &book, std::size_t underlying)
{
    // The market goes first, so the horizon is known to be finite and above 0 before any expiry is
    // compared with it.
    check_market(book.market, "underlyings[" + std::to_string(underlying) + "].");
    for (std::size_t i = 0; i < book.legs.size(); ++i) {
        // The index is the leg's position in this Book. For one book out of a MultiBook that is
        // its position among the legs on that underlying, not in the file.
        check_leg(book.legs[i], "legs[" + std::to_string(i) + "].", book.market.T);
    }
}

// Gives 0 for a document of the wrong shape instead of throwing; naming that fault is left to the
// readers below.
std::size_t underlying_count(const nlohmann::json &document)
{
    if (document.is_object() && document.contains("underlyings")
        && document.at("underlyings").is_array()) {
        return document.at("underlyings").size();
    }
    return 0;
}

Book read_book(const nlohmann::json &document)
{
    // "correlation" is not in the list, so a book on one underlying that gives one is refused as
    // having an unknown field.
    check_fields(document, "", {"name", "rate", "horizon", "underlyings", "legs"}, "a book");
    Book book;
    read_labels(document, book);
    const double r = number(field(document, "", "rate"), "rate", false);
    const double T = number(field(document, "", "horizon"), "horizon", true);
    const nlohmann::json &underlyings = field(document, "", "underlyings");
    if (!underlyings.is_array() || underlyings.size() != 1) {
        throw BookError("underlyings", underlyings.dump(),
                        "must be a list of one underlying, or of several with a correlation");
    }
    book.market = read_market(underlyings.front(), 0, r, T);
    const std::vector<std::pair<Leg, std::string>> legs = read_legs(document);
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const auto &[leg, underlying] = legs[i];
        // A leg that names no underlying belongs to the only one. One that does must match its
        // name exactly.
        if (!underlying.empty() && underlying != book.market.name) {
            // Index i serves both lists because read_legs keeps the order of the file; the dump
            // shows the name as written there.
            throw BookError("legs[" + std::to_string(i) + "].underlying",
                            document.at("legs")[i].at("underlying").dump(),
                            "must name an underlying of the book (\"" + excerpt(book.market.name)
                                + "\")");
        }
        book.legs.push_back(leg);
    }
    // Ranges are checked once everything is read, so a missing field in the last leg is reported
    // before a spot of 0.
    check_book(book);
    return book;
}

risk::MultiBook read_multi_book(const nlohmann::json &document)
{
    check_fields(document, "", {"name", "rate", "horizon", "underlyings", "correlation", "legs"},
                 "a book");
    // A Book used only to carry the name and the horizon's wording, which are copied into the book
    // of each underlying below.
    Book labels;
    read_labels(document, labels);
    const double r = number(field(document, "", "rate"), "rate", false);
    const double T = number(field(document, "", "horizon"), "horizon", true);
    const nlohmann::json &underlyings = field(document, "", "underlyings");
    if (!underlyings.is_array() || underlyings.empty()) {
        throw BookError("underlyings", underlyings.dump(), "must be a list of underlyings");
    }
    std::vector<risk::Market> markets;
    for (std::size_t u = 0; u < underlyings.size(); ++u) {
        markets.push_back(read_market(underlyings[u], u, r, T));
        // Names must differ because legs find their underlying by name; with two alike, the second
        // could never be reached.
        for (std::size_t v = 0; v < u; ++v) {
            if (markets[v].name == markets[u].name) {
                throw BookError("underlyings[" + std::to_string(u) + "].name",
                                underlyings[u].at("name").dump(),
                                "names underlyings[" + std::to_string(v) + "] as well");
            }
        }
        // Done here and not at the end, so a market out of range is reported before any leg is
        // read, and the horizon is sound when check_leg uses it.
        check_market(markets[u], "underlyings[" + std::to_string(u) + "].");
    }
    risk::MultiBook book;
    for (const risk::Market &market : markets) {
        // One book per underlying in the order of the file, so books[u] belongs to markets[u]. The
        // initializer relies on the member order of Book: market, legs (none yet), name, horizon
        // as written.
        book.books.push_back({market, {}, labels.name, labels.T_text});
    }
    const std::vector<std::pair<Leg, std::string>> read = read_legs(document);
    const nlohmann::json &legs = document.at("legs");
    for (std::size_t i = 0; i < read.size(); ++i) {
        const std::string place = "legs[" + std::to_string(i) + "]";
        const auto &[leg, underlying] = read[i];
        std::size_t u = 0;
        // Ends at markets.size() where no name matches. A leg that names none lands there too,
        // since every market's name is non-empty.
        while (u < markets.size() && markets[u].name != underlying) {
            ++u;
        }
        if (u == markets.size()) {
            throw BookError(place + ".underlying",
                            legs[i].contains("underlying") ? legs[i].at("underlying").dump() : "",
                            (legs[i].contains("underlying") ? "must name" : "must be given, naming")
                                + std::string(" an underlying of the book (") + names_of(markets)
                                + ")");
        }
        // Called directly rather than through check_book so that the place carries the leg's index
        // in the file, not its position within one underlying's book.
        check_leg(leg, place + ".", T);
        book.books[u].legs.push_back(leg);
    }
    const nlohmann::json &correlation = field(document, "", "correlation");
    if (!correlation.is_array()) {
        throw BookError("correlation", correlation.dump(),
                        "must be a list of rows, one per underlying");
    }
    // Only the shape is tested here: rows that are lists of finite numbers. How many rows and
    // numbers there must be is left to correlation_cholesky, which is given the number of
    // underlyings.
    for (std::size_t i = 0; i < correlation.size(); ++i) {
        const std::string row = "correlation[" + std::to_string(i) + "]";
        if (!correlation[i].is_array()) {
            throw BookError(row, correlation[i].dump(), "must be a list of numbers");
        }
        std::vector<double> numbers;
        for (std::size_t j = 0; j < correlation[i].size(); ++j) {
            numbers.push_back(
                number(correlation[i][j], row + "[" + std::to_string(j) + "]", false));
        }
        book.correlation.push_back(numbers);
    }
    // Turned into a BookError so that a caller has one type to catch for the faults of a
    // document's content.
    try {
        book.factor = risk::correlation_cholesky(book.correlation, markets.size());
    } catch (const risk::CorrelationError &error) {
        // Its own words already name the place and the value.
        throw BookError(error.what());
    }
    return book;
}

// Writes times as numbers, never in their original wording: a horizon given as "10/252" comes out
// as its double. The legs do not name their underlying, which read_book allows.
nlohmann::json book_json(const Book &book)
{
    nlohmann::json legs = nlohmann::json::array();
    for (const Leg &leg : book.legs) {
        if (leg.type == LegType::stock) {
            // No strike or expiry: read_leg would refuse them on a stock leg.
            legs.push_back({{"type", "stock"}, {"quantity", leg.quantity}});
        } else {
            legs.push_back({{"type", leg.type == LegType::put ? "put" : "call"},
                            {"strike", leg.K},
                            {"expiry", leg.U},
                            {"quantity", leg.quantity}});
        }
        for (const auto &[key, text] :
             {std::pair<const char *, const std::string &>{"id", leg.id}, {"group", leg.group}}) {
            // Left out when empty, because label() would refuse an empty name when the result is
            // read again. The book's own name is treated the same way below.
            if (!text.empty()) {
                legs.back()[key] = text;
            }
        }
    }
    const risk::Market &market = book.market;
    // The extra pair of braces around the underlying makes a list holding one object; without it
    // the value would be the object itself, which read_book refuses.
    nlohmann::json document = {{"rate", market.r},
                               {"horizon", market.T},
                               {"underlyings",
                                {{{"name", market.name},
                                  {"spot", market.S_0},
                                  {"drift", market.mu},
                                  {"vol", market.sigma},
                                  {"dividend", market.d}}}},
                               {"legs", legs}};
    if (!book.name.empty()) {
        document["name"] = book.name;
    }
    return document;
}
