#include "app/capture/RecordingFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// The folder `name` of `parent` (as Platform::openOwnFolder takes them), opened, and made first
// when asked, when it is a real folder of the user's. One that others could write to, as an
// earlier build made it under a umask like 002, is made private before anything in it is read.
Platform::OwnEntry ownFolder(int parent, const fs::path& name, bool make, const fs::path& shown) {
    const auto shared = Platform::SharedFolder::makePrivate;
    Platform::OwnEntry folder = make ? Platform::makeOwnFolder(parent, name.string(), shared)
                                     : Platform::openOwnFolder(parent, name.string(), shared);
    if (folder.madePrivateFrom != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.madePrivateFrom));
        Trace::log("recordings folder — " + shown.string() + " could be written to by others (" +
                   mode + "); made private (0700)");
    }
    return folder;
}

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

} // namespace

const char* const RecordingFile::refusedFolderAdvice =
    "Rename or remove it (removing a link leaves what it leads to), and the next recording makes "
    "a folder of your own in its place.";

fs::path RecordingFile::inProgressFolder() {
    return Platform::userDataDirectory() / "sayloft" / "recordings-in-progress";
}

RecordingFile::RecordingFile(const fs::path& folder, double sampleRate, Options options)
    : options_(options), sampleRate_(sampleRate) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error)
        throw std::system_error(error, "Could not create " + folder.string());
    // The folder is the user's alone, never a link: a recording goes nowhere else.
    const Platform::OwnEntry directory = ownFolder(AT_FDCWD, folder, true, folder);
    if (directory.refusal == Platform::OwnEntry::Refusal::failed)
        throwError(directory.error, "Could not open " + folder.string());
    if (!directory)
        throw std::runtime_error("Recordings are written only to a folder of your own, and " +
                                 folder.string() + " is " + directory.reason() + ". " +
                                 refusedFolderAdvice);
    const std::string name = Platform::UUID::make().uuidString() + ".wav";
    path_ = folder / name;
    Platform::OwnEntry file =
        Platform::openOwnFile(directory.descriptor.get(), name, O_RDWR | O_CREAT | O_EXCL);
    if (!file)
        throwError(file.error, "Could not create " + path_.string());
    fd_ = file.descriptor.release();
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

// The time of the last write. One the clock cannot hold is no recording's (none was made before
// 1678 or after 2262): a clock or a program set it wrong, and a time clamped to the clock's ends
// would be as wrong and look real; the time of the repair, by which the recording was surely
// made, stands for it.
std::chrono::system_clock::time_point modified(const struct stat& status) {
    using Clock = std::chrono::system_clock;
    constexpr auto limit =
        std::chrono::floor<std::chrono::seconds>(Clock::duration::max()) - std::chrono::seconds(1);
    const auto seconds = std::chrono::seconds(status.st_mtim.tv_sec);
    if (seconds > limit || seconds < -limit)
        return Clock::now();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(seconds) +
                             std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// The entry `name` of the folder open as `folder`, repaired when it is a recording of ours.
RecordingFile::Leftover repair(int folder, const std::string& name) {
    const auto failed = [](const std::string& step) {
        return RecordingFile::Leftover{.kind = Kind::failed,
                                       .reason = step + ": " + std::strerror(errno)};
    };
    RecordingFile::Leftover leftover;
    struct stat& status = leftover.entry.status;
    leftover.entry.folder = folder;
    leftover.entry.name = name;
    const auto is = [&](Kind kind, std::string reason = {}) {
        leftover.kind = kind;
        leftover.reason = std::move(reason);
        return std::move(leftover);
    };
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return failed("could not read it");
    if (status.st_uid != ::geteuid())
        return is(Kind::leftAlone, "not the user's");
    if (S_ISLNK(status.st_mode)) {
        // Only whether the link leads anywhere: what it names is never opened.
        struct stat target {};
        if (::fstatat(folder, name.c_str(), &target, 0) == 0 ||
            (errno != ENOENT && errno != ENOTDIR && errno != ELOOP))
            return is(Kind::leftAlone, "a link");
        return is(Kind::unrecoverable, "a link to nothing");
    }
    if (S_ISDIR(status.st_mode))
        return is(Kind::unrecoverable, "a folder");
    if (!S_ISREG(status.st_mode))
        return is(Kind::leftAlone, "not a regular file");
    if (status.st_nlink != 1)
        return is(Kind::leftAlone, "a file with other links");
    Platform::OwnEntry opened = Platform::openOwnFile(folder, name, O_RDWR);
    if (opened.refusal == Platform::OwnEntry::Refusal::failed) {
        errno = opened.error;
        return failed("could not open it");
    }
    // The entry may have changed since it was looked at; what was opened is what counts, and
    // what any move checks against.
    if (!opened || ::fstat(opened.descriptor.get(), &status) != 0 || status.st_nlink != 1)
        return is(Kind::leftAlone, "changed while it was looked at");
    leftover.file = std::move(opened.descriptor);
    const int file = leftover.entry.file = leftover.file.get();
    // A running recording holds this lock; it stays held through the repair and the move.
    if (::flock(file, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? is(Kind::inUse) : failed("could not lock it");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < headerSize)
        return is(Kind::unrecoverable, size == 0 ? "empty" : "cut inside its header");
    std::uint8_t header[headerSize];
    if (::pread(file, header, headerSize, 0) != static_cast<ssize_t>(headerSize))
        return failed("could not read it");
    if (!isOurHeader(header))
        return is(Kind::unrecoverable, "not a recording of this program's");
    const std::uint64_t samples = (size - headerSize) / 2;
    if (samples > maxWAVSampleCount)
        return is(Kind::unrecoverable, "longer than a recording can be");
    const auto repaired =
        makeWAVHeader(static_cast<std::size_t>(samples), littleEndian32(header + 24), 1);
    if (const int error = writeAt(file, repaired.data(), repaired.size(), 0)) {
        errno = error;
        return failed("could not write it");
    }
    if (::ftruncate(file, static_cast<off_t>(headerSize + samples * 2)) != 0)
        return failed("could not write it");
    // The repair is no write of the recording's: its time stays the one its name is to carry,
    // even when this start cannot move it and the next one tries again. Only a file system that
    // keeps no times refuses, and the repair stands all the same.
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, status.st_mtim};
    ::futimens(file, times);
    leftover.written = modified(status);
    return is(Kind::repaired);
}

// Leftovers repaired before one flush to the disk: few enough to hold each one's file open.
constexpr std::size_t batchSize = 256;

} // namespace

std::optional<std::string>
RecordingFile::repairLeftovers(const std::function<void(Leftover&)>& take) {
    const fs::path folder = inProgressFolder();
    const Platform::OwnEntry opened = ownFolder(AT_FDCWD, folder, false, folder);
    if (opened.refusal == Platform::OwnEntry::Refusal::failed) {
        if (opened.error != ENOENT)
            Trace::log("leftover recordings — could not read " + folder.string() + ": " +
                       opened.reason());
        return std::nullopt;
    }
    if (!opened) {
        Trace::log("leftover recordings — " + folder.string() +
                   " is left alone: " + opened.reason());
        return opened.reason();
    }
    const int descriptor = opened.descriptor.get();
    const auto names = Platform::folderEntries(descriptor);
    if (!names) {
        Trace::log("leftover recordings — could not read " + folder.string() + ": " +
                   std::strerror(errno));
        return std::nullopt;
    }
    std::vector<Leftover> batch;
    const auto handOver = [&] {
        // One flush for the batch's repairs, rather than a wait on the disk for each.
        const bool repaired = std::any_of(batch.begin(), batch.end(), [](const Leftover& leftover) {
            return leftover.kind == Kind::repaired;
        });
        if (repaired && ::syncfs(descriptor) != 0)
            Trace::log("leftover recordings — syncing " + folder.string() +
                       " failed: " + std::strerror(errno));
        for (Leftover& leftover : batch)
            take(leftover);
        batch.clear();
    };
    for (const std::string& name : *names) {
        const fs::path path = folder / name;
        if (path.extension() != ".wav")
            continue;
        Leftover leftover = repair(descriptor, name);
        leftover.path = path;
        leftover.kept = path.stem().extension() == keptMark;
        leftover.entry.folder = descriptor;
        leftover.entry.name = name;
        batch.push_back(std::move(leftover));
        if (batch.size() == batchSize)
            handOver();
    }
    handOver();
    return std::nullopt;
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

bool RecordingFile::holdsWholeRecording(int file) {
    std::uint8_t header[headerSize];
    struct stat status {};
    return ::pread(file, header, headerSize, 0) == static_cast<ssize_t>(headerSize) &&
           isOurHeader(header) && ::fstat(file, &status) == 0 &&
           static_cast<std::uint64_t>(status.st_size) >= headerSize + littleEndian32(header + 40);
}

fs::path RecordingFile::setAside(const Leftover& leftover) {
    const fs::path aside = leftover.path.parent_path() / "unrecoverable";
    const Platform::OwnEntry folder =
        ownFolder(leftover.entry.folder, "unrecoverable", true, aside);
    if (!folder)
        throwError(folder.error, "Could not use " + aside.string() + ": " + folder.reason());
    const std::string stem = leftover.path.stem().string();
    const std::string extension = leftover.path.extension().string();
    return aside /
           Platform::moveCheckedEntry(leftover.entry, folder.descriptor.get(), [&](int attempt) {
               return attempt == 1 ? stem + extension
                                   : stem + " (" + std::to_string(attempt) + ")" + extension;
           });
}

} // namespace Sayloft
