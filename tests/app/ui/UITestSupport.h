// Shared by the interface's tests: the local update server (update_server.py) and a port that
// nothing listens on. Each test program runs with its own HOME and XDG folders under a temporary
// folder, and with Qt's offscreen platform (UITestMain.cpp).
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <string>

namespace UITest {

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

} // namespace UITest
