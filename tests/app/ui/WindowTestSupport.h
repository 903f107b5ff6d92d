// Shared by the session windows' tests: sessions whose observed fields the test sets, the
// actions a host would give with what they received, the window as the host shows it, and
// screenshots under <build>/screenshots.
#pragma once

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/sessions/FileTranscriptionSession.h"
#include "app/sessions/LiveTranscriptionSession.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/AppWindow.h"
#include "app/ui/SLStore.h"

namespace UITest {

class LiveSessionDouble : public Sayloft::LiveTranscriptionSession {
public:
    using LiveTranscriptionSession::LiveTranscriptionSession;
    using LiveTranscriptionSession::setDidFinish;
    using LiveTranscriptionSession::setFinalTranscript;
    using LiveTranscriptionSession::setLiveTranscript;
    using LiveTranscriptionSession::setSavedAudioURL;
    using LiveTranscriptionSession::setSavedFileURL;
    using LiveTranscriptionSession::setSourceNote;
};

class FileSessionDouble : public Sayloft::FileTranscriptionSession {
public:
    using FileTranscriptionSession::FileTranscriptionSession;
    using FileTranscriptionSession::setFailure;
    using FileTranscriptionSession::setFinalTranscript;
    using FileTranscriptionSession::setInProgress;
    using FileTranscriptionSession::setSavedFileURL;
    using FileTranscriptionSession::setStatusMessage;
};

// A save panel that answers with `answer` (none: cancelled) and keeps the names it suggested.
struct SavePanelDouble {
    std::optional<std::filesystem::path> answer;
    std::vector<QString> suggested;

    Sayloft::TranscriptSaver::SavePanel panel();
};

// Grabs the window into <build>/screenshots/<name>.png.
void screenshot(QWidget& window, const std::string& name);

// Whether the child lies wholly inside the window and is shown.
bool fullyVisible(const QWidget& window, const QWidget* child);

// The text of a file.
std::string readFile(const std::filesystem::path& file);

// The text of the small message that the program shows, waited for on the event loop, and the
// message closed; empty when none came. `over`: the window it must be shown over (none: any).
QString takeSmallMessage(const QWidget* over = nullptr);

// Texts a window must show as they are without growing: markup, right-to-left scripts, a word of
// 10000 letters and a megabyte of plain words.
std::vector<QString> literalTexts();

// A session window as the host makes it: its store, a save panel double, the folders it asked to
// show, its closes with the store's session at each, and the view in the program's window, shown
// at a size and made active; children by name, clicks and Ctrl+Return.
template <typename View, typename Session>
class ShownWindow {
public:
    template <typename T = QWidget>
    T* child(const char* name) const {
        return view->template findChild<T*>(name);
    }
    bool shows(const char* name) const { return fullyVisible(*view, child(name)); }
    void click(const char* name) const {
        QTest::mouseClick(child<QPushButton>(name), Qt::LeftButton);
    }
    void pressCtrlReturn() const {
        host->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(host.get()));
        QTest::keyClick(host->windowHandle(), Qt::Key_Return, Qt::ControlModifier);
    }

    Sayloft::SLStore store;
    SavePanelDouble savePanel;
    int closes = 0;
    std::shared_ptr<Session> sessionAtClose;
    std::vector<std::filesystem::path> shown;
    std::unique_ptr<Sayloft::AppWindow> host;
    View* view = nullptr; // inside `host`

protected:
    using ActiveSession = const std::shared_ptr<Session>& (Sayloft::SLStore::*)() const;

    // Makes the view with these actions and the doubles above, and shows it in a window of that
    // style; a close keeps the store's `active` session.
    void open(typename View::Actions actions, const Sayloft::AppWindow::Style& style,
              ActiveSession active) {
        actions.onClose = [this, active] {
            ++closes;
            sessionAtClose = (store.*active)();
        };
        actions.savePanel = savePanel.panel();
        actions.showInFolder = [this](const std::filesystem::path& file) { shown.push_back(file); };
        auto made = std::make_unique<View>(store, std::move(actions));
        view = made.get();
        host = std::make_unique<Sayloft::AppWindow>(std::move(made), style);
        host->present();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }
};

} // namespace UITest
