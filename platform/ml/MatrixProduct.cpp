#include "platform/ml/MatrixProduct.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "platform/ml/NeuralKernels.h"

namespace ML {

namespace {

// A micro-kernel multiplies a packed panel of rows of a [depth, rows] by a packed panel of
// columns of B [depth, columns] into the tile c [rows, columns] (row stride ldc), adding to it
// when add. Float panels hold element (k, i) at k * width + i; bfloat16 panels hold pairs of
// consecutive k, (k, i) at (k / 2) * 2 * width + 2 * i + k % 2, and depth counts the pairs.
using MicroKernel = void (*)(std::int64_t depth, const void* a, const void* b, float* c,
                             std::int64_t ldc, bool add);

struct Engine {
    std::int64_t rows;    // of a tile
    std::int64_t columns; // of a tile
    std::int64_t depth;   // of a packed block: keeps one panel of B in the first-level cache
    bool pairs;           // bfloat16 pairs rather than floats
    MicroKernel kernel;
};

constexpr std::int64_t blockRows = 192;
constexpr std::int64_t blockColumns = 384;

__attribute__((target("avx2,fma"))) void kernelAvx2(std::int64_t depth, const void* panelA,
                                                    const void* panelB, float* c, std::int64_t ldc,
                                                    bool add) {
    constexpr int rows = 6;
    const auto* a = static_cast<const float*>(panelA);
    const auto* b = static_cast<const float*>(panelB);
    __m256 acc[rows][2];
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
        acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < depth; ++k, a += rows, b += 16) {
        const __m256 b0 = _mm256_load_ps(b), b1 = _mm256_load_ps(b + 8);
#pragma GCC unroll 6
        for (int i = 0; i < rows; ++i) {
            const __m256 ai = _mm256_broadcast_ss(a + i);
            acc[i][0] = _mm256_fmadd_ps(ai, b0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(ai, b1, acc[i][1]);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
#pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) {
            float* p = c + i * ldc + 8 * v;
            _mm256_storeu_ps(p, add ? _mm256_add_ps(_mm256_loadu_ps(p), acc[i][v]) : acc[i][v]);
        }
}

__attribute__((target("avx512f"))) void kernelAvx512(std::int64_t depth, const void* panelA,
                                                     const void* panelB, float* c, std::int64_t ldc,
                                                     bool add) {
    constexpr int rows = 6;
    const auto* a = static_cast<const float*>(panelA);
    const auto* b = static_cast<const float*>(panelB);
    __m512 acc[rows][4];
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
        acc[i][0] = acc[i][1] = acc[i][2] = acc[i][3] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < depth; ++k, a += rows, b += 64) {
        const __m512 b0 = _mm512_load_ps(b), b1 = _mm512_load_ps(b + 16);
        const __m512 b2 = _mm512_load_ps(b + 32), b3 = _mm512_load_ps(b + 48);
#pragma GCC unroll 6
        for (int i = 0; i < rows; ++i) {
            const __m512 ai = _mm512_set1_ps(a[i]);
            acc[i][0] = _mm512_fmadd_ps(ai, b0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(ai, b1, acc[i][1]);
            acc[i][2] = _mm512_fmadd_ps(ai, b2, acc[i][2]);
            acc[i][3] = _mm512_fmadd_ps(ai, b3, acc[i][3]);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            float* p = c + i * ldc + 16 * v;
            _mm512_storeu_ps(p, add ? _mm512_add_ps(_mm512_loadu_ps(p), acc[i][v]) : acc[i][v]);
        }
}

__attribute__((target("avx512f,avx512bf16"))) void kernelBf16(std::int64_t depth,
                                                              const void* panelA,
                                                              const void* panelB, float* c,
                                                              std::int64_t ldc, bool add) {
    constexpr int rows = 6;
    const auto* a = static_cast<const std::uint32_t*>(panelA); // one pair of bfloat16 each
    const auto* b = static_cast<const std::uint16_t*>(panelB);
    __m512 acc[rows][4];
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
        acc[i][0] = acc[i][1] = acc[i][2] = acc[i][3] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < depth; ++k, a += rows, b += 128) {
        const auto b0 = (__m512bh)_mm512_load_si512(b);
        const auto b1 = (__m512bh)_mm512_load_si512(b + 32);
        const auto b2 = (__m512bh)_mm512_load_si512(b + 64);
        const auto b3 = (__m512bh)_mm512_load_si512(b + 96);
#pragma GCC unroll 6
        for (int i = 0; i < rows; ++i) {
            const auto ai = (__m512bh)_mm512_set1_epi32(static_cast<int>(a[i]));
            acc[i][0] = _mm512_dpbf16_ps(acc[i][0], ai, b0);
            acc[i][1] = _mm512_dpbf16_ps(acc[i][1], ai, b1);
            acc[i][2] = _mm512_dpbf16_ps(acc[i][2], ai, b2);
            acc[i][3] = _mm512_dpbf16_ps(acc[i][3], ai, b3);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            float* p = c + i * ldc + 16 * v;
            _mm512_storeu_ps(p, add ? _mm512_add_ps(_mm512_loadu_ps(p), acc[i][v]) : acc[i][v]);
        }
}

const Engine& engineFor(KernelPath path, Precision precision) {
    static const Engine avx2{6, 16, 256, false, kernelAvx2};
    static const Engine avx512{6, 64, 128, false, kernelAvx512};
    static const Engine bf16{6, 64, 256, true, kernelBf16};
    if (path == KernelPath::avx512Bf16 && precision == Precision::bfloat16)
        return bf16;
    return path == KernelPath::avx2 ? avx2 : avx512;
}

// Rounds to the nearest bfloat16, ties to even (the inputs are finite).
std::uint16_t toBfloat16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return static_cast<std::uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
}

// The packing buffers of the calling thread, 64-byte aligned.
struct PackingBuffers {
    std::vector<float> floats; // one panel being packed, before it becomes pairs
    std::vector<float> run;    // one row or column of B converted from half precision
    struct alignas(64) Line {
        float values[16];
    };
    std::vector<Line> a, b; // the packed blocks

    static float* grown(std::vector<Line>& buffer, std::int64_t count) {
        const auto lines = static_cast<std::size_t>((count + 15) / 16);
        if (buffer.size() < lines)
            buffer.resize(lines);
        return buffer.data()->values;
    }
    static float* grown(std::vector<float>& buffer, std::int64_t count) {
        if (static_cast<std::int64_t>(buffer.size()) < count)
            buffer.resize(static_cast<std::size_t>(count));
        return buffer.data();
    }
};

// Writes the packed form of a float panel [depth, width] (element (k, i) at k * width + i)
// to out: as it is, or as bfloat16 pairs with a zero after an odd depth.
void finishPanel(const Engine& engine, const float* panel, std::int64_t depth, std::int64_t width,
                 void* out) {
    if (!engine.pairs) {
        std::memcpy(out, panel, static_cast<std::size_t>(depth * width) * sizeof(float));
        return;
    }
    auto* pairs = static_cast<std::uint16_t*>(out);
    for (std::int64_t k = 0; k < depth; k += 2)
        for (std::int64_t i = 0; i < width; ++i) {
            pairs[k * width + 2 * i] = toBfloat16(panel[k * width + i]);
            pairs[k * width + 2 * i + 1] =
                k + 1 < depth ? toBfloat16(panel[(k + 1) * width + i]) : 0;
        }
}

// Bytes of a packed panel [depth, width].
std::int64_t panelBytes(const Engine& engine, std::int64_t depth, std::int64_t width) {
    return engine.pairs ? (depth + 1) / 2 * 2 * width * 2 : depth * width * 4;
}

// Rows [row, row + count) of a, columns [first, first + depth), as one panel of tile rows
// (zero below the last row).
void packLeft(const Engine& engine, const float* a, std::int64_t lda, std::int64_t row,
              std::int64_t count, std::int64_t first, std::int64_t depth, float* panel, void* out) {
    const auto width = engine.rows;
    std::fill(panel, panel + depth * width, 0.0f);
    for (std::int64_t i = 0; i < count; ++i) {
        const float* source = a + (row + i) * lda + first;
        for (std::int64_t k = 0; k < depth; ++k)
            panel[k * width + i] = source[k];
    }
    finishPanel(engine, panel, depth, width, out);
}

// Columns [column, column + count) of B, rows [first, first + depth), as one panel of tile
// columns (zero right of the last column).
void packRight(const Engine& engine, const RightOperand& b, std::int64_t column, std::int64_t count,
               std::int64_t first, std::int64_t depth, float* panel, float* run, void* out) {
    const auto width = engine.columns;
    if (count < width)
        std::fill(panel, panel + depth * width, 0.0f);
    if (b.transposed)
        for (std::int64_t j = 0; j < count; ++j) {
            const auto offset = (column + j) * b.ld + first;
            const float* source = b.floats + offset;
            if (b.halves) {
                halfToFloat(b.halves + offset, run, depth);
                source = run;
            }
            for (std::int64_t k = 0; k < depth; ++k)
                panel[k * width + j] = source[k];
        }
    else
        for (std::int64_t k = 0; k < depth; ++k) {
            const auto offset = (first + k) * b.ld + column;
            if (b.halves)
                halfToFloat(b.halves + offset, panel + k * width, count);
            else
                std::memcpy(panel + k * width, b.floats + offset,
                            static_cast<std::size_t>(count) * sizeof(float));
        }
    finishPanel(engine, panel, depth, width, out);
}

} // namespace

void multiplyBlocked(KernelPath path, Precision precision, const float* a, std::int64_t lda,
                     const RightOperand& b, float* c, std::int64_t ldc, std::int64_t m,
                     std::int64_t n, std::int64_t k, bool accumulate) {
    const auto& engine = engineFor(path, precision);
    thread_local PackingBuffers buffers;
    const auto tileRows = engine.rows, tileColumns = engine.columns;
    const auto rowsCap = std::min(blockRows, (m + tileRows - 1) / tileRows * tileRows);
    const auto columnsCap =
        std::min(blockColumns, (n + tileColumns - 1) / tileColumns * tileColumns);
    const auto panelA = panelBytes(engine, engine.depth, tileRows);
    const auto panelB = panelBytes(engine, engine.depth, tileColumns);
    auto* packedA =
        reinterpret_cast<char*>(PackingBuffers::grown(buffers.a, rowsCap / tileRows * panelA / 4));
    auto* packedB = reinterpret_cast<char*>(
        PackingBuffers::grown(buffers.b, columnsCap / tileColumns * panelB / 4));
    float* panel =
        PackingBuffers::grown(buffers.floats, engine.depth * std::max(tileRows, tileColumns));
    float* run = PackingBuffers::grown(buffers.run, engine.depth);
    alignas(64) float tile[6 * 64];

    if (k == 0) {
        for (std::int64_t i = 0; i < m && !accumulate; ++i)
            std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
        return;
    }
    for (std::int64_t column = 0; column < n; column += blockColumns) {
        const auto columns = std::min(blockColumns, n - column);
        for (std::int64_t first = 0; first < k; first += engine.depth) {
            const auto depth = std::min(engine.depth, k - first);
            const auto steps = engine.pairs ? (depth + 1) / 2 : depth;
            const bool add = accumulate || first > 0;
            for (std::int64_t j = 0; j < columns; j += tileColumns)
                packRight(engine, b, column + j, std::min(tileColumns, columns - j), first, depth,
                          panel, run, packedB + j / tileColumns * panelB);
            for (std::int64_t row = 0; row < m; row += blockRows) {
                const auto rows = std::min(blockRows, m - row);
                for (std::int64_t i = 0; i < rows; i += tileRows)
                    packLeft(engine, a, lda, row + i, std::min(tileRows, rows - i), first, depth,
                             panel, packedA + i / tileRows * panelA);
                for (std::int64_t j = 0; j < columns; j += tileColumns) {
                    const void* right = packedB + j / tileColumns * panelB;
                    const auto width = std::min(tileColumns, columns - j);
                    for (std::int64_t i = 0; i < rows; i += tileRows) {
                        const void* left = packedA + i / tileRows * panelA;
                        const auto height = std::min(tileRows, rows - i);
                        float* out = c + (row + i) * ldc + column + j;
                        if (height == tileRows && width == tileColumns) {
                            engine.kernel(steps, left, right, out, ldc, add);
                            continue;
                        }
                        engine.kernel(steps, left, right, tile, tileColumns, false);
                        for (std::int64_t r = 0; r < height; ++r)
                            for (std::int64_t s = 0; s < width; ++s)
                                out[r * ldc + s] =
                                    (add ? out[r * ldc + s] : 0.0f) + tile[r * tileColumns + s];
                    }
                }
            }
        }
    }
}

} // namespace ML
