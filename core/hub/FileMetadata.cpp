/*
 * Turns the headers of a HEAD response into a FileMetadata, working only on the values passed in.
 * The two helpers map an absent header to an absent field, so a caller can tell "not sent" from an
 * empty or zero value.
 */
#include "core/hub/FileMetadata.h"

#include <charconv>

namespace OndrelCore::Hub {

FileMetadata FileMetadata::from(const Platform::HTTPResponse& response,
                                const std::string& requestedURL) {
    // A status other than 302 uses the response's own address. A 302 without a Location header, or
    // an empty address in either case, falls back to requestedURL.
    std::optional<std::string> location =
        response.statusCode == 302 ? response.header("Location") : std::optional(response.url);
    if (!location || location->empty())
        location = requestedURL;
    const auto linkedEtag = response.header("X-Linked-Etag");
    const auto linkedSize = response.header("X-Linked-Size");
    return {
        .commitHash = response.header("X-Repo-Commit"),
        .etag = normalizeEtag(linkedEtag ? linkedEtag : response.header("Etag")),
        .location = *location,
        .size = parseSize(linkedSize ? linkedSize : response.header("Content-Length")),
    };
}

std::optional<std::string> normalizeEtag(const std::optional<std::string>& etag) {
    if (!etag)
        return std::nullopt;
    std::string_view text(*etag);
    // The weak marker goes first because it stands outside the quotes: W/"abc" becomes "abc" and
    // then abc. A text of nothing but quotes ends up empty, not absent.
    if (text.starts_with("W/"))
        text.remove_prefix(2);
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::int64_t> parseSize(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string_view digits(*text);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+'))
        digits.remove_prefix(1);
    // A digit must follow the one optional sign; otherwise "+-5" would lose its plus and be read
    // as -5.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9')
        return std::nullopt;
    // Parsed with its sign so that the most negative value fits.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // from_chars stops at the first character that does not fit, so "12abc" gives 12 without an
    // error; comparing end with the end of the text refuses it. A number beyond 64 bits sets
    // error.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size())
        return std::nullopt;
    return value;
}

} // namespace OndrelCore::Hub
