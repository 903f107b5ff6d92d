/*
 * Builds the error values for a failing local mirror or offline mode: each factory pairs its case
 * with a fixed prefix, and the constructor joins prefix and text for what() while keeping the bare
 * text separately.
 */
#include "core/hub/EnvironmentError.h"

namespace OndrelCore::Hub {

EnvironmentError EnvironmentError::invalidMetadataError(const std::string& text) {
    return {Case::invalidMetadataError, "Invalid metadata: ", text};
}

EnvironmentError EnvironmentError::offlineModeError(const std::string& text) {
    return {Case::offlineModeError, "Offline mode error: ", text};
}

EnvironmentError EnvironmentError::fileIntegrityError(const std::string& text) {
    return {Case::fileIntegrityError, "File integrity check failed: ", text};
}

EnvironmentError EnvironmentError::fileWriteError(const std::string& text) {
    return {Case::fileWriteError, "Failed to write file: ", text};
}

} // namespace OndrelCore::Hub
