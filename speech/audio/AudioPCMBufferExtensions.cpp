/*
 * Appends frames channel by channel with plain memory copies, after checks that all come before
 * the first write.
 */
#include "speech/audio/AudioPCMBufferExtensions.h"

#include <cstring>

#include "core/support/Logging.h"

namespace Sonalet {

using OndrelCore::Logging;

bool appendContents(Platform::AudioPCMBuffer& destination, const Platform::AudioPCMBuffer& source,
                    std::int64_t startingFrame, std::uint32_t frameCount) {
    if (destination.format() != source.format()) {
        Logging::debug("Format mismatch");
        return false;
    }
    const std::int64_t available = source.frameLength();
    // The start is compared with what is left after frameCount, so no sum can overflow: with 100
    // frames available and 30 wanted, 70 is the last start accepted.
    if (startingFrame < 0 || frameCount > available || startingFrame > available - frameCount) {
        Logging::error("Insufficient audio in buffer");
        return false;
    }
    if (!destination.floatChannelData(0) || !source.floatChannelData(0)) {
        Logging::error("Failed to access float channel data");
        return false;
    }
    const std::uint32_t length = destination.frameLength();
    if (frameCount > destination.frameCapacity() - length) {
        Logging::error("Insufficient space in buffer");
        return false;
    }
    for (std::uint32_t channel = 0; channel < destination.format().channelCount; ++channel)
        std::memcpy(destination.floatChannelData(channel) + length,
                    source.floatChannelData(channel) + startingFrame,
                    std::size_t{frameCount} * sizeof(float));
    // The length grows after the copy, and the next append starts at this new end.
    destination.setFrameLength(length + frameCount);
    return true;
}

} // namespace Sonalet
