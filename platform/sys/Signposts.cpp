/*
 * Numbers signposts from one atomic counter shared by all signposters, and runs the handler on the
 * posting thread.
 */
#include "platform/sys/Signposts.h"

namespace Platform {

SignpostID Signposter::makeSignpostID() const {
    static std::atomic<std::uint64_t> next{1};
    return SignpostID{next.fetch_add(1)};
}

void Signposter::post(const SignpostEvent& event) const {
    if (handler_)
        handler_(event);
}

} // namespace Platform
