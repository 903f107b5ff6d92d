/*
 * Carries out the parts of an exact-code-unit string that need Unicode knowledge: conversion,
 * character counting, case mapping, searching and slicing. Positions are plain integers checked
 * against count(), which finds grapheme boundaries anew on each call, and a bad one ends in
 * outOfBounds(). Slicing then turns scalar offsets into code-unit offsets by walking from the
 * start. Results are new strings; the receiver is unchanged.
 */
#include "core/tokenizers/BinaryDistinctString.h"

#include <cstdio>

#include <unicode/utf16.h>

#include "core/support/ContractError.h"
#include "platform/text/CanonicalSearch.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace {

[[noreturn]] void outOfBounds() {
    throw ContractError("Index out of bounds");
}

// The code-unit offset of the scalar at `scalarOffset` (value.size() just past the last one).
std::size_t unitOffsetOfScalar(std::u16string_view value, std::int64_t scalarOffset) {
    std::size_t position = 0;
    // U16_FWD_1 moves position by two units over a surrogate pair and by one otherwise, so in "a",
    // U+1F600, "b" offset 2 gives unit 3.
    for (std::int64_t k = 0; k < scalarOffset && position < value.size(); ++k)
        U16_FWD_1(value.data(), position, value.size());
    return position;
}

} // namespace

std::string BinaryDistinctCharacter::description() const {
    std::string units;
    for (const char16_t unit : bytes_) {
        char item[16];
        std::snprintf(item, sizeof item, "\"0x%02X\"", static_cast<unsigned>(unit));
        units += (units.empty() ? "" : ", ") + std::string(item);
    }
    return "BinaryDistinctCharacter('" + Platform::toUTF8(bytes_) + "', bytes: [" + units + "])";
}

BinaryDistinctString::BinaryDistinctString(std::string_view utf8)
    : value_(Platform::toUTF16(utf8)) {}

// Units are joined as they are, without normalizing, so a combining mark held as its own character
// can merge with the one before it and lower count().
BinaryDistinctString::BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters) {
    for (const auto& character : characters)
        value_ += character.bytes();
}

std::string BinaryDistinctString::description() const {
    return Platform::toUTF8(value_);
}

std::int64_t BinaryDistinctString::count() const {
    return static_cast<std::int64_t>(Platform::graphemeCount(value_));
}

std::vector<BinaryDistinctCharacter> BinaryDistinctString::characters() const {
    // Neighbouring boundaries delimit one character: 0, 1, 3 gives units 0..<1 and 1..<3. The
    // reserve below needs at least one boundary, even for empty text.
    const auto boundaries = Platform::graphemeBoundaries(value_);
    std::vector<BinaryDistinctCharacter> characters;
    characters.reserve(boundaries.size() - 1);
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i)
        characters.emplace_back(
            std::u16string_view(value_).substr(boundaries[i], boundaries[i + 1] - boundaries[i]));
    return characters;
}

BinaryDistinctString BinaryDistinctString::lowercased() const {
    return BinaryDistinctString(Platform::lowercased(value_));
}

BinaryDistinctString
BinaryDistinctString::replacingOccurrences(const BinaryDistinctString& target,
                                           const BinaryDistinctString& replacement) const {
    return BinaryDistinctString(
        Platform::replacingCanonicalMatches(value_, target.value_, replacement.value_));
}

std::int64_t BinaryDistinctString::index(std::int64_t i, std::int64_t offsetBy) const {
    std::int64_t result = 0;
    // Overflow is tested first, so the range tests see a valid sum.
    if (__builtin_add_overflow(i, offsetBy, &result) || result < 0 || result > count())
        outOfBounds();
    return result;
}

std::optional<std::int64_t> BinaryDistinctString::index(std::int64_t i, std::int64_t offsetBy,
                                                        std::int64_t limitedBy) const {
    std::int64_t result = 0;
    if (__builtin_add_overflow(i, offsetBy, &result))
        outOfBounds();
    // A limit counts only when it lies in the direction of travel: from 2 by 5 with limit 4, 7
    // passes it and the answer is nothing, even if 7 is also past the end. From 3 by 2, limit 1 is
    // ignored.
    const bool passesLimitForward = offsetBy >= 0 && limitedBy >= i && result > limitedBy;
    const bool passesLimitBackward = offsetBy < 0 && limitedBy <= i && result < limitedBy;
    if (passesLimitForward || passesLimitBackward)
        return std::nullopt;
    if (result < 0 || result > count())
        outOfBounds();
    return result;
}

BinaryDistinctString BinaryDistinctString::slice(std::int64_t lower, std::int64_t upper) const {
    // Checked before the walk, because with upper below lower the unsigned end - start could wrap
    // round.
    if (lower < 0 || upper < lower || upper > count())
        outOfBounds();
    const std::size_t start = unitOffsetOfScalar(value_, lower);
    const std::size_t end = unitOffsetOfScalar(value_, upper);
    return BinaryDistinctString(value_.substr(start, end - start));
}

BinaryDistinctString BinaryDistinctString::slice(std::int64_t lower) const {
    if (lower < 0 || lower > count())
        outOfBounds();
    return BinaryDistinctString(value_.substr(unitOffsetOfScalar(value_, lower)));
}

} // namespace OndrelCore
