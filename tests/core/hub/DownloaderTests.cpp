/*
 * Runs the downloader against a local fake hub and checks the states it reports, the requests it
 * sends and the files it leaves. A transfer writes to an incomplete file, which must exist
 * beforehand, and turns it into the destination once it is complete. Most tests set the hub's
 * answer, prepare the incomplete file, start the download and collect states up to the final one.
 * They then compare the request log, above all the Range headers, with the bytes that were on
 * disk. Small retry pauses keep the tests quick; where a pause is itself under test, the times of
 * the requests are compared.
 */
#include "core/hub/Downloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "core/hub/EnvironmentError.h"
#include "core/hub/HubApi.h"
#include "core/support/CancellationError.h"
#include "platform/net/HTTPClient.h"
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

// A file that cannot be opened gives an empty string, so a comparison with expected bytes fails in
// that case too.
std::string contents(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The states of one subscription up to the first final one, or up to the deadline.
std::vector<State> statesUntilFinal(Downloader::Subscription& subscription,
                                    std::chrono::milliseconds deadline = 20s) {
    // Declared before the timer so that it outlives the thread that uses it.
    std::stop_source timeout;
    // The predicate is never true, so the wait ends at the deadline or when the jthread's
    // destructor asks it to stop. In the second case the loop below is already over, and the late
    // stop request has no effect on it.
    std::jthread timer([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, stop, deadline, [] { return false; }))
            timeout.request_stop();
    });
    std::vector<State> states;
    // At the deadline next() returns nothing, and the list then ends without a final state.
    // completed() is false for such a list, and rethrowFailure() reports it as a test failure.
    while (auto state = subscription.next(timeout.get_token())) {
        states.push_back(*state);
        if (std::holds_alternative<State::Completed>(state->value) ||
            std::holds_alternative<State::Failed>(state->value))
            break;
    }
    return states;
}

// Final states carry no fraction and are left out, so a list compared with this shows just the
// progress reports.
std::vector<double> fractions(const std::vector<State>& states) {
    std::vector<double> result;
    for (const State& state : states)
        if (const auto* downloading = std::get_if<State::Downloading>(&state.value))
            result.push_back(downloading->fraction);
    return result;
}

// Rethrows the error of a final failed state, so tests can catch its type.
void rethrowFailure(const std::vector<State>& states) {
    // A failed ASSERT returns from this function alone and throws nothing. A caller's try block
    // then goes on, with the failure already recorded, even where it has no ADD_FAILURE of its
    // own.
    ASSERT_FALSE(states.empty());
    const auto* failed = std::get_if<State::Failed>(&states.back().value);
    ASSERT_NE(failed, nullptr) << "the transfer did not fail";
    std::rethrow_exception(failed->error);
}

bool completed(const std::vector<State>& states) {
    return !states.empty() && std::holds_alternative<State::Completed>(states.back().value);
}

// Gives each test a folder and a hub of its own. Tests that loop over cases make a new hub for
// each case, so that the request log starts empty, but they share the folder and must reset the
// incomplete file themselves.
class DownloaderTest : public testing::Test {
protected:
    std::filesystem::path destination() const { return folder.path() / "mirror" / "a" / "f.bin"; }
    std::filesystem::path incomplete() const { return folder.path() / "f.bin.incomplete"; }
    std::string url() const { return hub.url() + "/f"; }

    // A later call replaces the answer, but the log of requests runs on, so counts after a second
    // call include the earlier requests.
    void serve(Answer answer) { hub.answer(Server::hub, "GET", "/f", std::move(answer)); }
    // Also needed for a download from nothing, since the downloader opens this file and does not
    // create it.
    void prepare(const std::string& bytes = "") { HubTest::writeFile(incomplete(), bytes); }

    // Starts a transfer without a token and waits for its final state before the downloader goes
    // out of scope.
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
    // The hub only redirects; the bytes come from the second server, whose log is the one to check
    // for the Range header.
    hub.answer(Server::hub, "GET", "/f",
               {.status = 302, .headerLines = {"Location: " + hub.url(Server::content) + "/blob"}});
    hub.answer(Server::content, "GET", "/blob", {.patternSize = 3 * MiB, .honourRange = true});
    prepare();
    // The finished download must replace a file that is already at the destination.
    HubTest::writeFile(destination(), "an older copy");
    const auto states = download(3 * MiB);
    ASSERT_TRUE(completed(states));
    // 3 MiB do not fill a chunk of 10 MiB, so the starting report is the only one before the final
    // state.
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
    // Reports come at the start and after each full chunk: 10 / 25 is 0.4 and 20 / 25 is 0.8. The
    // last 5 MiB fill no chunk and are followed by the final state.
    EXPECT_EQ(fractions(states), (std::vector<double>{0.0, 0.4, 0.8}));
    // At the start nothing has been received yet that a speed could be worked out from.
    EXPECT_FALSE(std::get<State::Downloading>(states[0].value).speed);
    EXPECT_GT(std::get<State::Downloading>(states[1].value).speed.value_or(0), 0);
    EXPECT_EQ(contents(destination()), patternBytes(0, 25 * MiB));
}

TEST_F(DownloaderTest, ResumesFromTheBytesOnDisk) {
    serve({.patternSize = 1000, .honourRange = true});
    prepare(patternBytes(0, 400));
    const auto states = download(1000);
    ASSERT_TRUE(completed(states));
    // The first report counts what is on disk, 400 of 1000; the 600 bytes that follow fill no
    // chunk.
    EXPECT_EQ(fractions(states), std::vector<double>{0.4});
    EXPECT_EQ(hub.requests().at(0).header("Range"), "bytes=400-");
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));
}

TEST_F(DownloaderTest, ACutBodyIsAskedForAgainFromTheLastByteReceived) {
    hub.answerInTurn(Server::hub, "GET", "/f",
                     {{.patternSize = 40 * MiB, .honourRange = true, .cutAfter = 34 * MiB},
                      {.patternSize = 40 * MiB, .honourRange = true}});
    // Five bytes on disk make the two parts of the next offset distinct: the second request must
    // add them to the 34 MiB received, which gives 35651589.
    prepare(patternBytes(0, 5));
    // Empty options keep the default retry pause, which the time between the two requests is
    // checked against below.
    const auto states = download(40 * MiB, {});
    ASSERT_TRUE(completed(states));
    const auto log = hub.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].header("Range"), "bytes=" + std::to_string(5 + 34 * MiB) + "-");
    EXPECT_GE(log[1].time - log[0].time, 1s);
    EXPECT_EQ(contents(destination()), patternBytes(0, 40 * MiB));
}

// Every block reaches the file before the next is read, so that no cut throws progress away.
TEST_F(DownloaderTest, EveryBlockIsKeptAcrossCuts) {
    struct Case {
        const char* what;
        Answer answer;
        std::size_t requests;
    };
    // The counts follow from the cuts: 20 MiB in steps of 3 take six full steps and a seventh
    // request for the last 2, and in steps of 7 they take 7, 7 and 6.
    const std::vector<Case> cases = {
        {"a cut every 3 MiB",
         {.patternSize = 20 * MiB, .honourRange = true, .cutAfter = 3 * MiB},
         7},
        {"bodies without a length that end early",
         {.patternSize = 20 * MiB,
          .announceLength = false,
          .honourRange = true,
          .cutAfter = 7 * MiB},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHub server;
        server.answer(Server::hub, "GET", "/f", c.answer);
        prepare();
        Downloader downloader(destination(), incomplete(), {.retryPause = 20ms});
        auto subscription = downloader.startDownload(server.url() + "/f", std::nullopt, 20 * MiB);
        const auto states = statesUntilFinal(subscription);
        ASSERT_TRUE(completed(states));
        const auto log = server.requests();
        ASSERT_EQ(log.size(), c.requests);
        const std::uint64_t step = c.answer.cutAfter.value_or(0);
        // Request i resumes after i full steps, so with cuts at 3 MiB the second request asks from
        // byte 3145728.
        for (std::size_t i = 1; i < log.size(); ++i)
            EXPECT_EQ(log[i].header("Range"), "bytes=" + std::to_string(i * step) + "-");
        // Chunks are counted across attempts: no single answer brings 10 MiB here, yet the reports
        // still come at 10 and at 20. The chunk filled at 10 MiB also renews the retry budget,
        // without which the six cuts of the first case would end the transfer.
        EXPECT_EQ(fractions(states), (std::vector<double>{0.0, 0.5, 1.0}));
        EXPECT_EQ(contents(destination()), patternBytes(0, 20 * MiB));
    }
}

TEST_F(DownloaderTest, SixCutsWithoutAChunkBetweenEndTheTransfer) {
    // The answer ignores ranges, so each attempt gets the first MiB again and the file never grows
    // to 3 MiB.
    serve({.patternSize = 3 * MiB, .cutAfter = MiB});
    prepare();
    const auto states = download(3 * MiB);
    try {
        rethrowFailure(states);
    } catch (const Platform::URLError& error) {
        EXPECT_EQ(error.code(), Platform::URLError::Code::networkConnectionLost);
    }
    // The first request and five retries; no chunk of 10 MiB was filled to renew the budget.
    EXPECT_EQ(hub.requests().size(), 6u);
}

TEST_F(DownloaderTest, RefusedAnswersAreNotRetriedAndSayWhy) {
    struct Case {
        int status;
        Hub::HubClientError::Case expected;
        std::string description;
    };
    // The name in the 404 text is the last part of the URL, f, and not the destination's f.bin.
    const std::vector<Case> cases = {
        {404, Hub::HubClientError::Case::fileNotFound, "File not found: f"},
        {401, Hub::HubClientError::Case::authorizationRequired,
         "Authentication required. Please provide a valid Hugging Face token."},
        {500, Hub::HubClientError::Case::httpStatusCode, "HTTP error with status code: 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakeHub server;
        server.answer(Server::hub, "GET", "/f", {.status = c.status});
        prepare(patternBytes(0, 10));
        Downloader downloader(destination(), incomplete());
        auto subscription = downloader.startDownload(server.url() + "/f", std::nullopt, 100);
        try {
            rethrowFailure(statesUntilFinal(subscription));
        } catch (const Hub::HubClientError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_EQ(error.what(), c.description);
        }
        // One request shows that the status was taken as final, and the ten bytes stay for a later
        // attempt to resume from.
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(contents(incomplete()), patternBytes(0, 10)) << "the partial file is kept";
    }
}

// A resume answered with 416, or with a 206 from another offset than asked, starts the file over
// from nothing once; a 200 to a range replaces the bytes on disk.
TEST_F(DownloaderTest, ARangeAnsweredWronglyStartsOver) {
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        std::size_t requests;
    };
    // The answer to the second request, which asks without a range and so gets the entire file.
    const Answer whole{.patternSize = 1000, .honourRange = true};
    const std::vector<Case> cases = {
        {"416", {{.status = 416, .headerLines = {"Content-Range: bytes */1000"}}, whole}, 2},
        {"206 from 0", {{.patternSize = 1000, .honourRange = true, .rangeFrom = 0}, whole}, 2},
        {"206 from 500", {{.patternSize = 1000, .honourRange = true, .rangeFrom = 500}, whole}, 2},
        {"200", {{.patternSize = 1000}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHub server;
        server.answerInTurn(Server::hub, "GET", "/f", c.answers);
        // These bytes are not the start of the served pattern, so the comparison at the end shows
        // that none of them was kept.
        prepare(std::string(400, 'x'));
        Downloader downloader(destination(), incomplete());
        auto subscription = downloader.startDownload(server.url() + "/f", std::nullopt, 1000);
        ASSERT_TRUE(completed(statesUntilFinal(subscription)));
        const auto log = server.requests();
        ASSERT_EQ(log.size(), c.requests);
        EXPECT_EQ(log.front().header("Range"), "bytes=400-");
        // A restart must drop the Range header. With the plain 200 there is no second request, so
        // the last one is also the first and still has its range.
        EXPECT_EQ(log.back().header("Range"),
                  c.requests == 1 ? std::optional<std::string>("bytes=400-") : std::nullopt);
        EXPECT_EQ(contents(destination()), patternBytes(0, 1000));
    }
    // Started over once: a second wrong answer fails.
    FakeHub server;
    // The restart asks for the whole file, so a 206 that begins at byte 9 is wrong again, and the
    // transfer has used its one restart.
    server.answerInTurn(
        Server::hub, "GET", "/f",
        {{.status = 416},
         {.status = 206, .headerLines = {"Content-Range: bytes 9-9/10"}, .body = "x"}});
    prepare(std::string(400, 'x'));
    Downloader downloader(destination(), incomplete());
    auto subscription = downloader.startDownload(server.url() + "/f", std::nullopt, 1000);
    EXPECT_THROW(rethrowFailure(statesUntilFinal(subscription)), Downloader::DownloadError);
    EXPECT_EQ(server.requests().size(), 2u);
}

// Where the SHA-256 is known, bytes that do not hash to it never become the file.
TEST_F(DownloaderTest, TheContentIsCheckedAgainstItsSha256) {
    Hub::Sha256 hash;
    hash.update(patternBytes(0, 3 * MiB));
    const std::string sha = hash.hexDigest();
    struct Case {
        const char* what;
        std::string onDisk;
        Answer answer;
        bool completes;
        std::optional<std::string> firstRange;
    };
    const Answer honest{.patternSize = 3 * MiB, .honourRange = true};
    Answer flipped = honest;
    // One changed byte in the middle leaves the length right, so only the hash can find it.
    flipped.flipByteAt = 2 * MiB + 7;
    // The hash covers the bytes found on disk too, so a resume after wrong ones fails although the
    // rest arrives intact. A file that already has its full size is hashed before anything is
    // asked for; here it does not match, so it is dropped and fetched from the start, without a
    // range.
    const std::vector<Case> cases = {
        {"honest", "", honest, true, std::nullopt},
        {"a byte flipped", "", flipped, false, std::nullopt},
        {"a resume after wrong bytes", std::string(1000, 'x'), honest, false, "bytes=1000-"},
        {"a resume after right bytes", patternBytes(0, 1000), honest, true, "bytes=1000-"},
        {"a complete file with wrong bytes", std::string(3 * MiB, 'x'), honest, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHub server;
        server.answer(Server::hub, "GET", "/f", c.answer);
        // The folder is shared by the cases, and a file left by an earlier one would upset the
        // check that a failed case leaves no destination.
        std::filesystem::remove(destination());
        prepare(c.onDisk);
        Downloader downloader(destination(), incomplete(), {.sha256 = sha});
        auto subscription = downloader.startDownload(server.url() + "/f", std::nullopt, 3 * MiB);
        const auto states = statesUntilFinal(subscription);
        // One request in each case, so a mismatch after a transfer is not answered with another
        // attempt.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Range"), c.firstRange);
        if (c.completes) {
            ASSERT_TRUE(completed(states));
            EXPECT_EQ(contents(destination()), patternBytes(0, 3 * MiB));
            continue;
        }
        try {
            rethrowFailure(states);
        } catch (const Hub::EnvironmentError& error) {
            EXPECT_EQ(error.errorCase(), Hub::EnvironmentError::Case::fileIntegrityError);
            EXPECT_EQ(error.what(),
                      "File integrity check failed: Hash mismatch for " + destination().string());
        }
        // The wrong bytes must go, or the next attempt would resume from them and fail again.
        EXPECT_FALSE(std::filesystem::exists(incomplete()));
        EXPECT_FALSE(std::filesystem::exists(destination()));
    }
}

// A server that says one size and sends another is not believed, nothing it sent is kept, and
// the error names the file and both sizes. The failure comes at once: the server holds the rest
// of its body, which a transfer that waited for it would never get.
TEST_F(DownloaderTest, ASizeOtherThanAnnouncedFailsAtOnce) {
    struct Case {
        const char* what;
        Answer answer;
        std::int64_t declared;
        std::string cause;
    };
    // Only the first case is found out while the body is read, as it announces no length: 2 MiB
    // arrive where 1 MiB was declared. The others are refused on the announced length, before any
    // of the body is sent. A declared 0 is a size like any other and does not mean that the size
    // is unknown.
    const std::vector<Case> cases = {
        {"a longer body without a length",
         {.patternSize = 256 * MiB, .announceLength = false, .holdAfter = 2 * MiB},
         MiB,
         "the hub declared 1048576 bytes, the server sent more"},
        {"a longer length",
         {.patternSize = 2 * MiB, .holdAfter = 0},
         MiB,
         "the hub declared 1048576 bytes, the server announced 2097152"},
        {"a shorter length",
         {.patternSize = MiB / 2, .holdAfter = 0},
         MiB,
         "the hub declared 1048576 bytes, the server announced 524288"},
        {"a declared size of 0",
         {.patternSize = 10, .holdAfter = 0},
         0,
         "the hub declared 0 bytes, the server announced 10"},
        {"the largest declared size",
         {.patternSize = 10, .holdAfter = 0},
         std::numeric_limits<std::int64_t>::max(),
         "the hub declared 9223372036854775807 bytes, the server announced 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHub server;
        server.answer(Server::hub, "GET", "/f", c.answer);
        prepare();
        Downloader downloader(destination(), incomplete(), {.retryPause = 20ms});
        auto subscription = downloader.startDownload(server.url() + "/f", std::nullopt, c.declared);
        try {
            rethrowFailure(statesUntilFinal(subscription));
            // Reached when nothing was thrown; without it a transfer that did not fail as expected
            // would skip the checks in the handler.
            ADD_FAILURE() << "no error";
        } catch (const Downloader::DownloadError& error) {
            EXPECT_EQ(error.errorCase(), Downloader::DownloadError::Case::unexpectedError);
            EXPECT_EQ(error.what(), "The download of \u201Cf.bin\u201D failed: " + c.cause + ".");
        }
        // A wrong size is not retried, although the options allow a quick retry.
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(incomplete()));
        EXPECT_FALSE(std::filesystem::exists(destination()));
    }
}

// Bytes that need decoding are not the file, whatever their length: the transfer asks for the
// file as it is and refuses an encoded answer, keeping what is already on disk.
TEST_F(DownloaderTest, AnEncodedBodyIsRefusedByName) {
    // The length is given because the data contains zero bytes, at the first of which a plain C
    // string would end.
    const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00"
                           "\x00\x00\x00\x00",
                           20);
    serve({.headerLines = {"Content-Encoding: gzip"}, .body = gzip, .honourRange = true});
    prepare(gzip.substr(0, 5));
    try {
        // The declared size equals the encoded length, so the refusal can only come from the
        // Content-Encoding header.
        rethrowFailure(download(20));
        ADD_FAILURE() << "no error";
    } catch (const Downloader::DownloadError& error) {
        EXPECT_STREQ(
            error.what(),
            "The download of \u201Cf.bin\u201D failed: the server sent it encoded as gzip.");
    }
    EXPECT_EQ(hub.requests().at(0).header("Accept-Encoding"), "identity");
    EXPECT_EQ(contents(incomplete()), gzip.substr(0, 5));
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(DownloaderTest, ATrickleBelowTheLowSpeedTimesOut) {
    // 20 bytes every 40 ms are about 500 bytes a second, under the limit of 1024 set below. The
    // whole file would take some 200 seconds, so no attempt can finish first.
    serve(
        {.patternSize = 100000, .honourRange = true, .trickleBytes = 20, .trickleInterval = 40ms});
    prepare();
    try {
        rethrowFailure(
            download(100000, {.retryPause = 20ms,
                              .limits = {.lowSpeedBytesPerSecond = 1024, .lowSpeedTime = 200ms}}));
        ADD_FAILURE() << "no error";
    } catch (const Platform::URLError& error) {
        EXPECT_EQ(error.code(), Platform::URLError::Code::timedOut);
    }
    // Each attempt adds a few bytes but never a full chunk, so the budget runs out as it does for
    // cut bodies, after the first request and five retries.
    EXPECT_EQ(hub.requests().size(), 6u) << "slow attempts spend the retry budget";
    EXPECT_GT(std::filesystem::file_size(incomplete()), 0u) << "what arrived is kept";
}

TEST_F(DownloaderTest, ABusyHubIsAskedAgainAfterRetryAfter) {
    // The 503 brings no content, so the second request must ask from the same offset, byte 100,
    // and not before the second named in Retry-After has passed.
    hub.answerInTurn(Server::hub, "GET", "/f",
                     {{.status = 503, .headerLines = {"Retry-After: 1"}},
                      {.patternSize = 1000, .honourRange = true}});
    prepare(patternBytes(0, 100));
    EXPECT_TRUE(completed(download(1000)));
    const auto log = hub.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_GE(log[1].time - log[0].time, 1s);
    EXPECT_EQ(log[1].header("Range"), "bytes=100-");
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));

    // Without a Retry-After the pause comes from the options, kept short here.
    serve({.status = 429});
    prepare();
    try {
        rethrowFailure(download(1000, {.limits = {.busyPause = 20ms}}));
    } catch (const Hub::HubClientError& error) {
        EXPECT_EQ(error.statusCode(), 429);
    }
    // The log still holds the two requests from above; the busy answer accounts for three more,
    // fewer than the six of a cut body.
    EXPECT_EQ(hub.requests().size(), 2u + 3u);
}

TEST_F(DownloaderTest, FailuresBeforeTheTransferStarts) {
    // An answer is ready, so a request sent by mistake would be served and would show in the log
    // at the end.
    serve({.body = "x"});
    // No incomplete file: opening it fails; the request is never sent.
    EXPECT_THROW(rethrowFailure(download(1)), std::system_error);
    // A line break inside the token.
    prepare();
    Downloader downloader(destination(), incomplete());
    // The token goes into a header line, which a line break would split, so it is refused before a
    // request is made.
    auto subscription = downloader.startDownload(url(), "a\nb", 1);
    EXPECT_THROW(rethrowFailure(statesUntilFinal(subscription)), std::invalid_argument);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DownloaderTest, EmptyTokenStillSendsBearerAndZeroSizeGivesFractionZero) {
    serve({.body = "", .honourRange = false});
    // Three bytes on disk against a declared size of 0 would make the fraction a division by zero;
    // the report must say 0.0.
    prepare("abc");
    Downloader downloader(destination(), incomplete());
    // An empty token is not the same as none: the Authorization header is sent with nothing after
    // its scheme.
    auto subscription = downloader.startDownload(url(), "", 0);
    const auto states = statesUntilFinal(subscription);
    EXPECT_EQ(fractions(states), std::vector<double>{0.0});
    EXPECT_EQ(hub.requests().at(0).header("Authorization"), "Bearer");
}

TEST_F(DownloaderTest, CancelDuringThePauseEndsTheTransfer) {
    // The cut after 1 MiB brings the transfer to its retry pause with two thirds of the file still
    // to come.
    serve({.patternSize = 3 * MiB, .cutAfter = MiB});
    prepare();
    // A pause no wait outlasts: only the cancel can end it.
    Downloader downloader(destination(), incomplete(), {.retryPause = std::chrono::hours(1)});
    auto subscription = downloader.startDownload(url(), std::nullopt, 3 * MiB);
    // Everything the first attempt brings is on disk: it is at its cut, and the pause follows.
    while (Downloader::incompleteFileSize(incomplete()) < std::int64_t(MiB))
        std::this_thread::sleep_for(10ms);
    // A cancel publishes two final states, a CancellationError and a URLError with the code
    // cancelled.
    downloader.cancel();
    bool cancellation = false;
    bool cancelledURL = false;
    // Both final states arrive, in either order.
    for (int finals = 0; finals < 2; ++finals) {
        // statesUntilFinal() stops at the first final state it meets, so a second call on the same
        // subscription is needed to read the other.
        try {
            rethrowFailure(statesUntilFinal(subscription));
        } catch (const CancellationError&) {
            cancellation = true;
        } catch (const Platform::URLError& error) {
            cancelledURL = error.code() == Platform::URLError::Code::cancelled;
        }
    }
    EXPECT_TRUE(cancellation);
    EXPECT_TRUE(cancelledURL);
    // The cancel ended the pause without the retry that would have followed it.
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(DownloaderTest, CancelDuringTheBodyStopsTheTransferPromptly) {
    // The server sends as much as the transfer writes at once and holds the rest: the final
    // states come within the wait only when the cancel ends the transfer in its body.
    serve({.patternSize = 3 * MiB, .holdAfter = Platform::receiveBufferSize});
    prepare();
    Downloader downloader(destination(), incomplete());
    auto subscription = downloader.startDownload(url(), std::nullopt, 3 * MiB);
    // Waits for the first bytes on disk, so that the cancel meets the transfer while it is reading
    // the body.
    while (Downloader::incompleteFileSize(incomplete()) == 0)
        std::this_thread::sleep_for(10ms);
    downloader.cancel();
    // Two calls for the two final states; their order is open, so only the throwing is checked
    // here and not the type.
    EXPECT_THROW(rethrowFailure(statesUntilFinal(subscription)), std::exception);
    EXPECT_THROW(rethrowFailure(statesUntilFinal(subscription)), std::exception);
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

// The time-out is 2 s, which a request that is answered at once never reaches however busy the
// machine, and each stall is longer than it.
TEST_F(DownloaderTest, TimeOutsCountOnlyTimeWithoutData) {
    const DownloaderOptions quick{.timeout = 2s, .retryPause = 20ms};
    // No head within the time-out: no response, no retry.
    serve({.body = "x", .stallBeforeHead = 10s});
    prepare();
    try {
        // The time-out comes before any response, which ends the transfer at once, although the
        // options allow a quick retry.
        rethrowFailure(download(1, quick));
    } catch (const Platform::URLError& error) {
        EXPECT_EQ(error.code(), Platform::URLError::Code::timedOut);
    }
    EXPECT_EQ(hub.requests().size(), 1u);

    // A stall after the head is a cut body: asked for again.
    FakeHub stalling;
    stalling.answerInTurn(Server::hub, "GET", "/f",
                          {{.patternSize = 1000, .honourRange = true, .stallAfterHead = 10s},
                           {.patternSize = 1000, .honourRange = true}});
    // No prepare() is needed before this: the transfer that timed out left its empty incomplete
    // file in place.
    Downloader retried(destination(), incomplete(), quick);
    auto subscription = retried.startDownload(stalling.url() + "/f", std::nullopt, 1000);
    EXPECT_TRUE(completed(statesUntilFinal(subscription)));
    EXPECT_EQ(stalling.requests().size(), 2u);

    // Slow but steady data never times out.
    std::filesystem::remove(destination());
    // The completed transfer used up the incomplete file, so the next one needs a new one.
    prepare();
    serve({.patternSize = 1000, .trickleBytes = 100, .trickleInterval = 100ms});
    EXPECT_TRUE(completed(download(1000, quick)));
}

TEST_F(DownloaderTest, AWriteErrorIsNotRetried) {
    serve({.patternSize = 1000});
    // The link stands in for prepare(): /dev/full opens like a file, but each write to it fails
    // for lack of space.
    std::filesystem::create_symlink("/dev/full", incomplete());
    try {
        rethrowFailure(download(1000));
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
    // The server did nothing wrong, and asking it again would not make room on the disk.
    EXPECT_EQ(hub.requests().size(), 1u);
}

// A server that ignores ranges, a complete incomplete file and a wrong size must not leave a
// file that every later attempt fails on.
TEST_F(DownloaderTest, NoIncompleteFileBecomesADeadEnd) {
    // This answer ignores the range asked for and sends all 1000 bytes; appended to the 400 on
    // disk they would make a file of 1400.
    serve({.patternSize = 1000});
    prepare(patternBytes(0, 400));
    EXPECT_TRUE(completed(download(1000)));
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));
    EXPECT_EQ(hub.requests().at(0).header("Range"), "bytes=400-");

    // A file that already has the declared size becomes the destination without a request, so the
    // log still counts one.
    prepare(patternBytes(0, 1000));
    EXPECT_TRUE(completed(download(1000)));
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));

    // 1500 bytes cannot be the start of a file of 1000, so they are dropped and the request asks
    // for everything, without a range.
    prepare(patternBytes(0, 1500));
    EXPECT_TRUE(completed(download(1000)));
    EXPECT_EQ(hub.requests().back().header("Range"), std::nullopt);
    EXPECT_EQ(contents(destination()), patternBytes(0, 1000));

    // 995 bytes where 1000 were declared is an error that also removes the incomplete file. The
    // download after it therefore starts from nothing and completes.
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
