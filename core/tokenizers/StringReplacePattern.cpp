/*
 * Reads a replacement rule from a configuration and applies it to text. The rule is held as one of
 * two variants, and the one stored by `from` decides whether `replace` uses the regular expression
 * or the canonical text search.
 */
#include "core/tokenizers/StringReplacePattern.h"

#include "core/tokenizers/Tokenizer.h"
#include "platform/text/CanonicalSearch.h"

namespace OndrelCore {

std::optional<StringReplacePattern> StringReplacePattern::from(const Config& config) {
    const auto content = config["content"].string();
    if (!content)
        return std::nullopt;
    const Config& pattern = config["pattern"];
    // "String" is tried first, so a "Regex" beside it is ignored.
    if (const auto plain = pattern["String"].string())
        return StringReplacePattern(Plain{*plain, *content});
    if (const auto expression = pattern["Regex"].string()) {
        try {
            return StringReplacePattern(
                Regexp{std::make_shared<const Platform::Regex>(*expression), *content});
        } catch (const Platform::RegexError&) {
            // Translated so that a bad expression surfaces as a configuration error that names it.
            throw TokenizerConfigurationError("Cannot build regexp from " +
                                              Platform::toUTF8(*expression));
        }
    }
    return std::nullopt;
}

std::u16string StringReplacePattern::replace(std::u16string_view text) const {
    if (const auto* regexp = std::get_if<Regexp>(&pattern_))
        return regexp->regexp->replacingMatches(text, regexp->replacement);
    // The variant has two alternatives and Regexp was ruled out above, so this access finds Plain.
    const auto& plain = std::get<Plain>(pattern_);
    return Platform::replacingCanonicalMatches(text, plain.pattern, plain.replacement);
}

} // namespace OndrelCore
