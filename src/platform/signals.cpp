#include "platform/signals.hpp"

#ifndef _WIN32
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "net.hpp"
#include "platform/log.hpp"
#endif

namespace platform {

#ifndef _WIN32

namespace {

asio::awaitable<void> reopen_on_each_hangup(std::unique_ptr<asio::signal_set> hangups) {
    for (;;) {
        auto [ec, number] = co_await hangups->async_wait(use_tuple);
        if (ec) co_return;  // the I/O context is going away
        reopen_log();
    }
}

}  // namespace

void reopen_log_on_hangup(asio::io_context& ioc) {
    // Made here rather than in the coroutine, which starts only when `ioc` runs: a signal that
    // comes before then waits in the set instead of ending the process.
    auto hangups = std::make_unique<asio::signal_set>(ioc, SIGHUP);
    asio::co_spawn(ioc, reopen_on_each_hangup(std::move(hangups)), asio::detached);
}

#else

void reopen_log_on_hangup(boost::asio::io_context&) {}

#endif

}  // namespace platform
