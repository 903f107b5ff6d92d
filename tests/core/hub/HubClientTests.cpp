/*
 * Checks how a client settles its token, endpoint, download base and offline setting from
 * arguments, environment variables, files and defaults. The fixture first clears the variables and
 * moves HOME and the current folder into a temporary place, so settings of the machine cannot
 * change a result. Tests then add single sources and build a new client to see which one wins.
 * Further tests cover the network state and the texts of the environment errors.
 */
#include "core/hub/HubClient.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/hub/HubTestSupport.h"

namespace OndrelCore {
namespace {

using HubTest::ScopedEnvironment;
using HubTest::TemporaryFolder;
using HubTest::writeFile;

// Every variable and file the client reads, in a temporary HOME with the current folder inside.
class HubClientConfiguration : public testing::Test {
protected:
    // Inherited variables go first, since a real HF_TOKEN would win over the sources under test.
    // The current folder moves too, because a relative token path is resolved against it.
    void SetUp() override {
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_TOKEN_PATH", "HF_HOME",
                                 "HF_ENDPOINT", "CI_DISABLE_NETWORK_MONITOR", "XDG_CONFIG_HOME"})
            environment.set(name, std::nullopt);
        environment.set("HOME", home().string());
        std::filesystem::create_directories(home() / "work");
        previousFolder = std::filesystem::current_path();
        std::filesystem::current_path(home() / "work");
    }
    // The current folder belongs to the whole process. It is put back here, before the fixture's
    // members, the temporary folder among them, are destroyed.
    void TearDown() override { std::filesystem::current_path(previousFolder); }

    std::filesystem::path home() const { return folder.path() / "home"; }

    TemporaryFolder folder;
    ScopedEnvironment environment;
    std::filesystem::path previousFolder;
};

struct TokenCase {
    const char* name;
    std::map<std::string, std::string> variables; // "~" in a value stays for the client
    std::map<std::string, std::string> files;     // relative to HOME
    std::optional<std::string> expected;
};

// An empty, missing, non-UTF-8 or unreadable source does not end the search; the next one is
// tried. Text that is found is returned as it stands, so "t1\n" keeps its line break.
TEST_F(HubClientConfiguration, TokenSourcesInOrderFirstNonEmptyWins) {
    // The first byte announces a two-byte sequence, but the second is no continuation byte.
    const std::string invalidUTF8 = "\xC3\x28";
    // In the folder row, HF_TOKEN_PATH names hfhome itself, which exists only because a file is
    // written inside it. HF_HOME is unset there, so "x" is not picked up and the legacy file
    // supplies "t6".
    const std::vector<TokenCase> cases = {
        {"nothing anywhere", {}, {}, std::nullopt},
        {"HF_TOKEN first", {{"HF_TOKEN", "a"}, {"HUGGING_FACE_HUB_TOKEN", "b"}}, {}, "a"},
        {"empty HF_TOKEN passes on", {{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "b"}}, {}, "b"},
        {"token path relative to the current folder, line break kept",
         {{"HF_TOKEN_PATH", "tok"}},
         {{"work/tok", "t1\n"}},
         "t1\n"},
        {"token path with ~", {{"HF_TOKEN_PATH", "~/secret"}}, {{"secret", "t2"}}, "t2"},
        {"missing token file passes to HF_HOME",
         {{"HF_TOKEN_PATH", "~/absent"}, {"HF_HOME", "~/hfhome"}},
         {{"hfhome/token", "t3"}},
         "t3"},
        {"empty token file passes on",
         {{"HF_TOKEN_PATH", "~/empty"}},
         {{"empty", ""}, {".cache/huggingface/token", "t4"}},
         "t4"},
        {"non-UTF-8 token file passes on",
         {{"HF_TOKEN_PATH", "~/bad"}},
         {{"bad", invalidUTF8}, {".cache/huggingface/token", "t5"}},
         "t5"},
        {"unreadable token path (a folder) passes on",
         {{"HF_TOKEN_PATH", "~/hfhome"}},
         {{"hfhome/token", "x"}, {".huggingface/token", "t6"}},
         "t6"},
        {"cache before legacy file",
         {},
         {{".cache/huggingface/token", "t7"}, {".huggingface/token", "t8"}},
         "t7"},
        {"legacy file last", {}, {{".huggingface/token", "t8"}}, "t8"},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own HOME and variables: a token left from an earlier row could win
        // over the source this row is about.
        TemporaryFolder scratch;
        ScopedEnvironment scoped;
        scoped.set("HOME", scratch.path().string());
        std::filesystem::create_directories(scratch.path() / "work");
        std::filesystem::current_path(scratch.path() / "work");
        for (const auto& [name, value] : c.variables)
            scoped.set(name, value);
        for (const auto& [path, text] : c.files)
            writeFile(scratch.path() / path, text);
        EXPECT_EQ(HubClient().hfToken(), c.expected);
        // Leaves the scratch folder before it is destroyed at the end of the iteration.
        std::filesystem::current_path(home() / "work");
    }
}

TEST_F(HubClientConfiguration, ExplicitTokenSkipsTheLookupEvenWhenEmpty) {
    // Set to a value that would show up if the lookup ran. An explicit empty token stays empty,
    // whereas an empty HF_TOKEN passes on to the next source.
    environment.set("HF_TOKEN", "from-environment");
    EXPECT_EQ(HubClient({.hfToken = ""}).hfToken(), "");
    EXPECT_EQ(HubClient({.hfToken = "given"}).hfToken(), "given");
}

TEST_F(HubClientConfiguration, TokenLineOnlyWhenMonitorDisabledWithExactlyOne) {
    struct Case {
        std::optional<std::string> disable;
        std::optional<std::string> token;
        std::string line;
        bool offlineWhenDisconnected;
    };
    // An empty token counts as a token; std::nullopt starts the lookup, which finds nothing in
    // this bare HOME. "1 " and "true" are not exactly "1", so they print nothing and leave the
    // monitor's offline decision in force.
    const std::vector<Case> cases = {
        {"1", "", "\u2705 got token\n", false},
        {"1", std::nullopt, "\U0001F534 NO TOKEN **\n", false},
        {"1 ", "x", "", true},
        {"true", "x", "", true},
        {std::nullopt, "x", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disable.value_or("(unset)"));
        environment.set("CI_DISABLE_NETWORK_MONITOR", c.disable);
        // Capturing starts before the client is built, because the line is printed during its
        // construction.
        testing::internal::CaptureStdout();
        HubClient({.hfToken = c.token});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        // The state object obeys the same variable: with "1" a lost connection does not lead to
        // offline mode.
        NetworkStateActor disconnected;
        disconnected.update({.satisfied = false});
        EXPECT_EQ(disconnected.shouldUseOfflineMode(), c.offlineWhenDisconnected);
    }
}

TEST_F(HubClientConfiguration, StateCountsAsOnlineBeforeTheFirstUpdate) {
    // SetUp has unset the disabling variable, so being online here comes from the initial state
    // and not from that switch.
    NetworkStateActor state;
    EXPECT_TRUE(state.isConnected());
    EXPECT_FALSE(state.isExpensive());
    EXPECT_FALSE(state.isConstrained());
    EXPECT_FALSE(state.shouldUseOfflineMode());
}

TEST_F(HubClientConfiguration, EndpointFromArgumentThenVariableEvenEmptyThenDefault) {
    EXPECT_EQ(HubClient().endpoint(), "https://huggingface.co");
    environment.set("HF_ENDPOINT", "http://mirror.example");
    EXPECT_EQ(HubClient().endpoint(), "http://mirror.example");
    // HF_ENDPOINT is still set at this point, which shows the argument winning over it.
    EXPECT_EQ(HubClient({.endpoint = "http://given"}).endpoint(), "http://given");
    environment.set("HF_ENDPOINT", "");
    // Unlike an empty token variable, an empty endpoint variable is taken as it is and does not
    // fall back to the default.
    EXPECT_EQ(HubClient().endpoint(), "");
}

TEST_F(HubClientConfiguration, DownloadBaseFromArgumentElseDocumentsFolder) {
    EXPECT_EQ(HubClient({.downloadBase = "/data/mirror"}).downloadBase(), "/data/mirror");
    // No user-dirs.dirs file exists yet, so the folder falls back to Documents under HOME.
    EXPECT_EQ(HubClient().downloadBase(), home() / "Documents" / "huggingface");
    writeFile(folder.path() / "config" / "user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/Papiers\"\n");
    // Only now can the client find the file, which lies outside HOME. Its $HOME is expanded and
    // the documents entry is used, not the desktop one.
    environment.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
    EXPECT_EQ(HubClient().downloadBase(), home() / "Papiers" / "huggingface");
}

TEST_F(HubClientConfiguration, OtherSettingsStoredUnchanged) {
    const HubClient client({.useBackgroundSession = true, .useOfflineMode = false});
    EXPECT_TRUE(client.useBackgroundSession());
    EXPECT_EQ(client.useOfflineMode(), false);
    // Unset remains distinct from false, so a caller can tell no choice from a choice to stay
    // online.
    EXPECT_EQ(HubClient().useOfflineMode(), std::nullopt);
}

TEST(EnvironmentError, DescriptionsArePrefixAndText) {
    using Error = Hub::EnvironmentError;
    // Callers pass only the detail; the prefix follows from the error case.
    EXPECT_STREQ(Error::invalidMetadataError("x").what(), "Invalid metadata: x");
    EXPECT_STREQ(Error::offlineModeError("x").what(), "Offline mode error: x");
    EXPECT_STREQ(Error::fileIntegrityError("x").what(), "File integrity check failed: x");
    EXPECT_STREQ(Error::fileWriteError("x").what(), "Failed to write file: x");
    EXPECT_EQ(Error::fileWriteError("x").errorCase(), Error::Case::fileWriteError);
}

} // namespace
} // namespace OndrelCore
