#include "platform/log_timer.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net.hpp"
#include "platform/log.hpp"

namespace platform {

namespace {

asio::awaitable<void> flush_each_second(asio::io_context& ioc) {
    asio::steady_timer timer(ioc);
    for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;  // the I/O context is going away
        flush_log();
    }
}

}  // namespace

void flush_log_every_second(asio::io_context& ioc) {
    asio::co_spawn(ioc, flush_each_second(ioc), asio::detached);
}

}  // namespace platform
