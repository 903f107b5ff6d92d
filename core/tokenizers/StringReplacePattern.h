// A plain or regular-expression replacement read from a tokenizer stage's configuration, shared
// by the Replace decoder and the Replace normalizer. Immutable once built: any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/tokenizers/Config.h"
#include "platform/text/Regex.h"

namespace OndrelCore {

class StringReplacePattern {
public:
    // Every match of the expression is replaced with a "$1"-style template.
    struct Regexp {
        std::shared_ptr<const Platform::Regex> regexp;
        std::u16string replacement;
    };
    // Every canonically equivalent occurrence of the text is replaced with the replacement.
    struct Plain {
        std::u16string pattern;
        std::u16string replacement;
    };

    explicit StringReplacePattern(std::variant<Regexp, Plain> pattern)
        : pattern_(std::move(pattern)) {}

    // `content` is the replacement; `pattern` holds "String" or else "Regex". Nothing when either
    // is missing. An expression that does not compile throws TokenizerConfigurationError
    // "Cannot build regexp from <expression>".
    static std::optional<StringReplacePattern> from(const Config& config);

    std::u16string replace(std::u16string_view text) const;

    const std::variant<Regexp, Plain>& pattern() const { return pattern_; }

private:
    std::variant<Regexp, Plain> pattern_;
};

} // namespace OndrelCore
