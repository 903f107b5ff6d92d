/*
 * Hands out one logger and one signposter per category and posts the begin and end events of
 * intervals. The state returned by beginSignpost carries the id that endSignpost posts, so both
 * events of an interval share it; the caller passes the same name and signposter to both.
 */
#include "speech/values/LogCategories.h"

#include <string>

namespace Sonalet {

using Platform::Logger;
using Platform::Signposter;
using Platform::SignpostEvent;
using Platform::SignpostIntervalState;

const Logger& LogCategories::AudioEncoding::logger() {
    static const Logger logger{std::string(subsystem), "AudioEncoding"};
    return logger;
}

const Signposter& LogCategories::AudioEncoding::signposter() {
    // Calling logger() here builds the category's logger first if it does not exist yet.
    static const Signposter signposter(logger());
    return signposter;
}

const Logger& LogCategories::FeatureExtractor::logger() {
    static const Logger logger{std::string(subsystem), "FeatureExtractor"};
    return logger;
}

const Signposter& LogCategories::FeatureExtractor::signposter() {
    static const Signposter signposter(logger());
    return signposter;
}

const Logger& LogCategories::TranscribeTask::logger() {
    static const Logger logger{std::string(subsystem), "TranscribeTask"};
    return logger;
}

const Signposter& LogCategories::TranscribeTask::signposter() {
    static const Signposter signposter(logger());
    return signposter;
}

SignpostIntervalState LogCategories::beginSignpost(std::string_view name,
                                                   const Signposter& signposter) {
    // Made even when signposts are off, as the returned state needs an id.
    const auto id = signposter.makeSignpostID();
    if (signposter.isEnabled())
        signposter.post({SignpostEvent::Kind::intervalBegin, name, id, ""});
    return SignpostIntervalState(id);
}

void LogCategories::endSignpost(std::string_view name, const SignpostIntervalState& interval,
                                const Signposter& signposter) {
    if (!signposter.isEnabled())
        return;
    // With signposts off this is not reached, so such an end is not counted when a later one is
    // judged.
    const bool alreadyEnded = interval.consumeEnd();
    signposter.post({SignpostEvent::Kind::intervalEnd, name, interval.signpostID(),
                     alreadyEnded ? "[Error] Interval already ended" : ""});
}

} // namespace Sonalet
