// The hub client's local mirror: where a repository's files, their metadata sidecars and their
// partial downloads lie, the sidecars' three-line format, the SHA-256 of mirrored files and the
// list of a repository's files. Synchronous file operations, callable from any thread; nothing is
// locked, sidecars are replaced atomically.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub/Repo.h"

namespace OndrelCore::Hub {

// What a sidecar records of its file's local copy.
struct LocalDownloadFileMetadata {
    using Timestamp = std::chrono::sys_time<std::chrono::duration<double>>;

    std::string commitHash;
    std::string etag;
    // The sidecar's own file name without ".metadata".
    std::string filename;
    // When the copy was last confirmed.
    Timestamp timestamp;
};

// Layout. A repository's files lie in <download base>/<kind>/<id>, each "/" of the id a further
// folder, and its sidecars and partial downloads under that folder's ".cache/huggingface/download",
// folders of a file's relative name kept in both places.
std::filesystem::path repositoryFolder(const std::filesystem::path& downloadBase, const Repo& repo);
std::filesystem::path metadataFolder(const std::filesystem::path& repositoryFolder);

// The paths of one file, named by its path relative to the repository ("a/b.json"), as the hub
// lists it. Names and etags come from the hub, so each is checked first and an unsafe one throws
// HubClientError::downloadError naming it; nothing outside the repository folder is ever named.
// <repository folder>/a/b.json
std::filesystem::path destinationPath(const std::filesystem::path& repositoryFolder,
                                      std::string_view relativeFilename);
// <metadata folder>/a/b.json.metadata
std::filesystem::path metadataPath(const std::filesystem::path& metadataFolder,
                                   std::string_view relativeFilename);
// <metadata folder>/a/b.json.<etag>.incomplete
std::filesystem::path incompletePath(const std::filesystem::path& metadataFolder,
                                     std::string_view relativeFilename, std::string_view etag);

// The checks behind the paths above, for callers that take a name before building anything.
// A relative name has non-empty segments, none "." or "..", no leading "/" and no NUL; an
// etag has neither "/" nor NUL.
void checkRelativeFilename(std::string_view relativeFilename);
void checkEtag(std::string_view etag, std::string_view relativeFilename);

// The sidecar at the path, or nothing when there is none. A sidecar that cannot be read or is
// malformed is reported on standard error, deleted and read as nothing; only when it cannot be
// deleted does this throw (EnvironmentError::invalidMetadataError).
std::optional<LocalDownloadFileMetadata>
readDownloadMetadata(const std::filesystem::path& metadataPath);

// Writes the sidecar (commit, etag and the current time, a line each), creating its folders.
// Throws EnvironmentError::fileWriteError naming the path and the cause.
void writeDownloadMetadata(std::string_view commitHash, std::string_view etag,
                           const std::filesystem::path& metadataPath);

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in 1 MiB pieces.
// A file that cannot be opened throws HubClientError::fileNotFound with its name; a read error
// ends the content there.
std::string computeFileHash(const std::filesystem::path& file);

// The regular, non-hidden files under the folder at any depth, hidden folders not entered, links
// left out, in the order the folder listing gives. A folder that does not exist has none. A
// failure to examine an entry throws std::filesystem::filesystem_error.
std::vector<std::filesystem::path> getFileUrls(const std::filesystem::path& folder);

// Replaces the file's content with `bytes` in one step: a reader sees the old file or the new
// one, never a part. The folder must exist. Throws std::system_error.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes);

} // namespace OndrelCore::Hub
