#include "app/capture/IdleInhibitor.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include "platform/sys/System.h"

namespace Sayloft {
namespace {

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
constexpr int replyTimeoutMs = 5000;

// The session bus: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in XDG_RUNTIME_DIR. Read
// at every inhibition, so that a bus that came or went since is found. No bus is ever launched.
std::optional<QString> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return QString::fromLocal8Bit(address);
    const auto runtime = Platform::userRuntimeDirectory();
    if (!runtime)
        return std::nullopt;
    const std::filesystem::path socket = *runtime / "bus";
    std::error_code error;
    if (!std::filesystem::is_socket(socket, error))
        return std::nullopt;
    return QStringLiteral("unix:path=") + QString::fromStdString(socket.string());
}

// A connection of the token's own, so that the service (which drops the inhibitions of a client
// that leaves the bus) also ends it when the process dies, and nothing is shared between threads.
QString connectionName() {
    static std::atomic<std::uint64_t> count = 0;
    return QStringLiteral("sayloft-idle-inhibition-%1").arg(++count);
}

class ScreenSaverInhibition : public IdleInhibition {
public:
    ScreenSaverInhibition(QString connection, std::uint32_t cookie)
        : connection_(std::move(connection)), cookie_(cookie) {}

    ~ScreenSaverInhibition() override {
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, path, service, QStringLiteral("UnInhibit"));
        call << cookie_;
        QDBusConnection(connection_).call(call, QDBus::Block, replyTimeoutMs);
        QDBusConnection::disconnectFromBus(connection_);
    }

    ScreenSaverInhibition(const ScreenSaverInhibition&) = delete;
    ScreenSaverInhibition& operator=(const ScreenSaverInhibition&) = delete;

private:
    const QString connection_;
    const std::uint32_t cookie_;
};

class ScreenSaverInhibitor : public IdleInhibitor {
public:
    std::unique_ptr<IdleInhibition> inhibit(const std::string& reason) override {
        const auto address = sessionBusAddress();
        if (!address)
            return std::make_unique<IdleInhibition>();
        const QString name = connectionName();
        const QDBusConnection connection = QDBusConnection::connectToBus(*address, name);
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Inhibit"));
        call << QStringLiteral("Sayloft") << QString::fromStdString(reason);
        const QDBusMessage reply = connection.isConnected()
                                       ? connection.call(call, QDBus::Block, replyTimeoutMs)
                                       : QDBusMessage();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
            reply.arguments().front().userType() != QMetaType::UInt) {
            QDBusConnection::disconnectFromBus(name);
            return std::make_unique<IdleInhibition>();
        }
        return std::make_unique<ScreenSaverInhibition>(name, reply.arguments().front().toUInt());
    }
};

} // namespace

std::shared_ptr<IdleInhibitor> IdleInhibitor::standard() {
    static const auto inhibitor = std::make_shared<ScreenSaverInhibitor>();
    return inhibitor;
}

} // namespace Sayloft
