#pragma once
// Raw HTTP/1.1 spoken to the server: one client connection, the replies read from it, and the
// requests written to it. Used by the end-to-end tests (over loopback) and by the in-process
// tests of the connection loop (over a socket pair).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

using namespace std::chrono_literals;

struct Reply {
    int status = 0;
    std::string head;                            // status line and headers, up to the blank line
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const;
};

// One client connection to 127.0.0.1:<port>, or on a descriptor already connected.
class Connection {
public:
    explicit Connection(int port = 8765);
    struct Adopt {
        int fd;
    };
    explicit Connection(Adopt connected) : fd_(connected.fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(std::string_view bytes);
    // Reads one reply (Content-Length or chunked framing, or until close); nothing on time-out
    // or when the connection closed before a whole reply arrived.
    std::optional<Reply> read_reply(std::chrono::milliseconds timeout = 10s);
    // Reads until the server closes; true when it closed within the time-out.
    bool wait_closed(std::chrono::milliseconds timeout = 5s);
    // Raw bytes received so far and not yet consumed as a reply.
    const std::string& pending() const { return buffer_; }
    void close();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// Sends `raw` on a fresh connection and reads one reply.
std::optional<Reply> exchange(std::string_view raw, std::chrono::milliseconds timeout = 10s);

// A request with Host, Content-Length (when a body is given) and any extra header lines.
std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extra_headers = {});

}  // namespace e2e
