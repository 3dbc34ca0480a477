#include "api/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/connection.hpp"
#include "api/handlers.hpp"
#include "api/open_connections.hpp"
#include "api/service.hpp"
#include "ascii.hpp"
#include "error.hpp"
#include "net.hpp"
#include "platform/log.hpp"
#include "platform/log_timer.hpp"
#include "platform/network.hpp"
#include "platform/peer_user.hpp"
#include "platform/signals.hpp"
#include "platform/startup.hpp"
#include "task.hpp"

namespace api {

APIServer NewAPIServer() {
    return APIServer{"8765"};
}

namespace {

// The lines that say why the process ends: a kind of their own, so that no flood of other lines
// holds them back.
constexpr LogKind last_words{"last words", 8};

// The last words of the process: the line goes to the process log and, when that is a file, to
// standard error as well, so that whoever started the service sees why it stopped. What the log
// held back of a flood is written first.
void last_words_of(const std::string& message) {
    platform::log_line(last_words, message);
    platform::flush_log();
    if (platform::log_is_file()) std::fprintf(stderr, "velk-backend: %s\n", message.c_str());
}

// The start-up cannot listen: the last words, and the process ends with status 1 at once.
[[noreturn]] void fail(const std::string& message) {
    last_words_of(message);
    std::fflush(stdout);
    std::_Exit(1);
}

std::string describe(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string text;
    if (address.is_v6())
        text.append("[").append(address.to_string()).append("]");
    else
        text.append(address.to_string());
    return text.append(":").append(std::to_string(endpoint.port()));
}

// Opens a listener at `endpoint`. An error is returned as the listener's error line
// ("listen tcp 127.0.0.1:8765: bind: address already in use"), with its code in `ec`.
Result<tcp::acceptor> listen(asio::io_context& ioc, const tcp::endpoint& endpoint,
                             boost::system::error_code& ec) {
    const std::string where = "listen tcp " + describe(endpoint) + ": ";
    tcp::acceptor acceptor(ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error{where + "socket: " + ascii::lower_first(ec.message())};
    // "::" serves IPv4 as well, as a listener on every interface does.
    if (endpoint.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(!endpoint.address().is_unspecified()), ec);
    if (platform::listener_reuses_address()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (const int error = platform::use_address_exclusively(acceptor.native_handle()); error != 0) {
        ec.assign(error, boost::system::system_category());
        return Error{where + "setsockopt: " + ascii::lower_first(ec.message())};
    }
    acceptor.bind(endpoint, ec);
    if (ec) return Error{where + "bind: " + ascii::lower_first(ec.message())};
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{where + "listen: " + ascii::lower_first(ec.message())};
    return acceptor;
}

// The listeners for `addresses`, or for 127.0.0.1 and ::1 when there are none (::1 left out where
// the machine has no IPv6). Any other failure ends the process.
std::vector<tcp::acceptor> listen_all(asio::io_context& ioc, const std::vector<std::string>& addresses,
                                      unsigned short port) {
    std::vector<tcp::acceptor> acceptors;
    boost::system::error_code ec;
    if (addresses.empty()) {
        Result<tcp::acceptor> v4 = listen(ioc, {asio::ip::address_v4::loopback(), port}, ec);
        if (!v4.ok()) fail(v4.error().message);
        acceptors.push_back(std::move(v4.value()));
        Result<tcp::acceptor> v6 = listen(ioc, {asio::ip::address_v6::loopback(), port}, ec);
        const bool no_ipv6 = ec == asio::error::address_family_not_supported ||
                             ec == boost::system::errc::address_not_available;
        if (v6.ok())
            acceptors.push_back(std::move(v6.value()));
        else if (!no_ipv6)
            fail(v6.error().message);
        return acceptors;
    }
    for (const std::string& address : addresses) {
        Result<tcp::acceptor> acceptor = listen(ioc, {asio::ip::make_address(address), port}, ec);
        if (!acceptor.ok()) fail(acceptor.error().message);
        acceptors.push_back(std::move(acceptor.value()));
    }
    return acceptors;
}

// Errors of one incoming connection that failed before it was accepted (its client reset or
// aborted it, or its network failed it): they say nothing about the listener, and each uses up
// the connection it concerns. (A network that is down altogether may fail every accept alike:
// that waits like a shortage.)
bool concerns_one_connection(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
           ec == asio::error::timed_out ||
           (ec.category() == boost::system::system_category() &&
            platform::accept_failed_for_one_connection(ec.value()));
}

// Errors that mean the listener itself is gone: closed, not a socket (any more), not listening.
bool is_listener_gone(const boost::system::error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
           ec == asio::error::invalid_argument || ec == asio::error::operation_aborted;
}

// Accepts connections and serves each on a task of its own, for as long as the listener works.
// A failed accept ends the service (`failed`) only when the listener itself is gone. One that concerns a
// single connection is logged the first time only (clients can cause any number of them) and the
// next connection is accepted at once. When descriptors run out, the connection that has waited
// longest for a request or the rest of one is closed to make room; after any other failure (a
// shortage of buffers or memory, say) accepting pauses for a growing while and goes on.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Router& router, OpenConnections& connections,
                                  const bool& stopping,
                                  const std::function<void(const std::string&)>& failed) {
    const std::string where = "accept tcp " + describe(acceptor.local_endpoint()) + ": ";
    std::chrono::milliseconds delay{0};
    bool connection_failure_logged = false;
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(peer, use_tuple);
        if (stopping) co_return;  // the stop closed the listener
        if (ec) {
            const std::string text = ascii::lower_first(ec.message());
            boost::system::error_code listener_error;
            acceptor.local_endpoint(listener_error);
            if (is_listener_gone(ec) || listener_error) {
                failed(where + text);
                co_return;
            }
            const bool out_of_descriptors =
                ec == asio::error::no_descriptors || (ec.category() == boost::system::system_category() &&
                                                      platform::is_out_of_descriptors(ec.value()));
            if (out_of_descriptors && connections.make_room()) {
                co_await asio::post(acceptor.get_executor(), use_tuple);  // let it close first
                continue;
            }
            if (concerns_one_connection(ec)) {
                if (!connection_failure_logged)
                    platform::log_line("http: Accept error: " + text +
                                       "; accepting the next connection (not logged again)");
                connection_failure_logged = true;
                continue;
            }
            delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay * 2, std::chrono::milliseconds(1000));
            platform::log_line("http: Accept error: " + text + "; retrying in " +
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
            executor, serve_connection(std::move(socket), router, connections),
            [peer](const std::exception_ptr& e) {
                if (e) platform::log_line("http: panic serving " + describe(peer) + ": " + exception_text(e));
            });
    }
}

// Once the service has been quiet for a second after letting go of a large value (a body, an
// image, a reply), the memory the allocator kept for the next one goes back to the system: a
// burst keeps its speed, and an idle service its small size. Ends when the service stops.
asio::awaitable<void> give_back_memory_when_quiet(MemoryBudget& memory, Cancellation& stopping) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto stop_waiting = stopping.on_cancel([&timer] { timer.cancel(); });
    while (!stopping.cancelled()) {
        timer.expires_after(std::chrono::milliseconds(500));
        co_await timer.async_wait(use_tuple);
        if (memory.give_back_due(std::chrono::seconds(1))) platform::give_back_free_memory();
    }
}

// The longest a stop takes, whatever the clients do: what is in flight is answered within it.
constexpr std::chrono::milliseconds stop_limit{2000};
// The part of it that connections still being written to are given before they are closed.
constexpr std::chrono::milliseconds give_up_after{1500};

// What the server holds while it serves; the stop takes it apart.
struct Serving {
    asio::io_context& ioc;
    std::vector<tcp::acceptor>& acceptors;
    OpenConnections& connections;
    Service& service;
    bool stopping = false;
};

// Waits, ten milliseconds at a time, until `done` or `until`; whether it was done.
asio::awaitable<bool> wait_for(const std::function<bool()>& done,
                               std::chrono::steady_clock::time_point until) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done() && std::chrono::steady_clock::now() < until) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(use_tuple);
    }
    co_return done();
}

// The stop on a stop request (SIGTERM, SIGINT, the console's events on Windows): the listeners
// close; every Tesseract run is killed with what it started; queries, streams and extractions
// under way answer that the service is stopping, and a request not yet dispatched 503; the
// background work (preloads, launch waits, timers) ends. Within two seconds everything has ended
// (connections that still hold a reply are closed), the I/O loop returns, and so does Start: the
// process exits with status 0 through main. A started `ollama serve` runs on.
asio::awaitable<void> stop(std::string request, Serving& s) {
    s.stopping = true;
    const auto began = std::chrono::steady_clock::now();
    platform::log_line(last_words, "stopping on signal " + request);
    for (tcp::acceptor& acceptor : s.acceptors) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    ocr::OcrRunner& ocr = s.service.ocr;
    ocr.stop.stopping.cancel();
    // Every task in flight sees the stop now; then connections waiting for a request end, and
    // those part-way through one are answered.
    co_await s.service.tasks.close(std::chrono::milliseconds(0));
    s.connections.interrupt_waiting();
    co_await wait_for([&] { return s.connections.count() == 0 && ocr.stop.running == 0; },
                      began + give_up_after);
    s.connections.give_up_all();
    const bool ended = co_await wait_for(
        [&] { return s.connections.count() == 0 && ocr.stop.running == 0 && s.service.tasks.running() == 0; },
        began + stop_limit);
    if (!ended && ocr.stop.running > 0)
        platform::log_line(last_words,
                           "stopping with " + std::to_string(ocr.stop.running) + " Tesseract runs not ended");
    platform::flush_log();
    s.ioc.stop();
}

}  // namespace

int APIServer::Start(Service& service) {
    std::printf("Quandrel Velk API server starting on port %s\n", port.c_str());
    std::fflush(stdout);

    // One I/O thread runs every task: it serves tens of thousands of requests a second, more than
    // two threads did on two cores (docs/benchmarks.md), and the heavy work runs in other
    // processes anyway. State shared between tasks is therefore only ever touched from this thread.
    // (Made first, so that it goes last: tasks it still holds then are dropped while what they
    // use is there.)
    auto ioc = std::make_unique<asio::io_context>(1);
    const asio::any_io_executor executor = ioc->get_executor();
    platform::reopen_log_on_hangup(*ioc, service.tasks);    // for a log rotator: SIGHUP reopens the log file
    platform::flush_log_every_second(*ioc, service.tasks);  // the counts of lines held back from a flood
    std::vector<tcp::acceptor> acceptors =
        listen_all(*ioc, service.settings.server.listen, static_cast<unsigned short>(std::stoi(port)));

    // Whoever can reach a listener beyond loopback is told so, once, where it is started and in
    // the log (the Host check stays on: names other hosts use need --allow-host).
    for (const tcp::acceptor& acceptor : acceptors) {
        if (acceptor.local_endpoint().address().is_loopback()) continue;
        const std::string line =
            "listening on " + describe(acceptor.local_endpoint()) + ": reachable from other hosts";
        std::fprintf(stderr, "velk-backend: warning: %s\n", line.c_str());
        platform::log_line(line);
    }
    Router router(service);
    if (router.check_users) {
        // Where the system cannot tell whose a client is, every local user is served (as with
        // --allow-other-users), and whoever started the service is told so.
        if (const Status lookup = platform::check_peer_user_lookup(); !lookup.ok()) {
            const std::string line = "cannot tell other users' clients apart (" + lookup.error().message +
                                     "); serving every local user";
            std::fprintf(stderr, "velk-backend: warning: %s\n", line.c_str());
            platform::log_line(line);
            router.check_users = false;
        }
    }
    OpenConnections connections(executor, service.settings.server.timeouts);
    Serving serving{*ioc, acceptors, connections, service};
    int exit_status = 0;
    // The listener failed while serving: one line, and the process ends with status 1.
    const auto failed = [&serving, &exit_status](const std::string& message) {
        last_words_of(message);
        exit_status = 1;
        serving.ioc.stop();
    };

    platform::stop_on_request(*ioc, [&serving, &failed](std::string request) {
        asio::co_spawn(serving.ioc, stop(std::move(request), serving),
                       [&failed](const std::exception_ptr& e) {
                           if (e) failed("http: stopping failed: " + exception_text(e));
                       });
    });
    service.tasks.spawn(executor, give_back_memory_when_quiet(service.memory, service.tasks.closing()),
                        "giving memory back");
    for (tcp::acceptor& acceptor : acceptors) {
        asio::co_spawn(*ioc, accept_loop(acceptor, router, connections, serving.stopping, failed),
                       [&serving, &failed](const std::exception_ptr& e) {
                           if (serving.stopping && !e) return;
                           failed("http: accepting stopped" + (e ? ": " + exception_text(e) : std::string()));
                       });
    }
    ioc->run();
    if (!serving.stopping && exit_status == 0) {
        last_words_of("http: server stopped");
        exit_status = 1;
    }
    std::fflush(stdout);
    // A connection whose task is still held would be dropped after what it uses: the loop, and
    // all it holds, is left as it is for the process's end.
    if (connections.count() > 0) static_cast<void>(ioc.release());
    return exit_status;
}

}  // namespace api
