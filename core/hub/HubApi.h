// What other modules see of the model hub client: the client's error type, the snapshot of a
// repository behind an interface (the real client implements it, tests fake it), the reader of
// JSON configuration files and the wrapper in which callers pass a client around. The reader is a
// pure function of the file; a wrapper is an immutable handle: any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/hub/Repo.h"
#include "core/support/Progress.h"
#include "core/tokenizers/Config.h"

namespace OndrelCore {

namespace Hub {

class HubClientError : public std::exception {
public:
    enum class Case {
        httpStatusCode,
        jsonSerialization,
        downloadError,
        fileNotFound,
        networkError,
        resourceNotFound,
        configurationMissing,
        fileSystemError,
        parseError,
        authorizationRequired,
        parse,
        unexpectedError,
    };

    static HubClientError httpStatusCode(int code);
    static HubClientError jsonSerialization(std::filesystem::path fileURL, std::string message);
    static HubClientError downloadError(const std::string& text);
    static HubClientError fileNotFound(const std::string& name);
    // The URL error; its what() is the error's description.
    static HubClientError networkError(std::exception_ptr urlError);
    static HubClientError resourceNotFound(const std::string& name);
    static HubClientError configurationMissing(const std::string& file);
    static HubClientError fileSystemError(std::exception_ptr error);
    static HubClientError parseError(const std::string& text);
    static HubClientError authorizationRequired();
    static HubClientError parse();
    static HubClientError unexpectedError();
    // The same case, with a description of what happened.
    static HubClientError unexpectedError(std::string description);

    Case errorCase() const { return case_; }
    int statusCode() const { return statusCode_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }
    // The underlying error of networkError and fileSystemError.
    const std::exception_ptr& underlyingError() const { return underlying_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    HubClientError(Case errorCase, std::string description)
        : case_(errorCase), description_(std::move(description)) {}

    Case case_;
    std::string description_;
    int statusCode_ = 0;
    std::filesystem::path fileURL_;
    std::exception_ptr underlying_;
};

} // namespace Hub

// The hub client as the tokenizer loader sees it. One client may serve several threads at once.
class HubApi {
public:
    // Receives a snapshot's overall progress: one unit per file, the speed of the current
    // transfer under Progress::throughputKey.
    using ProgressHandler = std::function<void(const Progress&)>;

    virtual ~HubApi() = default;

    // Brings the repository's files that match the glob patterns into the local mirror and
    // returns the repository's local folder (<download base>/models/<repository id>).
    virtual std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                           const std::vector<std::string>& matching,
                                           std::stop_token stopToken) = 0;

    // Reads a JSON configuration file whose top level is an object. A file that cannot be read
    // throws std::system_error (no_such_file_or_directory when it does not exist); one that is
    // not JSON, HubClientError::jsonSerialization (saying so when the file is empty or nested
    // too deeply); any other top level, HubClientError::parse.
    static Config configuration(const std::filesystem::path& fileURL);
};

// The handle in which callers pass the hub client around; copies share the client. Its own
// operations need the real client (a wrapper of a test fake only serves the tokenizer loader)
// and pass results and errors through unchanged.
struct HubApiWrapper {
    // The repository names other modules pass; the same values the client takes.
    using Repo = Hub::Repo;
    using RepoType = Hub::RepoType;

    std::shared_ptr<HubApi> impl;

    // A wrapper of a new client with these settings, each absent one taken from the client's
    // defaults; offline mode is left to the network monitor at every snapshot.
    static HubApiWrapper make(std::optional<std::filesystem::path> downloadBase = std::nullopt,
                              std::optional<std::string> hfToken = std::nullopt,
                              std::optional<std::string> endpoint = std::nullopt,
                              bool useBackgroundSession = false);
    // A process-wide wrapper of a client with every default, made on first use.
    static const HubApiWrapper& shared();

    // The client's snapshot; an empty handler stands for one that ignores every call.
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& matching,
                                   const HubApi::ProgressHandler& progressHandler = {},
                                   std::stop_token stopToken = {}) const;
    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& matching,
                                          std::stop_token stopToken = {}) const;
    // The folder a snapshot of the repository fills: <download base>/<kind>/<id>. Touches no
    // file.
    std::filesystem::path localRepoLocation(const Repo& repo) const;
};

} // namespace OndrelCore
