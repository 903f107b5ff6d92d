/*
 * Drives httpGet, httpHead and retryAfter against local FakeHub servers and checks both what the
 * caller gets back and what reached the server. A test scripts an answer per server, method and
 * target, makes the call, and then looks at the response, the thrown error or the request log.
 * FakeHub plays two servers, hub and content, on different addresses, which is how redirects to
 * another origin are staged. GET and HEAD differ on purpose in two respects that run through the
 * tests: how far they follow redirects, and whether a transport failure is wrapped in a
 * HubClientError or leaves as a plain URLError.
 */
#include "core/hub/HubRequests.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "core/hub/HubApi.h"
#include "platform/net/URLError.h"
#include "tests/core/hub/support/FakeHub.h"

namespace OndrelCore::Hub {
namespace {

using HubTest::Answer;
using HubTest::FakeHub;
using Server = HubTest::FakeHub::Server;
using Platform::URLError;
using namespace std::chrono_literals;

// Limits small enough for tests. Requests that are meant to answer keep the time limit of the
// hub, one no load reaches; only those meant to run out of time have a short one.
const TransferLimits quickLimits{.maxListingBytes = 1000, .busyPause = 50ms, .busyWaitLimit = 3s};
// Members not named here keep their defaults, so this shortens the total time and leaves the size
// limit and the busy pauses as they are.
const TransferLimits shortTime{.metadataTimeout = 500ms};

// The error a call throws, or the test fails.
template <typename Error, typename Call>
Error thrownBy(Call&& call) {
    // The error is returned by value, so it can be examined after the handler has ended. An
    // exception of another type is not caught here and leaves the helper, and gtest then reports
    // it as a failure of the test.
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    // ADD_FAILURE records the failure but lets the function run on. There is no Error to return at
    // this point, so the throw below is what leaves the function and ends the test.
    ADD_FAILURE() << "no error of the expected type";
    throw std::logic_error("no error");
}

// An address on 127.0.0.1 where nothing listens.
std::string closedAddress() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialization leaves sin_port at 0, which makes bind choose a free port. getsockname
    // then writes the chosen port into the same struct. Since the socket is closed without ever
    // listening, a connection to that port is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and writes the size of the address back, so
    // it has to be a variable.
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    // sin_port is in network byte order, so ntohs is needed before the number goes into the text
    // of the address.
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/file";
}

TEST(HubRequests, StatusesMapToHubClientErrors) {
    struct Case {
        const char* method;
        int status;
        HubClientError::Case expected;
        std::string description;
    };
    // 401 and 403 give the same error, and 404 is told apart from the other codes. The 404 text
    // names the last segment of the path, so /api/models/a/b/revision/main yields "File not found:
    // main".
    const std::vector<Case> cases = {
        {"GET", 500, HubClientError::Case::httpStatusCode, "HTTP error with status code: 500"},
        {"HEAD", 410, HubClientError::Case::httpStatusCode, "HTTP error with status code: 410"},
        {"GET", 401, HubClientError::Case::authorizationRequired,
         "Authentication required. Please provide a valid Hugging Face token."},
        {"HEAD", 403, HubClientError::Case::authorizationRequired,
         "Authentication required. Please provide a valid Hugging Face token."},
        {"GET", 404, HubClientError::Case::fileNotFound, "File not found: main"},
        {"HEAD", 404, HubClientError::Case::fileNotFound, "File not found: main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        // A new hub for each case keeps the scripted answers of one case out of the next.
        FakeHub hub;
        hub.answer(Server::hub, c.method, "/api/models/a/b/revision/main", {.status = c.status});
        const std::string url = hub.url() + "/api/models/a/b/revision/main";
        const auto error = thrownBy<HubClientError>([&] {
            if (std::string(c.method) == "GET")
                httpGet(url, std::nullopt, {});
            else
                httpHead(url, std::nullopt, {});
        });
        EXPECT_EQ(error.errorCase(), c.expected);
        // what() gives a C string, but the expected side is a std::string, so the texts are
        // compared and not the pointers.
        EXPECT_EQ(error.what(), c.description);
    }
}

TEST(HubRequests, AuthorizationOnlyWithANonEmptyTokenAndWithoutItsLineBreak) {
    // An empty header means that the request must carry no Authorization line at all, which is
    // different from a line with an empty value.
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> header;
    };
    // An absent token and an empty one both send nothing. A line break at the end, as a token read
    // from a text file tends to have, is dropped: "abc\r\n" is sent as "Bearer abc".
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},        {"abc", "Bearer abc"},
        {"abc\n", "Bearer abc"},      {"abc\r\n", "Bearer abc"},
    };
    for (const Case& c : cases) {
        FakeHub hub;
        hub.answer(Server::hub, "GET", "/f", {.body = "x"});
        hub.answer(Server::hub, "HEAD", "/f", {});
        EXPECT_EQ(httpGet(hub.url() + "/f", c.token, {}).body, "x");
        httpHead(hub.url() + "/f", c.token, {});
        const auto log = hub.requests();
        // An ASSERT, because log[0] and log[1] are read next. The GET was made first, so it is
        // log[0] and the HEAD is log[1].
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].header("Authorization"), c.header);
        EXPECT_EQ(log[1].header("Authorization"), c.header);
        // identity asks for the body without compression, so that a Content-Length in the answer
        // is the size of the file itself.
        EXPECT_EQ(log[1].header("Accept-Encoding"), "identity");
    }
}

TEST(HubRequests, TokenThatWouldBreakTheHeadersIsRefusedBeforeSending) {
    FakeHub hub;
    // A line break inside a token would start a header line of its own. The explicit length 3
    // keeps the NUL in the last token; built from the literal alone, the string would end after
    // "a".
    for (const std::string& token :
         std::vector<std::string>{"a\nb", "a\rX-Injected: 1", std::string("a\0b", 3)}) {
        EXPECT_THROW(httpGet(hub.url() + "/f", token, {}), InvalidTokenError);
        EXPECT_THROW(httpHead(hub.url() + "/f", token, {}), InvalidTokenError);
    }
    // The log is shared by all the calls above, so one request sent before the token check would
    // show up here.
    EXPECT_TRUE(hub.requests().empty());
}

TEST(HubRequests, HeadReturnsAnAbsoluteRedirectAsIs) {
    FakeHub hub;
    // The content server has another address than the hub, so this redirect leaves the origin.
    const std::string content = hub.url(Server::content) + "/blob?sig=1";
    hub.answer(Server::hub, "HEAD", "/f",
               {.status = 302, .headerLines = {"Location: " + content, "X-Linked-Size: 99"}});
    const auto response = httpHead(hub.url() + "/f", "t", {});
    EXPECT_EQ(response.statusCode, 302);
    // The server wrote "Location", so the lookup of response headers has to ignore case.
    EXPECT_EQ(response.header("location"), content);
    EXPECT_EQ(response.header("X-Linked-Size"), "99");
    // The address is handed to the caller without being visited: the content server saw no
    // request.
    EXPECT_TRUE(hub.requests(Server::content).empty());
}

TEST(HubRequests, HeadFollowsARelativeRedirectAsAGetOfTheSameOrigin) {
    FakeHub hub;
    // The query is part of the scripted target, both here and in the address redirected to, so
    // dropping it on the way would miss the answer.
    hub.answer(Server::hub, "HEAD", "/resolve/main/f?x=1",
               {.status = 307, .headerLines = {"Location: /cache/f?sig=2"}});
    hub.answer(Server::hub, "GET", "/cache/f?sig=2",
               {.headerLines = {"ETag: \"abc\""}, .body = std::string(1 << 20, 'b')});
    const auto response = httpHead(hub.url() + "/resolve/main/f?x=1", "t", {});
    EXPECT_EQ(response.statusCode, 200);
    // The response carries the address that gave the final answer, not the one first asked for.
    EXPECT_EQ(response.url, hub.url() + "/cache/f?sig=2");
    EXPECT_EQ(response.header("ETag"), "\"abc\"");
    const auto log = hub.requests();
    ASSERT_EQ(log.size(), 2u);
    // The second request changes from HEAD to GET, which is why the answer above is scripted for
    // GET.
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].target, "/cache/f?sig=2");
    // The token goes along because a relative address stays on the same origin.
    EXPECT_EQ(log[1].header("Authorization"), "Bearer t");
    EXPECT_EQ(log[1].header("Accept-Encoding"), "identity");
    // This is a header of the request, not of the answer: the follow-up itself carries the
    // resolved absolute address as Location, and the test pins that.
    EXPECT_EQ(log[1].header("Location"), hub.url() + "/cache/f?sig=2");
}

TEST(HubRequests, HeadRedirectWithoutUsableLocationIsTheResult) {
    // The first case has no Location at all, the second one whose space and angle brackets are not
    // allowed unescaped in an address. In both, the 301 is returned as the result instead of being
    // thrown, and no second request is made.
    for (const std::vector<std::string>& lines :
         {std::vector<std::string>{}, std::vector<std::string>{"Location: /a b<c>"}}) {
        FakeHub hub;
        hub.answer(Server::hub, "HEAD", "/f", {.status = 301, .headerLines = lines});
        EXPECT_EQ(httpHead(hub.url() + "/f", std::nullopt, {}).statusCode, 301);
        EXPECT_EQ(hub.requests().size(), 1u);
    }
}

TEST(HubRequests, GetFollowsRedirectsAcrossPorts) {
    FakeHub hub;
    hub.answer(Server::hub, "GET", "/f",
               {.status = 302, .headerLines = {"Location: " + hub.url(Server::content) + "/c"}});
    hub.answer(Server::content, "GET", "/c", {.body = "content"});
    // A GET goes on to the other server by itself, where a HEAD given an absolute address stops
    // and returns the redirect.
    const auto response = httpGet(hub.url() + "/f", std::nullopt, {});
    EXPECT_EQ(response.body, "content");
    EXPECT_EQ(response.url, hub.url(Server::content) + "/c");
}

TEST(HubRequests, RedirectLoopsEndWithTooManyRedirects) {
    FakeHub hub;
    hub.answer(Server::hub, "GET", "/loop", {.status = 302, .headerLines = {"Location: /loop"}});
    // The HEAD leads to /again, which is then asked for with GET, so the loop itself has to be
    // scripted for GET.
    hub.answer(Server::hub, "HEAD", "/loop", {.status = 307, .headerLines = {"Location: /again"}});
    hub.answer(Server::hub, "GET", "/again", {.status = 307, .headerLines = {"Location: /again"}});
    const auto getError = thrownBy<HubClientError>([&] { httpGet(hub.url() + "/loop", {}, {}); });
    EXPECT_EQ(getError.errorCase(), HubClientError::Case::downloadError);
    EXPECT_EQ(getError.what(),
              "Download failed: " + URLError::description(URLError::Code::httpTooManyRedirects));
    // The same cause leaves a HEAD as a bare URLError, without the HubClientError around it that
    // the GET has.
    EXPECT_EQ(thrownBy<URLError>([&] { httpHead(hub.url() + "/loop", {}, {}); }).code(),
              URLError::Code::httpTooManyRedirects);
}

TEST(HubRequests, OnlyHttpAndHttpsAreSpoken) {
    FakeHub hub;
    hub.answer(Server::hub, "GET", "/f",
               {.status = 302, .headerLines = {"Location: file:///etc/passwd"}});
    // The two cases reach the same file address in two ways, as the address asked for and as the
    // target of a redirect. The message names the address the caller passed in each of them.
    for (const std::string& url :
         std::vector<std::string>{"file:///etc/passwd", hub.url() + "/f"}) {
        SCOPED_TRACE(url);
        const auto error = thrownBy<HubClientError>([&] { httpGet(url, {}, {}); });
        EXPECT_EQ(error.errorCase(), HubClientError::Case::unexpectedError);
        EXPECT_NE(std::string(error.what()).find("Could not fetch " + url + ": "),
                  std::string::npos)
            << error.what();
    }
    // The refused redirect is named, so that the user sees where the hub sent the listing.
    EXPECT_STREQ(thrownBy<HubClientError>([&] { httpGet(hub.url() + "/f", {}, {}); }).what(),
                 ("Could not fetch " + hub.url() +
                  "/f: The redirect to \u201Cfile:///etc/passwd\u201D was refused: only http and "
                  "https addresses are followed.")
                     .c_str());
    // Here a HEAD does throw a HubClientError, unlike its transport failures, which pass through
    // as URLError.
    EXPECT_EQ(thrownBy<HubClientError>([&] { httpHead("file:///etc/passwd", {}, {}); }).errorCase(),
              HubClientError::Case::unexpectedError);
}

TEST(HubRequests, TransportFailuresWrappedForGetAndPassedOnForHead) {
    const std::string url = closedAddress();
    EXPECT_STREQ(thrownBy<HubClientError>([&] { httpGet(url, {}, {}); }).what(),
                 "Download failed: Could not connect to the server.");
    EXPECT_EQ(thrownBy<URLError>([&] { httpHead(url, {}, {}); }).code(),
              URLError::Code::cannotConnectToHost);

    FakeHub hub;
    // The header promises 100 bytes and the body has 10, so the transfer ends 90 bytes short and
    // must count as a lost connection, not as a short but complete answer.
    hub.answer(Server::hub, "GET", "/short",
               {.headerLines = {"Content-Length: 100"}, .body = "only ten.."});
    EXPECT_STREQ(thrownBy<HubClientError>([&] { httpGet(hub.url() + "/short", {}, {}); }).what(),
                 "Download failed: The network connection was lost.");
}

// A busy hub is asked again as Retry-After says (or after a doubling pause), at most three
// times and sixty seconds in all; other refusals are not retried.
TEST(HubRequests, BusyAnswersAreRetriedPolitely) {
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        // The number of requests the server must have seen, the first one included.
        int requests;
        std::optional<int> failure; // the status the call fails with
        // A lower bound for the time between the first and the last request.
        std::chrono::milliseconds leastPause;
    };
    const Answer fine{.body = "listing"};
    // Without Retry-After the pause starts at the 50 ms of quickLimits and doubles, so three
    // requests are at least 50 + 100 = 150 ms apart. The single 503 serves three requests, so
    // answerInTurn has to go on giving its last answer. The 120 s asked for exceed the 3 s of
    // busyWaitLimit, so that call fails at once, after one request and no pause.
    const std::vector<Case> cases = {
        {"429 with Retry-After in seconds",
         {{.status = 429, .headerLines = {"Retry-After: 1"}}, fine},
         2,
         std::nullopt,
         1s},
        {"503 twice without Retry-After",
         {{.status = 503}, {.status = 503}, fine},
         3,
         std::nullopt,
         150ms},
        {"503 three times", {{.status = 503}}, 3, 503, 150ms},
        {"429 asking for more than is left",
         {{.status = 429, .headerLines = {"Retry-After: 120"}}},
         1,
         429,
         0ms},
        {"500 is not retried", {{.status = 500}, fine}, 1, 500, 0ms},
    };
    for (const bool head : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(head ? "HEAD: " : "GET: ") + c.what);
            FakeHub hub;
            hub.answerInTurn(Server::hub, head ? "HEAD" : "GET", "/f", c.answers);
            const auto call = [&] {
                head ? httpHead(hub.url() + "/f", {}, {}, quickLimits)
                     : httpGet(hub.url() + "/f", {}, {}, quickLimits);
            };
            if (c.failure) {
                const auto error = thrownBy<HubClientError>(call);
                EXPECT_EQ(error.what(),
                          "HTTP error with status code: " + std::to_string(*c.failure));
            } else {
                EXPECT_NO_THROW(call());
            }
            const auto log = hub.requests();
            ASSERT_EQ(log.size(), static_cast<std::size_t>(c.requests));
            // There is no upper bound, since a loaded machine can stretch a pause but not shorten
            // it.
            EXPECT_GE(log.back().time - log.front().time, c.leastPause);
        }
    }
}

TEST(HubRequests, RetryAfterTakesSecondsOrADate) {
    EXPECT_EQ(retryAfter("7"), 7s);
    // A date gone by is still a valid value and means no wait, whereas unreadable text gives no
    // value at all.
    EXPECT_EQ(retryAfter("Sun, 06 Nov 1994 08:49:37 GMT"), 0ms) << "a past date";
    // time() drops the fraction of the running second, so the date lies between 29 and 30 s ahead
    // when it is made. The lower bound of 28 s leaves about one more second for the test to get
    // from here to the call.
    const std::time_t later = std::time(nullptr) + 30;
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
    const auto wait = retryAfter(date);
    ASSERT_TRUE(wait);
    EXPECT_GT(*wait, 28s);
    EXPECT_LE(*wait, 30s);
    // Neither a sign nor a fraction is accepted, so "-1" and "1.5" count as unreadable and are not
    // rounded or cut to a number.
    for (const char* text : {"", "soon", "-1", "1.5"})
        EXPECT_EQ(retryAfter(text), std::nullopt) << text;
}

// A listing or metadata request is bounded in time and a listing in size, whatever the server
// does; a steady trickle does not escape the total time. The server would take 10 s to end either
// slow answer, and each request gives up after 500 ms: the two together stay well below 10 s
// however busy the machine.
TEST(HubRequests, ListingAndMetadataRequestsAreBounded) {
    FakeHub hub;
    // The limit of quickLimits is 1000 bytes and is inclusive: 1000 bytes pass and 1001 are
    // refused.
    hub.answer(Server::hub, "GET", "/big", {.body = std::string(1001, 'x')});
    hub.answer(Server::hub, "GET", "/fits", {.body = std::string(1000, 'x')});
    // One byte every 100 ms means the connection is never idle for long, so a limit on silence
    // alone would not end this answer; the limit on the whole time has to.
    const Answer trickle{
        .body = std::string(100, 'x'), .trickleBytes = 1, .trickleInterval = 100ms};
    hub.answer(Server::hub, "GET", "/slow", trickle);
    // The opposite case: nothing arrives, not even the status line.
    hub.answer(Server::hub, "HEAD", "/slow", {.stallBeforeHead = 10s});
    EXPECT_STREQ(
        thrownBy<HubClientError>([&] { httpGet(hub.url() + "/big", {}, {}, quickLimits); }).what(),
        "Download failed: The resource exceeds the maximum size.");
    EXPECT_EQ(httpGet(hub.url() + "/fits", {}, {}, quickLimits).body.size(), 1000u);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_STREQ(
        thrownBy<HubClientError>([&] { httpGet(hub.url() + "/slow", {}, {}, shortTime); }).what(),
        "Download failed: The request timed out.");
    EXPECT_EQ(thrownBy<URLError>([&] { httpHead(hub.url() + "/slow", {}, {}, shortTime); }).code(),
              URLError::Code::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

} // namespace
} // namespace OndrelCore::Hub
