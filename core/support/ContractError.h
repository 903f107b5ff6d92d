// The error raised when a caller breaks an internal contract (a bad argument that no user input
// can produce). Where the original design would end the process, we throw this instead.
#pragma once

#include <stdexcept>

namespace OndrelCore {

class ContractError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

} // namespace OndrelCore
