// A sound-server client for the tests that follow one application: it connects under the name
// given and plays sine tones on streams of its own as standard input tells it, one command a
// line: "play <stream> <hertz>" starts a stream, "stop <stream>" ends it, "quit" (or the end of
// the input) ends the program. It answers each command with "ok" once the server has it.
#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The write callback keeps a pointer to its Tone, so a Tone must stay at its address while its
// stream can still ask for data. The phase is in radians and carries over from one write to the
// next, which keeps the sine free of jumps.
struct Tone {
    pa_stream* stream = nullptr;
    double hertz = 0;
    double phase = 0;
};

// Shared by the main thread and the loop's own thread; once the loop has started, the main thread
// takes its lock before it touches the context or a stream.
pa_threaded_mainloop* loop = nullptr;
pa_context* context = nullptr;
constexpr double rate = 48000;

// Runs on the loop's thread whenever the server wants more data, and fills the requested bytes
// with mono floats.
void write(pa_stream* stream, std::size_t bytes, void* data) {
    auto& tone = *static_cast<Tone*>(data);
    std::vector<float> samples(bytes / sizeof(float));
    for (float& sample : samples) {
        sample = static_cast<float>(0.4 * std::sin(tone.phase));
        // At 480 Hz the step is 2 pi / 100, so a period takes 100 samples. The remainder keeps the
        // phase small, as a growing one would lose precision.
        tone.phase =
            std::fmod(tone.phase + 2 * std::numbers::pi * tone.hertz / rate, 2 * std::numbers::pi);
    }
    // With no free callback given, the library copies the data, so the local vector may go when
    // this returns.
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
}

void signal(void*) {
    pa_threaded_mainloop_signal(loop, 0);
}

// Call it with the loop's lock held: the wait gives the lock up while it sleeps and takes it again
// before returning. A wake-up may come from another stream or the context, hence the fresh look at
// the state each time.
bool waitReady(pa_stream* stream) {
    for (;;) {
        const auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            return true;
        if (!PA_STREAM_IS_GOOD(state))
            return false;
        pa_threaded_mainloop_wait(loop);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tone_player <client name>\n");
        return 2;
    }
    loop = pa_threaded_mainloop_new();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), argv[1]);
    // Set before connecting, so that no state change passes without waking the wait below.
    pa_context_set_state_callback(
        context, [](pa_context*, void*) { signal(nullptr); }, nullptr);
    pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop);
    pa_threaded_mainloop_lock(loop);
    for (;;) {
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            std::fprintf(stderr, "tone_player: no sound server\n");
            return 1;
        }
        pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    std::cout << "ok" << std::endl;

    // A map keeps its elements in place when others are added or erased, which the Tone pointers
    // held by the callbacks rely on.
    std::map<int, Tone> tones;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        int number = 0;
        words >> command >> number;
        if (command == "quit")
            break;
        pa_threaded_mainloop_lock(loop);
        // A "play" for a number in use and a "stop" for an unknown one change nothing, but are
        // still answered with "ok".
        if (command == "play" && !tones.count(number)) {
            Tone& tone = tones[number];
            words >> tone.hertz;
            const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), 1};
            tone.stream = pa_stream_new(context, ("Tone " + std::to_string(number)).c_str(),
                                        &format, nullptr);
            pa_stream_set_state_callback(
                tone.stream, [](pa_stream*, void*) { signal(nullptr); }, nullptr);
            pa_stream_set_write_callback(tone.stream, write, &tone);
            pa_stream_connect_playback(tone.stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr,
                                       nullptr);
            if (!waitReady(tone.stream))
                std::fprintf(stderr, "tone_player: the stream did not start\n");
        } else if (command == "stop" && tones.count(number)) {
            // The callback is cleared first because its Tone is erased just below.
            pa_stream_set_write_callback(tones[number].stream, nullptr, nullptr);
            pa_stream_disconnect(tones[number].stream);
            pa_stream_unref(tones[number].stream);
            tones.erase(number);
        }
        pa_threaded_mainloop_unlock(loop);
        std::cout << "ok" << std::endl;
    }
    pa_threaded_mainloop_lock(loop);
    for (auto& [number, tone] : tones) {
        pa_stream_disconnect(tone.stream);
        pa_stream_unref(tone.stream);
    }
    pa_context_disconnect(context);
    // Stopping joins the loop's thread, which would wait forever for a lock still held here.
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    return 0;
}
