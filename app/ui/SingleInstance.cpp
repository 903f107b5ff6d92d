#include "app/ui/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/System.h"

namespace Sayloft {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* interfaceName = "org.sayloft.Sayloft";
// How long a later launch waits for the holder to take its request.
constexpr std::chrono::milliseconds answerTime(2000);

QString runtimeFolder() {
    const auto own = Platform::userRuntimeDirectory();
    return own ? QString::fromStdString(own->string())
               : QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

// Whether the open file is a pipe of the user's.
bool isOwnPipe(int file) {
    struct stat status {};
    return ::fstat(file, &status) == 0 && S_ISFIFO(status.st_mode) && status.st_uid == ::geteuid();
}

// "Process 1234 (name)", or "Another process" when no process of that id runs.
std::string processDescription(long process) {
    std::string name;
    if (process > 0) {
        std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
        std::getline(comm, name);
    }
    return name.empty() ? "Another process"
                        : "Process " + std::to_string(process) + " (" + name + ")";
}

InstanceNotAnswering notAnswering(long holder, const std::string& what) {
    return InstanceNotAnswering(processDescription(holder) + " holds " + what +
                                " but does not answer. End that process, then start Sayloft "
                                "again.");
}

// The process that took the lock on the open file, as /proc/locks lists it; 0 when none is.
long lockHolder(int file) {
    struct stat status {};
    if (::fstat(file, &status) != 0)
        return 0;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the
        // number.
        std::istringstream fields(line);
        std::string number, kind, mode, access, device;
        long process = 0;
        if (!(fields >> number >> kind >> mode >> access >> process >> device))
            continue;
        unsigned deviceMajor = 0, deviceMinor = 0;
        unsigned long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%lu", &deviceMajor, &deviceMinor, &inode) == 3 &&
            deviceMajor == major(status.st_dev) && deviceMinor == minor(status.st_dev) &&
            inode == status.st_ino)
            return process;
    }
    return 0;
}

enum class Asked { taken, unanswered, notAPipe };

// Asks the instance that holds the lock to show itself through its pipe, and waits until it took
// the request out. The holder makes the pipe right after it took the lock, so a launch in that
// instant waits for it a little. Writes to nothing but a pipe of the user's, never through a
// link; says so when what stands there is anything else.
Asked askHolder(const QString& fifoPath) {
    const QByteArray path = fifoPath.toLocal8Bit();
    const Clock::time_point deadline = Clock::now() + answerTime;
    int fifo = -1;
    bool sent = false;
    bool taken = false;
    while (!taken && Clock::now() < deadline) {
        if (fifo < 0) {
            fifo = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fifo < 0 && (errno == ELOOP || errno == EISDIR))
                return Asked::notAPipe;
            if (fifo < 0 && errno != ENOENT && errno != ENXIO)
                return Asked::unanswered;
            if (fifo >= 0 && !isOwnPipe(fifo)) {
                ::close(fifo);
                return Asked::notAPipe;
            }
        }
        if (fifo >= 0 && !sent) {
            const char request = '\n';
            sent = ::write(fifo, &request, 1) == 1;
        }
        int unread = 0;
        taken = sent && ::ioctl(fifo, FIONREAD, &unread) == 0 && unread == 0;
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fifo >= 0)
        ::close(fifo);
    return taken ? Asked::taken : Asked::unanswered;
}

} // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim() {
    std::unique_ptr<SingleInstance> instance(new SingleInstance);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()) {
        if (instance->claimBus())
            return instance;
        const QString name = QString::fromUtf8(busName);
        if (bus.interface()->isServiceRegistered(name)) {
            const QDBusMessage reply =
                bus.call(QDBusMessage::createMethodCall(name, QString::fromUtf8(objectPath),
                                                        QString::fromUtf8(interfaceName),
                                                        QStringLiteral("Show")),
                         QDBus::Block, static_cast<int>(answerTime.count()));
            if (reply.type() != QDBusMessage::ErrorMessage)
                return nullptr;
            const QDBusReply<uint> holder = bus.interface()->servicePid(name);
            throw notAnswering(holder.isValid() ? holder.value() : 0,
                               "the name " + std::string(busName) + " on the session bus");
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
    // Never through a link: what it points to is not the program's to create.
    Platform::OwnEntry opened =
        Platform::openOwnFile(AT_FDCWD, lockPath.toStdString(), O_RDWR | O_CREAT);
    if (opened.refusal == Platform::OwnEntry::Refusal::failed)
        return false;
    if (!opened) {
        std::fprintf(stderr, "Sayloft: %s is not a file of yours; running without the lock\n",
                     lockPath.constData());
        return false;
    }
    const int lock = opened.descriptor.get();
    const QString fifoPath = folder + QStringLiteral("/sayloft.show");
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return false;
        const Asked asked = askHolder(fifoPath);
        const std::string holds = "the lock " + lockPath.toStdString();
        if (asked == Asked::notAPipe)
            throw InstanceNotAnswering(processDescription(lockHolder(lock)) + " holds " + holds +
                                       " but " + fifoPath.toStdString() +
                                       ", through which it is asked to show itself, is not a "
                                       "pipe.");
        if (asked == Asked::unanswered)
            throw notAnswering(lockHolder(lock), holds);
        fifoPath_ = fifoPath;
        return false;
    }
    lock_ = opened.descriptor.release();
    // A pipe left by an instance that ended is replaced; reading and writing ends in one, so
    // that it never reads an end of file between two launches.
    const QByteArray path = fifoPath.toLocal8Bit();
    ::unlink(path.constData());
    if (::mkfifo(path.constData(), 0600) == 0)
        fifo_ = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fifo_ >= 0 && !isOwnPipe(fifo_)) {
        ::close(fifo_);
        fifo_ = -1;
    }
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
        Show();
}

// The request is taken here and answered as this returns; the showing comes on the next turn of
// the event loop, so that a window slow to build never makes the asking launch think this one
// does not answer.
void SingleInstance::Show() {
    if (show_)
        QTimer::singleShot(0, this, [this] { show_(); });
    else
        showAsked_ = true;
}

} // namespace Sayloft
