// Small public helpers beside the speech tokenizer: a comparison key for transcripts, the text of
// a special token without its delimiters, a look-up of a segment by its start, and the form in
// which log lines list names. Pure functions: callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "speech/values/TranscriptionSegment.h"

namespace Sonalet {

// A key under which transcripts that differ only in case, punctuation and spacing are equal:
// lower-cased, each "-" made a space (so hyphenated words stay two words), punctuation removed,
// runs of spaces made one, white space and line breaks trimmed from both ends. UTF-8.
std::string normalized(std::string_view text);

// The text without the characters of Constants::specialTokenCharacters at its ends: "<|en|>"
// gives "en"; inner ones stay.
std::string trimmingSpecialTokenCharacters(std::string_view text);

// Whether some segment starts exactly where `segment` starts; no other field is compared.
bool contains(const std::vector<TranscriptionSegment>& segments,
              const TranscriptionSegment& segment);

// The names as log lines list them: ["a", "b"].
std::string quotedList(const std::vector<std::string>& names);

} // namespace Sonalet
