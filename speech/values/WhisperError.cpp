/*
 * Writes an error's message to the log whenever its description is read.
 */
#include "speech/values/WhisperError.h"

#include "core/support/Logging.h"

namespace Sonalet {

std::string WhisperError::errorDescription() const {
    OndrelCore::Logging::error(message_);
    return message_;
}

} // namespace Sonalet
