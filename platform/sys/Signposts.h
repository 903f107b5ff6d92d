// Log handles and signpost intervals. This platform records no signposts: a signposter is
// enabled only when it is given an event handler (a tracing tool or a test), and otherwise every
// operation does nothing. Every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Platform {

// A handle on the system log, named by subsystem and category.
struct Logger {
    std::string subsystem;
    std::string category;
};

struct SignpostID {
    std::uint64_t value = 0;
    friend bool operator==(SignpostID, SignpostID) = default;
};

struct SignpostEvent {
    enum class Kind { intervalBegin, intervalEnd };
    Kind kind;
    std::string_view name;
    SignpostID id;
    std::string message;
};

// One interval, open until it is ended. Copies share the interval.
class SignpostIntervalState {
public:
    explicit SignpostIntervalState(SignpostID id)
        : id_(id), ended_(std::make_shared<std::atomic<bool>>(false)) {}

    SignpostID signpostID() const { return id_; }
    bool isOpen() const { return !ended_->load(); }
    // Marks the interval ended; answers whether it had been ended before.
    bool consumeEnd() const { return ended_->exchange(true); }

private:
    SignpostID id_;
    std::shared_ptr<std::atomic<bool>> ended_;
};

class Signposter {
public:
    using EventHandler = std::function<void(const SignpostEvent&)>;

    explicit Signposter(Logger logger, EventHandler handler = nullptr)
        : logger_(std::move(logger)), handler_(std::move(handler)) {}

    const Logger& logger() const { return logger_; }
    bool isEnabled() const { return static_cast<bool>(handler_); }
    // A fresh identifier on every call.
    SignpostID makeSignpostID() const;
    // Hands the event to the handler; nothing when disabled.
    void post(const SignpostEvent& event) const;

private:
    Logger logger_;
    EventHandler handler_;
};

} // namespace Platform
