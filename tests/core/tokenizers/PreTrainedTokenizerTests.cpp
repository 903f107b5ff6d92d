// The pretrained tokenizer over a tiny byte-pair vocabulary: added-token cutting, special-token
// skipping, unknown-token fusing, clean-up, and the choice of the vocabulary model.
#include <gtest/gtest.h>

#include "TokenizerTestSupport.h"
#include "core/tokenizers/PreTrainedTokenizer.h"
#include "core/tokenizers/UnigramTokenizer.h"
#include "core/tokenizers/WordPieceTokenizer.h"

using namespace OndrelCore;
using namespace OndrelCore::Testing;

namespace {

// tokenizer.json of a vocabulary of single letters with the one merge "a z", extended by
// `extra` (top-level members, "added_tokens" among them).
Config tinyData(const char* extra = "{}") {
    auto data = nlohmann::json::parse(R"({
        "model": {"type": "BPE", "merges": ["a z"], "vocab": {
            "<unk>": 0, "a": 1, "b": 2, "c": 3, "x": 4, "z": 5, " ": 6, "\u2581": 7, "h": 8,
            "i": 9, "az": 10, "E": 11, "\\": 12}}})");
    // The update replaces whole top-level members and does not merge inside them, so an `extra`
    // with its own "model" would lose the vocabulary above.
    data.update(nlohmann::json::parse(extra));
    return Config::convertToBinaryDistinctKeys(data);
}

// Builds in strict mode, where an unsupported tokenizer class is an error instead of a fallback to
// byte pairs.
PreTrainedTokenizer tiny(const char* extra = "{}",
                         const char* tokenizerConfig = R"({"tokenizer_class": "GPT2Tokenizer"})") {
    return PreTrainedTokenizer(config(tokenizerConfig), tinyData(extra), true);
}

} // namespace

TEST(PreTrainedTokenizer, CutsAddedTokensLongestFirstAndLiterally) {
    // The raw string needs the delimiter j because the content "(x|c)" puts a parenthesis right
    // before a quote, which would end a plain raw string there. The shorter "ab" is listed before
    // "abc", so list order alone would cut "xabcx" wrongly.
    const auto tokenizer = tiny(R"j({"added_tokens": [
        {"id": 20, "content": "ab"}, {"id": 21, "content": "abc"}, {"id": 22, "content": "a.b"},
        {"id": 23, "content": "(x|c)"}, {"id": 24, "content": "\\E*"}, {"id": 25, "content": "[$^]"},
        {"id": 26, "content": "\\Q"}]})j");
    // The contents are full of expression syntax that has to match as plain text: "a.b" matches
    // its own dot, and "\\E*" must not end a quoted part of an expression. What lies between added
    // tokens still goes through the model, so "a.bazb" gives "a.b", then the merged "az", then
    // "b".
    const struct {
        std::u16string text;
        Pieces tokens;
    } cases[] = {
        {u"xabcx", {u"x", u"abc", u"x"}},   {u"xabx", {u"x", u"ab", u"x"}},
        {u"a.bazb", {u"a.b", u"az", u"b"}}, {u"aab", {u"a", u"ab"}},
        {u"(x|c)x", {u"(x|c)", u"x"}},      {u"c\\E*\\Ec", {u"c", u"\\E*", u"\\", u"E", u"c"}},
        {u"[$^]\\Q", {u"[$^]", u"\\Q"}},
    };
    for (const auto& [text, tokens] : cases)
        EXPECT_EQ(tokenizer.tokenize(text), tokens) << Platform::toUTF8(text);
}

// "lstrip" swallows the whitespace before the token and "rstrip" that after it, however long the
// run; the space on the other side stays and becomes a token of its own.
TEST(PreTrainedTokenizer, StripsWhitespaceAroundAddedTokensThatAskForIt) {
    const auto tokenizer = tiny(R"({"added_tokens": [
        {"id": 20, "content": "<m>", "lstrip": true}, {"id": 21, "content": "<r>", "rstrip": true},
        {"id": 22, "content": "<p>"}]})");
    EXPECT_EQ(tokenizer.tokenize(u"a  <m> b"), (Pieces{u"a", u"<m>", u" ", u"b"}));
    EXPECT_EQ(tokenizer.tokenize(u"a <r>  b"), (Pieces{u"a", u" ", u"<r>", u"b"}));
    EXPECT_EQ(tokenizer.tokenize(u"a <p> b"), (Pieces{u"a", u" ", u"<p>", u" ", u"b"}));
}

// Combines added tokens with the Metaspace scheme "first", so the prefix shows which section was
// treated as the first of the text.
TEST(PreTrainedTokenizer, SectionsAfterAnAddedTokenAreNotFirst) {
    const auto tokenizer = tiny(R"({
        "added_tokens": [{"id": 20, "content": "<s>"}, {"content": "zz"}],
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581",
                          "add_prefix_space": true, "prepend_scheme": "first"}})");
    // The first "hi" gets the prefix and the one after "<s>" does not.
    EXPECT_EQ(tokenizer.tokenize(u"hi<s>hi"), (Pieces{u"\u2581", u"h", u"i", u"<s>", u"h", u"i"}));
    // The added token at the very start already takes the first place, so no section here is
    // prefixed.
    EXPECT_EQ(tokenizer.tokenize(u"<s>hi"), (Pieces{u"<s>", u"h", u"i"}));
    // A token without an id still cuts the text (no "a z" merge across it), but is text itself.
    EXPECT_EQ(tokenizer.tokenize(u"<s>azza"), (Pieces{u"<s>", u"a", u"z", u"z", u"a"}));
    EXPECT_FALSE(tokenizer.isAddedToken(u"zz"));
}

TEST(PreTrainedTokenizer, WithoutAddedTokensTheTextIsOneSection) {
    // With nothing to cut out, "<s>" is ordinary text. None of its characters is in the
    // vocabulary, so each appears as its byte in hexadecimal.
    EXPECT_EQ(tiny(R"({"added_tokens": []})").tokenize(u"a<s>"),
              (Pieces{u"a", u"<0x3C>", u"<0x73>", u"<0x3E>"}));
}

TEST(PreTrainedTokenizer, EncodesThroughThePostProcessorAndSkipsOnlySpecialTokens) {
    // "<t>" is an added token that is not special, which separates the two notions when decoding.
    // The empty "pair" is there because the template is rejected without that member.
    const auto tokenizer = tiny(R"({
        "added_tokens": [{"id": 20, "content": "<s>", "special": true},
                         {"id": 21, "content": "<t>", "special": false}],
        "post_processor": {"type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": []}})");
    // The template puts 20 for "<s>" in front of 1 for "a" and 21 for "<t>"; passing false below
    // leaves the 20 out.
    EXPECT_EQ(tokenizer.encode(u"a<t>"), (std::vector<std::int64_t>{20, 1, 21}));
    EXPECT_EQ(tokenizer.encode(u"a<t>", false), (std::vector<std::int64_t>{1, 21}));
    EXPECT_EQ(tokenizer.decode({20, 1, 21}), u"<s>a<t>");
    // Skipping goes by the "special" flag, not by being an added token: 20 disappears while 21
    // stays.
    EXPECT_EQ(tokenizer.decode({20, 1, 21}, true), u"a<t>");
    EXPECT_EQ(tokenizer.decode({1, 999, 2}), u"ab"); // ids without a token are left out

    // Without a post-processor nothing is added, even when asked for.
    EXPECT_EQ(tiny().encode(u"ab", true), (std::vector<std::int64_t>{1, 2}));
}

TEST(PreTrainedTokenizer, FusesRunsOfUnknownTokensWithinASection) {
    const char* added = R"({"added_tokens": [{"id": 20, "content": "<s>"}]})";
    // The unknown token is given here as an object with "content" and further down as a plain
    // string; both forms name id 0.
    const auto fusing =
        tiny(added, R"({"tokenizer_class": "GPT2Tokenizer", "unk_token": {"content": "<unk>"},
                        "fuse_unk": true})");
    // The two leading "q" become one token; the last stands alone because the known "a" ends the
    // run.
    EXPECT_EQ(fusing.tokenize(u"qqaq"), (Pieces{u"<0x71>", u"a", u"<0x71>"}));
    // U+00E9 is two bytes in UTF-8, each unknown. They join the "q" before them although their
    // byte tokens differ, so a run is judged by being unknown and not by equal text.
    EXPECT_EQ(fusing.encode(u"qqaq\u00e9"), (std::vector<std::int64_t>{0, 1, 0}));
    // An added token separates sections, and the unknown tokens on its two sides are not joined.
    EXPECT_EQ(fusing.tokenize(u"q<s>q"), (Pieces{u"<0x71>", u"<s>", u"<0x71>"}));

    const auto plain = tiny(added, R"({"tokenizer_class": "GPT2Tokenizer", "unk_token": "<unk>"})");
    // Without "fuse_unk" each "q" keeps its own token, giving four with the "a".
    EXPECT_EQ(plain.tokenize(u"qqaq").size(), 4u);
}

TEST(PreTrainedTokenizer, CleansUpTokenizationSpacesWhenAsked) {
    // The default configuration does not mention clean-up, so these cases also pin that it is on
    // unless switched off.
    const auto tokenizer = tiny();
    // Each replacement takes away a single space, so "a  ." keeps one of its two. A quote with a
    // space on both sides loses both, which joins "say", "hi" and "now".
    const struct {
        std::u16string text, cleaned;
    } cases[] = {
        {u"Hello , world !", u"Hello, world!"},
        {u"I do n't know . Is it ?", u"I don't know. Is it?"},
        {u"I 'm sure it 's what we 've and they 're", u"I'm sure it's what we've and they're"},
        {u"say ' hi ' now", u"say'hi'now"},
        {u"a  .", u"a ."},
    };
    for (const auto& [text, cleaned] : cases)
        EXPECT_EQ(tokenizer.cleanUp(text), cleaned) << Platform::toUTF8(text);

    const auto keeping = tiny(
        "{}", R"({"tokenizer_class": "GPT2Tokenizer", "clean_up_tokenization_spaces": false})");
    EXPECT_EQ(keeping.cleanUp(u"Hello , world !"), u"Hello , world !");
    // Decoding applies the same clean-up to the joined text: "a" and " ." make "a .", which
    // becomes "a.".
    EXPECT_EQ(tiny(R"({"added_tokens": [{"id": 20, "content": " ."}]})").decode({1, 20}), u"a.");
}

TEST(PreTrainedTokenizer, ChoosesTheModelByClassName) {
    // Returns a closure that builds a tokenizer and discards it, to be run inside the rejection
    // check. It captures by copy because `strict` is a parameter that no longer exists when the
    // closure runs.
    const auto build = [](const std::string& tokenizerConfig, bool strict) {
        return [=] { PreTrainedTokenizer(config(tokenizerConfig.c_str()), tinyData(), strict); };
    };
    // A class name loses "Fast" wherever it occurs, so "FastFooTokenizer" is reported as
    // "FooTokenizer". A missing class is an error even when not strict; the fallback serves only
    // names that are given but unsupported. XLMRobertaTokenizer is a known class, and it fails
    // later, on the tiny vocabulary data.
    const struct {
        std::string config;
        bool strict;
        std::string error;
    } cases[] = {
        {R"({"tokenizer_class": "GPT2TokenizerFast"})", true, "no error"},
        {R"({"tokenizer_class": "FastFooTokenizer"})", true,
         "The tokenizer type 'FooTokenizer' is not supported."},
        {R"({})", false, "The tokenizer class is not specified in the configuration."},
        {R"({"tokenizer_class": 3})", true,
         "The tokenizer class is not specified in the configuration."},
        {R"({"tokenizer_class": "XLMRobertaTokenizer"})", true,
         "Vocabulary file is missing from the tokenizer configuration."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection<TokenizerError>(build(c.config, c.strict)), c.error) << c.config;

    // Capturing has to begin before the construction, since the constructor itself prints the
    // warning.
    testing::internal::CaptureStdout();
    const PreTrainedTokenizer fallback(config(R"({"tokenizer_class": "FastFooTokenizerFast"})"),
                                       tinyData(), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Tokenizer model class FooTokenizer is not registered, falling back to a "
              "standard BPE implementation.\n");
    // The fallback is a working byte-pair model, as the merge of "a" and "z" shows.
    EXPECT_EQ(fallback.tokenize(u"az"), (Pieces{u"az"}));

    const PreTrainedTokenizer bert(config(R"({"tokenizer_class": "BertTokenizerFast"})"),
                                   tinyData(), true);
    // The pointer form of the cast gives null for another model type, so a wrong choice fails the
    // expectation instead of throwing.
    EXPECT_NE(dynamic_cast<const BertTokenizer*>(&bert.model()), nullptr);
}

// Two stages are wrong in the first configuration and the pre-tokenizer is the one reported, which
// fixes that it is built before the normalizer.
TEST(PreTrainedTokenizer, AStageItsFactoryRejectsEndsConstruction) {
    EXPECT_EQ(rejection<TokenizerConfigurationError>([] {
                  tiny(R"({"normalizer": {"type": "Nope"}, "pre_tokenizer": {"type": "Nah"}})");
              }),
              "Unsupported PreTokenizer type: Nah");
    EXPECT_EQ(
        rejection<TokenizerConfigurationError>([] { tiny(R"({"decoder": {"type": "Nope"}})"); }),
        "Unsupported Decoder type: Nope");
}

TEST(PreTrainedTokenizer, RunsEachStageAlone) {
    // Every stage has a visible effect of its own, so a call that ran a neighbouring stage as well
    // would change the expected result.
    const auto staged = tiny(R"({
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "Whitespace"},
        "post_processor": {"type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [], "special_tokens": {"<s>": {"id": "<s>", "ids": [20], "tokens": ["<s>"]}}},
        "decoder": {"type": "Replace", "pattern": {"String": "z"}, "content": "Z"}})");
    EXPECT_EQ(staged.normalize(u"AbC"), u"abc");
    EXPECT_EQ(staged.preTokenize(u"ab c", {}), (Pieces{u"ab", u"c"}));
    EXPECT_EQ(staged.postProcess({u"a"}, true), (Pieces{u"<s>", u"a"}));
    // The flag reaches the post-processor: false keeps the tokens and leaves out "<s>".
    EXPECT_EQ(staged.postProcess({u"a"}, false), (Pieces{u"a"}));
    // The decoder rewrites each token separately and returns a list of the same length, without
    // joining the tokens into text.
    EXPECT_EQ(staged.decodeTokens({u"az", u"b"}), (Pieces{u"aZ", u"b"}));

    // Without stages every one of them leaves its input as it is.
    const auto bare = tiny();
    EXPECT_EQ(bare.normalize(u"AbC"), u"AbC");
    EXPECT_EQ(bare.preTokenize(u"ab c", {}), (Pieces{u"ab c"}));
    EXPECT_EQ(bare.postProcess({u"a"}, true), (Pieces{u"a"}));
    EXPECT_EQ(bare.decodeTokens({u"az"}), (Pieces{u"az"}));
}
