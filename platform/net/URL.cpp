/*
 * Checks, takes apart and rebuilds addresses with libcurl's URL parser, adding its own character
 * checks for relative references. Except for percentEncodedPath(), which works byte by byte on
 * plain text, the public functions pass an address through parsed() first and treat a null handle
 * as not valid. Strings that curl_url_get() hands out are copied and then released with
 * curl_free().
 */
#include "platform/net/URL.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace Platform {
namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

URLHandle parsed(const std::string& text) {
    URLHandle handle(curl_url());
    // The flag admits schemes libcurl cannot transfer, so passing here does not mean the address
    // can be fetched. Text without a scheme is refused, as no flag asks for a default one.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    // Fetched only to prove that a host is present.
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return nullptr;
    curl_free(host);
    return handle;
}

// Characters a URL reference may hold as they are (RFC 3986), '%' when it starts an escape.
bool isValidReference(std::string_view text) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?#[]";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both digits must exist: in "a%20" the last one is at index 3 of 4 characters, while
            // "%4" ends too early. The digits themselves then pass as ordinary characters.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            continue;
        }
        if (c >= 0x80 || !(std::isalnum(c) || allowed.find(static_cast<char>(c)) != allowed.npos))
            return false;
    }
    return true;
}

bool hasScheme(std::string_view reference) {
    const auto colon = reference.find(':');
    // A colon alone is not enough: "/a:b" starts with a slash and has no scheme, while "mailto:x"
    // has one.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(reference[0])))
        return false;
    for (const char c : reference.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return reference.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
}

} // namespace

bool isAbsoluteURL(const std::string& text) {
    return parsed(text) != nullptr;
}

std::string lastPathComponent(const std::string& url) {
    const URLHandle handle = parsed(url);
    char* text = nullptr;
    if (!handle || curl_url_get(handle.get(), CURLUPART_PATH, &text, CURLU_URLDECODE) != CURLUE_OK)
        return "/";
    std::string path(text);
    curl_free(text);
    // Trailing slashes are dropped so that "/a/b%20c/" gives "b c". A lone "/" is kept, and the
    // empty component after it turns into "/" below.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string component = path.substr(path.rfind('/') + 1);
    return component.empty() ? "/" : component;
}

std::string percentEncodedPath(std::string_view text, bool keepSlashes) {
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Works on bytes, so a UTF-8 "é" becomes "%C3%A9". '%' is not in the kept set: "50%"
        // becomes "50%25", and text that is already encoded would be encoded again.
        if ((byte < 0x80 && std::isalnum(byte)) || kept.find(c) != kept.npos ||
            (keepSlashes && c == '/')) {
            encoded.push_back(c);
        } else {
            // Room for '%', two hex digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            encoded += escaped;
        }
    }
    return encoded;
}

std::optional<std::string> replacingPathAndQuery(const std::string& base,
                                                 std::string_view reference) {
    if (!isValidReference(reference) || reference.starts_with("//") || hasScheme(reference))
        return std::nullopt;
    // The fragment goes first, so a '?' inside it is not taken for a query: "/a?b#c" gives the
    // path "/a" and the query "b".
    const std::string_view withoutFragment = reference.substr(0, reference.find('#'));
    const auto mark = withoutFragment.find('?');
    const std::string path(withoutFragment.substr(0, mark));
    if (!path.empty() && path.front() != '/')
        return std::nullopt;
    const URLHandle url = parsed(base);
    if (!url)
        return std::nullopt;
    // No '?' means no query, and the null pointer below then clears the base's own; "/a?" gives an
    // empty query instead.
    const std::optional<std::string> query =
        mark == std::string_view::npos
            ? std::nullopt
            : std::optional(std::string(withoutFragment.substr(mark + 1)));
    // An empty path, as in "?x=1", becomes "/". Without an encoding flag, escapes already in the
    // reference are not escaped again.
    if (curl_url_set(url.get(), CURLUPART_PATH, path.empty() ? "/" : path.c_str(), 0) !=
            CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_QUERY, query ? query->c_str() : nullptr, 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

} // namespace Platform
