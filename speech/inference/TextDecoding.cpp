/*
 * Builds the arrays one window's decode works on, turns the decoding options into the forced
 * prompt, and copies each step's results back into those arrays. prepareDecoderInputs comes first
 * because it allocates everything, and prefillDecoderInputs then replaces the prompt in that same
 * object. The two static update functions hold no state: they check the arrays against each other,
 * then write straight into the storage of the target arrays, although these are passed as const
 * references. Every failed check throws WhisperError before anything is written.
 */
#include "speech/inference/TextDecoding.h"

#include <algorithm>
#include <string>

#include "core/support/MLMultiArrayExtensions.h"
#include "platform/ml/ThreadPool.h"
#include "speech/inference/DecodingInputs.h"
#include "speech/values/WhisperError.h"
#include "speech/values/WhisperTokenizer.h"

namespace Sonalet {

namespace {

using ML::MLMultiArray;
using ML::MLMultiArrayDataType;

// Both limits count list entries before textTokens filters them. The longest forced prompt is
// therefore 1 + 111 + 4 + 112 = 228 tokens: the start-of-previous token, previous text, the four
// tokens of a multilingual model, and the prefix.
constexpr std::size_t promptTokenLimit = 111;
constexpr std::size_t prefixTokenLimit = 112;
// Cache rows copied by one task of the parallel copy.
constexpr std::int64_t rowsPerTask = 512;

// The last `limit` tokens of the list that are text tokens, in order.
std::vector<int> textTokens(const std::vector<int>& tokens, std::size_t limit,
                            int specialTokenBegin) {
    // The size test keeps the iterator from moving ahead of begin(). The cut comes before the
    // filter, so special tokens in the tail use up the limit: with limit 3 and specialTokenBegin
    // 100, the list 5, 6, 200, 7 gives the tail 6, 200, 7 and the result 6, 7.
    const auto first =
        tokens.size() > limit ? tokens.end() - static_cast<std::ptrdiff_t>(limit) : tokens.begin();
    std::vector<int> kept;
    std::copy_if(first, tokens.end(), std::back_inserter(kept),
                 [&](int token) { return token >= 0 && token < specialTokenBegin; });
    return kept;
}

// Must run before a caller indexes shape() or strides() or casts dataPointer() to _Float16*: the
// dimension count bounds the indexing and the data type justifies the cast.
void expectHalfArray(const MLMultiArray& array, std::size_t dimensions, const char* role) {
    if (array.dataType() != MLMultiArrayDataType::float16 || array.shape().size() != dimensions)
        throw WhisperError::decodingFailed(std::string("The ") + role +
                                           " is not a float16 array of " +
                                           std::to_string(dimensions) + " dimensions");
}

} // namespace

std::shared_ptr<DecodingInputsType>
TextDecoding::prepareDecoderInputs(const std::vector<int>& prompt) {
    const auto embedDim = kvCacheEmbedDim();
    if (!embedDim)
        throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
    const auto maxSequenceLength = kvCacheMaxSequenceLength();
    if (!maxSequenceLength)
        throw WhisperError::prepareDecoderInputsFailed(
            "Unable to determine kvCacheMaxSequenceLength");
    const auto encoderOutputDim = windowSize();
    if (!encoderOutputDim)
        throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
    const std::int64_t e = *embedDim, s = *maxSequenceLength, w = *encoderOutputDim;

    using OndrelCore::makeMultiArray;
    auto inputIds = makeMultiArray({1}, MLMultiArrayDataType::int32, std::int32_t{0});
    auto cacheLength = makeMultiArray({1}, MLMultiArrayDataType::int32, std::int32_t{0});
    auto keyCache = makeMultiArray({1, e, 1, s}, MLMultiArrayDataType::float16, _Float16{0});
    auto valueCache = makeMultiArray({1, e, 1, s}, MLMultiArrayDataType::float16, _Float16{0});
    // One row per cache position, one column per encoder output position. updateAlignmentWeights
    // starts at row 1, so it leaves row 0 at zero.
    auto alignmentWeights = makeMultiArray({s, w}, MLMultiArrayDataType::float16, _Float16{0});
    auto kvCacheUpdateMask = makeMultiArray({1, s}, MLMultiArrayDataType::int32, std::int32_t{0});
    auto decoderKeyPaddingMask = makeMultiArray({1, s}, MLMultiArrayDataType::float16,
                                                static_cast<_Float16>(closedPosition));
    // The two masks have opposite senses: 1 marks the position to write in the update mask, while
    // 0 opens a position in the padding mask, whose other entries stay at closedPosition.
    kvCacheUpdateMask[0] = 1;
    decoderKeyPaddingMask[0] = 0;
    return std::make_shared<DecodingInputs>(
        prompt, std::move(inputIds), std::move(cacheLength), std::move(keyCache),
        std::move(valueCache), std::move(alignmentWeights), std::move(kvCacheUpdateMask),
        std::move(decoderKeyPaddingMask));
}

std::shared_ptr<DecodingInputsType>
TextDecoding::prefillDecoderInputs(std::shared_ptr<DecodingInputsType> inputs,
                                   const std::optional<DecodingOptions>& options) {
    const auto tokenizer = this->tokenizer();
    if (!tokenizer)
        throw WhisperError::tokenizerUnavailable();
    // The masks set below are not part of the DecodingInputsType interface, hence the cast. A null
    // pointer also casts to null and ends in the same error.
    const auto decodingInputs = std::dynamic_pointer_cast<DecodingInputs>(inputs);
    if (!decodingInputs)
        throw WhisperError::prepareDecoderInputsFailed(
            "Unable to cast decoderInputs to DecodingInputs");

    const auto& special = tokenizer->specialTokens();
    // Without options this single token is the whole prompt.
    std::vector<int> prompt{special.startOfTranscriptToken};
    if (options) {
        if (isModelMultilingual()) {
            // A tokenizer answers a text outside its vocabulary with its unknown-token id (the
            // end token of the Whisper vocabulary), which is no language.
            const auto language =
                tokenizer->convertTokenToId("<|" + options->language.value_or("en") + "|>");
            prompt.push_back(language && tokenizer->allLanguageTokens().count(*language)
                                 ? *language
                                 : special.englishToken);
            const char* task =
                options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>";
            prompt.push_back(tokenizer->convertTokenToId(task).value_or(special.transcribeToken));
        }
        // Pushed for every model, multilingual or not, so an English-only prompt has two tokens
        // here and a multilingual one has four.
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken
                                                    : special.timeTokenBegin);
        if (options->promptTokens) {
            auto withPrevious =
                textTokens(*options->promptTokens, promptTokenLimit, special.specialTokenBegin);
            // The marker goes in even when the filter has left no previous text, so an empty
            // promptTokens list still differs from an absent one.
            withPrevious.insert(withPrevious.begin(), special.startOfPreviousToken);
            withPrevious.insert(withPrevious.end(), prompt.begin(), prompt.end());
            prompt = std::move(withPrevious);
        }
        if (options->prefixTokens) {
            const auto prefix =
                textTokens(*options->prefixTokens, prefixTokenLimit, special.specialTokenBegin);
            prompt.insert(prompt.end(), prefix.begin(), prefix.end());
        }
    }
    // Replaces the prompt that prepareDecoderInputs stored; nothing of the old one is kept.
    decodingInputs->setInitialPrompt(std::move(prompt));
    decodingInputs->kvCacheUpdateMask()[0] = 1;
    decodingInputs->decoderKeyPaddingMask()[0] = 0;
    return inputs;
}

void TextDecoding::updateKVCache(const MLMultiArray& keyTensor, const MLMultiArray& keySlice,
                                 const MLMultiArray& valueTensor, const MLMultiArray& valueSlice,
                                 std::int64_t insertAtIndex) {
    expectHalfArray(keyTensor, 4, "key cache");
    expectHalfArray(valueTensor, 4, "value cache");
    expectHalfArray(keySlice, 4, "key cache update");
    expectHalfArray(valueSlice, 4, "value cache update");
    // Equal shapes within each pair let the bounds taken below from the key arrays hold for the
    // value arrays too.
    if (valueTensor.shape() != keyTensor.shape() || valueSlice.shape() != keySlice.shape() ||
        keySlice.shape()[1] != keyTensor.shape()[1])
        throw WhisperError::decodingFailed(
            "The key-value cache updates " + ML::shapeText(keySlice.shape()) + " and " +
            ML::shapeText(valueSlice.shape()) + " do not fit the caches " +
            ML::shapeText(keyTensor.shape()));
    const auto rows = keyTensor.shape()[1];
    const auto columns = keySlice.shape()[3];
    const auto positions = keyTensor.shape()[3];
    // The bound also covers a slice wider than the cache: positions - columns is then negative and
    // every index is refused. With 10 positions and 3 columns the last accepted index is 7,
    // filling columns 7 to 9.
    if (insertAtIndex < 0 || insertAtIndex > positions - columns)
        throw WhisperError::decodingFailed("Cache position " + std::to_string(insertAtIndex) +
                                           " is outside the key-value cache of " +
                                           std::to_string(positions) + " positions");

    const auto* key = static_cast<const _Float16*>(keySlice.dataPointer());
    const auto* value = static_cast<const _Float16*>(valueSlice.dataPointer());
    auto* keys = static_cast<_Float16*>(keyTensor.dataPointer());
    auto* values = static_cast<_Float16*>(valueTensor.dataPointer());
    const auto& keyFrom = keySlice.strides();
    const auto& valueFrom = valueSlice.strides();
    const auto& keyTo = keyTensor.strides();
    const auto& valueTo = valueTensor.strides();
    // Rounds up so that a partial last block gets its own task: 1280 rows give (1280 + 511) / 512
    // = 3 tasks, the last covering rows 1024 to 1279.
    const auto tasks = (rows + rowsPerTask - 1) / rowsPerTask;
    // Tasks write disjoint row ranges and so need no lock. The lambda captures locals by
    // reference, which relies on parallelFor returning only after all tasks have finished.
    ML::ThreadPool::shared().parallelFor(tasks, [&](std::int64_t task) {
        const auto end = std::min(rows, (task + 1) * rowsPerTask);
        for (auto j = task * rowsPerTask; j < end; ++j)
            for (std::int64_t k = 0; k < columns; ++k) {
                const auto column = insertAtIndex + k;
                // Strides count elements, and axes 1 and 3 suffice because the other two are taken
                // at index 0. In an unpadded [1, 4, 1, 8] cache, row 2 and column 5 land at 2 * 8
                // + 5 = 21.
                keys[j * keyTo[1] + column * keyTo[3]] = key[j * keyFrom[1] + k * keyFrom[3]];
                values[j * valueTo[1] + column * valueTo[3]] =
                    value[j * valueFrom[1] + k * valueFrom[3]];
            }
    });
}

void TextDecoding::updateAlignmentWeights(const MLMultiArray& alignmentTensor,
                                          const MLMultiArray& alignmentSlice,
                                          std::int64_t insertAtIndex) {
    expectHalfArray(alignmentTensor, 2, "alignment array");
    expectHalfArray(alignmentSlice, 2, "alignment weights");
    const auto rows = alignmentTensor.shape()[0];
    const auto columns = alignmentTensor.shape()[1];
    if (alignmentSlice.shape()[1] != columns)
        throw WhisperError::decodingFailed(
            "The alignment weights " + ML::shapeText(alignmentSlice.shape()) +
            " do not fit the alignment array " + ML::shapeText(alignmentTensor.shape()));
    // The target is one row past the fed position, so the last position has no row: with 10 rows,
    // index 8 fills row 9 and index 9 is refused.
    if (insertAtIndex < 0 || insertAtIndex + 1 >= rows)
        throw WhisperError::decodingFailed("Alignment row " + std::to_string(insertAtIndex + 1) +
                                           " is outside the alignment array of " +
                                           std::to_string(rows) + " rows");
    const auto* from = static_cast<const _Float16*>(alignmentSlice.dataPointer());
    auto* to = static_cast<_Float16*>(alignmentTensor.dataPointer());
    const auto& fromStrides = alignmentSlice.strides();
    const auto& toStrides = alignmentTensor.strides();
    // Only the first row of the slice is read, so its row stride plays no part.
    for (std::int64_t c = 0; c < columns; ++c)
        to[(insertAtIndex + 1) * toStrides[0] + c * toStrides[1]] = from[c * fromStrides[1]];
}

} // namespace Sonalet
