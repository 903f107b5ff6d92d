#include "app/ui/SLStore.h"

#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "app/capture/Trace.h"

namespace Sayloft {
namespace {

const QString onboardingKey = QStringLiteral("hasCompletedOnboarding");
const QString captureModeKey = QStringLiteral("lastCaptureMode");
const QString modelKey = QStringLiteral("defaultModel");
const QString saveKey = QStringLiteral("saveTranscriptsToFile");
const QString quitTranscriptKey = QStringLiteral("transcriptSavedAtQuit");
const QString lostTranscriptKey = QStringLiteral("transcriptLostAtQuit");

// The text stored under the key, or nothing when it is absent or not a single text.
std::optional<QString> textValue(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// The user's settings file, where QSettings keeps an application's settings.
std::filesystem::path settingsFile() {
    return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
            QStringLiteral("/sayloft/sayloft.conf"))
        .toStdString();
}

// The most a settings file is read: far beyond what the program writes.
constexpr off_t maxSettingsSize = 1 << 20;

// Whether a regular file stands there that is too large to be read.
bool isOversized(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_size > maxSettingsSize;
}

// What QSettings is to open for the file: the file itself, unless something other than a regular
// file or a folder stands there (a pipe would keep every read waiting), or a file too large to
// read. Then a name under it, which no one can ever create: the settings are read from nothing
// and cannot be saved.
QString openableSettings(const std::filesystem::path& file) {
    struct stat status {};
    const bool other =
        ::stat(file.c_str(), &status) == 0 &&
        ((!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) || isOversized(status));
    return QString::fromStdString((other ? file / file.filename() : file).string());
}

// The file's device and inode, following links; none when there is no file.
std::optional<std::pair<dev_t, ino_t>> identity(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return std::nullopt;
    return std::pair(status.st_dev, status.st_ino);
}

// Why the settings file cannot be written: the first thing in its way, from the file up.
std::string whyUnwritable(const std::filesystem::path& file) {
    std::error_code error;
    if (struct stat status{}; ::stat(file.c_str(), &status) == 0 && isOversized(status))
        return file.string() + " is larger than 1 MiB";
    if (std::filesystem::is_directory(file, error))
        return file.string() + " is a folder";
    if (std::filesystem::exists(file, error) && !std::filesystem::is_regular_file(file, error))
        return file.string() + " is not a regular file";
    std::filesystem::path existing = file;
    if (!std::filesystem::exists(file, error)) {
        existing = file.parent_path();
        while (!existing.empty() && !std::filesystem::exists(existing, error) &&
               existing != existing.parent_path())
            existing = existing.parent_path();
        if (!std::filesystem::is_directory(existing, error))
            return existing.string() + " is not a folder";
    }
    if (::access(existing.c_str(), W_OK) != 0)
        return existing.string() + ": " + std::strerror(errno);
    return file.string() + " could not be written";
}

} // namespace

SLStore& SLStore::shared() {
    static SLStore store;
    return store;
}

SLStore::SLStore()
    : file_(settingsFile()), defaults_(openableSettings(file_), QSettings::IniFormat) {}

void SLStore::setActiveSession(std::shared_ptr<LiveTranscriptionSession> session) {
    activeSession_ = std::move(session);
    emit activeSessionChanged();
}

void SLStore::setActiveFileTranscription(std::shared_ptr<FileTranscriptionSession> session) {
    activeFileTranscription_ = std::move(session);
    emit activeFileTranscriptionChanged();
}

bool SLStore::hasCompletedOnboarding() const {
    return boolValue(onboardingKey);
}

void SLStore::setHasCompletedOnboarding(bool completed) {
    setValue(onboardingKey, completed);
}

CaptureMode SLStore::lastCaptureMode() const {
    return captureModeFrom(textValue(defaults_, captureModeKey).value_or("live").toStdString());
}

void SLStore::setLastCaptureMode(CaptureMode mode) {
    setValue(captureModeKey, QString::fromUtf8(rawValue(mode)));
}

WhisperModel SLStore::defaultModel() const {
    return WhisperModel::from(textValue(defaults_, modelKey).value_or("base").toStdString());
}

void SLStore::setDefaultModel(WhisperModel model) {
    setValue(modelKey, QString::fromUtf8(model.rawValue()));
}

bool SLStore::saveTranscriptsToFile() const {
    return boolValue(saveKey);
}

void SLStore::setSaveTranscriptsToFile(bool save) {
    setValue(saveKey, save);
}

bool SLStore::isUpdateDismissed(const QString& version) const {
    return boolValue(updateDismissedKey(version));
}

void SLStore::setUpdateDismissed(const QString& version) {
    setValue(updateDismissedKey(version), true);
}

std::optional<std::filesystem::path> SLStore::takeTranscriptSavedAtQuit() {
    const auto file = takeText(quitTranscriptKey);
    if (!file || file->isEmpty())
        return std::nullopt;
    return std::filesystem::path(file->toStdString());
}

void SLStore::setTranscriptSavedAtQuit(const std::filesystem::path& file) {
    setValue(quitTranscriptKey, QString::fromStdString(file.string()));
}

std::optional<QString> SLStore::takeTranscriptLostAtQuit() {
    return takeText(lostTranscriptKey);
}

void SLStore::setTranscriptLostAtQuit(const QString& reason) {
    setValue(lostTranscriptKey, reason);
}

std::optional<QString> SLStore::takeText(const QString& key) {
    // A relaunch starts this instance before the one it replaces quits and writes it.
    defaults_.sync();
    if (!defaults_.contains(key))
        return std::nullopt;
    const auto text = textValue(defaults_, key);
    defaults_.remove(key);
    defaults_.sync();
    return text;
}

QString SLStore::updateDismissedKey(const QString& version) {
    QString escaped = version;
    escaped.replace('%', "%25").replace('/', "%2F").replace('\\', "%5C");
    return QStringLiteral("update_dismissed_") + escaped;
}

// The settings file keeps booleans as the texts "true" and "false"; anything else is no boolean.
bool SLStore::boolValue(const QString& key) const {
    const QVariant value = defaults_.value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    return textValue(defaults_, key) == QStringLiteral("true");
}

void SLStore::setValue(const QString& key, const QVariant& value) {
    const auto before = identity(file_);
    defaults_.setValue(key, value);
    defaults_.sync();
    // The status keeps the first error for good, that of a file that did not parse included, so
    // a write is also judged by the file: saved once a new one took its place.
    const auto after = identity(file_);
    const bool saved = defaults_.status() == QSettings::NoError || (after && after != before);
    if (saved || unsavedReported_)
        return;
    unsavedReported_ = true;
    Trace::log("The settings could not be saved, so they will be lost when Sayloft quits: " +
               whyUnwritable(file_));
}

} // namespace Sayloft
