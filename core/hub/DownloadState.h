// What a file transfer reports while it runs: under way with its fraction and speed, completed,
// failed, or nothing published yet. Plain values: copy and read them on any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <variant>

namespace OndrelCore {

struct DownloadState {
    // The transfer is under way: the fraction of the file on disk (0 to 1) and the speed in bytes
    // per second since the previous report, absent in the first report.
    struct Downloading {
        double fraction = 0;
        std::optional<double> speed;
    };
    // The file is complete and in place.
    struct Completed {
        std::filesystem::path fileURL;
    };
    // The transfer ended with the error.
    struct Failed {
        std::exception_ptr error;
    };
    // Nothing has been published yet.
    struct NotStarted {};

    std::variant<Downloading, Completed, Failed, NotStarted> value;

    static DownloadState downloading(double fraction, std::optional<double> speed = std::nullopt);
    static DownloadState completed(std::filesystem::path fileURL);
    static DownloadState failed(std::exception_ptr error);
    static DownloadState notStarted();
};

} // namespace OndrelCore
