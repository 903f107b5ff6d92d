// Reading JSON configuration files, against small files made here and the real tokenizer files.
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "TokenizerTestSupport.h"
#include "core/hub/HubApi.h"
#include "core/support/JSONSerialization.h"
#include "tests/support/TestPaths.h"

using namespace OndrelCore;
using OndrelCore::Testing::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps byte order marks and line endings as they are on disk. A file that cannot be
// opened gives an empty string and no error.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whether every object of `a` has exactly the keys of the object at the same place in `b`.
bool sameKeys(const nlohmann::json& a, const nlohmann::json& b) {
    // Only objects and arrays are told apart. Two scalars pass whatever their types or values, so
    // conversions such as 2.0 to 2 do not count as a difference.
    if (a.is_object() != b.is_object() || a.is_array() != b.is_array())
        return false;
    if (a.is_object()) {
        // With equal sizes, finding every key of a in b is enough; no second pass from b to a is
        // needed.
        if (a.size() != b.size())
            return false;
        for (const auto& [key, value] : a.items())
            if (!b.contains(key) || !sameKeys(value, b.at(key)))
                return false;
    }
    // Arrays are matched by position, so a reordered list of objects with different keys is
    // reported as a difference.
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameKeys(a[i], b[i]))
                return false;
    }
    return true;
}

} // namespace

TEST(HubConfiguration, ReadsAnObjectWithMarksKept) {
    const TemporaryFolder folder;
    // The bytes EF BB BF are a UTF-8 byte order mark. The one that opens the file is dropped,
    // while the one inside the string is data and must survive as U+FEFF.
    const auto file =
        folder.write("config.json", "\xEF\xBB\xBF{\"k\": \"\xEF\xBB\xBFv\", \"n\": 2.0}");
    const Config config = HubApi::configuration(file);
    EXPECT_EQ(config["k"].string(), u"\uFEFFv");
    EXPECT_EQ(config["n"].integer(), 2);
}

TEST(HubConfiguration, FailuresNameTheirCause) {
    const TemporaryFolder folder;
    // The name holds a space on purpose: the message shows the file as a URL, where it has to
    // appear as %20, while fileURL() still equals the plain path.
    const auto notJson = folder.write("bad file.json", "{\"a\": ");
    try {
        HubApi::configuration(notJson);
        // FAIL returns from the test without throwing, so the handler below does not mistake it
        // for the expected error.
        FAIL() << "no error";
    } catch (const Hub::HubClientError& error) {
        EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::jsonSerialization);
        EXPECT_EQ(error.fileURL(), notJson);
        EXPECT_EQ(std::string(error.what()),
                  "JSON Serialization failed for file://" + folder.path().string() +
                      "/bad%20file.json. Please verify that you have set the HF_TOKEN "
                      "environment variable.");
    }
    // These are all valid JSON, but the top level is not an object. That is reported as parse, to
    // be kept apart from jsonSerialization, which stands for text that is not JSON.
    for (const std::string topLevel : {"[1, 2]", "\"text\"", "3", "null"}) {
        const auto file = folder.write("top.json", topLevel);
        try {
            HubApi::configuration(file);
            FAIL() << topLevel;
        } catch (const Hub::HubClientError& error) {
            EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::parse) << topLevel;
        }
    }
    try {
        // A file that cannot be read raises a std::system_error with the system's code, not a
        // HubClientError, so callers have to handle both types. The message must still name the
        // file.
        HubApi::configuration(folder.path() / "missing.json");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("missing.json"), std::string::npos);
    }
    EXPECT_THROW(HubApi::configuration(folder.path()), std::system_error); // a folder
}

TEST(HubConfiguration, EmptyAndTooDeeplyNestedFilesSaySo) {
    const TemporaryFolder folder;
    // 600 levels of arrays, well past the limit of 512, and the object around them adds one more.
    const std::string nested = std::string(600, '[') + std::string(600, ']');
    // A byte order mark followed only by white space also counts as empty. Both situations get a
    // specific reason in place of the general hint about the token.
    const std::pair<std::string, std::string> cases[] = {
        {"", ": the file is empty."},
        {"\xEF\xBB\xBF \r\n\t", ": the file is empty."},
        {"{\"k\": " + nested + "}", ": arrays and objects nested more than 512 levels deep."},
    };
    for (const auto& [bytes, reason] : cases) {
        const auto file = folder.write("tokenizer.json", bytes);
        try {
            HubApi::configuration(file);
            // ADD_FAILURE does not leave the test, so the remaining cases still run. The cut to 20
            // bytes keeps the deeply nested case, over 1200 characters long, out of the log.
            ADD_FAILURE() << "no error for " << bytes.substr(0, 20);
        } catch (const Hub::HubClientError& error) {
            EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::jsonSerialization);
            EXPECT_EQ(std::string(error.what()), "JSON Serialization failed for file://" +
                                                     folder.path().string() + "/tokenizer.json" +
                                                     reason);
        }
    }
}

// The parameter is the name of a folder under the tokenizer fixtures, and each one becomes a
// separately named test.
class TokenizerFixture : public testing::TestWithParam<std::string> {};

TEST_P(TokenizerFixture, LoadsAndKeepsEveryKey) {
    const fs::path file =
        fs::path(TestPaths::fixturesFolder) / "tokenizers" / GetParam() / "tokenizer.json";
    const Config config = HubApi::configuration(file);
    EXPECT_EQ(config.kind(), Config::Kind::dictionary);
    EXPECT_FALSE(config["model"]["vocab"].isNull());
    // The lookup uses the camel-case spelling and reaches added_tokens through the snake-case
    // fallback.
    EXPECT_FALSE(config["addedTokens"].isNull());

    // The same bytes are parsed once without Config and once through it. Comparing the two key
    // sets finds keys that were lost or merged on the way, for instance vocabulary entries that
    // differ only in normalization.
    const auto original = bomPreservingJsonObject(readBytes(file));
    const nlohmann::json roundTrip = config;
    EXPECT_TRUE(sameKeys(original, roundTrip));
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizers, TokenizerFixture,
    testing::Values("whisper-multilingual", "gpt2", "roberta-base", "bert-base-uncased", "t5-small",
                    "xlnet-base-cased", "tinyllama-1.1b-chat", "tinyllama-1.1b-chat-tf5"),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "t5-small"
        // becomes "t5_small". Two folders that differ only in punctuation would end up with the
        // same name, which GoogleTest rejects.
        std::string name = info.param;
        std::replace_if(
            name.begin(), name.end(),
            [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(HubConfiguration, ReadsEveryOtherFixtureFile) {
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(TestPaths::fixturesFolder) / "tokenizers")) {
        // tokenizer.json files have their own parameterized test above, and expected.json is
        // passed over, so a new JSON file of any other name must have an object at its top level.
        const auto name = entry.path().filename().string();
        if (entry.path().extension() != ".json" || name == "tokenizer.json" ||
            name == "expected.json")
            continue;
        EXPECT_EQ(HubApi::configuration(entry.path()).kind(), Config::Kind::dictionary)
            << entry.path();
    }
}

TEST(HubConfiguration, KnownValuesOfTheWhisperFiles) {
    const fs::path folder =
        fs::path(TestPaths::fixturesFolder) / "tokenizers" / "whisper-multilingual";
    const Config data = HubApi::configuration(folder / "tokenizer.json");
    const Config& vocab = data["model"]["vocab"];
    // These figures belong to this particular fixture, so replacing the files means updating them.
    // A lower vocabulary count would point to keys merged while reading.
    EXPECT_EQ(vocab.dictionary()->size(), 50258u);
    // U+0120 is how the byte-level alphabet writes a space, so this entry is " the" with its
    // leading space.
    EXPECT_EQ(vocab[u"\u0120the"].integer(), 264);
    EXPECT_EQ(data["addedTokens"].array()->size(), 1608u);
    // Each step of the path is translated on its own: preTokenizer finds pre_tokenizer, and
    // addPrefixSpace then finds add_prefix_space inside it.
    EXPECT_EQ(data["preTokenizer"]["addPrefixSpace"].boolean(), false);
    const Config tokenizerConfig = HubApi::configuration(folder / "tokenizer_config.json");
    EXPECT_EQ(tokenizerConfig["tokenizerClass"].string(), u"WhisperTokenizer");
    EXPECT_EQ(tokenizerConfig["cleanUpTokenizationSpaces"].boolean(), true);
}
