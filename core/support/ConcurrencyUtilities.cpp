/*
 * Keeps early-stop flags per request under one mutex, so a decoder can poll a flag that another
 * thread sets.
 */
#include "core/support/ConcurrencyUtilities.h"

#include "platform/sys/System.h"

namespace OndrelCore {

void EarlyStopActor::set(bool shouldStop, const UUID& request) {
    std::lock_guard lock(mutex_);
    shouldStop_[request] = shouldStop;
}

bool EarlyStopActor::get(const UUID& request) {
    std::lock_guard lock(mutex_);
    const auto it = shouldStop_.find(request);
    // Looks up with find, since operator[] would add an entry for an unknown request.
    return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopActor::remove(const UUID& request) {
    std::lock_guard lock(mutex_);
    const auto it = shouldStop_.find(request);
    if (it == shouldStop_.end())
        return std::nullopt;
    // Copied first, because erase destroys the entry.
    const bool flag = it->second;
    shouldStop_.erase(it);
    return flag;
}

int ConcurrencyUtilities::activeProcessorCount() {
    return Platform::activeProcessorCount();
}

} // namespace OndrelCore
