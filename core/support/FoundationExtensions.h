// Small general-purpose helpers: glob filtering, batching, ordered de-duplication, rounding,
// trimming, natural text boundaries, absolute paths, file URLs, whole-file reads and system
// parameters.
// Any thread; all but the file read are pure functions of their arguments (the system
// parameters are read once).
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/support/ContractError.h"

namespace OndrelCore {

// The names that match the fnmatch pattern (flags 0: '*' also matches '/' and a leading dot),
// in input order.
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob);

// Consecutive batches of `size` elements, the last possibly shorter. A negative size gives no
// batches; a size of 0 is a broken contract.
template <typename T>
std::vector<std::vector<T>> batched(const std::vector<T>& elements, std::ptrdiff_t size) {
    if (size == 0)
        throw ContractError("batched(into:) needs a non-zero batch size");
    std::vector<std::vector<T>> batches;
    if (size < 0)
        return batches;
    const auto step = static_cast<std::size_t>(size);
    for (std::size_t start = 0; start < elements.size(); start += step) {
        const auto end = std::min(start + step, elements.size());
        batches.emplace_back(elements.begin() + static_cast<std::ptrdiff_t>(start),
                             elements.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return batches;
}

// The elements without repeats, in order of first occurrence.
template <typename T>
std::vector<T> orderedSet(const std::vector<T>& elements) {
    std::unordered_set<T> seen;
    std::vector<T> kept;
    for (const auto& element : elements)
        if (seen.insert(element).second)
            kept.push_back(element);
    return kept;
}

// x rounded to `places` decimal places in float arithmetic, halves away from zero; negative
// places round to tens, hundreds and so on.
float rounded(float x, int places);

// printf-style formatting into a string.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...);

// The text without up to `upto` copies of `character` (one user-perceived character) at its end.
std::u16string trimmingFromEnd(std::u16string_view text, std::u16string_view character, int upto);
std::string trimmingFromEnd(std::string_view text, std::string_view character, int upto);

// The longest prefix that ends at a sentence end (". ! ? \n"), else at a clause mark
// (", ; : - U+2013"), else before the last space, trimmed of white space, and that encodes to at
// least `minTokenCount` tokens; nothing when none does.
std::optional<std::string>
lastNaturalBoundary(std::string_view text, std::size_t minTokenCount,
                    const std::function<std::vector<int>(const std::string&)>& encode);

// Expands a leading tilde and makes a relative path absolute against the working directory.
std::string resolveAbsolutePath(std::string_view path);

// The whole file's bytes. A file that cannot be opened or read throws std::system_error with its
// errno and "The file “<name>” couldn’t be opened".
std::string readWholeFile(const std::filesystem::path& path);

// The message of a stored error: what() of a standard exception, else the fallback.
std::string descriptionOf(const std::exception_ptr& error,
                          std::string_view fallback = "unknown error");

// The absolute "file" URL of a path, as text ("file:///tmp/a%20b.json").
std::string fileURLText(const std::filesystem::path& path);

// System parameters by their sysctl names, and the six the system knows, each read once.
struct ProcessInfo {
    static std::string stringFromSysctl(std::string_view name);
    static const std::string& hwModel();
    static const std::string& processor();
    static const std::string& cores();
    static const std::string& threads();
    static const std::string& vendor();
    static const std::string& family();
};

} // namespace OndrelCore
