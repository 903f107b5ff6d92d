// "Show in Folder" and the other buttons that open a folder: asks the desktop's file manager to
// open the folder of a file with the file selected (org.freedesktop.FileManager1.ShowItems on the
// session bus), and opens the folder itself with the desktop's opener (xdg-open) when no file
// manager answers. When the opener is missing, cannot start, or ends within a few seconds saying
// it could not (no program opens folders), a small message over the window says so and gives the
// folder's path. Never blocks: the answers are awaited on the event loop, and the opener, which
// may go on as the file manager itself, is never waited for nor ended. GUI thread only.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <filesystem>
#include <functional>

class QWidget;

namespace Sayloft {

class FolderRevealer {
public:
    // What the windows call to show a file; the default is show() on the session bus.
    using Reveal = std::function<void(const std::filesystem::path& file)>;

    // Shows the file through the file manager on `bus`, or else opens its folder.
    static void show(const std::filesystem::path& file, QWidget* window,
                     const QDBusConnection& bus = QDBusConnection::sessionBus());
    // Opens the folder with the desktop's opener; when that cannot be done, tells the user over
    // `window` (none, or gone by then: in a window of its own).
    static void open(const std::filesystem::path& folder, QWidget* window);

    // "Could not open the folder: <path>."
    static QString failure(const std::filesystem::path& folder);
};

// A small warning over the window (none: on its own), "smallMessage", which the user dismisses;
// plain text, so that a path shows as it is. Returns at once.
void tellUser(const QString& message, QWidget* window);

} // namespace Sayloft
