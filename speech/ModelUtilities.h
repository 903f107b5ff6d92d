// The speech library's model-file operations beside the core library's: which models a device
// group supports under a given or the built-in policy, and the model folder names a list of
// repository paths holds, in variant order. Stateless; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/values/ModelSupportConfig.h"

namespace Sonalet {

struct ModelUtilities {
    // The models the configuration, or the built-in one when none is given, gives the device.
    static ModelSupport
    modelSupport(std::string_view deviceIdentifier,
                 const std::optional<ModelSupportConfig>& config = std::nullopt);

    // The distinct top-level folder names of the paths (a bare name is its own folder) that end
    // in a variant other than large, or hold "large" anywhere; grouped tiny, base, small, medium,
    // large (English-only beside its multilingual sibling, any other name last), each group in
    // lexicographic order.
    static std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);
};

} // namespace Sonalet
