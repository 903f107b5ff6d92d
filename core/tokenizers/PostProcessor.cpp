/*
 * Assembles the final list of token texts from an encoded text and an optional pair, adding
 * special tokens when asked. A factory call picks the kind from one shared table, and the
 * constructor reads the settings that kind needs, so a missing template or special token is
 * rejected at build time rather than during encoding. A sequence calls the factory again for its
 * elements, then hands the result of one stage to the next. Processing is const and builds local
 * results, so the stages keep no state between calls.
 */
#include "core/tokenizers/PostProcessor.h"

#include "core/tokenizers/StageFactory.h"
#include "core/tokenizers/Tokenizer.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace {

// The token pair holds the id first and the text second, matching the field order of SpecialToken.
// Both callers initialise `sep_` before `cls_`, so when neither is configured the error names
// `sep`.
SpecialToken specialToken(const Config& config, std::string_view name) {
    const auto token = config[name].token();
    if (!token)
        throw TokenizerConfigurationError("Missing `" + std::string(name) +
                                          "` processor configuration");
    return {token->first, token->second};
}

// Both templates are demanded when the processor is built, even if no pair is ever passed to it.
Config::Array templateItems(const Config& config, std::string_view name) {
    const auto items = config[name].array();
    if (!items)
        throw TokenizerConfigurationError("Missing `" + std::string(name) +
                                          "` processor configuration");
    return *items;
}

void append(TokenTexts& to, const TokenTexts& tokens) {
    to.insert(to.end(), tokens.begin(), tokens.end());
}

// An absent pair and an empty one count the same here, which keeps the callers from adding a
// separator for a second text without tokens.
bool hasTokens(const std::optional<TokenTexts>& pair) {
    return pair && !pair->empty();
}

// The table is built on the first call, once even when threads race for it, and nested sequences
// look their elements up in the same one.
const StageKinds<PostProcessor>& kinds() {
    static const StageKinds<PostProcessor> table{
        {u"TemplateProcessing", stageKind<PostProcessor, TemplateProcessing>()},
        {u"ByteLevel", stageKind<PostProcessor, ByteLevelPostProcessor>()},
        {u"RobertaProcessing", stageKind<PostProcessor, RobertaProcessing>()},
        {u"BertProcessing", stageKind<PostProcessor, BertProcessing>()},
        {u"Sequence", stageKind<PostProcessor, SequenceProcessing>()},
    };
    return table;
}

} // namespace

TemplateProcessing::TemplateProcessing(const Config& config)
    : single_(templateItems(config, "single")), pair_(templateItems(config, "pair")) {}

TokenTexts TemplateProcessing::postProcess(const TokenTexts& tokens,
                                           const std::optional<TokenTexts>& pair,
                                           bool addSpecialTokens) const {
    TokenTexts result;
    // Presence alone picks the template: an empty pair still walks `pair_`, so that template's
    // special tokens are added even though B contributes nothing.
    for (const Config& item : pair ? pair_ : single_) {
        if (const auto special = item["SpecialToken"]["id"].string()) {
            if (addSpecialTokens)
                result.push_back(*special);
            // The item is finished whether or not its text was added, so it is not read as a
            // sequence as well.
            continue;
        }
        const auto sequence = item["Sequence"]["id"].string();
        // An item without a sequence id equals neither name and adds nothing. B also needs the
        // pair check, because a `single` template may name it when there is no pair to append.
        if (sequence == u"A")
            append(result, tokens);
        else if (sequence == u"B" && pair)
            append(result, *pair);
    }
    return result;
}

TokenTexts ByteLevelPostProcessor::postProcess(const TokenTexts& tokens,
                                               const std::optional<TokenTexts>& pair, bool) const {
    TokenTexts result = tokens;
    if (pair)
        append(result, *pair);
    return result;
}

RobertaProcessing::RobertaProcessing(const Config& config)
    : sep_(specialToken(config, "sep")), cls_(specialToken(config, "cls")),
      trimOffset_(config["trimOffset"].boolean().value_or(true)),
      addPrefixSpace_(config["addPrefixSpace"].boolean().value_or(true)) {}

// With `addPrefixSpace` a leading run of whitespace keeps its last character and a trailing run
// its first, so a token made only of whitespace keeps one character; without it, spaces and
// tabs at both ends are removed.
std::u16string RobertaProcessing::trimmed(const std::u16string& token) const {
    // Entry i is the offset where character i starts and the last entry is the end of the token,
    // hence one entry more than characters. Cutting only at these offsets keeps a character of
    // several code units whole.
    const auto boundaries = Platform::graphemeBoundaries(token);
    const std::size_t count = boundaries.size() - 1;
    const auto isSpace = [&](std::size_t i) {
        const char32_t c = Platform::scalarAt(token, boundaries[i]);
        return addPrefixSpace_ ? Platform::isWhiteSpace(c) : Platform::isSpaceSeparatorOrTab(c);
    };
    std::size_t first = 0;
    while (first < count && isSpace(first))
        ++first;
    // Here the token is blank throughout or has no characters; `min` covers the second case, where
    // there is no boundary 1 to read.
    if (first == count)
        return addPrefixSpace_ ? token.substr(0, boundaries[std::min<std::size_t>(count, 1)])
                               : std::u16string();
    std::size_t last = count;
    // No lower bound is needed: the character at `first` is not blank, so the loop stops at `first
    // + 1` at the latest.
    while (isSpace(last - 1))
        --last;
    if (addPrefixSpace_) {
        // Each end gives back one blank if it had any. With two spaces on both sides of "ab",
        // `first` goes from 2 to 1 and `last` from 4 to 5, leaving one space on each side.
        first -= first > 0;
        last += last < count;
    }
    return token.substr(boundaries[first], boundaries[last] - boundaries[first]);
}

TokenTexts RobertaProcessing::postProcess(const TokenTexts& tokens,
                                          const std::optional<TokenTexts>& pair,
                                          bool addSpecialTokens) const {
    const auto trim = [&](const TokenTexts& texts) {
        // Trimming depends on `trimOffset_` alone, so it also happens when no special tokens are
        // wanted. The number of tokens is kept: one trimmed to nothing stays as an empty text.
        if (!trimOffset_)
            return texts;
        TokenTexts result;
        result.reserve(texts.size());
        for (const auto& text : texts)
            result.push_back(trimmed(text));
        return result;
    };
    TokenTexts result;
    if (addSpecialTokens)
        result.push_back(cls_.text);
    append(result, trim(tokens));
    if (addSpecialTokens)
        result.push_back(sep_.text);
    // The first text has already been closed by a separator, so a pair puts two in a row: {a} and
    // {b} give cls a sep sep b sep.
    if (hasTokens(pair)) {
        if (addSpecialTokens)
            result.push_back(sep_.text);
        append(result, trim(*pair));
        if (addSpecialTokens)
            result.push_back(sep_.text);
    }
    return result;
}

BertProcessing::BertProcessing(const Config& config)
    : sep_(specialToken(config, "sep")), cls_(specialToken(config, "cls")) {}

TokenTexts BertProcessing::postProcess(const TokenTexts& tokens,
                                       const std::optional<TokenTexts>& pair,
                                       bool addSpecialTokens) const {
    TokenTexts result;
    if (!addSpecialTokens) {
        result = tokens;
        if (pair)
            append(result, *pair);
        return result;
    }
    result.push_back(cls_.text);
    append(result, tokens);
    result.push_back(sep_.text);
    // Unlike the RoBERTa layout, one separator divides the texts: {a} and {b} give cls a sep b
    // sep.
    if (hasTokens(pair)) {
        append(result, *pair);
        result.push_back(sep_.text);
    }
    return result;
}

SequenceProcessing::SequenceProcessing(const Config& config) {
    const auto elements = config["processors"].array();
    if (!elements)
        throw TokenizerConfigurationError("Missing `processors` configuration");
    for (const auto& element : *elements)
        if (auto processor = PostProcessorFactory::fromConfig(element))
            processors_.push_back(std::move(processor));
}

TokenTexts SequenceProcessing::postProcess(const TokenTexts& tokens,
                                           const std::optional<TokenTexts>& pair,
                                           bool addSpecialTokens) const {
    TokenTexts result = tokens;
    std::optional<TokenTexts> firstPair = pair;
    for (const auto& processor : processors_) {
        result = processor->postProcess(result, firstPair, addSpecialTokens);
        // The first stage has received the pair and its result stands for both texts, so passing
        // the pair on would add those tokens again. A template in second place therefore walks
        // `single_`, with the joined tokens as A.
        firstPair.reset();
    }
    return result;
}

namespace PostProcessorFactory {

std::shared_ptr<const PostProcessor> fromConfig(const std::optional<Config>& config) {
    return buildStage(config, kinds(), "PostProcessor");
}

} // namespace PostProcessorFactory
} // namespace OndrelCore
