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

    // The inhibitor used unless another is given: the desktop's screen saver on the session bus
    // (org.freedesktop.ScreenSaver), asked by "Sayloft". Without a session bus, or without the
    // service on it, its tokens hold nothing and nothing is reported. Asking and ending wait for
    // the service's answer, a few seconds at the most.
    static std::shared_ptr<IdleInhibitor> standard();
};

} // namespace Sayloft
