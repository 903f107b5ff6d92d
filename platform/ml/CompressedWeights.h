// The formats a model folder stores a matrix of weights in: half precision ("f16"), 8-bit codes
// with one half-precision scale per row ("q8"), or 4-bit codes in groups of 32 weights of a row
// with one half-precision scale per group ("q4"). How float values are compressed into them, how
// codes expand back to floats, and the one-row products that expand the codes in registers. The
// weights are read in place from the mapped file; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ML {

enum class WeightFormat { f16, q8, q4 };

// "f16", "q8", "q4": the names a model's manifest uses.
std::string_view weightFormatName(WeightFormat format);
std::optional<WeightFormat> weightFormatNamed(std::string_view name);

// Weights of a q4 row per scale. A group's code c in [0, 15] stands for scale x (c - 8): the
// group's value of largest magnitude is scale x -8 exactly. Byte i of a group's 16 holds the
// codes of its weights i (low half) and i + 16 (high half).
constexpr std::int64_t q4GroupSize = 32;

// A row-major matrix [rows, columns] of weights in one of the formats, usually in a mapped
// weights file: halves [rows, columns] for f16; codes and scales otherwise, codes [rows,
// codeBytesPerRow()] (signed bytes for q8) and scales [rows, scalesPerRow()].
struct WeightMatrix {
    WeightFormat format = WeightFormat::f16;
    const _Float16* halves = nullptr;
    const std::uint8_t* codes = nullptr;
    const _Float16* scales = nullptr;
    std::int64_t rows = 0;
    std::int64_t columns = 0;

    std::int64_t codeBytesPerRow() const;
    std::int64_t scalesPerRow() const;
    // All the bytes of one row, its scales included: what a product reads per row.
    std::int64_t bytesPerRow() const { return codeBytesPerRow() + 2 * scalesPerRow(); }
};

// A matrix compressed into q8 or q4, as a model folder stores it.
struct CompressedMatrix {
    std::vector<std::uint8_t> codes;
    std::vector<_Float16> scales;
};

// Compresses values [rows, columns] (finite, within half precision's range) into q8 or q4; q4
// needs columns to be a multiple of q4GroupSize (std::invalid_argument otherwise).
CompressedMatrix compressWeights(WeightFormat format, const float* values, std::int64_t rows,
                                 std::int64_t columns);

// The weights of row at columns [begin, begin + count) as floats.
void expandWeights(const WeightMatrix& weights, std::int64_t row, std::int64_t begin,
                   std::int64_t count, float* out);

// y[r] = the product of row firstRow + r, columns [begin, begin + count), with x[count], for r
// in [0, rows), on the calling thread, for q8 and q4 weights (for q4, begin and count multiples
// of q4GroupSize). On the widest path (with 8-bit integer dot products) a product rounds x to
// 8 bits per run of 32 (q4) or 64 (q8) inputs, an error of at most 1/254 of the run's largest
// magnitude per term.
void multiplyCompressedRows(const WeightMatrix& weights, std::int64_t firstRow, std::int64_t rows,
                            std::int64_t begin, std::int64_t count, const float* x, float* y);

// Rows of a matrix [rows, columns] in q8 with one scale per row, laid in blocks of q8BlockRows
// rows: a block holds its rows' codes in runs of q8BlockColumns columns, per run the four bytes of
// each of its sixteen rows together (columns rounded up to whole runs, rows to whole blocks, the
// codes and scales past the last 0), so that a product reads its codes in order with no sum
// across lanes.
constexpr std::int64_t q8BlockRows = 16;
constexpr std::int64_t q8BlockColumns = 4;

struct CompressedRows {
    std::vector<std::uint8_t> codes;
    std::vector<_Float16> scales; // per row
    std::int64_t rows = 0;
    std::int64_t columns = 0;

    std::int64_t paddedColumns() const {
        return (columns + q8BlockColumns - 1) / q8BlockColumns * q8BlockColumns;
    }
};

// values [rows, columns] (finite, within half precision's range) compressed and laid in blocks of
// rows.
CompressedRows compressRows(const float* values, std::int64_t rows, std::int64_t columns);

// y[i] = the product of row first + i with x[columns], for i in [0, count); on the calling
// thread. On the widest path (with 8-bit integer dot products) x is rounded to 8 bits with one
// scale, an error of at most 1/254 of its largest magnitude per term.
void multiplyRowBlocks(const CompressedRows& rows, std::int64_t first, std::int64_t count,
                       const float* x, float* y);

// Values of frames [frames, channels] in q8 with one scale per channel, laid in groups of
// q8FrameGroup frames: a group holds per channel its frames' four codes together (channels
// rounded up to a multiple of 16, frames to whole groups, the codes past the last 0), so that a
// weighted sum over frames reads them in order.
constexpr std::int64_t q8FrameGroup = 4;

struct CompressedFrames {
    std::vector<std::uint8_t> codes;
    std::vector<_Float16> scales; // per channel
    std::int64_t frames = 0;
    std::int64_t channels = 0;

    std::int64_t paddedChannels() const { return (channels + 15) / 16 * 16; }
};

// values [frames, channels] (finite, within half precision's range) compressed and laid in
// groups of frames.
CompressedFrames compressFrames(const float* values, std::int64_t frames, std::int64_t channels);

// y[c] = the sum over frames t in [first, first + count) of weights[t - first] x the value of
// frame t and channel c, for every channel; on the calling thread. On the widest path (with
// 8-bit integer dot products) the weights, which must not be negative, are rounded to 8 bits per
// run of 64 frames, an error of at most 1/510 of the run's largest weight per term.
void weighFrames(const CompressedFrames& frames, std::int64_t first, std::int64_t count,
                 const float* weights, float* y);

} // namespace ML
