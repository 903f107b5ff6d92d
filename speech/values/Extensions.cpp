/*
 * Builds comparison keys and short texts from strings, and compares segments by start time. Each
 * function works on its arguments alone and returns a new value.
 */
#include "speech/values/Extensions.h"

#include <algorithm>

#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"
#include "speech/values/Constants.h"

namespace Sonalet {

std::string normalized(std::string_view text) {
    std::u32string key;
    for (char32_t c : Platform::toScalars(Platform::lowercased(Platform::toUTF16(text)))) {
        // Replaced before the tests below, so a hyphen beside a space folds into it: "a - b" gives
        // "a b".
        if (c == U'-')
            c = U' ';
        if (Platform::isPunctuation(c) || (c == U' ' && key.ends_with(U' ')))
            continue;
        key.push_back(c);
    }
    const auto first = std::find_if_not(key.begin(), key.end(), Platform::isWhiteSpace);
    // In a key with nothing but white space, first is the end and last the beginning; the loop's <
    // then copies nothing, where != would run past the end.
    const auto last = std::find_if_not(key.rbegin(), key.rend(), Platform::isWhiteSpace).base();
    std::u16string trimmed;
    for (auto it = first; it < last; ++it)
        Platform::appendScalar(trimmed, *it);
    return Platform::toUTF8(trimmed);
}

std::string trimmingSpecialTokenCharacters(std::string_view text) {
    const auto first = text.find_first_not_of(Constants::specialTokenCharacters);
    if (first == std::string_view::npos)
        return {};
    // Some character to keep exists by now, so this search cannot fail.
    const auto last = text.find_last_not_of(Constants::specialTokenCharacters);
    return std::string(text.substr(first, last - first + 1));
}

bool contains(const std::vector<TranscriptionSegment>& segments,
              const TranscriptionSegment& segment) {
    return std::any_of(segments.begin(), segments.end(), [&](const TranscriptionSegment& other) {
        return other.start == segment.start;
    });
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

} // namespace Sonalet
