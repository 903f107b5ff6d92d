// The model hub client: where mirrored files live, which token and hub address to use, whether
// to work offline, and the snapshot that brings a repository into the local mirror. A client
// never changes once made, so one may be shared by any number of threads; each snapshot runs on
// its caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub/EnvironmentError.h"
#include "core/hub/FileMetadata.h"
#include "core/hub/HubApi.h"
#include "core/hub/HubRequests.h"
#include "core/hub/NetworkMonitor.h"
#include "core/hub/Repo.h"

namespace OndrelCore {

// The client's settings. Settings left out are taken from the environment, the user's token files
// and defaults.
struct HubClientOptions {
    std::optional<std::filesystem::path> downloadBase = std::nullopt;
    // Given, even empty, it is used as is; absent, the token lookup runs.
    std::optional<std::string> hfToken = std::nullopt;
    std::optional<std::string> endpoint = std::nullopt;
    bool useBackgroundSession = false;
    // True: always offline; false: always online; absent: the network monitor decides.
    std::optional<bool> useOfflineMode = std::nullopt;
    // What requests and transfers may take; tests shorten it.
    Hub::TransferLimits limits = {};
};

class HubClient : public HubApi {
public:
    using Repo = Hub::Repo;
    using RepoType = Hub::RepoType;
    using EnvironmentError = Hub::EnvironmentError;
    using FileMetadata = Hub::FileMetadata;

    using Options = HubClientOptions;

    static constexpr std::string_view defaultEndpoint = "https://huggingface.co";

    // Never fails. With CI_DISABLE_NETWORK_MONITOR exactly "1", prints whether a token was
    // found to standard output.
    explicit HubClient(Options options = {});

    const std::filesystem::path& downloadBase() const { return downloadBase_; }
    const std::optional<std::string>& hfToken() const { return hfToken_; }
    const std::string& endpoint() const { return endpoint_; }
    bool useBackgroundSession() const { return useBackgroundSession_; }
    std::optional<bool> useOfflineMode() const { return useOfflineMode_; }
    const Hub::TransferLimits& limits() const { return limits_; }
    // The process-wide monitor, the only one whose state is read.
    NetworkMonitor& networkMonitor() const { return NetworkMonitor::shared(); }

    // The repository's files at the revision, in the hub's order; with patterns, those matching
    // any of them ("*" also matches "/"), each once. The repository id is checked first
    // (Hub::checkRepositoryId). Request failures throw as Hub::httpGet, except a 404:
    // HubClientError::resourceNotFound naming the repository and revision; a reply without
    // "siblings" and "rfilename" strings throws Hub::DecodingError; an endpoint that is not an
    // absolute address throws Platform::URLError badURL.
    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& matching,
                                          std::stop_token stopToken = {}) const;

    // One file's metadata from a HEAD of its address (see Hub::httpHead for failures).
    FileMetadata getFileMetadata(const std::string& url, std::stop_token stopToken = {}) const;

    // Brings the repository's files that match the patterns into the mirror, one after another,
    // and returns the repository's folder. The repository id and every listed name are checked
    // before any path is built (HubClientError::downloadError for an unsafe one). Offline (useOfflineMode, else the
    // monitor's verdict, asked at every call) nothing is fetched: every mirrored file must have a
    // sidecar and, when its etag is a SHA-256, that content; revision and patterns play no part
    // and the handler is not called (EnvironmentError offlineModeError or fileIntegrityError).
    // A stop request throws CancellationError; files finished before it keep their sidecars.
    // An empty handler is never called.
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& matching,
                                   const ProgressHandler& progressHandler,
                                   std::stop_token stopToken = {}) const;

    // The snapshot of a model repository, its progress ignored.
    std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                   const std::vector<std::string>& matching,
                                   std::stop_token stopToken) override;

    // An etag of this form, 64 lower-case hexadecimal digits, is the SHA-256 of the content.
    static bool isSha256(std::string_view text);
    // 40 lower-case hexadecimal digits.
    static bool isCommitHash(std::string_view text);

private:
    // The first non-empty of HF_TOKEN, HUGGING_FACE_HUB_TOKEN, the file at HF_TOKEN_PATH,
    // $HF_HOME/token, ~/.cache/huggingface/token and ~/.huggingface/token.
    static std::optional<std::string> hfTokenFromEnv();

    std::filesystem::path offlineSnapshot(const std::filesystem::path& repositoryFolder) const;

    std::filesystem::path downloadBase_;
    std::optional<std::string> hfToken_;
    std::string endpoint_;
    bool useBackgroundSession_ = false;
    std::optional<bool> useOfflineMode_;
    Hub::TransferLimits limits_;
};

} // namespace OndrelCore
