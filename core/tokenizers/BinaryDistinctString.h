// Text whose identity is its exact UTF-16 code units: equal, ordered and hashed by the units and
// nothing else, so U+00E9 and U+0065 U+0301 stay two keys. The key and text type of every
// configuration value. Immutable values: copies are independent; any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OndrelCore {

// The hash function of this library's hashed values: values are fed in order and finish() mixes
// them into one number. Not seeded: hash values are the same in every process.
class Hasher {
public:
    void combine(std::uint64_t value) {
        state_ = (state_ ^ value) * 0x100000001b3ULL;
        state_ ^= state_ >> 29;
    }
    void combine(std::u16string_view units) {
        combine(static_cast<std::uint64_t>(units.size()));
        for (const char16_t unit : units)
            state_ = (state_ ^ unit) * 0x100000001b3ULL;
    }
    std::uint64_t finish() const {
        std::uint64_t h = state_;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// One character (grapheme cluster) held by its code units; nothing checks that they form one.
class BinaryDistinctCharacter {
public:
    BinaryDistinctCharacter() = default;
    explicit BinaryDistinctCharacter(std::u16string_view bytes) : bytes_(bytes) {}

    const std::u16string& bytes() const { return bytes_; }

    // "BinaryDistinctCharacter('é', bytes: ["0xE9"])"
    std::string description() const;

    void hash(Hasher& hasher) const { hasher.combine(bytes_); }
    friend bool operator==(const BinaryDistinctCharacter&,
                           const BinaryDistinctCharacter&) = default;

private:
    std::u16string bytes_;
};

class BinaryDistinctString {
public:
    BinaryDistinctString() = default;
    // The units, unchanged (not validated, not normalized).
    BinaryDistinctString(std::u16string units) : value_(std::move(units)) {}
    BinaryDistinctString(std::u16string_view units) : value_(units) {}
    BinaryDistinctString(const char16_t* units) : value_(units) {}
    // UTF-8 text; invalid sequences become U+FFFD.
    explicit BinaryDistinctString(std::string_view utf8);
    explicit BinaryDistinctString(const BinaryDistinctCharacter& character)
        : value_(character.bytes()) {}
    explicit BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters);

    const std::u16string& value() const { return value_; }
    // The text as UTF-8, without quotes (an unpaired surrogate becomes U+FFFD).
    std::string description() const;

    // Characters (grapheme clusters), not code units.
    std::int64_t count() const;
    std::int64_t startIndex() const { return 0; }
    std::int64_t endIndex() const { return count(); }
    std::vector<BinaryDistinctCharacter> characters() const;

    friend bool operator==(const BinaryDistinctString&, const BinaryDistinctString&) = default;
    // Lexicographic over the units as unsigned 16-bit numbers; a proper prefix orders first.
    friend std::strong_ordering operator<=>(const BinaryDistinctString& a,
                                            const BinaryDistinctString& b) {
        return a.value_ <=> b.value_;
    }
    friend BinaryDistinctString operator+(const BinaryDistinctString& a,
                                          const BinaryDistinctString& b) {
        return BinaryDistinctString(a.value_ + b.value_);
    }

    bool hasPrefix(const BinaryDistinctString& prefix) const {
        return std::u16string_view(value_).starts_with(prefix.value_);
    }
    bool hasSuffix(const BinaryDistinctString& suffix) const {
        return std::u16string_view(value_).ends_with(suffix.value_);
    }

    // Full Unicode lower-case mapping.
    BinaryDistinctString lowercased() const;
    // Every occurrence of the target replaced; canonically equivalent spellings match.
    BinaryDistinctString replacingOccurrences(const BinaryDistinctString& target,
                                              const BinaryDistinctString& replacement) const;

    // i + n; throws ContractError "Index out of bounds" unless 0 <= i + n <= count().
    std::int64_t index(std::int64_t i, std::int64_t offsetBy) const;
    // i + n, or nothing when the step passes `limit` (in either direction); a result outside
    // 0 ... count() throws ContractError "Index out of bounds".
    std::optional<std::int64_t> index(std::int64_t i, std::int64_t offsetBy,
                                      std::int64_t limitedBy) const;

    // The units of the Unicode scalars at offsets lower ..< upper, and lower ..< end. Offsets
    // count scalars; the bounds must satisfy 0 <= lower <= upper <= count(), else ContractError
    // "Index out of bounds".
    BinaryDistinctString slice(std::int64_t lower, std::int64_t upper) const;
    BinaryDistinctString slice(std::int64_t lower) const;

    void hash(Hasher& hasher) const { hasher.combine(value_); }
    std::size_t hashValue() const {
        Hasher hasher;
        hash(hasher);
        return static_cast<std::size_t>(hasher.finish());
    }

private:
    std::u16string value_;
};

// Inserts every entry of `other` into `receiver`; a key in both gets strategy(mine, theirs).
// `other` may be keyed by BinaryDistinctString or by text (std::u16string, UTF-16 units).
template <typename V, typename K, typename Strategy>
void merge(std::unordered_map<BinaryDistinctString, V>& receiver,
           const std::unordered_map<K, V>& other, Strategy strategy) {
    for (const auto& [key, value] : other) {
        auto [it, inserted] = receiver.try_emplace(BinaryDistinctString(key), value);
        if (!inserted)
            it->second = strategy(it->second, value);
    }
}

template <typename V, typename K, typename Strategy>
std::unordered_map<BinaryDistinctString, V>
merging(std::unordered_map<BinaryDistinctString, V> receiver, const std::unordered_map<K, V>& other,
        Strategy strategy) {
    merge(receiver, other, strategy);
    return receiver;
}

} // namespace OndrelCore

template <>
struct std::hash<OndrelCore::BinaryDistinctString> {
    std::size_t operator()(const OndrelCore::BinaryDistinctString& s) const noexcept {
        return s.hashValue();
    }
};

template <>
struct std::hash<OndrelCore::BinaryDistinctCharacter> {
    std::size_t operator()(const OndrelCore::BinaryDistinctCharacter& c) const noexcept {
        OndrelCore::Hasher hasher;
        c.hash(hasher);
        return static_cast<std::size_t>(hasher.finish());
    }
};
