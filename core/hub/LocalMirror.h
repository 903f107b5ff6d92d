// The hub client's local mirror: where a repository's files, their metadata sidecars, their
// partial downloads and their locks lie, the sidecars' three-line format, the SHA-256 of mirrored
// files and the list of a repository's files. Synchronous file operations, callable from any
// thread; sidecars are replaced atomically, and a FileLock keeps processes that fetch one file
// apart.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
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
// folder, and its sidecars, partial downloads and locks under that folder's
// ".cache/huggingface/download", folders of a file's relative name kept in both places. The id
// is checked first (checkRepositoryId).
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

// <metadata folder>/a/b.json.lock
std::filesystem::path lockPath(const std::filesystem::path& metadataFolder,
                               std::string_view relativeFilename);

// The checks behind the paths above, for callers that take a name before building anything.
// A repository id is "owner/name": two segments, neither empty, "." nor "..", without
// backslash, NUL or other control characters; anything else throws
// HubClientError::downloadError naming it. A relative name has non-empty segments, none "." or
// "..", no leading "/", no NUL and does not lie in ".cache" (the mirror's own bookkeeping).
// An etag (and a commit) must survive a sidecar line: neither "/", control characters, line
// separators, blanks at either end nor bytes that are not UTF-8.
void checkRepositoryId(std::string_view id);
void checkRelativeFilename(std::string_view relativeFilename);
void checkEtag(std::string_view etag, std::string_view relativeFilename);
void checkCommit(std::string_view commit, std::string_view relativeFilename);

// An exclusive advisory lock (flock) on the file at the path, created when missing, held until
// destruction, which releases it (the kernel does so for a process that ends any other way).
// Processes and threads alike wait for one another.
class FileLock {
public:
    // Waits for the lock, or with `wait` false only tries once (see held()); a stop request
    // throws CancellationError. Throws std::system_error when the file cannot be created or
    // locked.
    FileLock(const std::filesystem::path& path, std::stop_token stopToken, bool wait = true);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Whether the lock is held: always after a wait, only when it was free after a try.
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

// Removes what an interrupted run left of one file: temporary files of its sidecar writes and
// partial downloads of etags other than the current one. Run while holding the file's lock.
void removeLeftovers(const std::filesystem::path& metadataFolder, std::string_view relativeFilename,
                     std::string_view currentEtag);

// The sidecar at the path, or nothing when there is none. A sidecar that cannot be read or is
// malformed is reported on standard error, deleted and read as nothing; only when it cannot be
// deleted does this throw (EnvironmentError::invalidMetadataError).
std::optional<LocalDownloadFileMetadata>
readDownloadMetadata(const std::filesystem::path& metadataPath);

// Writes the sidecar (commit, etag and the current time, a line each), creating its folders.
// Throws EnvironmentError::fileWriteError naming the path and the cause.
void writeDownloadMetadata(std::string_view commitHash, std::string_view etag,
                           const std::filesystem::path& metadataPath);

// A SHA-256 fed piece by piece, as a file's bytes arrive.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // The digest of everything fed so far as 64 lower-case hexadecimal digits; feeding may go on.
    std::string hexDigest() const;

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in 1 MiB pieces.
// A file that cannot be opened throws HubClientError::fileNotFound with its name; a read error
// ends the content there.
std::string computeFileHash(const std::filesystem::path& file);

// The regular, non-hidden files under the folder at any depth, hidden folders not entered, links
// left out, in the order the folder listing gives. A folder that does not exist has none. A
// failure to examine an entry throws std::filesystem::filesystem_error.
std::vector<std::filesystem::path> getFileUrls(const std::filesystem::path& folder);

} // namespace OndrelCore::Hub
