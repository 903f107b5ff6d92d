// The table-driven construction shared by the factories of the tokenizer stages: the kind named
// by a configuration's "type" is built from that configuration. Tables are immutable: any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tokenizers/Config.h"
#include "core/tokenizers/Tokenizer.h"
#include "platform/text/Graphemes.h"

namespace OndrelCore {

template <typename Stage>
using StageKinds =
    std::map<std::u16string, std::function<std::shared_ptr<const Stage>(const Config&)>>;

// The builder of one kind of a stage, for a StageKinds table.
template <typename Stage, typename Kind>
auto stageKind() {
    return [](const Config& config) -> std::shared_ptr<const Stage> {
        return std::make_shared<const Kind>(config);
    };
}

// Nothing without a configuration or without a text "type"; a type outside the table throws
// TokenizerConfigurationError "Unsupported <stage name> type: <type>".
template <typename Stage>
std::shared_ptr<const Stage> buildStage(const std::optional<Config>& config,
                                        const StageKinds<Stage>& kinds,
                                        std::string_view stageName) {
    if (!config)
        return nullptr;
    const auto type = (*config)["type"].string();
    if (!type)
        return nullptr;
    const auto kind = kinds.find(*type);
    if (kind == kinds.end())
        throw TokenizerConfigurationError("Unsupported " + std::string(stageName) +
                                          " type: " + Platform::toUTF8(*type));
    return kind->second(*config);
}

} // namespace OndrelCore
