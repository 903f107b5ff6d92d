// Waiting that gives the processor back: threads wait for a change announced on a Signal,
// polling for a few microseconds (where a wake-up would cost more than the wait) and then
// sleeping in the kernel until notify() or a time limit. Any thread may wait and notify.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ML {

class Signal {
public:
    using Clock = std::chrono::steady_clock;

    // Counts the changes announced.
    std::uint32_t epoch() const { return epoch_.load(); }

    // Announces a change of the state the waiters look at, made before this call.
    void notify();

    // Waits until ready() holds, polling for pollFor first; returns false once deadline has
    // passed without it. ready() is read again after every change announced.
    template <typename Ready>
    bool wait(const Ready& ready, Clock::duration pollFor,
              Clock::time_point deadline = Clock::time_point::max()) {
        const auto start = Clock::now();
        while (true) {
            const auto seen = epoch_.load();
            for (int i = 0; i < 16; ++i) {
                if (ready())
                    return true;
                pause();
            }
            const auto now = Clock::now();
            if (now >= deadline)
                return ready();
            if (now - start >= pollFor)
                sleep(seen, deadline - now);
        }
    }

private:
    static void pause();
    // Sleeps while the epoch is still seen, for at most timeout.
    void sleep(std::uint32_t seen, Clock::duration timeout);

    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<int> sleepers_{0};
};

} // namespace ML
