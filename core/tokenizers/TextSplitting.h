// Splitting text at the matches of a plain text or a regular expression, shared by the
// pre-tokenizers, the normalizers and the added-token split of the tokenizer. Positions are
// UTF-16 code-unit offsets; after an empty match a search goes on one character (grapheme
// cluster) further, so every split ends. Pure functions and an immutable pattern: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Graphemes.h"
#include "platform/text/Regex.h"

namespace OndrelCore {

enum class SearchOptions {
    plain,             // canonically equivalent character sequences match
    regularExpression, // ICU syntax
};

enum class SplitDelimiterBehavior {
    removed,            // separators are dropped
    isolated,           // each separator is a piece of its own
    mergedWithPrevious, // each separator ends the piece before it
    mergedWithNext,     // each separator begins the piece after it
};

// What a search looks for, compiled once.
class SearchPattern {
public:
    // Throws Platform::RegexError when a regular expression does not compile.
    SearchPattern(std::u16string_view pattern, SearchOptions options);
    explicit SearchPattern(Platform::Regex expression) : expression_(std::move(expression)) {}

    // The successive non-overlapping matches, left to right. An empty plain text matches nowhere.
    std::vector<Platform::TextRange> ranges(std::u16string_view text) const;

private:
    std::u16string plain_;
    std::optional<Platform::Regex> expression_;
};

inline std::vector<Platform::TextRange> ranges(std::u16string_view text,
                                               const SearchPattern& pattern) {
    return pattern.ranges(text);
}

// The pieces between the separator's matches, each followed by the matched separator when
// `includeSeparators`; empty pieces only when not `omittingEmptySubsequences`.
std::vector<std::u16string> split(std::u16string_view text, const SearchPattern& separator,
                                  bool includeSeparators, bool omittingEmptySubsequences);

// The pieces as the behaviour places the separators; empty pieces are never emitted.
std::vector<std::u16string> split(std::u16string_view text, const SearchPattern& separator,
                                  SplitDelimiterBehavior behavior);

// The text around every match of the expression, each match replaced by the text of its
// highest-numbered capture group that took part (group 0 at the least). No match gives the text
// alone, also when it is empty.
std::vector<std::u16string> split(std::u16string_view text, const Platform::Regex& expression);

} // namespace OndrelCore
