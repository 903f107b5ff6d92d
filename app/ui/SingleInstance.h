// One running application per user session. The first launch claims the well-known name
// "org.sayloft.Sayloft" on the D-Bus session bus or, without a bus, a lock in $XDG_RUNTIME_DIR;
// a later launch finds it taken, asks the running one to show what a click on its icon would
// open, and ends. GUI thread only, after the application object was made.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class QSocketNotifier;

namespace Sayloft {

// Another process holds the claim but did not take the request to show itself in time; what()
// names it for the user.
class InstanceNotAnswering : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.sayloft.Sayloft")

public:
    static constexpr const char* busName = "org.sayloft.Sayloft";
    static constexpr const char* objectPath = "/org/sayloft/Sayloft";

    // This process's claim, or none when another instance holds it: that one was asked to
    // show itself. A session with neither a bus nor a usable lock in its runtime folder gets a
    // claim that stops nothing. Throws InstanceNotAnswering when the holder takes no request
    // within about two seconds.
    static std::unique_ptr<SingleInstance> claim();
    ~SingleInstance() override;

    // What a later launch asks for; asked before this was set, it runs once it is.
    void onShowRequested(std::function<void()> show);
    // Gives the claim up while the process goes on: for a new instance about to replace it.
    void release();

public slots:
    Q_SCRIPTABLE void Show();

private:
    SingleInstance() = default;
    bool claimBus();
    bool claimLock();

    std::function<void()> show_;
    bool showAsked_ = false;
    bool onBus_ = false;
    int lock_ = -1;
    int fifo_ = -1;
    QString fifoPath_;
    QSocketNotifier* fifoReady_ = nullptr;
};

} // namespace Sayloft
