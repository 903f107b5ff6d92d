/*
 * Gives each network error code a default English message. The constructor taking only a code
 * looks its text up with description() and delegates to the other one, which keeps the code and
 * hands the text to std::runtime_error for what().
 */
#include "platform/net/URLError.h"

namespace Platform {

// The lookup runs before the object exists, so description() must not depend on its state.
URLError::URLError(Code code) : URLError(code, description(code)) {}

URLError::URLError(Code code, const std::string& description)
    : std::runtime_error(description), code_(code) {}

std::string URLError::description(Code code) {
    // Having no default case lets compilers warn about a code without a text; the return after the
    // switch covers values outside the enumeration.
    switch (code) {
    case Code::unknown:
        return "An unknown network error occurred.";
    case Code::cancelled:
        return "The request was cancelled.";
    case Code::timedOut:
        return "The request timed out.";
    case Code::cannotFindHost:
        return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost:
        return "Could not connect to the server.";
    case Code::networkConnectionLost:
        return "The network connection was lost.";
    case Code::notConnectedToInternet:
        return "The computer is not connected to the internet.";
    case Code::resourceUnavailable:
        return "The requested resource is unavailable.";
    case Code::httpTooManyRedirects:
        return "There were too many redirects.";
    case Code::badURL:
        return "The URL is not valid.";
    case Code::unsupportedURL:
        return "The URL's scheme is not supported.";
    case Code::dataLengthExceedsMaximum:
        return "The resource exceeds the maximum size.";
    }
    return "An unknown network error occurred.";
}

} // namespace Platform
