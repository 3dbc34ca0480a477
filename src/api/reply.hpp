#pragma once
// A reply: what a handler (or the server itself) answers with, the reply forms every handler
// shares, and the one writer of a reply's head on the wire.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The reply to one request: a status, headers in the order they go out, and a body. A handler
// returns it; the connection writes it.
struct Reply {
    int status = 200;
    Headers headers;
    std::string body;
    // The reply went out in pieces through the client link (ClientLink::send_piece) while the
    // handler ran, with this status and these headers; `body` is not sent.
    bool streamed = false;

    // Sets a header, replacing all earlier values (names compare without regard to case).
    void set_header(std::string_view name, std::string_view value);
};

// Sets the three cross-origin headers; every handler's reply carries them, first.
void setCORSHeaders(Reply& reply);

// The JSON reply: Content-Type application/json, then `json` and a line feed as the body.
void write_json(Reply& reply, std::string json);

// The plain-text error reply: Content-Type text/plain; charset=utf-8 and X-Content-Type-Options
// nosniff, the status, then `message` and a line feed. Headers set before stay.
void write_error(Reply& reply, int status, std::string_view message);

// A reply with the CORS headers and nothing else yet: where every handler's reply starts.
Reply cors_reply(int status = 200);

// The JSON reply of a handler (with the CORS headers), status 200.
Reply json_reply(std::string json);

// The plain-text error reply of a handler (with the CORS headers): its refusals (405, 400), and
// those the server makes for a route (403, 413).
Reply error_reply(int status, std::string_view message);

// 503 "Server busy" (what is held would pass the memory budget, or the service is stopping), with
// Retry-After: 1.
Reply server_busy();

// The server's own reply to a request it refuses before any handler sees it (a malformed request,
// a header too large, an unmet expectation): plain text "<status> <reason>", e.g.
// "400 Bad Request".
Reply stock_reply(int status);

// Writes into `out` the head of `reply` as sent: status line, the reply's headers in their order,
// Date, Content-Length and, where the connection's fate needs saying, Connection. Written by hand:
// for a small reply this is most of the work of serving it.
void write_head(std::string& out, const Reply& reply, unsigned request_version, bool keep_alive);

// The head of a streamed reply: as write_head, with "Transfer-Encoding: chunked" (HTTP/1.1) in
// place of Content-Length, or for HTTP/1.0 neither and "Connection: close".
void write_stream_head(std::string& out, const Reply& reply, unsigned request_version, bool keep_alive);

}  // namespace api
