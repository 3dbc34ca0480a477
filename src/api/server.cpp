#include "api/server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/connection.hpp"
#include "error.hpp"
#include "net.hpp"
#include "platform/log.hpp"
#include "platform/network.hpp"

APIServer NewAPIServer() {
    return APIServer{"8765"};
}

RouteTable APIServer::routes() {
    return {
        {"/api/capture-area", &APIServer::handleCaptureArea, false},
        {"/api/capture-and-ocr", &APIServer::handleCaptureAndOCR, false},
        {"/api/extract-text", &APIServer::handleExtractText, true},
        {"/api/query-llm", &APIServer::handleQueryLLM, true},
        {"/api/ollama-status", &APIServer::handleOllamaStatus, false},
        {"/api/preload-model", &APIServer::handlePreloadModel, true},
        {"/api/health", &APIServer::handleHealth, false},
        {"/", &APIServer::corsMiddleware, false},
    };
}

const Route& match_route(const RouteTable& routes, std::string_view path) {
    const Route* catch_all = nullptr;
    for (const auto& route : routes) {
        if (route.pattern == path) return route;
        if (route.pattern == "/") catch_all = &route;
    }
    return *catch_all;
}

void APIServer::setCORSHeaders(ReplyWriter& w) const {
    set_cors_headers(w);
}

namespace {

[[noreturn]] void fail(const std::string& message) {
    platform::log_line(message);
    std::fflush(stdout);
    std::_Exit(1);
}

// Opens the listener on every interface, IPv6 and IPv4 alike where the machine has IPv6.
tcp::acceptor listen(asio::io_context& ioc, const std::string& port) {
    const std::string where = "listen tcp :" + port + ": ";
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(std::stoi(port)));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
        acceptor.open(endpoint.protocol(), ec);
        if (ec) fail(where + "socket: " + lower_first(ec.message()));
    } else {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (platform::listener_reuses_address()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) fail(where + "bind: " + lower_first(ec.message()));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail(where + "listen: " + lower_first(ec.message()));
    return acceptor;
}

// Errors after which accepting can go on once resources free up.
bool is_temporary(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const RouteTable& routes, APIServer& server) {
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!is_temporary(ec)) fail("accept tcp :" + server.port + ": " + lower_first(ec.message()));
            delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay * 2, std::chrono::milliseconds(1000));
            platform::log_line("http: Accept error: " + lower_first(ec.message()) + "; retrying in " +
                               std::to_string(delay.count()) + "ms");
            timer.expires_after(delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        delay = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), routes, server), asio::detached);
    }
}

// Runs the I/O context; a fault that escapes a handler is logged and serving goes on.
void run(asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            platform::log_line(std::string("http: panic: ") + e.what());
        }
    }
}

}  // namespace

void APIServer::Start() {
    const RouteTable table = routes();
    std::printf("Quandrel Velk API server starting on port %s\n", port.c_str());
    std::fflush(stdout);

    // One I/O thread: it serves tens of thousands of requests a second, more than two threads did
    // on two cores (docs/benchmarks.md), and the heavy work runs in other processes anyway.
    asio::io_context ioc(1);
    tcp::acceptor acceptor = listen(ioc, port);
    asio::co_spawn(ioc, accept_loop(acceptor, table, *this), asio::detached);
    run(ioc);
    fail("http: server stopped");
}
