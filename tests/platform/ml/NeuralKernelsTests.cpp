// The hand-vectorised kernels against plain loops, at lengths that leave remainders after the
// vector blocks.
#include "platform/ml/NeuralKernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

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

TEST(NeuralKernels, HalfMatrixVectorProductsMatchPlainLoops) {
    constexpr std::int64_t rows = 5, columns = 40, stride = 48;
    std::vector<_Float16> a(static_cast<std::size_t>(rows * stride));
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<_Float16>(std::sin(static_cast<float>(i)));
    std::vector<float> x(columns);
    for (std::int64_t i = 0; i < columns; ++i)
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
                    static_cast<float>(transposeA ? a[i * stride + o] : a[o * stride + i]) * x[i];
            EXPECT_NEAR(y[o], expected, 1e-4f) << transposeA << " " << o;
        }
    }
}

} // namespace
