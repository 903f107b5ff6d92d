/*
 * Runs two small HTTP servers on loopback sockets, each a Listener with its own port, script of
 * answers and request log. An accept thread hands each connection to a thread that reads one
 * request head, logs it, takes the scripted answer, applies range, delay, hold, cut and flip
 * settings, and sends the bytes. Scripts and logs sit behind one mutex per listener, so tests can
 * change or read them during transfers. An eventfd written at destruction wakes the threads from
 * their polls, so the destructor can join them.
 */
#include "tests/core/hub/support/FakeHub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace HubTest {
namespace {

// Strips spaces and tabs at both ends; text made only of them gives an empty string.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// The size test comes first so that indexing the character after the name stays in bounds.
// Requiring the colon there keeps a longer header that merely starts with the name from matching.
bool namesHeader(const std::string& line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           ::strncasecmp(line.data(), name.data(), name.size()) == 0;
}

bool sendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE could end the whole test process
        // when a client is killed in mid transfer.
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The largest piece of a body sent in one call.
constexpr std::size_t patternPiece = 1 << 16;

} // namespace

std::string patternBytes(std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    // Offset 250 with count 3 gives the bytes 250, 0, 1. Because 251 does not divide powers of
    // two, data misplaced by 65536 bytes is out of step by 25 and compares unequal.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((offset + i) % 251);
    return bytes;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0)
            return value;
    return std::nullopt;
}

// One server: the listening socket, its accept thread, and a thread for each accepted connection.
class FakeHub::Listener {
public:
    Listener() {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays zero from the initialiser, so the kernel picks a free one and getsockname
        // reads it back for url(). Listening starts before the accept thread, so a client that
        // connects early waits in the backlog.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (stop_ < 0 || socket_ < 0 ||
            ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 64) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the fake hub cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~Listener() {
        // The order matters. The acceptor is joined first so that no connection thread can be
        // added afterwards, then the connection threads are joined, and the descriptors are closed
        // last because those threads poll stop_ until they end.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
        acceptor_.join();
        std::vector<std::thread> connections;
        {
            // The threads are moved out and joined without the lock, since a connection thread may
            // still need mutex_ to log its request.
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (std::thread& connection : connections)
            connection.join();
        ::close(socket_);
        ::close(stop_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void answer(const std::string& method, const std::string& target, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        // Replaces whatever was queued for this method and target, including answers not yet used.
        answers_[{method, target}] = {answers.begin(), answers.end()};
    }

    std::vector<LoggedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    void release() { released_ = true; }

private:
    void acceptLoop() {
        pollfd watched[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
        while (::poll(watched, 2, -1) >= 0 || errno == EINTR) {
            if (watched[1].revents)
                return;
            if (!(watched[0].revents & POLLIN))
                continue;
            const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::lock_guard lock(mutex_);
            // The lambda closes the connection however serve returns. Finished threads stay in the
            // vector until the destructor joins them.
            connections_.emplace_back([this, connection] {
                serve(connection);
                ::close(connection);
            });
        }
    }

    // Sleeps unless the server stops first; false once it stops.
    bool pause(std::chrono::milliseconds duration) const {
        if (duration.count() <= 0)
            return true;
        // Polling stop_ with a timeout makes an interruptible sleep: a result of 0 means the time
        // ran out without a stop.
        pollfd watched{stop_, POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(duration.count())) == 0;
    }

    // Waits for release(); false once the server stops.
    bool held() const {
        // Checks the flag every 10 ms, so a held transfer goes on shortly after release() and
        // still ends when the server stops.
        while (!released_)
            if (!pause(std::chrono::milliseconds(10)))
                return false;
        return true;
    }

    // Waits for the socket to become readable; false once the server stops.
    bool readable(int connection) const {
        pollfd watched[2] = {{connection, POLLIN, 0}, {stop_, POLLIN, 0}};
        while (::poll(watched, 2, -1) < 0)
            if (errno != EINTR)
                return false;
        return !watched[1].revents;
    }

    void serve(int connection) {
        std::string received;
        std::size_t headEnd = std::string::npos;
        char buffer[4096];
        // The head may arrive in several reads, so the blank line is searched for again after each
        // one. A client that closes early gets no answer and no log entry.
        while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
            if (!readable(connection))
                return;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        LoggedRequest request{.time = std::chrono::steady_clock::now()};
        std::string_view requestHead(received.data(), headEnd);
        const auto lineEnd = requestHead.find("\r\n");
        const std::string_view requestLine = requestHead.substr(0, lineEnd);
        const auto firstSpace = requestLine.find(' ');
        const auto secondSpace = requestLine.find(' ', firstSpace + 1);
        request.method = std::string(requestLine.substr(0, firstSpace));
        request.target =
            std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
        for (std::string_view rest =
                 lineEnd == std::string_view::npos ? "" : requestHead.substr(lineEnd + 2);
             !rest.empty();) {
            const auto end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos)
                request.headers.emplace_back(trimmed(line.substr(0, colon)),
                                             trimmed(line.substr(colon + 1)));
            rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
        }

        Answer answer{.status = 404, .body = "Not found"};
        {
            // Logging and choosing the answer under one lock makes the log order match the order
            // in which queued answers are handed out. The request is logged before any byte is
            // sent, so a test can see it while the answer is still held. The answer is copied, so
            // later scripting does not affect this transfer.
            std::lock_guard lock(mutex_);
            log_.push_back(request);
            const auto found = answers_.find({request.method, request.target});
            if (found != answers_.end() && !found->second.empty()) {
                answer = found->second.front();
                // The last answer is never popped and so serves later requests too.
                if (found->second.size() > 1)
                    found->second.pop_front();
            }
        }
        if (!pause(answer.stallBeforeHead))
            return;

        const std::uint64_t size = answer.patternSize > 0 ? answer.patternSize : answer.body.size();
        std::uint64_t start = 0;
        int status = answer.status;
        std::vector<std::string> lines = answer.headerLines;
        const auto range = request.header("Range");
        // Only the open form counts: "bytes=100-" has 10 characters, so 3 digits from position 6
        // give start 100. A closed range such as "bytes=0-99" falls through and gets the full
        // body. A matching range overrides the scripted status.
        if (answer.honourRange && range && range->starts_with("bytes=") && range->ends_with("-")) {
            start = answer.rangeFrom.value_or(std::stoull(range->substr(6, range->size() - 7)));
            if (start >= size) {
                status = 416;
                // With start at size, the announced length is 0 and the send loop has nothing to
                // do.
                start = size;
                lines.push_back("Content-Range: bytes */" + std::to_string(size));
            } else {
                status = 206;
                lines.push_back("Content-Range: bytes " + std::to_string(start) + "-" +
                                std::to_string(size - 1) + "/" + std::to_string(size));
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
        bool lengthGiven = false;
        for (const std::string& line : lines) {
            lengthGiven = lengthGiven || namesHeader(line, "Content-Length");
            head += line + "\r\n";
        }
        if (!lengthGiven && answer.announceLength)
            head += "Content-Length: " + std::to_string(size - start) + "\r\n";
        head += "Connection: close\r\n\r\n";
        // HEAD ends here, after announcing the length that a GET would have.
        if (!sendAll(connection, head) || request.method == "HEAD" || !pause(answer.stallAfterHead))
            return;

        std::uint64_t end = size;
        // The cut counts from the start of the range, while the length announced above still
        // covers the full rest, so the client can tell that the body is short.
        if (answer.cutAfter)
            end = std::min(end, start + *answer.cutAfter);
        const std::size_t piece = answer.trickleBytes > 0 ? answer.trickleBytes : patternPiece;
        // One repetition more than a piece, so a full piece can be cut from any phase: the largest
        // start, 250, plus 65536 still lies within the 65787 bytes.
        static const std::string cycle = patternBytes(0, 251 + patternPiece);
        for (std::uint64_t offset = start; offset < end;) {
            std::uint64_t left = end - offset;
            // Shortens the piece so that a boundary falls exactly on the hold point. With
            // holdAfter 100000, pieces of 65536 and 34464 bytes go out and the next pass finds the
            // offset equal to it.
            if (answer.holdAfter && offset - start < *answer.holdAfter)
                left = std::min<std::uint64_t>(left, *answer.holdAfter - (offset - start));
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(piece, left));
            std::string_view bytes =
                answer.patternSize > 0
                    ? std::string_view(cycle).substr(offset % 251, std::min(count, patternPiece))
                    : std::string_view(answer.body).substr(offset, count);
            std::string flipped;
            // The flip offset counts from the start of the whole body, not of the range. Offset
            // 70000 falls in the piece starting at 65536, at index 4464. The copy leaves the
            // shared cycle intact and must outlive the send, as bytes points into it.
            if (answer.flipByteAt && *answer.flipByteAt >= offset &&
                *answer.flipByteAt < offset + bytes.size()) {
                flipped = bytes;
                flipped[*answer.flipByteAt - offset] ^= '\xFF';
                bytes = flipped;
            }
            if (answer.trickleBytes > 0 && !pause(answer.trickleInterval))
                return;
            if (answer.holdAfter && offset - start == *answer.holdAfter && !held())
                return;
            if (!sendAll(connection, bytes))
                return;
            // Advances by what was really sent, which can be less than count when trickleBytes
            // exceeds patternPiece for a generated body.
            offset += bytes.size();
        }
        // A cut connection skips the orderly shutdown below and is closed at once.
        if (answer.cutAfter && end < size)
            return;
        ::shutdown(connection, SHUT_WR);
        // Let the client read everything before the socket closes.
        while (readable(connection) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
    }

    int socket_ = -1;
    // An eventfd that is written once and never read, so it stays readable and each thread polling
    // it sees the stop.
    int stop_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because held() reads it without taking mutex_. It is never reset.
    std::atomic<bool> released_ = false;
    std::thread acceptor_;
    // Guards connections_, answers_ and log_.
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::map<std::pair<std::string, std::string>, std::deque<Answer>> answers_;
    std::vector<LoggedRequest> log_;
};

FakeHub::FakeHub() : hub_(std::make_unique<Listener>()), content_(std::make_unique<Listener>()) {}

// Defined here because unique_ptr needs the complete Listener type to destroy it.
FakeHub::~FakeHub() = default;

std::string FakeHub::url(Server server) const {
    return (server == Server::hub ? hub_ : content_)->url();
}

void FakeHub::answer(Server server, const std::string& method, const std::string& target,
                     Answer answer) {
    answerInTurn(server, method, target, {std::move(answer)});
}

void FakeHub::answerInTurn(Server server, const std::string& method, const std::string& target,
                           std::vector<Answer> answers) {
    (server == Server::hub ? hub_ : content_)->answer(method, target, std::move(answers));
}

void FakeHub::serve(const Repository& repository) {
    // Models have no kind in their paths: "/o/r/resolve/main/f" for a model,
    // "/datasets/o/r/resolve/main/f" for a dataset.
    const std::string prefix = repository.kind == "models" ? "" : "/" + repository.kind;
    std::string listing = "{\"id\":\"" + repository.id + "\",\"siblings\":[";
    for (const RepositoryFile& file : repository.files) {
        listing +=
            std::string(listing.back() == '[' ? "" : ",") + "{\"rfilename\":\"" + file.name + "\"}";
        const std::string target =
            prefix + "/" + repository.id + "/resolve/" + repository.revision + "/" + file.name;
        const std::string commit = "X-Repo-Commit: " + repository.commit;
        if (file.onContentServer) {
            const std::string blob = "/blobs/" + repository.id + "/" + file.name;
            // The redirect itself has an empty body, so X-Linked-Size carries the file's real
            // size.
            const std::vector<std::string> redirect = {
                "Location: " + url(Server::content) + blob,
                commit,
                "X-Linked-Etag: \"" + file.etag + "\"",
                "X-Linked-Size: " + std::to_string(file.body.size()),
            };
            answer(Server::hub, "HEAD", target, {.status = 302, .headerLines = redirect});
            answer(Server::hub, "GET", target, {.status = 302, .headerLines = redirect});
            answer(Server::content, "GET", blob, {.body = file.body, .honourRange = true});
        } else {
            // The body is given to HEAD only for its Content-Length; its bytes are not sent.
            answer(Server::hub, "HEAD", target,
                   {.headerLines = {commit, "ETag: \"" + file.etag + "\""}, .body = file.body});
            answer(Server::hub, "GET", target, {.body = file.body, .honourRange = true});
        }
    }
    // Scripted after the loop, once the listing names all files; the closing brackets are added
    // here.
    answer(Server::hub, "GET",
           "/api/" + repository.kind + "/" + repository.id + "/revision/" + repository.revision,
           {.body = listing + "]}"});
}

void FakeHub::release() {
    hub_->release();
    content_->release();
}

std::vector<LoggedRequest> FakeHub::requests(Server server) const {
    return (server == Server::hub ? hub_ : content_)->requests();
}

int FakeHub::count(const std::string& method, Server server) const {
    int n = 0;
    for (const auto& request : requests(server))
        n += request.method == method;
    return n;
}

} // namespace HubTest
