// The arithmetic of the runtime's networks: half-precision weights read in place, float32
// computation through the processor's widest kernels (see KernelPath.h), matrix products by our
// own micro-kernels (OpenBLAS on the portable path), spread over the shared ThreadPool so that
// several predictions at once never start more threads than the machine has. Every function
// may be called from any thread; the buffers a call writes must not be shared with a
// concurrent call.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/CompressedWeights.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MatrixProduct.h"
#include "platform/ml/Safetensors.h"

namespace ML {

// A row-major matrix [rows, columns] of half-precision values, usually in a mapped weights file.
struct HalfMatrix {
    const _Float16* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
};

// A linear layer y = x Wᵀ + b, with W [outputs, inputs] as stored (in any of the weight formats)
// and b optional (empty). Its products over several rows are formed at the given precision; one
// row always in float32, since it takes as long as reading the weights.
struct Linear {
    WeightMatrix weight;
    std::vector<float> bias;
    Precision precision = Precision::float32;
};

struct LayerNorm {
    std::vector<float> weight;
    std::vector<float> bias;
};

enum class Activation { none, gelu };

// Reads the tensors of a network out of its weights file: every tensor with the shape the network
// expects, in the format its manifest names for it (half precision when it names none), else
// MLModelError (io) naming the tensor. A compressed matrix "<name>" lies in the file as its codes
// "<name>" (I8 for q8, U8 for q4) [rows, code bytes per row] and its scales "<name>.scales" (F16)
// [rows, scales per row]. Its linear layers multiply at the given precision.
class WeightReader {
public:
    explicit WeightReader(const SafetensorsFile& file, Precision products = Precision::float32,
                          std::map<std::string, WeightFormat> formats = {})
        : file_(file), products_(products), formats_(std::move(formats)) {}

    WeightMatrix matrix(const std::string& name, std::int64_t rows, std::int64_t columns) const;
    // A tensor of any shape whose elements multiply to rows x columns, seen as a matrix: its
    // first axis gives the rows.
    WeightMatrix matrix(const std::string& name, const std::vector<std::int64_t>& shape) const;
    // A matrix that must be stored in half precision (positions, read row by row).
    HalfMatrix halfMatrix(const std::string& name, std::int64_t rows, std::int64_t columns) const;
    std::vector<float> vector(const std::string& name, std::int64_t count) const;
    Linear linear(const std::string& prefix, std::int64_t outputs, std::int64_t inputs,
                  bool hasBias) const;
    LayerNorm layerNorm(const std::string& prefix, std::int64_t width) const;
    bool contains(const std::string& name) const { return file_.tensors().count(name) != 0; }

private:
    WeightFormat format(const std::string& name) const;

    const SafetensorsFile& file_;
    Precision products_;
    std::map<std::string, WeightFormat> formats_;
};

// The precision of a network's products under the configuration: bfloat16 where its compute
// units allow reduced precision (all, cpuAndNeuralEngine) and the processor has bfloat16 dot
// products, else float32.
Precision productPrecision(const MLModelConfiguration& configuration);

// c[M, N] = a[M, K] bᵀ (b is [N, K]), then c += bias per column and the activation, in blocks
// spread over the thread pool; with accumulate the product is added to c as it was (and the
// activation must be none). lda, ldb and ldc are row strides in elements.
void multiplyTransposed(const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
                        float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k,
                        const float* bias = nullptr, Activation activation = Activation::none,
                        bool accumulate = false);

// c[M, N] = a[M, K] b, with b [K, N], or a bᵀ, with b [N, K] when transposeB, on the calling
// thread alone (for work that is already one task of a parallel loop), its terms formed at the
// given precision.
void multiplyOnThisThread(const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
                          bool transposeB, float* c, std::int64_t ldc, std::int64_t m,
                          std::int64_t n, std::int64_t k, Precision precision = Precision::float32);

// y[rows, outputs] = x[rows, inputs] Wᵀ + b, then the activation. One row runs as a
// matrix-vector product straight from the weights, expanding them in registers; more rows
// convert the weights into packed panels once and multiply in blocks.
void applyLinear(const Linear& layer, const float* x, std::int64_t rows, float* y,
                 Activation activation = Activation::none);

// Layers of the same inputs over the same rows, each y = x Wᵀ + b as applyLinear forms it: in
// one parallel loop where they multiply in blocks alike, so that they wait for their slowest
// block once. A layer's then, when given, is called for each block of y once it is whole, on the
// thread that formed it (for all of y at once where the layers go one by one).
struct LinearOutput {
    const Linear* layer;
    float* y;
    BlockFinish then = {};
};
void applyLinears(std::span<const LinearOutput> outputs, const float* x, std::int64_t rows);

// y[rows, outputs] += x[rows, inputs] Wᵀ + b: a layer added onto a residual stream.
void addLinear(const Linear& layer, const float* x, std::int64_t rows, float* y);

// One row through part of a layer, on the calling thread alone (for work that is already one
// task of a parallel loop): outputs [begin, begin + count) of x Wᵀ + b into y[count].
void applyLinearRowsOnThisThread(const Linear& layer, const float* x, std::int64_t begin,
                                 std::int64_t count, float* y);

// y = a x, with a [rows, columns] of row stride lda, or y = aᵀ x when transposeA; on the calling
// thread alone.
void multiplyVectorOnThisThread(const _Float16* a, std::int64_t lda, std::int64_t rows,
                                std::int64_t columns, bool transposeA, const float* x, float* y);

// Layer normalisation of each row of x [rows, width] into y (which may be x).
void applyLayerNorm(const LayerNorm& norm, const float* x, std::int64_t rows, float* y);

void gelu(float* x, std::int64_t count);
// In place: x := softmax(x * scale), for scale >= 0.
void softmax(float* x, std::int64_t count, float scale = 1.0f);
// The largest of x, or -infinity when count is 0.
float maximum(const float* x, std::int64_t count);
// In place: x := e^(x * scale - shift), for x * scale <= shift; returns the sum of the results.
float exponentiate(float* x, std::int64_t count, float scale, float shift);

// y += alpha * x
void addScaled(float* y, const float* x, float alpha, std::int64_t count);
float dot(const float* x, const float* y, std::int64_t count);

// A scratch buffer of the calling thread, grown to at least count floats. Two slots, so that a
// caller may hold two at once; the contents are undefined.
float* threadScratch(int slot, std::int64_t count);

} // namespace ML
