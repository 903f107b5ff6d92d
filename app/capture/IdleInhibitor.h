// Keeps the session from going idle (screen saver, sleep) while a capture runs. An inhibition is
// a token that ends when it is released; a desktop without the service simply does not inhibit.
// Tokens and inhibitors may be used and released from any thread.
#pragma once

#include <memory>
#include <string>

namespace Sayloft {

// Holds the inhibition while it lives.
class IdleInhibition {
public:
    virtual ~IdleInhibition() = default;
};

class IdleInhibitor {
public:
    virtual ~IdleInhibitor() = default;
    // Asks the session not to go idle for the reason given; never throws. A session that cannot
    // be asked gives a token that holds nothing.
    virtual std::unique_ptr<IdleInhibition> inhibit(const std::string& reason) = 0;

    // The inhibitor used unless another is given: for now one that holds nothing.
    static std::shared_ptr<IdleInhibitor> standard();
};

} // namespace Sayloft
