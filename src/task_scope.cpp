/*
 * Counts running tasks so that closing can tell them to end and then wait for the count to reach
 * zero. spawn() raises the count, each completion handler lowers it through ended(), and close()
 * sleeps on a timer that the last one cancels.
 */
#include "task_scope.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net.hpp"
#include "task.hpp"

void TaskScope::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what) {
    if (closing_.cancelled()) return;
    ++running_;
    asio::co_spawn(executor, std::move(task), [this, what = std::move(what)](const std::exception_ptr& e) {
        if (e && report_) report_(what + ": " + exception_text(e));
        ended();
    });
}

void TaskScope::ended() {
    if (--running_ == 0 && all_ended_) all_ended_();
}

asio::awaitable<bool> TaskScope::close(std::chrono::milliseconds limit) {
    closing_.cancel();
    if (running_ == 0) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    all_ended_ = [&timer] { timer.cancel(); };
    co_await timer.async_wait(use_tuple);
    // The handler holds a reference to this frame's timer, so a task that ends after the limit
    // must not find it.
    all_ended_ = nullptr;
    co_return running_ == 0;
}

asio::awaitable<void> until_fired(Cancellation& signal) {
    if (signal.cancelled()) co_return;
    asio::steady_timer fired(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    const Cancellation::Registration wake = signal.on_cancel([&fired] { fired.cancel(); });
    co_await fired.async_wait(use_tuple);
}
