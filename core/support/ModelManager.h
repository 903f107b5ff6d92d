// Drives one set of models through their lifecycle (resolve, prewarm, load, unload) by calling a
// caller-supplied loader, keeping the state, guarding the order of the steps and reporting every
// state change to a callback. Only ensureModelsLoaded() may be called from several threads at
// once: concurrent calls share one resolve-and-load. The other operations and the accessors
// expect their callers not to overlap them; the state callback runs on the thread of the
// operation that changes the state.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/hub/ModelDownloader.h"
#include "core/support/ModelLoader.h"
#include "core/support/ModelState.h"

namespace OndrelCore {

class ModelManager {
public:
    using StateCallback = std::function<void(ModelState oldState, ModelState newState)>;

    // Both are required (ContractError when null). State unloaded, no callback, no path.
    ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader);
    virtual ~ModelManager() = default;

    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    // Writing a state different from the current one calls the callback with (old, new).
    virtual ModelState modelState() const;
    virtual void setModelState(ModelState state);
    virtual StateCallback modelStateCallback() const;
    virtual void setModelStateCallback(StateCallback callback);
    virtual std::optional<std::filesystem::path> modelPath() const;
    virtual void setModelPath(std::optional<std::filesystem::path> path);
    // The loader's model folder.
    virtual std::optional<std::filesystem::path> modelFolder() const;

    // Downloads and loads unless the models are loaded; callers that arrive while this runs wait
    // for the same run and get its error, if any. The next call after a failure tries again.
    virtual void ensureModelsLoaded();
    // Resolves the models when the state is unloaded; else does nothing.
    virtual void downloadModels(const ProgressCallback& progressCallback = nullptr);
    // Both download first when the state is unloaded. OndrelCoreError when no model path is
    // known or the state does not allow the step; a loader error resets the state to unloaded.
    virtual void prewarmModels();
    virtual void loadModels();
    // Unloads loaded or prewarmed models; does nothing in any other state.
    virtual void unloadModels();
    // Loading, loaded or downloaded.
    virtual bool isAvailable() const;
    virtual bool isLoaded() const;

    const std::shared_ptr<ModelDownloader>& downloader() const { return downloader_; }
    const std::shared_ptr<ModelLoader>& loader() const { return loader_; }

private:
    // Runs one operation at a time; requests that arrive while it runs wait for its outcome.
    class LoadModelsCoordinator {
    public:
        void run(const std::function<void()>& operation);

    private:
        std::mutex mutex_;
        std::shared_future<void> inflightLoad_;
    };

    // The unqualified name of the object's dynamic type, for log lines.
    const std::string& loggerName() const;
    std::string pathForLoading() const;
    // Loads or prewarms through the loader between the in-progress and the final state; a
    // failure resets the state to unloaded, logs and passes the error on.
    void runLoader(const std::string& path, bool prewarm);

    std::atomic<ModelState> modelState_{ModelState::unloaded};
    StateCallback modelStateCallback_;
    std::optional<std::filesystem::path> modelPath_;
    const std::shared_ptr<ModelDownloader> downloader_;
    const std::shared_ptr<ModelLoader> loader_;
    mutable std::once_flag loggerNameOnce_;
    mutable std::string loggerName_;
    LoadModelsCoordinator coordinator_;
};

} // namespace OndrelCore
