// Starting a program when the user logs in: an XDG autostart entry, "<name>.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart), whose Exec line is the program's absolute
// path, quoted. The program starts at login exactly when the entry exists. Keeps no state;
// callable from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace Platform {

// An entry that could not be written or removed; what() says why.
class AutostartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Autostart {
public:
    // The entry "<name>.desktop" that starts `executable` (an absolute path) as `title`.
    Autostart(std::string name, std::string title, std::filesystem::path executable);

    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart; read at every use.
    static std::filesystem::path folder();
    std::filesystem::path entryPath() const;

    // Whether anything exists at the entry's path.
    bool isEnabled() const;
    // Writes the entry, replacing what was there, creating the folder when needed.
    void enable() const;
    // Removes the entry; nothing there is no error.
    void disable() const;

    // The Exec value that runs the path without arguments: quoted, with the characters that the
    // desktop entry format reserves escaped.
    static std::string execValue(const std::filesystem::path& executable);

private:
    std::string name_;
    std::string title_;
    std::filesystem::path executable_;
};

} // namespace Platform
