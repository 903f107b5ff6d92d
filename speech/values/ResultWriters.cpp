/*
 * Turns a transcription result into JSON, SRT or WebVTT text and saves it under the writer's
 * output folder. The three write methods pass an extension and a content callback to writeFile,
 * which resolves the path, builds the whole text in memory and then replaces the target.
 * Exceptions thrown on that path come back as the failure value. The two subtitle formats share
 * the walk over segments and words and differ in the cue formatter they plug in.
 */
#include "speech/values/ResultWriters.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/support/FoundationExtensions.h"
#include "platform/sys/FileWrites.h"

namespace Sonalet {

using OndrelCore::formatted;
namespace fs = std::filesystem;

namespace {

// relative_path drops a leading root, because joining an absolute right-hand path would discard
// the output folder. With "/out", "/a/b" and ".srt" the target is "/out/a/b.srt". A relative
// output folder is resolved against the current directory.
fs::path targetPath(const std::string& outputDir, const std::string& file,
                    std::string_view extension) {
    return fs::absolute(outputDir) / fs::path(file + std::string(extension)).relative_path();
}

// "file://" and the path, percent-encoding every byte a URL path may not hold.
std::string fileURL(const fs::path& path) {
    // The slash is kept so that the path keeps its separators. "%" is not listed, so a literal one
    // becomes "%25" and cannot be read as an escape.
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    std::string url = "file://";
    for (const unsigned char c : path.string()) {
        // The 0x80 test keeps a locale from passing high bytes as letters: "é" in UTF-8 becomes
        // "%C3%A9".
        if (std::isalnum(c) && c < 0x80)
            url += static_cast<char>(c);
        else if (allowed.find(static_cast<char>(c)) != std::string_view::npos)
            url += static_cast<char>(c);
        else
            url += formatted("%%%02X", c);
    }
    return url;
}

// Writes the content beside the target and renames it over the target, so that readers see the
// old file or the whole new one, never a part; a failure names the target.
void writeAtomically(const fs::path& target, std::string_view content) {
    try {
        Platform::writeFileAtomically(target, content);
    } catch (const std::system_error& error) {
        // The error code is carried over, so a caller can still test it; the message gains the
        // path.
        throw std::system_error(error.code(), "Cannot write " + target.string());
    }
}

// Runs the write and turns any failure into the writer's failure value.
template <typename Content>
WriteResult writeFile(const std::string& outputDir, const std::string& file,
                      std::string_view extension, Content&& content) {
    // The content is built inside the try and before the write starts, so a time that formatTime
    // rejects becomes a returned failure and leaves an existing target untouched.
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
        // An empty word list counts as no words; otherwise the segment's text would vanish from
        // the output.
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

// Rounds to whole milliseconds first and splits afterwards, so that a carry reaches the larger
// units: 59.9996 becomes 60000 ms and prints "01:00.000", not "00:60.000".
std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) const {
    const double milliseconds = std::round(static_cast<double>(seconds) * 1000);
    // The bound lies just under the largest long long, about 9.22e18, which keeps the cast and
    // llabs below defined.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) >= 9e18)
        throw std::range_error("Cannot write the time " + std::to_string(seconds) +
                               " as hours, minutes and seconds");
    const long long total = std::llabs(static_cast<long long>(milliseconds));
    // The sign comes from the rounded value, so -0.0001 prints as plain zero, without a minus.
    const char* sign = milliseconds < 0 ? "-" : "";
    const long long hours = total / 3'600'000;
    const long long minutes = total / 60'000 % 60;
    const long long wholeSeconds = total / 1000 % 60;
    const std::string marker(decimalMarker);
    // 3725.5 seconds is 3725500 ms and gives hours 1, minutes 2, seconds 5 and 500 ms:
    // "01:02:05.500". Hours are not wrapped and may take more than two digits.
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
    // Hours appear only when needed, so the two ends of a cue can differ in form: "59:59.000 -->
    // 01:00:00.500".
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
        // Lives outside the cue callback so that numbering runs on across segments: two words and
        // then a segment without words give cues 1, 2 and 3.
        int index = 1;
        return cues(result, [&](float start, float end, const std::string& text) {
            return formatSegment(index++, start, end, text);
        });
    });
}

WriteResult WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                            const WriterOptions&) {
    return writeFile(outputDir_, file, ".vtt", [&] {
        // A result without segments still yields the header and its blank line.
        return "WEBVTT\n\n" + cues(result, [&](float start, float end, const std::string& text) {
                   return formatTiming(start, end, text);
               });
    });
}

} // namespace Sonalet
