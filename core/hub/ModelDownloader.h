// The model hub client's resolver of models: finds a compiled model in a models folder or the
// local mirror, or downloads it, and mirrors whole sets of a repository's files. The model
// lifecycle manager keeps one and hands it to its loader. Immutable once made: any thread; each
// operation runs on its caller's thread with a hub client of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "core/hub/HubClient.h"
#include "core/support/ModelState.h"
#include "core/support/Progress.h"
#include "platform/ml/MLModelConfiguration.h"

namespace OndrelCore {

// Receivers of a progress callback may read the progress from any thread.
using ProgressCallback = std::function<void(const Progress&)>;
using ModelStateCallback = std::function<void(ModelState)>;

struct ModelDownloadConfig {
    // The mirror's root; absent leaves it to the hub client.
    std::optional<std::string> downloadBase;
    std::string modelRepo;
    std::optional<std::string> modelToken;
    // A folder that already holds models.
    std::optional<std::string> modelFolder;
    bool useBackgroundSession;
    std::string endpoint;
    std::string revision;
};

struct ModelInfo {
    std::optional<std::string> version;
    std::optional<std::string> variant;
    std::string name;
    ML::MLComputeUnits computeUnits;

    // name/version/variant/*, "*" for an absent version or variant.
    std::string downloadPattern() const;
    // The base, then name, version and variant as present.
    std::filesystem::path modelURL(const std::filesystem::path& baseURL) const;
    // The present ones of name, version and variant joined by "/".
    std::string description() const;
    std::string debugDescription() const;
    // The folder above the last component equal to the name; none when no such component is
    // found while at least two components remain.
    std::optional<std::filesystem::path> findBaseFolder(const std::filesystem::path& in) const;
};

class ModelDownloaderError : public std::runtime_error {
public:
    static ModelDownloaderError modelUnavailable(const std::string& text) {
        return ModelDownloaderError(text);
    }

private:
    explicit ModelDownloaderError(const std::string& text) : std::runtime_error(text) {}
};

class ModelDownloader {
public:
    explicit ModelDownloader(ModelDownloadConfig config);
    ModelDownloader(std::string endpoint, std::string repoName,
                    std::optional<std::string> modelToken, std::string revision,
                    bool useBackgroundSession);
    virtual ~ModelDownloader() = default;

    const ModelDownloadConfig& config() const { return config_; }

    // Mirrors the files of the model's download pattern and returns the repository folder.
    // Offline (useOfflineMode true) the listing must name some file, else modelUnavailable.
    virtual std::filesystem::path
    downloadModel(const ModelInfo& modelInfo,
                  const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                  std::optional<bool> useOfflineMode = std::nullopt,
                  std::stop_token stopToken = {}) const;

    // <download base>/models/<repository id>; touches no file.
    virtual std::filesystem::path localRepoLocation(
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt) const;

    // The compiled model `name`: from the model folder, else the mirror, else (when `download`)
    // downloaded. The callback sees downloaded after a mirror hit, downloading then downloaded
    // around a download.
    virtual std::filesystem::path
    resolveModel(const std::string& name, const ModelInfo& modelInfo,
                 const std::optional<std::filesystem::path>& modelFolder,
                 const std::optional<std::filesystem::path>& downloadBase, bool download,
                 const ModelStateCallback& modelStateCallback = {},
                 std::stop_token stopToken = {}) const;
    virtual std::string resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                         const std::optional<std::filesystem::path>& modelFolder,
                                         const std::optional<std::filesystem::path>& downloadBase,
                                         bool download,
                                         const ModelStateCallback& modelStateCallback = {},
                                         std::stop_token stopToken = {}) const;

    // The repository folder once every pattern is present there, downloading what is missing
    // when `download` allows.
    virtual std::filesystem::path
    resolveRepo(const std::vector<std::string>& patterns,
                const std::optional<std::filesystem::path>& downloadBase, bool download,
                const ProgressCallback& progressCallback = {},
                std::stop_token stopToken = {}) const;

    virtual std::vector<std::string>
    fetchFilenames(const std::vector<std::string>& matching,
                   const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                   std::stop_token stopToken = {}) const;

    // The compiled model's location in the folder when something is there.
    virtual std::optional<std::filesystem::path>
    modelURLIfExists(const std::filesystem::path& inFolder, const std::string& named) const;

private:
    HubClient hubClient(const std::optional<std::filesystem::path>& downloadBase,
                        std::optional<bool> useOfflineMode) const;
    std::optional<std::filesystem::path>
    effectiveDownloadBase(const std::optional<std::filesystem::path>& downloadBase) const;
    // Every pattern names a non-empty folder before its first component with "*".
    static bool patternsExistLocally(const std::vector<std::string>& patterns,
                                     const std::filesystem::path& folder);

    const ModelDownloadConfig config_;
};

} // namespace OndrelCore
