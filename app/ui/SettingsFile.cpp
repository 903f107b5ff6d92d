#include "app/ui/SettingsFile.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/FileWrites.h"

namespace Sayloft {
namespace fs = std::filesystem;
namespace {

using Refusal = Platform::OwnEntry::Refusal;

// What a read of the settings file found.
struct Read {
    std::string bytes{};   // empty when there is no file
    fs::path target{};     // the file a write replaces: through a link there
    std::string refusal{}; // why the file was not read; empty when it was
};

// Why the file, opened at `target`, was refused.
std::string refusalOf(const fs::path& file, const fs::path& target,
                      const Platform::OwnEntry& opened) {
    if (opened.refusal == Refusal::failed)
        return file.string() + ": " + opened.reason();
    std::error_code error;
    const bool folder = opened.refusal == Refusal::notAFile && fs::is_directory(target, error);
    return file.string() + " is " + (folder ? std::string("a folder") : opened.reason());
}

Read readFile(const fs::path& file) {
    // A link there leads to the file the user keeps the settings in; what it leads to is checked
    // as it is opened, and read through what was opened.
    std::error_code error;
    const fs::path target = fs::canonical(file, error);
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return {.target = file};
    if (error)
        return {.target = file, .refusal = file.string() + ": " + error.message()};
    const Platform::OwnEntry opened = Platform::openOwnFile(AT_FDCWD, target.string(), O_RDONLY);
    if (opened.refusal == Refusal::failed && opened.error == ENOENT)
        return {.target = target};
    if (!opened)
        return {.target = target, .refusal = refusalOf(file, target, opened)};
    const std::string tooLarge = file.string() + " is larger than 1 MiB";
    struct stat status {};
    if (::fstat(opened.descriptor.get(), &status) == 0 && status.st_size > SettingsFile::maxSize)
        return {.target = target, .refusal = tooLarge};
    // A file that grows meanwhile is read no further than the limit.
    std::string bytes(static_cast<std::size_t>(SettingsFile::maxSize) + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read =
            ::read(opened.descriptor.get(), bytes.data() + got, bytes.size() - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return {.target = target, .refusal = file.string() + ": " + std::strerror(errno)};
        if (read == 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    if (got > static_cast<std::size_t>(SettingsFile::maxSize))
        return {.target = target, .refusal = tooLarge};
    bytes.resize(got);
    return {.bytes = std::move(bytes), .target = target};
}

// The settings `bytes` hold, as QSettings reads them. QSettings reads files alone, by name: it
// reads a copy in an anonymous file in memory through its name in /proc/self/fd (which must be
// there: QSettings takes a name that leads nowhere for an empty file), so that a read needs no
// folder that can be written. Throws std::system_error.
QVariantMap parsed(const std::string& bytes) {
    const auto fail = [] { throw std::system_error(errno, std::generic_category()); };
    const Platform::FileDescriptor copy(::memfd_create("sayloft.conf", MFD_CLOEXEC));
    if (!copy ||
        ::write(copy.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail();
    // QSettings takes what it read of a name before again when the size and the time of the last
    // change are the same, and the copies share their names: each has a time of its own.
    static std::atomic<time_t> copies = 0;
    const time_t stamp = ++copies;
    const timespec times[2] = {{.tv_sec = stamp, .tv_nsec = 0}, {.tv_sec = stamp, .tv_nsec = 0}};
    const std::string name = "/proc/self/fd/" + std::to_string(copy.get());
    struct stat status {};
    if (::futimens(copy.get(), times) != 0 || ::stat(name.c_str(), &status) != 0)
        fail();
    const QSettings settings(QString::fromStdString(name), QSettings::IniFormat);
    QVariantMap values;
    for (const QString& key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

// The bytes of a settings file that holds `values`. QSettings writes files alone, by name, beside
// a lock file and a temporary file of its own (given a name in /proc/self/fd, it writes where the
// link's text points): it writes in a private folder made and removed in `folder`, which the
// settings file goes to; none when that cannot be made or written.
std::optional<std::string> serialized(const QVariantMap& values, const fs::path& folder) {
    // A file of no settings is empty, and QSettings writes none.
    if (values.isEmpty())
        return std::string();
    const QTemporaryDir scratch(QFile::decodeName((folder / ".sayloft.conf-XXXXXX").c_str()));
    if (!scratch.isValid())
        return std::nullopt;
    const QString path = scratch.filePath(QStringLiteral("sayloft.conf"));
    {
        QSettings settings(path, QSettings::IniFormat);
        for (auto value = values.begin(); value != values.end(); ++value)
            settings.setValue(value.key(), *value);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray written = file.readAll();
    return std::string(written.constData(), static_cast<std::size_t>(written.size()));
}

// Why the settings file cannot be written: the first thing in its way, from its folder up.
std::string whyUnwritable(const fs::path& file) {
    std::error_code error;
    fs::path existing = file.parent_path();
    while (!existing.empty() && !fs::exists(existing, error) && existing != existing.parent_path())
        existing = existing.parent_path();
    if (!fs::is_directory(existing, error))
        return existing.string() + " is not a folder";
    if (::access(existing.c_str(), W_OK) != 0)
        return existing.string() + ": " + std::strerror(errno);
    return file.string() + " could not be written";
}

} // namespace

SettingsFile::SettingsFile(fs::path file) : file_(std::move(file)) {}

void SettingsFile::setValue(const QString& key, const QVariant& value) {
    values_.insert(key, value);
    changes_.insert(key, value);
}

void SettingsFile::remove(const QString& key) {
    values_.remove(key);
    changes_.insert(key, QVariant());
}

std::optional<std::string> SettingsFile::sync() {
    const Read read = readFile(file_);
    if (!read.refusal.empty())
        return read.refusal;
    QVariantMap values;
    try {
        values = parsed(read.bytes);
    } catch (const std::system_error& error) {
        return file_.string() + " could not be read: " + error.code().message();
    }
    for (auto change = changes_.begin(); change != changes_.end(); ++change) {
        if (change->isValid())
            values.insert(change.key(), *change);
        else
            values.remove(change.key());
    }
    values_ = std::move(values);
    if (changes_.isEmpty())
        return std::nullopt;
    try {
        fs::create_directories(read.target.parent_path());
        const auto bytes = serialized(values_, read.target.parent_path());
        if (!bytes)
            return whyUnwritable(read.target);
        Platform::writeFileAtomically(read.target, *bytes);
    } catch (const std::exception&) {
        return whyUnwritable(read.target);
    }
    changes_.clear();
    return std::nullopt;
}

} // namespace Sayloft
