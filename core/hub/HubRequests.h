// The hub client's GET and HEAD requests: the bearer token, the mapping of statuses to
// HubClientError, and the HEAD path's rule of following only redirects within the hub's own
// address. Requests are independent: any thread, several at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "platform/net/HTTPClient.h"

namespace OndrelCore::Hub {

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

// GET, following every redirect (up to a cap). A status outside 200-299 throws HubClientError
// (401/403 authorizationRequired, 404 fileNotFound with the address's last component, others
// httpStatusCode); a transport failure throws downloadError with its description; an address
// of another scheme than http or https throws unexpectedError.
Platform::HTTPResponse httpGet(const std::string& url, const std::optional<std::string>& token,
                               std::stop_token stopToken);

// HEAD with "Accept-Encoding: identity". Redirects to a relative reference are followed as a
// GET of the same origin whose body is not read; any other redirect is the result. Statuses
// 200-399 are results, the others throw as for GET; transport failures throw
// Platform::URLError unchanged.
Platform::HTTPResponse httpHead(const std::string& url, const std::optional<std::string>& token,
                                std::stop_token stopToken);

// The request that follows a redirect response of the initial request, or nothing when the
// redirect is not followed (no Location, an unparsable one, or one naming a host).
std::optional<Platform::HTTPRequest> redirectRequest(const Platform::HTTPRequest& initial,
                                                     const Platform::HTTPResponse& redirect);

} // namespace OndrelCore::Hub
