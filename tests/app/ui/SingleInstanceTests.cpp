#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <filesystem>
#include <optional>

#include "tests/app/ui/UITestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

using UITest::PrivateBus;

namespace {

// One launch of the instance program, with the bus (or none) and the runtime folder given.
class Launch {
public:
    Launch(const QString& bus, const std::filesystem::path& runtime, int showMilliseconds) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", bus);
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        environment.insert("INSTANCE_SHOW_MS", QString::number(showMilliseconds));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        UITest::endWithParent(process_);
        process_.start(TestPaths::instanceProgram, {});
        EXPECT_TRUE(process_.waitForStarted(10000));
    }
    ~Launch() {
        process_.kill();
        process_.waitForFinished(10000);
    }

    // Whether its output holds the line `line`, waiting for it while the program runs.
    bool said(const QByteArray& line) {
        const auto heard = [&] {
            while (process_.canReadLine())
                output_.push_back(process_.readLine().trimmed());
            return output_.contains(line);
        };
        return QTest::qWaitFor([&] { return heard() || !running(); }, 60000) && heard();
    }
    // Its exit code once it ended, waiting for that a while; none while it runs.
    std::optional<int> exitCode() {
        if (!QTest::qWaitFor([this] { return !running(); }, 60000))
            return std::nullopt;
        return process_.exitCode();
    }
    QByteArray output() const { return output_.join('\n'); }

private:
    bool running() const { return process_.state() != QProcess::NotRunning; }
    QProcess process_;
    QByteArrayList output_;
};

} // namespace

// A later launch asks the running instance to show itself and ends with 0 as soon as the request
// was taken, over the bus and over the lock, even when the showing takes longer than a launch
// waits for an answer (a window that is slow to build on a loaded machine).
TEST(SingleInstance, AHolderThatIsSlowToShowItselfStillTakesTheRequest) {
    PrivateBus bus;
    TestSupport::TemporaryFolder folder;
    for (const bool onBus : {true, false}) {
        SCOPED_TRACE(onBus ? "over the bus" : "over the lock");
        const std::filesystem::path runtime = folder.path() / (onBus ? "bus-runtime" : "runtime");
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const QString address =
            onBus ? bus.address() : QString::fromStdString("unix:path=" + folder.file("no-bus"));
        Launch first(address, runtime, 10000);
        ASSERT_TRUE(first.said("holding")) << first.output().toStdString();

        Launch second(address, runtime, 0);
        EXPECT_TRUE(second.said("handed over")) << second.output().toStdString();
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(first.said("asked"));
    }
}
