// The hub client's GET and HEAD requests: the bearer token, the limits on time and size, the
// mapping of statuses to HubClientError, the polite retry of a busy hub, and the HEAD path's rule
// of following only redirects within the hub's own address. Requests are independent: any
// thread, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "platform/net/HTTPClient.h"

namespace OndrelCore::Hub {

// How much the hub client waits for and takes from the hub. The defaults suit users; tests
// shorten them.
struct TransferLimits {
    // A body that brings fewer bytes per second than this over lowSpeedTime times out.
    std::int64_t lowSpeedBytesPerSecond = 1024;
    std::chrono::milliseconds lowSpeedTime = std::chrono::seconds(30);
    // The longest a listing or a metadata request may take in all.
    std::chrono::milliseconds metadataTimeout = std::chrono::seconds(60);
    // The largest listing taken.
    std::size_t maxListingBytes = std::size_t{64} << 20;
    // An answer 429 or 503 is asked again: at most busyTries requests in all, waiting as its
    // Retry-After says, else busyPause doubled after each try, and never more than
    // busyWaitLimit in all.
    int busyTries = 3;
    std::chrono::milliseconds busyPause = std::chrono::seconds(1);
    std::chrono::milliseconds busyWaitLimit = std::chrono::seconds(60);
};

// Counts the tries of one request at a busy hub and says how long to wait before the next.
class BusyRetry {
public:
    explicit BusyRetry(const TransferLimits& limits) : limits_(limits) {}

    // Whether the status says the hub is busy (429 or 503).
    static bool isBusy(int status) { return status == 429 || status == 503; }

    // The pause before asking again after this busy answer, or nothing when the tries or the
    // waiting time are used up (or Retry-After asks for more than is left).
    std::optional<std::chrono::milliseconds> pauseAfter(const Platform::HTTPResponse& response);

private:
    TransferLimits limits_;
    int tries_ = 1;
    std::chrono::milliseconds waited_{0};
};

// The wait a Retry-After value asks for: delta seconds or an HTTP date (a past date asks for
// none); nothing for any other text.
std::optional<std::chrono::milliseconds> retryAfter(const std::string& value);

// Sleeps for the duration unless a stop is asked for first, which throws CancellationError.
void pauseFor(std::chrono::milliseconds duration, std::stop_token stopToken);

// The HubClientError of a status outside 200-299: 401/403 authorizationRequired, 404
// fileNotFound with the address's last component, others httpStatusCode.
[[noreturn]] void throwForStatus(int status, const std::string& url);

// An access token that would break the request's headers.
class InvalidTokenError : public std::invalid_argument {
public:
    InvalidTokenError()
        : std::invalid_argument("The access token contains a line break or NUL character; "
                                "check HF_TOKEN or the token file.") {}
};

// "Bearer " and the token, without the line break a token file ends with. A token with CR, LF
// or NUL elsewhere throws InvalidTokenError.
std::string bearerAuthorization(const std::string& token);

// GET of a listing, following every redirect (up to a cap), within the limits' total time and
// listing size. A busy hub is asked again (BusyRetry); a status outside 200-299 throws as
// throwForStatus; a transport failure, the time or size limit included, throws downloadError
// with its description; an address of another scheme than http or https, asked for or
// redirected to, throws unexpectedError naming the address asked for and the one refused.
Platform::HTTPResponse httpGet(const std::string& url, const std::optional<std::string>& token,
                               std::stop_token stopToken, const TransferLimits& limits = {});

// HEAD with "Accept-Encoding: identity", within the limits' total time. Redirects to a
// relative reference are followed as a GET of the same origin whose body is not read; any
// other redirect is the result. A busy hub is asked again; statuses 200-399 are results, the
// others throw as for GET; transport failures throw Platform::URLError unchanged.
Platform::HTTPResponse httpHead(const std::string& url, const std::optional<std::string>& token,
                                std::stop_token stopToken, const TransferLimits& limits = {});

} // namespace OndrelCore::Hub
