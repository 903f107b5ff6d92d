/*
 * Writes the three model folders, each a manifest describing inputs, outputs and hyperparameters
 * beside a weights file. encoderTensors and decoderTensors derive names and shapes from the
 * dimensions, and the same lists serve the converter as the shapes a checkpoint must have.
 * writeWhisperModels builds each manifest and passes it with its list to writeModel, which pulls
 * the values of one tensor after another from the source. formatOf decides for each tensor whether
 * it is compressed, and the choice is recorded in the manifest, so the manifest is written after
 * the tensors are processed.
 */
#include "tools/lib/WhisperModelWriter.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <numeric>

#include "platform/ml/ModelManifest.h"
#include "platform/ml/Safetensors.h"

namespace ModelTools {

namespace {

using ML::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

// Describes one model input or output as a multi-array of a fixed shape and element type.
ML::MLFeatureDescription feature(const std::string& name, MLMultiArrayDataType dataType,
                                 Shape shape) {
    return {name, ML::MLFeatureType::multiArray,
            ML::MLMultiArrayConstraint{std::move(shape), dataType}};
}

// The weight has one row per output and one column per input, so a layer from 384 to 1536 is
// {1536, 384}. Compression works row by row and relies on the outputs coming first.
void addLinear(std::vector<TensorSpec>& specs, const std::string& name, std::int64_t outputs,
               std::int64_t inputs, bool bias) {
    specs.push_back({name + ".weight", {outputs, inputs}});
    if (bias)
        specs.push_back({name + ".bias", {outputs}});
}

void addNorm(std::vector<TensorSpec>& specs, const std::string& name, std::int64_t width) {
    specs.push_back({name + ".weight", {width}});
    specs.push_back({name + ".bias", {width}});
}

// Lists the four projections of one attention block and the norm that belongs to it. kind
// separates the decoder's self-attention from its attention to the encoder output.
void addAttention(std::vector<TensorSpec>& specs, const std::string& layer, const std::string& kind,
                  std::int64_t width) {
    const auto prefix = layer + "." + kind;
    addLinear(specs, prefix + ".q_proj", width, width, true);
    // The key projection has no bias in the Whisper layout; asking for one would make the
    // converter refuse every ordinary checkpoint.
    addLinear(specs, prefix + ".k_proj", width, width, false);
    addLinear(specs, prefix + ".v_proj", width, width, true);
    addLinear(specs, prefix + ".out_proj", width, width, true);
    // Joined with an underscore, not a dot: the norm is a sibling of the block, as in
    // "encoder.layers.0.self_attn_layer_norm".
    addNorm(specs, prefix + "_layer_norm", width);
}

// fc1 widens to the hidden size and fc2 comes back to the model width, hence the swapped
// arguments.
void addFeedForward(std::vector<TensorSpec>& specs, const std::string& layer, std::int64_t width,
                    std::int64_t hidden) {
    addLinear(specs, layer + ".fc1", hidden, width, true);
    addLinear(specs, layer + ".fc2", width, hidden, true);
    addNorm(specs, layer + ".final_layer_norm", width);
}

// The format a tensor is written in: matrices of weights compressed, when they can be.
ML::WeightFormat formatOf(const TensorSpec& spec, ML::WeightFormat format) {
    // Norm weights also end in ".weight" but have one axis, so the shape test leaves them out. The
    // position table has two axes and has to be excluded by name.
    const bool matrix = spec.shape.size() >= 2 && spec.name.ends_with(".weight") &&
                        spec.name.find("embed_positions") == std::string::npos;
    if (!matrix)
        return ML::WeightFormat::f16;
    // All axes after the first count as one row, as in writeModel. A convolution of shape {384,
    // 80, 3} therefore has 384 rows of 240 columns.
    const auto columns = std::accumulate(spec.shape.begin() + 1, spec.shape.end(), std::int64_t{1},
                                         std::multiplies<>());
    // A q4 row has to divide into whole groups. When it does not, the whole tensor is written in
    // q8, so a q4 model can hold both formats.
    if (format == ML::WeightFormat::q4 && columns % ML::q4GroupSize != 0)
        return ML::WeightFormat::q8;
    return format;
}

// manifest is taken by value because the formats chosen below are added to it, leaving the
// caller's copy as it was.
void writeModel(const std::filesystem::path& folder, ML::ModelManifest manifest,
                const std::vector<TensorSpec>& specs, const TensorSource& source,
                ML::WeightFormat format) {
    ML::SafetensorsWriter writer;
    for (const auto& spec : specs) {
        const auto values = source(spec);
        // The source has no such tensor; it is left out of the weights file altogether, without a
        // placeholder.
        if (!values)
            continue;
        std::vector<_Float16> halves(values->size());
        for (std::size_t i = 0; i < values->size(); ++i) {
            // Every tensor is converted to half precision, also one that will be compressed, so
            // the range check holds for all formats. The largest finite half is 65504: a value of
            // 70000 turns into infinity and is refused with its original number.
            halves[i] = static_cast<_Float16>((*values)[i]);
            if (!std::isfinite(static_cast<float>(halves[i])))
                throw ModelToolsError("Tensor \"" + spec.name + "\" holds the value " +
                                      std::to_string((*values)[i]) +
                                      ", which half precision cannot hold");
        }
        const auto own = formatOf(spec, format);
        if (own == ML::WeightFormat::f16) {
            writer.add(spec.name, ML::SafetensorsDType::F16, spec.shape,
                       std::as_bytes(std::span<const _Float16>(halves)));
            continue;
        }
        const auto rows = spec.shape.front();
        // Gives the same column count as formatOf: 92160 values in 384 rows make 240.
        const auto columns = static_cast<std::int64_t>(values->size()) / rows;
        // Compresses the original floats, not the halves, so the values are not rounded to half
        // precision beforehand.
        const auto compressed = ML::compressWeights(own, values->data(), rows, columns);
        const auto dtype =
            own == ML::WeightFormat::q8 ? ML::SafetensorsDType::I8 : ML::SafetensorsDType::U8;
        // The second axis is the number of code bytes per row, taken from the compressor's result.
        // The tensor is stored with two axes even when its spec has three, so a convolution's
        // original shape is not in the weights file.
        writer.add(spec.name, dtype,
                   {rows, static_cast<std::int64_t>(compressed.codes.size()) / rows},
                   std::as_bytes(std::span<const std::uint8_t>(compressed.codes)));
        // The scales go under the tensor's own name with a suffix, again one row for each row of
        // the matrix.
        writer.add(spec.name + ".scales", ML::SafetensorsDType::F16,
                   {rows, static_cast<std::int64_t>(compressed.scales.size()) / rows},
                   std::as_bytes(std::span<const _Float16>(compressed.scales)));
        // Records the format actually used, which may be q8 where q4 was asked for. Half-precision
        // tensors get no entry, as they have left the loop body by now.
        manifest.weightFormats[spec.name] = own;
    }
    // The folder is first touched here, after all tensors have been converted, so a value that
    // does not fit leaves an earlier model in this folder as it was.
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    if (error)
        throw ModelToolsError("Cannot create " + folder.string() + ": " + error.message());
    std::ofstream out(folder / "model.json", std::ios::binary | std::ios::trunc);
    out << manifest.json();
    // Closing before the test flushes the buffer, so that a full disk shows up as a failed stream
    // here and not unnoticed in the destructor.
    out.close();
    if (!out)
        throw ModelToolsError("Cannot write " + (folder / "model.json").string());
    try {
        writer.write(folder / "weights.safetensors");
    } catch (const std::exception& failure) {
        throw ModelToolsError(failure.what());
    }
}

ML::ModelManifest manifest(const std::string& architecture,
                           nlohmann::ordered_json hyperparameters) {
    ML::ModelManifest result;
    result.architecture = architecture;
    result.hyperparameters = std::move(hyperparameters);
    return result;
}

} // namespace

std::vector<TensorSpec> encoderTensors(const WhisperDimensions& dims) {
    std::vector<TensorSpec> specs{
        {"encoder.conv1.weight", {dims.width, dims.mels, 3}},
        {"encoder.conv1.bias", {dims.width}},
        {"encoder.conv2.weight", {dims.width, dims.width, 3}},
        {"encoder.conv2.bias", {dims.width}},
        {"encoder.embed_positions.weight", {dims.audioContext, dims.width}}};
    for (std::int64_t l = 0; l < dims.audioLayers; ++l) {
        const auto layer = "encoder.layers." + std::to_string(l);
        addAttention(specs, layer, "self_attn", dims.width);
        addFeedForward(specs, layer, dims.width, dims.audioFeedForward);
    }
    addNorm(specs, "encoder.layer_norm", dims.width);
    return specs;
}

std::vector<TensorSpec> decoderTensors(const WhisperDimensions& dims) {
    std::vector<TensorSpec> specs{
        {"decoder.embed_tokens.weight", {dims.vocabulary, dims.width}},
        {"decoder.embed_positions.weight", {dims.textContext, dims.width}}};
    // Each decoder layer has two attention blocks of the same form, one over the text and one over
    // the encoder output, followed by the feed-forward block.
    for (std::int64_t l = 0; l < dims.textLayers; ++l) {
        const auto layer = "decoder.layers." + std::to_string(l);
        addAttention(specs, layer, "self_attn", dims.width);
        addAttention(specs, layer, "encoder_attn", dims.width);
        addFeedForward(specs, layer, dims.width, dims.textFeedForward);
    }
    addNorm(specs, "decoder.layer_norm", dims.width);
    // The false marks the projection as optional. It also keeps the converter from putting
    // "model." before its name.
    specs.push_back({"proj_out.weight", {dims.vocabulary, dims.width}, false});
    return specs;
}

ML::WeightFormat weightFormatNamed(const std::string& name) {
    // The ML:: qualifier is needed, since the plain name would call this function again. The inner
    // function reports an unknown name by an empty result, which becomes an error listing the
    // choices.
    const auto format = ML::weightFormatNamed(name);
    if (!format)
        throw ModelToolsError("The weight format \"" + name + "\" is not one of f16, q8 and q4");
    return *format;
}

void writeWhisperModels(const std::filesystem::path& folder, const WhisperDimensions& dims,
                        const TensorSource& source, ML::WeightFormat format) {
    // With the default 480000 samples this gives 3000 frames, equal to the 2 * 1500 frames of the
    // encoder's input.
    const auto frames = dims.samples / 160;
    // The caches of all decoder layers are stacked along one axis: 4 layers of width 384 make
    // 1536.
    const auto cacheWidth = dims.textLayers * dims.width;
    const auto s = dims.kvCacheLength;

    auto mel = manifest("whisper-mel", {{"n_mels", dims.mels}, {"n_samples", dims.samples}});
    mel.inputs = {feature("audio", MLMultiArrayDataType::float32, {dims.samples})};
    mel.outputs = {feature("melspectrogram_features", MLMultiArrayDataType::float16,
                           {1, dims.mels, 1, frames})};
    // The spectrogram model has no tensors, so the source is not called for it, but it still gets
    // a manifest and a weights file like the others.
    writeModel(folder / "MelSpectrogram.mlmodelc", mel, {}, source, format);

    auto encoder = manifest("whisper-encoder", {{"n_mels", dims.mels},
                                                {"n_audio_ctx", dims.audioContext},
                                                {"n_state", dims.width},
                                                {"n_head", dims.audioHeads},
                                                {"n_layer", dims.audioLayers},
                                                {"n_ffn", dims.audioFeedForward}});
    encoder.inputs = {feature("melspectrogram_features", MLMultiArrayDataType::float16,
                              {1, dims.mels, 1, 2 * dims.audioContext})};
    encoder.outputs = {feature("encoder_output_embeds", MLMultiArrayDataType::float16,
                               {1, dims.width, 1, dims.audioContext})};
    writeModel(folder / "AudioEncoder.mlmodelc", encoder, encoderTensors(dims), source, format);

    auto decoder = manifest("whisper-decoder", {{"n_vocab", dims.vocabulary},
                                                {"n_text_ctx", dims.textContext},
                                                {"n_state", dims.width},
                                                {"n_head", dims.textHeads},
                                                {"n_layer", dims.textLayers},
                                                {"n_ffn", dims.textFeedForward},
                                                {"n_audio_ctx", dims.audioContext},
                                                {"kv_cache_length", s}});
    // The decoder takes one token per call. The caches come in with all s positions, while the
    // cache updates among the outputs hold a single position for the caller to store.
    decoder.inputs = {feature("input_ids", MLMultiArrayDataType::int32, {1}),
                      feature("cache_length", MLMultiArrayDataType::int32, {1}),
                      feature("key_cache", MLMultiArrayDataType::float16, {1, cacheWidth, 1, s}),
                      feature("value_cache", MLMultiArrayDataType::float16, {1, cacheWidth, 1, s}),
                      feature("kv_cache_update_mask", MLMultiArrayDataType::int32, {1, s}),
                      feature("encoder_output_embeds", MLMultiArrayDataType::float16,
                              {1, dims.width, 1, dims.audioContext}),
                      feature("decoder_key_padding_mask", MLMultiArrayDataType::float16, {1, s})};
    decoder.outputs = {
        feature("logits", MLMultiArrayDataType::float16, {1, 1, dims.vocabulary}),
        feature("key_cache_updates", MLMultiArrayDataType::float16, {1, cacheWidth, 1, 1}),
        feature("value_cache_updates", MLMultiArrayDataType::float16, {1, cacheWidth, 1, 1})};
    // The output is declared only when there are heads to read it from. It has one value for each
    // audio position.
    if (!dims.alignmentHeads.empty())
        decoder.outputs.push_back(feature("alignment_heads_weights", MLMultiArrayDataType::float16,
                                          {1, dims.audioContext}));
    decoder.alignmentHeads = dims.alignmentHeads;
    writeModel(folder / "TextDecoder.mlmodelc", decoder, decoderTensors(dims), source, format);
}

} // namespace ModelTools
