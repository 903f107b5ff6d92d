/*
 * Keeps a process-wide table from architecture names to the functions that build networks, filled
 * with the built-in ones on first use. Lookups copy their result out under the mutex, so a caller
 * runs a factory without holding it.
 */
#include "platform/ml/Architecture.h"

#include "platform/ml/WhisperDecoder.h"
#include "platform/ml/WhisperEncoder.h"
#include "platform/ml/WhisperMel.h"

namespace ML {

ArchitectureRegistry& ArchitectureRegistry::shared() {
    static ArchitectureRegistry registry;
    static std::once_flag builtIn;
    // Runs before any caller gets the registry, so a later add under a built-in name replaces that
    // entry and is not overwritten.
    std::call_once(builtIn, [] {
        registry.add("whisper-mel", makeWhisperMel);
        registry.add("whisper-encoder", makeWhisperEncoder);
        registry.add("whisper-decoder", makeWhisperDecoder);
    });
    return registry;
}

void ArchitectureRegistry::add(const std::string& name, ArchitectureFactory factory) {
    std::lock_guard lock(mutex_);
    factories_[name] = std::move(factory);
}

std::optional<ArchitectureFactory> ArchitectureRegistry::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = factories_.find(name);
    if (it == factories_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> ArchitectureRegistry::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : factories_)
        names.push_back(entry.first);
    return names;
}

} // namespace ML
