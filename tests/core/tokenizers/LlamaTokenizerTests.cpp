// The Llama variant: its rewrite of the post-processor, and the TinyLlama files (the older
// layout with "legacy" false, and the newer one without the key) tokenizing as Llama does.
#include <filesystem>

#include <gtest/gtest.h>

#include "TokenizerTestSupport.h"
#include "core/hub/HubApi.h"
#include "core/tokenizers/LlamaPreTrainedTokenizer.h"
#include "core/tokenizers/TokenizerLoading.h"
#include "tests/support/TestPaths.h"

using namespace OndrelCore;
using namespace OndrelCore::Testing;
namespace fs = std::filesystem;

namespace {

// Names a folder under the tokenizer fixtures; whether it exists shows only when a file in it is
// read.
fs::path fixture(const std::string& name) {
    return fs::path(TestPaths::fixturesFolder) / "tokenizers" / name;
}

// The TinyLlama tokenizer of the older layout with its configuration's "legacy" replaced.
LlamaPreTrainedTokenizer tinyLlama(bool legacy) {
    // Only the legacy entry is overridden and everything else comes from the files, so any
    // difference between two tokenizers made here is due to that flag.
    const auto folder = fixture("tinyllama-1.1b-chat");
    return LlamaPreTrainedTokenizer(
        HubApi::configuration(folder / "tokenizer_config.json").setting(u"legacy", legacy),
        HubApi::configuration(folder / "tokenizer.json"), true);
}

} // namespace

TEST(LlamaTokenizer, RewritesThePostProcessorUnlessItIsATemplate) {
    // nullopt means "leave the processor as it is". Both flags are on here and neither token is
    // given, yet no mismatch is raised, so the check for an existing template has to come before
    // the check of the tokens.
    const char* keptTemplate =
        R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}}],
            "pair": []})";
    EXPECT_EQ(maybeUpdatePostProcessor(config(R"({"add_bos_token": true, "add_eos_token": true})"),
                                       config(keptTemplate)),
              std::nullopt);

    // The flag decides and not the token: the second case has a bos_token, but without
    // add_bos_token it is left out. A flag may be the string "true", and a token may be an object
    // with content. In a pair, the special tokens are repeated round the second sequence with type
    // id 1. Even an empty configuration without a processor gets a plain template, so nullopt is
    // not the answer to "nothing to add".
    const struct {
        const char* tokenizerConfig;
        std::optional<Config> processor;
        const char* expected;
    } cases[] = {
        {R"({"add_bos_token": true, "bos_token": {"content": "<s>"}})", std::nullopt,
         R"({"type": "TemplateProcessing",
             "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                        {"Sequence": {"id": "A", "type_id": 0}}],
             "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                      {"Sequence": {"id": "A", "type_id": 0}},
                      {"SpecialToken": {"id": "<s>", "type_id": 1}},
                      {"Sequence": {"id": "B", "type_id": 1}}]})"},
        {R"({"add_eos_token": "true", "eos_token": "</s>", "bos_token": "<s>"})",
         config(R"({"type": "ByteLevel"})"),
         R"({"type": "TemplateProcessing",
             "single": [{"Sequence": {"id": "A", "type_id": 0}},
                        {"SpecialToken": {"id": "</s>", "type_id": 0}}],
             "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                      {"SpecialToken": {"id": "</s>", "type_id": 0}},
                      {"Sequence": {"id": "B", "type_id": 1}},
                      {"SpecialToken": {"id": "</s>", "type_id": 1}}]})"},
        {R"({})", std::nullopt,
         R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}}],
             "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                      {"Sequence": {"id": "B", "type_id": 1}}]})"},
    };
    // The comparison is between Config values, so the order of keys in the expected JSON is free,
    // but the order of the template entries counts.
    for (const auto& c : cases)
        EXPECT_EQ(maybeUpdatePostProcessor(config(c.tokenizerConfig), c.processor),
                  config(c.expected))
            << c.tokenizerConfig;
}

TEST(LlamaTokenizer, FlagsWithoutTheirTokenAreAMismatch) {
    // The first case lacks both tokens and the message names only bos_token, which fixes the order
    // of the two checks.
    const struct {
        const char* tokenizerConfig;
        std::string error;
    } cases[] = {
        {R"({"add_bos_token": true, "add_eos_token": true})",
         "Tokenizer configuration mismatch: add_bos_token is True but bos_token is nil"},
        {R"({"add_eos_token": true, "bos_token": "<s>"})",
         "Tokenizer configuration mismatch: add_eos_token is True but eos_token is nil"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rejection<TokenizerError>(
                      [&] { maybeUpdatePostProcessor(config(c.tokenizerConfig), std::nullopt); }),
                  c.error);
        // The constructor performs the same rewrite and lets its error through. The model section
        // is empty here, so the mismatch has to be found before a vocabulary is demanded, or a
        // different error would appear.
        EXPECT_EQ(rejection<TokenizerError>([&] {
                      LlamaPreTrainedTokenizer(config(c.tokenizerConfig),
                                               config(R"({"model": {}})"), true);
                  }),
                  c.error);
    }
    // A processor that is not a template would be replaced anyway, but its type still has to be a
    // known one; an unknown name is an error and not a reason to rewrite.
    EXPECT_EQ(rejection<TokenizerConfigurationError>(
                  [] { maybeUpdatePostProcessor(config("{}"), config(R"({"type": "Nope"})")); }),
              "Unsupported PostProcessor type: Nope");
}

TEST(LlamaTokenizer, TinyLlamaTokenizesWithTheLlamaRules) {
    // Both come from the same files and differ only in the flag, so they can be compared call by
    // call.
    const auto nonLegacy = tinyLlama(false);
    const auto legacy = tinyLlama(true);
    // Without a "legacy" key, so legacy; its own Metaspace marks the first word start.
    const auto newerLayout =
        AutoTokenizerWrapper::fromModelFolder(fixture("tinyllama-1.1b-chat-tf5"), {}, true);
    EXPECT_FALSE(nonLegacy.isLegacy());
    // The loader picks the class from the files. Casting to a reference makes a wrong choice throw
    // std::bad_cast, which fails the test, where a pointer cast would need its own null check.
    EXPECT_TRUE(dynamic_cast<const LlamaPreTrainedTokenizer&>(*newerLayout.impl).isLegacy());

    // The leading 1 does not come from the text but from the rewritten post-processor. Agreement
    // on plain text is the baseline; the variants part only after special tokens.
    const std::vector<std::int64_t> helloWorld = {1, 15043, 3186}; // <s> ▁Hello ▁world
    EXPECT_EQ(nonLegacy.encode(u"Hello world"), helloWorld);
    EXPECT_EQ(legacy.encode(u"Hello world"), helloWorld);
    EXPECT_EQ(newerLayout.encode(u"Hello world"), helloWorld);
    // "▁" in a non-legacy text reads as a space.
    EXPECT_EQ(nonLegacy.encode(u"Hello\u2581world"), helloWorld);

    // After a special token the legacy normalizer marks a word start, the others do not, and
    // the non-legacy "▁" put in front of the special token is dropped.
    const Pieces special = {u"<s>", u"Hello"};
    EXPECT_EQ(nonLegacy.tokenize(u"<s>Hello"), special);
    EXPECT_EQ(newerLayout.tokenize(u"<s>Hello"), special);
    EXPECT_EQ(legacy.tokenize(u"<s>Hello"), (Pieces{u"<s>", u"\u2581Hello"}));

    // Byte fallback for characters outside the vocabulary, and back.
    const auto ids = nonLegacy.encode(u"Hi \U0001F917 there", false);
    // The emoji is four bytes in UTF-8, F0 9F A4 97, so decoding has to gather four byte tokens
    // into one character. The word mark in front of "Hi" must not come back as a leading space.
    EXPECT_EQ(nonLegacy.decode(ids), u"Hi \U0001F917 there");
    // Equal ids show that the two file layouts agree on the byte tokens as well as on ordinary
    // words.
    EXPECT_EQ(newerLayout.encode(u"Hi \U0001F917 there", false), ids);
}
