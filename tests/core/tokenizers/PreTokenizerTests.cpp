/*
 * Builds pre-tokenizers from JSON through the factory and compares the pieces they cut from short
 * texts. A table of cases goes through one helper, which builds the stage and runs it with the
 * given options; the options matter to the Metaspace scheme that treats the first section of a
 * text differently. Further tests cover a list of texts as input, configurations that give no
 * pre-tokenizer, and configurations that are rejected with a message.
 */
#include "core/tokenizers/PreTokenizer.h"

#include <gtest/gtest.h>

#include "TokenizerTestSupport.h"
#include "core/tokenizers/Tokenizer.h"

using namespace OndrelCore;
using namespace OndrelCore::Testing;

namespace {

// Marks the text as the first section of its input. Metaspace with the scheme "first" adds its
// prefix only when this option is set.
const PreTokenizerOptions first{PreTokenizerOption::firstSection};

// Throws when the factory gives nothing, so a case with a wrong configuration fails with an
// exception instead of dereferencing null.
Pieces preTokenized(const char* json, const std::u16string& text,
                    const PreTokenizerOptions& options = {}) {
    const auto preTokenizer = PreTokenizerFactory::fromConfig(config(json));
    if (!preTokenizer)
        throw std::runtime_error("no pre-tokenizer");
    return (*preTokenizer)(text, options);
}

} // namespace

TEST(PreTokenizer, EveryKindCutsItsExamples) {
    struct Case {
        const char* config;
        std::u16string text;
        Pieces pieces;
        // The empty default lets a case leave the options out, which means that its text is not a
        // first section.
        PreTokenizerOptions options = {};
    };
    // Without the prefix space the first word stays bare, so "Hello world" shows U+0120 on the
    // second word alone.
    const char* byteLevel = R"({"type": "ByteLevel", "add_prefix_space": false})";
    // With no scheme named, the prefix goes on whether or not the text is a first section. It is
    // not doubled on text that already starts with it, and empty text still yields the prefix as a
    // piece.
    const char* metaspace =
        R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})";
    // Run below both with and without the first-section option: "Hey" gets its prefix only with
    // it, while "friend" carries the mark of its replaced space either way.
    const char* metaspaceFirst = R"({"type": "Metaspace", "replacement": "\u2581",
                                     "add_prefix_space": true, "prepend_scheme": "first"})";
    const std::vector<Case> cases{
        {byteLevel, u"Hello world", {u"Hello", u"\u0120world"}},
        {byteLevel, u"a  b", {u"a", u"\u0120", u"\u0120b"}},
        {byteLevel, u"", {}},
        {R"({"type": "ByteLevel", "add_prefix_space": true})",
         u"Hello, world",
         {u"\u0120Hello", u"\u0120,", u"\u0120world"}},
        {R"({"type": "ByteLevel", "use_regex": false})", u"a b\n", {u"a\u0120b\u010A"}},
        {R"({"type": "BertPreTokenizer"})", u"Hello, world!", {u"Hello", u",", u"world", u"!"}},
        {R"({"type": "Punctuation"})", u"Hello, world!", {u"Hello", u",", u" world", u"!"}},
        {R"({"type": "Punctuation"})", u"a?!", {u"a", u"?!"}},
        {R"({"type": "Whitespace"})", u"Hello, world!", {u"Hello,", u"world!"}},
        {R"({"type": "WhitespaceSplit"})", u" a\tb\n", {u"a", u"b"}},
        {R"({"type": "Whitespace"})", u"", {}},
        {R"({"type": "Digits"})", u"abc123", {u"abc", u"123"}},
        {R"({"type": "Digits", "individual_digits": true})", u"abc123", {u"abc", u"1", u"2", u"3"}},
        {metaspace, u"Hey friend", {u"\u2581Hey", u"\u2581friend"}},
        {metaspace, u"\u2581Hey", {u"\u2581Hey"}},
        {metaspace, u"", {u"\u2581"}},
        {metaspaceFirst, u"Hey friend", {u"Hey", u"\u2581friend"}},
        {metaspaceFirst, u"Hey friend", {u"\u2581Hey", u"\u2581friend"}, first},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
             "prepend_scheme": "never"})",
         u"Hey",
         {u"Hey"},
         first},
        {R"({"type": "Metaspace"})", u"", {}},
        // The newer layout names the scheme without "add_prefix_space".
        {R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first"})",
         u"Hey you",
         {u"\u2581Hey", u"\u2581you"},
         first},
        {R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first",
             "add_prefix_space": false})",
         u"Hey",
         {u"Hey"},
         first},
        // The old layout: str_rep replaces the spaces; the default replacement is a space.
        {R"({"type": "Metaspace", "replacement": "\u2581", "str_rep": "\u2581"})",
         u"a b",
         {u"a", u"\u2581b"}},
        // The replacement is plain text, not an expression.
        {R"({"type": "Metaspace", "replacement": "."})", u"a b.c", {u"a", u".b", u".c"}},
        {R"({"type": "Metaspace", "replacement": "+", "add_prefix_space": true})",
         u"x+y",
         {u"+x", u"+y"}},
        {R"({"type": "Split", "pattern": {"String": " "}})", u"a b", {u"a", u" ", u"b"}},
        {R"({"type": "Split", "pattern": {"String": " "}, "invert": true})", u"a b", {u"a", u"b"}},
        {R"({"type": "Split", "pattern": {"String": " "}})", u"", {}},
        {R"({"type": "Split"})", u"", {u""}},
        {R"({"type": "Split", "pattern": {"String": "-", "Regex": "b"}})",
         u"a-b",
         {u"a", u"-", u"b"}},
        // A "Regex" pattern honours "invert" and "behavior" like a plain one.
        {R"({"type": "Split", "pattern": {"Regex": "\\d+"}, "behavior": "Isolated"})",
         u"a12b3",
         {u"a", u"12", u"b", u"3"}},
        {R"({"type": "Split", "pattern": {"Regex": "\\d+"}, "invert": true})",
         u"a12b3",
         {u"a", u"b"}},
        {R"({"type": "Split", "pattern": {"Regex": "\\d+"}, "behavior": "MergedWithPrevious"})",
         u"a12b3c",
         {u"a12", u"b3", u"c"}},
        {R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "MergedWithNext"})",
         u"a-b-c",
         {u"a", u"-b", u"-c"}},
        {R"({"type": "Split", "pattern": {"Regex": "-"}, "behavior": "Removed"})",
         u"a-b-c",
         {u"a", u"b", u"c"}},
        // An expression that matches empty text ends.
        {R"({"type": "Split", "pattern": {"Regex": "\\d*"}})", u"ab1", {u"a", u"b", u"1"}},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
             {"type": "Digits", "individual_digits": true}, {"no_type": 1}]})",
         u"ab12 c3",
         {u"ab", u"1", u"2", u"c", u"3"}},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
             {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
              "prepend_scheme": "first"}]})",
         u"Hey friend",
         {u"\u2581Hey", u"\u2581friend"},
         first},
        {R"({"type": "Sequence", "pretokenizers": []})", u"a b", {u"a b"}},
    };
    // Configuration and text are both printed on failure, because several cases share one
    // configuration.
    for (const auto& c : cases)
        EXPECT_EQ(preTokenized(c.config, c.text, c.options), c.pieces)
            << c.config << " over " << Platform::toUTF8(c.text);
}

// The pieces of all elements end up in one flat list in input order: "a b" gives two, the empty
// element gives none and "c" gives one.
TEST(PreTokenizer, ListsArePreTokenizedElementByElement) {
    const auto whitespace = PreTokenizerFactory::fromConfig(config(R"({"type": "Whitespace"})"));
    EXPECT_EQ((*whitespace)(Pieces{u"a b", u"", u"c"}), (Pieces{u"a", u"b", u"c"}));
}

TEST(PreTokenizer, FactoryBuildsNothingWithoutTypeAndRejectsUnknownKinds) {
    // The array holds a valid kind name but is not an object with a "type", so it too builds
    // nothing.
    for (const char* json : {"null", "{}", R"({"type": 3})", R"(["ByteLevel"])"})
        EXPECT_EQ(PreTokenizerFactory::fromConfig(config(json)), nullptr) << json;

    // Kind names must match in case, and an empty name is unknown rather than absent. A Sequence
    // builds its members at once, so "Nope" is reported although the member before it is valid.
    // The unclosed expression fails at build time as well.
    const std::vector<std::pair<const char*, std::string>> rejected{
        {R"({"type": "byteLevel"})", "Unsupported PreTokenizer type: byteLevel"},
        {R"({"type": ""})", "Unsupported PreTokenizer type: "},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}, {"type": "Nope"}]})",
         "Unsupported PreTokenizer type: Nope"},
        {R"({"type": "Sequence"})", "No pretokenizers in Sequence"},
        {R"({"type": "Sequence", "pretokenizers": {}})", "No pretokenizers in Sequence"},
        {R"({"type": "Split", "pattern": {"Regex": "(a"}})", "Cannot build regexp from (a"},
    };
    for (const auto& [json, message] : rejected)
        EXPECT_EQ(rejection<TokenizerConfigurationError>(
                      [&] { PreTokenizerFactory::fromConfig(config(json)); }),
                  message);
}
