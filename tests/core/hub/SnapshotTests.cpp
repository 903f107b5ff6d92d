/*
 * Runs repository snapshots against a fake hub and checks what ends up in the local mirror and
 * which requests it took. A snapshot asks for the listing, then handles the matching files in
 * listed order, with a HEAD for the metadata and a GET where the content is needed, and keeps a
 * metadata sidecar for each stored file. Later runs, online or offline, judge the mirror by those
 * sidecars, so many tests take a first snapshot, alter files or sidecars and run again. Request
 * counts add up over a whole test, which is why several checks compare against a count taken just
 * before.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "core/hub/HubClient.h"
#include "core/hub/LocalMirror.h"
#include "core/hub/ModelDownloader.h"
#include "core/support/CancellationError.h"
#include "core/support/FoundationExtensions.h"
#include "core/tokenizers/TokenizerLoading.h"
#include "tests/core/hub/HubTestSupport.h"
#include "tests/core/hub/support/FakeHub.h"

namespace OndrelCore {
namespace {

namespace fs = std::filesystem;
using HubTest::FakeHub;
using HubTest::TemporaryFolder;
using HubTest::writeFile;
using Server = HubTest::FakeHub::Server;

const std::string commit(40, 'c');

// A repository o/r of four small files, one of them served by the content server.
class Snapshot : public ::testing::Test {
protected:
    Snapshot() {
        environment.set("HOME", home.path().string());
        environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
        // The body runs after all members are initialized, so repository is ready here although it
        // is declared after hub.
        hub.serve(repository);
    }

    // Builds a new client on each call, so what one run leaves for the next lies in the folder
    // under base. The default false asks for online mode outright; true selects offline mode.
    HubClient client(std::optional<bool> offline = false) const {
        return HubClient({.downloadBase = base.path(),
                          .hfToken = "",
                          .endpoint = hub.url(),
                          .useOfflineMode = offline});
    }
    fs::path folder() const { return base.path() / "models" / "o" / "r"; }
    // The sidecar tree mirrors the repository: weights/model.bin has its sidecar at
    // weights/model.bin.metadata below the metadata folder.
    fs::path sidecar(const std::string& name) const {
        return Hub::metadataFolder(folder()) / (name + ".metadata");
    }
    TemporaryFolder home;
    TemporaryFolder base;
    HubTest::ScopedEnvironment environment;
    FakeHub hub;
    const HubTest::Repository repository{
        .id = "o/r",
        .commit = commit,
        .files = {{.name = "config.json", .body = "{\"a\":1}", .etag = "e1"},
                  {.name = "tokenizer.json", .body = "{\"b\":2}", .etag = "e2"},
                  {.name = "weights/model.bin",
                   .body = std::string(3000, 'w'),
                   .etag = "e3",
                   .onContentServer = true},
                  {.name = "README.md", .body = "# r", .etag = "e4"}},
    };
    const Hub::Repo repo{"o/r", Hub::RepoType::models};
};

TEST_F(Snapshot, FetchesEveryMatchingFileWithProgress) {
    std::vector<double> fractions;
    std::vector<std::int64_t> totals;
    const auto result = client().snapshot(repo, "main", {}, [&](const Progress& progress) {
        fractions.push_back(progress.fractionCompleted());
        totals.push_back(progress.totalUnitCount());
    });
    EXPECT_EQ(result, folder());
    // The empty pattern list selects all four files, and each sidecar must hold the commit and the
    // file's own etag, without quotes.
    for (const auto& file : repository.files) {
        EXPECT_EQ(readWholeFile(folder() / file.name), file.body);
        const auto metadata = Hub::readDownloadMetadata(sidecar(file.name));
        ASSERT_TRUE(metadata) << file.name;
        EXPECT_EQ(metadata->commitHash, commit);
        EXPECT_EQ(metadata->etag, file.etag);
    }
    // One report at each file's start, then one at the end.
    EXPECT_EQ(fractions, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
    // The unit is a file, not a byte: five reports, each with a total of 4, so a file's start
    // moves the fraction by 0.25 whatever its size.
    EXPECT_EQ(totals, std::vector<std::int64_t>(5, 4));
    // Only weights/model.bin is marked for the content server.
    EXPECT_EQ(hub.count("GET", Server::content), 1);

    // A second run only asks for the metadata.
    const int gets = hub.count("GET");
    // The two JSON files match but are unchanged, so neither is fetched again.
    client().snapshot(repo, "main", {"*.json"}, [](const Progress&) {});
    EXPECT_EQ(hub.count("GET"), gets + 1) << "only the listing";
    EXPECT_EQ(hub.count("GET", Server::content), 1);
}

TEST_F(Snapshot, NoMatchReportsAnEmptyProgressOnce) {
    int calls = 0;
    const auto result =
        client().snapshot(repo, "main", {"*.safetensors"}, [&](const Progress& progress) {
            ++calls;
            EXPECT_EQ(progress.totalUnitCount(), 0);
        });
    EXPECT_EQ(result, folder());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(Snapshot, ThroughputReachesTheOverallProgress) {
    // 25 MiB, large enough for reports in the middle of the file. The HEAD answer states the same
    // size that the GET answer sends.
    const std::uint64_t size = 25u << 20;
    // This repository is not set up through serve, so the listing, the HEAD and the GET each need
    // an answer of their own.
    hub.answer(Server::hub, "GET", "/api/models/o/big/revision/main",
               {.body = R"({"siblings":[{"rfilename":"big.bin"}]})"});
    hub.answer(Server::hub, "HEAD", "/o/big/resolve/main/big.bin",
               {.headerLines = {"X-Repo-Commit: " + commit, "ETag: \"eb\"",
                                "Content-Length: " + std::to_string(size)}});
    hub.answer(Server::hub, "GET", "/o/big/resolve/main/big.bin", {.patternSize = size});
    std::vector<std::optional<double>> speeds;
    std::vector<double> fractions;
    client().snapshot({"o/big", Hub::RepoType::models}, "main", {}, [&](const Progress& progress) {
        speeds.push_back(progress.userInfo(Progress::throughputKey));
        fractions.push_back(progress.fractionCompleted());
    });
    // Must stop the test on failure, as the lines below index into speeds.
    ASSERT_EQ(speeds.size(), 4u);
    // At the start nothing has been transferred, so there is no throughput yet.
    EXPECT_FALSE(speeds[0]);
    EXPECT_TRUE(speeds[1] && *speeds[1] > 0);
    // As the only file, its own progress is the overall progress: 0.4 and 0.8 are 10 and 20 of the
    // 25 MiB, between the start and end reports.
    EXPECT_EQ(fractions, (std::vector<double>{0, 0.4, 0.8, 1}));
}

TEST_F(Snapshot, AStopBetweenFilesIsACancellationNotAPartialMirror) {
    std::stop_source stop;
    int calls = 0;
    EXPECT_THROW(client().snapshot(
                     repo, "main", {},
                     [&](const Progress&) {
                         // The second report comes at the start of tokenizer.json, when
                         // config.json is already stored with its sidecar. The stop therefore hits
                         // the second file, which must leave no sidecar.
                         if (++calls == 2)
                             stop.request_stop();
                     },
                     stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(Hub::readDownloadMetadata(sidecar("config.json")));
    EXPECT_FALSE(fs::exists(sidecar("tokenizer.json")));
    EXPECT_EQ(hub.count("HEAD"), 2) << "no file after the stop";
}

TEST_F(Snapshot, AFailureKeepsTheFilesBeforeIt) {
    // Replaces the answer for the second file alone. config.json comes before it and stays;
    // README.md comes after it and is not reached.
    hub.answer(Server::hub, "HEAD", "/o/r/resolve/main/tokenizer.json", {.status = 500});
    EXPECT_THROW(client().snapshot(repo, "main", {}, [](const Progress&) {}), Hub::HubClientError);
    EXPECT_TRUE(Hub::readDownloadMetadata(sidecar("config.json")));
    EXPECT_FALSE(fs::exists(folder() / "README.md"));

    // Serving the repository again puts the normal answer for tokenizer.json back.
    hub.serve(repository);
    const int gets = hub.count("GET");
    client().snapshot(repo, "main", {}, [](const Progress&) {});
    // config.json is reused. The count covers the hub alone, where the GET for weights/model.bin
    // is answered with a redirect, so that file adds one here.
    EXPECT_EQ(hub.count("GET") - gets, 1 + 3) << "the listing and the three files not yet mirrored";
}

TEST_F(Snapshot, AnUnsafeListedNameFailsBeforeAnythingIsWritten) {
    // The names climb out of the folder, are absolute, hold an empty or "." part, or fall under
    // .cache, where the sidecars are kept and a listed file could overwrite them.
    for (const char* name : {"../evil.json", "a/../../evil", "/etc/x", "a//b", "./x", ".cache",
                             ".cache/huggingface/download/config.json.metadata", ".cache/x"}) {
        SCOPED_TRACE(name);
        // A good name comes first in the listing, so zero HEAD requests show that the whole
        // listing is checked before the first file is handled.
        hub.answer(Server::hub, "GET", "/api/models/o/r/revision/main",
                   {.body = std::string(R"({"siblings":[{"rfilename":"config.json"},)") +
                            R"({"rfilename":")" + name + R"("}]})"});
        try {
            client().snapshot(repo, "main", {}, [](const Progress&) {});
            FAIL() << "an unsafe name was fetched";
        } catch (const Hub::HubClientError& error) {
            EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::downloadError);
        }
        EXPECT_EQ(hub.count("HEAD"), 0);
        EXPECT_FALSE(fs::exists(base.path() / "models"));
    }
}

// A repository id from any caller is checked before a path or a request is made of it.
TEST_F(Snapshot, AnInvalidRepositoryIdIsRefusedByEveryCaller) {
    const auto wrapper = HubApiWrapper::make(base.path(), "", hub.url());
    // An id needs exactly two parts, neither empty, "." nor "..", and no backslash or control
    // character. The length 5 keeps the NUL inside the string; without it the text would end at
    // "o/r", which is a valid id.
    for (const std::string& id : std::vector<std::string>{
             "../x", "o/..", "./r", "o/.", "/abs/r", "o", "o/", "/r", "", "o/r/x", "o\\r",
             "..\\..\\x", std::string("o/r\0x", 5), "o/r\n"}) {
        SCOPED_TRACE(id);
        // Built outside the try block: a bad id does not fail the construction, only the calls
        // that use it.
        const ModelDownloader models({.downloadBase = base.path().string(),
                                      .modelRepo = id,
                                      .modelToken = "",
                                      .modelFolder = std::nullopt,
                                      .useBackgroundSession = false,
                                      .endpoint = hub.url(),
                                      .revision = "main"});
        const Hub::Repo invalid{id, Hub::RepoType::models};
        // The ways an id can enter: the client, the wrapper, the downloader and the tokenizer
        // loader. Even the calls that merely compute a location must refuse it.
        const std::vector<std::function<void()>> callers = {
            [&] { client().snapshot(invalid, "main", {}, {}); },
            [&] { client().getFilenames(invalid, "main", {}); },
            [&] { wrapper.snapshot(invalid, "main", {}); },
            [&] { wrapper.localRepoLocation(invalid); },
            [&] { models.localRepoLocation(); },
            [&] {
                models.downloadModel({std::nullopt, std::nullopt, "M", {}});
            },
            [&] { models.resolveRepo({"M/*"}, std::nullopt, true); },
            [&] { AutoTokenizerWrapper::fromPretrained(id, wrapper, true); },
        };
        for (std::size_t caller = 0; caller < callers.size(); ++caller) {
            try {
                callers[caller]();
                // ADD_FAILURE records the failure and goes on, so the remaining callers are still
                // tried; FAIL would leave the test.
                ADD_FAILURE() << "caller " << caller << " took the id";
            } catch (const Hub::HubClientError& error) {
                EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::downloadError) << caller;
                EXPECT_TRUE(std::string(error.what()).find("expected \"owner/name\"") !=
                            std::string::npos)
                    << error.what();
            }
        }
    }
    // Checked once after all ids and callers, so a single request or a single created file
    // anywhere above would show.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fs::is_empty(base.path()));
}

// The sidecar is not trusted alone: a mirrored file whose bytes changed is fetched again.
TEST_F(Snapshot, AMirroredFileWhoseBytesChangedIsFetchedAgain) {
    const std::string body = HubTest::patternBytes(0, 5000);
    Hub::Sha256 hash;
    // The etag is the SHA-256 of the body, which lets a later run compare the stored bytes with
    // it.
    hash.update(body);
    hub.serve(
        {.id = "o/r",
         .commit = commit,
         .files = {
             {.name = "model.bin", .body = body, .etag = hash.hexDigest(), .onContentServer = true},
             {.name = "config.json", .body = "{\"a\":1}", .etag = "e1"}}});
    client().snapshot(repo, "main", {}, {});
    struct Case {
        std::string name;
        std::string damaged;
        std::string original;
        int gets; // the listing, the file and, for the content server, its redirect
    };
    // The damaged model.bin keeps its 5000 bytes, so its size gives nothing away and the hash has
    // to. The etag e1 of config.json is no hash, but there the length changes from 7 bytes to 2.
    for (const Case& c : std::vector<Case>{{"model.bin", std::string(5000, 'x'), body, 3},
                                           {"config.json", "{}", "{\"a\":1}", 2}}) {
        SCOPED_TRACE(c.name);
        writeFile(folder() / c.name, c.damaged);
        const int gets = hub.count("GET") + hub.count("GET", Server::content);
        client().snapshot(repo, "main", {}, {});
        // An exact count also shows that the undamaged file of the pair is left alone: 3 is
        // listing, redirect and content, 2 is listing and file.
        EXPECT_EQ(hub.count("GET") + hub.count("GET", Server::content) - gets, c.gets);
        EXPECT_EQ(readWholeFile(folder() / c.name), c.original);
    }
}

// What an interrupted run left goes with the next snapshot: sidecar temporaries and partial
// files of etags the hub no longer serves; the current etag's partial file stays for a resume.
TEST_F(Snapshot, LeftoversOfInterruptedRunsAreRemoved) {
    // Fills the mirror first, so the second run below finds every file current and the cleanup
    // cannot depend on a file being downloaded.
    client().snapshot(repo, "main", {}, {});
    const fs::path metadata = Hub::metadataFolder(folder());
    const std::string uuid = "0F3C2B1A-1111-4222-8333-444455556666";
    // Two name forms count as leftovers: a dot, the file name, ".metadata.", a UUID and ".tmp"; or
    // the file name, an etag and ".incomplete". The hub now serves e1 and e3, so oldetag and e0
    // are stale.
    const std::vector<fs::path> leftovers = {
        metadata / (".config.json.metadata." + uuid + ".tmp"),
        metadata / "config.json.oldetag.incomplete",
        metadata / "weights" / (".model.bin.metadata." + uuid + ".tmp"),
        metadata / "weights" / "model.bin.e0.incomplete",
    };
    // e3 is the current etag of model.bin. "config.json.x.y" has one part too many to be
    // config.json with an etag, and .other.json belongs to a file the repository does not list, so
    // neither is touched.
    const std::vector<fs::path> kept = {
        metadata / "weights" / "model.bin.e3.incomplete",
        metadata / "config.json.x.y.incomplete",
        metadata / (".other.json.metadata." + uuid + ".tmp"),
    };
    for (const auto& file : leftovers)
        writeFile(file, "x");
    for (const auto& file : kept)
        writeFile(file, "x");
    client().snapshot(repo, "main", {}, {});
    for (const auto& file : leftovers)
        EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : kept)
        EXPECT_TRUE(fs::exists(file)) << file;
}

// A name the file system cannot hold gives the client's error naming it.
TEST_F(Snapshot, AFileSystemFailureNamesTheFile) {
    // Longer than the 255 units that common file systems allow for one name.
    const std::string tooLong(300, 'n');
    // In the first listing "a" is stored as a file, so no folder "a" can be made for "a/b". The
    // second fails on the name's length alone.
    for (const auto& [listing, culprit] : std::vector<std::pair<std::string, std::string>>{
             {R"([{"rfilename":"a"},{"rfilename":"a/b"}])", "a/b"},
             {R"([{"rfilename":")" + tooLong + R"("}])", tooLong},
         }) {
        SCOPED_TRACE(culprit.substr(0, 10));
        hub.answer(Server::hub, "GET", "/api/models/o/r/revision/main",
                   {.body = R"({"siblings":)" + listing + "}"});
        // Answers are set for the three names in both rounds; those the current listing does not
        // mention are simply not asked for.
        for (const std::string& name : {std::string("a"), std::string("a/b"), tooLong}) {
            hub.answer(Server::hub, "HEAD", "/o/r/resolve/main/" + name,
                       {.headerLines = {"X-Repo-Commit: " + commit, "ETag: \"e\""}, .body = "x"});
            hub.answer(Server::hub, "GET", "/o/r/resolve/main/" + name, {.body = "x"});
        }
        try {
            client().snapshot(repo, "main", {}, {});
            FAIL() << "stored";
        } catch (const Hub::HubClientError& error) {
            EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::fileSystemError);
            // The text must hold the full listed name in curly quotes, not just its last part.
            EXPECT_TRUE(std::string(error.what()).find("\u201C" + culprit + "\u201D of o/r") !=
                        std::string::npos)
                << error.what();
        }
    }
}

TEST_F(Snapshot, TheRepositoryApiIsTheModelSnapshot) {
    HubClient real = client();
    // Called through the base interface, which takes a plain id; the result lies in the models
    // folder, just as for an explicit model repository.
    HubApi& api = real;
    EXPECT_EQ(api.snapshot("o/r", "main", {"*.json"}, {}), folder());
    EXPECT_EQ(readWholeFile(folder() / "config.json"), "{\"a\":1}");
    EXPECT_FALSE(fs::exists(folder() / "README.md"));
}

TEST_F(Snapshot, OfflineChecksTheMirror) {
    // Gives the error text, or "" when the mirror passes. A progress report while offline fails
    // the test, and so does an exception of another type.
    const auto offlineError = [&](std::optional<bool> mode = true) -> std::string {
        try {
            // The hub has no such revision and no file fits the pattern, so a pass shows that
            // offline mode looks at neither.
            client(mode).snapshot(repo, "other", {"*.nothing"},
                                  [](const Progress&) { ADD_FAILURE() << "progress offline"; });
            return "";
        } catch (const Hub::EnvironmentError& error) {
            return error.what();
        }
    };
    EXPECT_EQ(offlineError(), "Offline mode error: Repository not available locally");
    // The folder exists from here on, but hidden files and those below a hidden folder do not
    // count as repository files, so the message changes from no repository to no files.
    writeFile(folder() / ".hidden", "x");
    writeFile(folder() / ".git" / "config", "x");
    EXPECT_EQ(offlineError(), "Offline mode error: No files available locally for this repository");

    client().snapshot(repo, "main", {}, [](const Progress&) {});
    // Taken after the one online run; the comparison at the end shows that the offline checks sent
    // nothing.
    const int requests = static_cast<int>(hub.requests().size());
    EXPECT_EQ(offlineError(), "") << "revision and patterns play no part";

    // A 40-digit etag is not a SHA-256: the content is not read.
    Hub::writeDownloadMetadata(commit, std::string(40, 'd'), sidecar("config.json"));
    // The altered file stays for the rest of the test and keeps passing, as its sidecar still
    // holds the 40-digit etag.
    writeFile(folder() / "config.json", "changed");
    EXPECT_EQ(offlineError(), "");
    // A SHA-256 etag is checked.
    Hub::writeDownloadMetadata(commit, std::string(64, 'f'), sidecar("weights/model.bin"));
    EXPECT_EQ(offlineError(), "File integrity check failed: Hash mismatch for model.bin");
    // With the file's real hash in the sidecar the same bytes pass again.
    Hub::writeDownloadMetadata(commit, Hub::computeFileHash(folder() / "weights/model.bin"),
                               sidecar("weights/model.bin"));
    EXPECT_EQ(offlineError(), "");

    // A sidecar that cannot be read is treated as missing, so the message is about absent
    // metadata.
    writeFile(sidecar("README.md"), "not a sidecar");
    EXPECT_EQ(offlineError(), "Offline mode error: Metadata not available for README.md");
    EXPECT_FALSE(fs::exists(sidecar("README.md"))) << "a malformed sidecar is deleted";
    EXPECT_EQ(hub.requests().size(), static_cast<std::size_t>(requests));
}

TEST(Configuration, ReadsObjectsOnly) {
    TemporaryFolder folder;
    writeFile(folder.path() / "array.json", "[1, 2]");
    writeFile(folder.path() / "text.json", "not json");
    writeFile(folder.path() / "ok.json", R"({"model_type":"whisper"})");
    try {
        // An array is valid JSON but no configuration, which is a different error case from text
        // that does not parse at all.
        HubApi::configuration(folder.path() / "array.json");
        FAIL() << "an array was taken";
    } catch (const Hub::HubClientError& error) {
        EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::parse);
    }
    try {
        HubApi::configuration(folder.path() / "text.json");
        FAIL() << "text was taken";
    } catch (const Hub::HubClientError& error) {
        EXPECT_EQ(error.errorCase(), Hub::HubClientError::Case::jsonSerialization);
        EXPECT_EQ(std::string(error.what()),
                  "JSON Serialization failed for file://" + (folder.path() / "text.json").string() +
                      ". Please verify that you have set the HF_TOKEN environment variable.");
    }
    EXPECT_NO_THROW(HubApi::configuration(folder.path() / "ok.json"));
}

} // namespace
} // namespace OndrelCore
