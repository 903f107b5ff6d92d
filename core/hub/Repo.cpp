#include "core/hub/Repo.h"

namespace OndrelCore::Hub {

std::string_view rawValue(RepoType type) {
    switch (type) {
    case RepoType::datasets:
        return "datasets";
    case RepoType::spaces:
        return "spaces";
    default:
        return "models";
    }
}

} // namespace OndrelCore::Hub
