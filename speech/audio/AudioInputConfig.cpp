/*
 * Writes a channel mode as JSON, reads it back and hashes it. Each case is an object under its own
 * name, with its value one level deeper under the payload key, so the reader first picks the case
 * by name and then unpacks the value. The hash follows the same two cases of the variant.
 */
#include "speech/audio/AudioInputConfig.h"

#include <string_view>

namespace {

constexpr std::string_view specificChannelKey = "specificChannel";
constexpr std::string_view sumChannelsKey = "sumChannels";
constexpr std::string_view payloadKey = "_0";

} // namespace

using ChannelMode = Sonalet::AudioInputConfig::ChannelMode;

void nlohmann::adl_serializer<ChannelMode>::to_json(nlohmann::json& json, const ChannelMode& mode) {
    json = nlohmann::json::object();
    if (const auto* specific = std::get_if<ChannelMode::SpecificChannel>(&mode.value())) {
        json[specificChannelKey] = {{payloadKey, specific->index}};
        return;
    }
    const auto& sum = std::get<ChannelMode::SumChannels>(mode.value());
    auto& payload = json[sumChannelsKey] = nlohmann::json::object();
    if (sum.channels)
        payload[payloadKey] = *sum.channels;
}

ChannelMode nlohmann::adl_serializer<ChannelMode>::from_json(const nlohmann::json& json) {
    const auto object = json.get<nlohmann::json::object_t>();
    // Keys other than the case names are not looked at.
    const bool specific = object.contains(std::string(specificChannelKey));
    const bool sum = object.contains(std::string(sumChannelsKey));
    // Equal flags mean that neither name or both are present, so {} and an object holding both
    // names are rejected alike.
    if (specific == sum)
        throw ChannelMode::DecodingError("Invalid number of keys found, expected one.");
    if (specific) {
        return ChannelMode::specificChannel(
            json.at(specificChannelKey).at(payloadKey).get<std::int64_t>());
    }
    const auto payload = json.at(sumChannelsKey).get<nlohmann::json::object_t>();
    const auto list = payload.find(std::string(payloadKey));
    // A missing or null list reads as no list, while [] stays an empty list and compares unequal
    // to it.
    if (list == payload.end() || list->second.is_null())
        return ChannelMode::sumChannels();
    return ChannelMode::sumChannels(list->second.get<std::vector<std::int64_t>>());
}

std::size_t std::hash<ChannelMode>::operator()(const ChannelMode& mode) const noexcept {
    std::size_t seed = mode.value().index();
    const auto mix = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    if (const auto* specific = std::get_if<ChannelMode::SpecificChannel>(&mode.value())) {
        mix(std::hash<std::int64_t>{}(specific->index));
    } else if (const auto& channels = std::get<ChannelMode::SumChannels>(mode.value()).channels) {
        // The size plus one keeps an empty list, which mixes in 1, apart from no list, which mixes
        // in nothing.
        mix(channels->size() + 1);
        for (const auto channel : *channels)
            mix(std::hash<std::int64_t>{}(channel));
    }
    return seed;
}
