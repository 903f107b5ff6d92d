// Reading the JSON documents of tokenizers and models so that every byte-order mark (U+FEFF)
// inside a key or string survives exactly as many times as the document has it.
// Pure function: callable from any thread.
#pragma once

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace OndrelCore {

// Malformed JSON or text that is not UTF-8; what() is the parser's own message.
class JSONParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a UTF-8 JSON document (a mark at the very start of the document is skipped).
nlohmann::json bomPreservingJsonObject(std::string_view bytes);

} // namespace OndrelCore
