// One filter of the decoder's logits: before each sampling step it forbids tokens by setting
// their scores to negative infinity in place. Filters keep no state between calls, so one filter
// may serve several decodes at once, each on its own logits.
#pragma once

#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace Sonalet {

class LogitsFiltering {
public:
    virtual ~LogitsFiltering() = default;

    // logits: the step's scores, shape [1, 1, vocabulary], half precision; tokens: the decode's
    // tokens so far, forced prompt included. Gives the same array, changed in place.
    virtual ML::MLMultiArray filterLogits(const ML::MLMultiArray& logits,
                                          const std::vector<int>& tokens) = 0;
};

} // namespace Sonalet
