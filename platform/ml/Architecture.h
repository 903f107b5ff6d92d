// The networks the runtime can run, and the registry that maps a manifest's "architecture" to
// the code that builds one from the manifest and the mapped weights. A built network is shared
// by every prediction of its model: predict may run on several threads at once. The registry
// may be used from any thread. The shared registry starts with the runtime's own networks:
// "whisper-mel", "whisper-encoder" and "whisper-decoder".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/ModelManifest.h"
#include "platform/ml/Safetensors.h"

namespace ML {

class Architecture {
public:
    using Features = std::map<std::string, MLMultiArray>;

    virtual ~Architecture() = default;

    // Runs the network. The inputs match the manifest's inputs (names, element types, shapes);
    // the result holds every output of the manifest in new arrays of its own. state is null
    // unless the network made one (makeState) and the caller passed it.
    virtual Features predict(const Features& inputs, Features* state) const = 0;

    // The initial state of a network that keeps one between predictions; none by default.
    virtual std::optional<Features> makeState() const { return std::nullopt; }
};

// Builds a network; throws MLModelError when the manifest or the weights do not fit it. The
// network may keep the weights file (and so its mapping) alive.
using ArchitectureFactory = std::function<std::unique_ptr<Architecture>(
    const ModelManifest& manifest, std::shared_ptr<const SafetensorsFile> weights,
    const MLModelConfiguration& configuration)>;

class ArchitectureRegistry {
public:
    static ArchitectureRegistry& shared();

    // Adds or replaces the factory of that architecture name.
    void add(const std::string& name, ArchitectureFactory factory);
    std::optional<ArchitectureFactory> find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ArchitectureFactory> factories_;
};

} // namespace ML
