#include "app/ui/SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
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

// The settings `bytes` hold as QSettings reads them, under `changes`, and the bytes of a file
// that holds them. QSettings reads and writes files alone, so it works on a private copy, in a
// folder of its own that goes with it; none when that cannot be made or written.
struct Applied {
    QVariantMap values;
    std::string bytes;
};
std::optional<Applied> applied(const std::string& bytes, const QVariantMap& changes) {
    const QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("sayloft.conf"));
    QFile copy(path);
    if (!scratch.isValid() || !copy.open(QIODevice::WriteOnly) ||
        copy.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size()))
        return std::nullopt;
    copy.close();
    Applied result;
    {
        QSettings settings(path, QSettings::IniFormat);
        for (auto change = changes.begin(); change != changes.end(); ++change) {
            if (change->isValid())
                settings.setValue(change.key(), *change);
            else
                settings.remove(change.key());
        }
        settings.sync();
        if (settings.status() == QSettings::AccessError)
            return std::nullopt;
        for (const QString& key : settings.allKeys())
            result.values.insert(key, settings.value(key));
    }
    if (!copy.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray written = copy.readAll();
    result.bytes.assign(written.constData(), static_cast<std::size_t>(written.size()));
    return result;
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

SettingsFile::SettingsFile(fs::path file) : file_(std::move(file)) {
    sync();
}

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
    const auto settings = applied(read.bytes, changes_);
    if (!settings)
        return file_.string() + " could not be read: the temporary folder " +
               QDir::tempPath().toStdString() + " cannot be written";
    values_ = settings->values;
    if (changes_.isEmpty())
        return std::nullopt;
    try {
        fs::create_directories(read.target.parent_path());
        Platform::writeFileAtomically(read.target, settings->bytes);
    } catch (const std::exception&) {
        return whyUnwritable(read.target);
    }
    changes_.clear();
    return std::nullopt;
}

} // namespace Sayloft
