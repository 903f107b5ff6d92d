/*
 * Turns a model's name, version and variant into a glob pattern for the hub and a folder path on
 * disk, and uses the two together to locate or fetch it. resolveModel tries a models folder, then
 * an offline snapshot of the mirror, then a snapshot with the offline mode left open, and looks
 * for the compiled model under the resulting folder after each. resolveRepo works on whole
 * patterns instead and goes to the hub client only when its own folder check fails. Both take the
 * download base from the argument first and the configuration second. The configuration is the one
 * shared state and is not changed after construction.
 */
#include "core/hub/ModelDownloader.h"

#include "core/hub/LocalMirror.h"
#include "core/support/Logging.h"
#include "core/support/ModelUtilities.h"

namespace OndrelCore {
namespace fs = std::filesystem;
namespace {

// Switches on the integer value, so a value outside 0 to 3 still gets a word, "unknown", for the
// debug text.
std::string computeUnitWord(ML::MLComputeUnits units) {
    switch (static_cast<int>(units)) {
    case 0:
        return "cpuOnly";
    case 1:
        return "cpuAndGPU";
    case 2:
        return "all";
    case 3:
        return "cpuAndNeuralEngine";
    default:
        return "unknown";
    }
}

std::vector<std::string> components(const std::string& pattern) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes the size itself: after a trailing "/" start equals the size, the last
    // part is empty and the search finds no slash, which ends the loop.
    while (start <= pattern.size()) {
        const auto slash = pattern.find('/', start);
        // Without a further slash the count is far larger than the string, and substr cuts it to
        // the rest of the pattern.
        const auto part = pattern.substr(start, slash - start);
        if (!part.empty())
            parts.push_back(part);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

} // namespace

std::string ModelInfo::downloadPattern() const {
    return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

// An absent part is skipped here, not replaced by "*": "base" with only the variant "4bit" gives
// baseURL/base/4bit.
fs::path ModelInfo::modelURL(const fs::path& baseURL) const {
    fs::path url = baseURL / name;
    if (version)
        url /= *version;
    if (variant)
        url /= *variant;
    return url;
}

std::string ModelInfo::description() const {
    std::string text = name;
    for (const auto& part : {version, variant})
        if (part)
            text += "/" + *part;
    return text;
}

std::string ModelInfo::debugDescription() const {
    return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") +
           ", variant: " + variant.value_or("nil") +
           ", computeUnit: " + computeUnitWord(computeUnits) + ")";
}

// Walks up from the end, so the deepest match wins: with name "base", "/m/base/v1/4bit" loses
// "4bit" and "v1", then matches "base" and returns "/m". A path made of the name alone has no
// folder above it and gives nothing.
std::optional<fs::path> ModelInfo::findBaseFolder(const fs::path& in) const {
    std::vector<fs::path> parts(in.begin(), in.end());
    while (parts.size() >= 2) {
        const bool found = parts.back() == name;
        parts.pop_back();
        if (found) {
            fs::path folder;
            for (const auto& part : parts)
                folder /= part;
            return folder;
        }
    }
    return std::nullopt;
}

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

// Leaves the download base and the model folder absent, so both come from a call's arguments or,
// for the base, from the hub client.
ModelDownloader::ModelDownloader(std::string endpoint, std::string repoName,
                                 std::optional<std::string> modelToken, std::string revision,
                                 bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{.downloadBase = std::nullopt,
                                          .modelRepo = std::move(repoName),
                                          .modelToken = std::move(modelToken),
                                          .modelFolder = std::nullopt,
                                          .useBackgroundSession = useBackgroundSession,
                                          .endpoint = std::move(endpoint),
                                          .revision = std::move(revision)}) {}

// An absent result is passed on as such and lets the hub client choose its root. Applying this
// twice gives the same base, which resolveRepo relies on.
std::optional<fs::path>
ModelDownloader::effectiveDownloadBase(const std::optional<fs::path>& downloadBase) const {
    if (downloadBase)
        return downloadBase;
    if (config_.downloadBase)
        return fs::path(*config_.downloadBase);
    return std::nullopt;
}

HubClient ModelDownloader::hubClient(const std::optional<fs::path>& downloadBase,
                                     std::optional<bool> useOfflineMode) const {
    return HubClient({.downloadBase = effectiveDownloadBase(downloadBase),
                      .hfToken = config_.modelToken,
                      .endpoint = config_.endpoint,
                      .useBackgroundSession = config_.useBackgroundSession,
                      .useOfflineMode = useOfflineMode});
}

fs::path ModelDownloader::downloadModel(const ModelInfo& modelInfo,
                                        const std::optional<fs::path>& downloadBase,
                                        std::optional<bool> useOfflineMode,
                                        std::stop_token stopToken) const {
    const std::string pattern = modelInfo.downloadPattern();
    const HubClient hub = hubClient(downloadBase, useOfflineMode);
    const HubClient::Repo repo{config_.modelRepo, HubClient::RepoType::models};
    // True for an explicit true only; both false and an absent value skip the listing and go
    // straight to the snapshot.
    if (useOfflineMode == true) {
        Logging::debug("[ModelDownloader] Searching for models matching", "\"" + pattern + "\"",
                       "in", repo.description());
        // Without this check a pattern that matches nothing offline would not be told apart here
        // from a mirrored model. The token is copied, since the snapshot below still needs it.
        if (hub.getFilenames(repo, config_.revision, {pattern}, stopToken).empty())
            throw ModelDownloaderError::modelUnavailable("No models found matching \"" + pattern +
                                                         "\" in " + config_.modelRepo);
    }
    Logging::debug("[ModelDownloader] Downloading model", pattern,
                   "with offline mode:", useOfflineMode == true ? "true" : "false");
    return hub.snapshot(repo, config_.revision, {pattern}, {}, std::move(stopToken));
}

// Builds a client just to ask for its download base, so the folder follows the client's own
// default when neither the argument nor the configuration names one.
fs::path ModelDownloader::localRepoLocation(const std::optional<fs::path>& downloadBase) const {
    return Hub::repositoryFolder(hubClient(downloadBase, std::nullopt).downloadBase(),
                                 {config_.modelRepo, HubClient::RepoType::models});
}

fs::path ModelDownloader::resolveModel(const std::string& name, const ModelInfo& modelInfo,
                                       const std::optional<fs::path>& modelFolder,
                                       const std::optional<fs::path>& downloadBase, bool download,
                                       const ModelStateCallback& modelStateCallback,
                                       std::stop_token stopToken) const {
    const auto report = [&](ModelState state) {
        if (modelStateCallback)
            modelStateCallback(state);
    };
    // One folder is tried, not both: a folder passed by the caller hides the configured one even
    // when the model is missing from it.
    const std::optional<fs::path> folder =
        modelFolder
            ? modelFolder
            : (config_.modelFolder ? std::optional(fs::path(*config_.modelFolder)) : std::nullopt);
    // A hit here returns without calling the state callback.
    if (folder)
        if (auto found = modelURLIfExists(modelInfo.modelURL(*folder), name)) {
            Logging::debug("[ModelDownloader] Found", name, "in model folder");
            return *found;
        }
    std::optional<fs::path> mirrored;
    try {
        mirrored = downloadModel(modelInfo, downloadBase, true, stopToken);
    } catch (const std::exception&) {
        // A mirror that cannot serve the model is a miss.
    }
    // A snapshot that succeeds is not enough; the compiled model must also be found under it,
    // otherwise the search goes on to the download.
    if (mirrored)
        if (auto found = modelURLIfExists(modelInfo.modelURL(*mirrored), name)) {
            Logging::debug("[ModelDownloader] Found existing", name, "in cache");
            report(ModelState::downloaded);
            return *found;
        }
    if (!download)
        throw ModelDownloaderError::modelUnavailable("No model found for " + name +
                                                     " (download disabled)");
    report(ModelState::downloading);
    // The absent offline mode leaves that choice to the hub client. If this throws or the model is
    // not found afterwards, downloading remains the last state reported.
    const fs::path repoFolder = downloadModel(modelInfo, downloadBase, std::nullopt, stopToken);
    const auto found = modelURLIfExists(modelInfo.modelURL(repoFolder), name);
    if (!found)
        throw ModelDownloaderError::modelUnavailable("No model found for " + name);
    Logging::debug("[ModelDownloader] Downloaded", name);
    report(ModelState::downloaded);
    return *found;
}

// Goes through the virtual resolveModel, so an override of that one changes this result too.
std::string ModelDownloader::resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                              const std::optional<fs::path>& modelFolder,
                                              const std::optional<fs::path>& downloadBase,
                                              bool download,
                                              const ModelStateCallback& modelStateCallback,
                                              std::stop_token stopToken) const {
    return resolveModel(name, modelInfo, modelFolder, downloadBase, download, modelStateCallback,
                        std::move(stopToken))
        .string();
}

fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns,
                                      const std::optional<fs::path>& downloadBase, bool download,
                                      const ProgressCallback& progressCallback,
                                      std::stop_token stopToken) const {
    const fs::path folder = localRepoLocation(effectiveDownloadBase(downloadBase));
    // An empty pattern list passes this test, so the folder is returned without a download and
    // need not exist.
    if (patternsExistLocally(patterns, folder)) {
        Logging::debug("[ModelDownloader] All models found in local cache at", folder.string());
        return folder;
    }
    if (!download)
        throw ModelDownloaderError::modelUnavailable(
            "No local models found for repo '" + config_.modelRepo + "' and download is disabled.");
    const HubClient hub = hubClient(downloadBase, std::nullopt);
    Logging::info("[ModelDownloader] Downloading", std::to_string(patterns.size()), "model(s) from",
                  config_.modelRepo + "...");
    const fs::path result =
        hub.snapshot({config_.modelRepo, HubClient::RepoType::models}, config_.revision, patterns,
                     progressCallback, std::move(stopToken));
    Logging::info("[ModelDownloader] Download complete:", result.string());
    return result;
}

std::vector<std::string>
ModelDownloader::fetchFilenames(const std::vector<std::string>& matching,
                                const std::optional<fs::path>& downloadBase,
                                std::stop_token stopToken) const {
    return hubClient(downloadBase, std::nullopt)
        .getFilenames({config_.modelRepo, HubClient::RepoType::models}, config_.revision, matching,
                      std::move(stopToken));
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
std::optional<fs::path> ModelDownloader::modelURLIfExists(const fs::path& inFolder,
                                                          const std::string& named) const {
    const fs::path url = ModelUtilities::detectModelURL(inFolder, named);
    std::error_code ignored;
    if (fs::exists(url, ignored))
        return url;
    return std::nullopt;
}

bool ModelDownloader::patternsExistLocally(const std::vector<std::string>& patterns,
                                           const fs::path& folder) {
    for (const std::string& pattern : patterns) {
        fs::path path = folder;
        bool taken = false;
        for (const std::string& part : components(pattern)) {
            if (part.find('*') != std::string::npos)
                break;
            path /= part;
            taken = true;
        }
        std::error_code error;
        // A pattern starting with a wildcard, such as "*", has no fixed part and counts as
        // missing, as does one whose fixed part is a file. A folder that cannot be opened yields
        // the end iterator and so reads as empty.
        if (!taken || !fs::is_directory(path, error) ||
            fs::directory_iterator(path, error) == fs::directory_iterator())
            return false;
    }
    return true;
}

} // namespace OndrelCore
