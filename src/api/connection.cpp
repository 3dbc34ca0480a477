#include "api/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "api/client_link.hpp"
#include "api/path.hpp"
#include "api/request_parser.hpp"
#include "ascii.hpp"
#include "client_text.hpp"
#include "memory_budget.hpp"
#include "net.hpp"
#include "platform/log.hpp"
#include "platform/peer_user.hpp"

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

// The least a body must average once its first body time-out has passed: a body trickled slower
// would hold its connection (and what it reserved) for ever, one byte per time-out.
constexpr std::uint64_t least_body_rate = 1024;  // bytes a second

// The most handed to one system call of a write.
constexpr std::size_t write_chunk = 1u << 20;

bool is_closed_by_peer(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted;
}

// What the request log (--log-requests) tells of one request: never a body, and the path only
// as the log shows a client's text.
struct RequestRecord {
    bool begun = false;  // its first bytes have come
    std::chrono::steady_clock::time_point start{};
    std::string method = "-";     // "-" until its head has been read
    std::string path = "-";       // the clean path; "-" until then, or for a target that is no path
    std::uint64_t bytes_in = 0;   // of its head and body, as read
    std::uint64_t bytes_out = 0;  // of its reply, 100 Continue included, as written
    int status = 0;               // of its reply; 0 while none went out
};

// "request: GET, 200, 1.204 ms, 78 bytes in, 203 bytes out, path /api/health"; a request no
// reply went to (its client left) reads "no reply" for its status.
std::string request_line(const RequestRecord& r) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r.start).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f ms", ms);
    return "request: " + loggable(r.method) + ", " + (r.status ? std::to_string(r.status) : "no reply") +
           ", " + duration + ", " + std::to_string(r.bytes_in) + " bytes in, " + std::to_string(r.bytes_out) +
           " bytes out, path " + loggable(r.path);
}

// A client connection while it is served: its socket, what the client has sent that is not read
// yet, its entry among the open connections (its deadlines), and storage for reply heads kept from
// one reply to the next.
struct Connection {
    Connection(tcp::socket s, OpenConnections& open, MemoryBudget& memory, bool log_requests_)
        : socket(std::move(s)),
          entry(open, socket),
          timeouts(open.timeouts()),
          buffer_held(memory.reserve()),
          log_requests(log_requests_) {}

    // Begins the record of the request whose first bytes have come.
    void begin_record() {
        record = RequestRecord{};
        record.begun = true;
        record.start = std::chrono::steady_clock::now();
    }

    // Logs the request recorded, if the log takes requests and one whose head came or that was
    // answered is recorded; the record then ends.
    void end_record() {
        if (log_requests && record.begun && (record.status != 0 || record.method != "-"))
            platform::log_line(request_line(record));
        record = RequestRecord{};
    }

    // Holds the buffer's room within the memory budget, beyond what every connection may have for
    // a request without a large head; false when that would pass the budget.
    bool hold_buffer() {
        const std::size_t room = buffer.capacity();
        return buffer_held.resize(room > large_body ? room : 0);
    }

    tcp::socket socket;
    beast::flat_buffer buffer;
    OpenConnections::Entry entry;
    const ConnectionTimeouts& timeouts;
    MemoryBudget::Reservation buffer_held;  // the buffer's share of the service's memory
    std::string head;
    bool log_requests;
    RequestRecord record{};  // the request being served
};

// Watching a client while its request is served: what it sends meanwhile (a pipelined request) is
// kept in the connection's buffer; when it closes or resets the connection, `gone` fires.
struct ClientWatch {
    explicit ClientWatch(const asio::any_io_executor& executor)
        : finished(executor, asio::steady_timer::time_point::max()) {}
    Cancellation gone;
    bool ended = false;
    asio::steady_timer finished;  // cancelled when the watch has ended
};

// A request read whole, with what dispatch decided of it, and how its reply goes out.
struct Incoming {
    Decision decision;
    Request request;
    MemoryBudget::Reservation held;  // the body's share of the service's memory, until answered
    unsigned version = 11;
    bool keep_alive = true;              // the connection stays open after the reply
    bool stream_head_sent = false;       // the head of a streamed reply has gone out
    std::optional<ClientWatch> watch{};  // while the handler watches its client
};

// Writes `buffers` whole. The client must take some of it within the idle time-out each time:
// a client that stops reading is given up (its connection closed, and what it holds freed).
template <class Buffers>
asio::awaitable<bool> write_all(Connection& c, const Buffers& buffers) {
    c.entry.writing();
    const auto progress = [&c](const boost::system::error_code& ec, std::size_t) -> std::size_t {
        if (ec) return 0;
        c.entry.writing();  // the deadline moves with each bit taken
        return write_chunk;
    };
    auto [ec, n] = co_await asio::async_write(c.socket, buffers, progress, use_tuple);
    c.record.bytes_out += n;
    co_return !ec;
}

// Writes `reply` (headers only for HEAD); false when the connection is to close after it, or the
// write failed.
asio::awaitable<bool> send(Connection& c, const Reply& reply, std::string_view method, unsigned version,
                           bool keep_alive) {
    c.record.status = reply.status;
    write_head(c.head, reply, version, keep_alive);
    const bool head_only = method == "HEAD";
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(c.head), head_only ? asio::const_buffer{} : asio::buffer(reply.body)};
    if (!co_await write_all(c, buffers)) co_return false;
    if (!keep_alive) {
        beast::error_code ignored;
        c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return keep_alive;
}

// The refusal of a request that could not be read whole: the connection closes after it. A peer
// that left gets nothing.
asio::awaitable<void> refuse_unreadable(Connection& c, const beast::error_code& ec) {
    if (is_closed_by_peer(ec)) co_return;
    const int status = ec == http::error::header_limit ? 431 : 400;
    co_await send(c, stock_reply(status), "", 11, false);
}

// The most of a refused user's request that is read (and dropped) after the refusal, and for how
// long: enough for the client to read the refusal rather than a reset, no more.
constexpr std::size_t most_dropped = 64 * 1024;
constexpr std::chrono::seconds drop_time{2};

// The refusal of a client of another user (or of one whose user cannot be told), sent before
// anything it sent is read: nothing of it is held. Then what it sends is dropped, through one small
// buffer, until it closes, for a little while, so that its close does not reset the refusal away.
asio::awaitable<void> refuse_user(Connection& c) {
    if (!co_await send(c, error_reply(403, "Forbidden user"), "", 11, false)) co_return;
    c.entry.reading(drop_time);
    std::array<char, first_read> dropped;
    for (std::size_t taken = 0; taken < most_dropped;) {
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(dropped), use_tuple);
        if (ec) break;
        taken += n;
    }
}

RequestHead head_of(const http::request_header<>& header, const RequestParser& parser) {
    RequestHead head;
    head.method = header.method_string();
    head.target = header.target();
    head.version = header.version();
    head.host_fields = header.count(http::field::host);
    head.host = header[http::field::host];
    if (auto origin = header.find(http::field::origin); origin != header.end()) head.origin = origin->value();
    head.sec_fetch_site = header[http::field::sec_fetch_site];
    head.expect = header[http::field::expect];
    head.transfer_encoding_fields = header.count(http::field::transfer_encoding);
    head.transfer_encoding = header[http::field::transfer_encoding];
    if (auto length = parser.content_length()) head.content_length = *length;
    head.access_control_request_method = header.count(http::field::access_control_request_method) > 0;
    return head;
}

// Reads the next request: its first byte may take the idle time, then the whole head must come
// within the header time, and each read of its body within the body time. Dispatch decides from
// the head who answers and whether the body is read (after a 100 Continue, if the client waits
// for one) or dropped. Nothing when the connection is to end: the client closed it, or the
// request was refused as it was read (the refusal written).
asio::awaitable<std::optional<Incoming>> read_request(Connection& c, const Router& router) {
    // Once the service stops, no request is begun: one that has begun to come is answered 503
    // (with Retry-After), and the connection closes.
    const auto stopped = [&c]() -> asio::awaitable<std::optional<Incoming>> {
        if (c.buffer.size() > 0) co_await send(c, server_busy(), "", 11, false);
        co_return std::nullopt;
    };
    if (router.stopping.cancelled()) co_return co_await stopped();
    if (c.buffer.size() == 0) {
        c.entry.idle();
        auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(first_read), use_tuple);
        if (!ec) c.buffer.commit(n);
        if (router.stopping.cancelled()) co_return co_await stopped();
        if (ec) co_return std::nullopt;
    }
    c.begin_record();
    c.entry.reading(c.timeouts.header);
    RequestParser parser;
    // A head that does not come in the first read grows the buffer, which is held within the
    // service's memory budget as it grows (beyond it: 503).
    while (!parser.is_header_done()) {
        auto [ec, n] = co_await http::async_read_some(c.socket, c.buffer, parser, use_tuple);
        c.record.bytes_in += n;
        if (router.stopping.cancelled()) {
            co_await send(c, server_busy(), "", 11, false);
            co_return std::nullopt;
        }
        if (ec) {
            c.record.bytes_in += c.buffer.size();  // what came of a head that cannot be read
            co_await refuse_unreadable(c, ec);
            co_return std::nullopt;
        }
        if (!c.hold_buffer()) {
            co_await send(c, server_busy(), "", 11, false);
            co_return std::nullopt;
        }
    }
    const auto& header = parser.get().base();
    const RequestHead head = head_of(header, parser);
    c.record.method = head.method;
    if (const std::optional<Target> target = parse_target(head.target))
        c.record.path = clean_path(target->path);
    Decision decision = dispatch(head, router);
    if (decision.refused_origin) router.refused_origins.refused(*head.origin);

    // A client waiting for a go-ahead that will not come is answered without it, and the
    // connection then closes.
    const bool read_body = decision.body == Body::read;
    parser.get().body().keep = read_body;
    parser.body_limit(decision.body_limit);
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    const bool waits_for_continue = head.version >= 11 && ascii::iequals(head.expect, "100-continue");
    bool take_body = has_body && decision.body != Body::left_close;
    // A body kept is held within the service's memory budget: a declared one before any byte of
    // it is read (and before a go-ahead), a chunked one as it grows. Beyond it: 503.
    MemoryBudget::Reservation held = router.memory.reserve();
    const auto busy = [&]() -> asio::awaitable<void> {
        co_await send(c, server_busy(), head.method, head.version, false);
    };
    if (take_body && read_body && !held.resize(parser.content_length().value_or(0))) {
        co_await busy();
        co_return std::nullopt;
    }
    if (take_body && waits_for_continue) {
        if (read_body) {
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!co_await write_all(c, asio::buffer(interim))) co_return std::nullopt;
        } else {
            take_body = false;
            decision.body = Body::left_close;
        }
    }
    if (take_body && !parser.is_done()) {
        // A large body comes in reads of up to 64 KiB, not of the few hundred bytes the buffer
        // has room for after the header; the buffer shrinks back after the request.
        if (parser.chunked() || parser.content_length().value_or(0) > large_body)
            c.buffer.reserve(read_chunk);
        const auto started = std::chrono::steady_clock::now();
        std::uint64_t taken = 0;
        while (!parser.is_done()) {
            c.entry.reading(c.timeouts.body);
            auto [ec, n] = co_await http::async_read_some(c.socket, c.buffer, parser, use_tuple);
            c.record.bytes_in += n;
            if (router.stopping.cancelled()) {
                co_await send(c, server_busy(), head.method, head.version, false);
                co_return std::nullopt;
            }
            taken += n;
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            if (!ec && !parser.is_done() && seconds > c.timeouts.body &&
                taken < least_body_rate * static_cast<std::uint64_t>(seconds.count())) {
                co_await send(c, stock_reply(408), head.method, head.version, false);
                co_return std::nullopt;
            }
            if (!ec && read_body && !held.resize(std::max(held.bytes(), parser.get().body().data.size()))) {
                co_await busy();
                co_return std::nullopt;
            }
            if (ec == http::error::body_limit && !read_body) {
                decision.body = Body::dropped_close;  // enough dropped: answer, then close
                break;
            }
            if (ec == http::error::body_limit) {
                co_await send(c, error_reply(413, "Request body too large"), head.method, head.version,
                              false);
                co_return std::nullopt;
            }
            if (ec) {
                co_await refuse_unreadable(c, ec);
                co_return std::nullopt;
            }
        }
    }
    if (c.buffer.capacity() > large_body) c.buffer.shrink_to_fit();
    c.hold_buffer();  // (smaller: always within what it held)

    Incoming in;
    in.held = std::move(held);
    in.request =
        Request{std::string(head.method), std::move(decision.path), std::move(decision.query),
                std::string(parser.get()[http::field::content_type]), std::move(parser.get().body().data)};
    in.version = head.version;
    in.keep_alive = !closes(decision.body) && parser.keep_alive();
    in.decision = std::move(decision);
    co_return in;
}

asio::awaitable<void> watch_client(Connection& c, ClientWatch& watch) {
    while (c.buffer.size() < read_ahead) {
        auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(first_read), use_tuple);
        if (ec == asio::error::operation_aborted) break;
        if (ec) {
            watch.gone.cancel();
            break;
        }
        c.buffer.commit(n);
    }
}

Cancellation& start_watch(Connection& c, Incoming& in) {
    if (!in.watch) {
        ClientWatch& watch = in.watch.emplace(c.socket.get_executor());
        asio::co_spawn(c.socket.get_executor(), watch_client(c, watch),
                       [w = &watch](const std::exception_ptr&) {
                           w->ended = true;
                           w->finished.cancel();
                       });
    }
    return in.watch->gone;
}

// Ends the watch a handler started; whether the client went meanwhile.
asio::awaitable<bool> end_watch(Connection& c, Incoming& in) {
    if (!in.watch) co_return false;
    boost::system::error_code ignored;
    if (!in.watch->ended) c.socket.cancel(ignored);  // ends the watch's read
    while (!in.watch->ended) co_await in.watch->finished.async_wait(use_tuple);
    const bool gone = in.watch->gone.cancelled();
    in.watch.reset();
    co_return gone;
}

// Sends one piece of a streamed reply: the head with the first, each as a chunk (HTTP/1.1).
asio::awaitable<bool> send_piece(Connection& c, Incoming& in, const Reply& head, std::string_view bytes) {
    std::string frame;
    if (!in.stream_head_sent) {
        in.stream_head_sent = true;
        c.record.status = head.status;
        if (in.version < 11) in.keep_alive = false;
        write_stream_head(frame, head, in.version, in.keep_alive);
    }
    if (in.version >= 11 && !bytes.empty()) {
        char size[20];
        frame.append(size,
                     static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", bytes.size())));
        frame.append(bytes).append("\r\n");
    } else {
        frame.append(bytes);
    }
    const bool sent = co_await write_all(c, asio::buffer(frame));
    c.entry.busy();  // the handler goes on: the time to the next piece is its own
    co_return sent;
}

// The reply to `in`: the server's own when dispatch made one, else its handler's. The handler's
// link to the client lets it watch the client and stream its reply. Nothing when the client has
// gone meanwhile.
asio::awaitable<std::optional<Reply>> answer(Connection& c, Incoming& in) {
    if (!in.decision.route) co_return std::move(in.decision.reply);
    ClientLink link(
        [&c, &in]() -> Cancellation& { return start_watch(c, in); },
        [&c, &in](const Reply& head, std::string_view bytes) { return send_piece(c, in, head, bytes); });
    // The watch reads into this connection's buffer: it ends before the connection can, even when
    // the handler throws.
    std::optional<Reply> reply;
    std::exception_ptr failed;
    try {
        reply = co_await in.decision.route->handler(in.request, link);
    } catch (...) {
        failed = std::current_exception();
    }
    const bool gone = co_await end_watch(c, in);
    if (failed) std::rethrow_exception(failed);
    if (gone) co_return std::nullopt;
    co_return reply;
}

// Writes the reply to `in`: whole, or the end of one that was streamed (the last chunk; for
// HTTP/1.0 the end of the connection). False when the connection is to end.
asio::awaitable<bool> write_reply(Connection& c, const Incoming& in, const Reply& reply) {
    if (reply.streamed && in.stream_head_sent) {
        static constexpr std::string_view last_chunk = "0\r\n\r\n";
        if (in.version < 11) co_return false;
        co_return co_await write_all(c, asio::buffer(last_chunk)) && in.keep_alive;
    }
    co_return co_await send(c, reply, in.request.method, in.version, in.keep_alive);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Router& router, OpenConnections& open) {
    Connection c(std::move(socket), open, router.memory, router.log_requests);
    if (router.check_users) {
        // Once per connection, before a byte of it is read: the client's process cannot change
        // while its socket stays open. Whoever cannot be told to be the user's is not served.
        const platform::PeerUser user = platform::peer_user(c.socket.native_handle());
        switch (user.kind) {
            case platform::PeerUserKind::own:
            case platform::PeerUserKind::not_found:  // a client of another host
                break;
            case platform::PeerUserKind::closed:  // gone already: nobody reads a reply
                co_return;
            case platform::PeerUserKind::other:
                router.refused_users.refused(user.user);
                co_await refuse_user(c);
                co_return;
            case platform::PeerUserKind::unavailable:
                router.refused_users.unavailable(user.reason);
                co_await refuse_user(c);
                co_return;
        }
    }
    // Each request is logged (with --log-requests) once its reply has gone out, or when it ends
    // without one.
    struct LogRequest {
        Connection& c;
        ~LogRequest() { c.end_record(); }
    };
    for (;;) {
        LogRequest logged{c};
        std::optional<Incoming> in = co_await read_request(c, router);
        if (!in) co_return;
        c.entry.busy();
        std::optional<Reply> reply = co_await answer(c, *in);
        if (!reply) co_return;  // the client has gone
        // A reply is held within the memory budget until written (in the share its body had).
        if (!in->held.resize(reply->body.size())) reply = server_busy();
        if (router.stopping.cancelled()) in->keep_alive = false;  // the last reply of the connection
        if (!co_await write_reply(c, *in, *reply)) co_return;
    }
}

}  // namespace api
