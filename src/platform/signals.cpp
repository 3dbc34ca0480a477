#include "platform/signals.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#ifndef _WIN32
#include <boost/asio/signal_set.hpp>
#else
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "net.hpp"
#include "platform/log.hpp"
#include "task_scope.hpp"

namespace platform {

#ifndef _WIN32

namespace {

asio::awaitable<void> reopen_on_each_hangup(std::unique_ptr<asio::signal_set> hangups,
                                            Cancellation& stopping) {
    const auto stop_waiting = stopping.on_cancel([&hangups] {
        boost::system::error_code ignored;
        hangups->cancel(ignored);
    });
    for (;;) {
        auto [ec, number] = co_await hangups->async_wait(use_tuple);
        if (ec || stopping.cancelled()) co_return;
        reopen_log();
    }
}

asio::awaitable<void> stop_on_first(std::unique_ptr<asio::signal_set> stops,
                                    std::function<void(std::string)> on_stop) {
    bool stopping = false;
    for (;;) {
        auto [ec, number] = co_await stops->async_wait(use_tuple);
        if (ec) co_return;  // the I/O context is going away
        if (stopping) continue;
        stopping = true;
        on_stop(number == SIGINT ? "INT" : "TERM");
    }
}

}  // namespace

void reopen_log_on_hangup(asio::io_context& ioc, TaskScope& tasks) {
    // Made here rather than in the coroutine, which starts only when `ioc` runs: a signal that
    // comes before then waits in the set instead of ending the process.
    auto hangups = std::make_unique<asio::signal_set>(ioc, SIGHUP);
    tasks.spawn(ioc.get_executor(), reopen_on_each_hangup(std::move(hangups), tasks.closing()),
                "reopening the log");
}

void stop_on_request(asio::io_context& ioc, std::function<void(std::string)> on_stop) {
    auto stops = std::make_unique<asio::signal_set>(ioc, SIGTERM, SIGINT);
    asio::co_spawn(ioc, stop_on_first(std::move(stops), std::move(on_stop)), asio::detached);
}

#else

void reopen_log_on_hangup(boost::asio::io_context&, TaskScope&) {}

namespace {

// The console handler runs on a thread of its own that Windows starts: it hands the stop to the
// I/O context, the only place that touches the service.
asio::io_context* stop_context = nullptr;
std::function<void(std::string)>* stop_action = nullptr;
volatile LONG stop_requested = 0;

const char* event_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "INT";
        case CTRL_BREAK_EVENT:
            return "BREAK";
        case CTRL_CLOSE_EVENT:
            return "CLOSE";
        case CTRL_LOGOFF_EVENT:
            return "LOGOFF";
        case CTRL_SHUTDOWN_EVENT:
            return "SHUTDOWN";
        default:
            return nullptr;
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    const char* name = event_name(event);
    if (name == nullptr || stop_context == nullptr) return FALSE;
    if (InterlockedExchange(&stop_requested, 1) == 0) {
        std::string text = name;
        asio::post(*stop_context, [text] { (*stop_action)(text); });
    }
    // The stop ends the process; returning would let Windows end it first (close, log-off,
    // shut-down) or go on (Ctrl+C). A stop that hangs is not waited for beyond this.
    Sleep(10000);
    return FALSE;
}

}  // namespace

void stop_on_request(asio::io_context& ioc, std::function<void(std::string)> on_stop) {
    stop_context = &ioc;
    stop_action = new std::function<void(std::string)>(std::move(on_stop));  // lives as the process
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

#endif

}  // namespace platform
