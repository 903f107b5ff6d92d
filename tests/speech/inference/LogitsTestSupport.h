// Hand-made half-precision logits for the filter and sampler tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace LogitsTestSupport {

const auto halfMinusInfinity = static_cast<_Float16>(-INFINITY);

// [1, 1, n] float16 logits holding the values.
inline ML::MLMultiArray logits(const std::vector<float>& values) {
    ML::MLMultiArray array({1, 1, static_cast<std::int64_t>(values.size())},
                           ML::MLMultiArrayDataType::float16);
    auto* data = static_cast<_Float16*>(array.dataPointer());
    for (const auto value : values)
        *data++ = static_cast<_Float16>(value);
    return array;
}

inline std::vector<float> values(const ML::MLMultiArray& logits) {
    const auto* data = static_cast<const _Float16*>(logits.dataPointer());
    return std::vector<float>(data, data + logits.count());
}

// The ids whose logit is negative infinity, ascending.
inline std::vector<int> masked(const ML::MLMultiArray& logits) {
    std::vector<int> ids;
    const auto all = values(logits);
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == -INFINITY)
            ids.push_back(static_cast<int>(i));
    return ids;
}

// from, from + 1, ..., to - 1.
inline std::vector<int> range(int from, int to) {
    std::vector<int> ids;
    for (int id = from; id < to; ++id)
        ids.push_back(id);
    return ids;
}

} // namespace LogitsTestSupport
