/*
 * Tests the safetensors writer and reader against each other, then the reader alone against
 * damaged files. The first test writes tensors of several widths and checks their values,
 * alignment and type checks after reading. The second builds small files by hand, each with one
 * thing wrong, and expects an MLModelError whose text names that problem. Its cases go through one
 * path in a temporary folder, each replacing the file before it.
 */
#include "platform/ml/Safetensors.h"

#include <cstring>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"

using namespace ML;
using RuntimeTest::TemporaryFolder;

namespace {

// A file of the given header text followed by dataBytes bytes of data.
std::string fileWithHeader(const std::string& header, std::size_t dataBytes,
                           std::uint64_t headerLength = 0) {
    // A headerLength of 0 stands for the true length, so a test passes another number only to make
    // the prefix disagree with the header.
    const std::uint64_t length = headerLength ? headerLength : header.size();
    std::string bytes(8, '\0');
    // Copies the length in the machine's own byte order, which matches the format's little-endian
    // prefix on little-endian machines.
    std::memcpy(bytes.data(), &length, 8);
    return bytes + header + std::string(dataBytes, '\x01');
}

} // namespace

TEST(Safetensors, WritesAlignedTensorsAndReadsThemInPlace) {
    TemporaryFolder folder;
    // Three halves take 6 bytes, two int8 values 2, and the doubles need addresses divisible by 8,
    // so the mix of widths puts the alignment check below to work.
    const std::vector<_Float16> half{1, 2, 3};
    const std::vector<std::int8_t> bytes{-1, 2};
    const std::vector<double> wide{0.5, -0.25};
    const std::vector<std::int32_t> scalar{42};
    SafetensorsWriter writer;
    writer.add("half", SafetensorsDType::F16, {3}, std::as_bytes(std::span(half)));
    writer.add("bytes", SafetensorsDType::I8, {1, 2}, std::as_bytes(std::span(bytes)));
    writer.add("wide", SafetensorsDType::F64, {2}, std::as_bytes(std::span(wide)));
    // An empty shape is a scalar: the product of no dimensions is 1, so one int32 is expected.
    writer.add("scalar", SafetensorsDType::I32, {}, std::as_bytes(std::span(scalar)));
    writer.addMetadata("format", "pt");
    // Two F32 values need 8 bytes and half holds 6. The refused tensor must leave no trace, which
    // the count of 4 after reading confirms.
    EXPECT_THROW(writer.add("short", SafetensorsDType::F32, {2}, std::as_bytes(std::span(half))),
                 std::invalid_argument);
    writer.write(folder.path() / "w.safetensors");

    const auto file = SafetensorsFile::open(folder.path() / "w.safetensors");
    EXPECT_EQ(file->metadata().at("format"), "pt");
    EXPECT_EQ(file->tensors().size(), 4u);
    const auto readHalf = file->tensor("half", SafetensorsDType::F16, {3}).values<_Float16>();
    EXPECT_EQ(std::vector<_Float16>(readHalf.begin(), readHalf.end()), half);
    const auto readWide = file->tensor("wide", SafetensorsDType::F64, {2}).values<double>();
    EXPECT_EQ(std::vector<double>(readWide.begin(), readWide.end()), wide);
    EXPECT_EQ(file->tensor("scalar", SafetensorsDType::I32, {}).values<std::int32_t>()[0], 42);
    EXPECT_EQ(file->tensor("bytes", SafetensorsDType::I8, {1, 2}).count(), 2);
    // Values are read through typed spans, so each tensor's address must be a multiple of its
    // element size.
    for (const auto& [name, tensor] : file->tensors())
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tensor.bytes.data()) % dtypeSize(tensor.dtype),
                  0u)
            << name;
    // The tensor call itself matches the file here; asking for its values as float is what must
    // throw, since the data is F16.
    EXPECT_THROW(file->tensor("half", SafetensorsDType::F16, {3}).values<float>(), MLModelError);
    EXPECT_THROW(file->tensor("absent", SafetensorsDType::F16, {3}), MLModelError);
}

TEST(Safetensors, RejectsHeadersThatLie) {
    TemporaryFolder folder;
    // Builds a header with one tensor "t". Shape and offsets are pasted in as raw JSON, which lets
    // a case pass negative, fractional or huge numbers.
    const auto tensor = [](const std::string& dtype, const std::string& shape,
                           const std::string& offsets) {
        return R"({"t": {"dtype": ")" + dtype + R"(", "shape": )" + shape +
               R"(, "data_offsets": )" + offsets + "}}";
    };
    // The cases run from the length prefix through JSON syntax and tensor fields to relations
    // between tensors. A length of 3 for "{}" is one byte too many, and the largest 64-bit length
    // would wrap round if 8 were added to it. The two dimensions of 2^62 multiply to 2^124, far
    // past 64 bits. Shape [2] of F32 needs 8 bytes where the offsets give 4. Tensors "a" and "b"
    // are each consistent alone but share bytes 4 to 8.
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {"", "the file is truncated (0 bytes, no header)"},
        {"1234567", "the file is truncated (7 bytes, no header)"},
        {fileWithHeader("{}", 0, 0xFFFFFFFFFFFFFFFFull), "runs past the end of the"},
        {fileWithHeader("{}", 0, 3), "runs past the end of the"},
        {fileWithHeader("{\"t\": ", 0), "the header is not valid JSON"},
        {fileWithHeader("[]", 0), "the header is not a JSON object"},
        {fileWithHeader(R"({"t": {"dtype": "F16"}})", 0), "tensor \"t\" needs \"dtype\""},
        {fileWithHeader(tensor("U128", "[1]", "[0, 16]"), 16), "unsupported dtype \"U128\""},
        {fileWithHeader(tensor("F32", "[-1]", "[0, 4]"), 4), "a shape entry that is not a count"},
        {fileWithHeader(tensor("F32", "[1.5]", "[0, 4]"), 4), "a shape entry that is not a count"},
        {fileWithHeader(tensor("F32", "[4611686018427387904, 4611686018427387904]", "[0, 4]"), 4),
         "too large to hold"},
        {fileWithHeader(tensor("F32", "[1]", "[0]"), 4), "needs \"data_offsets\" of two"},
        {fileWithHeader(tensor("F32", "[1]", "[-4, 0]"), 4), "needs \"data_offsets\" of two"},
        {fileWithHeader(tensor("F32", "[1]", "[4, 0]"), 4), "outside the 4 bytes of data"},
        {fileWithHeader(tensor("F32", "[1]", "[4, 8]"), 4), "outside the 4 bytes of data"},
        {fileWithHeader(tensor("F32", "[1]", "[0, 18446744073709551615]"), 4),
         "outside the 4 bytes of data"},
        {fileWithHeader(tensor("F32", "[2]", "[0, 4]"), 4), "holds 4 bytes but its shape [2]"},
        {fileWithHeader(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                            "b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12]}})",
                        12),
         "tensors \"a\" and \"b\" overlap"},
        {fileWithHeader(R"({"__metadata__": {"k": 1}})", 0), "metadata \"k\" is not a string"},
        {fileWithHeader(R"({"t": )" + std::string(100, '[') + std::string(100, ']') + "}", 0),
         "tensor \"t\" needs"},
    };
    for (const auto& c : cases) {
        const auto path = folder.path() / "w.safetensors";
        RuntimeTest::writeFile(path, c.file);
        try {
            SafetensorsFile::open(path);
            // Reached only if open accepted the file; the expected message then tells which case
            // it was.
            ADD_FAILURE() << c.message;
        } catch (const MLModelError& error) {
            // Looks for a part of the message, so the reader may put the path or other context
            // around it.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // A missing file and a folder in place of a file must give the same error type as bad
    // contents, so callers need one catch.
    EXPECT_THROW(SafetensorsFile::open(folder.path() / "absent.safetensors"), MLModelError);
    EXPECT_THROW(SafetensorsFile::open(folder.path()), MLModelError);
}
