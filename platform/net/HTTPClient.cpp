/*
 * Runs one HTTP transfer on a libcurl easy handle and turns its outcome into a response or a
 * thrown URLError. Both send() functions go through perform(), which sets the options, lends
 * libcurl a Transfer from its own stack and blocks in curl_easy_perform(). libcurl calls back on
 * the same thread: header lines build the head, the final head goes to the handler, and body bytes
 * follow it there or gather in the response. The progress callback decides when to abort.
 * Exceptions must not cross libcurl's C frames, so the callbacks park them in the Transfer and
 * perform() throws them again afterwards.
 */
#include "platform/net/HTTPClient.h"

#include <curl/curl.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <strings.h>

#include "platform/net/URLError.h"

namespace Platform {
namespace {

using Clock = std::chrono::steady_clock;

struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but whitespace gives an empty string; headerLine() relies on this to see the
    // "\r\n" that ends a head.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const HTTPRequest* request = nullptr;
    const HTTPStreamHandler* handler = nullptr;
    std::stop_token stopToken;
    HTTPResponse head;
    // Set just before the handler is asked, so the head goes out once at most. It also lets the
    // low-speed check begin.
    bool headDelivered = false;
    bool stoppedByHandler = false;
    // Tells a time-out from a stop request, since both end the transfer with
    // CURLE_ABORTED_BY_CALLBACK.
    bool stalled = false;
    std::exception_ptr error;
    // No byte count equals -1, so the first progress call counts as a change and resets lastData.
    curl_off_t lastReceived = -1;
    Clock::time_point lastData = Clock::now();
    // The stretch of body over which the low-speed rule is checked: its start and the bytes
    // received by then.
    std::optional<Clock::time_point> speedWindowStart;
    curl_off_t speedWindowBytes = 0;

    // Called with each header line; the blank line ends one response's head.
    void headerLine(std::string_view line) {
        // Every response in a redirect chain, and every interim one, opens with its own status
        // line. Clearing here keeps an earlier response's headers out of the final head.
        if (line.starts_with("HTTP/")) {
            head.headers.clear();
            return;
        }
        const std::string text = trimmed(line);
        if (!text.empty()) {
            const auto colon = text.find(':');
            if (colon != std::string::npos)
                head.headers.emplace_back(trimmed(std::string_view(text).substr(0, colon)),
                                          trimmed(std::string_view(text).substr(colon + 1)));
            return;
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // With maxRedirects at 20, a 302 with a Location is passed over because libcurl goes on to
        // the next address, while a 302 without one is the final response. With 0, any 3xx is
        // final.
        const bool followed = request->maxRedirects > 0 && status >= 300 && status < 400 &&
                              headerValue(head.headers, "Location");
        // A status below 200 is interim: the real head is still to come.
        if (status < 200 || followed)
            return;
        head.statusCode = static_cast<int>(status);
        char* url = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
        head.url = url ? url : request->url;
        deliverHead();
    }

    // Returns whether the transfer may go on. Later calls repeat the first answer without asking
    // the handler again, so the header, body and closing paths can all call it.
    bool deliverHead() {
        if (headDelivered)
            return !stoppedByHandler;
        headDelivered = true;
        if (handler && handler->onResponse && !handler->onResponse(head))
            stoppedByHandler = true;
        return !stoppedByHandler;
    }

    bool body(std::string_view bytes) {
        // Keeps the order of head before body, and refuses bytes once the handler has declined the
        // head.
        if (!deliverHead())
            return false;
        // A handler without onBody has the bytes dropped and the transfer runs to its end; they
        // gather in head.body only when there is no handler at all.
        if (handler && handler->onBody) {
            handler->onBody(bytes);
        } else if (!handler) {
            // Checked before appending, so the gathered body never passes the limit: with a limit
            // of 100 and 90 bytes held, a piece of 10 fits and a piece of 11 throws.
            if (request->maxBodySize && head.body.size() + bytes.size() > *request->maxBodySize)
                throw URLError(URLError::Code::dataLengthExceedsMaximum);
            head.body.append(bytes);
        }
        return true;
    }

    bool shouldAbort(curl_off_t received) {
        // Comes first and leaves stalled unset, so transportError() reports cancelled and not a
        // time-out.
        if (stopToken.stop_requested())
            return true;
        const auto now = Clock::now();
        // libcurl makes this call about once a second even when nothing arrives, which is what
        // lets silence be noticed at all.
        if (received != lastReceived) {
            lastReceived = received;
            lastData = now;
        } else if (now - lastData > request->timeout) {
            stalled = true;
        }
        // The first call after the head opens a window; each later window starts where the last
        // one closed. The rate is judged over the window's real length: at 1024 bytes per second,
        // one closing after 30.5 seconds needs 31232 bytes.
        if (headDelivered && !speedWindowStart) {
            speedWindowStart = now;
            speedWindowBytes = received;
        } else if (speedWindowStart && now - *speedWindowStart >= request->lowSpeedTime) {
            const double seconds = std::chrono::duration<double>(now - *speedWindowStart).count();
            if (static_cast<double>(received - speedWindowBytes) <
                static_cast<double>(request->lowSpeedLimit) * seconds)
                stalled = true;
            speedWindowStart = now;
            speedWindowBytes = received;
        }
        return stalled;
    }
};

// Any return value other than the size passed in makes libcurl stop with CURLE_WRITE_ERROR. The
// error and stoppedByHandler fields tell perform() which of the two reasons it was.
extern "C" size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    try {
        transfer->headerLine(std::string_view(data, size * count));
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return transfer->stoppedByHandler ? 0 : size * count;
}

extern "C" size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    try {
        if (!transfer->body(std::string_view(data, size * count)))
            return 0;
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return size * count;
}

extern "C" int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->shouldAbort(received) ? 1 : 0;
}

// Needs the handle still open, since the system error and the last address are read from it.
URLError transportError(CURLcode code, CURL* handle, const Transfer& transfer,
                        const std::string& url) {
    using Code = URLError::Code;
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
        return URLError(transfer.stalled ? Code::timedOut : Code::cancelled);
    case CURLE_COULDNT_RESOLVE_HOST:
        return URLError(Code::cannotFindHost);
    case CURLE_COULDNT_CONNECT: {
        long osError = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
        // ENETUNREACH means this machine has no route to the address, which points at its own
        // connection and not at the server.
        return URLError(osError == ENETUNREACH ? Code::notConnectedToInternet
                                               : Code::cannotConnectToHost);
    }
    case CURLE_OPERATION_TIMEDOUT:
        return URLError(Code::timedOut);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return URLError(Code::networkConnectionLost);
    case CURLE_TOO_MANY_REDIRECTS:
        return URLError(Code::httpTooManyRedirects);
    case CURLE_UNSUPPORTED_PROTOCOL: {
        // After a redirect the address is the one refused: it says where the server sent us.
        const char* address = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &address);
        // If the address is still the caller's own, no redirect was involved and the plain message
        // fits.
        if (!address || url == address)
            return URLError(Code::unsupportedURL);
        return URLError(Code::unsupportedURL, std::string("The redirect to \u201C") + address +
                                                  "\u201D was refused: only http and https "
                                                  "addresses are followed.");
    }
    case CURLE_URL_MALFORMAT:
        return URLError(Code::badURL);
    default:
        // Codes without a case of their own, such as TLS failures, keep libcurl's text so the
        // cause is not lost.
        return URLError(Code::unknown, curl_easy_strerror(code));
    }
}

HTTPResponse perform(const HTTPRequest& request, std::stop_token stopToken,
                     const HTTPStreamHandler* handler) {
    static std::once_flag initialised;
    // Global set-up has to finish before the first handle is made; call_once makes other threads
    // wait for it.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
    if (!handle)
        throw URLError(URLError::Code::unknown, "The transfer library could not start.");
    // libcurl keeps only a pointer to this list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        // libcurl reads "Name;" as a header with an empty value, whereas "Name:" would remove the
        // header.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (!appended)
            throw URLError(URLError::Code::unknown, "Out of memory for the request's headers.");
        // Appending to a non-empty list returns the same first node, so reset() without release()
        // would free the list it is about to hold. On failure above, the old list is still owned
        // and gets freed.
        headers.release();
        headers.reset(appended);
    }

    Transfer transfer;
    transfer.handle = handle.get();
    transfer.request = &request;
    transfer.handler = handler;
    transfer.stopToken = std::move(stopToken);

    CURL* curl = handle.get();
    const long timeoutMilliseconds = static_cast<long>(request.timeout.count());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which does not work with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Large reads: fewer calls into the kernel and into the body handler for big files.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(receiveBufferSize));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // NOBODY also tells libcurl not to wait for a body; setting only the method's name to HEAD
    // would leave it waiting for one.
    if (request.method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds);
    if (request.totalTimeout)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(request.totalTimeout->count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line neither stop requests nor stalls would
    // be noticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(curl);
    // Has to precede the result checks: a parked exception also shows up as CURLE_WRITE_ERROR,
    // which would hide the real error.
    if (transfer.error)
        std::rethrow_exception(transfer.error);
    // The handler declined the head, which is a normal end.
    if (result == CURLE_WRITE_ERROR && transfer.stoppedByHandler)
        return transfer.head;
    if (result != CURLE_OK)
        throw transportError(result, curl, transfer, request.url);
    if (!transfer.headDelivered) {
        // A response without a blank line after its head (the connection closed there).
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        transfer.head.statusCode = static_cast<int>(status);
        char* url = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
        transfer.head.url = url ? url : request.url;
        // The answer is ignored because nothing is left to stop.
        transfer.deliverHead();
    }
    return transfer.head;
}

} // namespace

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
    // The lengths are compared first because strncasecmp alone would let "Content" match the start
    // of "Content-Type".
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0)
            return value;
    return std::nullopt;
}

HTTPResponse send(const HTTPRequest& request, std::stop_token stopToken) {
    return perform(request, std::move(stopToken), nullptr);
}

HTTPResponse send(const HTTPRequest& request, std::stop_token stopToken,
                  const HTTPStreamHandler& handler) {
    return perform(request, std::move(stopToken), &handler);
}

} // namespace Platform
