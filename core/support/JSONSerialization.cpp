#include "core/support/JSONSerialization.h"

#include <string>

namespace OndrelCore {

JSONNestingError::JSONNestingError()
    : JSONParseError("arrays and objects nested more than " + std::to_string(maxJSONNestingDepth) +
                     " levels deep") {}

void checkJSONNestingDepth(int depth) {
    if (depth >= maxJSONNestingDepth)
        throw JSONNestingError();
}

nlohmann::json bomPreservingJsonObject(std::string_view bytes) {
    using Event = nlohmann::json::parse_event_t;
    // `depth` counts the containers around the one that starts.
    const auto refuseDeepNesting = [](int depth, Event event, const nlohmann::json&) {
        if (event == Event::array_start || event == Event::object_start)
            checkJSONNestingDepth(depth);
        return true;
    };
    // The parser keeps marks inside strings as they stand, so no rewriting of the bytes is needed.
    // It walks nesting without recursion; the check stops it at the limit, and the nesting error
    // leaves as it is.
    try {
        return nlohmann::json::parse(bytes.begin(), bytes.end(), refuseDeepNesting);
    } catch (const nlohmann::json::exception& error) {
        throw JSONParseError(error.what());
    }
}

} // namespace OndrelCore
