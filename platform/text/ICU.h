// What every call into ICU in the text layer shares: lengths in ICU's 32-bit counts, and a
// failing status raised as an error rather than read as an answer. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <unicode/utypes.h>

namespace Platform {

// The count as ICU takes it; throws std::length_error for a text too long for ICU.
int32_t icuLength(std::size_t count);

// Throws std::runtime_error "<what>: <ICU's name of the status>" when the status is a failure;
// warnings pass.
void checkICU(UErrorCode status, const std::string& what);

} // namespace Platform
