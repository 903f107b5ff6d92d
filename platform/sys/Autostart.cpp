/*
 * Turns a program's path into a desktop entry file and treats that file's presence as the on/off
 * state. enable() builds the Exec value, makes the folder and writes the entry; disable() deletes
 * it. Both find it through entryPath(), worked out anew on each call, and report file system
 * errors as AutostartError.
 */
#include "platform/sys/Autostart.h"

#include <system_error>
#include <utility>

#include "platform/sys/FileWrites.h"
#include "platform/sys/System.h"

namespace Platform {

namespace fs = std::filesystem;

Autostart::Autostart(std::string name, std::string title, fs::path executable)
    : name_(std::move(name)), title_(std::move(title)), executable_(std::move(executable)) {}

fs::path Autostart::folder() {
    return userConfigDirectory() / "autostart";
}

fs::path Autostart::entryPath() const {
    return folder() / (name_ + ".desktop");
}

bool Autostart::isEnabled() const {
    std::error_code error;
    // The link itself is looked at, so a dangling one counts as enabled; a failed lookup gives
    // false.
    return fs::exists(fs::symlink_status(entryPath(), error));
}

std::string Autostart::execValue(const fs::path& executable) {
    const std::string path = executable.string();
    if (!executable.is_absolute())
        throw AutostartError("the program's path is not absolute: " + path);
    // Inside the quotes, '"', '`', '$' and '\' take a backslash; then the value as a whole
    // doubles every backslash, and '%' is written "%%" since it starts a field code.
    std::string quoted = "\"";
    for (const char c : path) {
        // Without the cast, UTF-8 bytes above 0x7f would be negative where char is signed, and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw AutostartError("the program's path holds a control character: " + path);
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    // A '$' in the path is "\$" by now and leaves as "\\$"; a backslash ends up as four.
    for (const char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

void Autostart::enable() const {
    // Comes first, so that a path it refuses throws before anything on disk is touched.
    const std::string exec = execValue(executable_);
    const fs::path entry = entryPath();
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    if (error)
        throw AutostartError("cannot create " + entry.parent_path().string() + ": " +
                             error.message());
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + title_ +
                             "\nExec=" + exec +
                             "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed over it, so that a login never sees half an entry.
    try {
        writeFileAtomically(entry, text);
    } catch (const std::system_error& failure) {
        throw AutostartError("cannot write " + entry.string() + ": " + failure.code().message());
    }
}

void Autostart::disable() const {
    const fs::path entry = entryPath();
    std::error_code error;
    // A missing entry leaves `error` clear; a link is removed itself, not its target.
    fs::remove(entry, error);
    if (error)
        throw AutostartError("cannot remove " + entry.string() + ": " + error.message());
}

} // namespace Platform
