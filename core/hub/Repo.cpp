/*
 * Converts a repository identity to and from JSON and hashes it, with one table as the source of
 * the type names. Parsing looks a name up by text, while writing, describing and hashing look it
 * up by type, so a name changed in the table changes in all of them together.
 */
#include "core/hub/Repo.h"

#include <array>
#include <utility>

namespace OndrelCore::Hub {
namespace {

constexpr std::array<std::pair<RepoType, std::string_view>, 3> rawValues{{
    {RepoType::models, "models"},
    {RepoType::datasets, "datasets"},
    {RepoType::spaces, "spaces"},
}};

const std::string& stringAt(const nlohmann::ordered_json& json, const char* key) {
    if (!json.is_object())
        throw DecodingError("expected an object");
    const auto found = json.find(key);
    if (found == json.end())
        throw DecodingError(std::string("no value for key \"") + key + "\"");
    if (!found->is_string())
        throw DecodingError(std::string("expected a string for key \"") + key + "\"");
    // The reference points into the document, so it is valid only while the JSON value lives
    // unchanged.
    return found->get_ref<const std::string&>();
}

} // namespace

std::optional<RepoType> repoType(std::string_view raw) {
    for (const auto& [type, text] : rawValues)
        if (text == raw)
            return type;
    return std::nullopt;
}

std::string_view rawValue(RepoType type) {
    for (const auto& [candidate, text] : rawValues)
        if (candidate == type)
            return text;
    // Reached only by an enum value outside the table, which is then named "models".
    return rawValues.front().second;
}

std::string Repo::description() const {
    return "Repo(id: " + id + ", type: " + std::string(rawValue(type)) + ")";
}

nlohmann::ordered_json Repo::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id;
    json["type"] = std::string(rawValue(type));
    return json;
}

Repo Repo::fromJSON(const nlohmann::ordered_json& json) {
    Repo repo;
    repo.id = stringAt(json, "id");
    const std::string& typeText = stringAt(json, "type");
    const auto type = repoType(typeText);
    if (!type)
        throw DecodingError("cannot initialize RepoType from invalid value \"" + typeText + "\"");
    repo.type = *type;
    return repo;
}

} // namespace OndrelCore::Hub

std::size_t
std::hash<OndrelCore::Hub::Repo>::operator()(const OndrelCore::Hub::Repo& repo) const noexcept {
    const std::hash<std::string_view> hashText;
    const std::size_t first = hashText(repo.id);
    // The constant and the shifted copies of the first hash make the result depend on which field
    // gave which hash. A plain XOR would give 0 whenever both hashes are equal.
    return first ^ (hashText(OndrelCore::Hub::rawValue(repo.type)) + 0x9e3779b97f4a7c15ULL +
                    (first << 6) + (first >> 2));
}
