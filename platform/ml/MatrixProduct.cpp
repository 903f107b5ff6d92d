#include "platform/ml/MatrixProduct.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <immintrin.h>

#include "platform/ml/HalfPrecision.h"
#include "platform/ml/ThreadPool.h"

namespace ML {

namespace {

// A micro-kernel multiplies rows of a (row stride lda) by a packed panel of columns of B
// [depth, columns] into the tile c [rows, columns] (row stride ldc), adding to it when add. Float
// panels hold element (k, j) at k * width + j; bfloat16 panels hold pairs of consecutive k,
// (k, j) at (k / 2) * 2 * width + 2 * j + k % 2, and then the rows of a are bfloat16 too, lda and
// depth count pairs.
using MicroKernel = void (*)(std::int64_t depth, const void* a, std::int64_t lda, const void* b,
                             float* c, std::int64_t ldc, bool add);

struct Engine {
    std::int64_t rows;    // of a tile
    std::int64_t columns; // of a tile
    std::int64_t depth;   // of a packed block: keeps one panel of B in the first-level cache
    bool pairs;           // bfloat16 pairs rather than floats
    MicroKernel kernel;
};

// Rows of c one task of a product computes (a multiple of every kernel's tile rows): every panel
// of B a task reads serves all of them. At least this many tasks per thread even out the
// threads' speeds.
constexpr std::int64_t blockRows = 192;
constexpr std::int64_t tasksPerThread = 4;
// A few times what packing one panel of B takes.
constexpr auto packingWait = std::chrono::microseconds(50);

__attribute__((target("avx2,fma"))) void kernelAvx2(std::int64_t depth, const void* rowsA,
                                                    std::int64_t lda, const void* panelB, float* c,
                                                    std::int64_t ldc, bool add) {
    constexpr int rows = 6;
    const auto* a = static_cast<const float*>(rowsA);
    const auto* b = static_cast<const float*>(panelB);
    __m256 acc[rows][2];
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
        acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < depth; ++k, b += 16) {
        const __m256 b0 = _mm256_load_ps(b), b1 = _mm256_load_ps(b + 8);
#pragma GCC unroll 6
        for (int i = 0; i < rows; ++i) {
            const __m256 ai = _mm256_broadcast_ss(a + i * lda + k);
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

// Writes (or adds) the accumulators of a 6 x 64 tile to c.
inline __attribute__((target("avx512f"), always_inline)) void
storeTile(const __m512 (&acc)[6][4], float* c, std::int64_t ldc, bool add) {
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            float* p = c + i * ldc + 16 * v;
            _mm512_storeu_ps(p, add ? _mm512_add_ps(_mm512_loadu_ps(p), acc[i][v]) : acc[i][v]);
        }
}

__attribute__((target("avx512f"))) void kernelAvx512(std::int64_t depth, const void* rowsA,
                                                     std::int64_t lda, const void* panelB, float* c,
                                                     std::int64_t ldc, bool add) {
    constexpr int rows = 6;
    const auto* a = static_cast<const float*>(rowsA);
    const auto* b = static_cast<const float*>(panelB);
    __m512 acc[rows][4];
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
        acc[i][0] = acc[i][1] = acc[i][2] = acc[i][3] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < depth; ++k, b += 64) {
        const __m512 b0 = _mm512_load_ps(b), b1 = _mm512_load_ps(b + 16);
        const __m512 b2 = _mm512_load_ps(b + 32), b3 = _mm512_load_ps(b + 48);
#pragma GCC unroll 6
        for (int i = 0; i < rows; ++i) {
            const __m512 ai = _mm512_set1_ps(a[i * lda + k]);
            acc[i][0] = _mm512_fmadd_ps(ai, b0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(ai, b1, acc[i][1]);
            acc[i][2] = _mm512_fmadd_ps(ai, b2, acc[i][2]);
            acc[i][3] = _mm512_fmadd_ps(ai, b3, acc[i][3]);
        }
    }
    storeTile(acc, c, ldc, add);
}

__attribute__((target("avx512f,avx512bf16"))) void kernelBf16(std::int64_t depth, const void* rowsA,
                                                              std::int64_t lda, const void* panelB,
                                                              float* c, std::int64_t ldc,
                                                              bool add) {
    constexpr int rows = 6;
    const auto* a = static_cast<const std::uint32_t*>(rowsA); // one pair of bfloat16 each
    const auto* b = static_cast<const std::uint16_t*>(panelB);
    __m512 acc[rows][4];
#pragma GCC unroll 6
    for (int i = 0; i < rows; ++i)
        acc[i][0] = acc[i][1] = acc[i][2] = acc[i][3] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < depth; ++k, b += 128) {
        const auto b0 = (__m512bh)_mm512_load_si512(b);
        const auto b1 = (__m512bh)_mm512_load_si512(b + 32);
        const auto b2 = (__m512bh)_mm512_load_si512(b + 64);
        const auto b3 = (__m512bh)_mm512_load_si512(b + 96);
#pragma GCC unroll 6
        for (int i = 0; i < rows; ++i) {
            const auto ai = (__m512bh)_mm512_set1_epi32(static_cast<int>(a[i * lda + k]));
            acc[i][0] = _mm512_dpbf16_ps(acc[i][0], ai, b0);
            acc[i][1] = _mm512_dpbf16_ps(acc[i][1], ai, b1);
            acc[i][2] = _mm512_dpbf16_ps(acc[i][2], ai, b2);
            acc[i][3] = _mm512_dpbf16_ps(acc[i][3], ai, b3);
        }
    }
    storeTile(acc, c, ldc, add);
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

// A 64-byte aligned buffer, grown on demand.
class AlignedBuffer {
public:
    template <typename T>
    T* atLeast(std::int64_t bytes) {
        const auto lines = static_cast<std::size_t>((bytes + 63) / 64);
        if (lines_.size() < lines)
            lines_.resize(lines);
        return reinterpret_cast<T*>(lines_.data());
    }

private:
    struct alignas(64) Line {
        float values[16];
    };
    std::vector<Line> lines_;
};

// Bytes of a packed panel [depth, width].
std::int64_t panelBytes(const Engine& engine, std::int64_t depth, std::int64_t width) {
    return engine.pairs ? (depth + 1) / 2 * 2 * width * 2 : depth * width * 4;
}

// Writes a float panel [depth, 64] (element (k, i) at k * 64 + i) as bfloat16 pairs, with a
// zero after an odd depth: each pair of rows rounded at once, then interleaved.
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void
toPairsWide(const float* panel, std::int64_t depth, std::uint16_t* pairs) {
    alignas(64) std::uint16_t order[32];
    for (int i = 0; i < 16; ++i) {
        order[2 * i] = static_cast<std::uint16_t>(i);
        order[2 * i + 1] = static_cast<std::uint16_t>(16 + i);
    }
    const __m512i interleave = _mm512_load_si512(order);
    for (std::int64_t k = 0; k < depth; k += 2)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            const __m512 low = _mm512_loadu_ps(panel + k * 64 + 16 * v);
            const __m512 high = k + 1 < depth ? _mm512_loadu_ps(panel + (k + 1) * 64 + 16 * v)
                                              : _mm512_setzero_ps();
            const auto rounded = (__m512i)_mm512_cvtne2ps_pbh(high, low);
            _mm512_storeu_si512(pairs + k * 64 + 32 * v,
                                _mm512_permutexvar_epi16(interleave, rounded));
        }
}

// out[i] = x[i] rounded to bfloat16, for i < count, and a zero at out[count] when count is odd:
// as 32-bit words, the pairs of consecutive values a packed panel holds.
__attribute__((target("avx512f,avx512bf16"))) void toBfloat16Run(const float* x, std::int64_t count,
                                                                 std::uint16_t* out) {
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            (__m256i)_mm512_cvtneps_pbh(_mm512_loadu_ps(x + i)));
    for (; i < count; ++i)
        out[i] = toBfloat16(x[i]);
    if (count % 2)
        out[count] = 0;
}

// The compiler's own intrinsics start some results from deliberately undefined registers, which
// it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Transposes B [N, K] (float or half values) into a float panel [k, 64] for columns
// [column, column + count), sixteen columns by sixteen rows in registers; returns how many
// columns it took (a multiple of sixteen), all k rows of them.
__attribute__((target("avx512f,f16c"))) std::int64_t transposeWide(const RightOperand& b,
                                                                   std::int64_t column,
                                                                   std::int64_t count,
                                                                   std::int64_t k, float* panel) {
    const auto columns = count / 16 * 16;
    for (std::int64_t j = 0; j < columns; j += 16) {
        const auto source = (column + j) * b.ld;
        std::int64_t l = 0;
        for (; l + 16 <= k; l += 16) {
            __m512 r[16], t[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) {
                const auto offset = source + i * b.ld + l;
                r[i] = b.halves ? _mm512_cvtph_ps(_mm256_loadu_si256(
                                      reinterpret_cast<const __m256i*>(b.halves + offset)))
                                : _mm512_loadu_ps(b.floats + offset);
            }
#pragma GCC unroll 8
            for (int i = 0; i < 16; i += 2) {
                t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
                t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
            }
#pragma GCC unroll 4
            for (int i = 0; i < 16; i += 4) {
                r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
                r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xee);
                r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
                r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xee);
            }
#pragma GCC unroll 2
            for (int h = 0; h < 16; h += 8)
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) {
                    t[h + i] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0x88);
                    t[h + i + 4] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0xdd);
                }
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
                r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
            }
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i)
                _mm512_storeu_ps(panel + (l + i) * 64 + j, r[i]);
        }
        for (; l < k; ++l)
            for (std::int64_t i = 0; i < 16; ++i) {
                const auto offset = source + i * b.ld + l;
                panel[l * 64 + j + i] =
                    b.halves ? static_cast<float>(b.halves[offset]) : b.floats[offset];
            }
    }
    return columns;
}

#pragma GCC diagnostic pop

// Columns [column, column + count) of compressed weights B, rows [0, depth), into a float panel
// [depth, 64]: sixteen columns at a time expanded into staging [16, depth], then transposed in
// registers. Returns how many columns it took (a multiple of sixteen).
std::int64_t transposeExpanded(const RightOperand& b, std::int64_t column, std::int64_t count,
                               std::int64_t depth, float* staging, float* panel) {
    const auto columns = count / 16 * 16;
    const RightOperand staged{staging, nullptr, depth, true};
    for (std::int64_t j = 0; j < columns; j += 16) {
        for (std::int64_t i = 0; i < 16; ++i)
            expandWeights(*b.weights, b.row + column + j + i, b.column, depth, staging + i * depth);
        transposeWide(staged, 0, 16, depth, panel + j);
    }
    return columns;
}

// B from row first on.
RightOperand rowsFrom(const RightOperand& b, std::int64_t first) {
    auto shifted = b;
    if (b.weights) {
        shifted.column += first;
        return shifted;
    }
    const auto offset = b.transposed ? first : first * b.ld;
    if (b.halves)
        shifted.halves += offset;
    else
        shifted.floats += offset;
    return shifted;
}

// Rows [first, first + depth) of columns [column, column + count) of B as a float panel
// [depth, width] (zero right of the last column); run is scratch of depth floats, staging of
// 16 x depth floats for compressed weights.
void gatherRight(const Engine& engine, const RightOperand& whole, std::int64_t column,
                 std::int64_t count, std::int64_t first, std::int64_t depth, float* run,
                 float* staging, float* floats) {
    const auto width = engine.columns;
    const auto b = rowsFrom(whole, first);
    if (count < width)
        std::fill(floats, floats + depth * width, 0.0f);
    // Panels 64 wide are the AVX-512 engines' (float32 and bfloat16).
    auto transposed = std::int64_t{0};
    if (b.transposed && width == 64)
        transposed = b.weights ? transposeExpanded(b, column, count, depth, staging, floats)
                               : transposeWide(b, column, count, depth, floats);
    if (b.transposed)
        for (auto j = transposed; j < count; ++j) {
            const auto offset = (column + j) * b.ld;
            const float* source = b.floats + offset;
            if (b.weights) {
                expandWeights(*b.weights, b.row + column + j, b.column, depth, run);
                source = run;
            } else if (b.halves) {
                halfToFloat(b.halves + offset, run, depth);
                source = run;
            }
            for (std::int64_t l = 0; l < depth; ++l)
                floats[l * width + j] = source[l];
        }
    else
        for (std::int64_t l = 0; l < depth; ++l) {
            const auto offset = l * b.ld + column;
            if (b.halves)
                halfToFloat(b.halves + offset, floats + l * width, count);
            else
                std::memcpy(floats + l * width, b.floats + offset,
                            static_cast<std::size_t>(count) * sizeof(float));
        }
}

// Rows of B gathered at a time before they are rounded to bfloat16 pairs (even).
constexpr std::int64_t pairRows = 256;

// Columns [column, column + count) of B, all k rows, as one packed panel of tile columns.
// staging is scratch of pairRows * engine.columns floats, run of k floats, expanded of 16 x k
// floats for compressed weights.
void packRight(const Engine& engine, const RightOperand& b, std::int64_t column, std::int64_t count,
               std::int64_t k, float* staging, float* run, float* expanded, void* out) {
    if (!engine.pairs)
        return gatherRight(engine, b, column, count, 0, k, run, expanded, static_cast<float*>(out));
    for (std::int64_t first = 0; first < k; first += pairRows) {
        const auto depth = std::min(pairRows, k - first);
        gatherRight(engine, b, column, count, first, depth, run, expanded, staging);
        toPairsWide(staging, depth, static_cast<std::uint16_t*>(out) + first * engine.columns);
    }
}

// Scratch buffers of the calling thread: rows of a in the form the kernels read, float rows of B
// being packed, and the thread's own copies of packed panels.
struct Scratch {
    AlignedBuffer left, panel, run, expanded, copies;
};

Scratch& threadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Panel p of B, all k rows, packed into out.
void packPanel(const Engine& engine, const RightOperand& b, std::int64_t n, std::int64_t k,
               std::int64_t p, char* out) {
    const auto width = engine.columns;
    auto& scratch = threadScratch();
    packRight(engine, b, p * width, std::min(width, n - p * width), k,
              scratch.panel.atLeast<float>(pairRows * width * 4), scratch.run.atLeast<float>(k * 4),
              b.weights ? scratch.expanded.atLeast<float>(16 * k * 4) : nullptr, out);
}

// The packed panels of B that the tasks of one product share, each packed by the first task
// that needs it. A task that finds a panel still being packed by another thread waits briefly,
// then packs the same bytes into scratch of its own, so that a packer taken off its processor
// delays only itself.
class SharedPanels {
public:
    SharedPanels(const Engine& engine, const RightOperand& b, std::int64_t n, std::int64_t k,
                 char* packed)
        : engine_(engine), b_(b), n_(n), k_(k), bytes_(panelBytes(engine, k, engine.columns)),
          packed_(packed),
          states_(std::make_unique<std::atomic<std::uint8_t>[]>(
              static_cast<std::size_t>((n + engine.columns - 1) / engine.columns))) {}

    // Panels [first, first + count) into where[p - first], claiming the free ones first.
    void take(std::int64_t first, std::int64_t count, const char** where) {
        for (auto p = first; p < first + count; ++p) {
            std::uint8_t free = unpacked;
            if (states_[p].compare_exchange_strong(free, packing)) {
                packPanel(engine_, b_, n_, k_, p, packed_ + p * bytes_);
                states_[p].store(packed, std::memory_order_release);
            }
        }
        char* own = nullptr;
        for (auto p = first; p < first + count; ++p) {
            where[p - first] = packed_ + p * bytes_;
            if (awaitPacked(p))
                continue;
            if (!own)
                own = threadScratch().copies.atLeast<char>(count * bytes_);
            packPanel(engine_, b_, n_, k_, p, own + (p - first) * bytes_);
            where[p - first] = own + (p - first) * bytes_;
        }
    }

private:
    static constexpr std::uint8_t unpacked = 0, packing = 1, packed = 2;

    bool awaitPacked(std::int64_t p) const {
        const auto ready = [&] { return states_[p].load(std::memory_order_acquire) == packed; };
        const auto start = std::chrono::steady_clock::now();
        while (!ready()) {
            for (int i = 0; i < 16; ++i)
                _mm_pause();
            if (std::chrono::steady_clock::now() - start > packingWait)
                return ready();
        }
        return true;
    }

    const Engine& engine_;
    const RightOperand& b_;
    std::int64_t n_, k_, bytes_;
    char* packed_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
};

// c rows [row, row + rows), columns [column, column + columns) from a and the packed panels of
// B (panels[i] the one of the columns from column + i * tile columns on), on the calling thread,
// every tile depth block by depth block. The kernels read float rows of a where they lie, and a
// last tile of fewer rows from a copy padded with zero rows; bfloat16 rows are rounded into
// scratch once per depth block.
void multiplyRows(const Engine& engine, const float* a, std::int64_t lda, const char* const* panels,
                  float* c, std::int64_t ldc, std::int64_t row, std::int64_t rows,
                  std::int64_t column, std::int64_t columns, std::int64_t k, bool accumulate) {
    const auto tileRows = engine.rows, tileColumns = engine.columns;
    auto& scratch = threadScratch();
    const auto padded = (rows + tileRows - 1) / tileRows * tileRows;
    // A last tile of fewer float rows, padded.
    const float* lastTile = nullptr;
    if (!engine.pairs && padded > rows) {
        const auto full = rows / tileRows * tileRows;
        float* copy = scratch.left.atLeast<float>(tileRows * k * 4);
        std::fill(copy, copy + tileRows * k, 0.0f);
        for (std::int64_t r = full; r < rows; ++r)
            std::copy(a + (row + r) * lda, a + (row + r) * lda + k, copy + (r - full) * k);
        lastTile = copy;
    }
    alignas(64) float tile[6 * 64];
    for (std::int64_t first = 0; first < k; first += engine.depth) {
        const auto depth = std::min(engine.depth, k - first);
        const auto steps = engine.pairs ? (depth + 1) / 2 : depth;
        const bool add = accumulate || first > 0;
        // Row r of this depth block starts at left + r * leftStride, in 4-byte elements (floats
        // or pairs).
        const auto* left = reinterpret_cast<const char*>(a + row * lda + first);
        auto leftStride = lda;
        if (engine.pairs) {
            leftStride = steps;
            auto* rounded = scratch.left.atLeast<std::uint32_t>(padded * steps * 4);
            for (std::int64_t r = 0; r < rows; ++r)
                toBfloat16Run(a + (row + r) * lda + first, depth,
                              reinterpret_cast<std::uint16_t*>(rounded + r * steps));
            std::fill(rounded + rows * steps, rounded + padded * steps, 0u);
            left = reinterpret_cast<const char*>(rounded);
        }
        for (std::int64_t j = column; j < column + columns; j += tileColumns) {
            const char* right =
                panels[(j - column) / tileColumns] + first * tileColumns * (engine.pairs ? 2 : 4);
            const auto width = std::min(tileColumns, column + columns - j);
            for (std::int64_t i = 0; i < rows; i += tileRows) {
                const auto height = std::min(tileRows, rows - i);
                const bool copied = lastTile && height < tileRows;
                const void* tileRowsA =
                    copied ? static_cast<const void*>(lastTile + first) : left + 4 * i * leftStride;
                const auto stride = copied ? k : leftStride;
                float* out = c + (row + i) * ldc + j;
                if (height == tileRows && width == tileColumns) {
                    engine.kernel(steps, tileRowsA, stride, right, out, ldc, add);
                    continue;
                }
                engine.kernel(steps, tileRowsA, stride, right, tile, tileColumns, false);
                for (std::int64_t r = 0; r < height; ++r)
                    for (std::int64_t t = 0; t < width; ++t)
                        out[r * ldc + t] =
                            (add ? out[r * ldc + t] : 0.0f) + tile[r * tileColumns + t];
            }
        }
    }
}

void zero(float* c, std::int64_t ldc, std::int64_t m, std::int64_t n) {
    for (std::int64_t i = 0; i < m; ++i)
        std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
}

} // namespace

void multiplyBlocked(KernelPath path, Precision precision, const float* a, std::int64_t lda,
                     const RightOperand& b, float* c, std::int64_t ldc, std::int64_t m,
                     std::int64_t n, std::int64_t k, bool accumulate) {
    if (k == 0) {
        if (!accumulate)
            zero(c, ldc, m, n);
        return;
    }
    const auto& engine = engineFor(path, precision);
    thread_local AlignedBuffer packedB;
    thread_local std::vector<const char*> right;
    const auto panels = (n + engine.columns - 1) / engine.columns;
    const auto bytes = panelBytes(engine, k, engine.columns);
    auto* packed = packedB.atLeast<char>(panels * bytes);
    right.resize(static_cast<std::size_t>(panels));
    for (std::int64_t p = 0; p < panels; ++p) {
        packPanel(engine, b, n, k, p, packed + p * bytes);
        right[p] = packed + p * bytes;
    }
    for (std::int64_t row = 0; row < m; row += blockRows)
        multiplyRows(engine, a, lda, right.data(), c, ldc, row, std::min(blockRows, m - row), 0, n,
                     k, accumulate);
}

void multiplyInParallel(KernelPath path, Precision precision, const float* a, std::int64_t lda,
                        const RightOperand& b, float* c, std::int64_t ldc, std::int64_t m,
                        std::int64_t n, std::int64_t k, bool accumulate,
                        const BlockFinish& finish) {
    const ParallelProduct product{b, c, ldc, n, finish};
    multiplyInParallel(path, precision, a, lda, {&product, 1}, m, k, accumulate);
}

void multiplyInParallel(KernelPath path, Precision precision, const float* a, std::int64_t lda,
                        std::span<const ParallelProduct> products, std::int64_t m, std::int64_t k,
                        bool accumulate) {
    if (k == 0) {
        for (const auto& product : products) {
            if (!accumulate)
                zero(product.c, product.ldc, m, product.n);
            product.finish(0, m, 0, product.n);
        }
        return;
    }
    const auto& engine = engineFor(path, precision);
    // Each product's panels, its blocks of rows split by columns as well where there are too few
    // of them for the threads, and the tasks before its own.
    struct Split {
        std::int64_t columnGroups, panelsPerGroup, firstTask;
    };
    thread_local std::vector<AlignedBuffer> packedB;
    if (packedB.size() < products.size())
        packedB.resize(products.size());
    std::vector<SharedPanels> right;
    std::vector<Split> splits;
    right.reserve(products.size());
    const std::int64_t threads = ThreadPool::shared().workerCount() + 1;
    const auto rowBlocks = (m + blockRows - 1) / blockRows;
    std::int64_t tasks = 0;
    for (std::size_t i = 0; i < products.size(); ++i) {
        const auto& product = products[i];
        const auto panels = (product.n + engine.columns - 1) / engine.columns;
        right.emplace_back(
            engine, product.b, product.n, k,
            packedB[i].atLeast<char>(panels * panelBytes(engine, k, engine.columns)));
        const auto columnGroups =
            std::min(panels, std::max<std::int64_t>(1, (tasksPerThread * threads) / rowBlocks));
        splits.push_back({columnGroups, (panels + columnGroups - 1) / columnGroups, tasks});
        tasks += rowBlocks * columnGroups;
    }
    ThreadPool::shared().parallelFor(tasks, [&](std::int64_t task) {
        std::size_t i = 0;
        while (i + 1 < splits.size() && task >= splits[i + 1].firstTask)
            ++i;
        const auto& product = products[i];
        const auto& split = splits[i];
        const auto local = task - split.firstTask;
        const auto row = local / split.columnGroups * blockRows;
        const auto rows = std::min(blockRows, m - row);
        const auto column = local % split.columnGroups * split.panelsPerGroup * engine.columns;
        if (column >= product.n)
            return;
        const auto columns = std::min(split.panelsPerGroup * engine.columns, product.n - column);
        thread_local std::vector<const char*> taken;
        const auto count = (columns + engine.columns - 1) / engine.columns;
        taken.resize(static_cast<std::size_t>(count));
        right[i].take(column / engine.columns, count, taken.data());
        multiplyRows(engine, a, lda, taken.data(), product.c, product.ldc, row, rows, column,
                     columns, k, accumulate);
        product.finish(row, rows, column, columns);
    });
}

} // namespace ML
