// Regular expressions over UTF-16 text with ICU's syntax and semantics (Unicode classes such as
// \p{L} and \p{N}, look-ahead, \uXXXX escapes), and replacement templates ("$1", "\$").
// A Regex is immutable and may be used from any number of threads at once: every search works
// on its own matcher cloned from the compiled pattern.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Graphemes.h"

struct URegularExpression;

namespace Platform {

// A pattern that does not compile, or a search that ICU cannot complete; what() names the
// pattern and ICU's reason.
class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RegexMatch {
    TextRange range;
    // Group 0 is the whole match; a group that took no part in the match is empty.
    std::vector<std::optional<TextRange>> groups;
};

class Regex {
public:
    // Compiles with no options; throws RegexError.
    explicit Regex(std::u16string_view pattern);

    const std::u16string& pattern() const { return pattern_; }
    std::size_t groupCount() const { return groupCount_; }

    // The first match that starts at or after `from`; the whole text stays visible to
    // look-behind, look-ahead and anchors. The searches throw RegexError when ICU fails; a text
    // never reads as unmatched because of a failure.
    std::optional<RegexMatch> firstMatch(std::u16string_view text, std::size_t from = 0) const;

    // The successive matches, left to right; after an empty match the search goes on one
    // character (grapheme cluster) further.
    std::vector<RegexMatch> matches(std::u16string_view text) const;

    // Every match replaced by the template, in which "$n" is the text of group n (as many digits
    // as the group count has; a group that did not match or does not exist gives nothing) and a
    // backslash takes the next character literally.
    std::u16string replacingMatches(std::u16string_view text,
                                    std::u16string_view replacement) const;

    // The literal text as a pattern that matches exactly it.
    static std::u16string escapedPattern(std::u16string_view literal);

private:
    std::u16string pattern_;
    std::shared_ptr<const URegularExpression> compiled_;
    std::size_t groupCount_ = 0;
};

} // namespace Platform
