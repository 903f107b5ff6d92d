/*
 * Checks a trace log from outside by running a helper program as a child process and reading the
 * two copies it leaves: the log file and standard error. A test first arranges the environment,
 * the folders or what stands in the log's place, then calls run, which passes messages and
 * switches as arguments. The file is read back as lines, and parse splits a line into time of day,
 * elapsed seconds and message. Standard error is matched as plain text. State between runs lives
 * only in the fixture's temporary folder and its environment map, so a test that needs a fresh log
 * removes the old one itself.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;
using AppTest::lines;

namespace {

// A file that cannot be opened gives an empty string, not an error, so the caller's check of the
// line count or text is what reports it.
std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". Callers end the part with a newline so that a longer line with the same
// beginning is not counted.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Each test gets its own HOME and XDG_DATA_HOME and runs the trace helper as a child process,
// so that every run starts with fresh process-wide trace state.
class TraceTest : public ::testing::Test {
protected:
    // Only the home folder is made here; the data folder is left for the helper to create. A test
    // that needs another zone or data folder changes the map before it calls run.
    void SetUp() override {
        environment["HOME"] = (root / "home").string();
        environment["XDG_DATA_HOME"] = (root / "data").string();
        environment["TZ"] = "UTC0";
        fs::create_directories(root / "home");
    }

    fs::path traceFile() const { return root / "data" / "sayloft" / "logs" / "trace.log"; }

    // The program's path is also put first among the arguments, in the place of argv[0], so the
    // helper's own arguments start after it. The environment is taken as it stands at the call.
    AppTest::ProgramRun run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TestPaths::traceHelper);
        return AppTest::runProgram(TestPaths::traceHelper, std::move(arguments), environment);
    }

    // Must stay declared before root, which is initialised from it: members are initialised in the
    // order of their declaration.
    const TestSupport::TemporaryFolder temporary;
    const fs::path root = temporary.path();
    std::map<std::string, std::string> environment;
};

// The stamp carries no date, so two of them can only be compared with midnight in mind. The
// elapsed time is known to a tenth of a second.
struct TraceLine {
    long millisecondOfDay = 0;
    double elapsed = 0;
    std::string message;
};

// "[HH:mm:ss.SSS +<digits>.<digit>s] <message>", or nothing when the line has another shape.
std::optional<TraceLine> parse(const std::string& line) {
    // Checks its own bounds, so it may be called before the line's length is known. The cast is
    // needed because isdigit is undefined for negative values, which bytes of UTF-8 text can be
    // where char is signed.
    const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<long> {
        if (at + count > line.size())
            return std::nullopt;
        long value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(line[i])))
                return std::nullopt;
            value = value * 10 + (line[i] - '0');
        }
        return value;
    };
    // In "[12:34:56.789 +0.3s] hi" the hours stand at 1, the minutes at 4, the seconds at 7 and
    // the milliseconds at 10; " +" is at 13 and the elapsed digits begin at 15.
    const auto hours = digits(1, 2), minutes = digits(4, 2), seconds = digits(7, 2),
               milliseconds = digits(10, 3);
    // The length is tested first because the fixed positions after it are read unchecked.
    if (line.size() < 20 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != '.' ||
        line.compare(13, 2, " +") != 0 || !hours || !minutes || !seconds || !milliseconds)
        return std::nullopt;
    // The whole seconds may have any number of digits, so their end is searched for; starting at
    // 15 skips the point before the milliseconds. With "+12.3s] x" the point is at 17, "s] " at 19
    // and the message at 22.
    const auto point = line.find('.', 15);
    if (point == std::string::npos || point == 15 || line.compare(point + 2, 3, "s] ") != 0)
        return std::nullopt;
    const auto whole = digits(15, point - 15), tenth = digits(point + 1, 1);
    if (!whole || !tenth)
        return std::nullopt;
    // 12:34:56.789 becomes 45,296,789 ms. Dividing a tenth of 3 by 10 gives the same double as the
    // literal 0.3, so a comparison with 0.3 needs no tolerance.
    return TraceLine{((*hours * 60 + *minutes) * 60 + *seconds) * 1000 + *milliseconds,
                     static_cast<double>(*whole) + static_cast<double>(*tenth) / 10,
                     line.substr(point + 5)};
}

// Adding a day before the last remainder keeps the result from going negative for a zone west of
// UTC. For 20:00 UTC and an offset of 19,800,000 ms the sum passes midnight and gives 5,400,000,
// which is 01:30.
long millisecondOfDay(std::chrono::system_clock::time_point time, long offsetMs) {
    const long day = 86'400'000;
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        day);
    return (ms + offsetMs + day) % day;
}

TEST_F(TraceTest, LinesCarryLocalTimeElapsedSecondsAndTheMessage) {
    environment["TZ"] = "XYZ-5:30"; // five and a half hours east of UTC
    // Taken on both sides of the run, so the first line's stamp has to fall between the two.
    const auto before = std::chrono::system_clock::now();
    const AppTest::ProgramRun result = run({"session start — mode=live", "--sleep=300", "later"});
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(result.status, 0);

    const auto written = lines(contents(traceFile()));
    ASSERT_EQ(written.size(), 2u) << contents(traceFile());
    const auto first = parse(written[0]);
    const auto second = parse(written[1]);
    ASSERT_TRUE(first && second) << written[0] << "\n" << written[1];
    EXPECT_EQ(first->message, "session start — mode=live");
    EXPECT_EQ(second->message, "later");
    EXPECT_EQ(written[0].find(" +0.0s] "), 13u) << "the first line starts the clock";
    // The helper paused 0.3 s between the lines; 30 s is far above what load adds to that.
    EXPECT_GE(second->elapsed, 0.3);
    EXPECT_LT(second->elapsed, 30.0);

    // A POSIX zone string counts hours west of UTC as positive, so the -5:30 above is an offset to
    // add: 330 minutes, or 19,800,000 ms.
    const long offset = (5 * 60 + 30) * 60'000;
    const long from = millisecondOfDay(before, offset), to = millisecondOfDay(after, offset);
    const long stamp = first->millisecondOfDay;
    // A run across local midnight makes from larger than to. The window then wraps: from
    // 86,399,900 to 200, a stamp of 50 passes by the second arm.
    EXPECT_TRUE(from <= to ? (stamp >= from && stamp <= to) : (stamp >= from || stamp <= to))
        << "stamp " << stamp << " outside [" << from << ", " << to << "]";

    EXPECT_EQ(occurrences(result.err, "Sayloft TRACE: session start — mode=live\n"), 1u);
    EXPECT_EQ(occurrences(result.err, "Sayloft TRACE: later\n"), 1u);
    EXPECT_EQ(occurrences(result.err, "Sayloft: trace log → " + traceFile().string() + "\n"), 1u)
        << result.err;
}

// The first line is at the start itself, however long the log takes to set itself up: here the
// time zone is read from a pipe that answers only after a second.
TEST_F(TraceTest, TheFirstLineIsAtTheStartHoweverLongTheSetUpTakes) {
    const fs::path zone = root / "zone";
    ASSERT_EQ(mkfifo(zone.c_str(), 0600), 0);
    // The leading colon makes the C library take the rest as the path of a zone file, so setting
    // up local time opens the pipe and waits.
    environment["TZ"] = ":" + zone.string();
    // The thread is joined when it goes out of scope, also after a failed assertion, and before
    // zone, which it refers to, is destroyed. The deadline bounds that join if the helper never
    // opens the pipe.
    std::jthread answer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The reader waits for a writer; one that opens and closes gives it an empty zone (UTC).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            // Opening a pipe for writing without blocking fails while nobody reads it, hence the
            // retries. Close-on-exec keeps the child from inheriting the writing end, which would
            // hold back the end of file its reader waits for.
            const int file = open(zone.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (file >= 0) {
                close(file);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const AppTest::ProgramRun result = run({"first", "second"});
    ASSERT_EQ(result.status, 0);
    const auto written = lines(contents(traceFile()));
    ASSERT_EQ(written.size(), 2u) << contents(traceFile());
    // A clock that counted the wait for the zone would show about +1.0s here.
    EXPECT_EQ(written[0].find(" +0.0s] first"), 13u) << written[0];
}

TEST_F(TraceTest, FileLivesUnderTheUsersDataFolder) {
    struct Case {
        std::optional<std::string> xdgDataHome;
        fs::path expected;
    };
    // An unset and a relative XDG_DATA_HOME both lead to the default folder under HOME; only the
    // absolute path is followed.
    const std::vector<Case> cases = {
        {std::nullopt, root / "home/.local/share/sayloft/logs/trace.log"},
        {"relative/data", root / "home/.local/share/sayloft/logs/trace.log"},
        {(root / "elsewhere").string(), root / "elsewhere/sayloft/logs/trace.log"},
    };
    for (const auto& c : cases) {
        environment.erase("XDG_DATA_HOME");
        if (c.xdgDataHome)
            environment["XDG_DATA_HOME"] = *c.xdgDataHome;
        // The first two cases expect the same file, so without this the second would find two
        // lines.
        fs::remove_all(c.expected.parent_path());
        ASSERT_EQ(run({"where"}).status, 0);
        const auto written = lines(contents(c.expected));
        ASSERT_EQ(written.size(), 1u) << c.expected;
        const auto line = parse(written[0]);
        ASSERT_TRUE(line) << written[0];
        EXPECT_EQ(line->message, "where");
    }
}

TEST_F(TraceTest, SecondLaunchAppendsAndRestartsTheClock) {
    ASSERT_EQ(run({"first launch", "--sleep=150", "first launch again"}).status, 0);
    ASSERT_EQ(run({"second launch", "--sleep=150", "second launch again"}).status, 0);

    const auto written = lines(contents(traceFile()));
    ASSERT_EQ(written.size(), 4u);
    const std::vector<std::string> messages = {"first launch", "first launch again",
                                               "second launch", "second launch again"};
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto line = parse(written[i]);
        ASSERT_TRUE(line) << written[i];
        EXPECT_EQ(line->message, messages[i]);
        EXPECT_EQ(line->elapsed == 0.0, i % 2 == 0) << written[i];
    }
}

TEST_F(TraceTest, ThreadsRacingFromTheFirstCallWriteWholeLinesInCallOrder) {
    // Both must remain constants: the braced conversions to std::size_t below would otherwise be
    // narrowing and not compile.
    const int threads = 8, perThread = 400;
    const AppTest::ProgramRun result =
        run({"--threads=" + std::to_string(threads) + "x" + std::to_string(perThread)});
    ASSERT_EQ(result.status, 0);

    const auto written = lines(contents(traceFile()));
    ASSERT_EQ(written.size(), std::size_t{threads * perThread});
    // The index expected next from each thread. Nothing is assumed about how the threads
    // interleave, only that each one's lines keep their order.
    std::vector<int> next(threads, 0);
    for (const auto& text : written) {
        const auto line = parse(text);
        ASSERT_TRUE(line) << text;
        int thread = -1, index = -1, end = 0;
        // %n stores how many characters were read and does not add to the result, so 2 is a full
        // match. The length check after it catches text left over, as when two messages run
        // together.
        ASSERT_EQ(std::sscanf(line->message.c_str(), "thread %d line %d%n", &thread, &index, &end),
                  2)
            << text;
        ASSERT_EQ(static_cast<std::size_t>(end), line->message.size()) << text;
        // Has to come before the next check, which uses the number as an index.
        ASSERT_TRUE(thread >= 0 && thread < threads) << text;
        EXPECT_EQ(index, next[thread]++) << "out of order: " << text;
        EXPECT_GE(line->elapsed, 0.0);
    }
    const auto console = lines(result.err);
    // One line more than the 3200 messages: the notice that names the log's path.
    EXPECT_EQ(console.size(), std::size_t{threads * perThread + 1});
    for (const auto& line : console)
        EXPECT_TRUE(line.starts_with("Sayloft TRACE: thread ") ||
                    line.starts_with("Sayloft: trace log → "))
            << line;
}

// An end that runs no exit handlers after finishing the log finds every line written; what is
// logged after the finish reaches standard error alone.
TEST_F(TraceTest, FinishingWritesEveryLineBeforeAnEndWithoutExitHandlers) {
    const int threads = 4, perThread = 500;
    const AppTest::ProgramRun result =
        run({"--threads=" + std::to_string(threads) + "x" + std::to_string(perThread), "--finish",
             "after the finish", "--end"});
    ASSERT_EQ(result.status, 0);
    // Exactly 2000: the message logged after the finish would make it 2001.
    EXPECT_EQ(lines(contents(traceFile())).size(), std::size_t{threads * perThread});
    EXPECT_EQ(occurrences(result.err, "Sayloft TRACE: after the finish\n"), 1u);
}

// Every message is one line of valid UTF-8 in both copies, written the same: a name read from
// disk forges no line of its own and sends no command to a terminal.
TEST_F(TraceTest, MessagesAreOneLineOfValidUTF8InBothCopies) {
    struct Case {
        std::string message;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"one\ntwo\n", "one\\ntwo\\n"},
        {"forged\n[12:00:00.000 +0.0s] recovered recording — all fine.wav",
         "forged\\n[12:00:00.000 +0.0s] recovered recording — all fine.wav"},
        {"bell \a escape \x1b[2J tab \t return \r delete \x7f nul-less \x01",
         "bell \\x07 escape \\x1b[2J tab \\t return \\r delete \\x7f nul-less \\x01"},
        {"csi \u009b2J next \u0085", "csi \\u{9b}2J next \\u{85}"},
        {"line \u2028paragraph \u2029turned \u202Evaw.exe",
         "line \\u{2028}paragraph \\u{2029}turned \\u{202e}vaw.exe"},
        {"bad \xff"
         " byte",
         "bad \uFFFD byte"},
        {"cut \xC3", "cut \uFFFD"},
        {"Grüße → 你好", "Grüße → 你好"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Runs append to the log, so the last case's line has to go first.
        fs::remove(traceFile());
        const AppTest::ProgramRun result = run({c.message});
        ASSERT_EQ(result.status, 0);
        const std::string file = contents(traceFile());
        // The first "s] " closes the line's own header, even where the message holds another.
        // Everything after it is compared up to the end of the file, so a second line would fail
        // too.
        const auto start = file.find("s] ");
        ASSERT_NE(start, std::string::npos) << file;
        EXPECT_EQ(file.substr(start + 3), c.written + "\n");
        EXPECT_EQ(occurrences(result.err, "Sayloft TRACE: " + c.written + "\n"), 1u) << result.err;
    }
}

// Whatever stands where the log or its folders should be, the messages still reach standard
// error; nothing but a regular file of the log's own is written, never through a link, and a
// pipe keeps no one waiting.
TEST_F(TraceTest, BlockedLogsPathKeepsTheConsoleCopies) {
    const fs::path logs = root / "data/sayloft/logs";
    const fs::path elsewhere = root / "home/notes.txt";
    struct Case {
        const char* name;
        std::function<void()> block;
    };
    const std::vector<Case> cases = {
        {"logs is a file",
         [&] {
             fs::create_directories(logs.parent_path());
             std::ofstream(logs) << "not a folder\n";
         }},
        {"sayloft is a file", [&] { std::ofstream(logs.parent_path()) << "not a folder\n"; }},
        {"trace.log is a folder", [&] { fs::create_directories(logs / "trace.log"); }},
        {"trace.log is a pipe",
         [&] {
             fs::create_directories(logs);
             ASSERT_EQ(::mkfifo((logs / "trace.log").c_str(), 0600), 0);
         }},
        {"trace.log is a link to a pipe",
         [&] {
             fs::create_directories(logs);
             ASSERT_EQ(::mkfifo((root / "home/pipe").c_str(), 0600), 0);
             fs::create_symlink(root / "home/pipe", logs / "trace.log");
         }},
        {"trace.log is a link to a file",
         [&] {
             fs::create_directories(logs);
             fs::create_symlink(elsewhere, logs / "trace.log");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are rebuilt because a case leaves its blocker behind. The data folder must
        // exist before block runs, since one case puts a file directly into it.
        fs::remove_all(root / "data");
        fs::remove_all(root / "home");
        fs::create_directories(root / "data");
        fs::create_directories(root / "home");
        std::ofstream(elsewhere) << "the user's\n";
        c.block();

        const AppTest::ProgramRun result = run({"one", "two", "three"});
        EXPECT_EQ(result.status, 0);
        // The whole of standard error is compared, so a notice naming a log path would fail here
        // as well.
        EXPECT_EQ(result.err, "Sayloft TRACE: one\nSayloft TRACE: two\nSayloft TRACE: three\n");
        EXPECT_EQ(contents(elsewhere), "the user's\n");
        for (const auto& blocker : {logs, logs.parent_path()}) {
            // Applies only to the cases that put a file in a folder's place; in the others both
            // paths are folders and are skipped. symlink_status reports a path below a plain file
            // as not found instead of throwing.
            if (fs::is_regular_file(fs::symlink_status(blocker))) {
                EXPECT_EQ(contents(blocker), "not a folder\n");
            }
        }
    }
}

} // namespace
