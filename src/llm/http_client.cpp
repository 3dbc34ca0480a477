#include "llm/http_client.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

}  // namespace

struct HttpExchange::State {
    std::chrono::steady_clock::time_point deadline;
    std::string method;
    std::string url;
    std::string body;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;

    // `Get "http://...": ` ahead of a failure text.
    std::string describe(std::string_view what) const {
        std::string verb = method;
        for (std::size_t i = 1; i < verb.size(); ++i) verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
        return verb + " \"" + url + "\": " + std::string(what);
    }
};

HttpExchange::HttpExchange(const HttpClient& client, std::string_view method, std::string url, std::string body)
    : state_(std::make_unique<State>()) {
    state_->deadline = std::chrono::steady_clock::now() + client.timeout;
    state_->method = std::string(method);
    state_->url = std::move(url);
    state_->body = std::move(body);
    state_->parser.header_limit(1u << 20);
    state_->parser.body_limit(boost::none);
}

HttpExchange::~HttpExchange() = default;

int HttpExchange::status() const { return static_cast<int>(state_->parser.get().result_int()); }

asio::awaitable<Status> HttpExchange::start() {
    State& s = *state_;
    auto url = parse_url(s.url);
    if (!url) co_return Error{s.describe("unsupported address")};

    s.stream.emplace(co_await asio::this_coro::executor);
    auto& stream = *s.stream;
    stream.expires_at(s.deadline);
    auto [connect_ec] = co_await stream.async_connect(url->endpoint, use_tuple);
    if (connect_ec) {
        if (connect_ec == beast::error::timeout)
            co_return Error{s.describe("context deadline exceeded (Client.Timeout exceeded while awaiting headers)")};
        co_return Error{s.describe("dial tcp " + url->host + ": connect: " + lower_first(connect_ec.message()))};
    }

    http::request<http::string_body> req{s.method == "GET" ? http::verb::get : http::verb::post, url->target, 11};
    req.set(http::field::host, url->host);
    req.set(http::field::user_agent, "velk-backend/1.0.0");
    if (s.method != "GET") {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(s.body);
        req.prepare_payload();
    }
    stream.expires_at(s.deadline);
    auto [write_ec, written] = co_await http::async_write(stream, req, use_tuple);
    if (!write_ec) {
        stream.expires_at(s.deadline);
        auto [read_ec, read] = co_await http::async_read_header(stream, s.buffer, s.parser, use_tuple);
        write_ec = read_ec;
    }
    if (write_ec == beast::error::timeout)
        co_return Error{s.describe("context deadline exceeded (Client.Timeout exceeded while awaiting headers)")};
    if (write_ec == http::error::end_of_stream || write_ec == http::error::partial_message)
        co_return Error{s.describe("EOF")};
    if (write_ec && write_ec.category() == http::make_error_code(http::error::bad_version).category())
        co_return Error{s.describe("malformed HTTP response: " + write_ec.message())};
    if (write_ec) co_return Error{s.describe(lower_first(write_ec.message()))};
    co_return std::nullopt;
}

asio::awaitable<Result<std::string>> HttpExchange::read_body(std::string* partial) {
    State& s = *state_;
    s.stream->expires_at(s.deadline);
    auto [ec, n] = co_await http::async_read(*s.stream, s.buffer, s.parser, use_tuple);
    if (!ec) co_return std::move(s.parser.get().body());
    if (partial) *partial = std::move(s.parser.get().body());
    if (ec == beast::error::timeout)
        co_return Error{"context deadline exceeded (Client.Timeout or context cancellation while reading body)"};
    if (ec == http::error::partial_message || ec == http::error::end_of_stream) co_return Error{"unexpected EOF"};
    co_return Error{lower_first(ec.message())};
}
