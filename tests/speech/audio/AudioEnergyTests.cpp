/*
 * Feeds synthetic buffers of known loudness to the audio processor and compares the energies,
 * voice detection, callbacks and purging with figures that can be worked out by hand. A processed
 * buffer adds its samples and one energy record to the processor, so the tests first build up a
 * history and then read it back. The later tests cover captured-buffer conversion, the waveform
 * image, device hashing, background loading and the buffer stream. Log checks need the recorder to
 * exist before the code that writes the lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

#include "core/support/ContractError.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/values/WhisperError.h"
#include "tests/speech/audio/AudioTestSupport.h"

using namespace Sonalet;
using AudioTest::makeBuffer;
using Platform::AudioFormat;
using Platform::AudioPCMBuffer;

namespace {

// The default of 1600 samples lasts 0.1 s at 16 kHz. In a constant signal the RMS, peak and floor
// all equal the absolute value, so the expected energies follow directly from the argument.
std::vector<float> constant(float value, std::size_t count = 1600) {
    return std::vector<float>(count, value);
}

} // namespace

// A relative energy places a buffer's level in dB between a reference level and 0 dB. The
// reference comes from the records stored before the buffer: 0.1 is -20 dB, and against -40 dB
// that gives (-20 + 40) / 40 = 0.5.
TEST(BufferEnergy, RelativeToTheQuietestOfTheLastTwentyBuffers) {
    AudioProcessor processor;
    processor.processBuffer(constant(0.01f));
    processor.processBuffer(constant(0.1f));
    processor.processBuffer(constant(0.01f)); // as quiet as the quietest
    processor.processBuffer(constant(1.0f));  // full scale
    const auto energy = processor.audioEnergy();
    ASSERT_EQ(energy.size(), 4u);
    // The static calculation without a reference assumes -60 dB and would give 1/3 for 0.01, so
    // the zero here shows that the first buffer is not measured against that default.
    EXPECT_EQ(energy[0].rel, 0.0f) << "the first buffer has nothing to compare with";
    EXPECT_NEAR(energy[1].rel, 0.5f, 1e-5f); // -20 dB between -40 dB and 0 dB
    EXPECT_EQ(energy[2].rel, 0.0f);
    EXPECT_EQ(energy[3].rel, 1.0f);
    EXPECT_NEAR(energy[1].avg, 0.1f, 1e-6f);
    EXPECT_EQ(processor.relativeEnergy(),
              (std::vector<float>{energy[0].rel, energy[1].rel, energy[2].rel, energy[3].rel}));

    // The quietest record drops out of the window after 20 newer ones.
    AudioProcessor later;
    // This record has index 0 and the 25 louder ones have indices 1 to 25. Index 20 is compared
    // with records 1 to 20, so -20 dB against -60 dB gives 40 / 60, about 0.67. Index 25 is
    // compared only with records as loud as itself and gets 0.
    later.processBuffer(constant(0.001f));
    for (int i = 0; i < 24; ++i)
        later.processBuffer(constant(0.1f));
    later.processBuffer(constant(0.1f));
    EXPECT_GT(later.audioEnergy()[20].rel, 0.0f) << "record 1 still counts for record 21";
    EXPECT_EQ(later.audioEnergy()[25].rel, 0.0f) << "records 6 to 25 are all at 0.1";
}

// The squares add up to 0.25 + 1 + 0 + 0.25 = 1.5, which gives an RMS of about 0.61 over four
// samples. Peak and floor are taken from magnitudes: the peak of 1.0 comes from the sample -1.0,
// and a signed minimum would be -1.0 instead of 0.
TEST(BufferEnergy, MeasuresRmsPeakAndFloor) {
    const auto energy =
        AudioProcessor::calculateEnergy(std::vector<float>{0.5f, -1.0f, 0.0f, 0.5f});
    EXPECT_NEAR(energy.avg, std::sqrt(1.5f / 4), 1e-6f);
    EXPECT_EQ(energy.max, 1.0f);
    EXPECT_EQ(energy.min, 0.0f);
    EXPECT_NEAR(AudioProcessor::calculateAverageEnergy(constant(-0.25f)), 0.25f, 1e-7f);
}

// The level is divided by the distance from the reference to 0 dB, so a reference of 1.0 makes the
// divisor zero. Results must still end up between 0 and 1, with infinities going to the nearer end
// and NaN to 0. The third row is plain clamping: -80 dB against -60 dB is -20 / 60, which is
// raised to 0.
TEST(BufferEnergy, RelativeEnergyClampsWhatIsNotANumber) {
    struct Case {
        float rms;
        std::optional<float> reference;
        float expected;
    };
    const Case cases[] = {
        {0.01f, std::nullopt, 1.0f / 3}, // -40 dB against -60 dB
        {1.0f, std::nullopt, 1.0f},
        {0.0001f, std::nullopt, 0.0f},
        {0.01f, 1.0f, 0.0f}, // -40 / 0: negative infinity
        {2.0f, 1.0f, 1.0f},  // +6 / 0: positive infinity
        {1.0f, 1.0f, 0.0f},  // 0 / 0: not a number
        {0.0f, 0.01f, 0.0f}, // silence
    };
    for (const auto& c : cases)
        EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(constant(c.rms), c.reference),
                    c.expected, 1e-5f)
            << "rms " << c.rms << " reference " << c.reference.value_or(-1);
}

// An energy entry stands for 0.1 s. The newest entries of the requested stretch are left out of
// the search, so speech that has only just begun does not count yet.
TEST(BufferEnergy, VoiceIsLookedForInTheOlderPartOfTheNewestEntries) {
    // Builds a quiet history at 0.1, below the 0.3 threshold used here, and raises the given
    // indices to 0.9. A single loud index shows exactly where the searched range begins and ends.
    const auto with = [](std::size_t count, std::vector<std::size_t> loud) {
        std::vector<float> energy(count, 0.1f);
        for (const auto index : loud)
            energy[index] = 0.9f;
        return energy;
    };
    struct Case {
        std::vector<float> energy;
        float seconds;
        bool expected;
    };
    // With 40 entries, 1.5 s covers indices 25 to 39 and searches 25 to 34, so 34 is found while
    // 35 is too new and 24 too old. For 3.0 s the range 10 to 39 is searched up to 29. With 12
    // entries the first ten, 0 to 9, are searched. A stretch of 0.05 s is less than one entry and
    // finds nothing, just like NaN or an empty history.
    const Case cases[] = {
        // 1.5 s: the last 15 entries, of which the first 10 count.
        {with(40, {34}), 1.5f, true},
        {with(40, {35}), 1.5f, false},
        {with(40, {24}), 1.5f, false},
        // 3.0 s: the last 30, of which the first 20 count.
        {with(40, {29}), 3.0f, true},
        {with(40, {30}), 3.0f, false},
        // Fewer entries than asked for: what there is, all of it when fewer than 10.
        {with(3, {2}), 3.0f, true},
        {with(12, {1}), 3.0f, true},
        {with(12, {11}), 3.0f, false},
        {with(40, {39}), 0.05f, false},
        {with(40, {39}), std::numeric_limits<float>::quiet_NaN(), false},
        {{}, 1.0f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioProcessor::isVoiceDetected(c.energy, c.seconds, 0.3f), c.expected)
            << c.energy.size() << " entries over " << c.seconds << " s";
    // The comparison is strictly greater than the threshold, so a history lying exactly on it is
    // not voice.
    EXPECT_FALSE(AudioProcessor::isVoiceDetected(std::vector<float>(20, 0.3f), 2.0f, 0.3f))
        << "the threshold itself is silence";
}

TEST(BufferEnergy, CallbackRunsOutsideTheLockAndProgressIsLogged) {
    AudioTest::LogRecorder log;
    AudioProcessor processor;
    std::size_t seen = 0;
    // The callback reads the processor it was called from, which works only if the lock has been
    // released by then. It must also run before processBuffer returns, because seen is read
    // afterwards without synchronisation.
    processor.setAudioBufferCallback([&](const std::vector<float>& samples) {
        seen = processor.audioSamples().size(); // would deadlock under the lock
        EXPECT_EQ(samples.size(), 1600u);
    });
    for (int i = 0; i < 20; ++i)
        processor.processBuffer(constant(0.5f));
    // The last call sees 20 * 1600 = 32000 samples, so the new buffer is already stored when the
    // callback runs.
    EXPECT_EQ(seen, 32000u);
    const auto lines = log.lines();
    // Twenty buffers produce a single progress line, and its total of 32000 shows that it was
    // written at the twentieth.
    ASSERT_EQ(log.count("Current audio size: "), 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Current audio size: 32000 samples, most recent buffer: 1600 samples, "
                        "most recent energy: (0.0, 0.5, 0.5, 0.5)"),
              lines.end());
}

TEST(CapturedSamples, PurgeKeepsTheNewest) {
    struct Case {
        std::int64_t keepingLast;
        std::vector<float> expected;
    };
    // Zero empties the samples. A count above the number stored, or a negative one, leaves them
    // all in place.
    const Case cases[] = {
        {2, {4, 5}}, {0, {}}, {5, {1, 2, 3, 4, 5}}, {9, {1, 2, 3, 4, 5}}, {-1, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        AudioProcessor processor;
        processor.processBuffer({1, 2, 3, 4, 5});
        processor.purgeAudioSamples(c.keepingLast);
        EXPECT_EQ(processor.audioSamples(), c.expected) << "keeping " << c.keepingLast;
        // Purging removes samples only. The energy record of the buffer stays, so the two
        // histories can differ in the time they cover.
        EXPECT_EQ(processor.audioEnergy().size(), 1u);
    }
}

TEST(CapturedSamples, BufferSizeMustFitTheServer) {
    AudioProcessor processor;
    EXPECT_EQ(processor.minBufferLength(), 1600);
    // The last value is 2^32, one more than an unsigned 32-bit count can hold. Zero and negative
    // lengths are refused with the same error.
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 32})
        EXPECT_THROW(processor.setMinBufferLength(bad), OndrelCore::ContractError) << bad;
    processor.setMinBufferLength(4096);
    EXPECT_EQ(processor.minBufferLength(), 4096);
}

TEST(CapturedBuffers, SixteenKilohertzIsTakenAsItIsAndOthersConverted) {
    auto converter = Platform::AudioConverter::make(*AudioFormat::standard(16000, 2),
                                                    *AudioFormat::standard(16000, 1));
    // The second channel is far louder than the first, so any mixing would show in the result. At
    // 16 kHz channel 0 is expected bit for bit, without passing through the converter.
    const auto stereo = makeBuffer(16000, {{0.1f, 0.2f, 0.3f}, {0.9f, 0.9f, 0.9f}});
    EXPECT_EQ(AudioProcessor::convertCapturedBuffer(*stereo, *converter),
              (std::vector<float>{0.1f, 0.2f, 0.3f}));

    AudioTest::LogRecorder log;
    auto other = Platform::AudioConverter::make(*AudioFormat::standard(48000, 2),
                                                *AudioFormat::standard(16000, 1));
    // The buffer is 44.1 kHz mono while the converter was made for 48 kHz stereo. The failure
    // comes back as an empty result with one log line, not as an exception.
    const auto unconvertible = makeBuffer(44100, {constant(0.5f)});
    EXPECT_EQ(AudioProcessor::convertCapturedBuffer(*unconvertible, *other), std::nullopt);
    EXPECT_EQ(log.count("Failed to resample buffer: Error converting audio: "), 1u);
}

TEST(CapturedBuffers, TheConverterCarriesItsStateFromBufferToBuffer) {
    // A tone cut into capture-sized buffers must come out as one unbroken tone.
    const auto tone = AudioTest::sine(440, 44100, 44100 * 2);
    // One converter serves the whole loop. A fresh one for each piece would start without the
    // preceding samples and could leave a jump at every 1600-frame seam.
    auto converter = Platform::AudioConverter::make(*AudioFormat::standard(44100, 1),
                                                    *AudioFormat::standard(16000, 1));
    std::vector<float> out;
    for (std::size_t start = 0; start < tone.size(); start += 1600) {
        const std::vector<float> piece(
            tone.begin() + static_cast<std::ptrdiff_t>(start),
            tone.begin() + static_cast<std::ptrdiff_t>(std::min(tone.size(), start + 1600)));
        const auto samples =
            AudioProcessor::convertCapturedBuffer(*makeBuffer(44100, {piece}), *converter);
        ASSERT_TRUE(samples);
        out.insert(out.end(), samples->begin(), samples->end());
    }
    // The tone lasts 2 s, hence 32000 frames at 16 kHz. A piece of 1600 frames corresponds to
    // 580.5 output frames, so single results vary in length and only the total is checked, with
    // some slack.
    EXPECT_NEAR(static_cast<double>(out.size()), 32000, 64);
    // At 440 Hz and amplitude 0.5 neighbouring samples differ by at most 0.087.
    float largestStep = 0;
    // The first 64 samples are skipped because the converter's start-up may distort them.
    for (std::size_t i = 64; i + 1 < out.size(); ++i)
        largestStep = std::max(largestStep, std::fabs(out[i + 1] - out[i]));
    EXPECT_LT(largestStep, 0.1f);
}

// The size is cut to whole pixels, so 3.9 by 2.2 becomes 3 by 2 and uses all six samples. The four
// bytes of a float are taken as one colour word and written out as red, green, blue, alpha.
TEST(WaveformImage, EachSampleIsOnePixel) {
    std::vector<float> samples(6);
    const std::uint32_t word = 0x80402010; // alpha 0x80, red 0x40, green 0x20, blue 0x10
    // memcpy stores the bit pattern itself, whereas an assignment would convert the integer to a
    // float value. Sample 4 is the fifth pixel, so its bytes are found at 16 to 19.
    std::memcpy(&samples[4], &word, 4);
    const auto image = AudioProcessing::createWaveformImage(samples, {3.9, 2.2});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
    ASSERT_EQ(image->pixels.size(), 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.begin() + 16, image->pixels.begin() + 20),
              (std::vector<std::uint8_t>{0x40, 0x20, 0x10, 0x80}));

    const double inf = std::numeric_limits<double>::infinity();
    // 4 by 2 needs eight samples and only six exist, while 1 by 0.5 has no whole row. The product
    // of the two 1e300 sides overflows even a double, so sizes must be checked before they are
    // multiplied or cast to integers.
    const ImageSize refused[] = {{4, 2},   {0, 1},   {1, 0.5}, {-1, 1},       {inf, 1},
                                 {1, inf}, {1, NAN}, {6, 6},   {1e300, 1e300}};
    for (const auto& size : refused)
        EXPECT_EQ(AudioProcessing::createWaveformImage(samples, size), std::nullopt)
            << size.width << " x " << size.height;
}

TEST(AudioDevices, HashAndEqualityCoverIdAndName) {
    const std::unordered_set<AudioDevice> devices{
        {1, "Microphone"}, {1, "Monitor"}, {2, "Microphone"}, {1, "Microphone"}};
    // The repeated entry collapses, while a shared id or a shared name alone keeps two devices
    // apart.
    EXPECT_EQ(devices.size(), 3u);
    EXPECT_EQ(std::hash<AudioDevice>{}({7, "A"}), std::hash<AudioDevice>{}({7, "A"}));
}

TEST(AsyncLoading, LoadsOnAThreadOfItsOwnAndPassesErrorsOn) {
    auto loaded = AudioProcessing::loadAudioAsync(AudioTest::fixture("speech-48k-mono.wav"));
    const auto buffer = loaded.get();
    EXPECT_EQ(buffer->format().sampleRate, 16000);
    EXPECT_GT(buffer->frameLength(), 16000u);

    auto missing = AudioProcessing::loadAudioAsync("/nonexistent/sayloft.wav");
    try {
        // The call that starts the load does not report the missing file. The exception is kept in
        // the future and rethrown here.
        missing.get();
        ADD_FAILURE() << "a missing file loaded";
    } catch (const WhisperError& error) {
        EXPECT_STREQ(error.what(), "Resource path does not exist /nonexistent/sayloft.wav");
    }
}

// Finishing closes the stream to new buffers but keeps those already queued. A reader first gets
// the queued buffers, then the error once, and after that an empty result.
TEST(BufferStream, HandsOverInOrderThenFinishes) {
    AudioBufferStream stream;
    int terminations = 0;
    stream.setOnTermination([&] { ++terminations; });
    stream.yield({1});
    stream.yield({2, 3});
    stream.finish(std::make_exception_ptr(WhisperError::microphoneUnavailable("gone")));
    // Both calls come after the end and have no effect: the 4 is never delivered, and the second
    // finish neither clears the error nor runs the handler again.
    stream.yield({4});
    stream.finish();
    // The handler has already run although nothing has been read yet, so it is tied to finish and
    // not to the queue running empty.
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(stream.next(), (std::vector<float>{1}));
    EXPECT_EQ(stream.next(), (std::vector<float>{2, 3}));
    EXPECT_THROW(stream.next(), WhisperError);
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(BufferStream, AStopEndsTheWaitAndDroppingTerminates) {
    // The counter lives outside the inner block because the handler still writes to it while the
    // stream is being destroyed.
    int terminations = 0;
    {
        AudioBufferStream stream;
        stream.setOnTermination([&] { ++terminations; });
        std::stop_source stop;
        // The stop may arrive before or during the wait, and next must return in both cases. The
        // thread is declared after the objects it uses, so it is joined before they go away.
        std::jthread stopper([&] { stop.request_stop(); });
        EXPECT_EQ(stream.next(stop.get_token()), std::nullopt);
        std::jthread writer([&] { stream.yield({5}); });
        // Joining first guarantees that the buffer is queued before it is read. Its arrival shows
        // that the stopped wait did not finish the stream.
        writer.join();
        EXPECT_EQ(stream.next(), (std::vector<float>{5}));
    }
    EXPECT_EQ(terminations, 1);
}
