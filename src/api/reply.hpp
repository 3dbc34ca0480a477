#pragma once
// What a handler answers through, and the reply forms every handler shares.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The reply of one request: a header map, a status sent once, and body bytes. The connection
// turns it into HTTP after the handler has finished.
class ReplyWriter {
public:
    // Sets a header, replacing all earlier values (names compare without regard to case).
    // No effect once the status has been sent.
    void set_header(std::string_view name, std::string_view value);
    // Sends the status; later calls have no effect.
    void write_header(int status);
    // Appends body bytes; the first write sends status 200 if no status was sent.
    void write(std::string bytes);

    int status() const { return status_ == 0 ? 200 : status_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    std::string& body() { return body_; }

private:
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
};

// Sets Content-Type application/json and writes `json` and a line feed in a single write.
void write_json(ReplyWriter& w, std::string json);

// Sets Content-Type text/plain; charset=utf-8 and X-Content-Type-Options nosniff, sends
// `status`, and writes `message` and a line feed.
void write_error(ReplyWriter& w, int status, std::string_view message);

// The three cross-origin headers every handler sets first.
void set_cors_headers(ReplyWriter& w);
