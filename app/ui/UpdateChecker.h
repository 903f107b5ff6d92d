// Asks the update server once whether a newer version exists and publishes the offer, which the
// user may dismiss for good, version by version. Lives on the GUI thread: check() fetches the
// document on a worker thread of its own and publishes on the GUI thread; every failure is silent.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace Sayloft {

class SLStore;

struct UpdateInfo {
    QString version;      // as the server wrote it
    QUrl downloadURL;     // http or https
    QString releaseNotes; // possibly empty

    friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The update server of this build (a build setting; empty: no check) and the project's version.
QString configuredUpdateServer();
QString configuredVersion();

struct UpdateCheckerOptions {
    // The server's base address; the document is its "/api/version". Only https, or http to
    // 127.0.0.1; anything else, or an empty text, means no check. Up to 3 redirects are
    // followed, each only to an address of that kind.
    QString serverURL = configuredUpdateServer();
    // The running version; "0.0.0" when empty.
    QString runningVersion = configuredVersion();
    // The whole exchange ends after this long, answered or not.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
    // A longer document is none: the real one is a few hundred bytes.
    std::size_t maxDocumentBytes = 64 * 1024;
};

// The offer a document makes, whatever the running version: nothing unless it is a JSON object
// whose "sayloft" object holds a text "version" and a text "download_url" that is an absolute
// http or https address; "release_notes" that are absent or not a text read as "".
std::optional<UpdateInfo> readUpdateDocument(std::string_view body);

class UpdateChecker : public QObject {
    Q_OBJECT

public:
    // The process's checker, over the shared store, made on first use.
    static UpdateChecker& shared();

    explicit UpdateChecker(SLStore& store, UpdateCheckerOptions options = {});
    ~UpdateChecker() override;

    const std::optional<UpdateInfo>& availableUpdate() const { return availableUpdate_; }

    // Fetches the document and offers its version when it is newer than the running one and was
    // not dismissed. Returns at once; checkFinished() follows on the GUI thread.
    void check();
    // Records the dismissal of the offered version, if any, and withdraws the offer.
    void dismiss();

    // Whether the candidate's dotted numbers beat the running version's: pieces that are no
    // decimal integer are dropped, missing positions count as 0.
    static bool isNewer(std::string_view candidate, std::string_view running);

signals:
    void availableUpdateChanged();
    // Once per check(), after its answer was handled, whether anything was offered or not.
    void checkFinished();

private:
    void setAvailableUpdate(std::optional<UpdateInfo> update);
    void consider(const std::optional<UpdateInfo>& offer);

    SLStore& store_;
    UpdateCheckerOptions options_;
    std::optional<UpdateInfo> availableUpdate_;
    // The worker's answer, handed over under the mutex: a call posted across threads carries
    // no data, so that nothing of it is destroyed on the worker while the GUI thread reads it.
    void finishCheck();
    std::mutex fetchedMutex_;
    std::optional<UpdateInfo> fetched_;
    std::jthread worker_; // last, so that it is joined before the rest goes
};

} // namespace Sayloft
