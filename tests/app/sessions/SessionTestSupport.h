// Doubles shared by the sessions' tests, the outcome of an asynchronous call, and waits that
// serve the GUI thread's events. The test program runs in a QCoreApplication of its own
// (SessionTestMain.cpp) with its own HOME and XDG folders.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QtCore/qtestsupport_core.h>

#include <chrono>
#include <exception>
#include <functional>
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

// A clipboard that keeps every text put on it, oldest first, and those told saved; another
// program's copy takes it over. Used on the GUI thread.
class RecordingPasteboard : public Sayloft::Pasteboard {
public:
    void setString(const QObject&, const QString& text, const QString&) override {
        texts_.push_back(text);
        emit changed();
    }
    void markSaved(const QString& text) override { saved_.push_back(text); }
    bool holds(const QString& text) const override { return current() == text; }

    // Another program puts its text on the clipboard.
    void copyElsewhere(const QString& text) {
        texts_.push_back(text);
        emit changed();
    }

    const std::vector<QString>& texts() const { return texts_; }
    const std::vector<QString>& saved() const { return saved_; }
    // The text on the clipboard now: the last one set, or nothing when none was.
    std::optional<QString> current() const {
        if (texts_.empty())
            return std::nullopt;
        return texts_.back();
    }

private:
    std::vector<QString> texts_;
    std::vector<QString> saved_;
};

// A bound for waits on a heavily loaded machine; it never times the code.
constexpr std::chrono::milliseconds patience = std::chrono::seconds(90);

// Serves the GUI thread's events until the condition holds; false once the limit passed.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = patience) {
    return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

// What an asynchronous call ended with; its completion must not outlive it.
struct Outcome {
    int calls = 0;
    std::exception_ptr error;

    std::function<void(std::exception_ptr)> completion() {
        return [this](std::exception_ptr failure) {
            ++calls;
            error = failure;
        };
    }
    bool wait(std::chrono::milliseconds limit = patience) {
        return waitUntil([this] { return calls > 0; }, limit);
    }
    // The error's message, or "no error".
    std::string message() const {
        if (!error)
            return "no error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            return failure.what();
        } catch (...) {
            return "an error of no known type";
        }
    }
};

} // namespace SessionTest
