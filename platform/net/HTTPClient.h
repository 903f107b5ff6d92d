// HTTP and HTTPS requests over libcurl: a request with headers and a time-out without data,
// answered with the status, the headers and the body, whole or streamed. Only http and https
// are spoken, for requests and redirects alike (a refused redirect's error names its address).
// Transport failures throw Platform::URLError.
// Requests are independent: any thread, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The most a transfer reads from the network at once; the body handler gets such a read in
// pieces of 16 KiB at most.
constexpr std::size_t receiveBufferSize = std::size_t{512} << 10;

// The first value of the header of that name, compared without regard to case.
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name);

struct HTTPRequest {
    std::string url;
    std::string method = "GET"; // "GET" or "HEAD"
    HTTPHeaders headers = {};
    // How long the exchange may go without any data arriving (connecting included).
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Once the head has arrived, a body that brings fewer than lowSpeedLimit bytes per second
    // over any stretch of lowSpeedTime times out.
    std::int64_t lowSpeedLimit = 1024;
    std::chrono::milliseconds lowSpeedTime = std::chrono::seconds(30);
    // The longest the whole exchange may take; absent, no limit.
    std::optional<std::chrono::milliseconds> totalTimeout = std::nullopt;
    // The longest body send() without a handler gathers; a longer one fails with
    // dataLengthExceedsMaximum.
    std::optional<std::size_t> maxBodySize = std::nullopt;
    // Redirects followed before the request fails with httpTooManyRedirects; with 0, a redirect
    // is the response.
    int maxRedirects = 20;
};

struct HTTPResponse {
    int statusCode = 0;
    std::string url = {}; // the final address, after any redirects followed
    HTTPHeaders headers = {};
    std::string body = {};

    std::optional<std::string> header(std::string_view name) const {
        return headerValue(headers, name);
    }
};

// Receives the response to a streamed request: its head (status, address, headers, no body)
// once the final one has arrived, then the body piece by piece. An error thrown by either
// ends the transfer and reaches the caller of send().
struct HTTPStreamHandler {
    // Returning false ends the transfer there, without an error.
    std::function<bool(const HTTPResponse& head)> onResponse = {};
    std::function<void(std::string_view bytes)> onBody = {};
};

// Sends the request and returns the response with its whole body. A stop request ends the
// transfer with URLError cancelled.
HTTPResponse send(const HTTPRequest& request, std::stop_token stopToken);

// Sends the request and hands the response to the handler as it arrives; returns the head.
HTTPResponse send(const HTTPRequest& request, std::stop_token stopToken,
                  const HTTPStreamHandler& handler);

} // namespace Platform
