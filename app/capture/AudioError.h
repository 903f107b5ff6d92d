// The error of a recorder's stop when nothing is being recorded. Immutable value: may cross
// threads freely.
#pragma once

#include <exception>

namespace Sayloft {

class AudioError : public std::exception {
public:
    enum class Case { notRecording, permissionDenied };

    static AudioError notRecording() { return AudioError(Case::notRecording); }
    static AudioError permissionDenied() { return AudioError(Case::permissionDenied); }

    Case errorCase() const { return case_; }
    // "Not currently recording." or "Microphone access denied."
    const char* what() const noexcept override;

    friend bool operator==(const AudioError& a, const AudioError& b) { return a.case_ == b.case_; }

private:
    explicit AudioError(Case errorCase) : case_(errorCase) {}

    Case case_;
};

} // namespace Sayloft
