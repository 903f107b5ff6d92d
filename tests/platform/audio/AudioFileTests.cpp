#include <gtest/gtest.h>

#include <fstream>

#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFile.h"
#include "tests/speech/audio/AudioTestSupport.h"

using namespace Platform;
using AudioTest::fixture;

namespace {

struct FileCase {
    const char* name;
    double sampleRate;
    std::uint32_t channels;
    std::int64_t length; // -1: a compressed file whose length is checked by reading
};

const FileCase fileCases[] = {
    {"speech-16k-mono.wav", 16000, 1, 168692},
    {"speech-44k1-stereo.wav", 44100, 2, 307470},
    {"speech-48k-mono.wav", 48000, 1, 334661},
    {"speech-22k05-mono.aiff", 22050, 1, 153735},
    {"speech-44k1-stereo-24bit.flac", 44100, 2, 307470},
    {"speech-44k1-stereo.mp3", 44100, 2, 307470},
    {"speech-44k1-stereo.m4a", 44100, 2, -1},
};

std::vector<float> readAll(AudioFile& file, std::uint32_t step) {
    auto buffer = AudioPCMBuffer::make(file.processingFormat(), step);
    std::vector<float> left;
    do {
        file.read(*buffer, step);
        left.insert(left.end(), buffer->floatChannelData(0),
                    buffer->floatChannelData(0) + buffer->frameLength());
    } while (buffer->frameLength() == step);
    return left;
}

} // namespace

TEST(AudioFile, OpensEveryFormatWithItsRateChannelsAndLength) {
    for (const auto& c : fileCases) {
        SCOPED_TRACE(c.name);
        AudioFile file(fixture(c.name));
        EXPECT_EQ(file.processingFormat(),
                  (AudioFormat{c.sampleRate, c.channels, CommonFormat::pcmFormatFloat32}));
        if (c.length >= 0)
            EXPECT_EQ(file.length(), c.length);
        else
            EXPECT_NEAR(file.length(), 307470, 0.03 * 44100);
        // Every stated frame can be read, and nothing beyond.
        EXPECT_EQ(static_cast<std::int64_t>(readAll(file, 100000).size()), file.length());
        EXPECT_EQ(file.framePosition(), file.length());
    }
}

TEST(AudioFile, DecodesTheSameSamplesWhateverTheContainer) {
    AudioFile wav(fixture("speech-44k1-stereo.wav"));
    AudioFile flac(fixture("speech-44k1-stereo-24bit.flac"));
    const auto a = readAll(wav, 65536);
    const auto b = readAll(flac, 4096);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); i += 997)
        ASSERT_NEAR(a[i], b[i], 1e-4) << i;
}

TEST(AudioFile, MovesToAnyPositionExactly) {
    for (const char* name :
         {"speech-44k1-stereo.mp3", "speech-44k1-stereo.wav", "speech-44k1-stereo.m4a"}) {
        SCOPED_TRACE(name);
        AudioFile file(fixture(name));
        const auto all = readAll(file, 50000);
        for (const std::int64_t position : {200000, 1234, 0, 307000}) {
            file.setFramePosition(position);
            auto buffer = AudioPCMBuffer::make(file.processingFormat(), 300);
            file.read(*buffer, 300);
            ASSERT_EQ(buffer->frameLength(), std::min<std::int64_t>(300, file.length() - position));
            for (std::uint32_t i = 0; i < buffer->frameLength(); ++i)
                ASSERT_EQ(buffer->floatChannelData(0)[i], all[position + i])
                    << position << "+" << i;
        }
        EXPECT_THROW(file.setFramePosition(file.length() + 1), std::out_of_range);
    }
}

TEST(AudioFile, RefusesWhatIsNotReadableAudio) {
    AudioTest::TemporaryFolder folder;
    std::ofstream(folder.file("notes.wav")) << "These are not the sounds you are looking for.\n";
    std::ofstream(folder.file("empty.mp3")).flush();
    for (const auto& path : {folder.file("missing.wav"), folder.file("notes.wav"),
                             folder.file("empty.mp3"), folder.file("")}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(AudioFile{path}, AudioFileError);
    }
}

// Files the demuxer takes but that hold no audio, or whose stream information cannot be read;
// under the sanitizer build a leak of what the failed open made fails the test.
TEST(AudioFile, HostileFilesAreRefusedAndLeaveNothingBehind) {
    for (const char* name :
         {"no-audio-stream.srt", "damaged-wav-header-1.wav", "damaged-wav-header-2.wav"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(SAYLOFT_FIXTURES_DIR) + "/hostile/" + name;
        for (int attempt = 0; attempt < 3; ++attempt)
            EXPECT_THROW(AudioFile{path}, AudioFileError);
    }
}

TEST(AudioFile, AHeaderPromisingMoreAudioThanTheFileHoldsIsDamage) {
    AudioTest::TemporaryFolder folder;
    const std::uint32_t tenHours = 10 * 3600 * 16000;
    const std::string second(32000, '\x01'); // one second of 16-bit samples
    const struct {
        std::string name;
        std::string bytes;
        std::string damage; // "" when the file loads
        std::int64_t frames;
    } cases[] = {
        {"ten-hours.wav", AudioTest::audioHeader("wav", tenHours),
         "36000.00 s of audio, of which 0.00", 0},
        {"ten-hours.aiff", AudioTest::audioHeader("aiff", tenHours),
         "36000.00 s of audio, of which 0.00", 0},
        {"ten-hours.flac", AudioTest::audioHeader("flac", tenHours),
         "36000.00 s of audio, of which 0.00", 0},
        {"one-of-ten-hours.wav", AudioTest::audioHeader("wav", tenHours) + second,
         "36000.00 s of audio, of which 1.00", 0},
        {"one-of-ten-hours.aiff", AudioTest::audioHeader("aiff", tenHours) + second,
         "36000.00 s of audio, of which 1.00", 0},
        {"one-of-two-seconds.wav", AudioTest::audioHeader("wav", 32000) + second,
         "2.00 s of audio, of which 1.00", 0},
        {"few-of-none.wav", AudioTest::audioHeader("wav", 100), "0.01 s of audio, of which 0.00",
         0},
        // Writers that never finished leave 0 or 0xFFFFFFFF; a few frames too many are forgiven.
        {"unfinished.wav", AudioTest::audioHeader("wav", 0, 0xFFFFFFFF) + second, "", 16000},
        {"unfinished-zero.wav", AudioTest::audioHeader("wav", 0, 0) + second, "", 16000},
        {"miscounted.wav", AudioTest::audioHeader("wav", 16800) + second, "", 16000},
        {"miscounted.aiff", AudioTest::audioHeader("aiff", 16800) + second, "", 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder.file(c.name);
        std::ofstream(path, std::ios::binary) << c.bytes;
        try {
            const AudioFile file(path);
            EXPECT_EQ(c.damage, "");
            EXPECT_EQ(file.length(), c.frames);
        } catch (const AudioFileError& error) {
            EXPECT_EQ(std::string(error.what()), "The audio file " + path +
                                                     " is damaged: its header states " + c.damage +
                                                     " s can be read");
        }
    }
}

TEST(AudioConverter, FeedsEachBufferOnceAndFlushesTheTail) {
    // A rising ramp: audio handed to the converter twice would start over near the end.
    const std::uint32_t frames = 48000;
    auto input = AudioPCMBuffer::make(*AudioFormat::standard(48000, 1), frames);
    input->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        input->floatChannelData(0)[i] = static_cast<float>(i) / frames;
    auto converter = AudioConverter::make(input->format(), *AudioFormat::standard(16000, 1));
    ASSERT_TRUE(converter);
    for (int run = 0; run < 2; ++run) {
        auto output = AudioPCMBuffer::make(converter->outputFormat(), 16000);
        int requests = 0;
        const auto result =
            converter->convert(*output, [&](std::uint32_t, AudioConverter::InputStatus& status) {
                status = requests++ == 0 ? AudioConverter::InputStatus::haveData
                                         : AudioConverter::InputStatus::endOfStream;
                return requests == 1 ? input : nullptr;
            });
        EXPECT_NE(result.status, AudioConverter::OutputStatus::error);
        ASSERT_GE(output->frameLength(), 15990u);
        const float* out = output->floatChannelData(0);
        for (std::uint32_t i = 100; i + 20 < output->frameLength(); i += 50)
            ASSERT_NEAR(out[i], i / 16000.0f, 2e-3) << i;
        EXPECT_GT(out[output->frameLength() - 20], 0.99f);
    }
}
