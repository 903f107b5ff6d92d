/*
 * Turns text into token ids and back by running a chain of stages built from two configurations.
 * The constructor compiles the added tokens into one expression, builds the optional stages and
 * then picks the vocabulary model by class name. Encoding cuts the text at the added tokens, sends
 * the other sections through normalizer, pre-tokenizer and model, and post-processes the joined
 * list before looking up ids. Decoding maps ids to token texts, passes them through the decoder
 * and joins the result into one string with its spacing tidied.
 */
#include "core/tokenizers/PreTrainedTokenizer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <utility>

#include "core/tokenizers/BPETokenizer.h"
#include "core/tokenizers/TextSplitting.h"
#include "core/tokenizers/UnigramTokenizer.h"
#include "core/tokenizers/WordPieceTokenizer.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace {

using ModelBuilder = std::function<std::shared_ptr<const TokenizingModel>(
    const Config&, const Config&, const AddedTokenIds&, bool strict)>;

// `strict` reaches the byte-pair model, the one model that checks its merges.
template <PreTrainedTokenizerModel Model>
ModelBuilder modelBuilder() {
    return [](const Config& tokenizerConfig, const Config& tokenizerData,
              const AddedTokenIds& addedTokens,
              bool strict) -> std::shared_ptr<const TokenizingModel> {
        // The branch not taken is discarded at compile time, so a model other than the byte-pair
        // one needs no constructor with a fourth argument.
        if constexpr (std::same_as<Model, BPETokenizer>)
            return std::make_shared<const Model>(tokenizerConfig, tokenizerData, addedTokens,
                                                 strict);
        else
            return std::make_shared<const Model>(tokenizerConfig, tokenizerData, addedTokens);
    };
}

// Class names, in canonical form, to their vocabulary model.
const std::map<std::u16string, ModelBuilder>& modelTable() {
    // Built on the first call and then shared; the language makes this initialization happen once
    // even when several threads arrive together.
    static const std::map<std::u16string, ModelBuilder> table = [] {
        const std::pair<const char16_t*, ModelBuilder> rows[] = {
            {u"BertTokenizer", modelBuilder<BertTokenizer>()},
            {u"CodeGenTokenizer", modelBuilder<BPETokenizer>()},
            {u"CodeLlamaTokenizer", modelBuilder<BPETokenizer>()},
            {u"CohereTokenizer", modelBuilder<BPETokenizer>()},
            {u"DistilbertTokenizer", modelBuilder<BertTokenizer>()},
            {u"DistilBertTokenizer", modelBuilder<BertTokenizer>()},
            {u"FalconTokenizer", modelBuilder<BPETokenizer>()},
            {u"GemmaTokenizer", modelBuilder<BPETokenizer>()},
            {u"GPT2Tokenizer", modelBuilder<BPETokenizer>()},
            {u"LlamaTokenizer", modelBuilder<BPETokenizer>()},
            {u"RobertaTokenizer", modelBuilder<BPETokenizer>()},
            {u"T5Tokenizer", modelBuilder<T5Tokenizer>()},
            {u"TokenizersBackend", modelBuilder<BPETokenizer>()},
            {u"PreTrainedTokenizer", modelBuilder<BPETokenizer>()},
            {u"Qwen2Tokenizer", modelBuilder<BPETokenizer>()},
            {u"WhisperTokenizer", modelBuilder<BPETokenizer>()},
            {u"XLMRobertaTokenizer", modelBuilder<UnigramTokenizer>()},
        };
        std::map<std::u16string, ModelBuilder> table;
        // The lookup in TokenizerModel::from passes its name through the same canonicalKey call,
        // so a key stored raw here could be missed.
        for (const auto& [name, builder] : rows)
            table.emplace(Platform::canonicalKey(name), builder);
        return table;
    }();
    return table;
}

// The two flags say whether white space before or after the token is swallowed by its match.
struct AddedTokenPattern {
    std::u16string content;
    bool lstrip = false;
    bool rstrip = false;
};

// One alternative per added token, longest content first (equal lengths in file order), each
// content escaped so that it matches literally. Nothing without added tokens; an empty content
// would cut between every two characters and is left out.
std::optional<Platform::Regex> addedTokensExpression(const std::vector<AddedTokenPattern>& tokens) {
    // The pointers refer to elements of `tokens`, which outlives this list.
    std::vector<std::pair<std::size_t, const AddedTokenPattern*>> byLength;
    for (const auto& token : tokens)
        if (!token.content.empty())
            byLength.emplace_back(Platform::graphemeCount(token.content), &token);
    if (byLength.empty())
        return std::nullopt;
    // Alternation takes the first alternative that matches, not the longest. With "ab" ahead of
    // "abc", the text "abcd" would be cut after "ab".
    std::stable_sort(byLength.begin(), byLength.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Consecutive alternatives without stripping share one capture group: the choice is the
    // same, and the search no longer resets a group per added token at every position.
    std::u16string pattern;
    bool groupOpen = false;
    for (const auto& [length, token] : byLength) {
        const bool strips = token->lstrip || token->rstrip;
        // The shared group has to close before the bar is added, so that the stripping alternative
        // stands at the top level with its white space outside any group. The captured text is
        // then the bare token, which isAddedToken can recognize.
        if (groupOpen && strips) {
            pattern += u')';
            groupOpen = false;
        }
        if (!pattern.empty())
            pattern += u'|';
        if (token->lstrip)
            pattern += u"\\s*";
        if (!groupOpen)
            pattern += u'(';
        pattern += Platform::Regex::escapedPattern(token->content);
        if (strips)
            pattern += u')';
        groupOpen = !strips;
        if (token->rstrip)
            pattern += u"\\s*";
    }
    if (groupOpen)
        pattern += u')';
    try {
        return Platform::Regex(pattern);
    } catch (const Platform::RegexError& error) {
        // Escaping rules this out; if it happens, splitting special tokens as text is worse.
        throw TokenizerConfigurationError(std::string("Cannot build added tokens expression: ") +
                                          error.what());
    }
}

// The search resumes behind the inserted text, so a replacement is not scanned again: " ." to "."
// turns two spaces and a dot into one space and a dot. `target` must not be empty, since an empty
// one is found at every position and the loop would not end.
void replaceAll(std::u16string& text, std::u16string_view target, std::u16string_view with) {
    for (auto at = text.find(target); at != std::u16string::npos;
         at = text.find(target, at + with.size()))
        text.replace(at, target.size(), with);
}

} // namespace

std::u16string withoutFast(std::u16string_view className) {
    std::u16string name(className);
    replaceAll(name, u"Fast", u"");
    return name;
}

namespace TokenizerModel {

std::shared_ptr<const TokenizingModel> from(const Config& tokenizerConfig,
                                            const Config& tokenizerData,
                                            const AddedTokenIds& addedTokens, bool strict) {
    const auto className = tokenizerConfig["tokenizerClass"].string();
    if (!className)
        throw TokenizerError::missingTokenizerClassInConfig();
    const auto name = withoutFast(*className);
    const auto& table = modelTable();
    // Both steps matter for a match: "Fast" is already gone from the name, and the canonical form
    // is what the table is keyed by.
    if (const auto row = table.find(Platform::canonicalKey(name)); row != table.end())
        return row->second(tokenizerConfig, tokenizerData, addedTokens, strict);
    if (strict)
        throw TokenizerError::unsupportedTokenizer(Platform::toUTF8(name));
    std::printf("Warning: Tokenizer model class %s is not registered, falling back to a standard "
                "BPE implementation.\n",
                Platform::toUTF8(name).c_str());
    // Pushes the warning out now, even where standard output is buffered.
    std::fflush(stdout);
    // `strict` is false whenever this line is reached, so the fallback model is built without the
    // strict merge check.
    return modelBuilder<BPETokenizer>()(tokenizerConfig, tokenizerData, addedTokens, strict);
}

} // namespace TokenizerModel

PreTrainedTokenizer::PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                         bool strict) {
    AddedTokenIds addedTokenIds;
    std::vector<AddedTokenPattern> patterns;
    // Without this list no expression is built, and tokenize treats the whole text as one section.
    if (const auto entries = tokenizerData["addedTokens"].array()) {
        for (const auto& entry : *entries) {
            const auto content = entry["content"].string();
            if (!content)
                continue;
            patterns.push_back({*content, entry["lstrip"].boolean().value_or(false),
                                entry["rstrip"].boolean().value_or(false)});
            // An entry without an id has already joined the patterns, so its content is still cut
            // out of the text. It does not reach addedTokens_, though, so tokenize normalizes that
            // section and hands it to the model like ordinary text.
            const auto id = entry["id"].integer();
            if (!id)
                continue;
            // When two entries have the same content, the later id replaces the earlier one.
            addedTokenIds[*content] = *id;
            if (entry["special"].boolean().value_or(false))
                specialTokens_[Platform::canonicalKey(*content)] = *id;
        }
    }
    addedTokensRegex_ = addedTokensExpression(patterns);
    // The decoder gets the contents as written, while addedTokens_ holds their canonical forms for
    // isAddedToken.
    std::unordered_set<std::u16string> addedTokenTexts;
    for (const auto& [content, id] : addedTokenIds) {
        addedTokenTexts.insert(content);
        addedTokens_.insert(Platform::canonicalKey(content));
    }
    // Filled after the loop, so that only ids that survived any overwriting are listed; decode can
    // then test an id without converting it to text.
    for (const auto& [content, id] : specialTokens_)
        specialTokenIds_.insert(id);

    // Any of these four pointers may stay null, which means that the stage is absent; the methods
    // that run the stages test for it.
    preTokenizer_ = PreTokenizerFactory::fromConfig(tokenizerData["preTokenizer"]);
    normalizer_ = NormalizerFactory::fromConfig(tokenizerData["normalizer"]);
    postProcessor_ = PostProcessorFactory::fromConfig(tokenizerData["postProcessor"]);
    decoder_ = DecoderFactory::fromConfig(tokenizerData["decoder"], addedTokenTexts);
    cleanUpTokenizationSpaces_ =
        tokenizerConfig["cleanUpTokenizationSpaces"].boolean().value_or(true);
    // TokenizerModel::from returns a new model or throws, so model_ is set in every finished
    // object and is used below without a null test.
    model_ = TokenizerModel::from(tokenizerConfig, tokenizerData, addedTokenIds, strict);
}

bool PreTrainedTokenizer::isAddedToken(std::u16string_view text) const {
    return addedTokens_.contains(Platform::canonicalKey(text));
}

std::optional<std::int64_t> PreTrainedTokenizer::specialTokenId(std::u16string_view text) const {
    const auto it = specialTokens_.find(Platform::canonicalKey(text));
    if (it == specialTokens_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::u16string> PreTrainedTokenizer::tokenize(const std::u16string& text) const {
    // An empty text still yields one empty section on either path, so it passes through the stages
    // once.
    const auto sections =
        addedTokensRegex_ ? split(text, *addedTokensRegex_) : std::vector<std::u16string>{text};
    std::vector<std::u16string> tokens;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& section = sections[i];
        // The split returns bare strings without marking which were matches, so each section is
        // looked up again. An added token goes to the output as it is, past normalizer,
        // pre-tokenizer and model.
        if (isAddedToken(section)) {
            tokens.push_back(section);
            continue;
        }
        PreTokenizerOptions options;
        // If the text opens with an added token, that token is section 0 and no later section gets
        // this option.
        if (i == 0)
            options.insert(PreTokenizerOption::firstSection);
        const auto pieces = preTokenize(normalize(section), options);
        std::vector<std::u16string> sectionTokens;
        for (const auto& piece : pieces) {
            auto pieceTokens = (*model_)(piece);
            sectionTokens.insert(sectionTokens.end(), std::make_move_iterator(pieceTokens.begin()),
                                 std::make_move_iterator(pieceTokens.end()));
        }
        // Fusing works on one section at a time, so unknown tokens on either side of an added
        // token stay separate.
        for (auto& token : fuseUnknown(sectionTokens))
            tokens.push_back(std::move(token));
    }
    return tokens;
}

std::vector<std::u16string>
PreTrainedTokenizer::preTokenize(const std::u16string& text,
                                 const PreTokenizerOptions& options) const {
    return preTokenizer_ ? (*preTokenizer_)(text, options) : std::vector<std::u16string>{text};
}

std::u16string PreTrainedTokenizer::normalize(const std::u16string& text) const {
    return normalizer_ ? (*normalizer_)(text) : text;
}

// Without a post-processor `addSpecialTokens` has no effect.
std::vector<std::u16string>
PreTrainedTokenizer::postProcess(const std::vector<std::u16string>& tokens,
                                 bool addSpecialTokens) const {
    return postProcessor_ ? (*postProcessor_)(tokens, std::nullopt, addSpecialTokens) : tokens;
}

std::vector<std::u16string>
PreTrainedTokenizer::decodeTokens(const std::vector<std::u16string>& tokens) const {
    return decoder_ ? (*decoder_)(tokens) : tokens;
}

std::vector<std::u16string>
PreTrainedTokenizer::fuseUnknown(const std::vector<std::u16string>& tokens) const {
    if (!model_->fuseUnknownTokens())
        return tokens;
    const auto unknownId = model_->unknownTokenId();
    std::vector<std::u16string> fused;
    fused.reserve(tokens.size());
    bool previousUnknown = false;
    for (const auto& token : tokens) {
        // Both sides are optional: if the model has no unknown id, a token without an id compares
        // equal to it and counts as unknown.
        const bool unknown = model_->convertTokenToId(token) == unknownId;
        // With x and y unknown, the tokens a, x, y, b become a, x, b: y is dropped because x set
        // the flag, and b clears it.
        if (!(unknown && previousUnknown))
            fused.push_back(token);
        previousUnknown = unknown;
    }
    return fused;
}

std::vector<std::int64_t> PreTrainedTokenizer::encode(const std::u16string& text) const {
    return encode(text, true);
}

std::vector<std::int64_t> PreTrainedTokenizer::encode(const std::u16string& text,
                                                      bool addSpecialTokens) const {
    const auto tokens = postProcess(tokenize(text), addSpecialTokens);
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size());
    // Tokens without an id are skipped, so the result can be shorter than the token list and
    // positions in the two need not correspond.
    for (const auto& token : tokens)
        if (const auto id = model_->convertTokenToId(token))
            ids.push_back(*id);
    return ids;
}

std::u16string PreTrainedTokenizer::decode(const std::vector<std::int64_t>& tokens,
                                           bool skipSpecialTokens) const {
    std::vector<std::u16string> texts;
    texts.reserve(tokens.size());
    for (const auto id : tokens) {
        // Tested by id before the lookup, so the decoder does not see skipped tokens at all.
        if (skipSpecialTokens && specialTokenIds_.contains(id))
            continue;
        if (auto token = model_->convertIdToToken(id))
            texts.push_back(std::move(*token));
    }
    std::u16string text;
    // The decoder receives the whole list at once and its pieces are joined without a separator,
    // so any space between words has to be in the pieces themselves.
    for (const auto& piece : decodeTokens(texts))
        text += piece;
    return cleanUp(std::move(text));
}

std::u16string PreTrainedTokenizer::cleanUp(std::u16string text) const {
    if (!cleanUpTokenizationSpaces_)
        return text;
    // The pairs run in this order, each over the result of the one before. "do n't stop ." first
    // becomes "do n't stop." and then "don't stop.".
    static constexpr std::pair<std::u16string_view, std::u16string_view> replacements[] = {
        {u" .", u"."},     {u" ?", u"?"},   {u" !", u"!"},   {u" ,", u","},     {u" ' ", u"'"},
        {u" n't", u"n't"}, {u" 'm", u"'m"}, {u" 's", u"'s"}, {u" 've", u"'ve"}, {u" 're", u"'re"},
    };
    for (const auto& [target, with] : replacements)
        replaceAll(text, target, with);
    return text;
}

// Asks the model alone; the added tokens kept in this class are not consulted.
std::optional<std::int64_t>
PreTrainedTokenizer::convertTokenToId(const std::u16string& token) const {
    return model_->convertTokenToId(token);
}

std::optional<std::u16string> PreTrainedTokenizer::convertIdToToken(std::int64_t id) const {
    return model_->convertIdToToken(id);
}

} // namespace OndrelCore
