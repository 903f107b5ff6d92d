// Turns a model folder, or a repository of the model hub, into a working tokenizer: reads
// config.json, tokenizer.json, tokenizer_config.json and a chat template (fetching them through
// the hub client first for a repository), picks the tokenizer class and builds it. The entry
// points block their caller; the tokenizers they return may serve any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/hub/HubApi.h"
#include "core/tokenizers/Config.h"
#include "core/tokenizers/Tokenizer.h"

namespace OndrelCore {

// A model's configuration files, read on a thread of their own from the moment of construction;
// the getters wait for them. Several threads may wait on one object.
class LanguageModelConfigurationFromHub {
public:
    struct Configurations {
        std::optional<Config> modelConfig;     // config.json
        std::optional<Config> tokenizerConfig; // tokenizer_config.json, with the chat template
        Config tokenizerData;                  // tokenizer.json
    };

    // The repository's files, brought into the hub client's mirror first. A URL error of the
    // download or the reading becomes Hub::HubClientError (networkError, or resourceNotFound
    // with the repository id); a stop request reaches the hub client's snapshot.
    LanguageModelConfigurationFromHub(std::string modelName, std::string revision,
                                      HubApiWrapper hubApi, std::stop_token stopToken = {});
    // The folder's files; the hub client's configuration reader reads them.
    explicit LanguageModelConfigurationFromHub(std::filesystem::path modelFolder);

    // Throws Hub::HubClientError: configurationMissing without tokenizer.json, the reader's
    // jsonSerialization and parse, fileSystemError for any other failure to read.
    static Configurations loadConfig(const std::filesystem::path& modelFolder);

    // The files' configurations, or the error of reading them.
    const Configurations& configurations() const { return configPromise_.get(); }
    // The tokenizer configuration; without a "tokenizer_class" text, one made of config.json's
    // "model_type" ("whisper" gives "WhisperTokenizer").
    std::optional<Config> tokenizerConfig() const;
    // The "model_type" text of config.json.
    std::optional<std::u16string> modelType() const;

private:
    std::shared_future<Configurations> configPromise_;
};

// The handle in which the speech library keeps a loaded tokenizer; copies share the tokenizer.
struct TokenizerWrapper {
    std::shared_ptr<const Tokenizer> impl;

    std::vector<std::u16string> tokenize(const std::u16string& text) const {
        return impl->tokenize(text);
    }
    std::vector<std::int64_t> encode(const std::u16string& text) const {
        return impl->encode(text);
    }
    std::vector<std::int64_t> encode(const std::u16string& text, bool addSpecialTokens) const {
        return impl->encode(text, addSpecialTokens);
    }
    std::u16string decode(const std::vector<std::int64_t>& tokens) const {
        return impl->decode(tokens);
    }
    std::u16string decode(const std::vector<std::int64_t>& tokens, bool skipSpecialTokens) const {
        return impl->decode(tokens, skipSpecialTokens);
    }
    std::optional<std::int64_t> convertTokenToId(const std::u16string& token) const {
        return impl->convertTokenToId(token);
    }
    std::vector<std::optional<std::int64_t>>
    convertTokensToIds(const std::vector<std::u16string>& tokens) const {
        return impl->convertTokensToIds(tokens);
    }
    std::optional<std::u16string> convertIdToToken(std::int64_t id) const {
        return impl->convertIdToToken(id);
    }
    std::vector<std::optional<std::u16string>>
    convertIdsToTokens(const std::vector<std::int64_t>& ids) const {
        return impl->convertIdsToTokens(ids);
    }
    std::optional<std::u16string> bosToken() const { return impl->bosToken(); }
    std::optional<std::int64_t> bosTokenId() const { return impl->bosTokenId(); }
    std::optional<std::u16string> eosToken() const { return impl->eosToken(); }
    std::optional<std::int64_t> eosTokenId() const { return impl->eosTokenId(); }
    std::optional<std::u16string> unknownToken() const { return impl->unknownToken(); }
    std::optional<std::int64_t> unknownTokenId() const { return impl->unknownTokenId(); }
};

namespace AutoTokenizerWrapper {

// The tokenizer of a hub repository at revision "main", of the class its configuration names
// (LlamaTokenizer gets the Llama variant). An id that is not "owner/name" throws as
// Hub::checkRepositoryId before the hub is asked. Throws TokenizerError::missingConfig without a
// tokenizer configuration or chat template, the loader's Hub::HubClientError and the
// tokenizer's own errors; `strict` rejects a tokenizer class outside the model table.
TokenizerWrapper fromPretrained(const std::string& pretrained, const HubApiWrapper& hubApi,
                                bool strict, std::stop_token stopToken = {});

// The same for the files of a local folder; the folder's reading needs nothing of the hub
// client.
TokenizerWrapper fromModelFolder(const std::filesystem::path& modelFolder,
                                 const HubApiWrapper& hubApi, bool strict);

} // namespace AutoTokenizerWrapper

} // namespace OndrelCore
