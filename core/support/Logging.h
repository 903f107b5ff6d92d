// The one log of the core and speech libraries: off until a level is set, then every message at
// or above the level goes to the system log (standard error) or, when installed, only to the
// text callback. Every member may be called from any thread; the callback must be thread-safe.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace OndrelCore {

// A floating value as a log message shows it: the shortest digits that read back the same, with
// at least one fraction digit ("1.0", "0.25"), in exponent form below 1e-4 and above 2^54
// (2^25 in single precision): "1e-05", "1e+20"; "nan", "inf", "-inf".
std::string floatText(double value, bool singlePrecision);

// How one value becomes text in a log message: text unchanged, booleans as true/false,
// integers in decimal, floating values by floatText, anything else through its stream operator
// or description().
template <typename T>
std::string logText(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        return floatText(static_cast<double>(value), std::is_same_v<T, float>);
    } else if constexpr (std::is_arithmetic_v<T>) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, result.ptr);
    } else if constexpr (requires(std::ostream & os) { os << value; }) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return value.description();
    }
}

class Logging {
public:
    // Ordered by declaration: debug < info < error < none.
    enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };

    // The system log's entry types.
    enum class LogType { debug, info, standard, error, fault };

    using Callback = std::function<void(const std::string&)>;

    struct Format {
        std::string_view separator = " ";
        std::optional<std::string_view> terminator;
    };

    // Raw values 1 to 4 give a level; anything else gives none.
    static std::optional<LogLevel> logLevel(int rawValue);

    static Logging& shared();

    LogLevel logLevel() const;
    void setLogLevel(LogLevel level);
    Callback loggingCallback() const;
    void setLoggingCallback(Callback callback);

    bool isLoggingEnabled() const;
    bool isLoggingEnabled(LogLevel level) const;

    // Nothing is turned into text unless the message passes the level.
    template <typename... Values>
    void log(LogType type, Format format, const Values&... values) {
        auto [level, callback] = snapshot();
        if (!passes(level, type))
            return;
        std::string text;
        std::size_t index = 0;
        ((text += (index++ ? std::string(format.separator) : std::string()) + logText(values)),
         ...);
        if (format.terminator)
            text += *format.terminator;
        deliver(type, callback, text);
    }

    template <typename... Values>
    static void debug(const Values&... values) {
        shared().log(LogType::debug, {}, values...);
    }
    template <typename... Values>
    static void info(const Values&... values) {
        shared().log(LogType::info, {}, values...);
    }
    template <typename... Values>
    static void error(const Values&... values) {
        shared().log(LogType::error, {}, values...);
    }

    static bool loggingEnabled() { return shared().isLoggingEnabled(); }
    static bool loggingEnabled(LogLevel level) { return shared().isLoggingEnabled(level); }
    static void updateLogLevel(LogLevel level) { shared().setLogLevel(level); }
    static void updateCallback(Callback callback) {
        shared().setLoggingCallback(std::move(callback));
    }

    // Logs "<message> - Memory usage: <MiB> MB" at debug; the reading is taken even when the
    // line is then dropped.
    static void logCurrentMemoryUsage(std::string_view message);
    // Resident memory in whole mebibytes, rounded down; 0 when it cannot be read.
    static std::uint64_t getMemoryUsage();
    // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of a duration in seconds, a number of runs
    // and the full pipeline's duration in milliseconds.
    static std::string formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs);

    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;

private:
    Logging() = default;

    struct State {
        LogLevel logLevel = LogLevel::none;
        Callback loggingCallback;
    };

    State snapshot() const;
    static bool passes(LogLevel configured, LogType type);
    void deliver(LogType type, const Callback& callback, const std::string& text) const;

    mutable std::mutex mutex_;
    State state_;
};

} // namespace OndrelCore
