#include "app/ui/SLStore.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/capture/Trace.h"

namespace Sayloft {
namespace {

const QString onboardingKey = QStringLiteral("hasCompletedOnboarding");
const QString captureModeKey = QStringLiteral("lastCaptureMode");
const QString modelKey = QStringLiteral("defaultModel");
const QString saveKey = QStringLiteral("saveTranscriptsToFile");

// The text stored under the key, or nothing when it is absent or not a single text.
std::optional<QString> textValue(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// Why the settings file cannot be written: the first thing in its way, from the file up.
std::string whyUnwritable(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error))
        return file.string() + " is a folder";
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
    : defaults_(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("sayloft"),
                QStringLiteral("sayloft")) {}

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
    defaults_.setValue(key, value);
    defaults_.sync();
    if (defaults_.status() == QSettings::NoError || unsavedReported_)
        return;
    unsavedReported_ = true;
    Trace::log("The settings could not be saved, so they will be lost when Sayloft quits: " +
               whyUnwritable(defaults_.fileName().toStdString()));
}

} // namespace Sayloft
