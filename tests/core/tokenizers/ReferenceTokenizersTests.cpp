// Real tokenizers loaded from their folders against the ids and texts that the reference library
// gives for hard texts (tests/fixtures/tokenizers/<name>/expected.json).
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/hub/HubApi.h"
#include "core/tokenizers/PreTokenizer.h"
#include "core/tokenizers/PreTrainedTokenizer.h"
#include "core/tokenizers/TokenizerLoading.h"
#include "platform/text/Graphemes.h"
#include "tests/support/TestPaths.h"

using namespace OndrelCore;
namespace fs = std::filesystem;

namespace {

fs::path fixture(const std::string& name) {
    return fs::path(TestPaths::fixturesFolder) / "tokenizers" / name;
}

// A file that is absent or is not JSON makes parse throw. A missing "cases" member gives a null
// value of size 0, which the size check in the test below catches.
nlohmann::json expectedCases(const std::string& name) {
    std::ifstream in(fixture(name) / "expected.json");
    return nlohmann::json::parse(in)["cases"];
}

std::vector<std::int64_t> idsOf(const nlohmann::json& ids) {
    return ids.get<std::vector<std::int64_t>>();
}

// The parameter is the name of a fixture folder.
class ByteLevelReference : public testing::TestWithParam<std::string> {};

// The expected texts are the reference's decodes before clean-up, so they are compared with a
// tokenizer of the same files with clean-up turned off; the folder's own tokenizer cleans up.
TEST_P(ByteLevelReference, EncodesAndDecodesLikeTheReference) {
    const auto loaded = AutoTokenizerWrapper::fromModelFolder(fixture(GetParam()), {}, true);
    // The cast to a reference throws std::bad_cast when the folder gives another kind of
    // tokenizer. The concrete type is needed for cleanUp().
    const auto& tokenizer = dynamic_cast<const PreTrainedTokenizer&>(*loaded.impl);
    const PreTrainedTokenizer raw(
        HubApi::configuration(fixture(GetParam()) / "tokenizer_config.json")
            .setting(u"clean_up_tokenization_spaces", false),
        HubApi::configuration(fixture(GetParam()) / "tokenizer.json"), true);
    const auto cases = expectedCases(GetParam());
    // Without this, an empty or shortened list of cases would let the loop pass with little or
    // nothing compared.
    ASSERT_GT(cases.size(), 60u);
    for (const auto& c : cases) {
        const std::string name = c["name"];
        const auto text = Platform::toUTF16(c["text"].get<std::string>());
        const auto without = idsOf(c["without_special"]["ids"]);
        const auto with = idsOf(c["with_special"]["ids"]);
        EXPECT_EQ(loaded.encode(text, false), without) << name;
        EXPECT_EQ(loaded.encode(text), with) << name;
        const auto& decodes = c["decode"];
        // Every case is decoded four times: both id lists, with special tokens kept and then
        // skipped.
        for (const auto& [ids, key] :
             {std::pair{without, "without_special_ids"}, std::pair{with, "with_special_ids"}}) {
            for (const bool skip : {false, true}) {
                const std::string expected =
                    decodes[key][skip ? "skip_special_true" : "skip_special_false"];
                const auto decoded = raw.decode(ids, skip);
                EXPECT_EQ(Platform::toUTF8(decoded), expected) << name << " " << key << skip;
                // The expected file has no cleaned-up texts, so the folder's own tokenizer is held
                // to the raw decode with cleanUp() applied.
                EXPECT_EQ(loaded.decode(ids, skip), tokenizer.cleanUp(decoded)) << name;
            }
        }
    }
}

// GoogleTest does not accept a hyphen in the name of a parameterized test, hence the short
// "whisper". Another folder added here needs its own name, or it would share that one.
INSTANTIATE_TEST_SUITE_P(Tokenizers, ByteLevelReference,
                         testing::Values("whisper-multilingual", "gpt2"), [](const auto& info) {
                             return info.param == "gpt2" ? std::string("gpt2")
                                                         : std::string("whisper");
                         });

TEST(ByteLevelReference, WhisperDecodingCleansUpAndKeepsTimestamps) {
    const auto whisper =
        AutoTokenizerWrapper::fromModelFolder(fixture("whisper-multilingual"), {}, true);
    // Encoding adds special tokens by default, and the decode skips them again. Clean-up then
    // closes the gaps before the punctuation, "n't" and "'s".
    const auto ids = whisper.encode(u"Hello , world ! I do n't know , it 's fine .");
    EXPECT_EQ(whisper.decode(ids, true), u"Hello, world! I don't know, it's fine.");

    // Timestamps are added tokens that are not special: cut out whole, kept by skipping decode.
    const auto timed = whisper.encode(u"<|0.00|> Hi.<|1.50|>", false);
    // The text is encoded without special tokens, as these would otherwise take the first and last
    // places.
    EXPECT_EQ(timed.front(), *whisper.convertTokenToId(u"<|0.00|>"));
    EXPECT_EQ(timed.back(), *whisper.convertTokenToId(u"<|1.50|>"));
    EXPECT_EQ(whisper.decode(whisper.encode(u"<|0.00|> Hi.<|1.50|>"), true),
              u"<|0.00|> Hi.<|1.50|>");
    // With no second argument, decode keeps the special tokens.
    EXPECT_EQ(whisper.decode({50258, 50259, 50359, 50363}),
              u"<|startoftranscript|><|en|><|transcribe|><|notimestamps|>");
}

TEST(ByteLevelReference, PreTokenizesRealText) {
    const auto data = HubApi::configuration(fixture("whisper-multilingual") / "tokenizer.json");
    const auto preTokenizer = PreTokenizerFactory::fromConfig(data["preTokenizer"]);
    // The pieces are spelled in the byte-level alphabet, where a space is U+0120 and a newline
    // U+010A. Of the two spaces before "ok", the first stays with the newlines and the last goes
    // to the word.
    EXPECT_EQ((*preTokenizer)(u" Hello world!\n\n  ok"),
              (std::vector<std::u16string>{u"\u0120Hello", u"\u0120world", u"!",
                                           u"\u010A\u010A\u0120", u"\u0120ok"}));
    // Each UTF-8 byte becomes one character: "é" is C3 A9 and gives two, and the emoji is F0 9F A4
    // 97 and gives four after the U+0120 of its space.
    EXPECT_EQ((*preTokenizer)(u"caf\u00e9 \U0001F917"),
              (std::vector<std::u16string>{u"caf\u00C3\u00A9", u"\u0120\u00F0\u0141\u00A4\u0139"}));
}

} // namespace
