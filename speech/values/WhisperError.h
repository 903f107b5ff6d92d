// The speech library's one error type: a case and the message its raiser composed. what() is the
// message and never logs; errorDescription() logs it at error level, then returns it.
// Immutable value: may cross threads freely.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace Sonalet {

class WhisperError : public std::exception {
public:
    enum class Case {
        tokenizerUnavailable,
        modelsUnavailable,
        audioProcessingFailed,
        decodingLogitsFailed,
        segmentingFailed,
        loadAudioFailed,
        prepareDecoderInputsFailed,
        transcriptionFailed,
        decodingFailed,
        microphoneUnavailable,
        initializationError,
    };

    WhisperError(Case errorCase, std::string message)
        : case_(errorCase), message_(std::move(message)) {}

    static WhisperError tokenizerUnavailable(std::string message = "Tokenizer is unavailable") {
        return {Case::tokenizerUnavailable, std::move(message)};
    }
    static WhisperError modelsUnavailable(std::string message = "Models are unavailable") {
        return {Case::modelsUnavailable, std::move(message)};
    }
    static WhisperError audioProcessingFailed(std::string message) {
        return {Case::audioProcessingFailed, std::move(message)};
    }
    static WhisperError decodingLogitsFailed(std::string message) {
        return {Case::decodingLogitsFailed, std::move(message)};
    }
    static WhisperError segmentingFailed(std::string message) {
        return {Case::segmentingFailed, std::move(message)};
    }
    static WhisperError loadAudioFailed(std::string message) {
        return {Case::loadAudioFailed, std::move(message)};
    }
    static WhisperError prepareDecoderInputsFailed(std::string message) {
        return {Case::prepareDecoderInputsFailed, std::move(message)};
    }
    static WhisperError transcriptionFailed(std::string message) {
        return {Case::transcriptionFailed, std::move(message)};
    }
    static WhisperError decodingFailed(std::string message = "Decoding failed") {
        return {Case::decodingFailed, std::move(message)};
    }
    static WhisperError microphoneUnavailable(std::string message) {
        return {Case::microphoneUnavailable, std::move(message)};
    }
    static WhisperError initializationError(std::string message) {
        return {Case::initializationError, std::move(message)};
    }

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Logs the message at error level (every read logs once more), then returns it.
    std::string errorDescription() const;

    friend bool operator==(const WhisperError& a, const WhisperError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    Case case_;
    std::string message_;
};

} // namespace Sonalet
