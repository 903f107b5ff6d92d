/*
 * Carries the message of a failed transcription in two forms: a readable sentence fixed at
 * construction, and a quoted form in which description() escapes special characters.
 */
#include "app/sessions/WhisperError.h"

#include <cstdio>
#include <utility>

namespace Sayloft {

// The sentence is built from message_ because the parameter has been moved from by then, so
// message_ must be initialised first.
WhisperError::WhisperError(std::string message)
    : message_(std::move(message)), description_("Whisper transcription failed: " + message_) {}

WhisperError WhisperError::failed(std::string message) {
    return WhisperError(std::move(message));
}

std::string WhisperError::description() const {
    std::string text = "failed(\"";
    for (const char c : message_) {
        switch (c) {
        case '\\':
            text += "\\\\";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\'':
            text += "\\'";
            break;
        case '\0':
            text += "\\0";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                text += escaped;
            } else {
                text += c;
            }
        }
    }
    return text + "\")";
}

} // namespace Sayloft
