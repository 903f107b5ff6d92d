/*
 * Builds each state from a named alternative of the variant, so the active type alone tells
 * listeners which case holds.
 */
#include "core/hub/DownloadState.h"

#include <utility>

namespace OndrelCore {

DownloadState DownloadState::downloading(double fraction, std::optional<double> speed) {
    return {Downloading{fraction, speed}};
}

DownloadState DownloadState::completed(std::filesystem::path fileURL) {
    return {Completed{std::move(fileURL)}};
}

DownloadState DownloadState::failed(std::exception_ptr error) {
    // Only the pointer moves; the exception object itself is neither copied nor rethrown here.
    return {Failed{std::move(error)}};
}

DownloadState DownloadState::notStarted() {
    return {NotStarted{}};
}

} // namespace OndrelCore
