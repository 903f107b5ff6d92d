// The errors of system-audio capture: nothing is being recorded, or the sound server cannot be
// used for it. Immutable value: may cross threads freely.
#pragma once

#include <exception>

namespace Sayloft {

class SystemAudioError : public std::exception {
public:
    enum class Case { notRecording, permissionDenied };

    static SystemAudioError notRecording() { return SystemAudioError(Case::notRecording); }
    static SystemAudioError permissionDenied() { return SystemAudioError(Case::permissionDenied); }

    Case errorCase() const { return case_; }
    // "Not currently recording.", or the permission message that tells how to grant access.
    const char* what() const noexcept override;

    friend bool operator==(const SystemAudioError& a, const SystemAudioError& b) {
        return a.case_ == b.case_;
    }

private:
    explicit SystemAudioError(Case errorCase) : case_(errorCase) {}

    Case case_;
};

} // namespace Sayloft
