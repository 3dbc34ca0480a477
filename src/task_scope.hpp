#pragma once
// The owner of the work that no request awaits: preloads, launches of the model service and the
// waits for them, OCR workers' watches and reapers, timers. Every such task is started through
// the scope; the stop closes it, which tells each task to end (closing() fires), and awaits them
// all. Only touched from the one I/O thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"

class TaskScope {
public:
    // `report` is given the line of a task that ended by an exception ("WHAT: TEXT").
    explicit TaskScope(std::function<void(const std::string&)> report = {}) : report_(std::move(report)) {}
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Starts `task` on `executor` within this scope; an exception that escapes it is reported as
    // "WHAT: TEXT". Once the scope is closing, the task is not started at all.
    void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
               std::string what);

    // Fires when the scope closes: each task ends when it sees it.
    Cancellation& closing() { return closing_; }

    // Closes the scope and waits until each of its tasks has ended, or `limit` has passed; whether
    // they all ended.
    boost::asio::awaitable<bool> close(std::chrono::milliseconds limit);

    std::size_t running() const { return running_; }

private:
    void ended();

    std::function<void(const std::string&)> report_;
    Cancellation closing_;
    std::size_t running_ = 0;
    std::function<void()> all_ended_;  // while close() waits
};

// Returns once `signal` has fired (at once if it has), or when the awaiting coroutine is cancelled
// (raced with Asio's awaitable operators): `co_await (wait_for_end() || until_fired(closing))`.
boost::asio::awaitable<void> until_fired(Cancellation& signal);
