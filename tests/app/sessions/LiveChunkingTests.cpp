// The microphone recorder feeding the VAD chunker, on the tests' private sound server
// (tests/sound-server): speech played into its null sink and recorded from the sink's monitor.
#include <gtest/gtest.h>

#include <QScopeGuard>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>

#include "app/capture/AudioRecorder.h"
#include "app/sessions/VADChunker.h"
#include "speech/audio/AudioProcessor.h"
#include "tests/support/SoundServerTestSupport.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;
using namespace SoundServerTest;

namespace {

using LiveChunking = OnSoundServer;

bool loud(std::span<const float> block) {
    double sum = 0;
    for (const float sample : block)
        sum += double{sample} * sample;
    return !block.empty() && std::sqrt(sum / static_cast<double>(block.size())) >= 0.008;
}

} // namespace

// Speech, a pause of a second, speech, a pause, speech: cut after each pause, the last chunk at
// the flush. The chunker hears the recording from the speech's start to the file's end, so that
// the silence after it never grows into a pause.
TEST_F(LiveChunking, SpeechWithTwoPausesGivesThreeChunksTheLastAtTheFlush) {
    const std::string speech =
        std::string(TestPaths::fixturesFolder) + "/audio/speech-16k-mono.wav";
    constexpr double fileSeconds = 10.543, speechStarts = 0.2;
    AudioRecorder recorder;
    recorder.start(false);
    const double rate = recorder.sampleRate();
    VADChunker chunker(rate);
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::size_t cutWhileFeeding = 0;
    chunker.setOnChunk([&](std::vector<std::uint8_t> wav) {
        std::lock_guard lock(mutex);
        chunks.push_back(std::move(wav));
    });
    const auto toHear = static_cast<std::size_t>((fileSeconds - speechStarts) * rate);
    std::size_t heard = 0;
    std::atomic<bool> done = false;
    recorder.setSampleSink([&](std::span<const float> block) {
        if (done || (heard == 0 && !loud(block)))
            return;
        chunker.feed(block);
        heard += block.size();
        done = heard >= toHear;
    });
    // The sink's locals die before the recorder: whatever ends the test, the capture ends first.
    const auto captureEnded = qScopeGuard([&] {
        if (recorder.isCapturing())
            recorder.stop();
    });
    ASSERT_TRUE(run("paplay '" + speech + "'"));
    ASSERT_TRUE(waitFor([&] { return done.load(); })) << "the speech did not arrive";
    recorder.stop();
    {
        std::lock_guard lock(mutex);
        cutWhileFeeding = chunks.size();
    }
    chunker.flush();

    std::lock_guard lock(mutex);
    EXPECT_EQ(cutWhileFeeding, 2u);
    ASSERT_EQ(chunks.size(), 3u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string path = files.file("chunk" + std::to_string(i) + ".wav");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(chunks[i].data()),
                   static_cast<std::streamsize>(chunks[i].size()));
        const auto samples = Sonalet::AudioProcessor::loadAudioAsFloatArray(path);
        const double seconds = static_cast<double>(chunks[i].size() - 44) / 2 / rate;
        EXPECT_GT(seconds, 1.5);
        EXPECT_NEAR(static_cast<double>(samples.size()), seconds * 16000, 2);
    }
}
