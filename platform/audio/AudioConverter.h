// Converts 32-bit float audio between sample rates and channel counts (libswresample), pulling
// its input from a caller's block and filling one output buffer per call.
// One thread at a time per converter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/AudioPCMBuffer.h"

struct SwrContext;

namespace Platform {

class AudioConverter {
public:
    enum class InputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
    enum class OutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

    // Asked for input with the number of frames the converter could use now; sets the status
    // and gives a buffer in the input format when it has data.
    using InputBlock = std::function<std::shared_ptr<const AudioPCMBuffer>(std::uint32_t frameCount,
                                                                           InputStatus& status)>;

    struct Result {
        OutputStatus status;
        std::optional<std::string> error;
    };

    // Nothing when either format is not 32-bit float or the converter cannot be set up.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& inputFormat,
                                                const AudioFormat& outputFormat);
    ~AudioConverter();

    const AudioFormat& inputFormat() const { return inputFormat_; }
    const AudioFormat& outputFormat() const { return outputFormat_; }

    // Fills the output buffer (in the output format) from its start until it is full, the
    // block has no data now, or the block's stream ended and everything held back was written.
    // After an end of stream the converter starts afresh on the next call.
    Result convert(AudioPCMBuffer& output, const InputBlock& inputBlock);

    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

private:
    struct ResamplerDeleter {
        void operator()(SwrContext* swr) const;
    };
    using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;

    AudioConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat, Resampler swr);
    // Writes what the library makes of the input's frames [offset, offset + frames) (no input:
    // of what it holds back) into at most `room` free frames of the output. Frames written, or a
    // negative library code.
    int write(AudioPCMBuffer& output, const AudioPCMBuffer* input, std::uint32_t room,
              std::uint32_t offset = 0, std::uint32_t frames = 0);
    // Ends the stream: writes its tail and readies the library for the next one. An error text
    // on failure.
    std::optional<std::string> finishStream(AudioPCMBuffer& output);

    static constexpr std::uint32_t tailFrames = 1024;
    static constexpr std::uint32_t sliceFrames = 1 << 16;

    AudioFormat inputFormat_;
    AudioFormat outputFormat_;
    Resampler swr_;
    std::int64_t streamInputFrames_ = 0;
    std::int64_t streamOutputFrames_ = 0;
};

} // namespace Platform
