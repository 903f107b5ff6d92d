// Strict reading and exact writing of the speech library's JSON forms: 32-bit floats are written
// in their shortest round-trip form, non-finite numbers cannot be written, and reading demands
// every required key with a value of the right type (null counts as missing, unknown keys are
// ignored). Pure functions: callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Sonalet {

using Json = nlohmann::ordered_json;

// A value that has no JSON form (a number that is not finite).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A JSON value that does not have the form of the value asked for.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The library's to_json functions build their object aside and move it into the target at the
// end: when a number cannot be encoded, nothing half-built is left behind.

// The number as JSON; 0.1f is written as 0.1. Non-finite numbers throw EncodingError.
Json jsonNumber(float value);
Json jsonNumber(double value);

// Readers of one JSON value; each throws DecodingError when the value has another type.
void readValue(const Json& json, std::string& value);
void readValue(const Json& json, bool& value);
void readValue(const Json& json, float& value);
void readValue(const Json& json, double& value);
void readValue(const Json& json, int& value);
void readValue(const Json& json, std::int64_t& value);
// An object whose keys are decimal integers.
void readValue(const Json& json, std::map<int, float>& value);

// An object value of the library, read through its from_json.
template <typename T>
requires requires(const Json& json, T& value) {
    from_json(json, value);
}
void readValue(const Json& json, T& value) {
    if (!json.is_object())
        throw DecodingError("expected an object, found " + std::string(json.type_name()));
    from_json(json, value);
}

template <typename T>
void readValue(const Json& json, std::vector<T>& values) {
    if (!json.is_array())
        throw DecodingError("expected an array, found " + std::string(json.type_name()));
    values.clear();
    values.reserve(json.size());
    for (const auto& element : json)
        readValue(element, values.emplace_back());
}

// The value under `key` of an object, or nothing when the key is missing or null.
const Json* presentValue(const Json& object, std::string_view key);

// The value under a required key: missing, null or of the wrong type throws DecodingError.
template <typename T>
T requiredValue(const Json& object, std::string_view key) {
    const Json* json = presentValue(object, key);
    if (!json)
        throw DecodingError("missing key \"" + std::string(key) + "\"");
    T value{};
    try {
        readValue(*json, value);
    } catch (const DecodingError& error) {
        throw DecodingError("key \"" + std::string(key) + "\": " + error.what());
    }
    return value;
}

// The value under an optional key: missing or null gives nothing.
template <typename T>
std::optional<T> optionalValue(const Json& object, std::string_view key) {
    if (!presentValue(object, key))
        return std::nullopt;
    return requiredValue<T>(object, key);
}

} // namespace Sonalet
