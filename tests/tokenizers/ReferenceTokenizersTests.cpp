// The byte-level stages of real vocabularies against the ids and texts that the reference
// library gives for hard texts (tests/fixtures/tokenizers/<name>/expected.json).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "core/BPETokenizer.h"
#include "core/Decoder.h"
#include "core/HubApi.h"
#include "core/PreTokenizer.h"
#include "core/TextSplitting.h"
#include "platform/text/Graphemes.h"

using namespace OndrelCore;
namespace fs = std::filesystem;

namespace {

// One fixture's model, pre-tokenizer and decoder, with its added tokens cut out of a text the
// way the tokenizer does before pre-tokenizing.
struct ByteLevelStages {
    // Reads the fixture's two configurations and builds the stages in order: the added tokens come
    // first, because the model, the regex and the decoder are all made from them.
    explicit ByteLevelStages(const std::string& name) {
        const fs::path folder = fs::path(SAYLOFT_FIXTURES_DIR) / "tokenizers" / name;
        const Config data = HubApi::configuration(folder / "tokenizer.json");
        const Config tokenizerConfig = HubApi::configuration(folder / "tokenizer_config.json");
        AddedTokenIds added;
        std::vector<std::u16string> contents;
        for (const auto& entry : *data["addedTokens"].array()) {
            const auto content = *entry["content"].string();
            added[content] = *entry["id"].integer();
            contents.push_back(content);
            addedTokens.insert(content);
        }
        // Regex alternation takes the first alternative that matches, so longer tokens must come
        // first. With "ab" and "abc" the pattern becomes "(abc)|(ab)"; the other way round, "abc"
        // would be cut after "ab".
        std::stable_sort(contents.begin(), contents.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        std::u16string pattern;
        for (const auto& content : contents)
            pattern +=
                (pattern.empty() ? u"(" : u"|(") + Platform::Regex::escapedPattern(content) + u")";
        addedTokensRegex = std::make_unique<Platform::Regex>(pattern);
        model = std::make_unique<BPETokenizer>(tokenizerConfig, data, added);
        preTokenizer = PreTokenizerFactory::fromConfig(data["preTokenizer"]);
        decoder = DecoderFactory::fromConfig(data["decoder"], addedTokens);
    }

    // Splits the text at added tokens, which map straight to their ids; the sections between them
    // go through the pre-tokenizer and then the model, and the ids are appended in text order.
    std::vector<std::int64_t> encode(const std::u16string& text) const {
        std::vector<std::int64_t> ids;
        const auto sections = split(text, *addedTokensRegex);
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const auto& section = sections[i];
            if (addedTokens.contains(section)) {
                ids.push_back(*model->convertTokenToId(section));
                continue;
            }
            // The index counts added tokens too: when section 0 is one, no later section gets
            // firstSection.
            PreTokenizerOptions options;
            if (i == 0)
                options.insert(PreTokenizerOption::firstSection);
            // A token without an id becomes -1, so it shows up as a difference in the id
            // comparison.
            for (const auto& piece : (*preTokenizer)(section, options))
                for (const auto& token : model->tokenize(piece))
                    ids.push_back(model->convertTokenToId(token).value_or(-1));
        }
        return ids;
    }

    // An id without a token becomes "?". The decoder sees the whole token list at once, and its
    // pieces are joined with nothing between them.
    std::u16string decode(const std::vector<std::int64_t>& ids) const {
        std::vector<std::u16string> tokens;
        for (const auto id : ids)
            tokens.push_back(model->convertIdToToken(id).value_or(u"?"));
        std::u16string text;
        for (const auto& piece : (*decoder)(tokens))
            text += piece;
        return text;
    }

    std::unique_ptr<BPETokenizer> model;
    std::shared_ptr<const PreTokenizer> preTokenizer;
    std::shared_ptr<const Decoder> decoder;
    std::unordered_set<std::u16string> addedTokens;
    std::unique_ptr<Platform::Regex> addedTokensRegex;
};

nlohmann::json expectedCases(const std::string& name) {
    std::ifstream in(fs::path(SAYLOFT_FIXTURES_DIR) / "tokenizers" / name / "expected.json");
    return nlohmann::json::parse(in)["cases"];
}

// The parameter is the name of a fixture folder.
class ByteLevelReference : public testing::TestWithParam<std::string> {};

TEST_P(ByteLevelReference, EncodesAndDecodesLikeTheReference) {
    const ByteLevelStages stages(GetParam());
    const auto cases = expectedCases(GetParam());
    // Without this, an empty or shortened list of cases would let the loop pass having checked
    // little or nothing.
    ASSERT_GT(cases.size(), 60u);
    for (const auto& c : cases) {
        const std::string name = c["name"];
        const auto text = Platform::toUTF16(c["text"].get<std::string>());
        const auto ids = c["without_special"]["ids"].get<std::vector<std::int64_t>>();
        EXPECT_EQ(stages.encode(text), ids) << name;
        // Decodes the expected ids rather than those encode gave, so a fault in encoding does not
        // also show up as one in decoding.
        EXPECT_EQ(Platform::toUTF8(stages.decode(ids)),
                  c["decode"]["without_special_ids"]["skip_special_false"].get<std::string>())
            << name;
    }
}

// GoogleTest allows only letters, digits and underscores in these names, so the hyphenated folder
// name is replaced by "whisper".
INSTANTIATE_TEST_SUITE_P(Tokenizers, ByteLevelReference,
                         testing::Values("whisper-multilingual", "gpt2"), [](const auto& info) {
                             return info.param == "gpt2" ? std::string("gpt2")
                                                         : std::string("whisper");
                         });

// Byte-level pre-tokenizing shows each UTF-8 byte as one printable character: a space (0x20)
// becomes U+0120 and a line feed (0x0A) U+010A. Of the two spaces before "ok", the first stays
// with the line feeds and the second goes with the word.
TEST(ByteLevelReference, PreTokenizesRealText) {
    const ByteLevelStages whisper("whisper-multilingual");
    EXPECT_EQ((*whisper.preTokenizer)(u" Hello world!\n\n  ok"),
              (std::vector<std::u16string>{u"\u0120Hello", u"\u0120world", u"!",
                                           u"\u010A\u010A\u0120", u"\u0120ok"}));
    // Characters beyond ASCII become several symbols. U+00E9 is the bytes C3 A9, which stand for
    // themselves; U+1F917 is F0 9F A4 97, where 9F turns into U+0141 and 97 into U+0139.
    EXPECT_EQ((*whisper.preTokenizer)(u"caf\u00e9 \U0001F917"),
              (std::vector<std::u16string>{u"caf\u00C3\u00A9", u"\u0120\u00F0\u0141\u00A4\u0139"}));
}

} // namespace
