#include "api/connection.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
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

// Watching a client while its request is served: what it sends meanwhile (a pipelined request) is
// kept in the connection's buffer; when it closes or resets the connection, `gone` fires.
struct ClientWatch {
    explicit ClientWatch(const asio::any_io_executor& executor)
        : finished(executor, asio::steady_timer::time_point::max()) {}
    Cancellation gone;
    bool ended = false;
    asio::steady_timer finished;  // cancelled when the watch has ended
};

asio::awaitable<void> watch_client(tcp::socket& socket, beast::flat_buffer& buffer, ClientWatch& watch) {
    while (buffer.size() < read_ahead) {
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(first_read), use_tuple);
        if (ec == asio::error::operation_aborted) break;
        if (ec) {
            watch.gone.cancel();
            break;
        }
        buffer.commit(n);
    }
}

// What a handler may ask of its connection while it runs: to stream its reply, and to watch its
// client. One per connection, renewed for each request; the handler's callbacks hold only a
// pointer to it, so that a request that asks for neither costs nothing.
struct HandlerLink {
    tcp::socket& socket;
    beast::flat_buffer& buffer;
    unsigned version = 11;
    bool keep_alive = true;
    bool head_sent = false;  // of a streamed reply
    std::optional<ClientWatch> watch{};

    Cancellation* start_watch() {
        if (!watch) {
            watch.emplace(socket.get_executor());
            asio::co_spawn(socket.get_executor(), watch_client(socket, buffer, *watch),
                           [w = &*watch](const std::exception_ptr&) {
                               w->ended = true;
                               w->finished.cancel();
                           });
        }
        return &watch->gone;
    }

    // Ends a watch the handler started; whether the client went meanwhile.
    asio::awaitable<bool> end_watch() {
        if (!watch) co_return false;
        boost::system::error_code ignored;
        if (!watch->ended) socket.cancel(ignored);  // ends the watch's read
        while (!watch->ended) co_await watch->finished.async_wait(use_tuple);
        const bool gone = watch->gone.cancelled();
        watch.reset();
        co_return gone;
    }
};

// Sends one piece of a streamed reply: the head with the first, each as a chunk (HTTP/1.1).
asio::awaitable<bool> send_piece(HandlerLink& link, const ReplyWriter& reply, std::string_view bytes) {
    std::string frame;
    if (!link.head_sent) {
        link.head_sent = true;
        if (link.version < 11) link.keep_alive = false;
        write_stream_head(frame, reply, link.version, link.keep_alive);
    }
    if (link.version >= 11 && !bytes.empty()) {
        char size[20];
        frame.append(size,
                     static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", bytes.size())));
        frame.append(bytes).append("\r\n");
    } else {
        frame.append(bytes);
    }
    auto [ec, n] = co_await asio::async_write(link.socket, asio::buffer(frame), use_tuple);
    co_return !ec;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Router& router, Connections& connections) {
    Connections::Entry entry(connections, socket);
    const ConnectionTimeouts& timeouts = connections.timeouts();
    beast::flat_buffer buffer;
    std::string head;  // each reply's head, in storage kept from one reply to the next
    HandlerLink link{socket, buffer};
    const auto stream = [l = &link](const ReplyWriter& reply, std::string_view bytes) {
        return send_piece(*l, reply, bytes);
    };
    const auto watch = [l = &link] { return l->start_watch(); };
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
        bool take_body = has_body && !decision.skip_body;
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
                    co_await send(socket, head, refusal(413, "Request body too large"), request_head.method,
                                  header.version(), false);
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
                        std::move(parser.get().body().data), watch};
        link.version = header.version();
        link.keep_alive = !decision.close && parser.keep_alive();
        link.head_sent = false;
        ReplyWriter reply;
        if (!decision.route) {
            reply = std::move(decision.reply);
        } else {
            reply.set_sink(stream);
            // The watch reads into this connection's buffer: it ends before the connection can,
            // even when the handler throws.
            std::exception_ptr failed;
            try {
                co_await decision.route->handler(reply, request);
            } catch (...) {
                failed = std::current_exception();
            }
            const bool gone = link.watch && co_await link.end_watch();
            if (failed) std::rethrow_exception(failed);
            if (gone) co_return;  // the client has gone
            if (reply.streamed()) {
                // The end of a streamed reply: the last chunk, or (HTTP/1.0) the end of the connection.
                static constexpr std::string_view last_chunk = "0\r\n\r\n";
                if (link.version < 11) co_return;
                if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(last_chunk), use_tuple);
                    ec || !link.keep_alive)
                    co_return;
                continue;
            }
        }

        if (!co_await send(socket, head, reply, request.method, header.version(), link.keep_alive)) co_return;
    }
}

}  // namespace api
