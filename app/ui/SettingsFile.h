// The user's settings file, in the INI format of QSettings, read as the start reads it at every
// read: only the regular file of the user's there, or the one a link there leads to (settings kept
// among dotfiles), of at most 1 MiB, opened without waiting on a pipe and read through what was
// opened. Anything else is neither read (the values read last hold) nor written. What is set is
// read back at once and kept until a sync() writes it. Needs no temporary folder: only a write
// needs a folder that can be written, the settings file's own. Used on one thread.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <filesystem>
#include <optional>
#include <string>

namespace Sayloft {

class SettingsFile {
public:
    // The most a settings file holds: far beyond what the program writes.
    static constexpr long long maxSize = 1 << 20;

    // Holds nothing until the first sync() reads the file.
    explicit SettingsFile(std::filesystem::path file);

    QVariant value(const QString& key) const { return values_.value(key); }
    bool contains(const QString& key) const { return values_.contains(key); }
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // Reads the file again, under what was set and not yet written, and writes that when there
    // is any. Gives why the file could not be read or written (what was set is then kept for
    // the next sync), or nothing.
    std::optional<std::string> sync();

private:
    std::filesystem::path file_;
    QVariantMap values_;  // what the file held when last read, under what was set since
    QVariantMap changes_; // set and not yet written; an invalid value stands for a removal
};

} // namespace Sayloft
