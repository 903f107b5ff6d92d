// What the sound server client offers for capturing what programs play, against the tests'
// private PulseAudio daemon (tests/sound-server): its playback streams, the monitor of its null
// sink, one program's stream alone, a format of the caller's choosing and the notice of a
// stream's end.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/audio/SoundServer.h"
#include "tests/support/SoundServerTestSupport.h"

using namespace Platform;
using namespace SoundServerTest;

namespace {

// A program playing a tone for as long as it lives, under its own client name.
class Player {
public:
    Player(const std::string& name, const std::string& file) {
        const auto pid =
            output("paplay --client-name=" + name + " '" + file + "' >/dev/null 2>&1 & echo $!");
        pid_ = pid ? std::stoi(*pid) : 0;
    }
    ~Player() { stop(); }
    void stop() {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        pid_ = 0;
    }

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

private:
    pid_t pid_ = 0;
};

// The frequency of a steady tone from its zero crossings.
double frequency(const std::vector<float>& samples, double rate) {
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return crossings / 2.0 / (static_cast<double>(samples.size()) / rate);
}

// Collects what a record stream hands over, and its end.
struct Recording {
    std::mutex mutex;
    std::vector<float> samples;
    std::optional<std::string> ended;

    std::function<void(std::shared_ptr<AudioPCMBuffer>)> handler() {
        return [this](std::shared_ptr<AudioPCMBuffer> buffer) {
            std::lock_guard lock(mutex);
            const float* data = buffer->floatChannelData(0);
            samples.insert(samples.end(), data, data + buffer->frameLength());
        };
    }
    std::function<void(const std::string&)> onEnd() {
        return [this](const std::string& reason) {
            std::lock_guard lock(mutex);
            ended = reason;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

class SoundServerOnServer : public OnSoundServer {
protected:
    std::string tone(int hertz) {
        const std::string path = files.file(std::to_string(hertz) + ".wav");
        EXPECT_TRUE(run("sox -n -r 44100 -c 2 -b 16 '" + path + "' synth 20 sine " +
                        std::to_string(hertz) + " gain -6"));
        return path;
    }

    // Waits until a stream of that client plays, and gives it.
    std::optional<PlaybackStream> playing(const SoundServer& server, const std::string& name) {
        std::optional<PlaybackStream> found;
        waitFor([&] {
            for (const auto& stream : server.playbackStreams())
                if (stream.applicationName == name)
                    found = stream;
            return found.has_value();
        });
        return found;
    }
};

} // namespace

TEST_F(SoundServerOnServer, ListsWhatPlaysWithWhatItsClientSays) {
    SoundServer server("test");
    EXPECT_TRUE(server.playbackStreams().empty());
    Player player("PlayerA", tone(440));
    const auto stream = playing(server, "PlayerA");
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->processBinary == "paplay" || stream->processBinary == "pacat")
        << stream->processBinary; // paplay is pacat under another name
    const auto monitor = server.sinkMonitor(std::nullopt);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->name, "sayloft_test.monitor");
    EXPECT_EQ(server.sinkMonitor(stream->sink)->index, monitor->index);
    EXPECT_FALSE(server.sinkMonitor(987654));
}

// Two programs play at once; the stream of one holds only its tone, at the format asked for.
TEST_F(SoundServerOnServer, RecordsOneProgramAloneAtTheFormatAskedFor) {
    SoundServer server("test");
    Player a("PlayerA", tone(440));
    Player b("PlayerB", tone(1000));
    const auto stream = playing(server, "PlayerA");
    ASSERT_TRUE(stream);
    ASSERT_TRUE(playing(server, "PlayerB"));
    const auto monitor = server.sinkMonitor(stream->sink);
    ASSERT_TRUE(monitor);
    Recording recording;
    const auto record = server.record(*monitor, 4800, recording.handler(),
                                      {.format = AudioFormat::standard(48000, 1),
                                       .playbackStream = stream->index,
                                       .onEnd = recording.onEnd()});
    EXPECT_EQ(record->format(), *AudioFormat::standard(48000, 1));
    ASSERT_TRUE(waitFor([&] { return recording.count() >= 96000; }));
    std::lock_guard lock(recording.mutex);
    const std::vector<float> steady(recording.samples.begin() + 24000, recording.samples.end());
    EXPECT_NEAR(frequency(steady, 48000), 440, 10);
}

// The end of the recorded program, and the end of the daemon, are told once each.
TEST_F(SoundServerOnServer, TellsWhenTheRecordedProgramQuits) {
    SoundServer server("test");
    Player player("PlayerA", tone(440));
    const auto stream = playing(server, "PlayerA");
    ASSERT_TRUE(stream);
    Recording recording;
    const auto record = server.record(*server.sinkMonitor(stream->sink), 4800, recording.handler(),
                                      {.format = AudioFormat::standard(48000, 1),
                                       .playbackStream = stream->index,
                                       .onEnd = recording.onEnd()});
    ASSERT_TRUE(waitFor([&] { return recording.count() > 0; }));
    player.stop();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(recording.mutex);
        return recording.ended.has_value();
    })) << "no notice of the end";
    std::lock_guard lock(recording.mutex);
    EXPECT_FALSE(recording.ended->empty());
}

TEST(SoundServer, TellsWhenTheDaemonDies) {
    PrivateSoundServer daemon;
    SoundServer server("test");
    Recording recording;
    const auto record = server.record(
        *server.sinkMonitor(std::nullopt), 4096, recording.handler(),
        {.format = std::nullopt, .playbackStream = std::nullopt, .onEnd = recording.onEnd()});
    ASSERT_TRUE(waitFor([&] { return recording.count() > 0; }));
    daemon.kill();
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(recording.mutex);
        return recording.ended.has_value();
    })) << "no notice of the end";
}
