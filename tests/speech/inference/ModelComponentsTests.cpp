/*
 * Drives the mel, encoder and decoder components through loading, size queries and predictions,
 * using small models written to disk and in-memory networks. Audio samples become a mel window,
 * the mel features become encoder output, and the decoder reads that output one token at a time
 * while the test carries its caches and masks from step to step. One test compares this path with
 * stored reference values. The others cover what happens around a prediction: failed loads, a
 * model that is absent or replaced, a stop request, signpost intervals, a missing output and use
 * from several threads.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InferenceTestSupport.h"
#include "core/support/CancellationError.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Safetensors.h"
#include "speech/audio/AudioProcessing.h"
#include "speech/inference/AudioEncoder.h"
#include "speech/inference/DecodingInputs.h"
#include "speech/inference/FeatureExtractor.h"
#include "speech/inference/TextDecoder.h"
#include "speech/values/WhisperError.h"
#include "tests/support/TestPaths.h"
#include "tools/lib/RandomWhisperModel.h"
#include "tools/lib/WhisperCheckpointConverter.h"

namespace fs = std::filesystem;
using InferenceTest::tinyModelFolder;
using ML::MLFeatureType;
using ML::MLMultiArray;
using ML::MLMultiArrayDataType;
using OndrelCore::ModelState;
using Platform::SignpostEvent;
using Sonalet::AudioEncoder;
using Sonalet::FeatureExtractor;
using Sonalet::WhisperError;

namespace {

// A network that counts its predictions and gives what body makes of the inputs.
class CountingNetwork : public ML::Architecture {
public:
    using Body = std::function<Features(const Features&)>;
    explicit CountingNetwork(Body body) : body_(std::move(body)) {}
    // Counts before it calls the body, so a prediction is counted even if the body throws.
    Features predict(const Features& inputs, Features*) const override {
        ++calls;
        return body_(inputs);
    }
    // It is mutable because predict is const, and atomic so that predictions on different threads
    // could be counted.
    mutable std::atomic<int> calls{0};

private:
    Body body_;
};

// Leaves out an explicit type for the common half-precision case; audio inputs pass float32
// themselves.
ML::MLFeatureDescription multiArray(const std::string& name, std::vector<std::int64_t> shape,
                                    MLMultiArrayDataType dataType = MLMultiArrayDataType::float16) {
    return {name, MLFeatureType::multiArray,
            ML::MLMultiArrayConstraint{std::move(shape), dataType}};
}

// A model of that description, run by the network (none: a network that is never asked).
std::shared_ptr<ML::MLModel>
describedModel(std::vector<ML::MLFeatureDescription> inputs,
               std::vector<ML::MLFeatureDescription> outputs,
               std::shared_ptr<const ML::Architecture> network = nullptr) {
    // Each description is filed under its own name, the key by which the components look up their
    // features.
    ML::MLModelDescription description;
    for (auto& input : inputs)
        description.inputDescriptionsByName.emplace(input.name, input);
    for (auto& output : outputs)
        description.outputDescriptionsByName.emplace(output.name, output);
    return std::make_shared<ML::MLModel>(std::move(description), std::move(network),
                                         ML::MLModelConfiguration{});
}

fs::path modelPath(const fs::path& folder, const std::string& name) {
    return folder / (name + ".mlmodelc");
}

// A window of a 440 Hz tone, fitted as the audio processor fits it.
MLMultiArray toneWindow() {
    // Three seconds at 16 kHz. padOrTrimAudio then brings the samples to the window length the mel
    // model expects, so the rest of the window is padding.
    std::vector<float> samples(16000 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    return *Sonalet::AudioProcessing::padOrTrimAudio(samples);
}

// Converts the elements to float32 in a plain vector, so half-precision results can be compared
// with float references.
std::vector<float> floats(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    ML::copyElements(array, values.data(), MLMultiArrayDataType::float32);
    return values;
}

float maxDifference(const std::vector<float>& a, std::span<const float> b) {
    // A size mismatch is reported without ending the test, so the loop stops at the shorter length
    // and reads past neither side.
    EXPECT_EQ(a.size(), b.size());
    float difference = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        difference = std::max(difference, std::abs(a[i] - b[i]));
    return difference;
}

// Collects signpost events for later checks. The callback holds a pointer to this object, so a
// Recorder has to stay in place and outlive the components that use its signposter.
struct Recorder {
    std::vector<SignpostEvent> events;
    std::mutex mutex;
    // Declared last so that events and mutex exist before the callback can run, and are destroyed
    // after the signposter.
    Platform::Signposter signposter{{"com.ondrel.sonalet", "test"}, [this](const SignpostEvent& e) {
                                        std::lock_guard lock(mutex);
                                        events.push_back(e);
                                    }};
};

struct Component {
    const char* name;
    // Returns the shared base type, so one test body can exercise the three components in turn.
    std::function<std::unique_ptr<Sonalet::WhisperMLModel>()> make;
};

// The name is also the model's file name without its extension, because modelPath builds the path
// from it.
const Component components[] = {
    {"MelSpectrogram", [] { return std::make_unique<FeatureExtractor>(); }},
    {"AudioEncoder", [] { return std::make_unique<AudioEncoder>(); }},
    {"TextDecoder", [] { return std::make_unique<Sonalet::TextDecoder>(); }},
};

} // namespace

TEST(ModelComponents, LoadPrewarmUnloadAndFailedLoads) {
    InferenceTest::TemporaryFolder damaged;
    fs::create_directories(damaged.path() / "Broken.mlmodelc");
    // The JSON is cut off after a comma. The temporary stream closes at the end of the statement,
    // so the text is on disk before any load tries to read it.
    std::ofstream(damaged.path() / "Broken.mlmodelc" / "model.json") << "{\"format_version\": 1,";
    for (const auto& component : components) {
        SCOPED_TRACE(component.name);
        const auto at = modelPath(tinyModelFolder(), component.name);
        auto model = component.make();
        EXPECT_EQ(model->modelState(), ModelState::unloaded);
        // Unloading with no model held is allowed and leaves the state unchanged.
        model->unloadModel();
        EXPECT_EQ(model->modelState(), ModelState::unloaded);

        model->loadModel(at, ML::MLComputeUnits::cpuOnly);
        ASSERT_TRUE(model->model());
        EXPECT_EQ(model->modelState(), ModelState::loaded);
        EXPECT_EQ(model->model()->configuration().computeUnits, ML::MLComputeUnits::cpuOnly);

        // Keeps the pointer so that the checks below can tell the very same model from an equal
        // one loaded again.
        const auto held = model->model();
        for (const auto& bad :
             {damaged.path() / "Missing.mlmodelc", damaged.path() / "Broken.mlmodelc"}) {
            // A load that fails, from a missing folder or from unreadable JSON, throws and leaves
            // the model held before in place. A caller can therefore go on using it after catching
            // the error.
            EXPECT_THROW(model->loadModel(bad, ML::MLComputeUnits::all, false), ML::MLModelError);
            EXPECT_EQ(model->model(), held);
        }

        // With the last argument true the model is loaded only to prewarm it. Nothing is held
        // afterwards, and the model loaded earlier is dropped too, so a normal load has to follow
        // before any prediction.
        model->loadModel(at, ML::MLComputeUnits::all, true);
        EXPECT_FALSE(model->model());
        EXPECT_EQ(model->modelState(), ModelState::unloaded);
        model->loadModel(at, ML::MLComputeUnits::all);
        model->unloadModel();
        EXPECT_EQ(model->modelState(), ModelState::unloaded);
    }
}

TEST(ModelComponents, DimensionsFollowTheModelHeldAtEachCall) {
    FeatureExtractor mel;
    AudioEncoder encoder;
    Sonalet::TextDecoder decoder;
    // The lambdas refer to the components themselves, so the same list can be asked before any
    // load, after the first models and after the second ones. A size remembered from an earlier
    // model would fail the later rounds.
    const std::pair<const char*, std::function<std::optional<int>()>> queries[] = {
        {"melCount", [&] { return mel.melCount(); }},
        {"windowSamples", [&] { return mel.windowSamples(); }},
        {"encoder embedSize", [&] { return encoder.embedSize(); }},
        {"sequenceLength", [&] { return encoder.sequenceLength(); }},
        {"logitsSize", [&] { return decoder.logitsSize(); }},
        {"kvCacheEmbedDim", [&] { return decoder.kvCacheEmbedDim(); }},
        {"kvCacheMaxSequenceLength", [&] { return decoder.kvCacheMaxSequenceLength(); }},
        {"windowSize", [&] { return decoder.windowSize(); }},
        {"decoder embedSize", [&] { return decoder.embedSize(); }},
    };
    for (const auto& [name, query] : queries)
        EXPECT_FALSE(query()) << name;
    EXPECT_FALSE(decoder.supportsWordTimestamps());

    mel.loadModel(modelPath(tinyModelFolder(), "MelSpectrogram"), ML::MLComputeUnits::all);
    encoder.loadModel(modelPath(tinyModelFolder(), "AudioEncoder"), ML::MLComputeUnits::all);
    decoder.loadModel(modelPath(tinyModelFolder(), "TextDecoder"), ML::MLComputeUnits::all);
    // These follow the order of the queries, so a new query needs its value at the same position
    // here and in the second list. The 480000 samples are 30 seconds at 16 kHz, or 320 samples for
    // each of the 1500 encoder positions.
    const int tiny[] = {80, 480000, 64, 1500, 51865, 128, 224, 1500, 64};
    for (std::size_t i = 0; i < std::size(queries); ++i)
        EXPECT_EQ(queries[i].second(), tiny[i]) << queries[i].first;
    EXPECT_TRUE(decoder.supportsWordTimestamps());

    InferenceTest::TemporaryFolder other;
    auto dimensions = InferenceTest::tinyDimensions(8, 16, 51864);
    // Must happen before the models are written. Without alignment heads the decoder has no word
    // timestamps to offer, which the last check of this test confirms.
    dimensions.alignmentHeads.clear();
    ModelTools::writeRandomWhisperModels(other.path(), dimensions, 1);
    // The new models are loaded over the old ones without unloading first.
    mel.loadModel(modelPath(other.path(), "MelSpectrogram"), ML::MLComputeUnits::all);
    encoder.loadModel(modelPath(other.path(), "AudioEncoder"), ML::MLComputeUnits::all);
    decoder.loadModel(modelPath(other.path(), "TextDecoder"), ML::MLComputeUnits::all);
    // The shorter model has 16 encoder positions, so its window is 16 * 320 = 5120 samples. The
    // cache length falls to 8 and the vocabulary to 51864, while the widths stay the same.
    const int small[] = {80, 16 * 320, 64, 16, 51864, 128, 8, 16, 64};
    for (std::size_t i = 0; i < std::size(queries); ++i)
        EXPECT_EQ(queries[i].second(), small[i]) << queries[i].first;
    EXPECT_FALSE(decoder.supportsWordTimestamps());
}

TEST(ModelComponents, DimensionsOfFeaturesThatCannotGiveThemAreAbsent) {
    FeatureExtractor mel;
    // Two ways for a size to be unreadable: the input is an image, not an array, and the output is
    // an array without a shape constraint. Both have to give an empty result, not an error.
    ML::MLFeatureDescription image{"audio", MLFeatureType::image, std::nullopt};
    ML::MLFeatureDescription unconstrained{"melspectrogram_features", MLFeatureType::multiArray,
                                           std::nullopt};
    mel.setModel(describedModel({image}, {unconstrained}));
    EXPECT_FALSE(mel.windowSamples());
    EXPECT_FALSE(mel.melCount());
    mel.setModel(describedModel({multiArray("audio", {16000}, MLMultiArrayDataType::float32)},
                                {multiArray("melspectrogram_features", {80})}));
    EXPECT_EQ(mel.windowSamples(), 16000);
    EXPECT_FALSE(mel.melCount()); // the shape is shorter than the entry read

    Sonalet::TextDecoder decoder;
    // A two-entry shape is long enough for the embedding size, read from the second entry, but too
    // short for the sequence length. The window and logits sizes are absent because their features
    // are not described at all.
    decoder.setModel(describedModel({multiArray("key_cache", {1, 4})}, {}));
    EXPECT_EQ(decoder.kvCacheEmbedDim(), 4);
    EXPECT_FALSE(decoder.kvCacheMaxSequenceLength());
    EXPECT_FALSE(decoder.windowSize());
    EXPECT_FALSE(decoder.logitsSize());
    EXPECT_FALSE(decoder.supportsWordTimestamps());
}

// The converted reference checkpoint, run through the components as the pipeline runs it,
// matches the outputs of the model authors' implementation.
TEST(ModelComponents, ReferenceWindowRunsThroughMelEncoderAndPrefilledDecoderSteps) {
    const auto checkpoint = fs::path(TestPaths::fixturesFolder) / "whisper-tiny-random";
    InferenceTest::TemporaryFolder folder;
    // The stored checkpoint is converted into a temporary folder first, so the conversion is
    // tested along with the components.
    ModelTools::convertWhisperCheckpoint(checkpoint, folder.path(),
                                         fs::path(TestPaths::fixturesFolder) / "tokenizers" /
                                             "whisper-multilingual");
    const auto golden = ML::SafetensorsFile::open(checkpoint / "golden.safetensors");
    const auto reference = [&](const char* name) {
        return golden->tensors().at(name).values<float>();
    };

    FeatureExtractor mel;
    AudioEncoder encoder;
    Sonalet::TextDecoder decoder;
    mel.loadModel(modelPath(folder.path(), "MelSpectrogram"), ML::MLComputeUnits::all);
    encoder.loadModel(modelPath(folder.path(), "AudioEncoder"), ML::MLComputeUnits::all);
    decoder.loadModel(modelPath(folder.path(), "TextDecoder"), ML::MLComputeUnits::all);
    // The tokenizer and the multilingual flag are set before the inputs are prefilled below, where
    // the initial prompt is made.
    decoder.setTokenizer(InferenceTest::multilingualTokenizer());
    decoder.setIsModelMultilingual(true);

    const auto audio = reference("audio");
    // The reference audio is copied into a vector of its own because padOrTrimAudio is given owned
    // samples.
    const auto window =
        *Sonalet::AudioProcessing::padOrTrimAudio(std::vector<float>(audio.begin(), audio.end()));
    const auto features = *mel.logMelSpectrogram(window);
    ASSERT_EQ(features.shape(), (std::vector<std::int64_t>{1, 80, 1, 3000}));
    EXPECT_LE(maxDifference(floats(features), reference("mel")), 2e-3f);
    // Feeds the features computed here, not the reference ones, so the encoder tolerance below
    // also covers the small error of the mel stage.
    const auto embeds = *encoder.encodeFeatures(features);
    ASSERT_EQ(embeds.shape(), (std::vector<std::int64_t>{1, 64, 1, 1500}));

    // The decoder attends to the reference encoder output, so its tolerance holds exactly.
    const auto encoderOut = reference("encoder_out");
    MLMultiArray referenceEmbeds({1, 64, 1, 1500}, MLMultiArrayDataType::float16);
    // The reference stores frame after frame with 64 channels each, while the model wants channel
    // after channel with 1500 frames each. Frame 2 of channel 3 moves from 2 * 64 + 3 = 131 to 3 *
    // 1500 + 2 = 4502.
    for (std::int64_t frame = 0; frame < 1500; ++frame)
        for (std::int64_t channel = 0; channel < 64; ++channel)
            referenceEmbeds[channel * 1500 + frame] = encoderOut[frame * 64 + channel];
    EXPECT_LE(maxDifference(floats(embeds), floats(referenceEmbeds)), 3e-2f);

    auto prepared =
        decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({}), Sonalet::DecodingOptions{});
    // The cast to a reference throws if the decoder prepared another kind of inputs, so the code
    // below can use the fields directly.
    auto& inputs = dynamic_cast<Sonalet::DecodingInputs&>(*prepared);
    const auto tokens = golden->tensors().at("tokens").values<std::int32_t>();
    const auto logits = reference("logits");
    const auto alignment = reference("alignment");
    EXPECT_EQ(tokens[0], inputs.initialPrompt()[0]);
    // Each pass feeds one token, checks the step against the reference, then prepares the caches
    // and masks for the next position. The last pass still writes at p + 1, so the token list has
    // to be shorter than the masks.
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(tokens.size()); ++p) {
        SCOPED_TRACE("position " + std::to_string(p));
        // The reference token is fed whatever the decoder predicted, so one wrong choice cannot
        // change the inputs of the following positions.
        inputs.inputIds()[0] = tokens[static_cast<std::size_t>(p)];
        // The number of cached positions equals the current position, since one position is added
        // per step.
        inputs.cacheLength()[0] = static_cast<double>(p);
        const auto step = decoder.predictLogits(
            {inputs.inputIds(), inputs.cacheLength(), inputs.keyCache(), inputs.valueCache(),
             inputs.kvCacheUpdateMask(), referenceEmbeds, inputs.decoderKeyPaddingMask()});
        ASSERT_TRUE(step && step->logits && step->cache);
        // The reference logits lie end to end, 51865 per position, so position 2 starts at value
        // 103730.
        const auto expected = logits.subspan(static_cast<std::size_t>(p) * 51865, 51865);
        const auto actual = floats(*step->logits);
        EXPECT_LE(maxDifference(actual, expected), 5e-2f);
        // Small differences within the tolerance could still swap two close candidates, so the
        // best token is compared as well.
        EXPECT_EQ(std::max_element(actual.begin(), actual.end()) - actual.begin(),
                  std::max_element(expected.begin(), expected.end()) - expected.begin());
        EXPECT_LE(maxDifference(floats(*step->cache->alignmentWeights),
                                alignment.subspan(static_cast<std::size_t>(p) * 1500, 1500)),
                  2e-3f);
        // Copies the new key and value entries into the caches at position p. The next step
        // attends to them, so this has to come before the next prediction.
        Sonalet::TextDecoding::updateKVCache(inputs.keyCache(), *step->cache->keyCache,
                                             inputs.valueCache(), *step->cache->valueCache, p);
        // Zero in the padding mask means a position may be attended to, so this opens the next
        // one. The update mask holds a single one, which moves from p to p + 1 to mark where the
        // next step writes.
        inputs.decoderKeyPaddingMask()[p + 1] = 0;
        inputs.kvCacheUpdateMask()[p] = 0;
        inputs.kvCacheUpdateMask()[p + 1] = 1;
        Sonalet::TextDecoding::updateAlignmentWeights(inputs.alignmentWeights(),
                                                      *step->cache->alignmentWeights, p);
    }
}

TEST(ModelComponents, StagesWithoutAModelOrWithAStoppedTokenNeverReachTheModel) {
    Recorder recorder;
    FeatureExtractor mel(recorder.signposter);
    AudioEncoder encoder(recorder.signposter);
    const auto window = toneWindow();
    // Wrapping both calls as functions without a result lets one loop check stages that take and
    // return different things. The window is no valid encoder input, but without a model the call
    // fails before that matters.
    for (const auto& call : {std::function<void()>([&] { mel.logMelSpectrogram(window); }),
                             std::function<void()>([&] { encoder.encodeFeatures(window); })}) {
        try {
            call();
            FAIL() << "a stage ran without a model";
        } catch (const WhisperError& error) {
            // The error case is checked as well as the text, because callers can branch on the
            // case while the text is for people.
            EXPECT_EQ(error.errorCase(), WhisperError::Case::modelsUnavailable);
            EXPECT_STREQ(error.what(), "Models are unavailable");
        }
    }

    const auto network =
        std::make_shared<CountingNetwork>([](const auto&) { return ML::Architecture::Features{}; });
    // One network serves the three stages, so its single counter shows whether any of them got
    // through to a prediction.
    mel.setModel(describedModel({}, {}, network));
    encoder.setModel(describedModel({}, {}, network));
    Sonalet::TextDecoder decoder;
    decoder.setModel(describedModel({}, {}, network));
    std::stop_source stopped;
    // The stop is requested before the calls, so each stage has to notice it on entry.
    stopped.request_stop();
    EXPECT_THROW(mel.logMelSpectrogram(window, stopped.get_token()), OndrelCore::CancellationError);
    EXPECT_THROW(encoder.encodeFeatures(window, stopped.get_token()),
                 OndrelCore::CancellationError);
    // A single int32 value fills all seven inputs. It is no usable decoder input, which does not
    // matter because the stop ends the call before the network is asked.
    const MLMultiArray any({1}, MLMultiArrayDataType::int32);
    EXPECT_THROW(decoder.predictLogits({any, any, any, any, any, any, any}, stopped.get_token()),
                 OndrelCore::CancellationError);
    EXPECT_EQ(network->calls, 0);
    // Neither a missing model nor a stop leaves an interval behind in the mel and encoder stages,
    // so a trace shows only predictions that were really attempted.
    EXPECT_TRUE(recorder.events.empty());
}

TEST(ModelComponents, EachPredictionIsOneSignpostIntervalClosedAlsoWhenItFails) {
    Recorder recorder;
    FeatureExtractor mel(recorder.signposter);
    AudioEncoder encoder(recorder.signposter);
    mel.loadModel(modelPath(tinyModelFolder(), "MelSpectrogram"), ML::MLComputeUnits::all);
    encoder.loadModel(modelPath(tinyModelFolder(), "AudioEncoder"), ML::MLComputeUnits::all);
    // The two successful calls come first and the two failing ones after them, which fixes the
    // order of the names expected below.
    const auto features = *mel.logMelSpectrogram(toneWindow());
    encoder.encodeFeatures(features);
    const MLMultiArray wrongShape({100}, MLMultiArrayDataType::float32);
    EXPECT_THROW(mel.logMelSpectrogram(wrongShape), ML::MLModelError);
    EXPECT_THROW(encoder.encodeFeatures(wrongShape), ML::MLModelError);

    const char* names[] = {"ExtractAudioFeatures", "EncodeAudio", "ExtractAudioFeatures",
                           "EncodeAudio"};
    // Four calls with a begin and an end each give eight events. The check stops the test on any
    // other number, because the loop indexes up to 7.
    ASSERT_EQ(recorder.events.size(), 8u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The calls run one after another on this thread, so call i owns events 2 * i and 2 * i +
        // 1. Matching ids tie each end to its begin, also for the calls that threw.
        const auto& begin = recorder.events[2 * i];
        const auto& end = recorder.events[2 * i + 1];
        EXPECT_EQ(begin.kind, SignpostEvent::Kind::intervalBegin);
        EXPECT_EQ(end.kind, SignpostEvent::Kind::intervalEnd);
        EXPECT_EQ(begin.name, names[i]);
        EXPECT_EQ(end.name, names[i]);
        EXPECT_EQ(begin.id, end.id);
        EXPECT_EQ(end.message, "");
    }
}

TEST(ModelComponents, APredictionWithoutTheStagesOutputIsAnError) {
    // The prediction itself succeeds, but its only output has a name that neither stage asks for.
    const auto network = std::make_shared<CountingNetwork>([](const auto&) {
        return ML::Architecture::Features{
            {"other", MLMultiArray({1}, MLMultiArrayDataType::float16)}};
    });
    FeatureExtractor mel;
    mel.setModel(describedModel({}, {multiArray("other", {1})}, network));
    AudioEncoder encoder;
    // The encoder borrows the same model, so both stages raise the same counter.
    encoder.setModel(mel.model());
    const auto window = toneWindow();
    try {
        mel.logMelSpectrogram(window);
        FAIL() << "a missing output passed";
    } catch (const WhisperError& error) {
        // The message names the feature that was looked for, which tells whoever converts a model
        // what is missing from it.
        EXPECT_STREQ(error.what(), "The model output has no \"melspectrogram_features\" feature");
    }
    EXPECT_THROW(encoder.encodeFeatures(window), WhisperError);
    // Both predictions ran, so the errors come from reading the outputs and not from a check made
    // beforehand.
    EXPECT_EQ(network->calls, 2);
}

TEST(ModelComponents, ConcurrentPredictionsEqualRunsApartWhileTheModelIsSwapped) {
    FeatureExtractor mel;
    AudioEncoder encoder;
    const auto melPath = modelPath(tinyModelFolder(), "MelSpectrogram");
    const auto encoderPath = modelPath(tinyModelFolder(), "AudioEncoder");
    mel.loadModel(melPath, ML::MLComputeUnits::all);
    encoder.loadModel(encoderPath, ML::MLComputeUnits::all);
    const auto window = toneWindow();
    // Results from a quiet run are taken before the swapping starts and serve as the values each
    // concurrent run has to equal exactly.
    const auto features = *mel.logMelSpectrogram(window);
    const auto apart = floats(*encoder.encodeFeatures(features));
    const auto melApart = floats(features);

    std::atomic<bool> done{false};
    std::atomic<int> completed{0};
    // The encoder is unloaded before each reload, so a worker may find it without a model. The mel
    // model is only replaced, so its stage has one at every moment.
    std::thread swapper([&] {
        while (!done) {
            encoder.unloadModel();
            encoder.loadModel(encoderPath, ML::MLComputeUnits::all);
            mel.loadModel(melPath, ML::MLComputeUnits::all);
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&] {
            // The mel call stands outside the try block because it has no excuse to fail here. The
            // encoder may report that no model is there, but if it does return, its result has to
            // match the quiet run, even when the model is swapped during the prediction.
            for (int run = 0; run < 2; ++run) {
                EXPECT_EQ(floats(*mel.logMelSpectrogram(window)), melApart);
                try {
                    EXPECT_EQ(floats(*encoder.encodeFeatures(features)), apart);
                    ++completed;
                } catch (const WhisperError& error) {
                    EXPECT_EQ(error.errorCase(), WhisperError::Case::modelsUnavailable);
                }
            }
        });
    for (auto& worker : workers)
        worker.join();
    // Set only after the workers have finished, so that swapping goes on throughout their runs,
    // and before the join, which would otherwise wait forever.
    done = true;
    swapper.join();
    // With the threads gone, a plain load and one more encoding show that the component still
    // works after all the swaps.
    encoder.loadModel(encoderPath, ML::MLComputeUnits::all);
    EXPECT_EQ(floats(*encoder.encodeFeatures(features)), apart);
    // The count is recorded and not checked, because thread timing decides how many of the six
    // encodings find a model.
    RecordProperty("encodings completed during swaps", completed.load());
}
