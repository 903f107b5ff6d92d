// Doubles shared by the sessions' tests. The test program runs in a QCoreApplication of its own
// (SessionTestMain.cpp) with its own HOME and XDG folders.
#pragma once

#include <QRegularExpression>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app/sessions/Pasteboard.h"

namespace SessionTest {

// Whether the whole text matches the pattern (Perl-style, UTF-8 both).
inline bool matchesWhole(const std::string& text, const std::string& pattern) {
    const QRegularExpression expression(
        QRegularExpression::anchoredPattern(QString::fromStdString(pattern)));
    return expression.match(QString::fromStdString(text)).hasMatch();
}

// A clipboard that keeps every text put on it, oldest first. Used on the GUI thread.
class RecordingPasteboard : public Sayloft::Pasteboard {
public:
    void setString(const QString& text) override { texts_.push_back(text); }

    const std::vector<QString>& texts() const { return texts_; }
    // The text on the clipboard now: the last one set, or nothing when none was.
    std::optional<QString> current() const {
        if (texts_.empty())
            return std::nullopt;
        return texts_.back();
    }

private:
    std::vector<QString> texts_;
};

} // namespace SessionTest
