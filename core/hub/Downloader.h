// Transfers one remote file into its incomplete file, resuming from the bytes already there,
// writing each network read as it arrives, retrying after a cut body or a busy hub, checking the size
// (and the SHA-256 when known) and moving the finished file into place; everything it has to
// say goes out as DownloadState values through its broadcaster. The transfer runs on a thread the downloader owns. Every member may be called
// from any thread; destroying the downloader stops and waits for its transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "core/hub/Broadcaster.h"
#include "core/hub/DownloadState.h"
#include "core/hub/HubRequests.h"
#include "core/hub/LocalMirror.h"
#include "platform/net/HTTPClient.h"

namespace OndrelCore {

struct DownloaderOptions {
    // Asks for a background transfer; this platform has none, so the transfer is an ordinary one.
    bool inBackground = false;
    // Bytes written between two progress states; the retry budget is restored after each.
    std::size_t chunkSize = 10485760;
    // How long a request may go without any data arriving.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // The pause before asking again after the body was cut.
    std::chrono::milliseconds retryPause = std::chrono::seconds(1);
    // The low-speed rule and the polite retries of a busy hub.
    Hub::TransferLimits limits = {};
    // The SHA-256 of the whole file, when known: the bytes are hashed as they arrive and a
    // file whose hash differs is deleted instead of moved into place.
    std::optional<std::string> sha256 = std::nullopt;
};

class Downloader {
public:
    using DownloadState = OndrelCore::DownloadState;
    using Subscription = Broadcaster<DownloadState>::Subscription;

    class DownloadError : public std::runtime_error {
    public:
        enum class Case { invalidDownloadLocation, unexpectedError, tempFileNotFound };

        explicit DownloadError(Case errorCase);
        // The case, with what() saying what went wrong.
        DownloadError(Case errorCase, const std::string& description);
        Case errorCase() const { return case_; }

    private:
        Case case_;
    };

    Downloader(std::filesystem::path destination, std::filesystem::path incompleteDestination,
               DownloaderOptions options = {});
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Stops a transfer already running, starts a new one from the incomplete file's length (the
    // file must exist) and returns a new subscription to the states, which begins with the
    // latest one. A token, even empty, is sent as "Authorization: Bearer <token>".
    // Failures: a status the hub refuses with throws as Hub::throwForStatus (a 416 to a resume
    // and a 206 from another offset than asked first start over from nothing, once); a body cut
    // short or too slow is written as far as it came and asked for again from there, five times without a chunk
    // or any progress between; an answer whose size disagrees with expectedSize deletes the
    // incomplete file (DownloadError unexpectedError naming the file and both sizes); an
    // encoded body (gzip and the like) is refused the same way but keeps the bytes on disk; a
    // SHA-256 mismatch deletes it too (Hub::EnvironmentError fileIntegrityError naming the
    // file).
    Subscription startDownload(const std::string& url, const std::optional<std::string>& token,
                               std::optional<std::int64_t> expectedSize);

    // Stops the transfer and publishes failed with Platform::URLError cancelled, also after a
    // final state. Does not wait for the transfer's thread.
    void cancel();

    // The file's size in bytes; 0 when it does not exist or its size cannot be read.
    static std::int64_t incompleteFileSize(const std::filesystem::path& file);

    // Replaces the destination by the source, creating the destination's folders.
    static void moveDownloadedFile(const std::filesystem::path& source,
                                   const std::filesystem::path& destination);

private:
    void transfer(const Platform::HTTPRequest& request, std::optional<std::int64_t> expectedSize,
                  std::stop_token stopToken);
    void streamBody(const Platform::HTTPRequest& request, int file,
                    std::optional<std::int64_t> expectedSize, Hub::Sha256* hash,
                    std::stop_token stopToken);
    // Empties the file and moves its offset back to 0.
    void truncate(int file) const;
    // Feeds the file's first `size` bytes to the hash.
    void hashExisting(int file, std::int64_t size, Hub::Sha256& hash) const;

    const std::filesystem::path destination_;
    const std::filesystem::path incompleteDestination_;
    const DownloaderOptions options_;
    Broadcaster<DownloadState> broadcaster_;
    std::mutex taskMutex_;
    // Last member: destroyed first, so the transfer stops before what it uses goes away.
    std::jthread task_;
};

} // namespace OndrelCore
