/*
 * Converts words and segments to and from JSON and computes their std::hash values. Writing and
 * reading use the same keys, so a key changed on one side must change on the other. A segment's
 * JSON and hash both build on those of its words. Hashing feeds the fields into one running state
 * through overloads chosen by field type.
 */
#include "speech/values/TranscriptionSegment.h"

#include <bit>
#include <functional>
#include <string_view>
#include <utility>

namespace Sonalet {
namespace {

// Feeds values into one hash, in order.
class Hasher {
public:
    // Shifted copies of the old state are mixed in, so the order of the values counts: 1 then 2
    // normally gives another result than 2 then 1.
    template <typename T>
    void combine(const T& value) {
        state_ ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
    }
    // Fed as its 32-bit pattern, with -0 as 0 so that equal values hash alike.
    void combine(float value) { combine(std::bit_cast<std::uint32_t>(value == 0 ? 0.0f : value)); }
    template <typename T>
    void combine(const std::vector<T>& values) {
        // The length goes in first to mark where a list ends; without it, {1} followed by {2, 3}
        // would feed the same values as {1, 2} followed by {3}.
        combine(values.size());
        for (const auto& value : values)
            combine(value);
    }
    // Independent of the order of the entries.
    void combine(const std::map<int, float>& map) {
        std::size_t sum = 0;
        for (const auto& [key, value] : map) {
            // A fresh hasher for each entry ties the key to its value before the sum. The unsigned
            // sum may wrap, which does no harm to a hash.
            Hasher entry;
            entry.combine(key);
            entry.combine(value);
            sum += entry.value();
        }
        combine(sum);
    }
    std::size_t value() const { return state_; }

private:
    std::size_t state_ = 0;
};

// JSON object keys are strings, so token 42 is stored under "42". Starting from an object makes an
// empty map "{}" and not null.
Json logProbsJson(const std::map<int, float>& logProbs) {
    Json json = Json::object();
    for (const auto& [token, logProb] : logProbs)
        json[std::to_string(token)] = jsonNumber(logProb);
    return json;
}

} // namespace

// Assembled aside, so a number that jsonNumber refuses leaves the target json unchanged.
void to_json(Json& json, const WordTiming& word) {
    Json object = Json::object();
    object["word"] = word.word;
    object["tokens"] = word.tokens;
    object["start"] = jsonNumber(word.start);
    object["end"] = jsonNumber(word.end);
    object["probability"] = jsonNumber(word.probability);
    json = std::move(object);
}

// All five keys are required. A throw midway leaves the earlier fields overwritten.
void from_json(const Json& json, WordTiming& word) {
    word.word = requiredValue<std::string>(json, "word");
    word.tokens = requiredValue<std::vector<int>>(json, "tokens");
    word.start = requiredValue<float>(json, "start");
    word.end = requiredValue<float>(json, "end");
    word.probability = requiredValue<float>(json, "probability");
}

void to_json(Json& json, const TranscriptionSegment& segment) {
    Json object = Json::object();
    object["id"] = segment.id;
    object["seek"] = segment.seek;
    object["start"] = jsonNumber(segment.start);
    object["end"] = jsonNumber(segment.end);
    object["text"] = segment.text;
    object["tokens"] = segment.tokens;
    // Set to an array at once, so that no entries give "[]" and not null. The reference points
    // into object and is finished with before the next key is added, as an insertion may move the
    // stored values.
    auto& logProbs = object["tokenLogProbs"] = Json::array();
    for (const auto& map : segment.tokenLogProbs)
        logProbs.push_back(logProbsJson(map));
    object["temperature"] = jsonNumber(segment.temperature);
    object["avgLogprob"] = jsonNumber(segment.avgLogprob);
    object["compressionRatio"] = jsonNumber(segment.compressionRatio);
    object["noSpeechProb"] = jsonNumber(segment.noSpeechProb);
    // Absent words leave the key out while an empty list is written as "[]", which keeps the two
    // cases apart when read back.
    if (segment.words)
        object["words"] = *segment.words;
    json = std::move(object);
}

void from_json(const Json& json, TranscriptionSegment& segment) {
    segment.id = requiredValue<std::int64_t>(json, "id");
    segment.seek = requiredValue<std::int64_t>(json, "seek");
    segment.start = requiredValue<float>(json, "start");
    segment.end = requiredValue<float>(json, "end");
    segment.text = requiredValue<std::string>(json, "text");
    segment.tokens = requiredValue<std::vector<int>>(json, "tokens");
    segment.tokenLogProbs = requiredValue<std::vector<std::map<int, float>>>(json, "tokenLogProbs");
    segment.temperature = requiredValue<float>(json, "temperature");
    segment.avgLogprob = requiredValue<float>(json, "avgLogprob");
    segment.compressionRatio = requiredValue<float>(json, "compressionRatio");
    segment.noSpeechProb = requiredValue<float>(json, "noSpeechProb");
    // The one field that may be missing, matching the key that to_json leaves out.
    segment.words = optionalValue<std::vector<WordTiming>>(json, "words");
}

} // namespace Sonalet

// Equal words must hash alike, so a field that equality ignores must not be fed here.
std::size_t
std::hash<Sonalet::WordTiming>::operator()(const Sonalet::WordTiming& word) const noexcept {
    Sonalet::Hasher hasher;
    hasher.combine(word.word);
    hasher.combine(word.tokens);
    hasher.combine(word.start);
    hasher.combine(word.end);
    hasher.combine(word.probability);
    return hasher.value();
}

std::size_t std::hash<Sonalet::TranscriptionSegment>::operator()(
    const Sonalet::TranscriptionSegment& segment) const noexcept {
    Sonalet::Hasher hasher;
    hasher.combine(segment.id);
    hasher.combine(segment.seek);
    hasher.combine(segment.start);
    hasher.combine(segment.end);
    hasher.combine(segment.text);
    hasher.combine(segment.tokens);
    hasher.combine(segment.tokenLogProbs);
    hasher.combine(segment.temperature);
    hasher.combine(segment.avgLogprob);
    hasher.combine(segment.compressionRatio);
    hasher.combine(segment.noSpeechProb);
    // Fed before the words so that an absent list differs from an empty one: the first feeds
    // false, the second true and then the length 0.
    hasher.combine(segment.words.has_value());
    if (segment.words)
        hasher.combine(*segment.words);
    return hasher.value();
}
