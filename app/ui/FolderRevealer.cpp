#include "app/ui/FolderRevealer.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

namespace Sayloft {

QString FolderRevealer::failure(const std::filesystem::path& folder) {
    return QStringLiteral("Could not open the folder: ") + QString::fromStdString(folder.string()) +
           u'.';
}

void FolderRevealer::open(const std::filesystem::path& folder, QWidget* window) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())))) {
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
    const QString uri =
        QString::fromLatin1(QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded());
    call << QStringList{uri} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [file, window = QPointer(window)](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) {
                             open(file.parent_path(), window);
                         }
                         finished->deleteLater();
                     });
}

void tellUser(const QString& message, QWidget* window) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Sayloft"), message,
                                QMessageBox::Ok, window ? window->window() : nullptr);
    box->setObjectName("smallMessage");
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace Sayloft
