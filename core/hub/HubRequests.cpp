/*
 * Sends the hub client's GET and HEAD requests and turns their outcome into a response or an
 * error. Both build a request with the token and time limits, then send it through a loop that
 * pauses and asks again while the hub is busy. GET leaves redirects to the HTTP client, whereas
 * HEAD turns them off there and follows them itself, one hop at a time, to decide which are
 * allowed. The retry count and the time waited live in an object made for each call, so calls
 * share no changing state.
 */
#include "core/hub/HubRequests.h"

#include <clocale>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "core/hub/HubApi.h"
#include "core/support/CancellationError.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace OndrelCore::Hub {
namespace {

using Platform::HTTPRequest;
using Platform::HTTPResponse;
using Platform::URLError;

// Redirects followed by one request before it fails: a loop would otherwise never end.
constexpr int redirectLimit = 20;

HTTPRequest hubRequest(const std::string& url, const std::optional<std::string>& token,
                       const TransferLimits& limits) {
    HTTPRequest request{.url = url,
                        .lowSpeedLimit = limits.lowSpeedBytesPerSecond,
                        .lowSpeedTime = limits.lowSpeedTime,
                        .totalTimeout = limits.metadataTimeout};
    // An empty token counts as none, so no Authorization header is sent. A token that cannot stand
    // in a header throws here, before anything goes out.
    if (token && !token->empty())
        request.headers.emplace_back("Authorization", bearerAuthorization(*token));
    return request;
}

// The error of an address of another scheme than http or https, asked for or redirected to.
HubClientError refused(const std::string& url, const URLError& error) {
    return HubClientError::unexpectedError("Could not fetch " + url + ": " + error.what());
}

// Sends the request again while the hub answers that it is busy and the limits allow.
template <typename Send>
HTTPResponse sendPolitely(Send send, const TransferLimits& limits, std::stop_token stopToken) {
    // One counter spans the whole loop, so tries and waiting time add up across all answers. When
    // no pause is granted, the busy answer itself is returned and the caller turns its status into
    // an error.
    BusyRetry busy(limits);
    while (true) {
        HTTPResponse response = send();
        if (!BusyRetry::isBusy(response.statusCode))
            return response;
        const auto pause = busy.pauseAfter(response);
        if (!pause)
            return response;
        pauseFor(*pause, stopToken);
    }
}

// The request that follows a redirect response of the initial request: a GET of the initial
// origin with the reference's path and query and the initial headers, or nothing when there is
// no Location, it does not parse, or it names a host.
std::optional<HTTPRequest> redirectRequest(const HTTPRequest& initial,
                                           const HTTPResponse& redirect) {
    if (redirect.statusCode < 300 || redirect.statusCode > 399)
        return std::nullopt;
    const auto location = redirect.header("Location");
    if (!location)
        return std::nullopt;
    // Resolved against the initial address at every hop, not against the previous one, so a chain
    // of redirects cannot drift to another origin.
    const auto url = Platform::replacingPathAndQuery(initial.url, *location);
    if (!url)
        return std::nullopt;
    // The copy keeps the Authorization header, which is acceptable because the origin is the same
    // as before.
    HTTPRequest next = initial;
    next.url = *url;
    next.method = "GET";
    // Each further redirect must come back to the loop in httpHead, which applies this same test
    // to it.
    next.maxRedirects = 0;
    next.headers.emplace_back("Location", *url);
    return next;
}

} // namespace

// The first request is already counted, as tries_ starts at 1. With the default limits the pauses
// are 1 s and 2 s, and the third busy answer gets nothing. The counters change only when a pause
// is granted.
std::optional<std::chrono::milliseconds> BusyRetry::pauseAfter(const HTTPResponse& response) {
    if (tries_ >= limits_.busyTries)
        return std::nullopt;
    // The shift is capped at 16, so a large busyTries cannot overflow it.
    std::chrono::milliseconds pause = limits_.busyPause * (1 << std::min(tries_ - 1, 16));
    if (const auto asked = response.header("Retry-After"))
        if (const auto wait = retryAfter(*asked))
            pause = *wait;
    // A pause that does not fit is refused, not shortened: after 3 s of waiting, a Retry-After of
    // 58 would make 61 s, above the default 60 s. Asking earlier than the hub wished would be
    // pointless.
    if (waited_ + pause > limits_.busyWaitLimit)
        return std::nullopt;
    ++tries_;
    waited_ += pause;
    return pause;
}

std::optional<std::chrono::milliseconds> retryAfter(const std::string& value) {
    using std::chrono::seconds;
    if (value.empty())
        return std::nullopt;
    // Ten or more digits are capped instead of parsed, which keeps stoll and the conversion to
    // milliseconds in range.
    if (value.find_first_not_of("0123456789") == std::string::npos)
        return value.size() > 9 ? seconds(999999999) : seconds(std::stoll(value));
    // Day and month names in an HTTP date are English, so the process locale must not take part.
    // The locale object is made once and kept.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::tm date{};
    const char* end = ::strptime_l(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date, cLocale);
    // Text left over after "GMT" makes the whole value invalid.
    if (!end || *end != '\0')
        return std::nullopt;
    const auto when = std::chrono::system_clock::from_time_t(::timegm(&date));
    const auto now = std::chrono::system_clock::now();
    // Rounded up, so that the next request does not go out a fraction of a millisecond before the
    // date.
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(when - now, {}));
}

void pauseFor(std::chrono::milliseconds duration, std::stop_token stopToken) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nobody else can reach this condition variable, so only the time or the stop token ends the
    // wait; the predicate sends a spurious wake-up back to sleep.
    wake.wait_for(lock, stopToken, duration, [] { return false; });
    checkCancellation(stopToken);
}

void throwForStatus(int status, const std::string& url) {
    if (status == 401 || status == 403)
        throw HubClientError::authorizationRequired();
    if (status == 404)
        throw HubClientError::fileNotFound(Platform::lastPathComponent(url));
    throw HubClientError::httpStatusCode(status);
}

std::string bearerAuthorization(const std::string& token) {
    std::string_view value(token);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
    // The length 3 is given because the NUL would otherwise end the literal and not be searched
    // for.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw InvalidTokenError();
    return "Bearer " + std::string(value);
}

HTTPResponse httpGet(const std::string& url, const std::optional<std::string>& token,
                     std::stop_token stopToken, const TransferLimits& limits) {
    HTTPRequest request = hubRequest(url, token, limits);
    request.maxRedirects = redirectLimit;
    request.maxBodySize = limits.maxListingBytes;
    HTTPResponse response;
    try {
        response =
            sendPolitely([&] { return Platform::send(request, stopToken); }, limits, stopToken);
    } catch (const URLError& error) {
        // This case is told apart because it concerns the address itself; the remaining URL errors
        // are reported as a failed download.
        if (error.code() == URLError::Code::unsupportedURL)
            throw refused(url, error);
        throw HubClientError::downloadError(error.what());
    }
    if (response.statusCode < 200 || response.statusCode > 299)
        throwForStatus(response.statusCode, url);
    return response;
}

HTTPResponse httpHead(const std::string& url, const std::optional<std::string>& token,
                      std::stop_token stopToken, const TransferLimits& limits) {
    HTTPRequest initial = hubRequest(url, token, limits);
    initial.method = "HEAD";
    initial.maxRedirects = 0;
    // Asks for the file without compression, so that a length in the answer counts the file's own
    // bytes.
    initial.headers.emplace_back("Accept-Encoding", "identity");
    const auto sendOnce = [&](const HTTPRequest& request) {
        try {
            if (request.method == "HEAD")
                return Platform::send(request, stopToken);
            // A followed redirect is a GET: its head is all that is needed.
            return Platform::send(request, stopToken,
                                  {.onResponse = [](const HTTPResponse&) { return false; }});
        } catch (const URLError& error) {
            if (error.code() == URLError::Code::unsupportedURL)
                throw refused(request.url, error);
            throw;
        }
    };
    // A busy answer at any hop repeats the whole chain from the initial request, since this lambda
    // is what sendPolitely sends again.
    const auto follow = [&] {
        HTTPResponse response = sendOnce(initial);
        for (int followed = 0; response.statusCode >= 300 && response.statusCode <= 399;
             ++followed) {
            const auto next = redirectRequest(initial, response);
            if (!next)
                break;
            // Up to 20 redirects are followed and the next one that could be followed throws. A
            // redirect that may not be followed has already left the loop as the result.
            if (followed == redirectLimit)
                throw URLError(URLError::Code::httpTooManyRedirects);
            response = sendOnce(*next);
        }
        return response;
    };
    const HTTPResponse response = sendPolitely(follow, limits, stopToken);
    // A status from 300 to 399 passes, because a redirect to another host is an answer the caller
    // gets to see, unlike in httpGet.
    if (response.statusCode < 200 || response.statusCode > 399)
        throwForStatus(response.statusCode, url);
    return response;
}

} // namespace OndrelCore::Hub
