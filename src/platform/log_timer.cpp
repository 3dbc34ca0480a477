#include "platform/log_timer.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net.hpp"
#include "platform/log.hpp"
#include "task_scope.hpp"

namespace platform {

namespace {

asio::awaitable<void> flush_each_second(Cancellation& stopping) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto stop_waiting = stopping.on_cancel([&timer] { timer.cancel(); });
    while (!stopping.cancelled()) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(use_tuple);
        flush_log();
    }
}

}  // namespace

void flush_log_every_second(asio::io_context& ioc, TaskScope& tasks) {
    tasks.spawn(ioc.get_executor(), flush_each_second(tasks.closing()), "flushing the log");
}

}  // namespace platform
