#include "tests/app/ui/UITestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <chrono>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace UITest {

UpdateServer::UpdateServer() {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("python3"),
                   {QStringLiteral(SAYLOFT_UPDATE_SERVER_SCRIPT), root_.path()});
    const bool started = process_.waitForStarted(10000) && process_.waitForReadyRead(30000);
    EXPECT_TRUE(started) << "the update server did not start";
    port_ = started ? process_.readLine().trimmed().toInt() : 0;
}

UpdateServer::~UpdateServer() {
    process_.kill();
    process_.waitForFinished(10000);
}

QString UpdateServer::baseURL(const std::string& variant, bool status500) const {
    return QStringLiteral("http://127.0.0.1:%1/%2%3")
        .arg(port_)
        .arg(status500 ? "500/" : "")
        .arg(QString::fromStdString(variant));
}

void UpdateServer::write(const std::string& variant, const std::string& body) const {
    const QString folder = root_.filePath(QString::fromStdString(variant) + "/api");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + "/version");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(body.data(), qint64(body.size())), qint64(body.size()));
}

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

StandInProgram::StandInProgram(const std::string& name) {
    std::filesystem::create_directory(folder_.path() / "bin");
    program_ = (folder_.path() / "bin" / name).string();
    folder_.write("bin/" + name, "#!/bin/sh\necho \"$@\" >> '" + record_ + "'\n");
    QFile::setPermissions(QString::fromStdString(program_),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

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

} // namespace UITest
