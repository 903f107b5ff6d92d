/*
 * Tests the local copy of a hub repository on disk: where files, sidecars and partial downloads
 * lie, how a sidecar is written, read and discarded, and which files count as content. A sidecar
 * is a small text beside a download that holds the commit, the etag and the time in seconds, one
 * per line. The tests work in temporary folders and need no server. Many of them check the exact
 * text of an error or log line as well as its type, so a change of wording shows up here.
 */
#include "core/hub/LocalMirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <openssl/evp.h>

#include "core/hub/EnvironmentError.h"
#include "core/hub/HubApi.h"
#include "core/hub/HubFileDownloader.h"
#include "core/support/FoundationExtensions.h"
#include "platform/net/URLError.h"
#include "tests/core/hub/HubTestSupport.h"

using namespace OndrelCore;
using namespace OndrelCore::Hub;
namespace fs = std::filesystem;

namespace {

using HubTest::TemporaryFolder;
using HubTest::writeFile;

// Whether the text is a whole sidecar: the commit, an etag that passes the test, and seconds in
// plain decimals with a fraction, each line ended by a line feed.
bool isSidecar(const std::string& text, const std::string& commit,
               const std::function<bool(const std::string&)>& etagPasses) {
    // The search starts behind the first line feed. With commit "4567def" and text
    // "4567def\netag-2\n12.5\n" it finds index 14, so the etag is the 6 characters from 8 and the
    // seconds are the 4 from 15. On a text too short for this, find returns npos and the test
    // below rejects it.
    const auto second = text.find('\n', commit.size() + 1);
    if (!text.starts_with(commit + "\n") || second == std::string::npos || !text.ends_with('\n'))
        return false;
    const std::string etag = text.substr(commit.size() + 1, second - commit.size() - 1);
    // When the text ends right after the etag line, the count wraps round to a huge value, but
    // substr then starts at the end and gives an empty string, which is rejected for lack of a
    // point.
    const std::string seconds = text.substr(second + 1, text.size() - second - 2);
    const auto point = seconds.find('.');
    // Takes the place of std::isdigit, which depends on the locale and is undefined for negative
    // char values.
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // The test for npos has to come before the iterators are moved by point. Digits are required
    // on both sides of the point, and since a line feed is no digit, a fourth line is refused too.
    return etagPasses(etag) && point != std::string::npos && point > 0 &&
           point + 1 < seconds.size() &&
           std::all_of(seconds.begin(), seconds.begin() + point, isDigit) &&
           std::all_of(seconds.begin() + point + 1, seconds.end(), isDigit);
}

std::vector<std::string> relativeNames(const std::vector<fs::path>& files, const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& file : files)
        names.push_back(file.lexically_relative(root).string());
    // A directory is walked in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LocalMirror, Layout) {
    const fs::path base = "/data/huggingface";
    EXPECT_EQ(repositoryFolder(base, {"zadevizev/tiny", RepoType::models}),
              "/data/huggingface/models/zadevizev/tiny");
    EXPECT_EQ(repositoryFolder(base, {"a/b", RepoType::datasets}),
              "/data/huggingface/datasets/a/b");
    // The kind of repository is a folder of its own, so a model and a dataset with the same id do
    // not share files.
    EXPECT_EQ(repositoryFolder(base, {"a/b", RepoType::spaces}), "/data/huggingface/spaces/a/b");

    const fs::path repository = "/m/models/a/b";
    const fs::path metadata = metadataFolder(repository);
    EXPECT_EQ(metadata, "/m/models/a/b/.cache/huggingface/download");
    EXPECT_EQ(destinationPath(repository, "a/b/c.json"), "/m/models/a/b/a/b/c.json");
    // The sidecar repeats the folders of the file and appends its ending to the full name, so
    // a.json and a.txt would get different sidecars.
    EXPECT_EQ(metadataPath(metadata, "a/b/c.json"),
              "/m/models/a/b/.cache/huggingface/download/a/b/c.json.metadata");
    // The etag is part of the name, so partial files of two versions of one file do not mix.
    EXPECT_EQ(incompletePath(metadata, "a/b/c.json", "abc123"),
              "/m/models/a/b/.cache/huggingface/download/a/b/c.json.abc123.incomplete");
}

// Names from the hub's listing and etags from its headers become path components: none may
// reach outside the repository folder.
TEST(LocalMirror, UnsafeNamesAndEtagsAreRefusedByName) {
    const fs::path repository = "/m/models/a/b";
    const fs::path metadata = metadataFolder(repository);
    // Besides names that climb out or start at the root, empty and "." components are refused, as
    // in "a//b", "a/" and "a/./b". The NUL needs the explicit length 3, since the literal alone
    // would end before it.
    for (const std::string& name :
         std::vector<std::string>{"../x", "/x", "/etc/passwd", "a/../../x", "..", ".", "a/./b",
                                  "a//b", "a/", "", std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        // Each of the three functions takes the name from its caller, so each has to refuse it by
        // itself.
        for (const auto& build : std::vector<std::function<void()>>{
                 [&] { destinationPath(repository, name); }, [&] { metadataPath(metadata, name); },
                 [&] { incompletePath(metadata, name, "e"); }}) {
            try {
                build();
                ADD_FAILURE() << "accepted";
            } catch (const HubClientError& error) {
                EXPECT_EQ(error.errorCase(), HubClientError::Case::downloadError);
                // The message shows a NUL as a backslash and a zero, as the raw byte would cut the
                // text of what() short. The expected name is rewritten the same way.
                std::string shown = name;
                if (const auto nul = shown.find('\0'); nul != std::string::npos)
                    shown.replace(nul, 1, "\\0");
                EXPECT_NE(std::string(error.what()).find("\"" + shown + "\""), std::string::npos)
                    << error.what();
            }
        }
    }
    // An etag is only a part of a file name, so it is the slash and the NUL that are refused. Dots
    // are harmless there, as "W..x" shows further down.
    for (const std::string& etag :
         std::vector<std::string>{"a/b", "../../x", "/", std::string("e\0", 2)}) {
        SCOPED_TRACE(etag);
        EXPECT_THROW(incompletePath(metadata, "c.json", etag), HubClientError);
    }
    // Dots are refused only when they make up a whole component: "..a" and "a../b" are ordinary
    // names.
    for (const std::string name : {"a.json", "..a", "a../b", ".gitattributes", "sub/.x/y z.bin"})
        EXPECT_EQ(destinationPath(repository, name), repository / name);
    EXPECT_EQ(incompletePath(metadata, "c.json", "W..x").filename(), "c.json.W..x.incomplete");
}

// One sidecar text and its outcome. Whether failure is empty decides which half of the test
// applies: the fields read, or the line logged.
struct SidecarCase {
    const char* label;
    std::string text;
    // What it reads as, or how its failure is logged: the kind of failure and the cause.
    std::string commit, etag;
    // Seconds since the epoch.
    double seconds = 0;
    std::string failure = "";
    std::string cause = "";
};

class SidecarReading : public testing::TestWithParam<SidecarCase> {};

// Writes the text to disk, reads it as a sidecar and checks the result, the log and whether the
// file is still there. A good sidecar is read silently and kept; a bad one is logged, removed and
// reported as absent, so the caller can go on as if it had never existed.
TEST_P(SidecarReading, ReadsOrDiscards) {
    const auto& sample = GetParam();
    TemporaryFolder folder;
    // ".metadata" stands twice in this name, and the file name read back below is "x.json", so
    // both are taken out and not just the ending.
    const fs::path sidecar = folder.path() / "download" / "x.metadata.json.metadata";
    writeFile(sidecar, sample.text);
    // The log goes to stderr, so the capture encloses just the call under test.
    testing::internal::CaptureStderr();
    const auto metadata = readDownloadMetadata(sidecar);
    const std::string log = testing::internal::GetCapturedStderr();
    if (sample.failure.empty()) {
        // An ASSERT, because the pointer-like access below needs a value.
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->commitHash, sample.commit);
        EXPECT_EQ(metadata->etag, sample.etag);
        EXPECT_EQ(metadata->filename, "x.json");
        EXPECT_EQ(metadata->timestamp.time_since_epoch().count(), sample.seconds);
        EXPECT_EQ(log, "");
        EXPECT_TRUE(fs::exists(sidecar));
    } else {
        EXPECT_FALSE(metadata);
        // The log line is made of the kind of failure, the sidecar as a file URL and the cause.
        EXPECT_EQ(log, sample.failure + " " + fileURLText(sidecar) + ": " + sample.cause +
                           ". Removing it from disk and continuing.\n");
        EXPECT_FALSE(fs::exists(sidecar));
    }
}

const std::string invalid = "Invalid metadata file";
// Used when the text splits into fewer than three pieces.
const std::string missingFields = "Invalid metadata: Metadata file is missing required fields";
// Used when there is a third piece but it is not a number as a whole.
const std::string badTimestamp = "Invalid metadata: Invalid timestamp format";

// Every line break character splits by itself. "c\ne\r\n12.5\r\n" therefore gives "c", "e", an
// empty piece and "12.5", and the empty third piece is a bad timestamp. For the same reason
// "c\ne\n" has three pieces, while "c\n" has two and lacks a field. Blanks around a piece are
// trimmed, Unicode ones included, and pieces after the third are ignored. Bytes that are not UTF-8
// fail earlier, with a different kind of failure.
INSTANTIATE_TEST_SUITE_P(
    LocalMirror, SidecarReading,
    testing::Values(
        SidecarCase{"written", "c\ne\n12.5\n", "c", "e", 12.5},
        SidecarCase{"noFinalLineFeed", "c\ne\n12.5", "c", "e", 12.5},
        SidecarCase{"blanksTrimmed", " c\t\ne \n \t12.5 \n", "c", "e", 12.5},
        SidecarCase{"unicodeBlanksTrimmed", "c\ne\n\u00a0\u300012.5\u2003\n", "c", "e", 12.5},
        SidecarCase{"everyLineBreak", "c\ve\f12.5\u2028", "c", "e", 12.5},
        SidecarCase{"nextLineAndParagraph", "c\u0085e\u202912.5", "c", "e", 12.5},
        SidecarCase{"extraLinesIgnored", "c\ne\n1734000000.25\nmore\n", "c", "e", 1734000000.25},
        SidecarCase{"exponentAndSign", "c\ne\n+1.5e3\n", "c", "e", 1500},
        SidecarCase{"twoPieces", "c\n", "", "", 0, invalid, missingFields},
        SidecarCase{"empty", "", "", "", 0, invalid, missingFields},
        SidecarCase{"emptyThirdPiece", "c\ne\n", "", "", 0, invalid, badTimestamp},
        SidecarCase{"crlf", "c\ne\r\n12.5\r\n", "", "", 0, invalid, badTimestamp},
        SidecarCase{"word", "c\ne\ntoday\n", "", "", 0, invalid, badTimestamp},
        SidecarCase{"trailingJunk", "c\ne\n12.5s\n", "", "", 0, invalid, badTimestamp},
        SidecarCase{"notUTF8", "c\xff\ne\n12.5\n", "", "", 0, "Error reading metadata file",
                    "The file \u201Cx.metadata.json.metadata\u201D isn\u2019t valid UTF-8 text"}),
    [](const auto& info) { return std::string(info.param.label); });

// A file not downloaded yet has no sidecar, so a missing one, or a missing folder, is a normal
// answer and must not be logged.
TEST(LocalMirror, MissingSidecarIsAbsentWithoutLog) {
    TemporaryFolder folder;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readDownloadMetadata(folder.path() / "none.metadata"));
    EXPECT_FALSE(readDownloadMetadata(folder.path() / "no" / "folder.metadata"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LocalMirror, SidecarThatCannotBeRemovedFails) {
    TemporaryFolder folder;
    const fs::path sidecar = folder.path() / "x.json.metadata";
    // Writing "inside" creates a folder at the path of the sidecar. Reading that path fails, and
    // removing it fails as well because the folder is not empty.
    writeFile(sidecar / "inside", "a folder where the sidecar should be");
    testing::internal::CaptureStderr();
    try {
        readDownloadMetadata(sidecar);
        ADD_FAILURE() << "no error";
    } catch (const EnvironmentError& error) {
        EXPECT_EQ(error.errorCase(), EnvironmentError::Case::invalidMetadataError);
        EXPECT_STREQ(
            error.what(),
            "Invalid metadata: Could not remove corrupted metadata file: Directory not empty");
    }
    // rfind with position 0 looks for a match at the very start, so 0 means that the log begins
    // with this text. The cause after it is not checked. The line is there although the call
    // threw, so logging comes before the attempt to remove.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                  "Error reading metadata file " + fileURLText(sidecar) + ": ", 0),
              0u);
}

TEST(LocalMirror, WrittenSidecarReadsBack) {
    TemporaryFolder folder;
    // None of the folders below the temporary one exists, so the first write has to create the
    // whole chain.
    const fs::path sidecar =
        folder.path() / "repo" / ".cache" / "huggingface" / "download" / "a" / "b.json.metadata";
    const auto before = std::chrono::system_clock::now();
    writeDownloadMetadata("0123abc", "etag-1", sidecar);
    // A second write to the same path replaces the first; nothing is appended.
    writeDownloadMetadata("4567def", "etag-2", sidecar);
    const auto after = std::chrono::system_clock::now();

    const std::string text = readWholeFile(sidecar);
    EXPECT_TRUE(isSidecar(text, "4567def", [](const std::string& etag) {
        return etag == "etag-2";
    })) << text;
    const auto metadata = readDownloadMetadata(sidecar);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->commitHash, "4567def");
    EXPECT_EQ(metadata->etag, "etag-2");
    EXPECT_EQ(metadata->filename, "b.json");
    // The time goes through decimal text and back, which can round it, hence the millisecond of
    // tolerance on both sides.
    EXPECT_GE(metadata->timestamp, before - std::chrono::milliseconds(1));
    EXPECT_LE(metadata->timestamp, after + std::chrono::milliseconds(1));
    // Counts the entries of the folder: the sidecar must be the only one.
    EXPECT_EQ(std::distance(fs::directory_iterator(sidecar.parent_path()), {}), 1)
        << "no temporary file is left behind";
}

TEST(LocalMirror, SidecarWriteFailureNamesPathAndCause) {
    TemporaryFolder folder;
    // With a regular file in the place of the folder, the chain down to "a" cannot be created. The
    // system reports "Not a directory", and that cause must reach the message.
    writeFile(folder.path() / "download", "a file where a folder should be");
    const fs::path sidecar = folder.path() / "download" / "a" / "b.json.metadata";
    try {
        writeDownloadMetadata("c", "e", sidecar);
        ADD_FAILURE() << "no error";
    } catch (const EnvironmentError& error) {
        EXPECT_EQ(error.errorCase(), EnvironmentError::Case::fileWriteError);
        EXPECT_EQ(std::string(error.what()), "Failed to write file: Failed to write metadata to " +
                                                 sidecar.string() + ": Not a directory");
    }
}

// A reader racing a writer sees the old sidecar or the new one, never a part of one.
TEST(LocalMirror, SidecarIsReplacedInOneStep) {
    TemporaryFolder folder;
    const fs::path sidecar = folder.path() / "x.json.metadata";
    const std::string commit(40, 'c');
    // Written before the thread starts, so that the first read already finds a whole file.
    writeDownloadMetadata(commit, "e", sidecar);
    // Both threads use it, hence atomic. It is declared before the writer, which is joined when it
    // is destroyed, so the flag outlives the thread even if an ASSERT below leaves the test early.
    std::atomic<bool> done = false;
    std::jthread writer([&] {
        for (int i = 0; i < 300; ++i)
            writeDownloadMetadata(commit, "etag-" + std::to_string(i), sidecar);
        done = true;
    });
    const auto knownEtag = [](const std::string& etag) {
        // "etag-" has 5 characters, so the test on the size refuses an etag whose number has been
        // cut off.
        return etag == "e" || (etag.starts_with("etag-") && etag.size() > 5);
    };
    int reads = 0;
    while (!done) {
        const std::string text = readWholeFile(sidecar);
        ASSERT_TRUE(isSidecar(text, commit, knownEtag)) << text;
        ++reads;
    }
    // Shows that the loop did read while the writer was at work.
    EXPECT_GT(reads, 0);
}

// Hashes the whole content in a single call, as an independent result to hold the streamed hash
// against.
std::string oneShotSHA256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits per byte keep leading zeros, so the 32 bytes always give 64 characters.
    for (unsigned int i = 0; i < size; ++i)
        hex += formatted("%02x", digest[i]);
    return hex;
}

TEST(LocalMirror, FileHash) {
    TemporaryFolder folder;
    // An empty file has a digest too and is no error. The first two expected values are the
    // well-known SHA-256 digests of no input and of a million letters "a".
    writeFile(folder.path() / "empty", "");
    EXPECT_EQ(computeFileHash(folder.path() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    writeFile(folder.path() / "million", std::string(1000000, 'a'));
    EXPECT_EQ(computeFileHash(folder.path() / "million"),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // Across the 1 MiB reads, the streamed digest equals the digest of the whole content.
    std::string content((3 << 20) + 7, '\0');
    // The content is 3 MiB and 7 bytes long, so the last read is a short one. Each byte takes bits
    // 13 to 20 of the product. The multiplier is odd, so 1 MiB further on bit 20 is flipped, and
    // neighbouring blocks differ; swapping two of them would change the digest.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 2654435761u >> 13);
    writeFile(folder.path() / "sub" / "big.bin", content);
    EXPECT_EQ(computeFileHash(folder.path() / "sub" / "big.bin"), oneShotSHA256(content));

    try {
        computeFileHash(folder.path() / "missing.safetensors");
        ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
        EXPECT_EQ(error.errorCase(), HubClientError::Case::fileNotFound);
        // The message gives the file name without its folder.
        EXPECT_STREQ(error.what(), "File not found: missing.safetensors");
    }
}

TEST(LocalMirror, FileUrlsAreVisibleRegularFiles) {
    TemporaryFolder folder;
    const fs::path repository = folder.path() / "models" / "a" / "b";
    writeFile(repository / "a.json", "{}");
    writeFile(repository / "sub" / "b.bin", "b");
    writeFile(repository / ".gitattributes", "*");
    // A sidecar lies under .cache, so the rule about hidden folders also keeps it out of the list.
    writeFile(metadataPath(metadataFolder(repository), "a.json"), "c\ne\n1.0\n");
    // The name c.bin is visible, but its folder is hidden, and that hides what is inside.
    writeFile(repository / ".hidden" / "c.bin", "c");
    writeFile(repository / "sub" / ".d.bin", "d");
    fs::create_directories(repository / "empty");
    // Links are left out whatever they point to: a file, a folder or nothing. The linked folder is
    // not entered, or b.bin would be listed a second time, and the dangling link must not raise an
    // error.
    fs::create_symlink(repository / "a.json", repository / "link.json");
    fs::create_directory_symlink(repository / "sub", repository / "linked-sub");
    fs::create_symlink(repository / "gone", repository / "dangling");

    EXPECT_EQ(relativeNames(getFileUrls(repository), repository),
              (std::vector<std::string>{"a.json", "sub/b.bin"}));
    // A root that is missing, or is a file and not a folder, gives an empty list and no error.
    EXPECT_TRUE(getFileUrls(folder.path() / "missing").empty());
    EXPECT_TRUE(getFileUrls(repository / "a.json").empty());
}

struct SourceCase {
    std::optional<std::string> endpoint;
    Repo repo;
    std::string revision;
    std::string relativeFilename;
    std::string expected;
};

TEST(LocalMirror, SourceAddresses) {
    // Models have no prefix in the address, while datasets and spaces do. The revision is one
    // segment, so its slashes become %2F, but slashes in the file name still separate folders.
    // Blanks and # are escaped, since a bare # would start a fragment and cut the name off. A path
    // in the endpoint is kept, and a slash at its end is not doubled.
    const std::vector<SourceCase> cases = {
        {"https://hub.test",
         {"a/b", RepoType::models},
         "main",
         "x/y.json",
         "https://hub.test/a/b/resolve/main/x/y.json"},
        {"https://hub.test",
         {"a/b", RepoType::datasets},
         "main",
         "y.json",
         "https://hub.test/datasets/a/b/resolve/main/y.json"},
        {"https://hub.test",
         {"a/b", RepoType::spaces},
         "main",
         "y.json",
         "https://hub.test/spaces/a/b/resolve/main/y.json"},
        {"http://127.0.0.1:8080/",
         {"a/b", RepoType::models},
         "refs/pr/1",
         "y.json",
         "http://127.0.0.1:8080/a/b/resolve/refs%2Fpr%2F1/y.json"},
        {"https://mirror.test/hf/",
         {"a/b", RepoType::models},
         "v1.0",
         "dir/with space#1.txt",
         "https://mirror.test/hf/a/b/resolve/v1.0/dir/with%20space%231.txt"},
        {std::nullopt,
         {"a/b", RepoType::models},
         "main",
         "y.json",
         "https://huggingface.co/a/b/resolve/main/y.json"},
    };
    for (const auto& sample : cases) {
        HubFileDownloader downloader;
        downloader.repo = sample.repo;
        downloader.revision = sample.revision;
        downloader.relativeFilename = sample.relativeFilename;
        downloader.endpoint = sample.endpoint;
        EXPECT_EQ(downloader.source(), sample.expected);
    }
    // Refused for having nothing at all, no scheme, no host, and a blank in the host.
    for (const std::string endpoint : {"", "hub.test", "https://", "http://a b"}) {
        HubFileDownloader downloader;
        downloader.repo = {"a/b", RepoType::models};
        downloader.endpoint = endpoint;
        EXPECT_THROW(downloader.source(), Platform::URLError) << endpoint;
    }
}

TEST(LocalMirror, PrepareCacheDestinationKeepsPartialFiles) {
    TemporaryFolder folder;
    const fs::path metadata = metadataFolder(folder.path());
    const fs::path partial = incompletePath(metadata, "a/big.bin", "e1");
    // Comparing the whole content afterwards shows that an existing partial file is neither
    // emptied nor rewritten.
    const std::string bytes(5'000'000, 'p');
    writeFile(partial, bytes);
    HubFileDownloader::prepareCacheDestination(partial);
    EXPECT_EQ(readWholeFile(partial), bytes);

    // Here neither the file nor its folders b/c exist, so the call has to create the folders and
    // leave an empty file in them.
    const fs::path fresh = incompletePath(metadata, "b/c/small.bin", "e2");
    HubFileDownloader::prepareCacheDestination(fresh);
    EXPECT_TRUE(fs::is_regular_file(fresh));
    EXPECT_EQ(fs::file_size(fresh), 0u);
}

} // namespace
