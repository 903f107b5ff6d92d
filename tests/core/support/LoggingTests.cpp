/*
 * Covers the process-wide logger: which message types pass at which level, how items are joined
 * into text, and where the text goes with and without a callback. The fixture collects messages in
 * a vector through the callback and resets the logger around each test, since level and callback
 * outlive a single test. Tests that expect messages must therefore raise the level first. The
 * formatting tests at the end call plain functions and need no fixture.
 */
#include "core/support/Logging.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using OndrelCore::Logging;
using Level = Logging::LogLevel;
using Type = Logging::LogType;

namespace {

// Counts how often it is turned into text.
struct Probe {
    // A pointer, so that copies of the probe made on the way to the logger still add to the test's
    // one counter.
    std::atomic<int>* formatted;
    std::string description() const {
        ++*formatted;
        return "probe";
    }
};

class LoggingTest : public testing::Test {
protected:
    // Starts from a silent logger whatever ran before, then routes messages into received.
    void SetUp() override {
        Logging::updateLogLevel(Level::none);
        Logging::updateCallback([this](const std::string& text) { received.push_back(text); });
    }
    void TearDown() override {
        // The callback captures this fixture, so it has to be gone before the fixture is
        // destroyed.
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(Level::none);
    }
    std::vector<std::string> received;
};

} // namespace

TEST_F(LoggingTest, FreshLoggerIsOffAndEmitsNothing) {
    EXPECT_FALSE(Logging::loggingEnabled());
    Logging::debug("a");
    Logging::info("b");
    Logging::error("c");
    EXPECT_TRUE(received.empty());
}

TEST_F(LoggingTest, LevelFiltersMessageTypes) {
    struct Case {
        Level level;
        std::vector<Type> emitted;
    };
    const std::vector<Type> all{Type::debug, Type::info, Type::standard, Type::error, Type::fault};
    const std::vector<Case> cases{
        {Level::debug, all},
        {Level::info, {Type::info, Type::standard, Type::error, Type::fault}},
        {Level::error, {Type::error, Type::fault}},
        {Level::none, {}},
    };
    for (const auto& c : cases) {
        received.clear();
        Logging::updateLogLevel(c.level);
        // Each message carries its own type number as text, so the list received shows which types
        // passed and in what order.
        for (auto type : all)
            Logging::shared().log(type, {}, static_cast<int>(type));
        std::vector<std::string> expected;
        for (auto type : c.emitted)
            expected.push_back(std::to_string(static_cast<int>(type)));
        EXPECT_EQ(received, expected) << "level " << static_cast<int>(c.level);
    }
}

TEST_F(LoggingTest, EnabledForLevel) {
    Logging::updateLogLevel(Level::info);
    EXPECT_FALSE(Logging::loggingEnabled(Level::debug));
    EXPECT_TRUE(Logging::loggingEnabled(Level::info));
    // At info, asking about none gives true because none ranks above info. Once the logger itself
    // is set to none, even that question gives false.
    EXPECT_TRUE(Logging::loggingEnabled(Level::none));
    Logging::updateLogLevel(Level::none);
    EXPECT_FALSE(Logging::loggingEnabled(Level::none));
}

TEST_F(LoggingTest, RawValues) {
    EXPECT_FALSE(Logging::logLevel(0));
    EXPECT_FALSE(Logging::logLevel(5));
    EXPECT_EQ(Logging::logLevel(1), Level::debug);
    EXPECT_EQ(Logging::logLevel(2), Level::info);
    EXPECT_EQ(Logging::logLevel(3), Level::error);
    EXPECT_EQ(Logging::logLevel(4), Level::none);
    EXPECT_TRUE(Level::debug < Level::info && Level::info < Level::error &&
                Level::error < Level::none);
}

TEST_F(LoggingTest, MessageText) {
    Logging::updateLogLevel(Level::debug);
    // The braces hold the separator and the terminator. With nullopt nothing is appended, and a
    // call without items still sends an empty message. The plain debug call joins its items with
    // spaces.
    Logging::shared().log(Type::info, {", ", "!"}, "a", 1);
    Logging::shared().log(Type::info, {", ", std::nullopt}, "a", 1);
    Logging::shared().log(Type::info, {});
    Logging::debug(std::string("x"), 2.5, true, -3);
    EXPECT_EQ(received, (std::vector<std::string>{"a, 1!", "a, 1", "", "x 2.5 true -3"}));
}

TEST_F(LoggingTest, DroppedMessageIsNeverFormatted) {
    std::atomic<int> formatted = 0;
    Logging::updateLogLevel(Level::error);
    Logging::debug(Probe{&formatted});
    Logging::info(Probe{&formatted});
    // Formatting must come after the level check, so that costly descriptions cost nothing when
    // the message is dropped.
    EXPECT_EQ(formatted, 0);
    Logging::error(Probe{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(received, std::vector<std::string>{"probe"});
}

TEST_F(LoggingTest, WithoutCallbackMessagesGoToStandardError) {
    Logging::updateLogLevel(Level::debug);
    Logging::updateCallback(nullptr);
    testing::internal::CaptureStderr();
    Logging::info("to the\nsystem log");
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(received.empty());
    // The line feed inside the message is written as a backslash and an n. One message thus stays
    // one line, and the single real line feed is the one at the end.
    EXPECT_NE(err.find("info: to the\\nsystem log\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(LoggingTest, CallbackMayLogAndReplaceItself) {
    Logging::updateLogLevel(Level::debug);
    int calls = 0;
    // The outer message enters this callback, which replaces itself and then logs again. The inner
    // message reaches the new callback, so calls stays at 1. The running callback still uses its
    // captures after the replacement, so it must stay alive until it returns, and the logger can't
    // hold a non-recursive lock while calling it.
    Logging::updateCallback([&](const std::string&) {
        if (++calls == 1)
            Logging::updateCallback([&](const std::string& text) { received.push_back(text); });
        Logging::info("inner");
    });
    Logging::info("outer");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, std::vector<std::string>{"inner"});
}

TEST_F(LoggingTest, MemoryUsageLine) {
    Logging::updateLogLevel(Level::debug);
    Logging::logCurrentMemoryUsage("After load");
    ASSERT_EQ(received.size(), 1u);
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(received[0].rfind("After load - Memory usage: ", 0), 0u);
    EXPECT_EQ(received[0].substr(received[0].size() - 3), " MB");
    EXPECT_GT(Logging::getMemoryUsage(), 0u);
}

TEST(LoggingFormat, TimeWithPercentage) {
    // 0.5 seconds are 500 ms; over 10 runs that is 50 ms each, and 500 of 2000 ms is 25%. With
    // zero runs, below, the average prints as 0.00 instead of the result of a division by zero.
    EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 10, 2000),
              "  500.00 ms /     10 runs (   50.00 ms/run) 25.00%");
    EXPECT_NE(Logging::formatTimeWithPercentage(0.25, 0, 1000).find("(    0.00 ms/run)"),
              std::string::npos);
}

TEST(LoggingFormat, FloatingValuesKeepAFractionDigit) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {OndrelCore::logText(1.0), "1.0"},
        {OndrelCore::logText(-3.0f), "-3.0"},
        {OndrelCore::logText(0.0), "0.0"},
        {OndrelCore::logText(0.25), "0.25"},
        {OndrelCore::logText(0.1f), "0.1"},
        {OndrelCore::logText(1.0 / 3), "0.3333333333333333"},
        {OndrelCore::logText(0.0001), "0.0001"},
        {OndrelCore::logText(0.00001), "1e-05"},
        {OndrelCore::logText(123456789.0), "123456789.0"},
        {OndrelCore::logText(1e20), "1e+20"},
        {OndrelCore::logText(1e8f), "1e+08"},
        {OndrelCore::logText(std::nan("")), "nan"},
        {OndrelCore::logText(-std::numeric_limits<float>::infinity()), "-inf"},
        {OndrelCore::logText(42), "42"},
    };
    // Whole values gain ".0" unless they are in exponent form. The switch to an exponent lies
    // between 0.0001 and 0.00001 for small values. 0.1f prints as 0.1, so a float isn't widened to
    // its longer double digits, and an integer stays bare.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(text, expected);
}
