/*
 * Runs token lists through decoders built by DecoderFactory::fromConfig from small JSON
 * configurations and compares the resulting pieces. A decoder maps a list to a list, and the
 * number of pieces may shrink when bytes or text are joined. Because of that, the order of
 * decoders in a Sequence matters, and piece boundaries are part of each expectation. Configuration
 * errors surface while the decoder is built, before any token is seen.
 */
#include "core/tokenizers/Decoder.h"

#include <gtest/gtest.h>

#include "TokenizerTestSupport.h"
#include "core/tokenizers/Tokenizer.h"

using namespace OndrelCore;
using namespace OndrelCore::Testing;

namespace {

// The factory returns null for a configuration without a usable type, so the check turns a
// mistyped case into a test failure instead of a null dereference. A fresh decoder is built on
// each call, so no state passes from one case to the next.
Pieces decoded(const char* json, const Pieces& tokens,
               const std::unordered_set<std::u16string>& addedTokens = {}) {
    const auto decoder = DecoderFactory::fromConfig(config(json), addedTokens);
    if (!decoder)
        throw std::runtime_error("no decoder");
    return (*decoder)(tokens);
}

} // namespace

TEST(Decoder, EveryKindDecodesItsExamples) {
    struct Case {
        const char* config;
        Pieces tokens;
        Pieces pieces;
    };
    const char* wordPiece = R"({"type": "WordPiece", "prefix": "##"})";
    // Tokens are joined before the bytes are decoded, because a character may span tokens: U+00C3
    // and U+00A9 stand for the bytes C3 A9, which only together form U+00E9. The result is
    // therefore one piece for several tokens.
    const char* byteLevel = R"({"type": "ByteLevel"})";
    // A run of neighbouring byte tokens is gathered into one piece and decoded as UTF-8, so E2 96
    // 81 gives U+2581 and a lone FF gives U+FFFD. The name needs exactly two hex digits, in either
    // case; "<0x4>" or "<0x+F>" stays ordinary text.
    const char* byteFallback = R"({"type": "ByteFallback"})";
    // start and stop are upper limits on how many copies are removed from each end of each token:
    // with start 1, "  x" keeps one of its two spaces, and with stop 0 "y " keeps its trailing
    // one.
    const char* strip = R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})";
    // Metaspace with add_prefix_space removes the leading space from the first piece only, so "
    // friend" keeps its own. In the long Sequence, Strip has to follow Fuse: it then removes the
    // single space at the start of the whole text, whereas before Fuse it would also strip the one
    // in front of "you". A step without a type is skipped, and Replace without a pattern changes
    // nothing.
    const std::vector<Case> cases{
        {wordPiece, {u"un", u"##aff", u"##able"}, {u"un", u"aff", u"able"}},
        {wordPiece, {u"hello", u"world"}, {u"hello", u" world"}},
        {wordPiece, {u"##a", u"##b"}, {u"##a", u"b"}},
        {R"({"type": "WordPiece", "prefix": "##", "cleanup": true})",
         {u"hello", u",", u"world", u"I", u"do", u"not", u"do", u"n't"},
         {u"hello", u",", u" world", u" I", u" do", u" not", u" do", u"n't"}},
        {R"({"type": "WordPiece", "prefix": "", "cleanup": true})",
         {u"I do not go .", u"x"},
         {u"I don't go.", u"x"}},
        {byteLevel, {u"Hello", u"\u0120world"}, {u"Hello world"}},
        {byteLevel, {u"caf", u"\u00C3", u"\u00A9\u010A"}, {u"caf\u00e9\n"}},
        // A lone continuation byte, and a character outside the alphabet kept as it is.
        {byteLevel, {u"\u00A9a", u"\u4E16"}, {u"\uFFFDa\u4E16"}},
        {byteFallback, {u"<0xE2>", u"<0x96>", u"<0x81>", u"a"}, {u"\u2581", u"a"}},
        {byteFallback, {u"a", u"<0x41>", u"<0x0a>"}, {u"a", u"A\n"}},
        {byteFallback, {u"<0xFF>", u"b"}, {u"\uFFFD", u"b"}},
        {byteFallback,
         {u"<0x4>", u"<0xZZ>", u"<0x+F>", u"<0x414>"},
         {u"<0x4>", u"<0xZZ>", u"<0x+F>", u"<0x414>"}},
        {R"({"type": "Fuse"})", {u"a", u" b", u"c"}, {u"a bc"}},
        {R"({"type": "Fuse"})", {}, {u""}},
        {strip, {u" hello", u"  x", u"y "}, {u"hello", u" x", u"y "}},
        {R"({"type": "Strip", "content": "\u2581", "start": 0, "stop": 2})",
         {u"a\u2581\u2581\u2581", u"\u2581"},
         {u"a\u2581", u""}},
        {R"({"type": "Strip", "content": "ab", "start": 5, "stop": 5})", {u"abab"}, {u"abab"}},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})",
         {u"\u2581Hey", u"\u2581friend"},
         {u"Hey", u" friend"}},
        {R"({"type": "Metaspace"})", {u"_a_b", u"\u2581c"}, {u" a b", u"\u2581c"}},
        {R"({"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "})",
         {u"\u2581Hey", u"a"},
         {u" Hey", u"a"}},
        {R"({"type": "Replace", "pattern": {"Regex": "(\\d)x"}, "content": "$1"})",
         {u"1x2x"},
         {u"12"}},
        {R"({"type": "Replace", "content": " "})", {u"\u2581a"}, {u"\u2581a"}},
        // The tinyllama decoder.
        {R"({"type": "Sequence", "decoders": [
              {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
              {"type": "ByteFallback"}, {"type": "Fuse"},
              {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})",
         {u"\u2581Hello", u"<0xF0>", u"<0x9F>", u"<0xA4>", u"<0x97>", u"\u2581you"},
         {u"Hello\U0001F917 you"}},
        {R"({"type": "Sequence", "decoders": [{"type": "Fuse"}]})", {}, {u""}},
        {R"({"type": "Sequence", "decoders": [{"no_type": 1}]})", {u"a"}, {u"a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded(c.config, c.tokens), c.pieces) << c.config;
    // Every kind but Fuse maps no tokens to no pieces.
    for (const char* json : {wordPiece, byteLevel, byteFallback, strip, R"({"type": "Metaspace"})",
                             R"({"type": "Replace", "pattern": {"String": "a"}, "content": "b"})",
                             R"({"type": "Sequence", "decoders": [{"type": "ByteLevel"}]})"})
        EXPECT_EQ(decoded(json, {}), Pieces{}) << json;
}

TEST(Decoder, ByteLevelKeepsAddedTokensOutsideSequences) {
    const std::unordered_set<std::u16string> added{u"<|endoftext|>", u"\u00e9"};
    // An added token ends the current run of byte-level text and stands as a piece of its own, so
    // the text before and after it is decoded separately and three pieces come out.
    EXPECT_EQ(decoded(R"({"type": "ByteLevel"})", {u"Hi", u"<|endoftext|>", u"\u0120there"}, added),
              (Pieces{u"Hi", u"<|endoftext|>", u" there"}));
    // Added tokens compare up to canonical equivalence.
    EXPECT_EQ(decoded(R"({"type": "ByteLevel"})", {u"e\u0301"}, added), (Pieces{u"e\u0301"}));
    // Inside a sequence every token is byte-level text: U+00E9 alone is the byte E9.
    EXPECT_EQ(decoded(R"({"type": "ByteLevel"})", {u"\u00e9"}, added), (Pieces{u"\u00e9"}));
    // Here U+00E9 is no longer protected by the added tokens. It becomes the byte E9, which opens
    // a multi-byte UTF-8 sequence; the space that follows cannot continue it, so U+FFFD takes its
    // place.
    EXPECT_EQ(decoded(R"({"type": "Sequence", "decoders": [{"type": "ByteLevel"}]})",
                      {u"\u00e9", u"\u0120b"}, added),
              (Pieces{u"\uFFFD b"}));
}

TEST(Decoder, FactoryBuildsNothingWithoutTypeAndRejectsBadConfigurations) {
    // A type that is not a string counts as no type at all, giving null and not an exception.
    for (const char* json : {"null", "{}", R"({"type": false})"})
        EXPECT_EQ(DecoderFactory::fromConfig(config(json)), nullptr) << json;

    // Type names are matched with case, so "Bytelevel" is unknown, and an empty name is an error,
    // unlike an absent one. Steps of a Sequence are built by the same rules, so the bad second
    // step fails the whole decoder. Numbers must be real integers: the string "1" for start is not
    // converted.
    const std::vector<std::pair<const char*, std::string>> rejected{
        {R"({"type": "Bytelevel"})", "Unsupported Decoder type: Bytelevel"},
        {R"({"type": ""})", "Unsupported Decoder type: "},
        {R"({"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "CTC"}]})",
         "Unsupported Decoder type: CTC"},
        {R"({"type": "Sequence"})", "No decoders in Sequence"},
        {R"({"type": "Sequence", "decoders": "Fuse"})", "No decoders in Sequence"},
        {R"({"type": "WordPiece", "cleanup": true})",
         "Missing `prefix` configuration for WordPieceDecoder."},
        {R"({"type": "Strip", "start": 1, "stop": 0})",
         "Incorrect StripDecoder configuration: can't parse `content`."},
        {R"({"type": "Strip", "content": " ", "start": "1", "stop": 0})",
         "Incorrect StripDecoder configuration: can't parse `start`."},
        {R"({"type": "Strip", "content": " ", "start": 1})",
         "Incorrect StripDecoder configuration: can't parse `stop`."},
        {R"({"type": "Replace", "pattern": {"Regex": "["}, "content": ""})",
         "Cannot build regexp from ["},
    };
    // Nothing is decoded in the callback, so the exception has to come from building the decoder,
    // including the regular expression that fails to compile.
    for (const auto& [json, message] : rejected)
        EXPECT_EQ(rejection<TokenizerConfigurationError>(
                      [&] { DecoderFactory::fromConfig(config(json)); }),
                  message);
}
