// The lifecycle state of a set of models, shared by everything that owns models and reported to
// state callbacks. A plain value: copy it freely across threads.
#pragma once

#include <string>

namespace OndrelCore {

enum class ModelState {
    unloading,
    unloaded,
    loading,
    loaded,
    prewarming,
    prewarmed,
    downloading,
    downloaded,
};

// The text shown for the state; the prewarm states read "Specializing" and "Specialized".
std::string description(ModelState state);
// True while an operation is in progress: unloading, loading, prewarming, downloading.
bool isBusy(ModelState state);

} // namespace OndrelCore
