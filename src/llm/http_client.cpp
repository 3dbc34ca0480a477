#include "llm/http_client.hpp"

#include "ascii.hpp"
#include "http/field_limited_parser.hpp"
#include "llm/connection_pool.hpp"
#include "net.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace llm {

namespace {

struct Url {
    std::optional<tcp::endpoint> endpoint;  // none for a host name that stands for no address
    std::string host;                       // "127.0.0.1:11434", for the Host header and messages
    std::string name;                       // the host alone, without brackets
    std::string target;                     // "/api/tags"
};

// "http://HOST:PORT/PATH", HOST an IP address or a name; a name connects to `address` (the IP
// address it stands for, when known).
std::optional<Url> parse_url(std::string_view url, const std::string& address) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    auto slash = url.find('/');
    std::string_view host = url.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? "/" : url.substr(slash);
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name(host.substr(0, colon));
    if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    unsigned port = 0;
    for (char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    Url parsed{std::nullopt, std::string(host), name, std::string(target)};
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(name, ec);
    if (ec && !address.empty()) ip = asio::ip::make_address(address, ec);
    if (!ec) parsed.endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
    return parsed;
}

// A string body that takes at most max_reply_body bytes; more fails the read with
// http::error::body_limit. (Beast's own body limit, set once the head has been read, no longer
// applies to a declared length, and its string body reserves a declared length whole.)
struct CappedStringBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            if (length && *length <= max_reply_body) body_.reserve(static_cast<std::size_t>(*length));
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            const std::size_t coming = beast::buffer_bytes(buffers);
            if (body_.size() + coming > max_reply_body) {
                ec = http::error::body_limit;
                return 0;
            }
            for (auto b : beast::buffers_range_ref(buffers))
                body_.append(static_cast<const char*>(b.data()), b.size());
            ec = {};
            return coming;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using ResponseParser = http_wire::FieldLimitedParser<false, CappedStringBody>;

using Clock = std::chrono::steady_clock;

// The room a streamed body is read into.
constexpr std::size_t stream_read = 64 * 1024;

// "127.0.0.1:11434", "[::1]:11434": where a connection went, for messages.
std::string describe_endpoint(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// Errors after which a request sent on a kept-alive connection may go again on a new one.
bool closed_before_reply(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

}  // namespace

struct HttpExchange::State {
    Clock::time_point deadline;
    std::string method;
    std::string url;
    std::string address;  // the IP address a host name in `url` stands for
    HttpBody body;
    tcp::endpoint endpoint;
    IdleConnections* pool = nullptr;
    std::optional<tcp::socket> socket;
    std::optional<asio::steady_timer> timer;  // ends the exchange at the deadline
    bool timed_out = false;
    bool aborted = false;  // abort() ended it: no further step is taken
    bool failed = false;   // the connection cannot carry another exchange
    beast::flat_buffer buffer;
    std::optional<ResponseParser> parser;

    // `Get "http://...": ` ahead of a failure text.
    std::string describe(std::string_view what) const {
        std::string verb = method;
        for (std::size_t i = 1; i < verb.size(); ++i) verb[i] = ascii::lower(verb[i]);
        return verb + " \"" + url + "\": " + std::string(what);
    }

    // The outcome of an operation: an abort or a time-out once either has happened.
    boost::system::error_code settle(boost::system::error_code ec) {
        if (aborted)
            ec = asio::error::operation_aborted;
        else if (timed_out)
            ec = beast::error::timeout;
        if (ec) failed = true;
        return ec;
    }

    // Whether the next step may be taken at all.
    bool may_go_on() const { return !timed_out && !aborted; }

    void new_parser() {
        buffer.clear();
        parser.emplace();
        parser->header_limit(1u << 20);
        parser->body_limit(boost::none);
    }
};

HttpExchange::HttpExchange(const ExchangeSettings& settings, std::string_view method, std::string url,
                           std::string body, Cancellation* cancel)
    : HttpExchange(settings, method, std::move(url), HttpBody{std::move(body)}, cancel) {}

HttpExchange::HttpExchange(const ExchangeSettings& settings, std::string_view method, std::string url,
                           HttpBody body, Cancellation* cancel)
    : state_(std::make_shared<State>()) {
    state_->deadline = Clock::now() + settings.timeout;
    state_->method = std::string(method);
    state_->url = std::move(url);
    state_->address = settings.address;
    state_->body = std::move(body);
    state_->new_parser();
    cancel_ = when_cancelled(cancel, [this] { abort(); });
}

// A connection whose reply has been read whole, or has arrived whole without being read, goes
// back to the pool; any other is closed.
HttpExchange::~HttpExchange() {
    cancel_.reset();
    State& s = *state_;
    if (s.timer) s.timer->cancel();
    if (!s.pool || !s.socket || s.failed || s.timed_out || s.aborted) return;
    auto& parser = *s.parser;
    beast::error_code ec;
    while (!parser.is_done() && s.buffer.size() > 0) {
        const std::size_t used = parser.put(s.buffer.data(), ec);
        if (ec || used == 0) return;
        s.buffer.consume(used);
    }
    if (parser.is_done() && parser.keep_alive() && s.buffer.size() == 0)
        s.pool->give(s.endpoint, std::move(*s.socket));
}

int HttpExchange::status() const {
    return static_cast<int>(state_->parser->get().result_int());
}

std::optional<std::uint64_t> HttpExchange::declared_length() const {
    if (auto length = state_->parser->content_length()) return *length;
    return std::nullopt;
}

// When the timer reaches the deadline, the exchange has timed out: what it awaits is cancelled.
void HttpExchange::watch_deadline() {
    state_->timer->async_wait([weak = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
        auto state = weak.lock();
        if (ec || !state) return;
        state->timed_out = true;
        boost::system::error_code ignored;
        if (state->socket) state->socket->cancel(ignored);
    });
}

asio::awaitable<Status> HttpExchange::start() {
    State& s = *state_;
    const Error gone{"the client has gone"};
    if (s.aborted) co_return gone;
    auto url = parse_url(s.url, s.address);
    if (!url) co_return Error{s.describe("unsupported address")};
    if (!url->endpoint)
        co_return Error{s.describe("dial tcp: lookup " + url->name + ": not resolved at start-up")};
    const std::string headers_timeout =
        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

    auto executor = co_await asio::this_coro::executor;
    s.pool = &asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
    s.endpoint = *url->endpoint;
    s.timer.emplace(executor, s.deadline);
    watch_deadline();

    // The request head, written as Beast would write it; a POST's body follows from its pieces
    // in the same write.
    const bool post = s.method != "GET";
    std::string head = (post ? "POST " : "GET ") + url->target + " HTTP/1.1\r\nHost: " + url->host +
                       "\r\nUser-Agent: velk-backend/" VELK_VERSION "\r\n";
    if (post)
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(s.body.size()) + "\r\n";
    head += "\r\n";
    std::vector<asio::const_buffer> request{asio::buffer(head)};
    if (post) {
        request.push_back(asio::buffer(s.body.head));
        for (const TextPieces::Borrowed& piece : s.body.rest) {
            request.push_back(asio::buffer(piece.text.data(), piece.text.size()));
            request.push_back(asio::buffer(piece.after));
        }
    }

    for (bool may_reuse = true;; may_reuse = false) {
        if (may_reuse) s.socket = s.pool->take(s.endpoint);
        const bool reused = s.socket.has_value();
        s.failed = false;
        if (!reused) {
            s.socket.emplace(executor);
            boost::system::error_code connect_ec;
            if (s.may_go_on()) std::tie(connect_ec) = co_await s.socket->async_connect(s.endpoint, use_tuple);
            if (auto ec = s.settle(connect_ec)) {
                if (s.aborted) co_return gone;
                if (ec == beast::error::timeout) co_return Error{s.describe(headers_timeout)};
                co_return Error{s.describe("dial tcp " + describe_endpoint(s.endpoint) +
                                           ": connect: " + ascii::lower_first(ec.message()))};
            }
            boost::system::error_code ignored;
            s.socket->set_option(tcp::no_delay(true), ignored);
        }
        s.new_parser();
        boost::system::error_code ec;
        std::size_t written = 0;
        if (s.may_go_on()) std::tie(ec, written) = co_await asio::async_write(*s.socket, request, use_tuple);
        ec = s.settle(ec);
        bool nothing_back = false;
        if (!ec) {
            boost::system::error_code read_ec;
            std::size_t read = 0;
            if (s.may_go_on())
                std::tie(read_ec, read) =
                    co_await http::async_read_header(*s.socket, s.buffer, *s.parser, use_tuple);
            ec = s.settle(read_ec);
            nothing_back = ec && !s.parser->got_some() && s.buffer.size() == 0;
        }
        // A kept-alive connection that the service closed meanwhile: once more on a new one, when
        // nothing was sent or the request is a GET that nothing answered.
        if (s.aborted) co_return gone;
        if (reused && closed_before_reply(ec) && (written == 0 || (s.method == "GET" && nothing_back))) {
            s.socket.reset();
            continue;
        }
        if (ec == beast::error::timeout) co_return Error{s.describe(headers_timeout)};
        if (ec == http::error::end_of_stream || ec == http::error::partial_message)
            co_return Error{s.describe("EOF")};
        if (ec && ec.category() == http::make_error_code(http::error::bad_version).category())
            co_return Error{s.describe("malformed HTTP response: " + ec.message())};
        if (ec) co_return Error{s.describe(ascii::lower_first(ec.message()))};
        co_return Status{};
    }
}

namespace {

// The text of a failed body read.
Error body_error(const boost::system::error_code& ec, bool aborted) {
    if (aborted) return Error{"the client has gone"};
    if (ec == beast::error::timeout)
        return Error{"context deadline exceeded (Client.Timeout or context cancellation while reading body)"};
    if (ec == http::error::partial_message || ec == http::error::end_of_stream)
        return Error{"unexpected EOF"};
    if (ec == http::error::body_limit)
        return Error{"reply larger than " + std::to_string(max_reply_body >> 20) + " MiB"};
    return Error{ascii::lower_first(ec.message())};
}

}  // namespace

asio::awaitable<BodyRead> HttpExchange::read_body() {
    State& s = *state_;
    boost::system::error_code read_ec;
    std::size_t read = 0;
    if (s.may_go_on())
        std::tie(read_ec, read) = co_await http::async_read(*s.socket, s.buffer, *s.parser, use_tuple);
    const auto ec = s.settle(read_ec);
    BodyRead outcome{std::move(s.parser->get().body()), Status{}};
    if (ec) outcome.status = body_error(ec, s.aborted);
    co_return outcome;
}

asio::awaitable<Result<std::string>> HttpExchange::read_some(std::chrono::milliseconds silence) {
    State& s = *state_;
    if (s.parser->is_done()) co_return std::string();
    if (s.timer && s.may_go_on()) {
        s.timer->expires_after(silence);
        watch_deadline();
    }
    // Reads of up to 64 KiB, not the 512 bytes a buffer without room gets.
    s.buffer.reserve(stream_read);
    boost::system::error_code read_ec;
    while (!read_ec && s.may_go_on() && s.parser->get().body().empty() && !s.parser->is_done()) {
        std::size_t read = 0;
        std::tie(read_ec, read) = co_await http::async_read_some(*s.socket, s.buffer, *s.parser, use_tuple);
    }
    // The read stops after the first chunk: every other whole chunk that came with it goes out
    // with it, so that pieces that arrive together are handed on together (one chunk a call
    // cost a write to the client for each piece). Nothing more is waited for; an error in what
    // is left shows on the next read.
    while (!read_ec && s.may_go_on() && !s.parser->is_done() && s.buffer.size() > 0) {
        beast::error_code parse_ec;
        const std::size_t used = s.parser->put(s.buffer.data(), parse_ec);
        s.buffer.consume(used);
        if (parse_ec || used == 0) break;
    }
    const auto ec = s.settle(read_ec);
    if (ec) co_return body_error(ec, s.aborted);
    std::string piece = std::move(s.parser->get().body());
    s.parser->get().body().clear();
    co_return piece;
}

bool HttpExchange::done() const {
    return state_->parser->is_done();
}

void HttpExchange::abort() {
    State& s = *state_;
    s.aborted = true;
    s.failed = true;
    boost::system::error_code ignored;
    if (s.socket) s.socket->close(ignored);
}

}  // namespace llm
