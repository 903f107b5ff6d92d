// Shared by the recorder tests: the samples of WAV data, the trace lines written while a test
// runs, a sink that keeps what it hears and one that keeps the notices given.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/capture/CaptureBuffer.h"
#include "tests/support/SoundServerTestSupport.h"

namespace CaptureTest {

using namespace SoundServerTest;

inline std::size_t samplesIn(const std::vector<std::uint8_t>& wav) {
    return (wav.size() - 44) / 2;
}

inline std::int16_t sampleAt(const std::vector<std::uint8_t>& wav, std::size_t index) {
    return static_cast<std::int16_t>(wav[44 + 2 * index] | wav[45 + 2 * index] << 8);
}

// The trace lines written to standard error while it lives.
// Points the trace log at a folder that lasts as long as the test program: the log's writer
// thread may still be creating the file when a test ends.
inline void traceIntoTemporaryFolder() {
    static const TemporaryFolder data;
    setenv("XDG_DATA_HOME", data.file("data").c_str(), 1);
}

class TraceLines {
public:
    TraceLines() { testing::internal::CaptureStderr(); }
    ~TraceLines() {
        if (!taken_)
            testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> take() {
        taken_ = true;
        std::vector<std::string> lines;
        std::istringstream text(testing::internal::GetCapturedStderr());
        for (std::string line; std::getline(text, line);)
            if (line.rfind("Sayloft TRACE: ", 0) == 0)
                lines.push_back(line.substr(15));
        return lines;
    }

private:
    bool taken_ = false;
};

// The line without its memory figure ", mem=<whole MiB>MB", or "" when it has none.
inline std::string withoutMemory(const std::string& line) {
    const auto at = line.rfind(", mem=");
    if (at == std::string::npos || line.size() < at + 9 || line.substr(line.size() - 2) != "MB")
        return "";
    const std::string figure = line.substr(at + 6, line.size() - at - 8);
    const std::size_t digits = figure.front() == '-' ? 1 : 0;
    if (figure.size() == digits ||
        figure.find_first_not_of("0123456789", digits) != std::string::npos)
        return "";
    return line.substr(0, at);
}

// Counts the blocks and samples a sink hears.
struct Heard {
    std::mutex mutex;
    std::vector<float> samples;
    std::size_t blocks = 0;
    std::vector<std::size_t> sizes;

    std::function<void(std::span<const float>)> sink() {
        return [this](std::span<const float> block) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), block.begin(), block.end());
            sizes.push_back(block.size());
            ++blocks;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

// The notices a recorder gives, each with the count its sink had heard by then.
struct Notices {
    std::mutex mutex;
    std::vector<std::pair<Sayloft::CaptureNotice, std::size_t>> given;

    Sayloft::CaptureBuffer::NoticeSink sink(Heard& heard) {
        return [this, &heard](Sayloft::CaptureNotice notice) {
            const std::size_t at = heard.count();
            std::lock_guard lock(mutex);
            given.emplace_back(notice, at);
        };
    }
    std::optional<std::size_t> at(Sayloft::CaptureNotice notice) {
        std::lock_guard lock(mutex);
        for (const auto& [kind, count] : given)
            if (kind == notice)
                return count;
        return std::nullopt;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return given.size();
    }
};

} // namespace CaptureTest
