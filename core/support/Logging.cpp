/*
 * Decides which messages pass, delivers them to a callback or to stderr, and formats the numbers
 * that go into them. Level and callback share one mutex, and the accessors return copies, so a
 * callback can be run without the lock held. A message type is first mapped to a level and then
 * compared with the configured one. The memory report goes through the shared instance as a debug
 * message.
 */
#include "core/support/Logging.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "platform/sys/System.h"

namespace OndrelCore {
namespace {

template <typename T>
std::string shortestFloatText(T value, T exponentFrom) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    const T magnitude = std::fabs(value);
    // Zero is kept in fixed form. For doubles, 3 becomes "3.0" and 0.00005 becomes "5e-05";
    // limiting the fixed form to this range also keeps the text well within the buffer.
    const bool exponent = magnitude != 0 && (magnitude < T(1e-4) || magnitude > exponentFrom);
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      exponent ? std::chars_format::scientific : std::chars_format::fixed)
            .ptr;
    std::string text(buffer, end);
    if (!exponent && text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

constexpr std::string_view subsystem = "com.ondrel.ondrelcore";
constexpr std::string_view category = "Ondrel";

Logging::LogLevel messageLevel(Logging::LogType type) {
    switch (type) {
    case Logging::LogType::debug:
        return Logging::LogLevel::debug;
    case Logging::LogType::error:
    case Logging::LogType::fault:
        return Logging::LogLevel::error;
    // Both info and default messages count as info.
    default:
        return Logging::LogLevel::info;
    }
}

std::string_view typeName(Logging::LogType type) {
    switch (type) {
    case Logging::LogType::debug:
        return "debug";
    case Logging::LogType::info:
        return "info";
    case Logging::LogType::error:
        return "error";
    case Logging::LogType::fault:
        return "fault";
    default:
        return "default";
    }
}

} // namespace

std::optional<Logging::LogLevel> Logging::logLevel(int rawValue) {
    // Checked before the cast, so no number outside 1 to 4 becomes a level.
    if (rawValue < 1 || rawValue > 4)
        return std::nullopt;
    return static_cast<LogLevel>(rawValue);
}

Logging& Logging::shared() {
    static Logging instance;
    return instance;
}

Logging::LogLevel Logging::logLevel() const {
    std::lock_guard lock(mutex_);
    return state_.logLevel;
}

void Logging::setLogLevel(LogLevel level) {
    std::lock_guard lock(mutex_);
    state_.logLevel = level;
}

Logging::Callback Logging::loggingCallback() const {
    std::lock_guard lock(mutex_);
    return state_.loggingCallback;
}

void Logging::setLoggingCallback(Callback callback) {
    // Declared outside the locked block, so the old callback is destroyed after the lock is
    // released. Its captured objects may run code that logs, which would deadlock on the mutex.
    Callback previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(state_.loggingCallback, std::move(callback));
    }
}

bool Logging::isLoggingEnabled() const {
    return logLevel() != LogLevel::none;
}

bool Logging::isLoggingEnabled(LogLevel level) const {
    const auto configured = logLevel();
    // none is tested separately, so it blocks everything wherever it stands in the order of
    // levels.
    return configured != LogLevel::none && !(level < configured);
}

Logging::State Logging::snapshot() const {
    // Level and callback are copied under one lock, so the pair belongs to a single moment.
    std::lock_guard lock(mutex_);
    return state_;
}

bool Logging::passes(LogLevel configured, LogType type) {
    return configured != LogLevel::none && !(messageLevel(type) < configured);
}

void Logging::deliver(LogType type, const Callback& callback, const std::string& text) const {
    // A callback replaces stderr and gets the bare text, with no prefix and its line breaks
    // intact.
    if (callback) {
        callback(text);
        return;
    }
    // One line per message: line breaks inside the text are written as \n.
    std::string line;
    // The longest prefix is 40 characters and the final newline adds one, so 48 leaves room for
    // seven escaped line breaks before the string must grow.
    line.reserve(text.size() + 48);
    line.append(subsystem).append(" [").append(category).append("] ");
    line.append(typeName(type)).append(": ");
    for (char c : text) {
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    line += '\n';
    // One call writes the whole line, so messages from several threads do not mix within a line.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::uint64_t Logging::getMemoryUsage() {
    const auto bytes = Platform::residentMemoryBytes();
    // The shift gives whole units of 1,048,576 bytes, rounded down; 0 can also mean that no figure
    // was available.
    return bytes ? *bytes >> 20 : 0;
}

void Logging::logCurrentMemoryUsage(std::string_view message) {
    const std::string text =
        std::string(message) + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB";
    shared().log(LogType::debug, {}, text);
}

std::string floatText(double value, bool singlePrecision) {
    // Narrowing first gives the shortest digits for a float: 0.1f prints as "0.1", not as the
    // longer digits of its double value.
    if (singlePrecision)
        return shortestFloatText(static_cast<float>(value), 0x1p25f);
    return shortestFloatText(value, 0x1p54);
}

std::string Logging::formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs) {
    const double milliseconds = seconds * 1000;
    // For 1.5 seconds, 3 runs and a pipeline of 6000 ms this gives 1500 ms, 500 ms per run and
    // 25.00%. Without runs the per-run time is shown as 0.
    const double perRun = runs > 0 ? milliseconds / runs : 0;
    const double share = milliseconds / fullPipelineMs * 100;
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%",
                  milliseconds, runs, perRun, share);
    return buffer;
}

} // namespace OndrelCore
