/*
 * Takes one loader through the model lifecycle: unloaded, downloading, downloaded, optionally
 * prewarming and prewarmed, then loading, loaded, unloading and unloaded again. Loading or
 * prewarming from unloaded starts with the download, and a failed step puts the state back to
 * unloaded before its exception goes on. State changes pass through setModelState, which informs
 * the callback on the calling thread. The folder found by the download is kept in modelPath_ for
 * the later steps. ensureModelsLoaded runs the whole sequence through a coordinator that merges
 * simultaneous calls into one.
 */
#include "core/support/ModelManager.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>
#include <utility>

#include "core/support/ContractError.h"
#include "core/support/FoundationExtensions.h"
#include "core/support/Logging.h"
#include "core/support/OndrelCoreError.h"

namespace OndrelCore {

namespace {

std::string demangled(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // The text is copied before the buffer, which __cxa_demangle allocates with malloc, is freed.
    // On failure the raw name is used, and freeing null does nothing.
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
}

// The name after the last "::" that stands outside template arguments and parentheses.
std::string unqualified(const std::string& name) {
    // For "OndrelCore::Foo<A::B>" the first colon is at 10, so start becomes 12; the inner "::" is
    // met at depth 1 and skipped, which leaves "Foo<A::B>". Without a "::" start stays 0 and the
    // whole name is returned.
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(')
            ++depth;
        else if (c == '>' || c == ')')
            --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':')
            start = i + 2;
    }
    return name.substr(start);
}

} // namespace

// The first caller runs the operation and those arriving meanwhile wait for its outcome, including
// its exception. The operation must not call run on the same coordinator, since it would wait for
// itself.
void ModelManager::LoadModelsCoordinator::run(const std::function<void()>& operation) {
    std::unique_lock lock(mutex_);
    if (inflightLoad_.valid()) {
        // Copied under the lock, because the member is cleared when the run ends; waiting happens
        // unlocked so that the running caller can take the mutex again.
        const std::shared_future<void> inflight = inflightLoad_;
        lock.unlock();
        inflight.get();
        return;
    }
    std::promise<void> promise;
    const std::shared_future<void> inflight = promise.get_future().share();
    // Published under the same lock as the check above, so two callers cannot both find it empty
    // and start.
    inflightLoad_ = inflight;
    lock.unlock();
    try {
        operation();
        promise.set_value();
    } catch (...) {
        // The exception is stored rather than thrown at once, so the cleanup below still runs and
        // waiters get the same error.
        promise.set_exception(std::current_exception());
    }
    lock.lock();
    // Cleared after the promise is settled: a caller arriving just before this joins a finished
    // run and returns at once, and one arriving later starts afresh. A failure is therefore not
    // remembered.
    inflightLoad_ = {};
    lock.unlock();
    // Rethrows a stored exception to the caller that ran the operation, too.
    inflight.get();
}

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader,
                           std::shared_ptr<ModelDownloader> downloader)
    : downloader_(std::move(downloader)), loader_(std::move(loader)) {
    // Tests the members because the parameters have already been moved from.
    if (!loader_ || !downloader_)
        throw ContractError("ModelManager needs a loader and a downloader");
}

ModelState ModelManager::modelState() const {
    return modelState_.load();
}

void ModelManager::setModelState(ModelState state) {
    // exchange swaps and reads the old state in one step, so each change reports its true
    // predecessor. Setting the present state again stays silent.
    const ModelState old = modelState_.exchange(state);
    if (old != state && modelStateCallback_)
        modelStateCallback_(old, state);
}

ModelManager::StateCallback ModelManager::modelStateCallback() const {
    return modelStateCallback_;
}

void ModelManager::setModelStateCallback(StateCallback callback) {
    modelStateCallback_ = std::move(callback);
}

std::optional<std::filesystem::path> ModelManager::modelPath() const {
    return modelPath_;
}

void ModelManager::setModelPath(std::optional<std::filesystem::path> path) {
    modelPath_ = std::move(path);
}

std::optional<std::filesystem::path> ModelManager::modelFolder() const {
    // Asks the loader and not modelPath_, so a path recorded by a download shows here only if the
    // loader reports it.
    if (auto folder = loader_->modelFolder())
        return std::filesystem::path(*folder);
    return std::nullopt;
}

bool ModelManager::isLoaded() const {
    return modelState() == ModelState::loaded;
}

bool ModelManager::isAvailable() const {
    const ModelState state = modelState();
    return state == ModelState::loading || state == ModelState::loaded ||
           state == ModelState::downloaded;
}

const std::string& ModelManager::loggerName() const {
    // Built at first use and not written again, so concurrent first callers are safe and the
    // returned reference keeps its text.
    std::call_once(loggerNameOnce_,
                   [this] { loggerName_ = unqualified(demangled(typeid(*this).name())); });
    return loggerName_;
}

void ModelManager::ensureModelsLoaded() {
    if (modelState() == ModelState::loaded)
        return;
    coordinator_.run([this] {
        // Checked again because another run may have finished between the first check and this
        // one. From downloaded or prewarmed, downloadModels returns at once and loadModels carries
        // on from there.
        if (modelState() == ModelState::loaded)
            return;
        downloadModels(nullptr);
        loadModels();
    });
}

void ModelManager::downloadModels(const ProgressCallback& progressCallback) {
    if (modelState() != ModelState::unloaded) {
        Logging::debug("[" + loggerName() + "] Models already downloaded (state: " +
                       description(modelState()) + "), skipping download");
        return;
    }
    if (const auto folder = loader_->modelFolder()) {
        // The path is set before the state, so a callback told of downloaded can already read it.
        // The state goes straight from unloaded to downloaded here.
        setModelPath(std::filesystem::path(*folder));
        Logging::debug("[" + loggerName() + "] modelFolder is set, skipping download");
        setModelState(ModelState::downloaded);
        return;
    }
    Logging::info("[" + loggerName() + "] Starting download process...");
    setModelState(ModelState::downloading);
    std::string path;
    try {
        path = loader_->resolveModels(downloader_, progressCallback);
    } catch (...) {
        // Back to unloaded so that a later call can try again; any other state would make the
        // check at the top skip the download.
        setModelState(ModelState::unloaded);
        Logging::error("[" + loggerName() +
                       "] Failed to download models: " + descriptionOf(std::current_exception()));
        throw;
    }
    setModelPath(std::filesystem::path(path));
    setModelState(ModelState::downloaded);
    Logging::info("[" + loggerName() + "] Models downloaded to " + path);
}

std::string ModelManager::pathForLoading() const {
    // A recorded or explicitly set path wins over the loader's own folder.
    if (const auto path = modelPath())
        return path->string();
    if (const auto folder = loader_->modelFolder())
        return *folder;
    throw OndrelCoreError::invalidConfiguration(
        "No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::runLoader(const std::string& path, bool prewarm) {
    setModelState(prewarm ? ModelState::prewarming : ModelState::loading);
    try {
        loader_->load(path, prewarm);
    } catch (...) {
        // A failed load also drops back to unloaded, not downloaded, so a retry goes through
        // downloadModels again.
        setModelState(ModelState::unloaded);
        Logging::error("[" + loggerName() + "] Failed to " + (prewarm ? "prewarm" : "load") +
                       " models: " + descriptionOf(std::current_exception()));
        throw;
    }
    setModelState(prewarm ? ModelState::prewarmed : ModelState::loaded);
    Logging::info("[" + loggerName() + "] Models " + (prewarm ? "prewarmed" : "loaded") +
                  " successfully");
}

void ModelManager::prewarmModels() {
    if (modelState() == ModelState::unloaded)
        downloadModels(nullptr);
    const std::string path = pathForLoading();
    const ModelState state = modelState();
    if (state == ModelState::prewarmed) {
        Logging::debug("[" + loggerName() + "] Models already prewarmed, skipping");
        return;
    }
    // Prewarming starts only from downloaded; a loaded model is refused with this error rather
    // than skipped.
    if (state != ModelState::downloaded)
        throw OndrelCoreError::invalidConfiguration("Cannot prewarm in state: " +
                                                    description(state));
    runLoader(path, true);
}

void ModelManager::loadModels() {
    if (modelState() == ModelState::unloaded)
        downloadModels(nullptr);
    const std::string path = pathForLoading();
    const ModelState state = modelState();
    if (state == ModelState::loaded) {
        Logging::debug("[" + loggerName() + "] Models already loaded, skipping");
        return;
    }
    // Prewarmed is accepted because prewarming releases the models again, so a real load must
    // still follow.
    if (state != ModelState::downloaded && state != ModelState::prewarmed)
        throw OndrelCoreError::invalidConfiguration("Cannot load in state: " + description(state));
    runLoader(path, false);
}

void ModelManager::unloadModels() {
    const ModelState state = modelState();
    // Does nothing in other states, so downloaded stays downloaded.
    if (state != ModelState::loaded && state != ModelState::prewarmed)
        return;
    setModelState(ModelState::unloading);
    // Relies on the loader's promise not to throw, as the state leaves unloading only on the next
    // line.
    loader_->unload();
    setModelState(ModelState::unloaded);
}

} // namespace OndrelCore
