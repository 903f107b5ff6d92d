/*
 * Loads fixture and generated files through the audio processor and follows the samples through
 * reading, channel mixing, resampling and window fitting. Loaded audio is expected as 16 kHz mono,
 * so expected lengths are worked out as duration times 16000. Later tests call the single stages
 * directly, where rounding and scaling can be checked with small numbers. Bad input has to end in
 * an error type, an empty result or a log line, depending on the stage.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/support/ContractError.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/values/WhisperError.h"
#include "tests/speech/audio/AudioTestSupport.h"

using namespace Sonalet;
using AudioTest::fixture;
using ChannelMode = AudioInputConfig::ChannelMode;
using AudioTest::makeBuffer;
using Platform::AudioFormat;
using Platform::AudioPCMBuffer;

namespace {

// Uses magnitudes, so a negative excursion counts as much as a positive one. An empty vector gives
// 0.
float peak(const std::vector<float>& samples) {
    float result = 0;
    for (float s : samples)
        result = std::max(result, std::fabs(s));
    return result;
}

std::vector<float> channel0(const AudioPCMBuffer& buffer) {
    return {buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength()};
}

// Turns an expected exception into a value that can be compared. Exceptions of other types pass
// through and fail the calling test.
WhisperError loadError(const std::function<void()>& load) {
    try {
        load();
    } catch (const WhisperError& error) {
        return error;
    }
    // The value returned below is itself a loadAudioFailed error and could satisfy a caller that
    // compares only the case, so the failure has to be recorded here.
    ADD_FAILURE() << "no WhisperError";
    return WhisperError::loadAudioFailed("");
}

} // namespace

TEST(AudioLoading, EveryFormatBecomes16kHzMonoOfItsDuration) {
    struct Case {
        const char* name;
        double seconds;
        double tolerance;
    };
    // The lengths are written as source frames over source rate. For 307470 frames at 44.1 kHz
    // this gives 111553.7 frames at 16 kHz, cut to 111553. The check allows one frame more or
    // less, and for the m4a file another 0.03 s, or 480 frames.
    const Case cases[] = {
        {"speech-16k-mono.wav", 168692 / 16000.0, 0},
        {"speech-44k1-stereo.wav", 307470 / 44100.0, 0},
        {"speech-48k-mono.wav", 334661 / 48000.0, 0},
        {"speech-22k05-mono.aiff", 153735 / 22050.0, 0},
        {"speech-44k1-stereo-24bit.flac", 307470 / 44100.0, 0},
        {"speech-44k1-stereo.mp3", 307470 / 44100.0, 0},
        {"speech-44k1-stereo.m4a", 307470 / 44100.0, 0.03},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = AudioProcessor::loadAudioAsFloatArray(fixture(c.name));
        EXPECT_NEAR(static_cast<double>(samples.size()), std::trunc(c.seconds * 16000),
                    c.tolerance * 16000 + 1);
        // A silent or badly attenuated result would have the right length, so the peak is checked
        // as well.
        EXPECT_GT(peak(samples), 0.3f);
        EXPECT_LE(peak(samples), 1.0f);
    }
}

TEST(AudioLoading, A16kHzMonoFileIsReadAsItIs) {
    AudioTest::TemporaryFolder folder;
    const auto tone = AudioTest::sine(440, 16000, 16000);
    AudioTest::writeWav(folder.file("tone.wav"), 16000, {tone});
    // Channel 3 does not exist in a mono file, and asking for it must neither fail nor alter the
    // samples.
    const auto samples = AudioProcessor::loadAudioAsFloatArray(folder.file("tone.wav"),
                                                               ChannelMode::specificChannel(3));
    ASSERT_EQ(samples.size(), tone.size());
    // The tolerance is one step of a 16-bit sample plus a little for float rounding.
    for (std::size_t i = 0; i < tone.size(); ++i)
        ASSERT_NEAR(samples[i], tone[i], 1.0 / 32768 + 1e-6) << i;
}

TEST(AudioLoading, StereoIsMixedAsTheChannelModeSays) {
    // The right channel is the left at half amplitude (peaks 0.791 and 0.396).
    const auto path = fixture("speech-44k1-stereo.wav");
    const auto left = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::specificChannel(0));
    const auto right = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::specificChannel(1));
    const auto sum = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels());
    const auto onlyRight = AudioProcessor::loadAudioAsFloatArray(
        path, ChannelMode::sumChannels(std::vector<std::int64_t>{1}));
    EXPECT_NEAR(peak(left), 0.791, 0.02);
    EXPECT_NEAR(peak(right), 0.396, 0.01);
    // A sum scaled back to the loudest channel's peak is the left channel again.
    ASSERT_EQ(sum.size(), left.size());
    // The plain sum is 1.5 times the left channel and would peak near 1.19. Scaling it back to the
    // loudest channel's peak gives the left channel again. Checking every 101st sample is enough
    // to see that.
    for (std::size_t i = 0; i < sum.size(); i += 101)
        ASSERT_NEAR(sum[i], left[i], 2e-3) << i;
    EXPECT_EQ(onlyRight, right);
}

TEST(AudioLoading, AToneKeepsItsFrequencyThroughResamplingInChunks) {
    AudioTest::TemporaryFolder folder;
    const auto tone = AudioTest::sine(1000, 44100, 3 * 44100);
    AudioTest::writeWav(folder.file("tone.wav"), 44100, {tone, tone});
    // Small reads put many chunk boundaries into the stretch.
    const auto buffer = AudioProcessor::loadAudio(
        folder.file("tone.wav"), ChannelMode::sumChannels(), 0, std::nullopt, 10000);
    const auto samples = channel0(*buffer);
    // Every chunk is resampled on its own and rounded to whole frames: 13 of 10000 frames
    // (3628.1 each) and one of 2300 (834.5).
    ASSERT_EQ(samples.size(), 13 * 3628 + 834u);
    // A 1000 Hz tone crosses zero 2000 times a second, so 3 s give 6000 crossings. Lost or
    // repeated stretches at the chunk edges would change the count.
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    EXPECT_NEAR(crossings, 6000, 3);
    // Away from the chunk edges the samples follow the tone at 16 kHz.
    for (std::size_t i = 100; i < 3000; i += 7)
        ASSERT_NEAR(samples[i], 0.5 * std::sin(2 * M_PI * 1000 * i / 16000.0), 0.02) << i;
}

TEST(AudioLoading, TimesSelectTheStretch) {
    const auto path = fixture("speech-16k-mono.wav");
    const auto all = AudioProcessor::loadAudioAsFloatArray(path);
    // The file lasts about 10.54 s, so a start of 10.6 lies behind its end and gives no samples
    // instead of an error. An end of 0 also selects nothing, and an end past the file is cut to
    // its length.
    EXPECT_TRUE(
        AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 10.6).empty());
    EXPECT_TRUE(
        AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 0, 0.0).empty());
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 0, 99.0),
              all);
    const auto middle =
        AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 1.5, 2.0);
    // The end is exclusive: 1.5 s to 2.0 s are samples 24000 up to but not including 32000.
    EXPECT_EQ(middle, std::vector<float>(all.begin() + 24000, all.begin() + 32000));
    // Negative times and NaN are refused, in contrast to the out-of-range times above. NaN fails
    // every ordered comparison, so a plain test for less than zero would let it through.
    for (const auto& [start, end] : std::vector<std::pair<double, std::optional<double>>>{
             {-1.0, std::nullopt}, {NAN, std::nullopt}, {0.0, -2.0}, {0.0, NAN}}) {
        const auto error = loadError([&] {
            AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), start, end);
        });
        EXPECT_EQ(error.errorCase(), WhisperError::Case::loadAudioFailed);
    }
    // Both times are valid alone, but the end lies before the start.
    const auto error =
        loadError([&] { AudioProcessor::loadAudio(path, ChannelMode::sumChannels(), 3.0, 2.0); });
    EXPECT_EQ(error.errorCase(), WhisperError::Case::loadAudioFailed);
}

TEST(AudioLoading, LongFilesAreReadInWindowsOf600Seconds) {
    AudioTest::TemporaryFolder folder;
    for (const auto& [seconds, windows] :
         std::vector<std::pair<double, std::size_t>>{{600.0, 1}, {600.5, 2}}) {
        const auto count = static_cast<std::size_t>(seconds * 16000);
        std::vector<float> ramp(count);
        // The ramp climbs by one 16-bit step per frame and restarts after 30000, which keeps it
        // below 1.0. A gap or overlap of several frames would shift the later samples by as many
        // steps.
        for (std::size_t i = 0; i < count; ++i)
            ramp[i] = static_cast<float>((i % 30000) / 32768.0);
        AudioTest::writeWav(folder.file("long.wav"), 16000, {ramp});
        AudioTest::LogRecorder log;
        const auto samples = AudioProcessor::loadAudioAsFloatArray(folder.file("long.wav"));
        // One buffer line is logged per window. 600 s are exactly 9600000 frames and must not open
        // a second, empty window.
        EXPECT_EQ(log.count("Audio buffer details"), windows) << seconds;
        ASSERT_EQ(samples.size(), count);
        // The windows meet without gap or overlap.
        for (std::size_t i = 0; i < count; i += 4999)
            ASSERT_NEAR(samples[i], ramp[i], 1.0 / 32768) << i;
        // These are the last frame of the first window and the first frame of the second. The
        // shorter file has only the former, hence the bound check.
        for (const std::size_t i : {std::size_t{9599999}, std::size_t{9600000}})
            if (i < count) {
                EXPECT_NEAR(samples[i], ramp[i], 1.0 / 32768) << i;
            }
    }
}

TEST(AudioLoading, LogsTheSourceAndBuffer) {
    AudioTest::LogRecorder log;
    AudioProcessor::loadAudio(fixture("speech-48k-mono.wav"));
    const auto lines = log.lines();
    // Matches whole lines, so number formatting is checked too. The 334661 source frames
    // correspond to 111553.67 frames at 16 kHz, of which 111553 are expected.
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has(
        "Audio source details - Sample Rate: 48000.0 Hz, Channel Count: 1, Frame Length: 334661, "
        "Duration: 6.972104166666667s"));
    EXPECT_TRUE(has(
        "Audio buffer details - Sample Rate: 16000.0 Hz, Channel Count: 1, Frame Length: 111553, "
        "Duration: 6.9720625s"));
    EXPECT_TRUE(has("Resampling 6.97 seconds of audio"));
    EXPECT_TRUE(has("Resampling 0.00s - 6.97s"));
    // The reported memory use differs from run to run, so only the start of the line is looked
    // for.
    EXPECT_EQ(log.count("After loadAudio function - Memory usage: "), 1u);
}

TEST(AudioLoading, BadFilesGiveErrorsNotCrashes) {
    AudioTest::TemporaryFolder folder;
    // The streams here are temporaries that close at the end of their statement, so the contents
    // are on disk before the loads below.
    std::ofstream(folder.file("text.wav")) << "RIFF? no, just some words in a text file\n";
    std::ofstream(folder.file("empty.wav")).flush();
    // A header stating ten hours with nothing after it: the file's damage is the error.
    std::ofstream(folder.file("ten-hours.wav"), std::ios::binary)
        << AudioTest::audioHeader("wav", 10 * 3600 * 16000);
    const auto missing = folder.file("missing.wav");
    EXPECT_EQ(loadError([&] { AudioProcessor::loadAudioAsFloatArray(missing); }),
              WhisperError::loadAudioFailed("Resource path does not exist " + missing));
    EXPECT_EQ(loadError([&] { AudioProcessor::loadAudio(missing); }),
              WhisperError::loadAudioFailed("Resource path does not exist " + missing));
    // These files exist, so the error comes from the file reader and has a different type than for
    // a missing path.
    for (const char* name : {"text.wav", "empty.wav", "ten-hours.wav"})
        EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(folder.file(name)),
                     Platform::AudioFileError)
            << name;
}

// Every fixture cut short or with bytes overwritten at random places (fixed seed) either loads
// or fails with one of the loader's errors.
class DamagedAudio : public testing::TestWithParam<const char*> {};

TEST_P(DamagedAudio, LoadsOrFailsCleanly) {
    std::ifstream in(fixture(GetParam()), std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    AudioTest::TemporaryFolder folder;
    const auto path = folder.file(std::string("damaged-") + GetParam());
    // With a fixed seed and the draws made in separate statements, a failing variant can be
    // repeated exactly.
    std::mt19937 random(12);
    int failures = 0;
    for (int variant = 0; variant < 16; ++variant) {
        std::string bytes = original;
        // Variants 0 to 3 keep one to four fifths of the file. Variants 4 to 9 overwrite bytes in
        // the first 256, and 10 to 15 anywhere.
        if (variant < 4) {
            bytes.resize(bytes.size() * (variant + 1) / 5);
        } else {
            // Early variants hit the headers, later ones the whole file.
            const std::size_t span =
                variant < 10 ? std::min<std::size_t>(bytes.size(), 256) : bytes.size();
            for (int hit = 0; hit < 1 + variant % 4; ++hit) {
                const std::size_t at = random() % span;
                // A hit covers 1 to 16 bytes and is cut at the end of the data, so the writes
                // below stay inside the string.
                const std::size_t length =
                    std::min<std::size_t>(1 + random() % 16, bytes.size() - at);
                for (std::size_t i = 0; i < length; ++i)
                    bytes[at + i] = static_cast<char>(random());
            }
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        try {
            const auto samples = AudioProcessor::loadAudioAsFloatArray(path);
            // A damaged length field must not inflate the result, so anything of a minute or more
            // counts as wrong.
            EXPECT_LT(samples.size(), 16000u * 60) << variant;
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.errorCase(), WhisperError::Case::loadAudioFailed) << variant;
            ++failures;
        } catch (const Platform::AudioFileError&) {
            ++failures;
        }
    }
    // Either outcome is allowed per variant, so the number of failures is reported but not
    // asserted.
    RecordProperty("failures", failures);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedAudio,
                         testing::Values("speech-16k-mono.wav", "speech-44k1-stereo.wav",
                                         "speech-22k05-mono.aiff", "speech-44k1-stereo-24bit.flac",
                                         "speech-44k1-stereo.mp3", "speech-44k1-stereo.m4a"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores:
                             // "speech-16k-mono.wav" becomes "speech_16k_mono_wav".
                             std::string name = info.param;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// The capacity is frames times output rate over input rate. Halves go to the even neighbour, so
// 2.5 becomes 2 and 3.5 becomes 4. The result is at least one frame, which is why 0.4 becomes 1.
TEST(AudioResampling, CapacityIsRoundedToTheNearestFrame) {
    struct Case {
        double inputRate;
        std::uint32_t frames;
        double outputRate;
        std::uint32_t capacity;
        const char* message; // the debug line, or none for a whole number
    };
    const Case cases[] = {
        {48000, 1323000, 16000, 441000, nullptr},
        {44100, 100, 16000, 36,
         "Rounding buffer frame capacity from 36.281179138321995 to 36.0 to better fit new sample "
         "rate"},
        {16000, 5, 8000, 2,
         "Rounding buffer frame capacity from 2.5 to 2.0 to better fit new sample rate"},
        {16000, 7, 8000, 4,
         "Rounding buffer frame capacity from 3.5 to 4.0 to better fit new sample rate"},
        {16000, 1, 6400, 1,
         "Rounding buffer frame capacity from 0.4 to 1.0 to better fit new sample rate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        AudioTest::LogRecorder log;
        const auto input = makeBuffer(
            c.inputRate, {AudioTest::sine(100, static_cast<int>(c.inputRate), c.frames)});
        const auto output = AudioProcessor::resampleAudio(input, c.outputRate, 1);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->frameCapacity(), c.capacity);
        EXPECT_EQ(output->frameLength(), c.capacity);
        // A whole result such as 1323000 / 3 = 441000 needs no rounding and must log nothing.
        EXPECT_EQ(log.count("Rounding buffer frame capacity"), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(log.count(c.message), 1u);
        }
    }
}

TEST(AudioResampling, RefusesFormatsItCannotMake) {
    AudioTest::LogRecorder log;
    const auto input = makeBuffer(16000, {{0.1f, 0.2f}});
    EXPECT_FALSE(AudioProcessor::resampleAudio(input, 0, 1));
    EXPECT_FALSE(AudioProcessor::resampleAudio(input, 16000, 0));
    EXPECT_EQ(log.count("Failed to create output audio format"), 2u);
    // The fractional rate gets past the format step and fails only when the converter is made, as
    // the different log line shows.
    EXPECT_FALSE(AudioProcessor::resampleAudio(input, 16000.5, 1));
    EXPECT_EQ(log.count("Failed to create audio converter"), 1u);
}

// An index outside the buffer is skipped, and if none is left channel 0 is used.
TEST(ChannelMixing, ModesPickOrSumChannels) {
    const std::vector<float> a{0.5f, -0.25f, 0.1f}, b{-0.2f, 0.4f, 0.3f};
    struct Case {
        ChannelMode mode;
        std::vector<float> expected;
        const char* debug;
    };
    // The sums are 0.3, 0.15 and 0.4, so the factor is 1.25 and the mix becomes 0.375, 0.1875 and
    // 0.5. For the list 0, 0 the scaling gives channel a again whether or not the repeat is
    // dropped.
    const float sumScale = 0.5f / 0.4f; // the loudest channel's peak over the sum's peak
    const Case cases[] = {
        {ChannelMode::specificChannel(1), b, nullptr},
        {ChannelMode::specificChannel(-1), a, nullptr},
        {ChannelMode::specificChannel(2), a, nullptr},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{5, 7}), a,
         "No valid channel indices provided, defaulting to first channel"},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{0, 0}), a, nullptr},
        {ChannelMode::sumChannels(), {0.3f * sumScale, 0.15f * sumScale, 0.4f * sumScale}, nullptr},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{}),
         {0.3f * sumScale, 0.15f * sumScale, 0.4f * sumScale},
         nullptr},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{1, 9}), b, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nlohmann::json(c.mode).dump());
        AudioTest::LogRecorder log;
        const auto mono = AudioProcessor::convertToMono(makeBuffer(16000, {a, b}), c.mode);
        ASSERT_TRUE(mono);
        EXPECT_EQ(mono->format().channelCount, 1u);
        const auto samples = channel0(*mono);
        ASSERT_EQ(samples.size(), c.expected.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            EXPECT_NEAR(samples[i], c.expected[i], 1e-6) << i;
        if (c.debug) {
            EXPECT_EQ(log.count(c.debug), 1u);
        }
    }
}

TEST(ChannelMixing, CancellingChannelsAreDividedByTheFloor) {
    const auto mono = AudioProcessor::convertToMono(
        makeBuffer(16000, {{0.5f, -0.5f}, {-0.5f, 0.49999f}}), ChannelMode::sumChannels());
    // Sum peak 1e-5 is below 1e-4: the mix is multiplied by 0.5 / 1e-4.
    EXPECT_NEAR(channel0(*mono)[1], -1e-5f * 0.5f / 1e-4f, 1e-3);
}

TEST(ChannelMixing, MonoComesBackAsItIsAndIntegerBuffersAreRefused) {
    const auto mono = makeBuffer(16000, {{0.1f}});
    // The returned pointer is compared, so the very same buffer is expected and not a copy.
    EXPECT_EQ(AudioProcessor::convertToMono(mono, ChannelMode::specificChannel(1)), mono);
    AudioTest::LogRecorder log;
    const auto integers = AudioPCMBuffer::make(
        *AudioFormat::make(16000, 2, Platform::CommonFormat::pcmFormatInt16), 4);
    EXPECT_FALSE(AudioProcessor::convertToMono(integers, ChannelMode::sumChannels()));
    EXPECT_EQ(log.count("Buffer did not contain floatChannelData."), 1u);
}

TEST(BufferToArray, CopiesChannelZeroAndClearsIt) {
    std::vector<float> samples(5000);
    // The small offset keeps every sample above zero, so a sample that was not cleared cannot be
    // mistaken for a cleared one.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.001f * static_cast<float>(i % 977) + 0.0001f;
    // 1024 leaves a remainder of 904 frames, 1 is the smallest step and 7000 exceeds the buffer.
    // The buffer is made anew each time because the conversion wipes it.
    for (const std::int64_t chunk : {1024, 1, 7000}) {
        const auto buffer = makeBuffer(16000, {samples, samples});
        EXPECT_EQ(AudioProcessor::convertBufferToArray(*buffer, chunk), samples);
        EXPECT_EQ(channel0(*buffer), std::vector<float>(samples.size(), 0.0f));
    }
    const auto buffer = makeBuffer(16000, {samples});
    EXPECT_THROW(AudioProcessor::convertBufferToArray(*buffer, 0), OndrelCore::ContractError);
}

TEST(WindowFitting, PadsTrimsAndRefuses) {
    AudioProcessor processor;
    std::vector<float> hundred(100);
    // The values start at 1, so zeros in a result can only be padding.
    for (std::size_t i = 0; i < hundred.size(); ++i)
        hundred[i] = static_cast<float>(i + 1);
    // The window as a float32 array of shape [length], read back as samples.
    const auto window = [&](std::int64_t start,
                            std::int64_t length) -> std::optional<std::vector<float>> {
        const auto fitted = processor.padOrTrim(hundred, start, length);
        if (!fitted)
            return std::nullopt;
        EXPECT_EQ(fitted->shape(), (std::vector<std::int64_t>{length}));
        EXPECT_EQ(fitted->dataType(), ML::MLMultiArrayDataType::float32);
        const auto* data = static_cast<const float*>(fitted->dataPointer());
        // The samples are copied out because the array, and with it the data pointer, is gone once
        // the lambda returns.
        return std::vector<float>(data, data + fitted->count());
    };
    const auto padded = window(0, 480000);
    ASSERT_TRUE(padded);
    ASSERT_EQ(padded->size(), 480000u);
    EXPECT_TRUE(std::equal(hundred.begin(), hundred.end(), padded->begin()));
    EXPECT_TRUE(std::all_of(padded->begin() + 100, padded->end(), [](float s) { return s == 0; }));
    // Ten samples remain from index 90, and ten zeros fill the window.
    EXPECT_EQ(window(90, 20), (std::vector<float>{91, 92, 93, 94, 95, 96, 97, 98, 99, 100,
                                                  0,  0,  0,  0,  0,  0,  0,  0,  0,  0}));
    EXPECT_EQ(window(10, 3), (std::vector<float>{11, 12, 13}));
    EXPECT_FALSE(window(10, 0));
    AudioTest::LogRecorder log;
    // The start must be below the sample count, so 100 is refused although padding could have
    // filled the window. The recorder starts after the zero-length request, so only these two
    // refusals are counted.
    EXPECT_FALSE(window(100, 480000));
    EXPECT_FALSE(window(-1, 480000));
    EXPECT_EQ(log.count("startIndex is outside the buffer size"), 2u);
}

TEST(BatchLoading, ResultsComeInTheOrderOfThePaths) {
    const AudioProcessor processor;
    EXPECT_TRUE(
        processor.loadAudio(std::vector<std::string>{}, ChannelMode::sumChannels()).empty());
    const std::string missing = fixture("missing.wav");
    // The missing file sits between good ones to show that its failure takes its own slot and does
    // not stop or shift the others.
    const std::vector<std::string> paths{fixture("speech-44k1-stereo.mp3"), missing,
                                         fixture("silence-16k-mono.wav"),
                                         fixture("speech-48k-mono.wav")};
    const auto results = processor.loadAudio(paths, ChannelMode::sumChannels());
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(std::get<std::vector<float>>(results[0]),
              AudioProcessor::loadAudioAsFloatArray(paths[0]));
    // The kind of result is asserted first, because std::get on the wrong alternative would throw
    // and hide the reason.
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(results[1]));
    EXPECT_EQ(loadError([&] { std::rethrow_exception(std::get<std::exception_ptr>(results[1])); }),
              WhisperError::loadAudioFailed("Resource path does not exist " + missing));
    EXPECT_EQ(std::get<std::vector<float>>(results[2]), std::vector<float>(32000, 0.0f));
    EXPECT_EQ(std::get<std::vector<float>>(results[3]).size(), 111553u);
}
