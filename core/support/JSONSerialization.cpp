#include "core/support/JSONSerialization.h"

namespace OndrelCore {

nlohmann::json bomPreservingJsonObject(std::string_view bytes) {
    // The parser keeps marks inside strings as they stand, so no rewriting of the bytes is needed.
    try {
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& error) {
        throw JSONParseError(error.what());
    }
}

} // namespace OndrelCore
