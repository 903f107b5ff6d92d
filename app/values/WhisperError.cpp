/*
 * Turns a transcription failure's message into a readable sentence, stored at construction, and a
 * one-line quoted form, rebuilt by quotedLiteral on each description() call.
 */
#include "app/values/WhisperError.h"

#include <cstdio>
#include <utility>

namespace Sayloft {

// message_ is declared before description_, so it is already filled when description_ reads it;
// the parameter has been moved from by then.
WhisperError::WhisperError(std::string message)
    : message_(std::move(message)), description_("Whisper transcription failed: " + message_) {}

WhisperError WhisperError::failed(std::string message) {
    return WhisperError(std::move(message));
}

std::string WhisperError::description() const {
    return "failed(" + quotedLiteral(message_) + ")";
}

std::string quotedLiteral(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\':
            quoted += "\\\\";
            break;
        case '"':
            quoted += "\\\"";
            break;
        case '\'':
            quoted += "\\'";
            break;
        case '\0':
            quoted += "\\0";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

} // namespace Sayloft
