#include "platform/text/Regex.h"

#include <climits>

#include <unicode/uregex.h>

namespace Platform {
namespace {

using Matcher = std::unique_ptr<URegularExpression, decltype(&uregex_close)>;

int32_t length32(std::u16string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("text too long for a regular-expression search");
    return static_cast<int32_t>(text.size());
}

// A matcher of its own over `text` (which must outlive it).
Matcher matcherOver(const URegularExpression* compiled, std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    Matcher matcher(uregex_clone(compiled, &status), &uregex_close);
    static const char16_t empty[] = u"";
    uregex_setText(matcher.get(), text.empty() ? empty : text.data(), length32(text), &status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("regular-expression search failed: ") +
                                 u_errorName(status));
    return matcher;
}

// The match at or after `from` of a matcher already over the text.
std::optional<RegexMatch> find(URegularExpression* matcher, std::size_t from, std::size_t groups) {
    UErrorCode status = U_ZERO_ERROR;
    if (!uregex_find(matcher, static_cast<int32_t>(from), &status) || U_FAILURE(status))
        return std::nullopt;
    RegexMatch match;
    match.groups.reserve(groups + 1);
    for (std::size_t g = 0; g <= groups; ++g) {
        const int32_t start = uregex_start(matcher, static_cast<int32_t>(g), &status);
        const int32_t end = uregex_end(matcher, static_cast<int32_t>(g), &status);
        if (U_FAILURE(status) || start < 0)
            match.groups.emplace_back();
        else
            match.groups.push_back(
                TextRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
    }
    if (!match.groups[0])
        return std::nullopt;
    match.range = *match.groups[0];
    return match;
}

void appendExpanded(std::u16string& out, std::u16string_view text, const RegexMatch& match,
                    std::u16string_view replacement) {
    std::size_t digits = 1;
    for (std::size_t n = match.groups.size() - 1; n >= 10; n /= 10)
        ++digits;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char16_t c = replacement[i];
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
        pattern_.c_str(), pattern_.empty() ? -1 : length32(pattern_), 0, &where, &status);
    if (U_FAILURE(status)) {
        if (compiled)
            uregex_close(compiled);
        throw RegexError("Cannot compile the regular expression " + toUTF8(pattern_) + ": " +
                         u_errorName(status) + " at offset " + std::to_string(where.offset));
    }
    compiled_.reset(compiled, &uregex_close);
    groupCount_ = static_cast<std::size_t>(uregex_groupCount(compiled, &status));
}

std::optional<RegexMatch> Regex::firstMatch(std::u16string_view text, std::size_t from) const {
    if (from > text.size())
        return std::nullopt;
    const auto matcher = matcherOver(compiled_.get(), text);
    return find(matcher.get(), from, groupCount_);
}

std::vector<RegexMatch> Regex::matches(std::u16string_view text) const {
    std::vector<RegexMatch> found;
    const auto matcher = matcherOver(compiled_.get(), text);
    std::size_t from = 0;
    while (from <= text.size()) {
        auto match = find(matcher.get(), from, groupCount_);
        if (!match)
            break;
        from =
            match->range.empty() ? nextGraphemeBoundary(text, match->range.end) : match->range.end;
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
        if (asciiPunctuation)
            escaped.push_back(u'\\');
        escaped.push_back(c);
    }
    return escaped;
}

} // namespace Platform
