/*
 * Downloads one small repository file from a fake hub server and checks what is left on disk and
 * which requests were sent. Each test puts a file, sidecar or incomplete file in place, sets the
 * HEAD and GET answers, calls run(), then compares folder and request log with what it expects.
 * The HEAD answer supplies commit, etag and size; together with the sidecar and the content hash
 * they decide whether a GET follows. Answers must be set before run().
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "core/hub/HubClient.h"
#include "core/hub/HubFileDownloader.h"
#include "core/hub/LocalMirror.h"
#include "core/support/CancellationError.h"
#include "core/support/FoundationExtensions.h"
#include "platform/net/URLError.h"
#include "tests/core/hub/HubTestSupport.h"
#include "tests/core/hub/support/FakeHub.h"

namespace OndrelCore {
namespace {

namespace fs = std::filesystem;
using HubTest::FakeHub;
using HubTest::TemporaryFolder;
using HubTest::writeFile;
using Server = HubTest::FakeHub::Server;

// Forty characters, the length of a Git commit hash in hex. Two differing values show whether a
// sidecar holds the old commit or the one from HEAD.
const std::string commit1(40, 'a');
const std::string commit2(40, 'b');
constexpr std::int64_t mebibyte = 1 << 20;

// Goes through a file because computeFileHash takes a path.
std::string sha256Of(const std::string& bytes) {
    TemporaryFolder folder;
    writeFile(folder.path() / "f", bytes);
    return Hub::computeFileHash(folder.path() / "f");
}

// One file "a/b/c.json" of repository o/r, its mirror under a temporary download base and HOME.
class FileDownload : public ::testing::Test {
protected:
    // The members declared below are built before this body runs, so home already has a path.
    // Every client is made later and sees these variables.
    FileDownload() {
        environment.set("HOME", home.path().string());
        environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
    }

    // The empty token is an explicit value, so no token is looked up in the environment or in
    // HOME. The base and endpoint keep all traffic and files inside the fixture.
    HubClient client() const {
        return HubClient({.downloadBase = base.path(),
                          .hfToken = "",
                          .endpoint = hub.url(),
                          .useOfflineMode = false});
    }
    // Built anew on each call from the same base and repo, so destination(), sidecar() and
    // incomplete() name the very paths that run() works on.
    Hub::HubFileDownloader downloader() const {
        const fs::path folder = Hub::repositoryFolder(base.path(), repo);
        return {.repo = repo,
                .revision = "main",
                .repoDestination = folder,
                .repoMetadataDestination = Hub::metadataFolder(folder),
                .relativeFilename = name,
                .hfToken = "",
                .endpoint = hub.url()};
    }
    fs::path destination() const { return downloader().repoDestination / name; }
    fs::path sidecar() const {
        return downloader().repoMetadataDestination / "a" / "b" / "c.json.metadata";
    }
    // The etag is part of the name: e1 gives c.json.e1.incomplete, so partial bytes of one version
    // are not continued with those of another.
    fs::path incomplete(const std::string& etag) const {
        return downloader().repoMetadataDestination / "a" / "b" /
               ("c.json." + etag + ".incomplete");
    }
    std::string target() const { return "/o/r/resolve/main/" + name; }
    // Takes the headers by value because the length line is appended to them.
    void serveHead(std::vector<std::string> headers, std::int64_t size) {
        headers.push_back("Content-Length: " + std::to_string(size));
        hub.answer(Server::hub, "HEAD", target(), {.headerLines = headers});
    }
    // Uses a new downloader and client each time; what one run passes to the next lies on disk.
    fs::path run(
        const Hub::HubFileDownloader::ProgressHandler& handler = [](double,
                                                                    std::optional<double>) {},
        std::stop_token stopToken = {}) {
        return downloader().download(client(), handler, std::move(stopToken));
    }

    TemporaryFolder home;
    TemporaryFolder base;
    HubTest::ScopedEnvironment environment;
    FakeHub hub;
    const Hub::Repo repo{"o/r", Hub::RepoType::models};
    const std::string name = "a/b/c.json";
};

TEST_F(FileDownload, TheSidecarHeadAndHashDecideWhetherToTransfer) {
    // As long as the fetched body, so that only the sidecar and the hash tell them apart.
    const std::string body = "{\"new\":\"yes\"}";
    const std::string sha = sha256Of(body);
    struct Case {
        const char* what;
        std::string localEtag; // sidecar etag, empty for no sidecar
        std::string localCommit;
        std::string remoteEtag;
        bool transfers;
        std::string sidecarCommit; // after the call
    };
    // In the first row the sidecar commit equals the HEAD commit, so the differing etag e2 is
    // ignored. In the second the etag matches and only the commit is renewed. In the third the
    // hash of the local content stands in for the missing sidecar.
    const std::vector<Case> cases = {
        {"commit, file and sidecar agree", "e1", commit1, "e2", false, commit1},
        {"same etag, other commit", "e1", commit2, "e1", false, commit1},
        {"no sidecar, content matches a SHA-256 etag", "", "", sha, false, commit1},
        {"no sidecar, etag not a SHA-256", "", "", "e1", true, commit1},
        {"sidecar of another etag", "e0", commit2, "e1", true, commit1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file and sidecar of the previous row, which would otherwise decide this one.
        fs::remove_all(base.path());
        writeFile(destination(), body);
        if (!c.localEtag.empty())
            Hub::writeDownloadMetadata(c.localCommit, c.localEtag, sidecar());
        const std::string sidecarBefore = fs::exists(sidecar()) ? readWholeFile(sidecar()) : "";
        // The request count runs on across rows, so only the difference belongs to this one.
        const int getsBefore = hub.count("GET");
        hub.answer(Server::hub, "GET", target(), {.body = "{\"fetched\":1}", .honourRange = true});
        // Both bodies are 13 bytes long, so this size fits the local file as well as the fetched
        // one.
        serveHead({"X-Repo-Commit: " + commit1, "ETag: \"" + c.remoteEtag + "\""}, 13);

        EXPECT_EQ(run(), destination());
        EXPECT_EQ(hub.count("GET") - getsBefore, c.transfers ? 1 : 0);
        EXPECT_EQ(readWholeFile(destination()), c.transfers ? "{\"fetched\":1}" : body);
        const auto metadata = Hub::readDownloadMetadata(sidecar());
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->commitHash, c.sidecarCommit);
        // Only the first row serves e2, and there the sidecar keeps its own e1; in the others the
        // served etag is recorded.
        EXPECT_EQ(metadata->etag, c.remoteEtag == "e2" ? "e1" : c.remoteEtag);
        if (c.localCommit == commit1) {
            EXPECT_EQ(readWholeFile(sidecar()), sidecarBefore) << "a current sidecar is rewritten";
        }
    }
}

TEST_F(FileDownload, AnIncompleteAnswerIsInvalidMetadataWhateverIsOnDisk) {
    writeFile(destination(), "old");
    Hub::writeDownloadMetadata(commit2, "e1", sidecar());
    // Each answer lacks either the etag or the commit. The second is refused although its etag
    // equals the one in the sidecar.
    for (const auto& headers : std::vector<std::vector<std::string>>{
             {"X-Repo-Commit: " + commit1},
             {"ETag: \"e1\""},
         }) {
        serveHead(headers, 3);
        try {
            run();
            FAIL() << "an incomplete answer was taken";
        } catch (const Hub::EnvironmentError& error) {
            EXPECT_EQ(error.errorCase(), Hub::EnvironmentError::Case::invalidMetadataError);
            EXPECT_STREQ(error.what(),
                         "Invalid metadata: File metadata must have been retrieved from server");
        }
    }
    EXPECT_EQ(hub.count("GET"), 0);
}

TEST_F(FileDownload, ProgressPerChunkAndResumeByEtag) {
    const std::int64_t size = 25 * mebibyte;
    serveHead({"X-Repo-Commit: " + commit1, "ETag: \"e1\""}, size);
    // Twelve MiB reach the disk, then the body is cut and the retry is refused.
    hub.answerInTurn(Server::hub, "GET", target(),
                     {{.patternSize = static_cast<std::uint64_t>(size),
                       .cutAfter = static_cast<std::uint64_t>(12 * mebibyte)},
                      {.status = 500}});
    EXPECT_ANY_THROW(run());
    // The partial file outlives the failure, which is what makes resuming possible; no sidecar yet
    // claims a finished download.
    EXPECT_EQ(fs::file_size(incomplete("e1")), static_cast<std::uintmax_t>(12 * mebibyte));
    EXPECT_FALSE(fs::exists(sidecar()));

    hub.answer(Server::hub, "GET", target(),
               {.patternSize = static_cast<std::uint64_t>(size), .honourRange = true});
    std::vector<std::pair<double, std::optional<double>>> reports;
    run([&](double fraction, std::optional<double> speed) {
        reports.emplace_back(fraction, speed);
    });
    // 12 MiB are 12 * 1048576 = 12582912 bytes, so the request starts at the first missing byte.
    EXPECT_EQ(hub.requests().back().header("Range"), "bytes=12582912-");
    // Comparing all 25 MiB would reveal a gap or a repeated piece where the two transfers join.
    EXPECT_EQ(readWholeFile(destination()), HubTest::patternBytes(0, size));
    ASSERT_EQ(reports.size(), 2u);
    // The first report gives the resume point, 12 / 25 = 0.48, with no speed measured yet. The
    // second comes 10 MiB later, 22 / 25 = 0.88. The last 3 MiB bring no report of their own.
    EXPECT_DOUBLE_EQ(reports[0].first, 0.48);
    EXPECT_FALSE(reports[0].second);
    EXPECT_DOUBLE_EQ(reports[1].first, 0.88);
    EXPECT_TRUE(reports[1].second);
    EXPECT_FALSE(fs::exists(incomplete("e1")));

    // A new etag starts a new incomplete file from nothing.
    writeFile(incomplete("e1"), std::string(100, 'x'));
    // Commit and etag both differ from the sidecar just written, so the finished file must be
    // fetched again.
    serveHead({"X-Repo-Commit: " + commit2, "ETag: \"e2\""}, 5);
    hub.answer(Server::hub, "GET", target(), {.body = "fresh", .honourRange = true});
    run();
    EXPECT_FALSE(hub.requests().back().header("Range"));
    EXPECT_EQ(readWholeFile(destination()), "fresh");
    EXPECT_FALSE(fs::exists(incomplete("e1"))) << "the etag is no longer served";
}

TEST_F(FileDownload, AStopEndsWithCancellationAndKeepsTheSidecar) {
    writeFile(destination(), "old");
    Hub::writeDownloadMetadata(commit2, "e0", sidecar());
    const std::string before = readWholeFile(sidecar());
    // Neither commit2 nor e0 matches this answer, so a transfer has to start.
    serveHead({"X-Repo-Commit: " + commit1, "ETag: \"e1\""}, 1000);
    // 1000 bytes at 10 per 50 ms take about five seconds, so the stop requested by the first
    // report arrives while the body is still under way.
    hub.answer(Server::hub, "GET", target(),
               {.patternSize = 1000,
                .trickleBytes = 10,
                .trickleInterval = std::chrono::milliseconds(50)});
    std::stop_source stop;
    EXPECT_THROW(run([&](double, std::optional<double>) { stop.request_stop(); }, stop.get_token()),
                 CancellationError);
    EXPECT_EQ(readWholeFile(sidecar()), before);
    EXPECT_EQ(readWholeFile(destination()), "old");
}

TEST_F(FileDownload, AGoodOldFileSurvivesAFailedTransfer) {
    writeFile(destination(), "old");
    Hub::writeDownloadMetadata(commit2, "e0", sidecar());
    const std::string before = readWholeFile(sidecar());
    serveHead({"X-Repo-Commit: " + commit1, "ETag: \"e1\""}, 1000);
    hub.answer(Server::hub, "GET", target(), {.patternSize = 1000, .cutAfter = 100});
    EXPECT_THROW(run(), Platform::URLError);
    // A single run() sends six GETs, the first and five retries, before the URLError reaches the
    // caller.
    EXPECT_EQ(hub.count("GET"), 6);
    EXPECT_EQ(readWholeFile(sidecar()), before);
    EXPECT_EQ(readWholeFile(destination()), "old");
}

// Etags and commits end up as sidecar lines: one that would not read back the same is refused.
TEST_F(FileDownload, AnUnsafeEtagOrCommitWritesNothing) {
    // Covers a path step, control characters, invalid UTF-8, a leading space and a bad commit.
    // Some literals are split because a hex escape takes in every hex digit after it: "\x01b"
    // would be one character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {commit1, "../../x"},
        {commit1, "a\x01"
                  "b"},
        {commit1, "a\x7F"},
        {commit1, "a\xC2\x85"
                  "b"},
        {commit1, "a\xE2\x80\xA8"},
        {commit1, "\xFF\xFE"},
        {commit1, " e"},
        {"c\x0B"
         "d",
         "e1"},
    };
    for (const auto& [commit, etag] : cases) {
        SCOPED_TRACE(etag);
        serveHead({"X-Repo-Commit: " + commit, "ETag: \"" + etag + "\""}, 3);
        try {
            run();
            FAIL() << "an unsafe etag was used";
        } catch (const Hub::HubClientError& error) {
            EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::downloadError);
        }
    }
    // The refusal comes before any folder is made for the repository, not just before the file is
    // written.
    EXPECT_FALSE(fs::exists(base.path() / "models"));
    EXPECT_EQ(hub.count("GET"), 0);
}

TEST_F(FileDownload, AMissingFileIsNamedWithItsRepository) {
    // The first round has no HEAD answer set; the second passes HEAD but has no GET answer. Both
    // must end in the same error.
    for (const bool onHead : {true, false}) {
        if (!onHead)
            serveHead({"X-Repo-Commit: " + commit1, "ETag: \"e1\""}, 3);
        try {
            run();
            FAIL() << "a missing file was stored";
        } catch (const Hub::HubClientError& error) {
            EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::fileNotFound);
            EXPECT_STREQ(error.what(), "File not found: a/b/c.json in o/r");
        }
    }
    // Only the second round gets as far as a GET, and a missing file is not retried, unlike a cut
    // body.
    EXPECT_EQ(hub.count("GET"), 1);
}

} // namespace
} // namespace OndrelCore
