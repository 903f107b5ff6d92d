/*
 * Holds the running sessions in memory and passes the user's settings through to one settings
 * file. Setters of settings go through setValue(), which syncs the file at once, and getters turn
 * the stored value into a bool, a mode or a model, with a fallback when it is absent. The notes a
 * quit leaves behind are read by takeText(), which removes them so that each is told once. Changes
 * of the active sessions are announced by signals, those of settings are not.
 */
#include "app/ui/SLStore.h"

#include <QStandardPaths>

#include <filesystem>
#include <optional>
#include <utility>

#include "app/capture/Trace.h"

namespace Sayloft {
namespace {

const QString onboardingKey = QStringLiteral("hasCompletedOnboarding");
const QString captureModeKey = QStringLiteral("lastCaptureMode");
const QString modelKey = QStringLiteral("defaultModel");
const QString saveKey = QStringLiteral("saveTranscriptsToFile");

// The keys of the transcript of that kind that a quit wrote, and of why it could not.
QString savedKey(QuitTranscript kind) {
    // Each kind has its own key for either outcome, so a note about the clipboard does not
    // overwrite one about a live take.
    return kind == QuitTranscript::clipboard ? QStringLiteral("transcriptSavedAtQuit")
                                             : QStringLiteral("liveTakeSavedAtQuit");
}
QString lostKey(QuitTranscript kind) {
    return kind == QuitTranscript::clipboard ? QStringLiteral("transcriptLostAtQuit")
                                             : QStringLiteral("liveTakeLostAtQuit");
}

// The text stored under the key, or nothing when it is absent or not a single text.
std::optional<QString> textValue(const SettingsFile& settings, const QString& key) {
    const QVariant value = settings.value(key);
    // QVariant would readily convert a number to text; the type check keeps such values out.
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

} // namespace

SLStore& SLStore::shared() {
    static SLStore store;
    return store;
}

SLStore::SLStore() : defaults_(settingsFile()) {
    // sync() gives a text only when something went wrong; construction goes on either way.
    if (const auto refused = defaults_.sync())
        Trace::log("The settings file was refused, so Sayloft starts with its defaults: " +
                   *refused);
}

void SLStore::setActiveSession(std::shared_ptr<LiveTranscriptionSession> session) {
    // Stored before the signal, so that a slot reading activeSession() finds the new one.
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

std::optional<std::filesystem::path> SLStore::takeTranscriptSavedAtQuit(QuitTranscript kind) {
    const auto file = takeText(savedKey(kind));
    // An empty text counts as no file, though takeText() has removed it already.
    if (!file || file->isEmpty())
        return std::nullopt;
    return std::filesystem::path(file->toStdString());
}

void SLStore::setTranscriptSavedAtQuit(QuitTranscript kind, const std::filesystem::path& file) {
    setValue(savedKey(kind), QString::fromStdString(file.string()));
}

std::optional<QString> SLStore::takeTranscriptLostAtQuit(QuitTranscript kind) {
    return takeText(lostKey(kind));
}

void SLStore::setTranscriptLostAtQuit(QuitTranscript kind, const QString& reason) {
    setValue(lostKey(kind), reason);
}

std::optional<QString> SLStore::takeText(const QString& key) {
    // A relaunch starts this instance before the one it replaces quits and writes it.
    defaults_.sync();
    if (!defaults_.contains(key))
        return std::nullopt;
    const auto text = textValue(defaults_, key);
    // Removed whatever its type: a value that is not a text yields nothing, but is not left behind
    // either.
    defaults_.remove(key);
    // Syncs the removal at once, so that a later start does not tell the same note again.
    defaults_.sync();
    return text;
}

QString SLStore::updateDismissedKey(const QString& version) {
    QString escaped = version;
    // The percent sign goes first, or those added for the other two would be escaped again. Thus
    // "1/2" gives "1%2F2" while "1%2F2" gives "1%252F2", and the two stay apart.
    escaped.replace('%', "%25").replace('/', "%2F").replace('\\', "%5C");
    return QStringLiteral("update_dismissed_") + escaped;
}

// The settings file keeps booleans as the texts "true" and "false"; anything else is no boolean.
bool SLStore::boolValue(const QString& key) const {
    const QVariant value = defaults_.value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Compared exactly: "True" or "1" reads as false, and so does an absent key.
    return textValue(defaults_, key) == QStringLiteral("true");
}

void SLStore::setValue(const QString& key, const QVariant& value) {
    defaults_.setValue(key, value);
    const auto unsaved = defaults_.sync();
    // Only the first failure is logged; later ones, even after a save that worked, pass silently,
    // since unsavedReported_ is not reset.
    if (!unsaved || unsavedReported_)
        return;
    unsavedReported_ = true;
    Trace::log("The settings could not be saved; Sayloft keeps them until it quits and writes "
               "them with the next setting it saves, once the file can be written again: " +
               *unsaved);
}

} // namespace Sayloft
