#include "api/server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/connection.hpp"
#include "error.hpp"
#include "net.hpp"
#include "platform/log.hpp"
#include "platform/network.hpp"
#include "task.hpp"

namespace api {

APIServer NewAPIServer() {
    return APIServer{"8765"};
}

RouteTable APIServer::routes() {
    auto bound = [this](auto handler) -> Handler { return std::bind_front(handler, this); };
    return {
        {"/api/capture-area", false, bound(&APIServer::handleCaptureArea)},
        {"/api/capture-and-ocr", false, bound(&APIServer::handleCaptureAndOCR)},
        {"/api/extract-text", true, bound(&APIServer::handleExtractText)},
        {"/api/query-llm", true, bound(&APIServer::handleQueryLLM)},
        {"/api/ollama-status", false, bound(&APIServer::handleOllamaStatus)},
        {"/api/preload-model", true, bound(&APIServer::handlePreloadModel)},
        {"/api/health", false, bound(&APIServer::handleHealth)},
        {"/", false, bound(&APIServer::corsMiddleware)},
    };
}

void APIServer::setCORSHeaders(ReplyWriter& w) const {
    w.set_header("Access-Control-Allow-Origin", "*");
    w.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.set_header("Access-Control-Allow-Headers", "Content-Type");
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

std::string describe(const tcp::endpoint& peer) {
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Accepts connections and serves each on a task of its own, for as long as the listener works.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const RouteTable& routes,
                                  const std::string& port) {
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(peer, use_tuple);
        if (ec) {
            if (!is_temporary(ec)) fail("accept tcp :" + port + ": " + lower_first(ec.message()));
            delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay * 2, std::chrono::milliseconds(1000));
            platform::log_line("http: Accept error: " + lower_first(ec.message()) + "; retrying in " +
                               std::to_string(delay.count()) + "ms");
            timer.expires_after(delay);
            co_await timer.async_wait(use_tuple);
            continue;
        }
        delay = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        auto executor = socket.get_executor();
        asio::co_spawn(
            executor, serve_connection(std::move(socket), routes), [peer](const std::exception_ptr& e) {
                if (e) platform::log_line("http: panic serving " + describe(peer) + ": " + exception_text(e));
            });
    }
}

}  // namespace

void APIServer::Start() {
    const RouteTable table = routes();
    std::printf("Quandrel Velk API server starting on port %s\n", port.c_str());
    std::fflush(stdout);

    // One I/O thread runs every task: it serves tens of thousands of requests a second, more than
    // two threads did on two cores (docs/benchmarks.md), and the heavy work runs in other
    // processes anyway. State shared between tasks is therefore only ever touched from this thread.
    asio::io_context ioc(1);
    tcp::acceptor acceptor = listen(ioc, port);
    asio::co_spawn(ioc, accept_loop(acceptor, table, port), [this](const std::exception_ptr& e) {
        fail("accept tcp :" + port + ": " + (e ? exception_text(e) : std::string("accepting stopped")));
    });
    ioc.run();
    fail("http: server stopped");
}

}  // namespace api
