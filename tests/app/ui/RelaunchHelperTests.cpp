#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TestPaths.h"

namespace {

const std::vector<std::string> arguments = {
    TestPaths::relaunchProgram, "--flag",    "with blank", "",
    "  two  blanks  ",          "tab\there", "line\nfeed", "ünïcödé",
};

// The quit follows the new instance's start by half a second. Starting it and the timer may run
// late on a busy machine (1,034 ms beside other test runs), so the upper bound is one that no load
// reaches: it catches a quit that waits for something else.
constexpr long quitBound = 500 + 10'000;

// The milliseconds between the relaunch and the end of the event loop, from the program's line.
long quitAfter(const std::string& out) {
    const std::string mark = "quit after ";
    const auto at = out.find(mark);
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + mark.size());
}

// The arguments the new instance wrote, once it has written them.
std::vector<std::string> recordedArguments(const QString& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!QFile::exists(path) && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(20);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    std::vector<std::string> result;
    for (const QByteArray& piece : all.split('\0'))
        result.push_back(piece.toStdString());
    result.pop_back(); // after the last NUL
    return result;
}

TEST(RelaunchHelper, StartsTheProgramAgainWithItsArgumentsAndQuitsHalfASecondLater) {
    QTemporaryDir folder;
    const QString record = folder.filePath("arguments");
    const auto run = AppTest::runProgram(TestPaths::relaunchProgram, arguments,
                                         {{"RELAUNCH_RECORD", record.toStdString()}});
    EXPECT_EQ(run.status, 0) << run.err;
    const long elapsed = quitAfter(run.out);
    EXPECT_GE(elapsed, 400) << run.out;
    EXPECT_LE(elapsed, quitBound) << run.out;
    EXPECT_EQ(recordedArguments(record), arguments) << "blanks and empty arguments stay intact";
}

TEST(RelaunchHelper, AFailedStartIsLoggedAndTheQuitFollows) {
    QTemporaryDir folder;
    const std::string missing = folder.filePath("no such program").toStdString();
    const auto run = AppTest::runProgram(TestPaths::relaunchProgram, {TestPaths::relaunchProgram},
                                         {{"RELAUNCH_EXECUTABLE", missing},
                                          {"RELAUNCH_RECORD", folder.filePath("x").toStdString()}});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("RelaunchHelper: failed to spawn open(1): " + missing +
                           ": No such file or directory\n"),
              std::string::npos)
        << run.err;
    const long elapsed = quitAfter(run.out);
    EXPECT_GE(elapsed, 400) << run.out;
    EXPECT_LE(elapsed, quitBound) << run.out;
}

} // namespace
