// Shared by the runtime tests: a temporary folder, and a small network ("test-affine":
// y = W x + b, W half precision, b and x single precision, with a running total as its state)
// with a writer for its model folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/ModelManifest.h"
#include "tests/support/TemporaryFolder.h"

namespace RuntimeTest {

using TestSupport::TemporaryFolder;

struct AffineModel {
    std::int64_t inputs = 4;
    std::int64_t outputs = 3;
    std::vector<float> weight; // row-major [outputs, inputs], values exact in half precision
    std::vector<float> bias;

    // Deterministic weights from the seed.
    static AffineModel make(std::int64_t inputs, std::int64_t outputs, unsigned seed);
    ML::ModelManifest manifest() const;
    // Writes "<folder>/<name>.mlmodelc" and gives its path.
    std::filesystem::path write(const std::filesystem::path& folder,
                                const std::string& name = "Affine") const;
    std::vector<float> apply(const std::vector<float>& x) const;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace RuntimeTest
