// The speech library's log categories, each a log handle with a signposter, and the helpers that
// open and close a named signpost interval around a stage's work (pair every begin with one end,
// on every exit path). The categories are built once on first use; any thread.
#pragma once

#include <string_view>

#include "platform/sys/Signposts.h"

namespace Sonalet {

struct LogCategories {
    static constexpr std::string_view subsystem = "com.ondrel.sonalet";

    // Intervals "EncodeAudio", around one encoding.
    struct AudioEncoding {
        static const Platform::Logger& logger();
        static const Platform::Signposter& signposter();
    };
    // Intervals "ExtractAudioFeatures", around one log-mel computation.
    struct FeatureExtractor {
        static const Platform::Logger& logger();
        static const Platform::Signposter& signposter();
    };
    // Intervals "TranscribeAudio", around a run, and "Decode", around each window's decoding.
    struct TranscribeTask {
        static const Platform::Logger& logger();
        static const Platform::Signposter& signposter();
    };

    // Opens an interval; the state is open whether or not signposts are enabled.
    static Platform::SignpostIntervalState beginSignpost(std::string_view name,
                                                         const Platform::Signposter& signposter);
    // Closes it; a second end of the same interval carries "[Error] Interval already ended".
    static void endSignpost(std::string_view name, const Platform::SignpostIntervalState& interval,
                            const Platform::Signposter& signposter);
};

} // namespace Sonalet
