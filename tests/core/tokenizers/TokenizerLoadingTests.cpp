// Loading tokenizers from folders made here and from a fake hub client: which files are read,
// the class choice, the chat template, and how failures are reported.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "TokenizerTestSupport.h"
#include "core/tokenizers/LlamaPreTrainedTokenizer.h"
#include "core/tokenizers/TokenizerLoading.h"
#include "platform/net/URLError.h"
#include "tests/support/TestPaths.h"

using namespace OndrelCore;
using namespace OndrelCore::Testing;
namespace fs = std::filesystem;

namespace {

// With no merges each letter stays a token of its own, so ids can be read off the text: "a" is 0,
// "b" is 1 and the special "<s>" is 2.
const char* tinyTokenizer = R"({"model": {"type": "BPE", "merges": [],
    "vocab": {"a": 0, "b": 1}}, "added_tokens": [{"id": 2, "content": "<s>", "special": true}]})";

// A hub client whose snapshot answers with a folder or throws, and remembers what it was asked.
class FakeHub : public HubApi {
public:
    // A fake is built either with a folder to answer with or with an error to throw. The member
    // that is not given keeps its default, and a null error_ means success.
    explicit FakeHub(fs::path folder) : folder_(std::move(folder)) {}
    explicit FakeHub(std::exception_ptr error) : error_(std::move(error)) {}

    fs::path snapshot(const std::string& repoId, const std::string& revision,
                      const std::vector<std::string>& matching,
                      std::stop_token stopToken) override {
        // The lock covers the recording of a call. The tests read the public fields without it, so
        // they must wait until the load has returned.
        const std::scoped_lock lock(mutex_);
        repoId_ = repoId;
        revision_ = revision;
        matching_ = matching;
        // Whether a stop could be requested is enough to show that the caller's token was passed
        // on, since a default token answers false.
        stopPossible_ = stopToken.stop_possible();
        // The request is recorded before the error is thrown, so a failing call leaves its
        // arguments behind too.
        if (error_)
            std::rethrow_exception(error_);
        return folder_;
    }

    // These hold the latest call, as a further one overwrites them.
    std::string repoId_, revision_;
    std::vector<std::string> matching_;
    bool stopPossible_ = false;

private:
    std::mutex mutex_;
    fs::path folder_;
    std::exception_ptr error_;
};

// The message of the HubClientError or TokenizerError that `load` throws, with the hub error's
// case; "no error" when it succeeds.
template <typename Load>
std::string failure(Load load) {
    // An exception of another type is not caught and fails the test that called. The number in the
    // text is the enumerator's value, so reordering the hub error cases changes the expected
    // strings below.
    try {
        load();
    } catch (const Hub::HubClientError& error) {
        return "hub " + std::to_string(static_cast<int>(error.errorCase())) + ": " + error.what();
    } catch (const TokenizerError& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(TokenizerLoading, ReadsTheFolderFiles) {
    const TemporaryFolder folder;
    folder.write("tokenizer.json", tinyTokenizer);
    folder.write("tokenizer_config.json", R"({"tokenizer_class": "GPT2Tokenizer"})");
    const auto configurations = LanguageModelConfigurationFromHub::loadConfig(folder.path());
    // A missing config.json is no error; the model configuration is just absent.
    EXPECT_FALSE(configurations.modelConfig);
    EXPECT_EQ(configurations.tokenizerConfig, config(R"({"tokenizer_class": "GPT2Tokenizer"})"));
    const auto tokenizer = AutoTokenizerWrapper::fromModelFolder(folder.path(), {}, true);
    // The added token is cut out of the text before the model sees the rest, which gives 0, 1 and
    // then 2.
    EXPECT_EQ(tokenizer.encode(u"ab<s>"), (std::vector<std::int64_t>{0, 1, 2}));
    // Skipping special tokens drops the 2, so "a" alone is left.
    EXPECT_EQ(tokenizer.decode({2, 0}, true), u"a");
}

TEST(TokenizerLoading, TakesTheClassFromTheModelTypeWhenTheConfigurationLacksIt) {
    // The class name is the model type with a capital first letter and "Tokenizer" after it.
    // "whisper" gives a known class, but "gpt2" gives "Gpt2Tokenizer", which differs in case from
    // the "GPT2Tokenizer" that other tests load. A model type that is not a string counts as
    // missing.
    const struct {
        const char* modelConfig; // nothing for no config.json
        std::string result;
    } cases[] = {
        {nullptr, "The tokenizer class is not specified in the configuration."},
        {R"({"model_type": "whisper"})", "no error"},
        {R"({"model_type": "gpt2"})", "The tokenizer type 'Gpt2Tokenizer' is not supported."},
        {R"({"model_type": 7})", "The tokenizer class is not specified in the configuration."},
    };
    for (const auto& c : cases) {
        // A new folder for each row keeps the config.json of one row from reaching the next.
        const TemporaryFolder folder;
        folder.write("tokenizer.json", tinyTokenizer);
        // This file is present but names no class, so the loader has to turn to the model type.
        folder.write("tokenizer_config.json", R"({"model_max_length": 448})");
        if (c.modelConfig)
            folder.write("config.json", c.modelConfig);
        EXPECT_EQ(failure([&] { AutoTokenizerWrapper::fromModelFolder(folder.path(), {}, true); }),
                  c.result)
            << (c.modelConfig ? c.modelConfig : "no config.json");
    }

    const TemporaryFolder folder;
    folder.write("tokenizer.json", tinyTokenizer);
    folder.write("tokenizer_config.json", "{}");
    folder.write("config.json", R"({"model_type": "whisper"})");
    const LanguageModelConfigurationFromHub configuration(folder.path());
    EXPECT_EQ(configuration.modelType(), u"whisper");
    // The derived class is written into the tokenizer configuration, so a reader of it need not
    // look at the model type.
    EXPECT_EQ((*configuration.tokenizerConfig())["tokenizer_class"].string(), u"WhisperTokenizer");
}

TEST(TokenizerLoading, ReadsTheChatTemplateJinjaFirst) {
    // The order is chat_template.jinja, chat_template.json, then the template in
    // tokenizer_config.json. A JSON file that does not parse, or whose template is not a string,
    // is passed over and "old" stays. A jinja file that is not valid UTF-8 still shuts out the
    // JSON file, so that row ends with no template.
    const struct {
        const char* jinja;
        const char* json;
        const char* tokenizerConfig;
        std::optional<std::u16string> chatTemplate;
    } cases[] = {
        {"{{ jinja }}", R"({"chat_template": "json"})", R"({"chat_template": "old"})",
         u"{{ jinja }}"},
        {nullptr, R"({"chat_template": "json"})", R"({"chat_template": "old"})", u"json"},
        {nullptr, R"({"chat_template": ["list"]})", R"({"chat_template": "old"})", u"old"},
        {nullptr, "not json", R"({"chat_template": "old"})", u"old"},
        {"\xFF\xFE", R"({"chat_template": "json"})", nullptr, std::nullopt},
        {nullptr, R"({"chat_template": "json"})", nullptr, u"json"},
    };
    for (const auto& c : cases) {
        const TemporaryFolder folder;
        folder.write("tokenizer.json", tinyTokenizer);
        if (c.jinja)
            folder.write("chat_template.jinja", c.jinja);
        if (c.json)
            folder.write("chat_template.json", c.json);
        if (c.tokenizerConfig)
            folder.write("tokenizer_config.json", c.tokenizerConfig);
        const auto tokenizerConfig =
            LanguageModelConfigurationFromHub::loadConfig(folder.path()).tokenizerConfig;
        // The configuration itself may be absent, as no row of the table has to produce one.
        EXPECT_EQ(tokenizerConfig ? (*tokenizerConfig)["chat_template"].string() : std::nullopt,
                  c.chatTemplate)
            << (c.jinja ? c.jinja : "") << (c.json ? c.json : "");
    }

    // A template alone makes a configuration, which then lacks a class.
    const TemporaryFolder folder;
    folder.write("tokenizer.json", tinyTokenizer);
    folder.write("chat_template.jinja", "t");
    // The message tells the two states apart: with no configuration at all it would be "Tokenizer
    // configuration is missing."
    EXPECT_EQ(failure([&] { AutoTokenizerWrapper::fromModelFolder(folder.path(), {}, true); }),
              "The tokenizer class is not specified in the configuration.");
    // The same folder now loads, because the model type supplies the class.
    folder.write("config.json", R"({"model_type": "whisper"})");
    EXPECT_EQ(failure([&] { AutoTokenizerWrapper::fromModelFolder(folder.path(), {}, true); }),
              "no error");
}

TEST(TokenizerLoading, ReportsMissingAndBrokenFiles) {
    // The folder is local to the helper, so it exists until the load has finished and its message
    // has been taken.
    const auto load = [](const std::function<void(const TemporaryFolder&)>& fill) {
        const TemporaryFolder folder;
        fill(folder);
        return failure([&] { AutoTokenizerWrapper::fromModelFolder(folder.path(), {}, true); });
    };
    const auto configured = R"({"tokenizer_class": "GPT2Tokenizer"})";
    // Everything but tokenizer.json is there, and the error names that file.
    EXPECT_EQ(load([&](const auto& folder) {
                  folder.write("tokenizer_config.json", configured);
                  folder.write("config.json", R"({"model_type": "whisper"})");
                  folder.write("chat_template.jinja", "t");
              }),
              "hub 6: Required configuration file missing: tokenizer.json");
    // With neither a tokenizer configuration nor a template, there is nothing from which to build
    // a configuration.
    EXPECT_EQ(load([&](const auto& folder) { folder.write("tokenizer.json", tinyTokenizer); }),
              "Tokenizer configuration is missing.");
    // "[1]" is valid JSON but not an object, so it is reported differently from the text that does
    // not parse in the next check.
    EXPECT_EQ(load([&](const auto& folder) {
                  folder.write("tokenizer.json", "[1]");
                  folder.write("tokenizer_config.json", configured);
              }),
              "hub 10: Failed to parse server response.");
    EXPECT_EQ(load([&](const auto& folder) {
                  folder.write("tokenizer.json", tinyTokenizer);
                  folder.write("tokenizer_config.json", "{");
                  folder.write("config.json", "{}");
              }).substr(0, 40),
              "hub 1: JSON Serialization failed for fil");
    // A folder in the file's place exists but cannot be read as a file, so the failure is a file
    // system error and not a missing file. The part after the first 26 characters is left out of
    // the comparison.
    EXPECT_EQ(load([&](const auto& folder) {
                  fs::create_directory(folder.path() / "tokenizer.json");
                  folder.write("tokenizer_config.json", configured);
              }).substr(0, 26),
              "hub 7: File system error: ");
}

TEST(TokenizerLoading, RefusesHostileTokenizerFilesWithTheirCause) {
    const auto load = [](const std::string& tokenizerJson, bool strict) {
        const TemporaryFolder folder;
        folder.write("tokenizer.json", tokenizerJson);
        folder.write("tokenizer_config.json", R"({"tokenizer_class": "GPT2Tokenizer"})");
        const auto message =
            failure([&] { AutoTokenizerWrapper::fromModelFolder(folder.path(), {}, strict); });
        // The folder's name is not part of what is compared.
        const std::string url = "file://" + (folder.path() / "tokenizer.json").string();
        const auto at = message.find(url);
        // A message without the path is returned unchanged, as happens with the merge error and
        // with "no error".
        return at == std::string::npos
                   ? message
                   : message.substr(0, at) + "<tokenizer.json>" + message.substr(at + url.size());
    };
    std::ifstream in(fs::path(TestPaths::fixturesFolder) / "hostile" /
                     "nested-merges-10000.tokenizer.json");
    // If the fixture could not be opened, this text would be empty and the first row would fail,
    // because an empty file has its own message.
    const std::string nestedMerges{std::istreambuf_iterator<char>(in), {}};
    // The first merge is sound, since "a", "b" and "ab" are all in the vocabulary. The second
    // names "c", which is not. Ranks count from 0, so the error says rank 1. Strict loading
    // refuses the file, and loading without it accepts the same text.
    const std::string foreignMerge =
        R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b", "b c"]}})";
    const struct {
        std::string tokenizerJson;
        bool strict;
        std::string result;
    } cases[] = {
        {nestedMerges, true,
         "hub 1: JSON Serialization failed for <tokenizer.json>: arrays and objects nested more "
         "than 512 levels deep."},
        {"", true, "hub 1: JSON Serialization failed for <tokenizer.json>: the file is empty."},
        {foreignMerge, true,
         R"(Tokenizer configuration mismatch: the merge "b c" (rank 1) names "c", which is not in the vocabulary)"},
        {foreignMerge, false, "no error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load(c.tokenizerJson, c.strict), c.result) << c.tokenizerJson.substr(0, 40);
}

TEST(TokenizerLoading, BothEntryPointsUseTheClassTable) {
    const auto folder = fs::path(TestPaths::fixturesFolder) / "tokenizers" / "tinyllama-1.1b-chat";
    // The fake answers with the very folder that is loaded directly below, so both ways in must
    // give the same tokenizer.
    const auto hub = std::make_shared<FakeHub>(folder);
    // The source is never asked to stop. It has to outlive the call so that its token can still
    // report that a stop is possible.
    const std::stop_source stop;
    const auto fromHub =
        AutoTokenizerWrapper::fromPretrained("TinyLlama/Chat", {hub}, true, stop.get_token());
    const auto fromFolder = AutoTokenizerWrapper::fromModelFolder(folder, {hub}, true);
    for (const auto& tokenizer : {fromHub, fromFolder}) {
        // The check on the type stops the test at once, because the tokens below would mean little
        // for another class.
        ASSERT_NE(dynamic_cast<const LlamaPreTrainedTokenizer*>(tokenizer.impl.get()), nullptr);
        // The word after "<s>" comes back without a "▁" in front.
        EXPECT_EQ(tokenizer.tokenize(u"<s>Hello"), (Pieces{u"<s>", u"Hello"}));
    }
    // The folder load ran after the hub load. Had it asked the hub as well, its request would have
    // replaced these values.
    EXPECT_EQ(hub->repoId_, "TinyLlama/Chat");
    // The call above names no revision, so this is the default.
    EXPECT_EQ(hub->revision_, "main");
    // The order of the list is part of the comparison, so a file added to the request has to be
    // added here in the same place.
    EXPECT_EQ(hub->matching_, (std::vector<std::string>{"config.json", "tokenizer_config.json",
                                                        "chat_template.jinja", "chat_template.json",
                                                        "tokenizer.json"}));
    EXPECT_TRUE(hub->stopPossible_);
}

TEST(TokenizerLoading, TranslatesURLErrorsOfTheHub) {
    using Code = Platform::URLError::Code;
    // Wrapping the error in an exception_ptr lets one FakeHub constructor carry errors of
    // different types.
    const auto urlError = [](Code code) {
        return std::make_exception_ptr(Platform::URLError(code));
    };
    // The three connection errors become case 4 with the platform's description, and an
    // unavailable resource becomes case 5 with the repository's name. The last two rows are not
    // URL errors and come through with their own messages; the TokenizerError has no "hub" in
    // front because failure() catches it separately.
    const struct {
        std::exception_ptr error;
        std::string result;
    } cases[] = {
        {urlError(Code::notConnectedToInternet),
         "hub 4: Network error: " + Platform::URLError::description(Code::notConnectedToInternet)},
        {urlError(Code::networkConnectionLost),
         "hub 4: Network error: " + Platform::URLError::description(Code::networkConnectionLost)},
        {urlError(Code::timedOut),
         "hub 4: Network error: " + Platform::URLError::description(Code::timedOut)},
        {urlError(Code::resourceUnavailable), "hub 5: Resource not found: org/model"},
        {std::make_exception_ptr(Hub::HubClientError::authorizationRequired()),
         "hub 9: Authentication required. Please provide a valid Hugging Face token."},
        {std::make_exception_ptr(TokenizerError::missingVocab()),
         "Vocabulary file is missing from the tokenizer configuration."},
    };
    for (const auto& c : cases) {
        const auto hub = std::make_shared<FakeHub>(c.error);
        EXPECT_EQ(failure([&] { AutoTokenizerWrapper::fromPretrained("org/model", {hub}, true); }),
                  c.result);
    }

    // The table compares messages, which cannot show whether the cause was kept. This part takes
    // the original error out of the translated one.
    try {
        AutoTokenizerWrapper::fromPretrained(
            "org/model", {std::make_shared<FakeHub>(urlError(Code::networkConnectionLost))}, true);
        FAIL() << "no error";
    } catch (const Hub::HubClientError& error) {
        try {
            // Rethrowing is the way to look inside an exception_ptr, and the pointer must not be
            // null. A cause of another type would escape both handlers and fail the test.
            std::rethrow_exception(error.underlyingError());
        } catch (const Platform::URLError& url) {
            EXPECT_EQ(url.code(), Code::networkConnectionLost);
        }
    }
}
