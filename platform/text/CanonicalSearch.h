// Plain text search up to canonical equivalence: a target matches a run of whole characters
// (grapheme clusters) whose text is canonically equivalent to it, so U+00E9 finds U+0065 U+0301
// and the reverse, while "e" does not match inside either. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Graphemes.h"

namespace Platform {

// The successive non-overlapping matches, left to right; the empty target matches nowhere.
std::vector<TextRange> canonicalMatches(std::u16string_view text, std::u16string_view target);

// Every match replaced by `replacement`.
std::u16string replacingCanonicalMatches(std::u16string_view text, std::u16string_view target,
                                         std::u16string_view replacement);

} // namespace Platform
