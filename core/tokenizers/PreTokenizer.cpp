/*
 * Cuts text into pieces in one of three ways: keeping the matches of an expression, splitting at a
 * separator, or running several such stages in turn. The factory picks the kind by name, and the
 * constructors turn the settings into compiled patterns and flags that later calls only read.
 * Matching drops whatever its expression leaves out, while splitting decides through a behavior
 * where the separators go. In a sequence, the list overload of preTokenize applies a stage to each
 * piece of the one before and joins the results in order.
 */
#include "core/tokenizers/PreTokenizer.h"

#include "core/tokenizers/BPETokenizer.h"
#include "core/tokenizers/StageFactory.h"
#include "core/tokenizers/Tokenizer.h"

namespace OndrelCore {
namespace {

// The result has one UTF-16 unit per UTF-8 byte, not per character: "é" is two bytes and becomes
// two units.
std::u16string byteLevelEncoded(std::u16string_view piece) {
    const auto& encoder = byteEncoder();
    std::u16string encoded;
    const std::string bytes = Platform::toUTF8(piece);
    encoded.reserve(bytes.size());
    for (const char byte : bytes)
        encoded.push_back(encoder[static_cast<unsigned char>(byte)]);
    return encoded;
}

std::vector<std::u16string> matchedTexts(std::u16string_view text, const SearchPattern& pattern) {
    std::vector<std::u16string> pieces;
    for (const auto& range : ranges(text, pattern))
        pieces.emplace_back(text.substr(range.start, range.length()));
    return pieces;
}

// The fallback applies when the setting yields no boolean, so a missing entry is not an error.
bool flag(const Config& config, std::string_view name, bool fallback) {
    return config[name].boolean().value_or(fallback);
}

// Turns the regex library's error into a configuration error that quotes the pattern, so callers
// building a tokenizer meet one kind of exception for a bad file.
SearchPattern compiledSearch(const std::u16string& pattern, SearchOptions options) {
    try {
        return SearchPattern(pattern, options);
    } catch (const Platform::RegexError&) {
        throw TokenizerConfigurationError("Cannot build regexp from " + Platform::toUTF8(pattern));
    }
}

// Names must match exactly. A missing or unknown one gives nothing, and the caller then keeps its
// own default.
std::optional<SplitDelimiterBehavior> splitBehavior(const std::optional<std::u16string>& name) {
    using B = SplitDelimiterBehavior;
    if (name == u"Removed")
        return B::removed;
    if (name == u"Isolated")
        return B::isolated;
    if (name == u"MergedWithPrevious")
        return B::mergedWithPrevious;
    if (name == u"MergedWithNext")
        return B::mergedWithNext;
    return std::nullopt;
}

// A missing or unknown name counts as `always`.
MetaspacePreTokenizer::PrependScheme prependScheme(const std::optional<std::u16string>& name) {
    using Scheme = MetaspacePreTokenizer::PrependScheme;
    if (name == u"first")
        return Scheme::first;
    if (name == u"never")
        return Scheme::never;
    return Scheme::always;
}

} // namespace

// Every text gets the same options: `firstSection` describes the section the texts came from, not
// a text's place in this list.
std::vector<std::u16string> PreTokenizer::preTokenize(const std::vector<std::u16string>& texts,
                                                      const PreTokenizerOptions& options) const {
    std::vector<std::u16string> pieces;
    for (const auto& text : texts)
        for (auto& piece : preTokenize(text, options))
            pieces.push_back(std::move(piece));
    return pieces;
}

std::shared_ptr<const PreTokenizer> PreTokenizerFactory::fromConfig(const Config& config) {
    static const StageKinds<PreTokenizer> kinds{
        {u"Sequence", stageKind<PreTokenizer, PreTokenizerSequence>()},
        {u"ByteLevel", stageKind<PreTokenizer, ByteLevelPreTokenizer>()},
        {u"Punctuation", stageKind<PreTokenizer, PunctuationPreTokenizer>()},
        {u"Digits", stageKind<PreTokenizer, DigitsPreTokenizer>()},
        {u"Split", stageKind<PreTokenizer, SplitPreTokenizer>()},
        {u"Whitespace", stageKind<PreTokenizer, WhitespacePreTokenizer>()},
        {u"WhitespaceSplit", stageKind<PreTokenizer, WhitespacePreTokenizer>()},
        {u"Metaspace", stageKind<PreTokenizer, MetaspacePreTokenizer>()},
        {u"BertPreTokenizer", stageKind<PreTokenizer, BertPreTokenizer>()},
    };
    return buildStage(config, kinds, "PreTokenizer");
}

// Elements for which the factory returns nothing are left out, so the stored stages are never null
// and can be called unchecked.
PreTokenizerSequence::PreTokenizerSequence(const Config& config) {
    const auto stages = config["pretokenizers"].array();
    if (!stages)
        throw TokenizerConfigurationError("No pretokenizers in Sequence");
    for (const auto& stage : *stages)
        if (auto preTokenizer = PreTokenizerFactory::fromConfig(stage))
            preTokenizers_.push_back(std::move(preTokenizer));
}

std::vector<std::u16string>
PreTokenizerSequence::preTokenize(const std::u16string& text,
                                  const PreTokenizerOptions& options) const {
    // The text starts as a single piece, so a sequence without stages returns it whole.
    std::vector<std::u16string> pieces{text};
    for (const auto& stage : preTokenizers_)
        pieces = stage->preTokenize(pieces, options);
    return pieces;
}

ByteLevelPreTokenizer::ByteLevelPreTokenizer(const Config& config)
    : addPrefixSpace_(flag(config, "addPrefixSpace", false)),
      useRegex_(flag(config, "useRegex", true)) {}

std::vector<std::u16string> ByteLevelPreTokenizer::preTokenize(const std::u16string& text,
                                                               const PreTokenizerOptions&) const {
    // Compiled once and shared by all instances. The order of alternatives matters: `\s+(?!\S)`
    // comes before `\s+` so that a run of spaces leaves its last one for the next word. "a", two
    // spaces and "b" give "a", " " and " b".
    static const SearchPattern re(
        uR"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
        SearchOptions::regularExpression);
    auto pieces = useRegex_ ? matchedTexts(text, re) : std::vector<std::u16string>{text};
    for (auto& piece : pieces) {
        // The prefix is tested for each piece, not just the first: "Hi!" is cut into "Hi" and "!",
        // which become " Hi" and " !". It has to go in before the encoding, so that the added
        // space is encoded like any other byte.
        if (addPrefixSpace_ && !piece.starts_with(u' '))
            piece.insert(piece.begin(), u' ');
        piece = byteLevelEncoded(piece);
    }
    return pieces;
}

MatchingPreTokenizer::MatchingPreTokenizer(std::u16string_view pattern)
    : re_(pattern, SearchOptions::regularExpression) {}

std::vector<std::u16string> MatchingPreTokenizer::preTokenize(const std::u16string& text,
                                                              const PreTokenizerOptions&) const {
    return matchedTexts(text, re_);
}

// The four ranges add ASCII symbols such as `$`, `+` and `<`, which Unicode does not class as
// punctuation. White space is in neither alternative and is dropped: "a+b, c" gives "a", "+", "b",
// "," and "c".
BertPreTokenizer::BertPreTokenizer(const Config&)
    : MatchingPreTokenizer(
          uR"([^\s\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E])") {
}

// The two classes are complements, so no character is lost: "Hi, you..." gives "Hi", ",", " you"
// and "...".
PunctuationPreTokenizer::PunctuationPreTokenizer(const Config&)
    : MatchingPreTokenizer(
          uR"([^\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+)") {
}

// Punctuation stays attached to its word: "a, b" gives "a," and "b".
WhitespacePreTokenizer::WhitespacePreTokenizer(const Config&) : MatchingPreTokenizer(uR"(\S+)") {}

// "ab12" gives "ab" and "12", or "ab", "1" and "2" with individual digits. Other text, spaces
// included, is kept.
DigitsPreTokenizer::DigitsPreTokenizer(const Config& config)
    : MatchingPreTokenizer(flag(config, "individualDigits", false) ? uR"([^\d]+|\d)"
                                                                   : uR"([^\d]+|\d+)") {}

SplitPreTokenizer::SplitPreTokenizer(const Config& config) {
    const Config& pattern = config["pattern"];
    // A plain string wins when both forms are present and is matched literally; only the
    // expression can fail to compile.
    if (const auto plain = pattern["String"].string())
        pattern_.emplace(*plain, SearchOptions::plain);
    else if (const auto expression = pattern["Regex"].string())
        pattern_.emplace(compiledSearch(*expression, SearchOptions::regularExpression));
    // `invert` takes precedence, and `behavior` is then not read. An unknown behavior name leaves
    // the member's default, `isolated`.
    if (flag(config, "invert", false))
        behavior_ = SplitDelimiterBehavior::removed;
    else if (const auto behavior = splitBehavior(config["behavior"].string()))
        behavior_ = *behavior;
}

std::vector<std::u16string> SplitPreTokenizer::preTokenize(const std::u16string& text,
                                                           const PreTokenizerOptions&) const {
    if (!pattern_)
        return {text};
    return split(text, *pattern_, behavior_);
}

// Newer files leave "add_prefix_space" out and let "prepend_scheme" alone decide.
MetaspacePreTokenizer::MetaspacePreTokenizer(const Config& config)
    : addPrefixSpace_(flag(config, "addPrefixSpace", !config["prependScheme"].isNull())),
      replacement_(config["replacement"].string().value_or(u" ")),
      stringReplacement_(config["strRep"].string().value_or(replacement_)),
      prependScheme_(prependScheme(config["prependScheme"].string())),
      separator_(replacement_, SearchOptions::plain) {}

std::vector<std::u16string>
MetaspacePreTokenizer::preTokenize(const std::u16string& text,
                                   const PreTokenizerOptions& options) const {
    std::u16string normalized;
    // Only U+0020 is replaced; tabs, line breaks and other white space pass through unchanged.
    for (const char16_t unit : text) {
        if (unit == u' ')
            normalized += stringReplacement_;
        else
            normalized.push_back(unit);
    }
    // The check runs after the replacement, so a text whose leading space already became the
    // marker gets no second one. Scheme `first` needs the caller to pass `firstSection`; with the
    // default empty options it adds nothing. Scheme `never` fails both branches, whatever
    // `addPrefixSpace_` says.
    const bool prefixed = addPrefixSpace_ && !normalized.starts_with(replacement_) &&
                          (prependScheme_ == PrependScheme::always ||
                           (prependScheme_ == PrependScheme::first &&
                            options.contains(PreTokenizerOption::firstSection)));
    if (prefixed)
        normalized.insert(0, stringReplacement_);
    // With "_" as replacement, no `strRep` and a prefix, "Hey you" becomes "_Hey_you" and is cut
    // into "_Hey" and "_you". The search is for `replacement_`, while spaces were written as
    // `stringReplacement_`; the two are equal unless `strRep` is configured.
    return split(normalized, separator_, SplitDelimiterBehavior::mergedWithNext);
}

} // namespace OndrelCore
