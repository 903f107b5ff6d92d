#include "app/capture/RecordingFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "app/capture/Trace.h"
#include "app/capture/WAVEncoding.h"
#include "platform/sys/System.h"
#include "platform/sys/UUID.h"

namespace Sayloft {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t headerSize = 44;

[[noreturn]] void throwError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Writes all the bytes at the offset; the errno of a failure, or 0.
int writeAt(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, bytes, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return EIO;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return 0;
}

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Closes the descriptor when it goes.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

fs::path RecordingFile::inProgressFolder() {
    return Platform::userDataDirectory() / "sayloft" / "recordings-in-progress";
}

RecordingFile::RecordingFile(const fs::path& folder, double sampleRate, Options options)
    : options_(options), sampleRate_(sampleRate) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        throw std::system_error(error, "Could not create " + folder.string());
    path_ = folder / (Platform::UUID::make().uuidString() + ".wav");
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throwError(errno, "Could not create " + path_.string());
    // Held while the recording runs, so that a recovery elsewhere leaves the file alone.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    const auto header = makeWAVHeader(0, sampleRate_, 1);
    if (const int failed = writeAt(fd_, header.data(), header.size(), 0)) {
        ::close(fd_);
        ::unlink(path_.c_str());
        throwError(failed, "Could not write " + path_.string());
    }
}

RecordingFile::RecordingFile(const fs::path& folder, double sampleRate)
    : RecordingFile(folder, sampleRate, Options{}) {}

RecordingFile::~RecordingFile() {
    close();
}

void RecordingFile::append(std::span<const float> block, double sampleRate) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || failure_ || block.empty())
        return;
    if (samples_ == 0 && sampleRate != sampleRate_) {
        sampleRate_ = sampleRate;
        writeHeader();
    }
    const std::size_t room = maxWAVSampleCount - static_cast<std::size_t>(samples_);
    const std::size_t kept = std::min(room, block.size());
    std::vector<std::uint8_t> bytes(kept * 2);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto value = static_cast<std::uint16_t>(pcm16(block[i]));
        bytes[2 * i] = static_cast<std::uint8_t>(value);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    const auto offset = static_cast<off_t>(headerSize + samples_ * 2);
    if (const int failed = writeAt(fd_, bytes.data(), bytes.size(), offset)) {
        fail(failed);
        return;
    }
    samples_ += kept;
    // The samples are on file before the header counts them: a cut never leaves a header that
    // promises more than the file holds.
    if (static_cast<double>(samples_ - samplesInHeader_) >= options_.headerSeconds * sampleRate_)
        writeHeader();
    if (static_cast<double>(samples_ - samplesSynced_) >= options_.syncSeconds * sampleRate_) {
        samplesSynced_ = samples_;
        if (::fdatasync(fd_) != 0)
            fail(errno);
    }
}

void RecordingFile::close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return;
    if (!failure_)
        writeHeader();
    if (!failure_ && ::fsync(fd_) != 0)
        fail(errno);
    ::close(fd_);
    fd_ = -1;
}

std::uint64_t RecordingFile::sampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

double RecordingFile::sampleRate() const {
    std::lock_guard lock(mutex_);
    return sampleRate_;
}

double RecordingFile::duration() const {
    std::lock_guard lock(mutex_);
    return sampleRate_ > 0 ? static_cast<double>(samples_) / sampleRate_ : 0;
}

std::optional<std::string> RecordingFile::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void RecordingFile::writeHeader() {
    const auto header = makeWAVHeader(static_cast<std::size_t>(samples_), sampleRate_, 1);
    if (const int failed = writeAt(fd_, header.data(), header.size(), 0)) {
        fail(failed);
        return;
    }
    samplesInHeader_ = samples_;
}

void RecordingFile::fail(int error) {
    if (failure_)
        return;
    failure_ = std::strerror(error);
    Trace::log("record-only file — writing " + path_.string() + " failed: " + *failure_ +
               "; later audio is not kept");
}

void RecordingFile::repairHeader(const fs::path& file) {
    Descriptor descriptor{::open(file.c_str(), O_RDWR | O_CLOEXEC)};
    if (descriptor.fd < 0)
        throwError(errno, "Could not open " + file.string());
    std::uint8_t header[headerSize];
    struct stat status {};
    if (::fstat(descriptor.fd, &status) != 0)
        throwError(errno, "Could not read " + file.string());
    if (::pread(descriptor.fd, header, headerSize, 0) != static_cast<ssize_t>(headerSize) ||
        std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0 ||
        std::memcmp(header + 36, "data", 4) != 0)
        throwError(EINVAL, file.string() + " is not a recording");
    const double rate = littleEndian32(header + 24);
    const auto samples = std::min<std::uint64_t>(
        (static_cast<std::uint64_t>(status.st_size) - headerSize) / 2, maxWAVSampleCount);
    const auto repaired = makeWAVHeader(static_cast<std::size_t>(samples), rate, 1);
    if (const int failed = writeAt(descriptor.fd, repaired.data(), repaired.size(), 0))
        throwError(failed, "Could not write " + file.string());
    if (::ftruncate(descriptor.fd, static_cast<off_t>(headerSize + samples * 2)) != 0 ||
        ::fsync(descriptor.fd) != 0)
        throwError(errno, "Could not write " + file.string());
}

bool RecordingFile::isInUse(const fs::path& file) {
    Descriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (descriptor.fd < 0)
        return false;
    return ::flock(descriptor.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

} // namespace Sayloft
