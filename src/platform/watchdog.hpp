#pragma once
// The one kill guard for a child with a deadline: a Tesseract run (run_and_collect, both
// platforms) and an OCR worker's exchange (ocr/worker_pool.cpp). Only touched from the one I/O
// thread.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cancellation.hpp"
#include "platform/process.hpp"

namespace platform {

// Ends a running child with `kill` once, when `deadline` passes or `cancel` (if given) fires,
// whichever comes first, and tells which did (end()); forgets it all once the child has ended
// (ended(); on POSIX: once it has been reaped, after which its process id may be reused). The
// timer's handler may run after this has gone: it shares the state and checks that it is live.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    // No deadline when `deadline` is Clock::time_point::max().
    Watchdog(const boost::asio::any_io_executor& executor, std::function<void()> kill,
             Clock::time_point deadline, Cancellation* cancel);
    ~Watchdog() { ended(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void ended();
    // `exited` while it has not killed; else why it killed.
    RunEnd end() const { return state_->end; }

private:
    struct State {
        State(const boost::asio::any_io_executor& executor, std::function<void()> kill_child)
            : timer(executor), kill_child(std::move(kill_child)) {}
        void kill(RunEnd why);
        boost::asio::steady_timer timer;
        std::function<void()> kill_child;
        bool live = true;
        RunEnd end = RunEnd::exited;
    };
    std::shared_ptr<State> state_;
    Cancellation::Registration cancel_;
};

// The deadline of a run with `limits` that starts now (none without a time-out).
inline Watchdog::Clock::time_point deadline_of(const RunLimits& limits) {
    if (limits.timeout.count() <= 0) return Watchdog::Clock::time_point::max();
    return Watchdog::Clock::now() + limits.timeout;
}

}  // namespace platform
