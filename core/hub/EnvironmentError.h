// The hub client's error for failures of the local mirror and of offline mode. A plain immutable
// value: any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace OndrelCore::Hub {

class EnvironmentError : public std::runtime_error {
public:
    enum class Case { invalidMetadataError, offlineModeError, fileIntegrityError, fileWriteError };

    // what() is "Invalid metadata: " + text.
    static EnvironmentError invalidMetadataError(const std::string& text);
    // what() is "Offline mode error: " + text.
    static EnvironmentError offlineModeError(const std::string& text);
    // what() is "File integrity check failed: " + text.
    static EnvironmentError fileIntegrityError(const std::string& text);
    // what() is "Failed to write file: " + text.
    static EnvironmentError fileWriteError(const std::string& text);

    Case errorCase() const { return case_; }
    // The text after the case's prefix.
    const std::string& text() const { return text_; }

private:
    EnvironmentError(Case errorCase, const std::string& prefix, std::string text)
        : std::runtime_error(prefix + text), case_(errorCase), text_(std::move(text)) {}

    Case case_;
    std::string text_;
};

} // namespace OndrelCore::Hub
