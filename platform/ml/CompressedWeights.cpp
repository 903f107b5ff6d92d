/*
 * Makes 8-bit and 4-bit codes with half-precision scales from float matrices, and multiplies them
 * by float vectors without expanding them first. The compress functions fix the order of the codes
 * (by row, by block of rows or by group of frames), and the multiply functions count on that
 * order. Each product asks kernelPath which kernel to run: plain loops, AVX2, AVX-512 floats or
 * AVX-512 integer dot products. The integer kernels also round the vector to bytes, so their
 * results differ slightly from those of the float kernels.
 */
#include "platform/ml/CompressedWeights.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <immintrin.h>

#include "platform/ml/HalfPrecision.h"
#include "platform/ml/KernelPath.h"

namespace ML {

namespace {

// How far ahead of its reads the cross-attention's kernels ask for their codes: each task reads
// only some 48 KB of them, too short a run for the processor's own prefetching to get ahead of.
constexpr std::int64_t prefetchAhead = 1024;
// How far ahead of its reads a one-row product's 8-bit kernels ask for the codes of its rows:
// they spend more instructions per byte than the half-precision kernel, and without asking the
// loads of a stream of rows stall them (a step's vocabulary ran at half the memory's bandwidth).
constexpr std::int64_t rowsPrefetchAhead = 4096;
// Two 4-bit codes share a byte, so the 32 weights of a group take 16 bytes.
constexpr std::int64_t q4GroupBytes = q4GroupSize / 2;
// Groups of a q4 row the widest kernel takes at once: 64 bytes of codes.
constexpr std::int64_t groupsPerBlock = 4;

// The q8 codes are stored as unsigned bytes but hold two's complement values: the byte 0xff is the
// code -1.
const std::int8_t* signedCodes(const std::uint8_t* codes) {
    return reinterpret_cast<const std::int8_t*>(codes);
}

// The code of weight i of a q4 group, in [0, 15].
int q4Code(const std::uint8_t* group, std::int64_t i) {
    // Byte k holds weight k in its low half and weight k + 16 in its high half, so weight 20 is
    // the high half of byte 4. One mask and one shift thus unpack a group into two runs that are
    // already in weight order.
    return i < q4GroupBytes ? group[i] & 0x0f : group[i - q4GroupBytes] >> 4;
}

// Uses one scale for the whole row, symmetric about zero. With a largest magnitude of 2.54 the
// scale is about 0.02, and a weight of -1.0 becomes code -50. The codes stay within -127 and 127.
void compressQ8Row(const float* values, std::int64_t columns, std::uint8_t* codes,
                   _Float16& scale) {
    float largest = 0;
    for (std::int64_t i = 0; i < columns; ++i)
        largest = std::max(largest, std::abs(values[i]));
    scale = static_cast<_Float16>(largest / 127.0f);
    // The codes are computed against the scale as half precision holds it, because that is the
    // value the products multiply by later. Dividing by the unrounded scale would add its rounding
    // error to the weights.
    const float step = static_cast<float>(scale);
    for (std::int64_t i = 0; i < columns; ++i) {
        // A row of zeros, or one so small that its scale rounds to zero, gets code 0 instead of a
        // division by zero. The clamp matters for tiny rows, where half precision is coarse: a
        // scale rounded down from 1.4 to 1 of its smallest steps would turn the largest weight
        // into 178, which does not fit a signed byte.
        const float code =
            step > 0 ? std::clamp(std::nearbyint(values[i] / step), -127.0f, 127.0f) : 0.0f;
        codes[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(code));
    }
}

// The value of largest magnitude becomes code 0 (scale x -8); values of the other sign reach
// code 15 (scale x 7), beyond which they are clipped. Measured on Gaussian and heavy-tailed
// weights this loses less than a scale and a minimum per group of 64 at the same size.
void compressQ4Group(const float* values, std::uint8_t* codes, _Float16& scale) {
    // The value is kept with its sign, since that sign decides the sign of the scale. The
    // comparison is strict, so of two values with equal magnitude the earlier one wins.
    float extreme = 0;
    for (std::int64_t i = 0; i < q4GroupSize; ++i)
        if (std::abs(values[i]) > std::abs(extreme))
            extreme = values[i];
    // An extreme of 4.0 gives a scale of -0.5. Then 4.0 divides to -8 and becomes code 0, -3.0
    // divides to 6 and becomes code 14, and -4.0 divides to 8, is clipped to 7 and reads back as
    // -3.5.
    scale = static_cast<_Float16>(-extreme / 8.0f);
    const float step = static_cast<float>(scale);
    int group[q4GroupSize];
    // Readers subtract 8 from a code, so 8 stands for zero. It is the code given to the whole
    // group when the scale is zero and cannot be divided by.
    for (std::int64_t i = 0; i < q4GroupSize; ++i)
        group[i] =
            step != 0
                ? static_cast<int>(std::clamp(std::nearbyint(values[i] / step), -8.0f, 7.0f)) + 8
                : 8;
    // Packs in the order q4Code reads. Codes 3 and 12 give 0xc3; both halves are in [0, 15] after
    // the 8 was added, so neither spills into the other.
    for (std::int64_t i = 0; i < q4GroupBytes; ++i)
        codes[i] = static_cast<std::uint8_t>(group[i] | group[i + q4GroupBytes] << 4);
}

// Leaves the row's scale to the caller. Besides the portable path it serves the tails of the
// vector kernels, fewer than 16 codes there, and gives 0 for a count of zero.
float plainQ8Row(const std::int8_t* codes, const float* x, std::int64_t count) {
    float sum = 0;
    for (std::int64_t i = 0; i < count; ++i)
        sum += static_cast<float>(codes[i]) * x[i];
    return sum;
}

// The unscaled sum of one group, with codes 0 to 15 read as -8 to 7. q4RowWide also uses it for an
// odd last group.
float plainQ4Group(const std::uint8_t* group, const float* x) {
    float sum = 0;
    for (std::int64_t i = 0; i < q4GroupSize; ++i)
        sum += static_cast<float>(q4Code(group, i) - 8) * x[i];
    return sum;
}

// Folds eight lanes to four, two and one. The additions run in another order than in a plain loop,
// so the last bits of a sum may differ between kernels.
__attribute__((target("avx2,fma,f16c"))) float sumLanes(__m256 v) {
    const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 sum2 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
    return _mm_cvtss_f32(_mm_add_ss(sum2, _mm_movehdup_ps(sum2)));
}

// Eight signed bytes as floats.
inline __attribute__((target("avx2,fma,f16c"), always_inline)) __m256 bytesToFloats(__m128i v) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v));
}

// Gives the unscaled sum. Two accumulators keep one multiply-add from waiting for the other. The
// loads need no alignment, so a range may begin at any column, and up to 15 codes left over go to
// plainQ8Row: a count of 40 takes two rounds of 16 and leaves 8.
__attribute__((target("avx2,fma,f16c"))) float q8RowVector(const std::int8_t* codes, const float* x,
                                                           std::int64_t count) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
        acc0 = _mm256_fmadd_ps(bytesToFloats(v), _mm256_loadu_ps(x + i), acc0);
        // The widening reads just the low eight bytes, so codes 8 to 15 are shifted down to them
        // first.
        acc1 =
            _mm256_fmadd_ps(bytesToFloats(_mm_srli_si128(v, 8)), _mm256_loadu_ps(x + i + 8), acc1);
    }
    return sumLanes(_mm256_add_ps(acc0, acc1)) + plainQ8Row(codes + i, x + i, count - i);
}

// The 32 codes of a q4 group, less 8, as two vectors of 16 signed bytes: weights 0-15, 16-31.
inline __attribute__((always_inline)) void q4GroupBytesSigned(const std::uint8_t* group,
                                                              __m128i& low, __m128i& high) {
    const __m128i nibble = _mm_set1_epi8(0x0f), eight = _mm_set1_epi8(8);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    low = _mm_sub_epi8(_mm_and_si128(v, nibble), eight);
    // There is no shift for single bytes. The 16-bit shift drags bits of the neighbouring byte
    // into the upper half of each byte, and the mask afterwards clears them.
    high = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(v, 4), nibble), eight);
}

// Collects the 32 products of a group in t before the scale is applied, so each scale is converted
// and multiplied in once per group. There is no tail loop: the caller must pass whole groups.
__attribute__((target("avx2,fma,f16c"))) float q4RowVector(const std::uint8_t* codes,
                                                           const _Float16* scales, const float* x,
                                                           std::int64_t groups) {
    __m256 acc = _mm256_setzero_ps();
    for (std::int64_t g = 0; g < groups; ++g, codes += q4GroupBytes, x += q4GroupSize) {
        __m128i low, high;
        q4GroupBytesSigned(codes, low, high);
        __m256 t = _mm256_mul_ps(bytesToFloats(low), _mm256_loadu_ps(x));
        t = _mm256_fmadd_ps(bytesToFloats(_mm_srli_si128(low, 8)), _mm256_loadu_ps(x + 8), t);
        t = _mm256_fmadd_ps(bytesToFloats(high), _mm256_loadu_ps(x + 16), t);
        t = _mm256_fmadd_ps(bytesToFloats(_mm_srli_si128(high, 8)), _mm256_loadu_ps(x + 24), t);
        acc = _mm256_fmadd_ps(t, _mm256_set1_ps(static_cast<float>(scales[g])), acc);
    }
    return sumLanes(acc);
}

// out[count] = scale x codes, sixteen at a time.
__attribute__((target("avx2,fma,f16c"))) void expandQ8Vector(const std::int8_t* codes, float scale,
                                                             std::int64_t count, float* out) {
    const __m256 scales = _mm256_set1_ps(scale);
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(bytesToFloats(v), scales));
        _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(bytesToFloats(_mm_srli_si128(v, 8)), scales));
    }
    // Handles the last count % 16 weights singly, so no store goes beyond out + count.
    for (; i < count; ++i)
        out[i] = scale * static_cast<float>(codes[i]);
}

// The weights of whole q4 groups as floats, a group at a time.
__attribute__((target("avx2,fma,f16c"))) void
expandQ4Vector(const std::uint8_t* codes, const _Float16* scales, std::int64_t groups, float* out) {
    // The range must start on a group boundary, since a scale and 16 code bytes are consumed
    // together; expandWeights checks this before it comes here.
    for (std::int64_t g = 0; g < groups; ++g, codes += q4GroupBytes, out += q4GroupSize) {
        const __m256 scale = _mm256_set1_ps(static_cast<float>(scales[g]));
        __m128i low, high;
        q4GroupBytesSigned(codes, low, high);
        _mm256_storeu_ps(out, _mm256_mul_ps(bytesToFloats(low), scale));
        _mm256_storeu_ps(out + 8, _mm256_mul_ps(bytesToFloats(_mm_srli_si128(low, 8)), scale));
        _mm256_storeu_ps(out + 16, _mm256_mul_ps(bytesToFloats(high), scale));
        _mm256_storeu_ps(out + 24, _mm256_mul_ps(bytesToFloats(_mm_srli_si128(high, 8)), scale));
    }
}

// The compiler's own intrinsics start some results from deliberately undefined registers, which
// it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

inline __attribute__((target("avx512f,f16c"), always_inline)) __m512 bytesToFloatsWide(__m128i v) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(v));
}

// The same unscaled sum as q8RowVector, with four accumulators for rounds of 64 codes, then rounds
// of 16, then single codes. A count of 100 takes one round of 64, two of 16 and 4 codes singly.
// q8RowsVnni calls it for the columns after its last run, where the count is below 64 and may be
// 0.
__attribute__((target("avx512f,f16c"))) float q8RowWide(const std::int8_t* codes, const float* x,
                                                        std::int64_t count) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    std::int64_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(codes + i);
        acc0 = _mm512_fmadd_ps(bytesToFloatsWide(_mm_loadu_si128(p)), _mm512_loadu_ps(x + i), acc0);
        acc1 = _mm512_fmadd_ps(bytesToFloatsWide(_mm_loadu_si128(p + 1)),
                               _mm512_loadu_ps(x + i + 16), acc1);
        acc2 = _mm512_fmadd_ps(bytesToFloatsWide(_mm_loadu_si128(p + 2)),
                               _mm512_loadu_ps(x + i + 32), acc2);
        acc3 = _mm512_fmadd_ps(bytesToFloatsWide(_mm_loadu_si128(p + 3)),
                               _mm512_loadu_ps(x + i + 48), acc3);
    }
    for (; i + 16 <= count; i += 16)
        acc0 = _mm512_fmadd_ps(
            bytesToFloatsWide(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i))),
            _mm512_loadu_ps(x + i), acc0);
    return _mm512_reduce_add_ps(
               _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3))) +
           plainQ8Row(codes + i, x + i, count - i);
}

// Takes two groups a round, each with its own accumulator and its own scale. With 5 groups the
// loop does four, and the fifth goes through plainQ4Group.
__attribute__((target("avx512f,f16c"))) float
q4RowWide(const std::uint8_t* codes, const _Float16* scales, const float* x, std::int64_t groups) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    std::int64_t g = 0;
    for (; g + 2 <= groups; g += 2) {
        const float* xs = x + g * q4GroupSize;
        __m128i low, high;
        q4GroupBytesSigned(codes + g * q4GroupBytes, low, high);
        __m512 t = _mm512_mul_ps(bytesToFloatsWide(low), _mm512_loadu_ps(xs));
        t = _mm512_fmadd_ps(bytesToFloatsWide(high), _mm512_loadu_ps(xs + 16), t);
        acc0 = _mm512_fmadd_ps(t, _mm512_set1_ps(static_cast<float>(scales[g])), acc0);
        q4GroupBytesSigned(codes + (g + 1) * q4GroupBytes, low, high);
        t = _mm512_mul_ps(bytesToFloatsWide(low), _mm512_loadu_ps(xs + 32));
        t = _mm512_fmadd_ps(bytesToFloatsWide(high), _mm512_loadu_ps(xs + 48), t);
        acc1 = _mm512_fmadd_ps(t, _mm512_set1_ps(static_cast<float>(scales[g + 1])), acc1);
    }
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    for (; g < groups; ++g)
        sum += static_cast<float>(scales[g]) *
               plainQ4Group(codes + g * q4GroupBytes, x + g * q4GroupSize);
    return sum;
}

// x rounded to signed bytes per group of 32 (scale: the group's largest magnitude / 127), laid
// out for the 8-bit dot products of the q4 kernel below: per block of four groups, the bytes
// that meet the low halves of the four groups' codes (64), then those that meet the high halves
// (64); a last group alone as its low 16 then its high 16 bytes, which is its own order. Per
// group, -8 times the sum of its bytes (lane 4 g of the block's 16, zero elsewhere) and its scale
// (in all four of its lanes).
struct RoundedInput {
    std::vector<std::int8_t> bytes;
    std::vector<std::int32_t> offsets;
    std::vector<float> scales;
};

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void
roundInput(const float* x, std::int64_t groups, RoundedInput& rounded) {
    // With 6 groups there is one block and two groups left over. That makes 192 bytes and 18
    // lanes: lanes 0 to 15 belong to the block, lanes 16 and 17 to groups 4 and 5.
    const auto blocks = groups / groupsPerBlock;
    const auto lanes = blocks * 16 + (groups - blocks * groupsPerBlock);
    rounded.bytes.resize(static_cast<std::size_t>(groups * q4GroupSize));
    // The buffers are reused between calls, so the offsets must be cleared: the lanes that get
    // none below are still added to the sums. The bytes and scales are overwritten in full and
    // need no clearing.
    rounded.offsets.assign(static_cast<std::size_t>(lanes), 0);
    rounded.scales.resize(static_cast<std::size_t>(lanes));
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* xs = x + g * q4GroupSize;
        const __m512 magnitude = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(xs)),
                                               _mm512_abs_ps(_mm512_loadu_ps(xs + 16)));
        const float largest = _mm512_reduce_max_ps(magnitude);
        const float scale = largest / 127.0f;
        // A group of zeros gets the inverse 0 and so zero bytes, not a division by zero. With a
        // largest magnitude of 2.0 the inverse is 63.5, and -0.5 becomes -31.75, rounded to -32.
        const __m512 inverse = _mm512_set1_ps(largest > 0 ? 127.0f / largest : 0.0f);
        const __m512i low = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xs), inverse));
        const __m512i high = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xs + 16), inverse));
        const auto block = g / groupsPerBlock, within = g % groupsPerBlock;
        const bool blocked = block < blocks;
        // When there are two blocks or more, group 5 is the second group of block 1: its low bytes
        // go to 128 + 16 = 144 and its high bytes 64 further, to 208. This puts the bytes of four
        // groups side by side, as their codes lie in a 64-byte load.
        std::int8_t* lowBytes =
            rounded.bytes.data() + (blocked ? block * 128 + within * 16 : g * q4GroupSize);
        std::int8_t* highBytes = lowBytes + (blocked ? 64 : 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lowBytes), _mm512_cvtsepi32_epi8(low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(highBytes), _mm512_cvtsepi32_epi8(high));
        // Sums the rounded integers, not x itself, because the offset must cancel exactly what the
        // codes' bias of 8 adds to the integer dot product.
        const auto sum = _mm512_reduce_add_epi32(_mm512_add_epi32(low, high));
        const auto lane = blocked ? block * 16 + within * 4 : blocks * 16 + (g - blocks * 4);
        // The dot products take the codes as unsigned 0 to 15, and this offset supplies the
        // missing -8. For bytes 10 and -4 with codes 9 and 3: 90 - 12 - 8 x 6 = 30, the same as 1
        // x 10 + (-5) x (-4).
        rounded.offsets[lane] = -8 * sum;
        // In a block a group's sum is spread over four lanes that are multiplied before they are
        // added up, so all four need the scale. The offset must count once and therefore sits in
        // the first lane alone.
        for (std::int64_t k = 0; k < (blocked ? 4 : 1); ++k)
            rounded.scales[lane + k] = scale;
    }
}

// Multiplies several rows by one rounded input, so the cost of roundInput is paid once for all of
// them. The input must have been made from the same x with the same number of groups, and begin
// must be a multiple of 32. y[r] belongs to row firstRow + r.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,f16c"))) void
q4RowsVnni(const WeightMatrix& w, std::int64_t firstRow, std::int64_t rows, std::int64_t begin,
           std::int64_t groups, const RoundedInput& in, float* y) {
    const auto blocks = groups / groupsPerBlock;
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    // The arguments run from lane 15 down to lane 0: lanes 0 to 3 take the first of four scales,
    // lanes 4 to 7 the second, and so on.
    const __m512i spread = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    const auto* bytes = in.bytes.data();
    const auto groupsPerRow = w.scalesPerRow();
    for (std::int64_t r = 0; r < rows; ++r) {
        // Codes advance by half a byte per weight and scales by one per group: a begin of 64 skips
        // 32 bytes here and 2 scales below.
        const auto* codes = w.codes + (firstRow + r) * w.codeBytesPerRow() + begin / 2;
        const auto* scales = w.scales + (firstRow + r) * groupsPerRow + begin / q4GroupSize;
        __m512 acc = _mm512_setzero_ps();
        // A group's scale takes 2 bytes beside its q4GroupBytes of codes.
        _mm_prefetch(reinterpret_cast<const char*>(scales) + rowsPrefetchAhead * 2 / q4GroupBytes,
                     _MM_HINT_T0);
        for (std::int64_t b = 0; b < blocks; ++b) {
            // A prefetch is a hint that does not fault, so it may point beyond the codes of the
            // last row.
            _mm_prefetch(reinterpret_cast<const char*>(codes + b * 64 + rowsPrefetchAhead),
                         _MM_HINT_T0);
            const __m512i v = _mm512_loadu_si512(codes + b * 64);
            const __m512i low = _mm512_and_si512(v, nibble);
            const __m512i high = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
            // Starting from the offsets instead of zero takes the bias of 8 off without a separate
            // addition.
            __m512i sums = _mm512_loadu_si512(in.offsets.data() + b * 16);
            // Each 32-bit lane gains four products of an unsigned code and a signed byte. Over
            // both halves that is at most 8 x 15 x 127 = 15240 beside the offset, so a lane cannot
            // overflow within a block.
            sums = _mm512_dpbusd_epi32(sums, low, _mm512_loadu_si512(bytes + b * 128));
            sums = _mm512_dpbusd_epi32(sums, high, _mm512_loadu_si512(bytes + b * 128 + 64));
            // Loads just the block's four scales, 8 bytes; a full 16-byte load could run past the
            // end of the scales.
            const __m128 own = _mm_cvtph_ps(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(scales + b * groupsPerBlock)));
            // The cast leaves the upper lanes of the vector undefined, which does no harm because
            // spread picks from lanes 0 to 3.
            const __m512 factors =
                _mm512_mul_ps(_mm512_permutexvar_ps(spread, _mm512_castps128_ps512(own)),
                              _mm512_loadu_ps(in.scales.data() + b * 16));
            acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sums), factors, acc);
        }
        float sum = _mm512_reduce_add_ps(acc);
        // Up to three groups follow the last whole block. Their bytes start at g x 32 because a
        // block also takes 32 bytes per group, while their offsets and scales have one lane each,
        // not four.
        for (auto g = blocks * groupsPerBlock; g < groups; ++g) {
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + g * q4GroupBytes));
            const __m128i low = _mm_and_si128(v, _mm512_castsi512_si128(nibble));
            const __m128i high =
                _mm_and_si128(_mm_srli_epi16(v, 4), _mm512_castsi512_si128(nibble));
            const auto* own = bytes + g * q4GroupSize;
            __m128i sums = _mm_dpbusd_epi32(_mm_setzero_si128(), low,
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(own)));
            sums = _mm_dpbusd_epi32(sums, high,
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(own + 16)));
            // The first shuffle swaps the two 64-bit halves and the second swaps neighbours, so
            // lane 0 ends up holding the sum of all four lanes.
            sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4e));
            sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xb1));
            const auto lane = blocks * 16 + (g - blocks * groupsPerBlock);
            sum += static_cast<float>(scales[g]) * in.scales[lane] *
                   static_cast<float>(_mm_cvtsi128_si32(sums) + in.offsets[lane]);
        }
        y[r] = sum;
    }
}

// x rounded to signed bytes per run of 64 (scale: the run's largest magnitude / 127) in its own
// order, for the q8 kernel below: per run, its scale, and -128 times the sum of its bytes in lane
// 0 of sixteen (zero elsewhere): the codes meet x with their sign bit flipped, as c + 128.
struct RoundedRuns {
    std::vector<std::int8_t> bytes;
    std::vector<std::int32_t> offsets;
    std::vector<float> scales;
};

// 64 bytes fill one 512-bit register, so a run costs one load and one dot product.
constexpr std::int64_t runLength = 64;

// Rounds whole runs only; q8RowsVnni multiplies the rest of x in floats. Of 200 values, 3 runs
// take 192 and 8 are left. A scale per run keeps one large value from coarsening the rounding of
// the entire vector.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void
roundRuns(const float* x, std::int64_t runs, RoundedRuns& rounded) {
    rounded.bytes.resize(static_cast<std::size_t>(runs * runLength));
    rounded.offsets.assign(static_cast<std::size_t>(runs * 16), 0);
    rounded.scales.resize(static_cast<std::size_t>(runs));
    for (std::int64_t run = 0; run < runs; ++run) {
        const float* xs = x + run * runLength;
        __m512 magnitude = _mm512_setzero_ps();
        for (int v = 0; v < 4; ++v)
            magnitude = _mm512_max_ps(magnitude, _mm512_abs_ps(_mm512_loadu_ps(xs + 16 * v)));
        const float largest = _mm512_reduce_max_ps(magnitude);
        const __m512 inverse = _mm512_set1_ps(largest > 0 ? 127.0f / largest : 0.0f);
        __m512i sum = _mm512_setzero_si512();
        for (int v = 0; v < 4; ++v) {
            const __m512i own =
                _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xs + 16 * v), inverse));
            sum = _mm512_add_epi32(sum, own);
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(rounded.bytes.data() + run * runLength + 16 * v),
                _mm512_cvtsepi32_epi8(own));
        }
        // Undoes the 128 added to each code. For code -3 and byte 20, the product is 125 x 20 =
        // 2500, and 2500 - 128 x 20 = -60. One lane carries the offset, since all sixteen are
        // added into the sum of the same row.
        rounded.offsets[run * 16] = -128 * _mm512_reduce_add_epi32(sum);
        rounded.scales[run] = largest / 127.0f;
    }
}

// Needs x beside its rounded form, for the columns after the last whole run. Both must start at
// the column begin, and the runs must have been made with the same count. A row has one scale, so
// it is applied once at the very end.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,f16c"))) void
q8RowsVnni(const WeightMatrix& w, std::int64_t firstRow, std::int64_t rows, std::int64_t begin,
           std::int64_t count, const float* x, const RoundedRuns& in, float* y) {
    const auto runs = count / runLength;
    // Flipping the top bit of a two's complement byte adds 128: code -3 is 0xfd and becomes 0x7d,
    // which is 125. The dot product needs one unsigned operand, and this makes the codes fit that
    // role.
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto* codes = w.codes + (firstRow + r) * w.columns + begin;
        __m512 acc = _mm512_setzero_ps();
        for (std::int64_t run = 0; run < runs; ++run) {
            _mm_prefetch(reinterpret_cast<const char*>(codes + run * runLength + rowsPrefetchAhead),
                         _MM_HINT_T0);
            const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(codes + run * runLength), flip);
            const __m512i sums =
                _mm512_dpbusd_epi32(_mm512_loadu_si512(in.offsets.data() + run * 16), v,
                                    _mm512_loadu_si512(in.bytes.data() + run * runLength));
            acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sums), _mm512_set1_ps(in.scales[run]), acc);
        }
        // The float tail has no row scale in it yet either, so it can be added to the integer part
        // before the common multiplication.
        const auto done = runs * runLength;
        const float sum = _mm512_reduce_add_ps(acc) +
                          q8RowWide(signedCodes(codes) + done, x + done, count - done);
        y[r] = sum * static_cast<float>(w.scales[firstRow + r]);
    }
}

// Within a block of compressRows, the byte of row r and column c.
constexpr std::int64_t blockIndex(std::int64_t r, std::int64_t c) {
    // Four neighbouring columns of one row lie together, followed by the same four columns of the
    // next row, so sixteen rows make 64 bytes. Row 2, column 5 is at (1 x 16 + 2) x 4 + 1 = 73.
    return ((c / q8BlockColumns) * q8BlockRows + r) * q8BlockColumns + c % q8BlockColumns;
}

// Both laid-out layouts hold four signed bytes per 32-bit lane: acc[j] += byte j of every lane
// times factors[j], for j in [0, count).
inline __attribute__((target("avx512f"), always_inline)) void
addLaneBytesWide(__m512i v, const float* factors, std::int64_t count, __m512 (&acc)[4]) {
    for (std::int64_t j = 0; j < count; ++j) {
        // The left shift brings byte j to the top of its lane, and the arithmetic shift by 24
        // brings it back with its sign: for j = 1 the lane first moves by 16. A lane has four
        // bytes, so count must not exceed 4.
        const __m512i lanes = _mm512_srai_epi32(
            _mm512_sllv_epi32(v, _mm512_set1_epi32(static_cast<int>(24 - 8 * j))), 24);
        acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(lanes), _mm512_set1_ps(factors[j]), acc[j]);
    }
}

inline __attribute__((target("avx512f"), always_inline)) __m512 sumOfFour(const __m512 (&acc)[4]) {
    return _mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3]));
}

// The sixteen rows of one block times x, each times its scale, a run of columns at a time.
__attribute__((target("avx512f,f16c"))) void q8BlockWide(const std::int8_t* block,
                                                         const _Float16* scales,
                                                         std::int64_t columns, const float* x,
                                                         float* y) {
    __m512 acc[q8BlockColumns];
    for (auto& a : acc)
        a = _mm512_setzero_ps();
    // The codes are padded and can be loaded whole, but x is not: with 6 columns the second round
    // uses just 2 bytes of each lane, so x is not read past its end.
    for (std::int64_t c = 0; c < columns; c += q8BlockColumns)
        addLaneBytesWide(_mm512_loadu_si512(block + c * q8BlockRows), x + c,
                         std::min(q8BlockColumns, columns - c), acc);
    // Loads sixteen scales even for a last block that is partly filled; compressRows extends the
    // scales for this.
    _mm512_storeu_ps(y,
                     _mm512_mul_ps(sumOfFour(acc), _mm512_cvtph_ps(_mm256_loadu_si256(
                                                       reinterpret_cast<const __m256i*>(scales)))));
}

// The rows of blocks [first, first + count) times x rounded to signed bytes with one scale (its
// largest magnitude / 127), in 8-bit integer dot products: the codes meet x with their sign bit
// flipped, as c + 128, so 128 times the sum of x's bytes comes off every row's sum.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,f16c"))) void
q8BlocksVnni(const CompressedRows& rows, std::int64_t first, std::int64_t count, const float* x,
             float* y) {
    const auto columns = rows.columns;
    const auto padded = rows.paddedColumns();
    const auto* codes = signedCodes(rows.codes.data());
    float largest = 0;
    // One scale serves all of x here, because each lane gathers the whole sum of one row as an
    // integer and is converted once, after the last column.
    for (std::int64_t c = 0; c < columns; ++c)
        largest = std::max(largest, std::abs(x[c]));
    const float inverse = largest > 0 ? 127.0f / largest : 0.0f;
    thread_local std::vector<std::int8_t> rounded;
    // Padding x with zeros lets the last word of four bytes be read whole. The zero bytes cancel
    // the padding codes, which the flip turns into 128, and they add nothing to sum.
    rounded.assign(static_cast<std::size_t>(padded), 0);
    std::int32_t sum = 0;
    for (std::int64_t c = 0; c < columns; ++c) {
        rounded[c] = static_cast<std::int8_t>(std::nearbyint(x[c] * inverse));
        sum += rounded[c];
    }
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    // Here each lane is a row of its own, so all sixteen need the full offset. In q8RowsVnni the
    // lanes together form one row, and a single lane carries it.
    const __m512i offset = _mm512_set1_epi32(-128 * sum);
    const __m512 scale = _mm512_set1_ps(largest / 127.0f);
    for (auto b = first; b < first + count; ++b) {
        const auto* block = codes + b * q8BlockRows * padded;
        __m512i acc = offset;
        for (std::int64_t c = 0; c < padded; c += q8BlockColumns) {
            _mm_prefetch(reinterpret_cast<const char*>(block + c * q8BlockRows + prefetchAhead),
                         _MM_HINT_T0);
            std::int32_t word;
            // Takes four neighbouring values of x as one integer whatever their alignment.
            // Repeated in all lanes below, they meet the same four columns of each of the sixteen
            // rows.
            std::memcpy(&word, rounded.data() + c, sizeof word);
            // The lanes wrap instead of saturating, so a passing overflow cancels out and just the
            // final sum has to fit. At no more than 127 x 127 a column, it does beyond 130000
            // columns.
            acc = _mm512_dpbusd_epi32(
                acc, _mm512_xor_si512(_mm512_loadu_si512(block + c * q8BlockRows), flip),
                _mm512_set1_epi32(word));
        }
        const __m512 own = _mm512_cvtph_ps(_mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(rows.scales.data() + b * q8BlockRows)));
        _mm512_storeu_ps(y + (b - first) * q8BlockRows,
                         _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(acc), scale), own));
    }
}

// Frames per run of the weights' rounding in the product of q8FrameGroups.
constexpr std::int64_t weightRun = 64;

// The weighted sum of frames [first, first + count) of q8FrameGroups, channel vectors
// [vector, vector + vectors) of sixteen: weights rounded to unsigned bytes per run of weightRun
// frames from the first group (scale: the run's largest weight / 255), the sums per run in 8-bit
// integer dot products.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,f16c"))) void
framesVnni(const std::int8_t* codes, std::int64_t padded, std::int64_t groupFirst,
           std::int64_t groupEnd, const std::uint8_t* rounded, const float* runScales,
           std::int64_t vector, std::int64_t vectors, float* sums) {
    // Four sums of sixteen channels are kept at once, so vectors must not exceed 4. Working on
    // several reads each broadcast of the weights once for up to 64 channels.
    constexpr std::int64_t most = 4;
    __m512 total[most];
    for (auto& t : total)
        t = _mm512_setzero_ps();
    // The groups of a run share one scale, so their products stay integers until the run ends. A
    // run is 64 / 4 = 16 groups, and the last one may be shorter.
    for (auto run = groupFirst; run < groupEnd; run += weightRun / q8FrameGroup) {
        __m512i acc[most];
        for (auto& a : acc)
            a = _mm512_setzero_si512();
        const auto end = std::min(groupEnd, run + weightRun / q8FrameGroup);
        for (auto g = run; g < end; ++g) {
            std::int32_t word;
            // The rounded weights begin at groupFirst, while the codes begin at frame 0. That is
            // why the first are indexed by g - groupFirst and the second by g.
            std::memcpy(&word, rounded + (g - groupFirst) * q8FrameGroup, sizeof word);
            const __m512i weights = _mm512_set1_epi32(word);
            // A group takes padded x 4 bytes, four frames for each channel. With 32 padded
            // channels, group 2 and vector 1 start at (2 x 32 + 16) x 4 = 320.
            const auto* group = codes + (g * padded + vector * 16) * q8FrameGroup;
            for (std::int64_t v = 0; v < vectors; ++v) {
                _mm_prefetch(reinterpret_cast<const char*>(group + v * 64 + prefetchAhead),
                             _MM_HINT_T0);
                // The weights are not negative and fill the unsigned operand, so the codes can
                // stay signed. This kernel therefore needs neither a flipped sign bit nor an
                // offset.
                acc[v] = _mm512_dpbusd_epi32(acc[v], weights, _mm512_loadu_si512(group + v * 64));
            }
        }
        // Runs are counted from groupFirst, just as roundWeights counts them from the first weight
        // it is given, so both agree on which scale belongs to which frames.
        const __m512 scale =
            _mm512_set1_ps(runScales[(run - groupFirst) / (weightRun / q8FrameGroup)]);
        for (std::int64_t v = 0; v < vectors; ++v)
            total[v] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[v]), scale, total[v]);
    }
    for (std::int64_t v = 0; v < vectors; ++v)
        _mm512_storeu_ps(sums + v * 16, total[v]);
}

// weights (not negative, a multiple of 16 of them) rounded to unsigned bytes per run of
// weightRun, each run's scale its largest weight / 255.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
roundWeights(const std::vector<float>& weights, std::vector<std::uint8_t>& rounded,
             std::vector<float>& runScales) {
    const auto count = static_cast<std::int64_t>(weights.size());
    rounded.resize(weights.size());
    runScales.clear();
    for (std::int64_t run = 0; run < count; run += weightRun) {
        const auto end = std::min(count, run + weightRun);
        __m512 largest = _mm512_setzero_ps();
        // Whole vectors of sixteen are read here and written below, hence the required multiple of
        // 16; weighFrames pads its weights with zeros to reach it.
        for (auto i = run; i < end; i += 16)
            largest = _mm512_max_ps(largest, _mm512_loadu_ps(weights.data() + i));
        const float most = _mm512_reduce_max_ps(largest);
        // A run of zeros gets the inverse 0. With a largest weight of 0.51 the scale is 0.002, and
        // a weight of 0.1 becomes 50. A weight that rounds below zero would come out as 255, since
        // the unsigned conversion gives all ones for it and the narrowing saturates.
        const __m512 inverse = _mm512_set1_ps(most > 0 ? 255.0f / most : 0.0f);
        for (auto i = run; i < end; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rounded.data() + i),
                             _mm512_cvtusepi32_epi8(_mm512_cvtps_epu32(
                                 _mm512_mul_ps(_mm512_loadu_ps(weights.data() + i), inverse))));
        runScales.push_back(most / 255.0f);
    }
}

// The same in floats, from the weights as they are, a group of frames at a time.
__attribute__((target("avx512f,f16c"))) void
framesWide(const std::int8_t* codes, std::int64_t padded, std::int64_t groupFirst,
           std::int64_t groupEnd, const float* weights, std::int64_t vector, float* sums) {
    // There is one accumulator per frame position within a group, which keeps the four
    // multiply-adds of a group independent. They are added together after the last group.
    __m512 acc[q8FrameGroup];
    for (auto& a : acc)
        a = _mm512_setzero_ps();
    for (auto g = groupFirst; g < groupEnd; ++g)
        addLaneBytesWide(_mm512_loadu_si512(codes + (g * padded + vector * 16) * q8FrameGroup),
                         weights + (g - groupFirst) * q8FrameGroup, q8FrameGroup, acc);
    _mm512_storeu_ps(sums, sumOfFour(acc));
}

#pragma GCC diagnostic pop

// addLaneBytesWide for sixteen lanes in two halves of eight, summed over j.
inline __attribute__((target("avx2,fma"), always_inline)) void
addLaneBytesVector(const std::int8_t* bytes, const float* factors, std::int64_t count, __m256& acc0,
                   __m256& acc1) {
    const auto* p = reinterpret_cast<const __m256i*>(bytes);
    const __m256i low = _mm256_loadu_si256(p), high = _mm256_loadu_si256(p + 1);
    for (std::int64_t j = 0; j < count; ++j) {
        // For j = 3 the shift is 0: that byte is already at the top of its lane and needs nothing
        // but the shift back that extends its sign.
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(24 - 8 * j));
        const __m256 own = _mm256_set1_ps(factors[j]);
        acc0 = _mm256_fmadd_ps(
            _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_sll_epi32(low, shift), 24)), own, acc0);
        acc1 = _mm256_fmadd_ps(
            _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_sll_epi32(high, shift), 24)), own, acc1);
    }
}

// Gives the products q8BlockWide gives, with rows 0 to 7 in one accumulator and rows 8 to 15 in
// the other, each multiplied by its own eight scales. It too writes sixteen values to y.
__attribute__((target("avx2,fma,f16c"))) void q8BlockVector(const std::int8_t* block,
                                                            const _Float16* scales,
                                                            std::int64_t columns, const float* x,
                                                            float* y) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (std::int64_t c = 0; c < columns; c += q8BlockColumns)
        addLaneBytesVector(block + c * q8BlockRows, x + c, std::min(q8BlockColumns, columns - c),
                           acc0, acc1);
    const auto* s = reinterpret_cast<const __m128i*>(scales);
    _mm256_storeu_ps(y, _mm256_mul_ps(acc0, _mm256_cvtph_ps(_mm_loadu_si128(s))));
    _mm256_storeu_ps(y + 8, _mm256_mul_ps(acc1, _mm256_cvtph_ps(_mm_loadu_si128(s + 1))));
}

// Walks the same block layout one row at a time and stops at columns, so it does not touch the
// padding. Its parameters match those of the vector forms, which lets multiplyRowBlocks pick one
// of the three by pointer.
void q8BlockPlain(const std::int8_t* block, const _Float16* scales, std::int64_t columns,
                  const float* x, float* y) {
    for (std::int64_t r = 0; r < q8BlockRows; ++r) {
        float sum = 0;
        for (std::int64_t c = 0; c < columns; ++c)
            sum += static_cast<float>(block[blockIndex(r, c)]) * x[c];
        y[r] = sum * static_cast<float>(scales[r]);
    }
}

// Writes the sums of sixteen channels, eight to each accumulator. The weights start at the first
// frame of groupFirst, and there must be four for each group, as weighFrames arranges.
__attribute__((target("avx2,fma,f16c"))) void
framesVector(const std::int8_t* codes, std::int64_t padded, std::int64_t groupFirst,
             std::int64_t groupEnd, const float* weights, std::int64_t vector, float* sums) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (auto g = groupFirst; g < groupEnd; ++g)
        addLaneBytesVector(codes + (g * padded + vector * 16) * q8FrameGroup,
                           weights + (g - groupFirst) * q8FrameGroup, q8FrameGroup, acc0, acc1);
    _mm256_storeu_ps(sums, acc0);
    _mm256_storeu_ps(sums + 8, acc1);
}

void framesPlain(const std::int8_t* codes, std::int64_t padded, std::int64_t groupFirst,
                 std::int64_t groupEnd, const float* weights, std::int64_t vector, float* sums) {
    // Lane is a channel within the vector, so sums[lane] belongs to channel vector x 16 + lane.
    // The channel's scale is still missing from it; weighFrames applies that afterwards.
    for (std::int64_t lane = 0; lane < 16; ++lane) {
        float sum = 0;
        for (auto g = groupFirst; g < groupEnd; ++g)
            for (std::int64_t j = 0; j < q8FrameGroup; ++j)
                sum +=
                    weights[(g - groupFirst) * q8FrameGroup + j] *
                    static_cast<float>(codes[(g * padded + vector * 16 + lane) * q8FrameGroup + j]);
        sums[lane] = sum;
    }
}

} // namespace

// weightFormatNamed compares against these names, so a new format needs a case here and an entry
// in the list there.
std::string_view weightFormatName(WeightFormat format) {
    switch (format) {
    case WeightFormat::f16:
        return "f16";
    case WeightFormat::q8:
        return "q8";
    case WeightFormat::q4:
        return "q4";
    }
    return "f16";
}

// Searches through weightFormatName, so the two directions cannot disagree. The match is exact,
// case included, and an unknown name gives nothing instead of a default.
std::optional<WeightFormat> weightFormatNamed(std::string_view name) {
    for (const auto format : {WeightFormat::f16, WeightFormat::q8, WeightFormat::q4})
        if (weightFormatName(format) == name)
            return format;
    return std::nullopt;
}

// For 64 columns this is 128 bytes in f16, 64 in q8 and 32 in q4. In q4 the columns must be a
// multiple of 32, or the next row would not start where this places it.
std::int64_t WeightMatrix::codeBytesPerRow() const {
    switch (format) {
    case WeightFormat::f16:
        return 2 * columns;
    case WeightFormat::q8:
        return columns;
    case WeightFormat::q4:
        return columns / 2;
    }
    return 0;
}

// f16 weights are values by themselves and need no scale. A q8 row has one, and a q4 row has one
// per 32 columns, so 2 for 64 columns.
std::int64_t WeightMatrix::scalesPerRow() const {
    switch (format) {
    case WeightFormat::f16:
        return 0;
    case WeightFormat::q8:
        return 1;
    case WeightFormat::q4:
        return columns / q4GroupSize;
    }
    return 0;
}

CompressedMatrix compressWeights(WeightFormat format, const float* values, std::int64_t rows,
                                 std::int64_t columns) {
    // Carries no weights: it is there so that the row sizes come from the same arithmetic that the
    // readers use later.
    const WeightMatrix shape{format, nullptr, nullptr, nullptr, rows, columns};
    // f16 has no codes to make, and q4 has no partial groups, so 48 columns are refused there
    // while q8 accepts them.
    if (format == WeightFormat::f16 || (format == WeightFormat::q4 && columns % q4GroupSize != 0))
        throw std::invalid_argument("cannot compress a matrix of " + std::to_string(columns) +
                                    " columns into " + std::string(weightFormatName(format)));
    CompressedMatrix result;
    result.codes.resize(static_cast<std::size_t>(rows * shape.codeBytesPerRow()));
    result.scales.resize(static_cast<std::size_t>(rows * shape.scalesPerRow()));
    // Rows are compressed independently of each other and take equal space, so the start of any
    // row follows from its number alone.
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = values + r * columns;
        auto* codes = result.codes.data() + r * shape.codeBytesPerRow();
        auto* scales = result.scales.data() + r * shape.scalesPerRow();
        if (format == WeightFormat::q8) {
            compressQ8Row(row, columns, codes, scales[0]);
            continue;
        }
        for (std::int64_t g = 0; g < columns / q4GroupSize; ++g)
            compressQ4Group(row + g * q4GroupSize, codes + g * q4GroupBytes, scales[g]);
    }
    return result;
}

// Writes the weights [begin, begin + count) of one row to out, with their scales applied.
void expandWeights(const WeightMatrix& w, std::int64_t row, std::int64_t begin, std::int64_t count,
                   float* out) {
    if (w.format == WeightFormat::f16)
        return halfToFloat(w.halves + row * w.columns + begin, out, count);
    const auto* codes = w.codes + row * w.codeBytesPerRow();
    const auto* scales = w.scales + row * w.scalesPerRow();
    // The expanding kernels exist in AVX2 form only, so the AVX-512 paths use them as well.
    const bool vectors = kernelPath() != KernelPath::portable;
    if (w.format == WeightFormat::q8) {
        const float scale = static_cast<float>(scales[0]);
        const auto* own = signedCodes(codes) + begin;
        if (vectors)
            return expandQ8Vector(own, scale, count, out);
        for (std::int64_t i = 0; i < count; ++i)
            out[i] = scale * static_cast<float>(own[i]);
        return;
    }
    // The vector form works on whole groups. A range that starts or ends inside one goes through
    // the loop below on any path.
    if (vectors && begin % q4GroupSize == 0 && count % q4GroupSize == 0)
        return expandQ4Vector(codes + begin / 2, scales + begin / q4GroupSize, count / q4GroupSize,
                              out);
    for (std::int64_t i = 0; i < count; ++i) {
        // The group is found from the column within the row, not from i: column 70 is in group 2,
        // at place 6.
        const auto column = begin + i, group = column / q4GroupSize;
        out[i] = static_cast<float>(scales[group]) *
                 static_cast<float>(q4Code(codes + group * q4GroupBytes, column % q4GroupSize) - 8);
    }
}

// Sets y[r] to row firstRow + r, columns [begin, begin + count), times x, whose first element
// meets column begin. A format other than q8 is read as q4 here, so f16 matrices must not be
// passed.
void multiplyCompressedRows(const WeightMatrix& w, std::int64_t firstRow, std::int64_t rows,
                            std::int64_t begin, std::int64_t count, const float* x, float* y) {
    const auto path = kernelPath();
    if (w.format == WeightFormat::q8 && path == KernelPath::avx512Bf16) {
        // Kept between calls to reuse its memory, one per thread so that concurrent products do
        // not overwrite each other. roundRuns refills it each time, so nothing of an earlier x
        // remains.
        thread_local RoundedRuns rounded;
        roundRuns(x, count / runLength, rounded);
        return q8RowsVnni(w, firstRow, rows, begin, count, x, rounded, y);
    }
    if (w.format == WeightFormat::q8) {
        const auto row = [&](std::int64_t r) {
            const auto* codes = signedCodes(w.codes) + (firstRow + r) * w.columns + begin;
            // The comparison relies on KernelPath placing portable and avx2 before avx512.
            const float sum = path >= KernelPath::avx512 ? q8RowWide(codes, x, count)
                              : path == KernelPath::avx2 ? q8RowVector(codes, x, count)
                                                         : plainQ8Row(codes, x, count);
            return sum * static_cast<float>(w.scales[firstRow + r]);
        };
        for (std::int64_t r = 0; r < rows; ++r)
            y[r] = row(r);
        return;
    }
    // For q4, begin and count must both be multiples of 32. A count of 100 would give 3 groups and
    // leave the last 4 columns out of the sum.
    const auto groups = count / q4GroupSize;
    if (path == KernelPath::avx512Bf16) {
        thread_local RoundedInput rounded;
        roundInput(x, groups, rounded);
        return q4RowsVnni(w, firstRow, rows, begin, groups, rounded, y);
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto* codes = w.codes + (firstRow + r) * w.codeBytesPerRow() + begin / 2;
        const auto* scales = w.scales + (firstRow + r) * w.scalesPerRow() + begin / q4GroupSize;
        if (path == KernelPath::avx512) {
            y[r] = q4RowWide(codes, scales, x, groups);
            continue;
        }
        if (path == KernelPath::avx2) {
            y[r] = q4RowVector(codes, scales, x, groups);
            continue;
        }
        float sum = 0;
        for (std::int64_t g = 0; g < groups; ++g)
            sum += static_cast<float>(scales[g]) *
                   plainQ4Group(codes + g * q4GroupBytes, x + g * q4GroupSize);
        y[r] = sum;
    }
}

// Compresses row by row first and then moves the codes into blocks of sixteen rows, so codes and
// scales equal those of a plain q8 matrix and just their places differ.
CompressedRows compressRows(const float* values, std::int64_t rows, std::int64_t columns) {
    auto compressed = compressWeights(WeightFormat::q8, values, rows, columns);
    CompressedRows result;
    result.rows = rows;
    result.columns = columns;
    const auto blocks = (rows + q8BlockRows - 1) / q8BlockRows;
    const auto padded = result.paddedColumns();
    // Starts from zeros because padding must read as code 0. For 40 rows there are 3 blocks, and
    // the places of rows 40 to 47 are not written below.
    result.codes.assign(static_cast<std::size_t>(blocks * q8BlockRows * padded), 0);
    // With a padded width of 8, row 20 and column 5 go to block 1, which starts at 16 x 8 = 128,
    // and there to blockIndex(4, 5) = 81, so to byte 209.
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c)
            result
                .codes[(r / q8BlockRows) * q8BlockRows * padded + blockIndex(r % q8BlockRows, c)] =
                compressed.codes[r * columns + c];
    result.scales = std::move(compressed.scales);
    // Gives the missing rows of the last block a scale of zero, since the vector kernels load
    // sixteen scales for each block.
    result.scales.resize(static_cast<std::size_t>(blocks * q8BlockRows));
    return result;
}

void multiplyRowBlocks(const CompressedRows& rows, std::int64_t first, std::int64_t count,
                       const float* x, float* y) {
    const auto path = kernelPath();
    const auto padded = rows.paddedColumns();
    const auto* codes = signedCodes(rows.codes.data());
    // The rows need not start or end on a block. For first 20 and count 20, firstBlock is 1 and
    // blocks is 55 / 16 - 1 = 2, which covers rows 16 to 47.
    const auto firstBlock = first / q8BlockRows;
    const auto blocks = (first + count + q8BlockRows - 1) / q8BlockRows - firstBlock;
    // The kernels write sixteen products per block, more than y may have room for, so they write
    // here and the wanted ones are copied out.
    thread_local std::vector<float> products;
    products.resize(static_cast<std::size_t>(blocks * q8BlockRows));
    if (path == KernelPath::avx512Bf16) {
        q8BlocksVnni(rows, firstBlock, blocks, x, products.data());
    } else {
        const auto kernel = path >= KernelPath::avx512 ? q8BlockWide
                            : path == KernelPath::avx2 ? q8BlockVector
                                                       : q8BlockPlain;
        for (std::int64_t b = 0; b < blocks; ++b)
            kernel(codes + (firstBlock + b) * q8BlockRows * padded,
                   rows.scales.data() + (firstBlock + b) * q8BlockRows, rows.columns, x,
                   products.data() + b * q8BlockRows);
    }
    // Drops the rows of the first block that lie before first: 4 of them when first is 20.
    const auto* skip = products.data() + (first - firstBlock * q8BlockRows);
    std::copy(skip, skip + count, y);
}

// The input has the channels of a frame side by side. It is turned around first so that each
// channel becomes a q8 row and gets one scale over all its frames.
CompressedFrames compressFrames(const float* values, std::int64_t frames, std::int64_t channels) {
    std::vector<float> byChannel(static_cast<std::size_t>(frames * channels));
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t c = 0; c < channels; ++c)
            byChannel[c * frames + t] = values[t * channels + c];
    auto compressed = compressWeights(WeightFormat::q8, byChannel.data(), channels, frames);
    CompressedFrames result;
    result.frames = frames;
    result.channels = channels;
    const auto padded = result.paddedChannels();
    // Incomplete groups are filled up with zero codes: 10 frames take 3 groups, and the places of
    // frames 10 and 11 stay zero.
    result.codes.assign(static_cast<std::size_t>((frames + q8FrameGroup - 1) / q8FrameGroup *
                                                 padded * q8FrameGroup),
                        0);
    // Puts four consecutive frames of a channel in one 32-bit lane. With 16 padded channels, frame
    // 6 of channel 3 is at (1 x 16 + 3) x 4 + 2 = 78.
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t c = 0; c < channels; ++c)
            result.codes[((t / q8FrameGroup) * padded + c) * q8FrameGroup + t % q8FrameGroup] =
                compressed.codes[c * frames + t];
    // Unlike in compressRows, the scales are not padded, because weighFrames applies them one
    // channel at a time.
    result.scales = std::move(compressed.scales);
    return result;
}

// Sets y[c] to the sum over the frames of weights[t - first] times the value of channel c in frame
// t. The weights must not be negative, since the integer path rounds them to unsigned bytes.
void weighFrames(const CompressedFrames& frames, std::int64_t first, std::int64_t count,
                 const float* weights, float* y) {
    const auto path = kernelPath();
    const auto padded = frames.paddedChannels();
    const auto groupFirst = first / q8FrameGroup;
    const auto groupEnd = (first + count + q8FrameGroup - 1) / q8FrameGroup;
    const auto* codes = signedCodes(frames.codes.data());
    // The weights of whole groups, those of frames outside [first, first + count) zero.
    thread_local std::vector<float> spread;
    // For first 6 and count 5 the groups are 1 and 2, frames 4 to 11. Their 8 weights are rounded
    // up to 16 for roundWeights, and the given ones are copied from index 2 on. The assignment
    // also clears what an earlier call left.
    spread.assign(static_cast<std::size_t>(((groupEnd - groupFirst) * q8FrameGroup + 15) / 16 * 16),
                  0.0f);
    std::copy(weights, weights + count, spread.begin() + (first - groupFirst * q8FrameGroup));
    thread_local std::vector<float> sums;
    // Sized by the padded channels, because the kernels store sixteen sums at a time.
    sums.resize(static_cast<std::size_t>(padded));
    if (path == KernelPath::avx512Bf16) {
        thread_local std::vector<std::uint8_t> rounded;
        thread_local std::vector<float> runScales;
        roundWeights(spread, rounded, runScales);
        // Takes up to 64 channels per call: 96 padded channels are 6 vectors, so one call does 4
        // and the next 2.
        for (std::int64_t v = 0; v < padded / 16; v += 4)
            framesVnni(codes, padded, groupFirst, groupEnd, rounded.data(), runScales.data(), v,
                       std::min<std::int64_t>(4, padded / 16 - v), sums.data() + v * 16);
    } else {
        const auto kernel = path >= KernelPath::avx512 ? framesWide
                            : path == KernelPath::avx2 ? framesVector
                                                       : framesPlain;
        for (std::int64_t v = 0; v < padded / 16; ++v)
            kernel(codes, padded, groupFirst, groupEnd, spread.data(), v, sums.data() + v * 16);
    }
    // The scales come last, once per channel instead of once per frame, and the sums of the
    // padding channels are left behind.
    for (std::int64_t c = 0; c < frames.channels; ++c)
        y[c] = sums[c] * static_cast<float>(frames.scales[c]);
}

} // namespace ML
