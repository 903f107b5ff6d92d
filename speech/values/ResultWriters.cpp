#include "speech/values/ResultWriters.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/support/FoundationExtensions.h"
#include "platform/sys/UUID.h"

namespace Sonalet {

using OndrelCore::formatted;
namespace fs = std::filesystem;

namespace {

fs::path targetPath(const std::string& outputDir, const std::string& file,
                    std::string_view extension) {
    return fs::absolute(outputDir) / fs::path(file + std::string(extension)).relative_path();
}

// "file://" and the path, percent-encoding every byte a URL path may not hold.
std::string fileURL(const fs::path& path) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    std::string url = "file://";
    for (const unsigned char c : path.string()) {
        if (std::isalnum(c) && c < 0x80)
            url += static_cast<char>(c);
        else if (allowed.find(static_cast<char>(c)) != std::string_view::npos)
            url += static_cast<char>(c);
        else
            url += formatted("%%%02X", c);
    }
    return url;
}

[[noreturn]] void throwSystemError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes the content to a new file beside the target and renames it over the target, so that
// readers see the old file or the whole new one, never a part.
void writeAtomically(const fs::path& target, std::string_view content) {
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." +
                                                       Platform::UUID::make().uuidString());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throwSystemError("Cannot write " + target.string());
    try {
        for (std::size_t written = 0; written < content.size();) {
            const auto n = ::write(fd, content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throwSystemError("Cannot write " + target.string());
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0)
            throwSystemError("Cannot write " + target.string());
        const int closed = ::close(std::exchange(fd, -1));
        if (closed != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
            throwSystemError("Cannot write " + target.string());
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
}

// Runs the write and turns any failure into the writer's failure value.
template <typename Content>
WriteResult writeFile(const std::string& outputDir, const std::string& file,
                      std::string_view extension, Content&& content) {
    try {
        const auto target = targetPath(outputDir, file, extension);
        writeAtomically(target, content());
        return fileURL(target);
    } catch (...) {
        return std::current_exception();
    }
}

// The cues of the segments: one per word where a segment has words, else one per segment.
template <typename Cue>
std::string cues(const TranscriptionResult& result, Cue&& cue) {
    std::string content;
    for (const auto& segment : result.segments()) {
        if (segment.words && !segment.words->empty()) {
            for (const auto& word : *segment.words)
                content += cue(word.start, word.end, word.word);
        } else {
            content += cue(segment.start, segment.end, segment.text);
        }
    }
    return content;
}

} // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) const {
    const double milliseconds = std::round(static_cast<double>(seconds) * 1000);
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) >= 9e18)
        throw std::range_error("Cannot write the time " + std::to_string(seconds) +
                               " as hours, minutes and seconds");
    const long long total = std::llabs(static_cast<long long>(milliseconds));
    const char* sign = milliseconds < 0 ? "-" : "";
    const long long hours = total / 3'600'000;
    const long long minutes = total / 60'000 % 60;
    const long long wholeSeconds = total / 1000 % 60;
    const std::string marker(decimalMarker);
    if (alwaysIncludeHours || hours > 0)
        return formatted("%s%02lld:%02lld:%02lld%s%03lld", sign, hours, minutes, wholeSeconds,
                         marker.c_str(), total % 1000);
    return formatted("%s%02lld:%02lld%s%03lld", sign, minutes, wholeSeconds, marker.c_str(),
                     total % 1000);
}

std::string ResultWriting::formatSegment(int index, float start, float end,
                                         std::string_view text) const {
    return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " +
           formatTime(end, true, ",") + "\n" + std::string(text) + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, std::string_view text) const {
    return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" +
           std::string(text) + "\n\n";
}

WriteResult WriteJSON::write(const TranscriptionResult& result, const std::string& file,
                             const WriterOptions&) {
    return writeFile(outputDir_, file, ".json", [&] {
        // Text that is not valid UTF-8 keeps its place as replacement characters.
        return result.toJSON().dump(2, ' ', false, Json::error_handler_t::replace);
    });
}

WriteResult WriteSRT::write(const TranscriptionResult& result, const std::string& file,
                            const WriterOptions&) {
    return writeFile(outputDir_, file, ".srt", [&] {
        int index = 1;
        return cues(result, [&](float start, float end, const std::string& text) {
            return formatSegment(index++, start, end, text);
        });
    });
}

WriteResult WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                            const WriterOptions&) {
    return writeFile(outputDir_, file, ".vtt", [&] {
        return "WEBVTT\n\n" + cues(result, [&](float start, float end, const std::string& text) {
                   return formatTiming(start, end, text);
               });
    });
}

} // namespace Sonalet
