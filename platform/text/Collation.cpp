/*
 * Wraps one ICU collator for the lifetime of an object: the constructor opens it or throws, less
 * asks it to compare two UTF-8 texts, and the destructor closes it.
 */
#include "platform/text/Collation.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <string_view>

#include "platform/text/ICU.h"

namespace Platform {

Collator::Collator() {
    UErrorCode status = U_ZERO_ERROR;
    // The C locale, which ICU reads as en_US_POSIX (code-point order), gets the root order.
    const std::string_view locale = uloc_getDefault();
    collator_ = ucol_open(locale == "en_US_POSIX" ? "" : locale.data(), &status);
    // The destructor does not run when the constructor throws, so a collator handed back with a
    // failure has to be closed before checkICU raises it.
    if (U_FAILURE(status) && collator_) {
        ucol_close(collator_);
        collator_ = nullptr;
    }
    checkICU(status, "Opening the collator");
}

Collator::~Collator() {
    ucol_close(collator_);
}

bool Collator::less(std::string_view a, std::string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = ucol_strcollUTF8(collator_, a.data(), icuLength(a.size()),
                                                     b.data(), icuLength(b.size()), &status);
    checkICU(status, "Comparing texts");
    return result == UCOL_LESS;
}

} // namespace Platform
