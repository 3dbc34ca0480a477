#include "api/connection.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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

using namespace asio::experimental::awaitable_operators;

// The first read of a request takes what has come, up to this.
constexpr std::size_t first_read = 4096;

// Bytes a client may send ahead while its request is served (pipelining); watching for its
// going away stops beyond this.
constexpr std::size_t read_ahead = 64 * 1024;

// Bodies longer than this are read in chunks of read_chunk bytes.
constexpr std::size_t large_body = 16 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;

bool is_closed_by_peer(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted;
}

RequestHead head_of(const http::request_header<>& header, const RequestParser& parser) {
    RequestHead head;
    head.method = header.method_string();
    head.target = header.target();
    head.version = header.version();
    head.host_fields = header.count(http::field::host);
    head.host = header[http::field::host];
    if (auto origin = header.find(http::field::origin); origin != header.end()) head.origin = origin->value();
    head.expect = header[http::field::expect];
    head.transfer_encoding_fields = header.count(http::field::transfer_encoding);
    head.transfer_encoding = header[http::field::transfer_encoding];
    if (auto length = parser.content_length()) head.content_length = *length;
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

// The refusal of a body beyond the limit, in the form of the handlers' own refusals.
ReplyWriter too_large() {
    ReplyWriter reply;
    setCORSHeaders(reply);
    write_error(reply, 413, "Request body too large");
    return reply;
}

// Reads what the client sends while its request is served, keeping it in `buffer`; fires `gone`
// when the client closes or resets the connection, then waits to be cancelled (it never ends on
// its own, so that the handler always finishes its work).
asio::awaitable<void> watch_client(tcp::socket& socket, beast::flat_buffer& buffer, Cancellation& gone) {
    while (buffer.size() < read_ahead) {
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(first_read), use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            gone.cancel();
            break;
        }
        buffer.commit(n);
    }
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Router& router, Connections& connections) {
    Connections::Entry entry(connections, socket);
    const ConnectionTimeouts& timeouts = connections.timeouts();
    beast::flat_buffer buffer;
    std::string head;  // each reply's head, in storage kept from one reply to the next
    for (;;) {
        // Waiting for a request: its first byte may take the idle time; then the whole head must
        // come within the header time.
        if (buffer.size() == 0) {
            entry.idle();
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(first_read), use_tuple);
            if (ec) co_return;
            buffer.commit(n);
        }
        entry.reading(timeouts.header);
        RequestParser parser;
        if (auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple); ec) {
            co_await refuse_unreadable(socket, head, ec);
            co_return;
        }
        const auto& header = parser.get().base();
        const RequestHead request_head = head_of(header, parser);
        Decision decision = dispatch(request_head, router);
        if (decision.refused_origin) log_refused_origin(*request_head.origin);

        // The body: read when the handler wants it (after a 100 Continue if the client waits for
        // one), else dropped; a client waiting for a go-ahead that will not come is answered
        // without it, and the connection then closes.
        parser.get().body().keep = decision.read_body;
        parser.body_limit(decision.body_limit);
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        const bool waits_for_continue =
            request_head.version >= 11 && ascii::iequals(request_head.expect, "100-continue");
        bool take_body = has_body && !decision.refused && !decision.skip_body;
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
            while (!parser.is_done()) {
                entry.reading(timeouts.body);
                auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_tuple);
                if (ec == http::error::body_limit && !decision.read_body) {
                    decision.close = true;  // enough dropped: answer, then close
                    break;
                }
                if (ec == http::error::body_limit) {
                    co_await send(socket, head, too_large(), request_head.method, header.version(), false);
                    co_return;
                }
                if (ec) {
                    co_await refuse_unreadable(socket, head, ec);
                    co_return;
                }
            }
        }
        if (buffer.capacity() > large_body) buffer.shrink_to_fit();
        entry.busy();

        Request request{std::string(request_head.method), std::move(decision.path),
                        std::move(parser.get().body().data)};
        ReplyWriter reply;
        if (!decision.route) {
            reply = std::move(decision.reply);
        } else if (!decision.route->watches_client) {
            co_await decision.route->handler(reply, request);
        } else {
            // The handler stops its work when the client goes; bytes the client sends meanwhile
            // (a pipelined request) are kept for later.
            Cancellation gone;
            request.client_gone = &gone;
            co_await (decision.route->handler(reply, request) || watch_client(socket, buffer, gone));
            if (gone.cancelled()) co_return;
        }

        const bool keep_alive = !decision.close && parser.keep_alive();
        if (!co_await send(socket, head, reply, request.method, header.version(), keep_alive)) co_return;
    }
}

}  // namespace api
