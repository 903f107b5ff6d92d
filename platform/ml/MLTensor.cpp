/*
 * Copies elements into fresh storage, because copying an MLMultiArray would share it.
 */
#include "platform/ml/MLTensor.h"

namespace ML {

MLTensor::MLTensor(const MLMultiArray& array) : scalars_(array.shape(), array.dataType()) {
    copyElements(array, scalars_.dataPointer(), array.dataType());
}

} // namespace ML
