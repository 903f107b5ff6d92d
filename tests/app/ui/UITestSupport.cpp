#include "tests/app/ui/UITestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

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

} // namespace UITest
