// Transfers one remote file into its incomplete file, resuming from the bytes already there,
// writing in chunks, retrying after a cut body, checking the size and moving the finished file
// into place; everything it has to say goes out as DownloadState values through its
// broadcaster. The transfer runs on a thread the downloader owns. Every member may be called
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
#include "platform/net/HTTPClient.h"

namespace OndrelCore {

struct DownloaderOptions {
    // Asks for a background transfer; this platform has none, so the transfer is an ordinary one.
    bool inBackground = false;
    // Bytes gathered in memory before each write to disk and progress state.
    std::size_t chunkSize = 10485760;
    // How long a request may go without any data arriving.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // The pause before asking again after the body was cut.
    std::chrono::milliseconds retryPause = std::chrono::seconds(1);
};

class Downloader {
public:
    using DownloadState = OndrelCore::DownloadState;
    using Subscription = Broadcaster<DownloadState>::Subscription;

    class DownloadError : public std::runtime_error {
    public:
        enum class Case { invalidDownloadLocation, unexpectedError, tempFileNotFound };

        explicit DownloadError(Case errorCase);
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
    void transfer(const Platform::HTTPRequest& request, std::int64_t resumeSize,
                  std::optional<std::int64_t> expectedSize, std::stop_token stopToken);
    void streamBody(Platform::HTTPRequest request, int file,
                    std::optional<std::int64_t> expectedSize, std::stop_token stopToken);
    void pause(std::stop_token stopToken);

    const std::filesystem::path destination_;
    const std::filesystem::path incompleteDestination_;
    const DownloaderOptions options_;
    Broadcaster<DownloadState> broadcaster_;
    std::mutex taskMutex_;
    // Last member: destroyed first, so the transfer stops before what it uses goes away.
    std::jthread task_;
};

} // namespace OndrelCore
