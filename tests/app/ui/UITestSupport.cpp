#include "tests/app/ui/UITestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/sessions/TranscriptSaver.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TestPaths.h"

namespace UITest {
namespace {

// QSettings doesn't follow later changes of the environment by itself, so this has to run again
// after each change of XDG_CONFIG_HOME. Settings objects that already exist keep their old path.
void pointSettingsAtConfigFolder() {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       qEnvironmentVariable("XDG_CONFIG_HOME"));
}

// A cookie of 16 random bytes, in hex.
std::string newCookie() {
    std::random_device random;
    std::string cookie;
    for (int byte = 0; byte < 16; ++byte) {
        char hex[3];
        // Two digits with a leading zero, so 7 gives "07" and the cookie has 32 digits whatever
        // the bytes are.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(random() & 0xff));
        cookie += hex;
    }
    return cookie;
}

// Adds the cookie for the display to the authority file.
bool addCookie(const std::string& file, const std::string& display, const std::string& cookie) {
    const std::string command =
        "xauth -q -f '" + file + "' add '" + display + "' . " + cookie + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

} // namespace

XServer::XServer() {
    const std::string cookie = newCookie();
    // The server takes every cookie in its file, whatever display the entry names; clients look
    // theirs up by the display's number, known once the server has chosen it.
    if (!addCookie(authority(), ":0", cookie)) {
        ADD_FAILURE() << "xauth could not write " << authority();
        return;
    }
    int number[2];
    if (pipe2(number, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for Xvfb";
        return;
    }
    const std::string log = folder_.file("xvfb.log");
    const std::string auth = authority();
    // setpriv ends it with the thread that started it.
    std::vector<const char*> argv = {
        "setpriv", "--pdeathsig", "TERM",        "Xvfb",       "-displayfd", "3",
        "-screen", "0",           "1024x768x24", "-nolisten",  "tcp",        "-nolisten",
        "unix",    "-noreset",    "-auth",       auth.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own descriptors close at exec; the copy on 3 stays open, and 3 is the number
    // given to -displayfd.
    posix_spawn_file_actions_adddup2(&actions, number[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of the log on 1, so that errors land there too and can be shown if
    // the start fails.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "setpriv", &actions, nullptr,
                                     const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the writing end, the read below would never see the end of the pipe
    // after a failed start.
    close(number[1]);
    // Kept before the outcome is known, so that the destructor also ends a server that started but
    // gave no display. setpriv replaces itself with Xvfb, so this is the server's own process.
    pid_ = spawned == 0 ? child : -1;
    // The display's number comes once it listens; a server that fails closes the pipe first.
    char c = 0;
    while (spawned == 0 && read(number[0], &c, 1) == 1 && c != '\n')
        display_ += c;
    close(number[0]);
    // For the answer "99" the same cookie is entered again under ":99", where clients look for it.
    if (display_.empty() || !addCookie(auth, ":" + display_, cookie)) {
        ADD_FAILURE() << "Xvfb did not start:\n" << TestSupport::contents(log);
        display_.clear();
        return;
    }
    display_ = ":" + display_;
}

XServer::~XServer() {
    // The check matters: kill takes -1 as every process it may signal, not as none.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

// Runs before the test's fixture is built, and OnTestEnd after it is destroyed, so the fixture's
// members live wholly within these folders. The folders come first because the settings path is
// read from the environment.
void FoldersOfItsOwn::OnTestStart(const testing::TestInfo&) {
    folders_.emplace();
    pointSettingsAtConfigFolder();
}

void FoldersOfItsOwn::OnTestEnd(const testing::TestInfo&) {
    folders_.reset();
    pointSettingsAtConfigFolder();
}

// Two pipes join the server to the test: it writes its port to one, and the other is its standard
// input, held open through input_ until the destructor. Should the test process die, that input
// ends.
UpdateServer::UpdateServer() {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes for the update server";
        return;
    }
    const std::string root = root_.path().toStdString();
    std::vector<char*> argv = {const_cast<char*>("python3"),
                               const_cast<char*>(TestPaths::updateServerScript),
                               const_cast<char*>(root.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    input_ = in[1];
    // The server's first line is its port. Its start is waited for up to two minutes, a bound
    // only a hang reaches: beside other test runs, python took more than 30 s to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string line;
    char c = 0;
    pollfd ready{out[0], POLLIN, 0};
    while (spawned == 0 && AppTest::pollUntil(&ready, 1, deadline) == 1 &&
           read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    pid_ = spawned == 0 ? child : 0;
    // The line "8123" gives 8123; a failed start, a timeout or an empty line gives 0, which the
    // check below reports.
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "the update server did not start";
}

UpdateServer::~UpdateServer() {
    if (input_ >= 0)
        close(input_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

QString UpdateServer::baseURL(const std::string& variant, bool status500) const {
    return QStringLiteral("http://127.0.0.1:%1/%2%3")
        .arg(port_)
        .arg(status500 ? "500/" : "")
        .arg(QString::fromStdString(variant));
}

// Replaces any earlier body for the variant. A failed ASSERT leaves only this function; the
// calling test runs on.
void UpdateServer::write(const std::string& variant, const std::string& body) const {
    const QString folder = root_.filePath(QString::fromStdString(variant) + "/api");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + "/version");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(body.data(), qint64(body.size())), qint64(body.size()));
}

void UpdateServer::redirect(const std::string& variant, const std::string& location) const {
    const QString folder = root_.filePath(QString::fromStdString(variant));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + "/location");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(location.data(), qint64(location.size())), qint64(location.size()));
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. After
// the close nothing holds the number, so it is best used at once.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Keeps only the pointer to the name, which must outlive the object. A variable that was set but
// empty is restored as empty, not removed. Nested objects for one name unwind correctly in reverse
// order.
Variable::Variable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
        old_ = old;
    setenv(name, value.c_str(), 1);
}

Variable::~Variable() {
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

StandInProgram::StandInProgram(const std::string& name, const std::string& then) {
    std::filesystem::create_directory(folder_.path() / "bin");
    program_ = (folder_.path() / "bin" / name).string();
    // Each call appends its arguments as one line, joined by spaces, before the given commands
    // run, so a call is recorded even if those exit with an error or hang.
    folder_.write("bin/" + name, "#!/bin/sh\necho \"$@\" >> '" + record_ + "'\n" + then + "\n");
    QFile::setPermissions(QString::fromStdString(program_),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Waits up to 60 s for that many lines, then returns whatever is there, so the caller must still
// check the text. A missing file reads as empty. The wait runs no event loop: what leads to the
// call must already be under way.
QString StandInProgram::record(int count) const {
    const auto read = [&] {
        QFile file(QString::fromStdString(record_));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read().count('\n') < count && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(20);
    return read();
}

// Has to be called before the process starts, as the modifier runs in the child between fork and
// exec. Only calls allowed there, such as this plain system call, may be added.
void endWithParent(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

namespace {
// Qt hands back the existing connection for a name already in use, so repeated calls of
// connection() share one, and only one PrivateBus should live at a time.
const QString busConnectionName = QStringLiteral("private-bus-test");
} // namespace

PrivateBus::PrivateBus() {
    endWithParent(daemon_);
    daemon_.start("dbus-daemon",
                  {"--session", "--nofork", "--print-address=1",
                   QString::fromStdString("--address=unix:path=" + folder_.file("bus"))});
    EXPECT_TRUE(daemon_.waitForStarted(10000) && daemon_.waitForReadyRead(10000))
        << "dbus-daemon did not start";
    address_ = QString::fromUtf8(daemon_.readLine().trimmed());
}

PrivateBus::~PrivateBus() {
    // Without this the name would stay tied to the ended daemon, and the next PrivateBus would get
    // that dead connection.
    QDBusConnection::disconnectFromBus(busConnectionName);
    daemon_.terminate();
    daemon_.waitForFinished(10000);
}

QDBusConnection PrivateBus::connection() const {
    QDBusConnection connection = QDBusConnection::connectToBus(address_, busConnectionName);
    EXPECT_TRUE(connection.isConnected());
    return connection;
}

void typeFileName(QFileDialog& dialog, const QString& name) {
    // The name is that of the field inside Qt's own dialog; a native dialog has no such child.
    auto* field = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(field, nullptr) << "the file dialog has no name field";
    field->setText(name);
}

// A missing folder gives an empty list, since the error code keeps the iterator from throwing. The
// order of the files is unspecified.
std::vector<std::filesystem::path> transcripts() {
    std::vector<std::filesystem::path> files;
    std::error_code none;
    for (const auto& entry :
         std::filesystem::directory_iterator(Sayloft::TranscriptSaver::defaultDirectory(), none))
        files.push_back(entry.path());
    return files;
}

// Any number of files but one is a test failure and gives an empty path and text, so callers
// needn't guard against a throw for a missing folder.
std::pair<std::filesystem::path, std::string>
onlyTranscript(const TestSupport::TemporaryFolder& home) {
    const std::filesystem::path documents = home.path() / "Documents/Sayloft";
    const auto written = std::filesystem::exists(documents) ? TestSupport::entries(documents)
                                                            : std::set<std::string>{};
    if (written.size() != 1) {
        ADD_FAILURE() << written.size() << " files in " << documents;
        return {};
    }
    EXPECT_TRUE(written.begin()->starts_with("Transcript ")) << *written.begin();
    return {documents / *written.begin(), TestSupport::contents(documents / *written.begin())};
}

std::optional<std::filesystem::path> savedAtQuit(const TestSupport::TemporaryFolder& home,
                                                 Sayloft::QuitTranscript kind) {
    // Stays in force until the result has been built and the temporary store is gone; only then
    // does the old value return.
    const Variable settings("XDG_CONFIG_HOME", home.file(".config"));
    return Sayloft::SLStore().takeTranscriptSavedAtQuit(kind);
}

} // namespace UITest
