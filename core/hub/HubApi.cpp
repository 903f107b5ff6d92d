/*
 * Holds the pieces through which other modules meet the hub client: the error factories, the
 * reader of JSON configuration files and the wrapper's forwarding calls. The reader goes from
 * bytes to JSON to Config and gives each way of failing its own error. The wrapper stores its
 * client as the HubApi interface, so its operations first recover the concrete HubClient through
 * one checked cast and then hand their arguments on. Apart from the one shared wrapper, nothing
 * here keeps state between calls.
 */
#include "core/hub/HubApi.h"

#include <string_view>

#include "core/hub/HubClient.h"
#include "core/hub/LocalMirror.h"
#include "core/support/ContractError.h"
#include "core/support/FoundationExtensions.h"
#include "core/support/JSONSerialization.h"

namespace OndrelCore {
namespace Hub {

// The private constructor takes just the case and the description, so a factory whose case carries
// more data sets those fields on the finished object before returning it.
HubClientError HubClientError::httpStatusCode(int code) {
    HubClientError error(Case::httpStatusCode,
                         "HTTP error with status code: " + std::to_string(code));
    error.statusCode_ = code;
    return error;
}

// The message becomes the whole of what(), with no prefix added, so the caller has to name the
// file in it.
HubClientError HubClientError::jsonSerialization(std::filesystem::path fileURL,
                                                 std::string message) {
    HubClientError error(Case::jsonSerialization, std::move(message));
    error.fileURL_ = std::move(fileURL);
    return error;
}

HubClientError HubClientError::downloadError(const std::string& text) {
    return {Case::downloadError, "Download failed: " + text};
}

HubClientError HubClientError::fileNotFound(const std::string& name) {
    return {Case::fileNotFound, "File not found: " + name};
}

// The description is read from the exception before the pointer is moved into the error; the other
// order would describe a null pointer.
HubClientError HubClientError::networkError(std::exception_ptr urlError) {
    HubClientError error(Case::networkError, "Network error: " + descriptionOf(urlError));
    error.underlying_ = std::move(urlError);
    return error;
}

HubClientError HubClientError::resourceNotFound(const std::string& name) {
    return {Case::resourceNotFound, "Resource not found: " + name};
}

HubClientError HubClientError::configurationMissing(const std::string& file) {
    return {Case::configurationMissing, "Required configuration file missing: " + file};
}

// Like networkError, this keeps the original exception, so that a caller can rethrow it from
// underlyingError() and handle its real type.
HubClientError HubClientError::fileSystemError(std::exception_ptr underlying) {
    HubClientError error(Case::fileSystemError, "File system error: " + descriptionOf(underlying));
    error.underlying_ = std::move(underlying);
    return error;
}

HubClientError HubClientError::parseError(const std::string& text) {
    return {Case::parseError, "Parse error: " + text};
}

HubClientError HubClientError::authorizationRequired() {
    return {Case::authorizationRequired,
            "Authentication required. Please provide a valid Hugging Face token."};
}

HubClientError HubClientError::parse() {
    return {Case::parse, "Failed to parse server response."};
}

HubClientError HubClientError::unexpectedError() {
    return {Case::unexpectedError, "An unexpected error occurred."};
}

// The description is taken as it stands, without the prefix that parseError or downloadError put
// in front of theirs.
HubClientError HubClientError::unexpectedError(std::string description) {
    return {Case::unexpectedError, std::move(description)};
}

} // namespace Hub

namespace {

// Whether the document is empty or holds only white space (after a byte-order mark).
bool holdsNoText(std::string_view bytes) {
    // The mark is three bytes that are not white space, so without this step a file holding just
    // the mark would count as having text.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

Config HubApi::configuration(const std::filesystem::path& fileURL) {
    // Read outside the try block below, so a file that cannot be read reports its own error and
    // not a JSON one.
    const std::string bytes = readWholeFile(fileURL);
    // The reason is appended directly to the path, so each one brings its own punctuation: an
    // empty /a/config.json gives "JSON Serialization failed for /a/config.json: the file is
    // empty."
    const auto failed = [&](const std::string& reason) {
        return Hub::HubClientError::jsonSerialization(fileURL, "JSON Serialization failed for " +
                                                                   fileURLText(fileURL) + reason);
    };
    // Checked before parsing so that an empty file gets its own message and not the general one
    // for text that is not JSON.
    if (holdsNoText(bytes))
        throw failed(": the file is empty.");
    nlohmann::json json;
    try {
        json = bomPreservingJsonObject(bytes);
    } catch (const JSONNestingError& error) {
        throw failed(std::string(": ") + error.what() + ".");
    } catch (const JSONParseError&) {
        throw failed(". Please verify that you have set the HF_TOKEN environment variable.");
    }
    // Valid JSON such as [1, 2] gets this far and is refused here, because a configuration needs
    // keys at its top level. This error carries no file path.
    if (!json.is_object())
        throw Hub::HubClientError::parse();
    return Config::convertToBinaryDistinctKeys(json);
}

namespace {

const HubClient& client(const HubApiWrapper& wrapper) {
    // The cast gives null both for an empty wrapper and for one holding some other HubApi, so both
    // end in the ContractError. The returned reference is good only while something still shares
    // ownership of the client.
    const auto* real = dynamic_cast<const HubClient*>(wrapper.impl.get());
    if (!real)
        throw ContractError("the hub wrapper holds no hub client");
    return *real;
}

} // namespace

HubApiWrapper HubApiWrapper::make(std::optional<std::filesystem::path> downloadBase,
                                  std::optional<std::string> hfToken,
                                  std::optional<std::string> endpoint, bool useBackgroundSession) {
    // Offline mode is not among the settings passed, so the client keeps that option's default.
    return {std::make_shared<HubClient>(HubClientOptions{
        .downloadBase = std::move(downloadBase),
        .hfToken = std::move(hfToken),
        .endpoint = std::move(endpoint),
        .useBackgroundSession = useBackgroundSession,
    })};
}

const HubApiWrapper& HubApiWrapper::shared() {
    // Initialised once even when several threads arrive together. The environment is read during
    // that first call, so later changes to the token or endpoint variables do not reach this
    // client.
    static const HubApiWrapper wrapper = make();
    return wrapper;
}

std::filesystem::path HubApiWrapper::snapshot(const Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& matching,
                                              const HubApi::ProgressHandler& progressHandler,
                                              std::stop_token stopToken) const {
    return client(*this).snapshot(repo, revision, matching, progressHandler, std::move(stopToken));
}

std::vector<std::string> HubApiWrapper::getFilenames(const Repo& repo, const std::string& revision,
                                                     const std::vector<std::string>& matching,
                                                     std::stop_token stopToken) const {
    return client(*this).getFilenames(repo, revision, matching, std::move(stopToken));
}

std::filesystem::path HubApiWrapper::localRepoLocation(const Repo& repo) const {
    // Uses the same folder function and download base as the client's snapshot, so the two agree
    // on the location.
    return Hub::repositoryFolder(client(*this).downloadBase(), repo);
}

} // namespace OndrelCore
