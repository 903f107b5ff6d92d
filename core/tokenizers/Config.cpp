/*
 * Implements a configuration value: a variant of null, text, integer, float, boolean, token, array
 * or dictionary, with conversion from and to JSON. JSON enters by one of two recursive walks,
 * converted() or decoded(), which treat booleans and [id, text] pairs differently. Readers then go
 * down by key, where a missing entry gives a shared null value, and finish with a typed accessor
 * that returns nothing on a mismatch. Arrays and dictionaries sit behind shared pointers to const
 * data, so edits build a new dictionary. Equality, hashing, description and JSON output each
 * dispatch on the stored kind and recurse into the containers.
 */
#include "core/tokenizers/Config.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/support/JSONSerialization.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by the stored type; a
// type without a matching branch fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// One null value that lives until the program ends, so the subscript operators can return a
// reference even when nothing was found.
const Config& nullConfig() {
    static const Config null;
    return null;
}

// ASCII names are widened byte by byte, which gives the same units as decoding them. The first
// byte of 0x80 or more drops that work and decodes the whole name as UTF-8. The cast matters
// because plain char may be signed, and such bytes would then compare as negative.
BinaryDistinctString keyFromName(std::string_view name) {
    std::u16string units;
    units.reserve(name.size());
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return BinaryDistinctString(name);
        units.push_back(static_cast<char16_t>(c));
    }
    return BinaryDistinctString(std::move(units));
}

// Shortest decimal digits and the exponent of the first digit (value = d.ddd x 10^exponent).
std::pair<std::string, int> shortestDigits(float number) {
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same float.
    // 12.5 comes out as "1.25e+01", which the code below splits into the digits "125" and the
    // exponent 1.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    const std::string text(buffer, result.ptr);
    const auto e = text.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (text[i] >= '0' && text[i] <= '9')
            digits.push_back(text[i]);
    return {digits, std::atoi(text.c_str() + e + 1)};
}

// A float as the platform prints one: "0.1", "1.0", "16777216.0", "1e-05", "1.6777218e+07".
std::string floatDescription(float number) {
    if (std::isnan(number))
        return "nan";
    if (std::isinf(number))
        return number < 0 ? "-inf" : "inf";
    // The sign is taken from the sign bit, so negative zero prints as "-0.0"; after this only the
    // absolute value is formatted.
    const std::string sign = std::signbit(number) ? "-" : "";
    if (number == 0)
        return sign + "0.0";
    auto [digits, exponent] = shortestDigits(std::fabs(number));
    // Exponent form is used below 0.0001 and above 2^24, the point up to which a float holds every
    // whole number. 0.00001 has the digit "1" and exponent -5, and the power is padded to two
    // digits: "1e-05". 16777216 itself still prints in full.
    if (exponent < -4 || std::fabs(number) > 16777216.0f) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1)
            mantissa += "." + digits.substr(1);
        const std::string power = std::to_string(std::abs(exponent));
        return sign + mantissa + (exponent < 0 ? "e-" : "e+") + (power.size() < 2 ? "0" : "") +
               power;
    }
    // The first digit stands at place -exponent after the point, so one zero fewer goes before it:
    // 0.05 has exponent -2 and gets one zero.
    if (exponent < 0)
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    // Number of digits before the point. 150 has the digits "15" and exponent 2, so one zero is
    // added to fill three places, giving "150.0"; 12.5 has two places and is split into "12" and
    // "5".
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole)
        return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// The double whose shortest text is the float's shortest text, so JSON shows "0.1", not
// "0.10000000149011612".
double shortestDouble(float number) {
    // Infinities and NaN have no decimal digits to go through, so they are widened directly.
    if (!std::isfinite(number))
        return static_cast<double>(number);
    char buffer[64];
    // to_chars does not terminate its output, and strtod needs the zero byte written on the next
    // line.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    *result.ptr = '\0';
    return std::strtod(buffer, nullptr);
}

// A double that is a whole number within the signed 64-bit range.
std::optional<std::int64_t> wholeNumber(double number) {
    // NaN fails the first test because it is unequal to itself, and infinities fail the range
    // tests. The upper bound is exclusive: 2^63 is exact as a double but one more than the largest
    // int64, and converting it would be undefined.
    if (std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

std::optional<std::int64_t> decodedInteger(const nlohmann::json& json) {
    // The JSON library's is_number_integer() is also true for unsigned numbers, so those are
    // excluded here and range-checked below. An unsigned value above INT64_MAX yields nothing, and
    // the callers then take it as a double. A float such as 3.0 becomes 3.
    if (json.is_number_integer() && !json.is_number_unsigned())
        return json.get<std::int64_t>();
    if (json.is_number_unsigned() && json.get<std::uint64_t>() <= INT64_MAX)
        return static_cast<std::int64_t>(json.get<std::uint64_t>());
    if (json.is_number_float())
        return wholeNumber(json.get<double>());
    return std::nullopt;
}

// A parsed JSON value as a configuration value. A tree built elsewhere than by the JSON reader
// may nest deeper than the reader allows; it is refused before the walk goes deeper.
Config converted(const nlohmann::json& json, int depth) {
    using Type = nlohmann::json::value_t;
    switch (json.type()) {
    case Type::object: {
        checkJSONNestingDepth(depth);
        Config::Dictionary dictionary;
        dictionary.reserve(json.size());
        // Keys that differ as bytes can decode to the same units, since invalid UTF-8 becomes
        // U+FFFD; emplace then keeps the first entry.
        for (const auto& [key, value] : json.items())
            dictionary.emplace(BinaryDistinctString(std::string_view(key)),
                               converted(value, depth + 1));
        return Config::dictionary(std::move(dictionary));
    }
    case Type::array: {
        checkJSONNestingDepth(depth);
        Config::Array elements;
        elements.reserve(json.size());
        for (const auto& element : json)
            elements.push_back(converted(element, depth + 1));
        return Config::array(std::move(elements));
    }
    case Type::string:
        return Config(BinaryDistinctString(std::string_view(json.get_ref<const std::string&>())));
    case Type::boolean:
        // Booleans become the integers 1 and 0 here, whereas decoded() keeps them as booleans.
        // Config::boolean() reads both forms.
        return Config(std::int64_t{json.get<bool>() ? 1 : 0});
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
        if (const auto whole = decodedInteger(json))
            return Config(*whole);
        return Config(json.get<double>());
    case Type::null:
        return Config();
    case Type::binary:
    case Type::discarded:
        break;
    }
    // Reached only for binary and discarded values, which have no counterpart among the
    // configuration kinds.
    throw ContractError(std::string("unknown type: ") + json.type_name() + " " + json.dump());
}

// Decoding of a JSON value, nested no deeper than the JSON reader allows.
Config decoded(const nlohmann::json& json, int depth) {
    if (json.is_null())
        return Config();
    // Must come before the general number test, which would also match whole numbers and turn them
    // into doubles.
    if (const auto whole = decodedInteger(json))
        return Config(*whole);
    if (json.is_number())
        return Config(json.get<double>());
    if (json.is_boolean())
        return Config(json.get<bool>());
    if (json.is_string())
        return Config(BinaryDistinctString(std::string_view(json.get_ref<const std::string&>())));
    if (json.is_array()) {
        // A two-element array of a non-negative integer and a string is read as a token, so [5,
        // "a"] does not stay an array, while [5.0, "a"] does. An id of 2^63 or more would look
        // negative as an int64; the unsigned test lets it through. The check precedes the depth
        // check, so a token does not count as a nesting level.
        const bool pair = json.size() == 2 && json[1].is_string() &&
                          ((json[0].is_number_integer() && json[0].get<std::int64_t>() >= 0) ||
                           json[0].is_number_unsigned());
        if (pair)
            return Config::token(
                json[0].get<std::uint64_t>(),
                BinaryDistinctString(std::string_view(json[1].get_ref<const std::string&>())));
        checkJSONNestingDepth(depth);
        Config::Array elements;
        elements.reserve(json.size());
        for (const auto& element : json)
            elements.push_back(decoded(element, depth + 1));
        return Config::array(std::move(elements));
    }
    if (json.is_object()) {
        checkJSONNestingDepth(depth);
        Config::Dictionary entries;
        entries.reserve(json.size());
        for (const auto& [key, value] : json.items())
            entries.emplace(BinaryDistinctString(std::string_view(key)), decoded(value, depth + 1));
        return Config::dictionary(std::move(entries));
    }
    return Config();
}

} // namespace

Config Config::array(Array elements) {
    return Config(Data(std::make_shared<const Array>(std::move(elements))));
}

Config Config::dictionary(Dictionary entries) {
    return Config(Data(std::make_shared<const Dictionary>(std::move(entries))));
}

// When a key is repeated in the list, the last value wins.
Config
Config::dictionaryLiteral(std::initializer_list<std::pair<BinaryDistinctString, Config>> entries) {
    Dictionary dictionary;
    for (const auto& [key, value] : entries)
        dictionary.insert_or_assign(key, value);
    return Config::dictionary(std::move(dictionary));
}

// Works on a copy, so other holders of the shared dictionary see no change. A value that is not a
// dictionary is treated as an empty one, and the result then holds just this entry. The key is
// stored as given, without the uncamelCase() step that lookup uses.
Config Config::setting(const BinaryDistinctString& key, Config value) const {
    const auto entries = dictionary();
    Dictionary edited = entries ? *entries : Dictionary{};
    edited.insert_or_assign(key, std::move(value));
    return Config::dictionary(std::move(edited));
}

Config Config::removing(const BinaryDistinctString& key) const {
    const auto entries = dictionary();
    Dictionary edited = entries ? *entries : Dictionary{};
    // Erases the exact key only; if it is absent, the result is an equal copy.
    edited.erase(key);
    return Config::dictionary(std::move(edited));
}

Config Config::token(std::uint64_t id, BinaryDistinctString text) {
    return Config(Data(Token{id, std::move(text)}));
}

// Unlike from_json, this walk leaves an [id, text] pair as an array and throws on JSON kinds it
// cannot represent.
Config Config::convertToBinaryDistinctKeys(const nlohmann::json& json) {
    return converted(json, 0);
}

// Puts an underscore before an uppercase letter only if the scalar before it was not uppercase, so
// "modelMaxLength" gives "model_max_length" while a run stays together: "HTTPServer" gives
// "httpserver". The flag starts false so that a leading capital gets no underscore.
BinaryDistinctString Config::uncamelCase(const BinaryDistinctString& key) {
    std::u16string snake;
    snake.reserve(key.value().size() + 4);
    bool previousNotUpper = false;
    for (const char32_t scalar : Platform::toScalars(key.value())) {
        const bool upper = Platform::isUppercaseLetter(scalar);
        if (upper) {
            if (previousNotUpper)
                snake.push_back(u'_');
            // Lowercased as text rather than as one scalar, because a full mapping can yield
            // several scalars, as U+0130 does.
            std::u16string one;
            Platform::appendScalar(one, scalar);
            snake += Platform::lowercased(one);
        } else {
            Platform::appendScalar(snake, scalar);
        }
        previousNotUpper = !upper;
    }
    return BinaryDistinctString(std::move(snake));
}

// The exact spelling is tried first, and only then the snake-case form, so an entry stored as
// "modelType" wins over "model_type" for that key. A value that is not a dictionary also gives
// null, so lookups can be chained without checks. The reference points into the shared dictionary
// and must not outlive its last owner.
const Config& Config::operator[](const BinaryDistinctString& key) const& {
    const auto* entries = std::get_if<std::shared_ptr<const Dictionary>>(&value_);
    if (!entries)
        return nullConfig();
    const Dictionary& dictionary = **entries;
    if (const auto it = dictionary.find(key); it != dictionary.end())
        return it->second;
    if (const auto it = dictionary.find(uncamelCase(key)); it != dictionary.end())
        return it->second;
    return nullConfig();
}

const Config& Config::operator[](std::string_view name) const& {
    return (*this)[keyFromName(name)];
}

// Tells two cases apart that the subscript merges: nothing when this is not a dictionary, and a
// null value when the key is absent.
std::optional<Config> Config::member(std::string_view name) const {
    if (kind() != Kind::dictionary)
        return std::nullopt;
    return (*this)[name];
}

std::optional<std::u16string> Config::string() const {
    if (const auto* text = std::get_if<BinaryDistinctString>(&value_))
        return text->value();
    return std::nullopt;
}

std::optional<std::int64_t> Config::integer() const {
    if (const auto* number = std::get_if<std::int64_t>(&value_))
        return *number;
    return std::nullopt;
}

std::optional<float> Config::floating() const {
    if (const auto* number = std::get_if<float>(&value_))
        return *number;
    // Integers are accepted too, but above 2^24 they may be rounded to the nearest float. The
    // reverse does not hold: integer() refuses a stored float.
    if (const auto* number = std::get_if<std::int64_t>(&value_))
        return static_cast<float>(*number);
    return std::nullopt;
}

std::optional<bool> Config::boolean() const {
    if (const auto* flag = std::get_if<bool>(&value_))
        return *flag;
    // Of the integers only 1 is true; all others are false, not a mismatch. Text is matched below
    // without regard to case, and unknown words give nothing.
    if (const auto* number = std::get_if<std::int64_t>(&value_))
        return *number == 1;
    if (const auto* text = std::get_if<BinaryDistinctString>(&value_)) {
        const std::u16string lower = Platform::lowercased(text->value());
        if (lower == u"true" || lower == u"t" || lower == u"1")
            return true;
        if (lower == u"false" || lower == u"f" || lower == u"0")
            return false;
    }
    return std::nullopt;
}

// Hands out shared ownership of the stored elements rather than a copy, or a null pointer for
// other kinds.
std::shared_ptr<const Config::Array> Config::array() const {
    if (const auto* elements = std::get_if<std::shared_ptr<const Array>>(&value_))
        return *elements;
    return nullptr;
}

std::shared_ptr<const Config::Dictionary> Config::dictionary() const {
    if (const auto* entries = std::get_if<std::shared_ptr<const Dictionary>>(&value_))
        return *entries;
    return nullptr;
}

std::optional<std::pair<std::uint64_t, std::u16string>> Config::token() const {
    if (const auto* token = std::get_if<Token>(&value_))
        return std::pair{token->id, token->text.value()};
    // An array also passes as a token, but in the order text, then id: ["a", 5] gives (5, "a"). A
    // negative id is refused because the result is unsigned.
    if (const auto elements = array(); elements && elements->size() == 2) {
        const auto text = (*elements)[0].string();
        const auto id = (*elements)[1].integer();
        if (text && id && *id >= 0)
            return std::pair{static_cast<std::uint64_t>(*id), *text};
    }
    return std::nullopt;
}

std::optional<std::vector<std::u16string>> Config::get() const {
    const auto elements = array();
    if (!elements)
        return std::nullopt;
    std::vector<std::u16string> texts;
    // Elements that are not text are skipped, so ["a", 1, "b"] gives two texts and positions may
    // shift.
    for (const auto& element : *elements)
        if (auto text = element.string())
            texts.push_back(std::move(*text));
    return texts;
}

bool operator==(const Config& a, const Config& b) {
    using Kind = Config::Kind;
    const Kind ka = a.kind();
    const Kind kb = b.kind();
    // Checked before the kinds are compared, so a boolean can equal another kind that boolean()
    // can read: true equals 1 and "T". If either side has no boolean reading, the two are unequal.
    if (ka == Kind::boolean || kb == Kind::boolean) {
        const auto x = a.boolean();
        const auto y = b.boolean();
        return x && y && *x == *y;
    }
    if ((ka == Kind::integer || ka == Kind::floating) &&
        (kb == Kind::integer || kb == Kind::floating)) {
        // Two integers are compared exactly. A mixed pair is compared as floats, so the integer
        // 16777217 equals the float 16777216.
        if (ka == Kind::integer && kb == Kind::integer)
            return *a.integer() == *b.integer();
        return *a.floating() == *b.floating();
    }
    if (ka != kb)
        return false;
    switch (ka) {
    case Kind::string:
        return std::get<BinaryDistinctString>(a.value()) ==
               std::get<BinaryDistinctString>(b.value());
    case Kind::dictionary: {
        const auto& x = *a.dictionary();
        const auto& y = *b.dictionary();
        if (x.size() != y.size())
            return false;
        // With equal sizes and unique keys, finding each entry of x in y is enough; iteration
        // order plays no part.
        for (const auto& [key, value] : x) {
            const auto it = y.find(key);
            if (it == y.end() || !(value == it->second))
                return false;
        }
        return true;
    }
    case Kind::array:
        return *a.array() == *b.array();
    case Kind::token: {
        const auto& x = std::get<Config::Token>(a.value());
        const auto& y = std::get<Config::Token>(b.value());
        return x.id == y.id && x.text == y.text;
    }
    // Booleans and numbers have returned above and unequal kinds were rejected, so null is the
    // only kind left.
    default:
        return true; // both null
    }
}

// Each kind first feeds its own number, so that values with the same payload but different kinds,
// such as null and an empty text, feed different sequences.
void Config::hash(Hasher& hasher) const {
    std::visit(Overloaded{
                   [&](const BinaryDistinctString& text) {
                       hasher.combine(1);
                       text.hash(hasher);
                   },
                   [&](std::int64_t number) {
                       hasher.combine(2);
                       hasher.combine(static_cast<std::uint64_t>(number));
                   },
                   [&](bool flag) {
                       hasher.combine(3);
                       hasher.combine(flag ? 1 : 0);
                   },
                   [&](float number) {
                       hasher.combine(4);
                       // 0.0 and -0.0 compare equal but differ in their bits, so both feed zero.
                       hasher.combine(number == 0 ? 0u : std::bit_cast<std::uint32_t>(number));
                   },
                   [&](const std::shared_ptr<const Dictionary>& entries) {
                       hasher.combine(5);
                       std::uint64_t combined = 0;
                       for (const auto& [key, value] : *entries) {
                           // Equal dictionaries may iterate in different orders. Each entry is
                           // therefore hashed on its own copy of the current state, and the
                           // results are joined with XOR, which does not depend on order.
                           Hasher entry = hasher;
                           key.hash(entry);
                           value.hash(entry);
                           combined ^= entry.finish();
                       }
                       hasher.combine(combined);
                   },
                   [&](const std::shared_ptr<const Array>& elements) {
                       hasher.combine(6);
                       // Elements go into the one running state in turn, so their order affects
                       // the hash.
                       for (const auto& element : *elements)
                           element.hash(hasher);
                   },
                   [&](const Token& token) {
                       hasher.combine(7);
                       hasher.combine(token.id);
                       token.text.hash(hasher);
                   },
                   [&](std::monostate) { hasher.combine(0); },
               },
               value_);
}

std::size_t Config::hashValue() const {
    Hasher hasher;
    hash(hasher);
    return static_cast<std::size_t>(hasher.finish());
}

std::string Config::description() const {
    return std::visit(
        Overloaded{
            [](const BinaryDistinctString& text) { return "\"" + text.description() + "\""; },
            [](std::int64_t number) { return std::to_string(number); },
            [](bool flag) { return std::string(flag ? "true" : "false"); },
            [](float number) { return floatDescription(number); },
            [](const std::shared_ptr<const Dictionary>& entries) {
                if (entries->empty())
                    return std::string("{[:]}");
                std::string list;
                // Entries appear in the hash map's iteration order, so the text is unsuitable as a
                // stable key. Keys are printed without quotes, text values with them.
                for (const auto& [key, value] : *entries)
                    list +=
                        (list.empty() ? "" : ", ") + key.description() + ": " + value.description();
                return "{[" + list + "]}";
            },
            [](const std::shared_ptr<const Array>& elements) {
                std::string list;
                for (const auto& element : *elements)
                    list += (list.empty() ? "" : ", ") + element.description();
                return "[[" + list + "]]";
            },
            [](const Token& token) {
                return "(" + std::to_string(token.id) + ", " + token.text.description() + ")";
            },
            [](std::monostate) { return std::string("null"); },
        },
        value_);
}

void to_json(nlohmann::json& json, const Config& config) {
    std::visit(Overloaded{
                   [&](const BinaryDistinctString& text) { json = text.description(); },
                   [&](std::int64_t number) { json = number; },
                   [&](bool flag) { json = flag; },
                   [&](float number) { json = shortestDouble(number); },
                   [&](const std::shared_ptr<const Config::Dictionary>& entries) {
                       json = nlohmann::json::object();
                       // Assigning a nested value calls to_json again for it. Keys are written as
                       // UTF-8, where unpaired surrogates turn into U+FFFD; if two keys become the
                       // same that way, the later one overwrites the earlier.
                       for (const auto& [key, value] : *entries)
                           json[key.description()] = value;
                   },
                   [&](const std::shared_ptr<const Config::Array>& elements) {
                       json = nlohmann::json::array();
                       for (const auto& element : *elements)
                           json.push_back(element);
                   },
                   [&](const Config::Token& token) {
                       // Written as [id, text], the order decoded() recognizes, so a token
                       // survives a round trip. A plain array of that shape also comes back as a
                       // token.
                       json = nlohmann::json::array({token.id, token.text.description()});
                   },
                   [&](std::monostate) { json = nullptr; },
               },
               config.value());
}

void from_json(const nlohmann::json& json, Config& config) {
    // The assignment happens only after the whole tree is decoded, so a nesting error leaves
    // config as it was.
    config = decoded(json, 0);
}

} // namespace OndrelCore
