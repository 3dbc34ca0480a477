/*
 * Speaks HTTP/1.1 over a loopback socket and parses the replies by hand. fill() appends what the
 * socket delivers to buffer_, and read_reply() cuts one reply off its front, leaving later bytes
 * for the next call, so pipelined replies come out in order. One deadline, taken when a read
 * starts, covers all of its waits.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace e2e {

using clock = std::chrono::steady_clock;

std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Connection::Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

Connection::~Connection() {
    close();
}

// Resetting fd_ lets the destructor run after an explicit close, and turns later sends and fills
// into no-ops.
void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Connection::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL makes a peer that has gone an error return; SIGPIPE would end the test
        // process. The unsent rest is dropped without notice.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits for and appends at most one piece. False covers time-out, close and error alike; callers
// tell them apart by eof_.
bool Connection::fill(clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // Whole milliseconds only: 0.4 ms left counts as 0, so the deadline has passed.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<Reply> Connection::read_reply(std::chrono::milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    Reply reply;
    // Keeps the last header's CRLF, so the loop below finds a line end for each line.
    reply.head = buffer_.substr(0, end + 2);
    std::size_t at = 0;
    std::size_t eol = reply.head.find("\r\n");
    std::string status_line = reply.head.substr(0, eol);
    // "HTTP/1.1 200" has 12 characters with the code at offset 9; a shorter line leaves status 0.
    if (status_line.size() >= 12) reply.status = std::atoi(status_line.c_str() + 9);
    for (at = eol + 2; at < reply.head.size();) {
        eol = reply.head.find("\r\n", at);
        std::string line = reply.head.substr(at, eol - at);
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers[lower(line.substr(0, colon))] = value;
        at = eol + 2;
    }
    buffer_.erase(0, end + 4);
    // The final reply stays for the next call.
    if (reply.status / 100 == 1) return reply;  // interim reply, no body
    if (reply.has("content-length")) {
        auto length = static_cast<std::size_t>(std::stoull(reply.header("content-length")));
        while (buffer_.size() < length)
            if (!fill(deadline)) return std::nullopt;
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
    } else if (lower(reply.header("transfer-encoding")) == "chunked") {
        for (;;) {
            std::size_t line_end;
            while ((line_end = buffer_.find("\r\n")) == std::string::npos)
                if (!fill(deadline)) return std::nullopt;
            // Hexadecimal: for "10\r\n" line_end is 2 and size 16, so the chunk takes 2 + 2 + 16 +
            // 2 = 22 bytes.
            std::size_t size = std::stoull(buffer_.substr(0, line_end), nullptr, 16);
            while (buffer_.size() < line_end + 2 + size + 2)
                if (!fill(deadline)) return std::nullopt;
            reply.body += buffer_.substr(line_end + 2, size);
            buffer_.erase(0, line_end + 2 + size + 2);
            if (size == 0) break;
        }
    } else {
        // Without framing the body ends at the close, so a time-out here yields no reply.
        while (fill(deadline)) {
        }
        if (!eof_) return std::nullopt;
        reply.body = std::move(buffer_);
        buffer_.clear();
    }
    return reply;
}

bool Connection::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    // What arrives stays in buffer_, so read_reply() can still return it after the close.
    while (fill(deadline)) {
    }
    return eof_;
}

std::optional<Reply> exchange(std::string_view raw, std::chrono::milliseconds timeout) {
    Connection c;
    if (!c.connected()) return std::nullopt;
    c.send(raw);
    return c.read_reply(timeout);
}

std::string request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extra_headers) {
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n");
    if (!body.empty() || method == "POST" || method == "PUT")
        r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    // Each extra line must bring its own CRLF; the next append adds only the blank line.
    r.append(extra_headers);
    r.append("\r\n");
    r.append(body);
    return r;
}

}  // namespace e2e
