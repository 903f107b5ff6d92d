/*
 * Checks how HubClient reads the two kinds of answer the hub gives: the JSON listing of a
 * repository, taken by GET, and the headers describing one file, taken by HEAD. A FakeHub supplies
 * both, and the client gets its address as endpoint. The listing tests cover the choice of names
 * by pattern, the address requested and the errors for bad replies. The metadata tests start with
 * the two parsing functions on their own and then follow their results into FileMetadata.
 */
#include <gtest/gtest.h>

#include "core/hub/HubApi.h"
#include "core/hub/HubClient.h"
#include "platform/net/URLError.h"
#include "tests/core/hub/support/FakeHub.h"

namespace OndrelCore {
namespace {

using HubTest::FakeHub;
using Server = HubTest::FakeHub::Server;

// One name has a folder in it, so that patterns can be tried against a path with a slash.
constexpr const char* listing =
    R"({"id":"a/b","siblings":[{"rfilename":"config.json"},{"rfilename":"a/b.bin"},)"
    R"({"rfilename":"README.md"}]})";

TEST(RepositoryListing, PatternsSelectAUnionWithoutRepeats) {
    FakeHub hub;
    hub.answer(Server::hub, "GET", "/api/models/a/b/revision/main", {.body = listing});
    const HubClient client({.hfToken = "", .endpoint = hub.url()});
    const HubClient::Repo repo{"a/b", HubClient::RepoType::models};
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, {"config.json", "a/b.bin", "README.md"}},
        {{"*.json", "*.json"}, {"config.json"}},
        {{"*"}, {"config.json", "a/b.bin", "README.md"}},
        {{"*.md", "*.json"}, {"README.md", "config.json"}},
        {{"*.bin", "a/*"}, {"a/b.bin"}},
        {{"*.safetensors"}, {}},
    };
    for (const Case& c : cases) {
        auto names = client.getFilenames(repo, "main", c.patterns);
        // With patterns the order of the result is left open, so both sides are sorted first.
        // Without patterns the names must come in the order of the listing, so they are compared
        // as they are.
        if (!c.patterns.empty()) {
            std::sort(names.begin(), names.end());
            auto expected = c.expected;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
        } else {
            EXPECT_EQ(names, c.expected);
        }
    }
}

TEST(RepositoryListing, AddressHoldsKindIdAndTheRevisionAsOneSegment) {
    FakeHub hub;
    // The slashes in the revision become %2F, because otherwise refs/pr/1 would spread over three
    // segments of the path. The slash in the id o/d stays.
    hub.answer(Server::hub, "GET", "/api/datasets/o/d/revision/refs%2Fpr%2F1", {.body = listing});
    // The slash at the end of the endpoint must not be doubled in the address; the target checked
    // below would differ.
    const HubClient client({.hfToken = "", .endpoint = hub.url() + "/"});
    EXPECT_EQ(client.getFilenames({"o/d", HubClient::RepoType::datasets}, "refs/pr/1", {}).size(),
              3u);
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].target, "/api/datasets/o/d/revision/refs%2Fpr%2F1");
}

TEST(RepositoryListing, FailuresOfTheRequestAndOfTheReply) {
    FakeHub hub;
    const HubClient client({.hfToken = "", .endpoint = hub.url()});
    // No answer is scripted yet, so the hub does not know the repository.
    try {
        client.getFilenames({"a/b", HubClient::RepoType::models}, "main", {});
        FAIL() << "an unknown repository listed";
    } catch (const Hub::HubClientError& error) {
        EXPECT_STREQ(error.what(), "Resource not found: repository a/b at revision main");
    }
    // In turn: no siblings, siblings that are not an array, an entry without rfilename, a name
    // that is not a string, an array at the top, and text that is not JSON. They all end in the
    // same DecodingError, and no partial list is returned.
    for (const char* reply :
         {R"({"files":[]})", R"({"siblings":{}})", R"({"siblings":[{"name":"x"}]})",
          R"({"siblings":[{"rfilename":3}]})", R"([])", "not json"}) {
        SCOPED_TRACE(reply);
        hub.answer(Server::hub, "GET", "/api/models/a/b/revision/main", {.body = reply});
        EXPECT_THROW(client.getFilenames({"a/b", HubClient::RepoType::models}, "main", {}),
                     Hub::DecodingError);
    }
    // The last one looks like a host but has no scheme, so it is refused as well.
    for (const char* endpoint : {"", "not an address", "huggingface.co"}) {
        SCOPED_TRACE(endpoint);
        const HubClient unparsable({.hfToken = "", .endpoint = endpoint});
        try {
            unparsable.getFilenames({"a/b", HubClient::RepoType::models}, "main", {});
            FAIL() << "listed from an unparsable endpoint";
        } catch (const Platform::URLError& error) {
            EXPECT_EQ(error.code(), Platform::URLError::Code::badURL);
            EXPECT_NE(std::string(error.what()).find(endpoint), std::string::npos);
        }
    }
}

TEST(FileMetadata, EtagsAndSizesAsTheHubWritesThem) {
    // The weak prefix W/ goes, and quotes are stripped from both ends even when doubled, but a
    // quote inside stays, as in a"b. Two quotes with nothing between them give an empty etag,
    // which is not the same as an absent one.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> etags = {
        {"W/\"abc\"", "abc"}, {"\"\"abc\"\"", "abc"}, {"abc", "abc"},
        {"a\"b", "a\"b"},     {"\"\"", ""},           {std::nullopt, std::nullopt},
    };
    for (const auto& [raw, normal] : etags)
        EXPECT_EQ(Hub::normalizeEtag(raw), normal) << raw.value_or("(absent)");
    // The whole text must be a decimal number with at most one sign, so a trailing letter or a
    // leading blank gives no value. The largest 64-bit number still fits, and one more gives no
    // value instead of wrapping round.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> sizes = {
        {"12", 12},
        {"+12", 12},
        {"-3", -3},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 12", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [raw, size] : sizes)
        EXPECT_EQ(Hub::parseSize(raw), size) << raw.value_or("(absent)");
}

TEST(FileMetadata, RedirectCarriesTheLinkedFileAndTheContentAddress) {
    FakeHub hub;
    const std::string content = hub.url(Server::content) + "/blob/1";
    const std::string commit(40, 'c');
    hub.answer(
        Server::hub, "HEAD", "/a/b/resolve/main/model.bin",
        {.status = 302,
         .headerLines = {"X-Repo-Commit: " + commit,
                         "x-linked-etag: \"" + std::string(64, 'e') + "\"",
                         "X-Linked-Size: 1073741824", "ETag: W/\"small\"", "Location: " + content},
         .body = "Found"});
    const HubClient client({.hfToken = "", .endpoint = hub.url()});
    const auto metadata = client.getFileMetadata(hub.url() + "/a/b/resolve/main/model.bin");
    EXPECT_EQ(metadata, (Hub::FileMetadata{.commitHash = commit,
                                           .etag = std::string(64, 'e'),
                                           .location = content,
                                           .size = 1073741824}));
}

TEST(FileMetadata, PlainAnswerGivesItsOwnHeadersAndFinalAddress) {
    FakeHub hub;
    // No size is scripted, so the 12 comes from the length of the body, and without a redirect the
    // location is the address asked for.
    hub.answer(Server::hub, "HEAD", "/a/b/resolve/main/config.json",
               {.headerLines = {"Etag: \"abc\""}, .body = std::string(12, 'x')});
    hub.answer(Server::hub, "HEAD", "/a/b/resolve/main/odd.json",
               {.headerLines = {"X-Linked-Size: 12a"}, .body = "x"});
    const HubClient client({.hfToken = "", .endpoint = hub.url()});
    const std::string url = hub.url() + "/a/b/resolve/main/config.json";
    EXPECT_EQ(client.getFileMetadata(url),
              (Hub::FileMetadata{
                  .commitHash = std::nullopt, .etag = "abc", .location = url, .size = 12}));
    const auto odd = client.getFileMetadata(hub.url() + "/a/b/resolve/main/odd.json");
    // An X-Linked-Size that cannot be read leaves the size empty; the body length of 1 is not used
    // in its place.
    EXPECT_EQ(odd.size, std::nullopt);
    EXPECT_EQ(odd.etag, std::nullopt);
    // A Content-Length that is not a number also leaves the size empty and does not make the call
    // fail.
    hub.answer(Server::hub, "HEAD", "/a/b/resolve/main/bad-length.json",
               {.headerLines = {"Content-Length: 12a"}});
    EXPECT_EQ(client.getFileMetadata(hub.url() + "/a/b/resolve/main/bad-length.json").size,
              std::nullopt);
}

} // namespace
} // namespace OndrelCore
