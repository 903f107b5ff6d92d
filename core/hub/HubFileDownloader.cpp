#include "core/hub/HubFileDownloader.h"

#include "core/hub/HubClient.h"
#include "core/hub/LocalMirror.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace OndrelCore::Hub {

std::string HubFileDownloader::source() const {
    std::string address = endpoint.value_or(std::string(HubClient::defaultEndpoint));
    if (!Platform::isAbsoluteURL(address))
        throw Platform::URLError(Platform::URLError::Code::badURL,
                                 "The hub address \u201C" + address + "\u201D is not a valid URL.");
    while (address.ends_with('/'))
        address.pop_back();
    if (repo.type != RepoType::models)
        address += "/" + std::string(rawValue(repo.type));
    return address + "/" + Platform::percentEncodedPath(repo.id, true) + "/resolve/" +
           Platform::percentEncodedPath(revision, false) + "/" +
           Platform::percentEncodedPath(relativeFilename, true);
}

void HubFileDownloader::prepareCacheDestination(const std::filesystem::path& incompleteFile) {
    if (incompleteFile.has_parent_path())
        std::filesystem::create_directories(incompleteFile.parent_path());
    if (!std::filesystem::exists(incompleteFile))
        writeAtomically(incompleteFile, "");
}

} // namespace OndrelCore::Hub
