/*
 * Reads a JSON book, from a file or standard input, into the books and legs of a risk::Request,
 * and writes a one-underlying book back as JSON. read_book_request loads the text, parses it and
 * hands the document to book_request, which takes read_multi_book for more than one underlying and
 * read_book otherwise. Faults in the content start as a BookError with the place, the value and
 * what is allowed; in_named_book puts the book's name in front, and the file-level functions turn
 * the result into a BookFileError that names the file. Parsing walks the text twice, first to find
 * the place of a fault, then to build the document.
 */
#include "book_file.hpp"

#include "decimal_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

using risk::Book;
using risk::check_leg;
using risk::check_market;
using risk::Leg;
using risk::LegType;
using risk::of_leg;

// An infinity or a NaN counts as no number, so callers need to test only for an empty result.
std::optional<double> read_number(const std::string &text)
{
    const std::optional<double> value = risk::read_decimal(text);
    if (!value || !std::isfinite(*value)) {
        return std::nullopt;
    }
    return value;
}

// Splits at the first slash: "10/252" gives about 0.0397, and "0.25", having no slash, is read as
// a plain number. A zero denominator gives no value, and neither does a quotient that overflows,
// such as 1e300/1e-300, though both of its parts are finite.
std::optional<double> read_time(const std::string &text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return read_number(text);
    }
    const auto numerator = read_number(text.substr(0, slash));
    const auto denominator = read_number(text.substr(slash + 1));
    if (numerator && denominator && *denominator != 0 && std::isfinite(*numerator / *denominator)) {
        return *numerator / *denominator;
    }
    return std::nullopt;
}

namespace {

const char *const a_number = "must be a finite number";

// Every field of an object known, or the first unknown one refused.
void check_fields(const nlohmann::json &object, const std::string &place,
                  const std::vector<std::string> &known, const std::string &what)
{
    // Without this test a list would be walked with its indices as keys and refused for an unknown
    // field "0", and an empty list would pass.
    if (!object.is_object()) {
        throw BookError(place, object.dump(), "must be an object");
    }
    for (const auto &item : object.items()) {
        // A misspelt "strik" in the third leg is reported at legs[2].strik with the list of fields
        // allowed there. The value is left empty because the fault is in the key. At the top level
        // the place is empty and no dot is written.
        if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
            std::string allowed = "no such field; " + what + " has ";
            for (std::size_t i = 0; i < known.size(); ++i) {
                allowed += (i == 0 ? "" : ", ") + known[i];
            }
            throw BookError(place + (place.empty() ? "" : ".") + excerpt(item.key()), "", allowed);
        }
    }
}

// The reference points into `object`, which must outlive it. On a value that is not an object find
// gives end(), which would be reported as a missing field, so callers make sure of the object
// first.
const nlohmann::json &field(const nlohmann::json &object, const std::string &place,
                            const std::string &name)
{
    const auto found = object.find(name);
    if (found == object.end()) {
        throw BookError(place + (place.empty() ? "" : ".") + name, "", "is missing");
    }
    return *found;
}

// `time` also admits strings, through read_time; without it a quoted "100" is refused like other
// text. A time string that does not read falls through to the same throw as a wrong type. `of_leg`
// is a suffix put after the value in the message, so that the reader can tell which leg is meant.
double number(const nlohmann::json &value, const std::string &place, bool time,
              const std::string &of_leg = "")
{
    if (value.is_number() && std::isfinite(value.get<double>())) {
        return value.get<double>();
    }
    if (time && value.is_string()) {
        if (const auto read = read_time(value.get<std::string>())) {
            return *read;
        }
    }
    throw BookError(place, value.dump() + of_leg,
                    time ? "must be a finite number or a fraction such as \"10/252\"" : a_number);
}

// The place of each value as the parser meets it (legs[2].strike), kept
// where the parse stops: at a fault of the text, or where this stops it, at
// a key given twice in its object or at a list or object nested deeper than
// max_book_depth.
class FieldPath : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Why the walk ended. parse_book_text chooses its message by this, and `none` stands as long
    // as no handler has stopped the parse.
    enum class Stop { none, syntax, too_large, duplicate, too_deep };
    Stop stop = Stop::none;
    std::string place;
    // The text the parser last read, set in parse_error; for a number that is too large it is the
    // value shown to the user.
    std::string token;
    // A copy of the library's error, because the one handed to parse_error is a reference that
    // belongs to the parser. parse_book_text throws it on once the walk is over.
    std::optional<nlohmann::json::parse_error> syntax_error;

    // The handlers for plain values ignore the value itself: this pass needs only to count that
    // one more is complete. Returning true lets the parser go on, false ends it.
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
        // The key is stored before the duplicate test, so that the place built by stop_at ends in
        // the repeated key and not in the one before it. A key can occur only inside an object, so
        // there is a frame to hold it.
        frames.back().key = name;
        if (!frames.back().keys.insert(name).second) {
            return stop_at(Stop::duplicate);
        }
        return true;
    }
    bool end_object() override
    {
        // The frame goes first, and value() then counts the closed object as one item of the list
        // around it. In the other order the parent's index would stay behind, and later places
        // would be one too low.
        frames.pop_back();
        return value();
    }
    bool start_array(std::size_t /*elements*/) override { return start(true); }
    bool end_array() override
    {
        // Popped before counting for the same reason as an object: otherwise the closed list would
        // count itself as its own item.
        frames.pop_back();
        return value();
    }
    bool parse_error(std::size_t /*position*/, const std::string &last_token,
                     const nlohmann::detail::exception &error) override
    {
        // 406: a number beyond every double; any other, a fault of the text.
        const auto *syntax = dynamic_cast<const nlohmann::json::parse_error *>(&error);
        // The cast gives null for an error of another class. Nothing is stored then, and
        // parse_book_text lets the library raise the error again.
        if (error.id != 406 && syntax != nullptr) {
            syntax_error.emplace(*syntax);
        }
        token = last_token;
        return stop_at(error.id == 406 ? Stop::too_large : Stop::syntax);
    }

  private:
    // An object or list still open. Lists use `index`, the position of the item being read;
    // objects use `key`, the latest key, and `keys`, the ones seen so far in this object alone, so
    // the same key in two legs is no duplicate.
    struct Frame {
        bool array;
        std::size_t index;
        std::string key;
        std::set<std::string> keys;
    };
    std::vector<Frame> frames;

    bool start(bool array)
    {
        // Tested before the push, so max_book_depth levels may be open at once and the next one is
        // refused. The frames then still describe the spot where that value begins.
        if (frames.size() == max_book_depth) {
            return stop_at(Stop::too_deep);
        }
        frames.push_back({array, 0, "", {}});
        return true;
    }

    // Joins the open frames from the outside in: key "legs", index 2 and key "strike" give
    // legs[2].strike. It appends to `place`, so it must run once per parse, which holds because
    // its false return ends the parse.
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
        if (!frames.empty() && frames.back().array) {
            ++frames.back().index;
        }
        return true;
    }
};

} // namespace

// The first pass builds nothing and serves to refuse what the second would not report with a
// place, or, like a repeated key, would let through. The text is parsed into a document only after
// that pass has succeeded.
nlohmann::json parse_book_text(const std::string &text)
{
    FieldPath path;
    if (!nlohmann::json::sax_parse(text, &path)) {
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
            // A fault of the text keeps the library's own error, whose message read_book_file
            // tidies. With none stored, control leaves the switch and the parse below throws
            // instead.
            if (path.syntax_error) {
                throw *path.syntax_error;
            }
            break;
        }
    }
    return nlohmann::json::parse(text);
}

namespace {

// A label (an id, a group, the book's name): a name in quotes.
std::string label(const nlohmann::json &value, const std::string &place)
{
    // Refusing an empty name lets the empty string stand for "not given" in ids, groups and book
    // names elsewhere in this code.
    if (!value.is_string() || value.get<std::string>().empty()) {
        throw BookError(place, value.dump(), "must be a name in quotes");
    }
    return value.get<std::string>();
}

// An underlying of the file at index i: its name and inputs, with the book's
// rate and horizon.
risk::Market read_market(const nlohmann::json &u, std::size_t i, double r, double T)
{
    const std::string place = "underlyings[" + std::to_string(i) + "]";
    if (!u.is_object()) {
        throw BookError(place, u.dump(), "must be an object");
    }
    check_fields(u, place, {"name", "spot", "drift", "vol", "dividend", "garch"}, "an underlying");
    // The GARCH(1,1) fit that --fit records beside the vol it gave: for the
    // reader, no input of the figures.
    if (u.contains("garch") && !u["garch"].is_object()) {
        throw BookError(place + ".garch", u["garch"].dump(),
                        "must be an object {mu, omega, alpha, beta, log_likelihood}");
    }
    const nlohmann::json &name = field(u, place, "name");
    if (!name.is_string() || name.get<std::string>().empty()) {
        throw BookError(place + ".name", name.dump(), "must be a name in quotes");
    }
    // Only presence, type and finiteness are settled by now. Limits on the values are left to
    // check_book or check_market, which the two readers call on what this returns.
    risk::Market market;
    market.name = name.get<std::string>();
    market.S_0 = number(field(u, place, "spot"), place + ".spot", false);
    market.mu = number(field(u, place, "drift"), place + ".drift", false);
    market.sigma = number(field(u, place, "vol"), place + ".vol", false);
    // The one optional input: an underlying without a dividend gets 0.
    market.d = u.contains("dividend") ? number(u.at("dividend"), place + ".dividend", false) : 0.0;
    // Rate and horizon belong to the whole book, so each market of a book with several carries the
    // same pair.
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
    // The type is read first because it decides which other fields are allowed.
    const nlohmann::json &type = field(item, place, "type");
    Leg leg;
    if (item.contains("id")) {
        leg.id = label(item.at("id"), place + ".id");
    }
    // The id is read before the remaining fields so that their messages can name the leg.
    const std::string of = of_leg(leg.id);
    if (type == "put" || type == "call") {
        leg.type = type == "put" ? LegType::put : LegType::call;
        check_fields(item, place,
                     {"type", "strike", "expiry", "quantity", "underlying", "id", "group"},
                     "an option leg");
        leg.K = number(field(item, place, "strike"), place + ".strike", false, of);
        const nlohmann::json &expiry = field(item, place, "expiry");
        leg.U = number(expiry, place + ".expiry", true, of);
        // Keeps the expiry as the file wrote it: "10/252" gives U of about 0.0397 and U_text
        // "10/252". An expiry given as a number leaves U_text unset.
        if (expiry.is_string()) {
            leg.U_text = expiry.get<std::string>();
        }
    } else if (type == "stock") {
        leg.type = LegType::stock;
        // A strike or an expiry on a stock leg is refused here as an unknown field, so K and U
        // keep their defaults.
        check_fields(item, place, {"type", "quantity", "underlying", "id", "group"}, "a stock leg");
    } else {
        throw BookError(place + ".type", type.dump() + of,
                        "must be \"put\", \"call\" or \"stock\"");
    }
    leg.quantity = number(field(item, place, "quantity"), place + ".quantity", false, of);
    if (item.contains("group")) {
        leg.group = label(item.at("group"), place + ".group");
    }
    // Stays empty when the field is left out, and an empty string in the file comes to the same.
    // What that means is up to the caller: a book of one underlying accepts it, a book of several
    // refuses it.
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
        // Compares with the legs before this one, so the message points at the earliest leg of the
        // same id. Legs without an id skip the loop, so many of them may stand in one book.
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
    // Only a horizon in quotes, such as "10/252", is kept as text. It is copied unchecked, since
    // number() tests the same field when the readers take its value.
    if (document.contains("horizon") && document.at("horizon").is_string()) {
        book.T_text = document.at("horizon").get<std::string>();
    }
}

// A fault of a book that has a name, said with the name first, in one form
// for every message about the book: book "desk A": legs[2].strike -1 (leg
// "x"): must be ...; the place, the value and what is allowed kept apart
// as before, the name before the place.
template <typename Read> auto in_named_book(const nlohmann::json &document, const Read &read)
{
    try {
        return read();
    } catch (const risk::InputError &error) {
        const bool named = document.is_object() && document.contains("name")
                           && document.at("name").is_string()
                           && !document.at("name").get<std::string>().empty();
        // Rethrown as it is, so the error keeps its own type and parts.
        if (!named) {
            throw;
        }
        const std::string book =
            "book " + risk::quoted(document.at("name").get<std::string>()) + ": ";
        // An error without a field has nothing but its message, so the name goes in front of the
        // whole of it. One with a field gets the name before the place, with value and allowed
        // passed on separately.
        if (error.field.empty()) {
            throw BookError(book + error.what());
        }
        throw BookError(book + error.field, error.value, error.allowed);
    }
}

Book read_one_book(const nlohmann::json &document);
risk::MultiBook read_several_books(const nlohmann::json &document);

} // namespace

// Does not throw: a missing or malformed list counts as 0, which sends the document to read_book,
// where the fault is reported with its place.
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
    return in_named_book(document, [&] { return read_one_book(document); });
}

risk::MultiBook read_multi_book(const nlohmann::json &document)
{
    return in_named_book(document, [&] { return read_several_books(document); });
}

namespace {

Book read_one_book(const nlohmann::json &document)
{
    // "correlation" is not among the known fields, so a book with one stops here as having an
    // unknown field, before its underlyings are counted.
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
        // With a single underlying a leg need not name it, but a name that is given must match.
        if (!underlying.empty() && underlying != book.market.name) {
            throw BookError("legs[" + std::to_string(i) + "].underlying",
                            document.at("legs")[i].at("underlying").dump(),
                            "must name an underlying of the book (\"" + excerpt(book.market.name)
                                + "\")");
        }
        book.legs.push_back(leg);
    }
    // Comes last because it needs the market and the legs together.
    check_book(book);
    return book;
}

risk::MultiBook read_several_books(const nlohmann::json &document)
{
    check_fields(document, "", {"name", "rate", "horizon", "underlyings", "correlation", "legs"},
                 "a book");
    // Used just to carry the name and the horizon's text, which are copied into each underlying's
    // book below.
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
        // Legs find their underlying by name, so a repeated name would send all of them to the
        // first of the two.
        for (std::size_t v = 0; v < u; ++v) {
            if (markets[v].name == markets[u].name) {
                throw BookError("underlyings[" + std::to_string(u) + "].name",
                                underlyings[u].at("name").dump(),
                                "names underlyings[" + std::to_string(v) + "] as well");
            }
        }
        check_market(markets[u], "underlyings[" + std::to_string(u) + "].");
    }
    risk::MultiBook book;
    // One book per underlying, in the file's order. The index u therefore means the same in
    // markets, in book.books and in the legs that book_request records. An underlying that no leg
    // names keeps a book without legs.
    for (const risk::Market &market : markets) {
        book.books.push_back({market, {}, labels.name, labels.T_text});
    }
    const std::vector<std::pair<Leg, std::string>> read = read_legs(document);
    const nlohmann::json &legs = document.at("legs");
    for (std::size_t i = 0; i < read.size(); ++i) {
        const std::string place = "legs[" + std::to_string(i) + "]";
        const auto &[leg, underlying] = read[i];
        std::size_t u = 0;
        // Stops at markets.size() when nothing matches. Names of underlyings are not empty, so a
        // leg that gives none ends there too.
        while (u < markets.size() && markets[u].name != underlying) {
            ++u;
        }
        if (u == markets.size()) {
            // Two faults share this throw: a wrong name is shown with its value, a missing one
            // with an empty value and a different wording.
            throw BookError(place + ".underlying",
                            legs[i].contains("underlying") ? legs[i].at("underlying").dump() : "",
                            (legs[i].contains("underlying") ? "must name" : "must be given, naming")
                                + std::string(" an underlying of the book (") + names_of(markets)
                                + ")");
        }
        check_leg(leg, place + ".", T);
        book.books[u].legs.push_back(leg);
    }
    const nlohmann::json &correlation = field(document, "", "correlation");
    if (!correlation.is_array()) {
        throw BookError("correlation", correlation.dump(),
                        "must be a list of rows, one per underlying");
    }
    // Settles types only: each row a list, each entry a finite number. The shape is not tested in
    // this loop; the number of markets goes to correlation_cholesky along with the rows.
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
    try {
        book.factor = risk::correlation_cholesky(book.correlation, markets.size());
    } catch (const risk::CorrelationError &error) {
        // Its own words already name the place and the value.
        throw BookError(error.what());
    }
    return book;
}

} // namespace

// The legs carry no underlying, which read_book accepts for a single one. Expiries and the horizon
// are written as numbers, so a "10/252" in the source file comes out as its decimal value.
nlohmann::json book_json(const Book &book)
{
    // Made a list explicitly, so a book without legs gives an empty list and not null.
    nlohmann::json legs = nlohmann::json::array();
    for (const Leg &leg : book.legs) {
        if (leg.type == LegType::stock) {
            legs.push_back({{"type", "stock"}, {"quantity", leg.quantity}});
        } else {
            legs.push_back({{"type", leg.type == LegType::put ? "put" : "call"},
                            {"strike", leg.K},
                            {"expiry", leg.U},
                            {"quantity", leg.quantity}});
        }
        for (const auto &[key, text] :
             {std::pair<const char *, const std::string &>{"id", leg.id}, {"group", leg.group}}) {
            // Left out when empty, because label() refuses an empty name on reading.
            if (!text.empty()) {
                legs.back()[key] = text;
            }
        }
    }
    const risk::Market &market = book.market;
    // The extra pair of braces around the market's fields makes the value a list holding one
    // object; without it "underlyings" would be the object itself.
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

// The text of the book file `name`, at most max_book_bytes; a read error
// with its cause.
std::string read_book_text(const std::string &name, std::istream &in)
{
    const std::string flag = "--book '" + excerpt(name, 256) + "'";
    if (name.empty()) {
        throw BookFileError(flag + ": names no file; give a file's name, or - for standard input");
    }
    // Builds the error without throwing it, so both reading loops can share the text. Shifting
    // right by 20 bits turns bytes into whole MiB.
    const auto too_large = [&] {
        return BookFileError(flag + ": is larger than " + std::to_string(max_book_bytes >> 20)
                             + " MiB, more than any book; a book file is at most "
                             + std::to_string(max_book_bytes) + " bytes");
    };
    std::string text;
    // Blocks of 65,536 bytes. The size is tested after each block, so an oversized input is given
    // up at most one block past the limit instead of being read to its end.
    std::vector<char> block(1 << 16);
    if (name == "-") {
        // A read error stops the stream's read with the exception that says
        // why, not as the end of the input.
        const std::ios::iostate mask = in.exceptions();
        try {
            in.exceptions(std::ios::badbit);
            // The end of the input sets eofbit and failbit but not badbit, so it ends the loop
            // without an exception. gcount then covers the last, partial block.
            while (in) {
                in.read(block.data(), static_cast<std::streamsize>(block.size()));
                text.append(block.data(), static_cast<std::size_t>(in.gcount()));
                if (text.size() > max_book_bytes) {
                    throw too_large();
                }
            }
        } catch (const std::exception &error) {
            // The size error is thrown inside this try as well, and must pass through unchanged
            // rather than be reported as a failed read.
            if (dynamic_cast<const BookFileError *>(&error) != nullptr) {
                throw;
            }
            const auto *system = dynamic_cast<const std::system_error *>(&error);
            // The stream's own ios_base::failure is a system_error too, but of the iostream
            // category, whose message names no cause. Only a code of the generic category, an
            // errno value, is shown by its message; otherwise what() is used.
            const bool cause =
                system != nullptr && system->code().category() == std::generic_category();
            // The stream's badbit may still be set, and putting back a mask that includes it would
            // throw at once, in place of the error below. So it is left out of the mask.
            in.exceptions(mask & ~std::ios::badbit);
            throw BookFileError(flag + ": cannot be read: "
                                + printable(cause ? system->code().message() : error.what()));
        }
        in.exceptions(mask);
        return text;
    }
    // Cleared so that the reason reported below is that of fopen and not of an earlier call.
    errno = 0;
    // Owning the handle closes the file on the return and on each throw below.
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(name.c_str(), "rb"),
                                                                &std::fclose);
    if (!file) {
        throw BookFileError(flag + ": cannot be read: " + std::strerror(errno));
    }
    while (true) {
        errno = 0;
        const std::size_t read = std::fread(block.data(), 1, block.size(), file.get());
        text.append(block.data(), read);
        if (text.size() > max_book_bytes) {
            throw too_large();
        }
        // A short block means the end or an error, and ferror tells which. A file whose size is an
        // exact multiple of the block takes one more read, of 0 bytes. On Linux a directory can be
        // opened by fopen and fails only here.
        if (read < block.size()) {
            if (std::ferror(file.get()) != 0) {
                throw BookFileError(flag + ": cannot be read: "
                                    + (errno != 0 ? std::strerror(errno) : "read error"));
            }
            return text;
        }
    }
}

// The book in the file named `name`, or in `in` (standard input) for "-".
nlohmann::json read_book_file(const std::string &name, std::istream &in)
{
    const std::string text = read_book_text(name, in);
    try {
        return parse_book_text(text);
    } catch (const BookError &error) {
        throw BookFileError(excerpt(name, 256) + ": " + error.what());
    } catch (const nlohmann::json::exception &error) {
        std::string what = error.what();
        // Without the library's own tag, [json.exception.parse_error.101].
        const std::size_t tag = what.find("] ");
        // Cut only when the message really starts with the tag, since "] " may also occur further
        // on, in quoted text.
        if (tag != std::string::npos && what.rfind("[json.exception", 0) == 0) {
            what = what.substr(tag + 2);
        }
        // The token it quotes cut to an excerpt: it may be a whole string.
        const std::string read = "last read: '";
        const std::size_t from = what.find(read);
        // Searched from the end because the quoted token may contain the same words. Where the
        // message has no "expected" part, the closing quote is its last character.
        std::size_t to = what.rfind("'; expected ");
        to = to != std::string::npos ? to : what.size() - 1;
        // Makes sure that `to` lies past the opening quote and is itself a quote before cutting.
        // "last read: '" is 12 characters, so for a token abc the length to - from - 12 is 3. If
        // the pattern does not fit, the message stays whole.
        if (from != std::string::npos && to >= from + read.size() && what[to] == '\'') {
            what = what.substr(0, from + read.size())
                   + excerpt(what.substr(from + read.size(), to - from - read.size()))
                   + what.substr(to);
        }
        throw BookFileError("--book '" + excerpt(name, 256) + "': not JSON: " + printable(what));
    }
}

void book_request(const nlohmann::json &document, risk::Request &request)
{
    const std::size_t count = underlying_count(document);
    // Only the count is wrapped here. read_book and read_multi_book do their own wrapping, and a
    // second layer would put the book's name in the message twice.
    in_named_book(document, [&] {
        if (count > risk::most_underlyings) {
            throw BookError("underlyings", std::to_string(count) + " underlyings",
                            "a book may have at most " + std::to_string(risk::most_underlyings)
                                + " (delta_normal; fewer for the other methods)");
        }
    });
    if (count > 1) {
        request.several = read_multi_book(document);
        // `book` holds a copy of the first underlying's book when there are several.
        request.book = request.several->books.front();
        // Each leg's underlying, in the file's order.
        const std::vector<Book> &books = request.several->books;
        const nlohmann::json &legs = document.at("legs");
        request.legs.clear();
        for (std::size_t i = 0; i < legs.size(); ++i) {
            // read_multi_book has already refused legs that name no underlying and underlyings of
            // the same name, so exactly one u matches and request.legs gets one entry per leg.
            const std::string underlying = legs[i].value("underlying", std::string());
            for (std::size_t u = 0; u < books.size(); ++u) {
                if (books[u].market.name == underlying) {
                    request.legs.push_back({i, u});
                }
            }
        }
    } else {
        // Clears what an earlier book of several underlyings may have left in the same request.
        request.several.reset();
        request.legs.clear();
        request.book = read_book(document);
    }
    request.simulated_shares = true;
}

nlohmann::json read_book_request(const std::string &name, std::istream &in, risk::Request &request)
{
    nlohmann::json document = read_book_file(name, in);
    const std::size_t count = underlying_count(document);
    // The same limit as in book_request, tested first so that the message can name the --book
    // flag. book_request keeps its own test for documents that reach it directly.
    if (count > risk::most_underlyings) {
        throw BookFileError("--book '" + excerpt(name, 256) + "': has " + std::to_string(count)
                            + " underlyings; a book may have at most "
                            + std::to_string(risk::most_underlyings)
                            + " (delta_normal; fewer for the other methods)");
    }
    try {
        book_request(document, request);
    } catch (const risk::InputError &error) {
        // The message already holds the place and, if there is one, the book's name; the file's
        // name goes in front.
        throw BookFileError(excerpt(name, 256) + ": " + error.what());
    }
    return document;
}
