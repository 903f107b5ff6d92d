#include "platform/ml/Signal.h"

#include <climits>

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ML {

void Signal::notify() {
    epoch_.fetch_add(1);
    // A waiter counts itself before it sleeps and sleeps only while the epoch is unchanged, so
    // either it sees the new epoch or it is counted here.
    if (sleepers_.load() > 0)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr, nullptr, 0);
}

void Signal::pause() {
    _mm_pause();
}

void Signal::sleep(std::uint32_t seen, Clock::duration timeout) {
    constexpr auto longest = std::chrono::seconds(1);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 timeout < longest ? timeout : Clock::duration(longest))
                                 .count();
    const timespec limit{static_cast<time_t>(nanoseconds / 1000000000),
                         static_cast<long>(nanoseconds % 1000000000)};
    ++sleepers_;
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, seen,
              &limit, nullptr, 0);
    --sleepers_;
}

} // namespace ML
