// Address helpers of the network layer: checking an absolute address, escaping path segments,
// and resolving a redirect's relative reference. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// Whether the text parses as an absolute address with a scheme and a host.
bool isAbsoluteURL(const std::string& text);

// The last segment of the address's path, percent-decoded ("/" for an empty path).
std::string lastPathComponent(const std::string& url);

// The text percent-encoded for a URL path; '/' is kept only when it separates segments.
std::string percentEncodedPath(std::string_view text, bool keepSlashes);

// The base address with its path and query taken from a relative reference (path and optional
// query, no host); everything else stays the base's. Nothing when the reference does not parse,
// names a host of its own (scheme or "//"), has a relative path, or the base does not parse.
std::optional<std::string> replacingPathAndQuery(const std::string& base,
                                                 std::string_view reference);

} // namespace Platform
