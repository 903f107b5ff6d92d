// Pre-tokenizers: cut one section of normalized text into the pieces that the vocabulary model
// tokenizes one by one, built from the "pre_tokenizer" entry of tokenizer.json by its "type".
// Immutable once built: any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/tokenizers/Config.h"
#include "core/tokenizers/TextSplitting.h"

namespace OndrelCore {

enum class PreTokenizerOption {
    firstSection, // the section is the first of its text
};
using PreTokenizerOptions = std::set<PreTokenizerOption>;

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;

    virtual std::vector<std::u16string> preTokenize(const std::u16string& text,
                                                    const PreTokenizerOptions& options) const = 0;
    // The pieces of every text, in order.
    std::vector<std::u16string> preTokenize(const std::vector<std::u16string>& texts,
                                            const PreTokenizerOptions& options) const;

    std::vector<std::u16string> operator()(const std::u16string& text,
                                           const PreTokenizerOptions& options = {}) const {
        return preTokenize(text, options);
    }
    std::vector<std::u16string> operator()(const std::vector<std::u16string>& texts,
                                           const PreTokenizerOptions& options = {}) const {
        return preTokenize(texts, options);
    }
};

namespace PreTokenizerFactory {

// The kind named by "type": "Sequence", "ByteLevel", "Punctuation", "Digits", "Split",
// "Whitespace", "WhitespaceSplit", "Metaspace" or "BertPreTokenizer". Nothing without a "type"
// text. Throws TokenizerConfigurationError "Unsupported PreTokenizer type: <type>" for any other
// name, and the kinds' own rejections.
std::shared_ptr<const PreTokenizer> fromConfig(const Config& config);

} // namespace PreTokenizerFactory

// The stages of "pretokenizers" in order, each over all pieces of the one before. Throws
// TokenizerConfigurationError "No pretokenizers in Sequence" when that is not an array.
class PreTokenizerSequence : public PreTokenizer {
public:
    explicit PreTokenizerSequence(const Config& config);
    using PreTokenizer::preTokenize;
    std::vector<std::u16string> preTokenize(const std::u16string& text,
                                            const PreTokenizerOptions& options) const override;

private:
    std::vector<std::shared_ptr<const PreTokenizer>> preTokenizers_;
};

// Word-like pieces cut by the GPT-2 expression (unless "use_regex" is false), each given a
// leading space when "add_prefix_space" is set, then every UTF-8 byte written as its
// byte-level character.
class ByteLevelPreTokenizer : public PreTokenizer {
public:
    explicit ByteLevelPreTokenizer(const Config& config);
    using PreTokenizer::preTokenize;
    std::vector<std::u16string> preTokenize(const std::u16string& text,
                                            const PreTokenizerOptions& options) const override;

private:
    bool addPrefixSpace_ = false;
    bool useRegex_ = true;
};

// The matches of one expression, in order; the text between them is dropped.
class MatchingPreTokenizer : public PreTokenizer {
public:
    using PreTokenizer::preTokenize;
    std::vector<std::u16string> preTokenize(const std::u16string& text,
                                            const PreTokenizerOptions& options) const override;

protected:
    explicit MatchingPreTokenizer(std::u16string_view pattern);

private:
    SearchPattern re_;
};

// Runs of other than white space and punctuation, and each punctuation mark alone.
class BertPreTokenizer : public MatchingPreTokenizer {
public:
    explicit BertPreTokenizer(const Config& config);
};

// Runs of other than punctuation (white space included), and runs of punctuation.
class PunctuationPreTokenizer : public MatchingPreTokenizer {
public:
    explicit PunctuationPreTokenizer(const Config& config);
};

// Runs of other than white space (the "Whitespace" and "WhitespaceSplit" kinds).
class WhitespacePreTokenizer : public MatchingPreTokenizer {
public:
    explicit WhitespacePreTokenizer(const Config& config);
};

// Runs of digits and of other text; each digit alone with "individual_digits".
class DigitsPreTokenizer : public MatchingPreTokenizer {
public:
    explicit DigitsPreTokenizer(const Config& config);
};

// Splits at a plain "String" or a "Regex" pattern. With "invert" the separators are dropped;
// otherwise they are placed as "behavior" says ("Removed", "Isolated", "MergedWithPrevious",
// "MergedWithNext"), each a piece of its own by default. Without a pattern the text stays
// whole. Throws TokenizerConfigurationError "Cannot build regexp from <pattern>".
class SplitPreTokenizer : public PreTokenizer {
public:
    explicit SplitPreTokenizer(const Config& config);
    using PreTokenizer::preTokenize;
    std::vector<std::u16string> preTokenize(const std::u16string& text,
                                            const PreTokenizerOptions& options) const override;

private:
    std::optional<SearchPattern> pattern_;
    SplitDelimiterBehavior behavior_ = SplitDelimiterBehavior::isolated;
};

// Spaces become the "str_rep" text, a prefix is put in front as "prepend_scheme" and
// "add_prefix_space" ask (without "add_prefix_space", a file that names a scheme asks for the
// prefix), and every occurrence of "replacement" begins a new piece.
class MetaspacePreTokenizer : public PreTokenizer {
public:
    enum class PrependScheme { first, never, always };

    explicit MetaspacePreTokenizer(const Config& config);
    using PreTokenizer::preTokenize;
    std::vector<std::u16string> preTokenize(const std::u16string& text,
                                            const PreTokenizerOptions& options) const override;

private:
    bool addPrefixSpace_ = false;
    std::u16string replacement_;
    std::u16string stringReplacement_;
    PrependScheme prependScheme_ = PrependScheme::always;
    SearchPattern separator_;
};

} // namespace OndrelCore
