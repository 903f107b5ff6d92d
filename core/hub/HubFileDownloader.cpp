#include "core/hub/HubFileDownloader.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/hub/HubApi.h"
#include "core/hub/LocalMirror.h"
#include "core/support/FoundationExtensions.h"

namespace OndrelCore::Hub {
namespace {

constexpr std::string_view publicEndpoint = "https://huggingface.co";

// The endpoint split where path segments go: before any query or fragment, without the path's
// trailing "/". Anything but scheme://authority[path][?query][#fragment] throws.
std::pair<std::string, std::string> splitEndpoint(std::string_view endpoint) {
    const auto invalid = [&] {
        return HubClientError::downloadError("the hub address \"" + std::string(endpoint) +
                                             "\" is not a valid URL");
    };
    const auto schemeEnd = endpoint.find("://");
    if (schemeEnd == 0 || schemeEnd == std::string_view::npos)
        throw invalid();
    for (std::size_t i = 0; i < schemeEnd; ++i) {
        const char c = endpoint[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(letter || (i > 0 && other)))
            throw invalid();
    }
    for (const unsigned char c : endpoint)
        if (c <= ' ' || c == 0x7F)
            throw invalid();
    const auto authority = schemeEnd + 3;
    if (authority == endpoint.size() ||
        std::string_view("/?#").find(endpoint[authority]) != std::string_view::npos)
        throw invalid();
    const auto pathEnd = std::min(endpoint.find_first_of("?#", authority), endpoint.size());
    std::string_view base = endpoint.substr(0, pathEnd);
    if (base.ends_with('/'))
        base.remove_suffix(1);
    return {std::string(base), std::string(endpoint.substr(pathEnd))};
}

} // namespace

std::string HubFileDownloader::source() const {
    auto [address, rest] = splitEndpoint(endpoint.value_or(std::string(publicEndpoint)));
    if (repo.type != RepoType::models)
        address += "/" + std::string(rawValue(repo.type));
    address += "/" + percentEncodedPath(repo.id, true);
    address += "/resolve/" + percentEncodedPath(revision, false);
    address += "/" + percentEncodedPath(relativeFilename, true);
    return address + rest;
}

void HubFileDownloader::prepareCacheDestination(const std::filesystem::path& incompleteFile) {
    if (incompleteFile.has_parent_path())
        std::filesystem::create_directories(incompleteFile.parent_path());
    if (!std::filesystem::exists(incompleteFile))
        writeAtomically(incompleteFile, "");
}

} // namespace OndrelCore::Hub
