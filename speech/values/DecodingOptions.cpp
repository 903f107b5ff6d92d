/*
 * Turns decoding options into JSON and back, and turns their clip times into sample ranges. The
 * two enumerations have text names that serve both writing and reading, so the directions agree as
 * long as both go through those names. Reading builds a complete value first and assigns it to the
 * caller's object last, so a failed read leaves that object unchanged.
 */
#include "speech/values/DecodingOptions.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Sonalet {
namespace {

// A float, so that the product with a float time stays in single precision.
constexpr float samplesPerSecond = 16000;

// A time as a sample index inside [0, contentFrames]: the product is taken in single precision
// and rounded half away from zero, as the decoder's other conversions are.
std::int64_t sampleIndex(float seconds, std::int64_t contentFrames) {
    const float index = std::round(seconds * samplesPerSecond);
    // The limits are applied before the cast, because converting NaN or an out-of-range float to
    // an integer is undefined. NaN and negative times give the start.
    if (std::isnan(index) || index <= 0)
        return 0;
    // Infinity ends here as well. The length may be rounded when it becomes a float, but any float
    // below that rounded value is still no greater than the real length, so the result stays in
    // range. 0.5 s gives 8000 when the audio is longer than that.
    if (index >= static_cast<float>(contentFrames))
        return contentFrames;
    return static_cast<std::int64_t>(index);
}

// An empty optional writes no key at all, not a null.
template <typename T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value)
        object[key] = *value;
}

// Overload resolution prefers this plain function to the template for optional floats, so that
// they pass through jsonNumber like the required ones.
void putOptional(Json& object, const char* key, const std::optional<float>& value) {
    if (value)
        object[key] = jsonNumber(*value);
}

Json floatArray(const std::vector<float>& values) {
    // Starting from an explicit array writes an empty list as [] and not as null.
    Json array = Json::array();
    for (const float value : values)
        array.push_back(jsonNumber(value));
    return array;
}

} // namespace

// These words are also the JSON keys of a task, so changing one makes documents written earlier
// unreadable.
std::string_view description(DecodingTask task) {
    return task == DecodingTask::transcribe ? "transcribe" : "translate";
}

std::string_view rawValue(ChunkingStrategy strategy) {
    return strategy == ChunkingStrategy::none ? "none" : "vad";
}

std::optional<ChunkingStrategy> chunkingStrategy(std::string_view rawValue) {
    // The match is exact, so "VAD" gives none. The qualified name is needed because the parameter
    // hides the function.
    for (const auto strategy : allChunkingStrategies)
        if (Sonalet::rawValue(strategy) == rawValue)
            return strategy;
    return std::nullopt;
}

// Times are taken in pairs of start and end. With times 1, 2.5 and 4 and 80000 samples, the
// indices are 16000, 40000 and 64000; the odd count adds 80000, giving the clips 16000 to 40000
// and 64000 to 80000.
std::vector<SeekClip> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const {
    contentFrames = std::max<std::int64_t>(contentFrames, 0);
    std::vector<std::int64_t> indices;
    indices.reserve(clipTimestamps.size() + 1);
    for (const float seconds : clipTimestamps)
        indices.push_back(sampleIndex(seconds, contentFrames));
    // This has to come before the parity test: the lone 0 makes the count odd, the end is then
    // added, and no times at all means one clip over the whole content.
    if (indices.empty())
        indices.push_back(0);
    if (indices.size() % 2 == 1)
        indices.push_back(contentFrames);
    std::vector<SeekClip> clips;
    clips.reserve(indices.size() / 2);
    // An end before its start is raised to the start, so times 5 and 3 give an empty clip at 80000
    // when the content is long enough. Clips keep the given order and may overlap.
    for (std::size_t i = 0; i < indices.size(); i += 2)
        clips.push_back({indices[i], std::max(indices[i], indices[i + 1])});
    return clips;
}

// The task is written as an object whose single key names it, such as {"transcribe":{}}.
void to_json(Json& json, DecodingTask task) {
    json = Json::object();
    json[std::string(description(task))] = Json::object();
}

void from_json(const Json& json, DecodingTask& task) {
    std::optional<DecodingTask> found;
    std::size_t cases = 0;
    // Counts the known names among the keys: none or both is an error, while unknown keys are
    // ignored.
    for (const auto candidate : allDecodingTasks) {
        if (json.contains(std::string(description(candidate)))) {
            found = candidate;
            ++cases;
        }
    }
    if (cases != 1)
        throw DecodingError("Invalid number of keys found, expected one.");
    // The value under the key has to be an object, but its contents are not read.
    const Json& payload = json.at(std::string(description(*found)));
    if (!payload.is_object())
        throw DecodingError("expected an object, found " + std::string(payload.type_name()));
    task = *found;
}

// Written as a plain string, unlike the task, so the two enumerations are not interchangeable in a
// document.
void to_json(Json& json, ChunkingStrategy strategy) {
    json = std::string(rawValue(strategy));
}

void readValue(const Json& json, ChunkingStrategy& strategy) {
    std::string text;
    readValue(json, text);
    const auto decoded = chunkingStrategy(text);
    if (!decoded)
        throw DecodingError("Cannot initialize ChunkingStrategy from invalid String value " + text);
    strategy = *decoded;
}

void to_json(Json& json, const DecodingOptions& options) {
    // Filled as a local and moved out at the end, so an exception on the way leaves the caller's
    // value alone.
    Json object = Json::object();
    object["verbose"] = options.verbose;
    to_json(object["task"], options.task);
    putOptional(object, "language", options.language);
    object["temperature"] = jsonNumber(options.temperature);
    object["temperatureIncrementOnFallback"] = jsonNumber(options.temperatureIncrementOnFallback);
    object["temperatureFallbackCount"] = options.temperatureFallbackCount;
    object["sampleLength"] = options.sampleLength;
    object["topK"] = options.topK;
    object["usePrefillPrompt"] = options.usePrefillPrompt;
    object["detectLanguage"] = options.detectLanguage;
    object["skipSpecialTokens"] = options.skipSpecialTokens;
    object["withoutTimestamps"] = options.withoutTimestamps;
    object["wordTimestamps"] = options.wordTimestamps;
    putOptional(object, "maxInitialTimestamp", options.maxInitialTimestamp);
    putOptional(object, "maxWindowSeek", options.maxWindowSeek);
    object["clipTimestamps"] = floatArray(options.clipTimestamps);
    object["windowClipTime"] = jsonNumber(options.windowClipTime);
    putOptional(object, "promptTokens", options.promptTokens);
    putOptional(object, "prefixTokens", options.prefixTokens);
    object["suppressBlank"] = options.suppressBlank;
    object["suppressTokens"] = options.suppressTokens;
    putOptional(object, "compressionRatioThreshold", options.compressionRatioThreshold);
    putOptional(object, "logProbThreshold", options.logProbThreshold);
    putOptional(object, "firstTokenLogProbThreshold", options.firstTokenLogProbThreshold);
    putOptional(object, "noSpeechThreshold", options.noSpeechThreshold);
    object["concurrentWorkerCount"] = options.concurrentWorkerCount;
    // Indexing a key creates it, so the test has to come first or an unset strategy would leave a
    // null entry.
    if (options.chunkingStrategy)
        to_json(object["chunkingStrategy"], *options.chunkingStrategy);
    json = std::move(object);
}

void from_json(const Json& json, DecodingOptions& options) {
    // Designated initialisers must follow the order in which the fields are declared, and they are
    // evaluated in that order, so the first field that fails decides the error. The ten fields
    // read as optional are exactly those that to_json may leave out; a new field has to be added
    // to both functions in the same way.
    DecodingOptions read{
        .verbose = requiredValue<bool>(json, "verbose"),
        .task = requiredValue<DecodingTask>(json, "task"),
        .language = optionalValue<std::string>(json, "language"),
        .temperature = requiredValue<float>(json, "temperature"),
        .temperatureIncrementOnFallback =
            requiredValue<float>(json, "temperatureIncrementOnFallback"),
        .temperatureFallbackCount = requiredValue<int>(json, "temperatureFallbackCount"),
        .sampleLength = requiredValue<int>(json, "sampleLength"),
        .topK = requiredValue<int>(json, "topK"),
        .usePrefillPrompt = requiredValue<bool>(json, "usePrefillPrompt"),
        .detectLanguage = requiredValue<bool>(json, "detectLanguage"),
        .skipSpecialTokens = requiredValue<bool>(json, "skipSpecialTokens"),
        .withoutTimestamps = requiredValue<bool>(json, "withoutTimestamps"),
        .wordTimestamps = requiredValue<bool>(json, "wordTimestamps"),
        .maxInitialTimestamp = optionalValue<float>(json, "maxInitialTimestamp"),
        .maxWindowSeek = optionalValue<std::int64_t>(json, "maxWindowSeek"),
        .clipTimestamps = requiredValue<std::vector<float>>(json, "clipTimestamps"),
        .windowClipTime = requiredValue<float>(json, "windowClipTime"),
        .promptTokens = optionalValue<std::vector<int>>(json, "promptTokens"),
        .prefixTokens = optionalValue<std::vector<int>>(json, "prefixTokens"),
        .suppressBlank = requiredValue<bool>(json, "suppressBlank"),
        .suppressTokens = requiredValue<std::vector<int>>(json, "suppressTokens"),
        .compressionRatioThreshold = optionalValue<float>(json, "compressionRatioThreshold"),
        .logProbThreshold = optionalValue<float>(json, "logProbThreshold"),
        .firstTokenLogProbThreshold = optionalValue<float>(json, "firstTokenLogProbThreshold"),
        .noSpeechThreshold = optionalValue<float>(json, "noSpeechThreshold"),
        .concurrentWorkerCount = requiredValue<int>(json, "concurrentWorkerCount"),
        .chunkingStrategy = optionalValue<ChunkingStrategy>(json, "chunkingStrategy"),
    };
    options = std::move(read);
}

} // namespace Sonalet
