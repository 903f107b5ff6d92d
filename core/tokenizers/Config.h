// The dynamic value of tokenizer and model JSON files: an immutable tree of strings, integers,
// Booleans, 32-bit floats, dictionaries, arrays, tokens and null, read by member name. Keys and
// texts are code-unit strings, so no two keys that differ in any UTF-16 unit ever merge.
// Immutable value: copies share their dictionaries and arrays; any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/ContractError.h"
#include "core/tokenizers/BinaryDistinctString.h"

namespace OndrelCore {

// Equality crosses kinds and is not transitive (Boolean false equals the integers 2 and 3, which
// differ), so no hash can agree with it: Config has no std::hash and is never a hash key.
class Config {
public:
    enum class Kind { string, integer, boolean, floating, dictionary, array, token, null };

    using Dictionary = std::unordered_map<BinaryDistinctString, Config>;
    using Array = std::vector<Config>;
    struct Token {
        std::uint64_t id = 0;
        BinaryDistinctString text;
    };
    using Data = std::variant<BinaryDistinctString, std::int64_t, bool, float,
                              std::shared_ptr<const Dictionary>, std::shared_ptr<const Array>,
                              Token, std::monostate>;

    Config() : value_(std::monostate{}) {}
    Config(BinaryDistinctString text) : value_(std::move(text)) {}
    Config(std::u16string text) : value_(BinaryDistinctString(std::move(text))) {}
    Config(const char16_t* text) : value_(BinaryDistinctString(text)) {}
    Config(const char* utf8) : value_(BinaryDistinctString(std::string_view(utf8))) {}
    Config(bool flag) : value_(flag) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char16_t> && !std::same_as<T, char>)
        Config(T number)
        : value_(checkedInteger(number)) {}
    Config(float number) : value_(number) {}
    Config(double number) : value_(static_cast<float>(number)) {}

    static Config array(Array elements);
    static Config dictionary(Dictionary entries);
    // When a key repeats, the later value replaces the earlier.
    static Config
    dictionaryLiteral(std::initializer_list<std::pair<BinaryDistinctString, Config>> entries);
    static Config token(std::uint64_t id, BinaryDistinctString text);

    // The receiver's entries (none when it is not a dictionary) with the key set to the value,
    // or without the key.
    Config setting(const BinaryDistinctString& key, Config value) const;
    Config removing(const BinaryDistinctString& key) const;

    // A parsed JSON value: objects become dictionaries keyed by the keys' exact UTF-16 units;
    // true and false become the integers 1 and 0; a number that is a whole number within the
    // signed 64-bit range becomes an integer, any other the nearest 32-bit float. Throws
    // JSONNestingError for arrays and objects nested deeper than maxJSONNestingDepth.
    static Config convertToBinaryDistinctKeys(const nlohmann::json& json);

    // bosToken gives bos_token; a run of capitals gets one underscore before its first letter.
    static BinaryDistinctString uncamelCase(const BinaryDistinctString& key);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Data& value() const { return value_; }
    bool isNull() const { return kind() == Kind::null; }

    // The member under the key as written, else under its snake_case form, else null (also for
    // a receiver that is not a dictionary). A name is UTF-8 text. On a temporary the result is
    // a copy, on a lasting value a reference into it.
    const Config& operator[](const BinaryDistinctString& key) const&;
    const Config& operator[](std::string_view name) const&;
    Config operator[](const BinaryDistinctString& key) const&& { return (*this)[key]; }
    Config operator[](std::string_view name) const&& { return (*this)[name]; }
    // Nothing when the receiver is not a dictionary; otherwise the same as operator[].
    std::optional<Config> member(std::string_view name) const;

    // Each gives nothing for a value of another kind.
    std::optional<std::u16string> string() const;
    std::optional<std::int64_t> integer() const;
    // A floating value, or an integer converted to the nearest 32-bit float.
    std::optional<float> floating() const;
    // A Boolean; an integer is true when it is 1; the texts "true", "t", "1" and "false", "f",
    // "0" in any letter case.
    std::optional<bool> boolean() const;
    std::shared_ptr<const Array> array() const;
    std::shared_ptr<const Dictionary> dictionary() const;
    // A token, or a two-element array of a text and then a non-negative integer id.
    std::optional<std::pair<std::uint64_t, std::u16string>> token() const;
    // The texts among an array's elements, in order.
    std::optional<std::vector<std::u16string>> get() const;

    friend bool operator==(const Config& a, const Config& b);

    void hash(Hasher& hasher) const;
    std::size_t hashValue() const;

    // For logs and messages: "text", 42, true, 0.5, {[key: value]}, [[a, b]], (id, text), null.
    std::string description() const;

private:
    explicit Config(Data value) : value_(std::move(value)) {}

    template <std::integral T>
    static std::int64_t checkedInteger(T number) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (number > static_cast<T>(INT64_MAX))
                throw ContractError("integer out of range: " + std::to_string(number));
        }
        return static_cast<std::int64_t>(number);
    }

    Data value_;
};

// Encoding: each kind as its JSON value (a token as [id, text], a float in its shortest form).
void to_json(nlohmann::json& json, const Config& config);
// Decoding: null, then an integer, a float, a Boolean, a text; then [unsigned, text] as a token,
// an array, an object; anything else null. Fails only as the JSON reader does, with
// JSONNestingError for arrays and objects nested deeper than maxJSONNestingDepth.
void from_json(const nlohmann::json& json, Config& config);

} // namespace OndrelCore
