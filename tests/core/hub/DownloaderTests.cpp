#include "core/hub/Downloader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/support/CancellationError.h"
#include "platform/net/URLError.h"
#include "tests/core/hub/HubTestSupport.h"
#include "tests/core/hub/support/FakeHub.h"

namespace OndrelCore {
namespace {

using namespace std::chrono_literals;
using HubTest::Answer;
using HubTest::FakeHub;
using HubTest::patternBytes;
using HubTest::TemporaryFolder;
using Server = HubTest::FakeHub::Server;
using State = DownloadState;

constexpr std::uint64_t MiB = 1 << 20;

std::string contents(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The states of one subscription up to the first final one, or up to the deadline.
std::vector<State> statesUntilFinal(Downloader::Subscription& subscription,
                                    std::chrono::milliseconds deadline = 20s) {
    std::stop_source timeout;
    std::jthread timer([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, stop, deadline, [] { return false; }))
            timeout.request_stop();
    });
    std::vector<State> states;
    while (auto state = subscription.next(timeout.get_token())) {
        states.push_back(*state);
        if (std::holds_alternative<State::Completed>(state->value) ||
            std::holds_alternative<State::Failed>(state->value))
            break;
    }
    return states;
}

std::vector<double> fractions(const std::vector<State>& states) {
    std::vector<double> result;
    for (const State& state : states)
        if (const auto* downloading = std::get_if<State::Downloading>(&state.value))
            result.push_back(downloading->fraction);
    return result;
}

// Rethrows the error of a final failed state, so tests can catch its type.
void rethrowFailure(const std::vector<State>& states) {
    ASSERT_FALSE(states.empty());
    const auto* failed = std::get_if<State::Failed>(&states.back().value);
    ASSERT_NE(failed, nullptr) << "the transfer did not fail";
    std::rethrow_exception(failed->error);
}

bool completed(const std::vector<State>& states) {
    return !states.empty() && std::holds_alternative<State::Completed>(states.back().value);
}

class DownloaderTest : public testing::Test {
protected:
    std::filesystem::path destination() const { return folder.path() / "mirror" / "a" / "f.bin"; }
    std::filesystem::path incomplete() const { return folder.path() / "f.bin.incomplete"; }
    std::string url() const { return hub.url() + "/f"; }

    void serve(Answer answer) { hub.answer(Server::hub, "GET", "/f", std::move(answer)); }
    void prepare(const std::string& bytes = "") { HubTest::writeFile(incomplete(), bytes); }

    std::vector<State> download(std::optional<std::int64_t> expectedSize,
                                DownloaderOptions options = {.retryPause = 20ms}) {
        Downloader downloader(destination(), incomplete(), options);
        auto subscription = downloader.startDownload(url(), std::nullopt, expectedSize);
        return statesUntilFinal(subscription);
    }

    TemporaryFolder folder;
    FakeHub hub;
};

TEST_F(DownloaderTest, SmallFileFromAnEmptyIncompleteFile) {
    hub.answer(Server::hub, "GET", "/f",
               {.status = 302, .headerLines = {"Location: " + hub.url(Server::content) + "/blob"}});
    hub.answer(Server::content, "GET", "/blob", {.patternSize = 3 * MiB, .honourRange = true});
    prepare();
    HubTest::writeFile(destination(), "an older copy");
    const auto states = download(3 * MiB);
    ASSERT_TRUE(completed(states));
    EXPECT_EQ(fractions(states), std::vector<double>{0.0});
    EXPECT_EQ(std::get<State::Completed>(states.back().value).fileURL, destination());
    EXPECT_EQ(contents(destination()), patternBytes(0, 3 * MiB));
    EXPECT_FALSE(std::filesystem::exists(incomplete()));
    EXPECT_EQ(hub.requests(Server::content).at(0).header("Range"), std::nullopt);
}

TEST_F(DownloaderTest, ChunksOfTenMiBReportProgressWithASpeed) {
    serve({.patternSize = 25 * MiB});
    prepare();
    const auto states = download(25 * MiB);
    ASSERT_TRUE(completed(states));
    EXPECT_EQ(fractions(states), (std::vector<double>{0.0, 0.4, 0.8}));
    EXPECT_FALSE(std::get<State::Downloading>(states[0].value).speed);
    EXPECT_GT(std::get<State::Downloading>(states[1].value).speed.value_or(0), 0);
    EXPECT_EQ(contents(destination()), patternBytes(0, 25 * MiB));
}

TEST_F(DownloaderTest, ResumesFromTheBytesOnDisk) {
    serve({.patternSize = 1000, .honourRange = true});
    prepare(patternBytes(0, 400));
    const auto states = download(1000);
    ASSERT_TRUE(completed(states));
    EXPECT_EQ(fractions(states), std::vector<double>{0.4});
    EXPECT_EQ(hub.requests().at(0).header("Range"), "bytes=400-");
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));
}

TEST_F(DownloaderTest, CutBodyIsAskedForAgainFromTheLastChunkWritten) {
    hub.answerInTurn(Server::hub, "GET", "/f",
                     {{.patternSize = 40 * MiB, .honourRange = true, .cutAfter = 34 * MiB},
                      {.patternSize = 40 * MiB, .honourRange = true}});
    prepare(patternBytes(0, 5));
    const auto states = download(40 * MiB, {});
    ASSERT_TRUE(completed(states));
    const auto log = hub.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].header("Range"), "bytes=" + std::to_string(5 + 30 * MiB) + "-");
    EXPECT_GE(log[1].time - log[0].time, 1s);
    EXPECT_EQ(contents(destination()), patternBytes(0, 40 * MiB));
}

TEST_F(DownloaderTest, SixCutsWithoutAChunkBetweenEndTheTransfer) {
    serve({.patternSize = 3 * MiB, .cutAfter = MiB});
    prepare();
    const auto states = download(3 * MiB);
    try {
        rethrowFailure(states);
    } catch (const Platform::URLError& error) {
        EXPECT_EQ(error.code(), Platform::URLError::Code::networkConnectionLost);
    }
    EXPECT_EQ(hub.requests().size(), 6u);
}

TEST_F(DownloaderTest, RefusedAnswersAreNotRetried) {
    for (const bool pastTheEnd : {false, true}) {
        SCOPED_TRACE(pastTheEnd ? "416" : "404");
        FakeHub server;
        if (pastTheEnd)
            server.answer(Server::hub, "GET", "/f", {.body = "0123456789", .honourRange = true});
        prepare(pastTheEnd ? std::string(20, 'x') : "");
        Downloader downloader(destination(), incomplete());
        auto subscription =
            downloader.startDownload(server.url() + "/f", std::nullopt, std::nullopt);
        try {
            rethrowFailure(statesUntilFinal(subscription));
        } catch (const Downloader::DownloadError& error) {
            EXPECT_EQ(error.errorCase(), Downloader::DownloadError::Case::unexpectedError);
        }
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(DownloaderTest, FailuresBeforeTheTransferStarts) {
    serve({.body = "x"});
    // No incomplete file: opening it fails; the request is never sent.
    EXPECT_THROW(rethrowFailure(download(1)), std::system_error);
    // A line break inside the token.
    prepare();
    Downloader downloader(destination(), incomplete());
    auto subscription = downloader.startDownload(url(), "a\nb", 1);
    EXPECT_THROW(rethrowFailure(statesUntilFinal(subscription)), std::invalid_argument);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DownloaderTest, EmptyTokenStillSendsBearerAndZeroSizeGivesFractionZero) {
    serve({.body = "", .honourRange = false});
    prepare("abc");
    Downloader downloader(destination(), incomplete());
    auto subscription = downloader.startDownload(url(), "", 0);
    const auto states = statesUntilFinal(subscription);
    EXPECT_EQ(fractions(states), std::vector<double>{0.0});
    EXPECT_EQ(hub.requests().at(0).header("Authorization"), "Bearer");
}

TEST_F(DownloaderTest, CancelDuringThePauseEndsTheTransfer) {
    serve({.patternSize = 3 * MiB, .cutAfter = MiB});
    prepare();
    Downloader downloader(destination(), incomplete(), {.retryPause = 10s});
    auto subscription = downloader.startDownload(url(), std::nullopt, 3 * MiB);
    while (hub.requests().empty())
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    downloader.cancel();
    bool cancellation = false;
    bool cancelledURL = false;
    // Both final states arrive, in either order.
    for (int finals = 0; finals < 2; ++finals) {
        try {
            rethrowFailure(statesUntilFinal(subscription, 3s));
        } catch (const CancellationError&) {
            cancellation = true;
        } catch (const Platform::URLError& error) {
            cancelledURL = error.code() == Platform::URLError::Code::cancelled;
        }
    }
    EXPECT_TRUE(cancellation);
    EXPECT_TRUE(cancelledURL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(DownloaderTest, CancelDuringTheBodyStopsTheTransferPromptly) {
    serve({.patternSize = 3 * MiB, .trickleBytes = 1000, .trickleInterval = 50ms});
    prepare();
    Downloader downloader(destination(), incomplete());
    auto subscription = downloader.startDownload(url(), std::nullopt, 3 * MiB);
    while (hub.requests().empty())
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    downloader.cancel();
    EXPECT_THROW(rethrowFailure(statesUntilFinal(subscription, 3s)), std::exception);
    EXPECT_THROW(rethrowFailure(statesUntilFinal(subscription, 3s)), std::exception);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(DownloaderTest, TimeOutsCountOnlyTimeWithoutData) {
    const DownloaderOptions quick{.timeout = 300ms, .retryPause = 20ms};
    // No head within the time-out: no response, no retry.
    serve({.body = "x", .stallBeforeHead = 2s});
    prepare();
    try {
        rethrowFailure(download(1, quick));
    } catch (const Platform::URLError& error) {
        EXPECT_EQ(error.code(), Platform::URLError::Code::timedOut);
    }
    EXPECT_EQ(hub.requests().size(), 1u);

    // A stall after the head is a cut body: asked for again.
    FakeHub stalling;
    stalling.answerInTurn(Server::hub, "GET", "/f",
                          {{.patternSize = 1000, .honourRange = true, .stallAfterHead = 2s},
                           {.patternSize = 1000, .honourRange = true}});
    Downloader retried(destination(), incomplete(), quick);
    auto subscription = retried.startDownload(stalling.url() + "/f", std::nullopt, 1000);
    EXPECT_TRUE(completed(statesUntilFinal(subscription)));
    EXPECT_EQ(stalling.requests().size(), 2u);

    // Slow but steady data never times out.
    std::filesystem::remove(destination());
    prepare();
    serve({.patternSize = 1000, .trickleBytes = 100, .trickleInterval = 100ms});
    EXPECT_TRUE(completed(download(1000, quick)));
}

TEST_F(DownloaderTest, AWriteErrorIsNotRetried) {
    serve({.patternSize = 1000});
    std::filesystem::create_symlink("/dev/full", incomplete());
    try {
        rethrowFailure(download(1000));
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
    EXPECT_EQ(hub.requests().size(), 1u);
}

// A server that ignores ranges, a complete incomplete file and a wrong size must not leave a
// file that every later attempt fails on.
TEST_F(DownloaderTest, NoIncompleteFileBecomesADeadEnd) {
    serve({.patternSize = 1000});
    prepare(patternBytes(0, 400));
    EXPECT_TRUE(completed(download(1000)));
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));
    EXPECT_EQ(hub.requests().at(0).header("Range"), "bytes=400-");

    prepare(patternBytes(0, 1000));
    EXPECT_TRUE(completed(download(1000)));
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));

    prepare(patternBytes(0, 1500));
    EXPECT_TRUE(completed(download(1000)));
    EXPECT_EQ(hub.requests().back().header("Range"), std::nullopt);
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));

    serve({.patternSize = 995});
    prepare();
    EXPECT_THROW(rethrowFailure(download(1000)), Downloader::DownloadError);
    EXPECT_FALSE(std::filesystem::exists(incomplete()));
    serve({.patternSize = 1000, .honourRange = true});
    prepare();
    EXPECT_TRUE(completed(download(1000)));
    EXPECT_EQ(hub.requests().back().header("Range"), std::nullopt);
}

} // namespace
} // namespace OndrelCore
