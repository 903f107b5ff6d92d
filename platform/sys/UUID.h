// Random (version 4) universally unique identifiers. Callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace Platform {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A new random identifier.
    static UUID make();

    // Upper-case "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

} // namespace Platform

template <>
struct std::hash<Platform::UUID> {
    std::size_t operator()(const Platform::UUID& id) const noexcept {
        std::size_t h = 0;
        for (auto b : id.bytes)
            h = h * 131 + b;
        return h;
    }
};
