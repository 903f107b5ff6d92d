// Shared by the interface's tests: X displays of their own, the local update server
// (update_server.py), a port that nothing listens on, environment variables set for a while, stand-in programs, helper processes,
// a session bus of their own and typing into a file dialog. Each test program runs with its own
// HOME and XDG folders under a temporary folder, and with Qt's offscreen platform (UITestMain.cpp)
// or on a display of its own (xcb/XcbTestMain.cpp).
#pragma once

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/SLStore.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestHome.h"

class QFileDialog;

namespace UITest {

// The one transcript a program of the application wrote into the transcripts folder of `home`,
// with what it holds; a failure, and nothing, when there is not exactly one.
std::pair<std::filesystem::path, std::string>
onlyTranscript(const TestSupport::TemporaryFolder& home);

// What the store of `home` keeps of that kind for the next start's panel.
std::optional<std::filesystem::path> savedAtQuit(const TestSupport::TemporaryFolder& home,
                                                 Sayloft::QuitTranscript kind);

// Gives each test its HOME and XDG folders, and Qt's settings folder inside them: Qt keeps the
// folder it found first for the whole process otherwise. Appended to the test program's listeners.
class FoldersOfItsOwn : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override;
    void OnTestEnd(const testing::TestInfo&) override;

    std::optional<TestSupport::TestFolders> folders_;
};

// Xvfb on a display that nothing else on the machine can take or break: it listens on its
// abstract socket alone and never resets, and clients prove themselves with a cookie of its own.
// Ends when the object goes, or with the test program, even one that crashed.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":<number>", for DISPLAY.
    const std::string& display() const { return display_; }
    // The file of its cookie, for XAUTHORITY.
    std::string authority() const { return folder_.file("xauthority"); }
    int pid() const { return pid_; }

private:
    TestSupport::TemporaryFolder folder_;
    std::string display_;
    int pid_ = -1; // started with posix_spawn, as the update server is
};

// The python3 update server on 127.0.0.1, for as long as the object lives.
class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();

    // The base address under which the server answers `variant` (a written document, or
    // "trickle", "endless" or "silent"); with status500 it answers with status 500.
    QString baseURL(const std::string& variant, bool status500 = false) const;
    // Writes the document that `variant` answers.
    void write(const std::string& variant, const std::string& body) const;
    // From now on `variant` answers 302 to the location, as written.
    void redirect(const std::string& variant, const std::string& location) const;

    // Whether it gave its port; it answers nothing otherwise.
    bool started() const { return port_ > 0; }

    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

private:
    QTemporaryDir root_;
    int pid_ = 0;    // started with posix_spawn: a fork would not do in a threaded test program
    int input_ = -1; // the server's standard input; it ends when this closes
    int port_ = 0;
};

// A port on 127.0.0.1 that refuses connections.
int closedPort();

// Sets an environment variable for as long as it lives, then puts the old value back.
class Variable {
public:
    Variable(const char* name, const std::string& value);
    ~Variable();
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A program called `name` in a folder of its own that, each time it is started, appends its
// arguments after argument 0 as one line to a record, and then runs the shell commands `then`
// (where "$1" is its first argument).
class StandInProgram {
public:
    explicit StandInProgram(const std::string& name, const std::string& then = {});

    // The folder that holds it, to put on PATH.
    std::string folder() const { return (folder_.path() / "bin").string(); }
    std::string path() const { return program_; }
    // The record's file, for `then` to write to.
    const std::string& recordFile() const { return record_; }
    // The record once it holds `count` lines, or as it is when that takes too long.
    QString record(int count) const;

private:
    TestSupport::TemporaryFolder folder_;
    std::string program_;
    std::string record_ = folder_.file("record");
};

// A helper process ends with the test program, even one that crashed: an orphan would hold the
// test's output open.
void endWithParent(QProcess& process);

// A session bus of the test's own: a dbus-daemon listening in a temporary folder. The test's
// connection, and with it the bus thread, comes on first use: start processes before that.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& address() const { return address_; }
    QDBusConnection connection() const;

private:
    TestSupport::TemporaryFolder folder_;
    QProcess daemon_;
    QString address_;
};

// Puts `name` in an open file dialog's name field in place of what it holds, as the user's typing
// or pasting does. (The dialog's own selectFile leaves a field that has the focus alone, and the
// focus comes when it will.)
void typeFileName(QFileDialog& dialog, const QString& name);

// The files in the transcripts folder.
std::vector<std::filesystem::path> transcripts();

} // namespace UITest
