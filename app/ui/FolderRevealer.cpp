/*
 * Shows a file in the file manager over D-Bus, with two fallbacks behind it. show() turns to
 * open() when the bus is not connected or the call returns an error, and open() turns to
 * tellUser() when the opener is not found, does not start or soon ends with a failure. Both
 * answers arrive in callbacks after the methods have returned, so these hold the window in a
 * QPointer, which becomes null if it is deleted meanwhile.
 */
#include "app/ui/FolderRevealer.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

#include <chrono>
#include <optional>
#include <string>

#include "app/capture/Trace.h"
#include "app/sessions/GuiThread.h"
#include "platform/sys/Process.h"

namespace Sayloft {

QString FolderRevealer::failure(const std::filesystem::path& folder) {
    return QStringLiteral("Could not open the folder: ") + QString::fromStdString(folder.string()) +
           u'.';
}

namespace {

// How long an opener's failure is its own: one that ends later was a file manager the user
// closed, whatever its status.
constexpr std::chrono::seconds openerAnswers{10};

} // namespace

void FolderRevealer::open(const std::filesystem::path& folder, QWidget* window) {
    const std::string opener =
        QStandardPaths::findExecutable(QStringLiteral("xdg-open")).toStdString();
    if (opener.empty()) {
        tellUser(failure(folder), window);
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto ended = [folder, window = QPointer(window), started](std::optional<int> status) {
        // With the limit of 10 seconds, status 3 after 2 seconds is reported, while the same
        // status after 11 seconds is not. An end without a status is passed over too.
        if (!status || *status == 0 || std::chrono::steady_clock::now() - started > openerAnswers) {
            return;
        }
        // The message box may only be made on the GUI thread, so the report is posted there. The
        // status is known to be set by now.
        postToGuiThread([folder, window, status] {
            Trace::log("folder not opened — xdg-open ended with status " + std::to_string(*status) +
                       " for " + folder.string());
            tellUser(failure(folder), window);
        });
    };
    try {
        Platform::startDetached(opener, {opener, folder.string()}, ended);
    } catch (const Platform::ProcessError& error) {
        Trace::log(std::string("folder not opened — ") + error.what());
        tellUser(failure(folder), window);
    }
}

void FolderRevealer::show(const std::filesystem::path& file, QWidget* window,
                          const QDBusConnection& bus) {
    if (!bus.isConnected()) {
        open(file.parent_path(), window);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The interface takes URIs, not paths, so special characters are percent-encoded: a space
    // becomes %20.
    const QString uri =
        QString::fromLatin1(QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded());
    call << QStringList{uri} << QString();
    // Owned by the application and not by the window, so the fallback still runs if the window
    // closes before the answer.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [file, window = QPointer(window)](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) {
                             open(file.parent_path(), window);
                         }
                         // Deleted later, because the watcher is still sending its signal here.
                         finished->deleteLater();
                     });
}

void tellUser(const QString& message, QWidget* window) {
    // On the heap, since open() returns while the box is still showing; it deletes itself when
    // closed.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Sayloft"), message,
                                QMessageBox::Ok, window ? window->window() : nullptr);
    box->setObjectName("smallMessage");
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace Sayloft
