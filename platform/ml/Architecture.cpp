#include "platform/ml/Architecture.h"

namespace ML {

ArchitectureRegistry& ArchitectureRegistry::shared() {
    static ArchitectureRegistry registry;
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
