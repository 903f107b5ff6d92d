/*
 * Cuts text into pieces at the matches of a plain text or a regular expression. SearchPattern
 * reduces both kinds of search to a list of ranges, and the splits walk that list with `current`
 * marking the end of what has been handled. They rely on the ranges being in ascending order and
 * not overlapping. The overload taking a Platform::Regex reads the matches directly, because it
 * needs their capture groups.
 */
#include "core/tokenizers/TextSplitting.h"

#include "platform/text/CanonicalSearch.h"

namespace OndrelCore {
namespace {

std::u16string piece(std::u16string_view text, std::size_t start, std::size_t end) {
    return std::u16string(text.substr(start, end - start));
}

void emitUnlessEmpty(std::vector<std::u16string>& pieces, std::u16string_view text,
                     std::size_t start, std::size_t end) {
    if (end > start)
        pieces.push_back(piece(text, start, end));
}

} // namespace

SearchPattern::SearchPattern(std::u16string_view pattern, SearchOptions options) {
    if (options == SearchOptions::regularExpression)
        expression_.emplace(pattern);
    else
        plain_ = pattern;
}

std::vector<Platform::TextRange> SearchPattern::ranges(std::u16string_view text) const {
    // No expression means that the pattern was given as plain text.
    if (!expression_)
        return Platform::canonicalMatches(text, plain_);
    std::vector<Platform::TextRange> found;
    for (const auto& match : expression_->matches(text))
        found.push_back(match.range);
    return found;
}

std::vector<std::u16string> split(std::u16string_view text, const SearchPattern& separator,
                                  bool includeSeparators, bool omittingEmptySubsequences) {
    std::vector<std::u16string> pieces;
    const auto emit = [&](std::size_t start, std::size_t end) {
        if (end > start || !omittingEmptySubsequences)
            pieces.push_back(piece(text, start, end));
    };
    std::size_t current = 0;
    for (const auto& match : separator.ranges(text)) {
        emit(current, match.start);
        if (includeSeparators)
            emit(match.start, match.end);
        current = match.end;
    }
    // The rest after the last match. Splitting "a," at the comma ends here with an empty range,
    // which becomes an empty piece unless empty ones are omitted.
    emit(current, text.size());
    return pieces;
}

std::vector<std::u16string> split(std::u16string_view text, const SearchPattern& separator,
                                  SplitDelimiterBehavior behavior) {
    switch (behavior) {
    case SplitDelimiterBehavior::removed:
        return split(text, separator, false, true);
    case SplitDelimiterBehavior::isolated:
        return split(text, separator, true, true);
    case SplitDelimiterBehavior::mergedWithPrevious:
    case SplitDelimiterBehavior::mergedWithNext:
        break;
    }
    const bool withPrevious = behavior == SplitDelimiterBehavior::mergedWithPrevious;
    std::vector<std::u16string> pieces;
    std::size_t current = 0;
    for (const auto& match : separator.ranges(text)) {
        // For "a-b" split at "-", merging with the previous piece cuts at 2 and gives "a-" and
        // "b"; merging with the next cuts at 1 and gives "a" and "-b".
        const std::size_t cut = withPrevious ? match.end : match.start;
        emitUnlessEmpty(pieces, text, current, cut);
        current = cut;
    }
    emitUnlessEmpty(pieces, text, current, text.size());
    return pieces;
}

std::vector<std::u16string> split(std::u16string_view text, const Platform::Regex& expression) {
    const auto matches = expression.matches(text);
    if (matches.empty())
        return {std::u16string(text)};
    std::vector<std::u16string> pieces;
    std::size_t current = 0;
    for (const auto& match : matches) {
        emitUnlessEmpty(pieces, text, current, match.range.start);
        for (std::size_t g = match.groups.size(); g-- > 0;) {
            if (const auto& group = match.groups[g]) {
                pieces.push_back(piece(text, group->start, group->end));
                break;
            }
        }
        current = match.range.end;
    }
    emitUnlessEmpty(pieces, text, current, text.size());
    return pieces;
}

} // namespace OndrelCore
