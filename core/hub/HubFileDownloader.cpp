/*
 * Brings one mirrored file up to date. The public call works out where the copy belongs and hands
 * over to a private step, which compares the sidecar and the copy on disk with the answer to a
 * HEAD request and returns early when they agree. Otherwise it takes the file's lock, looks again,
 * transfers into the partial file and records the result in the sidecar last. Other processes may
 * work on the same mirror, so both the transfer and the writing of the sidecar come after the
 * lock.
 */
#include "core/hub/HubFileDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/hub/Downloader.h"
#include "core/hub/HubClient.h"
#include "core/hub/LocalMirror.h"
#include "core/support/CancellationError.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace OndrelCore::Hub {

// The endpoint is checked before its trailing slashes go, so that joining with "/" leaves no empty
// segment. A dataset "o/n" at revision "refs/pr/1" with file "data/a.json" ends in
// "/datasets/o/n/resolve/refs%2Fpr%2F1/data/a.json"; a model has no kind segment.
std::string HubFileDownloader::source() const {
    std::string address = endpoint.value_or(std::string(HubClient::defaultEndpoint));
    if (!Platform::isAbsoluteURL(address))
        throw Platform::URLError(Platform::URLError::Code::badURL,
                                 "The hub address \u201C" + address + "\u201D is not a valid URL.");
    while (address.ends_with('/'))
        address.pop_back();
    if (repo.type != RepoType::models)
        address += "/" + std::string(rawValue(repo.type));
    return address + "/" + Platform::percentEncodedPath(repo.id, true) + "/resolve/" +
           Platform::percentEncodedPath(revision, false) + "/" +
           Platform::percentEncodedPath(relativeFilename, true);
}

namespace {

// Whether the mirrored copy still holds what its etag and size say: the size when known, the
// content when the etag is a SHA-256.
bool holds(const std::filesystem::path& file, std::string_view etag,
           std::optional<std::int64_t> size) {
    // The size is compared first because it costs one stat, while the hash reads the whole file. A
    // missing file fails here; with an unknown size and an etag of another form, existing is
    // enough.
    std::error_code error;
    const auto length = std::filesystem::file_size(file, error);
    if (error || (size && static_cast<std::int64_t>(length) != *size))
        return false;
    return !HubClient::isSha256(etag) || computeFileHash(file) == etag;
}

} // namespace

std::filesystem::path HubFileDownloader::download(const HubClient& hub,
                                                  const ProgressHandler& progressHandler,
                                                  std::stop_token stopToken) const {
    const auto destination = destinationPath(repoDestination, relativeFilename);
    try {
        return update(hub, destination, progressHandler, stopToken);
    } catch (const HubClientError& error) {
        // The error made from a 404 status carries just the last component of the address, so it
        // is replaced by one with the full relative name and the repository.
        if (error.errorCase() == HubClientError::Case::fileNotFound)
            throw HubClientError::fileNotFound(relativeFilename + " in " + repo.id);
        throw;
    } catch (const std::system_error& error) {
        // The file system's own words, with the name of the file they concern.
        throw HubClientError::fileSystemError(std::make_exception_ptr(std::system_error(
            error.code(), "Could not store \u201C" + relativeFilename + "\u201D of " + repo.id)));
    }
}

std::filesystem::path HubFileDownloader::update(const HubClient& hub,
                                                const std::filesystem::path& destination,
                                                const ProgressHandler& progressHandler,
                                                std::stop_token stopToken) const {
    const auto sidecar = metadataPath(repoMetadataDestination, relativeFilename);
    auto local = readDownloadMetadata(sidecar);
    const FileMetadata remote = hub.getFileMetadata(source(), stopToken);

    // The copy is current when the sidecar says so and its bytes agree.
    const auto current = [&] {
        // The local metadata is captured by reference, so a call after the second read below
        // judges the fresh sidecar. The hub's size describes the hub's content, hence it counts
        // only when both etags are equal.
        return local && holds(destination, local->etag,
                              remote.etag == local->etag ? remote.size : std::nullopt);
    };
    // The cheap comparisons stand before current(), which may hash the whole file. An absent
    // commit becomes "" and fails the 40-digit test, so such an answer never takes this lock-free
    // way out.
    if (HubClient::isCommitHash(remote.commitHash.value_or("")) && local &&
        local->commitHash == remote.commitHash && current()) {
        // Leftovers go when nobody else is fetching the file; a mirror that cannot be written
        // to keeps them and still serves its copy.
        try {
            const FileLock lock(lockPath(repoMetadataDestination, relativeFilename), stopToken,
                                false);
            if (lock.held())
                removeLeftovers(repoMetadataDestination, relativeFilename,
                                remote.etag.value_or(local->etag));
        } catch (const std::system_error&) {
        }
        return destination;
    }

    // Asked for only now: a copy found current above is served even when the answer lacks some of
    // these fields.
    if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty())
        throw EnvironmentError::invalidMetadataError(
            "File metadata must have been retrieved from server");
    const std::string& commitHash = *remote.commitHash;
    const std::string& etag = *remote.etag;
    // The commit becomes a line of the sidecar and the etag also part of a file name, so both are
    // checked (the etag by incompletePath) before anything is written.
    checkCommit(commitHash, relativeFilename);
    const auto incomplete = incompletePath(repoMetadataDestination, relativeFilename, etag);

    // One process at a time fetches the file; a process that waited finds it fetched.
    std::filesystem::create_directories(incomplete.parent_path());
    // Opening the lock file does not create folders, so they must exist by now. The lock is held
    // until this method returns or throws.
    const FileLock lock(lockPath(repoMetadataDestination, relativeFilename), stopToken);
    removeLeftovers(repoMetadataDestination, relativeFilename, etag);
    // Another process may have finished the file while this one waited, which makes the first
    // reading stale.
    local = readDownloadMetadata(sidecar);
    // A new commit with an unchanged etag needs no transfer, just a new sidecar. When the etag is
    // a SHA-256, matching bytes are proof by themselves, so a copy whose sidecar was lost is
    // adopted as well.
    if ((local && local->etag == etag && current()) ||
        (HubClient::isSha256(etag) && holds(destination, etag, remote.size))) {
        writeDownloadMetadata(commitHash, etag, sidecar);
        return destination;
    }

    prepareCacheDestination(incomplete);
    Downloader downloader(
        destination, incomplete,
        {.inBackground = backgroundSession,
         .chunkSize = 10485760,
         .limits = hub.limits(),
         .sha256 = HubClient::isSha256(etag) ? std::optional(etag) : std::nullopt});
    auto states = downloader.startDownload(source(), hfToken, remote.size);
    // Runs on the thread that asks for the stop, or at once if that has already happened. Declared
    // after the downloader, it is destroyed first and so cannot call cancel() on a dead object.
    const std::stop_callback cancelTransfer(stopToken, [&downloader] { downloader.cancel(); });
    while (true) {
        const auto state = states.next(stopToken);
        // The stream only ends early when the stop was asked for: the file was not replaced.
        if (!state || stopToken.stop_requested())
            throw CancellationError();
        if (const auto* downloading = std::get_if<DownloadState::Downloading>(&state->value)) {
            // The handler must not be empty here: calling an empty std::function throws
            // std::bad_function_call.
            progressHandler(downloading->fraction, downloading->speed);
        } else if (const auto* failed = std::get_if<DownloadState::Failed>(&state->value)) {
            std::rethrow_exception(failed->error);
        } else if (std::holds_alternative<DownloadState::Completed>(state->value)) {
            break;
        }
    }
    // Written after the transfer has completed, so that a failed or stopped one leaves no record
    // of content that never arrived.
    writeDownloadMetadata(commitHash, etag, sidecar);
    return destination;
}

void HubFileDownloader::prepareCacheDestination(const std::filesystem::path& incompleteFile) {
    if (incompleteFile.has_parent_path())
        std::filesystem::create_directories(incompleteFile.parent_path());
    // There is no O_TRUNC, so the bytes of an earlier partial transfer stay in place.
    const int file = ::open(incompleteFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0)
        throw std::system_error(errno, std::generic_category(),
                                "Could not create " + incompleteFile.string());
    ::close(file);
}

} // namespace OndrelCore::Hub
