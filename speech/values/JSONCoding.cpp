/*
 * Reads JSON values strictly into C++ values and prepares numbers for writing. The readers check
 * the type first and, where the target is narrower, the range, and throw DecodingError for a value
 * that does not fit. Both integer readers share readInteger, the float reader goes through the
 * double one, and presentValue is the look-up on which the header's required and optional readers
 * rest.
 */
#include "speech/values/JSONCoding.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace Sonalet {
namespace {

DecodingError wrongType(std::string_view expected, const Json& json) {
    return DecodingError("expected " + std::string(expected) + ", found " +
                         std::string(json.type_name()));
}

template <typename Number>
void throwUnlessFinite(Number value) {
    if (!std::isfinite(value)) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        throw EncodingError("JSON has no form for the number " + std::string(text, end));
    }
}

template <typename Integer>
void readInteger(const Json& json, Integer& value) {
    // Tested first because nlohmann counts unsigned numbers as integers too, and reading a very
    // large one as int64_t would wrap it negative. For an int target, 3000000000 is above
    // 2147483647 and throws.
    if (json.is_number_unsigned()) {
        const auto number = json.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max()))
            throw DecodingError("integer " + json.dump() + " is out of range");
        value = static_cast<Integer>(number);
    } else if (json.is_number_integer()) {
        const auto number = json.get<std::int64_t>();
        if (number < std::numeric_limits<Integer>::min() ||
            number > std::numeric_limits<Integer>::max())
            throw DecodingError("integer " + json.dump() + " is out of range");
        value = static_cast<Integer>(number);
    } else {
        throw wrongType("an integer", json);
    }
}

} // namespace

Json jsonNumber(float value) {
    throwUnlessFinite(value);
    // The double with the float's shortest decimal text, so that it prints as that text.
    char text[32];
    // A plain cast of 0.1f to double would print as 0.10000000149011612; going through the text
    // "0.1" gives the double 0.1.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    double widened = 0;
    std::from_chars(text, end, widened);
    return widened;
}

Json jsonNumber(double value) {
    throwUnlessFinite(value);
    return value;
}

void readValue(const Json& json, std::string& value) {
    if (!json.is_string())
        throw wrongType("a string", json);
    value = json.get<std::string>();
}

void readValue(const Json& json, bool& value) {
    if (!json.is_boolean())
        throw wrongType("a boolean", json);
    value = json.get<bool>();
}

void readValue(const Json& json, double& value) {
    if (!json.is_number())
        throw wrongType("a number", json);
    value = json.get<double>();
}

void readValue(const Json& json, float& value) {
    double number = 0;
    readValue(json, number);
    // Halfway between the largest float and the next power of two: anything from there on
    // would round to infinity.
    static const double floatLimit = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    // The limit is 2^128 - 2^103. Equality is refused as well, since that tie rounds to even,
    // which is infinity.
    if (std::fabs(number) >= floatLimit)
        throw DecodingError("number " + json.dump() + " does not fit in a 32-bit float");
    value = static_cast<float>(number);
}

void readValue(const Json& json, int& value) {
    readInteger(json, value);
}

void readValue(const Json& json, std::int64_t& value) {
    readInteger(json, value);
}

void readValue(const Json& json, std::map<int, float>& value) {
    if (!json.is_object())
        throw wrongType("an object", json);
    value.clear();
    for (const auto& [key, element] : json.items()) {
        int id = 0;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
        // The number must reach the end of the key, so "12a" is refused, as are an empty key and
        // one with a leading space.
        if (error != std::errc() || end != key.data() + key.size())
            throw DecodingError("key \"" + key + "\" is not an integer");
        readValue(element, value[id]);
    }
}

const Json* presentValue(const Json& object, std::string_view key) {
    if (!object.is_object())
        throw wrongType("an object", object);
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null())
        return nullptr;
    // Points into object, so it is valid only while object lives and is not changed.
    return &*it;
}

} // namespace Sonalet
