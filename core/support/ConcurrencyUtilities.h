// Primitives for sharing state between threads: a non-recursive lock, a lock-guarded property,
// a weak box that never keeps its object alive, and the registry of early-stop flags of the
// decoding windows in flight. Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/sys/UUID.h"

namespace OndrelCore {

using UUID = Platform::UUID;

class UnfairLock {
public:
    // Runs the body while holding the lock; a throwing body releases it and the error passes on.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard guard(mutex_);
        return std::forward<Body>(body)();
    }

private:
    std::mutex mutex_;
};

// A value whose every read, write and encoding happens under its own lock. Copies share the lock
// and hold their own value. An in-place change (modify) is a read and a write, not one step.
template <typename Value>
class PropertyLock {
public:
    PropertyLock(Value value = Value{})
        : lock_(std::make_shared<UnfairLock>()), value_(std::move(value)) {}
    PropertyLock(const PropertyLock& other) : lock_(other.lock_), value_(other.get()) {}
    PropertyLock& operator=(const PropertyLock& other) {
        if (this != &other)
            set(other.get());
        return *this;
    }

    Value get() const {
        return lock_->withLock([&] { return value_; });
    }

    void set(Value value) {
        lock_->withLock([&] { std::swap(value_, value); });
        // The old value is released here, outside the critical section.
    }

    template <typename Mutation>
    void modify(Mutation&& mutation) {
        Value copy = get();
        std::forward<Mutation>(mutation)(copy);
        set(std::move(copy));
    }

    // Encodes as the bare value under the lock.
    friend void to_json(nlohmann::json& json, const PropertyLock& property) {
        property.lock_->withLock([&] { json = property.value_; });
    }
    friend void from_json(const nlohmann::json& json, PropertyLock& property) {
        property = PropertyLock(json.get<Value>());
    }

private:
    std::shared_ptr<UnfairLock> lock_;
    Value value_;
};

template <typename T>
class WeakSendableWrapper {
public:
    explicit WeakSendableWrapper(const std::shared_ptr<T>& object = nullptr) : value_(object) {}

    // The object, or null once its last strong reference has gone.
    std::shared_ptr<T> value() const { return value_.load().lock(); }
    void setValue(const std::shared_ptr<T>& object) { value_.store(object); }

private:
    std::atomic<std::weak_ptr<T>> value_;
};

// The early-stop flag of each decoding request in flight.
class EarlyStopActor {
public:
    virtual ~EarlyStopActor() = default;

    virtual void set(bool shouldStop, const UUID& request);
    // The request's flag; false when it has none.
    virtual bool get(const UUID& request);
    // Removes the request's entry and answers the flag it held, or nothing.
    virtual std::optional<bool> remove(const UUID& request);

private:
    std::mutex mutex_;
    std::unordered_map<UUID, bool> shouldStop_;
};

struct ConcurrencyUtilities {
    static int activeProcessorCount();
};

} // namespace OndrelCore
