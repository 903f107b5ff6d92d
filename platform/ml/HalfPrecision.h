// Conversions between half precision and float32 through the processor's widest conversion
// instructions. They sit below the kernels and the products, which all read half-precision
// weights and caches through them. Any thread.
#pragma once

#include <cstdint>

namespace ML {

void halfToFloat(const _Float16* source, float* destination, std::int64_t count);
void floatToHalf(const float* source, _Float16* destination, std::int64_t count);

} // namespace ML
