// One file of a hub repository as the local mirror fetches it: where the hub serves it and the
// partial-download file its transfer resumes from. A plain value: any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/hub/Repo.h"

namespace OndrelCore::Hub {

struct HubFileDownloader {
    Repo repo;
    std::string revision;
    // The repository's folder and its metadata folder in the mirror.
    std::filesystem::path repoDestination;
    std::filesystem::path repoMetadataDestination;
    // The file's path in the repository, folders separated by "/".
    std::string relativeFilename;
    std::optional<std::string> hfToken;
    // The hub's base address; absent means the public hub.
    std::optional<std::string> endpoint;
    bool backgroundSession = false;

    // The file's address: the endpoint, then "datasets" or "spaces" for those kinds, the
    // repository id, "resolve", the revision as one segment ("/" encoded) and the relative path.
    // An endpoint that is not an absolute URL throws Platform::URLError (badURL), as the listing
    // does.
    std::string source() const;

    // Creates the partial-download file's folders, and the file itself, empty, when it does not
    // exist; an existing file keeps its bytes so that a transfer resumes from them. Throws
    // std::system_error.
    static void prepareCacheDestination(const std::filesystem::path& incompleteFile);
};

} // namespace OndrelCore::Hub
