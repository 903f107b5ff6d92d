/*
 * Tests what the update checker offers and refuses, and how its checks end, by running them
 * against a local HTTP server. A test writes a document or a redirect under a variant name, runs a
 * check on that variant's base address and looks at the offer left behind. The suite shares one
 * server, so what a test writes there stays for the next. Dismissals are kept through the store,
 * so they carry over from one checker to another within a test. Version comparison is tested on
 * its own, without the server.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <string>
#include <utility>

#include "app/ui/SLStore.h"
#include "app/ui/UpdateChecker.h"
#include "tests/app/ui/UITestSupport.h"

using namespace Sayloft;
using namespace std::chrono_literals;

namespace {

TEST(UpdateCheckerVersions, ComparesDottedNumbers) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    // Missing pieces count as zero: neither of "1" and "1.0" is newer than the other. A piece that
    // does not read as a number is dropped, not taken as zero: "1..2" becomes 1, 2 and beats 1.1,
    // where 1.0.2 would lose. In the same way "2.0-beta" keeps only its 2, still above 1.9, and
    // "v2.0" keeps only its 0, which is below 1.5.
    const Case cases[] = {
        {"1.10", "1.9", true},
        {"1.9", "1.10", false},
        {"1", "1.0", false},
        {"1.0", "1", false},
        {"1.2.1", "1.2", true},
        {"1.2", "1.2.1", false},
        {"v2.0", "1.5", false},
        {"2.0-beta", "1.9", true},
        {"0.0.1", "0.0.0", true},
        {"0.0.0", "0.0.0", false},
        {"1..2", "1.1", true},
        {"+2", "1", true},
        {"-1", "0", false},
        {"+-2.0", "1", false},
        {"1.+5", "1.4", true},
        {"99999999999999999999.1", "0.0.0", true}, // the huge piece is dropped: [1]
        {"", "0.0.0", false},
        {"abc", "0.0.0", false},
        {"1.0.0.0.1", "1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateChecker::isNewer(c.offered, c.running), c.newer)
            << c.offered << " against " << c.running;
}

// A checker over the tests' update server; the running version is 1.0 unless a test says.
class UpdateCheckerTest : public ::testing::Test {
protected:
    // The server is started by the suite's first test: a start that fails fails the tests,
    // where in the suite's own set-up it would leave them unrun, which CTest counts as skipped.
    void SetUp() override {
        // A server that failed to start stays in the pointer, so later tests do not try again but
        // fail at the same assertion.
        if (!server)
            server = new UITest::UpdateServer;
        ASSERT_TRUE(server->started()) << "the update server did not start";
    }
    // The pointer is cleared as the server goes, so a repeated run of the suite in one process
    // starts a new one. Deleting null is harmless when no test got that far.
    static void TearDownTestSuite() { delete std::exchange(server, nullptr); }

    // Runs one check against the base address and returns what it left offered.
    std::optional<UpdateInfo> check(const QString& base, const QString& running = "1.0",
                                    std::chrono::milliseconds timeout = 10s) {
        // Each call makes its own checker, so an offer cannot linger from an earlier call; only
        // the store is shared.
        UpdateChecker checker(store,
                              {.serverURL = base, .runningVersion = running, .timeout = timeout});
        QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
        checker.check();
        // QSignalSpy::wait counts only signals that arrive while it waits. The checker therefore
        // has to report its end from the event loop, even when it has nothing to ask; a signal
        // sent from inside check() would be missed and fail here after a minute.
        EXPECT_TRUE(finished.wait(60000)) << "the check did not end";
        return checker.availableUpdate();
    }
    // The name serves as file and address alike, so a second call with the same name replaces the
    // first document.
    std::optional<UpdateInfo> checkDocument(const std::string& name, const std::string& body) {
        server->write(name, body);
        return check(server->baseURL(name));
    }

    static inline UITest::UpdateServer* server = nullptr;
    SLStore store;
};

// The entries go in as they are, without escaping, so a case can put broken values or bytes into
// the document. For example, "version": "2.0" becomes {"sayloft": {"version": "2.0"}}.
std::string document(const std::string& entries) {
    return R"({"sayloft": {)" + entries + "}}";
}

TEST_F(UpdateCheckerTest, OffersANewerVersionFromAWellFormedDocument) {
    // Unknown keys at both levels must not spoil the offer, and the markup in the notes has to
    // come back unchanged as text.
    const auto offer =
        checkDocument("full", R"({"other": 1, "sayloft": {"version": "1.10", "download_url":
        "https://example.org/get?v=1.10", "release_notes": "Faster <b>start</b>", "x": []}})");
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer,
              (UpdateInfo{"1.10", QUrl("https://example.org/get?v=1.10"), "Faster <b>start</b>"}));
}

TEST_F(UpdateCheckerTest, EveryFlawOfTheDocumentOffersNothing) {
    struct Case {
        const char* name;
        std::string body;
        bool offered;
    };
    const std::string url = R"("download_url": "https://example.org/get")";
    // The first case is the control: most of the others reuse its version or address, so their
    // refusal comes from the flaw they add. "not-newer" offers 1.0.0 to a running 1.0, which are
    // equal. The megabyte version is 1,048,576 nines, and the byte ff in the last case cannot
    // occur in UTF-8.
    const Case cases[] = {
        {"ok", document(R"("version": "2.0", )" + url), true},
        {"empty", "", false},
        {"malformed", R"({"sayloft": {"version": "2.0", )", false},
        {"array", "[" + document(R"("version": "2.0", )" + url) + "]", false},
        {"text", R"("2.0")", false},
        {"no-entry", R"({"other": {"version": "2.0", )" + url + "}}", false},
        {"entry-text", R"({"sayloft": "2.0"})", false},
        {"entry-array", R"({"sayloft": ["2.0"]})", false},
        {"no-version", document(url), false},
        {"version-number", document(R"("version": 2.0, )" + url), false},
        {"version-null", document(R"("version": null, )" + url), false},
        {"no-url", document(R"("version": "2.0")"), false},
        {"url-number", document(R"("version": "2.0", "download_url": 7)"), false},
        {"url-invalid", document(R"("version": "2.0", "download_url": "not a url")"), false},
        {"url-relative", document(R"("version": "2.0", "download_url": "/get")"), false},
        {"url-empty", document(R"("version": "2.0", "download_url": "")"), false},
        {"url-http", document(R"("version": "2.0", "download_url": "http://example.org/")"), true},
        // Opened with the desktop's default handler: only web addresses.
        {"url-file", document(R"("version": "2.0", "download_url": "file:///etc/passwd")"), false},
        {"url-script", document(R"x("version": "2.0", "download_url": "javascript:alert(1)")x"),
         false},
        {"url-ftp", document(R"("version": "2.0", "download_url": "ftp://example.org/x")"), false},
        {"url-command", document(R"("version": "2.0", "download_url": "sh:/bin/true")"), false},
        {"not-newer", document(R"("version": "1.0.0", )" + url), false},
        {"megabyte-version",
         document(R"("version": ")" + std::string(1 << 20, '9') + R"(", )" + url), false},
        {"not-utf8", document("\"version\": \"2.0\xff\", " + url), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkDocument(c.name, c.body).has_value(), c.offered);
    }
}

TEST_F(UpdateCheckerTest, NotesThatAreAbsentOrNoTextReadAsEmpty) {
    // These texts follow the address inside the entry, so each brings its own leading comma; the
    // empty one leaves the key out.
    for (const std::string notes : {"", R"(, "release_notes": 5)", R"(, "release_notes": null)",
                                    R"(, "release_notes": ["a"])", R"(, "release_notes": "")"}) {
        SCOPED_TRACE(notes);
        const auto offer = checkDocument(
            "notes",
            document(R"("version": "2.0", "download_url": "https://example.org/")" + notes));
        // Unusable notes cost only the notes, not the offer.
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->releaseNotes, "");
    }
}

TEST_F(UpdateCheckerTest, AnErrorStatusWithAValidBodyStillOffers) {
    server->write("error", document(R"("version": "3.1", "download_url": "https://example.org/")"));
    const auto offer = check(server->baseURL("error", true));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "3.1");
}

TEST_F(UpdateCheckerTest, TheRunningVersionIsZeroWhenNoneIsKnown) {
    server->write("small",
                  document(R"("version": "0.0.1", "download_url": "https://example.org/")"));
    // An empty running version has to compare as zero: 0.0.1 is then newer, while against a
    // running 0.0.1 it is not.
    EXPECT_TRUE(check(server->baseURL("small"), ""));
    EXPECT_FALSE(check(server->baseURL("small"), "0.0.1"));
    EXPECT_FALSE(configuredVersion().isEmpty()) << "the build gives the project's version";
}

TEST_F(UpdateCheckerTest, WithoutAServerOrAWebAddressNothingIsAsked) {
    server->write("valid", document(R"("version": "9.0", "download_url": "https://example.org/")"));
    const QString valid = server->baseURL("valid");
    // This shows that the address works as it stands, so the refusals below come from the one part
    // that is changed in it.
    ASSERT_TRUE(check(valid));
    QString otherHost = valid;
    otherHost.replace("127.0.0.1", "localhost");
    QString ftp = valid;
    ftp.replace("http:", "ftp:");
    for (const QString& base : {QString(), otherHost, ftp, QStringLiteral("not an address")}) {
        SCOPED_TRACE(base.toStdString());
        EXPECT_FALSE(check(base));
    }
}

// A redirect may lead only where the first address could: https, or http to 127.0.0.1; and
// only three times.
TEST_F(UpdateCheckerTest, RedirectsAreFollowedOnlyToAddressesTheCheckMayAsk) {
    server->write("target",
                  document(R"("version": "2.0", "download_url": "https://example.org/")"));
    const std::string target = server->baseURL("target").toStdString() + "/api/version";
    // The first of `hops` redirects on the server itself that end at the document.
    const auto chain = [&](const std::string& name, int hops) {
        // The chain is built from its end, since each redirect needs the address of the next. With
        // three hops, three3 leads to the target, three2 to three3 and three1 to three2, and the
        // check starts at three1.
        std::string next = target;
        for (int hop = hops; hop >= 1; --hop) {
            server->redirect(name + std::to_string(hop), next);
            next = server->baseURL(name + std::to_string(hop)).toStdString() + "/api/version";
        }
        return name + "1";
    };
    std::string otherHost = target;
    otherHost.replace(otherHost.find("127.0.0.1"), 9, "localhost");
    server->redirect("relative", "/target/api/version");
    server->redirect("other-host", otherHost);
    // Three hops and four stand on either side of the limit.
    const struct {
        std::string variant;
        bool offered;
    } cases[] = {
        {chain("three", 3), true},
        {chain("four", 4), false},
        {"relative", true},
        {"other-host", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        EXPECT_EQ(check(server->baseURL(c.variant)).has_value(), c.offered);
    }
}

TEST_F(UpdateCheckerTest, AServerThatIsGoneSlowOrEndlessEndsTheCheckSilently) {
    struct Case {
        QString base;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {QStringLiteral("http://127.0.0.1:%1").arg(UITest::closedPort()), 10s},
        {server->baseURL("silent"), 2s},
        {server->baseURL("trickle"), 2s},
        // Ends at the size cap, long before its time-out.
        {server->baseURL("endless"), 600s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.toStdString());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(check(c.base, "1.0", c.timeout));
        // The allowance is 20 seconds beyond the time-out, so 22 for the 2-second cases. For the
        // endless answer that would be 620, but the 60-second wait in check() fails long before.
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.timeout + 20s);
    }
}

TEST_F(UpdateCheckerTest, ADismissedVersionIsNotOfferedAgainButADifferentTextIs) {
    const std::string url = R"(, "download_url": "https://example.org/")";
    server->write("v2", document(R"("version": "2.0")" + url));
    server->write("v2-other", document(R"("version": "2.0.0")" + url));
    // The version reads 3.0/b\c once the JSON is parsed, so a dismissal also has to be found again
    // for a text with a slash and a backslash.
    server->write("slash", document(R"("version": "3.0/b\\c")" + url));
    for (const char* name : {"v2", "slash"}) {
        UpdateChecker checker(store, {.serverURL = server->baseURL(name), .runningVersion = "1.0"});
        QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
        QSignalSpy changed(&checker, &UpdateChecker::availableUpdateChanged);
        checker.check();
        ASSERT_TRUE(finished.wait(60000));
        ASSERT_TRUE(checker.availableUpdate());
        // Copied now, because the offer is gone after dismiss().
        const QString version = checker.availableUpdate()->version;
        checker.dismiss();
        EXPECT_FALSE(checker.availableUpdate());
        // One signal came with the offer and one with its withdrawal, as this spy was set before
        // the check.
        EXPECT_EQ(changed.count(), 2);
        EXPECT_TRUE(SLStore().isUpdateDismissed(version));
        checker.dismiss();
        EXPECT_EQ(changed.count(), 2) << "nothing left to withdraw";
    }
    EXPECT_FALSE(check(server->baseURL("v2")));
    EXPECT_FALSE(check(server->baseURL("slash")));
    // 2.0.0 equals 2.0 as a number but is still offered: dismissals match the version's text.
    EXPECT_TRUE(check(server->baseURL("v2-other")));
}

TEST_F(UpdateCheckerTest, AQuitDuringTheCheckEndsIt) {
    const auto start = std::chrono::steady_clock::now();
    {
        // The scope ends while the check is under way. With a time-out of 600 seconds, finishing
        // within 20 shows that the destructor does not wait for the answer.
        UpdateChecker checker(store, {.serverURL = server->baseURL("silent"), .timeout = 600s});
        checker.check();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

} // namespace
