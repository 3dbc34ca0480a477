#include "fake_ollama.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>

#include "fake_ollama_replies.hpp"

namespace standins {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_head_size = 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The reply chosen for one request: a script with its body filled in.
struct PlannedReply {
    Script script;
    std::string content_type;
    bool body_scripted = false;
    std::optional<StreamPlan> stream{};  // set: stream the answer by this plan
    std::string model{};
    bool chat = false;                // a conversation's answer: each line a message of the assistant
    std::uint64_t prompt_tokens = 0;  // the last line's count of the prompt
};

// Whether a generation request asks for a streamed answer; its model in `model`.
bool asks_for_stream(const std::string& body, std::string& model) {
    boost::json::error_code ec;
    const boost::json::value value = boost::json::parse(body, ec);
    if (ec || !value.is_object()) return false;
    const auto& object = value.get_object();
    if (const auto* m = object.if_contains("model"); m && m->is_string())
        model = std::string(m->get_string());
    const auto* stream = object.if_contains("stream");
    return stream && stream->is_bool() && stream->get_bool();
}

// One line of a streamed answer (of a generation, or of a conversation); the last one (`done`)
// carries the stop details, with the pieces sent as the count of the answer's tokens.
std::string stream_line(const PlannedReply& reply, std::string_view response, bool done,
                        std::uint64_t pieces_sent = 0) {
    boost::json::object line{{"model", reply.model}, {"created_at", "2026-01-01T00:00:00Z"}};
    if (reply.chat)
        line["message"] = boost::json::object{{"role", "assistant"}, {"content", response}};
    else
        line["response"] = response;
    line["done"] = done;
    if (done) add_stop_details(line, reply.prompt_tokens, pieces_sent);
    return boost::json::serialize(line) + "\n";
}

std::string reply_head(const PlannedReply& reply, std::size_t content_length, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.script.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(reply.script.status))) + "\r\n";
    bool has_type = false;
    for (const auto& [name, value] : reply.script.headers) {
        has_type = has_type || iequals(name, "Content-Type");
        head += name + ": " + value + "\r\n";
    }
    if (!has_type) head += "Content-Type: " + reply.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    if (close) head += "Connection: close\r\n";
    return head + "\r\n";
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Keeps a connection open and silent until the stand-in stops.
asio::awaitable<void> hold_open(tcp::socket& socket) {
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (iequals(field, name)) return value;
    }
    return std::nullopt;
}

struct FakeOllama::Impl {
    std::optional<asio::io_context> io;
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<std::string> models;
    std::vector<std::string> loaded;
    bool detailed = false;
    AnswerFunction answer;
    bool record = true;
    std::map<std::string, std::deque<std::pair<Script, int>>, std::less<>> scripts;
    std::vector<RecordedRequest> requests;
    std::size_t request_count = 0;
    std::size_t connection_count = 0;
    StreamPlan stream_plan;
    std::vector<StreamRecord> streams;
    std::size_t in_flight = 0;
    std::size_t most_in_flight = 0;

    // Counts one request in flight from take() until answering() or its destruction.
    class InFlight {
    public:
        explicit InFlight(Impl& impl) : impl_(&impl) {}
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        ~InFlight() { answering(); }
        void answering() {
            if (!impl_) return;
            std::lock_guard lock(impl_->mutex);
            --impl_->in_flight;
            impl_ = nullptr;
        }

    private:
        Impl* impl_;
    };

    // Records the request and picks its reply: the next script for its path, else the default.
    PlannedReply take(RecordedRequest request) {
        std::unique_lock lock(mutex);
        PlannedReply reply;
        reply.content_type = "application/json; charset=utf-8";
        const std::string_view path = path_of(request.target);
        if (auto it = scripts.find(path); it != scripts.end() && !it->second.empty()) {
            auto& [script, times] = it->second.front();
            reply.script = script;
            if (times > 0 && --times == 0) it->second.pop_front();
        }
        reply.body_scripted = reply.script.body.has_value();
        if (!reply.body_scripted) {
            const auto models_now = models;
            const auto loaded_now = loaded;
            const bool detailed_now = detailed;
            const auto answer_now = answer;
            lock.unlock();  // the answer function is the test's code: call it unlocked
            auto standard = default_reply(request.method, path, request.body, models_now, loaded_now,
                                          detailed_now, answer_now);
            lock.lock();
            reply.script.status = standard.status;
            reply.script.body = std::move(standard.body);
            reply.content_type = std::move(standard.content_type);
            if (request.method == "POST" && (path == "/api/generate" || path == "/api/chat") &&
                standard.status == 200 && asks_for_stream(request.body, reply.model)) {
                reply.chat = path == "/api/chat";
                reply.prompt_tokens = prompt_tokens(path, request.body);
                StreamPlan plan = stream_plan;
                if (plan.pieces.empty()) {  // the answer, split after each space
                    const boost::json::value answer = boost::json::parse(*reply.script.body);
                    const std::string text = reply.chat
                                                 ? answer.at("message").at("content").as_string().c_str()
                                                 : answer.at("response").as_string().c_str();
                    for (std::size_t start = 0; start < text.size();) {
                        const std::size_t end = std::min(text.find(' ', start), text.size() - 1) + 1;
                        plan.pieces.push_back(text.substr(start, end - start));
                        start = end;
                    }
                }
                reply.stream = std::move(plan);
            }
        }
        if (record) requests.push_back(std::move(request));
        ++request_count;
        most_in_flight = std::max(most_in_flight, ++in_flight);
        arrived.notify_all();
        return reply;
    }

    asio::awaitable<void> accept_loop(tcp::acceptor acceptor);
    asio::awaitable<void> serve(tcp::socket socket, std::size_t serial);
    asio::awaitable<void> stream(tcp::socket& socket, const PlannedReply& reply);
};

// Streams an answer by its plan, watching for the client to leave meanwhile; the connection closes
// at the end.
asio::awaitable<void> FakeOllama::Impl::stream(tcp::socket& socket, const PlannedReply& reply) {
    const StreamPlan& plan = *reply.stream;
    std::size_t index;
    {
        std::lock_guard lock(mutex);
        index = streams.size();
        streams.emplace_back();
    }
    auto note = [this, index](auto change) {
        std::lock_guard lock(mutex);
        change(streams[index]);
    };
    bool left = false;
    asio::steady_timer wake(socket.get_executor());
    auto watch = [&]() -> asio::awaitable<void> {
        char byte;
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        left = true;
        note([](StreamRecord& r) {
            r.client_left = true;
            r.left_at = std::chrono::steady_clock::now();
        });
        wake.cancel();
    };
    bool watching = true;
    asio::co_spawn(socket.get_executor(), watch(), [&watching](std::exception_ptr) { watching = false; });

    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    auto send = [&](const std::string& bytes) -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
        if (ec && !left) {
            left = true;
            note([](StreamRecord& r) {
                r.client_left = true;
                r.left_at = std::chrono::steady_clock::now();
            });
        }
        co_return !ec;
    };
    bool ok = co_await send(head);
    std::uint64_t pieces_sent = 0;
    for (std::size_t round = 0; ok && round < plan.repeat; ++round) {
        for (const std::string& piece : plan.pieces) {
            if (plan.delay.count() > 0) {
                wake.expires_after(plan.delay);
                co_await wake.async_wait(use_tuple);
            }
            if (left || !(ok = co_await send(chunk(stream_line(reply, piece, false))))) break;
            ++pieces_sent;
            note([](StreamRecord& r) { ++r.pieces_sent; });
        }
    }
    if (ok && !left && !plan.cut) {
        const std::string last =
            plan.error ? boost::json::serialize(boost::json::object{{"error", *plan.error}}) + "\n"
                       : stream_line(reply, "", true, pieces_sent);
        if (co_await send(chunk(last) + "0\r\n\r\n")) note([](StreamRecord& r) { r.finished = true; });
    }
    // Ends the watch, and waits for it to end.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.cancel(ignored);
    asio::steady_timer pause(socket.get_executor());
    while (watching) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(use_tuple);
    }
}

asio::awaitable<void> FakeOllama::Impl::accept_loop(tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::size_t serial;
        {
            std::lock_guard lock(mutex);
            serial = ++connection_count;
        }
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), serial), asio::detached);
    }
}

// The read-answer loop of one connection. Returning closes the connection.
asio::awaitable<void> FakeOllama::Impl::serve(tcp::socket socket, std::size_t serial) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        // Collect the header block first, to record its exact bytes; the parser then reads it
        // again from the buffer.
        std::size_t head_size = std::string_view::npos;
        while (head_size == std::string_view::npos) {
            const std::string_view data(static_cast<const char*>(buffer.cdata().data()), buffer.size());
            if (auto end = data.find("\r\n\r\n"); end != std::string_view::npos) {
                head_size = end + 4;
            } else if (data.size() > max_head_size) {
                co_return;
            } else {
                auto [ec, n] = co_await socket.async_read_some(buffer.prepare(64 * 1024), use_tuple);
                if (ec) co_return;
                buffer.commit(n);
            }
        }
        RecordedRequest request;
        request.raw_head.assign(static_cast<const char*>(buffer.cdata().data()), head_size);

        http::request_parser<http::string_body> parser;
        parser.header_limit(max_head_size);
        parser.body_limit(boost::none);
        if (auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple); ec) co_return;
        auto& message = parser.get();
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            request.headers.emplace_back(field.name_string(), field.value());
        }
        request.body = std::move(message.body());
        request.connection = serial;
        const bool keep_alive = message.keep_alive();

        const PlannedReply reply = take(std::move(request));
        InFlight in_flight(*this);
        const Script& script = reply.script;
        const std::string& body = *script.body;

        if (script.delay.count() > 0) {
            asio::steady_timer timer(socket.get_executor(), script.delay);
            co_await timer.async_wait(use_tuple);
        }
        if (reply.stream && script.mode == ReplyMode::normal) {
            co_await stream(socket, reply);
            co_return;
        }
        // Counted out before any reply byte goes, so that a client that sends its next request
        // once a reply has begun never finds this one still counted.
        if (script.mode != ReplyMode::no_reply) in_flight.answering();
        switch (script.mode) {
            case ReplyMode::close_immediately:
                co_return;
            case ReplyMode::no_reply:
                co_await hold_open(socket);
                co_return;
            case ReplyMode::garbage: {
                const std::string bytes = reply.body_scripted ? body : "this is not an HTTP reply\r\n";
                co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
                co_return;
            }
            case ReplyMode::close_mid_body:
            case ReplyMode::stall_mid_body: {
                const bool close = script.mode == ReplyMode::close_mid_body;
                const std::string bytes = reply_head(reply, std::max<std::size_t>(body.size(), 1), close) +
                                          body.substr(0, body.size() / 2);
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
                if (!ec && !close) co_await hold_open(socket);
                co_return;
            }
            case ReplyMode::normal:
            case ReplyMode::close_after_reply: {
                const std::string head = reply_head(reply, body.size(), !keep_alive);
                const std::array buffers{asio::buffer(head), asio::buffer(body)};
                if (auto [ec, n] = co_await asio::async_write(socket, buffers, use_tuple); ec) co_return;
                if (script.mode == ReplyMode::close_after_reply) co_return;
                if (!keep_alive) {
                    boost::system::error_code ignored;
                    socket.shutdown(tcp::socket::shutdown_send, ignored);
                    co_return;
                }
                break;
            }
        }
    }
}

FakeOllama::FakeOllama(FakeOllamaOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->models = std::move(options.models);
    impl_->loaded = std::move(options.loaded);
    impl_->detailed = options.detailed;
    impl_->answer = std::move(options.answer);
    impl_->record = options.record_requests;
    auto& io = impl_->io.emplace(1);

    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    acceptor.bind(endpoint, ec);
    if (ec) {
        // Most often a model service that an earlier test left running, or the machine's own.
        throw std::runtime_error("the stand-in model service cannot listen on 127.0.0.1:" +
                                 std::to_string(options.port) + ": " + ec.message());
    }
    acceptor.listen();
    impl_->port = acceptor.local_endpoint().port();

    asio::co_spawn(io, impl_->accept_loop(std::move(acceptor)), asio::detached);
    impl_->thread = std::thread([&io] {
        // A handler that throws (Beast's parser can, on a huge header field) loses only its own
        // connection.
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception&) {
            }
        }
    });
}

FakeOllama::~FakeOllama() {
    stop();
}

void FakeOllama::stop() {
    if (!impl_->io) return;
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Destroying the context destroys every suspended coroutine, and with it the listener and
    // every connection socket.
    impl_->io.reset();
}

std::uint16_t FakeOllama::port() const {
    return impl_->port;
}

void FakeOllama::set_models(std::vector<std::string> models) {
    std::lock_guard lock(impl_->mutex);
    impl_->models = std::move(models);
}

void FakeOllama::set_loaded(std::vector<std::string> loaded) {
    std::lock_guard lock(impl_->mutex);
    impl_->loaded = std::move(loaded);
}

void FakeOllama::set_answer(AnswerFunction answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer = std::move(answer);
}

void FakeOllama::script(std::string path, Script script, int times) {
    if (times == 0) return;
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::move(path)].emplace_back(std::move(script), times);
}

void FakeOllama::clear_scripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
}

void FakeOllama::set_stream(StreamPlan plan) {
    std::lock_guard lock(impl_->mutex);
    impl_->stream_plan = std::move(plan);
}

std::vector<StreamRecord> FakeOllama::streams() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->streams;
}

std::vector<RecordedRequest> FakeOllama::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeOllama::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->request_count;
}

void FakeOllama::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    impl_->request_count = 0;
    impl_->most_in_flight = impl_->in_flight;
}

std::size_t FakeOllama::most_in_flight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->most_in_flight;
}

bool FakeOllama::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->request_count >= count; });
}

}  // namespace standins
