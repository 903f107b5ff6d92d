/*
 * Rewinds the decoder state to position 0 by writing into the existing arrays, without replacing
 * them.
 */
#include "speech/inference/DecodingInputs.h"

#include <algorithm>

namespace Sonalet {

void DecodingInputs::reset(int maxTokenContext) {
    const auto positions = std::min(kvCacheUpdateMask_.count(), decoderKeyPaddingMask_.count());
    // Exclusive end of the range to close; a context of 1 closes nothing.
    const auto open = std::clamp<std::int64_t>(maxTokenContext, 1, positions);
    cacheLength_[0] = 0;
    decoderKeyPaddingMask_[0] = 0;
    kvCacheUpdateMask_[0] = 1;
    for (std::int64_t i = 1; i < open; ++i) {
        decoderKeyPaddingMask_[i] = closedPosition;
        kvCacheUpdateMask_[i] = 0;
    }
}

} // namespace Sonalet
