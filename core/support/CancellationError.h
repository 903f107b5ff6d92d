// The one error every cancellable operation of the project ends with when its caller has asked
// it to stop (a stopped std::stop_token), and the check that raises it before work starts.
// Immutable value: may cross threads freely.
#pragma once

#include <exception>
#include <stop_token>

namespace OndrelCore {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// Throws CancellationError when the token has been asked to stop.
inline void checkCancellation(const std::stop_token& stopToken) {
    if (stopToken.stop_requested())
        throw CancellationError();
}

} // namespace OndrelCore
