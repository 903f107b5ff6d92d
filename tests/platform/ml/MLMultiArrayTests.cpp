/*
 * Checks how multi-arrays index, convert and share their elements. Copying an MLMultiArray or
 * building one on a PixelBuffer shares storage, while MLShapedArray and MLTensor take copies, so
 * the order of writes and conversions is part of what is tested.
 */
#include "platform/ml/MLMultiArray.h"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "platform/ml/MLTensor.h"
#include "platform/ml/PixelBuffer.h"

using namespace ML;

TEST(MLMultiArray, DataTypesKeepTheirRawValuesAndNames) {
    const struct {
        MLMultiArrayDataType type;
        int raw;
        std::size_t size;
        std::string name;
    } cases[] = {
        {MLMultiArrayDataType::float16, 65552, 2, "float16"},
        {MLMultiArrayDataType::float32, 65568, 4, "float32"},
        {MLMultiArrayDataType::float64, 65600, 8, "double"},
        {MLMultiArrayDataType::int32, 131104, 4, "int32"},
        {MLMultiArrayDataType::int8, 131080, 1, "int8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.type), c.raw);
        EXPECT_EQ(elementSize(c.type), c.size);
        EXPECT_EQ(dataTypeNamed(c.name), c.type);
    }
    EXPECT_FALSE(dataTypeNamed("uint8"));
}

TEST(MLMultiArray, CopiesShareStorage) {
    const MLMultiArray array({2, 3, 4}, MLMultiArrayDataType::float32);
    // The last index moves fastest: 12 = 3 * 4, then 4, then 1. Position {1, 2, 3} is therefore 12
    // + 8 + 3 = 23, the flat index read below.
    EXPECT_EQ(array.strides(), (std::vector<std::int64_t>{12, 4, 1}));
    EXPECT_EQ(array.count(), 24);
    EXPECT_EQ(static_cast<double>(array[23]), 0.0);
    const MLMultiArray copy = array;
    copy[{1, 2, 3}] = 2.5;
    EXPECT_EQ(static_cast<double>(array[23]), 2.5);
    EXPECT_EQ(array.dataPointer(), copy.dataPointer());
}

TEST(MLMultiArray, BoxedElementsConvertToTheElementType) {
    const MLMultiArray half({1, 4}, MLMultiArrayDataType::float16);
    half[1] = -10000;
    half.withUnsafeBufferPointer<_Float16>([](auto storage, const auto&) {
        // -10000 is exact in half precision: 1.220703125 * 2^13 gives the exponent field 13 + 15 =
        // 28 and the fraction 226.
        EXPECT_EQ(std::bit_cast<std::uint16_t>(storage[1]), 0xF0E2);
    });
    const MLMultiArray integers({3}, MLMultiArrayDataType::int32);
    // Fractions are cut toward zero, values out of range stop at the nearest limit and NaN becomes
    // 0. A plain C++ cast is undefined for the last two.
    integers[0] = 1.9;
    integers[1] = -1e12;
    integers[2] = std::nan("");
    EXPECT_EQ(static_cast<double>(integers[0]), 1);
    EXPECT_EQ(static_cast<double>(integers[1]), -2147483648.0);
    EXPECT_EQ(static_cast<double>(integers[2]), 0);
    const MLMultiArray bytes({1}, MLMultiArrayDataType::int8);
    bytes[0] = 300;
    EXPECT_EQ(static_cast<double>(bytes[0]), 127);

    EXPECT_THROW(half[4], std::out_of_range);
    EXPECT_THROW(half[-1], std::out_of_range);
    EXPECT_THROW((half[{0, 4}]), std::out_of_range);
    // The vector is spelled out so that this means one index for two dimensions, not flat element
    // 0.
    EXPECT_THROW(half[std::vector<std::int64_t>{0}], std::out_of_range);
    EXPECT_THROW(half.withUnsafeMutableBufferPointer<float>([](auto, const auto&) {}),
                 std::invalid_argument);
}

TEST(MLMultiArray, RejectsShapesItCannotHold) {
    // The last shape has 2^62 one-byte elements: the count fits in 64 bits, but the memory cannot
    // be had.
    for (const auto& shape : std::vector<std::vector<std::int64_t>>{
             {}, {0}, {3, -1}, {std::int64_t{1} << 31, std::int64_t{1} << 31}}) {
        EXPECT_THROW(MLMultiArray(shape, MLMultiArrayDataType::int8), MLModelError)
            << shapeText(shape);
    }
}

TEST(MLMultiArray, LivesInAPixelBuffer) {
    const auto buffer = PixelBuffer::create(3, 2, PixelBuffer::oneComponent16Half);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->bytesPerRow, 6u);
    const MLMultiArray array(*buffer, {1, 2, 1, 3});
    EXPECT_EQ(array.dataType(), MLMultiArrayDataType::float16);
    // Strides count elements, not bytes: a row holds 3, and two rows make 6.
    EXPECT_EQ(array.strides(), (std::vector<std::int64_t>{6, 3, 3, 1}));
    EXPECT_EQ(array.dataPointer(), buffer->baseAddress.get());
    EXPECT_THROW(MLMultiArray(*buffer, {2, 2}), std::invalid_argument);
    EXPECT_FALSE(PixelBuffer::create(0, 2, PixelBuffer::oneComponent16Half));
    EXPECT_FALSE(PixelBuffer::create(2, 2, 0x42475241));
    // This needs 2^62 * 2 * 8 = 2^66 bytes, which would wrap to 0 in 64 bits.
    EXPECT_FALSE(PixelBuffer::create(std::size_t{1} << 62, 8, PixelBuffer::oneComponent16Half));
}

TEST(MLMultiArray, ShapedArraysAndTensorsCopyAndConvert) {
    const MLMultiArray half({2, 2}, MLMultiArrayDataType::float16);
    half[0] = 1.5;
    half[3] = -2;
    const MLShapedArray<float> widened(half);
    EXPECT_EQ(widened.scalars(), (std::vector<float>{1.5f, 0, 0, -2}));
    EXPECT_EQ(widened.shape(), (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(MLShapedArray<std::int8_t>(half).scalars(), (std::vector<std::int8_t>{1, 0, 0, -2}));
    EXPECT_THROW(MLShapedArray<float>({1, 2, 3}, {2, 2}), std::invalid_argument);

    const MLMultiArray back(widened);
    EXPECT_EQ(back.dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(static_cast<double>(back[{1, 1}]), -2);

    const MLTensor tensor(half);
    // Written after the tensor was made, which must still read 1.5.
    half[0] = 7;
    EXPECT_EQ(tensor.scalarType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(static_cast<float>(tensor.shapedArray<_Float16>().scalars()[0]), 1.5f);
    // Unlike an MLShapedArray built from a multi-array, a tensor does not convert to another type.
    EXPECT_THROW(tensor.shapedArray<float>(), std::invalid_argument);
}
