/*
 * Collects helpers that mostly stand alone, with text handling as the largest group. Text is cut
 * in UTF-16 at the boundaries of user-perceived characters, so a cut never splits one, and UTF-8
 * callers are converted on the way in and out. Natural boundaries build on those offsets and on
 * the white-space trimmer, and leave token counting to the caller's encoder. The path, file and
 * system helpers turn operating-system answers into strings, and the file reader reports failures
 * as exceptions.
 */
#include "core/support/FoundationExtensions.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "platform/net/URL.h"
#include "platform/sys/System.h"
#include "platform/text/Graphemes.h"

namespace OndrelCore {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Trims white space and newlines, scalar by scalar, from both ends.
std::u16string trimmedWhitespace(std::u16string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        UChar32 c;
        // Steps on a copy, so begin stays in front of the first character that is not white space.
        // The macro reads a surrogate pair as one scalar.
        std::size_t next = begin;
        U16_NEXT(text.data(), next, end, c);
        if (!isWhitespaceOrNewline(static_cast<char32_t>(c)))
            break;
        begin = next;
    }
    // Stops at begin, so text made only of white space ends as an empty range.
    while (end > begin) {
        UChar32 c;
        std::size_t previous = end;
        U16_PREV(text.data(), begin, previous, c);
        if (!isWhitespaceOrNewline(static_cast<char32_t>(c)))
            break;
        end = previous;
    }
    return std::u16string(text.substr(begin, end - begin));
}

} // namespace

std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob) {
    std::vector<std::string> kept;
    // Any nonzero result drops the name, so a pattern that fnmatch reports an error for matches
    // nothing.
    for (const auto& name : names)
        if (fnmatch(glob.c_str(), name.c_str(), 0) == 0)
            kept.push_back(name);
    return kept;
}

std::string formatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up its argument list, so the writing pass needs a copy taken
    // beforehand.
    va_list copy;
    va_copy(copy, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    // A failed measurement (negative size) gives empty text. The extra byte passed to the second
    // call is for the terminator, which lands on the string's own.
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, copy);
    va_end(copy);
    return text;
}

float rounded(float x, int places) {
    const float scale = std::pow(10.0f, static_cast<float>(places));
    // With x = 0.125 and places = 2 the scale is 100, 12.5 rounds to 13 and the result is 0.13.
    return std::round(x * scale) / scale;
}

std::u16string trimmingFromEnd(std::u16string_view text, std::u16string_view character, int upto) {
    if (upto <= 0)
        return std::u16string(text);
    const auto boundaries = Platform::graphemeBoundaries(text);
    // Only this index moves and the text is cut once at the end. Taking up to 2 "!" from "Hi!!!"
    // moves the end offset from 5 to 3 and leaves "Hi!".
    auto last = boundaries.size() - 1; // index of the current end boundary
    for (int removed = 0; removed < upto && last > 0; ++removed) {
        const auto start = boundaries[last - 1];
        if (text.substr(start, boundaries[last] - start) != character)
            break;
        --last;
    }
    return std::u16string(text.substr(0, boundaries[last]));
}

std::string trimmingFromEnd(std::string_view text, std::string_view character, int upto) {
    return Platform::toUTF8(
        trimmingFromEnd(Platform::toUTF16(text), Platform::toUTF16(character), upto));
}

std::optional<std::string>
lastNaturalBoundary(std::string_view text, std::size_t minTokenCount,
                    const std::function<std::vector<int>(const std::string&)>& encode) {
    const std::u16string utf16 = Platform::toUTF16(text);
    const auto boundaries = Platform::graphemeBoundaries(utf16);
    // Tokens are counted on the trimmed text, the same text that is returned, so white space at
    // the ends cannot help a prefix reach the minimum.
    const auto qualifies = [&](std::u16string_view prefix) -> std::optional<std::string> {
        auto candidate = Platform::toUTF8(trimmedWhitespace(prefix));
        if (encode(candidate).size() >= minTokenCount)
            return candidate;
        return std::nullopt;
    };
    // The end offset of the last character that is one of the marks.
    const auto lastCharacterIn = [&](std::u16string_view marks) -> std::optional<std::size_t> {
        for (auto i = boundaries.size() - 1; i > 0; --i) {
            const auto start = boundaries[i - 1];
            const auto length = boundaries[i] - start;
            // A mark counts only when it is a whole character by itself; one joined with further
            // code units, such as a combining accent, is passed over.
            if (length == 1 && marks.find(utf16[start]) != std::u16string_view::npos)
                return boundaries[i];
        }
        return std::nullopt;
    };

    // Only the last mark of each group is tried, since an earlier one would give a shorter prefix.
    // With one token per word and a minimum of 2, "Hi. Then, we go" fails at "Hi." (1 token) and
    // yields "Hi. Then," (2 tokens).
    for (const std::u16string_view marks :
         {std::u16string_view(u".!?\n"), std::u16string_view(u",;:-\u2013")}) {
        if (utf16.empty())
            continue;
        if (const auto end = lastCharacterIn(marks))
            if (auto found = qualifies(std::u16string_view(utf16).substr(0, *end)))
                return found;
    }
    // The space is one code unit, so *end - 1 is its start: "so we go" is cut at 5, giving "so
    // we".
    if (const auto end = lastCharacterIn(u" "))
        return qualifies(std::u16string_view(utf16).substr(0, *end - 1));
    return std::nullopt;
}

std::string resolveAbsolutePath(std::string_view path) {
    std::string expanded(path);
    if (!expanded.empty() && expanded[0] == '~') {
        const auto slash = expanded.find('/');
        // The name between the tilde and the first slash: "~user/notes" has its slash at 5 and
        // gives "user", while "~/notes" gives an empty name, meaning the current user.
        const auto user =
            expanded.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::optional<std::string> home;
        if (user.empty()) {
            if (const char* env = std::getenv("HOME"))
                home = env;
            else if (const passwd* entry = getpwuid(getuid()))
                home = entry->pw_dir;
        } else if (const passwd* entry = getpwnam(user.c_str())) {
            home = entry->pw_dir;
        }
        // When no home is found the tilde stays, and the text is treated below as an ordinary
        // relative path.
        if (home)
            expanded = *home + (slash == std::string::npos ? "" : expanded.substr(slash));
    }
    if (!expanded.empty() && expanded[0] == '/')
        return expanded;
    std::string cwd(4096, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr)
        cwd.resize(cwd.size() * 2);
    cwd.resize(cwd.find('\0'));
    if (expanded.empty())
        return cwd;
    // The root directory already ends in a slash, so "tmp" becomes "/tmp" and not "//tmp".
    return cwd + (cwd.back() == '/' ? "" : "/") + expanded;
}

std::string descriptionOf(const std::exception_ptr& error, std::string_view fallback) {
    // A stored exception can only be examined by throwing it again. A null pointer throws nothing
    // and reaches the fallback, as does an exception of a non-standard type.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return std::string(fallback);
}

std::string fileURLText(const std::filesystem::path& path) {
    return "file://" + Platform::percentEncodedPath(
                           std::filesystem::absolute(path).lexically_normal().string(), true);
}

std::string readWholeFile(const std::filesystem::path& path) {
    const auto fail = [&](int code) {
        throw std::system_error(code, std::generic_category(),
                                "The file \u201C" + path.filename().string() +
                                    "\u201D couldn\u2019t be opened");
    };
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        fail(errno);
    std::string bytes;
    char buffer[1 << 16];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, read);
    // A read of 0 bytes means either the end or an error, and ferror tells them apart. The code is
    // saved before fclose, which may overwrite errno.
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error)
        fail(error);
    return bytes;
}

std::string ProcessInfo::stringFromSysctl(std::string_view name) {
    return Platform::systemParameter(name);
}

// Each accessor has its own function-local static, so the first call reads the parameter,
// concurrent first calls wait for it, and later calls return the same string.
#define SAYLOFT_SYSCTL_PROPERTY(member, name)                                                      \
    const std::string& ProcessInfo::member() {                                                     \
        static const std::string value = stringFromSysctl(name);                                   \
        return value;                                                                              \
    }
SAYLOFT_SYSCTL_PROPERTY(hwModel, "hw.model")
SAYLOFT_SYSCTL_PROPERTY(processor, "machdep.cpu.brand_string")
SAYLOFT_SYSCTL_PROPERTY(cores, "machdep.cpu.core_count")
SAYLOFT_SYSCTL_PROPERTY(threads, "machdep.cpu.thread_count")
SAYLOFT_SYSCTL_PROPERTY(vendor, "machdep.cpu.vendor")
SAYLOFT_SYSCTL_PROPERTY(family, "machdep.cpu.family")
#undef SAYLOFT_SYSCTL_PROPERTY

} // namespace OndrelCore
