/*
 * Guards calls into ICU by turning oversized lengths and failure codes into exceptions.
 */
#include "platform/text/ICU.h"

#include <climits>
#include <stdexcept>

namespace Platform {

int32_t icuLength(std::size_t count) {
    // The check has to come before the narrowing cast, which would turn 2147483648 into a negative
    // length.
    if (count > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("text of " + std::to_string(count) +
                                " code units is too long for ICU");
    return static_cast<int32_t>(count);
}

void checkICU(UErrorCode status, const std::string& what) {
    if (U_FAILURE(status))
        throw std::runtime_error(what + ": " + u_errorName(status));
}

} // namespace Platform
