#include "api/connection.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/path.hpp"
#include "http/field_limited_parser.hpp"
#include "net.hpp"
#include "platform/log.hpp"

namespace {

// Request headers may take up to 1 MiB (plus slack for the request line); bodies are unlimited.
constexpr std::uint32_t header_limit = (1u << 20) + 4096;

// Bodies longer than this are read in chunks of read_chunk bytes.
constexpr std::size_t large_body = 16 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;

// A request body that is either kept in memory or consumed and dropped, as the route decides
// once the header has been read.
struct RequestBody {
    struct value_type {
        std::string data;
        bool keep = false;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            // Reserve for a declared length, but not blindly for a huge one that may never come.
            if (body_.keep && length) body_.data.reserve(std::min<std::uint64_t>(*length, 64u << 20));
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                if (body_.keep) body_.data.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = http_wire::FieldLimitedParser<true, RequestBody>;

// The Date header value for now, in the HTTP form ("Tue, 15 Dec 2026 04:34:03 GMT"), cached
// for the current second.
std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local std::array<char, 32> text{};
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {text.data(), length};
}

bool iequals(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

// A reply the connection itself gives (not a handler): plain text, then the connection closes.
asio::awaitable<void> write_refusal(tcp::socket& socket, http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::date, http_date());
    res.body() = std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status));
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(socket, res, use_tuple);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

struct Outcome {
    ReplyWriter reply;
    bool close = false;  // close the connection after this reply
};

// The reply to a request whose target is "*".
Outcome asterisk_reply(const std::string& method) {
    Outcome out;
    if (method == "OPTIONS") {
        out.reply.write_header(200);
    } else {
        out.reply.write_header(400);
        out.close = true;
    }
    return out;
}

// The reply to a request whose path is not in canonical form.
Outcome redirect_reply(const std::string& method, const std::string& clean, const Target& target) {
    Outcome out;
    std::string location = escape_path(clean);
    if (!target.raw_query.empty()) location.append("?").append(target.raw_query);
    out.reply.set_header("Location", location);
    if (method == "GET" || method == "HEAD") out.reply.set_header("Content-Type", "text/html; charset=utf-8");
    out.reply.write_header(301);
    if (method == "GET") {
        std::string escaped;
        for (char c : location) {
            switch (c) {
                case '&':
                    escaped += "&amp;";
                    break;
                case '<':
                    escaped += "&lt;";
                    break;
                case '>':
                    escaped += "&gt;";
                    break;
                case '"':
                    escaped += "&#34;";
                    break;
                case '\'':
                    escaped += "&#39;";
                    break;
                default:
                    escaped += c;
            }
        }
        out.reply.write("<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
    }
    return out;
}

// The head of the reply to a request: status line, the handler's headers in their order, Date,
// Content-Length and, where the connection's fate needs saying, Connection. Written by hand: for
// a small reply this is most of the work of serving it.
void write_head(std::string& head, const Outcome& out, unsigned version, bool keep) {
    const int status = out.reply.status();
    head.assign("HTTP/1.1 ");
    head.append(std::to_string(status)).push_back(' ');
    head.append(http::obsolete_reason(static_cast<http::status>(status))).append("\r\n");
    for (const auto& [name, value] : out.reply.headers())
        head.append(name).append(": ").append(value).append("\r\n");
    head.append("Date: ").append(http_date()).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(out.reply.body().size())).append("\r\n");
    if (!keep)
        head.append("Connection: close\r\n");
    else if (version < 11)
        head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
}

bool is_closed_by_peer(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted;
}

asio::awaitable<void> serve(tcp::socket& socket, const RouteTable& routes, APIServer& server) {
    beast::flat_buffer buffer;
    std::string head;  // each reply's head, in storage kept from one reply to the next
    for (;;) {
        RequestParser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);

        auto [read_ec, read_n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
        if (read_ec) {
            if (read_ec == http::error::header_limit)
                co_await write_refusal(socket, http::status::request_header_fields_too_large);
            else if (!is_closed_by_peer(read_ec))
                co_await write_refusal(socket, http::status::bad_request);
            co_return;
        }
        auto& header = parser.get().base();
        if (header.version() >= 11 && header.count(http::field::host) != 1) {
            co_await write_refusal(socket, http::status::bad_request);
            co_return;
        }

        Request request;
        request.method = std::string(header.method_string());
        std::string_view raw_target = header.target();

        // Decide who answers, and so whether the body is wanted.
        std::optional<Target> target;
        std::string clean;
        const Route* route = nullptr;
        if (raw_target != "*") {
            target = parse_target(raw_target);
            if (!target) {
                co_await write_refusal(socket, http::status::bad_request);
                co_return;
            }
            clean = clean_path(target->path);
            if (clean == target->path) route = &match_route(routes, clean);
        }
        bool keep_body = route != nullptr && route->reads_body;
        parser.get().body().keep = keep_body;

        bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        auto expect = header[http::field::expect];
        bool skip_body = false;
        if (!expect.empty() && header.version() >= 11) {
            if (!iequals(expect, "100-continue")) {
                co_await write_refusal(socket, http::status::expectation_failed);
                co_return;
            }
            if (has_body && keep_body) {
                static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(interim), use_tuple);
                if (ec) co_return;
            } else if (has_body) {
                skip_body = true;  // the client waits for a go-ahead that will not come: answer, then close
            }
        }
        if (!skip_body && !parser.is_done()) {
            // A large body comes in reads of up to 64 KiB, not of the few hundred bytes the buffer
            // has room for after the header; the buffer shrinks back after the request.
            if (parser.chunked() || parser.content_length().value_or(0) > large_body)
                buffer.reserve(read_chunk);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
            if (ec) {
                if (!is_closed_by_peer(ec)) co_await write_refusal(socket, http::status::bad_request);
                co_return;
            }
        }
        request.body = std::move(parser.get().body().data);

        Outcome out;
        if (!target) {
            out = asterisk_reply(request.method);
        } else if (!route) {
            out = redirect_reply(request.method, clean, *target);
        } else {
            request.path = std::move(clean);
            co_await (server.*(route->handler))(out.reply, request);
        }
        out.close = out.close || skip_body;

        if (buffer.capacity() > large_body) buffer.shrink_to_fit();
        const bool keep = !out.close && parser.keep_alive();
        write_head(head, out, header.version(), keep);
        const bool head_only = request.method == "HEAD";
        const std::array<asio::const_buffer, 2> reply{
            asio::buffer(head), head_only ? asio::const_buffer{} : asio::buffer(out.reply.body())};
        if (auto [ec, n] = co_await asio::async_write(socket, reply, use_tuple); ec) co_return;
        if (!keep) {
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const RouteTable& routes, APIServer& server) {
    try {
        co_await serve(socket, routes, server);
    } catch (const std::exception& e) {
        beast::error_code ec;
        auto peer = socket.remote_endpoint(ec);
        platform::log_line(
            "http: panic serving " +
            (ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port())) + ": " +
            e.what());
    }
    beast::error_code ignored;
    socket.close(ignored);
}
