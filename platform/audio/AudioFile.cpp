#include "platform/audio/AudioFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libswresample/swresample.h>
}

namespace Platform {
namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

AudioFileError failure(const std::string& what, int code) {
    return AudioFileError(what + ": " + errorText(code));
}

// The library's own messages would go to standard error; our callers report failures instead.
void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* swr) const { swr_free(&swr); }
};

using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;

// Containers of audio that read nothing but the file itself. Playlists and lists of files (HLS,
// DASH, ffconcat, image sequences) would make the library open other files or addresses that
// the file names, and transcribe those instead.
constexpr const char* audioFormats =
    "wav,w64,aiff,caf,flac,mp3,mov,aac,loas,ogg,matroska,asf,xwma,au,ac3,eac3,dts,dtshd,truehd,"
    "mlp,amr,amrnb,amrwb,wv,ape,tta,tak,mpc,mpc8,shn,dsf,voc,gsm,avi,flv,mpeg,mpegts";

// The demuxer of the file; the library frees what it made when opening fails. The path goes as
// a "file:" address so that a name like "concat:x.wav" is the file of that name, not a protocol,
// and only the file protocol may be opened at all.
FormatContext openFormat(const std::string& path) {
    silenceLibraryLog();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", audioFormats, 0);
    AVFormatContext* context = nullptr;
    const int code = avformat_open_input(&context, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    // A format off the list opens as an invalid argument: say what that means here.
    if (code == AVERROR(EINVAL))
        throw AudioFileError("Cannot open audio file " + path + ": not an audio format");
    if (code < 0)
        throw failure("Cannot open audio file " + path, code);
    return FormatContext(context);
}

// A demuxer positioned on the file's best audio stream; every other stream is skipped.
struct Input {
    FormatContext context;
    AVStream* stream = nullptr;

    explicit Input(const std::string& path) : context(openFormat(path)) {
        const int code = avformat_find_stream_info(context.get(), nullptr);
        if (code < 0)
            throw failure("Cannot read audio file " + path, code);
        const int index =
            av_find_best_stream(context.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index < 0)
            throw AudioFileError("No audio in file " + path);
        for (unsigned i = 0; i < context->nb_streams; ++i)
            context->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        stream = context->streams[index];
    }
};

std::uint32_t littleEndian32(const char* bytes) {
    return AV_RL32(reinterpret_cast<const std::uint8_t*>(bytes));
}

// The byte count that the "data" chunk of a RIFF/WAVE file states; nothing when the file is
// not one or states no count (0 and 0xFFFFFFFF are left by writers that never finished).
std::optional<std::uint32_t> wavDataBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[12];
    if (!in.read(header, sizeof header) || std::string_view(header, 4) != "RIFF" ||
        std::string_view(header + 8, 4) != "WAVE")
        return std::nullopt;
    char chunk[8];
    while (in.read(chunk, sizeof chunk)) {
        const std::uint32_t size = littleEndian32(chunk + 4);
        if (std::string_view(chunk, 4) == "data") {
            if (size == 0 || size == 0xFFFFFFFF)
                return std::nullopt;
            return size;
        }
        in.seekg(std::streamoff{size} + (size & 1), std::ios::cur);
    }
    return std::nullopt;
}

// The frames that the header of a PCM or FLAC file states, at the given rate: such headers
// state the length exactly. Nothing for other codecs, whose stated lengths may be estimates, and
// for headers that state none. The library caps a WAV data size at what the file holds, so that
// one is read from the file itself.
std::optional<std::int64_t> statedFrames(const Input& input, const std::string& path,
                                         int sampleRate) {
    const AVCodecParameters& codec = *input.stream->codecpar;
    if (av_get_exact_bits_per_sample(codec.codec_id) <= 0 && codec.codec_id != AV_CODEC_ID_FLAC)
        return std::nullopt;
    if (std::string_view(input.context->iformat->name) == "wav") {
        const auto bytes = wavDataBytes(path);
        if (!bytes || codec.block_align <= 0)
            return std::nullopt;
        return *bytes / codec.block_align;
    }
    const AVStream& stream = *input.stream;
    if (input.context->duration_estimation_method != AVFMT_DURATION_FROM_STREAM ||
        stream.duration == AV_NOPTS_VALUE || stream.duration <= 0)
        return std::nullopt;
    return av_rescale_q(stream.duration, stream.time_base, AVRational{1, sampleRate});
}

// A header may declare any rate or channel count. Resampling from an absurd rate builds filters
// of gigabytes before any sample is read, and the sample converter takes at most 64 channels, so
// such files are turned away before anything is decoded.
void refuseUnsupported(const AVCodecParameters& codec, const std::string& path) {
    if (codec.sample_rate > AudioFile::maxSampleRate)
        throw AudioFileError("The audio file " + path + " declares a sample rate of " +
                             std::to_string(codec.sample_rate) + " Hz; at most " +
                             std::to_string(AudioFile::maxSampleRate) + " Hz can be read");
    if (codec.ch_layout.nb_channels > static_cast<int>(AudioFile::maxChannelCount))
        throw AudioFileError("The audio file " + path + " declares " +
                             std::to_string(codec.ch_layout.nb_channels) + " channels; at most " +
                             std::to_string(AudioFile::maxChannelCount) + " can be mixed");
}

std::string seconds(std::int64_t frames, int sampleRate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(frames) / sampleRate);
    return text;
}

std::unique_ptr<AVPacket, PacketDeleter> makePacket() {
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!packet)
        throw AudioFileError("Out of memory");
    return packet;
}

std::unique_ptr<AVFrame, FrameDeleter> makeFrame() {
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!frame)
        throw AudioFileError("Out of memory");
    return frame;
}

// Frames the stream decodes to, from the packets' durations less the samples the decoder is
// told to drop, counted as the decoder drops them: a skip at the start may reach over several
// packets (an MP3 at 24 kHz or less skips more than its first frame), padding at the end only
// within one. Nothing when a packet does not state its duration.
std::optional<std::int64_t> countFramesFromPackets(Input& input, int sampleRate) {
    auto packet = makePacket();
    std::int64_t total = 0;
    std::int64_t skipping = 0;
    int code;
    while ((code = av_read_frame(input.context.get(), packet.get())) >= 0) {
        const bool counted =
            packet->stream_index == input.stream->index && !(packet->flags & AV_PKT_FLAG_DISCARD);
        if (counted) {
            if (packet->duration <= 0)
                return std::nullopt;
            std::int64_t frames =
                av_rescale_q(packet->duration, input.stream->time_base, AVRational{1, sampleRate});
            std::int64_t padding = 0;
            std::size_t size = 0;
            if (const std::uint8_t* skip =
                    av_packet_get_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
                skip && size >= 10) {
                skipping = AV_RL32(skip);
                padding = AV_RL32(skip + 4);
            }
            const std::int64_t skipped = std::min(frames, skipping);
            skipping -= skipped;
            frames -= skipped;
            if (padding <= frames)
                frames -= padding;
            total += frames;
        }
        av_packet_unref(packet.get());
    }
    if (code != AVERROR_EOF)
        throw failure("Cannot read audio data", code);
    return total;
}

} // namespace

struct AudioFile::Decoder {
    Input input;
    std::unique_ptr<AVCodecContext, CodecDeleter> codec;
    std::unique_ptr<AVPacket, PacketDeleter> packet = makePacket();
    std::unique_ptr<AVFrame, FrameDeleter> frame = makeFrame();
    std::unique_ptr<SwrContext, ResamplerDeleter> sampleConverter;
    std::vector<float> converted;
    std::vector<const float*> planes;
    std::uint32_t pendingOffset = 0;
    std::uint32_t pendingFrames = 0;
    bool flushed = false;
    bool decodedAny = false;
    int damage = 0; // the last error of a packet passed over

    explicit Decoder(const std::string& path) : input(path) {
        refuseUnsupported(*input.stream->codecpar, path);
        const AVCodec* decoder = avcodec_find_decoder(input.stream->codecpar->codec_id);
        if (!decoder)
            throw AudioFileError("Unsupported audio codec in file " + path);
        codec.reset(avcodec_alloc_context3(decoder));
        if (!codec)
            throw AudioFileError("Out of memory");
        int code = avcodec_parameters_to_context(codec.get(), input.stream->codecpar);
        if (code >= 0) {
            codec->pkt_timebase = input.stream->time_base;
            code = avcodec_open2(codec.get(), decoder, nullptr);
        }
        if (code < 0)
            throw failure("Cannot decode audio file " + path, code);
    }

    std::optional<AudioFormat> format() const {
        return AudioFormat::standard(codec->sample_rate, static_cast<std::uint32_t>(std::max(
                                                             0, codec->ch_layout.nb_channels)));
    }

    // Points the planes at the frame's samples as 32-bit float, converting other sample types.
    void takeFrame(const AudioFormat& format) {
        const auto channels = format.channelCount;
        if (frame->sample_rate != static_cast<int>(format.sampleRate) ||
            frame->ch_layout.nb_channels != static_cast<int>(channels))
            throw AudioFileError("The audio format changes within the file");
        const auto frames = static_cast<std::uint32_t>(std::max(0, frame->nb_samples));
        planes.resize(channels);
        if (frame->format == AV_SAMPLE_FMT_FLTP) {
            for (std::uint32_t c = 0; c < channels; ++c)
                planes[c] = reinterpret_cast<const float*>(frame->extended_data[c]);
        } else {
            convert(channels, frames);
        }
        pendingOffset = 0;
        pendingFrames = frames;
    }

    void convert(std::uint32_t channels, std::uint32_t frames) {
        if (!sampleConverter) {
            AVChannelLayout layout{};
            av_channel_layout_default(&layout, static_cast<int>(channels));
            SwrContext* swr = nullptr;
            int code = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate,
                                           &layout, static_cast<AVSampleFormat>(frame->format),
                                           frame->sample_rate, 0, nullptr);
            sampleConverter.reset(swr);
            if (code >= 0)
                code = swr_init(swr);
            if (code < 0)
                throw failure("Cannot convert audio samples", code);
        }
        converted.resize(std::size_t{channels} * frames);
        std::vector<std::uint8_t*> out(channels);
        for (std::uint32_t c = 0; c < channels; ++c) {
            out[c] = reinterpret_cast<std::uint8_t*>(converted.data() + std::size_t{c} * frames);
            planes[c] = converted.data() + std::size_t{c} * frames;
        }
        const int code = swr_convert(sampleConverter.get(), out.data(), static_cast<int>(frames),
                                     const_cast<const std::uint8_t**>(frame->extended_data),
                                     static_cast<int>(frames));
        if (code < 0)
            throw failure("Cannot convert audio samples", code);
        if (static_cast<std::uint32_t>(code) != frames)
            throw AudioFileError("Cannot convert audio samples");
    }

    // Decodes the next frame; false at the end of the stream. A damaged packet is passed over,
    // as players do, unless nothing at all decodes.
    bool next(const AudioFormat& format) {
        while (true) {
            int code = avcodec_receive_frame(codec.get(), frame.get());
            if (code == 0) {
                decodedAny = true;
                takeFrame(format);
                return true;
            }
            if (code == AVERROR_EOF || (flushed && code == AVERROR(EAGAIN))) {
                if (!decodedAny && damage < 0)
                    throw failure("Cannot decode audio", damage);
                return false;
            }
            if (code != AVERROR(EAGAIN))
                passOver(code);
            if (flushed)
                continue;
            code = av_read_frame(input.context.get(), packet.get());
            if (code == AVERROR_EOF) {
                flushed = true;
                code = avcodec_send_packet(codec.get(), nullptr);
            } else if (code < 0) {
                throw failure("Cannot read audio data", code);
            } else if (packet->stream_index == input.stream->index) {
                code = avcodec_send_packet(codec.get(), packet.get());
                av_packet_unref(packet.get());
            } else {
                av_packet_unref(packet.get());
            }
            if (code < 0)
                passOver(code);
        }
    }

    // Remembers damaged data; any other failure ends the decoding.
    void passOver(int code) {
        if (code != AVERROR_INVALIDDATA)
            throw failure("Cannot decode audio", code);
        damage = code;
    }
};

AudioFile::AudioFile(std::string path) : path_(std::move(path)) {
    struct stat status {};
    if (stat(path_.c_str(), &status) != 0)
        throw AudioFileError("Cannot open audio file " + path_ + ": " + std::strerror(errno));
    // A pipe or device could block forever or never end.
    if (!S_ISREG(status.st_mode))
        throw AudioFileError("Not a regular file: " + path_);
    decoder_ = std::make_unique<Decoder>(path_);
    const auto format = decoder_->format();
    if (!format)
        throw AudioFileError("Unknown sample rate or channel count in file " + path_);
    processingFormat_ = *format;
    const int rate = decoder_->codec->sample_rate;
    Input scan(path_);
    if (const auto frames = countFramesFromPackets(scan, rate)) {
        length_ = *frames;
    } else {
        while (fillPending())
            length_ += takePending(nullptr, 0, decoder_->pendingFrames);
        rewind();
    }
    // Less than the header promises, beyond a tenth of a second that careless writers miscount.
    const auto stated = statedFrames(scan, path_, rate);
    if (stated && (length_ == 0 || *stated - length_ > rate / 10))
        throw AudioFileError("The audio file " + path_ + " is damaged: its header states " +
                             seconds(*stated, rate) + " s of audio, of which " +
                             seconds(length_, rate) + " s can be read");
}

AudioFile::~AudioFile() = default;

void AudioFile::rewind() {
    decoder_ = std::make_unique<Decoder>(path_);
    if (decoder_->format() != processingFormat_)
        throw AudioFileError("The audio format changes within the file");
    framePosition_ = 0;
}

bool AudioFile::fillPending() {
    return decoder_->pendingOffset < decoder_->pendingFrames || decoder_->next(processingFormat_);
}

std::uint32_t AudioFile::takePending(AudioPCMBuffer* buffer, std::uint32_t offset,
                                     std::uint32_t frames) {
    auto& decoder = *decoder_;
    const std::uint32_t count = std::min(frames, decoder.pendingFrames - decoder.pendingOffset);
    if (buffer) {
        for (std::uint32_t c = 0; c < processingFormat_.channelCount; ++c)
            std::memcpy(buffer->floatChannelData(c) + offset,
                        decoder.planes[c] + decoder.pendingOffset, count * sizeof(float));
    }
    decoder.pendingOffset += count;
    return count;
}

void AudioFile::setFramePosition(std::int64_t framePosition) {
    if (framePosition < 0 || framePosition > length_)
        throw std::out_of_range("Frame position outside the audio file");
    if (framePosition < framePosition_)
        rewind();
    while (framePosition_ < framePosition) {
        if (!fillPending()) {
            length_ = framePosition_;
            return;
        }
        framePosition_ += takePending(nullptr, 0,
                                      static_cast<std::uint32_t>(std::min<std::int64_t>(
                                          framePosition - framePosition_, UINT32_MAX)));
    }
}

void AudioFile::read(AudioPCMBuffer& buffer, std::uint32_t frameCount) {
    if (buffer.format() != processingFormat_ || frameCount > buffer.frameCapacity())
        throw std::invalid_argument("The buffer does not fit the audio file's read");
    const auto wanted =
        static_cast<std::uint32_t>(std::min<std::int64_t>(frameCount, length_ - framePosition_));
    std::uint32_t copied = 0;
    while (copied < wanted) {
        if (!fillPending()) {
            length_ = framePosition_ + copied;
            break;
        }
        copied += takePending(&buffer, copied, wanted - copied);
    }
    buffer.setFrameLength(copied);
    framePosition_ += copied;
}

} // namespace Platform
