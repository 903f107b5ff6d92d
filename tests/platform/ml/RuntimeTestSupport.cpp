/*
 * Gives the runtime tests a tiny network whose results can be worked out by hand.
 * AffineModel::make draws the numbers, write stores them as a model folder, and a factory
 * registered during static initialisation builds AffineNetwork from such a folder's manifest and
 * weights. AffineModel::apply computes the same y in plain loops for comparison. The names
 * "test-affine", "n_in", "n_out", "x", "y", "weight" and "bias" tie the two sides together, so a
 * change on one side needs the same change on the other.
 */
#include "RuntimeTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "platform/ml/Architecture.h"
#include "platform/ml/MLShapedArray.h"
#include "platform/ml/ThreadPool.h"

namespace RuntimeTest {

namespace {

// The constructor checks the manifest and tensors once, so predict can index the spans without
// checking sizes again.
class AffineNetwork : public ML::Architecture {
public:
    AffineNetwork(const ML::ModelManifest& manifest,
                  std::shared_ptr<const ML::SafetensorsFile> weights)
        : inputs_(manifest.integerHyperparameter("n_in", 1, 1 << 16)),
          outputs_(manifest.integerHyperparameter("n_out", 1, 1 << 16)),
          weights_(std::move(weights)) {
        manifest.expectInput("x", ML::MLMultiArrayDataType::float32, {inputs_});
        manifest.expectOutput("y", ML::MLMultiArrayDataType::float32, {outputs_});
        // Reads through the member weights_, because the parameter of nearly the same name was
        // moved from in the initialiser list.
        weight_ = weights_->tensor("weight", ML::SafetensorsDType::F16, {outputs_, inputs_})
                      .values<_Float16>();
        bias_ = weights_->tensor("bias", ML::SafetensorsDType::F32, {outputs_}).values<float>();
    }

    Features predict(const Features& inputs, Features* state) const override {
        const ML::MLShapedArray<float> x(inputs.at("x"));
        ML::MLMultiArray y({outputs_}, ML::MLMultiArrayDataType::float32);
        auto* out = static_cast<float*>(y.dataPointer());
        // Each call writes just its own out[row] and otherwise reads shared data, so the rows need
        // no lock.
        ML::ThreadPool::shared().parallelFor(outputs_, [&](std::int64_t row) {
            // Starting from the bias gives W x + b in one sum: with bias 0.5, weights 1 and 2 and
            // x of 3 and 4, the row gives 0.5 + 3 + 8 = 11.5.
            float sum = bias_[static_cast<std::size_t>(row)];
            for (std::int64_t column = 0; column < inputs_; ++column)
                sum +=
                    static_cast<float>(weight_[static_cast<std::size_t>(row * inputs_ + column)]) *
                    x.scalars()[static_cast<std::size_t>(column)];
            out[row] = sum;
        });
        // A null state means the caller keeps no running total. The adding waits until parallelFor
        // has returned, when every out[row] is final, and changes the caller's array in place, so
        // outputs of 2 and then 3 raise a total by 5.
        if (state != nullptr) {
            auto* total = static_cast<float*>(state->at("total").dataPointer());
            for (std::int64_t row = 0; row < outputs_; ++row)
                total[row] += out[row];
        }
        return {{"y", y}};
    }

    std::optional<Features> makeState() const override {
        // The key and the float32 shape must match what predict looks up and adds into.
        return Features{{"total", ML::MLMultiArray({outputs_}, ML::MLMultiArrayDataType::float32)}};
    }

private:
    std::int64_t inputs_;
    std::int64_t outputs_;
    // Shares ownership of the file because the two spans below own nothing and view its tensors.
    std::shared_ptr<const ML::SafetensorsFile> weights_;
    std::span<const _Float16> weight_;
    std::span<const float> bias_;
};

// The variable exists so that its initialiser runs before the tests do. Sitting beside
// AffineModel's methods, the registration is linked into any program that uses them.
const bool registered = [] {
    ML::ArchitectureRegistry::shared().add(
        "test-affine",
        [](const ML::ModelManifest& manifest, std::shared_ptr<const ML::SafetensorsFile> weights,
           const ML::MLModelConfiguration&) {
            return std::make_unique<AffineNetwork>(manifest, std::move(weights));
        });
    return true;
}();

// The result only views the vector, so the vector must outlive it and must not be resized
// meanwhile.
template <typename T>
std::span<const std::byte> bytesOf(const std::vector<T>& values) {
    return std::as_bytes(std::span(values));
}

} // namespace

AffineModel AffineModel::make(std::int64_t inputs, std::int64_t outputs, unsigned seed) {
    std::mt19937 random(seed);
    // Multiples of 1/8 in [-2, 2]: exact in half precision, so sums are exact in float.
    std::uniform_int_distribution<int> eighths(-16, 16);
    // One generator feeds the weights first and then the bias; swapping the loops would change the
    // numbers a seed gives. A draw of -13 becomes -1.625.
    AffineModel model{inputs, outputs, {}, {}};
    for (std::int64_t i = 0; i < inputs * outputs; ++i)
        model.weight.push_back(static_cast<float>(eighths(random)) / 8);
    for (std::int64_t i = 0; i < outputs; ++i)
        model.bias.push_back(static_cast<float>(eighths(random)) / 8);
    return model;
}

ML::ModelManifest AffineModel::manifest() const {
    ML::ModelManifest manifest;
    manifest.architecture = "test-affine";
    manifest.hyperparameters = {{"n_in", inputs}, {"n_out", outputs}};
    manifest.inputs = {{"x", ML::MLFeatureType::multiArray,
                        ML::MLMultiArrayConstraint{{inputs}, ML::MLMultiArrayDataType::float32}}};
    manifest.outputs = {{"y", ML::MLFeatureType::multiArray,
                         ML::MLMultiArrayConstraint{{outputs}, ML::MLMultiArrayDataType::float32}}};
    return manifest;
}

std::filesystem::path AffineModel::write(const std::filesystem::path& folder,
                                         const std::string& name) const {
    const auto modelFolder = folder / (name + ".mlmodelc");
    std::filesystem::create_directories(modelFolder);
    writeFile(modelFolder / "model.json", manifest().json());
    // Narrowing loses nothing for the values make draws, so the network and apply work from equal
    // weights. The vector stays alive until the writer has written the file.
    const std::vector<_Float16> halfWeight(weight.begin(), weight.end());
    ML::SafetensorsWriter writer;
    writer.add("weight", ML::SafetensorsDType::F16, {outputs, inputs}, bytesOf(halfWeight));
    writer.add("bias", ML::SafetensorsDType::F32, {outputs}, bytesOf(bias));
    writer.addMetadata("purpose", "test");
    writer.write(modelFolder / "weights.safetensors");
    return modelFolder;
}

// Expects x to hold at least inputs values. The result starts as a copy of bias, to which each row
// adds its products.
std::vector<float> AffineModel::apply(const std::vector<float>& x) const {
    std::vector<float> y(bias);
    for (std::int64_t row = 0; row < outputs; ++row)
        for (std::int64_t column = 0; column < inputs; ++column)
            y[static_cast<std::size_t>(row)] +=
                weight[static_cast<std::size_t>(row * inputs + column)] *
                x[static_cast<std::size_t>(column)];
    return y;
}

// Reads in binary so that no byte is translated. A file that can't be opened gives an empty
// string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // A new file rather than a truncated one: replacing contents in place makes some file
    // systems flush on close, which would make the many rewrites of the tests slow.
    std::filesystem::remove(path);
    // The temporary stream is closed at the end of this statement, so the contents can be read
    // back as soon as the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace RuntimeTest
