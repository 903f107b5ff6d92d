#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFile.h"
#include "speech/audio/AudioProcessor.h"
#include "tests/speech/audio/AudioTestSupport.h"
#include "tests/support/TestPaths.h"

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

void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Overwrites bytes of the file from the offset on.
void damage(const std::string& path, std::size_t offset, std::size_t count) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    for (std::size_t i = 0; i < count; ++i)
        file.put(static_cast<char>(i * 7919 % 251));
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
        const std::string path = std::string(TestPaths::fixturesFolder) + "/hostile/" + name;
        for (int attempt = 0; attempt < 3; ++attempt)
            EXPECT_THROW(AudioFile{path}, AudioFileError);
    }
}

// A file that names other files (a playlist, a list of files) would be transcribed from those:
// only the file picked is read, whatever it names; and a name that reads like a protocol of the
// library is still the file of that name.
TEST(AudioFile, ReadsOnlyTheFileNamed) {
    AudioTest::TemporaryFolder folder;
    std::filesystem::create_directory(folder.path() / "elsewhere");
    std::filesystem::copy_file(fixture("speech-44k1-stereo.mp3"),
                               folder.path() / "elsewhere" / "x.mp3");
    std::filesystem::copy_file(fixture("speech-16k-mono.wav"), folder.path() / "x.wav");
    const std::string elsewhere = "file://" + (folder.path() / "elsewhere" / "x.mp3").string();
    const struct {
        const char* name;
        std::string bytes;
    } hostile[] = {
        {"playlist.wav",
         "#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXTINF:7,\n" + elsewhere + "\n#EXT-X-ENDLIST\n"},
        {"playlist.m3u8", "#EXTM3U\n#EXTINF:7,\n" + elsewhere + "\n"},
        {"list.wav", "ffconcat version 1.0\nfile 'x.wav'\n"},
        {"list.ffconcat", "ffconcat version 1.0\nfile 'elsewhere/x.mp3'\n"},
    };
    for (const auto& c : hostile) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(AudioFile{folder.write(c.name, c.bytes).string()}, AudioFileError);
    }

    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    // Each is another recording than x.wav, which the name read as a protocol would open.
    for (const char* name : {"concat:x.wav", "file:x.wav", "subfile,,0,100,:x.wav"}) {
        SCOPED_TRACE(name);
        std::filesystem::copy_file(fixture("speech-48k-mono.wav"), name);
        try {
            EXPECT_EQ(AudioFile(name).length(), 334661);
        } catch (const AudioFileError& error) {
            ADD_FAILURE() << error.what();
        }
    }
    std::filesystem::current_path(previous);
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

// A header that declares an absurd rate or more channels than can be mixed is refused before
// anything is decoded, naming the file and the value; the highest rate and the most channels
// still load, from the file and through the loader. (A 7 KB file declaring 134 MHz once made the
// loader build filters of more than a gigabyte before failing.)
TEST(AudioFile, RefusesRatesAndChannelCountsBeyondTheMaxima) {
    AudioTest::TemporaryFolder folder;
    // 1,200 frames of 24-bit stereo silence at 2^27 Hz, about 7 KB.
    const auto absurd = folder.file("134-MHz.wav");
    {
        std::string bytes;
        const auto put = [&](std::uint32_t value, int size) {
            for (int i = 0; i < size; ++i)
                bytes.push_back(static_cast<char>(value >> (8 * i)));
        };
        const std::uint32_t rate = 1u << 27, data = 1200 * 6;
        bytes += "RIFF";
        put(36 + data, 4);
        bytes += "WAVEfmt ";
        put(16, 4);
        put(1, 2); // PCM
        put(2, 2);
        put(rate, 4);
        put(rate * 6, 4);
        put(6, 2);
        put(24, 2);
        bytes += "data";
        put(data, 4);
        bytes.append(data, '\0');
        std::ofstream(absurd, std::ios::binary) << bytes;
    }
    const auto silence = [](std::size_t channels) {
        return std::vector<std::vector<float>>(channels, std::vector<float>(100));
    };
    const auto write = [&](const std::string& name, int rate, std::size_t channels) {
        AudioTest::writeWav(folder.file(name), rate, silence(channels));
        return folder.file(name);
    };
    const struct {
        std::string path;
        std::string refusal; // "" when the file loads
    } cases[] = {
        {absurd, "declares a sample rate of 134217728 Hz; at most 768000 Hz can be read"},
        {write("above-768k.wav", 768001, 1),
         "declares a sample rate of 768001 Hz; at most 768000 Hz can be read"},
        {write("65-channels.wav", 16000, 65), "declares 65 channels; at most 64 can be mixed"},
        {write("768k.wav", 768000, 2), ""},
        {write("64-channels.wav", 16000, 64), ""},
    };
    // The error of the load, "" when it loads.
    const auto refusal = [](const auto& load) -> std::string {
        try {
            load();
        } catch (const AudioFileError& error) {
            return error.what();
        }
        return "";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto expected = c.refusal.empty() ? "" : "The audio file " + c.path + " " + c.refusal;
        EXPECT_EQ(refusal([&] { AudioFile file(c.path); }), expected);
        EXPECT_EQ(refusal([&] { Sonalet::AudioProcessor::loadAudioAsFloatArray(c.path); }),
                  expected);
    }
}

// Below 32 kHz an MP3 frame holds 576 samples, and the decoder's delay that the Xing/Info frame
// asks to skip reaches beyond the first. Every rate, with and without that frame, CBR and VBR,
// and files damaged in the middle or cut short, load with the length ffmpeg decodes them to.
TEST(AudioFile, MP3sOfEveryRateLoadWithTheLengthFFmpegDecodes) {
    const struct {
        std::string name;
        std::string options;
        std::size_t damagedAt = 0; // the offset of 300 bytes overwritten, or none
        std::size_t cutTo = 0;     // the size the file is cut to, or none
    } variants[] = {
        {"cbr", "-b:a 32k"},
        {"vbr", "-q:a 6"},
        {"cbr-no-xing", "-b:a 32k -write_xing 0"},
        {"vbr-no-xing", "-q:a 6 -write_xing 0"},
        {"damaged", "-b:a 32k", 4000},
        {"cut", "-b:a 32k", 0, 9001},
    };
    AudioTest::TemporaryFolder folder;
    struct File {
        std::string path;
        int rate;
    };
    std::vector<File> files;
    // One ffmpeg run makes them all, and one decodes them all.
    std::string encode =
        "ffmpeg -nostdin -v error -y -t 3 -i '" + fixture("speech-16k-mono.wav") + "'";
    std::string decode = "ffmpeg -nostdin -v error -y";
    std::string outputs;
    for (const int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
        for (const auto& variant : variants) {
            const std::string path =
                folder.file(variant.name + "-" + std::to_string(rate) + ".mp3");
            encode += " -map 0:a -ar " + std::to_string(rate) + " -c:a libmp3lame " +
                      variant.options + " '" + path + "'";
            decode += " -i '" + path + "'";
            outputs +=
                " -map " + std::to_string(files.size()) + ":a -f f32le -ac 1 '" + path + ".raw'";
            files.push_back({path, rate});
        }
    }
    run(encode);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& variant = variants[i % std::size(variants)];
        if (variant.damagedAt > 0)
            damage(files[i].path, variant.damagedAt, 300);
        if (variant.cutTo > 0)
            std::filesystem::resize_file(files[i].path, variant.cutTo);
    }
    run(decode + outputs);

    for (const auto& [path, rate] : files) {
        SCOPED_TRACE(path);
        const auto expected =
            static_cast<std::int64_t>(std::filesystem::file_size(path + ".raw") / sizeof(float));
        const std::int64_t frame = rate < 32000 ? 576 : 1152;
        AudioFile file(path);
        ASSERT_EQ(file.processingFormat().sampleRate, rate);
        const auto read = static_cast<std::int64_t>(readAll(file, 10000).size());
        EXPECT_NEAR(read, expected, frame);
        EXPECT_EQ(file.length(), read) << "the length is what reads give";

        const auto samples = Sonalet::AudioProcessor::loadAudioAsFloatArray(path);
        EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(read) * 16000 / rate,
                    2);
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
