// The application's own error: a transcription that failed, with its message. Not the speech
// library's error of the same name. Immutable value: may cross threads freely.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace Sayloft {

class WhisperError : public std::exception {
public:
    static WhisperError failed(std::string message);

    const std::string& message() const { return message_; }
    // "Whisper transcription failed: " + the message.
    const char* what() const noexcept override { return description_.c_str(); }
    // The error's own textual form, as the self-test prints it: failed("<message>"), with
    // quotes, backslashes and control characters escaped.
    std::string description() const;

private:
    explicit WhisperError(std::string message);

    std::string message_;
    std::string description_;
};

// The text as a quoted literal, as error descriptions show messages: "<text>" with quotes,
// backslashes and control characters escaped, so that it stays on one line.
std::string quotedLiteral(std::string_view text);

} // namespace Sayloft
