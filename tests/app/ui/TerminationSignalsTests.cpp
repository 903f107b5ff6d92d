// The termination signals as a program set up like the application meets them: SIGTERM always
// quits through the quit's road (the clipboard's transcript written, exit status 0); SIGINT and
// SIGHUP do too, unless whoever started the program ignored them (nohup, a shell's background
// job), and then the program runs on until something else ends it.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/ui/UITestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

namespace {

// Whether the kernel drops the signal for the process: it is ignored there.
bool ignores(qint64 pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// The signal program, started with `signal` ignored or at its default, whatever this process has.
class SignalProgram {
public:
    SignalProgram(int signal, bool ignored) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        UITest::endWithParent(process_);
        process_.setChildProcessModifier(
            [endWithParent = process_.childProcessModifier(), signal, ignored] {
                endWithParent();
                std::signal(signal, ignored ? SIG_IGN : SIG_DFL);
            });
        process_.start(TestPaths::signalProgram, {});
        EXPECT_TRUE(process_.waitForStarted(10000));
    }
    ~SignalProgram() {
        process_.kill();
        process_.waitForFinished(10000);
    }

    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Whether its output holds `text`, waiting for it while the program runs.
    bool said(const QByteArray& text) {
        const auto heard = [&] {
            output_ += process_.readAll();
            return output_.contains(text);
        };
        return QTest::qWaitFor([&] { return heard() || !running(); }, 60000) && heard();
    }
    void write(const QByteArray& bytes) { process_.write(bytes); }
    // Whether it ended by itself with 0, waiting for that a while.
    bool quitWithZero() {
        return QTest::qWaitFor([this] { return !running(); }, 60000) &&
               process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }

private:
    QProcess process_;
    QByteArray output_;
};

TEST(TerminationSignals, AnInterruptOrHangUpIgnoredAtTheStartStaysIgnored) {
    struct Case {
        const char* what;
        int signal;
        bool ignored;
        bool quits;
    };
    for (const auto& c : {
             Case{"SIGHUP", SIGHUP, false, true},
             Case{"SIGHUP ignored, as under nohup", SIGHUP, true, false},
             Case{"SIGINT ignored, as in a shell's background job", SIGINT, true, false},
             Case{"SIGTERM ignored", SIGTERM, true, true},
         }) {
        SCOPED_TRACE(c.what);
        const auto before = UITest::transcripts();
        SignalProgram program(c.signal, c.ignored);
        ASSERT_TRUE(program.said("running\n"));
        ::kill(static_cast<pid_t>(program.pid()), c.signal);
        if (!c.quits) {
            EXPECT_TRUE(ignores(program.pid(), c.signal));
            // Its loop still runs after the signal came, and a request to terminate ends it.
            program.write("still there\n");
            EXPECT_TRUE(program.said("still there\n"));
            ::kill(static_cast<pid_t>(program.pid()), SIGTERM);
        }
        EXPECT_TRUE(program.quitWithZero());
        auto after = UITest::transcripts();
        std::erase_if(after, [&](const auto& file) {
            return std::find(before.begin(), before.end(), file) != before.end();
        });
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(TestSupport::contents(after.front()), "words at the quit");
    }
}

} // namespace
