// What one transcription of one stretch of audio produces: text, segments, language, timings and,
// for a chunk of a longer recording, the chunk's start. The result is one object shared between
// tasks; each field sits behind its own lock, so any field may be read or replaced from any
// thread (an in-place change is a read and a write: never change one field from two tasks).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/support/ConcurrencyUtilities.h"
#include "speech/values/JSONCoding.h"
#include "speech/values/TranscriptionSegment.h"
#include "speech/values/TranscriptionTimings.h"

namespace Sonalet {

// The same five fields as a plain value. Its JSON form leaves an absent seek time out.
struct TranscriptionResultStruct {
    std::string text{};
    std::vector<TranscriptionSegment> segments{};
    std::string language{};
    TranscriptionTimings timings{};
    std::optional<float> seekTime{};
};

void to_json(Json& json, const TranscriptionResultStruct& result);
void from_json(const Json& json, TranscriptionResultStruct& result);

class TranscriptionResult {
public:
    TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                        std::string language, TranscriptionTimings timings,
                        std::optional<float> seekTime = std::nullopt);
    virtual ~TranscriptionResult() = default;
    TranscriptionResult(const TranscriptionResult&) = delete;
    TranscriptionResult& operator=(const TranscriptionResult&) = delete;

    virtual std::string text() const;
    virtual void setText(std::string text);
    virtual void modifyText(const std::function<void(std::string&)>& change);
    virtual std::vector<TranscriptionSegment> segments() const;
    virtual void setSegments(std::vector<TranscriptionSegment> segments);
    virtual void
    modifySegments(const std::function<void(std::vector<TranscriptionSegment>&)>& change);
    virtual std::string language() const;
    virtual void setLanguage(std::string language);
    virtual void modifyLanguage(const std::function<void(std::string&)>& change);
    virtual TranscriptionTimings timings() const;
    virtual void setTimings(TranscriptionTimings timings);
    virtual void modifyTimings(const std::function<void(TranscriptionTimings&)>& change);
    // Seconds from the start of the whole audio to the chunk this result covers.
    virtual std::optional<float> seekTime() const;
    virtual void setSeekTime(std::optional<float> seekTime);
    virtual void modifySeekTime(const std::function<void(std::optional<float>&)>& change);

    // The words of all segments, segment by segment.
    std::vector<WordTiming> allWords() const;

    // "[Segment <i>] [<start> --> <end>] <text>" at debug level for each segment.
    virtual void logSegments() const;
    // The timing report at info level, as one message.
    virtual void logTimings() const;

    // JSON form: five keys in field order, "seekTime" null when absent. A number that is not
    // finite throws EncodingError.
    virtual Json toJSON() const;
    // Reads the JSON form; every key is required ("seekTime" may be null). Throws DecodingError.
    static std::shared_ptr<TranscriptionResult> fromJSON(const Json& json);

private:
    OndrelCore::PropertyLock<std::string> text_;
    OndrelCore::PropertyLock<std::vector<TranscriptionSegment>> segments_;
    OndrelCore::PropertyLock<std::string> language_;
    OndrelCore::PropertyLock<TranscriptionTimings> timings_;
    OndrelCore::PropertyLock<std::optional<float>> seekTime_;
};

// What the transcription of one input of a batch gave: its results, or why it failed.
using TranscriptionOutcome =
    std::variant<std::vector<std::shared_ptr<TranscriptionResult>>, std::exception_ptr>;

// One entry per outcome, in order: the results of a success, nothing for a failure.
std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
toOptionalArrays(const std::vector<TranscriptionOutcome>& outcomes);

} // namespace Sonalet
