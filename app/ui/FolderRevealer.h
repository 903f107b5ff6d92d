// "Show in Folder": asks the desktop's file manager to open the folder of a file with the file
// selected (org.freedesktop.FileManager1.ShowItems on the session bus), and opens the folder
// itself when no file manager answers. Never blocks: the answer is awaited on the event loop.
// GUI thread only.
#pragma once

#include <QDBusConnection>

#include <filesystem>
#include <functional>

namespace Sayloft {

class FolderRevealer {
public:
    // What the windows call to show a file; the default is show() on the session bus.
    using Reveal = std::function<void(const std::filesystem::path& file)>;

    // Shows the file through the file manager on `bus`, or else opens its folder with the
    // desktop's default handler.
    static void show(const std::filesystem::path& file,
                     const QDBusConnection& bus = QDBusConnection::sessionBus());
};

} // namespace Sayloft
