#pragma once
// A reply: what a handler (or the server itself) answers, the reply forms every handler shares,
// and the one writer of a reply's head on the wire.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

// The reply of one request: a header map, a status set once, and body bytes. The connection turns
// it into HTTP after the handler has finished.
class ReplyWriter {
public:
    // Sets a header, replacing all earlier values (names compare without regard to case).
    // No effect once the status is set.
    void set_header(std::string_view name, std::string_view value);
    // Sets the status; the first one set stays, and headers are fixed from then on.
    void set_status(int status);
    // Appends body bytes; the first write sets status 200 if no status was set.
    void write(std::string bytes);

    int status() const { return status_ == 0 ? 200 : status_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }

private:
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
};

// Sets the three cross-origin headers; every handler calls it first.
void setCORSHeaders(ReplyWriter& w);

// The JSON reply: Content-Type application/json, then `json` and a line feed in a single write.
void write_json(ReplyWriter& w, std::string json);

// The plain-text error reply: Content-Type text/plain; charset=utf-8 and X-Content-Type-Options
// nosniff, the status, then `message` and a line feed.
void write_error(ReplyWriter& w, int status, std::string_view message);

// The server's own reply to a request it refuses before any handler sees it (a malformed request,
// a header too large, an unmet expectation): plain text "<status> <reason>", e.g.
// "400 Bad Request".
ReplyWriter stock_reply(int status);

// Writes into `out` the head of `reply` as sent: status line, the reply's headers in their order,
// Date, Content-Length and, where the connection's fate needs saying, Connection. Written by hand:
// for a small reply this is most of the work of serving it.
void write_head(std::string& out, const ReplyWriter& reply, unsigned request_version, bool keep_alive);

}  // namespace api
