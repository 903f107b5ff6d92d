/*
 * Finds canonically equivalent text by searching in decomposed form (NFD) and mapping each hit
 * back to the original. Two parallel lists tie the forms together: entry i of boundaries and of
 * starts is where character i begins in the original and in the decomposed text. The ranges found
 * therefore index the original, which lets the replacing function copy the text between them
 * unchanged.
 */
#include "platform/text/CanonicalSearch.h"

#include <algorithm>

#include "platform/text/Unicode.h"

namespace Platform {

std::vector<TextRange> canonicalMatches(std::u16string_view text, std::u16string_view target) {
    std::vector<TextRange> found;
    if (target.empty() || text.empty())
        return found;
    const std::u16string key = normalized(target, NormalizationForm::nfd);
    const auto boundaries = graphemeBoundaries(text);

    // The decomposed text, and where each character's decomposition starts in it.
    std::u16string decomposed = normalized(text, NormalizationForm::nfd);
    std::vector<std::size_t> starts;
    // Text already decomposed has the same offsets in both forms.
    if (decomposed == text) {
        starts = boundaries;
    } else {
        decomposed.clear();
        starts.reserve(boundaries.size());
        for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
            starts.push_back(decomposed.size());
            decomposed += normalized(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]),
                                     NormalizationForm::nfd);
        }
        // The closing entry lets a match end at the end of the text.
        starts.push_back(decomposed.size());
    }

    // Gives the index of the character starting at a decomposed offset, or -1 inside one. With
    // U+00E9 as text, starts is 0, 2: the target "e" would end at 1 and is refused, while U+0065
    // U+0301 ends at 2 and maps to the range 0 to 1.
    const auto characterAt = [&](std::size_t offset) -> std::ptrdiff_t {
        const auto it = std::lower_bound(starts.begin(), starts.end(), offset);
        return it != starts.end() && *it == offset ? it - starts.begin() : -1;
    };
    for (std::size_t from = 0;;) {
        const auto at = std::u16string_view(decomposed).find(key, from);
        if (at == std::u16string_view::npos)
            break;
        const auto first = characterAt(at);
        const auto last = characterAt(at + key.size());
        if (first < 0 || last < 0) {
            // Moves on by one unit only, as a valid match may overlap the refused one.
            from = at + 1;
            continue;
        }
        found.push_back({boundaries[static_cast<std::size_t>(first)],
                         boundaries[static_cast<std::size_t>(last)]});
        from = at + key.size();
    }
    return found;
}

std::u16string replacingCanonicalMatches(std::u16string_view text, std::u16string_view target,
                                         std::u16string_view replacement) {
    std::u16string out;
    std::size_t copied = 0;
    for (const auto& match : canonicalMatches(text, target)) {
        out.append(text.substr(copied, match.start - copied));
        out.append(replacement);
        copied = match.end;
    }
    // Copies what follows the last match, or the whole text when there was none.
    out.append(text.substr(copied));
    return out;
}

} // namespace Platform
