// Which model folders a device can run and which one it should use: a policy of device groups,
// read from a model repository's model-support document and merged with the built-in policy
// (Constants::fallbackModelSupportConfig), answering for a hardware model identifier.
// Plain values, built once and then only read; copies may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/values/JSONCoding.h"

namespace Sonalet {

// The models of one group of devices.
struct ModelSupport {
    std::string defaultModel{}; // "default" in the document
    std::vector<std::string> supported{};
    // Known models the devices cannot run; derived, never read from a document.
    std::vector<std::string> disabled{};

    friend bool operator==(const ModelSupport&, const ModelSupport&) = default;
};

// One group of devices.
struct DeviceSupport {
    std::optional<std::string> chips{}; // such as "M2, M3, M4"
    // Hardware model identifiers, or prefixes of them.
    std::vector<std::string> identifiers{};
    ModelSupport models{};

    friend bool operator==(const DeviceSupport&, const DeviceSupport&) = default;
};

// Document forms of a group and its models: "chips" is left out when absent, and "disabled" is
// neither written nor read. Reading throws DecodingError.
void to_json(Json& json, const ModelSupport& models);
void from_json(const Json& json, ModelSupport& models);
void to_json(Json& json, const DeviceSupport& group);
void from_json(const Json& json, DeviceSupport& group);

struct ModelSupportConfig {
    std::string repoName;
    std::string repoVersion;
    // The groups after merging, in order.
    std::vector<DeviceSupport> deviceSupports;
    // Every model of any group, in first-occurrence order; derived.
    std::vector<std::string> knownModels;
    // The group of a device that matches none: default "openai_whisper-base", every known model.
    DeviceSupport defaultSupport;

    // With includeFallback, and when the built-in policy's name contains repoName, the groups
    // are merged with the built-in ones (mergeDeviceSupport). Then the known models, the default
    // group and each group's disabled list are derived.
    ModelSupportConfig(std::string repoName, std::string repoVersion,
                       std::vector<DeviceSupport> deviceSupports, bool includeFallback = true);

    // Every remote group in order (one that shares an identifier with a fallback group gets that
    // group's supported models appended, without repeats), then the fallback groups that share
    // no identifier with any remote group.
    static std::vector<DeviceSupport>
    mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                       const std::vector<DeviceSupport>& fallback);

    // The models of the group with the longest identifier the device identifier begins with (the
    // first such on a tie), else of defaultSupport; logs which.
    ModelSupport modelSupport(std::string_view deviceIdentifier) const;

    // The document form: {"name", "version", "device_support": [{"chips"?, "identifiers",
    // "models": {"default", "supported"}}]}. Reading merges as the constructor with
    // includeFallback does and throws DecodingError when a required key is missing or of the
    // wrong type; writing leaves out absent chips, disabled lists and derived fields.
    static ModelSupportConfig fromJSON(const Json& json);
    Json toJSON() const;
    // A document's text as a policy; the built-in policy, with an error log, when the text is
    // not a well-formed document.
    static ModelSupportConfig decodeOrFallback(std::string_view document);

    friend bool operator==(const ModelSupportConfig&, const ModelSupportConfig&) = default;
};

} // namespace Sonalet
