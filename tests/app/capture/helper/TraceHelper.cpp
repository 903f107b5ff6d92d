// Writes each argument as one trace message, in order; "--sleep=<ms>" pauses instead,
// "--threads=<n>x<m>" has n threads log m messages each ("thread <t> line <i>"), all starting
// at once, "--finish" finishes the trace log and "--end" ends the process at once (_exit, 0),
// running no exit handlers. Exits right after the last call.
#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/capture/Trace.h"

namespace {

void logFromThreads(int threads, int lines) {
    std::latch start(threads);
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&start, t, lines] {
            start.arrive_and_wait();
            for (int i = 0; i < lines; ++i)
                Sayloft::Trace::log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("--sleep=")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument.substr(8))));
        } else if (argument.starts_with("--threads=")) {
            const auto x = argument.find('x');
            logFromThreads(std::stoi(argument.substr(10, x - 10)),
                           std::stoi(argument.substr(x + 1)));
        } else if (argument == "--finish") {
            Sayloft::Trace::finish();
        } else if (argument == "--end") {
            ::_exit(0);
        } else {
            Sayloft::Trace::log(argument);
        }
    }
    return 0;
}
