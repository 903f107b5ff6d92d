/*
 * Rewrites text before it is split into tokens, by way of small stages chosen by name from
 * configuration. A factory looks each stage up in a shared table, and a sequence builds its
 * children through that same factory and passes the text through them in order. The free helpers
 * for accents, Chinese characters and control characters do the actual rewriting for several
 * stages. Stages hold only settings read at construction, so normalizing does not change them.
 */
#include "core/tokenizers/Normalizer.h"

#include "core/tokenizers/StageFactory.h"
#include "core/tokenizers/TextSplitting.h"
#include "core/tokenizers/Tokenizer.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace {

using Platform::NormalizationForm;

// Calls visit(character, first scalar) for each grapheme cluster in order.
template <typename Visit>
void forEachCharacter(std::u16string_view text, Visit visit) {
    const auto boundaries = Platform::graphemeBoundaries(text);
    // There is one more boundary than there are characters. Writing the test as i + 1 also avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i)
        visit(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]),
              Platform::scalarAt(text, boundaries[i]));
}

// Covers the unified ideographs, their extensions A to E and the two compatibility blocks. Kana
// and Hangul lie outside these ranges, so they get no added spaces.
bool isChineseCharacter(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// A value that cannot be read as a Boolean gives the fallback, just as a missing one does.
bool flag(const Config& config, std::string_view name, bool fallback) {
    return config[name].boolean().value_or(fallback);
}

std::u16string cleaningText(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Working by whole characters makes a carriage return and line feed pair, which is one
    // grapheme cluster, a single space rather than two.
    forEachCharacter(text, [&](std::u16string_view character, char32_t first) {
        if (first == U'\t' || first == U'\n' || first == U'\r')
            out.push_back(u' ');
        else
            out.append(character);
    });
    return out;
}

std::u16string strippingCombiningDiacriticalMarks(std::u16string_view text) {
    std::u16string out;
    const auto decomposed = Platform::normalized(text, NormalizationForm::nfd);
    out.reserve(decomposed.size());
    // Testing single units is enough, because the range holds no surrogates and so cannot split a
    // pair. "é" decomposes into "e" and U+0301, and only "e" is kept. Marks outside this range
    // stay, unlike in strippingAccents.
    for (const char16_t unit : decomposed)
        if (unit < 0x0300 || unit > 0x036F)
            out.push_back(unit);
    return out;
}

// The scalar as the fixed character filter rewrites it: nothing, a space or itself.
std::optional<char32_t> filteredScalar(char32_t c) {
    // Nothing means the scalar is dropped. U+0000 is not in the range and passes through as
    // itself.
    if ((c >= 0x0001 && c <= 0x0008) || c == 0x000B || (c >= 0x000E && c <= 0x001F) ||
        c == 0x007F || c == 0x008F || c == 0x009F)
        return std::nullopt;
    // The range from U+200B to U+200F includes the zero-width joiner, so a joined emoji sequence
    // is broken up by spaces. U+2581, the word mark, also becomes a space.
    if (c == 0x0009 || c == 0x000A || c == 0x000C || c == 0x000D || c == 0x1680 ||
        (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF ||
        c == 0xFFFD)
        return U' ';
    return c;
}

// One table serves all calls, since no entry depends on a call's arguments. "Bert" and
// "BertNormalizer" name the same stage.
const StageKinds<Normalizer>& kinds() {
    static const StageKinds<Normalizer> table{
        {u"Sequence", stageKind<Normalizer, NormalizerSequence>()},
        {u"Prepend", stageKind<Normalizer, PrependNormalizer>()},
        {u"Replace", stageKind<Normalizer, ReplaceNormalizer>()},
        {u"Lowercase", stageKind<Normalizer, LowercaseNormalizer>()},
        {u"NFD", stageKind<Normalizer, NFDNormalizer>()},
        {u"NFC", stageKind<Normalizer, NFCNormalizer>()},
        {u"NFKD", stageKind<Normalizer, NFKDNormalizer>()},
        {u"NFKC", stageKind<Normalizer, NFKCNormalizer>()},
        {u"Bert", stageKind<Normalizer, BertNormalizer>()},
        {u"BertNormalizer", stageKind<Normalizer, BertNormalizer>()},
        {u"Precompiled", stageKind<Normalizer, PrecompiledNormalizer>()},
        {u"StripAccents", stageKind<Normalizer, StripAccentsNormalizer>()},
        {u"Strip", stageKind<Normalizer, StripNormalizer>()},
    };
    return table;
}

} // namespace

std::u16string strippingAccents(std::u16string_view text) {
    // Decomposing first separates the marks from precomposed letters, which are not marks
    // themselves. The result is not composed again, so a Hangul syllable, for example, comes out
    // as its separate jamo.
    const auto decomposed = Platform::normalized(text, NormalizationForm::nfd);
    std::u16string out;
    out.reserve(decomposed.size());
    for (const char32_t c : Platform::toScalars(decomposed))
        if (!Platform::isNonspacingMark(c))
            Platform::appendScalar(out, c);
    return out;
}

std::u16string spacingChineseCharacters(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    forEachCharacter(text, [&](std::u16string_view character, char32_t first) {
        // The first scalar decides for the whole character, so a variation selector stays with its
        // ideograph. Neighbouring ideographs each get their own spaces: "中文" becomes " 中  文 ",
        // with two spaces in the middle.
        if (isChineseCharacter(first)) {
            out.push_back(u' ');
            out.append(character);
            out.push_back(u' ');
        } else {
            out.append(character);
        }
    });
    return out;
}

NormalizerSequence::NormalizerSequence(const Config& config) {
    const auto elements = config["normalizers"].array();
    if (!elements)
        throw TokenizerConfigurationError("No normalizers in Sequence");
    // An element for which the factory returns null is skipped, so normalize can call every stored
    // stage unchecked.
    for (const auto& element : *elements)
        if (auto normalizer = NormalizerFactory::fromConfig(element))
            normalizers_.push_back(std::move(normalizer));
}

std::u16string NormalizerSequence::normalize(const std::u16string& text) const {
    std::u16string result = text;
    // Each stage sees the previous stage's output, so the configured order matters; an empty list
    // returns the text unchanged.
    for (const auto& normalizer : normalizers_)
        result = normalizer->normalize(result);
    return result;
}

PrependNormalizer::PrependNormalizer(const Config& config)
    : prepend_(config["prepend"].string().value_or(u"")) {}

std::u16string PrependNormalizer::normalize(const std::u16string& text) const {
    // Empty text is not exempt: the result is then the prefix alone.
    return prepend_ + text;
}

ReplaceNormalizer::ReplaceNormalizer(const Config& config)
    : pattern_(StringReplacePattern::from(config)) {}

std::u16string ReplaceNormalizer::normalize(const std::u16string& text) const {
    return pattern_ ? pattern_->replace(text) : text;
}

std::u16string LowercaseNormalizer::normalize(const std::u16string& text) const {
    return Platform::lowercased(text);
}

std::u16string NFDNormalizer::normalize(const std::u16string& text) const {
    return Platform::normalized(text, NormalizationForm::nfd);
}

std::u16string NFCNormalizer::normalize(const std::u16string& text) const {
    return Platform::normalized(text, NormalizationForm::nfc);
}

std::u16string NFKDNormalizer::normalize(const std::u16string& text) const {
    return Platform::normalized(text, NormalizationForm::nfkd);
}

std::u16string NFKCNormalizer::normalize(const std::u16string& text) const {
    return Platform::normalized(text, NormalizationForm::nfkc);
}

BertNormalizer::BertNormalizer(const Config& config)
    : shouldCleanText_(flag(config, "cleanText", true)),
      shouldHandleChineseChars_(flag(config, "handleChineseChars", true)),
      shouldLowercase_(flag(config, "lowercase", true)) {
    // Set in the body, after shouldLowercase_ has its value, because that value is the default
    // here. With "lowercase" false and no "stripAccents", accents are kept; an explicit
    // "stripAccents" wins either way.
    shouldStripAccents_ = flag(config, "stripAccents", shouldLowercase_);
}

std::u16string BertNormalizer::normalize(const std::u16string& text) const {
    // Each step works on the result of the one before. With both last steps on, "É" first loses
    // its accent to become "E" and is then lowercased to "e".
    std::u16string result = text;
    if (shouldCleanText_)
        result = cleaningText(result);
    if (shouldHandleChineseChars_)
        result = spacingChineseCharacters(result);
    if (shouldStripAccents_)
        result = strippingCombiningDiacriticalMarks(result);
    if (shouldLowercase_)
        result = Platform::lowercased(result);
    return result;
}

std::u16string PrecompiledNormalizer::normalize(const std::u16string& text) const {
    std::u16string filtered;
    filtered.reserve(text.size());
    bool hasTilde = false;
    for (const char32_t c : Platform::toScalars(text)) {
        // Testing the filtered scalar rather than the input means the flag describes the text that
        // is normalized below.
        if (const auto kept = filteredScalar(c)) {
            hasTilde = hasTilde || *kept == U'\uFF5E';
            Platform::appendScalar(filtered, *kept);
        }
    }
    // Without a fullwidth tilde there is nothing to protect, so the text is normalized in one go.
    if (!hasTilde)
        return Platform::normalized(filtered, NormalizationForm::nfkc);
    // NFKC folds the fullwidth tilde into "~"; normalize around it so that it survives.
    static const SearchPattern tilde(u"\uFF5E", SearchOptions::plain);
    std::u16string result;
    // The mark is put back between normalized pieces: "Ａ～Ｂ" gives "A～B", with the letters folded
    // and the tilde kept.
    for (const auto& piece : split(filtered, tilde, false, true)) {
        if (!result.empty())
            result.push_back(u'\uFF5E');
        result += Platform::normalized(piece, NormalizationForm::nfkc);
    }
    return result;
}

std::u16string StripAccentsNormalizer::normalize(const std::u16string& text) const {
    return strippingAccents(text);
}

StripNormalizer::StripNormalizer(const Config& config)
    : leftStrip_(flag(config, "stripLeft", true)), rightStrip_(flag(config, "stripRight", true)) {}

std::u16string StripNormalizer::normalize(const std::u16string& text) const {
    const auto boundaries = Platform::graphemeBoundaries(text);
    std::size_t first = 0;
    // Index of the end boundary, not of the last character. For " a " the boundaries are 0, 1, 2,
    // 3: first moves to 1, last to 2, and the result is "a". Empty text has both at 0 and skips
    // the loops.
    std::size_t last = boundaries.size() - 1;
    const auto isSpace = [&](std::size_t i) {
        return Platform::isWhiteSpace(Platform::scalarAt(text, boundaries[i]));
    };
    // The comparison with last stops the scan on text that is all white space. Both indexes then
    // meet, the right-hand loop does nothing and the result is empty.
    if (leftStrip_)
        while (first < last && isSpace(first))
            ++first;
    if (rightStrip_)
        while (last > first && isSpace(last - 1))
            --last;
    return text.substr(boundaries[first], boundaries[last] - boundaries[first]);
}

namespace NormalizerFactory {

std::shared_ptr<const Normalizer> fromConfig(const std::optional<Config>& config) {
    return buildStage(config, kinds(), "Normalizer");
}

} // namespace NormalizerFactory
} // namespace OndrelCore
