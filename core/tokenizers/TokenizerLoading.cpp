/*
 * Loads a model's configuration files on a background thread and builds the tokenizer they
 * describe. Both entry points create a LanguageModelConfigurationFromHub, whose constructor starts
 * the reading, and pass it to buildTokenizer, whose first getter call waits for the result. An
 * error raised on the thread is kept in the shared future and thrown again to whoever asks for the
 * configurations. The tokenizer class comes from the tokenizer configuration or, failing that,
 * from the model type, and a class without an entry in the table gets the general
 * PreTrainedTokenizer.
 */
#include "core/tokenizers/TokenizerLoading.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "core/hub/LocalMirror.h"
#include "core/tokenizers/LlamaPreTrainedTokenizer.h"
#include "core/tokenizers/PreTrainedTokenizer.h"
#include "platform/net/URLError.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace fs = std::filesystem;
namespace {

// The files a repository snapshot brings, in this order.
const std::vector<std::string> configurationFiles = {"config.json", "tokenizer_config.json",
                                                     "chat_template.jinja", "chat_template.json",
                                                     "tokenizer.json"};

// A file read with the hub client's reader; failures other than its own become fileSystemError.
Config readConfiguration(const fs::path& file) {
    try {
        return HubApi::configuration(file);
    } catch (const Hub::HubClientError&) {
        // Rethrown as it is, so callers can still tell the reader's own errors apart; other
        // exceptions are wrapped below with the original as their cause.
        throw;
    } catch (const std::exception&) {
        throw Hub::HubClientError::fileSystemError(std::current_exception());
    }
}

// Whether the file exists; a failing test counts as no.
bool fileExists(const fs::path& file) {
    std::error_code error;
    return fs::exists(file, error);
}

// Only absence gives an empty result: a file that exists but cannot be read or parsed throws.
std::optional<Config> readConfigurationIfPresent(const fs::path& file) {
    if (!fileExists(file))
        return std::nullopt;
    return readConfiguration(file);
}

// The template of chat_template.jinja, else the "chat_template" text of chat_template.json.
// Nothing when neither gives one; a failed read counts as none.
std::optional<std::u16string> chatTemplate(const fs::path& modelFolder) {
    const auto jinja = modelFolder / "chat_template.jinja";
    // The presence of the jinja file decides: once it exists, chat_template.json is not consulted,
    // even if the jinja text turns out to be unusable.
    if (fileExists(jinja)) {
        std::ifstream in(jinja, std::ios::binary);
        // Read in binary mode, because the check below compares the bytes exactly and a
        // line-ending conversion would change what is compared and returned.
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        auto text = Platform::toUTF16(bytes);
        // Not UTF-8 (or unreadable, a folder for instance): no template.
        if (!in.is_open() || in.bad() || Platform::toUTF8(text) != bytes)
            return std::nullopt;
        return text;
    }
    const auto json = modelFolder / "chat_template.json";
    if (!fileExists(json))
        return std::nullopt;
    // A broken template file only costs the template, whereas a broken tokenizer_config.json makes
    // loadConfig throw.
    try {
        return HubApi::configuration(json)["chat_template"].string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The configurations of a downloaded repository, URL errors told apart by their code.
LanguageModelConfigurationFromHub::Configurations loadRepository(const std::string& modelName,
                                                                 const std::string& revision,
                                                                 const HubApiWrapper& hubApi,
                                                                 std::stop_token stopToken) {
    // Runs on the thread started by the constructor. Errors other than URLError, such as a missing
    // tokenizer.json reported by loadConfig, pass through unchanged into the future.
    try {
        const auto folder =
            hubApi.impl->snapshot(modelName, revision, configurationFiles, std::move(stopToken));
        return LanguageModelConfigurationFromHub::loadConfig(folder);
    } catch (const Platform::URLError& error) {
        if (error.code() == Platform::URLError::Code::resourceUnavailable)
            throw Hub::HubClientError::resourceNotFound(modelName);
        throw Hub::HubClientError::networkError(std::current_exception());
    }
}

TokenizerWrapper buildTokenizer(const LanguageModelConfigurationFromHub& configuration,
                                bool strict) {
    // Waits for the files and throws any loading error here, before the check for a missing
    // configuration. Both Config objects handed to the tokenizer end with this call or its caller,
    // so a tokenizer must not keep references to them.
    const auto tokenizerConfig = configuration.tokenizerConfig();
    if (!tokenizerConfig)
        throw TokenizerError::missingConfig();
    const Config& tokenizerData = configuration.configurations().tokenizerData;
    if (const auto className = (*tokenizerConfig)["tokenizerClass"].string()) {
        const auto& classes = PreTrainedTokenizerClasses::tokenizerClasses();
        // The class name takes the same form as the table's keys before the lookup. A miss is no
        // error here: the general tokenizer receives `strict` together with the configuration and
        // deals with the unlisted class itself.
        const auto chosen = classes.find(Platform::canonicalKey(withoutFast(*className)));
        if (chosen != classes.end())
            return {chosen->second(*tokenizerConfig, tokenizerData, strict)};
    }
    return {std::make_shared<const PreTrainedTokenizer>(*tokenizerConfig, tokenizerData, strict)};
}

} // namespace

// The async launch policy starts the work at once instead of at the first get(). The last shared
// future of such a task waits for it when destroyed, so dropping this object early still blocks
// until the download ends; the stop token is the means to shorten that.
LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(std::string modelName,
                                                                     std::string revision,
                                                                     HubApiWrapper hubApi,
                                                                     std::stop_token stopToken)
    : configPromise_(std::async(std::launch::async, loadRepository, std::move(modelName),
                                std::move(revision), std::move(hubApi), std::move(stopToken))) {}

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(fs::path modelFolder)
    : configPromise_(std::async(std::launch::async, loadConfig, std::move(modelFolder))) {}

LanguageModelConfigurationFromHub::Configurations
LanguageModelConfigurationFromHub::loadConfig(const fs::path& modelFolder) {
    // The order decides which error is seen: an unreadable config.json is reported before a
    // missing tokenizer.json, the one file that must exist.
    Configurations configurations;
    configurations.modelConfig = readConfigurationIfPresent(modelFolder / "config.json");
    const auto tokenizerData = modelFolder / "tokenizer.json";
    if (!fileExists(tokenizerData))
        throw Hub::HubClientError::configurationMissing("tokenizer.json");
    configurations.tokenizerData = readConfiguration(tokenizerData);
    configurations.tokenizerConfig =
        readConfigurationIfPresent(modelFolder / "tokenizer_config.json");
    // A template from its own file is set on top of the tokenizer configuration. Starting from an
    // empty Config when there is none means that a folder with only a template still has a
    // tokenizer configuration, and buildTokenizer does not throw missingConfig.
    if (auto text = chatTemplate(modelFolder))
        configurations.tokenizerConfig = configurations.tokenizerConfig.value_or(Config()).setting(
            u"chat_template", std::move(*text));
    return configurations;
}

std::optional<std::u16string> LanguageModelConfigurationFromHub::modelType() const {
    const auto& modelConfig = configurations().modelConfig;
    if (!modelConfig)
        return std::nullopt;
    return (*modelConfig)["modelType"].string();
}

std::optional<Config> LanguageModelConfigurationFromHub::tokenizerConfig() const {
    const auto& tokenizerConfig = configurations().tokenizerConfig;
    // An explicit class name wins, and an absent configuration stays absent: the model type only
    // completes a configuration that exists.
    if (!tokenizerConfig || (*tokenizerConfig)["tokenizerClass"].string())
        return tokenizerConfig;
    const auto type = modelType();
    if (!type)
        return tokenizerConfig;
    // Produces a changed copy and leaves the shared configurations as they were. buildTokenizer
    // reads this entry as "tokenizerClass", so it relies on Config matching the two spellings.
    return tokenizerConfig->setting(u"tokenizer_class",
                                    Platform::capitalized(*type) + u"Tokenizer");
}

namespace AutoTokenizerWrapper {

TokenizerWrapper fromPretrained(const std::string& pretrained, const HubApiWrapper& hubApi,
                                bool strict, std::stop_token stopToken) {
    // Checked before the object below exists, since its constructor already starts the download.
    Hub::checkRepositoryId(pretrained);
    const LanguageModelConfigurationFromHub configuration(pretrained, "main", hubApi,
                                                          std::move(stopToken));
    return buildTokenizer(configuration, strict);
}

TokenizerWrapper fromModelFolder(const fs::path& modelFolder, const HubApiWrapper&, bool strict) {
    // No download takes place, so the URL error mapping of loadRepository does not apply;
    // loadConfig runs directly on the thread.
    const LanguageModelConfigurationFromHub configuration(modelFolder);
    return buildTokenizer(configuration, strict);
}

} // namespace AutoTokenizerWrapper

} // namespace OndrelCore
