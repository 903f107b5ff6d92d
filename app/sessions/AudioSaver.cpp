#include "app/sessions/AudioSaver.h"

#include <string_view>

#include "app/sessions/TranscriptSaver.h"

namespace Sayloft {

std::optional<std::filesystem::path> AudioSaver::save(const std::vector<std::uint8_t>& data) {
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return TranscriptSaver::saveNew("Recording", "wav", bytes);
}

} // namespace Sayloft
