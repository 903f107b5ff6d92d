/*
 * Resamples and remixes planar float audio through one library context that keeps its state
 * between calls. convert first drains what the context holds, then asks the caller's block for
 * input and feeds it in through write, which appends to the output and advances the stream's frame
 * counters. At the end of the stream finishStream uses those counters to limit the tail, then
 * resets both them and the context. Input that finds no room in the output waits in the library
 * for the next convert.
 */
#include "platform/audio/AudioConverter.h"

#include <cmath>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace Platform {
namespace {

// Rates the library takes as whole numbers.
bool isWholeRate(double rate) {
    // The upper bound keeps the later casts to int in range. A fractional rate such as 44100.5 is
    // refused, and NaN fails the comparisons.
    return rate >= 1 && rate <= INT32_MAX && std::floor(rate) == rate;
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& inputFormat,
                                                     const AudioFormat& outputFormat) {
    for (const auto& format : {inputFormat, outputFormat}) {
        if (format.commonFormat != CommonFormat::pcmFormatFloat32 ||
            !isWholeRate(format.sampleRate) || format.channelCount == 0 ||
            format.channelCount > INT32_MAX)
            return nullptr;
    }
    AVChannelLayout inLayout{}, outLayout{};
    av_channel_layout_default(&inLayout, static_cast<int>(inputFormat.channelCount));
    av_channel_layout_default(&outLayout, static_cast<int>(outputFormat.channelCount));
    SwrContext* made = nullptr;
    // The output's settings come before the input's. The planar sample format means one pointer
    // per channel, as write supplies them.
    const int code = swr_alloc_set_opts2(
        &made, &outLayout, AV_SAMPLE_FMT_FLTP, static_cast<int>(outputFormat.sampleRate), &inLayout,
        AV_SAMPLE_FMT_FLTP, static_cast<int>(inputFormat.sampleRate), 0, nullptr);
    // Owned before the result is checked, so a context that fails to initialise is still freed.
    Resampler swr(made);
    if (code < 0 || swr_init(swr.get()) < 0)
        return nullptr;
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<AudioConverter>(
        new AudioConverter(inputFormat, outputFormat, std::move(swr)));
}

void AudioConverter::ResamplerDeleter::operator()(SwrContext* swr) const {
    swr_free(&swr);
}

AudioConverter::AudioConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat,
                               Resampler swr)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), swr_(std::move(swr)) {}

AudioConverter::~AudioConverter() = default;

int AudioConverter::write(AudioPCMBuffer& output, const AudioPCMBuffer* input, std::uint32_t room,
                          std::uint32_t offset, std::uint32_t frames) {
    // New frames go after those already in the output, so repeated calls within one convert
    // append.
    const std::uint32_t written = output.frameLength();
    std::vector<std::uint8_t*> out(outputFormat_.channelCount);
    for (std::uint32_t c = 0; c < out.size(); ++c)
        out[c] = reinterpret_cast<std::uint8_t*>(output.floatChannelData(c) + written);
    // Without input the list stays empty but not null: a null list would make the library
    // flush its filter with a mirrored tail, which it cannot do for very short streams.
    std::vector<const std::uint8_t*> in(inputFormat_.channelCount);
    for (std::uint32_t c = 0; input && c < in.size(); ++c)
        in[c] = reinterpret_cast<const std::uint8_t*>(input->floatChannelData(c) + offset);
    const auto inputFrames = input ? std::min<std::uint32_t>(frames, INT32_MAX) : 0;
    const int code = swr_convert(swr_.get(), out.data(),
                                 static_cast<int>(std::min<std::uint32_t>(room, INT32_MAX)),
                                 in.data(), static_cast<int>(inputFrames));
    if (code > 0) {
        output.setFrameLength(written + static_cast<std::uint32_t>(code));
        streamOutputFrames_ += code;
    }
    // The silence fed by finishStream is counted here too, but does no harm: the expected length
    // is computed before it, and the counters are zeroed after it.
    if (code >= 0)
        streamInputFrames_ += inputFrames;
    return code;
}

AudioConverter::Result AudioConverter::convert(AudioPCMBuffer& output,
                                               const InputBlock& inputBlock) {
    if (output.format() != outputFormat_)
        return {OutputStatus::error, "The output buffer is not in the converter's output format"};
    // Earlier contents of the buffer are discarded, and room() starts at the full capacity.
    output.setFrameLength(0);
    const auto room = [&] { return output.frameCapacity() - output.frameLength(); };
    while (room() > 0) {
        // What the library still holds back from earlier input comes out first.
        if (const int code = write(output, nullptr, room()); code != 0) {
            if (code < 0)
                return {OutputStatus::error, errorText(code)};
            // Drains until the library gives nothing, so the block is not asked for input while
            // older frames still wait.
            continue;
        }
        // A block that leaves the status alone ends the stream.
        InputStatus status = InputStatus::endOfStream;
        // A request for 1000 output frames from 44100 Hz to 16000 Hz asks for 2757 input frames
        // (2756.25 rounded up). It is only a hint: a buffer of another length is taken as well.
        const auto wanted = static_cast<std::uint32_t>(
            std::ceil(room() * inputFormat_.sampleRate / outputFormat_.sampleRate));
        const auto input = inputBlock(wanted, status);
        // Frames written so far stay in the output, so this status can come with a partly filled
        // buffer.
        if (status == InputStatus::noDataNow)
            return {OutputStatus::inputRanDry, std::nullopt};
        if (status == InputStatus::haveData) {
            if (!input || input->format() != inputFormat_)
                return {OutputStatus::error,
                        "The input buffer is not in the converter's input format"};
            // Fed in slices while the output has room, so the library need not copy the whole
            // input.
            const std::uint32_t total = input->frameLength();
            for (std::uint32_t offset = 0; offset < total;) {
                // Once the output is full, the rest goes in as one piece for the library to keep.
                // Of 200000 frames, if the first slice of 65536 fills the output, the remaining
                // 134464 follow at once.
                const std::uint32_t frames =
                    room() > 0 ? std::min(total - offset, sliceFrames) : total - offset;
                if (const int code = write(output, input.get(), room(), offset, frames); code < 0)
                    return {OutputStatus::error, errorText(code)};
                offset += frames;
            }
            continue;
        }
        if (const auto error = finishStream(output))
            return {OutputStatus::error, error};
        return {OutputStatus::endOfStream, std::nullopt};
    }
    return {OutputStatus::haveData, std::nullopt};
}

std::optional<std::string> AudioConverter::finishStream(AudioPCMBuffer& output) {
    // Silence pushes the filter's tail out, up to the frames the stream's input makes at the
    // output rate; then the library starts afresh.
    const auto expected =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(streamInputFrames_) *
                                            outputFormat_.sampleRate / inputFormat_.sampleRate));
    // The expected length is rounded up: 1000 input frames from 44100 Hz to 16000 Hz make 363
    // output frames (362.8).
    const auto silence = AudioPCMBuffer::make(inputFormat_, tailFrames);
    if (!silence)
        return "Out of memory";
    silence->setFrameLength(tailFrames);
    // Two calls in a row without output end the loop, so it cannot spin forever; one is tolerated,
    // as a block of silence may not complete an output frame yet.
    for (int idle = 0; idle < 2 && streamOutputFrames_ < expected &&
                       output.frameLength() < output.frameCapacity();) {
        // Capped at the frames still owed, so the silence does not lengthen the stream: with 363
        // expected and 350 written, at most 13 are taken.
        const auto room = static_cast<std::uint32_t>(std::min<std::int64_t>(
            output.frameCapacity() - output.frameLength(), expected - streamOutputFrames_));
        const int code = write(output, silence.get(), room, 0, tailFrames);
        if (code < 0)
            return errorText(code);
        idle = code == 0 ? idle + 1 : 0;
    }
    // Closing drops the silence left in the filter but keeps the settings, so swr_init alone makes
    // the context usable again. The counters describe a single stream and restart with it.
    swr_close(swr_.get());
    streamInputFrames_ = 0;
    streamOutputFrames_ = 0;
    if (const int code = swr_init(swr_.get()); code < 0)
        return errorText(code);
    return std::nullopt;
}

} // namespace Platform
