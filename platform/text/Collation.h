// Comparison of texts in the order people of the user's locale expect ("arc" before "Zoom"),
// over ICU's collator. A Collator is used by one thread at a time.
#pragma once

#include <memory>
#include <string_view>

struct UCollator;

namespace Platform {

class Collator {
public:
    // The collator of the process's default locale (the root order for the C locale). Throws std::runtime_error when ICU has none.
    Collator();
    ~Collator();

    // Whether a sorts before b; invalid UTF-8 compares as U+FFFD.
    bool less(std::string_view a, std::string_view b) const;

    Collator(const Collator&) = delete;
    Collator& operator=(const Collator&) = delete;

private:
    UCollator* collator_;
};

} // namespace Platform
