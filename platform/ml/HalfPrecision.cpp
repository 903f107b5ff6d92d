/*
 * Converts runs of adjacent values between half precision and float32, each call taking one loop
 * by what kernelPath() gives. Widening has a 16-lane, an 8-lane and a plain loop; narrowing has
 * the 8-lane and the plain one. The vector loops load and store without alignment demands and
 * leave what does not fill a register to a narrower step, so a count need not be a multiple of 8
 * or 16, and a count of zero converts nothing.
 */
#include "platform/ml/HalfPrecision.h"

#include <immintrin.h>

#include "platform/ml/KernelPath.h"

namespace ML {

namespace {

__attribute__((target("avx2,fma,f16c"))) void
halfToFloatVector(const _Float16* source, float* destination, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(_mm_loadu_si128(
                                              reinterpret_cast<const __m128i*>(source + i))));
    for (; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}

__attribute__((target("avx2,fma,f16c"))) void
floatToHalfVector(const float* source, _Float16* destination, std::int64_t count) {
    std::int64_t i = 0;
    // The instruction itself fixes the rounding, to nearest with ties to even, whatever mode the
    // thread has set. A value too large for half precision, such as 70000, becomes infinity.
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < count; ++i)
        destination[i] = static_cast<_Float16>(source[i]);
}

// The compiler's own AVX-512 intrinsics start some results from deliberately undefined
// registers, which it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

__attribute__((target("avx512f"))) void halfToFloatWide(const _Float16* source, float* destination,
                                                        std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(destination + i, _mm512_cvtph_ps(_mm256_loadu_si256(
                                              reinterpret_cast<const __m256i*>(source + i))));
    // Fewer than 16 values are left here: 29 values go as 16 above, then 8 and a scalar tail of 5
    // in this call.
    halfToFloatVector(source + i, destination + i, count - i);
}

#pragma GCC diagnostic pop

} // namespace

void halfToFloat(const _Float16* source, float* destination, std::int64_t count) {
    const auto path = kernelPath();
    // Relies on the order of KernelPath, so that avx512Bf16 takes this branch too.
    if (path >= KernelPath::avx512)
        return halfToFloatWide(source, destination, count);
    if (path != KernelPath::portable)
        return halfToFloatVector(source, destination, count);
    for (std::int64_t i = 0; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}

void floatToHalf(const float* source, _Float16* destination, std::int64_t count) {
    // The AVX-512 paths come here as well, since each of them includes F16C.
    if (kernelPath() != KernelPath::portable)
        return floatToHalfVector(source, destination, count);
    for (std::int64_t i = 0; i < count; ++i)
        destination[i] = static_cast<_Float16>(source[i]);
}

} // namespace ML
