#pragma once
// A reply: what a handler (or the server itself) answers, the reply forms every handler shares,
// and the one writer of a reply's head on the wire.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

    // Streams: sends `bytes` to the client now, as one piece of a reply whose length is not
    // known ahead (chunked; HTTP/1.0 gets the bytes as they are and the connection closes at the
    // end). The first piece sets status 200 if none was set and sends the head. Waits until the
    // piece has gone, so a slow client slows the handler down; false when the client has gone.
    boost::asio::awaitable<bool> stream(std::string bytes);
    bool streamed() const { return streamed_; }

    int status() const { return status_ == 0 ? 200 : status_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }

    // Where streamed pieces go: set by the connection before the handler runs.
    using Sink = std::function<boost::asio::awaitable<bool>(const ReplyWriter&, std::string_view)>;
    void set_sink(Sink sink) { sink_ = std::move(sink); }

private:
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    bool streamed_ = false;
    Sink sink_;
};

// Sets the three cross-origin headers; every handler calls it first.
void setCORSHeaders(ReplyWriter& w);

// The JSON reply: Content-Type application/json, then `json` and a line feed in a single write.
void write_json(ReplyWriter& w, std::string json);

// The plain-text error reply: Content-Type text/plain; charset=utf-8 and X-Content-Type-Options
// nosniff, the status, then `message` and a line feed.
void write_error(ReplyWriter& w, int status, std::string_view message);

// A refusal in the form the handlers' own refusals take (405, 400): the plain-text error reply,
// with the CORS headers. Used for the refusals the server makes for a route (403, 413).
ReplyWriter refusal(int status, std::string_view message);

// The server's own reply to a request it refuses before any handler sees it (a malformed request,
// a header too large, an unmet expectation): plain text "<status> <reason>", e.g.
// "400 Bad Request".
ReplyWriter stock_reply(int status);

// Writes into `out` the head of `reply` as sent: status line, the reply's headers in their order,
// Date, Content-Length and, where the connection's fate needs saying, Connection. Written by hand:
// for a small reply this is most of the work of serving it.
void write_head(std::string& out, const ReplyWriter& reply, unsigned request_version, bool keep_alive);

// The head of a streamed reply: as write_head, with "Transfer-Encoding: chunked" (HTTP/1.1) in
// place of Content-Length, or for HTTP/1.0 neither and "Connection: close".
void write_stream_head(std::string& out, const ReplyWriter& reply, unsigned request_version, bool keep_alive);

}  // namespace api
