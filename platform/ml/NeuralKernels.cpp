/*
 * Runs a neural network's arithmetic on the CPU: products with half-precision or compressed
 * weights, layer normalisation, GELU and softmax, and the reading of those weights from a
 * safetensors file. Each public kernel asks kernelPath() which form to run: AVX-512, AVX2 or plain
 * C++. The wide forms hand their leftovers to the AVX2 ones. A product of one row is split by rows
 * of the weights. Larger ones go to the runtime's blocked products, or on the portable path to
 * OpenBLAS over weights first expanded to float. Bias and activation follow on each finished
 * piece, and tasks share only the per-thread scratch buffers and OpenBLAS's global thread setting.
 */
#include "platform/ml/NeuralKernels.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <cblas.h>
#include <immintrin.h>

#include "platform/ml/HalfPrecision.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/ThreadPool.h"

namespace ML {

namespace {

// The tile of the result that one OpenBLAS task computes. A 400 by 800 result makes 3 by 3 tiles,
// the last of them 16 rows by 32 columns. Layer normalisation also takes blockRows rows to a task.
constexpr std::int64_t blockRows = 192;
constexpr std::int64_t blockColumns = 384;
// Weight rows expanded to float by one task on the portable path: 300 rows make three tasks, the
// last of 44 rows.
constexpr std::int64_t convertRowsPerTask = 128;
// A one-row product reads its weights once, in tasks of at least this many bytes and about
// rowTasksPerThread tasks for each thread.
constexpr std::int64_t rowTaskBytes = 64 << 10;
constexpr std::int64_t rowTasksPerThread = 4;
// Half-precision weights in one cache line, and about how far ahead of its reads a product asks
// for the lines it will need.
constexpr std::int64_t halvesPerLine = 32;
constexpr std::int64_t prefetchHalves = 4096;

// The rows a matrix-vector product asks for ahead of the four it reads: about prefetchHalves
// of its own columns, so that a product over a slice of columns of a wider matrix (row stride
// above columns) fetches its own slice and no one else's.
std::int64_t prefetchRows(std::int64_t columns) {
    // The distance is rounded up to a multiple of four, so the rows asked for line up with a later
    // group of four. With 384 columns, 4096 / 384 gives 10, hence 12 rows; with 8192 columns it
    // gives 0, and the floor of four applies. The inner max keeps zero columns from dividing by
    // zero.
    const auto rows = prefetchHalves / std::max<std::int64_t>(1, columns);
    return std::max<std::int64_t>(4, (rows + 3) / 4 * 4);
}

// OpenBLAS keeps a pool of its own threads; every call here is made from our pool's threads, so
// OpenBLAS must compute on the calling thread alone.
void useOneBlasThread() {
    // The setting is global to the process and the first call may come from several pool threads
    // at once, so it is made exactly once. Each function here that calls cblas must come through
    // this first.
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Every path but the portable one is taken to have AVX2, FMA and F16C, which the Vector kernels
// are compiled for.
bool hasHalfVectorUnit() {
    return kernelPath() != KernelPath::portable;
}

// The comparison relies on KernelPath listing its values in rising order of capability: whatever
// stands at or above avx512 will be given avx512f code, and the AVX2 code that finishes its
// leftovers.
bool hasWideVectorUnit() {
    return kernelPath() >= KernelPath::avx512;
}

// Folds eight lanes to four, to two, to one. Lanes 1 to 8 become 6, 8, 10, 12, then 16 and 20 in
// the low pair, then 36.
__attribute__((target("avx2,fma,f16c"))) float horizontalSum(__m256 v) {
    const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 sum2 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
    return _mm_cvtss_f32(_mm_add_ss(sum2, _mm_movehdup_ps(sum2)));
}

// Dot product of half-precision weights with floats. Four separate sums let successive
// multiply-adds overlap instead of each waiting for the last. A count of 45 takes one pass of 32,
// one of 8 and five single values; a count of 0 gives 0. Terms are added in another order than in
// a plain loop, so the last bits can differ from it.
__attribute__((target("avx2,fma,f16c"))) float halfDotVector(const _Float16* w, const float* x,
                                                             std::int64_t count) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        // One __m128i spans eight halves, so p + 1 lies eight weights further on and pairs with x
        // + i + 8.
        const auto* p = reinterpret_cast<const __m128i*>(w + i);
        acc0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p)), _mm256_loadu_ps(x + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + 1)), _mm256_loadu_ps(x + i + 8),
                               acc1);
        acc2 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + 2)), _mm256_loadu_ps(x + i + 16),
                               acc2);
        acc3 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + 3)), _mm256_loadu_ps(x + i + 24),
                               acc3);
    }
    for (; i + 8 <= count; i += 8)
        acc0 = _mm256_fmadd_ps(
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i))),
            _mm256_loadu_ps(x + i), acc0);
    float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
    for (; i < count; ++i)
        sum += static_cast<float>(w[i]) * x[i];
    return sum;
}

// Dot product for any path; the plain loop widens each weight to float before multiplying, so the
// sum is kept in single precision.
float halfDot(const _Float16* w, const float* x, std::int64_t count) {
    if (hasHalfVectorUnit())
        return halfDotVector(w, x, count);
    float sum = 0;
    for (std::int64_t i = 0; i < count; ++i)
        sum += static_cast<float>(w[i]) * x[i];
    return sum;
}

// y[rows] = a x, with a [rows, columns] of row stride lda: four rows at a time, sharing the loads
// of x and one horizontal sum. Four rows are four streams a row apart, more than the processor's
// own prefetcher follows at full speed, so each cache line is asked for a little ahead.
__attribute__((target("avx2,fma,f16c"))) void halfProductVector(const _Float16* a, std::int64_t lda,
                                                                std::int64_t rows,
                                                                std::int64_t columns,
                                                                const float* x, float* y) {
    std::int64_t r = 0;
    const auto aheadRows = prefetchRows(columns);
    // The four-row loop has no tail for odd columns and steps between rows in whole vectors, so
    // both sizes must be multiples of eight. A stride of 1028 would be cut to 128 vectors and read
    // the wrong weights. Matrices that do not fit go row by row below.
    if (columns % 8 == 0 && lda % 8 == 0)
        for (; r + 4 <= rows; r += 4) {
            const _Float16* row = a + r * lda;
            // Null once the group ahead would run past the last row, so no address beyond the
            // matrix is formed. With 16 rows and a distance of 4, the group at row 8 still looks
            // ahead to row 12, and the group at row 12 does not.
            const _Float16* ahead = r + aheadRows + 4 <= rows ? row + aheadRows * lda : nullptr;
            __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
            __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
            const auto stride = lda / 8; // in vectors of eight halves
            for (std::int64_t c = 0; c < columns; c += 8) {
                // A cache line holds four of these vectors, so one request for each row on every
                // fourth step is enough.
                if (ahead && c % halvesPerLine == 0)
                    for (std::int64_t k = 0; k < 4; ++k)
                        _mm_prefetch(reinterpret_cast<const char*>(ahead + k * lda + c),
                                     _MM_HINT_T0);
                const __m256 xs = _mm256_loadu_ps(x + c);
                const auto* p = reinterpret_cast<const __m128i*>(row + c);
                acc0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p)), xs, acc0);
                acc1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + stride)), xs, acc1);
                acc2 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + 2 * stride)), xs, acc2);
                acc3 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + 3 * stride)), xs, acc3);
            }
            // Two rounds of pairwise adds leave, in each 128-bit half, one partial sum for each of
            // the four rows, in row order. Adding the halves gives four finished results that are
            // stored together.
            const __m256 sums =
                _mm256_hadd_ps(_mm256_hadd_ps(acc0, acc1), _mm256_hadd_ps(acc2, acc3));
            _mm_storeu_ps(y + r,
                          _mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1)));
        }
    // Takes the last one to three rows, or all of them when the sizes ruled out the loop above.
    for (; r < rows; ++r)
        y[r] = halfDotVector(a + r * lda, x, columns);
}

// y[columns] = xᵀ a, with a [rows, columns] of row stride lda.
__attribute__((target("avx2,fma,f16c"))) void
halfTransposedProductVector(const _Float16* a, std::int64_t lda, std::int64_t rows,
                            std::int64_t columns, const float* x, float* y) {
    // Works down all rows for one strip of 32 columns, keeping the strip's sums in registers and
    // storing them once at the end. y is therefore overwritten and need not be cleared, and zero
    // rows give zeros. With 70 columns, two strips take 64 and the plain loop the last 6.
    std::int64_t c = 0;
    for (; c + 32 <= columns; c += 32) {
        __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
        __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
        for (std::int64_t r = 0; r < rows; ++r) {
            const auto* p = reinterpret_cast<const __m128i*>(a + r * lda + c);
            // Each x[r] scales a whole row of the strip, so the product needs no horizontal sums.
            const __m256 weight = _mm256_set1_ps(x[r]);
            acc0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p)), weight, acc0);
            acc1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + 1)), weight, acc1);
            acc2 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + 2)), weight, acc2);
            acc3 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(p + 3)), weight, acc3);
        }
        _mm256_storeu_ps(y + c, acc0);
        _mm256_storeu_ps(y + c + 8, acc1);
        _mm256_storeu_ps(y + c + 16, acc2);
        _mm256_storeu_ps(y + c + 24, acc3);
    }
    // The columns short of a full strip, each summed down the rows by itself.
    for (; c < columns; ++c) {
        float sum = 0;
        for (std::int64_t r = 0; r < rows; ++r)
            sum += x[r] * static_cast<float>(a[r * lda + c]);
        y[c] = sum;
    }
}

// Starts from minus infinity, the value that changes no maximum, so an empty range returns it.
// maximumWide relies on this when it has no values left over.
__attribute__((target("avx2,fma,f16c"))) float maximumVector(const float* x, std::int64_t count) {
    __m256 best = _mm256_set1_ps(-INFINITY);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8)
        best = _mm256_max_ps(best, _mm256_loadu_ps(x + i));
    float lanes[8];
    _mm256_storeu_ps(lanes, best);
    float result = *std::max_element(lanes, lanes + 8);
    for (; i < count; ++i)
        result = std::max(result, x[i]);
    return result;
}

// e^x, or 0 below the smallest normal result, as the vector forms below give it: masked scores
// weigh exactly nothing on every path.
float exponentialOrZero(float x) {
    // The limit is about ln(2^-126). Below it std::exp would still return tiny subnormal values,
    // while the vector forms return 0, and a score's weight would then depend on whether it fell
    // in a whole vector or in the tail.
    return x < -87.33654f ? 0.0f : std::exp(x);
}

// e^x for x <= 0 to about one part in 10^7: 2^n e^r with n = round(x / ln 2) and |r| <= ln 2 / 2
// through a polynomial; below the smallest normal result it gives 0.
inline __attribute__((target("avx2,fma,f16c"), always_inline)) __m256
exponentialOfNonPositive(__m256 x) {
    const __m256 smallest = _mm256_set1_ps(-87.33654f);
    // The mask has to be taken before the clamp, after which a lane that was too small looks just
    // like one at the limit. The clamp keeps n at -126 or above, so that the exponent field built
    // below stays at 1 or more.
    const __m256 underflow = _mm256_cmp_ps(x, smallest, _CMP_LT_OQ);
    x = _mm256_max_ps(x, smallest);
    // For x = -1, x / ln 2 is -1.4427, so n = -1 and r = -1 + 0.693147 = -0.306853. Then e^r =
    // 0.735759, and times 2^-1 it gives 0.367879.
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts. The first, 355/512, has so few bits that n times it is
    // exact, and the second puts back the small difference, since 0.693359375 - 0.000212194 =
    // 0.693147181. A single constant would lose digits of r for large n.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    // The leading 1 + r joins last, after the small higher-order terms have been summed, which
    // keeps their rounding errors out of the main part of the result.
    p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Makes 2^n by writing n + 127 straight into the exponent bits of a float: n = -1 gives 126 in
    // that field, which is 0.5, and n = 0 gives 127, which is 1.
    const __m256i power =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(underflow, _mm256_mul_ps(p, _mm256_castsi256_ps(power)));
}

// x Φ(x) with Φ the standard normal distribution, through erf to about one part in 10^7
// (Abramowitz and Stegun 7.1.26), over whole vectors of x; returns how many values it took.
__attribute__((target("avx2,fma,f16c"))) std::int64_t geluVector(float* x, std::int64_t count) {
    // A float of -0.0 has only its sign bit set, so this one mask strips the sign of z, negates
    // the magnitude inside the exponential and picks out the sign to put back.
    const __m256 signMask = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f), inverseSqrt2 = _mm256_set1_ps(0.70710678118654752f);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(v, inverseSqrt2);
        const __m256 a = _mm256_andnot_ps(signMask, z);
        // The approximation holds for arguments of zero and above, so it is given |z|, and t lies
        // between 0 and 1.
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a, one));
        __m256 p = _mm256_set1_ps(1.061405429f);
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
        // The exponent is -|z| times |z|, which is zero or below as exponentialOfNonPositive
        // requires.
        const __m256 tail =
            _mm256_mul_ps(_mm256_mul_ps(p, t),
                          exponentialOfNonPositive(_mm256_mul_ps(_mm256_xor_ps(a, signMask), a)));
        // erf is odd, so the result takes the sign of z. For v = 1, z = 0.7071 and erf is 0.6827,
        // giving 0.5 * 1 * 1.6827 = 0.8413; for v = -1 the result is -0.5 * 0.3173 = -0.1587.
        const __m256 erf = _mm256_or_ps(_mm256_sub_ps(one, tail), _mm256_and_ps(z, signMask));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, erf)));
    }
    // The number taken is a multiple of eight, and gelu computes the values from there on.
    return i;
}

// Replaces each x with e^(x * scale - shift) and returns the sum of the results, so that softmax
// needs no second pass to find it. The vector part needs x * scale - shift to be at most zero,
// give or take rounding.
__attribute__((target("avx2,fma,f16c"))) float exponentiateVector(float* x, std::int64_t count,
                                                                  float scale, float shift) {
    const __m256 scales = _mm256_set1_ps(scale), shifts = _mm256_set1_ps(shift);
    __m256 sums = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 e =
            exponentialOfNonPositive(_mm256_fmsub_ps(_mm256_loadu_ps(x + i), scales, shifts));
        _mm256_storeu_ps(x + i, e);
        sums = _mm256_add_ps(sums, e);
    }
    float sum = horizontalSum(sums);
    for (; i < count; ++i) {
        x[i] = exponentialOrZero(x[i] * scale - shift);
        sum += x[i];
    }
    return sum;
}

// The AVX-512 forms of the kernels above, sixteen floats at a time. The compiler's own
// intrinsics start some results from deliberately undefined registers, which it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

__attribute__((target("avx512f"))) void halfProductWide(const _Float16* a, std::int64_t lda,
                                                        std::int64_t rows, std::int64_t columns,
                                                        const float* x, float* y) {
    // The four-row scheme of halfProductVector with vectors twice as wide, so here columns and
    // stride must be multiples of sixteen. A matrix with 24 columns skips the loop and goes whole
    // to halfProductVector, which takes it in eights. With 10 fitting rows, eight are done here
    // and two are handed on.
    std::int64_t r = 0;
    const auto aheadRows = prefetchRows(columns);
    if (columns % 16 == 0 && lda % 16 == 0)
        for (; r + 4 <= rows; r += 4) {
            const _Float16* row = a + r * lda;
            const _Float16* ahead = r + aheadRows + 4 <= rows ? row + aheadRows * lda : nullptr;
            __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
            __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
            const auto stride = lda / 16; // in vectors of sixteen halves
            for (std::int64_t c = 0; c < columns; c += 16) {
                if (ahead && c % halvesPerLine == 0)
                    for (std::int64_t k = 0; k < 4; ++k)
                        _mm_prefetch(reinterpret_cast<const char*>(ahead + k * lda + c),
                                     _MM_HINT_T0);
                const __m512 xs = _mm512_loadu_ps(x + c);
                const auto* p = reinterpret_cast<const __m256i*>(row + c);
                acc0 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(p)), xs, acc0);
                acc1 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(p + stride)), xs, acc1);
                acc2 =
                    _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(p + 2 * stride)), xs, acc2);
                acc3 =
                    _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(p + 3 * stride)), xs, acc3);
            }
            y[r] = _mm512_reduce_add_ps(acc0);
            y[r + 1] = _mm512_reduce_add_ps(acc1);
            y[r + 2] = _mm512_reduce_add_ps(acc2);
            y[r + 3] = _mm512_reduce_add_ps(acc3);
        }
    // Only a and y move on to the first row left; x and the stride stay the same, as each row is
    // multiplied by the whole of x.
    if (r < rows)
        halfProductVector(a + r * lda, lda, rows - r, columns, x, y + r);
}

// Reads 32 bytes from p with no need for alignment. Callers must have sixteen columns left from p
// on, or it would read into the next row or past the matrix.
inline __attribute__((target("avx512f"), always_inline)) __m512 loadHalvesWide(const _Float16* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// y[columns] = xᵀ a, with a [rows, columns] of row stride lda: blocks of 64 columns held in
// registers over every row, two rows at a time so that the sums do not wait on each other.
__attribute__((target("avx512f"))) void
halfTransposedProductWide(const _Float16* a, std::int64_t lda, std::int64_t rows,
                          std::int64_t columns, const float* x, float* y) {
    std::int64_t c = 0;
    for (; c + 64 <= columns; c += 64) {
        // One set of sums for the first row of each pair and one for the second: eight independent
        // chains of multiply-adds in place of four.
        __m512 even[4], odd[4];
        for (int v = 0; v < 4; ++v)
            even[v] = odd[v] = _mm512_setzero_ps();
        std::int64_t r = 0;
        for (; r + 2 <= rows; r += 2) {
            const _Float16* p = a + r * lda + c;
            const __m512 first = _mm512_set1_ps(x[r]), second = _mm512_set1_ps(x[r + 1]);
            for (int v = 0; v < 4; ++v) {
                even[v] = _mm512_fmadd_ps(loadHalvesWide(p + 16 * v), first, even[v]);
                odd[v] = _mm512_fmadd_ps(loadHalvesWide(p + lda + 16 * v), second, odd[v]);
            }
        }
        // With an odd number of rows the last has no partner and goes into the first set, before
        // the two sets are added together for the store.
        if (r < rows)
            for (int v = 0; v < 4; ++v)
                even[v] = _mm512_fmadd_ps(loadHalvesWide(a + r * lda + c + 16 * v),
                                          _mm512_set1_ps(x[r]), even[v]);
        for (int v = 0; v < 4; ++v)
            _mm512_storeu_ps(y + c + 16 * v, _mm512_add_ps(even[v], odd[v]));
    }
    // The remaining columns go in sixteens, and then those short of sixteen to
    // halfTransposedProductVector. With 90 columns that is 64, 16 and 10.
    for (; c + 16 <= columns; c += 16) {
        __m512 sum = _mm512_setzero_ps();
        for (std::int64_t r = 0; r < rows; ++r)
            sum = _mm512_fmadd_ps(loadHalvesWide(a + r * lda + c), _mm512_set1_ps(x[r]), sum);
        _mm512_storeu_ps(y + c, sum);
    }
    // Only the column origin moves. The stride is still that of the full matrix, and x is passed
    // whole, since it is indexed by row.
    if (c < columns)
        halfTransposedProductVector(a + c, lda, rows, columns - c, x, y + c);
}

__attribute__((target("avx512f"))) float maximumWide(const float* x, std::int64_t count) {
    __m512 best = _mm512_set1_ps(-INFINITY);
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16)
        best = _mm512_max_ps(best, _mm512_loadu_ps(x + i));
    // The tail may be empty, and then maximumVector returns minus infinity and the wide result
    // stands.
    return std::max(_mm512_reduce_max_ps(best), maximumVector(x + i, count - i));
}

// exponentialOfNonPositive on sixteen lanes, with the same steps. Its constants must stay equal to
// those of the narrower form: exponentiateWide and geluWide pass their tails to it, and both parts
// land in the same row.
inline __attribute__((target("avx512f"), always_inline)) __m512
exponentialOfNonPositiveWide(__m512 x) {
    const __m512 smallest = _mm512_set1_ps(-87.33654f);
    const __mmask16 underflow = _mm512_cmp_ps_mask(x, smallest, _CMP_LT_OQ);
    x = _mm512_max_ps(x, smallest);
    // The upper four bits of the rounding argument count the binary places to keep. They are zero
    // here, so n is rounded to a whole number.
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    const __m512i power =
        _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    // The zeroing mask keeps the product only in lanes that did not underflow, and the others
    // become 0.
    return _mm512_maskz_mul_ps(static_cast<__mmask16>(~underflow), p, _mm512_castsi512_ps(power));
}

// Takes sixteens and lets geluVector take a remaining group of eight. For 29 values it returns 16
// + 8 = 24, and gelu finishes the last five.
__attribute__((target("avx512f"))) std::int64_t geluWide(float* x, std::int64_t count) {
    const __m512 one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f);
    const __m512 inverseSqrt2 = _mm512_set1_ps(0.70710678118654752f);
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512 z = _mm512_mul_ps(v, inverseSqrt2);
        const __m512 a = _mm512_abs_ps(z);
        const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(_mm512_set1_ps(0.3275911f), a, one));
        __m512 p = _mm512_set1_ps(1.061405429f);
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
        const __m512 tail = _mm512_mul_ps(
            _mm512_mul_ps(p, t),
            exponentialOfNonPositiveWide(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), a), a)));
        const __m512 magnitude = _mm512_sub_ps(one, tail);
        // Lanes with negative z get 0 - magnitude. The float forms of or and xor used by
        // geluVector need AVX-512DQ at this width, which this function's target does not include.
        const __m512 erf =
            _mm512_mask_sub_ps(magnitude, _mm512_cmp_ps_mask(z, _mm512_setzero_ps(), _CMP_LT_OQ),
                               _mm512_setzero_ps(), magnitude);
        _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_mul_ps(half, v), _mm512_add_ps(one, erf)));
    }
    return i + geluVector(x + i, count - i);
}

// Works as exponentiateVector does and under the same precondition; the tail's sum is added to
// that of the sixteens.
__attribute__((target("avx512f"))) float exponentiateWide(float* x, std::int64_t count, float scale,
                                                          float shift) {
    const __m512 scales = _mm512_set1_ps(scale), shifts = _mm512_set1_ps(shift);
    __m512 sums = _mm512_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 e =
            exponentialOfNonPositiveWide(_mm512_fmsub_ps(_mm512_loadu_ps(x + i), scales, shifts));
        _mm512_storeu_ps(x + i, e);
        sums = _mm512_add_ps(sums, e);
    }
    return _mm512_reduce_add_ps(sums) + exponentiateVector(x + i, count - i, scale, shift);
}

// Keeps the scale finite for a row of equal values: its variance is 0 and the inverse about 316,
// but every in - mean is then 0, and the output is just the bias.
constexpr float layerNormEpsilon = 1e-5f;

// One row of layer normalisation, out = (in - mean) / sqrt(variance + epsilon) * weight + bias,
// mean and variance in two passes.
void normaliseRow(const float* in, float* out, const float* weight, const float* bias,
                  std::int64_t width) {
    // The variance is divided by width, not width - 1. For 1, 2, 3, 4 the mean is 2.5, the
    // variance 1.25 and the inverse about 0.894, so the first value becomes -1.342 * weight +
    // bias. Both passes end before the first write, and each input is read before its own output
    // is stored, so out may be the same row as in; this holds for the vector forms too.
    float mean = 0;
    for (std::int64_t i = 0; i < width; ++i)
        mean += in[i];
    mean /= static_cast<float>(width);
    float variance = 0;
    for (std::int64_t i = 0; i < width; ++i)
        variance += (in[i] - mean) * (in[i] - mean);
    variance /= static_cast<float>(width);
    const float inverse = 1.0f / std::sqrt(variance + layerNormEpsilon);
    for (std::int64_t i = 0; i < width; ++i)
        out[i] = (in[i] - mean) * inverse * weight[i] + bias[i];
}

__attribute__((target("avx2,fma"))) void normaliseRowVector(const float* in, float* out,
                                                            const float* weight, const float* bias,
                                                            std::int64_t width) {
    // The part of the row covered by whole vectors; the rest goes through plain loops in each
    // pass. A width of 20 has 16 values in vectors and 4 after them.
    const auto vectors = width / 8 * 8;
    __m256 sums = _mm256_setzero_ps();
    for (std::int64_t i = 0; i < vectors; i += 8)
        sums = _mm256_add_ps(sums, _mm256_loadu_ps(in + i));
    float mean = horizontalSum(sums);
    for (auto i = vectors; i < width; ++i)
        mean += in[i];
    mean /= static_cast<float>(width);
    // Spread over the lanes only now, because the mean must include the tail before any deviation
    // is taken from it.
    const __m256 means = _mm256_set1_ps(mean);
    __m256 squares = _mm256_setzero_ps();
    for (std::int64_t i = 0; i < vectors; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(in + i), means);
        squares = _mm256_fmadd_ps(d, d, squares);
    }
    float variance = horizontalSum(squares);
    for (auto i = vectors; i < width; ++i)
        variance += (in[i] - mean) * (in[i] - mean);
    variance /= static_cast<float>(width);
    const float inverse = 1.0f / std::sqrt(variance + layerNormEpsilon);
    const __m256 inverses = _mm256_set1_ps(inverse);
    for (std::int64_t i = 0; i < vectors; i += 8)
        _mm256_storeu_ps(
            out + i,
            _mm256_fmadd_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), means), inverses),
                            _mm256_loadu_ps(weight + i), _mm256_loadu_ps(bias + i)));
    for (auto i = vectors; i < width; ++i)
        out[i] = (in[i] - mean) * inverse * weight[i] + bias[i];
}

__attribute__((target("avx512f"))) void normaliseRowWide(const float* in, float* out,
                                                         const float* weight, const float* bias,
                                                         std::int64_t width) {
    // As normaliseRowVector, but up to fifteen values can be left to the plain loops.
    const auto vectors = width / 16 * 16;
    __m512 sums = _mm512_setzero_ps();
    for (std::int64_t i = 0; i < vectors; i += 16)
        sums = _mm512_add_ps(sums, _mm512_loadu_ps(in + i));
    float mean = _mm512_reduce_add_ps(sums);
    for (auto i = vectors; i < width; ++i)
        mean += in[i];
    mean /= static_cast<float>(width);
    const __m512 means = _mm512_set1_ps(mean);
    __m512 squares = _mm512_setzero_ps();
    for (std::int64_t i = 0; i < vectors; i += 16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(in + i), means);
        squares = _mm512_fmadd_ps(d, d, squares);
    }
    float variance = _mm512_reduce_add_ps(squares);
    for (auto i = vectors; i < width; ++i)
        variance += (in[i] - mean) * (in[i] - mean);
    variance /= static_cast<float>(width);
    const float inverse = 1.0f / std::sqrt(variance + layerNormEpsilon);
    const __m512 inverses = _mm512_set1_ps(inverse);
    for (std::int64_t i = 0; i < vectors; i += 16)
        _mm512_storeu_ps(
            out + i,
            _mm512_fmadd_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(in + i), means), inverses),
                            _mm512_loadu_ps(weight + i), _mm512_loadu_ps(bias + i)));
    for (auto i = vectors; i < width; ++i)
        out[i] = (in[i] - mean) * inverse * weight[i] + bias[i];
}

#pragma GCC diagnostic pop

// Rows per task of a one-row product over the shared pool: a multiple of the four rows the
// product takes at a time. Each task streams one contiguous span of the weights, closer to the
// memory's bandwidth the longer it is; a few tasks per thread still even out the threads'
// speeds, and none is shorter than rowTaskBytes.
std::int64_t rowsPerTask(std::int64_t rows, std::int64_t rowBytes) {
    // The one added to the workers counts the calling thread. With 8 threads and rows of 2048
    // bytes, the size limit gives 32 rows. For 4096 rows the thread limit gives 128 and wins,
    // making 32 tasks; for 256 rows it gives 8, so the size limit wins and there are 8 tasks. The
    // result is at least four, so the caller can divide by it.
    const std::int64_t threads = ThreadPool::shared().workerCount() + 1;
    const auto bySize = rowTaskBytes / std::max<std::int64_t>(1, rowBytes);
    const auto byThreads = (rows + rowTasksPerThread * threads - 1) / (rowTasksPerThread * threads);
    return (std::max<std::int64_t>(1, std::max(bySize, byThreads)) + 3) / 4 * 4;
}

// Adds the bias first, as the activation applies to the sum. bias must already point at the entry
// for row[0], and null means none.
void applyEpilogue(float* row, std::int64_t count, const float* bias, Activation activation) {
    if (bias)
        for (std::int64_t i = 0; i < count; ++i)
            row[i] += bias[i];
    if (activation == Activation::gelu)
        gelu(row, count);
}

// The bias and the activation over each block of c a product finishes.
BlockFinish epilogue(float* c, std::int64_t ldc, const float* bias, Activation activation) {
    // The pointers are captured by value, so the function can outlive this call, but c and the
    // bias must last until the product ends. It counts on being called once for each part of c,
    // after that part's values are final; a second call would add the bias again.
    return [=](std::int64_t row, std::int64_t rows, std::int64_t column, std::int64_t columns) {
        if (bias || activation != Activation::none)
            for (std::int64_t r = row; r < row + rows; ++r)
                applyEpilogue(c + r * ldc + column, columns, bias ? bias + column : nullptr,
                              activation);
    };
}

// c = a B and the epilogue, or c += a B, over the thread pool through the runtime's own products
// (so on a vector path only).
void multiplyInBlocks(const float* a, std::int64_t lda, const RightOperand& b, Precision precision,
                      float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k,
                      const float* bias, Activation activation, bool accumulate) {
    multiplyInParallel(kernelPath(), precision, a, lda, b, c, ldc, m, n, k, accumulate,
                       epilogue(c, ldc, bias, activation));
}

// The layer's bias, or none.
const float* biasOf(const Linear& layer) {
    // Null makes applyEpilogue skip the addition. The pointer belongs to the layer's own vector
    // and is good only while the layer exists unchanged.
    return layer.bias.empty() ? nullptr : layer.bias.data();
}

// The weights as the right operand of a product, transposed.
RightOperand rightOperand(const WeightMatrix& w) {
    // Half-precision rows lie one after another, so the stride is the column count. Compressed
    // weights are passed as the address of w itself, so w must outlive the product that uses the
    // operand.
    if (w.format == WeightFormat::f16)
        return {nullptr, w.halves, w.columns, true};
    return {nullptr, nullptr, 0, true, &w};
}

// y[count] = rows [begin, begin + count) of the weights times x, on the calling thread.
void multiplyRowsOf(const WeightMatrix& w, std::int64_t begin, std::int64_t count, const float* x,
                    float* y) {
    if (w.format == WeightFormat::f16)
        return multiplyVectorOnThisThread(w.halves + begin * w.columns, w.columns, count, w.columns,
                                          false, x, y);
    multiplyCompressedRows(w, begin, count, 0, w.columns, x, y);
}

// y[rows, outputs] = x[rows, inputs] Wᵀ + b and the activation, or y += x Wᵀ + b when
// accumulating.
void linear(const Linear& layer, const float* x, std::int64_t rows, float* y, Activation activation,
            bool accumulate) {
    // Accumulation is asked for only with Activation::none, by addLinear. The two should not be
    // combined: the one-row branch would activate just the amount added, while the others would
    // activate the whole sum.
    const auto& w = layer.weight;
    const auto outputs = w.rows, inputs = w.columns;
    const float* bias = biasOf(layer);
    if (rows == 1) {
        // Splits the outputs, which are the rows of the weights. With 1000 outputs and a step of
        // 128 there are 8 tasks, the last with 104 rows. Each writes its own stretch of y, so no
        // locking is needed.
        const auto step = rowsPerTask(outputs, w.bytesPerRow());
        ThreadPool::shared().parallelFor((outputs + step - 1) / step, [&](std::int64_t task) {
            const auto begin = task * step;
            const auto count = std::min(outputs, begin + step) - begin;
            // The kernels overwrite their output, so when accumulating the result goes to scratch
            // first and is added to y afterwards. The buffer is fetched inside the task, which
            // gives each pool thread its own.
            float* out = accumulate ? threadScratch(1, count) : y + begin;
            multiplyRowsOf(w, begin, count, x, out);
            applyEpilogue(out, count, bias ? bias + begin : nullptr, activation);
            if (accumulate)
                for (std::int64_t i = 0; i < count; ++i)
                    y[begin + i] += out[i];
        });
        return;
    }
    if (hasHalfVectorUnit()) {
        multiplyInBlocks(x, inputs, rightOperand(w), layer.precision, y, outputs, rows, outputs,
                         inputs, bias, activation, accumulate);
        return;
    }
    // Fetched once, outside the tasks, so that all of them fill the calling thread's buffer; a
    // call inside a task would return that thread's own. Nothing on this thread may ask for slot 0
    // again until the product below is done.
    float* weights = threadScratch(0, outputs * inputs);
    const auto tasks = (outputs + convertRowsPerTask - 1) / convertRowsPerTask;
    ThreadPool::shared().parallelFor(tasks, [&](std::int64_t task) {
        const auto end = std::min(outputs, (task + 1) * convertRowsPerTask);
        for (auto r = task * convertRowsPerTask; r < end; ++r)
            expandWeights(w, r, 0, inputs, weights + r * inputs);
    });
    // Needs every row expanded, and so relies on parallelFor returning only when all its tasks
    // have finished.
    multiplyTransposed(x, inputs, weights, inputs, y, outputs, rows, outputs, inputs, bias,
                       activation, accumulate);
}

// Marked as not returning, so callers can go on after a failed check without a return of their
// own.
[[noreturn]] void badWeight(const std::string& name, const std::string& reason) {
    throw MLModelError(MLModelError::Code::io, "Weight \"" + name + "\" " + reason);
}

} // namespace

WeightFormat WeightReader::format(const std::string& name) const {
    // A tensor with no entry in formats_ counts as half precision, so only the compressed ones
    // need listing.
    const auto found = formats_.find(name);
    return found == formats_.end() ? WeightFormat::f16 : found->second;
}

WeightMatrix WeightReader::matrix(const std::string& name, std::int64_t rows,
                                  std::int64_t columns) const {
    return matrix(name, std::vector<std::int64_t>{rows, columns});
}

WeightMatrix WeightReader::matrix(const std::string& name,
                                  const std::vector<std::int64_t>& shape) const {
    // The first axis becomes the rows and all others fold into the columns: a shape of 8, 3, 16
    // gives 8 rows of 48. The shape must hold at least one axis, because front() is read
    // unchecked.
    WeightMatrix result;
    result.format = format(name);
    result.rows = shape.front();
    result.columns = 1;
    for (std::size_t axis = 1; axis < shape.size(); ++axis)
        result.columns *= shape[axis];
    if (result.format == WeightFormat::f16) {
        // The matrix keeps bare pointers and owns nothing, so the storage behind file_ must last
        // as long as the matrix is in use. The same goes for the codes and scales below.
        result.halves = file_.tensor(name, SafetensorsDType::F16, shape).values<_Float16>().data();
        return result;
    }
    // Checked before the row sizes are asked for, so that a row ending in a partial group is
    // reported by name instead of failing later on a shape.
    if (result.format == WeightFormat::q4 && result.columns % q4GroupSize != 0)
        badWeight(name, "is stored as q4, which needs a multiple of " +
                            std::to_string(q4GroupSize) + " columns, but it has " +
                            std::to_string(result.columns));
    // Compressed weights are stored as rows of bytes, so the shape expected is rows by bytes in a
    // row and not the shape passed in. Their scales come from a second tensor with the same name
    // and ".scales" added.
    const auto& codes = file_.tensor(
        name, result.format == WeightFormat::q8 ? SafetensorsDType::I8 : SafetensorsDType::U8,
        {result.rows, result.codeBytesPerRow()});
    // Signed q8 codes are held through the same unsigned pointer as the others, so readers must
    // consult format before they interpret a byte.
    result.codes = reinterpret_cast<const std::uint8_t*>(codes.bytes.data());
    result.scales =
        file_.tensor(name + ".scales", SafetensorsDType::F16, {result.rows, result.scalesPerRow()})
            .values<_Float16>()
            .data();
    return result;
}

HalfMatrix WeightReader::halfMatrix(const std::string& name, std::int64_t rows,
                                    std::int64_t columns) const {
    // A HalfMatrix has no room for scales or a format, so compressed weights are refused before
    // matrix is called.
    if (format(name) != WeightFormat::f16)
        badWeight(name, "must be stored in half precision (f16), not " +
                            std::string(weightFormatName(format(name))));
    return {matrix(name, rows, columns).halves, rows, columns};
}

std::vector<float> WeightReader::vector(const std::string& name, std::int64_t count) const {
    // Biases and normalisation weights are expanded to float once, here, because applyEpilogue and
    // the layer normalisation loops read plain floats.
    if (format(name) != WeightFormat::f16)
        badWeight(name, "must be stored in half precision (f16), not " +
                            std::string(weightFormatName(format(name))));
    const auto& tensor = file_.tensor(name, SafetensorsDType::F16, {count});
    const auto values = tensor.values<_Float16>();
    std::vector<float> result(values.size());
    halfToFloat(values.data(), result.data(), count);
    // A half can hold infinity or NaN, and expansion keeps it. One such bias would spoil its
    // output in every row, so loading stops here with the tensor's name.
    for (const float value : result)
        if (!std::isfinite(value))
            badWeight(name, "holds a value that is not finite");
    return result;
}

Linear WeightReader::linear(const std::string& prefix, std::int64_t outputs, std::int64_t inputs,
                            bool hasBias) const {
    // Every layer built by one reader gets the same product precision, products_. Without a bias
    // the vector stays empty, which biasOf turns into null.
    Linear layer{matrix(prefix + ".weight", outputs, inputs), {}, products_};
    if (hasBias)
        layer.bias = vector(prefix + ".bias", outputs);
    return layer;
}

LayerNorm WeightReader::layerNorm(const std::string& prefix, std::int64_t width) const {
    // Both vectors are read at the same width, and applyLayerNorm takes its width from the first
    // alone.
    return {vector(prefix + ".weight", width), vector(prefix + ".bias", width)};
}

void multiplyTransposed(const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
                        float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k,
                        const float* bias, Activation activation, bool accumulate) {
    // Computes c = a bᵀ, or adds it to c, with a of m by k and b of n by k. The vector paths use
    // the runtime's product in float32; the rest of the function is the OpenBLAS path.
    if (hasHalfVectorUnit())
        return multiplyInBlocks(a, lda, {b, nullptr, ldb, true}, Precision::float32, c, ldc, m, n,
                                k, bias, activation, accumulate);
    useOneBlasThread();
    const auto rowBlocks = (m + blockRows - 1) / blockRows;
    const auto columnBlocks = (n + blockColumns - 1) / blockColumns;
    ThreadPool::shared().parallelFor(rowBlocks * columnBlocks, [&](std::int64_t block) {
        // Tiles are numbered along the rows. For a 400 by 800 result, tile 5 of 9 starts at row
        // 192, column 768 and covers 192 by 32. Tiles do not overlap, so tasks write without
        // locks.
        const auto row = (block / columnBlocks) * blockRows;
        const auto column = (block % columnBlocks) * blockColumns;
        const auto rows = std::min(blockRows, m - row);
        const auto columns = std::min(blockColumns, n - column);
        // b is transposed, so columns of c correspond to rows of b, and the tile starts at b +
        // column * ldb. A factor of 0 for c makes BLAS overwrite it without reading it, so c may
        // be uninitialised unless accumulating. Sizes and strides must fit in an int.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                    static_cast<int>(columns), static_cast<int>(k), 1.0f, a + row * lda,
                    static_cast<int>(lda), b + column * ldb, static_cast<int>(ldb),
                    accumulate ? 1.0f : 0.0f, c + row * ldc + column, static_cast<int>(ldc));
        if (bias || activation != Activation::none)
            for (std::int64_t r = 0; r < rows; ++r)
                applyEpilogue(c + (row + r) * ldc + column, columns, bias ? bias + column : nullptr,
                              activation);
    });
}

void multiplyOnThisThread(const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
                          bool transposeB, float* c, std::int64_t ldc, std::int64_t m,
                          std::int64_t n, std::int64_t k, Precision precision) {
    // c is overwritten on both branches, here by the final false and below by the factor of 0. b
    // may be given either way round, as ldb is the stride of b as stored.
    if (hasHalfVectorUnit())
        return multiplyBlocked(kernelPath(), precision, a, lda, {b, nullptr, ldb, transposeB}, c,
                               ldc, m, n, k, false);
    useOneBlasThread();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
                static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, a,
                static_cast<int>(lda), b, static_cast<int>(ldb), 0.0f, c, static_cast<int>(ldc));
}

void applyLinear(const Linear& layer, const float* x, std::int64_t rows, float* y,
                 Activation activation) {
    linear(layer, x, rows, y, activation, false);
}

void applyLinears(std::span<const LinearOutput> outputs, const float* x, std::int64_t rows) {
    // One shared product has a single precision and a single inner size, so the layers must agree
    // on both; their numbers of outputs may differ.
    const auto alike = [&](const LinearOutput& output) {
        return output.layer->precision == outputs.front().layer->precision &&
               output.layer->weight.columns == outputs.front().layer->weight.columns;
    };
    // The empty case is tested first because alike reads outputs.front(). One row goes layer by
    // layer, so that applyLinear can split the weights by rows.
    if (outputs.empty() || rows == 1 || !hasHalfVectorUnit() ||
        !std::all_of(outputs.begin(), outputs.end(), alike)) {
        for (const auto& output : outputs) {
            applyLinear(*output.layer, x, rows, output.y);
            // Here then gets the whole output in one call, while the shared product calls it block
            // by block. It must therefore accept any rectangle and not expect a fixed number of
            // calls.
            if (output.then)
                output.then(0, rows, 0, output.layer->weight.rows);
        }
        return;
    }
    std::vector<ParallelProduct> products;
    for (const auto& output : outputs) {
        const auto& w = output.layer->weight;
        auto finish = epilogue(output.y, w.rows, biasOf(*output.layer), Activation::none);
        // finish is copied into the new function, since a reference to it would end up calling
        // itself after the assignment. then is only referenced, and stays valid because the
        // caller's outputs last through this call. The bias goes first, so then sees final values.
        if (output.then)
            finish = [finish, &then = output.then](std::int64_t row, std::int64_t rows,
                                                   std::int64_t column, std::int64_t columns) {
                finish(row, rows, column, columns);
                then(row, rows, column, columns);
            };
        // w is a reference into the caller's layer, so the address rightOperand may keep is still
        // good after this loop. The two w.rows are alike because each output is packed, with its
        // stride equal to its number of columns.
        products.push_back({rightOperand(w), output.y, w.rows, w.rows, std::move(finish)});
    }
    const auto inputs = outputs.front().layer->weight.columns;
    multiplyInParallel(kernelPath(), outputs.front().layer->precision, x, inputs, products, rows,
                       inputs, false);
}

void addLinear(const Linear& layer, const float* x, std::int64_t rows, float* y) {
    // Adds both the product and the bias to y, which must already hold values.
    linear(layer, x, rows, y, Activation::none, true);
}

void applyLinearRowsOnThisThread(const Linear& layer, const float* x, std::int64_t begin,
                                 std::int64_t count, float* y) {
    // y holds count values starting at 0, not at begin, while the bias covers all outputs and has
    // to be moved on by begin.
    multiplyRowsOf(layer.weight, begin, count, x, y);
    const float* bias = biasOf(layer);
    applyEpilogue(y, count, bias ? bias + begin : nullptr, Activation::none);
}

void multiplyVectorOnThisThread(const _Float16* a, std::int64_t lda, std::int64_t rows,
                                std::int64_t columns, bool transposeA, const float* x, float* y) {
    // y is overwritten on every path. Without transposition x has columns values and y has rows;
    // with it the two lengths change places.
    if (!transposeA) {
        // The wide test must come first, since hasHalfVectorUnit is true on the wide paths as
        // well.
        if (hasWideVectorUnit())
            return halfProductWide(a, lda, rows, columns, x, y);
        if (hasHalfVectorUnit())
            return halfProductVector(a, lda, rows, columns, x, y);
        for (std::int64_t r = 0; r < rows; ++r)
            y[r] = halfDot(a + r * lda, x, columns);
        return;
    }
    if (hasWideVectorUnit())
        return halfTransposedProductWide(a, lda, rows, columns, x, y);
    if (hasHalfVectorUnit())
        return halfTransposedProductVector(a, lda, rows, columns, x, y);
    // This form goes row by row through memory and adds to the whole of y each time, so y has to
    // start at zero.
    std::fill(y, y + columns, 0.0f);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c)
            y[c] += x[r] * static_cast<float>(a[r * lda + c]);
}

void applyLayerNorm(const LayerNorm& norm, const float* x, std::int64_t rows, float* y) {
    // Rows of x and y are packed at this width. Each row is normalised by itself, so the split
    // into tasks does not affect the results, and y may be the same array as x.
    const auto width = static_cast<std::int64_t>(norm.weight.size());
    const auto normalise = hasWideVectorUnit()   ? normaliseRowWide
                           : hasHalfVectorUnit() ? normaliseRowVector
                                                 : normaliseRow;
    const auto tasks = (rows + blockRows - 1) / blockRows;
    ThreadPool::shared().parallelFor(tasks, [&](std::int64_t task) {
        const auto end = std::min(rows, (task + 1) * blockRows);
        for (auto r = task * blockRows; r < end; ++r)
            normalise(x + r * width, y + r * width, norm.weight.data(), norm.bias.data(), width);
    });
}

void gelu(float* x, std::int64_t count) {
    constexpr float inverseSqrt2 = 0.70710678118654752f;
    // The vector forms return how many values they have done, and the portable path 0, so the loop
    // below does the rest or everything. Those values use std::erf and not the approximation, so
    // equal inputs can differ by about one part in 10^7 depending on their position.
    const auto vectors = hasWideVectorUnit()   ? geluWide(x, count)
                         : hasHalfVectorUnit() ? geluVector(x, count)
                                               : 0;
    for (auto i = vectors; i < count; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * inverseSqrt2));
}

float maximum(const float* x, std::int64_t count) {
    if (hasWideVectorUnit())
        return maximumWide(x, count);
    if (hasHalfVectorUnit())
        return maximumVector(x, count);
    // As on the vector paths, an empty range gives minus infinity.
    float result = -INFINITY;
    for (std::int64_t i = 0; i < count; ++i)
        result = std::max(result, x[i]);
    return result;
}

float exponentiate(float* x, std::int64_t count, float scale, float shift) {
    // Every path changes x in place and returns the sum of the new values. Callers should choose
    // shift so that x * scale - shift does not rise above zero, which the vector forms need.
    if (hasWideVectorUnit())
        return exponentiateWide(x, count, scale, shift);
    if (hasHalfVectorUnit())
        return exponentiateVector(x, count, scale, shift);
    float sum = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        x[i] = exponentialOrZero(x[i] * scale - shift);
        sum += x[i];
    }
    return sum;
}

void softmax(float* x, std::int64_t count, float scale) {
    // The maximum is found before exponentiate starts to overwrite x. Taking it off makes the
    // largest exponent 0, so nothing overflows and the sum is about 1 or more. That needs a
    // positive scale and at least one finite score. Scores 1, 2, 3 become 0.1353, 0.3679 and 1,
    // with sum 1.5032, and end as 0.090, 0.245 and 0.665.
    const float inverse = 1.0f / exponentiate(x, count, scale, maximum(x, count) * scale);
    for (std::int64_t i = 0; i < count; ++i)
        x[i] *= inverse;
}

void addScaled(float* y, const float* x, float alpha, std::int64_t count) {
    // Adds alpha times x to y on the calling thread, on every kernel path; count must fit in an
    // int.
    useOneBlasThread();
    cblas_saxpy(static_cast<int>(count), alpha, x, 1, y, 1);
}

float dot(const float* x, const float* y, std::int64_t count) {
    useOneBlasThread();
    return cblas_sdot(static_cast<int>(count), x, 1, y, 1);
}

Precision productPrecision(const MLModelConfiguration& configuration) {
    const auto units = configuration.computeUnits;
    // Reduced precision needs both a configuration that allows the neural engine and a processor
    // path with bfloat16 products. Any other combination computes in float32.
    const bool reduced =
        units == MLComputeUnits::all || units == MLComputeUnits::cpuAndNeuralEngine;
    return reduced && kernelPath() == KernelPath::avx512Bf16 ? Precision::bfloat16
                                                             : Precision::float32;
}

float* threadScratch(int slot, std::int64_t count) {
    // Each thread has two buffers: linear uses slot 0 for expanded weights and slot 1 for a
    // one-row product it is about to add. A buffer only grows, and it comes back with whatever was
    // last left in it. Asking again for the same slot on the same thread returns the same memory,
    // or moves it if it must grow, so an earlier pointer should be finished with by then.
    thread_local std::vector<float> buffers[2];
    auto& buffer = buffers[slot];
    if (static_cast<std::int64_t>(buffer.size()) < count)
        buffer.resize(static_cast<std::size_t>(count));
    return buffer.data();
}

} // namespace ML
