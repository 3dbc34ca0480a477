#pragma once
// A plain-HTTP client for the model service. Each exchange has one overall deadline that covers
// connecting, sending, the reply head and reading the body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"
#include "llm/text_pieces.hpp"

namespace llm {

// What each exchange of a client with the model service is given: an overall time-out, and
// where a host name leads.
struct ExchangeSettings {
    std::chrono::milliseconds timeout;
    // The IP address a URL whose host is a name connects to (resolved once, at start-up); empty
    // when URLs name IP addresses only, or the name could not be resolved.
    std::string address{};
};

// The most of a reply body read_body() takes: beyond it the read fails with "reply larger than
// 64 MiB".
inline constexpr std::size_t max_reply_body = std::size_t{64} << 20;

// A request body in pieces sent one after another: the borrowed ones are not copied, and must
// stay valid until start() has finished.
using HttpBody = TextPieces;

// A body read to its end, or as far as it came before the reading failed.
struct BodyRead {
    std::string body;  // all of it, or what had arrived
    Status status;     // why the reading stopped early, if it did ("unexpected EOF", a time-out)
};

// One request and its reply. start() sends the request and reads the reply head; read_body()
// then reads the whole body. When the exchange is dropped, its connection is kept for a later
// exchange if the whole reply has arrived and leaves it open (an idle one is closed after two
// seconds), and closed otherwise.
class HttpExchange {
public:
    // `url` is "http://<host>:<port><path>", the host an IP address, or a name that the client's
    // `address` stands for. A POST sends `body` with Content-Type
    // application/json and its Content-Length; a GET sends no body. When `cancel` fires (or has
    // fired: it is sticky) the exchange ends at once, as abort() ends it, whatever step it is at,
    // and no step after it is taken.
    HttpExchange(const ExchangeSettings& settings, std::string_view method, std::string url,
                 std::string body = {}, Cancellation* cancel = nullptr);
    HttpExchange(const ExchangeSettings& settings, std::string_view method, std::string url, HttpBody body,
                 Cancellation* cancel = nullptr);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Connects, sends the request and reads the reply's status line and headers. The error text
    // names the method and URL, e.g. `Get "http://127.0.0.1:11434/api/tags": dial tcp
    // 127.0.0.1:11434: connect: connection refused`.
    boost::asio::awaitable<Status> start();

    // The reply's status code, after start() succeeded.
    int status() const;
    // The length of the reply body its head declares, if it declares one.
    std::optional<std::uint64_t> declared_length() const;

    // Reads the whole reply body, up to max_reply_body.
    boost::asio::awaitable<BodyRead> read_body();

    // Reads what has come of the body since the last call, waiting at most `silence` for it: the
    // deadline moves with each piece, so a long body that keeps coming is not cut. Errors as for
    // read_body(). An empty piece comes only with done().
    boost::asio::awaitable<Result<std::string>> read_some(std::chrono::milliseconds silence);
    // Whether the whole body has been read.
    bool done() const;
    // Closes the connection at once: the peer sees its client go. The exchange cannot go on:
    // every step after it fails with "the client has gone".
    void abort();

private:
    void watch_deadline();

    struct State;
    std::shared_ptr<State> state_;  // shared with the deadline timer's handler
    Cancellation::Registration cancel_;
};

}  // namespace llm
