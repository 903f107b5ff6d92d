/*
 * Builds a policy of which models each device group runs, and answers look-ups against it. A
 * document's text is parsed by decodeOrFallback, read in fromJSON and handed to the constructor,
 * which first settles the groups, merged with the built-in ones where the names match. Only then
 * does it derive the known models, which the default group and the disabled lists both need.
 * modelSupport just reads the result, so changing deviceSupports later leaves the derived fields
 * as they were.
 */
#include "speech/values/ModelSupportConfig.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/support/Logging.h"
#include "speech/values/Constants.h"
#include "speech/values/Extensions.h"

namespace Sonalet {
namespace {

using OndrelCore::Logging;

constexpr std::string_view defaultModelName = "openai_whisper-base";

// The lists laid end to end, every repeat after the first occurrence left out.
std::vector<std::string>
distinctConcatenation(const std::vector<const std::vector<std::string>*>& lists) {
    std::vector<std::string> result;
    // Holds views of the names in the input lists, not of the copies in result, so growing result
    // cannot invalidate them.
    std::unordered_set<std::string_view> seen;
    for (const auto* list : lists)
        for (const auto& name : *list)
            if (seen.insert(name).second)
                result.push_back(name);
    return result;
}

bool sharesIdentifier(const DeviceSupport& group,
                      const std::unordered_set<std::string_view>& identifiers) {
    return std::any_of(
        group.identifiers.begin(), group.identifiers.end(),
        [&](const std::string& identifier) { return identifiers.contains(identifier); });
}

// The views borrow the group's strings, so the group must outlive the set and keep its identifiers
// unchanged.
std::unordered_set<std::string_view> identifierSet(const DeviceSupport& group) {
    return {group.identifiers.begin(), group.identifiers.end()};
}

} // namespace

void to_json(Json& json, const ModelSupport& models) {
    json = {{"default", models.defaultModel}, {"supported", models.supported}};
}

void from_json(const Json& json, ModelSupport& models) {
    models.defaultModel = requiredValue<std::string>(json, "default");
    models.supported = requiredValue<std::vector<std::string>>(json, "supported");
}

void to_json(Json& json, const DeviceSupport& group) {
    Json object = Json::object();
    // Set before the other keys because ordered JSON keeps insertion order, which puts chips first
    // when present.
    if (group.chips)
        object["chips"] = *group.chips;
    object["identifiers"] = group.identifiers;
    to_json(object["models"], group.models);
    json = std::move(object);
}

void from_json(const Json& json, DeviceSupport& group) {
    group.chips = optionalValue<std::string>(json, "chips");
    group.identifiers = requiredValue<std::vector<std::string>>(json, "identifiers");
    group.models = requiredValue<ModelSupport>(json, "models");
}

ModelSupportConfig::ModelSupportConfig(std::string repoName, std::string repoVersion,
                                       std::vector<DeviceSupport> deviceSupports,
                                       bool includeFallback)
    : repoName(std::move(repoName)), repoVersion(std::move(repoVersion)) {
    const auto& fallback = includeFallback ? &Constants::fallbackModelSupportConfig() : nullptr;
    // The member is used because the parameter of the same name has been moved from. The built-in
    // name must contain this one, not the reverse; an empty name is contained in any name and so
    // merges too.
    if (fallback && fallback->repoName.find(this->repoName) != std::string::npos)
        this->deviceSupports = mergeDeviceSupport(deviceSupports, fallback->deviceSupports);
    else
        this->deviceSupports = std::move(deviceSupports);

    // These pointers refer to lists inside the member vector, so they are gathered after the merge
    // and used before anything could move the groups.
    std::vector<const std::vector<std::string>*> supportedLists;
    for (const auto& group : this->deviceSupports)
        supportedLists.push_back(&group.models.supported);
    knownModels = distinctConcatenation(supportedLists);
    defaultSupport = DeviceSupport{
        std::nullopt, {}, ModelSupport{std::string(defaultModelName), knownModels, {}}};

    // Disabled is the known models minus the group's own, in known order. With groups supporting
    // [a, b] and [b, c], the known models are [a, b, c]; the first group disables c and the second
    // a.
    for (auto& group : this->deviceSupports) {
        const std::unordered_set<std::string_view> supported(group.models.supported.begin(),
                                                             group.models.supported.end());
        group.models.disabled.clear();
        for (const auto& model : knownModels)
            if (!supported.contains(model))
                group.models.disabled.push_back(model);
    }
}

std::vector<DeviceSupport>
ModelSupportConfig::mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                       const std::vector<DeviceSupport>& fallback) {
    std::unordered_set<std::string_view> remoteIdentifiers;
    for (const auto& group : remote)
        remoteIdentifiers.insert(group.identifiers.begin(), group.identifiers.end());

    std::vector<DeviceSupport> merged;
    for (const auto& group : remote) {
        const auto identifiers = identifierSet(group);
        // Takes the first fallback group with an equal identifier; prefixes do not count here,
        // unlike in modelSupport. A second fallback group sharing an identifier lends no models to
        // this group, and the last loop does not append it either.
        const auto match =
            std::find_if(fallback.begin(), fallback.end(), [&](const DeviceSupport& candidate) {
                return sharesIdentifier(candidate, identifiers);
            });
        if (match == fallback.end()) {
            merged.push_back(group);
            continue;
        }
        // Chips, identifiers and default model stay the remote ones, and remote models come first:
        // remote [a, b] with fallback [b, c] gives [a, b, c]. Disabled stays empty until the
        // constructor derives it.
        merged.push_back(DeviceSupport{
            group.chips, group.identifiers,
            ModelSupport{group.models.defaultModel,
                         distinctConcatenation({&group.models.supported, &match->models.supported}),
                         {}}});
    }
    // Compared with the identifiers of all remote groups together, so one shared identifier is
    // enough to leave the whole fallback group out.
    for (const auto& group : fallback)
        if (!sharesIdentifier(group, remoteIdentifiers))
            merged.push_back(group);
    return merged;
}

ModelSupport ModelSupportConfig::modelSupport(std::string_view deviceIdentifier) const {
    const DeviceSupport* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& group : deviceSupports) {
        for (const auto& identifier : group.identifiers) {
            // For the device "iPad13,16", the identifier "iPad13,1" (8 characters) beats "iPad13"
            // (6) whichever comes first. The strict comparison keeps the earlier group on a tie,
            // and the test of best lets an empty identifier, a prefix of any text, match with
            // length 0.
            if (deviceIdentifier.starts_with(identifier) &&
                (!best || identifier.size() > bestLength)) {
                best = &group;
                bestLength = identifier.size();
            }
        }
    }
    if (best) {
        Logging::debug("Matched " + std::string(deviceIdentifier) +
                       " to devices: " + quotedList(best->identifiers));
        return best->models;
    }
    Logging::info("No device support found for " + std::string(deviceIdentifier) +
                  ", using default");
    return defaultSupport.models;
}

ModelSupportConfig ModelSupportConfig::fromJSON(const Json& json) {
    // The last constructor argument is left to its default, so a policy read from a document is
    // open to merging with the built-in one.
    return ModelSupportConfig(requiredValue<std::string>(json, "name"),
                              requiredValue<std::string>(json, "version"),
                              requiredValue<std::vector<DeviceSupport>>(json, "device_support"));
}

Json ModelSupportConfig::toJSON() const {
    Json groups = Json::array();
    for (const auto& group : deviceSupports)
        to_json(groups.emplace_back(), group);
    return {{"name", repoName}, {"version", repoVersion}, {"device_support", std::move(groups)}};
}

ModelSupportConfig ModelSupportConfig::decodeOrFallback(std::string_view document) {
    try {
        const Json json = Json::parse(document);
        // Malformed text fails in the parse with a Json exception, and a missing or mistyped key
        // fails here with DecodingError; the two types share no library base class, hence two
        // handlers.
        return fromJSON(json);
    } catch (const Json::exception& error) {
        Logging::error("Fetch model support config failed with error: " +
                       std::string(error.what()));
    } catch (const DecodingError& error) {
        Logging::error("Fetch model support config failed with error: " +
                       std::string(error.what()));
    }
    return Constants::fallbackModelSupportConfig();
}

} // namespace Sonalet
