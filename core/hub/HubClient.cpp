/*
 * Implements the hub client: it settles its token, endpoint and download folder once, in the
 * constructor, and then mirrors repositories with them. A snapshot asks the hub for the file
 * names, checks them all, and fetches them one after another through a HubFileDownloader that is
 * handed this client. When offline it contacts no hub and instead verifies what the local folder
 * already holds. Progress flows back from each transfer through a child Progress into an overall
 * one, and a stop request is checked around every file.
 */
#include "core/hub/HubClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "core/hub/HubFileDownloader.h"
#include "core/hub/HubRequests.h"
#include "core/hub/LocalMirror.h"
#include "core/support/CancellationError.h"
#include "core/support/FoundationExtensions.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace OndrelCore {
namespace {

// Keeps an unset variable (nothing) apart from one set to empty text; callers that treat the two
// alike have to test for emptiness themselves.
std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

// Decodes each sequence by hand: the lead byte gives the length and the first bits, and every
// following byte adds six more. Empty text is valid.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            // The lead bytes 0xC0 and 0xC1 are left out because they could only begin an overlong
            // form of an ASCII character.
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // Without this check a sequence cut off at the end of the text would be read past its last
        // byte.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Indexed by sequence length, this is the smallest code point that needs that many bytes.
        // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 decodes to
        // 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, past the last code point.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// The whole text of a readable UTF-8 file, or nothing.
std::optional<std::string> tokenFile(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t read = 0;
    while ((read = ::read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(read));
    ::close(file);
    // A negative result means that reading failed midway, so the part already collected is dropped
    // rather than passed off as a whole token.
    if (read < 0 || !isValidUTF8(text))
        return std::nullopt;
    return text;
}

std::string homeFolder() {
    return resolveAbsolutePath("~");
}

// The user's documents folder: XDG_DOCUMENTS_DIR in the user-dirs file, else ~/Documents.
std::filesystem::path documentsFolder() {
    const std::string home = homeFolder();
    const auto configHome = environmentValue("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset, or the path below would start at the root folder.
    const std::string config = configHome && !configHome->empty() ? *configHome : home + "/.config";
    std::ifstream dirs(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        static constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
        // The length test makes sure that the closing quote is not the opening one: a line that
        // stops right after the key's own quote also ends in a quote, and the substr length below
        // would wrap around.
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // Only a leading $HOME is expanded, so "$HOME/Docs" becomes the home folder plus /Docs. A
        // value that is still not absolute is passed over and the search goes on to later lines.
        if (value.starts_with("$HOME"))
            value = home + value.substr(5);
        if (value.starts_with("/"))
            return value;
    }
    return std::filesystem::path(home) / "Documents";
}

} // namespace

HubClient::HubClient(Options options)
    : hfToken_(options.hfToken ? options.hfToken : hfTokenFromEnv()),
      useBackgroundSession_(options.useBackgroundSession), useOfflineMode_(options.useOfflineMode),
      limits_(options.limits) {
    // Prints only whether a token was found, not the token itself.
    if (environmentValue("CI_DISABLE_NETWORK_MONITOR") == "1")
        std::cout << (hfToken_ ? "\u2705 got token" : "\U0001F534 NO TOKEN **") << std::endl;
    downloadBase_ =
        options.downloadBase ? *options.downloadBase : documentsFolder() / "huggingface";
    // An endpoint in the options wins over HF_ENDPOINT, which wins over the built-in default.
    endpoint_ = options.endpoint
                    ? *options.endpoint
                    : environmentValue("HF_ENDPOINT").value_or(std::string(defaultEndpoint));
    // Started here so that the monitor is already running when snapshot asks it whether to work
    // offline.
    NetworkMonitor::shared().startMonitoring();
}

// The first source with non-empty text wins: the two token variables, the file named by
// HF_TOKEN_PATH, the token file under HF_HOME, then two places in the home folder. An empty,
// unreadable or non-UTF-8 source does not end the search; the next one is tried.
std::optional<std::string> HubClient::hfTokenFromEnv() {
    const auto nonEmpty = [](std::optional<std::string> text) -> std::optional<std::string> {
        if (text && !text->empty())
            return text;
        return std::nullopt;
    };
    if (auto token = nonEmpty(environmentValue("HF_TOKEN")))
        return token;
    if (auto token = nonEmpty(environmentValue("HUGGING_FACE_HUB_TOKEN")))
        return token;
    if (const auto path = environmentValue("HF_TOKEN_PATH"))
        if (auto token = nonEmpty(tokenFile(resolveAbsolutePath(*path))))
            return token;
    if (const auto folder = environmentValue("HF_HOME"))
        if (auto token = nonEmpty(tokenFile(resolveAbsolutePath(*folder) + "/token")))
            return token;
    const std::string home = homeFolder();
    for (const char* relative : {"/.cache/huggingface/token", "/.huggingface/token"})
        if (auto token = nonEmpty(tokenFile(home + relative)))
            return token;
    return std::nullopt;
}

std::vector<std::string> HubClient::getFilenames(const Repo& repo, const std::string& revision,
                                                 const std::vector<std::string>& matching,
                                                 std::stop_token stopToken) const {
    // The id goes into the request path below, so it is checked before any address is built from
    // it.
    Hub::checkRepositoryId(repo.id);
    if (!Platform::isAbsoluteURL(endpoint_))
        throw Platform::URLError(Platform::URLError::Code::badURL,
                                 "The hub address \u201C" + endpoint_ +
                                     "\u201D is not a valid URL.");
    std::string base = endpoint_;
    while (base.ends_with('/'))
        base.pop_back();
    const std::string url = base + "/api/" + std::string(Hub::rawValue(repo.type)) + "/" +
                            Platform::percentEncodedPath(repo.id, true) + "/revision/" +
                            Platform::percentEncodedPath(revision, false);
    Platform::HTTPResponse response;
    try {
        response = Hub::httpGet(url, hfToken_, std::move(stopToken), limits_);
    } catch (const Hub::HubClientError& error) {
        // For a listing, a missing address means that the repository or revision does not exist,
        // so the error is restated in those terms. Other client errors pass through unchanged.
        if (error.errorCase() == Hub::HubClientError::Case::fileNotFound)
            throw Hub::HubClientError::resourceNotFound("repository " + repo.id + " at revision " +
                                                        revision);
        throw;
    }

    // With exceptions turned off, bad input yields a discarded value, which has to be tested
    // before anything else is asked of the reply.
    const auto reply = nlohmann::json::parse(response.body, nullptr, false);
    if (reply.is_discarded())
        throw Hub::DecodingError("the listing is not JSON");
    if (!reply.is_object() || !reply.contains("siblings") || !reply["siblings"].is_array())
        throw Hub::DecodingError("no array for key \"siblings\"");
    std::vector<std::string> names;
    for (const auto& sibling : reply["siblings"]) {
        // One malformed entry fails the whole listing; skipping it would leave a snapshot silently
        // incomplete.
        if (!sibling.is_object() || !sibling.contains("rfilename") ||
            !sibling["rfilename"].is_string())
            throw Hub::DecodingError("no string for key \"rfilename\"");
        names.push_back(sibling["rfilename"].get<std::string>());
    }
    // No patterns means no filtering, so every listed name is returned.
    if (matching.empty())
        return names;
    std::vector<std::string> selected;
    for (const std::string& pattern : matching)
        for (std::string& name : OndrelCore::matching(names, pattern))
            selected.push_back(std::move(name));
    return orderedSet(selected);
}

Hub::FileMetadata HubClient::getFileMetadata(const std::string& url,
                                             std::stop_token stopToken) const {
    // The address is passed a second time as the fallback location for a response that names none.
    return Hub::FileMetadata::from(Hub::httpHead(url, hfToken_, std::move(stopToken), limits_),
                                   url);
}

namespace {

// The child's completed units for a reported fraction: truncated hundredths, a fraction that is
// not a number leaving them as they were.
void setFileFraction(Progress& file, double fraction) {
    // Clamping does not remove a NaN, and converting one to an integer is undefined behaviour, so
    // it has to be caught first.
    if (std::isnan(fraction))
        return;
    // A fraction of 0.999 gives 99 and not 100, while 1.7 is clamped to 100 and -0.2 to 0.
    file.setCompletedUnitCount(static_cast<std::int64_t>(std::clamp(fraction, 0.0, 1.0) * 100));
}

// Upper-case digits are refused, so a hash written in capitals does not count as one.
bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

bool HubClient::isSha256(std::string_view text) {
    // 256 bits at four bits per hex digit make 64 characters.
    return isLowerHex(text, 64);
}

bool HubClient::isCommitHash(std::string_view text) {
    return isLowerHex(text, 40);
}

std::filesystem::path HubClient::snapshot(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& matching,
                                          const ProgressHandler& progressHandler,
                                          std::stop_token stopToken) const {
    const auto repoFolder = Hub::repositoryFolder(downloadBase_, repo);
    const auto repoMetadataFolder = Hub::metadataFolder(repoFolder);
    const bool monitorSaysOffline = networkMonitor().state().shouldUseOfflineMode();
    // An explicit setting in the options wins either way; the monitor's answer counts only when
    // none was given.
    if (useOfflineMode_.value_or(monitorSaysOffline))
        return offlineSnapshot(repoFolder);

    const auto report = [&](const Progress& progress) {
        if (progressHandler)
            progressHandler(progress);
    };
    const auto names = getFilenames(repo, revision, matching, stopToken);
    // All names are checked before the first transfer, so one bad name stops the snapshot before
    // any file has been fetched.
    for (const std::string& name : names)
        Hub::checkRelativeFilename(name);
    const auto overall = std::make_shared<Progress>(static_cast<std::int64_t>(names.size()));
    for (const std::string& name : names) {
        checkCancellation(stopToken);
        const auto file = std::make_shared<Progress>(100);
        // Each file weighs one unit of the total whatever its size, so with four files a finished
        // one moves the total by a quarter.
        overall->addChild(file, 1);
        const Hub::HubFileDownloader downloader{
            .repo = repo,
            .revision = revision,
            .repoDestination = repoFolder,
            .repoMetadataDestination = repoMetadataFolder,
            .relativeFilename = name,
            .hfToken = hfToken_,
            .endpoint = endpoint_,
            .backgroundSession = useBackgroundSession_,
        };
        try {
            downloader.download(
                *this,
                [&](double fraction, std::optional<double> speed) {
                    setFileFraction(*file, fraction);
                    // The speed is set on the overall progress too, because that is the only
                    // object the handler receives. A report without a speed leaves the previous
                    // one in place.
                    if (speed) {
                        file->setUserInfo(Progress::throughputKey, *speed);
                        overall->setUserInfo(Progress::throughputKey, *speed);
                    }
                    report(*overall);
                },
                stopToken);
        } catch (...) {
            // Whatever a stop interrupted, the caller asked for the stop.
            checkCancellation(stopToken);
            throw;
        }
        // Catches a stop that came while the download still returned normally, so that the file is
        // not marked as complete.
        checkCancellation(stopToken);
        // The last reported fraction may be below one, or none may have come at all, so completion
        // is set here explicitly. The handler hears of it with the next report.
        file->setCompletedUnitCount(100);
    }
    // Sends the final state, which no transfer callback has reported yet; it is also the one
    // report made when no file matched.
    report(*overall);
    return repoFolder;
}

std::filesystem::path HubClient::snapshot(const std::string& repoId, const std::string& revision,
                                          const std::vector<std::string>& matching,
                                          std::stop_token stopToken) {
    // Forwards to the full overload with an empty handler, which the report lambda there
    // tolerates. The bare id is taken to name a model repository.
    return snapshot(Repo{repoId, RepoType::models}, revision, matching, {}, std::move(stopToken));
}

std::filesystem::path
HubClient::offlineSnapshot(const std::filesystem::path& repositoryFolder) const {
    if (!std::filesystem::exists(repositoryFolder))
        throw EnvironmentError::offlineModeError("Repository not available locally");
    const auto files = Hub::getFileUrls(repositoryFolder);
    if (files.empty())
        throw EnvironmentError::offlineModeError("No files available locally for this repository");
    const auto metadataFolder = Hub::metadataFolder(repositoryFolder);
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // The sidecar mirrors the file's place in the repository: sub/a.bin has its metadata at
        // sub/a.bin.metadata under the metadata folder. The += extends the file name, where /=
        // would add a new path component.
        auto sidecar = metadataFolder / file.lexically_relative(repositoryFolder);
        sidecar += ".metadata";
        const auto metadata = Hub::readDownloadMetadata(sidecar);
        if (!metadata)
            throw EnvironmentError::offlineModeError("Metadata not available for " + name);
        // An etag that is not 64 lower-case hex digits cannot be compared with a SHA-256, so such
        // a file needs only its sidecar. The order of the test also avoids reading and hashing the
        // file in that case.
        if (isSha256(metadata->etag) && Hub::computeFileHash(file) != metadata->etag)
            throw EnvironmentError::fileIntegrityError("Hash mismatch for " + name);
    }
    return repositoryFolder;
}

} // namespace OndrelCore
