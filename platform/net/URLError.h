// The error of a failed network transfer, carrying the URL error code that callers branch on
// (the tokenizer loader tells "no connection" from "no such resource"). A plain immutable
// value: any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace Platform {

class URLError : public std::runtime_error {
public:
    enum class Code {
        unknown,
        cancelled,
        timedOut,
        cannotFindHost,
        cannotConnectToHost,
        networkConnectionLost,
        notConnectedToInternet,
        resourceUnavailable,
        httpTooManyRedirects,
        badURL,
        unsupportedURL,
        dataLengthExceedsMaximum,
    };

    // what() is the code's standard description.
    explicit URLError(Code code);
    // what() is the given description, for instance the transfer library's own.
    URLError(Code code, const std::string& description);

    Code code() const { return code_; }

    static std::string description(Code code);

private:
    Code code_;
};

} // namespace Platform
