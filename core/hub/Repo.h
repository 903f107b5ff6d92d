// Repository identity on the model hub: an id and a kind, with its JSON form {"id","type"}.
// Plain immutable values: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace OndrelCore::Hub {

// A JSON document that does not have the shape a value of ours needs.
class DecodingError : public std::runtime_error {
public:
    explicit DecodingError(const std::string& detail)
        : std::runtime_error("The data couldn\u2019t be read because it isn\u2019t in the correct "
                             "format: " +
                             detail) {}
};

enum class RepoType { models, datasets, spaces };

// The exact raw value ("models", "datasets", "spaces"), or nothing for any other text.
std::optional<RepoType> repoType(std::string_view rawValue);
std::string_view rawValue(RepoType type);

struct Repo {
    std::string id;
    RepoType type = RepoType::models;

    bool operator==(const Repo&) const = default;

    // How log lines and messages name it: "Repo(id: <id>, type: <raw value>)".
    std::string description() const;

    // {"id": id, "type": raw value}, in that order.
    nlohmann::ordered_json toJSON() const;
    // Throws DecodingError on a missing key, a non-string value or an unknown type.
    static Repo fromJSON(const nlohmann::ordered_json& json);
};

} // namespace OndrelCore::Hub

template <>
struct std::hash<OndrelCore::Hub::Repo> {
    std::size_t operator()(const OndrelCore::Hub::Repo& repo) const noexcept;
};
