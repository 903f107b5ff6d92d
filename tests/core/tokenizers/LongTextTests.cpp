// Texts far longer than any sentence, through real tokenizers: every character comes out in the
// tokens, however long the run that one regular expression or one word has to cover.
#include <cctype>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/hub/HubApi.h"
#include "core/tokenizers/PreTrainedTokenizer.h"
#include "core/tokenizers/TokenizerLoading.h"
#include "tests/support/TestPaths.h"

using namespace OndrelCore;
namespace fs = std::filesystem;

namespace {

struct LongText {
    const char* folder;
    std::size_t length;
    char16_t character;

    friend void PrintTo(const LongText& text, std::ostream* out) {
        *out << text.length << " x U+" << std::hex << int(text.character) << std::dec << " through "
             << text.folder;
    }
};

fs::path fixture(const std::string& name) {
    return fs::path(TestPaths::fixturesFolder) / "tokenizers" / name;
}

// The folder's tokenizer; XLNet's folder names no class of the model table, so its Unigram model
// is asked for.
TokenizerWrapper tokenizer(const std::string& folder) {
    if (folder != "xlnet-base-cased")
        return AutoTokenizerWrapper::fromModelFolder(fixture(folder), {}, true);
    return {std::make_shared<const PreTrainedTokenizer>(
        Config::dictionaryLiteral({{u"tokenizer_class", Config(u"T5Tokenizer")}}),
        HubApi::configuration(fixture(folder) / "tokenizer.json"), true)};
}

class LongTexts : public testing::TestWithParam<LongText> {};

} // namespace

TEST_P(LongTexts, LoseNoCharacter) {
    const auto& c = GetParam();
    const std::u16string text(c.length, c.character);
    std::u16string joined;
    for (const auto& token : tokenizer(c.folder).tokenize(text))
        joined += token;
    // Byte-level tokens write a space as U+0120; the Unigram ones put U+2581 before the word.
    EXPECT_EQ(joined, c.character == u' ' ? std::u16string(c.length, u'\u0120') : u"\u2581" + text);
}

INSTANTIATE_TEST_SUITE_P(Reproducers, LongTexts,
                         testing::Values(LongText{"whisper-multilingual", 399'998, u' '},
                                         LongText{"gpt2", 399'998, u' '},
                                         LongText{"t5-small", 999'999, u'a'},
                                         LongText{"xlnet-base-cased", 1'000'000, u'a'}),
                         [](const auto& info) {
                             std::string name = info.param.folder;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });
