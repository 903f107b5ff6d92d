// Reading the JSON documents of tokenizers and models so that every byte-order mark (U+FEFF)
// inside a key or string survives exactly as many times as the document has it.
// Pure function: callable from any thread.
#pragma once

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace OndrelCore {

// Arrays and objects nested deeper than this are refused: no real tokenizer or model file comes
// near it, and every reader of the parsed tree may then walk it recursively.
inline constexpr int maxJSONNestingDepth = 512;

// Malformed JSON or text that is not UTF-8; what() is the parser's own message.
class JSONParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Arrays and objects nested deeper than maxJSONNestingDepth; what() names the limit.
class JSONNestingError : public JSONParseError {
public:
    JSONNestingError();
};

// Throws JSONNestingError when an array or object with `depth` containers around it lies deeper
// than maxJSONNestingDepth allows; readers of parsed trees call it before going a level deeper.
void checkJSONNestingDepth(int depth);

// Parses a UTF-8 JSON document (a mark at the very start of the document is skipped). Throws
// JSONParseError; a document nested too deeply throws JSONNestingError as soon as its parse
// reaches the limit, before the rest of it is read.
nlohmann::json bomPreservingJsonObject(std::string_view bytes);

} // namespace OndrelCore
