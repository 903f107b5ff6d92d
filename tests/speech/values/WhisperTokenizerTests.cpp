#include "speech/values/WhisperTokenizer.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/values/Constants.h"
#include "speech/values/Extensions.h"
#include "tests/support/TestPaths.h"

using Sonalet::SpecialTokens;
using Sonalet::WhisperTokenizerWrapper;

namespace {

// Ids of the multilingual vocabulary used below.
constexpr int timestamp000 = 50364; // <|0.00|>
constexpr int timestamp100 = 50414; // <|1.00|>
constexpr int hello = 15947;        // "Hello"
constexpr int comma = 11;           // ","
constexpr int spaceWorld = 1002;    // " world"
constexpr int bang = 0;             // "!"
constexpr int spaceIt = 467;        // " It"
constexpr int apostropheS = 311;    // "'s"
constexpr int spaceWell = 731;      // " well"
constexpr int hyphen = 12;          // "-"
constexpr int known = 6861;         // "known"
constexpr int period = 13;          // "."
constexpr int spaceOk = 3133;       // " ok"
constexpr int konnichiwa = 38088;   // "こんにちは"
constexpr int sekai = 24486;        // "世界"
constexpr int nihao = 26410;        // "你好"
constexpr int letterA = 64;         // "a"
constexpr int spaceB = 272;         // " b"
constexpr int replacement = 5342;   // U+FFFD, its three bytes in one token
// U+FF0C "，" is three byte tokens; U+1F600 is " " plus three bytes, then one byte.
constexpr int fullwidthComma[] = {171, 120, 234};
constexpr int spaceEmojiStart = 20732;
constexpr int emojiEnd = 222;
// Thai "ภา": "ภ" is two byte tokens, "า" one token.
constexpr int thaiPho[] = {839, 254};
constexpr int thaiAa = 4943;
// Single bytes of ill-formed or unfinished UTF-8, and text around them.
constexpr int byte0x80 = 222;
constexpr int byte0x81 = 223;
constexpr int byte0x9F = 253;
constexpr int byte0xE3 = 159;
constexpr int byte0xF0 = 172;
constexpr int bytes0xE381 = 487; // the first two of the three bytes of "あ"
constexpr int nul = 188;
constexpr int spaceAnd = 293;
constexpr int spaceThen = 550;
constexpr int spaceMore = 544;
constexpr int spaceMir = 20536; // " мир"

std::shared_ptr<const WhisperTokenizerWrapper> load(const std::string& name) {
    const auto folder = std::filesystem::path(TestPaths::fixturesFolder) / "tokenizers" / name;
    return std::make_shared<const WhisperTokenizerWrapper>(
        OndrelCore::AutoTokenizerWrapper::fromModelFolder(folder, {}, true), folder);
}

const WhisperTokenizerWrapper& multilingual() {
    static const auto tokenizer = load("whisper-multilingual");
    return *tokenizer;
}

} // namespace

TEST(WhisperTokenizer, SpecialTokensOfTheMultilingualVocabulary) {
    const auto& tokens = multilingual().specialTokens();
    // The vocabulary has no " " token and no "<|nospeech|>": both take their fixed ids rather
    // than the unknown-token id (the end token) that a lookup of a missing text gives.
    EXPECT_EQ(tokens.whitespaceToken, 220);
    EXPECT_EQ(tokens.endToken, 50257);
    EXPECT_EQ(tokens.noSpeechToken, 50362);
    EXPECT_EQ(multilingual().convertTokenToId(" "), 50257);
    EXPECT_EQ(tokens, (SpecialTokens{50257, 50259, 50362, 50363, 50257, 50361, 50258, 50364, 50359,
                                     50358, 220}));
}

TEST(WhisperTokenizer, VocabularyWithoutWhisperTokensKeepsTheFixedIds) {
    // The GPT-2 vocabulary ends with "<|endoftext|>" at 50256, which is also its unknown token.
    const auto gpt2 = load("gpt2");
    SpecialTokens expected;
    expected.endToken = expected.specialTokenBegin = 50256;
    EXPECT_EQ(gpt2->specialTokens(), expected);
    EXPECT_TRUE(gpt2->allLanguageTokens().empty());
}

TEST(WhisperTokenizer, OneLanguageTokenPerCodeOfTheVocabulary) {
    const auto& tokenizer = multilingual();
    const auto& languages = tokenizer.allLanguageTokens();
    // 99 of the 100 codes: this vocabulary predates "<|yue|>".
    EXPECT_EQ(languages.size(), 99u);
    for (const int id : languages) {
        EXPECT_GT(id, tokenizer.specialTokens().specialTokenBegin);
        const auto text = tokenizer.convertIdToToken(id);
        ASSERT_TRUE(text) << id;
        EXPECT_TRUE(Sonalet::Constants::languageCodes().contains(
            Sonalet::trimmingSpecialTokenCharacters(*text)))
            << *text;
    }
    for (const int id : {50259, 50260, 50266}) // en, zh, ja
        EXPECT_TRUE(languages.contains(id)) << id;
}

TEST(WhisperTokenizer, ForwardsToTheTokenizer) {
    std::shared_ptr<const Sonalet::WhisperTokenizer> tokenizer = load("whisper-multilingual");
    const auto ids = tokenizer->encode("Hello");
    EXPECT_EQ(ids, (std::vector<int>{50258, 50363, hello, 50257}));
    EXPECT_EQ(tokenizer->decode(ids), "<|startoftranscript|><|notimestamps|>Hello<|endoftext|>");
    EXPECT_EQ(tokenizer->convertIdToToken(220), "\u0120");
    EXPECT_EQ(tokenizer->convertTokenToId("<|ja|>"), 50266);
}

TEST(WhisperTokenizer, SplitsIntoWords) {
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<std::string> words;
        std::vector<std::vector<int>> wordTokens;
    };
    const int fw0 = fullwidthComma[0], fw1 = fullwidthComma[1], fw2 = fullwidthComma[2];
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"English by spaces and punctuation",
         {timestamp000, hello, comma, spaceWorld, bang, spaceIt, apostropheS, spaceWell, hyphen,
          known, period, 50257},
         {"<|0.00|>", "Hello", ",", " world", "!", " It's", " well", "-known", ".",
          "<|endoftext|>"},
         {{timestamp000},
          {hello},
          {comma},
          {spaceWorld},
          {bang},
          {spaceIt, apostropheS},
          {spaceWell},
          {hyphen, known},
          {period},
          {50257}}},
        {"timestamps are words of their own",
         {timestamp000, spaceWorld, timestamp100, timestamp100, spaceOk},
         {"<|0.00|>", " world", "<|1.00|>", "<|1.00|>", " ok"},
         {{timestamp000}, {spaceWorld}, {timestamp100}, {timestamp100}, {spaceOk}}},
        {"a character of several tokens is one word",
         {spaceEmojiStart, emojiEnd, spaceOk},
         {" \U0001F600", " ok"},
         {{spaceEmojiStart, emojiEnd}, {spaceOk}}},
        {"a replacement character of the text completes its word",
         {letterA, replacement, spaceB},
         {"a\uFFFD", " b"},
         {{letterA, replacement}, {spaceB}}},
        {"Japanese by characters",
         {50258, konnichiwa, sekai, 50257},
         {"<|startoftranscript|>", "こんにちは", "世界", "<|endoftext|>"},
         {{50258}, {konnichiwa}, {sekai}, {50257}}},
        {"Chinese by characters",
         {nihao, fw0, fw1, fw2, sekai},
         {"你好", "，", "世界"},
         {{nihao}, {fw0, fw1, fw2}, {sekai}}},
        {"Thai by characters",
         {thaiPho[0], thaiPho[1], thaiAa},
         {"ภ", "า"},
         {{thaiPho[0], thaiPho[1]}, {thaiAa}}},
        {"a token that ends inside a character closes a word of its own",
         {nihao, fw0},
         {"你好", "\uFFFD"},
         {{nihao}, {fw0}}},
        {"two tokens that end inside a character",
         {nihao, fw0, fw1},
         {"你好", "\uFFFD"},
         {{nihao}, {fw0, fw1}}},
    };
    for (const auto& c : cases) {
        const auto split = multilingual().splitToWordTokens(c.ids);
        EXPECT_EQ(split.words, c.words) << c.name;
        EXPECT_EQ(split.wordTokens, c.wordTokens) << c.name;
    }
}

// Every id lands in exactly one word, in order, and the words together read as the decoded ids:
// byte tokens that complete no character, or never will, must not hold back the tokens after them.
TEST(WhisperTokenizer, SplitKeepsEveryToken) {
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<std::string> words; // checked when given
    };
    const Case cases[] = {
        {"a lone continuation byte",
         {spaceWorld, byte0x80, spaceAnd, spaceThen},
         {" world\uFFFD", " and", " then"}},
        {"a character cut short by a space",
         {spaceWorld, byte0xE3, byte0x81, spaceAnd, spaceThen, spaceMore},
         {" world\uFFFD", " and", " then", " more"}},
        {"a character cut short by a whole character",
         {byte0xE3, konnichiwa, byte0xE3, byte0x81, sekai, byte0xF0, nihao},
         {}},
        {"a cut character in one token", {spaceWorld, bytes0xE381, spaceAnd, spaceThen}, {}},
        {"lone continuation bytes in a row",
         {byte0x81, byte0x80, byte0x81, byte0x80, spaceAnd},
         {"\uFFFD\uFFFD\uFFFD\uFFFD", " and"}},
        {"NULs",
         {nul, spaceAnd, nul, nul, spaceThen, nul},
         {std::string(1, '\0'), " and" + std::string(2, '\0'), " then" + std::string(1, '\0')}},
        {"mixed scripts",
         {nihao, spaceMir, byte0xE3, spaceAnd, konnichiwa, byte0x80, timestamp000, sekai, byte0xF0,
          byte0x9F, spaceWorld, fullwidthComma[0], fullwidthComma[1], fullwidthComma[2], nul},
         {}},
        {"the text ends in a lead byte",
         {spaceWorld, spaceAnd, byte0xF0},
         {" world", " and\uFFFD"}},
    };
    const auto& tokenizer = multilingual();
    for (const auto& c : cases) {
        const auto split = tokenizer.splitToWordTokens(c.ids);
        std::vector<int> ids;
        std::string text;
        for (std::size_t w = 0; w < split.wordTokens.size(); ++w) {
            ids.insert(ids.end(), split.wordTokens[w].begin(), split.wordTokens[w].end());
            text += split.words[w];
        }
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(text, tokenizer.decode(c.ids)) << c.name;
        if (!c.words.empty()) {
            EXPECT_EQ(split.words, c.words) << c.name;
        }
    }
}

// Ten thousand ids of ill-formed and mixed text come back whole (the split looks at a few tokens
// around each cut, so it takes time in proportion to the ids; bench/ measures it).
TEST(WhisperTokenizer, SplitsTenThousandIds) {
    const int pattern[] = {spaceWorld, byte0xE3,   byte0x81, nul,      spaceAnd,
                           byte0x80,   konnichiwa, byte0xE3, byte0xF0, spaceThen};
    std::vector<int> ids;
    while (ids.size() < 10'000)
        ids.insert(ids.end(), std::begin(pattern), std::end(pattern));
    const auto split = multilingual().splitToWordTokens(ids);
    std::vector<int> joined;
    for (const auto& tokens : split.wordTokens)
        joined.insert(joined.end(), tokens.begin(), tokens.end());
    EXPECT_EQ(joined, ids);
    EXPECT_EQ(split.words.size(), split.wordTokens.size());
}

TEST(WhisperTokenizer, LanguagesWrittenWithoutSpacesByTheirBaseLanguage) {
    const std::pair<const char*, bool> cases[] = {
        {"zh", true},  {"zh-Hant", true}, {"zh_TW", true}, {"ja", true},   {"JA", true},
        {"th", true},  {"lo", true},      {"my", true},    {"yue", true},  {"en", false},
        {"km", false}, {"en-US", false},  {"", false},     {"zhx", false},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(Sonalet::isWrittenWithoutSpaces(code), expected) << code;
}
