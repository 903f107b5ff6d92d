// A sound-server client for the tests that follow one application across its connections: it
// plays a sine tone through the simple client library, which holds a connection only while its
// stream plays, under the name given. Standard input tells it, one command a line: "play
// <hertz>" connects and plays, "stop" ends the stream and the connection while the process runs
// on, "quit" (or the end of the input) ends the program. It answers each command with "ok" once
// the server has it.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double rate = 48000;

class Tone {
public:
    // Connects and begins to play; false when the server refused.
    bool play(const std::string& clientName, double hertz) {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), 1};
        int error = 0;
        connection_ = pa_simple_new(nullptr, clientName.c_str(), PA_STREAM_PLAYBACK, nullptr,
                                    "Tone", &format, nullptr, nullptr, &error);
        if (!connection_) {
            std::fprintf(stderr, "simple_player: %s\n", pa_strerror(error));
            return false;
        }
        playing_ = true;
        thread_ = std::thread([this, hertz] {
            std::vector<float> samples(1024);
            double phase = 0;
            while (playing_) {
                for (float& sample : samples) {
                    sample = static_cast<float>(0.4 * std::sin(phase));
                    phase = std::fmod(phase + 2 * std::numbers::pi * hertz / rate,
                                      2 * std::numbers::pi);
                }
                int error = 0;
                if (pa_simple_write(connection_, samples.data(), samples.size() * sizeof(float),
                                    &error) < 0)
                    break;
            }
        });
        return true;
    }
    // Ends the stream and the connection.
    void stop() {
        if (!connection_)
            return;
        playing_ = false;
        thread_.join();
        pa_simple_free(connection_);
        connection_ = nullptr;
    }
    ~Tone() { stop(); }

private:
    pa_simple* connection_ = nullptr;
    std::atomic<bool> playing_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: simple_player <client name>\n");
        return 2;
    }
    Tone tone;
    std::cout << "ok" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        double hertz = 0;
        words >> command >> hertz;
        if (command == "quit")
            break;
        if (command == "play") {
            tone.stop();
            if (!tone.play(argv[1], hertz))
                return 1;
        } else if (command == "stop") {
            tone.stop();
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}
