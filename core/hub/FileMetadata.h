// What the hub's answer to a HEAD request says about one file: commit, etag, size and where its
// content is served. Plain values and pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/HTTPClient.h"

namespace OndrelCore::Hub {

struct FileMetadata {
    std::optional<std::string> commitHash = std::nullopt;
    std::optional<std::string> etag = std::nullopt;
    std::string location = {};
    std::optional<std::int64_t> size = std::nullopt;

    bool operator==(const FileMetadata&) const = default;

    // From the response to a HEAD of requestedURL: "X-Repo-Commit"; "X-Linked-Etag" else "Etag",
    // normalised; the "Location" of a 302, else the response's final address; "X-Linked-Size"
    // else "Content-Length".
    static FileMetadata from(const Platform::HTTPResponse& response,
                             const std::string& requestedURL);
};

// The etag without a leading "W/" and without double quotes at either end.
std::optional<std::string> normalizeEtag(const std::optional<std::string>& etag);

// A decimal integer with an optional sign, within 64 bits, and nothing else; else nothing.
std::optional<std::int64_t> parseSize(const std::optional<std::string>& text);

} // namespace OndrelCore::Hub
