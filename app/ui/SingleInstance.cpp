#include "app/ui/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sayloft {
namespace {

constexpr const char* interfaceName = "org.sayloft.Sayloft";

QString runtimeFolder() {
    const QByteArray own = qgetenv("XDG_RUNTIME_DIR");
    return own.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                         : QString::fromLocal8Bit(own);
}

// Tells the instance that holds the lock through its pipe; the holder makes the pipe right
// after it took the lock, so a launch in that instant waits for it a little.
void askHolder(const QString& fifoPath) {
    const QByteArray path = fifoPath.toLocal8Bit();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fifo = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo >= 0) {
            const char request = '\n';
            const bool sent = ::write(fifo, &request, 1) == 1;
            ::close(fifo);
            if (sent)
                return;
        } else if (errno != ENOENT && errno != ENXIO) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "Sayloft: already running, but it could not be asked to show itself\n");
}

} // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim() {
    std::unique_ptr<SingleInstance> instance(new SingleInstance);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()) {
        if (instance->claimBus())
            return instance;
        if (bus.interface()->isServiceRegistered(QString::fromUtf8(busName))) {
            const QDBusMessage reply =
                bus.call(QDBusMessage::createMethodCall(
                             QString::fromUtf8(busName), QString::fromUtf8(objectPath),
                             QString::fromUtf8(interfaceName), QStringLiteral("Show")),
                         QDBus::Block, 10000);
            if (reply.type() == QDBusMessage::ErrorMessage)
                std::fprintf(stderr, "Sayloft: already running, but it did not answer: %s\n",
                             qPrintable(reply.errorMessage()));
            return nullptr;
        }
    }
    if (instance->claimLock())
        return instance;
    return instance->lock_ == -1 && instance->fifoPath_.isEmpty() ? std::move(instance) : nullptr;
}

bool SingleInstance::claimBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is there before the name, so that a launch that sees the name can call it.
    if (!bus.registerObject(QString::fromUtf8(objectPath), this,
                            QDBusConnection::ExportScriptableSlots))
        return false;
    const auto reply = bus.interface()->registerService(
        QString::fromUtf8(busName), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        onBus_ = true;
        return true;
    }
    bus.unregisterObject(QString::fromUtf8(objectPath));
    return false;
}

// True when this process holds the lock. False with fifoPath_ set when another one does (it
// was asked to show itself); false with neither when there is no lock to be had.
bool SingleInstance::claimLock() {
    const QString folder = runtimeFolder();
    if (folder.isEmpty())
        return false;
    const QByteArray lockPath = (folder + QStringLiteral("/sayloft.lock")).toLocal8Bit();
    const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return false;
    const QString fifoPath = folder + QStringLiteral("/sayloft.show");
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        if (errno != EWOULDBLOCK)
            return false;
        fifoPath_ = fifoPath;
        askHolder(fifoPath);
        return false;
    }
    lock_ = lock;
    // A pipe left by an instance that ended is replaced; reading and writing ends in one, so
    // that it never reads an end of file between two launches.
    const QByteArray path = fifoPath.toLocal8Bit();
    ::unlink(path.constData());
    if (::mkfifo(path.constData(), 0600) == 0)
        fifo_ = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ >= 0) {
        fifoPath_ = fifoPath;
        fifoReady_ = new QSocketNotifier(fifo_, QSocketNotifier::Read, this);
        connect(fifoReady_, &QSocketNotifier::activated, this, [this] {
            char requests[64];
            bool asked = false;
            while (::read(fifo_, requests, sizeof requests) > 0)
                asked = true;
            if (asked)
                Show();
        });
    }
    return true;
}

SingleInstance::~SingleInstance() {
    release();
}

void SingleInstance::release() {
    if (onBus_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.interface()->unregisterService(QString::fromUtf8(busName));
        bus.unregisterObject(QString::fromUtf8(objectPath));
        onBus_ = false;
    }
    if (fifo_ >= 0) {
        delete fifoReady_;
        fifoReady_ = nullptr;
        ::unlink(fifoPath_.toLocal8Bit().constData());
        ::close(fifo_);
        fifo_ = -1;
    }
    if (lock_ >= 0) {
        ::close(lock_);
        lock_ = -1;
    }
}

void SingleInstance::onShowRequested(std::function<void()> show) {
    show_ = std::move(show);
    if (std::exchange(showAsked_, false))
        QTimer::singleShot(0, this, &SingleInstance::Show);
}

void SingleInstance::Show() {
    if (show_)
        show_();
    else
        showAsked_ = true;
}

} // namespace Sayloft
