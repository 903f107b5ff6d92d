#include "app/capture/RecordingFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "app/capture/Trace.h"
#include "app/capture/WAVEncoding.h"
#include "platform/sys/FileDescriptor.h"
#include "platform/sys/FileWrites.h"
#include "platform/sys/System.h"
#include "platform/sys/UUID.h"

namespace Sayloft {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t headerSize = 44;
// Before ".wav", the mark of a recording kept at a quit.
constexpr const char* keptMark = ".kept";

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
    // The folder is the user's own, never a link: a recording goes nowhere else.
    const Platform::FileDescriptor directory(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory && errno != ELOOP && errno != ENOTDIR)
        throwError(errno, "Could not open " + folder.string());
    struct stat status {};
    if (!directory || ::fstat(directory.get(), &status) != 0 || status.st_uid != ::geteuid())
        throw std::runtime_error("Recordings are written only to a folder of your own, and " +
                                 folder.string() + " is a link or another user's.");
    const std::string name = Platform::UUID::make().uuidString() + ".wav";
    path_ = folder / name;
    fd_ = ::openat(directory.get(), name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

namespace {

using Kind = RecordingFile::Leftover::Kind;

std::uint16_t littleEndian16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Whether every field of the header but the two sizes is one the constructor writes: 16-bit
// mono PCM at a rate whose byte rate fits the header.
bool isOurHeader(const std::uint8_t* header) {
    const std::uint32_t rate = littleEndian32(header + 24);
    return std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WAVEfmt ", 8) == 0 &&
           littleEndian32(header + 16) == 16 && littleEndian16(header + 20) == 1 &&
           littleEndian16(header + 22) == 1 && rate < std::uint32_t{1} << 31 &&
           littleEndian32(header + 28) == 2 * rate && littleEndian16(header + 32) == 2 &&
           littleEndian16(header + 34) == 16 && std::memcmp(header + 36, "data", 4) == 0;
}

std::chrono::system_clock::time_point modified(const struct stat& status) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Why an entry that is neither a regular file nor a link is left alone or set aside.
RecordingFile::Leftover notAFile(const struct stat& status) {
    if (S_ISDIR(status.st_mode))
        return {.kind = Kind::unrecoverable, .reason = "a folder"};
    return {.kind = Kind::leftAlone, .reason = "not a regular file"};
}

// The entry `name` of the folder open as `folder`, repaired when it is a recording of ours.
RecordingFile::Leftover repair(int folder, const char* name) {
    const auto failed = [](const std::string& step) {
        return RecordingFile::Leftover{.kind = Kind::failed,
                                       .reason = step + ": " + std::strerror(errno)};
    };
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return failed("could not read it");
    if (status.st_uid != ::geteuid())
        return {.kind = Kind::leftAlone, .reason = "not the user's"};
    if (S_ISLNK(status.st_mode)) {
        // Only whether the link leads anywhere: what it names is never opened.
        struct stat target {};
        if (::fstatat(folder, name, &target, 0) == 0 ||
            (errno != ENOENT && errno != ENOTDIR && errno != ELOOP))
            return {.kind = Kind::leftAlone, .reason = "a link"};
        return {.kind = Kind::unrecoverable, .reason = "a link to nothing"};
    }
    if (!S_ISREG(status.st_mode))
        return notAFile(status);
    if (status.st_nlink != 1)
        return {.kind = Kind::leftAlone, .reason = "a file with other links"};
    const Platform::FileDescriptor descriptor(
        ::openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!descriptor)
        return failed("could not open it");
    // The entry may have changed since it was looked at; what was opened is what counts.
    if (::fstat(descriptor.get(), &status) != 0)
        return failed("could not read it");
    if (status.st_uid != ::geteuid() || !S_ISREG(status.st_mode) || status.st_nlink != 1)
        return {.kind = Kind::leftAlone, .reason = "changed while it was looked at"};
    // A running recording holds this lock; it stays held through the repair.
    if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? RecordingFile::Leftover{.kind = Kind::inUse}
                                    : failed("could not lock it");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < headerSize)
        return {.kind = Kind::unrecoverable,
                .reason = size == 0 ? "empty" : "cut inside its header"};
    std::uint8_t header[headerSize];
    if (::pread(descriptor.get(), header, headerSize, 0) != static_cast<ssize_t>(headerSize))
        return failed("could not read it");
    if (!isOurHeader(header))
        return {.kind = Kind::unrecoverable, .reason = "not a recording of this program's"};
    const std::uint64_t samples = (size - headerSize) / 2;
    if (samples > maxWAVSampleCount)
        return {.kind = Kind::unrecoverable, .reason = "longer than a recording can be"};
    const auto repaired =
        makeWAVHeader(static_cast<std::size_t>(samples), littleEndian32(header + 24), 1);
    if (const int error = writeAt(descriptor.get(), repaired.data(), repaired.size(), 0)) {
        errno = error;
        return failed("could not write it");
    }
    if (::ftruncate(descriptor.get(), static_cast<off_t>(headerSize + samples * 2)) != 0)
        return failed("could not write it");
    return {.kind = Kind::repaired, .written = modified(status)};
}

} // namespace

std::vector<RecordingFile::Leftover> RecordingFile::repairLeftovers() {
    const fs::path folder = inProgressFolder();
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        if (errno != ENOENT)
            Trace::log("leftover recordings — could not read " + folder.string() + ": " +
                       std::strerror(errno));
        return {};
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        Trace::log("leftover recordings — " + folder.string() +
                   " is left alone: not a folder of the user's");
        return {};
    }
    const Platform::FileDescriptor descriptor(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const auto names = descriptor ? Platform::folderEntries(descriptor.get()) : std::nullopt;
    if (!names) {
        Trace::log("leftover recordings — could not read " + folder.string() + ": " +
                   std::strerror(errno));
        return {};
    }
    std::vector<Leftover> leftovers;
    bool repaired = false;
    for (const std::string& name : *names) {
        const fs::path path = folder / name;
        if (path.extension() != ".wav")
            continue;
        Leftover leftover = repair(descriptor.get(), name.c_str());
        leftover.path = path;
        leftover.kept = path.stem().extension() == keptMark;
        repaired = repaired || leftover.kind == Kind::repaired;
        leftovers.push_back(std::move(leftover));
    }
    // One flush for every repair, rather than a wait on the disk for each.
    if (repaired && ::syncfs(descriptor.get()) != 0)
        Trace::log("leftover recordings — syncing " + folder.string() +
                   " failed: " + std::strerror(errno));
    return leftovers;
}

fs::path RecordingFile::markKept(const fs::path& recording) {
    const std::string stem = recording.stem().string();
    if (recording.stem().extension() == keptMark)
        return recording;
    return Platform::moveToNewFile(recording, recording.parent_path(), [&](int attempt) {
        return (attempt == 1 ? stem : stem + " (" + std::to_string(attempt) + ")") + keptMark +
               ".wav";
    });
}

fs::path RecordingFile::setAside(const fs::path& leftover) {
    const fs::path aside = leftover.parent_path() / "unrecoverable";
    if (::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST)
        throwError(errno, "Could not create " + aside.string());
    struct stat status {};
    if (::lstat(aside.c_str(), &status) != 0)
        throwError(errno, "Could not read " + aside.string());
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        throwError(ENOTDIR, aside.string() + " is not a folder of the user's");
    const std::string stem = leftover.stem().string();
    const std::string extension = leftover.extension().string();
    return Platform::moveToNewFile(leftover, aside, [&](int attempt) {
        return attempt == 1 ? stem + extension
                            : stem + " (" + std::to_string(attempt) + ")" + extension;
    });
}

} // namespace Sayloft
