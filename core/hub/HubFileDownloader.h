// One file of a hub repository as the local mirror fetches it: where the hub serves it, the
// partial-download file its transfer resumes from, and the download that brings the mirrored
// copy up to date. A plain value: any thread; one download runs on its caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/hub/Repo.h"

namespace OndrelCore {
class HubClient;
}

namespace OndrelCore::Hub {

struct HubFileDownloader {
    // The fraction of the file on disk (0 to 1) and the speed in bytes per second, when known.
    using ProgressHandler = std::function<void(double fraction, std::optional<double> speed)>;

    Repo repo;
    std::string revision;
    // The repository's folder and its metadata folder in the mirror.
    std::filesystem::path repoDestination;
    std::filesystem::path repoMetadataDestination;
    // The file's path in the repository, folders separated by "/".
    std::string relativeFilename;
    std::optional<std::string> hfToken;
    // The hub's base address; absent means the public hub.
    std::optional<std::string> endpoint;
    bool backgroundSession = false;

    // The file's address: the endpoint, then "datasets" or "spaces" for those kinds, the
    // repository id, "resolve", the revision as one segment ("/" encoded) and the relative path.
    // An endpoint that is not an absolute URL throws Platform::URLError (badURL), as the listing
    // does.
    std::string source() const;

    // Brings the mirrored copy up to date and returns its path. The sidecar, one HEAD through
    // `hub`, the copy's size and, when the etag is a SHA-256, its content decide whether the
    // copy is current; otherwise the file is transferred (resuming a partial download of the
    // same etag, its SHA-256 checked when the etag is one) and the sidecar records the hub's
    // commit and etag. The transfer runs under the file's lock, so that a second process
    // waits and then finds the file current; leftovers of interrupted runs are removed under
    // it. The handler is called on this thread once per transfer report: first the resumed
    // fraction without a speed, then after every 10 MiB written. A hub answer without commit,
    // etag, size or location throws EnvironmentError::invalidMetadataError; a stop request
    // throws CancellationError and leaves the sidecar as it was; a missing file throws
    // HubClientError::fileNotFound naming it and the repository, a file-system failure
    // HubClientError::fileSystemError naming the file; other request and transfer failures
    // pass through unchanged.
    std::filesystem::path download(const HubClient& hub, const ProgressHandler& progressHandler,
                                   std::stop_token stopToken = {}) const;

    // Creates the partial-download file's folders, and the file itself, empty, when it does not
    // exist; an existing file keeps its bytes so that a transfer resumes from them. Throws
    // std::system_error.
    static void prepareCacheDestination(const std::filesystem::path& incompleteFile);

private:
    std::filesystem::path update(const HubClient& hub, const std::filesystem::path& destination,
                                 const ProgressHandler& progressHandler,
                                 std::stop_token stopToken) const;
};

} // namespace OndrelCore::Hub
