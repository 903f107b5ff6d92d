#include "core/hub/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/hub/EnvironmentError.h"
#include "core/hub/FileMetadata.h"
#include "core/hub/HubRequests.h"
#include "core/support/CancellationError.h"
#include "platform/net/URLError.h"
#include "platform/sys/FileDescriptor.h"

namespace OndrelCore {
namespace {

using Clock = std::chrono::steady_clock;

// The retry budget of a transfer, restored after every chunk that reaches the disk.
constexpr int retryBudget = 5;

// Bytes written between two requests to start writing them back to the disk.
constexpr std::int64_t writeBackStep = std::int64_t{8} << 20;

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

// Whether the header value is the token, compared without regard to case.
bool sameToken(std::string_view value, std::string_view token) {
    return std::equal(
        value.begin(), value.end(), token.begin(), token.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

std::system_error fileError(const std::filesystem::path& file, const char* action) {
    return std::system_error(errno, std::generic_category(),
                             std::string("Could not ") + action + " \u201C" + file.string() +
                                 "\u201D");
}

// The first byte offset of a 206 answer's "Content-Range: bytes <first>-<last>/<size>".
std::optional<std::int64_t> contentRangeStart(const Platform::HTTPResponse& head) {
    const auto range = head.header("Content-Range");
    if (!range || !range->starts_with("bytes "))
        return std::nullopt;
    const auto dash = range->find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    return Hub::parseSize(range->substr(6, dash - 6));
}

} // namespace

Downloader::DownloadError::DownloadError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(errorCase) {}

Downloader::DownloadError::DownloadError(Case errorCase, const std::string& description)
    : std::runtime_error(description), case_(errorCase) {}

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
    Platform::HTTPRequest request{.url = url,
                                  .headers = {{"Accept-Encoding", "identity"}},
                                  .timeout = options_.timeout,
                                  .maxRedirects = 20};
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
    task_ = std::jthread([this, request, expectedSize](std::stop_token stop) {
        transfer(request, expectedSize, stop);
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
    // A rename replaces a file in one step, so that no reader (nor another process) ever finds
    // the destination missing; only an empty folder in the way is removed first.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(destination)))
        std::filesystem::remove(destination);
    if (destination.has_parent_path())
        std::filesystem::create_directories(destination.parent_path());
    std::filesystem::rename(source, destination);
}

void Downloader::transfer(const Platform::HTTPRequest& request,
                          std::optional<std::int64_t> expectedSize, std::stop_token stopToken) {
    const bool known = expectedSize && *expectedSize > 0;
    try {
        Platform::FileDescriptor file(::open(incompleteDestination_.c_str(), O_RDWR | O_CLOEXEC));
        if (!file)
            throw fileError(incompleteDestination_, "open");
        std::int64_t size = ::lseek(file.get(), 0, SEEK_END);
        if (size < 0)
            throw fileError(incompleteDestination_, "seek to the end of");
        // One larger than the file can only be started over.
        if (known && size > *expectedSize) {
            truncate(file.get());
            size = 0;
        }
        std::optional<Hub::Sha256> hash;
        if (options_.sha256) {
            hash.emplace();
            hashExisting(file.get(), size, *hash);
        }
        // A file already complete (its move failed, or the process ended before it) needs no
        // request, unless its content is known to be wrong.
        const bool complete =
            known && size == *expectedSize && (!hash || hash->hexDigest() == *options_.sha256);
        if (!complete) {
            if (known && size == *expectedSize) {
                truncate(file.get());
                hash.emplace();
            }
            streamBody(request, file.get(), expectedSize, hash ? &*hash : nullptr, stopToken);
        }
        if (hash && hash->hexDigest() != *options_.sha256) {
            file.close();
            std::error_code ignored;
            std::filesystem::remove(incompleteDestination_, ignored);
            throw Hub::EnvironmentError::fileIntegrityError("Hash mismatch for " +
                                                            destination_.string());
        }
        if (stopToken.stop_requested())
            throw CancellationError();
        // The content reaches the disk before the name does, so that a crash never leaves a
        // finished name over missing bytes.
        if (::fsync(file.get()) != 0)
            throw fileError(incompleteDestination_, "write to");
        file.close();
        moveDownloadedFile(incompleteDestination_, destination_);
        broadcaster_.broadcast(DownloadState::completed(destination_));
    } catch (...) {
        broadcaster_.broadcast(DownloadState::failed(std::current_exception()));
    }
}

void Downloader::truncate(int file) const {
    if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0)
        throw fileError(incompleteDestination_, "truncate");
}

void Downloader::hashExisting(int file, std::int64_t size, Hub::Sha256& hash) const {
    std::vector<char> buffer(std::min<std::int64_t>(size, 1 << 20));
    for (std::int64_t offset = 0; offset < size;) {
        const ssize_t n = ::pread(file, buffer.data(),
                                  static_cast<std::size_t>(std::min<std::int64_t>(
                                      static_cast<std::int64_t>(buffer.size()), size - offset)),
                                  offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw fileError(incompleteDestination_, "read");
        hash.update({buffer.data(), static_cast<std::size_t>(n)});
        offset += n;
    }
}

void Downloader::streamBody(const Platform::HTTPRequest& request, int file,
                            std::optional<std::int64_t> expectedSize, Hub::Sha256* hash,
                            std::stop_token stopToken) {
    std::int64_t downloadedSize = ::lseek(file, 0, SEEK_END);
    int retries = retryBudget;
    // A 416 or a misplaced 206 starts the file over from nothing, once.
    bool startedOver = false;
    Hub::BusyRetry busy(options_.limits);
    // Bytes written since the last progress state.
    std::size_t unreported = 0;
    // Where the write-back the transfer started itself ends.
    std::int64_t writtenBack = downloadedSize;
    auto startTime = Clock::now();
    auto lastReported = downloadedSize;
    const auto startOver = [&] {
        truncate(file);
        downloadedSize = lastReported = writtenBack = 0;
        if (hash)
            *hash = Hub::Sha256();
    };
    const auto fail = [&](const std::string& cause) {
        throw DownloadError(DownloadError::Case::unexpectedError,
                            "The download of \u201C" + destination_.filename().string() +
                                "\u201D failed: " + cause + ".");
    };
    const auto declared = [&] {
        return "the hub declared " + std::to_string(*expectedSize) + " bytes";
    };
    // A size that disagrees with the announced one cannot be resumed from: the next attempt
    // starts from nothing.
    const auto discard = [&](const std::string& cause) {
        std::error_code ignored;
        std::filesystem::remove(incompleteDestination_, ignored);
        fail(cause);
    };
    // Received bytes wait here for the rest of their read, then go to the file; whatever is
    // here when an attempt ends goes too.
    std::string pending;
    pending.reserve(Platform::receiveBufferSize);
    const auto writeBlock = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(file, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw fileError(incompleteDestination_, "write to");
            const auto written = bytes.substr(0, static_cast<std::size_t>(n));
            if (hash)
                hash->update(written);
            downloadedSize += n;
            unreported += static_cast<std::size_t>(n);
            bytes.remove_prefix(written.size());
        }
        // The disk starts on the bytes while more arrive, so that the fsync before the move
        // only waits for the last of them.
        if (downloadedSize - writtenBack >= writeBackStep) {
            ::sync_file_range(file, writtenBack, downloadedSize - writtenBack,
                              SYNC_FILE_RANGE_WRITE);
            writtenBack = downloadedSize;
        }
        // A progress state for every chunk written.
        while (unreported >= options_.chunkSize) {
            unreported -= options_.chunkSize;
            retries = retryBudget;
            if (!expectedSize)
                continue;
            // Reported as of the chunk's end, whatever the block brought after it.
            const auto reported = downloadedSize - static_cast<std::int64_t>(unreported);
            const auto now = Clock::now();
            const double elapsed = std::chrono::duration<double>(now - startTime).count();
            const std::optional<double> speed =
                elapsed > 0 ? std::optional(static_cast<double>(reported - lastReported) / elapsed)
                            : std::nullopt;
            broadcaster_.broadcast(DownloadState::downloading(
                *expectedSize == 0
                    ? 0
                    : static_cast<double>(reported) / static_cast<double>(*expectedSize),
                speed));
            startTime = now;
            lastReported = reported;
        }
    };
    const auto flush = [&] {
        writeBlock(pending);
        pending.clear();
    };
    while (true) {
        const std::int64_t attemptStart = downloadedSize;
        const bool ranged = downloadedSize > 0;
        Platform::HTTPRequest attempt = request;
        attempt.lowSpeedLimit = options_.limits.lowSpeedBytesPerSecond;
        attempt.lowSpeedTime = options_.limits.lowSpeedTime;
        if (ranged)
            attempt.headers.emplace_back("Range", "bytes=" + std::to_string(downloadedSize) + "-");
        bool responseArrived = false;
        bool askAgain = false;
        std::optional<std::chrono::milliseconds> busyPause;
        const Platform::HTTPStreamHandler handler{
            .onResponse =
                [&](const Platform::HTTPResponse& head) {
                    responseArrived = true;
                    const int status = head.statusCode;
                    if (Hub::BusyRetry::isBusy(status)) {
                        busyPause = busy.pauseAfter(head);
                        if (!busyPause)
                            Hub::throwForStatus(status, request.url);
                        return false;
                    }
                    const bool misplaced =
                        status == 206 && contentRangeStart(head) != downloadedSize;
                    if ((status == 416 && ranged) || misplaced) {
                        if (startedOver || downloadedSize == 0)
                            fail("the server did not resume it at byte " +
                                 std::to_string(downloadedSize));
                        startedOver = askAgain = true;
                        startOver();
                        return false;
                    }
                    if (status < 200 || status > 299)
                        Hub::throwForStatus(status, request.url);
                    // Bytes that would need decoding are not the file.
                    const auto encoding = head.header("Content-Encoding");
                    if (encoding && !sameToken(*encoding, "identity"))
                        fail("the server sent it encoded as " + *encoding);
                    // The whole file despite the range: it replaces the bytes on disk.
                    if (ranged && status != 206)
                        startOver();
                    const auto length = Hub::parseSize(head.header("Content-Length"));
                    if (expectedSize && length) {
                        std::int64_t announced = 0;
                        const bool beyond =
                            __builtin_add_overflow(downloadedSize, *length, &announced);
                        if (beyond || announced != *expectedSize)
                            discard(declared() + ", the server announced " +
                                    (beyond ? "more" : std::to_string(announced)));
                    }
                    startTime = Clock::now();
                    return true;
                },
            .onBody =
                [&](std::string_view bytes) {
                    // A body longer than announced stops at its first byte too many.
                    if (expectedSize &&
                        downloadedSize + static_cast<std::int64_t>(pending.size() + bytes.size()) >
                            *expectedSize)
                        discard(declared() + ", the server sent more");
                    pending.append(bytes);
                    if (pending.size() >= Platform::receiveBufferSize)
                        flush();
                },
        };
        // After a cut: a pause, then the rest is asked for. An attempt that brought bytes
        // restores the budget, unless it ended for being too slow.
        const auto retryAfterCut = [&](std::exception_ptr error, bool tooSlow) {
            if (downloadedSize > attemptStart && !tooSlow)
                retries = retryBudget;
            if (retries == 0)
                std::rethrow_exception(error);
            --retries;
            Hub::pauseFor(options_.retryPause, stopToken);
        };
        try {
            Platform::send(attempt, stopToken, handler);
        } catch (const Platform::URLError& error) {
            flush();
            if (stopToken.stop_requested())
                throw CancellationError();
            if (!responseArrived)
                throw;
            retryAfterCut(std::current_exception(),
                          error.code() == Platform::URLError::Code::timedOut);
            continue;
        }
        flush();
        if (busyPause) {
            Hub::pauseFor(*busyPause, stopToken);
            continue;
        }
        if (askAgain)
            continue;
        // A body without a length that ended early is a cut like any other.
        if (expectedSize && downloadedSize < *expectedSize) {
            retryAfterCut(std::make_exception_ptr(
                              Platform::URLError(Platform::URLError::Code::networkConnectionLost)),
                          false);
            continue;
        }
        return;
    }
}

} // namespace OndrelCore
