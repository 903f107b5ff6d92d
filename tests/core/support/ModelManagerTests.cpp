/*
 * Drives the model manager through download, prewarm, load and unload with a fake loader, so no
 * network or real model is needed. The manager calls the loader, and the fixture records the state
 * changes and log lines that result; most tests compare these lists whole, which fixes order as
 * well as content. Failures and delays are injected through the loader's hooks. The last threaded
 * tests use a hook to hold one resolve open until all callers have started, which makes their
 * calls overlap.
 */
#include "core/support/ModelManager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/ContractError.h"
#include "core/support/Logging.h"
#include "core/support/OndrelCoreError.h"

using namespace OndrelCore;
using State = ModelState;
using Transition = std::pair<State, State>;

namespace {

// Stands in for a real loader and records what the manager asks of it. Counters are atomic and the
// list of loads is guarded by a mutex, because the manager may call from several threads. The
// tests read the list without the lock, once those calls have ended.
class FakeLoader : public ModelLoader {
public:
    // Empty by default, which sends the manager through resolveModels. When set, the manager uses
    // this folder and skips the resolve.
    std::optional<std::string> folder;
    std::string resolvedFolder = "/models/resolved";
    // Run inside resolveModels and load; may block or throw.
    std::function<void()> onResolve = [] {};
    std::function<void()> onLoad = [] {};

    std::atomic<int> resolveCalls = 0;
    std::atomic<int> unloadCalls = 0;
    std::vector<std::pair<std::string, bool>> loads; // (folder, prewarm)
    bool receivedProgressCallback = false;

    std::optional<std::string> modelFolder() const override { return folder; }

    std::string resolveModels(const std::shared_ptr<ModelDownloader>&,
                              const ProgressCallback& progressCallback) override {
        // Counted before the hook runs, so a resolve that blocks or throws is still seen.
        ++resolveCalls;
        receivedProgressCallback = static_cast<bool>(progressCallback);
        onResolve();
        return resolvedFolder;
    }

    void load(const std::string& from, bool prewarm) override {
        // The hook runs before the lock is taken and before the load is recorded. A blocking hook
        // thus doesn't hold the mutex, and a load that throws leaves no entry in loads.
        onLoad();
        std::lock_guard lock(mutex);
        loads.emplace_back(from, prewarm);
    }

    void unload() override { ++unloadCalls; }

private:
    std::mutex mutex;
};

// A subclass names itself in the log lines.
class SpeechModels : public ModelManager {
public:
    using ModelManager::ModelManager;
};

// Gives each test a fresh loader and manager. The loader is declared before the manager because
// the manager is built from it, and members are initialised in order of declaration. The
// downloader gets placeholder values, since the fake loader ignores it.
class ModelManagerTest : public testing::Test {
protected:
    void SetUp() override {
        manager.setModelStateCallback([this](State oldState, State newState) {
            transitions.emplace_back(oldState, newState);
        });
    }
    // The log callback captures this fixture, and the logger outlives it, so the callback is
    // removed here even for tests that never set one.
    void TearDown() override {
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(Logging::LogLevel::none);
    }

    // Not part of the setup: tests that compare log lines call it before the action they watch.
    void captureLog() {
        Logging::updateLogLevel(Logging::LogLevel::debug);
        Logging::updateCallback([this](const std::string& line) { logLines.push_back(line); });
    }

    std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
    SpeechModels manager{loader, std::make_shared<ModelDownloader>("http://127.0.0.1:1", "o/r",
                                                                   std::nullopt, "main", false)};
    std::vector<Transition> transitions;
    std::vector<std::string> logLines;
};

// Returns the error's text so that type and message are checked in one comparison. An exception of
// another type isn't caught and fails the test, and the fixed text at the end makes a missing
// throw show up as a mismatch.
template <typename Error>
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "nothing thrown";
}

// Runs `call` on `count` threads at once; `started` counts the threads that are under way.
void runOnThreads(int count, std::atomic<int>& started, const std::function<void()>& call) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&] {
            // Counted before the call, since a hook inside the call waits for this number.
            // Counting afterwards would leave that hook waiting forever.
            ++started;
            call();
        });
    for (auto& thread : threads)
        thread.join();
}

} // namespace

// Loading on a fresh manager includes the download, so one call takes four state changes and three
// log lines.
TEST_F(ModelManagerTest, LoadOnFreshManagerResolvesThenLoads) {
    captureLog();
    manager.loadModels();

    EXPECT_EQ(loader->resolveCalls, 1);
    // No callback was given to loadModels, so the loader must receive an empty one that tests as
    // false.
    EXPECT_FALSE(loader->receivedProgressCallback);
    EXPECT_EQ(loader->loads,
              (std::vector<std::pair<std::string, bool>>{{"/models/resolved", false}}));
    EXPECT_EQ(manager.modelPath(), std::filesystem::path("/models/resolved"));
    EXPECT_EQ(transitions, (std::vector<Transition>{{State::unloaded, State::downloading},
                                                    {State::downloading, State::downloaded},
                                                    {State::downloaded, State::loading},
                                                    {State::loading, State::loaded}}));
    EXPECT_EQ(logLines, (std::vector<std::string>{
                            "[SpeechModels] Starting download process...",
                            "[SpeechModels] Models downloaded to /models/resolved",
                            "[SpeechModels] Models loaded successfully",
                        }));
    EXPECT_TRUE(manager.isLoaded());

    // Once loaded, both a load and a download return early with a log line, and the loader isn't
    // called again.
    logLines.clear();
    manager.loadModels();
    manager.downloadModels();
    EXPECT_EQ(loader->loads.size(), 1u);
    EXPECT_EQ(logLines, (std::vector<std::string>{
                            "[SpeechModels] Models already loaded, skipping",
                            "[SpeechModels] Models already downloaded (state: Loaded), skipping "
                            "download",
                        }));
}

TEST_F(ModelManagerTest, LoaderWithFolderSkipsResolving) {
    loader->folder = "/bundle/models";
    captureLog();
    // A progress callback is passed but has no one to report to, since the loader already has a
    // folder.
    manager.downloadModels([](const Progress&) {});

    EXPECT_EQ(loader->resolveCalls, 0);
    EXPECT_EQ(manager.modelPath(), std::filesystem::path("/bundle/models"));
    EXPECT_EQ(manager.modelFolder(), std::filesystem::path("/bundle/models"));
    // There is one step, straight to downloaded: the downloading state is never entered when
    // nothing is fetched.
    EXPECT_EQ(transitions, (std::vector<Transition>{{State::unloaded, State::downloaded}}));
    EXPECT_EQ(logLines,
              (std::vector<std::string>{"[SpeechModels] modelFolder is set, skipping download"}));
}

TEST_F(ModelManagerTest, DownloadHandsProgressCallbackToLoader) {
    manager.downloadModels([](const Progress&) {});
    EXPECT_TRUE(loader->receivedProgressCallback);
    EXPECT_EQ(manager.modelState(), State::downloaded);
}

TEST_F(ModelManagerTest, PrewarmThenLoadThenUnload) {
    manager.prewarmModels();
    // The second prewarm does nothing, which is why the list below holds a single entry with true.
    manager.prewarmModels();
    manager.loadModels();
    manager.unloadModels();

    // The load after the prewarm uses the folder already found. The transitions agree: there is no
    // second pass through downloading.
    EXPECT_EQ(loader->loads, (std::vector<std::pair<std::string, bool>>{
                                 {"/models/resolved", true}, {"/models/resolved", false}}));
    EXPECT_EQ(loader->unloadCalls, 1);
    EXPECT_EQ(transitions, (std::vector<Transition>{{State::unloaded, State::downloading},
                                                    {State::downloading, State::downloaded},
                                                    {State::downloaded, State::prewarming},
                                                    {State::prewarming, State::prewarmed},
                                                    {State::prewarmed, State::loading},
                                                    {State::loading, State::loaded},
                                                    {State::loaded, State::unloading},
                                                    {State::unloading, State::unloaded}}));
}

TEST_F(ModelManagerTest, StepsRefusedInStatesThatForbidThem) {
    // With a folder set, a missing path can't be the reason for a refusal, which leaves the state
    // as the cause.
    loader->folder = "/bundle/models";
    struct Case {
        State state;
        bool prewarm;
        std::string message;
    };
    const Case cases[] = {
        {State::loaded, true, "Cannot prewarm in state: Loaded"},
        {State::loading, true, "Cannot prewarm in state: Loading"},
        {State::prewarming, true, "Cannot prewarm in state: Specializing"},
        {State::downloading, true, "Cannot prewarm in state: Downloading"},
        {State::unloading, true, "Cannot prewarm in state: Unloading"},
        {State::loading, false, "Cannot load in state: Loading"},
        {State::prewarming, false, "Cannot load in state: Specializing"},
        {State::downloading, false, "Cannot load in state: Downloading"},
        {State::unloading, false, "Cannot load in state: Unloading"},
    };
    for (const auto& c : cases) {
        // The state is forced, not reached through real work. That itself triggers the callback,
        // so the transitions are cleared before the step under test.
        manager.setModelState(c.state);
        transitions.clear();
        const std::string message = messageOf<OndrelCoreError>(
            [&] { c.prewarm ? manager.prewarmModels() : manager.loadModels(); });
        EXPECT_EQ(message, c.message);
        // A refused step must leave the state alone. Resetting it to unloaded, as a failed load
        // does, would disturb work that another caller has under way.
        EXPECT_EQ(manager.modelState(), c.state) << c.message;
        EXPECT_TRUE(transitions.empty()) << c.message;
    }
    EXPECT_TRUE(loader->loads.empty());
}

TEST_F(ModelManagerTest, LoadWithoutAnyModelPathFails) {
    // Forcing the state skips the step that stores a path, and the fake loader has no folder
    // either. The manager then counts as downloaded with nothing to load from.
    manager.setModelState(State::downloaded);
    transitions.clear();
    EXPECT_EQ(messageOf<OndrelCoreError>([&] { manager.loadModels(); }),
              "No model path available. Call downloadModels() first, or provide modelFolder.");
    // Found before loading starts, so the state stays downloaded and no change is reported.
    EXPECT_EQ(manager.modelState(), State::downloaded);
    EXPECT_TRUE(transitions.empty());
    EXPECT_TRUE(loader->loads.empty());
}

TEST_F(ModelManagerTest, LoaderFailuresResetToUnloadedAndPassUnchanged) {
    // Each case breaks one hook and runs the step that reaches it. The prewarm and load cases
    // first download with success, so their failure comes from the second stage.
    struct Case {
        std::function<void(FakeLoader&)> arrange;
        std::function<void(ModelManager&)> act;
        std::string logLine;
    };
    const Case cases[] = {
        {[](FakeLoader& l) { l.onResolve = [] { throw std::runtime_error("offline"); }; },
         [](ModelManager& m) { m.downloadModels(); },
         "[SpeechModels] Failed to download models: offline"},
        {[](FakeLoader& l) { l.onLoad = [] { throw std::runtime_error("offline"); }; },
         [](ModelManager& m) { m.prewarmModels(); },
         "[SpeechModels] Failed to prewarm models: offline"},
        {[](FakeLoader& l) { l.onLoad = [] { throw std::runtime_error("offline"); }; },
         [](ModelManager& m) { m.loadModels(); }, "[SpeechModels] Failed to load models: offline"},
    };
    for (const auto& c : cases) {
        // A new loader and manager for each case, so a failure can't carry over into the next one.
        // The fixture's own manager takes no part.
        auto failing = std::make_shared<FakeLoader>();
        c.arrange(*failing);
        SpeechModels models(failing, std::make_shared<ModelDownloader>(
                                         "http://127.0.0.1:1", "o/r", std::nullopt, "main", false));
        captureLog();
        // Drops the lines of the case before, so that the last line belongs to this one.
        logLines.clear();
        // The loader's exception must arrive with its own text and not be wrapped in another
        // message. The log line adds the context.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { c.act(models); }), "offline");
        EXPECT_EQ(models.modelState(), State::unloaded);
        ASSERT_FALSE(logLines.empty());
        EXPECT_EQ(logLines.back(), c.logLine);
    }
}

TEST_F(ModelManagerTest, UnloadOutsideLoadedOrPrewarmedDoesNothing) {
    // In these four states there is nothing finished to release. An unload is then no error: it
    // returns without a state change and without calling the loader.
    for (State state : {State::unloaded, State::downloaded, State::loading, State::downloading}) {
        manager.setModelState(state);
        transitions.clear();
        manager.unloadModels();
        EXPECT_EQ(manager.modelState(), state);
        EXPECT_TRUE(transitions.empty());
    }
    EXPECT_EQ(loader->unloadCalls, 0);
}

TEST_F(ModelManagerTest, AvailabilityAndCallbackOnlyOnChange) {
    // Available is wider than loaded: it also covers loading and downloaded. The prewarmed state
    // doesn't count, although it comes after downloaded on the way to a load.
    const std::pair<State, bool> available[] = {
        {State::unloading, false},   {State::unloaded, false},   {State::loading, true},
        {State::loaded, true},       {State::prewarming, false}, {State::prewarmed, false},
        {State::downloading, false}, {State::downloaded, true},
    };
    for (const auto& [state, expected] : available) {
        manager.setModelState(state);
        EXPECT_EQ(manager.isAvailable(), expected) << description(state);
        EXPECT_EQ(manager.isLoaded(), state == State::loaded);
    }
    transitions.clear();
    // The table ends with downloaded, so this sets the state it already has, and the callback must
    // stay silent.
    manager.setModelState(State::downloaded);
    EXPECT_TRUE(transitions.empty());
    manager.setModelState(State::unloaded);
    EXPECT_EQ(transitions, (std::vector<Transition>{{State::downloaded, State::unloaded}}));
}

TEST_F(ModelManagerTest, ConcurrentEnsureLoadsRunTheWorkOnce) {
    constexpr int callers = 10;
    std::atomic<int> started = 0;
    // Hold the one resolve until every caller is on its way, so they overlap it. A caller that
    // comes late finds the models loaded: the counts hold whatever the timing.
    loader->onResolve = [&] {
        // Can't hang: each thread raises started before its call, so the count reaches callers
        // even while this resolve blocks.
        while (started < callers)
            std::this_thread::yield();
        // A thread may have counted itself without having entered ensureModelsLoaded yet. The
        // pause gives it time to get there and join the running load.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    runOnThreads(callers, started, [&] { manager.ensureModelsLoaded(); });

    // Ten callers share one resolve and one load. A second resolve would mean that a caller
    // started its own work instead of waiting.
    EXPECT_EQ(loader->resolveCalls, 1);
    EXPECT_EQ(loader->loads.size(), 1u);
    EXPECT_TRUE(manager.isLoaded());
}

TEST_F(ModelManagerTest, SharedLoadFailureReachesEveryCallerAndNextCallRetries) {
    constexpr int callers = 4;
    std::atomic<int> started = 0;
    // As above; a caller that comes late resolves again, and fails the same way.
    loader->onResolve = [&] {
        // For a late caller that resolves again, started has already reached its final value, so
        // the loop ends at once.
        while (started < callers)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("Repository not found");
    };
    std::atomic<int> failures = 0;
    runOnThreads(callers, started, [&] {
        // Each thread catches its own exception, since one that left the thread would end the
        // process. The text is compared so that a state error, such as a refused load, doesn't
        // count as the shared failure.
        if (messageOf<std::runtime_error>([&] { manager.ensureModelsLoaded(); }) ==
            "Repository not found")
            ++failures;
    });
    EXPECT_EQ(failures, callers);
    EXPECT_EQ(manager.modelState(), State::unloaded);
    EXPECT_TRUE(loader->loads.empty());

    // The number of resolves so far depends on how many callers came late, so the retry is
    // measured against it and not against a fixed count.
    const int resolvesSoFar = loader->resolveCalls;
    loader->onResolve = [] {};
    // The stored failure must not stick: with a working hook the same manager resolves once more
    // and ends up loaded.
    manager.ensureModelsLoaded();
    EXPECT_EQ(loader->resolveCalls, resolvesSoFar + 1);
    EXPECT_TRUE(manager.isLoaded());
}

TEST(ModelManagerConstructionTest, RequiresLoaderAndDownloader) {
    // A null loader or downloader is refused on construction, so the later steps need not check
    // for it.
    EXPECT_THROW(
        ModelManager(nullptr, std::make_shared<ModelDownloader>("http://127.0.0.1:1", "o/r",
                                                                std::nullopt, "main", false)),
        ContractError);
    EXPECT_THROW(ModelManager(std::make_shared<FakeLoader>(), nullptr), ContractError);
}
