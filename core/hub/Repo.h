// Repository identity on the model hub: an id and a kind. Plain immutable values: any thread.
#pragma once

#include <string>
#include <string_view>

namespace OndrelCore::Hub {

enum class RepoType { models, datasets, spaces };

// "models", "datasets" or "spaces".
std::string_view rawValue(RepoType type);

struct Repo {
    std::string id;
    RepoType type = RepoType::models;

    bool operator==(const Repo&) const = default;
};

} // namespace OndrelCore::Hub
