#include "core/hub/HubRequests.h"

#include "core/hub/HubApi.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace OndrelCore::Hub {
namespace {

using Platform::HTTPRequest;
using Platform::HTTPResponse;
using Platform::URLError;

// Redirects followed by one request before it fails: a loop would otherwise never end.
constexpr int redirectLimit = 20;

HTTPRequest hubRequest(const std::string& url, const std::optional<std::string>& token) {
    HTTPRequest request{.url = url};
    if (token && !token->empty())
        request.headers.emplace_back("Authorization", bearerAuthorization(*token));
    return request;
}

void throwForStatus(const HTTPResponse& response, const std::string& url) {
    const int status = response.statusCode;
    if (status == 401 || status == 403)
        throw HubClientError::authorizationRequired();
    if (status == 404)
        throw HubClientError::fileNotFound(Platform::lastPathComponent(url));
    throw HubClientError::httpStatusCode(status);
}

} // namespace

std::string bearerAuthorization(const std::string& token) {
    std::string_view value(token);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw InvalidTokenError();
    return "Bearer " + std::string(value);
}

HTTPResponse httpGet(const std::string& url, const std::optional<std::string>& token,
                     std::stop_token stopToken) {
    HTTPRequest request = hubRequest(url, token);
    request.maxRedirects = redirectLimit;
    HTTPResponse response;
    try {
        response = Platform::send(request, std::move(stopToken));
    } catch (const URLError& error) {
        if (error.code() == URLError::Code::unsupportedURL)
            throw HubClientError::unexpectedError();
        throw HubClientError::downloadError(error.what());
    }
    if (response.statusCode < 200 || response.statusCode > 299)
        throwForStatus(response, url);
    return response;
}

HTTPResponse httpHead(const std::string& url, const std::optional<std::string>& token,
                      std::stop_token stopToken) {
    HTTPRequest initial = hubRequest(url, token);
    initial.method = "HEAD";
    initial.maxRedirects = 0;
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
                throw HubClientError::unexpectedError();
            throw;
        }
    };
    HTTPResponse response = sendOnce(initial);
    for (int followed = 0; response.statusCode >= 300 && response.statusCode <= 399; ++followed) {
        const auto next = redirectRequest(initial, response);
        if (!next)
            break;
        if (followed == redirectLimit)
            throw URLError(URLError::Code::httpTooManyRedirects);
        response = sendOnce(*next);
    }
    if (response.statusCode < 200 || response.statusCode > 399)
        throwForStatus(response, url);
    return response;
}

std::optional<HTTPRequest> redirectRequest(const HTTPRequest& initial,
                                           const HTTPResponse& redirect) {
    if (redirect.statusCode < 300 || redirect.statusCode > 399)
        return std::nullopt;
    const auto location = redirect.header("Location");
    if (!location)
        return std::nullopt;
    const auto url = Platform::replacingPathAndQuery(initial.url, *location);
    if (!url)
        return std::nullopt;
    HTTPRequest next{.url = *url, .headers = initial.headers, .maxRedirects = 0};
    next.headers.emplace_back("Location", *url);
    return next;
}

} // namespace OndrelCore::Hub
