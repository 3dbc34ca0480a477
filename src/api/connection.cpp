#include "api/connection.hpp"

#include <array>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "api/dispatch.hpp"
#include "api/request_parser.hpp"
#include "ascii.hpp"
#include "net.hpp"

namespace api {

namespace {

// Bodies longer than this are read in chunks of read_chunk bytes.
constexpr std::size_t large_body = 16 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;

bool is_closed_by_peer(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted;
}

RequestHead head_of(const http::request_header<>& header) {
    RequestHead head;
    head.method = header.method_string();
    head.target = header.target();
    head.version = header.version();
    head.host_fields = header.count(http::field::host);
    head.host = header[http::field::host];
    if (auto origin = header.find(http::field::origin); origin != header.end()) head.origin = origin->value();
    head.expect = header[http::field::expect];
    return head;
}

// Writes `reply` (headers only for HEAD); false when the connection is to close after it, or the
// write failed.
asio::awaitable<bool> send(tcp::socket& socket, std::string& head, const ReplyWriter& reply,
                           std::string_view method, unsigned version, bool keep_alive) {
    write_head(head, reply, version, keep_alive);
    const bool head_only = method == "HEAD";
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head), head_only ? asio::const_buffer{} : asio::buffer(reply.body())};
    auto [ec, n] = co_await asio::async_write(socket, buffers, use_tuple);
    if (ec) co_return false;
    if (!keep_alive) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return keep_alive;
}

// The refusal of a request that could not be read whole: the connection closes after it. A peer
// that left gets nothing.
asio::awaitable<void> refuse_unreadable(tcp::socket& socket, std::string& head, const beast::error_code& ec) {
    if (is_closed_by_peer(ec)) co_return;
    const int status = ec == http::error::header_limit ? 431 : 400;
    co_await send(socket, head, stock_reply(status), "", 11, false);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Router& router) {
    beast::flat_buffer buffer;
    std::string head;  // each reply's head, in storage kept from one reply to the next
    for (;;) {
        RequestParser parser;
        if (auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple); ec) {
            co_await refuse_unreadable(socket, head, ec);
            co_return;
        }
        const auto& header = parser.get().base();
        const RequestHead request_head = head_of(header);
        Decision decision = dispatch(request_head, router);
        if (decision.refused_origin) log_refused_origin(*request_head.origin);

        // The body: read when the handler wants it (after a 100 Continue if the client waits for
        // one), else dropped; a client waiting for a go-ahead that will not come is answered
        // without it, and the connection then closes.
        parser.get().body().keep = decision.read_body;
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        const bool waits_for_continue =
            request_head.version >= 11 && ascii::iequals(request_head.expect, "100-continue");
        bool take_body = has_body && !decision.refused;
        if (take_body && waits_for_continue) {
            if (decision.read_body) {
                static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
                if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(interim), use_tuple); ec)
                    co_return;
            } else {
                take_body = false;
                decision.close = true;
            }
        }
        if (take_body && !parser.is_done()) {
            // A large body comes in reads of up to 64 KiB, not of the few hundred bytes the buffer
            // has room for after the header; the buffer shrinks back after the request.
            if (parser.chunked() || parser.content_length().value_or(0) > large_body)
                buffer.reserve(read_chunk);
            if (auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple); ec) {
                co_await refuse_unreadable(socket, head, ec);
                co_return;
            }
        }
        if (buffer.capacity() > large_body) buffer.shrink_to_fit();

        Request request{std::string(request_head.method), std::move(decision.path),
                        std::move(parser.get().body().data)};
        ReplyWriter reply;
        if (decision.route)
            co_await decision.route->handler(reply, request);
        else
            reply = std::move(decision.reply);

        const bool keep_alive = !decision.close && parser.keep_alive();
        if (!co_await send(socket, head, reply, request.method, header.version(), keep_alive)) co_return;
    }
}

}  // namespace api
