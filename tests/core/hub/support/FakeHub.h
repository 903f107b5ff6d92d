// A stand-in for the model hub in the test process: two HTTP/1.1 servers on 127.0.0.1 (the hub
// and a content server, so that an absolute redirect changes port) that answer from memory with
// scripted bytes, one thread per connection, "Connection: close", and a log of every request.
// Scripting and reading the log may happen from any thread while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace HubTest {

// The bytes of a generated body of the given size, from offset on: a pattern that repeats
// every 251 bytes, so that a misplaced range shows.
std::string patternBytes(std::uint64_t offset, std::size_t count);

// What a server answers to one method and target (path and query).
struct Answer {
    int status = 200;
    // Header lines sent as written, before "Connection: close". Unless one of them names
    // Content-Length or announceLength is false, the body's length is announced.
    std::vector<std::string> headerLines = {};
    std::string body = {};
    // When above 0, the body is this many bytes of patternBytes instead.
    std::uint64_t patternSize = 0;
    bool announceLength = true;
    // Answer "Range: bytes=n-" with 206 and the rest of the body, or 416 from its end on;
    // otherwise a range is ignored and the whole body sent.
    bool honourRange = false;
    // With honourRange, a range is answered with 206 from this offset, whatever was asked.
    std::optional<std::uint64_t> rangeFrom = std::nullopt;
    // The body byte at this offset goes out with its bits flipped.
    std::optional<std::uint64_t> flipByteAt = std::nullopt;
    // Drop the connection after this many body bytes.
    std::optional<std::uint64_t> cutAfter = std::nullopt;
    // After this many body bytes, wait for FakeHub::release() before sending the rest.
    std::optional<std::uint64_t> holdAfter = std::nullopt;
    // Pauses before the head and between head and body.
    std::chrono::milliseconds stallBeforeHead{0};
    std::chrono::milliseconds stallAfterHead{0};
    // When above 0, the body goes out in pieces of this size, each after trickleInterval.
    std::size_t trickleBytes = 0;
    std::chrono::milliseconds trickleInterval{0};
};

struct LoggedRequest {
    std::string method = {};
    std::string target = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::chrono::steady_clock::time_point time = {};

    // The first value of the header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// One file of a scripted repository.
struct RepositoryFile {
    std::string name = {};
    std::string body = {};
    // Sent as the etag, quoted.
    std::string etag = {};
    // Served like a large file: HEAD answers 302 to the content server with X-Linked-Etag and
    // X-Linked-Size, and the body comes from there.
    bool onContentServer = false;
};

// A repository as the hub lists and serves it at one revision.
struct Repository {
    std::string id;
    // "models", "datasets" or "spaces".
    std::string kind = "models";
    std::string revision = "main";
    std::string commit = {};
    std::vector<RepositoryFile> files = {};
};

class FakeHub {
public:
    enum class Server { hub, content };

    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // "http://127.0.0.1:<port>" of the server.
    std::string url(Server server = Server::hub) const;

    // From now on the server answers the method and target so; anything unscripted gets 404.
    void answer(Server server, const std::string& method, const std::string& target, Answer answer);

    // The answers go to the next requests in turn; the last one stays for every later request.
    void answerInTurn(Server server, const std::string& method, const std::string& target,
                      std::vector<Answer> answers);

    // Scripts the listing, the HEAD and the body of every file (bodies honour ranges). Names and
    // ids are used in targets as written, so they must need no percent-encoding.
    void serve(const Repository& repository);

    // Lets every answer held by holdAfter go on, now and from now on.
    void release();

    // The requests each server has received, in order of arrival.
    std::vector<LoggedRequest> requests(Server server = Server::hub) const;
    // How many of them used the method.
    int count(const std::string& method, Server server = Server::hub) const;

private:
    class Listener;
    std::unique_ptr<Listener> hub_;
    std::unique_ptr<Listener> content_;
};

} // namespace HubTest
