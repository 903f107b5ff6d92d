// How audio with several channels becomes the one channel the speech pipeline hears: one chosen
// channel, or a sum of channels scaled back to the loudest one's peak.
// Plain values: copy and read them from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace Sonalet {

struct AudioInputConfig {
    class ChannelMode {
    public:
        struct SpecificChannel {
            std::int64_t index = 0;
            friend bool operator==(const SpecificChannel&, const SpecificChannel&) = default;
        };
        // Nothing or an empty list means every channel.
        struct SumChannels {
            std::optional<std::vector<std::int64_t>> channels;
            friend bool operator==(const SumChannels&, const SumChannels&) = default;
        };

        // Raised when a stored mode does not name exactly one case.
        class DecodingError : public std::runtime_error {
        public:
            using std::runtime_error::runtime_error;
        };

        static ChannelMode specificChannel(std::int64_t index) {
            return ChannelMode(std::in_place_type<SpecificChannel>, index);
        }
        static ChannelMode
        sumChannels(std::optional<std::vector<std::int64_t>> channels = std::nullopt) {
            return ChannelMode(std::in_place_type<SumChannels>, std::move(channels));
        }

        ChannelMode() : ChannelMode(std::in_place_type<SumChannels>) {}
        const std::variant<SpecificChannel, SumChannels>& value() const { return value_; }

        friend bool operator==(const ChannelMode&, const ChannelMode&) = default;

    private:
        template <typename Case, typename... Payload>
        explicit ChannelMode(std::in_place_type_t<Case> kind, Payload&&... payload)
            : value_(kind, std::forward<Payload>(payload)...) {}
        std::variant<SpecificChannel, SumChannels> value_;
    };

    ChannelMode channelMode;
};

// Stored as {"specificChannel": {"_0": index}} or {"sumChannels": {"_0": [indices]}}, the list
// left out when there is none. Reading throws ChannelMode::DecodingError unless exactly one case
// is named, and the JSON library's errors for payloads of the wrong type.
} // namespace Sonalet

template <>
struct nlohmann::adl_serializer<Sonalet::AudioInputConfig::ChannelMode> {
    static void to_json(nlohmann::json& json, const Sonalet::AudioInputConfig::ChannelMode& mode);
    static Sonalet::AudioInputConfig::ChannelMode from_json(const nlohmann::json& json);
};

template <>
struct std::hash<Sonalet::AudioInputConfig::ChannelMode> {
    std::size_t operator()(const Sonalet::AudioInputConfig::ChannelMode& mode) const noexcept;
};
