// The runtime's own matrix products: operands packed into panels and multiplied by
// register-blocked micro-kernels for AVX2 with FMA, AVX-512, and AVX-512 bfloat16 dot products
// with float32 sums, on the calling thread or spread over the shared ThreadPool. Any thread; a
// call writes only its own output and thread-local packing buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/ml/CompressedWeights.h"
#include "platform/ml/KernelPath.h"

namespace ML {

// How a product's terms are formed: from float32 operands, or from operands rounded to
// bfloat16 (8 significant bits) with the sums kept in float32.
enum class Precision { float32, bfloat16 };

// The right-hand matrix B [K, N] of a product: float or half-precision values, stored as [K, N]
// or transposed as [N, K], with a row stride of ld elements; or, transposed, the rows
// [row, row + N) and columns [column, column + K) of a matrix of weights in any format.
struct RightOperand {
    const float* floats = nullptr;
    const _Float16* halves = nullptr;
    std::int64_t ld = 0;
    bool transposed = false;
    const WeightMatrix* weights = nullptr;
    std::int64_t row = 0;
    std::int64_t column = 0;
};

// c[M, N] = a[M, K] B, or c += a B when accumulating, on the calling thread, with a and c row-major of row strides lda
// and ldc. path must be one of the vector paths, no wider than kernelPath(); bfloat16 applies
// on avx512Bf16 only (float32 elsewhere).
void multiplyBlocked(KernelPath path, Precision precision, const float* a, std::int64_t lda,
                     const RightOperand& b, float* c, std::int64_t ldc, std::int64_t m,
                     std::int64_t n, std::int64_t k, bool accumulate);

// Called with (row, rows, column, columns) for each block of c a product has computed.
using BlockFinish = std::function<void(std::int64_t, std::int64_t, std::int64_t, std::int64_t)>;

// The same over the thread pool: B packed once, then blocks of rows of c computed in parallel,
// each followed by finish(row, rows, column, columns) on the thread that computed it.
void multiplyInParallel(KernelPath path, Precision precision, const float* a, std::int64_t lda,
                        const RightOperand& b, float* c, std::int64_t ldc, std::int64_t m,
                        std::int64_t n, std::int64_t k, bool accumulate, const BlockFinish& finish);

// One of several products of the same left operand: c[M, n] = a B, or c += a B.
struct ParallelProduct {
    RightOperand b;
    float* c = nullptr;
    std::int64_t ldc = 0;
    std::int64_t n = 0;
    BlockFinish finish;
};

// Several products of one a [M, K] in a single parallel loop, each as the function above would
// form it, so that together they wait for their slowest block once.
void multiplyInParallel(KernelPath path, Precision precision, const float* a, std::int64_t lda,
                        std::span<const ParallelProduct> products, std::int64_t m, std::int64_t k,
                        bool accumulate);

} // namespace ML
