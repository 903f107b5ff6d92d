// Fans the states of one producer out to any number of listeners. Each subscription gets the
// latest state first (or the initial one when nothing was published yet), then every later state
// in publishing order, queued without bound until the listener takes it. Every member may be
// called from any thread; a subscription is read by one thread at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "core/support/ContractError.h"
#include "platform/sys/UUID.h"

namespace OndrelCore {

template <typename State>
class Broadcaster {
    struct Queue {
        std::deque<State> states;
        std::condition_variable_any ready;
    };

    // Guarded by `mutex`, which also guards every subscriber's queue, so that all subscribers
    // see the states of concurrent publishers in one order.
    struct Shared {
        std::mutex mutex;
        std::optional<State> latestState;
        std::unordered_map<Platform::UUID, std::shared_ptr<Queue>> continuations;
    };

public:
    // Yields the state a subscriber starts with when nothing was published yet, or nothing.
    using InitialState = std::function<std::optional<State>()>;

    // One listener's registration; it ends when the subscription is destroyed.
    class Subscription {
    public:
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                unregister();
                shared_ = std::move(other.shared_);
                id_ = other.id_;
                queue_ = std::move(other.queue_);
            }
            return *this;
        }
        ~Subscription() { unregister(); }

        // Blocks until a state is queued and returns it; nothing once a stop is requested.
        // A broadcaster never ends a subscription, so the stop token is the listener's way out.
        std::optional<State> next(std::stop_token stopToken) {
            if (!shared_)
                throw ContractError("next() on a moved-from subscription");
            std::unique_lock lock(shared_->mutex);
            if (!queue_->ready.wait(lock, stopToken, [&] { return !queue_->states.empty(); }) ||
                stopToken.stop_requested())
                return std::nullopt;
            State state = std::move(queue_->states.front());
            queue_->states.pop_front();
            return state;
        }

    private:
        friend class Broadcaster;

        Subscription(std::shared_ptr<Shared> shared, Platform::UUID id,
                     std::shared_ptr<Queue> queue)
            : shared_(std::move(shared)), id_(id), queue_(std::move(queue)) {}

        void unregister() {
            if (!shared_)
                return;
            std::lock_guard lock(shared_->mutex);
            shared_->continuations.erase(id_);
        }

        std::shared_ptr<Shared> shared_;
        Platform::UUID id_;
        std::shared_ptr<Queue> queue_;
    };

    explicit Broadcaster(InitialState initialState)
        : initialState_(std::move(initialState)), shared_(std::make_shared<Shared>()) {}

    // Drops every registration; their listeners receive nothing more.
    ~Broadcaster() {
        std::lock_guard lock(shared_->mutex);
        shared_->continuations.clear();
    }

    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;

    // Registers a listener and queues its first state before returning: the latest state, or
    // when nothing was published yet, what the initial-state function yields. The function
    // runs outside the lock; a state published meanwhile replaces its result.
    Subscription subscribe() {
        std::optional<State> initial;
        if (!hasLatestState())
            initial = initialState_ ? initialState_() : std::nullopt;
        auto queue = std::make_shared<Queue>();
        const auto id = Platform::UUID::make();
        std::lock_guard lock(shared_->mutex);
        if (shared_->latestState)
            queue->states.push_back(*shared_->latestState);
        else if (initial)
            queue->states.push_back(std::move(*initial));
        shared_->continuations.emplace(id, queue);
        return Subscription(shared_, id, std::move(queue));
    }

    // Records the state as the latest one and queues it for every current subscriber.
    void broadcast(State state) {
        std::lock_guard lock(shared_->mutex);
        for (auto& [id, queue] : shared_->continuations) {
            queue->states.push_back(state);
            queue->ready.notify_one();
        }
        shared_->latestState = std::move(state);
    }

private:
    bool hasLatestState() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->latestState.has_value();
    }

    const InitialState initialState_;
    const std::shared_ptr<Shared> shared_;
};

} // namespace OndrelCore
