/*
 * Rewrites Llama tokenizer data before the general pretrained tokenizer is built from it, and
 * prepares text before that tokenizer splits it. The legacy flag governs both halves: for
 * non-legacy data the constructor installs a Metaspace pre-tokenizer, and tokenize puts the
 * matching mark in front of the text. The post-processor is replaced by a template regardless of
 * that flag, unless it already is one. A table maps the class name to a function that builds this
 * variant.
 */
#include "core/tokenizers/LlamaPreTrainedTokenizer.h"

#include <algorithm>

namespace OndrelCore {
namespace {

constexpr char16_t metaspace = u'\u2581';

// Shared by the data rewrite and the isLegacy_ member so that the two agree; the rewrite runs
// before the member exists. A missing or unreadable flag counts as legacy.
bool legacyOf(const Config& tokenizerConfig) {
    return tokenizerConfig["legacy"].boolean().value_or(true);
}

Config specialTokenItem(const std::u16string& token, int typeId) {
    return Config::dictionaryLiteral(
        {{u"SpecialToken", Config::dictionaryLiteral({{u"id", token}, {u"type_id", typeId}})}});
}

Config sequenceItem(const char16_t* sequence, int typeId) {
    return Config::dictionaryLiteral(
        {{u"Sequence", Config::dictionaryLiteral({{u"id", sequence}, {u"type_id", typeId}})}});
}

// The tokenizer data with the Llama rewrites applied.
Config llamaTokenizerData(const Config& tokenizerConfig, const Config& tokenizerData) {
    // Data that is not a dictionary is replaced by an empty one. Config values are immutable, so
    // each edit below returns a new value and the caller's data stays as it was.
    Config edited = tokenizerData.dictionary() ? tokenizerData : Config::dictionary({});
    if (!legacyOf(tokenizerConfig))
        edited = edited.removing(u"normalizer")
                     .setting(u"pre_tokenizer",
                              Config::dictionaryLiteral({{u"type", u"Metaspace"},
                                                         {u"replacement", u"\u2581"},
                                                         {u"add_prefix_space", true},
                                                         {u"prepend_scheme", u"first"}}));
    // When nothing is returned, the existing post_processor entry stays in place.
    if (auto processor =
            maybeUpdatePostProcessor(tokenizerConfig, tokenizerData.member("post_processor")))
        edited = edited.setting(u"post_processor", std::move(*processor));
    return edited;
}

} // namespace

std::optional<Config> maybeUpdatePostProcessor(const Config& tokenizerConfig,
                                               const std::optional<Config>& processorConfig) {
    // Built only to learn its kind. The cast of a null pointer gives null, so an absent
    // post-processor also gets a template.
    const auto processor = PostProcessorFactory::fromConfig(processorConfig);
    if (dynamic_cast<const TemplateProcessing*>(processor.get()))
        return std::nullopt;

    const bool addBos = tokenizerConfig["addBosToken"].boolean().value_or(false);
    const auto bos = addedTokenAsString(tokenizerConfig.member("bosToken"));
    // A token name is required only when its flag is on.
    if (addBos && !bos)
        throw TokenizerError::mismatchedConfig("add_bos_token is True but bos_token is nil");
    const bool addEos = tokenizerConfig["addEosToken"].boolean().value_or(false);
    const auto eos = addedTokenAsString(tokenizerConfig.member("eosToken"));
    if (addEos && !eos)
        throw TokenizerError::mismatchedConfig("add_eos_token is True but eos_token is nil");

    Config::Array single;
    if (addBos)
        single.push_back(specialTokenItem(*bos, 0));
    single.push_back(sequenceItem(u"A", 0));
    if (addEos)
        single.push_back(specialTokenItem(*eos, 0));
    // Copies the finished single template before it is moved away below. With both flags on, the
    // pair reads bos A eos with type 0, then bos B eos with type 1.
    Config::Array pair = single;
    if (addBos)
        pair.push_back(specialTokenItem(*bos, 1));
    pair.push_back(sequenceItem(u"B", 1));
    if (addEos)
        pair.push_back(specialTokenItem(*eos, 1));
    return Config::dictionaryLiteral({{u"type", u"TemplateProcessing"},
                                      {u"single", Config::array(std::move(single))},
                                      {u"pair", Config::array(std::move(pair))}});
}

LlamaPreTrainedTokenizer::LlamaPreTrainedTokenizer(const Config& tokenizerConfig,
                                                   const Config& tokenizerData, bool strict)
    : PreTrainedTokenizer(tokenizerConfig, llamaTokenizerData(tokenizerConfig, tokenizerData),
                          strict),
      isLegacy_(legacyOf(tokenizerConfig)) {}

std::vector<std::u16string> LlamaPreTrainedTokenizer::tokenize(const std::u16string& text) const {
    // Empty text goes through unmarked, so no lone "▁" is produced for it.
    if (isLegacy_ || text.empty())
        return PreTrainedTokenizer::tokenize(text);
    std::u16string prepared = text;
    // Marks are replaced before the new one is inserted, or the inserted one would become a space
    // too. "▁a b" turns into " a b" and then "▁ a b".
    std::replace(prepared.begin(), prepared.end(), metaspace, u' ');
    prepared.insert(prepared.begin(), metaspace);
    auto tokens = PreTrainedTokenizer::tokenize(prepared);
    // For text that opens with a special token, the added mark can end up alone as the first token
    // and is removed. The size test protects the read of tokens[1] and keeps a lone "▁".
    if (tokens.size() >= 2 && tokens[0] == std::u16string(1, metaspace) &&
        specialTokenId(tokens[1]))
        tokens.erase(tokens.begin());
    return tokens;
}

namespace PreTrainedTokenizerClasses {

const std::map<std::u16string, TokenizerClass>& tokenizerClasses() {
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // reference.
    static const std::map<std::u16string, TokenizerClass> classes = {
        {u"LlamaTokenizer",
         [](const Config& tokenizerConfig, const Config& tokenizerData, bool strict) {
             return std::make_shared<const LlamaPreTrainedTokenizer>(tokenizerConfig, tokenizerData,
                                                                     strict);
         }},
    };
    return classes;
}

} // namespace PreTrainedTokenizerClasses

} // namespace OndrelCore
