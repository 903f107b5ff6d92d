// What a model lifecycle manager asks of the object that does the work: resolving (downloading)
// the model files, loading or prewarming them, and unloading them. Implementations are shared
// through std::shared_ptr; the manager calls them one at a time, on the thread of its own
// operation under way.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/hub/ModelDownloader.h"

namespace OndrelCore {

class ModelLoader {
public:
    virtual ~ModelLoader() = default;

    // A local folder that already holds the models, or none.
    virtual std::optional<std::string> modelFolder() const = 0;

    // Blocks until the models are on disk; returns the folder that holds them. May throw.
    virtual std::string resolveModels(const std::shared_ptr<ModelDownloader>& downloader,
                                      const ProgressCallback& progressCallback) = 0;

    // Loads the models in the folder; with prewarm, prepares them and releases them again
    // instead of keeping them loaded. May throw.
    virtual void load(const std::string& from, bool prewarm) = 0;

    // Releases loaded models. Must not throw.
    virtual void unload() = 0;
};

} // namespace OndrelCore
