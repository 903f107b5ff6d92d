/*
 * Compiles a pattern once and runs searches and replacements with it. A search clones the compiled
 * pattern through matcherOver, and find reads one match out of that clone as code-unit ranges.
 * matches repeats find while moving the start forward, and replacingMatches joins the text between
 * those matches with the expanded template. ICU failures surface as RegexError, while a text too
 * long for ICU raises std::length_error from icuLength.
 */
#include "platform/text/Regex.h"

#include <unicode/uregex.h>

#include "platform/text/ICU.h"

namespace Platform {
namespace {

using Matcher = std::unique_ptr<URegularExpression, decltype(&uregex_close)>;

// Raises ICU's failure as an error naming the pattern.
void check(UErrorCode status, const std::u16string& pattern) {
    if (U_FAILURE(status))
        throw RegexError("Cannot search with the regular expression " + toUTF8(pattern) + ": " +
                         u_errorName(status));
}

// A matcher of its own over `text` (which must outlive it). Its backtracking stack may grow as
// far as the search needs: ICU's default limit stops a greedy run over a few hundred thousand
// characters, and what the stack holds stays proportional to the text.
Matcher matcherOver(const URegularExpression* compiled, const std::u16string& pattern,
                    std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU calls do nothing once status holds a failure, so the one check after these calls reports
    // the first error.
    Matcher matcher(uregex_clone(compiled, &status), &uregex_close);
    uregex_setStackLimit(matcher.get(), 0, &status);
    // An empty view may hold a null pointer, which ICU refuses as text. The array is static
    // because the matcher keeps the pointer after this function returns.
    static const char16_t empty[] = u"";
    uregex_setText(matcher.get(), text.empty() ? empty : text.data(), icuLength(text.size()),
                   &status);
    check(status, pattern);
    return matcher;
}

// The match at or after `from` of a matcher already over the text.
std::optional<RegexMatch> find(URegularExpression* matcher, const std::u16string& pattern,
                               std::size_t from, std::size_t groups) {
    UErrorCode status = U_ZERO_ERROR;
    // The cast cannot overflow: callers pass a start no greater than the text's length, which
    // icuLength has already accepted.
    const bool found = uregex_find(matcher, static_cast<int32_t>(from), &status);
    check(status, pattern);
    if (!found)
        return std::nullopt;
    RegexMatch match;
    match.groups.reserve(groups + 1);
    for (std::size_t g = 0; g <= groups; ++g) {
        const int32_t start = uregex_start(matcher, static_cast<int32_t>(g), &status);
        const int32_t end = uregex_end(matcher, static_cast<int32_t>(g), &status);
        check(status, pattern);
        // ICU reports -1 for a group that took no part, such as group 2 of (a)|(b) when "a"
        // matched.
        if (start < 0)
            match.groups.emplace_back();
        else
            match.groups.push_back(
                TextRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
    }
    match.range = match.groups[0].value();
    return match;
}

void appendExpanded(std::u16string& out, std::u16string_view text, const RegexMatch& match,
                    std::u16string_view replacement) {
    // A reference takes at most as many digits as the highest group number has. With 12 groups
    // "$12" is group 12; with 3 groups it is group 1 followed by a literal 2.
    std::size_t digits = 1;
    for (std::size_t n = match.groups.size() - 1; n >= 10; n /= 10)
        ++digits;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char16_t c = replacement[i];
        // A backslash at the very end, or a dollar sign with no digit after it, falls through to
        // the last branch and is copied as it is.
        if (c == u'\\' && i + 1 < replacement.size()) {
            out.push_back(replacement[++i]);
        } else if (c == u'$' && i + 1 < replacement.size() && replacement[i + 1] >= u'0' &&
                   replacement[i + 1] <= u'9') {
            std::size_t group = 0;
            for (std::size_t taken = 0; taken < digits && i + 1 < replacement.size() &&
                                        replacement[i + 1] >= u'0' && replacement[i + 1] <= u'9';
                 ++taken)
                group = group * 10 + static_cast<std::size_t>(replacement[++i] - u'0');
            if (group < match.groups.size() && match.groups[group])
                out.append(text.substr(match.groups[group]->start, match.groups[group]->length()));
        } else {
            out.push_back(c);
        }
    }
}

} // namespace

Regex::Regex(std::u16string_view pattern) : pattern_(pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    // ICU takes an empty pattern only as a terminated string.
    URegularExpression* compiled = uregex_open(
        pattern_.c_str(), pattern_.empty() ? -1 : icuLength(pattern_.size()), 0, &where, &status);
    // The handle is still a raw pointer here, so it has to be closed by hand before the throw.
    if (U_FAILURE(status)) {
        if (compiled)
            uregex_close(compiled);
        throw RegexError("Cannot compile the regular expression " + toUTF8(pattern_) + ": " +
                         u_errorName(status) + " at offset " + std::to_string(where.offset));
    }
    // Copies of a Regex share this one handle, and the last of them closes it.
    compiled_.reset(compiled, &uregex_close);
    const int32_t groups = uregex_groupCount(compiled, &status);
    if (U_FAILURE(status))
        throw RegexError("Cannot compile the regular expression " + toUTF8(pattern_) + ": " +
                         u_errorName(status));
    groupCount_ = static_cast<std::size_t>(groups);
}

std::optional<RegexMatch> Regex::firstMatch(std::u16string_view text, std::size_t from) const {
    // A start equal to the length is still searched, since a pattern such as $ can match emptily
    // there.
    if (from > text.size())
        return std::nullopt;
    const auto matcher = matcherOver(compiled_.get(), pattern_, text);
    return find(matcher.get(), pattern_, from, groupCount_);
}

std::vector<RegexMatch> Regex::matches(std::u16string_view text) const {
    std::vector<RegexMatch> found;
    const auto matcher = matcherOver(compiled_.get(), pattern_, text);
    std::size_t from = 0;
    // Over "baa" the pattern a* gives the ranges 0-0, 1-3 and 3-3: the empty match at 0 moves the
    // search to 1, the next match ends at 3, and the empty match there is the last.
    while (from <= text.size()) {
        auto match = find(matcher.get(), pattern_, from, groupCount_);
        if (!match)
            break;
        from =
            match->range.empty() ? nextGraphemeBoundary(text, match->range.end) : match->range.end;
        // An empty match at the end cannot move the start any further, so without this stop the
        // loop would find it forever.
        const bool atEnd = match->range.empty() && match->range.end == text.size();
        found.push_back(std::move(*match));
        if (atEnd)
            break;
    }
    return found;
}

std::u16string Regex::replacingMatches(std::u16string_view text,
                                       std::u16string_view replacement) const {
    std::u16string out;
    std::size_t copied = 0;
    // Matches come in order and do not overlap, so copied never passes the next start. Replacing
    // a* by "-" in "baa" gives "-b--".
    for (const auto& match : matches(text)) {
        out.append(text.substr(copied, match.range.start - copied));
        appendExpanded(out, text, match, replacement);
        copied = match.range.end;
    }
    out.append(text.substr(copied));
    return out;
}

std::u16string Regex::escapedPattern(std::u16string_view literal) {
    std::u16string escaped;
    escaped.reserve(literal.size() * 2);
    for (const char16_t c : literal) {
        const bool asciiPunctuation = (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') ||
                                      (c >= u'[' && c <= u'`') || (c >= u'{' && c <= u'~');
        // Letters and digits stay bare, because a backslash before them can form a class or a back
        // reference such as \d or \1. "a.b" becomes "a\.b".
        if (asciiPunctuation)
            escaped.push_back(u'\\');
        escaped.push_back(c);
    }
    return escaped;
}

} // namespace Platform
