// Texts far longer than any sentence, through real tokenizers: every character comes out in the
// tokens, however long the run that one regular expression or one word has to cover.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/hub/HubApi.h"
#include "core/tokenizers/PreTrainedTokenizer.h"
#include "core/tokenizers/TokenizerLoading.h"

using namespace OndrelCore;
namespace fs = std::filesystem;

namespace {

fs::path fixture(const std::string& name) {
    return fs::path(SAYLOFT_FIXTURES_DIR) / "tokenizers" / name;
}

std::u16string joined(const std::vector<std::u16string>& tokens) {
    std::u16string text;
    for (const auto& token : tokens)
        text += token;
    return text;
}

} // namespace

TEST(LongTexts, LoseNoCharacter) {
    // XLNet's folder names no class of the model table; its Unigram model is asked for here.
    const PreTrainedTokenizer xlnet(
        Config::dictionaryLiteral({{u"tokenizer_class", Config(u"T5Tokenizer")}}),
        HubApi::configuration(fixture("xlnet-base-cased") / "tokenizer.json"), true);
    const struct {
        std::string name;
        std::size_t length;
        char16_t character;
        std::u16string expected; // the tokens joined; the byte-level space is U+0120
    } cases[] = {
        {"whisper-multilingual", 399'998, u' ', std::u16string(399'998, u'\u0120')},
        {"gpt2", 399'998, u' ', std::u16string(399'998, u'\u0120')},
        {"t5-small", 999'999, u'a', u"\u2581" + std::u16string(999'999, u'a')},
        {"xlnet-base-cased", 1'000'000, u'a', u"\u2581" + std::u16string(1'000'000, u'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string text(c.length, c.character);
        if (c.name == "xlnet-base-cased") {
            EXPECT_EQ(joined(xlnet.tokenize(text)), c.expected);
            continue;
        }
        const auto tokenizer = AutoTokenizerWrapper::fromModelFolder(fixture(c.name), {}, true);
        EXPECT_EQ(joined(tokenizer.tokenize(text)), c.expected);
    }
}
