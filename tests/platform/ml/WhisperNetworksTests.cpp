// The three Whisper networks, converted from the tiny checkpoint with the model tools, against
// the reference outputs of its authors' implementation, and the decoder's cache protocol.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <utility>

#include "platform/ml/KernelPath.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Safetensors.h"
#include "platform/ml/ThreadPool.h"
#include "tests/platform/ml/RuntimeTestSupport.h"
#include "tests/platform/ml/WhisperDecode.h"
#include "tests/support/TestPaths.h"
#include "tools/lib/RandomWhisperModel.h"
#include "tools/lib/WhisperCheckpointConverter.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace WhisperTest;

class WhisperNetworks : public ::testing::Test {
protected:
    // The checkpoint converted in half precision into the folder itself, and into its
    // subfolders "q8" and "q4" in those formats, by the suite's first test: a conversion that
    // fails fails the tests, where in the suite's own set-up it would leave them unrun, which
    // CTest counts as skipped.
    void SetUp() override {
        if (!folder_) {
            folder_ = new RuntimeTest::TemporaryFolder();
            const auto tokenizer = std::filesystem::path(TestPaths::fixturesFolder) / "tokenizers" /
                                   "whisper-multilingual";
            ModelTools::convertWhisperCheckpoint(checkpoint, folder_->path(), tokenizer);
            for (const auto format : {ML::WeightFormat::q8, ML::WeightFormat::q4})
                ModelTools::convertWhisperCheckpoint(checkpoint, modelsIn(format), tokenizer,
                                                     format);
            golden_ = ML::SafetensorsFile::open(checkpoint / "golden.safetensors");
        }
        ASSERT_TRUE(golden_) << "the checkpoint was not converted";
    }
    static std::filesystem::path modelsIn(ML::WeightFormat format) {
        return format == ML::WeightFormat::f16
                   ? folder_->path()
                   : folder_->path() / std::string(ML::weightFormatName(format));
    }
    static void TearDownTestSuite() {
        delete std::exchange(folder_, nullptr);
        golden_.reset();
    }

    static std::shared_ptr<ML::MLModel> load(const std::string& name) {
        return ML::MLModel::load(folder_->path() / (name + ".mlmodelc"));
    }
    static std::span<const float> golden(const std::string& name) {
        return golden_->tensors().at(name).values<float>();
    }
    static MLMultiArray goldenEncoderOutput() {
        return halfArray({1, 64, 1, 1500}, transposed(golden("encoder_out"), 1500, 64));
    }

    static RuntimeTest::TemporaryFolder* folder_;
    static std::shared_ptr<const ML::SafetensorsFile> golden_;
};

RuntimeTest::TemporaryFolder* WhisperNetworks::folder_ = nullptr;
std::shared_ptr<const ML::SafetensorsFile> WhisperNetworks::golden_;

TEST_F(WhisperNetworks, ConvertedFolderHoldsTheModelsAndTokenizer) {
    for (const auto* name :
         {"MelSpectrogram.mlmodelc/model.json", "AudioEncoder.mlmodelc/model.json",
          "TextDecoder.mlmodelc/weights.safetensors", "tokenizer.json", "tokenizer_config.json"})
        EXPECT_TRUE(std::filesystem::exists(folder_->path() / name)) << name;
}

TEST_F(WhisperNetworks, MelMatchesTheReference) {
    const auto audio = golden("audio");
    MLMultiArray input({static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    std::copy(audio.begin(), audio.end(), static_cast<float*>(input.dataPointer()));
    const auto mel =
        output(predict(*load("MelSpectrogram"), {{"audio", input}}), "melspectrogram_features");
    ASSERT_EQ(mel.shape(), (std::vector<std::int64_t>{1, 80, 1, 3000}));
    EXPECT_LE(maxDifference(floats(mel), golden("mel")), 2e-3f);
}

TEST_F(WhisperNetworks, EncoderMatchesTheReference) {
    const auto mel = golden("mel");
    const auto embeds = output(
        predict(*load("AudioEncoder"), {{"melspectrogram_features",
                                         halfArray({1, 80, 1, 3000}, {mel.begin(), mel.end()})}}),
        "encoder_output_embeds");
    ASSERT_EQ(embeds.shape(), (std::vector<std::int64_t>{1, 64, 1, 1500}));
    EXPECT_LE(maxDifference(floats(embeds), transposed(golden("encoder_out"), 1500, 64)), 2e-2f);
}

TEST_F(WhisperNetworks, DecoderStepsThroughTheCacheAsTheReference) {
    const auto model = load("TextDecoder");
    const auto tokens = golden_->tensors().at("tokens").values<std::int32_t>();
    const auto logits = golden("logits");
    const auto alignment = golden("alignment");
    const std::int64_t vocabulary = 51865, frames = 1500;
    Decode decode(*model, goldenEncoderOutput());
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const auto step = decode.step(tokens[t]);
        const auto expected = logits.subspan(t * vocabulary, vocabulary);
        EXPECT_LE(maxDifference(step.logits, expected), 5e-2f) << "step " << t;
        EXPECT_EQ(std::max_element(step.logits.begin(), step.logits.end()) - step.logits.begin(),
                  std::max_element(expected.begin(), expected.end()) - expected.begin())
            << "step " << t;
        ASSERT_EQ(step.alignment.size(), static_cast<std::size_t>(frames));
        EXPECT_LE(maxDifference(step.alignment, alignment.subspan(t * frames, frames)), 2e-5f)
            << "step " << t;
    }
}

TEST_F(WhisperNetworks, StaleCacheColumnsBehindThePaddingMaskChangeNothing) {
    const auto model = load("TextDecoder");
    const auto tokens = golden_->tensors().at("tokens").values<std::int32_t>();
    Decode clean(*model, goldenEncoderOutput());
    Decode stale(*model, goldenEncoderOutput(), 4.0f);
    for (const auto token : tokens)
        EXPECT_EQ(clean.step(token).logits, stale.step(token).logits);
}

TEST_F(WhisperNetworks, InterleavedDecodesOfTwoWindowsMatchDecodesApart) {
    const auto model = load("TextDecoder");
    const auto tokens = golden_->tensors().at("tokens").values<std::int32_t>();
    auto shifted = floats(goldenEncoderOutput());
    std::rotate(shifted.begin(), shifted.begin() + 777, shifted.end());
    const MLMultiArray windows[] = {goldenEncoderOutput(), halfArray({1, 64, 1, 1500}, shifted)};

    std::vector<std::vector<float>> apart[2];
    for (int w = 0; w < 2; ++w) {
        Decode decode(*model, windows[w]);
        for (const auto token : tokens)
            apart[w].push_back(decode.step(token).logits);
    }
    ASSERT_NE(apart[0].back(), apart[1].back());

    Decode first(*model, windows[0]), second(*model, windows[1]);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        EXPECT_EQ(first.step(tokens[t]).logits, apart[0][t]) << "step " << t;
        EXPECT_EQ(second.step(tokens[t]).logits, apart[1][t]) << "step " << t;
    }

    std::vector<std::vector<float>> concurrent[2];
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            Decode decode(*model, windows[w]);
            for (const auto token : tokens)
                concurrent[w].push_back(decode.step(token).logits);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(concurrent[0], apart[0]);
    EXPECT_EQ(concurrent[1], apart[1]);
}

// Threads that loop without pause beside the decode take the pool's threads off their
// processors in the middle of tasks, whose steps then run again on other threads. The caller
// writes its whole caches as soon as each step returns: a thread still away inside the step must
// not be reading them then (the thread sanitizer's build sees it).
TEST_F(WhisperNetworks, DecodesBesideBusyThreadsMatchQuietDecodes) {
    const auto model = load("TextDecoder");
    const auto tokens = golden_->tensors().at("tokens").values<std::int32_t>();
    // Four times the reference tokens: more short steps, each a chance for a thread to be away.
    const auto stepCount = 4 * tokens.size();
    const auto decodeAll = [&] {
        std::vector<Decode::Step> steps;
        Decode decode(*model, goldenEncoderOutput());
        for (std::size_t t = 0; t < stepCount; ++t) {
            steps.push_back(decode.step(tokens[t % tokens.size()]));
            decode.rewriteCaches();
        }
        return steps;
    };
    const auto quiet = decodeAll();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i)
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    for (int round = 0; round < 5; ++round) {
        const auto contended = decodeAll();
        for (std::size_t t = 0; t < quiet.size(); ++t) {
            EXPECT_EQ(contended[t].logits, quiet[t].logits) << "step " << t;
            EXPECT_EQ(contended[t].alignment, quiet[t].alignment) << "step " << t;
        }
    }
    stop = true;
    for (auto& thread : busy)
        thread.join();
}

// The decoder knows an encoder output it has seen by its array and the array's content version:
// contents written into the same array in place are a new window, whichever way they are written.
TEST_F(WhisperNetworks, AnEncoderOutputRewrittenInPlaceIsANewWindow) {
    const auto model = load("TextDecoder");
    const auto tokens = golden_->tensors().at("tokens").values<std::int32_t>();
    auto shifted = floats(goldenEncoderOutput());
    std::rotate(shifted.begin(), shifted.begin() + 777, shifted.end());
    std::vector<float> expected;
    {
        Decode decode(*model, halfArray({1, 64, 1, 1500}, shifted));
        for (const auto token : tokens)
            expected = decode.step(token).logits;
    }
    for (const bool throughElements : {false, true}) {
        const auto array = goldenEncoderOutput();
        Decode first(*model, array);
        first.step(tokens[0]);
        if (throughElements)
            for (std::int64_t i = 0; i < array.count(); ++i)
                array[i] = shifted[i];
        else
            std::copy(shifted.begin(), shifted.end(), static_cast<_Float16*>(array.dataPointer()));
        Decode second(*model, array);
        std::vector<float> logits;
        for (const auto token : tokens)
            logits = second.step(token).logits;
        EXPECT_EQ(logits, expected) << "written through elements: " << throughElements;
    }
}

// A step reads the cache through the last position its padding mask opens, beyond its own too.
TEST_F(WhisperNetworks, DecoderReadsEveryCachePositionTheMaskOpens) {
    const auto model = load("TextDecoder");
    MLMultiArray ids({1}, MLMultiArrayDataType::int32), length({1}, MLMultiArrayDataType::int32);
    ids[0] = 50258;
    length[0] = 3;
    std::vector<float> values(128 * 224);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::sin(0.3f * static_cast<float>(i));
    const auto cache = halfArray({1, 128, 1, 224}, values);
    MLMultiArray update({1, 224}, MLMultiArrayDataType::int32);
    update[3] = 1;
    const auto logitsWith = [&](std::int64_t alsoOpen) {
        MLMultiArray padding({1, 224}, MLMultiArrayDataType::float16);
        for (std::int64_t j = 4; j < 224; ++j)
            padding[j] = j == alsoOpen ? 0.0 : -10000.0;
        return floats(output(predict(*model, {{"input_ids", ids},
                                              {"cache_length", length},
                                              {"key_cache", cache},
                                              {"value_cache", cache},
                                              {"kv_cache_update_mask", update},
                                              {"encoder_output_embeds", goldenEncoderOutput()},
                                              {"decoder_key_padding_mask", padding}}),
                             "logits"));
    };
    const auto closed = logitsWith(-1);
    EXPECT_NE(logitsWith(200), closed);
    EXPECT_NE(logitsWith(100), closed);
}

// Compressed folders whose manifest and weights disagree fail to load with a message naming the
// tensor and the fault.
TEST_F(WhisperNetworks, CompressedWeightsThatDoNotMatchTheManifestFailToLoad) {
    const auto variant = [&](const std::string& name, ML::WeightFormat source,
                             const std::function<void(nlohmann::json&)>& change) {
        const auto path = folder_->path() / (name + ".mlmodelc");
        std::filesystem::copy(modelsIn(source) / "TextDecoder.mlmodelc", path);
        auto manifest = nlohmann::json::parse(RuntimeTest::readFile(path / "model.json"));
        change(manifest);
        RuntimeTest::writeFile(path / "model.json", manifest.dump());
        return path;
    };
    const std::string fc1 = "decoder.layers.0.fc1.weight";
    const struct {
        std::filesystem::path folder;
        std::string message;
    } cases[] = {
        {variant("NamedQ8StoredF16", ML::WeightFormat::f16,
                 [&](auto& m) { m["weight_formats"][fc1] = "q8"; }),
         "weight \"" + fc1 + "\" is F16, expected I8"},
        {variant("NamedQ8StoredQ4", ML::WeightFormat::q4,
                 [&](auto& m) { m["weight_formats"][fc1] = "q8"; }),
         "weight \"" + fc1 + "\" is U8, expected I8"},
        {variant("NamedF16StoredQ4", ML::WeightFormat::q4,
                 [&](auto& m) { m["weight_formats"].erase(fc1); }),
         "weight \"" + fc1 + "\" is U8, expected F16"},
        {variant("CompressedPositions", ML::WeightFormat::q8,
                 [&](auto& m) { m["weight_formats"]["decoder.embed_positions.weight"] = "q8"; }),
         "Weight \"decoder.embed_positions.weight\" must be stored in half precision (f16), not "
         "q8"},
        {variant("UnknownFormat", ML::WeightFormat::q4,
                 [&](auto& m) { m["weight_formats"][fc1] = "q2"; }),
         "weight \"" + fc1 + "\" has the format \"q2\", which this runtime does not read"},
    };
    for (const auto& c : cases) {
        try {
            ML::MLModel::load(c.folder);
            ADD_FAILURE() << c.folder;
        } catch (const ML::MLModelError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// Bytes this process has allocated and not yet freed.
std::int64_t heapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const auto info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

TEST_F(WhisperNetworks, DecoderKeepsCrossAttentionInputsWhileTheirEncoderOutputLives) {
    const auto model = load("TextDecoder");
    const auto token = golden_->tensors().at("tokens").values<std::int32_t>()[0];
    // The keys and values of the two layers and the encoder output they come from, in halves.
    constexpr std::int64_t entryBytes = (2 * 2 + 1) * 64 * 1500 * 2;
    const auto window = [&](int shift) {
        auto values = floats(goldenEncoderOutput());
        std::rotate(values.begin(), values.begin() + 777 * shift, values.end());
        return halfArray({1, 64, 1, 1500}, values);
    };
    // Measured once the pool's helpers have left the steps: one that was away when a step
    // ended lets go of the step's inputs when it comes back.
    const auto growth = [&](Decode& decode) {
        ML::ThreadPool::shared().awaitIdle();
        const auto before = heapBytes();
        decode.step(token);
        ML::ThreadPool::shared().awaitIdle();
        return heapBytes() - before;
    };

    // The first windows also fill the allocator's per-thread caches: the later ones measure
    // only what the decoder keeps.
    std::vector<float> first;
    for (const int shift : {0, 1, 2}) {
        Decode done(*model, window(shift));
        const auto logits = done.step(token).logits;
        if (shift == 0)
            first = logits;
    }
    Decode second(*model, window(3));
    EXPECT_LT(growth(second), entryBytes / 2) << "the finished window's inputs were kept";
    Decode third(*model, window(4));
    EXPECT_GT(growth(third), entryBytes / 2) << "a live window's inputs were dropped";
    EXPECT_LT(growth(second), entryBytes / 2) << "a live window's inputs were recomputed";

    Decode again(*model, window(0));
    EXPECT_EQ(again.step(token).logits, first);
}

TEST_F(WhisperNetworks, DecoderRejectsTokensAndPositionsOutsideItsRange) {
    const auto model = load("TextDecoder");
    struct Case {
        std::int32_t token;
        std::int32_t position;
        const char* message;
    };
    const Case cases[] = {{51865, 0, "outside the vocabulary of 51865"},
                          {-1, 0, "outside the vocabulary"},
                          {50258, 224, "outside the cache of 224 positions"}};
    for (const auto& c : cases) {
        MLMultiArray ids({1}, MLMultiArrayDataType::int32),
            length({1}, MLMultiArrayDataType::int32);
        ids[0] = c.token;
        length[0] = c.position;
        const MLMultiArray cache({1, 128, 1, 224}, MLMultiArrayDataType::float16);
        try {
            predict(*model,
                    {{"input_ids", ids},
                     {"cache_length", length},
                     {"key_cache", cache},
                     {"value_cache", cache},
                     {"kv_cache_update_mask", MLMultiArray({1, 224}, MLMultiArrayDataType::int32)},
                     {"encoder_output_embeds", goldenEncoderOutput()},
                     {"decoder_key_padding_mask",
                      MLMultiArray({1, 224}, MLMultiArrayDataType::float16)}});
            ADD_FAILURE() << c.message;
        } catch (const ML::MLModelError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// The largest differences from the reference outputs a weight format allows. Half precision
// meets the reference's own tolerances. A compressed weight is off by up to half its step, and
// the error of every product, and so of the outputs, grows with the step: q8's step is 1/127 of
// its row's largest magnitude, q4's 1/8 of its group's, about 16 times coarser. Measured on this
// checkpoint (logits within +-26): encoder 0.014 and 0.23, logits 0.19 and 2.4, alignment 5e-6
// and 7e-5 for q8 and q4, in about that ratio (q8's logits 0.28 and alignment 8e-6 where the
// widest path rounds the inputs of its products to 8 bits, those of the cross-attention's too);
// the bounds are about twice these.
// The alignment weights, near 1/1500 each, stay far inside 2e-3, and the same token wins at
// every step of the reference decode in every format, the closest step's margin being 0.39.
struct Bounds {
    float encoder;
    float logits;
    float alignment;
};

Bounds boundsOf(ML::WeightFormat format) {
    switch (format) {
    case ML::WeightFormat::f16:
        return {2e-2f, 5e-2f, 2e-5f};
    case ML::WeightFormat::q8:
        return {3e-2f, 5e-1f, 1e-5f};
    case ML::WeightFormat::q4:
        return {5e-1f, 5.0f, 2e-4f};
    }
    return {};
}

// One kernel path forced through the runtime's environment variable, with the compute units
// the models load with (all asks for bfloat16 products where the path has them), on the
// checkpoint converted in one weight format.
struct PathCase {
    ML::WeightFormat format;
    ML::KernelPath path;
    const char* units;
};

const PathCase pathCases[] = {{ML::WeightFormat::f16, ML::KernelPath::portable, "cpuOnly"},
                              {ML::WeightFormat::f16, ML::KernelPath::avx2, "cpuOnly"},
                              {ML::WeightFormat::f16, ML::KernelPath::avx512, "cpuOnly"},
                              {ML::WeightFormat::f16, ML::KernelPath::avx512Bf16, "cpuOnly"},
                              {ML::WeightFormat::f16, ML::KernelPath::avx512Bf16, "all"},
                              {ML::WeightFormat::q8, ML::KernelPath::portable, "cpuOnly"},
                              {ML::WeightFormat::q8, ML::KernelPath::avx2, "cpuOnly"},
                              {ML::WeightFormat::q8, ML::KernelPath::avx512, "cpuOnly"},
                              {ML::WeightFormat::q8, ML::KernelPath::avx512Bf16, "cpuOnly"},
                              {ML::WeightFormat::q8, ML::KernelPath::avx512Bf16, "all"},
                              {ML::WeightFormat::q4, ML::KernelPath::portable, "cpuOnly"},
                              {ML::WeightFormat::q4, ML::KernelPath::avx2, "cpuOnly"},
                              {ML::WeightFormat::q4, ML::KernelPath::avx512, "cpuOnly"},
                              {ML::WeightFormat::q4, ML::KernelPath::avx512Bf16, "cpuOnly"},
                              {ML::WeightFormat::q4, ML::KernelPath::avx512Bf16, "all"}};

struct ProbeResult {
    int status = -1;
    std::string printed;
};

// Runs the probe program with the environment given as "NAME=value" (or nothing) in front.
ProbeResult runProbe(const std::string& environment, const std::filesystem::path& models,
                     const std::string& units, const std::filesystem::path& outputFile) {
    const auto command = environment + " '" + std::string(TestPaths::whisperProbe) + "' '" +
                         models.string() + "' " + units + " '" + outputFile.string() + "' 2>&1";
    ProbeResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        result.printed += buffer;
    result.status = pipe ? ::pclose(pipe) : -1;
    return result;
}

// The largest difference of each output from the expected one, and the decode steps whose
// largest logit is another token's.
struct Differences {
    float mel = 0;
    float encoder = 0;
    float logits = 0;
    float alignment = 0;
    std::vector<std::size_t> otherArgMax;
};

Differences compare(const ReferenceRun& run, const ReferenceRun& expected) {
    constexpr std::size_t vocabulary = 51865;
    Differences result{maxDifference(run.mel, expected.mel),
                       maxDifference(run.encoder, expected.encoder),
                       maxDifference(run.logits, expected.logits),
                       maxDifference(run.alignment, expected.alignment),
                       {}};
    for (std::size_t step = 0; step * vocabulary < expected.logits.size(); ++step) {
        const auto* mine = run.logits.data() + step * vocabulary;
        const auto* theirs = expected.logits.data() + step * vocabulary;
        if (std::max_element(mine, mine + vocabulary) - mine !=
            std::max_element(theirs, theirs + vocabulary) - theirs)
            result.otherArgMax.push_back(step);
    }
    return result;
}

class KernelPaths : public WhisperNetworks, public ::testing::WithParamInterface<PathCase> {
protected:
    static ReferenceRun goldenRun() {
        ReferenceRun run;
        const auto mel = golden("mel");
        run.mel.assign(mel.begin(), mel.end());
        run.encoder = transposed(golden("encoder_out"), 1500, 64);
        const auto logits = golden("logits");
        run.logits.assign(logits.begin(), logits.end());
        const auto alignment = golden("alignment");
        run.alignment.assign(alignment.begin(), alignment.end());
        return run;
    }

    static ReferenceRun probe(const PathCase& c) {
        const auto name = ML::kernelPathName(c.path);
        const auto file = folder_->path() / (std::string(ML::weightFormatName(c.format)) + "-" +
                                             name + "-" + c.units + ".outputs");
        const auto result =
            runProbe("SAYLOFT_ML_KERNELS=" + name, modelsIn(c.format), c.units, file);
        EXPECT_EQ(result.status, 0) << result.printed;
        EXPECT_EQ(result.printed, name + "\n");
        return readRun(file);
    }
};

// Each path the processor has, in each weight format, against the reference outputs and against
// the portable path on the same models, within the format's bounds and with the same most
// likely token at every step.
TEST_P(KernelPaths, MatchTheReferenceAndThePortablePath) {
    const auto& c = GetParam();
    if (c.path > ML::processorKernelPath())
        GTEST_SKIP() << "this processor lacks the " << ML::kernelPathName(c.path) << " path";
    const auto run = probe(c);
    const auto reference = goldenRun();
    const auto portable = probe({c.format, ML::KernelPath::portable, "cpuOnly"});
    const auto bounds = boundsOf(c.format);
    for (const auto* expected : {&reference, &portable}) {
        const auto differences = compare(run, *expected);
        const char* against = expected == &reference ? "reference" : "portable path";
        std::printf("%s %s (%s) against the %s: mel %.2g, encoder %.2g, logits %.2g, alignment "
                    "%.2g\n",
                    ML::weightFormatName(c.format).data(), ML::kernelPathName(c.path).c_str(),
                    c.units, against, differences.mel, differences.encoder, differences.logits,
                    differences.alignment);
        EXPECT_LE(differences.mel, 2e-3f) << against;
        EXPECT_LE(differences.encoder, bounds.encoder) << against;
        EXPECT_LE(differences.logits, bounds.logits) << against;
        EXPECT_LE(differences.alignment, bounds.alignment) << against;
        EXPECT_TRUE(differences.otherArgMax.empty()) << against;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, KernelPaths, ::testing::ValuesIn(pathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             auto name = std::string(ML::weightFormatName(info.param.format)) +
                                         "_" + ML::kernelPathName(info.param.path) + "_" +
                                         info.param.units;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(WhisperNetworks, AKernelPathTheRuntimeDoesNotKnowIsRefused) {
    const auto result = runProbe("SAYLOFT_ML_KERNELS=avx1024", folder_->path(), "all",
                                 folder_->path() / "refused.outputs");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.printed.find("SAYLOFT_ML_KERNELS is \"avx1024\", not one of portable, avx2, "
                                  "avx512 and avx512-bf16"),
              std::string::npos)
        << result.printed;
}

} // namespace
