// A stand-in for the model hub in the test process: two HTTP/1.1 servers on 127.0.0.1 (the hub
// and a content server, so that an absolute redirect changes port) that answer from memory with
// scripted bytes, one thread per connection, "Connection: close", and a log of every request.
// Scripting and reading the log may happen from any thread while requests are served.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace HubTest {

// What a server answers to one method and target (path and query).
struct Answer {
    int status = 200;
    // Header lines sent as written, before "Connection: close". Unless one of them names
    // Content-Length, the body's length is announced.
    std::vector<std::string> headerLines = {};
    std::string body = {};
};

struct LoggedRequest {
    std::string method = {};
    std::string target = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::chrono::steady_clock::time_point time = {};

    // The first value of the header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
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

    // The requests each server has received, in order of arrival.
    std::vector<LoggedRequest> requests(Server server = Server::hub) const;

private:
    class Listener;
    std::unique_ptr<Listener> hub_;
    std::unique_ptr<Listener> content_;
};

} // namespace HubTest
