// An audio file of any container and codec FFmpeg decodes, read frame by frame as 32-bit float,
// non-interleaved samples at the file's own rate and channel count.
// One thread at a time per object; separate objects may be used from any threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/audio/AudioPCMBuffer.h"

namespace Platform {

// Opening, decoding or reading failed; what() says why.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AudioFile {
public:
    // The highest rate and the most channels a file may declare.
    static constexpr int maxSampleRate = 768000;
    static constexpr std::uint32_t maxChannelCount = 64;

    // Opens the file's first audio stream and counts its frames. Throws AudioFileError when the
    // file cannot be read, holds no audio, its codec is unknown, it declares a rate or channel
    // count beyond the maxima (before anything is decoded), or it is damaged: a PCM or FLAC
    // header that states more audio than the file holds. Other headers (an MP3's Xing/Info
    // frame, an M4A's) only estimate and never refuse a file whose audio decodes.
    explicit AudioFile(std::string path);
    ~AudioFile();

    const std::string& path() const { return path_; }
    // The file's rate and channel count as 32-bit float (the form reads deliver).
    const AudioFormat& processingFormat() const { return processingFormat_; }
    // Frames the file decodes to, as counted from its packets. Should the audio end before that
    // (damaged packets are passed over), the count becomes the frames read once a read or a move
    // reaches the end.
    std::int64_t length() const { return length_; }

    // The frame the next read starts at, from 0 to length(). Setting it moves there exactly, or
    // to the end of the audio when that comes first; throws AudioFileError when the file cannot
    // be decoded up to that point, std::out_of_range beyond length().
    std::int64_t framePosition() const { return framePosition_; }
    void setFramePosition(std::int64_t framePosition);

    // Reads up to frameCount frames (fewer only at the end of the audio) into the start of the
    // buffer, sets its frame length and advances the position. The buffer must have the
    // processing format and room for frameCount frames. Throws AudioFileError when decoding
    // fails.
    void read(AudioPCMBuffer& buffer, std::uint32_t frameCount);

    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

private:
    struct Decoder;

    void rewind();
    // Decodes until decoded frames are at hand; false at the end of the stream.
    bool fillPending();
    std::uint32_t takePending(AudioPCMBuffer* buffer, std::uint32_t offset, std::uint32_t frames);

    std::string path_;
    AudioFormat processingFormat_;
    std::int64_t length_ = 0;
    std::int64_t framePosition_ = 0;
    std::unique_ptr<Decoder> decoder_;
};

} // namespace Platform
