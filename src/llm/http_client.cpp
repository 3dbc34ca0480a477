#include "llm/http_client.hpp"

#include "http/field_limited_parser.hpp"
#include "net.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace {

struct Url {
    tcp::endpoint endpoint;
    std::string host;    // "127.0.0.1:11434", for the Host header and messages
    std::string target;  // "/api/tags"
};

std::optional<Url> parse_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    auto slash = url.find('/');
    std::string_view host = url.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? "/" : url.substr(slash);
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string address(host.substr(0, colon));
    if (address.size() > 2 && address.front() == '[') address = address.substr(1, address.size() - 2);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::nullopt;
    unsigned port = 0;
    for (char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return Url{tcp::endpoint(ip, static_cast<unsigned short>(port)), std::string(host), std::string(target)};
}

using ResponseParser = http_wire::FieldLimitedParser<false, http::string_body>;

using Clock = std::chrono::steady_clock;

// How long a kept-alive connection may wait in the pool, and how many may wait at once.
constexpr auto idle_timeout = std::chrono::seconds(2);
constexpr std::size_t max_idle = 64;
// A connection used this recently is taken without asking the kernel whether its peer closed it:
// a kept-alive service does not close a connection within milliseconds of answering on it.
constexpr auto recently_used = std::chrono::milliseconds(5);

// True while the peer of an idle connection has neither closed it nor sent anything.
bool still_idle(tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block;
}

// Idle kept-alive connections to the model service, one pool per I/O context, so that none
// outlives the context its socket belongs to. A connection comes here only after a whole reply
// that leaves it open; it is taken again only while its peer has not closed it, and closed after
// idle_timeout (a timer reaps it, so that an idle server holds no connection for long).
class IdleConnections : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit IdleConnections(asio::execution_context& context) : service(context) {}

    // The most recently used idle connection to `endpoint`, if one is still usable.
    std::optional<tcp::socket> take(const tcp::endpoint& endpoint) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (std::size_t i = idle_.size(); i-- > 0;) {
            if (idle_[i].endpoint != endpoint) continue;
            Idle entry = std::move(idle_[i]);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            const auto idle = now - entry.since;
            if (idle < recently_used || (idle < idle_timeout && still_idle(entry.socket)))
                return std::move(entry.socket);
        }
        return std::nullopt;
    }

    void give(const tcp::endpoint& endpoint, tcp::socket socket) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        if (!socket.non_blocking()) {  // for still_idle(); set once per connection
            boost::system::error_code ec;
            socket.non_blocking(true, ec);
            if (ec) return;
        }
        if (idle_.size() >= max_idle) idle_.erase(idle_.begin());
        if (!reaper_) reaper_.emplace(socket.get_executor());
        idle_.push_back(Idle{endpoint, std::move(socket), Clock::now()});
        if (!reaping_) reap_at(idle_.front().since + idle_timeout);
    }

private:
    struct Idle {
        tcp::endpoint endpoint;
        tcp::socket socket;
        Clock::time_point since;
    };

    void shutdown() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        idle_.clear();
        reaper_.reset();
    }

    // Called with mutex_ held.
    void reap_at(Clock::time_point when) {
        reaping_ = true;
        reaper_->expires_at(when);
        reaper_->async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            std::erase_if(idle_, [now](const Idle& entry) { return now - entry.since >= idle_timeout; });
            reaping_ = false;
            if (!idle_.empty() && !stopped_) reap_at(idle_.front().since + idle_timeout);
        });
    }

    std::mutex mutex_;
    std::vector<Idle> idle_;  // oldest first
    std::optional<asio::steady_timer> reaper_;
    bool reaping_ = false;
    bool stopped_ = false;
};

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
    HttpBody body;
    tcp::endpoint endpoint;
    IdleConnections* pool = nullptr;
    std::optional<tcp::socket> socket;
    std::optional<asio::steady_timer> timer;  // ends the exchange at the deadline
    bool timed_out = false;
    bool failed = false;  // the connection cannot carry another exchange
    beast::flat_buffer buffer;
    std::optional<ResponseParser> parser;

    // `Get "http://...": ` ahead of a failure text.
    std::string describe(std::string_view what) const {
        std::string verb = method;
        for (std::size_t i = 1; i < verb.size(); ++i)
            verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
        return verb + " \"" + url + "\": " + std::string(what);
    }

    // The outcome of an operation, as a time-out once the deadline has passed.
    boost::system::error_code settle(boost::system::error_code ec) {
        if (timed_out) ec = beast::error::timeout;
        if (ec) failed = true;
        return ec;
    }

    void new_parser() {
        buffer.clear();
        parser.emplace();
        parser->header_limit(1u << 20);
        parser->body_limit(boost::none);
    }
};

HttpExchange::HttpExchange(const HttpClient& client, std::string_view method, std::string url,
                           std::string body)
    : HttpExchange(client, method, std::move(url), HttpBody{std::move(body), {}, {}}) {}

HttpExchange::HttpExchange(const HttpClient& client, std::string_view method, std::string url, HttpBody body)
    : state_(std::make_shared<State>()) {
    state_->deadline = Clock::now() + client.timeout;
    state_->method = std::string(method);
    state_->url = std::move(url);
    state_->body = std::move(body);
    state_->new_parser();
}

// A connection whose reply has been read whole, or has arrived whole without being read, goes
// back to the pool; any other is closed.
HttpExchange::~HttpExchange() {
    State& s = *state_;
    if (s.timer) s.timer->cancel();
    if (!s.pool || !s.socket || s.failed || s.timed_out) return;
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

asio::awaitable<Status> HttpExchange::start() {
    State& s = *state_;
    auto url = parse_url(s.url);
    if (!url) co_return Error{s.describe("unsupported address")};
    const std::string headers_timeout =
        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

    auto executor = co_await asio::this_coro::executor;
    s.pool = &asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
    s.endpoint = url->endpoint;
    s.timer.emplace(executor, s.deadline);
    s.timer->async_wait([weak = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
        auto state = weak.lock();
        if (ec || !state) return;
        state->timed_out = true;
        boost::system::error_code ignored;
        if (state->socket) state->socket->cancel(ignored);
    });

    // The request head, written as Beast would write it; a POST's body follows from its pieces
    // in the same write.
    const bool post = s.method != "GET";
    std::string head = (post ? "POST " : "GET ") + url->target + " HTTP/1.1\r\nHost: " + url->host +
                       "\r\nUser-Agent: velk-backend/1.0.0\r\n";
    if (post) {
        const std::size_t length = s.body.head.size() + s.body.borrowed.size() + s.body.tail.size();
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n";
    }
    head += "\r\n";
    std::array<asio::const_buffer, 4> request{asio::buffer(head), asio::const_buffer{}, asio::const_buffer{},
                                              asio::const_buffer{}};
    if (post) {
        request[1] = asio::buffer(s.body.head);
        request[2] = asio::buffer(s.body.borrowed.data(), s.body.borrowed.size());
        request[3] = asio::buffer(s.body.tail);
    }

    for (bool may_reuse = true;; may_reuse = false) {
        if (may_reuse) s.socket = s.pool->take(url->endpoint);
        const bool reused = s.socket.has_value();
        s.failed = false;
        if (!reused) {
            s.socket.emplace(executor);
            boost::system::error_code connect_ec;
            if (!s.timed_out)
                std::tie(connect_ec) = co_await s.socket->async_connect(url->endpoint, use_tuple);
            if (auto ec = s.settle(connect_ec)) {
                if (ec == beast::error::timeout) co_return Error{s.describe(headers_timeout)};
                co_return Error{
                    s.describe("dial tcp " + url->host + ": connect: " + lower_first(ec.message()))};
            }
            boost::system::error_code ignored;
            s.socket->set_option(tcp::no_delay(true), ignored);
        }
        s.new_parser();
        boost::system::error_code ec;
        std::size_t written = 0;
        if (!s.timed_out) std::tie(ec, written) = co_await asio::async_write(*s.socket, request, use_tuple);
        ec = s.settle(ec);
        bool nothing_back = false;
        if (!ec) {
            boost::system::error_code read_ec;
            std::size_t read = 0;
            if (!s.timed_out)
                std::tie(read_ec, read) =
                    co_await http::async_read_header(*s.socket, s.buffer, *s.parser, use_tuple);
            ec = s.settle(read_ec);
            nothing_back = ec && !s.parser->got_some() && s.buffer.size() == 0;
        }
        // A kept-alive connection that the service closed meanwhile: once more on a new one, when
        // nothing was sent or the request is a GET that nothing answered.
        if (reused && closed_before_reply(ec) && (written == 0 || (s.method == "GET" && nothing_back))) {
            s.socket.reset();
            continue;
        }
        if (ec == beast::error::timeout) co_return Error{s.describe(headers_timeout)};
        if (ec == http::error::end_of_stream || ec == http::error::partial_message)
            co_return Error{s.describe("EOF")};
        if (ec && ec.category() == http::make_error_code(http::error::bad_version).category())
            co_return Error{s.describe("malformed HTTP response: " + ec.message())};
        if (ec) co_return Error{s.describe(lower_first(ec.message()))};
        co_return Status{};
    }
}

asio::awaitable<Result<std::string>> HttpExchange::read_body(std::string* partial) {
    State& s = *state_;
    boost::system::error_code read_ec;
    std::size_t read = 0;
    if (!s.timed_out)
        std::tie(read_ec, read) = co_await http::async_read(*s.socket, s.buffer, *s.parser, use_tuple);
    const auto ec = s.settle(read_ec);
    if (!ec) co_return std::move(s.parser->get().body());
    if (partial) *partial = std::move(s.parser->get().body());
    if (ec == beast::error::timeout)
        co_return Error{
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)"};
    if (ec == http::error::partial_message || ec == http::error::end_of_stream)
        co_return Error{"unexpected EOF"};
    co_return Error{lower_first(ec.message())};
}
