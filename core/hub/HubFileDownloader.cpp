#include "core/hub/HubFileDownloader.h"

#include "core/hub/Downloader.h"
#include "core/hub/HubClient.h"
#include "core/hub/LocalMirror.h"
#include "core/support/CancellationError.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace OndrelCore::Hub {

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

std::filesystem::path HubFileDownloader::download(const HubClient& hub,
                                                  const ProgressHandler& progressHandler,
                                                  std::stop_token stopToken) const {
    const auto destination = destinationPath(repoDestination, relativeFilename);
    const auto sidecar = metadataPath(repoMetadataDestination, relativeFilename);
    const auto local = readDownloadMetadata(sidecar);
    const FileMetadata remote = hub.getFileMetadata(source(), stopToken);

    const bool destinationExists = std::filesystem::exists(destination);
    if (HubClient::isCommitHash(remote.commitHash.value_or("")) && destinationExists && local &&
        local->commitHash == remote.commitHash)
        return destination;

    if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty())
        throw EnvironmentError::invalidMetadataError(
            "File metadata must have been retrieved from server");
    const std::string& commitHash = *remote.commitHash;
    const std::string& etag = *remote.etag;
    const auto incomplete = incompletePath(repoMetadataDestination, relativeFilename, etag);

    if (destinationExists) {
        if ((local && local->etag == etag) ||
            (HubClient::isSha256(etag) && computeFileHash(destination) == etag)) {
            writeDownloadMetadata(commitHash, etag, sidecar);
            return destination;
        }
    }

    prepareCacheDestination(incomplete);
    Downloader downloader(destination, incomplete,
                          {.inBackground = backgroundSession, .chunkSize = 10485760});
    auto states = downloader.startDownload(source(), hfToken, remote.size);
    const std::stop_callback cancelTransfer(stopToken, [&downloader] { downloader.cancel(); });
    while (true) {
        const auto state = states.next(stopToken);
        // The stream only ends early when the stop was asked for: the file was not replaced.
        if (!state || stopToken.stop_requested())
            throw CancellationError();
        if (const auto* downloading = std::get_if<DownloadState::Downloading>(&state->value)) {
            progressHandler(downloading->fraction, downloading->speed);
        } else if (const auto* failed = std::get_if<DownloadState::Failed>(&state->value)) {
            std::rethrow_exception(failed->error);
        } else if (std::holds_alternative<DownloadState::Completed>(state->value)) {
            break;
        }
    }
    writeDownloadMetadata(commitHash, etag, sidecar);
    return destination;
}

void HubFileDownloader::prepareCacheDestination(const std::filesystem::path& incompleteFile) {
    if (incompleteFile.has_parent_path())
        std::filesystem::create_directories(incompleteFile.parent_path());
    if (!std::filesystem::exists(incompleteFile))
        writeAtomically(incompleteFile, "");
}

} // namespace OndrelCore::Hub
