// The hand-vectorised kernels against plain loops, at lengths that leave remainders after the
// vector blocks.
#include "platform/ml/MatrixProduct.h"
#include "platform/ml/NeuralKernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/KernelPath.h"

namespace {

TEST(NeuralKernels, ExponentiateAndSoftmaxMatchPlainLoops) {
    for (const std::int64_t count : {1, 8, 37}) {
        std::vector<float> x(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            x[i] = 3.0f - 2.9f * static_cast<float>(i);
        const float scale = 0.5f, largest = ML::maximum(x.data(), count);
        EXPECT_EQ(largest, 3.0f);
        auto exponentials = x;
        const float sum = ML::exponentiate(exponentials.data(), count, scale, largest * scale);
        float expectedSum = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            const float expected = std::exp(x[i] * scale - largest * scale);
            EXPECT_NEAR(exponentials[i], expected, 1e-6f * expected) << count << " " << i;
            expectedSum += expected;
        }
        EXPECT_NEAR(sum, expectedSum, 1e-6f * expectedSum);
        auto probabilities = x;
        ML::softmax(probabilities.data(), count, scale);
        for (std::int64_t i = 0; i < count; ++i)
            EXPECT_NEAR(probabilities[i], exponentials[i] / sum, 1e-6f);
    }
    // Masked scores far below the largest weigh exactly nothing.
    std::vector<float> masked{0.0f, -10000.0f, -87.4f, -200.0f, 1.0f, -1e30f, 0.5f, -90.0f, -1.0f};
    ML::softmax(masked.data(), static_cast<std::int64_t>(masked.size()));
    for (const std::size_t i : {1, 2, 3, 5, 7})
        EXPECT_EQ(masked[i], 0.0f) << i;
    EXPECT_GT(masked[8], 0.0f);
}

TEST(NeuralKernels, GeluMatchesTheErrorFunction) {
    // Both tails, zero and a count that leaves values after the vector blocks.
    std::vector<float> x;
    for (float v = -12.0f; v <= 12.0f; v += 0.37f)
        x.push_back(v);
    x.push_back(0.0f);
    auto y = x;
    ML::gelu(y.data(), static_cast<std::int64_t>(y.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i], expected = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        EXPECT_NEAR(y[i], expected, 1e-6 * std::max(1.0, std::abs(v))) << v;
    }
}

// A product over a slice of a wider matrix's columns (stride above columns), as the heads' and
// the hidden slices' shares of a layer are, runs through the same kernels as a whole matrix.
TEST(NeuralKernels, HalfMatrixVectorProductsMatchPlainLoops) {
    struct Shape {
        std::int64_t rows, columns, stride;
    };
    for (const auto [rows, columns, stride] : {Shape{5, 40, 48}, Shape{3, 7, 7}, Shape{70, 64, 64},
                                               Shape{90, 48, 208}, Shape{9, 213, 216}}) {
        std::vector<_Float16> a(static_cast<std::size_t>(rows * stride));
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = static_cast<_Float16>(std::sin(static_cast<float>(i)));
        std::vector<float> x(static_cast<std::size_t>(std::max(rows, columns)));
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;

        // y = a x has rows entries, y = aᵀ x has columns: both read x up to their own length.
        for (const bool transposeA : {false, true}) {
            const auto outputs = transposeA ? columns : rows, inputs = transposeA ? rows : columns;
            std::vector<float> y(static_cast<std::size_t>(outputs), NAN);
            ML::multiplyVectorOnThisThread(a.data(), stride, rows, columns, transposeA, x.data(),
                                           y.data());
            for (std::int64_t o = 0; o < outputs; ++o) {
                float expected = 0;
                for (std::int64_t i = 0; i < inputs; ++i)
                    expected +=
                        static_cast<float>(transposeA ? a[i * stride + o] : a[o * stride + i]) *
                        x[i];
                EXPECT_NEAR(y[o], expected, 1e-4f * std::sqrt(static_cast<float>(inputs)))
                    << rows << "x" << columns << " " << transposeA << " " << o;
            }
        }
    }
}

// A layer of 36 outputs over 80 inputs, with a bias, for the layers taken in parts.
struct SmallLayer {
    static constexpr std::int64_t outputs = 36, inputs = 80;
    std::vector<_Float16> weights = std::vector<_Float16>(outputs * inputs);
    ML::Linear layer{{ML::WeightFormat::f16, weights.data(), nullptr, nullptr, outputs, inputs},
                     std::vector<float>(outputs),
                     {}};

    SmallLayer() {
        for (std::size_t i = 0; i < weights.size(); ++i)
            weights[i] = static_cast<_Float16>(std::cos(0.7f * static_cast<float>(i)));
        for (std::int64_t o = 0; o < outputs; ++o)
            layer.bias[o] = 0.1f * static_cast<float>(o);
    }
};

// One row through a layer in parts: the outputs in blocks of rows.
TEST(NeuralKernels, ALayerInPartsMatchesTheWholeLayer) {
    const SmallLayer small;
    const auto& layer = small.layer;
    const auto outputs = small.outputs, inputs = small.inputs;
    std::vector<float> x(inputs);
    for (std::int64_t i = 0; i < inputs; ++i)
        x[i] = std::sin(static_cast<float>(i));
    std::vector<float> whole(outputs);
    ML::applyLinear(layer, x.data(), 1, whole.data());

    std::vector<float> rows(outputs, NAN);
    for (const auto& [begin, count] : {std::pair{0, 12}, {12, 20}, {32, 4}})
        ML::applyLinearRowsOnThisThread(layer, x.data(), begin, count, rows.data() + begin);
    for (std::int64_t o = 0; o < outputs; ++o)
        EXPECT_NEAR(rows[o], whole[o], 1e-4f) << o;
}

// Layers of the same inputs in one parallel loop, as the encoder takes its queries, keys and
// values: whatever formats they mix, each output is what its layer alone gives, to the bit, over
// rows enough for several blocks; a layer's blocks are handed on once each, already whole.
TEST(NeuralKernels, LayersInOneLoopMatchEachLayerAlone) {
    constexpr std::int64_t rows = 200, inputs = 96;
    const auto values = [](std::int64_t count, float rate) {
        std::vector<float> result(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            result[i] = 0.1f * std::sin(rate * static_cast<float>(i));
        return result;
    };
    const auto halves = values(40 * inputs, 0.7f);
    const std::vector<_Float16> f16(halves.begin(), halves.end());
    const auto q8 =
        ML::compressWeights(ML::WeightFormat::q8, values(24 * inputs, 0.3f).data(), 24, inputs);
    const auto q4 =
        ML::compressWeights(ML::WeightFormat::q4, values(56 * inputs, 0.9f).data(), 56, inputs);
    for (const auto precision : {ML::Precision::float32, ML::Precision::bfloat16}) {
        SCOPED_TRACE(precision == ML::Precision::float32 ? "float32" : "bfloat16");
        const ML::Linear layers[] = {
            {{ML::WeightFormat::f16, f16.data(), nullptr, nullptr, 40, inputs},
             values(40, 1.3f),
             precision},
            {{ML::WeightFormat::q8, nullptr, q8.codes.data(), q8.scales.data(), 24, inputs},
             {},
             precision},
            {{ML::WeightFormat::q4, nullptr, q4.codes.data(), q4.scales.data(), 56, inputs},
             values(56, 0.5f),
             precision}};
        const auto x = values(rows * inputs, 0.11f);
        std::vector<std::vector<float>> together, alone;
        std::vector<ML::LinearOutput> outputs;
        for (const auto& layer : layers) {
            together.emplace_back(rows * layer.weight.rows, NAN);
            alone.emplace_back(rows * layer.weight.rows, NAN);
            ML::applyLinear(layer, x.data(), rows, alone.back().data());
        }
        for (std::size_t i = 0; i < std::size(layers); ++i)
            outputs.push_back({&layers[i], together[i].data()});
        const auto width = layers[2].weight.rows;
        std::vector<float> handed(static_cast<std::size_t>(rows * width), NAN);
        std::vector<int> times(handed.size());
        outputs[2].then = [&](std::int64_t row, std::int64_t count, std::int64_t column,
                              std::int64_t columns) {
            for (auto r = row; r < row + count; ++r)
                for (auto c = column; c < column + columns; ++c) {
                    handed[r * width + c] = together[2][r * width + c];
                    ++times[r * width + c];
                }
        };
        ML::applyLinears(outputs, x.data(), rows);
        for (std::size_t i = 0; i < std::size(layers); ++i)
            EXPECT_EQ(together[i], alone[i]) << i;
        EXPECT_EQ(handed, alone[2]);
        EXPECT_EQ(times, std::vector<int>(times.size(), 1));
    }
}

// Compressed weights: each expands to within its format's error of the value it was made from
// (half a step, or a whole step for a q4 value clipped at code 15), and one row through a layer
// or a block of its rows, and several rows through the blocked products, match plain loops over
// the expanded weights. 224 inputs make one block of four q4 groups and
// three groups after it. On the widest path a q4 product rounds x to 8 bits per group: off by at
// most 1/254 of each group's largest |x| per term.
TEST(NeuralKernels, CompressedWeightsExpandAndMultiplyAsPlainLoops) {
    constexpr std::int64_t outputs = 40, inputs = 224, rows = 7;
    std::vector<float> values(outputs * inputs);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.1f * std::sin(0.37f * static_cast<float>(i)) * (i % 97 == 0 ? 8.0f : 1.0f);
    std::vector<float> x(rows * inputs);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::cos(0.11f * static_cast<float>(i));
    for (const auto format : {ML::WeightFormat::q8, ML::WeightFormat::q4}) {
        SCOPED_TRACE(ML::weightFormatName(format));
        const auto compressed = ML::compressWeights(format, values.data(), outputs, inputs);
        ML::Linear layer{
            {format, nullptr, compressed.codes.data(), compressed.scales.data(), outputs, inputs},
            std::vector<float>(outputs, 0.25f),
            {}};
        const auto& w = layer.weight;
        std::vector<float> expanded(values.size());
        for (std::int64_t o = 0; o < outputs; ++o) {
            ML::expandWeights(w, o, 0, inputs, expanded.data() + o * inputs);
            for (std::int64_t i = 0; i < inputs; ++i) {
                const auto group = format == ML::WeightFormat::q8 ? 0 : i / ML::q4GroupSize;
                const float step =
                    std::abs(static_cast<float>(w.scales[o * w.scalesPerRow() + group]));
                const float allowed = format == ML::WeightFormat::q8 ? 0.5f * step : step;
                EXPECT_LE(std::abs(expanded[o * inputs + i] - values[o * inputs + i]),
                          allowed * 1.001f)
                    << o << " " << i;
            }
            std::vector<float> part(64);
            ML::expandWeights(w, o, 96, 64, part.data());
            EXPECT_TRUE(std::equal(part.begin(), part.end(), expanded.begin() + o * inputs + 96));
        }
        // x[r] times the expanded weights of outputs and inputs [begin, begin + count), and the
        // sum of the terms' magnitudes, which bounds the error of rounding x.
        const auto plain = [&](std::int64_t r, std::int64_t o, std::int64_t begin,
                               std::int64_t count) {
            double sum = 0, magnitude = 0;
            for (auto i = begin; i < begin + count; ++i) {
                sum += double(expanded[o * inputs + i]) * x[r * inputs + i];
                magnitude += std::abs(double(expanded[o * inputs + i]) * x[r * inputs + i]);
            }
            return std::pair{sum, 1e-4 + magnitude / 200};
        };
        std::vector<float> one(outputs), parts(outputs, NAN);
        ML::applyLinear(layer, x.data(), 1, one.data());
        for (const auto& [begin, count] : {std::pair{0, 12}, {12, 20}, {32, 8}})
            ML::applyLinearRowsOnThisThread(layer, x.data(), begin, count, parts.data() + begin);
        std::vector<float> several(rows * outputs);
        ML::applyLinear(layer, x.data(), rows, several.data());
        for (std::int64_t o = 0; o < outputs; ++o) {
            const auto [sum, tolerance] = plain(0, o, 0, inputs);
            EXPECT_NEAR(one[o], sum + 0.25, tolerance) << o;
            EXPECT_NEAR(parts[o], sum + 0.25, tolerance) << o;
            for (std::int64_t r = 0; r < rows; ++r)
                EXPECT_NEAR(several[r * outputs + o], plain(r, o, 0, inputs).first + 0.25, 1e-4)
                    << r << " " << o;
        }
    }
    EXPECT_THROW(ML::compressWeights(ML::WeightFormat::q4, values.data(), 1, 40),
                 std::invalid_argument);
}

// The cross-attention's laid-out q8 kernels against plain loops over the expanded codes: rows of
// blocks of sixteen times a vector, and frames in groups of four weighed into every channel, over
// ranges that start and end inside a block or group, with columns and channels that leave a run
// or a vector partly empty. The widest path rounds x to 8 bits with one scale (off by at most
// 1/254 of its largest |x| per term) and the weights to 8 bits per run of 64 frames (1/510 of the
// run's largest weight per term).
TEST(NeuralKernels, LaidOutQ8RowsAndFramesAsPlainLoops) {
    struct Case {
        std::int64_t frames, width, first, count;
    };
    for (const auto& c : {Case{37, 30, 0, 37}, Case{37, 30, 5, 23}, Case{150, 64, 75, 75},
                          Case{150, 64, 0, 67}, Case{20, 8, 3, 16}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.width) + " from " +
                     std::to_string(c.first) + ", " + std::to_string(c.count));
        std::vector<float> values(c.frames * c.width);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] =
                0.3f * std::sin(0.53f * static_cast<float>(i)) + (i % 41 == 0 ? 2.0f : 0.0f);
        std::vector<float> x(c.width), weights(c.count);
        for (std::int64_t i = 0; i < c.width; ++i)
            x[i] = std::cos(0.7f * static_cast<float>(i));
        for (std::int64_t t = 0; t < c.count; ++t)
            weights[t] = std::exp(-0.05f * static_cast<float>((t * 7) % 31));

        const auto keys =
            ML::compressWeights(ML::WeightFormat::q8, values.data(), c.frames, c.width);
        std::vector<float> rows(c.count);
        ML::multiplyRowBlocks(ML::compressRows(values.data(), c.frames, c.width), c.first, c.count,
                              x.data(), rows.data());
        const float largestX = *std::max_element(
            x.begin(), x.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
        for (std::int64_t r = 0; r < c.count; ++r) {
            const auto frame = c.first + r;
            const float scale = static_cast<float>(keys.scales[frame]);
            double sum = 0, magnitude = 0;
            for (std::int64_t i = 0; i < c.width; ++i) {
                const float w =
                    scale *
                    static_cast<float>(static_cast<std::int8_t>(keys.codes[frame * c.width + i]));
                sum += double(w) * x[i];
                magnitude += std::abs(w);
            }
            EXPECT_NEAR(rows[r], sum, 1e-4 + magnitude * std::abs(largestX) / 254) << r;
        }

        const auto frames = ML::compressFrames(values.data(), c.frames, c.width);
        std::vector<float> weighed(c.width, NAN);
        ML::weighFrames(frames, c.first, c.count, weights.data(), weighed.data());
        std::vector<float> byChannel(c.frames * c.width);
        for (std::int64_t t = 0; t < c.frames; ++t)
            for (std::int64_t ch = 0; ch < c.width; ++ch)
                byChannel[ch * c.frames + t] = values[t * c.width + ch];
        const auto plainCodes =
            ML::compressWeights(ML::WeightFormat::q8, byChannel.data(), c.width, c.frames);
        for (std::int64_t ch = 0; ch < c.width; ++ch) {
            std::vector<float> expanded(c.frames);
            ML::expandWeights({ML::WeightFormat::q8, nullptr, plainCodes.codes.data(),
                               plainCodes.scales.data(), c.width, c.frames},
                              ch, 0, c.frames, expanded.data());
            double sum = 0, magnitude = 0;
            for (std::int64_t t = 0; t < c.count; ++t) {
                sum += double(weights[t]) * expanded[c.first + t];
                magnitude += std::abs(expanded[c.first + t]);
            }
            EXPECT_NEAR(weighed[ch], sum, 1e-4 + magnitude / 510) << ch;
        }
    }
}

// The blocked products of every vector path, float32 and bfloat16, against plain loops: sizes
// that leave partial tiles and blocks in every direction, B as floats or halves, stored either
// way round, and products added onto what c held.
class BlockedProducts : public ::testing::TestWithParam<std::pair<ML::KernelPath, ML::Precision>> {
};

TEST_P(BlockedProducts, MatchPlainLoops) {
    const auto [path, precision] = GetParam();
    if (path > ML::processorKernelPath())
        GTEST_SKIP() << "this processor lacks the " << ML::kernelPathName(path) << " path";
    // bfloat16 keeps 8 significant bits: each term is off by up to about 2^-8 of its size.
    const float tolerance = precision == ML::Precision::bfloat16 ? 2e-2f : 1e-4f;
    struct Shape {
        std::int64_t m, n, k;
    };
    for (const auto [m, n, k] : {Shape{1, 1, 1}, Shape{7, 70, 5}, Shape{200, 400, 301}}) {
        const std::int64_t lda = k + 3, ldc = n + 5;
        std::vector<float> a(static_cast<std::size_t>(m * lda));
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = std::sin(0.7f * static_cast<float>(i));
        for (const bool transposed : {false, true})
            for (const bool halves : {false, true})
                for (const bool accumulate : {false, true}) {
                    const std::int64_t ldb = (transposed ? k : n) + 2;
                    const auto size = static_cast<std::size_t>((transposed ? n : k) * ldb);
                    std::vector<float> b(size);
                    std::vector<_Float16> bHalves(size);
                    for (std::size_t i = 0; i < size; ++i) {
                        bHalves[i] = static_cast<_Float16>(std::cos(0.3f * static_cast<float>(i)));
                        b[i] = static_cast<float>(bHalves[i]);
                    }
                    std::vector<float> c(static_cast<std::size_t>(m * ldc), 0.5f);
                    ML::RightOperand right{halves ? nullptr : b.data(),
                                           halves ? bHalves.data() : nullptr, ldb, transposed};
                    ML::multiplyBlocked(path, precision, a.data(), lda, right, c.data(), ldc, m, n,
                                        k, accumulate);
                    float worst = 0;
                    for (std::int64_t i = 0; i < m; ++i)
                        for (std::int64_t j = 0; j < ldc; ++j) {
                            double expected = j >= n || accumulate ? 0.5 : 0.0;
                            for (std::int64_t l = 0; j < n && l < k; ++l)
                                expected += double(a[i * lda + l]) *
                                            b[transposed ? j * ldb + l : l * ldb + j];
                            worst = std::max(
                                worst, static_cast<float>(std::abs(c[i * ldc + j] - expected) /
                                                          std::sqrt(double(k))));
                        }
                    EXPECT_LE(worst, tolerance)
                        << m << "x" << n << "x" << k << " transposed " << transposed << " halves "
                        << halves << " accumulate " << accumulate;
                }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, BlockedProducts,
    ::testing::Values(std::pair{ML::KernelPath::avx2, ML::Precision::float32},
                      std::pair{ML::KernelPath::avx512, ML::Precision::float32},
                      std::pair{ML::KernelPath::avx512Bf16, ML::Precision::float32},
                      std::pair{ML::KernelPath::avx512Bf16, ML::Precision::bfloat16}),
    [](const auto& info) {
        auto name = ML::kernelPathName(info.param.first) +
                    (info.param.second == ML::Precision::bfloat16 ? "_bfloat16" : "_float32");
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
