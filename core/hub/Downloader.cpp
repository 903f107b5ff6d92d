#include "core/hub/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <vector>

#include "core/hub/HubRequests.h"
#include "core/support/CancellationError.h"
#include "platform/net/URLError.h"

namespace OndrelCore {
namespace {

using Clock = std::chrono::steady_clock;

// The retry budget of a transfer, restored after every chunk that reaches the disk.
constexpr int retryBudget = 5;

std::string describe(Downloader::DownloadError::Case errorCase) {
    switch (errorCase) {
    case Downloader::DownloadError::Case::invalidDownloadLocation:
        return "The download location is not valid.";
    case Downloader::DownloadError::Case::tempFileNotFound:
        return "The downloaded temporary file was not found.";
    case Downloader::DownloadError::Case::unexpectedError:
        break;
    }
    return "The download failed unexpectedly.";
}

[[noreturn]] void throwUnexpected() {
    throw Downloader::DownloadError(Downloader::DownloadError::Case::unexpectedError);
}

// Closes the descriptor when the transfer ends, before its final state is published.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return descriptor_; }
    void close() {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = -1;
    }

private:
    int descriptor_;
};

std::system_error fileError(const std::filesystem::path& file, const char* action) {
    return std::system_error(errno, std::generic_category(),
                             std::string("Could not ") + action + " \u201C" + file.string() +
                                 "\u201D");
}

} // namespace

Downloader::DownloadError::DownloadError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(errorCase) {}

Downloader::Downloader(std::filesystem::path destination,
                       std::filesystem::path incompleteDestination, DownloaderOptions options)
    : destination_(std::move(destination)),
      incompleteDestination_(std::move(incompleteDestination)), options_(options),
      broadcaster_([] { return DownloadState::notStarted(); }) {}

Downloader::~Downloader() = default;

Downloader::Subscription Downloader::startDownload(const std::string& url,
                                                   const std::optional<std::string>& token,
                                                   std::optional<std::int64_t> expectedSize) {
    std::lock_guard lock(taskMutex_);
    // Replacing the thread stops the transfer it ran and waits for it.
    task_ = std::jthread();
    const std::int64_t resumeSize = incompleteFileSize(incompleteDestination_);
    Platform::HTTPRequest request{.url = url, .timeout = options_.timeout, .maxRedirects = 20};
    try {
        if (token)
            request.headers.emplace_back("Authorization", Hub::bearerAuthorization(*token));
    } catch (...) {
        broadcaster_.broadcast(DownloadState::failed(std::current_exception()));
        return broadcaster_.subscribe();
    }
    // The first state goes out before the subscription, which therefore starts with it rather
    // than with the end of a transfer this call replaced.
    const bool known = expectedSize && *expectedSize > 0;
    broadcaster_.broadcast(DownloadState::downloading(
        known ? static_cast<double>(resumeSize) / static_cast<double>(*expectedSize) : 0));
    auto subscription = broadcaster_.subscribe();
    task_ = std::jthread([this, request, resumeSize, expectedSize](std::stop_token stop) {
        transfer(request, resumeSize, expectedSize, stop);
    });
    return subscription;
}

void Downloader::cancel() {
    {
        std::lock_guard lock(taskMutex_);
        task_.request_stop();
    }
    broadcaster_.broadcast(DownloadState::failed(
        std::make_exception_ptr(Platform::URLError(Platform::URLError::Code::cancelled))));
}

std::int64_t Downloader::incompleteFileSize(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

void Downloader::moveDownloadedFile(const std::filesystem::path& source,
                                    const std::filesystem::path& destination) {
    if (std::filesystem::exists(std::filesystem::symlink_status(destination)))
        std::filesystem::remove(destination);
    if (destination.has_parent_path())
        std::filesystem::create_directories(destination.parent_path());
    std::filesystem::rename(source, destination);
}

void Downloader::transfer(const Platform::HTTPRequest& request, std::int64_t resumeSize,
                          std::optional<std::int64_t> expectedSize, std::stop_token stopToken) {
    const bool known = expectedSize && *expectedSize > 0;
    try {
        FileDescriptor file(::open(incompleteDestination_.c_str(), O_WRONLY | O_CLOEXEC));
        if (file.get() < 0)
            throw fileError(incompleteDestination_, "open");
        if (::lseek(file.get(), 0, SEEK_END) < 0)
            throw fileError(incompleteDestination_, "seek to the end of");
        // A file already complete (its move failed, or the process ended before it) needs no
        // request; one larger than the file can only be started over.
        if (!known || resumeSize != *expectedSize) {
            if (known && resumeSize > *expectedSize && ::ftruncate(file.get(), 0) != 0)
                throw fileError(incompleteDestination_, "truncate");
            streamBody(request, file.get(), expectedSize, stopToken);
        }
        file.close();
        if (stopToken.stop_requested())
            throw CancellationError();
        moveDownloadedFile(incompleteDestination_, destination_);
        broadcaster_.broadcast(DownloadState::completed(destination_));
    } catch (...) {
        broadcaster_.broadcast(DownloadState::failed(std::current_exception()));
    }
}

void Downloader::streamBody(Platform::HTTPRequest request, int file,
                            std::optional<std::int64_t> expectedSize, std::stop_token stopToken) {
    const std::size_t chunkSize = options_.chunkSize;
    std::vector<char> buffer;
    buffer.reserve(chunkSize);
    std::int64_t downloadedSize = ::lseek(file, 0, SEEK_END);
    int retries = retryBudget;
    const auto writeBuffer = [&] {
        std::size_t written = 0;
        while (written < buffer.size()) {
            const ssize_t n = ::write(file, buffer.data() + written, buffer.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw fileError(incompleteDestination_, "write to");
            written += static_cast<std::size_t>(n);
        }
        downloadedSize += static_cast<std::int64_t>(buffer.size());
        buffer.clear();
    };
    while (true) {
        const bool ranged = downloadedSize > 0;
        Platform::HTTPRequest attempt = request;
        if (ranged)
            attempt.headers.emplace_back("Range", "bytes=" + std::to_string(downloadedSize) + "-");
        bool responseArrived = false;
        auto startTime = Clock::now();
        auto lastReported = downloadedSize;
        const Platform::HTTPStreamHandler handler{
            .onResponse =
                [&](const Platform::HTTPResponse& head) {
                    responseArrived = true;
                    if (head.statusCode < 200 || head.statusCode > 299)
                        throwUnexpected();
                    // The whole file despite the range: it replaces the bytes on disk.
                    if (ranged && head.statusCode == 200) {
                        if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0)
                            throw fileError(incompleteDestination_, "truncate");
                        downloadedSize = lastReported = 0;
                    }
                    startTime = Clock::now();
                    return true;
                },
            .onBody =
                [&](std::string_view bytes) {
                    while (!bytes.empty()) {
                        const std::size_t taken = std::min(bytes.size(), chunkSize - buffer.size());
                        buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + taken);
                        bytes.remove_prefix(taken);
                        if (buffer.size() < chunkSize)
                            continue;
                        writeBuffer();
                        retries = retryBudget;
                        if (!expectedSize)
                            continue;
                        const auto now = Clock::now();
                        const double elapsed =
                            std::chrono::duration<double>(now - startTime).count();
                        const std::optional<double> speed =
                            elapsed > 0
                                ? std::optional(static_cast<double>(downloadedSize - lastReported) /
                                                elapsed)
                                : std::nullopt;
                        broadcaster_.broadcast(DownloadState::downloading(
                            *expectedSize == 0 ? 0
                                               : static_cast<double>(downloadedSize) /
                                                     static_cast<double>(*expectedSize),
                            speed));
                        startTime = now;
                        lastReported = downloadedSize;
                    }
                },
        };
        try {
            Platform::send(attempt, stopToken, handler);
        } catch (const Platform::URLError&) {
            if (stopToken.stop_requested())
                throw CancellationError();
            if (!responseArrived || retries == 0)
                throw;
            // Bytes buffered but not written are asked for again.
            buffer.clear();
            pause(stopToken);
            --retries;
            continue;
        }
        writeBuffer();
        const std::int64_t length = ::lseek(file, 0, SEEK_END);
        if (expectedSize && *expectedSize != length) {
            // A wrong size cannot be resumed from: the next attempt starts from nothing.
            std::error_code ignored;
            std::filesystem::remove(incompleteDestination_, ignored);
            throwUnexpected();
        }
        return;
    }
}

void Downloader::pause(std::stop_token stopToken) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stopToken, options_.retryPause, [] { return false; });
    if (stopToken.stop_requested())
        throw CancellationError();
}

} // namespace OndrelCore
