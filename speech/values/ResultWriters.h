// Writers that save a finished transcription result in an output folder as JSON, SubRip (SRT)
// or WebVTT. Every file is written atomically: a failed write leaves no partial file and no
// write throws. Writers are immutable; one may be used from several threads for distinct files.
#pragma once

#include <any>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "speech/values/TranscriptionResult.h"

namespace Sonalet {

// The written file's URL ("file://..."), or the error that stopped the write.
using WriteResult = std::variant<std::string, std::exception_ptr>;

// Options a writer may be given; the three writers here take none.
using WriterOptions = std::optional<std::map<std::string, std::any>>;

class ResultWriting {
public:
    virtual ~ResultWriting() = default;

    virtual const std::string& outputDir() const = 0;
    // Writes <outputDir>/<file><extension>; `file` gets the extension even if it has one.
    virtual WriteResult write(const TranscriptionResult& result, const std::string& file,
                              const WriterOptions& options = std::nullopt) = 0;

    // "HH:MM:SS<marker>mmm", or "MM:SS<marker>mmm" when the hours are 0 and not forced, rounded
    // to the nearest millisecond. A time that is not finite or too large throws std::range_error.
    virtual std::string formatTime(float seconds, bool alwaysIncludeHours,
                                   std::string_view decimalMarker) const;

    // One SRT cue: number, "HH:MM:SS,mmm --> HH:MM:SS,mmm", text, blank line.
    std::string formatSegment(int index, float start, float end, std::string_view text) const;
    // One WebVTT cue: "MM:SS.mmm --> MM:SS.mmm", text, blank line.
    std::string formatTiming(float start, float end, std::string_view text) const;
};

// <file>.json: the result's JSON form, pretty-printed.
class WriteJSON : public ResultWriting {
public:
    explicit WriteJSON(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    WriteResult write(const TranscriptionResult& result, const std::string& file,
                      const WriterOptions& options = std::nullopt) override;

private:
    std::string outputDir_;
};

// <file>.srt: one numbered cue per word when a segment has words, else one per segment.
class WriteSRT : public ResultWriting {
public:
    explicit WriteSRT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    WriteResult write(const TranscriptionResult& result, const std::string& file,
                      const WriterOptions& options = std::nullopt) override;

private:
    std::string outputDir_;
};

// <file>.vtt: "WEBVTT", then one cue per word when a segment has words, else one per segment.
class WriteVTT : public ResultWriting {
public:
    explicit WriteVTT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    WriteResult write(const TranscriptionResult& result, const std::string& file,
                      const WriterOptions& options = std::nullopt) override;

private:
    std::string outputDir_;
};

} // namespace Sonalet
