/*
 * Checks how a model description turns into paths and download patterns, and how the downloader
 * finds a compiled model: in a given model folder, then in the local mirror under its download
 * base, then from the hub. The fixture starts a fake hub and gathers log lines; its tests build
 * downloaders against that hub or an address with no hub behind it. Outcomes are judged by
 * returned paths, recorded states, exact log lines and the hub's request count. Steps within a
 * test build on one another, as an early download fills the mirror that later steps read.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/hub/LocalMirror.h"
#include "core/hub/ModelDownloader.h"
#include "core/support/Logging.h"
#include "tests/core/hub/HubTestSupport.h"
#include "tests/core/hub/support/FakeHub.h"

namespace OndrelCore {
namespace {

namespace fs = std::filesystem;
using HubTest::FakeHub;
using HubTest::TemporaryFolder;
using HubTest::writeFile;
using Server = HubTest::FakeHub::Server;

TEST(ModelInfo, DerivedNamesAndBaseFolder) {
    const ModelInfo bare{std::nullopt, std::nullopt, "M", ML::MLComputeUnits::cpuOnly};
    EXPECT_EQ(bare.downloadPattern(), "M/*/*/*");
    EXPECT_EQ(bare.description(), "M");
    EXPECT_EQ(bare.modelURL("/base"), "/base/M");
    EXPECT_EQ(bare.debugDescription(),
              "ModelInfo(name: M, version: nil, variant: nil, computeUnit: cpuOnly)");
    // The cast value 7 reaches the fallback text "unknown". With both parts present, just the last
    // wildcard of the pattern is left.
    const ModelInfo full{"v2", "q8", "M", static_cast<ML::MLComputeUnits>(7)};
    EXPECT_EQ(full.downloadPattern(), "M/v2/q8/*");
    EXPECT_EQ(full.description(), "M/v2/q8");
    EXPECT_EQ(full.modelURL("/base"), "/base/M/v2/q8");
    EXPECT_EQ(full.debugDescription(),
              "ModelInfo(name: M, version: v2, variant: q8, computeUnit: unknown)");

    // The base is the parent of the path component equal to the model name, whatever follows it: M
    // in /a/b/M/c gives /a/b. Without such a component there is no result.
    EXPECT_EQ(bare.findBaseFolder("/a/b/M/c"), fs::path("/a/b"));
    EXPECT_EQ(bare.findBaseFolder("/M"), fs::path("/"));
    EXPECT_EQ(bare.findBaseFolder("/a/b/c"), std::nullopt);
}

// A repository o/models whose model M/v1 holds the compiled model "Enc", served by the fake hub;
// log lines gathered at debug level.
class ModelDownloaderTest : public ::testing::Test {
protected:
    ModelDownloaderTest() {
        environment.set("HOME", home.path().string());
        environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
        hub.serve({.id = "o/models",
                   .commit = std::string(40, 'c'),
                   .files = {{.name = "M/v1/Enc.mlmodelc/model.bin", .body = "w", .etag = "e1"},
                             {.name = "M/v1/config.json", .body = "{}", .etag = "e2"},
                             {.name = "N/v1/Other.mlmodelc/x", .body = "x", .etag = "e3"}}});
        Logging::updateLogLevel(Logging::LogLevel::debug);
        // The callback captures this and is held outside the fixture, so the destructor has to
        // take it down.
        Logging::updateCallback([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    ~ModelDownloaderTest() override {
        // A destructor body runs before the members are destroyed, so no later log line can reach
        // a dead mutex or vector.
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(Logging::LogLevel::none);
    }

    ModelDownloader downloader(const std::string& endpoint) const {
        return ModelDownloader({.downloadBase = base.path().string(),
                                .modelRepo = "o/models",
                                .modelToken = "",
                                .modelFolder = std::nullopt,
                                .useBackgroundSession = false,
                                .endpoint = endpoint,
                                .revision = "main"});
    }
    // Compares whole lines, "[ModelDownloader]" prefix included; a matching part of a line is not
    // enough.
    bool logged(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    TemporaryFolder home;
    TemporaryFolder base;
    // Declared after home, so it is destroyed first, while the folder that HOME names still
    // exists.
    HubTest::ScopedEnvironment environment;
    FakeHub hub;
    // Guards lines, which the log callback fills and logged() searches.
    std::mutex mutex;
    std::vector<std::string> lines;
    const ModelInfo info{"v1", std::nullopt, "M", ML::MLComputeUnits::all};
};

TEST_F(ModelDownloaderTest, ResolvesFromTheFolderTheMirrorOrTheHub) {
    std::vector<ModelState> states;
    const auto record = [&](ModelState state) { states.push_back(state); };
    const auto subject = downloader(hub.url());
    const fs::path repo = base.path() / "models" / "o" / "models";
    EXPECT_EQ(subject.localRepoLocation(), repo);

    EXPECT_EQ(subject.resolveModel("Enc", info, std::nullopt, std::nullopt, true, record),
              repo / "M" / "v1" / "Enc.mlmodelc");
    EXPECT_EQ(states, (std::vector{ModelState::downloading, ModelState::downloaded}));
    EXPECT_TRUE(logged("[ModelDownloader] Downloading model M/v1/*/* with offline mode: false"));
    EXPECT_TRUE(logged("[ModelDownloader] Downloaded Enc"));

    states.clear();
    // Download is off, yet the copy stored by the step above answers, so downloaded is reported
    // without a downloading before it.
    EXPECT_EQ(subject.resolveModelPath("Enc", info, std::nullopt, std::nullopt, false, record),
              (repo / "M" / "v1" / "Enc.mlmodelc").string());
    EXPECT_EQ(states, std::vector{ModelState::downloaded});
    EXPECT_TRUE(logged("[ModelDownloader] Found existing Enc in cache"));

    TemporaryFolder models;
    // Enc now exists in this folder and in the mirror. The given folder wins, with no state
    // reported and no request sent.
    writeFile(models.path() / "M" / "v1" / "Enc.mlmodelc" / "x", "x");
    states.clear();
    const auto requests = hub.requests().size();
    EXPECT_EQ(subject.resolveModel("Enc", info, models.path(), std::nullopt, false, record),
              models.path() / "M" / "v1" / "Enc.mlmodelc");
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(hub.requests().size(), requests);
    EXPECT_TRUE(logged("[ModelDownloader] Found Enc in model folder"));
}

TEST_F(ModelDownloaderTest, MissingModelsAndTheirTexts) {
    std::vector<ModelState> states;
    const auto record = [&](ModelState state) { states.push_back(state); };
    // Gives the error text, or "" if the call succeeds. An exception of another type passes
    // through and fails the test.
    const auto message = [](const auto& call) -> std::string {
        try {
            call();
        } catch (const ModelDownloaderError& error) {
            return error.what();
        }
        return "";
    };
    // No hub: the mirror lookup fails quietly, and download is off.
    const auto offline = downloader("http://127.0.0.1:1");
    EXPECT_EQ(message([&] {
                  offline.resolveModel("Enc", info, std::nullopt, std::nullopt, false, record);
              }),
              "No model found for Enc (download disabled)");
    EXPECT_TRUE(states.empty());

    const auto subject = downloader(hub.url());
    // The hub does hold files for M/v1, so a download starts, but Dec is not among them:
    // downloading is reported and downloaded is not.
    EXPECT_EQ(message([&] {
                  subject.resolveModel("Dec", info, std::nullopt, std::nullopt, true, record);
              }),
              "No model found for Dec");
    EXPECT_EQ(states, std::vector{ModelState::downloading});
    // Here the pattern itself matches nothing in the repository, which gives a different text from
    // a download that lacks the wanted model.
    EXPECT_EQ(message([&] {
                  subject.downloadModel({"v9", std::nullopt, "M", ML::MLComputeUnits::all},
                                        std::nullopt, true);
              }),
              "No models found matching \"M/v9/*/*\" in o/models");
    EXPECT_EQ(message([&] { subject.resolveRepo({"Z/v1/*"}, std::nullopt, false); }),
              "No local models found for repo 'o/models' and download is disabled.");
}

TEST_F(ModelDownloaderTest, ResolveRepoDownloadsOnlyWhatIsMissing) {
    const auto subject = downloader(hub.url());
    // With no patterns there is nothing to resolve: the location comes back without a request and
    // without creating the folder.
    EXPECT_EQ(subject.resolveRepo({}, std::nullopt, false), subject.localRepoLocation());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(base.path() / "models"));

    int reports = 0;
    const auto folder = subject.resolveRepo({"M/v1/*", "N/*"}, std::nullopt, true,
                                            [&](const Progress&) { ++reports; });
    EXPECT_GT(reports, 0);
    EXPECT_TRUE(fs::exists(folder / "N" / "v1" / "Other.mlmodelc" / "x"));
    EXPECT_TRUE(logged("[ModelDownloader] Downloading 2 model(s) from o/models..."));

    const auto requests = hub.requests().size();
    // Both patterns now have local files, so the call succeeds with download off.
    EXPECT_EQ(subject.resolveRepo({"M/v1/*", "N/*"}, std::nullopt, false), folder);
    EXPECT_EQ(hub.requests().size(), requests);
    // An empty folder, a plain file and a leading "*" count as missing.
    fs::create_directories(folder / "Empty");
    for (const char* pattern : {"Empty/*", "M/v1/config.json", "*"})
        EXPECT_THROW(subject.resolveRepo({"N/*", pattern}, std::nullopt, false),
                     ModelDownloaderError)
            << pattern;
}

} // namespace
} // namespace OndrelCore
