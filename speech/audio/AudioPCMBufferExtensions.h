// Gathering audio in a PCM buffer: appending frames of one buffer to the end of another of the
// same format. Buffers are not synchronised: one thread at a time may use the two buffers.
#pragma once

#include <cstdint>

#include "platform/audio/AudioPCMBuffer.h"

namespace Sonalet {

// Appends frameCount frames of source, from startingFrame on, to the end of destination, every
// channel, and gives true. Gives false with a log line, and leaves destination unchanged, when
// the formats differ, when source holds no such frames, when either buffer holds no float
// samples, or when destination has no room for all of them.
bool appendContents(Platform::AudioPCMBuffer& destination, const Platform::AudioPCMBuffer& source,
                    std::int64_t startingFrame, std::uint32_t frameCount);

} // namespace Sonalet
