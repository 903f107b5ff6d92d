/*
 * Turns a lifecycle state into its display text and separates the states of a running operation
 * from the settled ones, each with a switch that keeps no data.
 */
#include "core/support/ModelState.h"

namespace OndrelCore {

std::string description(ModelState state) {
    switch (state) {
    case ModelState::unloading:
        return "Unloading";
    case ModelState::unloaded:
        return "Unloaded";
    case ModelState::loading:
        return "Loading";
    case ModelState::loaded:
        return "Loaded";
    case ModelState::prewarming:
        return "Specializing";
    case ModelState::prewarmed:
        return "Specialized";
    case ModelState::downloading:
        return "Downloading";
    case ModelState::downloaded:
        return "Downloaded";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "Unknown";
}

bool isBusy(ModelState state) {
    switch (state) {
    case ModelState::unloading:
    case ModelState::loading:
    case ModelState::prewarming:
    case ModelState::downloading:
        return true;
    default:
        return false;
    }
}

} // namespace OndrelCore
