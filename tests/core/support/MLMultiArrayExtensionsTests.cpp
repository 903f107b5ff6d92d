/*
 * Checks how multi-arrays are created, filled, indexed and read back, with the weight on what is
 * refused. Two policies run through it: creation with a value of another type leaves zeros, while
 * the later fill functions throw on a type mismatch. Fills act on const arrays, since they change
 * the shared elements and not the handle. Expected contents are compared as doubles through one
 * helper, whatever the element type.
 */
#include "core/support/MLMultiArrayExtensions.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"

using namespace OndrelCore;
using ML::MLMultiArray;
using ML::MLMultiArrayDataType;

namespace {

// Reads in linear index order. Double holds each value used here exactly, from half floats to the
// largest int32, so comparing with == is sound.
std::vector<double> elements(const MLMultiArray& array) {
    std::vector<double> values;
    for (std::int64_t i = 0; i < array.count(); ++i)
        values.push_back(array[i]);
    return values;
}

// std::numeric_limits is not specialised for _Float16 in this standard library.
const auto halfMinusInfinity = static_cast<_Float16>(-INFINITY);

} // namespace

TEST(MLMultiArrayExtensions, PixelBufferSpansTheLastAxisByTheOthers) {
    // Without axes there is nothing to span, so no buffer results. The same goes for a zero axis,
    // as in the last case.
    EXPECT_FALSE(pixelBuffer({}));
    const auto flat = pixelBuffer({448});
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->width, 448u);
    EXPECT_EQ(flat->height, 1u);
    // The last axis gives the width, and the product of the others, 1 * 2 * 1, gives the height.
    const auto tall = pixelBuffer({1, 2, 1, 448});
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->width, 448u);
    EXPECT_EQ(tall->height, 2u);
    EXPECT_EQ(tall->pixelFormatType, 0x4C303068u);
    EXPECT_FALSE(pixelBuffer({1, 0, 4}));
}

TEST(MLMultiArrayExtensions, FillsOnlyWithAValueOfTheElementType) {
    const std::vector<std::int64_t> shape{1, 1, 448};
    const auto half = makeMultiArray(shape, MLMultiArrayDataType::float16, _Float16(1.5));
    EXPECT_EQ(elements(half), std::vector<double>(448, 1.5));
    EXPECT_EQ(makeMultiArray(shape, MLMultiArrayDataType::float16, _Float16(0)).count(), 448);
    // 1.5f would fit a half float, but its type is float, so it isn't converted and the array
    // holds zeros.
    EXPECT_EQ(elements(makeMultiArray(shape, MLMultiArrayDataType::float16, 1.5f)),
              std::vector<double>(448, 0));

    // Pairs of the same number in a matching and another type show that the C++ type decides, not
    // the value: 2.5f fills float32 but 2.5 doesn't, and int64 7 leaves an int32 array at zero.
    const struct {
        MLMultiArray array;
        double expected;
    } cases[] = {
        {makeMultiArray({2, 3}, MLMultiArrayDataType::float32, 2.5f), 2.5},
        {makeMultiArray({2, 3}, MLMultiArrayDataType::float32, 2.5), 0},
        {makeMultiArray({2, 3}, MLMultiArrayDataType::float64, 2.5), 2.5},
        {makeMultiArray({2, 3}, MLMultiArrayDataType::int32, std::int32_t{7}), 7},
        {makeMultiArray({2, 3}, MLMultiArrayDataType::int32, std::int64_t{7}), 0},
        {makeMultiArray({2, 3}, MLMultiArrayDataType::int8, std::int8_t{-3}), -3},
        {makeMultiArray({2, 3}, MLMultiArrayDataType::int8, "text"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elements(c.array), std::vector<double>(6, c.expected))
            << ML::dataTypeName(c.array.dataType());
}

TEST(MLMultiArrayExtensions, CreationErrors) {
    // Caught by hand because the text, equality and case of the error are all checked. The empty
    // shape fails here because no pixel buffer can be made for it.
    try {
        makeMultiArray({}, MLMultiArrayDataType::float16, _Float16(0));
        FAIL();
    } catch (const MLMultiArrayCreationError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
        EXPECT_EQ(error, MLMultiArrayCreationError::pixelBufferFailed());
        EXPECT_EQ(error.errorCase(), MLMultiArrayCreationError::Case::pixelBufferFailed);
    }
    // A float32 array with a zero axis fails with the array's own error type and not the pixel
    // buffer one.
    EXPECT_THROW(makeMultiArray({0, 2}, MLMultiArrayDataType::float32, 0.0f), ML::MLModelError);
}

TEST(MLMultiArrayExtensions, IntegerArrayFromValues) {
    // The values go on the last axis and the leading axes are 1, so five values in three
    // dimensions give 1, 1, 5.
    const auto array = multiArrayFrom({5, -1, 2147483647, 0, 3}, 3);
    EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{1, 1, 5}));
    EXPECT_EQ(array.dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(elements(array), (std::vector<double>{5, -1, 2147483647, 0, 3}));
    EXPECT_THROW(multiArrayFrom({1}, 0), ContractError);
    // One more than the largest int32: refused, not wrapped to a negative number.
    EXPECT_THROW(multiArrayFrom({2147483648}, 1), ContractError);
}

TEST(MLMultiArrayExtensions, LinearOffset) {
    const MLMultiArray array({2, 2, 3}, MLMultiArrayDataType::float32);
    // With explicit strides the offset is 1 * 10 + 2 * 1 = 12, and the third stride goes unused.
    // The next line takes the array's own strides 6, 3, 1 for its shape 2, 2, 3, which gives 10. A
    // surplus fourth index is ignored.
    EXPECT_EQ(linearOffset(array, {1, 2}, std::vector<std::int64_t>{10, 1, 7}), 12);
    EXPECT_EQ(linearOffset(array, {1, 1, 1}), 10);
    EXPECT_EQ(linearOffset(array, {1, 1, 1, 9}), 10);
    // The product of two values of 2 to the 62nd doesn't fit in 64 bits, and must throw instead of
    // giving a wrong offset.
    EXPECT_THROW(linearOffset(array, {std::int64_t{1} << 62},
                              std::vector<std::int64_t>{std::int64_t{1} << 62}),
                 ContractError);
}

TEST(MLMultiArrayExtensions, IndexedFillSetsExactlyTheIndexes) {
    const auto logits = makeMultiArray({1, 1, 10}, MLMultiArrayDataType::float16, _Float16(0));
    fill(logits, {{0, 0, 3}, {0, 0, 7}}, halfMinusInfinity);
    for (std::int64_t i = 0; i < 10; ++i)
        EXPECT_EQ(static_cast<double>(logits[i]), i == 3 || i == 7 ? -INFINITY : 0.0) << i;
    // Index 10 is one past the end. The next two calls give too few indexes for three axes, and a
    // float for half-float elements.
    EXPECT_THROW(fill(logits, {{0, 0, 10}}, halfMinusInfinity), ContractError);
    EXPECT_THROW(fill(logits, {{0, 3}}, halfMinusInfinity), ContractError);
    EXPECT_THROW(fill(logits, {{0, 0, 1}}, 1.0f), ContractError);
}

TEST(MLMultiArrayExtensions, LastDimensionFill) {
    const auto array = makeMultiArray({1, 1, 8}, MLMultiArrayDataType::float16, _Float16(0));
    // The end is exclusive: 2 to 5 sets elements 2, 3 and 4. The empty range from 4 to 4 writes
    // nothing, so no 9 appears below.
    fillLastDimension(array, 2, 5, halfMinusInfinity);
    fillLastDimension(array, 4, 4, _Float16(9));
    EXPECT_EQ(elements(array),
              (std::vector<double>{0, 0, -INFINITY, -INFINITY, -INFINITY, 0, 0, 0}));
    fillLastDimension(array, 0, 8, _Float16(1));
    EXPECT_EQ(elements(array), std::vector<double>(8, 1));

    const auto wide = makeMultiArray({1, 2, 8}, MLMultiArrayDataType::float16, _Float16(0));
    // An axis before the last that is larger than 1 is refused. The calls after it pass an end
    // beyond the 8 elements, a start after the end, and an array that isn't float16.
    EXPECT_THROW(fillLastDimension(wide, 0, 1, _Float16(1)), ContractError);
    EXPECT_THROW(fillLastDimension(array, 6, 9, _Float16(1)), ContractError);
    EXPECT_THROW(fillLastDimension(array, 3, 2, _Float16(1)), ContractError);
    const auto single = makeMultiArray({1, 1, 8}, MLMultiArrayDataType::float32, 0.0f);
    EXPECT_THROW(fillLastDimension(single, 0, 1, _Float16(1)), ContractError);
}

TEST(MLMultiArrayExtensions, TensorReadBack) {
    const ML::MLTensor integers(ML::MLShapedArray<std::int32_t>({1, -2}, {2}));
    EXPECT_EQ(toFloatArray(integers), (std::vector<float>{1, -2}));
    EXPECT_EQ(toIntArray(integers), (std::vector<std::int64_t>{1, -2}));
    // 65504 is the largest finite half float, so it shows that the top of the range survives. The
    // shape 1, 3 is flattened for the vector but kept for the multi-array.
    const ML::MLTensor half(ML::MLShapedArray<_Float16>({0.5, -3, 65504}, {1, 3}));
    EXPECT_EQ(toFloatArray(half), (std::vector<float>{0.5f, -3, 65504}));
    const ML::MLTensor single(ML::MLShapedArray<float>({0.1f, 2}, {2}));
    EXPECT_EQ(toFloatArray(single), (std::vector<float>{0.1f, 2}));

    const auto array = toMLMultiArray(half);
    EXPECT_EQ(array.dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(elements(array), (std::vector<double>{0.5, -3, 65504}));

    const struct {
        ML::MLTensor tensor;
        std::string message;
    } unsupported[] = {
        {ML::MLTensor(ML::MLShapedArray<std::int8_t>({1}, {1})), "Unsupported scalar type: Int8"},
        {ML::MLTensor(ML::MLShapedArray<double>({1}, {1})), "Unsupported scalar type: Double"},
    };
    for (const auto& c : unsupported) {
        // Both readers must refuse the tensor with the same message, so they are wrapped as
        // functions and share one check.
        for (const auto& read : {std::function<void()>([&] { toFloatArray(c.tensor); }),
                                 std::function<void()>([&] { toMLMultiArray(c.tensor); })}) {
            try {
                read();
                ADD_FAILURE() << c.message;
            } catch (const ContractError& error) {
                EXPECT_EQ(error.what(), c.message);
            }
        }
    }
    // Floats aren't cut down to integers without notice; asking for them breaks the contract.
    EXPECT_THROW(toIntArray(single), ContractError);
}
