/*
 * Runs HubApiWrapper with the real HubClient behind it, from building the wrapper to loading a
 * whole tokenizer from a FakeHub. The tests that download build a wrapper on the temporary base
 * folder and the address of the fake hub, and then judge by paths, errors and request counts what
 * was transferred. The counts add up over the life of a hub, so within a test the order of the
 * loads matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/hub/HubApi.h"
#include "core/hub/HubClient.h"
#include "core/support/FoundationExtensions.h"
#include "core/tokenizers/TokenizerLoading.h"
#include "platform/net/URLError.h"
#include "platform/text/Graphemes.h"
#include "tests/core/hub/HubTestSupport.h"
#include "tests/core/hub/support/FakeHub.h"
#include "tests/support/TestPaths.h"

namespace OndrelCore {
namespace {

namespace fs = std::filesystem;
using HubTest::FakeHub;
using HubTest::TemporaryFolder;
using Server = HubTest::FakeHub::Server;

const fs::path whisperFixture =
    fs::path(TestPaths::fixturesFolder) / "tokenizers" / "whisper-multilingual";

// Members are built before the constructor body runs, so home already has a path when HOME is
// pointed at it. They are destroyed in reverse order: the hub goes first, then environment puts
// the old variables back, and the two folders go last, so HOME does not name the temporary folder
// after that is gone.
class HubWrapper : public ::testing::Test {
protected:
    HubWrapper() {
        environment.set("HOME", home.path().string());
        environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
    }

    TemporaryFolder home;
    TemporaryFolder base;
    HubTest::ScopedEnvironment environment;
    FakeHub hub;
};

TEST_F(HubWrapper, BuildsAClientLeavingOfflineModeToTheMonitor) {
    const auto wrapper = HubApiWrapper::make(fs::path("/x"), "t", "http://hub.test", true);
    // A cast to a reference throws std::bad_cast when the implementation is of another class, so
    // the test fails here instead of reading through a null pointer.
    const auto& client = dynamic_cast<const HubClient&>(*wrapper.impl);
    EXPECT_EQ(client.downloadBase(), "/x");
    EXPECT_EQ(client.hfToken(), "t");
    EXPECT_EQ(client.endpoint(), "http://hub.test");
    EXPECT_TRUE(client.useBackgroundSession());
    EXPECT_FALSE(client.useOfflineMode());

    EXPECT_EQ(wrapper.localRepoLocation({"a/b", HubApiWrapper::RepoType::models}), "/x/models/a/b");
    EXPECT_EQ(wrapper.localRepoLocation({"a/b", HubApiWrapper::RepoType::datasets}),
              "/x/datasets/a/b");
    // Working out a location builds a path and creates no folder.
    EXPECT_FALSE(fs::exists("/x/models"));
}

TEST_F(HubWrapper, SharedIsBuiltOnce) {
    // Sized before the threads start and not resized afterwards, so the references to its slots
    // stay valid. Each thread writes its own slot, so no lock is needed.
    std::vector<const HubApiWrapper*> seen(8);
    std::vector<std::jthread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &HubApiWrapper::shared(); });
    // Destroying a jthread joins it, so clearing the vector waits until every slot is filled.
    // Without this the loop below would race the threads.
    threads.clear();
    for (const auto* wrapper : seen)
        EXPECT_EQ(wrapper->impl, seen[0]->impl);
}

TEST_F(HubWrapper, ForwardsSnapshotsAndErrorsUnchanged) {
    hub.serve({.id = "o/r",
               .commit = std::string(40, 'c'),
               .files = {{.name = "config.json", .body = "{}", .etag = "e1"}}});
    // The empty token stands for no token.
    const auto wrapper = HubApiWrapper::make(base.path(), "", hub.url());
    const HubApiWrapper::Repo repo{"o/r", HubApiWrapper::RepoType::models};
    EXPECT_EQ(wrapper.getFilenames(repo, "main", {}), std::vector<std::string>{"config.json"});
    EXPECT_EQ(wrapper.snapshot(repo, "main", {"*.json"}), wrapper.localRepoLocation(repo));
    EXPECT_TRUE(fs::exists(wrapper.localRepoLocation(repo) / "config.json"));
    try {
        // No such repository was served, so the listing fails and the error has to come out of the
        // wrapper with its own type and text.
        wrapper.snapshot({"o/missing", HubApiWrapper::RepoType::models}, "main", {});
        FAIL() << "a missing repository was mirrored";
    } catch (const Hub::HubClientError& error) {
        EXPECT_STREQ(error.what(), "Resource not found: repository o/missing at revision main");
    }
}

HubTest::Repository whisperRepository() {
    HubTest::Repository repository{.id = "o/whisper", .commit = std::string(40, 'a')};
    // Every entry of the fixture folder is offered, expected.json included, though the loader does
    // not need it. Only tokenizer.json is placed on the content server, so its download is the one
    // that goes through a redirect.
    for (const auto& entry : fs::directory_iterator(whisperFixture)) {
        const std::string name = entry.path().filename().string();
        repository.files.push_back({.name = name,
                                    .body = readWholeFile(entry.path()),
                                    .etag = "etag-" + name,
                                    .onContentServer = name == "tokenizer.json"});
    }
    return repository;
}

TEST_F(HubWrapper, TheTokenizerLoaderFetchesThroughTheRealClient) {
    hub.serve(whisperRepository());
    const auto wrapper = HubApiWrapper::make(base.path(), "", hub.url());
    const auto fetched = AutoTokenizerWrapper::fromPretrained("o/whisper", wrapper, true);
    EXPECT_EQ(hub.count("GET"), 1 + 3) << "the listing and three bodies, one redirected";
    EXPECT_EQ(hub.count("HEAD"), 3) << "config.json, tokenizer_config.json and tokenizer.json";
    EXPECT_EQ(hub.count("GET", Server::content), 1);

    std::ifstream in(whisperFixture / "expected.json");
    const auto cases = nlohmann::json::parse(in)["cases"];
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        // The fixture holds UTF-8, while encode takes UTF-16.
        const auto text = Platform::toUTF16(c["text"].get<std::string>());
        EXPECT_EQ(fetched.encode(text), c["with_special"]["ids"].get<std::vector<std::int64_t>>())
            << c["name"];
    }

    // The counts run on from the first load: one more listing makes five GETs, and the content
    // server still has its single one.
    AutoTokenizerWrapper::fromPretrained("o/whisper", wrapper, true);
    EXPECT_EQ(hub.count("GET"), 4 + 1) << "a second load transfers no body";
    EXPECT_EQ(hub.count("GET", Server::content), 1);
}

TEST_F(HubWrapper, LoaderFailures) {
    const auto load = [&](const std::string& endpoint) {
        AutoTokenizerWrapper::fromPretrained("o/whisper",
                                             HubApiWrapper::make(base.path(), "", endpoint), true);
    };
    // Turns a failed load into the case of its error. If the load succeeds, the failure is
    // recorded and a case that no check below expects is returned.
    const auto caseOf = [&](const std::string& endpoint) {
        try {
            load(endpoint);
        } catch (const Hub::HubClientError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "loaded";
        return Hub::HubClientError::Case::unexpectedError;
    };
    // The order of the steps matters here. First nothing listens at the address, then the hub
    // knows no such repository, then it answers 401, and finally it serves the repository so that
    // the load gets as far as a body.
    EXPECT_EQ(caseOf("http://127.0.0.1:1"), Hub::HubClientError::Case::downloadError);
    EXPECT_EQ(caseOf(hub.url()), Hub::HubClientError::Case::resourceNotFound);
    hub.answer(Server::hub, "GET", "/api/models/o/whisper/revision/main", {.status = 401});
    EXPECT_EQ(caseOf(hub.url()), Hub::HubClientError::Case::authorizationRequired);

    hub.serve(whisperRepository());
    // Scripted after serve, so that the cut body stands in for the whole one that serve has set up
    // for tokenizer.json.
    hub.answer(Server::content, "GET", "/blobs/o/whisper/tokenizer.json",
               {.body = readWholeFile(whisperFixture / "tokenizer.json"), .cutAfter = 100});
    try {
        load(hub.url());
        FAIL() << "a cut body loaded";
    } catch (const Hub::HubClientError& error) {
        EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::networkError);
        // The transport error travels inside as an exception_ptr, and rethrowing it is the way to
        // see its type.
        EXPECT_THROW(std::rethrow_exception(error.underlyingError()), Platform::URLError);
    }
    // A cut transfer is tried again: the content server saw the first GET and five more before the
    // load gave up.
    EXPECT_EQ(hub.count("GET", Server::content), 6);
}

} // namespace
} // namespace OndrelCore
